/*
 * Lays out text, symbols, dividers and buttons as a list of positioned items, which paint later
 * draws without measuring again. begin sets the origin and width and must come first; each block
 * then adds its items at y_ and moves y_ down. Buttons and rowText are different: they share one
 * row, leave y_ alone, and need endRow to centre them and step past the row before the next block.
 * Items are painted in the order they were added. texts_ gathers the full strings, including those
 * shortened on screen.
 */
#include "ai/views/AITaskPaintedText.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/Painting.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

constexpr int buttonPaddingX = 10;
constexpr int buttonPaddingY = 5;
constexpr int symbolGap = 6;

// Rounded up to a whole number, so that adding int(height) to the integer y_ loses nothing and
// lines do not creep into each other.
double lineHeight(const QFont& font)
{
    return std::ceil(QFontMetricsF(font).height());
}

} // namespace

// Drops the previous layout entirely, including a row that was never ended, so one object can be
// laid out again and again.
void AITaskPaintedText::begin(int x, int y, int width)
{
    x_ = x;
    y_ = y;
    width_ = width;
    items_.clear();
    texts_.clear();
    inRow_ = false;
}

// Adds one item per wrapped line. A maxLines of zero or less means no limit, and empty text
// without keepEmpty leaves no item, no height and no entry in texts_.
void AITaskPaintedText::paragraph(const QString& text, const QFont& font, const DynamicColor& color, int maxLines,
                                  bool keepEmpty)
{
    const QFontMetricsF metrics(font);
    const double height = lineHeight(font);
    QStringList lines;
    if (text.isEmpty()) {
        if (!keepEmpty)
            return;
        lines << QString();
    }
    // Line feeds end lines; each paragraph wraps at the width.
    const int bound = maxLines > 0 ? maxLines : std::numeric_limits<int>::max();
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < paragraphs.size() && lines.size() < bound; ++i) {
        if (paragraphs[i].isEmpty()) {
            lines << QString();
            continue;
        }
        // The line limit is shared by all paragraphs: with maxLines 3 and one line used, the next
        // paragraph may wrap to two.
        const int room = bound - int(lines.size());
        QStringList wrapped = wrappedLines(font, paragraphs[i], width_, room);
        // The limit is reached while paragraphs remain, so the last line gets an ellipsis to show
        // that text is missing. It is elided again because the added characters may no longer fit
        // the width.
        if (lines.size() + wrapped.size() >= bound && i + 1 < paragraphs.size() && !wrapped.isEmpty())
            wrapped.last() = elided(font, wrapped.last() + QStringLiteral(" …"), width_);
        lines << wrapped;
    }
    while (lines.size() > bound)
        lines.removeLast();
    for (const QString& line : lines) {
        Item item;
        item.kind = Item::Kind::text;
        item.rect = QRectF(x_, y_, width_, height);
        item.text = line;
        item.font = font;
        item.color = color;
        item.baseline = y_ + metrics.ascent();
        items_.push_back(item);
        y_ += int(height);
    }
    // The whole text is recorded, not the wrapped or shortened lines.
    texts_ << text;
}

void AITaskPaintedText::labelled(const QString& symbol, const QString& text, const QFont& font,
                                 const DynamicColor& color)
{
    const QFontMetricsF metrics(font);
    const double height = lineHeight(font);
    // A font sized in pixels reports a point size of -1, so the pixel size is used for the symbol
    // instead.
    const double side = SymbolImage::boxSide(font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize());
    Item glyph;
    glyph.kind = Item::Kind::symbol;
    glyph.rect = QRectF(x_, y_ + (height - side) / 2, side, side);
    glyph.text = symbol;
    glyph.color = color;
    items_.push_back(glyph);
    Item label;
    label.kind = Item::Kind::text;
    label.rect = QRectF(x_ + side + symbolGap, y_, width_ - side - symbolGap, height);
    // The label stays on one line and is shortened to what the symbol and gap leave free.
    label.text = elided(font, text, width_ - side - symbolGap);
    label.font = font;
    label.color = color;
    label.baseline = y_ + metrics.ascent();
    items_.push_back(label);
    texts_ << text;
    y_ += int(height);
}

void AITaskPaintedText::headerRow(const QString& symbol, const QString& left, const QFont& leftFont,
                                  const DynamicColor& leftColor, const QString& right, const QFont& rightFont,
                                  const DynamicColor& rightColor)
{
    const double height = std::max(lineHeight(leftFont), lineHeight(rightFont));
    const QFontMetricsF leftMetrics(leftFont);
    const QFontMetricsF rightMetrics(rightFont);
    // Both texts share the first baseline.
    const double baseline = y_ + std::max(leftMetrics.ascent(), rightMetrics.ascent());
    // The right text gets at most half the width, so a long one cannot push out the left. With
    // width 300 and a right text of 200 it is cut to 150; a symbol side of 14 then leaves the left
    // 300 - 150 - 14 - 6 - 8 = 122.
    const double rightWidth = std::min<double>(textWidth(rightFont, right), width_ / 2.0);
    const double side = SymbolImage::boxSide(leftFont.pointSizeF() > 0 ? leftFont.pointSizeF() : 13);
    Item glyph;
    glyph.kind = Item::Kind::symbol;
    // The symbol is centred on the left font's own line, which begins one ascent above the
    // baseline, and not on the row, which may be taller because of the right font.
    glyph.rect = QRectF(x_, baseline - leftMetrics.ascent() + (leftMetrics.height() - side) / 2, side, side);
    glyph.text = symbol;
    glyph.color = leftColor;
    items_.push_back(glyph);
    Item label;
    label.rect = QRectF(x_ + side + symbolGap, y_, width_ - rightWidth - side - symbolGap - 8, height);
    label.text = elided(leftFont, left, label.rect.width());
    label.font = leftFont;
    label.color = leftColor;
    label.baseline = baseline;
    items_.push_back(label);
    Item status;
    status.rect = QRectF(x_ + width_ - rightWidth, y_, rightWidth, height);
    status.text = elided(rightFont, right, rightWidth);
    status.font = rightFont;
    status.color = rightColor;
    status.baseline = baseline;
    items_.push_back(status);
    texts_ << left << right;
    y_ += int(height);
}

// The returned rectangle spans the full width of the line, not just the chevron and the label. It
// is taken before y_ moves on.
QRect AITaskPaintedText::disclosure(const QString& text, const QFont& font, const DynamicColor& color, bool expanded)
{
    const double height = lineHeight(font);
    const QFontMetricsF metrics(font);
    const double side = 10;
    Item chevron;
    chevron.kind = Item::Kind::chevron;
    chevron.rect = QRectF(x_, y_ + (height - side) / 2, side, side);
    chevron.color = TW::inkSecondary();
    chevron.expanded = expanded;
    items_.push_back(chevron);
    Item label;
    label.rect = QRectF(x_ + side + symbolGap, y_, width_ - side - symbolGap, height);
    label.text = elided(font, text, label.rect.width());
    label.font = font;
    label.color = color;
    label.baseline = y_ + metrics.ascent();
    items_.push_back(label);
    texts_ << text;
    const QRect clickable(x_, y_, width_, int(height));
    y_ += int(height);
    return clickable;
}

void AITaskPaintedText::divider(const DynamicColor& color)
{
    Item line;
    line.kind = Item::Kind::divider;
    line.rect = QRectF(x_, y_, width_, 1);
    line.color = color;
    items_.push_back(line);
    y_ += 1;
}

// Places a symbol and label on a pill, at the right or left end of the space still free in the
// row. The row's first button or rowText opens it: rowStart_ marks where its items begin for
// endRow, and rowLeading_ and rowTrailing_ bound the free space.
QRect AITaskPaintedText::button(const QString& symbol, const QString& text, const QFont& font, bool enabled,
                                bool trailing)
{
    if (!inRow_) {
        inRow_ = true;
        rowStart_ = items_.size();
        rowLeading_ = x_;
        rowTrailing_ = x_ + width_;
    }
    const double height = lineHeight(font) + 2 * buttonPaddingY;
    const double side = SymbolImage::boxSide(font.pointSizeF() > 0 ? font.pointSizeF() : 13);
    const double room = std::max(40.0, double(rowTrailing_ - rowLeading_));
    const double labelWidth = std::min(textWidth(font, text), room - side - symbolGap - 2 * buttonPaddingX);
    // Padding, symbol, gap and label add up: with a symbol side of 14 and a label of 40 the pill
    // is 20 + 14 + 6 + 40 = 80 wide.
    const double width = 2 * buttonPaddingX + side + symbolGap + labelWidth;
    const double left = trailing ? rowTrailing_ - width : rowLeading_;
    Item pill;
    pill.kind = Item::Kind::button;
    pill.rect = QRectF(left, y_, width, height);
    pill.text = symbol;
    pill.font = font;
    pill.color = TW::accent();
    pill.enabled = enabled;
    pill.inButton = true;
    Item label;
    label.rect = QRectF(left + buttonPaddingX + side + symbolGap, y_ + buttonPaddingY, labelWidth, lineHeight(font));
    label.text = elided(font, text, labelWidth);
    label.font = font;
    label.color = TW::accent();
    label.baseline = y_ + buttonPaddingY + QFontMetricsF(font).ascent();
    label.enabled = enabled;
    label.inButton = true;
    Item glyph;
    glyph.kind = Item::Kind::symbol;
    glyph.rect = QRectF(left + buttonPaddingX, y_ + (height - side) / 2, side, side);
    glyph.text = symbol;
    glyph.color = TW::accent();
    glyph.enabled = enabled;
    glyph.inButton = true;
    // The pill goes first: paint would otherwise draw its fill over the symbol and label, and
    // endRow takes the shift for both from the pill ahead of them.
    items_.push_back(pill);
    items_.push_back(glyph);
    items_.push_back(label);
    texts_ << text;
    // The used end of the row moves inwards by the pill and a gap of 8, rounded away from the pill
    // so the gap never shrinks: a left edge of 219.5 gives 219 - 8 = 211.
    if (trailing)
        rowTrailing_ = int(std::floor(left)) - 8;
    else
        rowLeading_ = int(std::ceil(left + width)) + 8;
    return pill.rect.toAlignedRect();
}

QRect AITaskPaintedText::trailingButton(const QString& symbol, const QString& text, const QFont& font, bool enabled)
{
    return button(symbol, text, font, enabled, true);
}

QRect AITaskPaintedText::leadingButton(const QString& symbol, const QString& text, const QFont& font, bool enabled)
{
    return button(symbol, text, font, enabled, false);
}

// Free text in the row, wrapped to at most three lines. reservedTrailing keeps room for trailing
// buttons still to be added, while those already placed count through rowTrailing_. With x_ 0,
// width 300, an empty row and 90 reserved, the text gets 210; it never gets less than 40.
void AITaskPaintedText::rowText(const QString& text, const QFont& font, const DynamicColor& color,
                                int reservedTrailing)
{
    if (!inRow_) {
        inRow_ = true;
        rowStart_ = items_.size();
        rowLeading_ = x_;
        rowTrailing_ = x_ + width_;
    }
    const int available = std::max(40, std::min(rowTrailing_, x_ + width_ - reservedTrailing) - rowLeading_);
    const QFontMetricsF metrics(font);
    const double height = lineHeight(font);
    double top = y_;
    for (const QString& line : wrappedLines(font, text, available, 3)) {
        Item item;
        item.rect = QRectF(rowLeading_, top, available, height);
        item.text = line;
        item.font = font;
        item.color = color;
        item.baseline = top + metrics.ascent();
        items_.push_back(item);
        top += height;
    }
    texts_ << text;
}

// Closes the row in two passes, first measuring and then centring, because the row's height is
// known only once all its items are in. Without an open row it does nothing.
void AITaskPaintedText::endRow()
{
    if (!inRow_)
        return;
    inRow_ = false;
    double bottom = y_;
    double textBottom = y_;
    // The free text's bottom is measured apart from the row's, since its lines are centred
    // together as one block.
    for (size_t i = rowStart_; i < items_.size(); ++i) {
        bottom = std::max(bottom, items_[i].rect.bottom());
        if (!items_[i].inButton)
            textBottom = std::max(textBottom, items_[i].rect.bottom());
    }
    const double rowHeight = bottom - y_;
    // Each button and the free text are centred in the row as blocks; a
    // button's symbol and label move with it.
    double buttonShift = 0;
    for (size_t i = rowStart_; i < items_.size(); ++i) {
        Item& item = items_[i];
        // The shift set at a pill holds for the symbol and label that follow it. In a row 48 high,
        // a button of 26 moves down by 11, while text that fills the 48 stays put.
        if (item.kind == Item::Kind::button)
            buttonShift = (rowHeight - item.rect.height()) / 2;
        const double shift = item.inButton ? buttonShift : (rowHeight - (textBottom - y_)) / 2;
        item.rect.translate(0, shift);
        item.baseline += shift;
    }
    // Rounded up so that the next block starts below the row even if its height is fractional.
    y_ = int(std::ceil(bottom));
}

void AITaskPaintedText::paint(QPainter& painter, ColorScheme scheme, const QRect& hovered, const QRect& pressed) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Item& item : items_) {
        QColor color = item.color.resolve(scheme);
        // Disabled items keep 45% of their colour's own opacity, so a colour that is already
        // translucent fades further.
        if (!item.enabled)
            color.setAlphaF(color.alphaF() * 0.45);
        switch (item.kind) {
        case Item::Kind::text:
            // Blank lines are items too: they take up height in the layout but draw nothing.
            if (!item.text.isEmpty())
                drawTextAt(painter, item.rect.left(), item.baseline, item.text, item.font, color);
            break;
        case Item::Kind::symbol: SymbolImage::paint(painter, item.rect, item.text, color); break;
        case Item::Kind::divider: painter.fillRect(item.rect, color); break;
        case Item::Kind::chevron:
            SymbolImage::paint(painter, item.rect,
                               item.expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), color);
            break;
        case Item::Kind::button: {
            QColor fill = TW::accent().resolve(scheme);
            const bool over = item.enabled && item.rect.toAlignedRect() == hovered;
            const bool down = item.enabled && item.rect.toAlignedRect() == pressed;
            // Pressed wins over hovered. A disabled button matches neither and gets the faintest
            // fill below.
            fill.setAlphaF(down ? 0.22 : over ? 0.16 : 0.10);
            if (!item.enabled)
                fill.setAlphaF(0.05);
            painter.fillPath(roundedRectPath(item.rect, 7), fill);
            break;
        }
        }
    }
    painter.restore();
}

} // namespace tw
