#pragma once

// The keyed model of the assistant's message list: the rows of
// makeMessageListRows, announced once per turn of the event loop with only
// the rows that changed (a streaming reply changes one row).

#include "ai/chat/AIMessageListRows.h"
#include "foundation/KeyedListModel.h"

namespace tw {

class AIMessageListModel : public KeyedListModel<AIMessageListRow, QString> {
public:
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

protected:
    QString keyOf(const AIMessageListRow& row) const override { return row.key; }
};

} // namespace tw
