#pragma once

// The contract of the systemd service: lists the service units of a host,
// reads one unit, acts on one and reads its journal, each over the given
// connection. The workspace store holds one; tests hand it a fake.

#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxServiceUnit.h"

#include <QCoroTask>
#include <QList>

#include <stop_token>

namespace tw {

class LinuxSystemdServicing {
public:
    virtual ~LinuxSystemdServicing() = default;

    // Throws LinuxManagementError: systemdUnavailable when the host has no
    // systemd, permissionDenied with the remote text when access is refused;
    // CancellationError once `stop` is requested.
    virtual QCoro::Task<QList<LinuxServiceUnit>> listServices(LinuxCommandConnection connection,
                                                              std::stop_token stop = {}) = 0;
    virtual QCoro::Task<LinuxServiceUnit> serviceDetail(QString unit, LinuxCommandConnection connection,
                                                        std::stop_token stop = {}) = 0;
    virtual QCoro::Task<> perform(LinuxServiceAction action, QString unit, LinuxCommandConnection connection,
                                  std::stop_token stop = {}) = 0;
    // The last `lines` lines of the unit's journal.
    virtual QCoro::Task<LinuxServiceJournal> journal(QString unit, int lines, LinuxCommandConnection connection,
                                                     std::stop_token stop = {}) = 0;
};

} // namespace tw
