#include "ai/views/AICommandView.h"

#include "ai/views/AIApprovalViewParts.h"
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"

#include <QAbstractTextDocumentLayout>
#include <QMetaObject>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

// The box itself: draws the document over the rounded fill with the
// markers highlighted in the current appearance, reports each time it was
// drawn, and copies the command's own characters.
class AICommandTextEdit : public QTextEdit {
public:
    explicit AICommandTextEdit(AICommandView* owner) : QTextEdit(owner), owner_(owner) {}

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(viewport()->rect()), 8, 8);
        painter.fillPath(shape, TW::track().resolve(scheme));

        const int dx = horizontalScrollBar()->value();
        const int dy = verticalScrollBar()->value();
        painter.translate(-dx, -dy);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = QRectF(event->rect().translated(dx, dy));
        context.palette = palette();
        context.palette.setColor(QPalette::Text, TW::ink().resolve(scheme));
        const QColor accent = TW::accent().resolve(scheme);
        QColor markerFill = accent;
        markerFill.setAlphaF(0.16);
        for (const auto& [start, end] : owner_->visible_.markerRanges()) {
            QAbstractTextDocumentLayout::Selection marker;
            marker.cursor = QTextCursor(document());
            marker.cursor.setPosition(int(start));
            marker.cursor.setPosition(int(end), QTextCursor::KeepAnchor);
            marker.format.setBackground(markerFill);
            marker.format.setForeground(accent);
            context.selections.append(marker);
        }
        if (const QTextCursor cursor = textCursor(); cursor.hasSelection()) {
            QAbstractTextDocumentLayout::Selection selected;
            selected.cursor = cursor;
            selected.format.setBackground(palette().brush(QPalette::Highlight));
            selected.format.setForeground(palette().brush(QPalette::HighlightedText));
            context.selections.append(selected);
        }
        painter.setClipRect(context.clip);
        document()->documentLayout()->draw(&painter, context);
        painter.end();
        owner_->notePainted(viewport()->visibleRegion());
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QTextEdit::resizeEvent(event);
        owner_->updateNote();
    }

    QMimeData* createMimeDataFromSelection() const override
    {
        const QTextCursor cursor = textCursor();
        auto* data = new QMimeData;
        data->setText(owner_->visible_.sourceOf(cursor.selectionStart(), cursor.selectionEnd()));
        return data;
    }

private:
    AICommandView* owner_;
};

AICommandView::AICommandView(const QString& command, Metrics metrics, Confirms confirms, bool seen, QWidget* parent)
    : QWidget(parent), visible_(AIVisibleCommandText::make(command)), metrics_(metrics), confirms_(confirms),
      text_(new AICommandTextEdit(this)),
      note_(aiTextLabel(QString(), TextStyle::caption, {.color = TW::warning()}, this)),
      seen_(int(visible_.shownText().size()) + 1, seen), seenAll_(seen)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(text_);
    layout->addWidget(note_);
    note_->setObjectName(QStringLiteral("ai-command-overflow"));
    note_->hide();

    text_->setFrameShape(QFrame::NoFrame);
    text_->setReadOnly(true);
    text_->setUndoRedoEnabled(false);
    text_->setTabChangesFocus(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    text_->viewport()->setAutoFillBackground(false);
    text_->setAutoFillBackground(false);
    QPalette clear = text_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    clear.setColor(QPalette::Window, Qt::transparent);
    text_->setPalette(clear);

    const QFont font = TWFont::style(TextStyle::callout, TWFont::defaultWeight(TextStyle::callout),
                                     FontDesign::monospaced);
    text_->setFont(font);
    QTextDocument* document = text_->document();
    document->setDefaultFont(font);
    document->setDocumentMargin(metrics_.padding);
    // Rows 20 points apart (more for a larger font), so the box is
    // rows × 20 + twice the padding high.
    const int lineHeight = std::max(20, int(std::ceil(QFontMetricsF(font).lineSpacing())));
    QTextBlockFormat block;
    block.setLineHeight(lineHeight, QTextBlockFormat::FixedHeight);
    QTextCursor cursor(document);
    cursor.setBlockFormat(block);
    bool first = true;
    for (const AIVisibleCommandText::Line& line : visible_.lines()) {
        if (!first)
            cursor.insertBlock(block);
        first = false;
        for (const AIVisibleCommandText::Piece& piece : line)
            cursor.insertText(piece.shown);
    }
    text_->moveCursor(QTextCursor::Start);

    connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &AICommandView::relayout);
    connect(text_->verticalScrollBar(), &QScrollBar::valueChanged, this, &AICommandView::updateNote);
    connect(text_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &AICommandView::updateNote);
    relayout();
}

void AICommandView::relayout()
{
    const int documentHeight = int(std::ceil(text_->document()->size().height())) + 2 * text_->frameWidth();
    const int height = std::clamp(documentHeight, metrics_.minimumHeight, metrics_.maximumHeight);
    if (text_->minimumHeight() != height || text_->maximumHeight() != height)
        text_->setFixedHeight(height);
    updateNote();
}

QList<AICommandView::Row> AICommandView::rows() const
{
    QList<Row> out;
    const QTextDocument* document = text_->document();
    const QPointF offset(-text_->horizontalScrollBar()->value(), -text_->verticalScrollBar()->value());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (!layout)
            continue;
        const QPointF origin = layout->position() + offset;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            Row row;
            row.rect = QRectF(origin.x() + line.x(), origin.y() + line.y(), line.naturalTextWidth(), line.height());
            row.start = block.position() + line.textStart();
            row.length = line.textLength();
            if (i == layout->lineCount() - 1)
                row.lineBreak = block.position() + block.length() - 1;
            out.append(row);
        }
    }
    return out;
}

std::pair<int, int> AICommandView::rowsInView() const
{
    const QRectF port(text_->viewport()->rect());
    int firstRow = 0;
    int lastRow = 0;
    const QList<Row> all = rows();
    for (int i = 0; i < all.size(); ++i) {
        const QRectF& rect = all[i].rect;
        if (rect.top() >= port.top() - 0.5 && rect.bottom() <= port.bottom() + 0.5 &&
            rect.left() >= port.left() - 0.5 && rect.right() <= port.right() + 0.5) {
            if (firstRow == 0)
                firstRow = i + 1;
            lastRow = i + 1;
        }
    }
    return {firstRow, lastRow};
}

int AICommandView::unseenRowCount() const
{
    int unseen = 0;
    for (const Row& row : rows()) {
        bool seen = row.lineBreak < 0 || seen_.testBit(row.lineBreak);
        for (int p = row.start; seen && p < row.start + row.length; ++p)
            seen = seen_.testBit(p);
        unseen += seen ? 0 : 1;
    }
    return unseen;
}

void AICommandView::notePainted(const QRegion& onScreen)
{
    if (seenAll_ || onScreen.isEmpty())
        return;
    bool changed = false;
    for (const Row& row : rows()) {
        const QRect rect(QPoint(int(std::floor(row.rect.left())), int(std::floor(row.rect.top()))),
                         QPoint(int(std::ceil(row.rect.left() + std::max<qreal>(row.rect.width(), 1))) - 1,
                                int(std::ceil(row.rect.bottom())) - 1));
        if (!QRegion(rect).subtracted(onScreen).isEmpty())
            continue;
        for (int p = row.start; p < row.start + row.length; ++p)
            if (!seen_.testBit(p)) {
                seen_.setBit(p);
                changed = true;
            }
        if (row.lineBreak >= 0 && !seen_.testBit(row.lineBreak)) {
            seen_.setBit(row.lineBreak);
            changed = true;
        }
    }
    if (!changed)
        return;
    const bool all = seen_.count(true) == seen_.size();
    if (all)
        seenAll_ = true;
    // Not from inside the paint: the note may change its height and the
    // owner enables a button.
    if (notePending_)
        return;
    notePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, all] {
            notePending_ = false;
            updateNote();
            if (all)
                Q_EMIT wholeCommandSeenChanged();
        },
        Qt::QueuedConnection);
}

void AICommandView::updateNote()
{
    const bool overflows = text_->verticalScrollBar()->maximum() > 0 || text_->horizontalScrollBar()->maximum() > 0;
    if (!overflows) {
        note_->hide();
        return;
    }
    const auto total = static_cast<long long>(rows().size());
    const auto [firstRow, lastRow] = rowsInView();
    const int unseen = unseenRowCount();
    QString text;
    if (unseen == 0)
        text = localized("共 %@ 行，显示第 %@–%@ 行；已全部看过。", {total, (long long)firstRow, (long long)lastRow});
    else if (confirms_ == Confirms::approval)
        text = localized("共 %@ 行，显示第 %@–%@ 行；还有 %@ 行未看过，看完后才能批准。",
                         {total, (long long)firstRow, (long long)lastRow, (long long)unseen});
    else
        text = localized("共 %@ 行，显示第 %@–%@ 行；还有 %@ 行未看过，看完后才能确认提权。",
                         {total, (long long)firstRow, (long long)lastRow, (long long)unseen});
    note_->setColor(unseen == 0 ? TW::inkSecondary() : TW::warning());
    if (note_->text() != text)
        note_->setText(text);
    note_->show();
}

} // namespace tw
