/*
 * Draws a symbol and, after it, a text in the same colour, at the size of one font. sizeHint() and
 * paintEvent() both derive the symbol's box from the font's point size, so the two must stay in
 * step.
 */
#include "design/views/TWSymbolLabel.h"

#include "design/SymbolImage.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tw {

TWSymbolLabel::TWSymbolLabel(QString symbol, QString text, QFont font, DynamicColor color, QWidget* parent)
    : TWWidget(parent), symbol_(std::move(symbol)), text_(std::move(text)), font_(std::move(font)),
      color_(std::move(color))
{
    // Fixed both ways: paintEvent() does not elide the text, so the widget relies on getting the
    // size it hints.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TWSymbolLabel::setSymbol(QString symbol)
{
    // No new layout is asked for: the symbol's box depends on the font, not on which symbol it
    // holds.
    symbol_ = std::move(symbol);
    update();
}

void TWSymbolLabel::setColor(DynamicColor color)
{
    color_ = std::move(color);
    update();
}

void TWSymbolLabel::setText(QString text)
{
    if (text == text_)
        return;
    text_ = std::move(text);
    updateGeometry();
    update();
}

QSize TWSymbolLabel::sizeHint() const
{
    const QFontMetricsF m(font_);
    const double side = SymbolImage::boxSide(font_.pointSizeF());
    // The 5 matches the offset paintEvent() gives the text; a lone symbol takes no gap.
    const double gap = text_.isEmpty() ? 0 : 5;
    return {int(std::ceil(side + gap + m.horizontalAdvance(text_))), int(std::ceil(std::max(side, m.height())))};
}

void TWSymbolLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = resolve(color_);
    const double side = SymbolImage::boxSide(font_.pointSizeF());
    SymbolImage::paint(p, QRectF(0, (height() - side) / 2, side, side), symbol_, c);
    p.setFont(font_);
    p.setPen(c);
    p.drawText(QRectF(side + 5, 0, width() - side - 5, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

} // namespace tw
