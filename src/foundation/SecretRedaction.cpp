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

const QRegularExpression& jsonMember()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\"(?:password|passwd|secret|api[_-]?key|access[_-]?token|authorization|ticket|token)\"\\s*:\\s*)"
                       "\"(?:[^\"\\\\]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& namedValue()
{
    static const QRegularExpression pattern(
        QStringLiteral("(password|passwd|secret|api[_-]?key|access[_-]?token|ticket|token)(\\s*[=:]\\s*)[^\\s,;\"']+"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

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
    result.replace(jsonMember(), QStringLiteral("\\1\"") + redactedValue + QLatin1Char('"'));
    result.replace(namedValue(), QStringLiteral("\\1\\2") + redactedValue);
    result.replace(providerSecretKey(), redactedValue);
    return result;
}

} // namespace tw
