#pragma once

// What the features write into the activity log: the kinds of the actions
// they record, the route an entry leads back to, and the contract of the log
// itself. The activity log implements the contract; each recording feature
// holds an optional reference to it and logs nothing when it has none.

#include "foundation/Date.h"

#include <QString>
#include <QUuid>

#include <array>
#include <optional>

namespace tw {

// The power, Docker and service kinds stand in the order of the features'
// action enumerations (start, shutdown, reboot, stop; start, stop, restart,
// pause, unpause; start, restart, stop, enable, disable).
enum class InfrastructureActivityKind {
    pvePowerStart,
    pvePowerShutdown,
    pvePowerReboot,
    pvePowerStop,
    pveHardwareUpdate,
    pveSnapshotCreate,
    pveSnapshotDelete,
    pveSnapshotRollback,
    pveBackupStart,
    dockerStart,
    dockerStop,
    dockerRestart,
    dockerPause,
    dockerUnpause,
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
    terminalOpen,
};

// The kind's name, which is also its stored text ("dockerStart").
QString rawValue(InfrastructureActivityKind kind);
std::optional<InfrastructureActivityKind> infrastructureActivityKind(QStringView rawValue);
// The kind's summary in the application language ("已启动 Docker 容器").
QString summary(InfrastructureActivityKind kind);
// The summary of an entry whose operation was carried out and failed
// ("启动 PVE 实例失败").
QString failureSummary(InfrastructureActivityKind kind);

// Where an entry leads: a Proxmox cluster or one of its guests, or a page of
// the workspace of one Linux server (or the terminal workspace, opened from
// that server).
struct InfrastructureActivityRoute {
    enum class Page {
        pveCluster,
        pveInstance,
        linuxServer,
        linuxDocker,
        linuxProcesses,
        linuxServices,
        linuxFiles,
        terminalWorkspace,
    };

    Page page = Page::linuxServer;
    // The cluster's server record for the two Proxmox pages, the Linux
    // server's record otherwise.
    QUuid serverID;
    // The guest of a pveInstance route ("qemu/100", "lxc/105"); empty otherwise.
    QString instanceID;

    static InfrastructureActivityRoute pveCluster(QUuid clusterID) { return {Page::pveCluster, clusterID, {}}; }
    static InfrastructureActivityRoute pveInstance(QUuid clusterID, QString instanceID)
    {
        return {Page::pveInstance, clusterID, std::move(instanceID)};
    }
    static InfrastructureActivityRoute linuxServer(QUuid serverID) { return {Page::linuxServer, serverID, {}}; }
    static InfrastructureActivityRoute linuxDocker(QUuid serverID) { return {Page::linuxDocker, serverID, {}}; }
    static InfrastructureActivityRoute linuxProcesses(QUuid serverID) { return {Page::linuxProcesses, serverID, {}}; }
    static InfrastructureActivityRoute linuxServices(QUuid serverID) { return {Page::linuxServices, serverID, {}}; }
    static InfrastructureActivityRoute linuxFiles(QUuid serverID) { return {Page::linuxFiles, serverID, {}}; }
    static InfrastructureActivityRoute terminalWorkspace(QUuid serverID)
    {
        return {Page::terminalWorkspace, serverID, {}};
    }

    // The identifier every case carries.
    QUuid sourceID() const { return serverID; }
    // Whether the source is a Linux server (false for the Proxmox pages).
    bool targetsLinuxServer() const { return page != Page::pveCluster && page != Page::pveInstance; }

    // "qemu" or "lxc", "/", then a decimal number that fits 64 bits, written
    // back without leading zeros ("lxc/007" gives "lxc/7"); nothing for any
    // other text.
    static std::optional<QString> normalizedInstanceIdentity(QStringView identity);

    friend bool operator==(const InfrastructureActivityRoute&, const InfrastructureActivityRoute&) = default;
};

// The stored text of a route's case ("linuxDocker").
QString rawValue(InfrastructureActivityRoute::Page page);
std::optional<InfrastructureActivityRoute::Page> infrastructureActivityPage(QStringView rawValue);

class InfrastructureActivityRecording {
public:
    virtual ~InfrastructureActivityRecording() = default;

    // Adds an entry of `kind` for the source (a server's identifier) at `at`,
    // leading to `route`. Called after the operation succeeded. Main thread;
    // reports no failure (an entry that breaks the log's rules is dropped).
    virtual void record(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                        Date at) = 0;

    // The same for an operation that the server carried out and that
    // failed (a Proxmox VE task that ended with an error): `failure` is its
    // text. Recorders that keep no failures leave it out.
    virtual void recordFailed(InfrastructureActivityKind kind, const QUuid& sourceID,
                              const InfrastructureActivityRoute& route, Date at, const QString& failure)
    {
        (void)kind, (void)sourceID, (void)route, (void)at, (void)failure;
    }
};

} // namespace tw
