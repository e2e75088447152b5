/*
 * Paints a symbol, over a circle if one was given, using the pressed state that QAbstractButton
 * tracks and the colour scheme looked up at each paint.
 */
#include "ai/views/AISymbolButton.h"

#include "design/SymbolImage.h"
#include "design/TW.h"

#include <QPainter>

namespace tw {

AISymbolButton::AISymbolButton(QString symbol, int side, double symbolSide, std::optional<DynamicColor> circleFill,
                               QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), symbolSide_(symbolSide), circleFill_(std::move(circleFill))
{
    setFixedSize(side, side);
    // Focus comes by Tab only; a click leaves it where it was.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

void AISymbolButton::setSymbol(QString symbol)
{
    if (symbol == symbol_)
        return;
    symbol_ = std::move(symbol);
    update();
}

void AISymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    painter.setOpacity(isDown() ? 0.7 : 1.0);
    if (circleFill_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(circleFill_->resolve(scheme));
        painter.drawEllipse(QRectF(rect()));
    }
    // Half of the spare space goes to each side: a symbol of 12 in a button of 24 starts at 6.
    const QRectF box((width() - symbolSide_) / 2, (height() - symbolSide_) / 2, symbolSide_, symbolSide_);
    SymbolImage::paint(painter, box, symbol_, TW::inkSecondary().resolve(scheme));
}

} // namespace tw
