#include "linux/LinuxElevation.h"

#include "foundation/Error.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxElevationConsent.h"

#include <optional>

namespace tw {

namespace {

// One run of the executor, settled; a stop or a cancelled run throws, output
// that reports a failure becomes that failure.
QCoro::Task<Settled<QString>> runOnce(std::shared_ptr<LinuxCommandExecuting> executor, QString script,
                                      LinuxCommandConnection connection, double timeoutSeconds,
                                      std::optional<QString> standardInput,
                                      std::function<std::exception_ptr(const QString&)> failureInOutput,
                                      std::stop_token stop)
{
    QCoro::Task<Settled<QString>> running = settled(
        executor->run(std::move(script), std::move(connection), timeoutSeconds, std::move(standardInput), stop));
    Settled<QString> outcome = co_await std::move(running);
    if (stop.stop_requested() || isCancellation(outcome.failure))
        throw CancellationError();
    if (!outcome.failure && failureInOutput) {
        if (std::exception_ptr failure = failureInOutput(*outcome.value))
            outcome = {std::nullopt, std::move(failure)};
    }
    co_return outcome;
}

} // namespace

QCoro::Task<LinuxElevatedRun> runWithElevation(std::shared_ptr<LinuxCommandExecuting> executor,
                                               std::shared_ptr<LinuxElevationConsenting> consent,
                                               LinuxElevationRequest request, std::stop_token stop)
{
    LinuxElevatedRun result;
    if (!request.elevateAtOnce) {
        QCoro::Task<Settled<QString>> plain = runOnce(executor, request.script, request.connection,
                                                      request.timeoutSeconds, std::nullopt, request.failureInOutput,
                                                      stop);
        result.outcome = co_await std::move(plain);
        if (!result.outcome.failure || !request.isPermissionRefusal
            || !request.isPermissionRefusal(result.outcome.failure))
            co_return result;
        QCoro::Task<bool> asking = mayRetryThroughSudo(consent, request.connection, request.action, stop);
        const bool allowed = co_await std::move(asking);
        if (!allowed) {
            result.path = LinuxElevatedRun::Path::declined;
            co_return result;
        }
    }

    // The password and a line feed on standard input are all sudo reads; the
    // command text holds no secret.
    const QString passwordLine = request.connection.password + QLatin1Char('\n');
    QCoro::Task<Settled<QString>> elevated =
        runOnce(executor, sudoScript(request.script), request.connection, request.timeoutSeconds, passwordLine,
                request.failureInOutput, stop);
    result.path = LinuxElevatedRun::Path::elevated;
    result.outcome = co_await std::move(elevated);
    co_return result;
}

} // namespace tw
