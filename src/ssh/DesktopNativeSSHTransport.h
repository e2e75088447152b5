#pragma once

// The terminal transport over OpenSSH's client on a local pseudo-terminal
// (NativeSSHInteractiveSession). No opener of the application selects it: SSH
// terminals use the embedded transport. It exists for setups where the
// system client is wanted and is kept working and tested.

#include "inventory/ServerEndpoint.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/TerminalTransport.h"

#include <functional>
#include <memory>
#include <optional>

namespace tw {

class DesktopNativeSSHSession;

class DesktopNativeSSHTransport final : public TerminalTransport {
public:
    using SessionFactory = std::function<std::shared_ptr<DesktopNativeSSHSession>()>;

    explicit DesktopNativeSSHTransport(SessionFactory factory);
    // A transport whose sessions are NativeSSHInteractiveSession.
    static std::shared_ptr<DesktopNativeSSHTransport> make(ServerEndpoint endpoint,
                                                           NativeSSHClient::Credentials credentials,
                                                           NativeSSHClient::TerminalEraseMode eraseMode);
    ~DesktopNativeSSHTransport() override;

    // Starts the session (the launch runs off the UI thread). A failed launch
    // terminates the session and rethrows its error.
    QCoro::Task<void> connect(TerminalGridSize initialSize) override;
    // NativeSSHClient::Error(notConnected) without a session.
    void send(const QByteArray& bytes) override;
    void resize(TerminalGridSize size) override;

    const std::shared_ptr<DesktopNativeSSHSession>& session() const { return session_; }

protected:
    void closeTransport() override;

private:
    void release();

    SessionFactory factory_;
    std::shared_ptr<DesktopNativeSSHSession> session_;
    std::optional<TerminalGridSize> latestSize_;
    // Lets the session's callbacks find this transport only while it exists.
    std::shared_ptr<DesktopNativeSSHTransport*> self_;
};

} // namespace tw
