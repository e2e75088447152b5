#include "cloud/CloudAccountRecords.h"

#include "cloud/CloudError.h"

namespace tw {

size_t qHash(const CloudAccountIdentity& identity, size_t seed)
{
    return qHashMulti(seed, identity.issuer.toString(), identity.subject);
}

CloudCredentialScope CloudCredentialScope::of(const TarnwickAccountSession& session)
{
    return CloudCredentialScope{CloudAccountIdentity{session.issuer, session.subject}, session.deviceID};
}

size_t qHash(const CloudCredentialScope& scope, size_t seed)
{
    return qHashMulti(seed, scope.identity.issuer.toString(), scope.identity.subject, scope.deviceID);
}

bool isValidCloudIdentifier(const QString& text)
{
    if (text.isEmpty())
        return false;
    // Every accepted byte is ASCII, so the UTF-8 length of an accepted text
    // is its length in UTF-16 units; anything else is refused below.
    if (text.size() > 128)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
            || u == '.' || u == '_';
        if (!ok)
            return false;
    }
    return text != QLatin1StringView(".") && text != QLatin1StringView("..");
}

DeviceInstallation::DeviceInstallation(const QString& deviceID, const std::optional<QByteArray>& privateKey)
{
    if (!isValidCloudIdentifier(deviceID))
        throw CloudError::invalidRequest();
    if (privateKey) {
        auto key = Ed25519PrivateKey::fromRaw(*privateKey);
        if (!key)
            throw Ed25519KeyError();
        key_ = std::make_shared<const Ed25519PrivateKey>(std::move(*key));
    } else {
        key_ = std::make_shared<const Ed25519PrivateKey>(Ed25519PrivateKey::generate());
    }
    privateKey_ = key_->rawRepresentation();
    deviceID_ = deviceID;
}

QByteArray DeviceInstallation::publicKeyRepresentation() const
{
    return key_->publicKey();
}

QByteArray DeviceInstallation::sign(QByteArrayView message) const
{
    return key_->sign(message);
}

TarnwickAccountSession json::Codec<TarnwickAccountSession>::decode(const Json& j, const std::string& path)
{
    if (!j.is_object())
        throw DecodingError(path, "expected an object, found " + json::typeName(j));
    const auto member = [&](const char* key) -> const Json& {
        const auto it = j.find(key);
        if (it == j.end())
            throw DecodingError(json::joinPath(path, key), "missing");
        return *it;
    };
    TarnwickAccountSession session;
    const QString issuer = Codec<QString>::decode(member("issuer"), json::joinPath(path, "issuer"));
    session.issuer = QUrl(issuer, QUrl::StrictMode);
    // Issuers are compared by their text as written, and the URL folds the
    // letter case of a scheme or host: an issuer not stored in the URL's own
    // form (as this program writes it) names no issuer at all, so that the
    // restore refuses it instead of taking it for the configured one.
    if (session.issuer.toString() != issuer)
        session.issuer = QUrl();
    session.subject = Codec<QString>::decode(member("subject"), json::joinPath(path, "subject"));
    session.accountID = Codec<QString>::decode(member("accountID"), json::joinPath(path, "accountID"));
    session.deviceID = Codec<QString>::decode(member("deviceID"), json::joinPath(path, "deviceID"));
    return session;
}

Json json::Codec<TarnwickAccountSession>::encode(const TarnwickAccountSession& session)
{
    return Json{{"issuer", session.issuer.toString().toStdString()},
                {"subject", session.subject.toStdString()},
                {"accountID", session.accountID.toStdString()},
                {"deviceID", session.deviceID.toStdString()}};
}

} // namespace tw
