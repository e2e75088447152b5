#pragma once

// Authenticated SSH sessions kept open between commands. Where the one-shot
// runner (NativeSSHClient::run) opens, authenticates and closes a connection
// for every command, the pool keeps one session per connection identity open
// for a short idle time and runs each command on a new channel of it: a
// server polled every few seconds costs one key exchange and one login, not
// one per command.
//
// The identity of a session is everything that identifies the connection:
// host, port, user name, password and the expected host key. A command whose
// identity differs from the open session's for the same host, port and user
// retires that session (it finishes what was already queued on it and
// closes). A lost connection, a timeout, a cancelled command and every
// host-key trust failure close the connection; the next command opens a new
// one. Before every command the expected key is checked against the pin
// store (before a new connection starts; on an open one while its channel
// opens, and before anything is sent on that channel), so no command runs for
// a host whose pin was removed or replaced, and every new connection compares
// the presented key with the pin before the password is sent.
//
// Each session drives its connection from one thread of its own; commands of
// one session run one after another. The pool may be used from any thread;
// awaiting callers resume on their own thread.

#include "inventory/ServerEndpoint.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHChannelCommand.h"
#include "ssh/SSHHostKeyPins.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>

namespace tw {

class SSHSessionPool {
public:
    struct Options {
        // How long a session without commands stays open.
        std::chrono::milliseconds idleTime{std::chrono::seconds(60)};
        // Reads the pin of an endpoint before every command (blocking, on
        // the session's thread); empty: the process's pin reader
        // (lookupPinnedHostKey).
        HostKeyPinLookup pins;
    };

    SSHSessionPool() : SSHSessionPool(Options{}) {}
    explicit SSHSessionPool(Options options);
    // Closes every session and waits (bounded) for their threads to end.
    ~SSHSessionPool();
    SSHSessionPool(const SSHSessionPool&) = delete;
    SSHSessionPool& operator=(const SSHSessionPool&) = delete;

    // The contract of NativeSSHClient::run: the command's standard output
    // (without input through a plain exec channel, with input under the
    // marker wrapper receiving `input` as one line). Errors:
    // NativeSSHClient::Error (invalidEndpoint, timeout, commandFailed),
    // DesktopSSHHostTrustError (no expected key, no pin, another pin), or
    // CancellationError. The timeout covers the wait behind earlier commands
    // of the same session, the connection when one is needed, and the
    // command.
    QCoro::Task<QString> run(QString command, ServerEndpoint endpoint, NativeSSHClient::Credentials credentials,
                             double timeoutSeconds, std::optional<QString> input = std::nullopt,
                             std::stop_token stop = {});

    // The same session, for a command whose output is bounded: a plain exec
    // channel whose standard output and standard error are kept apart, up to
    // maxBytes of the two together (then the channel is closed and the
    // output marked truncated). The exit status is not judged. Errors as
    // run.
    QCoro::Task<NativeSSHClient::BoundedOutput> stream(QString command, ServerEndpoint endpoint,
                                                       NativeSSHClient::Credentials credentials, double timeoutSeconds,
                                                       qint64 maxBytes, std::stop_token stop = {});

    // The same session, for an approved action: a bounded exec channel (as
    // stream) that first asks for LC_ALL=C (a refusal still runs the
    // command) and, when `inputLine` is given, writes it once as one line to
    // the command's standard input right after it started (a sudo password;
    // a line with a control character is refused before anything is
    // queued). The checkpoint runs on the main thread when the command's
    // turn comes, before a connection is opened or reused, and again once
    // its channel is open, right before the command is sent; throwing ends
    // the run with that error and nothing sent. A reused connection the
    // server had dropped is replaced once by a new one (the pin checked
    // again); a command that was sent is never sent again. With a gate, its
    // read runs first on the same channel and its check is called on the
    // main thread with the read's output before the command may start (see
    // SSHCommandGate); the gate's deadline bounds the connection and the
    // read. A refusal, a read not over by then, or a connection that fails
    // before "go" fails with SSHGateRefused and the command never runs.
    // Errors as stream, and the checkpoint's.
    QCoro::Task<NativeSSHClient::BoundedOutput> runAction(QString command, ServerEndpoint endpoint,
                                                          NativeSSHClient::Credentials credentials,
                                                          double timeoutSeconds, qint64 maxBytes,
                                                          std::optional<QString> inputLine = std::nullopt,
                                                          NativeSSHClient::Checkpoint checkpoint = {},
                                                          std::stop_token stop = {},
                                                          std::optional<SSHCommandGate> gate = std::nullopt);

    // Closes the sessions to an endpoint (host compared without letter case),
    // whatever their user or credential: for a host whose trust failed.
    void closeSessions(const QString& host, qint64 port);
    void closeAll();

    // Sessions whose connection is open now.
    int openConnectionCount() const;
    // SSH connections this pool has started (each is one key exchange).
    std::uint64_t connectionsStarted() const;

    struct Session;
    struct Job;

private:
    struct Slot {
        QString host;
        qint64 port = 0;
        QString username;
        friend bool operator<(const Slot& a, const Slot& b)
        {
            return std::tie(a.host, a.port, a.username) < std::tie(b.host, b.port, b.username);
        }
    };

    // Queues a bounded job and waits for its outcome.
    QCoro::Task<NativeSSHClient::BoundedOutput> runBounded(ServerEndpoint endpoint,
                                                           NativeSSHClient::Credentials credentials, Job job,
                                                           std::stop_token stop);
    // Queues the job on the slot's session (a new one when needed).
    std::shared_ptr<Session> enqueue(const ServerEndpoint& endpoint, const NativeSSHClient::Credentials& credentials,
                                     const Job& job);

    Options options_;
    mutable std::mutex mutex_;
    std::map<Slot, std::shared_ptr<Session>> sessions_;
    std::shared_ptr<struct SSHSessionPoolCounters> counters_;
};

} // namespace tw
