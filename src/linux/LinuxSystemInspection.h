#pragma once

// The read-only audit of one Linux host: listening sockets, mounted file
// systems, systemd timers, the SSH user's crontab and the login sessions,
// as parsed from the sectioned output of the inspection script; and the
// rules that turn them into what the inspection page shows (port groups,
// exposure risk labels, schedule descriptions). Everything here is a plain
// value or a pure function; nothing fails, unreadable lines are skipped.

#include "foundation/Date.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tw {

struct LinuxListeningPort {
    enum class Proto { tcp, udp };

    Proto proto = Proto::tcp;
    // Interface suffix removed, the wildcard written "0.0.0.0".
    QString address;
    std::int64_t port = 0;
    // The first owning process, when the host shows it.
    std::optional<QString> process;
    std::optional<std::int64_t> pid;

    // "tcp|0.0.0.0|22".
    QString identifier() const;
    friend bool operator==(const LinuxListeningPort&, const LinuxListeningPort&) = default;
};

QString linuxProtoRawValue(LinuxListeningPort::Proto proto);
std::optional<LinuxListeningPort::Proto> linuxProtoFromRawValue(const QString& rawValue);

struct LinuxMountUsage {
    QString filesystem;
    QString type;
    std::int64_t totalBytes = 0;
    std::int64_t usedBytes = 0;
    std::int64_t availableBytes = 0;
    QString mountPoint;

    QString identifier() const { return mountPoint; }
    // df's Use%: used / (used + available), so the blocks reserved for root
    // count as full; 0 when neither is known.
    double usageRatio() const;
    friend bool operator==(const LinuxMountUsage&, const LinuxMountUsage&) = default;
};

struct LinuxTimerEntry {
    QString unit;
    std::optional<QString> activates;
    std::optional<QString> next;
    std::optional<QString> last;
    std::optional<QString> description;

    QString identifier() const { return unit; }
    friend bool operator==(const LinuxTimerEntry&, const LinuxTimerEntry&) = default;
};

struct LinuxCronEntry {
    std::int64_t index = 0;
    // Five time fields joined by single spaces, or a word such as "@daily".
    QString schedule;
    QString command;

    QString identifier() const;
    // A short phrase for the common schedules ("每 15 分钟", "每天 02:05");
    // absent for every other one.
    std::optional<QString> scheduleDescription() const;
    friend bool operator==(const LinuxCronEntry&, const LinuxCronEntry&) = default;
};

struct LinuxLoginSession {
    QString user;
    QString terminal;
    QString since;
    std::optional<QString> origin;

    QString identifier() const;
    friend bool operator==(const LinuxLoginSession&, const LinuxLoginSession&) = default;
};

// An absent list: the section was missing or its tool is not installed; an
// empty one: the section held nothing usable.
struct LinuxSystemInspection {
    std::optional<QList<LinuxListeningPort>> ports;
    std::optional<QList<LinuxMountUsage>> mounts;
    std::optional<QList<LinuxTimerEntry>> timers;
    std::optional<QList<LinuxCronEntry>> cronJobs;
    std::optional<QList<LinuxLoginSession>> sessions;
    Date collectedAt;

    friend bool operator==(const LinuxSystemInspection&, const LinuxSystemInspection&) = default;
};

// One row of the ports tab: the sockets of one protocol and port that are
// all loopback-only or all reachable from outside.
struct LinuxListeningPortGroup {
    LinuxListeningPort::Proto proto = LinuxListeningPort::Proto::tcp;
    std::int64_t port = 0;
    QStringList addresses;
    std::optional<QString> process;
    std::optional<std::int64_t> pid;
    bool isLoopbackOnly = false;

    // "tcp|53|false".
    QString identifier() const;
    friend bool operator==(const LinuxListeningPortGroup&, const LinuxListeningPortGroup&) = default;
};

namespace LinuxSystemInspectionParser {

struct Section {
    QStringList lines;
    bool unavailable = false;
};

LinuxSystemInspection parse(const QString& output, Date collectedAt);
QMap<QString, Section> sections(const QString& output);

// Cut at every space and tab, empty pieces dropped.
QStringList splitOnBlanks(const QString& line);

QList<LinuxListeningPort> parsePorts(const QStringList& lines);
// The address and port of a socket's local field; absent when unreadable.
std::optional<std::pair<QString, std::int64_t>> splitAddress(const QString& field);
// The first owning process of a socket's process column: name and id.
std::pair<std::optional<QString>, std::optional<std::int64_t>> processOwner(const QString& text);
// One df line; `taken` holds the mount points seen so far (the first line
// wins). Sizes that do not fit in bytes, or are negative, skip the line.
std::optional<LinuxMountUsage> parseMount(const QString& line, QSet<QString>& taken);
QList<LinuxTimerEntry> parseTimers(const QStringList& lines);
// Fields are cut at blanks (spaces and tabs) as cron does.
QList<LinuxCronEntry> parseCron(const QStringList& lines);
std::optional<LinuxLoginSession> parseSession(const QString& line);

QList<LinuxListeningPortGroup> groupPorts(const QList<LinuxListeningPort>& ports);
bool isLoopbackAddress(const QString& address);
// The well-known service whose port should not be reachable from outside.
std::optional<QString> riskLabel(std::int64_t port);

} // namespace LinuxSystemInspectionParser

} // namespace tw
