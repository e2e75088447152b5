#include "linux/views/LinuxTextLabel.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tw {

LinuxTextLabel::LinuxTextLabel(QString text, QFont font, DynamicColor color, LinuxTextLabelOptions options,
                               QWidget* parent)
    : TWWidget(parent), text_(std::move(text)), font_(std::move(font)), color_(std::move(color)),
      options_(std::move(options))
{
    setFont(font_);
    setSizePolicy(options_.wraps ? QSizePolicy::Preferred : QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text_);
    rolling_.setText(text_, 0, Motion::none());
    connect(&rolling_, &RollingText::changed, this, [this] { update(); });
}

void LinuxTextLabel::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    advance_.reset();
    rolling_.setText(text_, 0, Motion::none());
    setAccessibleName(text_);
    updateGeometry();
    update();
}

void LinuxTextLabel::setNumericText(const QString& text, double key)
{
    if (text == text_)
        return;
    text_ = text;
    advance_.reset();
    rolling_.setText(text_, key, Motion::springUnlessReduced(TW::valueSpring, reduceMotion()));
    setAccessibleName(text_);
    updateGeometry();
    update();
}

void LinuxTextLabel::setColor(const DynamicColor& color)
{
    color_ = color;
    update();
}

double LinuxTextLabel::symbolSide() const
{
    return options_.symbol.isEmpty() ? 0 : std::ceil(QFontMetricsF(font_).height() * 0.85);
}

double LinuxTextLabel::textIndent() const
{
    return options_.symbol.isEmpty() ? 0 : symbolSide() + 5;
}

double LinuxTextLabel::textAdvance() const
{
    if (!advance_)
        advance_ = TWFont::advance(font_, text_);
    return *advance_;
}

QSize LinuxTextLabel::sizeHint() const
{
    const QFontMetricsF metrics(font_);
    return {static_cast<int>(std::ceil(textIndent() + textAdvance())) + 1,
            static_cast<int>(std::ceil(metrics.height()))};
}

QSize LinuxTextLabel::minimumSizeHint() const
{
    const QFontMetricsF metrics(font_);
    const int height = static_cast<int>(std::ceil(metrics.height()));
    if (options_.wraps)
        return {static_cast<int>(textIndent()) + 40, height};
    return {static_cast<int>(textIndent() + TWFont::advance(font_, QStringLiteral("…"))) + 1, height};
}

int LinuxTextLabel::heightForWidth(int width) const
{
    const QFontMetricsF metrics(font_);
    if (!options_.wraps)
        return static_cast<int>(std::ceil(metrics.height()));
    const QStringList lines = wrappedLines(font_, text_, std::max(1.0, width - textIndent()), 100);
    return static_cast<int>(std::ceil(std::max<qsizetype>(1, lines.size()) * metrics.lineSpacing()));
}

void LinuxTextLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = resolve(color_);
    const QFontMetricsF metrics(font_);
    const double indent = textIndent();
    const double available = std::max(0.0, width() - indent);
    // A one-line text that fits is drawn whole in the label's font, with
    // the advance measured once.
    const bool fits = !options_.wraps && textAdvance() <= available + 0.5;
    const QFont font = fits || options_.wraps || options_.minimumScale >= 1
                           ? font_
                           : fittedFont(font_, text_, available, options_.minimumScale);
    QStringList lines = options_.wraps ? wrappedLines(font, text_, std::max(1.0, available), 100)
                                       : QStringList{fits ? text_ : elided(font, text_, available)};
    if (lines.isEmpty())
        lines.append(QString());
    const double blockHeight = lines.size() * metrics.lineSpacing();
    double top = (options_.alignment & Qt::AlignTop) || options_.wraps ? 0 : (height() - blockHeight) / 2;
    const double firstLineWidth = fits ? textAdvance() : metrics.horizontalAdvance(lines.first());
    double left = 0;
    if (options_.alignment & Qt::AlignHCenter)
        left = std::max(0.0, (width() - indent - firstLineWidth) / 2);
    if (!options_.symbol.isEmpty()) {
        const double side = symbolSide();
        const QPixmap symbol = SymbolImage::pixmap(options_.symbol, side, color, devicePixelRatioF());
        painter.drawPixmap(QRectF(left, top + (metrics.height() - side) / 2, side, side), symbol,
                           QRectF(QPointF(0, 0), symbol.size()));
    }
    if (rolling_.isRolling() && !options_.wraps) {
        painter.setClipRect(rect());
        rolling_.paint(painter, left + indent, top + metrics.ascent(), font, color);
        return;
    }
    painter.setFont(font);
    painter.setPen(color);
    for (const QString& line : lines) {
        painter.drawText(QPointF(left + indent, top + metrics.ascent()), line);
        top += metrics.lineSpacing();
    }
}

} // namespace tw
