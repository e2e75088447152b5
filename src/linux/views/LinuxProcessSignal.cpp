/*
 * Starts the stop signal for a process without making the caller wait. The public function returns
 * at once, and a detached coroutine finishes the work and reports a failure through the callback.
 */
#include "linux/views/LinuxProcessSignal.h"

#include "foundation/Error.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/views/LinuxProcessPresentation.h"

#include <QCoroTask>

namespace tw {

namespace {

QCoro::Task<> signalDetached(LinuxMonitoringCoordinator* coordinator, LinuxServerWorkspaceStore* workspace,
                             ManagedServer server, std::int32_t pid, bool force,
                             std::function<void(QString)> failed)
{
    // Kept so that the callback runs after the catch blocks. A cancellation leaves it empty and
    // reports nothing.
    std::optional<QString> failure;
    try {
        QCoro::Task<> signalling = coordinator->terminateProcess(pid, force, std::move(server), *workspace);
        co_await std::move(signalling);
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        failure = linuxProcessActionErrorText(error);
    }
    if (failure)
        failed(*failure);
}

} // namespace

void startLinuxProcessSignal(LinuxMonitoringCoordinator& coordinator, LinuxServerWorkspaceStore& workspace,
                             ManagedServer server, std::int32_t pid, bool force, std::function<void(QString)> failed)
{
    // The coroutine runs on after the returned task is dropped, so coordinator and workspace must
    // outlive it.
    signalDetached(&coordinator, &workspace, std::move(server), pid, force, std::move(failed));
}

} // namespace tw
