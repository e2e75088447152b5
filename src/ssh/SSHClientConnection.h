#pragma once

// One SSH connection over libssh, driven entirely by the one worker thread
// that created it. Only the SSHAbortHandle may be used from other threads: it
// shuts the socket down (and wakes the connection's poll), which ends any
// blocking call on the worker; libssh itself is never touched from another
// thread.
//
// Set-up order on the worker: connectSocket() (our own non-blocking TCP
// connect with TCP_NODELAY, bounded by the deadline), handshake() (the key
// exchange, asking the server for the host-key algorithm of the expected
// key; SSH configuration files and known_hosts files are never read), then
// verifyHostKey() compares the presented key with the pin before anything
// else is sent, authenticate() offers the password at most once, and
// openSession() opens a session channel whose data, exit status, exit signal
// and close arrive through the callbacks in arrival order.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_channel_callbacks_struct;

namespace tw {

class SSHConnectionError;
class TrustedHostKeyValidator;

using SSHClock = std::chrono::steady_clock;
using SSHDeadline = SSHClock::time_point;

// The thread-safe part of a connection: its socket and a wake-up descriptor.
class SSHAbortHandle {
public:
    SSHAbortHandle();
    ~SSHAbortHandle();
    SSHAbortHandle(const SSHAbortHandle&) = delete;
    SSHAbortHandle& operator=(const SSHAbortHandle&) = delete;

    // Ends the connection: shuts the socket down (now, or as soon as it
    // exists) and wakes the worker. Idempotent; any thread.
    void abort();
    // The same, remembering that the time limit ended it.
    void abortForTimeout();
    // Wakes the worker's poll without ending anything (queued work waits).
    void wake();

    bool isAborted() const { return aborted_.load(); }
    bool isTimedOut() const { return timedOut_.load(); }

    // Worker side.
    int wakeDescriptor() const { return wakeFd_; }
    void drainWake();
    // Adopts the connected socket; returns false (and closes nothing) when
    // the handle was aborted meanwhile, in which case the socket is shut down.
    bool attachSocket(int fd);
    void detachSocket();

private:
    std::mutex mutex_;
    int socketFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> timedOut_{false};
};

class SSHClientConnection {
public:
    struct Settings {
        QString host;
        quint16 port = 22;
        QString username;
        QString password;
        // Accepts only the pinned key. Without one the connection can only
        // be used to read the presented key (the probe).
        std::shared_ptr<const TrustedHostKeyValidator> validator;
        // Host-key algorithms to ask for; empty means those of the expected
        // key (or the probe's fixed list when there is none).
        QString hostKeyAlgorithms;
    };

    // Data, exit status and close of the session channel, on the worker.
    struct ChannelEvents {
        std::function<void(const char* data, std::size_t length, bool isStderr)> data;
        std::function<void(int status)> exitStatus;
        std::function<void(const QString& signal, const QString& message)> exitSignal;
        std::function<void()> eof;
    };

    explicit SSHClientConnection(Settings settings);
    ~SSHClientConnection();
    SSHClientConnection(const SSHClientConnection&) = delete;
    SSHClientConnection& operator=(const SSHClientConnection&) = delete;

    const std::shared_ptr<SSHAbortHandle>& abortHandle() const { return abort_; }
    const Settings& settings() const { return settings_; }

    // The probe's fixed host-key algorithm list.
    static QString probeHostKeyAlgorithms();
    // The algorithms to ask for when the pinned key is of this key type.
    static QString hostKeyAlgorithmsFor(const QString& keyType);

    // Each step throws SSHConnectionError (timeout, networkFailure,
    // handshakeFailure, notConnected, unspecified), TerminalHostKeyError
    // (mismatch), or CancellationError when the handle was aborted.
    void connectSocket(SSHDeadline deadline);
    // Returns the presented host key, normalised. A key exchange that ends
    // without a key, or with one that does not read, fails with a
    // handshakeFailure that isUnusableHostKey recognises.
    QString handshake(SSHDeadline deadline);
    static bool isUnusableHostKey(const SSHConnectionError& error);
    const QString& presentedHostKey() const { return presentedKey_; }
    void verifyHostKey();
    void authenticate(SSHDeadline deadline);
    // connectSocket, handshake, verifyHostKey, authenticate.
    void start(SSHDeadline deadline);

    // False when the server refuses the channel. `whileOpening`, when given,
    // runs once the open request has left and before the server's answer is
    // awaited, so that a check overlaps the round trip. Its error ends the
    // call with the channel unopened and the connection no longer usable
    // (isConnected() is false; the caller closes it). A connection found
    // lost once the step has run fails as a lost connection during the open
    // does.
    bool openSession(SSHDeadline deadline, ChannelEvents events, const std::function<void()>& whileOpening = {});
    // Channel requests with a reply, bounded by the deadline; false when the
    // server refuses. Throw like the steps above when the connection fails.
    bool requestExec(const QByteArray& command, SSHDeadline deadline);
    bool requestShell(SSHDeadline deadline);
    bool requestPty(const QByteArray& terminal, int columns, int rows, SSHDeadline deadline);
    bool requestEnv(const QByteArray& name, const QByteArray& value, SSHDeadline deadline);

    // After set-up: the connection works without blocking; pump() waits for
    // network input, a wake-up or the deadline and dispatches what arrived.
    void enterEventMode();
    // Returns false when the wait ended because of the deadline.
    bool pump(std::optional<SSHDeadline> deadline);
    // Writes what the remote window allows now; returns the bytes taken.
    std::size_t write(const char* data, std::size_t length);
    void sendEof();
    void changePtySize(int columns, int rows);
    bool channelClosed() const;
    bool channelEofReceived() const;
    // Closes the channel and the session politely (best effort, bounded).
    void close();

    // For a session that serves several channels one after another: ends the
    // current channel (closing it when still open), leaves event mode and
    // makes the session blocking again, so that openSession() may follow on
    // the same authenticated connection. Harmless without a channel.
    void releaseChannel();
    // True while the session is connected and the server has not closed it.
    bool isConnected() const;

    // The libssh session, for protocols layered on the connection (SFTP).
    // Worker thread only, after start() and outside event mode.
    ssh_session_struct* rawSession() const { return session_; }

    // Throws the error that describes why the connection failed now.
    [[noreturn]] void throwConnectionFailure(const char* step) const;

private:
    [[noreturn]] void throwAuthenticationTimeout() const;
    void applyTimeout(SSHDeadline deadline);
    bool descriptorIsOwnSocket() const;
    [[noreturn]] void throwHandshakeFailure() const;

    Settings settings_;
    std::shared_ptr<SSHAbortHandle> abort_;
    ssh_session_struct* session_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    ssh_event_struct* event_ = nullptr;
    std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
    ChannelEvents events_;
    int socketFd_ = -1;
    // Which socket socketFd_ is (device and inode), so that close() never
    // closes a descriptor that libssh closed and the system handed out again.
    std::uint64_t socketDevice_ = 0;
    std::uint64_t socketInode_ = 0;
    bool channelEof_ = false;
    // A step inside openSession() failed with the channel half open.
    bool unusable_ = false;
    QString presentedKey_;
    bool eventMode_ = false;
};

} // namespace tw
