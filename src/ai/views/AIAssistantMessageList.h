#pragma once

// The scrolling body of the assistant's screen: one conversation as a column
// of turns, each reply preceded by the read records its turn produced, with
// an empty state for a new conversation and two places (above the turns and
// below the last one) for content the screen supplies.
//
// The builder (the assistant workspace) hands the list the selected
// conversation's values through the setters below whenever they change; the
// list keeps no conversation data of its own. It decides the order and the
// grouping of what it is given, the width of the user's bubbles, which
// message is marked as streaming, and how the scroll position follows new
// output: while following it keeps the newest output in view, once the user
// scrolls more than 80 points away from the end it leaves the view where the
// user put it and shows "回到底部".
//
// Every message and every group of records is one painted row
// (AIPaintedRow) of one list over a keyed model; a streaming reply updates
// only its own row, and a row keeps its cached layout across updates. The
// rows of read records are made by the evidence row factory that the builder
// sets (the tool-record views); without one the records take no room.
//
// Links in replies open only for http and https, after a confirmation that
// shows the whole address; any other scheme is refused.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/llm/LLMMessage.h"
#include "ai/scope/AIAssetID.h"
#include "ai/views/AIPaintedRow.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;

namespace tw {

class AIMessageListView;

// What an evidence row of the list is made from: one group of records and
// the list's own callbacks.
struct AIMessageListEvidenceInputs {
    std::vector<AIOpsReadEvidence> evidence; // the group's records, in stored order
    // True for the records no reply of the list claims (shown above the
    // turns), false for the records of one reply (shown above that reply).
    bool isUnassociatedHistory = false;
    std::function<QString(const AIAssetID&)> targetTitle; // the list's own, unchanged
    std::function<void(const AIAssetID&)> onOpenSource;   // the list's own, unchanged
    // Stops following the newest output; the row calls it just before the
    // user opens one of its groups (it may also answer stopFollowing).
    std::function<void()> onInspect;
};

// Makes the row of one group of records, and hands an existing row the new
// inputs of its group (the list keeps one row per group, so the row's
// expanded state survives). A row starts collapsed. Without `update` the
// list makes a new row when a group's inputs change.
struct AIMessageListEvidenceRowFactory {
    std::function<std::unique_ptr<AIPaintedRow>(const AIMessageListEvidenceInputs&)> make;
    std::function<void(AIPaintedRow&, const AIMessageListEvidenceInputs&)> update;
};

class AIAssistantMessageList : public QWidget {
    Q_OBJECT
public:
    explicit AIAssistantMessageList(QWidget* parent = nullptr);
    ~AIAssistantMessageList() override;

    // The inputs, in the order the builder hands them over. Setting an equal
    // value does nothing.

    // Identity of the shown conversation; a change resets following (the
    // new conversation opens at its end, following).
    void setSessionKey(const QString& key);
    // The conversation in order.
    void setMessages(std::vector<LLMMessage> messages);
    // A reply of this conversation is being produced now (the last message
    // is then marked as streaming).
    void setStreaming(bool streaming);
    // The model profile that produced each reply, keyed by message id.
    void setReplyModels(std::map<QString, AIReplyModelBinding> replyModels);
    // The read records of the conversation; each may name the assistant
    // message of its turn.
    void setEvidence(std::vector<AIOpsReadEvidence> evidence);
    // Passed to the evidence rows unchanged.
    void setTargetTitle(std::function<QString(const AIAssetID&)> targetTitle);
    void setOnOpenSource(std::function<void(const AIAssetID&)> onOpenSource);
    // Content above the turns and below the last turn; the list takes
    // ownership and sizes the widget to the column (its height for that
    // width). nullptr removes the slot's content.
    void setLeading(QWidget* leading);
    void setFooter(QWidget* footer);
    // The system's reduce-motion setting; absent (the default) reads the
    // desktop appearance's.
    void setReduceMotion(std::optional<bool> reduceMotion);

    // Makes the rows of the read records (set by whoever builds the list).
    void setEvidenceRowFactory(AIMessageListEvidenceRowFactory factory);

    // Opens an http or https address once the user confirmed it; by default
    // the desktop's browser. Addresses of other schemes never reach it.
    void setOpenURL(std::function<void(const QUrl&)> openURL);

    // The inputs as they stand.
    const QString& sessionKey() const;
    const std::vector<LLMMessage>& messages() const;
    bool isStreaming() const;

    // Following the newest output (true) or reading (false).
    bool followsBottom() const;
    // Stops following, as an evidence row's inspect action does.
    void stopFollowing();
    // The button that returns to the newest output ("ai-return-to-bottom"),
    // shown only while reading.
    QAbstractButton* returnToBottomButton() const;
    // The painted list.
    AIMessageListView* listView() const;

    // The widest a user bubble may be for a viewport width: 645 from 908
    // points on, else the larger of 0.75 × (width − 48) and 160.
    static double maximumBubbleWidth(double viewportWidth);

    // What the return-to-bottom button does: follow again and move to the
    // end (eased over 0.18 s unless reduce motion is on).
    void returnToBottom();

Q_SIGNALS:
    // The list moved to its end for a scroll request (tests, benchmarks).
    void scrolledToBottom();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct State;
    void rebuildRows();
    void layoutOverlay();
    void updateReturnButton();

    std::unique_ptr<State> state_;
    QPointer<AIMessageListView> view_;
    QPointer<QAbstractButton> returnButton_;
};

} // namespace tw
