#pragma once

// What the direct console's web view lets through, and the relay that
// carries the controller's commands to it.
//
// The console page and noVNC are served by the program's own URL scheme
// from its compiled-in resources: tarnwick-console://resources/
// RemoteDesktopResources/... (the web engine's side is
// pve/views/PVEConsoleWebEngine). The page may navigate only inside that
// root (and to about:blank), and the only websocket it may be handed is the
// session's own console websocket.

#include "pve/PVEConsoleBridgeMessage.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

namespace tw {

inline constexpr char pveConsoleScheme[] = "tarnwick-console";

// tarnwick-console://resources/RemoteDesktopResources/
QUrl pveConsoleResourceRoot();
// The resource root with the relative path appended.
QUrl pveConsoleResourceURL(const QString& relativePath);
// The direct console page, ".../PVEConsole/console.html".
QUrl pveConsolePageURL();

// The compiled-in resource that a URL of the scheme names
// (":/RemoteDesktopResources/..."; "/qwebchannel.js" is Qt WebChannel's
// client script), or none for another scheme or host, user or port, a path
// outside the root, or a path with ".", ".." or empty steps (also when
// percent-encoded).
std::optional<QString> pveConsoleResourcePath(const QUrl& url);

// A websocket address in the one form in which two addresses are compared:
// parsed, then written fully percent-encoded. Texts that differ only in how
// they were encoded (upper- or lower-case escapes, an escaped unreserved
// character) give the same form; an unparsable text gives none.
std::optional<QString> pveConsoleComparableURL(const QString& text);
QString pveConsoleComparableURL(const QUrl& url);

struct PVENoVNCWebViewPolicy {
    QUrl resourceRoot;
    QUrl expectedWebSocketURL;
    bool allowInsecureTLS = false;

    friend bool operator==(const PVENoVNCWebViewPolicy&, const PVENoVNCWebViewPolicy&) = default;

    // about:blank, or a resource of the console scheme under the root.
    bool allowsNavigation(const QUrl& url) const;
    // wss without user, password or fragment, to the expected host, and
    // the expected address itself (compared in the comparable form).
    bool allowsWebSocket(const QUrl& url) const;
};

// The console's queue of commands on their way to the page: while no page
// is attached it keeps them in order; attaching delivers them and then
// every later command at once.
class PVENoVNCBridgeRelay {
public:
    using Handler = std::function<void(const PVEConsoleBridgeMessage&)>;

    void send(const PVEConsoleBridgeMessage& message);
    // Sets the handler and delivers what waited, in order.
    void attach(Handler handler);
    // Back to queuing, with an empty queue.
    void detach();

    bool isAttached() const { return static_cast<bool>(handler_); }
    const std::vector<PVEConsoleBridgeMessage>& pending() const { return pending_; }

private:
    Handler handler_;
    std::vector<PVEConsoleBridgeMessage> pending_;
};

} // namespace tw
