#include "linux/LinuxProcessService.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "linux/LinuxElevation.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxScripts.h"
#include "ssh/NativeSSHClient.h"

namespace tw {

namespace {

// The texts a failure carries: its message and, for a failed remote
// command, the remote text.
QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NativeSSHClient::Error& error) {
        return error.userMessage() + QLatin1Char('\n') + error.message();
    } catch (const LinuxManagementError& error) {
        return error.userMessage() + QLatin1Char('\n') + error.detail().value_or(QString());
    } catch (const std::exception& error) {
        return userMessageOf(error);
    } catch (...) {
        return {};
    }
}

} // namespace

LinuxProcessService::LinuxProcessService(std::shared_ptr<LinuxCommandExecuting> executor,
                                         std::shared_ptr<LinuxElevationConsenting> consent)
    : executor_(std::move(executor)), consent_(std::move(consent))
{
}

QCoro::Task<QList<LinuxProcess>> LinuxProcessService::listProcesses(LinuxCommandConnection connection,
                                                                    std::stop_token stop)
{
    const std::shared_ptr<LinuxCommandExecuting> executor = executor_;
    QCoro::Task<QString> running =
        runReadingScript(executor, processListScript(), std::move(connection), listTimeout, localized("读取进程列表"), stop);
    const QString output = co_await std::move(running);
    co_return parseProcessList(output);
}

QCoro::Task<LinuxProcessDetail> LinuxProcessService::processDetail(std::int32_t pid, LinuxCommandConnection connection,
                                                                   std::stop_token stop)
{
    const QString script = processDetailScript(pid);
    const std::shared_ptr<LinuxCommandExecuting> executor = executor_;
    QCoro::Task<QString> running =
        runReadingScript(executor, script, std::move(connection), detailTimeout, localized("读取进程详情"), stop);
    const QString output = co_await std::move(running);
    co_return parseProcessDetail(output, pid);
}

QCoro::Task<> LinuxProcessService::signal(std::int32_t pid, bool force, std::optional<QString> startTime,
                                          LinuxCommandConnection connection, std::stop_token stop)
{
    const QString script = signalScript(pid, force, startTime);
    if (force && !linuxProcessAllowsForcedKill(pid))
        throw LinuxManagementError::invalidIdentifier(
            localized("为保护系统初始化进程，Tarnwick 不提供 PID 1 的强制终止操作。"));

    LinuxElevationRequest request;
    request.script = script;
    request.connection = std::move(connection);
    request.timeoutSeconds = signalTimeout;
    request.action = localized(force ? TW_TEXT("向进程 %@ 发送 SIGKILL") : TW_TEXT("向进程 %@ 发送 SIGTERM"),
                               {QString::number(pid)});
    request.isPermissionRefusal = [](const std::exception_ptr& failure) {
        return LinuxManagementError::classify(failure, localized("发送进程信号")).value()
            == LinuxManagementError::Case::permissionDenied;
    };
    QCoro::Task<LinuxElevatedRun> running = runWithElevation(executor_, consent_, std::move(request), stop);
    const LinuxElevatedRun run = co_await std::move(running);
    const Settled<QString>& outcome = run.outcome;
    if (run.path == LinuxElevatedRun::Path::declined)
        throw LinuxManagementError::permissionDeniedWithoutSudo(
            LinuxManagementError::classify(outcome.failure, localized("发送进程信号")).text());
    if (outcome.failure) {
        if (failureText(outcome.failure).contains(QLatin1String("no such process"), Qt::CaseInsensitive))
            throw LinuxManagementError::processNotFound(pid);
        throw LinuxManagementError::classify(outcome.failure, localized(force ? TW_TEXT("强制终止进程") : TW_TEXT("终止进程")));
    }
    // The host found no process of that PID started at the listed time.
    if (hasMarkerLine(*outcome.value, QStringLiteral("__TARNWICK_PROCESS_NOT_FOUND__")))
        throw LinuxManagementError::processNotFound(pid);
}

} // namespace tw
