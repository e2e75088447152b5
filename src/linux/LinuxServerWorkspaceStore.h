#pragma once

// The Linux workspace of every managed Linux server at once, as four
// feature stores, each with its own change signal so that a view re-renders
// only on the store it shows:
// - `processStore()`: process lists, details and signals;
// - `serviceStore()`: systemd unit lists, details, actions and journals;
// - `inspectorStore()`: the inspector pane's selection per server;
// - `fileStore()`: the remote file browser and the file operations.
//
// This store holds what they share once (the services, the user defaults,
// the activity log, the clock, the host-metrics store it hands on) and does
// what spans them: pruning removed servers and recording a connection
// failure in both lists. Confined to the main thread; per-server state is
// keyed by the server's identifier, the inspector's by a
// LinuxInspectorSelection (which names its server).

#include "foundation/Date.h"
#include "linux/LinuxFileBrowserStore.h"
#include "linux/LinuxInspectorSelectionStore.h"
#include "linux/LinuxProcessWorkspaceStore.h"
#include "linux/LinuxServiceWorkspaceStore.h"
#include "linux/LinuxWorkspaceFeatureStore.h"

#include <QObject>
#include <QSet>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>

namespace tw {

class InfrastructureActivityRecording;
class LinuxFileServicing;
class LinuxMonitoringStore;
class LinuxProcessServicing;
class LinuxSystemdServicing;
class SettingsStore;

struct LinuxServerWorkspaceCollaborators {
    // The host-metrics store; the views and the assistant reach host metrics
    // through it. The workspace store only hands it on.
    LinuxMonitoringStore* monitoring = nullptr;
    std::shared_ptr<LinuxProcessServicing> processService;
    std::shared_ptr<LinuxSystemdServicing> systemdService;
    std::shared_ptr<LinuxFileServicing> fileService;
    // Where the recent directories of the file browser are kept.
    std::shared_ptr<SettingsStore> fileDefaults;
    // The activity log; nothing is logged without one.
    InfrastructureActivityRecording* activityRecorder = nullptr;
    // The wall clock (Date::now when empty).
    std::function<Date()> now;
};

class LinuxServerWorkspaceStore final : public QObject {
    Q_OBJECT

public:
    using Kind = LinuxInspectorSelection::Kind;
    using Selection = LinuxInspectorSelection;

    // The services are required; the monitoring store and the activity log
    // may be absent.
    explicit LinuxServerWorkspaceStore(LinuxServerWorkspaceCollaborators collaborators, QObject* parent = nullptr);
    // Releases the stores; neither closes the SFTP session nor cancels work.
    ~LinuxServerWorkspaceStore() override;

    LinuxMonitoringStore* monitoring() const { return monitoring_; }

    LinuxInspectorSelectionStore& inspectorStore() { return *inspector_; }
    const LinuxInspectorSelectionStore& inspectorStore() const { return *inspector_; }
    LinuxProcessWorkspaceStore& processStore() { return *processes_; }
    const LinuxProcessWorkspaceStore& processStore() const { return *processes_; }
    LinuxServiceWorkspaceStore& serviceStore() { return *services_; }
    const LinuxServiceWorkspaceStore& serviceStore() const { return *services_; }
    LinuxFileBrowserStore& fileStore() { return *files_; }
    const LinuxFileBrowserStore& fileStore() const { return *files_; }

    // Drops every entry of a server not in `keeping` from each store:
    // server-keyed maps and sets, and selection-keyed ones by their
    // selection's server. Fields that lose nothing do not signal. When the
    // active SFTP server is dropped it is cleared and its session is closed
    // by a task started on the event loop; this returns without waiting for
    // it. Operations in flight go on.
    void prune(const QSet<QUuid>& keeping);

    // No connection could be made: both list errors of the server (processes
    // and services) become the error's headline (without detail lines).
    void recordConnectionFailure(const std::exception& error, const QUuid& serverID);

private:
    LinuxMonitoringStore* monitoring_;
    // Declared before the stores that read it, so it is destroyed after them.
    std::unique_ptr<LinuxInspectorSelectionStore> inspector_;
    std::unique_ptr<LinuxProcessWorkspaceStore> processes_;
    std::unique_ptr<LinuxServiceWorkspaceStore> services_;
    std::unique_ptr<LinuxFileBrowserStore> files_;
};

} // namespace tw
