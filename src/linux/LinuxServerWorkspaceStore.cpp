#include "linux/LinuxServerWorkspaceStore.h"

#include "linux/LinuxManagementError.h"
#include "linux/LinuxStepLabel.h"

#include <stdexcept>

namespace tw {

LinuxServerWorkspaceStore::LinuxServerWorkspaceStore(LinuxServerWorkspaceCollaborators collaborators, QObject* parent)
    : QObject(parent), monitoring_(collaborators.monitoring)
{
    if (!collaborators.processService || !collaborators.systemdService || !collaborators.fileService
        || !collaborators.fileDefaults)
        throw std::invalid_argument("LinuxServerWorkspaceStore needs its process, systemd and file services and "
                                    "the user defaults");
    LinuxWorkspaceShared shared{collaborators.activityRecorder, std::move(collaborators.now)};
    if (!shared.now)
        shared.now = [] { return Date::now(); };
    inspector_ = std::make_unique<LinuxInspectorSelectionStore>();
    processes_ = std::make_unique<LinuxProcessWorkspaceStore>(std::move(collaborators.processService), *inspector_,
                                                              shared);
    services_ = std::make_unique<LinuxServiceWorkspaceStore>(std::move(collaborators.systemdService), *inspector_,
                                                             shared);
    files_ = std::make_unique<LinuxFileBrowserStore>(std::move(collaborators.fileService),
                                                     std::move(collaborators.fileDefaults), *inspector_, shared);
}

LinuxServerWorkspaceStore::~LinuxServerWorkspaceStore() = default;

void LinuxServerWorkspaceStore::prune(const QSet<QUuid>& keeping)
{
    processes_->prune(keeping);
    services_->prune(keeping);
    inspector_->prune(keeping);
    files_->prune(keeping);
}

void LinuxServerWorkspaceStore::recordConnectionFailure(const std::exception& error, const QUuid& serverID)
{
    const QString headline =
        LinuxManagementError::classify(error, linuxStepLabel(LinuxStep::connectServer)).userMessage();
    processes_->recordConnectionFailure(headline, serverID);
    services_->recordConnectionFailure(headline, serverID);
}

} // namespace tw
