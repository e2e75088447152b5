#pragma once

// Runs the read-only inspection script on a host and parses its output. Never
// elevates and never changes the host. Keeps nothing between calls.

#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxSystemInspection.h"

#include <functional>
#include <memory>

namespace tw {

class LinuxSystemInspectionService {
public:
    // `clock` stamps each result (the wall clock by default).
    explicit LinuxSystemInspectionService(std::shared_ptr<LinuxCommandExecuting> executor,
                                          std::function<Date()> clock = {});

    static constexpr double timeout = 20;

    // Throws a LinuxManagementError under "读取系统信息", or
    // CancellationError once `stop` is requested. A missing or failing tool
    // only leaves its section absent or empty.
    QCoro::Task<LinuxSystemInspection> inspect(LinuxCommandConnection connection, std::stop_token stop = {});

private:
    std::shared_ptr<LinuxCommandExecuting> executor_;
    std::function<Date()> clock_;
};

} // namespace tw
