#include "runtime/ServerRuntimeStore.h"

namespace tw {

ServerRuntimeStore::ServerRuntimeStore(QObject* parent) : QObject(parent) {}

void ServerRuntimeStore::setStatuses(Statuses statuses)
{
    if (statuses == statuses_)
        return;
    Statuses previous = std::exchange(statuses_, std::move(statuses));
    for (auto it = previous.cbegin(); it != previous.cend(); ++it) {
        const auto now = statuses_.constFind(it.key());
        if (now == statuses_.cend() || !(*now == it.value()))
            Q_EMIT statusChanged(it.key());
    }
    for (auto it = statuses_.cbegin(); it != statuses_.cend(); ++it) {
        if (!previous.contains(it.key()))
            Q_EMIT statusChanged(it.key());
    }
    Q_EMIT statusesChanged();
}

ServerRuntimeStatus ServerRuntimeStore::status(const QUuid& serverID) const
{
    return statuses_.value(serverID);
}

void ServerRuntimeStore::update(const QUuid& serverID, const std::function<void(ServerRuntimeStatus&)>& change)
{
    ServerRuntimeStatus status = statuses_.value(serverID);
    if (change)
        change(status);
    statuses_.insert(serverID, status);
    Q_EMIT statusChanged(serverID);
    Q_EMIT statusesChanged();
}

void ServerRuntimeStore::updateEach(const QList<QUuid>& serverIDs,
                                    const std::function<void(const QUuid&, ServerRuntimeStatus&)>& change)
{
    if (serverIDs.isEmpty())
        return;
    for (const QUuid& id : serverIDs) {
        ServerRuntimeStatus status = statuses_.value(id);
        if (change)
            change(id, status);
        statuses_.insert(id, status);
    }
    for (const QUuid& id : serverIDs)
        Q_EMIT statusChanged(id);
    Q_EMIT statusesChanged();
}

void ServerRuntimeStore::removeStatus(const QUuid& serverID)
{
    statuses_.remove(serverID);
    Q_EMIT statusChanged(serverID);
    Q_EMIT statusesChanged();
}

} // namespace tw
