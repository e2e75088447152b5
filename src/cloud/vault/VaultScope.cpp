#include "cloud/VaultScope.h"

#include "cloud/CloudURLText.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

#include <optional>
#include <string>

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
    const std::string& issuerBytes = vaultwire::requireString(object, "issuer");
    const std::string& subjectBytes = vaultwire::requireString(object, "subject");
    const std::string& accountBytes = vaultwire::requireString(object, "accountID");
    const std::string& vaultBytes = vaultwire::requireString(object, "vaultID");
    // A list of records names one scope in each: the scope this thread
    // decoded last is the same scope again for the same four texts (the
    // checks depend on the texts alone), without parsing its issuer twice
    // more.
    struct Decoded {
        std::string issuer, subject, accountID, vaultID;
        VaultScope scope;
    };
    thread_local std::optional<Decoded> last;
    if (last && last->issuer == issuerBytes && last->subject == subjectBytes && last->accountID == accountBytes
        && last->vaultID == vaultBytes)
        return last->scope;
    const auto text = [](const std::string& bytes) {
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    const QString issuer = text(issuerBytes);
    // The issuer is read as a URL first: a text that is no URL at all is a
    // decoding failure, a URL that breaks the scope's rules invalidScope.
    if (issuer.isEmpty() || !QUrl(issuer, QUrl::StrictMode).isValid())
        throw DecodingError("issuer", "expected a URL");
    VaultScope scope = validated(issuer, text(subjectBytes), text(accountBytes), text(vaultBytes));
    last = Decoded{issuerBytes, subjectBytes, accountBytes, vaultBytes, scope};
    return scope;
}

} // namespace tw
