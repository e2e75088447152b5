#pragma once

// What a Linux host reports about its processes: one row of the process
// table and the details of one process read on demand. The process service
// produces them; the workspace store keeps them per server.

#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

// The coarse run state of a process, from the first character of the host's
// state code.
enum class LinuxProcessState {
    running,
    sleeping,
    uninterruptibleSleep,
    stopped,
    zombie,
    idle,
    dead,
    unknown,
};

// The state of a host's state code: its first character decides ("R", "S",
// "D", "T" or "t", "Z", "I", "X" or "x"); anything else is `unknown`.
LinuxProcessState linuxProcessState(const QString& psState);
// The state's label in the application language.
QString linuxProcessStateTitle(LinuxProcessState state);
// The case name ("running", ...), and the state of exactly such a name.
QString linuxProcessStateRawValue(LinuxProcessState state);
std::optional<LinuxProcessState> linuxProcessStateFromRawValue(const QString& rawValue);

// Whether a forced kill of the PID may be offered and sent: never for the
// init process (PID 1) or below. The one rule for the pages, the inspector
// and the process service.
inline bool linuxProcessAllowsForcedKill(std::int32_t pid)
{
    return pid >= 2;
}

struct LinuxProcess {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    QString user;
    QString name;
    QString command;
    // Percent of one CPU; above 100 for a process that keeps several busy.
    double cpuPercent = 0;
    double memoryPercent = 0;
    // Resident set size.
    std::int64_t memoryBytes = 0;
    LinuxProcessState state = LinuxProcessState::unknown;
    QString rawState;
    std::optional<QString> startTime;
    double elapsedTime = 0;
    int nice = 0;
    int threads = 0;

    friend bool operator==(const LinuxProcess&, const LinuxProcess&) = default;
};

struct LinuxProcessDetail {
    std::int32_t pid = 0;
    std::optional<QString> commandLine;
    std::optional<QString> workingDirectory;
    std::optional<int> openFileCount;
    std::optional<QString> parentProcessName;

    friend bool operator==(const LinuxProcessDetail&, const LinuxProcessDetail&) = default;
};

} // namespace tw
