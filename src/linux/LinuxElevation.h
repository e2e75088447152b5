#pragma once

// The one way a command runs with elevation on a Linux host: plainly first,
// and when the host refuses it for lack of permission, once more through sudo
// with the login password, only after the run's elevation consent said yes.
// The processes, systemd and Docker services go through it, and so does any
// later caller that runs an approved command as root.
//
// Rules it keeps for every caller:
// - the password goes to sudo only after the consent answered yes for the
//   connection's server (asked once per server in a run, see
//   LinuxElevationConsent), or when the caller already ran through sudo
//   with that consent (`elevateAtOnce`);
// - the password travels as one line on the command's standard input only:
//   the command text is `sudoScript(script)`, which holds no secret, and no
//   error or log made here carries it;
// - a stop requested at any point, also while the question is up, ends the
//   run with CancellationError, and nothing runs after it.

#include "foundation/Async.h"
#include "foundation/ShellQuoting.h"
#include "linux/LinuxCommandConnection.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxCommandExecuting;
class LinuxElevationConsenting;

struct LinuxElevationRequest {
    // The script as it runs without elevation; the sudo run wraps it.
    QString script;
    LinuxCommandConnection connection;
    // Each run's time limit (the plain one and the sudo one alike).
    double timeoutSeconds = 0;
    // True for a failure of the plain run that sudo may lift (the caller's
    // own classification of a permission refusal). Without it nothing is
    // ever elevated.
    std::function<bool(const std::exception_ptr& failure)> isPermissionRefusal;
    // Turns the output of a run that exited normally into a failure, for
    // commands that report a refusal in their output (null: output stands).
    std::function<std::exception_ptr(const QString& output)> failureInOutput;
    // The user's action in words ("停止服务 nginx.service"), for the
    // question; none for background work, which never asks (only a yes kept
    // from before elevates it).
    std::optional<QString> action;
    // Skip the plain run and go through sudo at once: the caller knows that
    // this connection needed sudo before and the consent said yes then.
    bool elevateAtOnce = false;
};

struct LinuxElevatedRun {
    enum class Path {
        // Only the plain run ran: `outcome` is its output or its failure
        // (one that sudo may not lift).
        plain,
        // The sudo run ran: `outcome` is its output or its failure.
        elevated,
        // The plain run was refused for lack of permission and the consent
        // said no (or there is none): sudo never ran. `outcome` holds the
        // plain run's refusal.
        declined,
    };
    Path path = Path::plain;
    Settled<QString> outcome;

    bool succeeded() const { return !outcome.failure; }
};

// Runs the request as described above. Throws CancellationError when stopped
// or when a run was cancelled; every other failure comes back in the result
// for the caller to classify.
QCoro::Task<LinuxElevatedRun> runWithElevation(std::shared_ptr<LinuxCommandExecuting> executor,
                                               std::shared_ptr<LinuxElevationConsenting> consent,
                                               LinuxElevationRequest request, std::stop_token stop = {});

} // namespace tw
