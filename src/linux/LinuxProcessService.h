#pragma once

// Reads the process table of a Linux host, the details of one process, and
// sends a terminate or kill signal, each by running one fixed script through
// the command executor and parsing what it prints. Keeps nothing between
// calls; several calls may be in flight at once.

#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxElevationConsent.h"
#include "linux/LinuxProcessServicing.h"

#include <memory>

namespace tw {

class LinuxProcessService final : public LinuxProcessServicing {
public:
    // `consent` decides whether a signal refused for lack of permission is
    // sent once more through sudo with the login password; without one it
    // never is.
    explicit LinuxProcessService(std::shared_ptr<LinuxCommandExecuting> executor,
                                 std::shared_ptr<LinuxElevationConsenting> consent = {});

    static constexpr double listTimeout = 20;
    static constexpr double detailTimeout = 12;
    static constexpr double signalTimeout = 12;

    QCoro::Task<QList<LinuxProcess>> listProcesses(LinuxCommandConnection connection, std::stop_token stop) override;
    QCoro::Task<LinuxProcessDetail> processDetail(std::int32_t pid, LinuxCommandConnection connection,
                                                  std::stop_token stop) override;
    QCoro::Task<> signal(std::int32_t pid, bool force, std::optional<QString> startTime,
                         LinuxCommandConnection connection, std::stop_token stop) override;

    // The list script's output: commandUnavailable("ps") for its marker
    // line, an empty list for blank output, else every record that parses
    // (parseFailed when none does).
    static QList<LinuxProcess> parseProcessList(const QString& output);
    // One record between two 0x1E: thirteen 0x1F-separated fields.
    static LinuxProcess parseProcessRecord(const QString& record);
    // The detail script's output for `pid`: processNotFound for its marker,
    // five fields whose first is the PID asked for.
    static LinuxProcessDetail parseProcessDetail(const QString& output, std::int32_t pid);

private:
    std::shared_ptr<LinuxCommandExecuting> executor_;
    std::shared_ptr<LinuxElevationConsenting> consent_;
};

// Whether one line of the output (split at any line break, trimmed) is the
// marker exactly.
bool hasMarkerLine(const QString& output, const QString& marker);

} // namespace tw
