#pragma once

// The read-only re-check of an action whose outcome is unknown. It never
// sends the action's command again: for a service or container restart it
// reads the target's current state (through the executor's verification,
// in re-check mode) and records whether the target runs; an arbitrary SSH
// command is refused, because a host that answers says nothing about what
// the command did. Every outcome is a receipt; only the verification's is
// stored. Main thread; not queued behind running actions.

#include "ai/actions/AIActionRecord.h"
#include "ai/scope/AIDeviceCatalogEntry.h"
#include "ai/scope/AIReadGrant.h"
#include "foundation/Date.h"

#include <QCoroTask>
#include <QUuid>

#include <functional>

namespace tw {

class AIActionRepository;
class AIDeviceCatalog;

class AIActionReconciler {
public:
    // The executor's post-action verification: reads the target until it is
    // seen running or the 15 s budget ends, records one receipt through the
    // repository and returns it (never fails).
    using Verify =
        std::function<QCoro::Task<AIActionReceipt>(AIActionProposal proposal, AIReadGrant grant, bool reconciling)>;
    using Clock = std::function<Date()>;

    AIActionReconciler(AIActionRepository& repository, AIDeviceCatalog& catalog, Verify verify, Clock clock = {});

    QCoro::Task<AIActionReceipt> reconcile(QUuid proposalID);

    // The grant of one re-check: of no conversation (a new random session),
    // the proposal's revision and model, the one target entry, and only the
    // action's read category.
    static AIReadGrant recheckGrant(const AIActionProposal& proposal, const AIDeviceCatalogEntry& entry);

private:
    AIActionRepository& repository_;
    AIDeviceCatalog& catalog_;
    Verify verify_;
    Clock clock_;
};

} // namespace tw
