/*
 * Builds the ordered rows of the message list from a conversation's messages and read records. The
 * records are first grouped by reply; the rows are then appended from top to bottom, so the order
 * of the steps is the order on screen. Nothing is kept between calls, and stable keys let a later
 * result be matched with an earlier one.
 */
#include "ai/chat/AIMessageListRows.h"

#include <QSet>

#include <algorithm>

namespace tw {

AIReadEvidenceGroups AIReadEvidenceGroups::make(const std::vector<AIOpsReadEvidence>& evidence,
                                                const std::vector<LLMMessage>& messages)
{
    // The reply ids are collected first, so each record needs just one lookup and may name any
    // reply in the list.
    QSet<QString> replies;
    for (const LLMMessage& message : messages)
        if (message.role == LLMRole::assistant)
            replies.insert(message.id);
    AIReadEvidenceGroups groups;
    for (const AIOpsReadEvidence& record : evidence) {
        if (record.assistantMessageID && replies.contains(*record.assistantMessageID))
            groups.byReply[*record.assistantMessageID].push_back(record);
        else
            groups.unassociated.push_back(record);
    }
    return groups;
}

QList<AIMessageListRow> makeMessageListRows(const AIMessageListInputs& inputs, double maximumBubbleWidth)
{
    using Kind = AIMessageListRow::Kind;
    QList<AIMessageListRow> rows;
    // Room for the most rows possible: two per message, plus the empty state, leading,
    // unassociated and footer rows.
    rows.reserve(qsizetype(inputs.messages.size() * 2 + 4));
    if (inputs.messages.empty())
        rows.push_back({.kind = Kind::emptyState, .key = AIMessageListRow::emptyStateKey()});
    if (inputs.hasLeading)
        rows.push_back({.kind = Kind::leading, .key = AIMessageListRow::leadingKey()});

    AIReadEvidenceGroups groups = AIReadEvidenceGroups::make(inputs.evidence, inputs.messages);
    if (!groups.unassociated.empty()) {
        AIMessageListRow row{.kind = Kind::evidence, .key = AIMessageListRow::unassociatedKey()};
        row.evidence = std::move(groups.unassociated);
        row.isUnassociatedHistory = true;
        rows.push_back(std::move(row));
    }

    const QString lastID = inputs.messages.empty() ? QString() : inputs.messages.back().id;
    // Ids are unique in a sound conversation; should one repeat, its later
    // rows get keys of their own so that no two rows share one row object.
    QSet<QString> seen;
    seen.reserve(qsizetype(inputs.messages.size()));
    for (const LLMMessage& message : inputs.messages) {
        QString keyID = message.id;
        // Three messages with the id "a" get the key ids "a", "a#1" and "a#2". The loop also skips
        // a suffixed id that is already taken.
        for (int copy = 1; seen.contains(keyID); ++copy)
            keyID = message.id + QStringLiteral("#") + QString::number(copy);
        seen.insert(keyID);
        if (message.role == LLMRole::assistant) {
            const auto group = groups.byReply.find(message.id);
            if (group != groups.byReply.end()) {
                AIMessageListRow row{.kind = Kind::evidence, .key = AIMessageListRow::evidenceKey(keyID)};
                // Records are looked up by the message's own id and copied, not moved, because a
                // repeated id needs the same group again.
                row.evidence = group->second;
                rows.push_back(std::move(row));
            }
        }
        AIMessageListRow row{.kind = Kind::message, .key = AIMessageListRow::messageKey(keyID)};
        row.message = message;
        row.isStreaming = inputs.isStreaming && message.id == lastID;
        row.maximumBubbleWidth = maximumBubbleWidth;
        if (const auto binding = inputs.replyModels.find(message.id); binding != inputs.replyModels.end())
            row.modelBinding = binding->second;
        rows.push_back(std::move(row));
    }
    if (inputs.hasFooter)
        rows.push_back({.kind = Kind::footer, .key = AIMessageListRow::footerKey()});
    return rows;
}

// A viewport of 800 gives a width of 752 and a bubble of 564; one of 200 gives 152 and falls back
// to 160. At 860 the two rules meet, as 0.75 × 860 is 645, so the bubble does not jump while
// resizing.
double messageListBubbleWidth(double viewportWidth)
{
    const double width = viewportWidth - 48;
    if (width < 860)
        return std::max(0.75 * width, 160.0);
    return 645;
}

} // namespace tw
