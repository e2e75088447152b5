/*
 * Judges from a URL's parts what the console's web view may load and which websocket it may open,
 * and holds commands back until a page can take them. Navigation goes through
 * pveConsoleResourcePath, which maps a URL to a compiled-in file or to nothing, while websocket
 * addresses are compared in one encoded form. The relay has a handler and a queue: send calls the
 * handler when one is set and queues otherwise, and attach empties the queue into the new handler.
 */
#include "pve/PVENoVNCWebViewPolicy.h"

namespace tw {

namespace {

const QString resourceHost = QStringLiteral("resources");
const QString rootPath = QStringLiteral("/RemoteDesktopResources/");
const QString webChannelScriptPath = QStringLiteral("/qwebchannel.js");

} // namespace

QUrl pveConsoleResourceRoot()
{
    QUrl url;
    url.setScheme(QLatin1String(pveConsoleScheme));
    url.setHost(resourceHost);
    url.setPath(rootPath);
    return url;
}

QUrl pveConsoleResourceURL(const QString& relativePath)
{
    QUrl url = pveConsoleResourceRoot();
    url.setPath(rootPath + relativePath);
    return url;
}

QUrl pveConsolePageURL()
{
    return pveConsoleResourceURL(QStringLiteral("PVEConsole/console.html"));
}

std::optional<QString> pveConsoleResourcePath(const QUrl& url)
{
    if (!url.isValid() || url.scheme().toLower() != QLatin1String(pveConsoleScheme)
        || url.host() != resourceHost || !url.userInfo().isEmpty() || url.port() != -1)
        return std::nullopt;
    // Decoded, so that an escaped dot is judged like a dot.
    const QString path = url.path(QUrl::FullyDecoded);
    // The script lies outside the root, so it has to be matched before the prefix test below turns
    // it away.
    if (path == webChannelScriptPath)
        return QStringLiteral(":/qtwebchannel/qwebchannel.js");
    if (!path.startsWith(rootPath) || path.size() == rootPath.size())
        return std::nullopt;
    // split keeps empty parts, so a doubled or trailing slash yields an empty step: "PVEConsole/"
    // becomes "PVEConsole" and "", and gives no resource.
    const QStringList steps = path.mid(rootPath.size()).split(u'/');
    for (const QString& step : steps) {
        if (step.isEmpty() || step == QLatin1String(".") || step == QLatin1String("..") || step.contains(u'\\'))
            return std::nullopt;
    }
    return u':' + path;
}

std::optional<QString> pveConsoleComparableURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || text.trimmed() != text || text.isEmpty())
        return std::nullopt;
    return pveConsoleComparableURL(url);
}

QString pveConsoleComparableURL(const QUrl& url)
{
    return QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
}

bool PVENoVNCWebViewPolicy::allowsNavigation(const QUrl& url) const
{
    if (url.scheme().toLower() == QLatin1String("about"))
        return url.toString() == QLatin1String("about:blank");
    if (!pveConsoleResourcePath(url))
        return false;
    // Inside the root the policy was given (the whole resource folder).
    const QString root = resourceRoot.path(QUrl::FullyDecoded);
    // The added slash makes the root match whole steps only: a root ending in "/A" does not cover
    // "/AB/x".
    return url.scheme().toLower() == resourceRoot.scheme().toLower() && url.host() == resourceRoot.host()
        && url.path(QUrl::FullyDecoded).startsWith(root.endsWith(u'/') ? root : root + u'/');
}

bool PVENoVNCWebViewPolicy::allowsWebSocket(const QUrl& url) const
{
    if (url.scheme().toLower() != QLatin1String("wss"))
        return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment())
        return false;
    if (url.host().isEmpty())
        return false;
    if (url.host().compare(expectedWebSocketURL.host(), Qt::CaseInsensitive) != 0)
        return false;
    // The whole encoded address has to match, so a different port, path or query is refused even
    // on the expected host.
    return pveConsoleComparableURL(url) == pveConsoleComparableURL(expectedWebSocketURL);
}

void PVENoVNCBridgeRelay::send(const PVEConsoleBridgeMessage& message)
{
    if (handler_)
        handler_(message);
    else
        pending_.push_back(message);
}

void PVENoVNCBridgeRelay::attach(Handler handler)
{
    handler_ = std::move(handler);
    // Taken out before the loop, so a handler that calls send or detach does not change the vector
    // being walked.
    auto waiting = std::exchange(pending_, {});
    for (const PVEConsoleBridgeMessage& message : waiting) {
        // A handler may detach during delivery; the messages still waiting are then dropped.
        if (!handler_)
            break;
        handler_(message);
    }
}

void PVENoVNCBridgeRelay::detach()
{
    handler_ = nullptr;
    pending_.clear();
}

} // namespace tw
