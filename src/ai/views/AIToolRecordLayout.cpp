/*
 * Paints and hit-tests a laid-out tool-record row, and provides the functions that fill it. Each
 * of these measures at once but only appends a closure, which holds its strings, fonts and
 * positions by value and draws them at each paint. Those for text return the height they take, and
 * the caller moves its own y by it.
 */
#include "ai/views/AIToolRecordLayout.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include <cmath>

namespace tw {

void AIToolRecordLayout::paint(QPainter& painter, const AIPaintedRowContext& context) const
{
    for (const Paint& step : paints)
        step(painter, context);
}

const AIToolRecordTarget* AIToolRecordLayout::targetAt(QPoint position) const
{
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
        if (it->rect.contains(position))
            return &*it;
    return nullptr;
}

namespace toolrecord {

QColor resolved(const DynamicColor& color, const AIPaintedRowContext& context)
{
    return color.resolve(context.dark ? ColorScheme::dark : ColorScheme::light);
}

// Rounded up, so lines stacked by this height do not overlap by a fraction: 15.2 becomes 16.
double lineHeight(const QFont& font)
{
    return std::ceil(QFontMetricsF(font).height());
}

double addLine(AIToolRecordLayout& layout, double x, double top, double width, const QString& text,
               const QFont& font, DynamicColor color)
{
    const QString shown = elided(font, text, std::max(0.0, width));
    const double ascent = QFontMetricsF(font).ascent();
    layout.add([=](QPainter& painter, const AIPaintedRowContext& context) {
        drawTextAt(painter, x, top + ascent, shown, font, resolved(color, context));
    });
    return lineHeight(font);
}

double addWrapped(AIToolRecordLayout& layout, double x, double top, double width, const QString& text,
                  const QFont& font, DynamicColor color, int maxLines)
{
    const QFontMetricsF metrics(font);
    QStringList lines;
    // Each paragraph may use the full bound, so the sum can exceed it and is cut below: two
    // paragraphs of two lines with a bound of 3 make four lines, of which three stay. Without a
    // bound, 1 << 20 stands in for it.
    for (const QString& paragraph : text.split(QLatin1Char('\n')))
        lines += wrappedLines(font, paragraph, std::max(1.0, width), maxLines > 0 ? maxLines : 1 << 20);
    if (maxLines > 0 && lines.size() > maxLines) {
        lines = lines.mid(0, maxLines);
        // The ellipsis is added before eliding, so the cut shows even where the last kept line
        // would have fitted the width.
        lines.last() = elided(font, lines.last() + QStringLiteral("…"), width);
    }
    // An empty list would make the line count below minus one and the height too small.
    if (lines.isEmpty())
        lines << QString();
    const double spacing = metrics.lineSpacing();
    const double ascent = metrics.ascent();
    layout.add([=](QPainter& painter, const AIPaintedRowContext& context) {
        const QColor ink = resolved(color, context);
        double y = top;
        for (const QString& line : lines) {
            drawTextAt(painter, x, y + ascent, line, font, ink);
            y += spacing;
        }
    });
    // The last line counts with its height, not its spacing: three lines with spacing 18 and
    // height 16 take 2 × 18 + 16 = 52.
    return std::ceil(spacing * (lines.size() - 1) + metrics.height());
}

void addSymbol(AIToolRecordLayout& layout, double x, double top, double side, const QString& name,
               DynamicColor color)
{
    layout.add([=](QPainter& painter, const AIPaintedRowContext& context) {
        SymbolImage::paint(painter, QRectF(x, top, side, side), name, resolved(color, context));
    });
}

void addChevron(AIToolRecordLayout& layout, double x, double top, double side, bool open, DynamicColor color)
{
    addSymbol(layout, x, top, side, open ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
              std::move(color));
}

void addDivider(AIToolRecordLayout& layout, double x, double y, double width)
{
    layout.add([=](QPainter& painter, const AIPaintedRowContext& context) {
        // Antialiasing would blur a thin line at a fractional position. The saved state gives the
        // later closures their render hints back.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillRect(QRectF(x, y, width, 1), resolved(TW::hairline(), context));
        painter.restore();
    });
}

QFont callout(QFont::Weight weight)
{
    return TWFont::style(TextStyle::callout, weight);
}

QFont caption(QFont::Weight weight)
{
    return TWFont::style(TextStyle::caption, weight);
}

QFont captionMono()
{
    return TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced);
}

QFont headline()
{
    return TWFont::style(TextStyle::headline);
}

} // namespace toolrecord
} // namespace tw
