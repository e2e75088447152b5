/*
 * Writes a turn's progress into its session: the start adds the question and an empty reply, and
 * each later text update replaces that reply's whole text. The reply ID given at the start links
 * these steps and must be the one passed later. Saving is separate: AIOpsDelayedSave waits on a
 * timer that further requests do not restart, so steady streaming cannot keep putting the save
 * off.
 */
#include "ai/conversations/turn/AIOpsTurnRecording.h"

#include "ai/actions/AIBootTimer.h"
#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/AIOpsConversationSanitizing.h"
#include "ai/ops/turn/AIOpsTurnPlanning.h"

#include <QUuid>

namespace tw {

bool isDefaultConversationTitle(const QString& title)
{
    static const QStringList defaults{QStringLiteral("新对话"), QStringLiteral("新运维会话"),
                                      QStringLiteral("New Chat"), QStringLiteral("New Ops Session")};
    return defaults.contains(title);
}

QString newAIOpsMessageID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

namespace {

LLMMessage* messageWithID(AIOpsConversationSession& session, const QString& id)
{
    for (LLMMessage& message : session.messages)
        if (message.id == id)
            return &message;
    return nullptr;
}

} // namespace

void recordTurnStart(AIOpsConversationSession& session, const AIDataRedactor& redactor,
                     const AIModelConfiguration& profile, const QString& prompt, bool isActionFollowup,
                     bool resumesHeldPrompt, const QString& replyID)
{
    session.modelProfileID = profile.id;
    // This must come before the messages are added below, since an empty list is what marks the
    // first question.
    if (session.messages.empty() && session.titleManuallyEdited != true && isDefaultConversationTitle(session.title))
        session.title = aiOpsPromptTitle(prompt, redactor);
    // A held prompt is already in the list, and a follow-up's prompt holds receipts rather than
    // words the user typed.
    if (!isActionFollowup && !resumesHeldPrompt)
        session.messages.push_back(LLMMessage{newAIOpsMessageID(), LLMRole::user, redactor.redact(prompt), QString()});
    session.messages.push_back(LLMMessage{replyID, LLMRole::assistant, QString(), QString()});
    if (!session.replyModels)
        session.replyModels.emplace();
    (*session.replyModels)[replyID] = AIReplyModelBinding::make(profile, isCapabilityQuestion(prompt));
    // The comparison uses the prompt as typed, not its redacted form. A draft the user has changed
    // since then differs and is kept.
    if (!isActionFollowup && session.draft == prompt)
        session.draft.clear();
}

void updateReplyText(AIOpsConversationSession& session, const QString& replyID, const AIDataRedactor& redactor,
                     const QString& text)
{
    // `text` has to be the whole reply so far, not the newest piece, because it replaces what is
    // stored. An unknown reply ID changes nothing.
    if (LLMMessage* reply = messageWithID(session, replyID))
        reply->text = redactor.redactPrivateKeys(text);
}

void appendEvidence(AIOpsConversationSession& session, const AIOpsReadEvidence& evidence)
{
    session.evidence.push_back(evidence);
}

void appendAssistantMessage(AIOpsConversationSession& session, const AIDataRedactor& redactor, const QString& text)
{
    session.messages.push_back(LLMMessage{newAIOpsMessageID(), LLMRole::assistant, redactor.redact(text), QString()});
}

AIOpsDelayedSave::AIOpsDelayedSave(std::function<void()> persist, QObject* parent)
    : QObject(parent), persist_(std::move(persist)), timer_(new AIBootTimer(this))
{
    connect(timer_, &AIBootTimer::timeout, this, &AIOpsDelayedSave::fire);
}

// A pending save is dropped, not run: the timer is a child of this object and goes with it.
AIOpsDelayedSave::~AIOpsDelayedSave() = default;

void AIOpsDelayedSave::schedule()
{
    // Requests at 0, 1 and 1.9 seconds give one save at 2 seconds; restarting the timer would move
    // it to 3.9.
    if (!timer_->isActive())
        timer_->start(delay);
}

void AIOpsDelayedSave::cancel()
{
    timer_->stop();
}

bool AIOpsDelayedSave::isPending() const
{
    return timer_->isActive();
}

void AIOpsDelayedSave::fire()
{
    // Stopping first makes isPending() false during the save, so a schedule() call made from
    // inside it starts a new wait.
    timer_->stop();
    if (persist_)
        persist_();
}

} // namespace tw
