#pragma once

// One message of an assistant conversation, painted as a row of the message
// list. A user message is a tinted bubble at the trailing side, its text as
// written; a reply is a full-width column: a header naming the model that
// answered, the reply's Markdown blocks (or an indicator of its state), and
// a button that copies the reply.
//
// A reply's presentation is prepared on a worker each time its text changes
// (the newest text wins: starting a preparation cancels the one before); the
// previous presentation stays on screen until the new one is stored. Block
// views keep their layouts while their blocks stay the same, so a streaming
// reply lays out only what changed.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/llm/LLMMessage.h"
#include "ai/markdown/AIMessagePresentation.h"
#include "ai/views/AIMarkdownBlockViews.h"
#include "ai/views/AIPaintedRow.h"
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
    bool isPreparing() const { return preparation_.isRunning(); }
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

    // Text selection: a press on text (not on a link, button or scroll
    // indicator) and a drag select, across the bubble's text or the reply's
    // blocks; a double click selects a word. A place in the text is a
    // segment of the row (in reading order, see textSegments) and a cursor
    // in it, so a selection keeps its characters when the row is laid out
    // again for another width or from cached layouts.
    struct TextPosition {
        int segment = 0;
        int cursor = 0;
        friend auto operator<=>(const TextPosition&, const TextPosition&) = default;
    };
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
    void prepare();
    void adoptBlocks(const QList<MarkdownBlock>& blocks);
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
    // The selection: where it started and where it ends now (either order).
    std::optional<TextPosition> anchor_;
    std::optional<TextPosition> focus_;
    bool selecting_ = false;
    int selectionWidth_ = -1; // the width the pointer last selected at
    ScopedWork preparation_;
};

} // namespace tw
