#pragma once

// What the assistant's message list shows, decided without widgets: the
// grouping of a conversation's read records by the reply of their turn, and
// the rows of the list in order (the empty state, the leading content, the
// records no reply claims, then per message the records of its reply and
// the message itself, the footer last), each with a key that stays the same
// across updates so that a row keeps its view state.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/llm/LLMMessage.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace tw {

// A conversation's read records split by the reply they belong to.
struct AIReadEvidenceGroups {
    // Keyed by the id of an assistant message of the list: the records whose
    // `assistantMessageID` names it, in stored order.
    std::map<QString, std::vector<AIOpsReadEvidence>> byReply;
    // Every other record in stored order: without `assistantMessageID`, or
    // naming a user message or a message that is not in the list.
    std::vector<AIOpsReadEvidence> unassociated;

    static AIReadEvidenceGroups make(const std::vector<AIOpsReadEvidence>& evidence,
                                     const std::vector<LLMMessage>& messages);
};

struct AIMessageListRow {
    enum class Kind { emptyState, leading, evidence, message, footer };

    Kind kind = Kind::message;
    QString key;

    // message: the message and what its view is handed.
    LLMMessage message;
    bool isStreaming = false;
    double maximumBubbleWidth = 0;
    std::optional<AIReplyModelBinding> modelBinding;

    // evidence: the group's records.
    std::vector<AIOpsReadEvidence> evidence;
    bool isUnassociatedHistory = false;

    // The keys rows are known by: a message's and its reply's records by the
    // message id, the others by a fixed text no message key can equal.
    static QString messageKey(const QString& messageID) { return QStringLiteral("m:") + messageID; }
    static QString evidenceKey(const QString& messageID) { return QStringLiteral("e:") + messageID; }
    static QString unassociatedKey() { return QStringLiteral("u:"); }
    static QString emptyStateKey() { return QStringLiteral("empty:"); }
    static QString leadingKey() { return QStringLiteral("leading:"); }
    static QString footerKey() { return QStringLiteral("footer:"); }

    friend bool operator==(const AIMessageListRow&, const AIMessageListRow&) = default;
};

struct AIMessageListInputs {
    std::vector<LLMMessage> messages;
    bool isStreaming = false;
    std::map<QString, AIReplyModelBinding> replyModels;
    std::vector<AIOpsReadEvidence> evidence;
    bool hasLeading = false;
    bool hasFooter = false;
};

// The rows in display order. Only the last message is marked as streaming,
// and only while `isStreaming` is set, whatever its role; every message gets
// the same bubble width and its binding from `replyModels` when it has one.
// A reply without records has no records row; the unassociated row is left
// out while it has no records (it would draw nothing).
QList<AIMessageListRow> makeMessageListRows(const AIMessageListInputs& inputs, double maximumBubbleWidth);

// The widest a user bubble may be for a viewport width: with w the width
// less 48, the larger of 0.75 × w and 160 while w is below 860, else 645.
double messageListBubbleWidth(double viewportWidth);

} // namespace tw
