#include "inventory/ServerEndpoint.h"

#include "inventory/UrlComponents.h"

namespace tw {

namespace {

// A host text of ASCII letters, digits and "-._~" alone: read as a URL
// authority it is its own host, with no port and nothing to decode.
bool isPlainHostName(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-'
              || u == u'.' || u == u'_' || u == u'~'))
            return false;
    }
    return true;
}

} // namespace

ServerEndpoint parseServerEndpoint(const QString& text, qint64 defaultPort)
{
    const QString trimmed = text.trimmed();
    // Most saved hosts are plain names or addresses (listings ask for
    // every server's endpoint).
    if (isPlainHostName(trimmed))
        return ServerEndpoint{trimmed, defaultPort};
    const QString candidate = trimmed.contains(QStringLiteral("://")) ? trimmed : QStringLiteral("tarnwick://") + trimmed;
    const auto url = parseUrlComponents(candidate);
    if (!url || !url->host || url->host->isEmpty())
        return ServerEndpoint{trimmed, defaultPort};
    return ServerEndpoint{*url->host, url->port.value_or(defaultPort)};
}

} // namespace tw
