#pragma once

// The terminal transport of a Proxmox VE node shell: the websocket of the
// node's terminal proxy (the address, headers and ticket of a termproxy
// answer, see PVEClusterStore::makeShellConnection).
//
// The proxy's protocol: once the socket is open the client sends the line
// "<user>:<ticket>\n" and the proxy answers "OK"; only then does the shell's
// output flow. Keyboard input goes framed as "0:<byte length>:<bytes>", a new
// grid size as "1:<columns>:<rows>:", and a "2" every 30 seconds keeps an
// idle session open. Any other first answer ends the attempt.
//
// Main thread only.

#include "pve/base/PVECertificateTrustStore.h"
#include "terminal/TerminalTransportFactory.h"
#include "terminal/base/TerminalTransport.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace tw {

class WebSocketClient;
namespace pve {
struct Completion;
}

class PVETerminalProxyTransport final : public TerminalTransport {
public:
    static constexpr std::chrono::seconds keepAliveInterval{30};

    // `pins` must outlive the transport.
    PVETerminalProxyTransport(PVEWebSocketTerminalConfiguration configuration, const PVECertificateTrustStore& pins);
    ~PVETerminalProxyTransport() override;

    QCoro::Task<void> connect(TerminalGridSize initialSize) override;
    void send(const QByteArray& bytes) override;
    void resize(TerminalGridSize size) override;

    // "0:<byte length>:<bytes>".
    static QByteArray inputFrame(const QByteArray& bytes);

protected:
    void closeTransport() override;

private:
    enum class Phase { idle, opening, signingIn, open, ended };

    void handle(int kind, const QByteArray& data, const std::optional<QString>& error);
    void write(QByteArray message);
    void failAttempt(QString message);

    PVEWebSocketTerminalConfiguration configuration_;
    std::unique_ptr<WebSocketClient> socket_;
    QObject context_;
    QTimer keepAlive_;
    Phase phase_ = Phase::idle;
    QByteArray answer_;
    TerminalGridSize size_;
    std::optional<QString> failure_;
    std::shared_ptr<pve::Completion> opened_;
};

} // namespace tw
