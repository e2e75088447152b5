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
