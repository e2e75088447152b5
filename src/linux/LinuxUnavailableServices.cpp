#include "linux/LinuxUnavailableServices.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxStepLabel.h"

namespace tw {

namespace {

[[noreturn]] void unavailable(LinuxStep step)
{
    throw LinuxManagementError::commandFailed(linuxStepLabel(step), linuxFeatureUnavailableText());
}

} // namespace

QString linuxFeatureUnavailableText()
{
    return localized("此功能尚未提供。");
}

QCoro::Task<QList<LinuxProcess>> UnavailableLinuxProcessService::listProcesses(LinuxCommandConnection, std::stop_token)
{
    unavailable(LinuxStep::readProcessSummary);
    co_return {};
}

QCoro::Task<LinuxProcessDetail> UnavailableLinuxProcessService::processDetail(std::int32_t, LinuxCommandConnection,
                                                                              std::stop_token)
{
    unavailable(LinuxStep::readProcessDetail);
    co_return {};
}

QCoro::Task<> UnavailableLinuxProcessService::signal(std::int32_t, bool force, LinuxCommandConnection, std::stop_token)
{
    unavailable(force ? LinuxStep::forceTerminateProcess : LinuxStep::terminateProcess);
    co_return;
}

QCoro::Task<QList<LinuxServiceUnit>> UnavailableLinuxSystemdService::listServices(LinuxCommandConnection,
                                                                                  std::stop_token)
{
    unavailable(LinuxStep::readServiceSummary);
    co_return {};
}

QCoro::Task<LinuxServiceUnit> UnavailableLinuxSystemdService::serviceDetail(QString, LinuxCommandConnection,
                                                                            std::stop_token)
{
    unavailable(LinuxStep::readServiceDetail);
    co_return {};
}

QCoro::Task<> UnavailableLinuxSystemdService::perform(LinuxServiceAction action, QString, LinuxCommandConnection,
                                                      std::stop_token)
{
    throw LinuxManagementError::commandFailed(linuxServiceActionStepLabel(action), linuxFeatureUnavailableText());
    co_return;
}

QCoro::Task<LinuxServiceJournal> UnavailableLinuxSystemdService::journal(QString, int, LinuxCommandConnection,
                                                                         std::stop_token)
{
    unavailable(LinuxStep::readServiceJournal);
    co_return {};
}

QCoro::Task<> UnavailableLinuxFileService::connect(ManagedServer)
{
    unavailable(LinuxStep::connectSFTP);
    co_return;
}

QCoro::Task<> UnavailableLinuxFileService::disconnect(std::optional<QUuid>)
{
    co_return;
}

QCoro::Task<QList<LinuxRemoteFile>> UnavailableLinuxFileService::listDirectory(QString)
{
    unavailable(LinuxStep::openDirectory);
    co_return {};
}

QCoro::Task<> UnavailableLinuxFileService::rename(QString, QString)
{
    unavailable(LinuxStep::rename);
    co_return;
}

QCoro::Task<> UnavailableLinuxFileService::remove(QString, bool)
{
    unavailable(LinuxStep::deleteItem);
    co_return;
}

QCoro::Task<> UnavailableLinuxFileService::createDirectory(QString)
{
    unavailable(LinuxStep::createDirectory);
    co_return;
}

QCoro::Task<> UnavailableLinuxFileService::download(QString, QString)
{
    unavailable(LinuxStep::download);
    co_return;
}

QCoro::Task<std::shared_ptr<LinuxFileReplacement>> UnavailableLinuxFileService::requireSafeTransfer()
{
    unavailable(LinuxStep::upload);
    co_return std::shared_ptr<LinuxFileReplacement>();
}

QCoro::Task<std::shared_ptr<LinuxFileReplacement>> UnavailableLinuxFileService::safeTransfer()
{
    co_return std::shared_ptr<LinuxFileReplacement>();
}

} // namespace tw
