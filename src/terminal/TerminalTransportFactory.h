#pragma once

// How a terminal session builds the transport of each kind of tab. The SSH
// transport lives in the SSH area, the Docker exec transport in the Docker
// area and the Proxmox terminal-proxy transport in the Proxmox area; the
// composition root fills in the ones that exist. A kind without a maker
// fails to connect with a plain message.

#include "inventory/ServerEndpoint.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/TerminalTransport.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tw {

// What configures a websocket terminal of a Proxmox node shell.
struct PVEWebSocketTerminalConfiguration {
    QUrl url;
    std::map<QString, QString> headers;
    bool allowInsecureTLS = false;
    // The first message on the open socket, "<user>:<ticket>\n"; the proxy
    // answers "OK" before the shell's output begins.
    QByteArray signInLine;
    // The message that tells the node the new grid size.
    std::function<QByteArray(TerminalGridSize)> resizePayload;
};

// "1:<columns>:<rows>:", the resize message of the Proxmox terminal proxy.
QByteArray pveResizePayload(TerminalGridSize size);

// A container identifier that may be typed into a shell: a letter or digit
// first, then letters, digits, "_", "." and "-". Anything else never reaches
// the remote shell.
bool isValidContainerID(const QString& containerID);

struct TerminalTransportFactory {
    std::function<std::shared_ptr<TerminalTransport>(const ServerEndpoint& endpoint,
                                                     const NativeSSHClient::Credentials& credentials,
                                                     NativeSSHClient::TerminalEraseMode eraseMode)>
        makeSSH;
    // A shell inside a container, over an SSH terminal transport (base); with
    // a sudo password the exec runs through sudo, which that password answers
    // (the Docker page passes one only under the elevation consent).
    std::function<std::shared_ptr<TerminalTransport>(std::shared_ptr<TerminalTransport> base,
                                                     const QString& containerID,
                                                     const std::optional<QString>& sudoPassword)>
        makeDockerExec;
    std::function<std::shared_ptr<TerminalTransport>(const PVEWebSocketTerminalConfiguration& configuration)>
        makePVEShell;

    // The makers available to the terminal area itself: the embedded SSH
    // transport.
    static TerminalTransportFactory withEmbeddedSSH();
};

// The transport of a kind that this build cannot open yet: connect() fails
// with a message that says so.
class UnavailableTerminalTransport final : public TerminalTransport {
public:
    QCoro::Task<void> connect(TerminalGridSize initialSize) override;
    void send(const QByteArray&) override {}
    void resize(TerminalGridSize) override {}

protected:
    void closeTransport() override {}
};

} // namespace tw
