#include "ai/reads/AISSHCommandRunner.h"

#include "ai/reads/AIRemoteReadCommand.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Error.h"
#include "foundation/ShellQuoting.h"
#include "linux/LinuxCredentialBroker.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHMarkerProtocol.h"
#include "ssh/SSHSessionPool.h"

#include <QStringList>

#include <optional>

namespace tw {

namespace {

NativeSSHClient::Credentials sshCredentials(const KeychainManager::SSHCredentialInfo& credential)
{
    return {credential.username, credential.password, credential.hostPublicKey};
}

AIRemoteReadOutput decoded(const NativeSSHClient::BoundedOutput& output, QStringList secrets)
{
    return {QString::fromUtf8(output.standardOutput), QString::fromUtf8(output.errorOutput), output.truncated,
            std::move(secrets)};
}

void runCheck(const AISSHCommandRunner::PreSendCheck& check)
{
    if (check)
        check();
}

// A fresh sentinel for one gated run: nothing the read prints can end its
// output early, since the read's command is fixed and the name is new.
QString gateSentinel()
{
    return QStringLiteral("__TW_AI_GATE_") + makeRunIdentifier() + QStringLiteral("__");
}

// The channel's gate of an action gate: the read's bytes as text with the
// secrets the read used, judged by the caller's check.
SSHCommandGate channelGate(const AISSHCommandRunner::ActionGate& gate, const QString& sentinel, QStringList secrets)
{
    SSHCommandGate channel;
    channel.sentinel = sentinel.toLatin1();
    channel.maxBytes = gate.maxBytes;
    channel.deadline = deadlineAfter(SSHClock::now(), gate.seconds);
    channel.check = [check = gate.check, secrets = std::move(secrets)](const QByteArray& standardOutput,
                                                                         const QByteArray& errorOutput) {
        if (check)
            check(AIRemoteReadOutput{QString::fromUtf8(standardOutput), QString::fromUtf8(errorOutput), false,
                                     secrets});
    };
    return channel;
}

} // namespace

AISSHCommandRunner::AISSHCommandRunner(ServerLookup lookup, CredentialGate gate,
                                       std::shared_ptr<SSHSessionPool> sessions)
    : lookup_(std::move(lookup)), gate_(std::move(gate)), sessions_(std::move(sessions))
{
}

AISSHCommandRunner::CredentialGate AISSHCommandRunner::brokerGate(LinuxCredentialBroker& broker)
{
    return [&broker](ManagedServer server, std::stop_token stop) -> QCoro::Task<KeychainManager::SSHCredentialInfo> {
        QCoro::Task<LinuxCommandConnection> asking = broker.connection(server, stop);
        const LinuxCommandConnection connection = co_await std::move(asking);
        KeychainManager::SSHCredentialInfo credential;
        credential.host = connection.endpoint.host;
        credential.port = connection.endpoint.port;
        credential.username = connection.username;
        credential.password = connection.password;
        credential.hostPublicKey = connection.hostPublicKey;
        co_return credential;
    };
}

QString AISSHCommandRunner::actionWrapper(const QString& command)
{
    return QStringLiteral("sh -c ") + shellQuoted(command)
        + QStringLiteral("; TW_AI_RC=$?; printf '\\n__TW_AI_EXIT__:%s\\n' \"$TW_AI_RC\" >&2; exit 0");
}

namespace {

// A character a shell takes as itself in an unquoted word, in every POSIX
// shell and in bash, zsh and ksh: no expansion, pattern, operator, quote,
// comment or reserved use.
bool isPlainWordCharacter(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    switch (u) {
    case u'_': case u'@': case u'%': case u'+': case u'=': case u':': case u',': case u'.': case u'/': case u'-':
        return true;
    default:
        return false;
    }
}

// The command's words when it is one simple command made of plain
// characters, single-quoted text and double-quoted apostrophes (what
// shellQuoted writes), separated by spaces: such a command reads the same in
// every shell, with nothing expanded. None for anything else.
std::optional<QStringList> plainWords(const QString& command)
{
    // A word is one run of the command's text (its parts are never
    // rewritten), taken whole at the space that ends it.
    const QStringView text(command);
    QStringList words;
    qsizetype wordStart = -1;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(' ')) {
            if (wordStart >= 0)
                words.append(text.sliced(wordStart, i - wordStart).toString());
            wordStart = -1;
            ++i;
            continue;
        }
        const qsizetype start = i;
        if (c == QLatin1Char('\'')) {
            const qsizetype end = text.indexOf(QLatin1Char('\''), i + 1);
            if (end < 0)
                return std::nullopt;
            i = end + 1;
        } else if (text.sliced(i).startsWith(QLatin1String("\"'\""))) {
            i += 3;
        } else if (isPlainWordCharacter(c)) {
            ++i;
        } else {
            return std::nullopt;
        }
        if (wordStart < 0)
            wordStart = start;
    }
    if (wordStart >= 0)
        words.append(text.sliced(wordStart).toString());
    // zsh expands a word that starts with `=` (or an assignment's value that
    // does) to a program's path.
    for (const QString& each : std::as_const(words)) {
        const qsizetype equals = each.indexOf(QLatin1Char('='));
        if (equals == 0 || (equals > 0 && each.mid(equals + 1).startsWith(QLatin1Char('='))))
            return std::nullopt;
    }
    return words;
}

// An assignment before the program's name of a locale or time-zone variable
// (LC_*, LANG, LANGUAGE, TZ): NAME=value. Only these are exported by the
// login shell itself; a name a shell keeps for itself (read-only ones end a
// shell that exports them) leaves the command under `sh -c`.
bool isAssignmentWord(const QString& word)
{
    const qsizetype equals = word.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return false;
    const QString name = word.left(equals);
    if (name == QLatin1String("LANG") || name == QLatin1String("LANGUAGE") || name == QLatin1String("TZ"))
        return true;
    if (!name.startsWith(QLatin1String("LC_")) || name.size() == 3)
        return false;
    for (qsizetype i = 3; i < name.size(); ++i)
        if (!((name.at(i) >= QLatin1Char('A') && name.at(i) <= QLatin1Char('Z')) || name.at(i) == QLatin1Char('_')))
            return false;
    return true;
}

// The group leader's step for a read's command, in the POSIX shell that
// keeps the watcher: a plain simple command (plainWords) that runs the POSIX
// shell on a script (the read tools' `LC_ALL=C sh -c '<script>'`) has its
// assignments (isAssignmentWord) exported and the script evaluated by that
// shell itself, then exit; one that runs `sh` otherwise or a program named by
// its absolute path (never a shell's built-in) is exec'd with its words, its
// assignments exported; any other command is evaluated as written. The shell
// that runs the command is the one `sh -c` would have started: on a busy
// host each shell start costs milliseconds.
QString leaderStep(const QString& command)
{
    const QString evaluated = QStringLiteral("eval ") + shellQuoted(command) + QStringLiteral("; exit");
    const std::optional<QStringList> words = plainWords(command);
    if (!words)
        return evaluated;
    qsizetype program = 0;
    while (program < words->size() && isAssignmentWord(words->at(program)))
        ++program;
    if (program == words->size())
        return evaluated;
    const QString& name = words->at(program);
    if (name != QLatin1String("sh") && !name.startsWith(QLatin1Char('/')))
        return evaluated;
    QString text;
    if (program > 0)
        text = QStringLiteral("export ") + words->mid(0, program).join(QLatin1Char(' ')) + QStringLiteral("; ");
    // The script word stays quoted as written: eval gets its value, the
    // script's text.
    if (name == QLatin1String("sh") && words->size() == program + 3 && words->at(program + 1) == QLatin1String("-c"))
        return text + QStringLiteral("eval ") + words->at(program + 2) + QStringLiteral("; exit");
    return text + QStringLiteral("exec ") + words->mid(program).join(QLatin1Char(' '));
}

// The script that makes a command end with its channel, for a POSIX shell
// that leads the session's process group or not; `leader` is its step in the
// first case (the command run by that shell itself).
QString endingWith(const QString& command, const QString& leader)
{
    // fd 3 keeps the channel's standard input for the watcher (an
    // asynchronous list would otherwise read /dev/null); the command reads
    // /dev/null. The watcher waits for the end of the channel's input with
    // the shell's own `read` (one process, no reader program started per
    // command).
    //
    // A shell that leads its own process group (OpenSSH's server starts
    // every session in a session of its own, and the login shell's exec
    // keeps its process; `kill -0 -$$` tells, without starting a program)
    // runs the command itself, or becomes it: no other shell waits beside
    // it, so the command's status is the session's and its end reaches the
    // server at once. When the input ends, the watcher kills the group only
    // while that process still exists: the server reaps a finished command
    // before it reports its status and closes the channel, and the group's
    // id cannot be handed to a new process while the watcher is in the
    // group, so what a finished command left running in the background
    // stays.
    //
    // Otherwise setsid gives the command a group of its own (it is no group
    // leader here, so setsid does not fork and $! is the group); the shell
    // waits for it, then stops the watcher and passes the status on.
    return QStringLiteral("exec 3<&0 </dev/null; if kill -0 -$$ 2>/dev/null; then "
                          "(while read -r l; do :; done; kill -0 $$ 2>/dev/null && kill -9 -$$) <&3 >/dev/null 2>&1 & "
                          "exec 3<&-; ")
        + leader
        + QStringLiteral("; fi; setsid sh -c ") + shellQuoted(command)
        + QStringLiteral(" 3<&- & c=$!; "
                         "(while read -r l; do :; done; kill -9 -$c) <&3 >/dev/null 2>&1 & w=$!; exec 3<&-; "
                         "wait $c; rc=$?; kill $w 2>/dev/null; exit $rc");
}

} // namespace

QString AISSHCommandRunner::endingWithChannel(const QString& command)
{
    // The login shell becomes the POSIX shell at once, as it would for any
    // `sh -c` command, and that shell forks the watcher: a fork of a small
    // shell, where the login shell (bash, zsh) would copy a larger one.
    return QStringLiteral("exec sh -c ") + shellQuoted(endingWith(command, leaderStep(command)));
}

QString AISSHCommandRunner::endingWithChannelInShell(const QString& script)
{
    return endingWith(script, QStringLiteral("eval ") + shellQuoted(script) + QStringLiteral("; exit"));
}

QString AISSHCommandRunner::endingWithChannelAfterInputLine(const QString& command)
{
    // The first line of the channel's input is read here (dash reads a pipe
    // byte by byte, so nothing after it is consumed) and handed to the
    // command's standard input by the shell's own printf; the variable is
    // not exported and is dropped at once. The rest of the input is the
    // watcher's, as in endingWithChannel.
    return QStringLiteral("IFS= read -r TW_AI_LINE || exit 125; exec 3<&0; "
                          "printf '%s\\n' \"$TW_AI_LINE\" | setsid sh -c ")
        + shellQuoted(command)
        + QStringLiteral(" 3<&- & c=$!; unset TW_AI_LINE; "
                         "(cat >/dev/null; kill -9 -$c) <&3 >/dev/null 2>&1 & w=$!; exec 3<&-; "
                         "wait $c; rc=$?; kill $w 2>/dev/null; exit $rc");
}

QString AISSHCommandRunner::posixShellCommand(const QString& script)
{
    return QStringLiteral("exec /bin/sh -c ") + shellQuoted(script);
}

QString AISSHCommandRunner::gatedScript(const QString& readCommand, const QString& sentinel, const QString& script)
{
    // The read cannot take the input meant for "go" (its input is
    // /dev/null); the shell's own `read` takes exactly one line (dash reads
    // a pipe byte by byte), so what follows "go" (a sudo password line, the
    // end of the input) is the script's.
    const QString mark = shellQuoted(sentinel);
    return QStringLiteral("{ ") + readCommand + QStringLiteral("\n} </dev/null; printf '\\n%s\\n' ") + mark
        + QStringLiteral("; printf '\\n%s\\n' ") + mark
        + QStringLiteral(" >&2; IFS= read -r TW_AI_GO || exit 125; [ \"$TW_AI_GO\" = go ] || exit 125; "
                         "unset TW_AI_GO; ")
        + script;
}

ManagedServer AISSHCommandRunner::checkedOwner(const AIDeviceOwner& owner) const
{
    const std::optional<ManagedServer> server = lookup_ ? lookup_(owner.id) : std::nullopt;
    if (!server || AIDeviceOwner::fromServer(*server) != owner)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
    return *server;
}

QCoro::Task<KeychainManager::SSHCredentialInfo> AISSHCommandRunner::preflight(const ManagedServer& server,
                                                                              std::stop_token stop) const
{
    // An unusable endpoint ends here, before the keyring or the network.
    validateSSHEndpoint(server.host, server.port);
    KeychainManager::SSHCredentialInfo credential = co_await gate_(server, stop);
    if (credential.username != server.username)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
    co_return credential;
}

QCoro::Task<AIRemoteReadOutput> AISSHCommandRunner::readRemote(QString command, AIDeviceOwner owner,
                                                               double timeoutSeconds, qint64 maxBytes,
                                                               std::stop_token stop) const
{
    ManagedServer server = checkedOwner(owner);
    co_return co_await runAIReadCommand(std::move(command), std::move(server), maxBytes, timeoutSeconds, stop);
}

QCoro::Task<AIRemoteReadOutput> AISSHCommandRunner::actionRemote(QString command, AIDeviceOwner owner,
                                                                 Privilege privilege, double timeoutSeconds,
                                                                 qint64 maxBytes, PreSendCheck preSend,
                                                                 std::stop_token stop,
                                                                 std::optional<ActionGate> gate) const
{
    ManagedServer server = checkedOwner(owner);
    runCheck(preSend);
    co_return co_await runAIActionCommand(std::move(command), std::move(server), privilege, maxBytes, timeoutSeconds,
                                          std::move(preSend), stop, std::move(gate));
}

QCoro::Task<AIRemoteReadOutput> AISSHCommandRunner::elevatedActionRemote(QString command, AIDeviceOwner owner,
                                                                         QString password, double timeoutSeconds,
                                                                         qint64 maxBytes, PreSendCheck preSend,
                                                                         std::stop_token stop,
                                                                         std::optional<ActionGate> gate) const
{
    ManagedServer server = checkedOwner(owner);
    runCheck(preSend);
    co_return co_await runAIElevatedCommand(std::move(command), std::move(server), std::move(password), maxBytes,
                                            timeoutSeconds, std::move(preSend), stop, std::move(gate));
}

QCoro::Task<AIRemoteReadOutput> AISSHCommandRunner::runAIReadCommand(QString command, ManagedServer server,
                                                                     qint64 maxBytes, double timeoutSeconds,
                                                                     std::stop_token stop) const
{
    const KeychainManager::SSHCredentialInfo credential = co_await preflight(server, stop);
    throwIfCancelled(stop);
    const ServerEndpoint endpoint = server.endpoint();
    NativeSSHClient::BoundedOutput output;
    if (sessions_) {
        output = co_await sessions_->stream(endingWithChannel(command), endpoint, sshCredentials(credential),
                                            timeoutSeconds, maxBytes, stop);
    } else {
        output = co_await NativeSSHClient::stream(endingWithChannel(command), endpoint, sshCredentials(credential),
                                                  timeoutSeconds, maxBytes, {}, stop);
    }
    co_return decoded(output, {credential.password});
}

QCoro::Task<NativeSSHClient::BoundedOutput> AISSHCommandRunner::sendAction(
    QString command, ServerEndpoint endpoint, KeychainManager::SSHCredentialInfo credential, double timeoutSeconds,
    qint64 maxBytes, std::optional<QString> inputLine, PreSendCheck preSend, std::stop_token stop,
    std::optional<SSHCommandGate> gate) const
{
    // An action runs on a new channel of the server's reused session, the
    // one reads use; without a pool, on a connection of its own (for a
    // gated one, through a pool that keeps no session afterwards).
    if (sessions_ || gate) {
        std::shared_ptr<SSHSessionPool> sessions = sessions_;
        if (!sessions) {
            SSHSessionPool::Options once;
            once.idleTime = std::chrono::milliseconds(0);
            sessions = std::make_shared<SSHSessionPool>(once);
        }
        QCoro::Task<NativeSSHClient::BoundedOutput> running =
            sessions->runAction(std::move(command), std::move(endpoint), sshCredentials(credential), timeoutSeconds,
                                maxBytes, std::move(inputLine), std::move(preSend), stop, std::move(gate));
        co_return co_await std::move(running);
    }
    QCoro::Task<NativeSSHClient::BoundedOutput> running =
        NativeSSHClient::runAIAction(std::move(command), std::move(endpoint), sshCredentials(credential),
                                     timeoutSeconds, maxBytes, std::move(inputLine), std::move(preSend), stop);
    co_return co_await std::move(running);
}

QCoro::Task<AIRemoteReadOutput> AISSHCommandRunner::runAIActionCommand(QString command, ManagedServer server,
                                                                       Privilege privilege, qint64 maxBytes,
                                                                       double timeoutSeconds, PreSendCheck preSend,
                                                                       std::stop_token stop,
                                                                       std::optional<ActionGate> gate) const
{
    const KeychainManager::SSHCredentialInfo credential = co_await preflight(server, stop);
    runCheck(preSend);
    // Elevated without a password: sudo must not ask (-n); a host that wants
    // a password answers so at once, and the login password is never sent.
    const QString wrapped = privilege == Privilege::standard
        ? actionWrapper(command)
        : actionWrapper(QStringLiteral("sudo -n -- sh -c ") + shellQuoted(command));
    QString script = endingWithChannelInShell(wrapped);
    std::optional<SSHCommandGate> channel;
    if (gate) {
        const QString sentinel = gateSentinel();
        script = gatedScript(gate->readCommand, sentinel, script);
        channel = channelGate(*gate, sentinel, {credential.password});
    }
    QCoro::Task<NativeSSHClient::BoundedOutput> running =
        sendAction(posixShellCommand(script), server.endpoint(), credential, timeoutSeconds, maxBytes, std::nullopt,
                   std::move(preSend), stop, std::move(channel));
    const NativeSSHClient::BoundedOutput output = co_await std::move(running);
    co_return decoded(output, {credential.password});
}

QCoro::Task<AIRemoteReadOutput> AISSHCommandRunner::runAIElevatedCommand(QString command, ManagedServer server,
                                                                         QString password, qint64 maxBytes,
                                                                         double timeoutSeconds, PreSendCheck preSend,
                                                                         std::stop_token stop,
                                                                         std::optional<ActionGate> gate) const
{
    if (password.isEmpty() || containsControlCharacter(password))
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
    const KeychainManager::SSHCredentialInfo credential = co_await preflight(server, stop);
    runCheck(preSend);
    // The password travels as the one line the script reads first and pipes
    // into `sudo -S -p ''`; it is in no command text and no environment.
    // With a gate it follows "go", so it leaves only once the read passed.
    QString script = endingWithChannelAfterInputLine(actionWrapper(sudoScript(command)));
    std::optional<SSHCommandGate> channel;
    if (gate) {
        const QString sentinel = gateSentinel();
        script = gatedScript(gate->readCommand, sentinel, script);
        channel = channelGate(*gate, sentinel, {credential.password, password});
    }
    QCoro::Task<NativeSSHClient::BoundedOutput> running = sendAction(
        posixShellCommand(script), server.endpoint(), credential, timeoutSeconds, maxBytes, password,
        std::move(preSend), stop, std::move(channel));
    const NativeSSHClient::BoundedOutput output = co_await std::move(running);
    co_return decoded(output, {credential.password, password});
}

} // namespace tw
