// The account client's vault requests, each signed with this computer's
// installation key under the device authorization: the device-signed
// requests of the vault's records (a 401 refreshes the tokens once), the
// vault's state, and the control requests that may ask for a fresh
// browser sign-in first. Each refused as a deleted or unknown account ends
// the session as found deleted (CloudError::accountDeleted), whatever the
// request was.

#include "cloud/TarnwickAccountClient.h"

#include "cloud/AccountClientChecks.h"
#include "foundation/Error.h"

#include <QPointer>

namespace tw {

// Makes at most two attempts. A 401 to the first refreshes the tokens, unless they were renewed
// meanwhile, and signs the request anew; a second 401 ends the local session. Other statuses go
// back to the caller as they are, save those that name the account gone.
QCoro::Task<CloudHTTPResponse> TarnwickAccountClient::sendDeviceSignedRequest(VaultScope scope, QByteArray method,
                                                                              QString path, QByteArray body,
                                                                              std::stop_token stop)
{
    const QPointer<TarnwickAccountClient> self(this);
    if (!vaultSender_)
        throw CloudError::invalidConfiguration();
    if (deletionInProgress_ || logoutInProgress_)
        throw CloudError::operationInProgress();
    // A copy, so that an attempt resumed after the client's destruction does not reach for the
    // member.
    const auto sender = vaultSender_;
    const std::uint64_t generation = generation_;
    const CloudDeviceAuthorization first = co_await deviceAuthorization(stop);
    if (!self)
        throw CancellationError();
    if (generation_ != generation)
        throw CloudError::sessionChanged();
    // Noted once the first authorization is in hand; the 401 branch compares it to see whether the
    // tokens were renewed while the request was under way.
    const std::uint64_t credentialVersion = credentialVersion_;

    // Captures by reference, which holds because both attempts are awaited inside this coroutine,
    // whose frame outlives them.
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
    // The account deleted (from another computer, say): the session ends
    // here as any request of the account refused so ends it.
    if (namesAccountGone(response.statusCode, response.body))
        co_await endSessionOfDeletedAccount(first.session());
    if (response.statusCode != 401)
        co_return response;

    // When several requests are refused at once, one refresh serves them: a request sent at
    // version 7 that finds 8 here skips its own refresh and goes straight to the second attempt.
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
    // The new authorization must be for the same session, or a request begun under one account
    // could be signed as another.
    if (generation_ != generation || !(second.session() == first.session()))
        throw CloudError::sessionChanged();
    const CloudHTTPResponse retried = co_await attempt(second);
    if (namesAccountGone(retried.statusCode, retried.body))
        co_await endSessionOfDeletedAccount(second.session());
    if (retried.statusCode != 401)
        co_return retried;
    co_await invalidateLocalSession(false);
    throw CloudError::reauthenticationRequired();
}

// Returns the session along with the response, so the caller knows under which one the state was
// fetched even if session_ has changed since.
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
        if (namesAccountGone(response.statusCode, response.body))
            throw CloudError::accountDeleted();
        // Thrown rather than returned, because withDeviceAuthorization acts on exceptions: as
        // plain responses these statuses would pass for success. Others, a 404 or 500 for
        // instance, do reach the caller as responses.
        if (response.statusCode == 401 || response.statusCode == 403)
            throw CloudError::httpStatus(response.statusCode);
        co_return Result{std::move(response), session};
    };
    co_return co_await withDeviceAuthorization(std::move(operation), stop);
}

// One signed request, with no second try of its own. The flag decides what becomes of a 403 that
// asks for a recent sign-in: returned as a response when true, thrown as httpStatus(403) when
// false.
QCoro::Task<CloudHTTPResponse> TarnwickAccountClient::sendVaultAttempt(VaultScope scope, QByteArray method,
                                                                       QString path, QByteArray body,
                                                                       bool stepUpAnswerAllowed, std::stop_token stop)
{
    std::function<QCoro::Task<CloudHTTPResponse>(const TarnwickDeviceClient&, CloudDeviceAuthorization)> operation =
        [sender = vaultSender_, scope, method, path, body, stepUpAnswerAllowed,
         stop](const TarnwickDeviceClient&, CloudDeviceAuthorization authorization) -> QCoro::Task<CloudHTTPResponse> {
        CloudHTTPResponse response =
            co_await sender->sendSignedVaultRequest(scope, method, path, body, std::move(authorization), stop);
        if (namesAccountGone(response.statusCode, response.body))
            throw CloudError::accountDeleted();
        if (response.statusCode == 401)
            throw CloudError::httpStatus(401);
        if (response.statusCode == 403
            && !(stepUpAnswerAllowed && isRecentAuthenticationRequired(response.statusCode, response.body)))
            throw CloudError::httpStatus(403);
        co_return response;
    };
    co_return co_await withDeviceAuthorization(std::move(operation), stop);
}

// Clears the member only if it still holds this transaction, so that finishing an old one does not
// drop a newer one.
void TarnwickAccountClient::finishVaultAuthTransaction(const std::shared_ptr<OIDCAuthTransaction>& transaction)
{
    transaction->invalidate();
    if (vaultAuthTransaction_ == transaction)
        vaultAuthTransaction_.reset();
}

// Sends the request and, if the answer asks for a recent sign-in and the caller allows it, goes
// through the browser, stores the new tokens and sends it once more. A caller that is not
// interactive gets reauthenticationRequired instead of a browser flow.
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
    // Nothing is awaited between this test and the assignment of vaultAuthTransaction_, so another
    // request cannot start a browser flow of its own in between.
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
            // A stop request ends the browser flow; if it came earlier, the callback runs at once
            // in the constructor. The callback is gone at the end of this inner block, so a later
            // stop does not cancel the provider. It holds copies and needs no client.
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
        // Checked against the session's subject and this transaction's nonce before the tokens are
        // stored, so a grant that fails the check does not replace the current ones.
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
        // The flag is false this time, so a server that asks for a recent sign-in again yields an
        // error rather than another round through the browser.
        second.emplace(co_await sendVaultAttempt(scope, method, path, body, false, stop));
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and failure alike, so the transaction does not stay in the member, where
    // it would block later sign-ins with operationInProgress.
    if (self)
        finishVaultAuthTransaction(transaction);
    else
        transaction->invalidate();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*second);
}

} // namespace tw
