#pragma once

// The changes a turn makes to its conversation as it goes: the question and
// an empty reply when it starts, the reply growing with the streamed text,
// the record of each device read, and assistant messages the store writes
// itself. Every stored text passes the given redactor first. The caller
// applies each step through the store's update of one session.
//
// AIOpsDelayedSave is the store's one pending save: asked for many times
// within two seconds it saves once, two seconds after the first request, on
// the boot-time clock (which keeps counting while the computer sleeps).

#include "ai/models/AIModelConfiguration.h"
#include "ai/reads/AIDataRedactor.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

namespace tw {

struct AIOpsConversationSession;
struct AIOpsReadEvidence;
class AIBootTimer;

// "新对话", "新运维会话", "New Chat", "New Ops Session".
bool isDefaultConversationTitle(const QString& title);
// The canonical upper-case text of a new UUID, without braces.
QString newAIOpsMessageID();

// Records the start of a turn: the profile as the session's model; on the
// first question of an untitled conversation (a default title the user did
// not set) the title from the prompt; the question itself unless the turn is
// a follow-up or resumes a held prompt; the empty reply `replyID` with its
// model binding (written locally for a question about what the assistant
// may do); and a draft equal to the prompt cleared (not for a follow-up).
void recordTurnStart(AIOpsConversationSession& session, const AIDataRedactor& redactor,
                     const AIModelConfiguration& profile, const QString& prompt, bool isActionFollowup,
                     bool resumesHeldPrompt, const QString& replyID);
// The reply's text becomes `text` redacted as a text still arriving.
void updateReplyText(AIOpsConversationSession& session, const QString& replyID, const AIDataRedactor& redactor,
                     const QString& text);
void appendEvidence(AIOpsConversationSession& session, const AIOpsReadEvidence& evidence);
// A new assistant message with the redacted text.
void appendAssistantMessage(AIOpsConversationSession& session, const AIDataRedactor& redactor, const QString& text);

class AIOpsDelayedSave : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds delay{2};

    // `persist` is the store's save; it runs on this object's thread.
    explicit AIOpsDelayedSave(std::function<void()> persist, QObject* parent = nullptr);
    ~AIOpsDelayedSave() override;

    // Starts the wait unless one is pending.
    void schedule();
    // A direct save makes the pending one unnecessary.
    void cancel();
    bool isPending() const;

private:
    void fire();

    std::function<void()> persist_;
    AIBootTimer* timer_ = nullptr;
};

} // namespace tw
