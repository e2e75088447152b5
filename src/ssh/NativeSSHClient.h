#pragma once

// The one-shot SSH command runner. Every remote command that is not an
// interactive terminal goes through it: each call opens its own connection
// (password authentication, host key pinned and checked before anything is
// sent), runs exactly one command, collects what it printed and closes the
// connection again. Nothing is pooled between calls.
//
// Each call runs its connection on a worker thread of its own; the calling
// coroutine resumes on its own thread. A stop request ends a call at once with
// CancellationError and closes its connection. The timeout of a call covers
// the whole call, measured on the monotonic clock from its start.

#include "foundation/Error.h"
#include "inventory/ServerEndpoint.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <stop_token>

class QDebug;

namespace tw {

class SettingsStore;

class NativeSSHClient {
public:
    NativeSSHClient() = delete;

    // The login of one command run. Printing it never shows the password.
    struct Credentials {
        QString username;
        QString password;
        // The approved host key (OpenSSH text); absent when none was approved.
        std::optional<QString> hostPublicKey;

        friend bool operator==(const Credentials&, const Credentials&) = default;
    };

    class Error : public tw::Error {
    public:
        enum class Case { launchFailed, commandFailed, invalidEndpoint, timeout, notConnected };

        static Error launchFailed(QString message) { return Error(Case::launchFailed, std::move(message)); }
        static Error commandFailed(QString message) { return Error(Case::commandFailed, std::move(message)); }
        // A run that failed before its command started (refused, unreachable,
        // login refused, host key): still `commandFailed` to callers, but its
        // message is already a whole sentence and is shown without the
        // command-failure prefix.
        static Error connectionFailed(QString message)
        {
            Error error(Case::commandFailed, std::move(message));
            error.beforeCommand_ = true;
            return error;
        }
        static Error invalidEndpoint() { return Error(Case::invalidEndpoint); }
        static Error timeout() { return Error(Case::timeout); }
        static Error notConnected() { return Error(Case::notConnected); }

        Case value() const { return case_; }
        const QString& message() const { return message_; }
        QString userMessage() const override;

        friend bool operator==(const Error& a, const Error& b)
        {
            return a.case_ == b.case_ && a.message_ == b.message_;
        }

    private:
        explicit Error(Case value, QString message = {}) : case_(value), message_(std::move(message)) {}
        Case case_;
        QString message_;
        bool beforeCommand_ = false;
    };

    struct BoundedOutput {
        QByteArray standardOutput;
        QByteArray errorOutput;
        QByteArray combinedOutput;
        bool truncated = false;

        friend bool operator==(const BoundedOutput&, const BoundedOutput&) = default;
    };

    // What the Backspace key of a terminal sends and what the remote
    // pseudo-terminal treats as erase. (`delete_` stands for the stored text
    // "delete".)
    enum class TerminalEraseMode { controlH, delete_ };

    // A main-thread step a caller runs between phases; throwing ends the call
    // with that error.
    using Checkpoint = std::function<void()>;

    // Bytes the one-shot runner keeps of a command's output before it gives up
    // with commandFailed (run only; stream and runAICommand take their own).
    static constexpr qint64 runOutputLimit = 32 * 1024 * 1024;

    // Runs the command and returns its standard output (UTF-8, invalid
    // sequences replaced). Without input the command runs through a plain
    // exec request; with input it runs under the marker wrapper and receives
    // `input` as one line on its standard input (redacted from the output).
    // Errors: Error, DesktopSSHHostTrustError (before connecting), or
    // CancellationError.
    static QCoro::Task<QString> run(QString command, ServerEndpoint endpoint, Credentials credentials,
                                    double timeoutSeconds, std::optional<QString> input = std::nullopt,
                                    std::stop_token stop = {});

    // Runs the command through a plain exec request and collects its output
    // up to maxBytes (then closes the connection and reports truncated).
    // Errors: Error (invalidEndpoint, timeout, commandFailed with "permission
    // denied" or an empty message), DesktopSSHHostTrustError, SSHConnectionError,
    // the checkpoint's error, or CancellationError.
    static QCoro::Task<BoundedOutput> stream(QString command, ServerEndpoint endpoint, Credentials credentials,
                                             double timeoutSeconds, qint64 maxBytes, Checkpoint checkpoint = {},
                                             std::stop_token stop = {});

    // Runs the command as root through sudo (the sudo password, by default the
    // login password, travels as the wrapper's one input line; the command's
    // own standard input is /dev/null). The output is bounded, redacted of
    // both passwords and of credential-looking text, and carries the exit
    // status as "__TW_AI_EXIT__:<status>" in errorOutput.
    static QCoro::Task<BoundedOutput> runAICommand(QString command, ServerEndpoint endpoint,
                                                   Credentials credentials, double timeoutSeconds, qint64 maxBytes,
                                                   std::optional<QString> sudoPassword = std::nullopt,
                                                   Checkpoint checkpoint = {}, std::stop_token stop = {});

    // Runs an approved action's command through a plain exec request whose
    // channel first asks for LC_ALL=C (the host may refuse; the command runs
    // all the same). `inputLine`, when given, is written once as one line to
    // the command's standard input right after it started (a sudo password
    // for `sudo -S`; never in the command text, the environment or a log);
    // a line with a control character is refused before connecting. The
    // exit status is not judged: the command's wrapper reports it as a
    // marker line. The checkpoint runs before connecting and on the open
    // connection before the command starts. Errors as stream.
    static QCoro::Task<BoundedOutput> runAIAction(QString command, ServerEndpoint endpoint, Credentials credentials,
                                                  double timeoutSeconds, qint64 maxBytes,
                                                  std::optional<QString> inputLine = std::nullopt,
                                                  Checkpoint checkpoint = {}, std::stop_token stop = {});

    // The stored text, title and erase byte of a mode; the mode of a stored
    // text (only the two exact texts name a mode).
    static QString rawValue(TerminalEraseMode mode);
    static std::optional<TerminalEraseMode> eraseModeFromRawValue(const QString& text);
    static QString title(TerminalEraseMode mode);
    static char eraseCharacter(TerminalEraseMode mode);
    static const QList<TerminalEraseMode>& allEraseModes();
};

// The user default that holds the erase mode of SSH terminals.
inline constexpr const char* kTerminalBackspaceKey = "com.tarnwick.macos.terminal-backspace";

// The stored mode: "delete" gives delete_; anything else (or nothing) gives
// controlH.
NativeSSHClient::TerminalEraseMode loadTerminalEraseMode(const SettingsStore& defaults);

QDebug operator<<(QDebug debug, const NativeSSHClient::Credentials& credentials);

} // namespace tw
