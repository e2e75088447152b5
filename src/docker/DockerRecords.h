/*
 * Plain value types that can be copied and compared as wholes, with free functions beside the
 * enumerations for turning them into text and back. DockerServerSnapshot ties the records
 * together: it holds the containers as a list and the statistics and samples in hashes keyed by
 * string, and it derives its counts and totals from them on demand. Numbers start at zero, and
 * std::optional marks what may be missing, so a missing fact can be told from a zero or an empty
 * one.
 */
#pragma once

// The value records of Docker management: the engine digest, one container as
// `docker ps` lists it, one container's statistics, one point of a
// container's metric history, the whole Docker state of one server, and the
// small enumerations (state, list filter, action, polling period).

#include "docker/DockerError.h"
#include "foundation/Date.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace tw {

struct DockerEngineInfo {
    QString serverVersion;
    int containers = 0;
    int running = 0;
    int paused = 0;
    int stopped = 0;
    int images = 0;
    int volumes = 0;
    QString storageDriver;
    QString loggingDriver;
    QString cgroupDriver;
    QString cgroupVersion;
    QString kernelVersion;
    QString operatingSystem;
    QString architecture;
    int cpuCount = 0;
    std::int64_t totalMemory = 0;
    QString dockerRootDirectory;

    // The defaulted comparison covers all members, so a newly added field takes part in equality
    // without further work.
    friend bool operator==(const DockerEngineInfo&, const DockerEngineInfo&) = default;
};

// The last enumerator is the fallback for words that have no raw value, and also what a new
// DockerContainer starts with.
enum class DockerContainerState { running, exited, paused, restarting, created, dead, unknown };

QString rawValue(DockerContainerState state);
// The state of a raw value; absent for any other text (letter case counts).
std::optional<DockerContainerState> dockerContainerStateFromRawValue(const QString& text);
// Docker's state word, lower-cased first; any other word is unknown.
DockerContainerState dockerContainerStateFromWord(const QString& word);
// Localized text for display. It must not be stored and read back, because the FromRawValue
// functions recognise the raw words alone.
QString title(DockerContainerState state);
const QList<DockerContainerState>& allDockerContainerStates();

enum class DockerContainerFilter { all, running, stopped, paused };

QString rawValue(DockerContainerFilter filter);
std::optional<DockerContainerFilter> dockerContainerFilterFromRawValue(const QString& text);
QString title(DockerContainerFilter filter);
// Decides whether a container in this state is listed under the filter. A filter may cover several
// states, so the two enumerations cannot be compared by name.
bool matches(DockerContainerFilter filter, DockerContainerState state);
const QList<DockerContainerFilter>& allDockerContainerFilters();

enum class DockerContainerAction { start, stop, restart, pause, unpause };

// The docker sub-command word.
QString rawValue(DockerContainerAction action);
std::optional<DockerContainerAction> dockerContainerActionFromRawValue(const QString& text);
QString title(DockerContainerAction action);

// Each enumerator's number is its period in seconds, which is why rawValue is a plain cast. The
// way back goes through the list of periods and can yield no value.
enum class DockerRefreshInterval { two = 2, five = 5, ten = 10, thirty = 30 };

inline int rawValue(DockerRefreshInterval interval) { return static_cast<int>(interval); }
std::optional<DockerRefreshInterval> dockerRefreshIntervalFromRawValue(int seconds);
const QList<DockerRefreshInterval>& allDockerRefreshIntervals();

struct DockerContainer {
    QString id;
    QString name;
    QString image;
    // Optional, so an image identifier that was not given differs from an empty one.
    std::optional<QString> imageID;
    QString command;
    DockerContainerState state = DockerContainerState::unknown;
    QString statusText;
    QString createdAtText;
    QString ports;
    QStringList networks;
    QStringList mounts;
    QString runningFor;
    QMap<QString, QString> labels;

    // The label "com.docker.compose.project"; absent without the label.
    std::optional<QString> composeProject() const;

    friend bool operator==(const DockerContainer&, const DockerContainer&) = default;
};

// One reading for one container. The rates are stored beside the running figures and count in the
// comparison, so two readings with equal byte counts but different rates are unequal.
struct DockerContainerStats {
    QString containerID;
    QString name;
    double cpuPercent = 0;
    std::int64_t memoryUsage = 0;
    std::int64_t memoryLimit = 0;
    double memoryPercent = 0;
    std::int64_t networkRx = 0;
    std::int64_t networkTx = 0;
    std::int64_t blockRead = 0;
    std::int64_t blockWrite = 0;
    int pids = 0;
    double networkRxRate = 0;
    double networkTxRate = 0;
    double blockReadRate = 0;
    double blockWriteRate = 0;

    friend bool operator==(const DockerContainerStats&, const DockerContainerStats&) = default;
};

// Carries the container's identifier and name itself, so a sample can be read without looking up
// the container, which may no longer be listed.
struct DockerMetricSample {
    QUuid id;
    Date timestamp;
    QString containerID;
    QString containerName;
    double cpuPercent = 0;
    double memoryPercent = 0;
    double networkRxRate = 0;
    double networkTxRate = 0;
    double blockReadRate = 0;
    double blockWriteRate = 0;

    friend bool operator==(const DockerMetricSample&, const DockerMetricSample&) = default;
};

struct DockerServerSnapshot {
    std::optional<DockerEngineInfo> engineInfo;
    QList<DockerContainer> containers;
    // The total functions walk these values and not the container list, so a container without an
    // entry adds nothing to any total.
    QHash<QString, DockerContainerStats> stats;
    QHash<QString, QList<DockerMetricSample>> samples;
    bool isLoading = false;
    bool isRefreshing = false;
    // Has three states: no value while availability is undetermined, then true or false. Testing
    // the optional itself asks whether there is an answer, not whether Docker is available.
    std::optional<bool> isDockerAvailable;
    std::optional<DockerError> error;
    std::optional<Date> lastUpdated;
    std::optional<Date> engineUpdatedAt;

    // Value-initialised: no containers, both flags false and all optionals unset, so every count
    // and total is 0.
    static DockerServerSnapshot empty() { return {}; }

    int runningContainerCount() const;
    // Exited and created; dead is not counted.
    int stoppedContainerCount() const;
    int pausedContainerCount() const;
    double totalCPUPercent() const;
    std::int64_t totalMemoryUsage() const;
    std::int64_t totalNetworkRx() const;
    std::int64_t totalNetworkTx() const;
    double totalNetworkRxRate() const;
    double totalNetworkTxRate() const;
};

} // namespace tw
