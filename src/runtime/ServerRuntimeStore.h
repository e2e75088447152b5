#pragma once

#include "runtime/ServerRuntimeStatus.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

#include <functional>

namespace tw {

// The runtime status of every server, on the main thread: what is observed
// of the saved servers while the program runs, beside their records (which
// carry no observation). The server directory records its reachability
// checks here (and loads the last ones saved with its records at start);
// the Linux monitoring and Proxmox stores record their refreshes; views read
// it.
//
// It also carries the one notice that the user did something that may mend
// a server's failure (a retry or refresh asked for, a credential saved, a
// host key approved): views post it with noteUserAction, and whatever holds
// a failure back until the user acts (the composition root connects the
// Linux credential broker and the Docker store) listens to userActed.
class ServerRuntimeStore : public QObject {
    Q_OBJECT
public:
    using Statuses = QHash<QUuid, ServerRuntimeStatus>;

    explicit ServerRuntimeStore(QObject* parent = nullptr);

    const Statuses& statuses() const { return statuses_; }
    // Replaces the whole map; emits statusesChanged only when it differs.
    void setStatuses(Statuses statuses);

    // A copy of the server's status, or the default status (never stored).
    ServerRuntimeStatus status(const QUuid& serverID) const;

    // Applies the change to the server's stored status (or to the default
    // one) and stores the result. Observers are told on every call.
    void update(const QUuid& serverID, const std::function<void(ServerRuntimeStatus&)>& change);

    // Applies one change to the stored status of each listed server: one
    // statusChanged per server, then a single statusesChanged for the batch.
    void updateEach(const QList<QUuid>& serverIDs,
                    const std::function<void(const QUuid&, ServerRuntimeStatus&)>& change);

    // Drops the server's entry; observers are told whether or not there was one.
    void removeStatus(const QUuid& serverID);

    // The user acted on the server in a way that may mend its failure; the
    // status itself is left as it is (the next refresh writes it).
    void noteUserAction(const QUuid& serverID) { Q_EMIT userActed(serverID); }

Q_SIGNALS:
    void statusesChanged();
    void statusChanged(const QUuid& serverID);
    // Delivered before noteUserAction returns (main thread), so a refresh the
    // caller starts next finds the hold already lifted.
    void userActed(const QUuid& serverID);
    // Some server's last reachability outcome (reachability.lastReachable)
    // changed, appeared or went; once per call that changed any, after
    // statusesChanged. A check that confirms the outcome is no change.
    void reachabilityChanged();

private:
    Statuses statuses_;
};

} // namespace tw
