/*
 * Builds a sign-in attempt's authorization URL in the constructor and later checks the redirect
 * that answers it. One constructor draws the three secrets and hands them to the other, which
 * validates them, assembles the query and stores the URL. After construction just the two latches
 * change, and they are read and written under the lock. acceptCallback compares the redirect's
 * address with the configured callback URL, then its parameters with the stored state and issuer,
 * and returns the code.
 */
#include "cloud/OIDCAuthTransaction.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"

#include <QMutexLocker>

#include <map>

namespace tw {

namespace {

QString makeSecret()
{
    return base64URLEncode(secureRandomBytes(32));
}

QByteArray queryValue(const QString& value)
{
    // Standard query-component encoding: spaces as %20, the colon and
    // slashes of the redirect URI as they are.
    return QUrl::toPercentEncoding(value, ":/");
}

constexpr const char* kAllowedCallbackParameters[] = {"state", "code", "iss", "session_state",
                                                      "error", "error_description", "error_uri"};

bool allowedParameter(const QString& name)
{
    for (const char* allowed : kAllowedCallbackParameters) {
        if (name == QLatin1String(allowed))
            return true;
    }
    return false;
}

} // namespace

OIDCAuthTransaction::OIDCAuthTransaction(const CloudConfiguration& configuration, std::optional<int> maxAge)
    : OIDCAuthTransaction(configuration, makeSecret(), makeSecret(), makeSecret(), maxAge)
{
}

OIDCAuthTransaction::OIDCAuthTransaction(const CloudConfiguration& configuration, const QString& codeVerifier,
                                         const QString& state, const QString& nonce, std::optional<int> maxAge)
    : codeVerifier_(codeVerifier), nonce_(nonce), configuration_(configuration), state_(state)
{
    // Counted in bytes. The alphabet checked next is plain ASCII, so a verifier that passes both
    // tests has as many characters as bytes.
    const qsizetype verifierLength = codeVerifier.toUtf8().size();
    if (verifierLength < 43 || verifierLength > 128)
        throw CloudError::invalidConfiguration();
    const QString alphabet = QString::fromLatin1(unreservedCharacters);
    for (const QChar c : codeVerifier) {
        if (!alphabet.contains(c))
            throw CloudError::invalidConfiguration();
    }
    if (state.isEmpty() || nonce.isEmpty())
        throw CloudError::invalidConfiguration();
    if (maxAge && (*maxAge < 0 || *maxAge > 300))
        throw CloudError::invalidConfiguration();

    QByteArray query;
    // Values are encoded one by one before they are joined, so a separator inside a value cannot
    // split the query: "a&b" goes in as "a%26b".
    const auto add = [&query](const char* name, const QString& value) {
        if (!query.isEmpty())
            query += '&';
        query += name;
        query += '=';
        query += queryValue(value);
    };
    add("response_type", QStringLiteral("code"));
    add("client_id", configuration.clientID());
    add("redirect_uri", configuration.callbackText());
    add("scope", QString::fromLatin1(requestedScopes));
    add("state", state);
    add("nonce", nonce);
    add("code_challenge", pkceS256Challenge(codeVerifier));
    add("code_challenge_method", QStringLiteral("S256"));
    // Zero is a real value and is sent as max_age=0; an absent one leaves the parameter out.
    if (maxAge)
        add("max_age", QString::number(*maxAge));
    QUrl url = configuration.authorizationEndpoint();
    // setQuery replaces a query instead of extending it. In strict mode malformed text makes the
    // URL invalid, which the next check turns into an exception.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid())
        throw CloudError::invalidConfiguration();
    authorizationURL_ = url;
}

QString OIDCAuthTransaction::acceptCallback(const QUrl& callback)
{
    // Held until the call returns or throws, so when two threads offer a redirect, one passes the
    // latch and the other gets callbackConsumed.
    QMutexLocker locker(&lock_);
    if (consumed_)
        throw CloudError::callbackConsumed();
    // Set ahead of the checks, so a redirect refused below still spends the attempt. Setting it
    // later would allow repeated tries.
    consumed_ = true;

    const QUrl& expected = configuration_.callbackURL();
    if (!callback.isValid() || !expected.isValid())
        throw CloudError::invalidCallback();
    if (callback.scheme() != expected.scheme() || callback.host() != expected.host() ||
        callback.port() != expected.port() || callback.path(QUrl::FullyEncoded) != expected.path(QUrl::FullyEncoded))
        throw CloudError::invalidCallback();
    if (!callback.userName().isEmpty() || !callback.password().isEmpty() || callback.hasFragment())
        throw CloudError::invalidCallback();

    std::map<QString, QString> items;
    // Split while still encoded and decode the parts afterwards, so that encoded separators stay
    // data: "code=a%3Db" gives the name "code" and the value "a=b".
    const QString query = callback.query(QUrl::FullyEncoded);
    if (!query.isEmpty()) {
        for (const QString& item : query.split(QLatin1Char('&'))) {
            const qsizetype equals = item.indexOf(QLatin1Char('='));
            // An item needs an equals sign, so the empty item in "a=1&&b=2" is refused too.
            if (equals < 0)
                throw CloudError::invalidCallback();
            const QString name = QUrl::fromPercentEncoding(item.left(equals).toUtf8());
            const QString value = QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
            if (!allowedParameter(name) || items.count(name) > 0)
                throw CloudError::invalidCallback();
            items.emplace(name, value);
        }
    }
    const auto find = [&items](const char* name) -> std::optional<QString> {
        const auto found = items.find(QLatin1String(name));
        if (found == items.end())
            return std::nullopt;
        return found->second;
    };
    // A missing state gives no value, which is unequal to the stored text and so refused here as
    // well.
    if (find("state") != state_)
        throw CloudError::invalidCallback();
    if (const auto issuer = find("iss"); issuer && *issuer != configuration_.issuerText())
        throw CloudError::invalidCallback();
    // Tested after the state, so a denial is reported just for a redirect that carries this
    // attempt's state.
    if (find("error")) {
        if (find("code"))
            throw CloudError::invalidCallback();
        throw CloudError::authorizationDenied();
    }
    const auto code = find("code");
    if (!code || code->isEmpty() || code->toUtf8().size() > 4096)
        throw CloudError::invalidCallback();
    accepted_ = true;
    return *code;
}

void OIDCAuthTransaction::invalidate()
{
    // accepted_ stays as it is: an attempt that already yielded its code still reports so.
    QMutexLocker locker(&lock_);
    consumed_ = true;
}

bool OIDCAuthTransaction::accepted() const
{
    QMutexLocker locker(&lock_);
    return accepted_;
}

} // namespace tw
