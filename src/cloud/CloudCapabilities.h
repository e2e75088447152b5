#pragma once

// What the account service says the signed-in account may do, and the
// sign-in service's user information: the two requests the account session
// makes with the account's bearer token, with their limits. Both requests
// are bounded in size (the transport stops reading at the limit) and in time
// (60 s and 10 s; a request past its time fails with networkUnavailable).
// The readiness and refresh rules around them belong to the account session.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCredentials.h"
#include "cloud/CloudHTTPTransport.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

struct AccountCapabilities {
    bool identity = false;
    bool deviceManagement = false;
    bool encryptedSync = false;
    // Read with the others; nothing depends on it.
    bool remoteDesktop = false;
    // None when the service did not say (absent or null): no vault keys.
    std::optional<bool> vaultKeys;

    bool allowsVaultKeys() const { return vaultKeys.value_or(false); }
    // From a capabilities answer: one JSON object with the four required
    // booleans ("identity", "deviceManagement", "encryptedSync",
    // "remoteDesktop") and an optional "vaultKeys"; other members are
    // ignored. Throws CloudError::identityUnavailable for anything else.
    static AccountCapabilities decode(const QByteArray& body);
};

struct CloudAccountRequests {
    // Credentials that expire within this margin are refreshed before the
    // capabilities are asked for.
    static constexpr std::chrono::seconds refreshMargin{30};
    static constexpr const char* capabilitiesPath = "v1/account/capabilities";
    static constexpr qint64 capabilitiesLimit = 131072;
    static constexpr std::chrono::milliseconds capabilitiesTimeout{60000};
    static constexpr const char* userinfoPath = "userinfo";
    static constexpr qint64 userinfoLimit = 16384;
    static constexpr std::chrono::milliseconds userinfoTimeout{10000};

    // Whether credentials expiring at `expiresAt` are refreshed first: at or
    // before `now` plus the margin.
    static bool needsRefresh(const QDateTime& expiresAt, const QDateTime& now);

    // GET apiURL/v1/account/capabilities. Throws the transport's errors,
    // CancellationError, responseTooLarge, httpStatus for any status but
    // 200, and identityUnavailable for an answer that does not decode or
    // refuses "identity" or "deviceManagement".
    static QCoro::Task<AccountCapabilities> fetchCapabilities(std::shared_ptr<CloudHTTPTransport> transport,
                                                              CloudConfiguration configuration, QString accessToken,
                                                              std::stop_token stop = {},
                                                              std::chrono::milliseconds timeout = capabilitiesTimeout);

    // GET identityBaseURL/userinfo, uncached. The status and body come back
    // as they are; the transport's errors and CancellationError pass.
    static QCoro::Task<CloudHTTPResponse> fetchUserinfo(std::shared_ptr<CloudHTTPTransport> transport,
                                                        CloudConfiguration configuration, QString accessToken,
                                                        std::stop_token stop = {},
                                                        std::chrono::milliseconds timeout = userinfoTimeout);

    // Sends one request within `timeout`; past it the request is stopped and
    // CloudError::networkUnavailable is thrown. A stop of `stop` is a
    // cancellation.
    static QCoro::Task<CloudHTTPResponse> sendWithin(std::shared_ptr<CloudHTTPTransport> transport,
                                                     CloudHTTPRequest request, qint64 limit,
                                                     std::chrono::milliseconds timeout, std::stop_token stop);
};

} // namespace tw
