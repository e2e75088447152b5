// The device-signed side of the account client: the device authorization, the signed vault
// and device requests over it, and the operations on this account's devices.

#include "cloud/TarnwickAccountClient.h"

#include "cloud/AccountClientChecks.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "foundation/WorkerJob.h"

#include <QPointer>

#include <coroutine>
#include <vector>

namespace tw {

// ---------------------------------------------------------------------------
// Device authorization and the operations over it

QCoro::Task<CloudDeviceAuthorization> TarnwickAccountClient::deviceAuthorization(std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (!session_)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *session_;
    if (cachedAuthorization_ && cachedAuthorization_->generation == generation_
        && cachedAuthorization_->credentialVersion == credentialVersion_
        && cachedAuthorization_->credentialWrites == credentialWrites_
        && cachedAuthorization_->authorization.session() == session
        && cachedAuthorization_->expiresAt > now().addSecs(refreshMarginSeconds)) {
        // A copy: a coroutine's co_return may move from what it is given.
        CloudDeviceAuthorization kept = cachedAuthorization_->authorization;
        co_return kept;
    }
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

QCoro::Task<CloudHTTPResponse> TarnwickAccountClient::sendDeviceSignedRequest(VaultScope scope, QByteArray method,
                                                                              QString path, QByteArray body,
                                                                              std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (!vaultSender_)
        throw CloudError::invalidConfiguration();
    if (deletionInProgress_ || logoutInProgress_)
        throw CloudError::operationInProgress();
    const auto sender = vaultSender_;
    const std::uint64_t generation = generation_;
    const CloudDeviceAuthorization first = co_await deviceAuthorization(stop);
    if (!self)
        throw CancellationError();
    if (generation_ != generation)
        throw CloudError::sessionChanged();
    const std::uint64_t credentialVersion = credentialVersion_;

    const auto attempt = [&](const CloudDeviceAuthorization& authorization) -> QCoro::Task<CloudHTTPResponse> {
        std::exception_ptr failure;
        try {
            CloudHTTPResponse response =
                co_await sender->sendSignedVaultRequest(scope, method, path, body, authorization, stop);
            if (!self)
                throw CancellationError();
            if (generation_ != generation || !isCurrent(first.session()))
                throw CloudError::sessionChanged();
            throwIfCancelled(stop);
            co_return response;
        } catch (const CloudError& error) {
            if (error == CloudError::sessionChanged())
                throw;
            failure = std::current_exception();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && generation_ != generation)
            throw CloudError::sessionChanged();
        rethrowAccountError(failure, stop.stop_requested());
    };

    const CloudHTTPResponse response = co_await attempt(first);
    if (response.statusCode != 401)
        co_return response;

    if (credentialVersion_ == credentialVersion) {
        co_await refreshSession(stop);
        if (!self)
            throw CancellationError();
    }
    if (generation_ != generation || !isCurrent(first.session()))
        throw CloudError::sessionChanged();
    const CloudDeviceAuthorization second = co_await deviceAuthorization(stop);
    if (!self)
        throw CancellationError();
    if (generation_ != generation || !(second.session() == first.session()))
        throw CloudError::sessionChanged();
    const CloudHTTPResponse retried = co_await attempt(second);
    if (retried.statusCode != 401)
        co_return retried;
    co_await invalidateLocalSession(false);
    throw CloudError::reauthenticationRequired();
}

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
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if constexpr (std::is_void_v<T>)
            co_await operation(devices_, authorization);
        else
            result.emplace(co_await operation(devices_, authorization));
    } catch (...) {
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
    if (generation_ != generation)
        throw CloudError::sessionChanged();
    const std::optional<CloudError> error = mappedAccountError(failure, stop.stop_requested());
    // A cancellation, or a vault request's key error, as it is.
    if (!error)
        rethrowAccountError(failure, stop.stop_requested());
    if (rejectsCredentials(*error)) {
        co_await invalidateLocalSession(false);
        throw CloudError::reauthenticationRequired();
    }
    throw *error;
}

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
    const std::optional<QString> ownDevice = session_ ? std::optional<QString>(session_->deviceID) : std::nullopt;
    std::function<QCoro::Task<void>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [id, stop](const TarnwickDeviceClient& devices, CloudDeviceAuthorization authorization) {
            return devices.revokeDevice(id, std::move(authorization), stop);
        };
    co_await withDeviceAuthorization(std::move(operation), stop);
    if (self && ownDevice && *ownDevice == id)
        co_await invalidateLocalSession(true);
}

QCoro::Task<std::pair<CloudHTTPResponse, TarnwickAccountSession>> TarnwickAccountClient::fetchVaultState(
    std::stop_token stop)
{
    if (!vaultSender_)
        throw CloudError::invalidConfiguration();
    using Result = std::pair<CloudHTTPResponse, TarnwickAccountSession>;
    std::function<QCoro::Task<Result>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [sender = vaultSender_, stop](const TarnwickDeviceClient&,
                                      CloudDeviceAuthorization authorization) -> QCoro::Task<Result> {
        const TarnwickAccountSession session = authorization.session();
        CloudHTTPResponse response = co_await sender->sendSignedVaultRequest(
            std::nullopt, QByteArrayLiteral("GET"), QStringLiteral("/v1/vault/state"), QByteArray(),
            std::move(authorization), stop);
        if (response.statusCode == 401 || response.statusCode == 403)
            throw CloudError::httpStatus(response.statusCode);
        co_return Result{std::move(response), session};
    };
    co_return co_await withDeviceAuthorization(std::move(operation), stop);
}

QCoro::Task<QString> TarnwickAccountClient::aiAccessToken(QUrl url, std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (!isAllowedAIURL(url, configuration_.apiURL()))
        throw CloudError::invalidRequest();
    if (deletionInProgress_ || logoutInProgress_)
        throw CloudError::operationInProgress();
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

// ---------------------------------------------------------------------------
// Vault requests with a fresh sign-in

QCoro::Task<CloudHTTPResponse> TarnwickAccountClient::sendVaultAttempt(VaultScope scope, QByteArray method,
                                                                       QString path, QByteArray body,
                                                                       bool stepUpAnswerAllowed, std::stop_token stop)
{
    std::function<QCoro::Task<CloudHTTPResponse>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [sender = vaultSender_, scope, method, path, body, stepUpAnswerAllowed,
         stop](const TarnwickDeviceClient&, CloudDeviceAuthorization authorization) -> QCoro::Task<CloudHTTPResponse> {
        CloudHTTPResponse response =
            co_await sender->sendSignedVaultRequest(scope, method, path, body, std::move(authorization), stop);
        if (response.statusCode == 401)
            throw CloudError::httpStatus(401);
        if (response.statusCode == 403
            && !(stepUpAnswerAllowed && isRecentAuthenticationRequired(response.statusCode, response.body)))
            throw CloudError::httpStatus(403);
        co_return response;
    };
    co_return co_await withDeviceAuthorization(std::move(operation), stop);
}

void TarnwickAccountClient::finishVaultAuthTransaction(const std::shared_ptr<OIDCAuthTransaction>& transaction)
{
    transaction->invalidate();
    if (vaultAuthTransaction_ == transaction)
        vaultAuthTransaction_.reset();
}

QCoro::Task<CloudHTTPResponse> TarnwickAccountClient::sendVaultRequest(VaultScope scope, QByteArray method,
                                                                       QString path, QByteArray body,
                                                                       bool allowsStepUp, bool interactive,
                                                                       std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (!vaultSender_)
        throw CloudError::invalidConfiguration();
    const CloudHTTPResponse first = co_await sendVaultAttempt(scope, method, path, body, allowsStepUp, stop);
    if (!(allowsStepUp && isRecentAuthenticationRequired(first.statusCode, first.body)))
        co_return first;
    if (!self)
        throw CancellationError();
    if (!interactive)
        throw CloudError::reauthenticationRequired();
    if (!session_)
        throw CloudError::notAuthenticated();
    const TarnwickAccountSession session = *session_;
    if (deletionInProgress_ || logoutInProgress_ || refreshRun_ || vaultAuthTransaction_)
        throw CloudError::operationInProgress();

    const std::uint64_t generation = generation_;
    const auto transaction = std::make_shared<OIDCAuthTransaction>(configuration_, freshSignInMaxAge);
    vaultAuthTransaction_ = transaction;

    std::exception_ptr failure;
    std::optional<CloudHTTPResponse> second;
    try {
        VerifiedOIDCGrant grant;
        std::exception_ptr browserFailure;
        try {
            std::stop_callback endFlow(stop, [transaction, provider = provider_] {
                transaction->invalidate();
                provider->cancel();
            });
            grant = co_await provider_->authorize(transaction);
        } catch (...) {
            browserFailure = std::current_exception();
        }
        if (!self)
            throw CancellationError();
        // The browser's own failure is reported as it is.
        if (browserFailure)
            std::rethrow_exception(browserFailure);
        if (generation_ != generation || !isCurrent(session) || vaultAuthTransaction_ != transaction)
            throw CloudError::sessionChanged();
        throwIfCancelled(stop);
        if (!transaction->accepted())
            throw CloudError::invalidIdentity();
        validateGrant(grant, configuration_, session.subject, transaction->nonce(), now());

        const bool saved = co_await storeCredentials(grant.credentials, session);
        if (!self)
            throw CancellationError();
        if (generation_ != generation || !isCurrent(session))
            throw CloudError::sessionChanged();
        if (!saved) {
            co_await invalidateLocalSession(false);
            throw CloudError::vaultUnavailable();
        }
        second.emplace(co_await sendVaultAttempt(scope, method, path, body, false, stop));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        finishVaultAuthTransaction(transaction);
    else
        transaction->invalidate();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*second);
}

} // namespace tw
