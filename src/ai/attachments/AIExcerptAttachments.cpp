/*
 * Decides which attachment chip belongs to a conversation's stored excerpt and what an ended
 * import changes. importEnded keeps the attachment and returns its prompt text, which the caller
 * has to store as the excerpt; excerptAttachment later compares that stored text with the kept
 * attachment to recognise it.
 */
#include "ai/attachments/AIExcerptAttachments.h"

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

namespace tw {

std::optional<AIAttachment> AIExcerptAttachments::excerptAttachment(const std::optional<QUuid>& onScreen,
                                                                    const AIOpsConversationSession* selected) const
{
    if (!onScreen || !selected || !selected->selectedExcerpt || selected->selectedExcerpt->isEmpty())
        return std::nullopt;
    const QString& excerpt = *selected->selectedExcerpt;
    // The comparison must repeat the store's cut, since 3900 user-perceived characters plus the
    // header can exceed the budget in UTF-16 units. An entry that no longer matches stays in the
    // map and is used again if its text returns.
    if (const auto it = byConversation_.find(*onScreen); it != byConversation_.end()) {
        // Cut exactly as the store cut it when the import stored it.
        if (it->second.promptText().left(AIOpsConversationStore::excerptBudgetCharacters) == excerpt)
            return it->second;
    }
    AIAttachment chip;
    // The id differs on each call, so two chips of the same excerpt compare unequal.
    chip.id = QUuid::createUuid();
    chip.kind = AIAttachment::Kind::file;
    chip.name = localized("日志片段");
    chip.text = excerpt;
    chip.truncated = false;
    return chip;
}

AIExcerptAttachments::ImportOutcome AIExcerptAttachments::importEnded(const QUuid& startedFor,
                                                                      const std::optional<QUuid>& onScreen,
                                                                      std::optional<AIAttachment> attachment,
                                                                      std::exception_ptr failure)
{
    ImportOutcome outcome;
    // Failures are handled before the conversation check, so they are reported even after the user
    // moved on. A missing attachment without a failure counts as unreadable.
    if (failure || !attachment) {
        try {
            if (failure)
                std::rethrow_exception(failure);
            throw AIAttachmentError(AIAttachmentError::Case::unreadable);
        } catch (const CancellationError&) {
            // The workspace went first: nothing to report or keep.
        } catch (const std::exception& error) {
            outcome.error = userMessageOf(error);
        }
        return outcome;
    }
    // With no conversation on screen the optional is empty and equals no id, so the attachment is
    // dropped too.
    if (onScreen != startedFor)
        return outcome;
    // The prompt text must be taken before the attachment is moved into the map.
    outcome.excerpt = attachment->promptText();
    byConversation_.insert_or_assign(startedFor, std::move(*attachment));
    return outcome;
}

void AIExcerptAttachments::remove(const QUuid& sessionID)
{
    byConversation_.erase(sessionID);
}

const AIAttachment* AIExcerptAttachments::attachment(const QUuid& sessionID) const
{
    const auto it = byConversation_.find(sessionID);
    return it == byConversation_.end() ? nullptr : &it->second;
}

} // namespace tw
