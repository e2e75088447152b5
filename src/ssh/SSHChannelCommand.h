#pragma once

// What the one-shot runner (NativeSSHClient) and the session pool share: one
// command on a new channel of an authenticated connection (without an input
// line through a plain exec request, with one under the marker wrapper, which
// hands the line to the command's standard input), the mapping of a failure
// to the runner's error set, and the connection's settings.

#include "inventory/ServerEndpoint.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHClientConnection.h"

#include <QString>

#include <QByteArray>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace tw {

// The connection failed while the channel was being opened (for another
// reason than the time limit): the command never started, so a caller may
// give it to a fresh connection. `error` is the connection's own failure.
struct SSHChannelNotOpened {
    std::exception_ptr error;
};

// Runs the command on a new channel and returns its standard output (UTF-8,
// invalid sequences replaced). `inputLine` is already prepared
// (prepareInputLine). The channel stays open for the caller to close or
// release. Throws NativeSSHClient::Error (commandFailed: the server refused
// the channel, the exec or the shell; the output passed
// NativeSSHClient::runOutputLimit; the command failed, with its standard
// error; timeout), SSHChannelNotOpened, or the connection's errors once the
// channel is open. Runs on the connection's worker. `whileOpening` runs while
// the server answers the channel's open request, before anything is sent on
// the channel (SSHClientConnection::openSession); its error is the run's.
QString runCommandOnChannel(SSHClientConnection& connection, const QString& command,
                            const std::optional<QString>& inputLine, SSHDeadline deadline,
                            const std::function<void()>& whileOpening = {});

// Runs the command through a plain exec request on a new channel and keeps
// its standard output and standard error apart, up to maxBytes of the two
// together; past that it stops reading and reports truncated (the channel is
// left open for the caller to close). The exit status is not judged: the
// caller's command reports its own. Throws NativeSSHClient::Error (the server
// refused the channel or the exec; timeout), SSHChannelNotOpened, or the
// connection's errors once the channel is open. Runs on the connection's
// worker. `whileOpening` as for runCommandOnChannel.
NativeSSHClient::BoundedOutput runBoundedCommandOnChannel(SSHClientConnection& connection, const QString& command,
                                                          qint64 maxBytes, SSHDeadline deadline,
                                                          const std::function<void()>& whileOpening = {});

// A read that runs first on an action's channel, before the command: the
// channel's script prints `sentinel` on its own line on standard output and
// on standard error once the read has ended, then waits for the line "go" on
// its standard input and runs the command only after it (anything else, or
// the end of the input, ends the script without running it). What came
// before the two sentinels is the read's output, handed to `check` (on the
// worker); when it returns, "go" and the request's input are written; when
// it throws, or the read is not over by `deadline` or passes `maxBytes`,
// nothing is written and the run fails with SSHGateRefused.
struct SSHCommandGate {
    QByteArray sentinel;
    qint64 maxBytes = 0;
    SSHDeadline deadline;
    std::function<void(const QByteArray& standardOutput, const QByteArray& errorOutput)> check;
};

// The gate refused, or the run ended before "go" was written (the read not
// over in time or within its bound, the connection lost): the command was
// not started. `error` is the check's own failure or what ended the read
// (the session pool maps the latter to the runner's errors, runFailure).
struct SSHGateRefused {
    std::exception_ptr error;
};

// What an approved action's channel asks for beyond a bounded command.
struct SSHActionChannelRequest {
    // Environment variables requested before the command (a refusal is
    // ignored: the server decides what it accepts, the command runs anyway).
    std::vector<std::pair<QByteArray, QByteArray>> environment;
    // Bytes written once to the command's standard input right after it
    // started (a sudo password line; never in the command or environment).
    std::optional<QByteArray> input;
    // Runs once the channel is open, before the environment and the command
    // are sent; throwing ends the run with nothing sent.
    std::function<void()> beforeCommand;
    // A read before the command on the same channel; `input` follows "go".
    std::optional<SSHCommandGate> gate;
};

// runBoundedCommandOnChannel with the action's extras.
NativeSSHClient::BoundedOutput runBoundedCommandOnChannel(SSHClientConnection& connection, const QString& command,
                                                          qint64 maxBytes, SSHDeadline deadline,
                                                          const SSHActionChannelRequest& request,
                                                          const std::function<void()>& whileOpening = {});

// Runs a caller's check on the application's main thread and waits for it
// (at once when called there, or when there is no application); its error is
// rethrown on the calling thread. Nothing when the check is empty.
void invokeOnMainThread(const std::function<void()>& check, const std::stop_token& stop);

// What a failure of a run becomes for its caller: cancellation, the runner's
// own errors and trust errors as they are; the connection's time limit as
// timeout; any other connection error as connectionFailed with its message;
// an SSHChannelNotOpened as its error; any other standard exception as
// commandFailed with its text.
std::exception_ptr runFailure(std::exception_ptr error);

// True when the endpoint can be connected to at all: a host, a port in 1 to
// 65535 and a user name.
bool endpointIsUsable(const ServerEndpoint& endpoint, const NativeSSHClient::Credentials& credentials);

// The settings of a command connection that accepts only the validator's key.
SSHClientConnection::Settings connectionSettings(const ServerEndpoint& endpoint,
                                                 const NativeSSHClient::Credentials& credentials,
                                                 std::shared_ptr<const TrustedHostKeyValidator> validator);

// The deadline `seconds` after `start` (capped at a year; none or a negative
// number: `start` itself).
SSHDeadline deadlineAfter(SSHClock::time_point start, double seconds);

// Writes all bytes, waiting for the remote window when it is full; timeout
// when the deadline passes first.
void writeAllToChannel(SSHClientConnection& connection, const QByteArray& bytes, SSHDeadline deadline);

} // namespace tw
