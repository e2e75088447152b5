/*
 * Turns a legal text into selectable widgets inside a sheet. The sheet loads the text for its
 * document and language, then builds a fresh content widget: one view per parsed block, a plain
 * text editor for the notices, or a failure view. Block and table views only lay out and paint;
 * the selection belongs to the sheet, whose event filter turns pointer events into an anchor and a
 * focus. Those two positions index the list that contentSegments() gathers from the views, so any
 * rebuild must drop them first. applySelection() cuts the span between them into ranges and hands
 * each view its own.
 */
#include "shell/views/settings/LegalDocumentView.h"

#include "ai/markdown/MarkdownInline.h"
#include "ai/views/AIMarkdownBlockViews.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QShortcut>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <cmath>

namespace tw {

namespace {

using Kind = MarkdownBlock::Kind;

constexpr int headingSpace = 5;
constexpr int listIndentPerLevel = 14;
// The gap between a list item's marker and its text, added after the marker's natural width.
constexpr int listMarkerSpacing = 8;

// Levels 1 and 2 share the larger title font and deeper headings take the headline font. List
// items use one font for both marker and text, so their first lines match in height.
QFont blockFont(const MarkdownBlock& block)
{
    switch (block.kind) {
    case Kind::heading:
        return block.level <= 2 ? TWFont::style(TextStyle::title3, QFont::DemiBold) : TWFont::style(TextStyle::headline);
    case Kind::code:
        return TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced);
    default:
        return TWFont::style(TextStyle::body);
    }
}

// Extra space between the wrapped lines of one block, not between blocks; the content layout sets
// that gap.
double lineSpacing(const MarkdownBlock& block)
{
    switch (block.kind) {
    case Kind::paragraph:
        return 4;
    case Kind::listItem:
        return 3;
    default:
        return 0;
    }
}

// The sheet's scroll area asks for the room the sheet should ideally have.
class LegalScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override { return QSize(760, 520); }
};

// A table scrolls sideways on its own when the sheet is narrower than it.
class LegalTableScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Room for the horizontal scroll bar is added whether or not it shows. The vertical bar is
    // switched off, so without this a visible horizontal bar would cover the last row with no way
    // to reach it.
    QSize sizeHint() const override
    {
        const QSize inner = widget() ? widget()->sizeHint() : QSize();
        return QSize(inner.width(), inner.height() + horizontalScrollBar()->sizeHint().height());
    }
    // The width may shrink to nothing, which lets the sheet be narrower than the table; the height
    // may not, because no vertical scrolling makes up for it.
    QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }
};

} // namespace

// --- Blocks ------------------------------------------------------------------------------------------

LegalMarkdownBlockView::LegalMarkdownBlockView(MarkdownBlock block, QWidget* parent)
    : TWWidget(parent), block_(std::move(block)), text_(std::make_unique<AIRichText>()),
      marker_(std::make_unique<AIRichText>())
{
    // The height depends on how the text wraps, so the layout has to ask heightForWidth() rather
    // than rely on the size hint alone.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    const QFont font = blockFont(block_);
    if (block_.kind == Kind::code) {
        // Code gets no inline parsing and an empty span list, so asterisks and backquotes in it
        // are shown as written.
        text_->setContent(block_.text, {}, font, 0, true);
    } else if (block_.kind != Kind::divider) {
        const MarkdownInlineText inlineText = MarkdownInlineText::parse(block_.text);
        text_->setContent(inlineText.text, inlineText.spans, font, lineSpacing(block_), true);
    }
    if (block_.kind == Kind::listItem)
        marker_->setContent(block_.marker, {}, font, lineSpacing(block_), false);
    // The name holds the text with its markup resolved; a list item's marker is not part of it.
    setAccessibleName(shownText());
}

// Defined here, where AIRichText is a complete type, because the unique_ptr members need that to
// delete it.
LegalMarkdownBlockView::~LegalMarkdownBlockView() = default;

QString LegalMarkdownBlockView::shownText() const
{
    return text_->text();
}

QFont LegalMarkdownBlockView::textFont() const
{
    return blockFont(block_);
}

int LegalMarkdownBlockView::indent() const
{
    return block_.kind == Kind::listItem ? block_.level * listIndentPerLevel : 0;
}

int LegalMarkdownBlockView::topSpace() const
{
    return block_.kind == Kind::heading ? headingSpace : 0;
}

// Where the text starts, right of the marker for a list item. At level 2 with a marker 10 wide
// that is 2 * 14 + 10 + 8 = 46. The width of 1e6 keeps the marker on one line. Painting, measuring
// and selection all go through this, so they agree on the position.
double LegalMarkdownBlockView::textLeft() const
{
    if (block_.kind != Kind::listItem)
        return 0;
    marker_->layout(1e6);
    return indent() + marker_->naturalWidth() + listMarkerSpacing;
}

// Lays the text out at the width being asked about, which need not be the current one. This
// changes the shared text_ although the method is const, so users of the layout must lay it out
// again at width() first. The width is kept at 1 or more even when the marker takes up everything.
// A text height of 20.3 is rounded up to 21 so the last line is not cut.
int LegalMarkdownBlockView::heightForWidth(int width) const
{
    if (block_.kind == Kind::divider)
        return 1;
    const double available = std::max(1.0, width - textLeft());
    double height = text_->layout(available);
    if (block_.kind == Kind::listItem)
        height = std::max(height, marker_->layout(1e6));
    return topSpace() + int(std::ceil(height));
}

// The floor of 200 keeps the height from being worked out for a very narrow widget, where the text
// would wrap into far too many lines.
QSize LegalMarkdownBlockView::sizeHint() const
{
    const int width = std::max(200, this->width());
    return QSize(width, heightForWidth(width));
}

// No minimum width, so long text cannot stop the sheet from narrowing; only the divider insists on
// its one pixel of height.
QSize LegalMarkdownBlockView::minimumSizeHint() const
{
    return QSize(0, block_.kind == Kind::divider ? 1 : 0);
}

void LegalMarkdownBlockView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const AIRowColors colors = AIRowColors::make(scheme() == ColorScheme::dark);
    if (block_.kind == Kind::divider) {
        painter.fillRect(QRectF(0, 0, width(), 1), colors.divider);
        return;
    }
    const QColor ink = block_.kind == Kind::quote ? colors.secondary : colors.ink;
    // Segment 0 is the marker of a list item, else the text.
    const auto rangeOf = [this](int segment) {
        for (const AITextSelectionRange& range : selection_)
            if (range.segment == segment)
                return std::pair<int, int>(range.start, range.end);
        return std::pair<int, int>(0, 0);
    };
    const bool listItem = block_.kind == Kind::listItem;
    if (listItem) {
        marker_->layout(1e6);
        marker_->paint(painter, QPointF(indent(), topSpace()), ink, colors, rangeOf(0));
    }
    // Laid out again at the present width, since a heightForWidth() call may have left the text
    // wrapped for another one.
    text_->layout(std::max(1.0, width() - textLeft()));
    text_->paint(painter, QPointF(textLeft(), topSpace()), ink, colors, rangeOf(listItem ? 1 : 0));
}

// The origins and wrapping have to match paintEvent(), or a click would land on a different
// character from the one drawn there. The order matters too: paintEvent() looks up its ranges by
// the position of a segment in this list.
std::vector<AITextSegment> LegalMarkdownBlockView::textSegments() const
{
    std::vector<AITextSegment> segments;
    if (block_.kind == Kind::divider)
        return segments;
    if (block_.kind == Kind::listItem) {
        marker_->layout(1e6);
        segments.push_back({marker_->textLayout(), QPointF(indent(), topSpace()), QString()});
    }
    text_->layout(std::max(1.0, width() - textLeft()));
    // The separator goes before the segment when text is copied, so a list item comes out as its
    // marker, a space and its text. The first separator of a view is replaced in
    // contentSegments().
    segments.push_back({text_->textLayout(), QPointF(textLeft(), topSpace()),
                        block_.kind == Kind::listItem ? QStringLiteral(" ") : QString()});
    return segments;
}

// The sheet calls this on its views at each step of a drag; a view that had no selection and gets
// none skips the repaint.
void LegalMarkdownBlockView::setSelection(std::vector<AITextSelectionRange> ranges)
{
    if (ranges.empty() && selection_.empty())
        return;
    selection_ = std::move(ranges);
    update();
}

// --- Tables ------------------------------------------------------------------------------------------

LegalMarkdownTableView::LegalMarkdownTableView(QList<QStringList> rows, QWidget* parent) : TWWidget(parent)
{
    // The longest row sets the column count. Shorter rows are filled up with empty cells below, so
    // the grid is a full rectangle and a cell's segment number can be computed as row * columns_ +
    // column.
    for (const QStringList& row : rows)
        columns_ = std::max(columns_, int(row.size()));
    for (qsizetype r = 0; r < rows.size(); ++r) {
        std::vector<std::unique_ptr<AIRichText>> cells;
        const QFont font = TWFont::style(TextStyle::body, r == 0 ? QFont::DemiBold : QFont::Normal);
        for (int c = 0; c < columns_; ++c) {
            auto cell = std::make_unique<AIRichText>();
            const MarkdownInlineText text = MarkdownInlineText::parse(c < rows[r].size() ? rows[r][c] : QString());
            cell->setContent(text.text, text.spans, font, 0, true);
            cells.push_back(std::move(cell));
        }
        cells_.push_back(std::move(cells));
    }
    // One layout is enough because the column widths are constants. It must come before the size
    // is asked for, since sizeHint() adds up the row heights found here.
    layoutCells();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

LegalMarkdownTableView::~LegalMarkdownTableView() = default;

// Positions outside the grid give an empty string, and so do the cells that fill up a short row.
QString LegalMarkdownTableView::cellText(int row, int column) const
{
    if (row < 0 || row >= int(cells_.size()) || column < 0 || column >= columns_)
        return {};
    return cells_[size_t(row)][size_t(column)]->text();
}

// A row is as high as its tallest cell; the others start at the top of the row.
void LegalMarkdownTableView::layoutCells()
{
    rowHeights_.clear();
    for (auto& row : cells_) {
        double height = 0;
        for (int c = 0; c < columns_; ++c)
            height = std::max(height, row[size_t(c)]->layout(columnWidthAt(c)));
        rowHeights_.push_back(height);
    }
}

// Two columns give 2 * 12 + 170 + 18 + 350 = 562 in width. Rows 20 and 30 high give 2 * 12 + 20 +
// 10 + 30 = 84 in height. The gaps count only between cells, and cellOrigin() must use the same
// sums.
QSize LegalMarkdownTableView::sizeHint() const
{
    double width = 2 * padding;
    for (int c = 0; c < columns_; ++c)
        width += columnWidthAt(c) + (c > 0 ? columnSpacing : 0);
    double height = 2 * padding;
    for (size_t r = 0; r < rowHeights_.size(); ++r)
        height += rowHeights_[r] + (r > 0 ? rowSpacing : 0);
    // The divider under the header sits in the middle of the gap below it.
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void LegalMarkdownTableView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const AIRowColors colors = AIRowColors::make(scheme() == ColorScheme::dark);
    // The quaternary style at 40 %.
    const QColor plate = scheme() == ColorScheme::dark ? QColor(255, 255, 255, int(46 * 0.4 * 2.2))
                                                       : QColor(22, 24, 28, int(36 * 0.4 * 2.2));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, plate);
    for (size_t r = 0; r < cells_.size(); ++r) {
        for (int c = 0; c < columns_; ++c) {
            // The same numbering as textSegments(): with 3 columns, row 1 column 2 is segment 5.
            const int segment = int(r) * columns_ + c;
            std::pair<int, int> selected(0, 0);
            for (const AITextSelectionRange& range : selection_)
                if (range.segment == segment)
                    selected = {range.start, range.end};
            cells_[r][size_t(c)]->paint(painter, cellOrigin(r, c), colors.ink, colors, selected);
        }
        // A table with nothing but a header row gets no line, as there is no gap below it to hold
        // one.
        if (r == 0 && cells_.size() > 1) {
            const double below = cellOrigin(0, 0).y() + rowHeights_[0];
            painter.fillRect(QRectF(padding, below + rowSpacing / 2.0, width() - 2 * padding, 1), colors.divider);
        }
    }
}

// The top left corner of a cell, found by adding up the rows above and the columns before it.
// Painting and hit testing both use it.
QPointF LegalMarkdownTableView::cellOrigin(size_t row, int column) const
{
    double y = padding;
    for (size_t r = 0; r < row; ++r)
        y += rowHeights_[r] + rowSpacing;
    double x = padding;
    for (int c = 0; c < column; ++c)
        x += columnWidthAt(c) + columnSpacing;
    return QPointF(x, y);
}

std::vector<AITextSegment> LegalMarkdownTableView::textSegments() const
{
    std::vector<AITextSegment> segments;
    // Cells within a row are separated by tabs. The first cell of a row has an empty separator,
    // which contentSegments() takes as the sign of a new row and turns into a line break.
    for (size_t r = 0; r < cells_.size(); ++r)
        for (int c = 0; c < columns_; ++c)
            segments.push_back({cells_[r][size_t(c)]->textLayout(), cellOrigin(r, c),
                                c == 0 ? QString() : QStringLiteral("\t")});
    return segments;
}

void LegalMarkdownTableView::setSelection(std::vector<AITextSelectionRange> ranges)
{
    if (ranges.empty() && selection_.empty())
        return;
    selection_ = std::move(ranges);
    update();
}

// --- The sheet ---------------------------------------------------------------------------------------

DesktopLegalDocumentView::DesktopLegalDocumentView(DesktopLegalDocument document, QWidget* parent, QString root)
    : SheetDialog(parent), document_(document), root_(std::move(root))
{
    setObjectName(QStringLiteral("legalDocument.") + rawValue(document));
    const QString title = legalDocumentTitle(document);
    setWindowTitle(title);
    setMinimumSize(640, 500);
    setMaximumWidth(QWIDGETSIZE_MAX);
    resize(760, 640);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    header->setSpacing(12);
    auto* heading = new StyledLabel(title, TWFont::style(TextStyle::title2, QFont::DemiBold), TW::ink(), this);
    heading->setObjectName(QStringLiteral("legalTitle"));
    heading->setTextFormat(Qt::PlainText);
    header->addWidget(heading);
    header->addStretch(1);
    // Without a language choice picker_ stays null, which setLanguage() checks for.
    if (legalDocumentHasLanguageChoice(document)) {
        picker_ = new TWPicker(localized("文档语言"), this);
        picker_->setObjectName(QStringLiteral("legalLanguage"));
        picker_->addRow(QStringLiteral("中文"), QStringLiteral("zh"));
        picker_->addRow(QStringLiteral("English"), QStringLiteral("en"));
        picker_->setCurrentTag(language_);
        picker_->setFixedWidth(120);
        connect(picker_, &TWPicker::rowChosen, this, [this](const QVariant& tag) { setLanguage(tag.toString()); });
        header->addWidget(picker_);
    }
    close_ = new TWPillButton(localized("关闭"), {.role = TWPillRole::secondary, .compact = true}, this);
    close_->setObjectName(QStringLiteral("legalClose"));
    close_->setAccessibleName(localized("关闭") + title);
    connect(close_, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(close_);
    outer->addLayout(header);
    outer->addWidget(new SheetDivider(this));

    scroll_ = new LegalScrollArea(this);
    scroll_->setObjectName(QStringLiteral("legalScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // The sheet scrolls only up and down: text wraps to its width, and a wide table scrolls inside
    // its own area.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_, 1);

    outer->addWidget(new SheetDivider(this));
    auto* footnote = new StyledLabel(localized("随安装版本提供的本地文档 · 打开时不会联网"), TextStyle::caption,
                                     TW::inkSecondary(), this);
    footnote->setObjectName(QStringLiteral("legalFootnote"));
    footnote->setTextFormat(Qt::PlainText);
    footnote->setAlignment(Qt::AlignCenter);
    footnote->setContentsMargins(12, 12, 12, 12);
    outer->addWidget(footnote);

    // Both act on the painted text only. For the notices or a failed load there are no segments,
    // so copying leaves the clipboard alone and selecting all does nothing.
    auto* copy = new QShortcut(QKeySequence::Copy, this);
    connect(copy, &QShortcut::activated, this, [this] { copySelection(); });
    auto* all = new QShortcut(QKeySequence::SelectAll, this);
    connect(all, &QShortcut::activated, this, [this] { selectAllText(); });

    // Comes last because the content is put into scroll_, which has to exist by then.
    loadDocument();
}

DesktopLegalDocumentView::~DesktopLegalDocumentView() = default;

// Languages other than the two known ones are ignored. The picker is set before the check for an
// unchanged language, so it shows the right row even when nothing is reloaded; in that case the
// selection stays as well.
void DesktopLegalDocumentView::setLanguage(const QString& language)
{
    if (language != QStringLiteral("zh") && language != QStringLiteral("en"))
        return;
    if (picker_)
        picker_->setCurrentTag(language);
    if (language == language_)
        return;
    language_ = language;
    loadDocument();
}

// Blocks and failure flag are settled before the rebuild, which chooses what to show from them.
// The notices are not parsed, so blocks_ stays empty and the raw text is shown.
void DesktopLegalDocumentView::loadDocument()
{
    const std::optional<QString> text = loadLegalDocumentText(document_, language_, root_);
    if (!text) {
        blocks_.clear();
        loadFailed_ = true;
    } else {
        sourceText_ = *text;
        blocks_ = document_ == DesktopLegalDocument::notices ? QList<MarkdownBlock>{} : MarkdownBlocks::parse(*text);
        loadFailed_ = false;
    }
    rebuildContent();
}

void DesktopLegalDocumentView::rebuildContent()
{
    // The anchor and focus number the segments of the old content and would point at unrelated
    // text in the new one.
    clearTextSelection();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("legalContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    if (loadFailed_) {
        auto* failure = new ContentUnavailableView(localized("无法读取随附文档"),
                                                   QStringLiteral("doc.badge.exclamationmark"),
                                                   localized("此安装包缺少文档，请联系支持并提供版本号。"), content);
        failure->setObjectName(QStringLiteral("legalMissing"));
        layout->addWidget(failure, 1);
    } else if (document_ == DesktopLegalDocument::notices) {
        auto* text = new QPlainTextEdit(content);
        text->setObjectName(QStringLiteral("legalNotices"));
        text->setReadOnly(true);
        text->setFrameShape(QFrame::NoFrame);
        text->setFont(TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced));
        text->setPlainText(sourceText_);
        text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        text->viewport()->setAutoFillBackground(false);
        text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(text, 1);
    } else {
        for (qsizetype i = 0; i < blocks_.size(); ++i) {
            const MarkdownBlock& block = blocks_[i];
            QWidget* view = nullptr;
            if (block.kind == Kind::table) {
                auto* table = new LegalMarkdownTableView(block.rows);
                auto* sideways = new LegalTableScroll(content);
                sideways->setFrameShape(QFrame::NoFrame);
                sideways->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                sideways->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
                // The area is not set to resize its widget, so the table keeps the full width of
                // its columns and can be scrolled.
                sideways->setWidget(table);
                // Has to follow setWidget(), which turns the widget's background filling on;
                // otherwise the table would paint an opaque ground around its rounded plate.
                sideways->setAutoFillBackground(false);
                sideways->viewport()->setAutoFillBackground(false);
                table->setAutoFillBackground(false);
                table->setCursor(Qt::IBeamCursor);
                table->installEventFilter(this);
                view = sideways;
            } else {
                view = new LegalMarkdownBlockView(block, content);
                if (block.kind != Kind::divider)
                    view->setCursor(Qt::IBeamCursor);
                // Dividers are watched too, although they hold no text, so that a drag can start
                // on one.
                view->installEventFilter(this);
            }
            // Marks the direct children of the content that stand for a block, which is how
            // blockViews() finds them. For a table the mark is on the scroll area, not on the
            // table inside.
            view->setProperty("legalBlockIndex", int(i));
            layout->addWidget(view);
        }
        // Takes up the spare height, so a short document stays at the top instead of being spread
        // out.
        layout->addStretch(1);
        // Presses in the margins and between blocks reach the content widget itself and have to
        // work for selection as well.
        content->installEventFilter(this);
    }
    // setWidget() would delete the present widget at once, so it is taken out first and deleted
    // later from the event loop. content_ points at the new widget before that happens.
    QWidget* old = scroll_->takeWidget();
    scroll_->setWidget(content);
    content->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = content;
    if (old)
        old->deleteLater();
}

ContentUnavailableView* DesktopLegalDocumentView::failureView() const
{
    return content_ ? content_->findChild<ContentUnavailableView*>(QStringLiteral("legalMissing")) : nullptr;
}

QPlainTextEdit* DesktopLegalDocumentView::noticesText() const
{
    return content_ ? content_->findChild<QPlainTextEdit*>(QStringLiteral("legalNotices")) : nullptr;
}

// Children come in the order they were created, which is the order of the blocks and so the
// reading order.
QList<QWidget*> DesktopLegalDocumentView::blockViews() const
{
    QList<QWidget*> views;
    if (!content_)
        return views;
    for (QObject* child : content_->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && widget->property("legalBlockIndex").isValid())
            views.append(widget);
    }
    return views;
}

// --- Selection ---------------------------------------------------------------------------------------

std::vector<AITextSegment>
DesktopLegalDocumentView::contentSegments(std::vector<std::pair<QWidget*, int>>* owners) const
{
    std::vector<AITextSegment> segments;
    if (!content_ || loadFailed_ || document_ == DesktopLegalDocument::notices)
        return segments;
    bool previousWasListItem = false;
    for (QWidget* view : blockViews()) {
        std::vector<AITextSegment> own;
        bool listItem = false;
        QWidget* painted = view;
        if (auto* block = qobject_cast<LegalMarkdownBlockView*>(view)) {
            own = block->textSegments();
            listItem = block->block().kind == Kind::listItem;
        } else if (auto* scroll = qobject_cast<QScrollArea*>(view)) {
            if (auto* table = qobject_cast<LegalMarkdownTableView*>(scroll->widget())) {
                own = table->textSegments();
                painted = table;
            }
        }
        if (own.empty())
            continue;
        // Measured from the widget that does the painting. For a table this takes in how far it is
        // scrolled sideways, so a click hits the cell now under the pointer.
        const QPointF offset = painted->mapTo(content_, QPoint(0, 0));
        const bool table = painted != view;
        for (size_t i = 0; i < own.size(); ++i) {
            AITextSegment segment = own[i];
            segment.origin += offset;
            // Neighbouring list items are copied on consecutive lines, other blocks with an empty
            // line between them, and nothing goes before the very first segment.
            if (i == 0)
                segment.separator = segments.empty() ? QString()
                                    : listItem && previousWasListItem ? QStringLiteral("\n")
                                                                      : QStringLiteral("\n\n");
            else if (table && segment.separator.isEmpty())
                segment.separator = QStringLiteral("\n"); // a new row
            segments.push_back(segment);
            if (owners)
                owners->emplace_back(painted, int(i));
        }
        previousWasListItem = listItem;
    }
    return segments;
}

void DesktopLegalDocumentView::applySelection()
{
    std::vector<std::pair<QWidget*, int>> owners;
    const std::vector<AITextSegment> segments = contentSegments(&owners);
    std::map<QWidget*, std::vector<AITextSelectionRange>> ranges;
    if (hasTextSelection()) {
        // Dragging backwards puts the focus before the anchor, so the two are sorted first. From
        // segment 2, cursor 5, to segment 4, cursor 3, segment 2 is selected from 5 to its end,
        // segment 3 whole and segment 4 from 0 to 3.
        const AITextPosition from = std::min(*anchor_, *focus_);
        const AITextPosition to = std::max(*anchor_, *focus_);
        for (int i = from.segment; i <= to.segment && i < int(segments.size()); ++i) {
            const int length = int(segments[size_t(i)].layout->text().size());
            const int start = i == from.segment ? std::clamp(from.cursor, 0, length) : 0;
            const int end = i == to.segment ? std::clamp(to.cursor, 0, length) : length;
            if (end > start)
                ranges[owners[size_t(i)].first].push_back({owners[size_t(i)].second, start, end});
        }
    }
    // Each view once (it lists one owner per segment), in reading order.
    QWidget* previous = nullptr;
    // Views without a range are called too, with an empty list, which removes their old highlight.
    // The skip is essential: the ranges are moved out of the map on the first visit, so a second
    // one would hand the view an empty list and clear it again.
    for (const auto& owner : owners) {
        QWidget* view = owner.first;
        if (view == previous)
            continue;
        previous = view;
        std::vector<AITextSelectionRange> selected;
        if (auto found = ranges.find(view); found != ranges.end())
            selected = std::move(found->second);
        if (auto* block = qobject_cast<LegalMarkdownBlockView*>(view))
            block->setSelection(std::move(selected));
        else if (auto* table = qobject_cast<LegalMarkdownTableView*>(view))
            table->setSelection(std::move(selected));
    }
}

// The positions are reset before applySelection(), which then finds no selection and empties the
// ranges of the views.
void DesktopLegalDocumentView::clearTextSelection()
{
    const bool had = anchor_.has_value();
    anchor_.reset();
    focus_.reset();
    selecting_ = false;
    if (had)
        applySelection();
}

// A plain click puts anchor and focus at the same place; that leaves a start for a later Shift
// click but counts as no selection.
bool DesktopLegalDocumentView::hasTextSelection() const
{
    return anchor_ && focus_ && *anchor_ != *focus_;
}

QString DesktopLegalDocumentView::selectedText() const
{
    if (!hasTextSelection())
        return {};
    return aiSelectedText(contentSegments(), *anchor_, *focus_);
}

void DesktopLegalDocumentView::selectBetween(QPoint from, QPoint to)
{
    const std::vector<AITextSegment> segments = contentSegments();
    anchor_ = aiTextPositionAt(segments, QPointF(from));
    focus_ = aiTextPositionAt(segments, QPointF(to));
    applySelection();
}

void DesktopLegalDocumentView::selectAllText()
{
    const std::vector<AITextSegment> segments = contentSegments();
    // Without segments there is no last one to read, and the focus would get the number -1.
    if (segments.empty())
        return;
    anchor_ = AITextPosition{0, 0};
    focus_ = AITextPosition{int(segments.size()) - 1, int(segments.back().layout->text().size())};
    applySelection();
}

bool DesktopLegalDocumentView::copySelection()
{
    const QString text = selectedText();
    if (text.isEmpty())
        return false;
    QApplication::clipboard()->setText(text);
    return true;
}

bool DesktopLegalDocumentView::eventFilter(QObject* watched, QEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    // Widgets of replaced content that still await deletion are not under content_, so their
    // events go to the base class.
    if (!widget || !content_ || (widget != content_ && !content_->isAncestorOf(widget)))
        return SheetDialog::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseButtonDblClick)
        return SheetDialog::eventFilter(watched, event);
    auto* mouse = static_cast<QMouseEvent*>(event);
    // While a button is held, Qt keeps sending moves to the widget that was pressed, even beyond
    // its edges. Converting to the content's coordinates is what lets a drag run on into other
    // blocks.
    const QPointF at = QPointF(widget->mapTo(content_, QPoint(0, 0))) + mouse->position();
    switch (type) {
    case QEvent::MouseButtonPress: {
        if (mouse->button() != Qt::LeftButton)
            return false;
        const std::vector<AITextSegment> segments = contentSegments();
        const std::optional<AITextPosition> place = aiTextPositionAt(segments, at);
        // A Shift click keeps the anchor and moves the focus, extending or shrinking the
        // selection; any other left press starts a new one.
        if (mouse->modifiers() & Qt::ShiftModifier && anchor_)
            focus_ = place;
        else
            anchor_ = focus_ = place;
        selecting_ = place.has_value();
        applySelection();
        return true;
    }
    case QEvent::MouseMove:
        if (!selecting_ || !(mouse->buttons() & Qt::LeftButton))
            return false;
        focus_ = aiTextPositionAt(contentSegments(), at);
        applySelection();
        return true;
    case QEvent::MouseButtonRelease:
        if (mouse->button() != Qt::LeftButton || !selecting_)
            return false;
        selecting_ = false;
        return true;
    case QEvent::MouseButtonDblClick: {
        if (mouse->button() != Qt::LeftButton)
            return false;
        const std::vector<AITextSegment> segments = contentSegments();
        const std::optional<AITextPosition> place = aiTextPositionAt(segments, at, true);
        if (!place)
            return true;
        // The word is looked for within one segment, so it cannot run over into the next cell or
        // block.
        const auto [start, end] = aiWordAround(segments[size_t(place->segment)].layout->text(), place->cursor);
        anchor_ = AITextPosition{place->segment, start};
        focus_ = AITextPosition{place->segment, end};
        // Ends the drag state, so small movements before the button is let go do not change the
        // selected word.
        selecting_ = false;
        applySelection();
        return true;
    }
    default:
        return false;
    }
}

} // namespace tw
