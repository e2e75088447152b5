#pragma once

#include "foundation/Date.h"
#include "foundation/Json.h"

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

// The last reachability check of a server (the directory's TCP probe, or a
// monitoring sample or Proxmox refresh that reached it or not) and its
// outcome; both absent before the first. It is the one observation the
// server directory saves beside the server's record, so that a new run
// starts from what the last one saw.
struct ServerReachability {
    std::optional<Date> lastCheck;
    std::optional<bool> lastReachable;

    friend bool operator==(const ServerReachability&, const ServerReachability&) = default;
};

// The live condition of one server. A server without a recorded status has
// the default one (unknown, unknown, unavailable, no dates, no issue). Only
// its reachability outlives the run (the directory loads and saves it).
struct ServerRuntimeStatus {
    ServerTransportPhase transport = ServerTransportPhase::unknown;
    ServerAccessPhase access = ServerAccessPhase::unknown;
    ServerDataPhase data = ServerDataPhase::unavailable;
    std::optional<Date> lastAttemptAt;
    std::optional<Date> lastSuccessAt;
    std::optional<ServerRuntimeIssue> issue;
    ServerReachability reachability;

    // Whether the server counts as unreachable, given a reachability recorded
    // before (reachability.lastReachable, or none where the caller wants the
    // live phases alone): the transport phase decides when it is known;
    // otherwise any sign of a successful read means reachable, an offline
    // issue means unreachable, and only then the recorded value (negated)
    // answers; none when nothing gives an answer.
    std::optional<bool> isUnreachable(std::optional<bool> legacyReachable) const;

    // The transitions; each sets only the fields it names.
    // A reachability probe starts.
    void markTransportChecking(Date at);
    // A reachability check answered: the transport phase, the attempt and
    // the reachability (last check and outcome).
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

namespace json {
// Stored beside the server's record, under the keys the record had when it
// carried them.
template <>
struct Codec<ServerReachability> : RecordCodec<ServerReachability> {
    static auto fields()
    {
        return std::tuple{field("lastCheck", &ServerReachability::lastCheck),
                          field("lastReachable", &ServerReachability::lastReachable)};
    }
};
} // namespace json

} // namespace tw
