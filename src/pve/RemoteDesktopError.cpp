#include "pve/RemoteDesktopError.h"

#include <QRegularExpression>

namespace tw {

namespace {

const QRegularExpression& secretParameterPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"((vncticket|PVEAuthCookie|ticket|password|cookie|secret)=([^\s&]+))"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& urlPasswordPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(://[^\s/@:]+:[^\s/@]+@)"));
    return pattern;
}

} // namespace

RemoteDesktopError::RemoteDesktopError(Code code, const QString& message,
                                       const std::optional<QString>& recoverySuggestion,
                                       const std::optional<QUrl>& endpoint)
    : code_(code), message_(redact(message))
{
    if (recoverySuggestion)
        recoverySuggestion_ = redact(*recoverySuggestion);
    if (endpoint)
        endpoint_ = sanitizedEndpoint(*endpoint);
}

QString RemoteDesktopError::summary() const
{
    QString text = message_;
    if (recoverySuggestion_ && !recoverySuggestion_->isEmpty())
        text += u' ' + *recoverySuggestion_;
    if (endpoint_)
        text += u' ' + endpoint_->toString(QUrl::FullyEncoded);
    return text;
}

QString RemoteDesktopError::debugDescription() const
{
    return QStringLiteral("RemoteDesktopError(%1): %2").arg(rawValue(code_), summary());
}

std::optional<QUrl> RemoteDesktopError::sanitizedEndpoint(const QUrl& url)
{
    if (!url.isValid())
        return std::nullopt;
    QUrl rebuilt;
    rebuilt.setScheme(url.scheme());
    rebuilt.setHost(url.host(QUrl::FullyEncoded), QUrl::StrictMode);
    rebuilt.setPort(url.port());
    rebuilt.setPath(url.path(QUrl::FullyEncoded), QUrl::StrictMode);
    if (!rebuilt.isValid() || rebuilt.isEmpty())
        return std::nullopt;
    return rebuilt;
}

QString RemoteDesktopError::redact(const QString& text)
{
    QString out = text;
    out.replace(secretParameterPattern(), QStringLiteral("\\1=<redacted>"));
    out.replace(urlPasswordPattern(), QStringLiteral("://<redacted>@"));
    return out;
}

QString rawValue(RemoteDesktopError::Code code)
{
    return json::enumText(json::Codec<RemoteDesktopError::Code>::cases, code);
}

std::optional<RemoteDesktopError::Code> remoteDesktopErrorCode(QStringView rawValue)
{
    return json::enumFromText(json::Codec<RemoteDesktopError::Code>::cases, rawValue);
}

} // namespace tw
