#include "foundation/SecretRedaction.h"

#include <QRegularExpression>

namespace tw {

namespace {

const QString redactedValue = QStringLiteral("[REDACTED]");

const QRegularExpression& privateKeyBlock()
{
    static const QRegularExpression pattern(
        QStringLiteral("-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\\s\\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----"));
    return pattern;
}

const QRegularExpression& bearerToken()
{
    static const QRegularExpression pattern(QStringLiteral("(Bearer\\s+)[A-Za-z0-9._~+/=-]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// The value of an Authorization header or assignment ("Authorization:
// Basic x", "authorization=x") after its scheme word (Basic, Digest, ...),
// or the whole value when it names no scheme.
const QRegularExpression& authorizationWithScheme()
{
    static const QRegularExpression pattern(
        QStringLiteral("(Authorization\\s*[:=]\\s*(?:Basic|Digest|Token|Bearer|Negotiate)\\s+)[^\\s,;\"']+"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& authorizationValue()
{
    static const QRegularExpression pattern(
        QStringLiteral("(Authorization\\s*[:=]\\s*)(?!(?:Basic|Digest|Token|Bearer|Negotiate)\\s)[^\\s,;\"']+"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// "scheme://user:password@": the user information of a URL.
const QRegularExpression& urlUserInfo()
{
    static const QRegularExpression pattern(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/\\s@:]+:[^/\\s@]*@"));
    return pattern;
}

const QRegularExpression& jsonMember()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\"(?:password|passwd|secret|api[_-]?key|access[_-]?token|authorization|ticket|token|cookie)\"\\s*:\\s*)"
                       "\"(?:[^\"\\\\]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// A credential name, possibly closing a quote of its own ('password': ...),
// and its separator.
#define TW_CREDENTIAL_NAME "(password|passwd|secret|api[_-]?key|access[_-]?token|ticket|token|cookie)(['\"]?\\s*[=:]\\s*)"

// name=value with a quoted value: the whole quoted text goes, blanks and
// separators inside it included; the quotes stay.
const QRegularExpression& namedQuotedValue()
{
    static const QRegularExpression pattern(
        QStringLiteral(TW_CREDENTIAL_NAME "([\"'])(?:\\\\.|(?!\\3)[^\\\\])*\\3"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& namedValue()
{
    static const QRegularExpression pattern(QStringLiteral(TW_CREDENTIAL_NAME "[^\\s,;\"']+"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

#undef TW_CREDENTIAL_NAME

const QRegularExpression& providerSecretKey()
{
    static const QRegularExpression pattern(QStringLiteral("\\bsk-[A-Za-z0-9_-]{12,}\\b"));
    return pattern;
}

} // namespace

QString redactSecretValues(const QString& text)
{
    QString result = text;
    result.replace(privateKeyBlock(), redactedValue);
    result.replace(bearerToken(), QStringLiteral("\\1") + redactedValue);
    result.replace(authorizationWithScheme(), QStringLiteral("\\1") + redactedValue);
    result.replace(authorizationValue(), QStringLiteral("\\1") + redactedValue);
    result.replace(urlUserInfo(), QStringLiteral("\\1") + redactedValue + QLatin1Char('@'));
    result.replace(jsonMember(), QStringLiteral("\\1\"") + redactedValue + QLatin1Char('"'));
    result.replace(namedQuotedValue(), QStringLiteral("\\1\\2\\3") + redactedValue + QStringLiteral("\\3"));
    result.replace(namedValue(), QStringLiteral("\\1\\2") + redactedValue);
    result.replace(providerSecretKey(), redactedValue);
    return result;
}

} // namespace tw
