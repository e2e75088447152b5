#include "cloud/VaultScope.h"

#include "cloud/CloudURLText.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

namespace tw {

namespace {

bool isRefusedSubjectScalar(char32_t scalar)
{
    return scalar == 0 || (scalar >= 0x0a && scalar <= 0x0d) || scalar == 0x85 || scalar == 0x2028
        || scalar == 0x2029;
}

bool acceptableSubject(const QString& subject)
{
    const qsizetype bytes = subject.toUtf8().size();
    if (bytes < 1 || bytes > 128)
        return false;
    // A line break or NUL always stands alone as a character (they break
    // every grapheme cluster), so checking each scalar is checking the
    // first scalar of each character.
    for (const char32_t scalar : subject.toUcs4())
        if (isRefusedSubjectScalar(scalar))
            return false;
    return true;
}

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

VaultScope VaultScope::validated(const QString& issuerText, const QString& subject, const QString& accountID,
                                 const QString& vaultID)
{
    if (writtenURLScheme(issuerText) != QLatin1String("https"))
        throw VaultError::invalidScope();
    const auto url = splitAbsoluteURL(issuerText);
    if (!url || url->host().isEmpty() || hasURLUserPasswordQueryOrFragment(*url, issuerText))
        throw VaultError::invalidScope();
    if (issuerText.toUtf8().size() > 512)
        throw VaultError::invalidScope();
    if (!acceptableSubject(subject))
        throw VaultError::invalidScope();
    if (!vaultwire::isUUIDText(accountID) || !vaultwire::isUUIDText(vaultID))
        throw VaultError::invalidScope();
    return VaultScope{*url, subject, accountID.toLower(), vaultID.toLower(), issuerText};
}

VaultScope VaultScope::validated(const QUrl& issuer, const QString& subject, const QString& accountID,
                                 const QString& vaultID)
{
    VaultScope scope = validated(issuer.toString(QUrl::FullyEncoded), subject, accountID, vaultID);
    scope.issuer = issuer;
    return scope;
}

sjson::Value VaultScope::jsonValue() const
{
    return sjson::Value::object({
        {"issuer", sjson::Value::string(utf8(absoluteIssuerText()))},
        {"subject", sjson::Value::string(utf8(subject))},
        {"accountID", sjson::Value::string(utf8(accountID))},
        {"vaultID", sjson::Value::string(utf8(vaultID))},
    });
}

VaultScope VaultScope::decodeJSON(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "scope");
    rejectUnknownKeys(value, {"issuer", "subject", "accountID", "vaultID"});
    const QString issuer = vaultwire::requireText(object, "issuer");
    const QString subject = vaultwire::requireText(object, "subject");
    const QString accountID = vaultwire::requireText(object, "accountID");
    const QString vaultID = vaultwire::requireText(object, "vaultID");
    // The issuer is read as a URL first: a text that is no URL at all is a
    // decoding failure, a URL that breaks the scope's rules invalidScope.
    if (issuer.isEmpty() || !QUrl(issuer, QUrl::StrictMode).isValid())
        throw DecodingError("issuer", "expected a URL");
    return validated(issuer, subject, accountID, vaultID);
}

} // namespace tw
