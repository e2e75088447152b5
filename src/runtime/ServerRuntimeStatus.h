#pragma once

#include "foundation/Date.h"

#include <QString>
#include <optional>

namespace tw {

// Whether the server's endpoint answers.
enum class ServerTransportPhase { unknown, checking, reachable, unreachable };

// Whether the saved credentials get in.
enum class ServerAccessPhase {
    unknown,
    checking,
    available,
    credentialsMissing,
    authorizationRequired,
    permissionDenied,
    tlsFailed,
    failed,
};

// How fresh the data held for the server is.
enum class ServerDataPhase { unavailable, loading, current, refreshing, stale };

enum class ServerRuntimeIssueKind {
    credentialsMissing,
    credentialsRejected,
    // The server's SSH host key is not (or no longer) approved: new, changed
    // or its approval expired. The way out is the host-key confirmation, not
    // new credentials.
    hostKeyUntrusted,
    authorizationRequired,
    permissionDenied,
    tlsFailed,
    offline,
    failed,
};

// The way out the interface offers for an issue.
enum class ServerRuntimeRecovery {
    configureCredentials,
    authorizeCredentials,
    // Check and confirm the server's host key (the host-key challenge).
    reviewHostKey,
    reviewPermissions,
    reviewTLS,
    retry,
};

// The last problem of a server, in the user's terms (message already in the
// application language, secrets masked).
struct ServerRuntimeIssue {
    ServerRuntimeIssueKind kind = ServerRuntimeIssueKind::failed;
    QString message;
    std::optional<QString> technicalDetail;
    ServerRuntimeRecovery recovery = ServerRuntimeRecovery::retry;

    friend bool operator==(const ServerRuntimeIssue&, const ServerRuntimeIssue&) = default;
};

// The live condition of one server; kept in memory only. A server without a
// recorded status has the default one (unknown, unknown, unavailable, no
// dates, no issue).
struct ServerRuntimeStatus {
    ServerTransportPhase transport = ServerTransportPhase::unknown;
    ServerAccessPhase access = ServerAccessPhase::unknown;
    ServerDataPhase data = ServerDataPhase::unavailable;
    std::optional<Date> lastAttemptAt;
    std::optional<Date> lastSuccessAt;
    std::optional<ServerRuntimeIssue> issue;

    // Whether the server counts as unreachable, given the reachability last
    // recorded in its record (none when the caller has none): the transport
    // phase decides when it is known; otherwise any sign of a successful read
    // means reachable, an offline issue means unreachable, and only then the
    // recorded value (negated) answers; none when nothing gives an answer.
    std::optional<bool> isUnreachable(std::optional<bool> legacyReachable) const;

    // The transitions; each sets only the fields it names.
    // A reachability probe starts.
    void markTransportChecking(Date at);
    // A reachability probe answered.
    void recordTransport(bool reachable, Date at);
    // A data refresh starts; hasData: the caller already holds data.
    void markRefreshing(bool hasData, Date at);
    // A data refresh succeeded.
    void recordSuccess(Date at);
    // A data refresh failed; the transport phase and last success stay.
    void recordFailure(const ServerRuntimeIssue& issue, bool hasData, Date at);

    friend bool operator==(const ServerRuntimeStatus&, const ServerRuntimeStatus&) = default;
};

// The access phase a failed refresh leaves for an issue of the given kind.
ServerAccessPhase accessPhaseAfterFailure(ServerRuntimeIssueKind kind);

} // namespace tw
