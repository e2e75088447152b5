/*
 * Turns one Markdown block into text layouts and paints, measures and hit-tests it at a given
 * width, without a widget of its own. prepare parses the content whenever the block changes,
 * layoutFor computes sizes for a width and caches them, and paint, hitTest and textSegments read
 * those cached sizes. The caller therefore asks for heightForWidth first, after a new block or a
 * new width, and passes the same width on. Code and tables wider than the view share one sideways
 * offset, which moves drawing, hit testing and selection origins alike.
 */
#include "ai/views/AIMarkdownBlockViews.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLine>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

// A table cell wider than this wraps inside its column rather than making
// the table ever wider.
constexpr qreal kMaximumCellWidth = 480;

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

// Gives one format per span, with the style flags combined. accent and codeFill may be null; the
// formats then carry only fonts and lines, and AIRichText::paint adds the colours as overrides.
// Changing colours thus needs no new layout.
QList<QTextLayout::FormatRange> formatsFor(const QList<MarkdownInlineSpan>& spans, const QFont& base,
                                           const QColor* accent, const QColor* codeFill)
{
    QList<QTextLayout::FormatRange> formats;
    formats.reserve(spans.size());
    for (const MarkdownInlineSpan& span : spans) {
        QTextCharFormat format;
        if (span.styles & MarkdownInlineSpan::strong)
            format.setFontWeight(QFont::Bold);
        if (span.styles & MarkdownInlineSpan::emphasis)
            format.setFontItalic(true);
        if (span.styles & MarkdownInlineSpan::strikethrough)
            format.setFontStrikeOut(true);
        if (span.styles & MarkdownInlineSpan::code) {
            QFont mono(QString::fromLatin1(TWFont::monoFamily()));
            mono.setPointSizeF(base.pointSizeF() * 0.92);
            // Only the properties set on mono, its family and size, are taken over, so bold or
            // italic set above survives on code that is also strong or emphasised. With a 10 pt
            // base the code is 9.2 pt.
            format.setFont(mono, QTextCharFormat::FontPropertiesSpecifiedOnly);
            format.setFontFamilies({QString::fromLatin1(TWFont::monoFamily())});
            format.setFontPointSize(base.pointSizeF() * 0.92);
        }
        if (span.styles & MarkdownInlineSpan::link)
            format.setFontUnderline(true);
        if (accent && (span.styles & MarkdownInlineSpan::link))
            format.setForeground(*accent);
        if (codeFill && (span.styles & MarkdownInlineSpan::code))
            format.setBackground(*codeFill);
        formats.push_back({int(span.start), int(span.length), format});
    }
    return formats;
}

// The selected characters [first, second) in the selection's colours.
QTextLayout::FormatRange selectionRange(std::pair<int, int> selection, const AIRowColors& colors)
{
    QTextCharFormat format;
    format.setBackground(colors.selection);
    format.setForeground(colors.selectedText);
    // A format range wants a length, not an end: the selection {3, 7} becomes start 3, length 4.
    return {selection.first, selection.second - selection.first, format};
}

} // namespace

// Fills the rectangle as stacked strips at most 30 high, the last one cut to what is left: a
// height of 70 gives 30, 30 and 10. The strips share edges but do not overlap, so a translucent
// colour is not laid on twice. A rectangle without height draws nothing.
void aiFillInBands(QPainter& painter, const QRectF& rect, const QColor& color)
{
    constexpr qreal kBand = 30;
    for (qreal y = rect.top(); y < rect.bottom(); y += kBand)
        painter.fillRect(QRectF(rect.left(), y, rect.width(), std::min(kBand, rect.bottom() - y)), color);
}

void aiFillRoundedInBands(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color)
{
    // Each corner's radii clamped to half the side, as QPainterPath's
    // rounded rectangle does.
    const qreal rx = std::max<qreal>(0, std::min(radius, rect.width() / 2));
    const qreal ry = std::max<qreal>(0, std::min(radius, rect.height() / 2));
    // Without a usable radius there are no corners to shape. An empty rectangle ends here too.
    if (rx <= 0 || ry <= 0 || rect.isEmpty()) {
        aiFillInBands(painter, rect, color);
        return;
    }
    // The two rounded ends as shapes down to (and up from) a whole row, the
    // straight part between them, so that the parts meet where no pixel is
    // covered by both.
    const qreal left = rect.left();
    const qreal right = rect.right();
    const qreal top = rect.top();
    const qreal bottom = rect.bottom();
    // Rounded towards the middle, so each end piece contains its whole curve. For top 0.5, height
    // 40 and radius 10 the curves end at 10.5 and 30.5, the pieces at 11 and 30, and the bands
    // fill 11 to 30.
    const qreal upperEnd = std::ceil(top + ry);
    const qreal lowerStart = std::floor(bottom - ry);
    // No straight part is left, as with height 20 and radius 10, where both values are 10. Two
    // separate ends would touch or overlap, so the shape is filled as one path.
    if (upperEnd >= lowerStart) {
        QPainterPath whole;
        whole.addRoundedRect(rect, radius, radius);
        painter.fillPath(whole, color);
        return;
    }
    QPainterPath upper;
    // The short vertical edge from the curve's end to upperEnd fills the rest of the last row. Qt
    // counts arc angles counterclockwise from three o'clock, so 180 with a sweep of -90 runs from
    // the left edge up to the top.
    upper.moveTo(left, upperEnd);
    upper.lineTo(left, top + ry);
    upper.arcTo(QRectF(left, top, 2 * rx, 2 * ry), 180, -90);
    upper.lineTo(right - rx, top);
    upper.arcTo(QRectF(right - 2 * rx, top, 2 * rx, 2 * ry), 90, -90);
    upper.lineTo(right, upperEnd);
    upper.closeSubpath();
    painter.fillPath(upper, color);
    QPainterPath lower;
    lower.moveTo(left, lowerStart);
    lower.lineTo(left, bottom - ry);
    // Mirrors the upper piece: positive sweeps go from the left edge down to the bottom, then from
    // the bottom up to the right edge.
    lower.arcTo(QRectF(left, bottom - 2 * ry, 2 * rx, 2 * ry), 180, 90);
    lower.lineTo(right - rx, bottom);
    lower.arcTo(QRectF(right - 2 * rx, bottom - 2 * ry, 2 * rx, 2 * ry), 270, 90);
    lower.lineTo(right, lowerStart);
    lower.closeSubpath();
    painter.fillPath(lower, color);
    aiFillInBands(painter, QRectF(left, upperEnd, rect.width(), lowerStart - upperEnd), color);
}

// Resolves the colours for one scheme, so painting needs no further lookups. Selected text is
// drawn in the surface colour on the accent. The texts recognise a change of scheme by comparing
// the accent and codeFill values made here.
AIRowColors AIRowColors::make(bool dark)
{
    const auto scheme = dark ? ColorScheme::dark : ColorScheme::light;
    AIRowColors colors;
    colors.ink = TW::ink().resolve(scheme);
    colors.secondary = TW::inkSecondary().resolve(scheme);
    colors.tertiary = TW::inkTertiary().resolve(scheme);
    colors.accent = TW::accent().resolve(scheme);
    // The quaternary text colour at 45 % (code) and 30 % (tables).
    const QColor quaternary = dark ? QColor(255, 255, 255, 46) : QColor(22, 24, 28, 36);
    colors.codeFill = withAlpha(quaternary, 0.45 * 2.2);
    colors.tableFill = withAlpha(quaternary, 0.30 * 2.2);
    colors.divider = TW::hairline().resolve(scheme);
    colors.buttonHover = dark ? QColor(255, 255, 255, 18) : QColor(20, 30, 42, 14);
    colors.selection = TW::accent().resolve(scheme);
    colors.selectedText = TW::surface().resolve(scheme);
    return colors;
}

// MARK: rich text

void AIRichText::setContent(const QString& text, const QList<MarkdownInlineSpan>& spans, const QFont& font,
                            qreal extraLineSpacing, bool wraps)
{
    text_ = text;
    spans_ = spans;
    font_ = font;
    extraLineSpacing_ = extraLineSpacing;
    wraps_ = wraps;
    // Everything derived from the old text goes, including the baked state, so bakeColors has to
    // be called again after each setContent, never before it.
    layout_.reset();
    laidWidth_ = -1;
    paintFormatsMade_ = false;
    baked_ = false;
}

// Puts the link and code colours into the layout's own formats, so that paint needs no overrides
// while it is given the same colours. The layout is dropped because its formats are set when it is
// built; the next call of layout makes a new one.
void AIRichText::bakeColors(const AIRowColors& colors)
{
    baked_ = true;
    // Kept as 32-bit values, and paint converts its colours the same way, so the comparison there
    // is between equally rounded numbers.
    bakedAccent_ = colors.accent.rgba();
    bakedCodeFill_ = colors.codeFill.rgba();
    layout_.reset();
    laidWidth_ = -1;
}

// Breaks the text into lines for the width and returns the height. The QTextLayout is built once
// per content and reused when only the width changes; then just the lines are made again. A text
// that does not wrap ignores the width, so its first result stands until the content changes.
qreal AIRichText::layout(qreal width)
{
    if (layout_ && (laidWidth_ == width || !wraps_))
        return height_;
    if (!layout_) {
        // A line break inside a paragraph starts a new line (a text layout
        // would draw a line feed as nothing, running the lines together); the
        // separator keeps every position of the text where it was.
        QString laid = text_;
        laid.replace(u'\n', QChar::LineSeparator);
        layout_ = std::make_unique<QTextLayout>(laid, font_);
        layout_->setCacheEnabled(true);
        const QColor accent = QColor::fromRgba(bakedAccent_);
        const QColor codeFill = QColor::fromRgba(bakedCodeFill_);
        // Null pointers for an unbaked text keep the colours out of the layout.
        layout_->setFormats(formatsFor(spans_, font_, baked_ ? &accent : nullptr, baked_ ? &codeFill : nullptr));
        QTextOption option;
        option.setWrapMode(wraps_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
        option.setUseDesignMetrics(true);
        layout_->setTextOption(option);
    }
    layout_->beginLayout();
    qreal y = 0;
    naturalWidth_ = 0;
    bool first = true;
    for (;;) {
        QTextLine line = layout_->createLine();
        // createLine returns an invalid line once the text is used up. The width is at least 1
        // because callers subtract indents and can arrive at zero or less in a narrow view.
        if (!line.isValid())
            break;
        // A text that does not wrap is one line per source line, as wide as it is.
        line.setLineWidth(wraps_ ? std::max<qreal>(1, width) : 1e6);
        // The extra spacing goes between lines, not before the first or after the last: three
        // lines of 20 with 4 extra make 20 + 4 + 20 + 4 + 20 = 68.
        if (!first)
            y += extraLineSpacing_;
        first = false;
        line.setPosition(QPointF(0, y));
        y += line.height();
        // The widest line's real text width, whatever width was offered. List indents and table
        // columns are computed from it.
        naturalWidth_ = std::max(naturalWidth_, line.naturalTextWidth());
    }
    layout_->endLayout();
    height_ = std::ceil(y);
    laidWidth_ = width;
    return height_;
}

void AIRichText::paint(QPainter& painter, QPointF topLeft, const QColor& text, const AIRowColors& colors,
                       std::pair<int, int> selection) const
{
    // Nothing is drawn until layout has run; paint is const and does not lay out by itself.
    if (!layout_)
        return;
    // A baked text asked for in other colours falls through to the overrides below, which replace
    // the baked ones.
    if (baked_ && bakedAccent_ == colors.accent.rgba() && bakedCodeFill_ == colors.codeFill.rgba()) {
        // The colours are the text's own: one pass, the selection over it.
        painter.setPen(text);
        const QRectF clip = painter.clipBoundingRect();
        QList<QTextLayout::FormatRange> selected;
        if (selection.second > selection.first)
            selected.push_back(selectionRange(selection, colors));
        // A painter without a clip reports an empty rectangle. Passing a null one instead makes
        // draw paint all lines; a real clip lets it skip those outside.
        layout_->draw(&painter, topLeft, selected, clip.isEmpty() ? QRectF() : clip);
        return;
    }
    // The overrides are rebuilt only after new content or a change in one of the two colours, not
    // on every paint. Fonts are already in the layout, so spans that are neither link nor code
    // need no entry.
    if (!paintFormatsMade_ || paintAccent_ != colors.accent.rgba() || paintCodeFill_ != colors.codeFill.rgba()) {
        paintFormats_.clear();
        for (const MarkdownInlineSpan& span : spans_) {
            if (!(span.styles & (MarkdownInlineSpan::link | MarkdownInlineSpan::code)))
                continue;
            QTextCharFormat format;
            if (span.styles & MarkdownInlineSpan::link)
                format.setForeground(colors.accent);
            if (span.styles & MarkdownInlineSpan::code)
                format.setBackground(colors.codeFill);
            paintFormats_.push_back({int(span.start), int(span.length), format});
        }
        paintAccent_ = colors.accent.rgba();
        paintCodeFill_ = colors.codeFill.rgba();
        paintFormatsMade_ = true;
    }
    painter.setPen(text);
    const QRectF clip = painter.clipBoundingRect();
    // Later ranges win: the selection is drawn over the inline styles.
    if (selection.second > selection.first) {
        // A copy, so that the selection does not stay behind in the cached formats.
        QList<QTextLayout::FormatRange> overrides = paintFormats_;
        overrides.push_back(selectionRange(selection, colors));
        layout_->draw(&painter, topLeft, overrides, clip.isEmpty() ? QRectF() : clip);
        return;
    }
    layout_->draw(&painter, topLeft, paintFormats_, clip.isEmpty() ? QRectF() : clip);
}

// Takes a position relative to the text's own top left, so callers subtract whatever indent or
// cell origin they paint with. A point in the spacing between two lines or beside a line's text
// finds no link.
QString AIRichText::linkAt(QPointF position) const
{
    if (!layout_)
        return {};
    for (int i = 0; i < layout_->lineCount(); ++i) {
        const QTextLine line = layout_->lineAt(i);
        // Covers only the text present, not the full line width, so the blank space after a short
        // last line is not clickable.
        const QRectF box = line.naturalTextRect();
        if (position.y() < box.top() || position.y() >= box.bottom())
            continue;
        if (position.x() < box.left() || position.x() > box.right())
            return {};
        // Asks for the character under the point, not the nearest gap between characters. That
        // makes the half-open test below exact: a link at start 5 with length 3 matches 5, 6 and
        // 7.
        const int cursor = line.xToCursor(position.x(), QTextLine::CursorOnCharacter);
        for (const MarkdownInlineSpan& span : spans_)
            if ((span.styles & MarkdownInlineSpan::link) && cursor >= span.start && cursor < span.start + span.length)
                return span.target;
        return {};
    }
    return {};
}

// MARK: block view

AIMarkdownBlockView::AIMarkdownBlockView(MarkdownBlock block, std::optional<bool> dark)
    : block_(std::move(block)), dark_(dark)
{
    prepare();
}

AIMarkdownBlockView::~AIMarkdownBlockView() = default;

QFont AIMarkdownBlockView::bodyFont() { return TWFont::style(TextStyle::body); }

QFont AIMarkdownBlockView::headingFont(int level)
{
    // Levels 1 and 2 look alike, and so do 3 to 6.
    if (level > 2)
        return TWFont::style(TextStyle::headline);
    return TWFont::style(TextStyle::title3, QFont::DemiBold);
}

QFont AIMarkdownBlockView::codeFont() { return TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced); }

QFont AIMarkdownBlockView::captionFont() { return TWFont::style(TextStyle::caption); }

QFont AIMarkdownBlockView::calloutFont(bool semibold)
{
    return TWFont::style(TextStyle::callout, semibold ? QFont::DemiBold : QFont::Normal);
}

QString AIMarkdownBlockView::languageLabel(const QString& language)
{
    return language.isEmpty() ? localized("代码") : language;
}

void AIMarkdownBlockView::setBlock(MarkdownBlock block)
{
    // An equal block keeps its layouts, sizes and sideways offset.
    if (block == block_)
        return;
    // A code block that stays code in the same language, for example one whose text grows, keeps
    // its line layouts and its scroll position. Any other change starts from the left again.
    const bool codeKept = block.kind == MarkdownBlock::Kind::code && block_.kind == MarkdownBlock::Kind::code
        && block.language == block_.language;
    block_ = std::move(block);
    if (!codeKept) {
        // Cleared together: prepare relies on codeLines_[i] being the layout of codeLineTexts_[i].
        codeLines_.clear();
        codeLineTexts_.clear();
        offset_ = 0;
    }
    prepare();
}

void AIMarkdownBlockView::prepare()
{
    // No real width matches -1, so the next layoutFor computes everything anew. Until then
    // height_, columnWidths_ and rowHeights_ still describe the old block.
    laidWidth_ = -1;
    using Kind = MarkdownBlock::Kind;
    switch (block_.kind) {
    case Kind::paragraph:
    case Kind::quote:
    case Kind::listItem:
    case Kind::heading: {
        const MarkdownInlineText inlineText = MarkdownInlineText::parse(block_.text);
        const QFont font = block_.kind == Kind::heading ? headingFont(block_.level) : bodyFont();
        // Only paragraphs get the extra 4 between lines.
        text_.setContent(inlineText.text, inlineText.spans, font, block_.kind == Kind::paragraph ? 4 : 0, true);
        // Baking needs a known scheme, and a text without spans has neither link nor code colours
        // to bake. This has to follow setContent, which clears the baked state.
        if (dark_ && !inlineText.spans.isEmpty())
            text_.bakeColors(AIRowColors::make(*dark_));
        if (block_.kind == Kind::listItem)
            marker_.setContent(block_.marker, {}, bodyFont(), 0, false);
        break;
    }
    case Kind::code: {
        // One layout per line; lines equal to the ones laid out before keep theirs.
        const QStringList lines = block_.text.split(u'\n');
        const QFont font = codeFont();
        codeLineHeight_ = QFontMetricsF(font).lineSpacing();
        // Counts the leading lines that did not change. Going from a, b, c to a, b, d, e keeps two
        // layouts and builds two, so text added at the end costs only its own lines. A change near
        // the top rebuilds everything below it, even lines that are the same.
        qsizetype kept = 0;
        while (kept < lines.size() && kept < codeLineTexts_.size() && lines[kept] == codeLineTexts_[kept])
            ++kept;
        codeLines_.resize(size_t(kept));
        codeLineTexts_ = lines;
        // Taken over all lines, kept ones too, because the widest old line may be gone.
        codeWidth_ = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i >= kept) {
                auto layout = std::make_unique<QTextLayout>(lines[i], font);
                QTextOption option;
                // Each source line stays on one line however long it is; the block scrolls
                // sideways instead.
                option.setWrapMode(QTextOption::NoWrap);
                option.setUseDesignMetrics(true);
                layout->setTextOption(option);
                layout->setCacheEnabled(true);
                layout->beginLayout();
                QTextLine line = layout->createLine();
                if (line.isValid())
                    line.setPosition(QPointF(0, 0));
                layout->endLayout();
                codeLines_.push_back(std::move(layout));
            }
            codeWidth_ = std::max(codeWidth_, codeLines_[size_t(i)]->boundingRect().width());
        }
        break;
    }
    case Kind::table: {
        cells_.clear();
        for (qsizetype r = 0; r < block_.rows.size(); ++r) {
            std::vector<std::unique_ptr<AIRichText>> row;
            for (const QString& cell : block_.rows[r]) {
                auto text = std::make_unique<AIRichText>();
                const MarkdownInlineText inlineText = MarkdownInlineText::parse(cell);
                // Row 0 is the header and is set semibold. Rows may have different numbers of
                // cells; layoutFor sizes the columns for the longest.
                text->setContent(inlineText.text, inlineText.spans, calloutFont(r == 0), 0, true);
                if (dark_ && !inlineText.spans.isEmpty())
                    text->bakeColors(AIRowColors::make(*dark_));
                row.push_back(std::move(text));
            }
            cells_.push_back(std::move(row));
        }
        break;
    }
    case Kind::divider:
        break;
    }
}

// The full width of what can scroll, or 0 for the kinds that wrap. For code this is the bare text,
// for a table it includes the padding on both sides; viewportWidthFor makes the matching
// distinction, and the two must change together.
qreal AIMarkdownBlockView::contentWidth() const
{
    if (block_.kind == MarkdownBlock::Kind::code)
        return codeWidth_;
    if (block_.kind == MarkdownBlock::Kind::table) {
        qreal total = 0;
        for (size_t c = 0; c < columnWidths_.size(); ++c)
            total += columnWidths_[c] + (c > 0 ? tableColumnSpacing : 0);
        return total + 2 * tablePadding;
    }
    return 0;
}

qreal AIMarkdownBlockView::viewportWidthFor(int width) const
{
    if (block_.kind == MarkdownBlock::Kind::code)
        return std::max(0, width - 2 * codePadding);
    return width;
}

// The largest allowed offset: content 600 wide in a viewport of 300 can move by 300. Content that
// fits gives 0, which also means no indicator.
qreal AIMarkdownBlockView::horizontalRange(int width) const
{
    return std::max<qreal>(0, contentWidth() - viewportWidthFor(width));
}

// Computes the height and, for tables, the column and row sizes, once per width. prepare resets
// the cached width when the content changes.
void AIMarkdownBlockView::layoutFor(int width)
{
    if (laidWidth_ == width)
        return;
    using Kind = MarkdownBlock::Kind;
    qreal height = 0;
    switch (block_.kind) {
    case Kind::paragraph:
    case Kind::heading:
        height = text_.layout(width);
        break;
    case Kind::quote:
        height = text_.layout(width - quoteIndent);
        break;
    case Kind::listItem: {
        // The marker goes first because the indent depends on its natural width. It does not wrap,
        // so the 0 has no effect.
        marker_.layout(0);
        const qreal indent = block_.level * listIndentPerLevel + marker_.naturalWidth() + listMarkerSpacing;
        // Deep nesting in a narrow view still leaves the text 20 to wrap in: with width 70 and
        // indent 60 it gets 20 instead of 10 and runs past the edge.
        height = std::max(text_.layout(std::max<qreal>(20, width - indent)), marker_.height());
        break;
    }
    case Kind::code: {
        const qreal header = QFontMetricsF(captionFont()).height();
        height = 2 * codePadding + header + codeHeaderSpacing + codeLineHeight_ * qreal(codeLines_.size());
        // The same condition as a positive horizontalRange, so the strip is reserved exactly when
        // indicatorRect has something to place in it.
        if (codeWidth_ > viewportWidthFor(width))
            height += indicatorHeight;
        break;
    }
    case Kind::table: {
        size_t columns = 1;
        for (const auto& row : cells_)
            columns = std::max(columns, row.size());
        columnWidths_.assign(columns, 0);
        for (auto& row : cells_)
            for (size_t c = 0; c < row.size(); ++c) {
                // First pass: an almost unlimited width gives each cell's natural width. The extra
                // 1 leaves slack so that a cell does not wrap in a column of its own size. A
                // natural width of 120 asks for 121, one of 600 is held at 480 and wraps.
                row[c]->layout(1e6);
                columnWidths_[c] = std::max(columnWidths_[c], std::min(row[c]->naturalWidth() + 1, kMaximumCellWidth));
            }
        rowHeights_.clear();
        for (auto& row : cells_) {
            qreal rowHeight = 0;
            for (size_t c = 0; c < row.size(); ++c)
                rowHeight = std::max(rowHeight, row[c]->layout(columnWidths_[c]));
            rowHeights_.push_back(rowHeight + 2 * tableCellPadding);
            height += rowHeights_.back();
        }
        if (contentWidth() > width)
            height += indicatorHeight;
        break;
    }
    case Kind::divider:
        // Four above, the line of 1 that paint draws at offset 4, and four below.
        height = 9;
        break;
    }
    // A wider view or shorter content shrinks the range, so an old offset could point past the
    // end. It has to come after the column widths, which the range is computed from.
    offset_ = std::clamp<qreal>(offset_, 0, horizontalRange(width));
    height_ = int(std::ceil(height));
    laidWidth_ = width;
}

int AIMarkdownBlockView::heightForWidth(int width)
{
    layoutFor(width);
    return height_;
}

QRect AIMarkdownBlockView::copyButtonRect(int width) const
{
    if (block_.kind != MarkdownBlock::Kind::code)
        return {};
    const QFont font = captionFont();
    const QFontMetricsF metrics(font);
    const qreal textWidth = metrics.horizontalAdvance(localized("复制代码"));
    const qreal symbol = SymbolImage::boxSide(font.pointSizeF());
    // paint puts the symbol 2 in from the left and the label at symbol + 6, which leaves 6 after
    // the label. The two places have to be changed together.
    const qreal buttonWidth = symbol + 4 + textWidth + 8;
    const qreal h = metrics.height();
    return QRectF(width - codePadding - buttonWidth, codePadding, buttonWidth, h).toAlignedRect();
}

// The thumb's place in block coordinates, or an empty rectangle when nothing scrolls. It reads
// height_, so the block must be laid out first.
QRectF AIMarkdownBlockView::indicatorRect(int width) const
{
    const qreal range = horizontalRange(width);
    if (range <= 0)
        return {};
    const qreal visible = viewportWidthFor(width);
    const qreal total = contentWidth();
    const qreal left = block_.kind == MarkdownBlock::Kind::code ? codePadding : 0;
    const qreal bottom = height_ - (block_.kind == MarkdownBlock::Kind::code ? codePadding : 0);
    // The thumb takes the share of the viewport that is visible, but at least 24 so it can still
    // be grabbed. With 300 of 600 visible it is 150 long, and an offset of 150 out of 300 puts it
    // 75 from the left. A positive range means total is above zero, so neither division can fail.
    const qreal thumb = std::max<qreal>(24, visible * visible / total);
    const qreal x = left + (visible - thumb) * (offset_ / range);
    return QRectF(x, bottom - indicatorHeight + 2, thumb, indicatorHeight - 4);
}

// Returns whether the offset really moved, so a push against either end gives false.
bool AIMarkdownBlockView::scrollHorizontally(qreal delta, int width)
{
    layoutFor(width);
    const qreal next = std::clamp<qreal>(offset_ + delta, 0, horizontalRange(width));
    if (next == offset_)
        return false;
    offset_ = next;
    return true;
}

void AIMarkdownBlockView::keepOffsetOf(const AIMarkdownBlockView& replaced)
{
    if (replaced.block_.kind != block_.kind || replaced.offset_ == 0)
        return;
    offset_ = replaced.offset_;
    // A view not laid out yet takes the offset as it is, and layoutFor clamps it once the range is
    // known.
    if (laidWidth_ >= 0)
        offset_ = std::clamp<qreal>(offset_, 0, horizontalRange(laidWidth_));
}

// Turns a pointer movement into a content movement. With range 300 and a track of 150, moving by
// 30 scrolls by 60. The result is added to the current offset, so fromX must be the previous
// pointer position, not the one where the drag began.
bool AIMarkdownBlockView::dragIndicator(qreal fromX, qreal toX, int width)
{
    const qreal range = horizontalRange(width);
    if (range <= 0)
        return false;
    const qreal visible = viewportWidthFor(width);
    const qreal thumb = indicatorRect(width).width();
    // At least 1, since a thumb held at its minimum can fill a very narrow viewport and leave no
    // track to divide by.
    const qreal track = std::max<qreal>(1, visible - thumb);
    return scrollHorizontally((toX - fromX) * range / track, width);
}

// Takes a position relative to the block's top left and undoes the same indents, padding and
// offset that paint applies. Changing an origin there means changing it here and in textSegments.
AIMarkdownBlockView::HitResult AIMarkdownBlockView::hitTest(QPoint position, int width) const
{
    using Kind = MarkdownBlock::Kind;
    const QRectF indicator = indicatorRect(width);
    // Tested before the content and with a margin of 2 at the sides and 4 above and below, because
    // the thumb is thin.
    if (!indicator.isEmpty() && indicator.adjusted(-2, -4, 2, 4).contains(position))
        return {Hit::scrollIndicator, {}};
    switch (block_.kind) {
    case Kind::paragraph:
    case Kind::heading: {
        const QString link = text_.linkAt(position);
        return link.isEmpty() ? HitResult{} : HitResult{Hit::link, link};
    }
    case Kind::quote: {
        const QString link = text_.linkAt(QPointF(position) - QPointF(quoteIndent, 0));
        return link.isEmpty() ? HitResult{} : HitResult{Hit::link, link};
    }
    case Kind::listItem: {
        const qreal indent = block_.level * listIndentPerLevel + marker_.naturalWidth() + listMarkerSpacing;
        const QString link = text_.linkAt(QPointF(position) - QPointF(indent, 0));
        return link.isEmpty() ? HitResult{} : HitResult{Hit::link, link};
    }
    case Kind::code:
        if (copyButtonRect(width).contains(position))
            return {Hit::copyCode, {}};
        return {};
    case Kind::table: {
        qreal y = 0;
        for (size_t r = 0; r < cells_.size(); ++r) {
            // Row heights already include the padding above and below, so a point in the padding
            // belongs to the row, but linkAt then finds no line there. A point between two columns
            // matches no cell and ends in the empty result.
            if (position.y() >= y && position.y() < y + rowHeights_[r]) {
                qreal x = tablePadding - offset_;
                for (size_t c = 0; c < cells_[r].size(); ++c) {
                    if (position.x() >= x && position.x() < x + columnWidths_[c]) {
                        const QString link
                            = cells_[r][c]->linkAt(QPointF(position.x() - x, position.y() - y - tableCellPadding));
                        return link.isEmpty() ? HitResult{} : HitResult{Hit::link, link};
                    }
                    x += columnWidths_[c] + tableColumnSpacing;
                }
            }
            y += rowHeights_[r];
        }
        return {};
    }
    case Kind::divider:
        return {};
    }
    return {};
}

// Lists the block's texts in reading order with the origins paint uses. A segment's place in this
// list is the index paint looks up in the selection, so both must visit the texts in the same
// order. The layouts still belong to the block; setBlock can replace them, so the segments have to
// be fetched again afterwards.
std::vector<AITextSegment> AIMarkdownBlockView::textSegments() const
{
    using Kind = MarkdownBlock::Kind;
    std::vector<AITextSegment> segments;
    const auto add = [&segments](const QTextLayout* layout, QPointF origin, QString separator) {
        if (layout)
            segments.push_back({layout, origin, std::move(separator)});
    };
    switch (block_.kind) {
    case Kind::paragraph:
    case Kind::heading:
        add(text_.textLayout(), {0, 0}, {});
        break;
    case Kind::quote:
        add(text_.textLayout(), {qreal(quoteIndent), 0}, {});
        break;
    case Kind::listItem: {
        add(marker_.textLayout(), {qreal(block_.level * listIndentPerLevel), 0}, {});
        const qreal indent = block_.level * listIndentPerLevel + marker_.naturalWidth() + listMarkerSpacing;
        // The separator stands before its segment, so the first one has none. Here the marker and
        // its text are joined by a space.
        add(text_.textLayout(), {indent, 0}, QStringLiteral(" "));
        break;
    }
    case Kind::code: {
        // Where paint draws the lines: below the header, moved by the offset.
        const qreal top = codePadding + QFontMetricsF(captionFont()).height() + codeHeaderSpacing;
        for (size_t i = 0; i < codeLines_.size(); ++i)
            add(codeLines_[i].get(), {codePadding - offset_, top + codeLineHeight_ * qreal(i)},
                i == 0 ? QString() : QStringLiteral("\n"));
        break;
    }
    case Kind::table: {
        qreal y = 0;
        // The size checks matter before the first layout, when cells exist but have no rows or
        // columns measured yet.
        for (size_t r = 0; r < cells_.size() && r < rowHeights_.size(); ++r) {
            qreal x = tablePadding - offset_;
            for (size_t c = 0; c < cells_[r].size() && c < columnWidths_.size(); ++c) {
                // A tab between cells and a line feed between rows: a table of a, b over c, d
                // reads a, tab, b, line feed, c, tab, d.
                const QString separator = c > 0 ? QStringLiteral("\t") : r > 0 ? QStringLiteral("\n") : QString();
                add(cells_[r][c]->textLayout(), {x, y + tableCellPadding}, separator);
                x += columnWidths_[c] + tableColumnSpacing;
            }
            y += rowHeights_[r];
        }
        break;
    }
    case Kind::divider:
        break;
    }
    return segments;
}

void AIMarkdownBlockView::paint(QPainter& painter, QPoint topLeft, int width, const AIRowColors& colors,
                                QPoint hover, const std::vector<AITextSelectionRange>& selection) const
{
    using Kind = MarkdownBlock::Kind;
    const QPointF origin(topLeft);
    // The selected characters of the block's segment `index`.
    const auto selected = [&selection](int index) -> std::pair<int, int> {
        for (const AITextSelectionRange& range : selection)
            if (range.segment == index)
                return {range.start, range.end};
        return {0, 0};
    };
    painter.save();
    switch (block_.kind) {
    case Kind::paragraph:
    case Kind::heading:
        text_.paint(painter, origin, colors.ink, colors, selected(0));
        break;
    case Kind::quote:
        text_.paint(painter, origin + QPointF(quoteIndent, 0), colors.secondary, colors, selected(0));
        aiFillInBands(painter, QRectF(origin.x(), origin.y(), 2, text_.height()), colors.accent);
        break;
    case Kind::listItem: {
        // The marker is segment 0 and the text segment 1, as textSegments lists them.
        marker_.paint(painter, origin + QPointF(block_.level * listIndentPerLevel, 0), colors.ink, colors, selected(0));
        const qreal indent = block_.level * listIndentPerLevel + marker_.naturalWidth() + listMarkerSpacing;
        text_.paint(painter, origin + QPointF(indent, 0), colors.ink, colors, selected(1));
        break;
    }
    case Kind::code: {
        painter.setRenderHint(QPainter::Antialiasing);
        aiFillRoundedInBands(painter, QRectF(origin, QSizeF(width, height_)), 10, colors.codeFill);
        // Header: the language, then the copy button at the trailing edge.
        const QFont caption = captionFont();
        const QFontMetricsF captionMetrics(caption);
        painter.setFont(caption);
        painter.setPen(colors.secondary);
        const QRectF header(origin.x() + codePadding, origin.y() + codePadding, width - 2 * codePadding,
                            captionMetrics.height());
        painter.drawText(header, Qt::AlignLeft | Qt::AlignVCenter, languageLabel(block_.language));
        const QRect button = copyButtonRect(width).translated(topLeft);
        // hover is relative to the block while button has been moved to painter coordinates, so
        // hover is moved the same way.
        if (button.contains(hover + topLeft)) {
            QPainterPath hoverShape;
            hoverShape.addRoundedRect(QRectF(button).adjusted(-2, -1, 2, 1), 5, 5);
            painter.fillPath(hoverShape, colors.buttonHover);
        }
        const qreal symbol = SymbolImage::boxSide(caption.pointSizeF());
        SymbolImage::paint(painter,
                           QRectF(button.left() + 2, button.center().y() - symbol / 2 + 0.5, symbol, symbol),
                           QStringLiteral("doc.on.doc"), colors.ink);
        painter.setPen(colors.ink);
        painter.drawText(QRectF(button).adjusted(symbol + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         localized("复制代码"));
        // The code, clipped to the block and moved by the sideways offset;
        // only the lines inside the painted area are drawn.
        const QRectF codeArea(origin.x() + codePadding, header.bottom() + codeHeaderSpacing,
                              width - 2 * codePadding, codeLineHeight_ * qreal(codeLines_.size()));
        // Intersecting keeps the clip the caller set, which the choice of lines below depends on.
        // Scrolled lines are cut at the padding.
        painter.setClipRect(codeArea.adjusted(0, 0, 0, 2), Qt::IntersectClip);
        painter.setPen(colors.ink);
        const QRectF visible = painter.clipBoundingRect();
        const qsizetype first = std::max<qsizetype>(0, qsizetype((visible.top() - codeArea.top()) / codeLineHeight_));
        const qsizetype last = std::min<qsizetype>(qsizetype(codeLines_.size()) - 1,
                                                   qsizetype((visible.bottom() - codeArea.top()) / codeLineHeight_));
        for (qsizetype i = first; i <= last; ++i) {
            QList<QTextLayout::FormatRange> selections;
            if (const auto [start, end] = selected(int(i)); end > start) {
                QTextCharFormat format;
                format.setBackground(colors.selection);
                format.setForeground(colors.selectedText);
                selections.push_back({start, end - start, format});
            }
            codeLines_[size_t(i)]->draw(&painter,
                                        QPointF(codeArea.left() - offset_, codeArea.top() + codeLineHeight_ * qreal(i)),
                                        selections);
        }
        break;
    }
    case Kind::table: {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipRect(QRectF(origin, QSizeF(width, height_)), Qt::IntersectClip);
        const qreal tableWidth = contentWidth();
        // The background stops above the strip reserved for the indicator. The test matches the
        // one layoutFor used to add that strip.
        const qreal gridHeight = height_ - (tableWidth > width ? indicatorHeight : 0);
        aiFillRoundedInBands(painter, QRectF(origin.x() - offset_, origin.y(), tableWidth, gridHeight), 8,
                             colors.tableFill);
        qreal y = origin.y();
        // Counts cells row by row, as textSegments does, and must advance for every cell, selected
        // or not.
        int cell = 0;
        for (size_t r = 0; r < cells_.size(); ++r) {
            qreal x = origin.x() + tablePadding - offset_;
            for (size_t c = 0; c < cells_[r].size(); ++c) {
                cells_[r][c]->paint(painter, QPointF(x, y + tableCellPadding), colors.ink, colors, selected(cell++));
                x += columnWidths_[c] + tableColumnSpacing;
            }
            y += rowHeights_[r];
            // A line centred on the boundary between two rows, so there is none after the last.
            if (r + 1 < cells_.size())
                painter.fillRect(QRectF(origin.x() + tablePadding - offset_, y - 0.5, tableWidth - 2 * tablePadding, 1),
                                 colors.divider);
        }
        break;
    }
    case Kind::divider:
        painter.fillRect(QRectF(origin.x(), origin.y() + 4, width, 1), colors.divider);
        break;
    }
    // Lifts the code or table clip before the indicator is drawn. For code the strip lies below
    // the clipped lines and would otherwise be cut away.
    painter.restore();
    const QRectF indicator = indicatorRect(width);
    if (!indicator.isEmpty()) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath thumb;
        const QRectF box = indicator.translated(origin);
        thumb.addRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.fillPath(thumb, withAlpha(colors.secondary, 0.45));
        painter.restore();
    }
}

} // namespace tw
