#pragma once

// What the Linux workspace and the Proxmox cluster store write into the activity log: the kinds of the
// actions it records, the route an entry leads back to, and the contract of
// the log itself. The activity log implements the contract; the Linux
// workspace store holds an optional reference to it and logs nothing when it
// has none.

#include "foundation/Date.h"

#include <QString>
#include <QUuid>

namespace tw {

enum class InfrastructureActivityKind {
    linuxProcessTerminate,
    linuxProcessKill,
    linuxServiceStart,
    linuxServiceRestart,
    linuxServiceStop,
    linuxServiceEnable,
    linuxServiceDisable,
    linuxFileCreateDirectory,
    linuxFileRename,
    linuxFileDelete,
    linuxFileUpload,
    pvePowerStart,
    pvePowerShutdown,
    pvePowerReboot,
    pvePowerStop,
    pveHardwareUpdate,
    pveSnapshotCreate,
    pveSnapshotDelete,
    pveSnapshotRollback,
    pveBackupStart,
};

// Where an entry leads: a page of the workspace of one server, or one guest
// of a Proxmox cluster ("qemu/101").
struct InfrastructureActivityRoute {
    enum class Page { linuxProcesses, linuxServices, linuxFiles, pveInstance };

    Page page;
    QUuid serverID;
    QString instanceID;

    static InfrastructureActivityRoute linuxProcesses(QUuid serverID) { return {Page::linuxProcesses, serverID}; }
    static InfrastructureActivityRoute linuxServices(QUuid serverID) { return {Page::linuxServices, serverID}; }
    static InfrastructureActivityRoute linuxFiles(QUuid serverID) { return {Page::linuxFiles, serverID}; }
    static InfrastructureActivityRoute pveInstance(QUuid serverID, QString instanceID)
    {
        return {Page::pveInstance, serverID, std::move(instanceID)};
    }

    friend bool operator==(const InfrastructureActivityRoute&, const InfrastructureActivityRoute&) = default;
};

class InfrastructureActivityRecording {
public:
    virtual ~InfrastructureActivityRecording() = default;

    // Adds an entry of `kind` for the source (a server's identifier) at `at`,
    // leading to `route`. Main thread; reports no failure.
    virtual void record(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                        Date at) = 0;
};

} // namespace tw
