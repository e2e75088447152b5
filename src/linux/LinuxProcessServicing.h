#pragma once

// The contract of the process service: lists the processes of a host, reads
// the details of one and signals one, each over the given connection. The
// workspace store holds one; tests hand it a fake.

#include "linux/LinuxCommandConnection.h"
#include "linux/LinuxProcess.h"

#include <QCoroTask>
#include <QList>

#include <cstdint>
#include <optional>
#include <stop_token>

namespace tw {

class LinuxProcessServicing {
public:
    virtual ~LinuxProcessServicing() = default;

    // The host's processes, in no particular order. Throws a
    // LinuxManagementError, or CancellationError once `stop` is requested.
    virtual QCoro::Task<QList<LinuxProcess>> listProcesses(LinuxCommandConnection connection,
                                                           std::stop_token stop = {}) = 0;
    // Throws LinuxManagementError::processNotFound(pid) when the host reports
    // no such process, another LinuxManagementError otherwise.
    virtual QCoro::Task<LinuxProcessDetail> processDetail(std::int32_t pid, LinuxCommandConnection connection,
                                                          std::stop_token stop = {}) = 0;
    // TERM, or KILL when `force`. `startTime` is the process's start time as
    // the list showed it: a PID whose process started at another time (the
    // PID was reused) counts as gone. Throws processNotFound when the host has
    // no such process, invalidIdentifier for a PID below 1 and for a forced
    // kill of PID 1, another LinuxManagementError otherwise.
    virtual QCoro::Task<> signal(std::int32_t pid, bool force, std::optional<QString> startTime,
                                 LinuxCommandConnection connection, std::stop_token stop = {}) = 0;
};

} // namespace tw
