#pragma once

// The painted views of a reply's Markdown blocks: paragraphs, headings,
// code blocks with their language and copy button, quotes, list items,
// tables and dividers, each laid out with QTextLayout for a width and kept
// until its block or the width changes. Code and tables never wrap: a
// block wider than the column scrolls sideways on its own (horizontal
// wheel, or dragging its scroll indicator).

#include "ai/markdown/MarkdownBlocks.h"
#include "ai/markdown/MarkdownInline.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace tw {

// The colours a painted row draws with, resolved once per paint.
struct AIRowColors {
    QColor ink;
    QColor secondary;
    QColor tertiary;
    QColor accent;
    QColor codeFill;  // code block background
    QColor tableFill; // table background
    QColor divider;
    QColor buttonHover;
    QColor selection;     // selected text's background (the accent, as text editors draw it)
    QColor selectedText;  // selected text

    static AIRowColors make(bool dark);
};

// Fills a rectangle, or one with rounded corners (antialiased: the
// painter's hint), as a few fills of at most 30 rows each. The raster engine
// spreads one large translucent fill over Qt's global thread pool and waits
// for it, so a tall block would make each paint wait for those threads to
// be scheduled; fills this small it does at once on the painting thread.
void aiFillInBands(QPainter& painter, const QRectF& rect, const QColor& color);
void aiFillRoundedInBands(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color);

// One laid-out text of a painted row that a selection can cover: the layout,
// where it is drawn (in the coordinates of the block or row that lists it),
// and what stands before its text when a copy spans the text before it.
struct AITextSegment {
    const QTextLayout* layout = nullptr;
    QPointF origin;
    QString separator;
};

// The selected characters [start, end) of one of a block's segments.
struct AITextSelectionRange {
    int segment = 0;
    int start = 0;
    int end = 0;
};

// A text with inline styles, laid out for a width (wrapping) or on one
// line per source line (no wrapping).
class AIRichText {
public:
    void setContent(const QString& text, const QList<MarkdownInlineSpan>& spans, const QFont& font,
                    qreal extraLineSpacing, bool wraps);
    // Lays the colours of links and inline code into the text's own formats,
    // so that painting with these colours draws each line once; painting
    // with other colours (the other appearance) draws them over it as before.
    void bakeColors(const AIRowColors& colors);
    // Lays out for the width (cached); answers the height.
    qreal layout(qreal width);
    qreal height() const { return height_; }
    // The widest line as laid out.
    qreal naturalWidth() const { return naturalWidth_; }
    // `selection`: characters drawn as selected (none when empty).
    void paint(QPainter& painter, QPointF topLeft, const QColor& text, const AIRowColors& colors,
               std::pair<int, int> selection = {0, 0}) const;
    // The link target under a point in the text's coordinates, or empty.
    QString linkAt(QPointF position) const;
    const QString& text() const { return text_; }
    // The layout as laid out last (nullptr before the first layout).
    const QTextLayout* textLayout() const { return layout_.get(); }

private:
    QString text_;
    QList<MarkdownInlineSpan> spans_;
    QFont font_;
    qreal extraLineSpacing_ = 0;
    bool wraps_ = true;
    std::unique_ptr<QTextLayout> layout_;
    qreal laidWidth_ = -1;
    qreal height_ = 0;
    qreal naturalWidth_ = 0;
    // The colours laid into the formats (see bakeColors).
    bool baked_ = false;
    QRgb bakedAccent_ = 0;
    QRgb bakedCodeFill_ = 0;
    // The colours of links and inline code, made once per appearance
    // rather than on every paint.
    mutable QList<QTextLayout::FormatRange> paintFormats_;
    mutable QRgb paintAccent_ = 0;
    mutable QRgb paintCodeFill_ = 0;
    mutable bool paintFormatsMade_ = false;
};

class AIMarkdownBlockView {
public:
    // `dark`: the appearance whose link and code colours are laid into the
    // texts (see AIRichText::bakeColors); none lays in nothing.
    explicit AIMarkdownBlockView(MarkdownBlock block, std::optional<bool> dark = std::nullopt);
    ~AIMarkdownBlockView();

    const MarkdownBlock& block() const { return block_; }
    // Takes the block now at this view's place. A code block that grew keeps
    // the layouts of its unchanged lines; anything else is laid out anew.
    void setBlock(MarkdownBlock block);

    // Height at the width, laid out once per width.
    int heightForWidth(int width);
    // Paints at the top left; `width` as measured. `selection`: the parts of
    // the block's text segments drawn as selected.
    void paint(QPainter& painter, QPoint topLeft, int width, const AIRowColors& colors, QPoint hover,
               const std::vector<AITextSelectionRange>& selection = {}) const;
    // The block's selectable texts in reading order, in block coordinates,
    // as laid out for the width last measured (paragraph, heading, quote:
    // its text; list item: marker, then text; code: one per line; table:
    // one per cell, row by row; divider: none).
    std::vector<AITextSegment> textSegments() const;

    enum class Hit { none, link, copyCode, scrollIndicator };
    struct HitResult {
        Hit kind = Hit::none;
        QString link;
    };
    // What lies under a point in the block's coordinates.
    HitResult hitTest(QPoint position, int width) const;
    // The copy button of a code block, in block coordinates (empty otherwise).
    QRect copyButtonRect(int width) const;
    // Moves a wide code block or table sideways; true when it moved.
    bool scrollHorizontally(qreal delta, int width);
    // Dragging the scroll indicator: the pointer's x in block coordinates.
    bool dragIndicator(qreal fromX, qreal toX, int width);
    qreal horizontalOffset() const { return offset_; }
    // Takes over the sideways offset of the view this one replaces, when
    // both are of the same kind (a code block or table that grew).
    void keepOffsetOf(const AIMarkdownBlockView& replaced);
    // How far a wide block can move sideways (0 when it fits).
    qreal horizontalRange(int width) const;

    // The language label of a code block: the language as written, or "代码".
    static QString languageLabel(const QString& language);

    // Fonts of the blocks.
    static QFont bodyFont();
    static QFont headingFont(int level);
    static QFont codeFont();
    static QFont captionFont();
    static QFont calloutFont(bool semibold = false);

    // Sizes of the blocks' parts, in points.
    static constexpr int codePadding = 12;
    static constexpr int codeHeaderSpacing = 10;
    static constexpr int quoteIndent = 12;
    static constexpr int listIndentPerLevel = 14;
    static constexpr int listMarkerSpacing = 8;
    static constexpr int tablePadding = 12;
    static constexpr int tableColumnSpacing = 18;
    static constexpr int tableCellPadding = 8;
    static constexpr int indicatorHeight = 8;

private:
    void prepare();
    void layoutFor(int width);
    qreal contentWidth() const;
    qreal viewportWidthFor(int width) const;
    QRectF indicatorRect(int width) const;

    MarkdownBlock block_;
    std::optional<bool> dark_;
    // paragraph, heading, quote, list item: the text; code: nothing.
    AIRichText text_;
    AIRichText marker_;
    // code: one layout per source line (no wrapping), so a growing block
    // lays out only its new lines.
    std::vector<std::unique_ptr<QTextLayout>> codeLines_;
    QStringList codeLineTexts_;
    qreal codeLineHeight_ = 0;
    qreal codeWidth_ = 0;
    // table: every cell's text, column widths and row heights.
    std::vector<std::vector<std::unique_ptr<AIRichText>>> cells_;
    std::vector<qreal> columnWidths_;
    std::vector<qreal> rowHeights_;
    int laidWidth_ = -1;
    int height_ = 0;
    qreal offset_ = 0;
};

} // namespace tw
