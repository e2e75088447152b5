/*
 * Paints a capsule with a dot and one line of text, all in one colour over a faint fill of it. The
 * static size() and paint() take all they need as arguments, so they work without a widget;
 * sizeHint() and paintEvent() pass them the stored state. Both add up the same paddings, dot and
 * gap, so a change to one must be matched in the other.
 */
#include "design/views/TWStatePill.h"

#include "design/views/Painting.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tw {

TWStatePillStyle TWStatePillStyle::connection()
{
    return {.font = TWFont::style(TextStyle::caption, QFont::DemiBold),
            .horizontalPadding = 8,
            .verticalPadding = 4,
            .dotSide = 7,
            .dotGap = 5,
            .fillOpacity = 0.12};
}

TWStatePillStyle TWStatePillStyle::summary()
{
    return {.font = TWFont::style(TextStyle::caption2, QFont::Medium),
            .horizontalPadding = 7,
            .verticalPadding = 4,
            .dotSide = 6,
            .dotGap = 5,
            .fillOpacity = 0.10};
}

TWStatePill::TWStatePill(QString text, DynamicColor color, TWStatePillStyle style, QWidget* parent)
    : TWWidget(parent), text_(std::move(text)), color_(std::move(color)), style_(std::move(style))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text_);
}

void TWStatePill::setState(const QString& text, const DynamicColor& color)
{
    // Compared before text_ is overwritten. A new colour alone needs a repaint but no new layout.
    const bool resized = text != text_;
    text_ = text;
    color_ = color;
    setAccessibleName(text_);
    if (resized)
        updateGeometry();
    update();
}

QSizeF TWStatePill::size(const QString& text, const TWStatePillStyle& style)
{
    // Around the text, the connection style takes 8 + 7 + 5 + 8 = 28 in width and the summary
    // style 25. The taller of dot and text sets the height.
    const QFontMetricsF metrics(style.font);
    return {style.horizontalPadding + style.dotSide + style.dotGap + metrics.horizontalAdvance(text)
                + style.horizontalPadding,
            style.verticalPadding * 2 + std::max(style.dotSide, metrics.height())};
}

QSize TWStatePill::sizeHint() const
{
    const QSizeF exact = size(text_, style_);
    // Rounded up, because a width rounded down would leave the text short of room and paint()
    // would elide it.
    return {int(std::ceil(exact.width())), int(std::ceil(exact.height()))};
}

// Pen, brush and font are left changed, and antialiasing is up to the caller, as paintEvent()
// shows.
void TWStatePill::paint(QPainter& painter, const QRectF& rect, const QString& text, const QColor& color,
                        const TWStatePillStyle& style)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(color, style.fillOpacity));
    painter.drawPath(capsulePath(rect));
    painter.setBrush(color);
    const double dotLeft = rect.left() + style.horizontalPadding;
    painter.drawEllipse(QRectF(dotLeft, rect.center().y() - style.dotSide / 2, style.dotSide, style.dotSide));
    const double textLeft = dotLeft + style.dotSide + style.dotGap;
    // The text gets what remains between the dot and the right padding, so a narrower rect
    // shortens the text and leaves the dot whole.
    const QRectF textRect(textLeft, rect.top(), rect.right() - style.horizontalPadding - textLeft, rect.height());
    painter.setFont(style.font);
    painter.setPen(color);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     elided(style.font, text, textRect.width()));
}

void TWStatePill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, QRectF(rect()), text_, resolve(color_), style_);
}

} // namespace tw
