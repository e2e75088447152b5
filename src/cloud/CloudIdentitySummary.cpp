/*
 * Turns the body of a user information answer into the display name of a signed-in session. The
 * body is parsed strictly and decoded first, then its "sub" must equal the session's subject, and
 * only after that is a name chosen. An unfit name is no error: the next candidate is tried, and
 * the account ID serves last. Both stream operators print the fixed description, so neither name
 * nor session reaches a log through them.
 */
#include "cloud/CloudIdentitySummary.h"

#include "cloud/CloudError.h"
#include "cloud/CloudText.h"
#include "foundation/Json.h"
#include "foundation/UnicodeText.h"

#include <QDebug>

#include <ostream>

namespace tw {

namespace {

struct Userinfo {
    QString sub;
    std::optional<QString> preferredUsername;
    std::optional<QString> name;
};

// A name member: absent or null is none, text is the text, anything else
// is a decoding failure.
std::optional<QString> optionalText(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw DecodingError(key, "expected a string");
    return QString::fromStdString(found->get<std::string>());
}

Userinfo decodeUserinfo(const QByteArray& body)
{
    // Strict: a second "sub" must not win the comparison with the token.
    const Json document = json::parseStrict(body);
    if (!document.is_object())
        throw DecodingError("", "expected an object");
    const auto sub = document.find("sub");
    if (sub == document.end() || !sub->is_string())
        throw DecodingError("sub", sub == document.end() ? "missing" : "expected a string");
    // Both name members are decoded before the caller compares "sub", so a number as "name" throws
    // even when "preferred_username" would have been used.
    return Userinfo{QString::fromStdString(sub->get<std::string>()), optionalText(document, "preferred_username"),
                    optionalText(document, "name")};
}

} // namespace

std::optional<QString> DesktopCloudIdentitySummary::usableName(const std::optional<QString>& name,
                                                              qsizetype maximumUTF8Count)
{
    if (!name || name->isEmpty())
        return std::nullopt;
    // The limit counts UTF-8 bytes, not QString units: 107 Chinese characters of three bytes each
    // make 321 and fail a limit of 320.
    if (utf8Length(*name) > maximumUTF8Count)
        return std::nullopt;
    // Trimming serves only as a test: a shorter result means white space at an end, and the name
    // is refused, not repaired.
    if (trimmedUnicodeWhiteSpaceView(*name).size() != name->size())
        return std::nullopt;
    if (containsControlOrFormat(*name))
        return std::nullopt;
    return name;
}

QString DesktopCloudIdentitySummary::fallbackDisplayName(const QString& accountID)
{
    // With a prefix length of 8, the account ID "0123456789" gives "账号 01234567".
    return cloudLocalized(TW_TEXT("账号 ")) + firstGraphemes(accountID, accountPrefixLength);
}

DesktopCloudIdentitySummary DesktopCloudIdentitySummary::fallback(const TarnwickAccountSession& session)
{
    return DesktopCloudIdentitySummary(fallbackDisplayName(session.accountID), true, session);
}

DesktopCloudIdentitySummary DesktopCloudIdentitySummary::fromUserinfo(const QByteArray& userinfo,
                                                                     const TarnwickAccountSession& session)
{
    const Userinfo decoded = decodeUserinfo(userinfo);
    // Compared before any name is read, so another subject's name is never shown for this session.
    if (decoded.sub != session.subject)
        throw CloudError::invalidIdentity();
    if (const auto name = usableName(decoded.preferredUsername, preferredUsernameLimit))
        return DesktopCloudIdentitySummary(*name, false, session);
    if (const auto name = usableName(decoded.name, nameLimit))
        return DesktopCloudIdentitySummary(*name, false, session);
    return fallback(session);
}

QString DesktopCloudIdentitySummary::description() const
{
    return QStringLiteral("DesktopCloudIdentitySummary(identity: <redacted>)");
}

QDebug operator<<(QDebug debug, const DesktopCloudIdentitySummary& summary)
{
    // Restores the caller's quoting and spacing settings on return.
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << summary.description();
    return debug;
}

std::ostream& operator<<(std::ostream& stream, const DesktopCloudIdentitySummary& summary)
{
    return stream << summary.description().toStdString();
}

} // namespace tw
