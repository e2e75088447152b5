/*
 * Holds the statuses by server and tells observers about each write. The writing methods first
 * finish their change to the map and then emit in a fixed order: statusChanged per server,
 * statusesChanged, and reachabilityChanged last if a last outcome moved. To detect that move they
 * compare lastReachable before and after; a new check date alone does not count.
 */
#include "runtime/ServerRuntimeStore.h"

namespace tw {

namespace {

std::optional<bool> lastReachable(const ServerRuntimeStore::Statuses& statuses, const QUuid& serverID)
{
    // A server without an entry reads like one that was never checked, so adding or dropping an
    // entry without an outcome is no reachability change.
    const auto it = statuses.constFind(serverID);
    return it == statuses.cend() ? std::nullopt : it->reachability.lastReachable;
}

} // namespace

ServerRuntimeStore::ServerRuntimeStore(QObject* parent) : QObject(parent) {}

void ServerRuntimeStore::setStatuses(Statuses statuses)
{
    if (statuses == statuses_)
        return;
    // The new map is in place before the first signal, so a slot that reads the store sees the new
    // state. The old map is kept for the comparison.
    Statuses previous = std::exchange(statuses_, std::move(statuses));
    bool reachabilityMoved = false;
    // This pass finds dropped and altered entries, the next one new entries. Going from {A, B} to
    // {B, C} with B equal signals A here and C below.
    for (auto it = previous.cbegin(); it != previous.cend(); ++it) {
        const auto now = statuses_.constFind(it.key());
        if (now == statuses_.cend() || !(*now == it.value()))
            Q_EMIT statusChanged(it.key());
        reachabilityMoved = reachabilityMoved || lastReachable(statuses_, it.key()) != it->reachability.lastReachable;
    }
    for (auto it = statuses_.cbegin(); it != statuses_.cend(); ++it) {
        if (!previous.contains(it.key())) {
            Q_EMIT statusChanged(it.key());
            reachabilityMoved = reachabilityMoved || it->reachability.lastReachable.has_value();
        }
    }
    Q_EMIT statusesChanged();
    if (reachabilityMoved)
        Q_EMIT reachabilityChanged();
}

ServerRuntimeStatus ServerRuntimeStore::status(const QUuid& serverID) const
{
    // value() returns a default status for an unknown server and, unlike operator[] on a mutable
    // hash, inserts nothing.
    return statuses_.value(serverID);
}

void ServerRuntimeStore::update(const QUuid& serverID, const std::function<void(ServerRuntimeStatus&)>& change)
{
    // The change works on a copy that reaches the map only at the insert below, so it must not
    // itself update the same server: that result would be overwritten. An empty function still
    // stores the status and signals.
    ServerRuntimeStatus status = statuses_.value(serverID);
    const std::optional<bool> before = status.reachability.lastReachable;
    if (change)
        change(status);
    const bool reachabilityMoved = status.reachability.lastReachable != before;
    statuses_.insert(serverID, status);
    Q_EMIT statusChanged(serverID);
    Q_EMIT statusesChanged();
    if (reachabilityMoved)
        Q_EMIT reachabilityChanged();
}

void ServerRuntimeStore::updateEach(const QList<QUuid>& serverIDs,
                                    const std::function<void(const QUuid&, ServerRuntimeStatus&)>& change)
{
    if (serverIDs.isEmpty())
        return;
    bool reachabilityMoved = false;
    for (const QUuid& id : serverIDs) {
        ServerRuntimeStatus status = statuses_.value(id);
        const std::optional<bool> before = status.reachability.lastReachable;
        if (change)
            change(id, status);
        reachabilityMoved = reachabilityMoved || status.reachability.lastReachable != before;
        statuses_.insert(id, status);
    }
    // A separate loop, so that the first statusChanged already finds the whole batch stored. An ID
    // listed twice is changed twice, the second time from the first result, and signalled twice.
    for (const QUuid& id : serverIDs)
        Q_EMIT statusChanged(id);
    Q_EMIT statusesChanged();
    if (reachabilityMoved)
        Q_EMIT reachabilityChanged();
}

void ServerRuntimeStore::removeStatus(const QUuid& serverID)
{
    // Read before the removal, since the outcome is gone afterwards.
    const bool reachabilityMoved = lastReachable(statuses_, serverID).has_value();
    statuses_.remove(serverID);
    Q_EMIT statusChanged(serverID);
    Q_EMIT statusesChanged();
    if (reachabilityMoved)
        Q_EMIT reachabilityChanged();
}

} // namespace tw
