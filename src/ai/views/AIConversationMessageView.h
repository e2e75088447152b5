#pragma once

// One message of an assistant conversation, painted as a row of the message
// list. A user message is a tinted bubble at the trailing side, its text as
// written; a reply is a full-width column: a header naming the model that
// answered, the reply's Markdown blocks (or an indicator of its state), and
// a button that copies the reply.
//
// A reply's presentation is parsed on a worker each time its text changes,
// with the blocks that differ from the ones shown marked; the views of those
// blocks are made and laid out on the UI thread when the result lands (a text
// layout keeps the font engines of the thread that shaped it, and a worker's
// fonts die with its thread, so no layout is ever made on one). Up to two preparations run at
// once; text that arrives while both run is prepared as soon as one ends,
// newest text only, so a fast stream shows every preparation's result
// instead of cancelling each one before it lands. The previous presentation
// stays on screen until a newer one is stored, and the result of an older
// text never replaces that of a newer one. Blocks equal to the ones shown keep their views and layouts,
// so a streaming reply lays out only its tail. A text that continues the
// shown one by a little (the next piece of a stream) is not sent to the
// worker: its tail is parsed again from the last place the parse can
// restart and only the changed blocks are laid out, here, so it shows with
// the next paint.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/llm/LLMMessage.h"
#include "ai/markdown/AIMessagePresentation.h"
#include "ai/views/AIMarkdownBlockViews.h"
#include "ai/views/AIPaintedRow.h"
#include "ai/views/AITextSelection.h"
#include "foundation/ScopedWork.h"

#include <QString>
#include <QTextLayout>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;

namespace tw {

struct AIConversationMessageInputs {
    LLMMessage message;
    bool isStreaming = false;
    double maximumBubbleWidth = 0;
    std::optional<AIReplyModelBinding> modelBinding;

    // The view is rebuilt only when these differ: all four message fields,
    // the flag, the width as a number (not-a-number never equals) and the
    // binding's five fields.
    friend bool operator==(const AIConversationMessageInputs&, const AIConversationMessageInputs&) = default;
};

// What a row's pointer actions ask of the list besides repainting.
struct AIConversationMessageActions {
    std::function<void(const QString&)> copyText;  // puts one plain string on the clipboard
    std::function<void(const QString&)> openLink;  // a link's target as written
    std::function<void()> changed;                 // the presentation changed: measure again
};

class AIConversationMessageView final : public AIPaintedRow {
public:
    // `owner` runs the preparation work (the list).
    AIConversationMessageView(QObject* owner, AIConversationMessageInputs inputs, AIConversationMessageActions actions);
    ~AIConversationMessageView() override;

    const AIConversationMessageInputs& inputs() const { return inputs_; }
    // New inputs; a reply whose text changed starts preparing its new text.
    void setInputs(AIConversationMessageInputs inputs);
    const std::optional<AIMessagePresentation>& presentation() const { return presentation_; }
    // Stores a prepared presentation (what the preparation does on its end).
    void setPresentation(AIMessagePresentation presentation);
    // A preparation runs, or newer text waits for the running one to end.
    bool isPreparing() const { return preparation_.isRunning() || overlapping_.isRunning() || preparePending_; }
    // The row comes into view for the first time: a reply starts preparing
    // its text (and prepares every later text too). Rows never shown
    // prepare nothing.
    void appear();
    bool hasAppeared() const { return appeared_; }

    // What the body shows.
    enum class Body { blocks, typesetting, generating, noReply };
    Body body() const;
    bool showsCopyButton() const;
    // The body shows a progress indicator, which turns while shown.
    bool isAnimating() const { return body() == Body::typesetting || body() == Body::generating; }
    // The header's title and symbol: "Tarnwick" with "sparkles", or
    // "客户端连接信息" with "info.circle" for the client's own text.
    QString headerTitle() const;
    QString headerSymbol() const;
    // Copies the presentation's visible text; nothing without one.
    void copyReply();

    // Geometry in row coordinates for a width (tests, hit testing).
    QRect bubbleRect(int width) const;
    QRect copyReplyRect(int width) const;
    QRect modelTitleRect(int width) const;
    // The block views with their tops, as laid out for the width.
    struct PlacedBlock {
        const AIMarkdownBlockView* view;
        int top;
        int height;
    };
    std::vector<PlacedBlock> placedBlocks(int width) const;

    // Moves the wide block under the point sideways; true when it moved.
    bool scrollHorizontally(QPoint position, int width, qreal delta);

    // What changed since the last call, in row coordinates at the width:
    // the top of the first changed part (a streaming reply's new tail), 0
    // for all of it, -1 for nothing; then forgets it. The list repaints only
    // that much of the row when nothing above it moved.
    int takeChangedFrom(int width);
    void forgetChanges()
    {
        changedAll_ = false;
        changedBlock_ = -1;
    }
    // Text selection: a press on text (not on a link, button or scroll
    // indicator) and a drag select, across the bubble's text or the reply's
    // blocks; a double click selects a word. A place in the text is a
    // segment of the row (in reading order, see textSegments) and a cursor
    // in it, so a selection keeps its characters when the row is laid out
    // again for another width or from cached layouts.
    using TextPosition = AITextPosition;
    // The row's selectable texts in row coordinates, as laid out for the width.
    std::vector<AITextSegment> textSegments(int width) const;
    // The place in the text nearest to a point (none when the row has no text).
    std::optional<TextPosition> textPositionAt(QPoint position, int width, bool onCharacter = false) const;
    // Selects from one place to another (tests, the pointer).
    void select(TextPosition anchor, TextPosition focus);
    // The pointer is dragging a selection now.
    bool isSelecting() const { return selecting_; }

    int heightForWidth(int width) const override;
    void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const override;
    AIPaintedRowResponse mousePress(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseRelease(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseMove(QPoint position, int width) override;
    Qt::CursorShape cursorAt(QPoint position, int width) const override;
    QString toolTipAt(QPoint position, int width) const override;
    QString accessibleText() const override;
    AIPaintedRowResponse mouseDoubleClick(QPoint position, int width, Qt::MouseButton button) override;
    bool hasSelection() const override;
    QString selectedText() const override;
    void clearSelection() override;
    bool selectAll() override;

private:
    struct Layout;
    struct Prepared;
    void prepare();
    // Extends the shown presentation to the new text on this thread when
    // the text only grew by a little; false when the worker must prepare it.
    bool extendShown();
    void adoptPrepared(Prepared prepared);
    void makeFreshViews(Prepared& prepared);
    void adoptBlocks(const QList<MarkdownBlock>& blocks);
    // Forgets a pointer press on a block view that is going away.
    void releaseBlock(const AIMarkdownBlockView* block);
    const Layout& layoutFor(int width) const;
    // The selection as each block's own segment ranges (empty without one).
    std::vector<std::vector<AITextSelectionRange>> blockSelections() const;
    // Which block lies under the point, and the point in its coordinates.
    AIMarkdownBlockView* blockAt(QPoint position, int width, QPoint* local) const;

    AIConversationMessageInputs inputs_;
    AIConversationMessageActions actions_;
    std::optional<AIMessagePresentation> presentation_;
    std::vector<std::unique_ptr<AIMarkdownBlockView>> blocks_;
    mutable std::unique_ptr<Layout> layout_;
    // Dragging a block's scroll indicator.
    AIMarkdownBlockView* dragging_ = nullptr;
    qreal dragX_ = 0;
    // Pressed on a link or button: acted on at release over the same place.
    QString pressedLink_;
    bool pressedCopyReply_ = false;
    AIMarkdownBlockView* pressedCopyCode_ = nullptr;
    bool appeared_ = false;
    // Newer text arrived while a preparation ran.
    bool preparePending_ = false;
    // Counts the changes of blocks_; a preparation compared its blocks with
    // the ones of the count it started at.
    quint64 blocksGeneration_ = 0;
    // What changed since the last paint: from this block on, or all.
    int changedBlock_ = -1;
    bool changedAll_ = true;
    // The width the row was last measured at (the preparation lays out for it).
    mutable int measuredWidth_ = -1;
    // The appearance the row was last painted in (its blocks lay in its colours).
    mutable bool dark_ = false;
    // Preparations in start order; the stored presentation's.
    quint64 startedSequence_ = 0;
    quint64 storedSequence_ = 0;
    // The selection: where it started and where it ends now (either order).
    std::optional<TextPosition> anchor_;
    std::optional<TextPosition> focus_;
    bool selecting_ = false;
    int selectionWidth_ = -1; // the width the pointer last selected at
    ScopedWork preparation_;
    ScopedWork overlapping_;
};

} // namespace tw
