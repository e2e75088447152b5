/*
 * Turns an authorization code or a refresh token into CloudCredentials by posting a form to the
 * token endpoint. Both public calls only build their form; perform() sends it, notes the time of
 * the answer and has a worker run credentialsOf() on it. That function either returns a complete
 * set of credentials or throws, so a caller never sees a partly filled one. Errors come in three
 * kinds: sign in again, service unavailable, and an answer whose fields break the rules.
 */
#include "cloud/OIDCTokenClient.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Json.h"
#include "foundation/WorkerJob.h"

#include <cmath>

namespace tw {

namespace {

// Percent-encoding the value keeps it from breaking the form apart: the value "a&b=c" is sent as
// "a%26b%3Dc". The name goes in as it is, so pass only plain literals.
void addField(QByteArray& form, const char* name, const QString& value)
{
    if (!form.isEmpty())
        form += '&';
    form += name;
    form += '=';
    form += QUrl::toPercentEncoding(value);
}

// Counts UTF-8 bytes, not QString characters, so an "é" takes two of the 32768 allowed. An absent
// token and an empty one both fail.
bool tokenWithin(const std::optional<QString>& token)
{
    if (!token)
        return false;
    const qsizetype length = token->toUtf8().size();
    return length >= 1 && length <= DesktopOIDCTokenClient::tokenLimit;
}

// Gives none both for a missing member and for one that isn't a string. Where the two must be told
// apart, credentialsOf() asks contains() first.
std::optional<QString> stringMember(const Json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// The checks a token client makes of an ID token before handing it on.
bool idTokenPassesClientChecks(const QString& token, const CloudConfiguration& configuration, double now)
{
    const QStringList segments = token.split(QLatin1Char('.'));
    if (segments.size() != 3)
        return false;
    // Only the payload is decoded here; passing says nothing about the signature.
    const auto payload = decodeBase64URL(segments[1]);
    if (!payload)
        return false;
    Json claims;
    try {
        claims = json::parseStrict(*payload);
    } catch (const std::exception&) {
        return false;
    }
    if (!claims.is_object() || stringMember(claims, "iss") != configuration.issuerText())
        return false;
    const std::string client = configuration.clientID().toStdString();
    bool forClient = false;
    // The audience may be one string or a list, and one matching entry is enough. With any other
    // type forClient stays false and "azp" alone decides.
    if (const auto aud = claims.find("aud"); aud != claims.end()) {
        if (aud->is_string())
            forClient = aud->get<std::string>() == client;
        else if (aud->is_array())
            for (const Json& entry : *aud)
                forClient = forClient || (entry.is_string() && entry.get<std::string>() == client);
    }
    // A token whose audience names only others still passes when "azp" is this client.
    if (!forClient && stringMember(claims, "azp") != configuration.clientID())
        return false;
    const auto exp = claims.find("exp");
    const auto iat = claims.find("iat");
    // Expiry must lie strictly ahead and there is no allowance for clock drift. With now = 1000,
    // an "exp" of 1000 fails and 1001 passes, while an "iat" from 400 to 1600 passes.
    if (exp == claims.end() || !exp->is_number() || !(exp->get<double>() > now))
        return false;
    if (iat == claims.end() || !iat->is_number() || std::fabs(iat->get<double>() - now) > 600)
        return false;
    return true;
}

// The credentials of a token endpoint's answer read at `readAt`, under the
// rules of a public client; every refusal is a cloud error.
CloudCredentials credentialsOf(const QByteArray& answer, int statusCode, const CloudConfiguration& configuration,
                               const std::optional<QString>& previousRefresh, const QDateTime& readAt)
{
    Json body;
    // A parse failure is only noted here, because the status is judged first: an error page that
    // isn't JSON still has to end as identityUnavailable.
    bool readable = true;
    try {
        body = json::parseStrict(answer);
    } catch (const std::exception&) {
        readable = false;
    }
    if (statusCode != 200) {
        // Only a 4xx status with this code asks for a new sign-in. The same body under a 503
        // counts as an outage, so the user isn't signed out for it.
        if (statusCode >= 400 && statusCode <= 499 && readable && body.is_object() &&
            stringMember(body, "error") == QStringLiteral("invalid_grant"))
            throw CloudError::reauthenticationRequired();
        throw CloudError::identityUnavailable();
    }
    if (!readable || !body.is_object())
        throw CloudError::identityUnavailable();
    const auto idToken = stringMember(body, "id_token");
    // A missing ID token is fine and leaves the field empty. One that is present must be a string
    // and pass the checks, or the whole answer is refused.
    if (body.contains("id_token") &&
        (!idToken || !idTokenPassesClientChecks(*idToken, configuration,
                                                static_cast<double>(readAt.toMSecsSinceEpoch()) / 1000.0)))
        throw CloudError::identityUnavailable();

    const auto tokenType = stringMember(body, "token_type");
    if (!tokenType || tokenType->toLower() != QLatin1String("bearer"))
        throw CloudError::invalidIdentity();
    const auto accessToken = stringMember(body, "access_token");
    if (!tokenWithin(accessToken))
        throw CloudError::invalidIdentity();
    // The previous token stands in only when the member is absent. A "refresh_token" of null or a
    // number gives none and is refused below. At sign-in there is no previous token, so the answer
    // must bring one.
    const std::optional<QString> refreshToken = body.contains("refresh_token") ? stringMember(body, "refresh_token")
                                                                               : previousRefresh;
    if (!tokenWithin(refreshToken))
        throw CloudError::invalidIdentity();
    const auto expiresIn = body.find("expires_in");
    if (expiresIn == body.end() || !expiresIn->is_number() || !std::isfinite(expiresIn->get<double>()))
        throw CloudError::invalidIdentity();
    // Rounding down keeps the expiry from landing later than the service granted: 3599.9 becomes
    // 3599 seconds after readAt.
    const qint64 seconds = static_cast<qint64>(std::floor(expiresIn->get<double>()));

    CloudCredentials credentials;
    credentials.accessToken = *accessToken;
    credentials.refreshToken = *refreshToken;
    credentials.idToken = idToken;
    credentials.expiresAt = readAt.addSecs(seconds);
    return credentials;
}

} // namespace

DesktopOIDCTokenClient::DesktopOIDCTokenClient(std::shared_ptr<CloudHTTPTransport> transport, Clock now)
    : transport_(std::move(transport)), now_(std::move(now))
{
}

QCoro::Task<CloudCredentials> DesktopOIDCTokenClient::exchange(QString code,
                                                               std::shared_ptr<OIDCAuthTransaction> transaction,
                                                               QUrl tokenEndpoint, std::stop_token stop)
{
    QByteArray form;
    addField(form, "grant_type", QStringLiteral("authorization_code"));
    addField(form, "code", code);
    addField(form, "redirect_uri", transaction->configuration().callbackText());
    addField(form, "code_verifier", transaction->codeVerifier());
    addField(form, "client_id", transaction->configuration().clientID());
    // No previous refresh token is passed, which makes one mandatory in the answer.
    co_return co_await perform(std::move(tokenEndpoint), std::move(form), transaction->configuration(), std::nullopt,
                               std::move(stop));
}

QCoro::Task<CloudCredentials> DesktopOIDCTokenClient::refresh(CloudCredentials credentials,
                                                              CloudConfiguration configuration, QUrl tokenEndpoint,
                                                              std::stop_token stop)
{
    QByteArray form;
    addField(form, "grant_type", QStringLiteral("refresh_token"));
    addField(form, "refresh_token", credentials.refreshToken);
    addField(form, "client_id", configuration.clientID());
    // The token just used goes along as the fallback for an answer that doesn't replace it.
    co_return co_await perform(std::move(tokenEndpoint), std::move(form), std::move(configuration),
                               credentials.refreshToken, std::move(stop));
}

// Parameters are taken by value so that they live in the coroutine's frame across both
// suspensions.
QCoro::Task<CloudCredentials> DesktopOIDCTokenClient::perform(QUrl tokenEndpoint, QByteArray form,
                                                              CloudConfiguration configuration,
                                                              std::optional<QString> previousRefresh,
                                                              std::stop_token stop)
{
    // Last point at which a stop keeps the request from being sent at all.
    throwIfCancelled(stop);
    CloudHTTPRequest request;
    request.url = std::move(tokenEndpoint);
    request.method = "POST";
    request.body = std::move(form);
    request.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    request.setHeader("Accept", "application/json");

    CloudHTTPResponse response;
    try {
        // Not cancellable once sent: a stop drops the answer afterwards.
        response = co_await transport_->send(std::move(request), responseLimit);
    } catch (const CancellationError&) {
        // Must come before the catch-all, which would otherwise report a cancellation as an
        // unavailable service.
        throw;
    } catch (...) {
        throw CloudError::identityUnavailable();
    }
    // Read before the worker starts, so time spent waiting for it doesn't push the expiry later.
    const QDateTime readAt = now_();
    // Reading the answer (its JSON and the ID token's claims) runs on a
    // worker; the checks are the same, in the same order.
    auto read = [body = std::move(response.body), statusCode = response.statusCode,
                 configuration = std::move(configuration), previousRefresh = std::move(previousRefresh), readAt] {
        return credentialsOf(body, statusCode, configuration, previousRefresh, readAt);
    };
    CloudCredentials credentials = co_await runWorkerJob(std::move(read));
    throwIfCancelled(stop);
    co_return credentials;
}

} // namespace tw
