#pragma once

// What a remote read command brought back, and how the read tools judge it:
// whether the read was observed, refused for want of permission or failed
// at the source, what was cut, and the rows of the three listings.

#include "ai/reads/AIDeviceReadTool.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace tw {

// What an SSH runner returns.
struct AIRemoteReadOutput {
    // Standard output and standard error, UTF-8 with invalid sequences
    // replaced; the exit marker line is on standard error.
    QString output;
    QString errorOutput;
    // The runner stopped reading at its own byte limit.
    bool truncated = false;
    // The secret texts of the credential used, to be redacted from results.
    QStringList secrets;

    // The exit status after the last marker of a standard error text.
    static std::optional<qint64> parse(const QString& errorOutput);

    friend bool operator==(const AIRemoteReadOutput&, const AIRemoteReadOutput&) = default;
};

// How a remote read ended (the three collections a remote read can have).
enum class AIRemoteReadOutcome { observed, permissionDenied, sourceError };

struct AIRemoteProcessRow {
    QString pid, parentPID, user, state, cpu, memory, name;
    friend bool operator==(const AIRemoteProcessRow&, const AIRemoteProcessRow&) = default;
};

struct AIRemoteServiceRow {
    QString unit, loadState, activeState, subState;
    friend bool operator==(const AIRemoteServiceRow&, const AIRemoteServiceRow&) = default;
};

struct AIRemoteContainerRow {
    // The full 64-digit identifier.
    QString identifier, name, state;
    friend bool operator==(const AIRemoteContainerRow&, const AIRemoteContainerRow&) = default;
};

// Listing and status output below this many bytes is complete.
inline constexpr qint64 kRemoteListingCompleteBelow = 20481;
// Log text is kept up to this many bytes.
inline constexpr qint64 kRemoteLogKeptBytes = 16384;
// Process rows returned at most.
inline constexpr qsizetype kRemoteProcessRows = 50;

struct AIRemoteReadJudgement {
    AIRemoteReadOutcome outcome = AIRemoteReadOutcome::sourceError;
    std::optional<qint64> exitStatus;
    bool truncated = false;
    qint64 omittedCount = 0;
    // The output was cut before the host said how many rows there were:
    // more than omittedCount may be missing.
    bool omittedCountIsLowerBound = false;
    // Nothing was cut: the catalog may drop units or containers this
    // listing no longer shows.
    bool complete = false;
};

// Judges an output of a tool's command:
// - "permission denied" (any letter case) on standard error, or for the
//   system journal journalctl's "not seeing messages" / "insufficient
//   permissions" notes: permissionDenied;
// - a cut by the runner, a missing exit status or a non-zero one:
//   sourceError; except 141 (SIGPIPE) when standard output reached the
//   head -c limit: head stopped reading, the read is observed and truncated;
// - "permission denied" on standard output counts for the status and
//   metrics tools; the log and listing tools print what the host logged or
//   runs, so there it counts only together with a failed exit status (the
//   Docker CLI's own refusal of the container logs arrives on standard
//   output, merged, with status 1).
AIRemoteReadJudgement judgeRemoteRead(AIDeviceReadTool tool, const AIRemoteReadOutput& output);

// The log text a log tool returns: the first 16,384 bytes of the output,
// a character cut at the boundary replaced by U+FFFD.
QString keptLogText(const QString& output);

// Lines split at line feeds, empty lines dropped.
QStringList nonEmptyLines(const QString& text);
// The number of nonEmptyLines, without making them.
qsizetype nonEmptyLineCount(QStringView text);
// The size of text.toUtf8(), without making it.
qint64 utf8Size(QStringView text);
// The first fifty lines of "ps -eo pid,ppid,user,stat,pcpu,pmem,comm" with
// at least seven fields. The listing's omitted count is the host's count of
// all its lines (the count marker on standard error) beyond the fifty.
QList<AIRemoteProcessRow> parseRemoteProcessRows(const QString& output);
// "systemctl list-units --plain" lines (a leading "●" dropped) with at least
// four fields whose unit name passes the unit-name check.
QList<AIRemoteServiceRow> parseRemoteServiceRows(const QString& output);
// "<id>|<name>|<state>" lines: exactly three parts and a full identifier.
QList<AIRemoteContainerRow> parseRemoteContainerRows(const QString& output);

} // namespace tw
