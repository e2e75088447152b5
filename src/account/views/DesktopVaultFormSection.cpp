/*
 * Stacks padded rows in card_ and paints the rounded card behind them from the section's own
 * paintEvent. addRow puts each row into both the layout and rows_, and paintEvent relies on that
 * shared order to place the hairlines.
 */
#include "account/views/DesktopVaultFormSection.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace tw {

DesktopVaultFormSection::DesktopVaultFormSection(const QString& header, QWidget* parent)
    : TWWidget(parent), header_(header)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!header_.isEmpty()) {
        auto* caption = new StyledLabel(header_, TWFont::system(12, QFont::DemiBold), TW::inkSecondary(), this);
        caption->setObjectName(QStringLiteral("vaultSectionHeader"));
        caption->setTextFormat(Qt::PlainText);
        caption->setContentsMargins(rowHorizontalPadding, 0, rowHorizontalPadding, 0);
        layout->addWidget(caption);
    }
    card_ = new QWidget(this);
    cardLayout_ = new QVBoxLayout(card_);
    cardLayout_->setContentsMargins(0, 0, 0, 0);
    cardLayout_->setSpacing(0);
    layout->addWidget(card_);
}

// Returns the padded wrapper, not the content: hiding the wrapper removes the padding too.
QWidget* DesktopVaultFormSection::addRow(QWidget* content)
{
    auto* row = new QWidget(card_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(rowHorizontalPadding, rowVerticalPadding, rowHorizontalPadding, rowVerticalPadding);
    content->setParent(row);
    layout->addWidget(content, 1);
    cardLayout_->addWidget(row);
    rows_.append(row);
    update();
    return row;
}

void DesktopVaultFormSection::paintEvent(QPaintEvent*)
{
    // A section without rows paints no card.
    if (rows_.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card(card_->geometry());
    TWSurface::paintCard(painter, card, cornerRadius, resolve(TW::card()), scheme());
    painter.setPen(QPen(resolve(TW::hairline()), 1));
    // Starts at 1 because the first row has nothing above it to be divided from; a hidden row
    // draws no line.
    for (qsizetype i = 1; i < rows_.size(); ++i) {
        if (!rows_[i]->isVisible())
            continue;
        // Row positions are relative to card_, so the card's top is added: 22 and 40 give 62.5.
        // The half centres the one-pixel pen on a pixel row.
        const double y = card.top() + rows_[i]->geometry().top() + 0.5;
        painter.drawLine(QPointF(card.left() + rowHorizontalPadding, y), QPointF(card.right() - rowHorizontalPadding, y));
    }
}

} // namespace tw
