#pragma once

// The in-memory records that carry a user's request across a pause: a
// prompt waiting for read consent, the context of a turn whose proposed
// actions may finish later, and a queued follow-up turn that hands the
// receipts of those actions back to the model. None of them is saved.
//
// AIOpsActionTurns keeps the contexts in the order they were added and
// holds at most 128. When full, the oldest turn with nothing pending gives
// way; "pending" is the store's judgement (an action of that turn still
// waits, runs or has a follow-up queued), so a turn whose receipts are still
// to come is never dropped while another one can go.

#include "ai/actions/AIOperationPermission.h"
#include "ai/models/AIModelConfiguration.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIOpsTask.h"
#include "ai/scope/AIReadGrant.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tw {

// A prompt held until the user authorises the read scope (or drops it).
struct AIOpsAccessRequest {
    QUuid id;
    QUuid sessionID;
    QString prompt;
    AIDeviceSelection selection;
    AIReadGrant grant;
    std::optional<QString> excerpt;
    AIOpsTaskKind taskKind = AIOpsTaskKind::investigation;
    AIOpsTaskAcceptancePolicy acceptancePolicy = AIOpsTaskAcceptancePolicy::applicationRecovery;
    std::optional<QUuid> readOnlyTaskID;

    friend bool operator==(const AIOpsAccessRequest&, const AIOpsAccessRequest&) = default;
};

// What a turn that proposed actions ran under; its follow-up inherits it.
struct AIOpsActionTurnContext {
    AIModelConfiguration profile;
    AIReadGrant scope;
    std::optional<AIDeviceSelection> selection;
    AIOperationPermission permission = AIOperationPermission::ask;
    QString originalGoal;

    friend bool operator==(const AIOpsActionTurnContext&, const AIOpsActionTurnContext&) = default;
};

// A queued turn that hands receipts back to the model.
struct AIOpsActionFollowup {
    QUuid sessionID;
    AIOpsActionTurnContext context;
    QString prompt; // the receipts of the finished actions
    std::optional<QUuid> taskID; // the task that included the proposing turn

    friend bool operator==(const AIOpsActionFollowup&, const AIOpsActionFollowup&) = default;
};

class AIOpsActionTurns {
public:
    static constexpr size_t capacity = 128;
    using Entry = std::pair<QUuid, AIOpsActionTurnContext>;
    // Whether the turn still has actions or a follow-up outstanding.
    using HasPending = std::function<bool(const QUuid& turnID)>;

    // Stores `context` under `turnID`. A turn already held is updated in
    // place and keeps its position. A new turn in a full table first makes
    // room: the oldest entry for which `hasPending` answers false goes, or
    // the oldest of all when every entry is pending. Returns the evicted
    // turn, if any.
    std::optional<QUuid> insert(const QUuid& turnID, AIOpsActionTurnContext context, const HasPending& hasPending);

    const AIOpsActionTurnContext* find(const QUuid& turnID) const;
    bool contains(const QUuid& turnID) const { return find(turnID) != nullptr; }
    bool remove(const QUuid& turnID);
    // Removes every entry `predicate` selects; returns how many went.
    size_t removeIf(const std::function<bool(const QUuid& turnID, const AIOpsActionTurnContext&)>& predicate);
    void clear() { entries_.clear(); }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Oldest first.
    const std::vector<Entry>& entries() const { return entries_; }

    friend bool operator==(const AIOpsActionTurns&, const AIOpsActionTurns&) = default;

private:
    std::vector<Entry> entries_;
};

// What starting the next follow-up needs of the store.
struct AIOpsFollowupRunnerHost {
    std::function<bool()> isWorking;
    std::function<bool(const QUuid& sessionID)> hasSession;
    // The active model profile, or none.
    std::function<std::optional<AIModelConfiguration>()> activeProfile;
    // Sets the session's entry of the store's error table.
    std::function<void(const QUuid& sessionID, const QString& text)> setError;
    // The store's send operation for a follow-up (no excerpt); it marks the
    // store working.
    std::function<void(const AIOpsActionFollowup& followup)> send;
};

// Starts at most one queued follow-up, first in first out. Does nothing
// while a turn runs. A follow-up whose session is gone is dropped silently;
// one made under another model configuration (by its tool-verification
// fingerprint; the name does not count) or with no active profile is
// dropped with the model-changed notice on its session. Never throws.
void runNextActionFollowup(std::vector<AIOpsActionFollowup>& queue, const AIOpsFollowupRunnerHost& host);

} // namespace tw
