#pragma once

// The three ways the assistant runs a command on a Linux host: the read
// runner for the read tools' fixed commands, the action runner for an
// approved command with the user's own rights (or elevation without a
// password), and the sudo runner for an approved command with a typed sudo
// password. Each re-checks the owner against the server directory, passes
// the host-key gate (the approved pin only), checks that the stored
// credential belongs to the server's user, and hands back the output as
// text with the secrets it used.
//
// Reads and actions run on the application's SSH session pool, the same
// logged-in session monitoring uses (an action on a new channel of it). A command ends with its channel: when the
// channel closes before the command has finished (the time limit, a cut at
// the byte limit, cancellation, a lost connection), the host kills the
// command's whole process group, so nothing the assistant started keeps
// running there after the tool has answered.

#include "ai/reads/AIDeviceOwner.h"
#include "ai/reads/AIRemoteReadOutput.h"
#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHChannelCommand.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxCredentialBroker;
class SSHSessionPool;

class AISSHCommandRunner {
public:
    enum class Privilege { standard, elevated };

    // The saved server of an id, or none.
    using ServerLookup = std::function<std::optional<ManagedServer>(const QUuid&)>;
    // The host-key gate with the stored credential (trustedSSHCredential
    // without interaction in the application).
    using CredentialGate =
        std::function<QCoro::Task<KeychainManager::SSHCredentialInfo>(ManagedServer server, std::stop_token stop)>;
    // A main-thread check the caller runs before anything is sent; throwing
    // ends the run with its error.
    using PreSendCheck = std::function<void()>;

    // A read that runs first on an action's own channel, in the same remote
    // invocation as the command: the host runs `readCommand` (its input
    // /dev/null), then waits for the runner's "go" on its standard input
    // before the command starts. `check` gets the read's output on the main
    // thread; when it throws, or the read does not end within `seconds` and
    // `maxBytes`, the command never starts and the run fails with
    // SSHGateRefused (the check's own error inside).
    struct ActionGate {
        QString readCommand;
        qint64 maxBytes = 0;
        double seconds = 0;
        std::function<void(const AIRemoteReadOutput& read)> check;
    };

    AISSHCommandRunner(ServerLookup lookup, CredentialGate gate, std::shared_ptr<SSHSessionPool> sessions);

    // The gate of the application: the credential broker's login of the
    // server, the one monitoring uses (built through the connect gate with
    // the stored credential and the approved key, kept for a minute; the
    // pool checks the pin again before every command). The broker outlives
    // the gate.
    static CredentialGate brokerGate(LinuxCredentialBroker& broker);

    // With the owner check (AIDeviceScopeError::unavailableTarget for an
    // owner gone from the directory or not matching it, before any network).
    QCoro::Task<AIRemoteReadOutput> readRemote(QString command, AIDeviceOwner owner, double timeoutSeconds,
                                               qint64 maxBytes, std::stop_token stop = {}) const;
    QCoro::Task<AIRemoteReadOutput> actionRemote(QString command, AIDeviceOwner owner, Privilege privilege,
                                                 double timeoutSeconds, qint64 maxBytes, PreSendCheck preSend,
                                                 std::stop_token stop = {},
                                                 std::optional<ActionGate> gate = std::nullopt) const;
    QCoro::Task<AIRemoteReadOutput> elevatedActionRemote(QString command, AIDeviceOwner owner, QString password,
                                                         double timeoutSeconds, qint64 maxBytes, PreSendCheck preSend,
                                                         std::stop_token stop = {},
                                                         std::optional<ActionGate> gate = std::nullopt) const;

    // The runners behind them, given the server record.
    QCoro::Task<AIRemoteReadOutput> runAIReadCommand(QString command, ManagedServer server, qint64 maxBytes,
                                                     double timeoutSeconds, std::stop_token stop = {}) const;
    QCoro::Task<AIRemoteReadOutput> runAIActionCommand(QString command, ManagedServer server, Privilege privilege,
                                                       qint64 maxBytes, double timeoutSeconds, PreSendCheck preSend,
                                                       std::stop_token stop = {},
                                                       std::optional<ActionGate> gate = std::nullopt) const;
    QCoro::Task<AIRemoteReadOutput> runAIElevatedCommand(QString command, ManagedServer server, QString password,
                                                         qint64 maxBytes, double timeoutSeconds, PreSendCheck preSend,
                                                         std::stop_token stop = {},
                                                         std::optional<ActionGate> gate = std::nullopt) const;

    // "sh -c '<command>'; TW_AI_RC=$?; printf '\n__TW_AI_EXIT__:%s\n'
    // "$TW_AI_RC" >&2; exit 0": the exit status of an action command as a
    // marker line on standard error.
    static QString actionWrapper(const QString& command);
    // The command run so that it ends with its channel: in a process group
    // of its own (the login shell's when that shell leads one, else one
    // made with setsid), its status passed on, the group killed as soon as
    // the channel's standard input closes before the command has finished.
    // The login shell execs the POSIX shell at once ("exec sh -c '<...>'"),
    // which keeps the watcher; where it leads its group it runs the command
    // itself: the script of a plain `sh -c '<script>'` (the read tools'
    // `LC_ALL=C sh -c '<script>'`, its locale assignments exported) or any
    // other command evaluated as written, and a plain command that runs a
    // program by its absolute path is exec'd. The host starts no more
    // shells than for the command alone.
    static QString endingWithChannel(const QString& command);
    // The script of endingWithChannel for a POSIX shell that is already
    // running (the action wrapper under `exec /bin/sh -c`): where it leads
    // its group it evaluates `script` itself, one shell start fewer on the
    // host; the script's own commands run as written (the approved command
    // still in a `sh -c` of its own).
    static QString endingWithChannelInShell(const QString& script);

    // endingWithChannel for a command that takes the first line of the
    // channel's input on its standard input (the sudo password): the line is
    // read by the shell and piped to the command; the rest of the input is
    // the watcher's.
    static QString endingWithChannelAfterInputLine(const QString& command);
    // "exec /bin/sh -c '<script>'": the exec request of an action, so that
    // the wrapper runs under the POSIX shell whatever the login shell is
    // (fish, tcsh); the script's bytes are kept as one quoted word.
    static QString posixShellCommand(const QString& script);
    // The script of a gated action: `readCommand` with its input /dev/null,
    // then `sentinel` on a line of its own on standard output and standard
    // error, then the first input line must be "go" (else exit 125 without
    // running anything), then `script` with the rest of the input.
    static QString gatedScript(const QString& readCommand, const QString& sentinel, const QString& script);

private:
    QCoro::Task<NativeSSHClient::BoundedOutput> sendAction(QString command, ServerEndpoint endpoint,
                                                           KeychainManager::SSHCredentialInfo credential,
                                                           double timeoutSeconds, qint64 maxBytes,
                                                           std::optional<QString> inputLine, PreSendCheck preSend,
                                                           std::stop_token stop,
                                                           std::optional<SSHCommandGate> gate) const;
    ManagedServer checkedOwner(const AIDeviceOwner& owner) const;
    QCoro::Task<KeychainManager::SSHCredentialInfo> preflight(const ManagedServer& server,
                                                              std::stop_token stop) const;

    ServerLookup lookup_;
    CredentialGate gate_;
    std::shared_ptr<SSHSessionPool> sessions_;
};

} // namespace tw
