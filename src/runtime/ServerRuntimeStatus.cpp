/*
 * Keeps one server's status consistent as probes and refreshes start and end, and derives from it
 * whether the server counts as unreachable. Probes write the transport phase and the saved
 * reachability; refreshes write access, data and issue, and a successful one also proves the
 * transport. Fields a transition leaves alone keep their earlier value, and isUnreachable relies
 * on that.
 */
#include "runtime/ServerRuntimeStatus.h"

namespace tw {

std::optional<bool> ServerRuntimeStatus::isUnreachable(std::optional<bool> legacyReachable) const
{
    switch (transport) {
    case ServerTransportPhase::reachable:
        return false;
    case ServerTransportPhase::unreachable:
        return true;
    // While a probe runs the phase gives no answer, so the older evidence below decides instead.
    case ServerTransportPhase::unknown:
    case ServerTransportPhase::checking:
        break;
    }
    if (access == ServerAccessPhase::available)
        return false;
    if (data == ServerDataPhase::current || data == ServerDataPhase::refreshing || data == ServerDataPhase::stale)
        return false;
    // Stands before the issue test on purpose: with an unknown transport, one earlier success
    // outweighs a later offline issue and the answer is false.
    if (lastSuccessAt)
        return false;
    if (issue && issue->kind == ServerRuntimeIssueKind::offline)
        return true;
    if (!legacyReachable)
        return std::nullopt;
    return !*legacyReachable;
}

void ServerRuntimeStatus::markTransportChecking(Date at)
{
    transport = ServerTransportPhase::checking;
    lastAttemptAt = at;
}

void ServerRuntimeStatus::recordTransport(bool reachable, Date at)
{
    transport = reachable ? ServerTransportPhase::reachable : ServerTransportPhase::unreachable;
    lastAttemptAt = at;
    reachability = ServerReachability{at, reachable};
}

void ServerRuntimeStatus::markRefreshing(bool hasData, Date at)
{
    // The previous issue is not cleared here, so it stays available until recordSuccess resets it
    // or recordFailure replaces it.
    access = ServerAccessPhase::checking;
    data = hasData ? ServerDataPhase::refreshing : ServerDataPhase::loading;
    lastAttemptAt = at;
}

void ServerRuntimeStatus::recordSuccess(Date at)
{
    // Data that arrived proves the endpoint answers. The saved reachability is not written here;
    // among these transitions only recordTransport does that.
    transport = ServerTransportPhase::reachable;
    access = ServerAccessPhase::available;
    data = ServerDataPhase::current;
    lastAttemptAt = at;
    lastSuccessAt = at;
    issue.reset();
}

void ServerRuntimeStatus::recordFailure(const ServerRuntimeIssue& newIssue, bool hasData, Date at)
{
    access = accessPhaseAfterFailure(newIssue.kind);
    data = hasData ? ServerDataPhase::stale : ServerDataPhase::unavailable;
    lastAttemptAt = at;
    issue = newIssue;
}

ServerAccessPhase accessPhaseAfterFailure(ServerRuntimeIssueKind kind)
{
    switch (kind) {
    case ServerRuntimeIssueKind::credentialsMissing:
        return ServerAccessPhase::credentialsMissing;
    case ServerRuntimeIssueKind::authorizationRequired:
        return ServerAccessPhase::authorizationRequired;
    case ServerRuntimeIssueKind::permissionDenied:
        return ServerAccessPhase::permissionDenied;
    case ServerRuntimeIssueKind::tlsFailed:
        return ServerAccessPhase::tlsFailed;
    // These kinds have no access phase of their own; the issue's kind keeps them apart.
    case ServerRuntimeIssueKind::credentialsRejected:
    case ServerRuntimeIssueKind::hostKeyUntrusted:
    case ServerRuntimeIssueKind::offline:
    case ServerRuntimeIssueKind::failed:
        return ServerAccessPhase::failed;
    }
    return ServerAccessPhase::failed;
}

} // namespace tw
