/*
 * Turns a conversation into the form that may be stored, and derives a title from a prompt. The
 * sanitising function works on a copy in a fixed series of passes: texts, message bindings,
 * evidence, tasks, then resources. The redactor is applied along the way, while finished tasks
 * beyond the limit leave through the archive callback. When a pass throws, no copy is returned,
 * but tasks already handed to the callback are not taken back.
 */
#include "ai/conversations/AIOpsConversationSanitizing.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/UnicodeText.h"

#include <algorithm>
#include <set>

namespace tw {

QString aiOpsPromptTitle(const QString& prompt, const AIDataRedactor& redactor)
{
    // Cutting first would let the head of a secret that crosses the cut
    // survive, since no rule matches the shortened text any more.
    const QString whole = redactor.redact(prompt);
    return redactor.redact(firstGraphemes(whole, AIOpsConversationLimits::promptTitleCharacters));
}

AIOpsConversationSession sanitizeAIOpsConversation(const AIOpsConversationSession& session,
                                                   const AIDataRedactor& redactor,
                                                   const AIOpsTaskArchiver& archive)
{
    using Limits = AIOpsConversationLimits;
    const auto redact = [&redactor](const QString& text) { return redactor.redact(text); };

    AIOpsConversationSession out = session;
    out.title = redact(firstGraphemes(session.title, Limits::titleCharacters));

    if (out.legacyLiveSample) {
        auto& sample = *out.legacyLiveSample;
        // Measured before the text is overwritten below. The flag is only ever raised, so a sample
        // marked as truncated earlier stays marked even when it now fits.
        const bool cut = hasMoreGraphemesThan(sample.text, Limits::liveSampleCharacters);
        sample.text = redact(firstGraphemes(sample.text, Limits::liveSampleCharacters));
        sample.truncated = sample.truncated || cut;
    }
    if (out.selectedExcerpt)
        out.selectedExcerpt = redact(firstGraphemes(*out.selectedExcerpt, Limits::excerptCharacters));
    out.draft = redact(out.draft);

    if (out.replyModels) {
        std::set<QString> messageIDs;
        for (const auto& message : out.messages)
            messageIDs.insert(message.id);
        std::erase_if(*out.replyModels, [&](const auto& entry) { return !messageIDs.contains(entry.first); });
    }

    for (auto& message : out.messages) {
        message.text = redact(message.text);
        message.reasoning.clear();
    }

    for (auto& item : out.evidence)
        item.result = item.result.modelJSON(Limits::evidenceResultBytes, redactor.secrets());

    if (out.tasks) {
        auto& tasks = *out.tasks;
        for (auto& task : tasks)
            task.sanitize(redact);
        const auto open = static_cast<size_t>(
            std::count_if(tasks.begin(), tasks.end(), [](const AIOpsTask& task) { return task.isActive(); }));
        // Checked before the archive loop, so a conversation refused for too many open tasks has
        // moved nothing into the archive.
        if (open > Limits::openTasks)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);

        const auto finished = static_cast<size_t>(tasks.size() - open);
        if (finished > Limits::finishedTasksKept) {
            // The earliest finished tasks in list order go first and active ones are passed over.
            // With 3 open and 20 finished tasks, toMove is 4: four are archived and 19 are kept in
            // their old order.
            size_t toMove = finished - Limits::finishedTasksKept;
            std::vector<AIOpsTask> kept;
            kept.reserve(tasks.size() - toMove);
            for (auto& task : tasks) {
                if (toMove > 0 && !task.isActive()) {
                    archive(task, out.id);
                    --toMove;
                    continue;
                }
                kept.push_back(std::move(task));
            }
            tasks = std::move(kept);
        }
    }

    std::vector<AIAssetReference> resources;
    resources.reserve(out.resources.size());
    for (const auto& reference : out.resources) {
        // A reference that make() refuses with the redacted name is left out instead of failing
        // the whole pass.
        if (auto rebuilt = AIAssetReference::make(reference.kind(), reference.stableID(), redact(reference.displayName())))
            resources.push_back(std::move(*rebuilt));
    }
    out.resources = std::move(resources);
    return out;
}

} // namespace tw
