/*
 * Performs sign-in, token refresh and browser logout against an OpenID Connect provider. Each
 * operation is a free coroutine holding the shared State, so it can finish after the provider
 * object is gone. A sign-in goes from metadata through the browser's redirect and the code
 * exchange to token validation before a grant is returned. cancel() and logout raise the epoch,
 * and operations that started under an older one end with a cancellation at their next check.
 */
#include "cloud/DesktopOIDCIdentityProvider.h"

#include "cloud/CloudError.h"
#include "foundation/Error.h"

#include <QObject>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <exception>
#include <stop_token>

namespace tw {

struct DesktopOIDCIdentityProvider::State {
    CloudConfiguration configuration;
    std::shared_ptr<DesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopOIDCTokenExchanging> tokens;
    std::shared_ptr<OIDCJWTValidator> validator;
    std::chrono::milliseconds logoutRedirectLimit;
    // The running sign-in, and its attempt.
    std::optional<QUuid> flight;
    // Set together with the flight, so that cancel() can invalidate the transaction while the
    // sign-in waits.
    std::shared_ptr<OIDCAuthTransaction> activeTransaction;
    // Only ever raised. An operation remembers the value it started with and compares it after its
    // waits.
    std::uint64_t epoch = 0;

    // Refuses a caller whose configuration differs from the one this provider was built with,
    // since its tokens would belong to another client, audience or service.
    void requireConfiguration(const CloudConfiguration& given) const
    {
        // The document base is the validator's business and is not compared.
        if (given.issuer().toString(QUrl::FullyEncoded) != configuration.issuer().toString(QUrl::FullyEncoded) ||
            given.apiURL() != configuration.apiURL() ||
            given.authorizationEndpoint() != configuration.authorizationEndpoint() ||
            given.clientID() != configuration.clientID() || given.audience() != configuration.audience() ||
            given.callbackURL() != configuration.callbackURL())
            throw CloudError::invalidConfiguration();
    }

    // A cancel() or logout since the operation started ends it here.
    void checkEpoch(std::uint64_t started) const
    {
        if (epoch != started)
            throw CancellationError();
    }

    void finishFlight(const QUuid& id)
    {
        // The comparison keeps an attempt that ends late from clearing a newer one.
        if (flight == id) {
            flight.reset();
            activeTransaction.reset();
        }
    }

    void cancel()
    {
        // Raised before the browser is told, so a coroutine woken by the browser's cancellation
        // already sees the new epoch.
        ++epoch;
        if (const auto transaction = std::exchange(activeTransaction, {}))
            transaction->invalidate();
        browser->cancel();
    }
};

namespace {

using State = DesktopOIDCIdentityProvider::State;

QDateTime earlier(const QDateTime& a, const QDateTime& b)
{
    return std::min(a, b);
}

// One sign-in at a time: the flight is claimed before the first wait, so a second call meanwhile
// is refused. Every exit after the claim releases it.
QCoro::Task<VerifiedOIDCGrant> runAuthorize(std::shared_ptr<State> state,
                                            std::shared_ptr<OIDCAuthTransaction> transaction)
{
    if (!transaction)
        throw CloudError::invalidRequest();
    state->requireConfiguration(transaction->configuration());
    if (state->flight)
        throw CloudError::operationInProgress();
    const QUuid id = QUuid::createUuid();
    const std::uint64_t started = state->epoch;
    state->flight = id;
    state->activeTransaction = transaction;

    // Kept so that one cleanup below serves every failure, whichever step threw.
    std::exception_ptr failure;
    try {
        const OIDCMetadata metadata = co_await state->validator->metadata();
        state->checkEpoch(started);
        // Named: GCC 12 destroys a temporary of the co_await expression twice.
        OIDCRedirectMatch match{transaction->state(), state->configuration.issuerText()};
        const QUrl callback = co_await state->browser->authorize(transaction->authorizationURL(),
                                                                 state->configuration.callbackURL(), std::move(match));
        state->checkEpoch(started);
        // The transaction checks the redirect and yields the code; the code is exchanged only if
        // no cancel came in between.
        const QString code = transaction->acceptCallback(callback);
        const CloudCredentials credentials =
            co_await state->tokens->exchange(code, transaction, metadata.tokenEndpoint);
        state->checkEpoch(started);
        // A sign-in binds the ID token to the transaction's nonce and expects no particular
        // subject, because the account is not known yet.
        const OIDCValidatedIdentity identity = co_await state->validator->validate(
            credentials.idToken, credentials.accessToken, transaction->nonce(), std::nullopt);
        state->checkEpoch(started);
        VerifiedOIDCGrant grant;
        grant.identity = CloudAccountIdentity{state->configuration.issuer(), identity.subject};
        grant.clientID = state->configuration.clientID();
        grant.audience = state->configuration.audience();
        grant.nonce = transaction->nonce();
        grant.credentials = credentials;
        // The grant lasts no longer than either lifetime: with credentials valid until 12:00 and
        // an identity until 11:30, it expires at 11:30.
        grant.credentials.expiresAt = earlier(credentials.expiresAt, identity.expiresAt);
        state->finishFlight(id);
        co_return grant;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only after a failure. The transaction is invalidated so its state, nonce and code
    // cannot serve another attempt.
    transaction->invalidate();
    state->finishFlight(id);
    rethrowNormalizedCloudError(failure);
}

// Renews credentials without claiming a flight, so isSigningIn() stays false meanwhile. A cancel
// during the token request or the validation discards the renewed credentials.
QCoro::Task<VerifiedOIDCGrant> runRefresh(std::shared_ptr<State> state, CloudCredentials credentials,
                                          TarnwickAccountSession session, CloudConfiguration configuration)
{
    state->requireConfiguration(configuration);
    // Checked before any request, so a session of another issuer never has its refresh token sent.
    if (session.issuer != state->configuration.issuer())
        throw CloudError::invalidIdentity();
    const std::uint64_t started = state->epoch;
    const OIDCMetadata metadata = co_await state->validator->metadata();
    const CloudCredentials renewed =
        co_await state->tokens->refresh(credentials, configuration, metadata.tokenEndpoint);
    state->checkEpoch(started);
    // The reverse of a sign-in: no nonce is expected, but the subject must be the one already
    // signed in, so a refresh cannot switch accounts.
    const OIDCValidatedIdentity identity =
        co_await state->validator->validate(renewed.idToken, renewed.accessToken, std::nullopt, session.subject);
    state->checkEpoch(started);
    VerifiedOIDCGrant grant;
    grant.identity = CloudAccountIdentity{state->configuration.issuer(), identity.subject};
    grant.clientID = state->configuration.clientID();
    grant.audience = state->configuration.audience();
    grant.credentials = renewed;
    // The token answer may leave out a new refresh token; the old one is then carried over, or the
    // next refresh would have none to send.
    if (grant.credentials.refreshToken.isEmpty())
        grant.credentials.refreshToken = credentials.refreshToken;
    grant.credentials.expiresAt = earlier(renewed.expiresAt, identity.expiresAt);
    co_return grant;
}

// The logout page's URL: the end-session endpoint with its query replaced.
// The page is opened by the desktop's browser, another program: its URL is
// on that program's command line and in the browser's history, so the ID
// token never goes into it (no "id_token_hint"); the client and the
// registered return address identify the logout instead.
QUrl logoutURL(const QUrl& endSession, const CloudConfiguration& configuration, const QString& logoutState)
{
    const QList<std::pair<QString, QString>> items{
        {QStringLiteral("client_id"), configuration.clientID()},
        {QStringLiteral("post_logout_redirect_uri"), configuration.callbackURL().toString(QUrl::FullyEncoded)},
        {QStringLiteral("state"), logoutState},
    };
    QByteArray query;
    for (const auto& [name, value] : items) {
        if (!query.isEmpty())
            query += '&';
        query += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    QUrl url = endSession;
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

// Whether the browser came back to the callback URL with exactly the
// logout's state and nothing else.
bool isLogoutReturn(const QUrl& returned, const QUrl& callback, const QString& logoutState)
{
    if (!returned.isValid() || !callback.isValid())
        return false;
    // The port counts as well, since it is what tells this listener's address from others on the
    // loopback host.
    if (returned.scheme() != callback.scheme() || returned.host(QUrl::FullyEncoded) != callback.host(QUrl::FullyEncoded) ||
        returned.port() != callback.port() || returned.path(QUrl::FullyEncoded) != callback.path(QUrl::FullyEncoded))
        return false;
    if (returned.hasFragment() || returned.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) ||
        !returned.userName().isEmpty() || !returned.password().isEmpty())
        return false;
    if (!returned.hasQuery())
        return false;
    const QString query = returned.query(QUrl::FullyEncoded);
    // Just one pair is accepted: state=abc can pass, state=abc&x=1 cannot.
    if (query.contains(QLatin1Char('&')))
        return false;
    // Split at the first equals sign, so state=a=b yields the value a=b, which is then compared
    // whole.
    const qsizetype equals = query.indexOf(QLatin1Char('='));
    if (equals < 0)
        return false;
    const QString name = QUrl::fromPercentEncoding(query.left(equals).toUtf8());
    const QString value = QUrl::fromPercentEncoding(query.mid(equals + 1).toUtf8());
    return name == QLatin1String("state") && value == logoutState;
}

// Ends a running sign-in, then opens the provider's logout page and waits for its return. The
// session and the credentials only decide whether there is anything to log out; neither is sent.
QCoro::Task<void> runLogout(std::shared_ptr<State> state, std::optional<TarnwickAccountSession> session,
                            std::optional<CloudCredentials> credentials, CloudConfiguration configuration)
{
    state->requireConfiguration(configuration);
    // Must come before the epoch is read below. If the epoch goes from 4 to 5 here, the logout
    // starts at 5; had it remembered 4, its own cancel would end it at the first check.
    state->cancel();
    if (!session && !credentials)
        co_return;
    const std::uint64_t started = state->epoch;
    const OIDCMetadata metadata = co_await state->validator->metadata();
    state->checkEpoch(started);
    // The endpoint is optional in the metadata; without it the provider's logout cannot be done
    // from here.
    if (!metadata.endSessionEndpoint)
        throw CloudError::identityUnavailable();
    const QString logoutState = DesktopOIDCIdentityProvider::makeLogoutState();
    const QUrl url = logoutURL(*metadata.endSessionEndpoint, state->configuration, logoutState);

    // The page's redirect is awaited within the limit; the timer belongs to
    // this call and stops with it.
    std::stop_source deadline;
    // Tells the limit apart from a cancel() by the user, since both reach the browser's caller as
    // a cancellation.
    bool timedOut = false;
    // Declared after the two variables its handler refers to, so it is destroyed before them.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&deadline, &timedOut] {
        timedOut = true;
        deadline.request_stop();
    });
    timer.start(state->logoutRedirectLimit);
    QUrl returned;
    try {
        OIDCRedirectMatch match{logoutState, state->configuration.issuerText()};
        returned = co_await state->browser->authorize(url, state->configuration.callbackURL(), std::move(match),
                                                      deadline.get_token());
    } catch (...) {
        timer.stop();
        // A passed limit is reported as an unavailable service; any other failure, a cancellation
        // included, goes on as it is.
        if (timedOut)
            throw CloudError::identityUnavailable();
        throw;
    }
    timer.stop();
    state->checkEpoch(started);
    // The redirect is checked again in full here, independently of the match given to the browser.
    if (!isLogoutReturn(returned, state->configuration.callbackURL(), logoutState))
        throw CloudError::invalidCallback();
}

} // namespace

// The configuration is copied into both the state and the validator. The last initializers start
// with no flight, no transaction and epoch 0, and must follow the order of State's fields.
DesktopOIDCIdentityProvider::DesktopOIDCIdentityProvider(CloudConfiguration configuration,
                                                         std::shared_ptr<DesktopOIDCBrowser> browser,
                                                         std::shared_ptr<DesktopOIDCTokenExchanging> tokenClient,
                                                         std::shared_ptr<CloudHTTPTransport> transport,
                                                         OIDCJWTValidator::Clock now,
                                                         std::optional<QUrl> trustedEndpointOrigin,
                                                         std::chrono::milliseconds logoutRedirectLimit)
    : state_(std::make_shared<State>(State{
          configuration, std::move(browser), std::move(tokenClient),
          std::make_shared<OIDCJWTValidator>(configuration, std::move(transport), std::move(now),
                                             std::move(trustedEndpointOrigin)),
          logoutRedirectLimit, std::nullopt, nullptr, 0}))
{
}

// Cancels nothing: an operation under way keeps its own reference to the state.
DesktopOIDCIdentityProvider::~DesktopOIDCIdentityProvider() = default;

QCoro::Task<VerifiedOIDCGrant> DesktopOIDCIdentityProvider::authorize(std::shared_ptr<OIDCAuthTransaction> transaction)
{
    // The state is passed by value, so the coroutine's frame owns a reference and never uses this
    // object.
    return runAuthorize(state_, std::move(transaction));
}

QCoro::Task<VerifiedOIDCGrant> DesktopOIDCIdentityProvider::refresh(CloudCredentials credentials,
                                                                    TarnwickAccountSession session,
                                                                    CloudConfiguration configuration)
{
    return runRefresh(state_, std::move(credentials), std::move(session), std::move(configuration));
}

QCoro::Task<void> DesktopOIDCIdentityProvider::logout(std::optional<TarnwickAccountSession> session,
                                                      std::optional<CloudCredentials> credentials,
                                                      CloudConfiguration configuration)
{
    return runLogout(state_, std::move(session), std::move(credentials), std::move(configuration));
}

void DesktopOIDCIdentityProvider::cancel()
{
    state_->cancel();
}

const CloudConfiguration& DesktopOIDCIdentityProvider::configuration() const
{
    return state_->configuration;
}

bool DesktopOIDCIdentityProvider::isSigningIn() const
{
    // True for a sign-in only; a refresh or a logout does not set the flight.
    return state_->flight.has_value();
}

std::uint64_t DesktopOIDCIdentityProvider::epoch() const
{
    return state_->epoch;
}

OIDCJWTValidator& DesktopOIDCIdentityProvider::validator()
{
    return *state_->validator;
}

QString DesktopOIDCIdentityProvider::makeLogoutState()
{
    // Two random UUIDs of 36 characters each, hyphens included, give a fresh 72-character state
    // that needs no percent-encoding.
    return QUuid::createUuid().toString(QUuid::WithoutBraces) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace tw
