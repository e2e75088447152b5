/*
 * Keeps the contexts of turns whose actions may still finish, and starts the follow-ups that carry
 * such a context. The table is a vector in insertion order, so a search from the front meets the
 * oldest turn first. The runner works on the caller's queue and reaches the store only through
 * callbacks, testing each for being set before it calls it.
 */
#include "ai/conversations/turn/AIOpsTurnRecords.h"

#include "ai/conversations/turn/AIOpsTurnNotices.h"

#include <algorithm>

namespace tw {

std::optional<QUuid> AIOpsActionTurns::insert(const QUuid& turnID, AIOpsActionTurnContext context,
                                               const HasPending& hasPending)
{
    for (Entry& entry : entries_) {
        if (entry.first == turnID) {
            entry.second = std::move(context);
            return std::nullopt;
        }
    }
    std::optional<QUuid> evicted;
    if (entries_.size() >= capacity) {
        // If the oldest turn is pending and the second is not, the second goes. Without a
        // `hasPending` callback the oldest goes.
        auto victim = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& entry) { return !hasPending || !hasPending(entry.first); });
        if (victim == entries_.end())
            victim = entries_.begin();
        // The ID is copied out before erase invalidates `victim`.
        evicted = victim->first;
        entries_.erase(victim);
    }
    entries_.emplace_back(turnID, std::move(context));
    return evicted;
}

// The pointer leads into the table and holds only until the next insert or removal.
const AIOpsActionTurnContext* AIOpsActionTurns::find(const QUuid& turnID) const
{
    for (const Entry& entry : entries_)
        if (entry.first == turnID)
            return &entry.second;
    return nullptr;
}

bool AIOpsActionTurns::remove(const QUuid& turnID)
{
    return removeIf([&](const QUuid& id, const AIOpsActionTurnContext&) { return id == turnID; }) > 0;
}

size_t AIOpsActionTurns::removeIf(
    const std::function<bool(const QUuid& turnID, const AIOpsActionTurnContext&)>& predicate)
{
    const auto before = entries_.size();
    std::erase_if(entries_, [&](const Entry& entry) { return predicate(entry.first, entry.second); });
    return before - entries_.size();
}

void runNextActionFollowup(std::vector<AIOpsActionFollowup>& queue, const AIOpsFollowupRunnerHost& host)
{
    if (host.isWorking && host.isWorking())
        return;
    while (!queue.empty()) {
        // The entry leaves the queue before any callback sees it, so a callback that adds to the
        // queue cannot disturb it.
        AIOpsActionFollowup followup = std::move(queue.front());
        queue.erase(queue.begin());
        if (!host.hasSession || !host.hasSession(followup.sessionID))
            continue;
        const std::optional<AIModelConfiguration> active = host.activeProfile ? host.activeProfile() : std::nullopt;
        if (active
            && active->fingerprint() == followup.context.profile.fingerprint()) {
            if (host.send)
                host.send(followup);
            // One follow-up per call; the others stay queued for a later call.
            return;
        }
        // The loop goes on after a drop: with an outdated follow-up ahead of a current one, the
        // first gets the notice and the second is sent in the same call.
        if (host.setError)
            host.setError(followup.sessionID, aiTurnNotice::modelChangedNotice());
    }
}

} // namespace tw
