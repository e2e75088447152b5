#pragma once

// What the Linux workspace writes into the activity log: the kinds of the
// actions it records, the route an entry leads back to, and the contract of
// the log itself. The activity log implements the contract; the Linux
// workspace store holds an optional reference to it and logs nothing when it
// has none.

#include "foundation/Date.h"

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
    dockerStart,
    dockerStop,
    dockerRestart,
    dockerPause,
    dockerUnpause,
};

// Where an entry leads: a page of the workspace of one server.
struct InfrastructureActivityRoute {
    enum class Page { linuxProcesses, linuxServices, linuxFiles, linuxDocker };

    Page page;
    QUuid serverID;

    static InfrastructureActivityRoute linuxProcesses(QUuid serverID) { return {Page::linuxProcesses, serverID}; }
    static InfrastructureActivityRoute linuxServices(QUuid serverID) { return {Page::linuxServices, serverID}; }
    static InfrastructureActivityRoute linuxFiles(QUuid serverID) { return {Page::linuxFiles, serverID}; }
    static InfrastructureActivityRoute linuxDocker(QUuid serverID) { return {Page::linuxDocker, serverID}; }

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
