#pragma once

// What the account layer and the vault session need of the account's
// encrypted data session: whether it is still active, its deactivation,
// the drop of its pending runtime attempts, and the end of the replica
// close its deactivation started. The data session itself (its replica,
// sync engine and reads) builds on this contract; until it exists the
// account service hands out none (DesktopCloudSession::dataSession()).
// UI thread only.

#include <QCoroTask>

namespace tw {

class DesktopCloudDataSessionServing {
public:
    virtual ~DesktopCloudDataSessionServing() = default;

    virtual bool isActive() const = 0;
    // Drops the pending runtime attempts and resets the reader; when still
    // active, marks the session inactive and starts closing its replica.
    // Never fails; a second call only drops attempts again.
    virtual void deactivate() = 0;
    // Drops every pending runtime attempt; attempts begun earlier no longer
    // match. Never fails.
    virtual void dropRuntimeAttempts() = 0;
    // Completes once the replica close started by deactivate() has ended
    // (at once when none was started).
    virtual QCoro::Task<void> closed() = 0;
};

} // namespace tw
