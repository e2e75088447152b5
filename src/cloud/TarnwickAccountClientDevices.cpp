// The account client's device authorization (this computer's installation
// key with a fresh access token, kept for a sync pass's many requests) and
// the calls made under it: the device list, a device's rename and presence,
// a revocation, and the access token the AI gateway is sent.

#include "cloud/TarnwickAccountClient.h"

#include "cloud/AccountClientChecks.h"
#include "foundation/Error.h"

#include <QPointer>

#include <type_traits>

namespace tw {

// Answers from the kept authorization while it still holds; otherwise reads the tokens, refreshes
// them when they are close to expiry, then reads the installation and joins the two. The client
// may be destroyed or the session replaced during a co_await, so the QPointer is tested before a
// member is touched again.
QCoro::Task<CloudDeviceAuthorization> TarnwickAccountClient::deviceAuthorization(std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (!session_)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *session_;
    // The counters and the session tie the kept tokens to the state they were read in. The expiry
    // test is the exact opposite of the one below: were the margin 60 seconds, a token with 61
    // left would be served from here and one with 60 left would be refreshed.
    if (cachedAuthorization_ && cachedAuthorization_->generation == generation_
        && cachedAuthorization_->credentialVersion == credentialVersion_
        && cachedAuthorization_->credentialWrites == credentialWrites_
        && cachedAuthorization_->authorization.session() == session
        && cachedAuthorization_->expiresAt > now().addSecs(refreshMarginSeconds)) {
        // A copy: a coroutine's co_return may move from what it is given.
        CloudDeviceAuthorization kept = cachedAuthorization_->authorization;
        co_return kept;
    }
    // The counters are noted before the vault is read, so that a change made during the reads
    // shows as a difference at the end. Noted afterwards, old tokens could be kept under new
    // counters.
    const std::uint64_t generation = generation_;
    std::uint64_t writes = credentialWrites_;
    // The credential version and writes the tokens were read under.
    std::uint64_t version = credentialVersion_;
    CloudCredentials credentials = co_await storedCredentials(session);
    if (!self)
        throw CancellationError();
    if (!isCurrent(session))
        throw CloudError::sessionChanged();
    if (credentials.expiresAt <= now().addSecs(refreshMarginSeconds)) {
        const TarnwickAccountSession refreshed = co_await refreshSession(stop);
        if (!self)
            throw CancellationError();
        if (!session_ || !(*session_ == refreshed))
            throw CloudError::sessionChanged();
        // Taken again because a refresh can move these counters: with the values from before it,
        // the comparison at the end would fail and the fresh authorization would not be kept.
        version = credentialVersion_;
        writes = credentialWrites_;
        credentials = co_await storedCredentials(session);
        if (!self)
            throw CancellationError();
    }
    const std::optional<DeviceInstallation> installation = co_await storedInstallation(session);
    if (!self)
        throw CancellationError();
    if (!isCurrent(session))
        throw CloudError::sessionChanged();
    // Without an installation, or with one of another device ID, nothing could be signed as the
    // session's device, so the local session is ended and a new sign-in asked for.
    if (!installation || installation->deviceID() != session.deviceID) {
        co_await invalidateLocalSession(false);
        throw CloudError::reauthenticationRequired();
    }
    CloudDeviceAuthorization authorization(session, *installation, credentials.accessToken);
    // Kept only when nothing moved while the vault was read: tokens read
    // before a refresh that finished meanwhile are not kept.
    if (generation_ == generation && credentialVersion_ == version && credentialWrites_ == writes)
        cachedAuthorization_ = CachedAuthorization{generation, version, writes, credentials.expiresAt, authorization};
    co_return authorization;
}

// Runs one operation under a device authorization and turns its outcome into the account's errors.
// The result is handed out only if the session it ran under is still in place; refused credentials
// end the local session, and an account found deleted goes to endSessionOfDeletedAccount.
template <class T>
QCoro::Task<T> TarnwickAccountClient::withDeviceAuthorization(
    std::function<QCoro::Task<T>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation,
    std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (deletionInProgress_)
        throw CloudError::operationInProgress();
    const CloudDeviceAuthorization authorization = co_await deviceAuthorization(stop);
    if (!self)
        throw CancellationError();
    const std::uint64_t generation = generation_;
    std::exception_ptr failure;
    // std::optional cannot hold void, so bool fills the place for operations without a result;
    // there it is neither set nor read.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if constexpr (std::is_void_v<T>)
            co_await operation(devices_, authorization);
        else
            result.emplace(co_await operation(devices_, authorization));
    } catch (...) {
        // Kept and handled after the block, because C++ does not allow co_await inside a catch
        // handler and the cleanup below has to await.
        failure = std::current_exception();
    }
    if (!self)
        throw CancellationError();
    if (!failure) {
        if (generation_ == generation && isCurrent(authorization.session())) {
            if constexpr (std::is_void_v<T>)
                co_return;
            else
                co_return std::move(*result);
        }
        throw CloudError::sessionChanged();
    }
    // A failure that arrives after the session was replaced says nothing of the new one; without
    // this test an old request's 401 could end a session just begun.
    if (generation_ != generation)
        throw CloudError::sessionChanged();
    const std::optional<CloudError> error = mappedAccountError(failure, stop.stop_requested());
    // A cancellation, or a vault request's key error, as it is.
    if (!error)
        rethrowAccountError(failure, stop.stop_requested());
    if (*error == CloudError::accountDeleted())
        co_await endSessionOfDeletedAccount(authorization.session());
    if (rejectsCredentials(*error)) {
        co_await invalidateLocalSession(false);
        throw CloudError::reauthenticationRequired();
    }
    throw *error;
}

// Records which session was found deleted, ends it locally, tells the observer and then throws, so
// a co_await on it does not return normally. The record is made before the first suspension and is
// already there for code that runs while the local session is being ended.
QCoro::Task<void> TarnwickAccountClient::endSessionOfDeletedAccount(TarnwickAccountSession session)
{
    const QPointer<TarnwickAccountClient> self(this);
    accountFoundDeleted_ = session;
    co_await invalidateLocalSession(false);
    if (!self)
        throw CancellationError();
    // Told once the tokens went, as a refused presence update would find it.
    if (accountFoundDeletedObserver_)
        accountFoundDeletedObserver_();
    throw CloudError::accountDeleted();
}

// The first record wins: a session already noted is not overwritten by a later call.
void TarnwickAccountClient::recallAccountFoundDeleted(const TarnwickAccountSession& session)
{
    if (!accountFoundDeleted_)
        accountFoundDeleted_ = session;
}

// The vault's requests (TarnwickAccountClientVault.cpp) run under the device
// authorization too.
template QCoro::Task<CloudHTTPResponse> TarnwickAccountClient::withDeviceAuthorization<CloudHTTPResponse>(
    std::function<QCoro::Task<CloudHTTPResponse>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation,
    std::stop_token stop);
// The template's body stands in this source file, so a result type used from another one needs its
// instantiation written out here, or the link would fail.
template QCoro::Task<std::pair<CloudHTTPResponse, TarnwickAccountSession>>
TarnwickAccountClient::withDeviceAuthorization<std::pair<CloudHTTPResponse, TarnwickAccountSession>>(
    std::function<QCoro::Task<std::pair<CloudHTTPResponse, TarnwickAccountSession>>(const TarnwickDeviceClient&,
                                                                                    CloudDeviceAuthorization)>
        operation,
    std::stop_token stop);

QCoro::Task<QList<CloudDevice>> TarnwickAccountClient::listDevices(std::stop_token stop)
{
    std::function<QCoro::Task<QList<CloudDevice>>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [stop](const TarnwickDeviceClient& devices, CloudDeviceAuthorization authorization) {
            return devices.listDevices(std::move(authorization), stop);
        };
    co_return co_await withDeviceAuthorization(std::move(operation), stop);
}

QCoro::Task<CloudDevice> TarnwickAccountClient::updateDevice(QString id, std::optional<QString> displayName,
                                                             std::optional<QString> platform, std::stop_token stop)
{
    std::function<QCoro::Task<CloudDevice>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [id, displayName, platform, stop](const TarnwickDeviceClient& devices,
                                          CloudDeviceAuthorization authorization) {
            return devices.updateDevice(id, displayName, platform, std::move(authorization), stop);
        };
    co_return co_await withDeviceAuthorization(std::move(operation), stop);
}

QCoro::Task<CloudDevice> TarnwickAccountClient::reportPresence(std::stop_token stop)
{
    std::function<QCoro::Task<CloudDevice>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [stop](const TarnwickDeviceClient& devices, CloudDeviceAuthorization authorization) {
            return devices.reportPresence(std::move(authorization), stop);
        };
    co_return co_await withDeviceAuthorization(std::move(operation), stop);
}

QCoro::Task<void> TarnwickAccountClient::revokeDevice(QString id, std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    // Read before the request, since session_ may be empty or another one by the time the answer
    // arrives.
    const std::optional<QString> ownDevice = session_ ? std::optional<QString>(session_->deviceID) : std::nullopt;
    std::function<QCoro::Task<void>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [id, stop](const TarnwickDeviceClient& devices, CloudDeviceAuthorization authorization) {
            return devices.revokeDevice(id, std::move(authorization), stop);
        };
    co_await withDeviceAuthorization(std::move(operation), stop);
    // Revoking this computer's own device ends the local session too, but only once the request
    // has succeeded: a failed one throws above. IDs are compared exactly, letter case included.
    if (self && ownDevice && *ownDevice == id)
        co_await invalidateLocalSession(true);
}

// Hands out the bare access token, so the address is checked before a token is even looked up.
// Nothing is sent here, and withDeviceAuthorization with its handling of refused credentials is
// not used.
QCoro::Task<QString> TarnwickAccountClient::aiAccessToken(QUrl url, std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (!isAllowedAIURL(url, configuration_.apiURL()))
        throw CloudError::invalidRequest();
    if (deletionInProgress_ || logoutInProgress_)
        throw CloudError::operationInProgress();
    // Noted before the authorization is awaited, unlike in withDeviceAuthorization, so a session
    // replaced while the tokens were read yields sessionChanged and not a token.
    const std::uint64_t generation = generation_;
    std::optional<CloudDeviceAuthorization> authorization;
    std::exception_ptr failure;
    try {
        authorization.emplace(co_await deviceAuthorization(stop));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw CancellationError();
    if (failure) {
        if (generation_ != generation)
            throw CloudError::sessionChanged();
        rethrowAccountError(failure, stop.stop_requested());
    }
    if (generation_ != generation || !isCurrent(authorization->session()))
        throw CloudError::sessionChanged();
    throwIfCancelled(stop);
    co_return authorization->accessToken();
}

} // namespace tw
