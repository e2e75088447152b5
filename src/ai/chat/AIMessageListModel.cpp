/*
 * Gives the text of message rows for the display role; other rows and roles get an invalid
 * QVariant.
 */
#include "ai/chat/AIMessageListModel.h"

namespace tw {

QVariant AIMessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const AIMessageListRow& row = rowAt(index.row());
    if (role == Qt::DisplayRole && row.kind == AIMessageListRow::Kind::message)
        return row.message.text;
    return {};
}

} // namespace tw
