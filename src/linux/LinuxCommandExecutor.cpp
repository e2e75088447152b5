#include "linux/LinuxCommandExecutor.h"

#include "foundation/Async.h"
#include "foundation/Error.h"
#include "linux/LinuxManagementError.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHSessionPool.h"

namespace tw {

NativeLinuxCommandExecutor::NativeLinuxCommandExecutor(std::shared_ptr<SSHSessionPool> sessions)
    : sessions_(std::move(sessions))
{
}

QCoro::Task<QString> NativeLinuxCommandExecutor::run(QString script, LinuxCommandConnection connection,
                                                     double timeoutSeconds, std::optional<QString> standardInput,
                                                     std::stop_token stop)
{
    NativeSSHClient::Credentials credentials{connection.username, connection.password, connection.hostPublicKey};
    // Held for the call: the pool outlives the run even if the executor goes.
    const std::shared_ptr<SSHSessionPool> sessions = sessions_;
    QCoro::Task<QString> task = sessions->run(std::move(script), connection.endpoint, std::move(credentials),
                                              timeoutSeconds, std::move(standardInput), stop);
    co_return co_await std::move(task);
}

QCoro::Task<QString> runReadingScript(std::shared_ptr<LinuxCommandExecuting> executor, QString script,
                                      LinuxCommandConnection connection, double timeoutSeconds, QString step,
                                      std::stop_token stop)
{
    QCoro::Task<Settled<QString>> running =
        settled(executor->run(std::move(script), std::move(connection), timeoutSeconds, std::nullopt, stop));
    Settled<QString> outcome = co_await std::move(running);
    if (stop.stop_requested() || isCancellation(outcome.failure))
        throw CancellationError();
    if (outcome.failure)
        throw LinuxManagementError::classify(outcome.failure, step);
    co_return std::move(*outcome.value);
}

} // namespace tw
