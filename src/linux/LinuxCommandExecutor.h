#pragma once

// The Linux command executor: runs one shell script on a host and returns
// what it printed on standard output. The process, inspection and systemd
// services and the monitoring store hold one through the contract, so tests
// can hand them a fake.

#include "linux/LinuxCommandConnection.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class SSHSessionPool;

class LinuxCommandExecuting {
public:
    virtual ~LinuxCommandExecuting() = default;

    // Runs the script unchanged on the connection's host, within the timeout
    // (connection and command). `standardInput` is one line fed to the
    // script (absent for every read-only script). Failures come as the SSH
    // layer reports them, unchanged: callers classify them with
    // LinuxManagementError::classify.
    virtual QCoro::Task<QString> run(QString script, LinuxCommandConnection connection, double timeoutSeconds,
                                     std::optional<QString> standardInput = std::nullopt,
                                     std::stop_token stop = {}) = 0;
};

// Runs a read-only script and hands back its output. A stop or a cancelled
// run comes back as CancellationError; any other failure as the
// LinuxManagementError that `step` (a localised step label) classifies.
QCoro::Task<QString> runReadingScript(std::shared_ptr<LinuxCommandExecuting> executor, QString script,
                                      LinuxCommandConnection connection, double timeoutSeconds, QString step,
                                      std::stop_token stop);

// Runs each script on a new channel of the pooled SSH session of the
// connection (opened, with the host-key pin check, when none is open). A
// connection without a host key fails with the trust's `unapproved` before
// any network work. Adds no output limit, retry or error mapping of its own.
// Copies share the pool, which must outlive them.
class NativeLinuxCommandExecutor final : public LinuxCommandExecuting {
public:
    explicit NativeLinuxCommandExecutor(std::shared_ptr<SSHSessionPool> sessions);

    QCoro::Task<QString> run(QString script, LinuxCommandConnection connection, double timeoutSeconds,
                             std::optional<QString> standardInput = std::nullopt,
                             std::stop_token stop = {}) override;

private:
    std::shared_ptr<SSHSessionPool> sessions_;
};

} // namespace tw
