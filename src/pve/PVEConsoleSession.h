#pragma once

// What a console needs from a signed-in Proxmox client:
// - PVEWebConsoleSession: the server's own console page (noVNC for a virtual
//   machine, xterm.js for a container) with the session cookie, for an
//   embedded web view;
// - PVEDirectConsoleSession: a guest's VNC websocket with its one-time
//   ticket, for the program's own VNC client. It expires shortly after issue.
// Both carry the host that may answer TLS challenges and whether the
// certificate pin decides them. They hold sign-in secrets: never logged.

#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/Logging.h"

#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace tw {

struct PVEWebConsoleSession {
    QUuid id;
    // The console page: the server's base address, path "/", the console query.
    QUrl url;
    // The session cookie's value without its name; never empty.
    QString cookieValue;
    std::optional<QString> csrfToken;
    // Only this host (letter case ignored) may answer TLS challenges.
    QString expectedHost;
    bool allowInsecureTLS = false;
    // A virtual machine's graphical page, else a container's text console.
    bool isGraphical = false;

    friend bool operator==(const PVEWebConsoleSession&, const PVEWebConsoleSession&) = default;
};

struct PVEDirectConsoleSession {
    static constexpr double lifetimeSeconds = 40;

    QUuid id;
    // wss://host:port/api2/json/nodes/<node>/qemu/<vmid>/vncwebsocket?port=..&vncticket=..
    QUrl webSocketURL;
    // The same address without its query: the only form shown or logged.
    QUrl redactedWebSocketURL;
    QString rfbPassword;
    QString cookieValue;
    QString expectedHost;
    bool allowInsecureTLS = false;
    QString node;
    qint64 vmid = 0;
    Date issuedAt;
    Date expiresAt;

    friend bool operator==(const PVEDirectConsoleSession&, const PVEDirectConsoleSession&) = default;
};

class PVEDirectConsoleSessionError : public Error {
public:
    enum class Case { requiresPasswordAuthentication, invalidBaseURL, invalidNode, invalidProxy };
    explicit PVEDirectConsoleSessionError(Case value) : case_(value) {}
    Case value() const { return case_; }
    QString userMessage() const override;

private:
    Case case_;
};

// The characters a node name may have in a direct console's address.
bool isValidConsoleNodeName(const QString& node);

} // namespace tw

TW_REDACTED_DEBUG(tw::PVEWebConsoleSession)
TW_REDACTED_DEBUG(tw::PVEDirectConsoleSession)
