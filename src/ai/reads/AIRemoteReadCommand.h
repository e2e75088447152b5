#pragma once

// The fixed read-only commands that the device read tools run on a Linux
// host, and how their exit status comes back. The model never supplies
// command text: it names a tool and a target, and the only variable parts of
// a command are a unit name or a container identifier that passed the strict
// checks below, always as one single-quoted word (shellQuoted, the one
// quoting rule of the program). Each command runs as
// "LC_ALL=C sh -c '<wrapper>'": the wrapper keeps the base command's exit
// status, writes it to standard error after the marker "__TW_AI_EXIT__:" and
// cuts standard output with head -c.

#include "ai/reads/AIDeviceReadTool.h"

#include <QString>

#include <optional>

namespace tw {

// The kinds of target a remote read command is made for; every other kind
// of asset has no command.
enum class AIRemoteReadTargetKind { linuxHost, systemdUnit, dockerContainer, other };

// What a command needs of its target: the kind, the stable identifier (a
// container's identifier is its last ":"-separated part) and the display
// name (a unit's name).
struct AIRemoteReadTarget {
    AIRemoteReadTargetKind kind = AIRemoteReadTargetKind::other;
    QString stableID;
    QString displayName;
};

// "__TW_AI_EXIT__:"
QString remoteExitMarker();
// "__TW_AI_PROCESSES__:": the process listing sends only its first rows and
// writes the number of all the host listed after this marker on standard
// error (a line of its own, before the exit marker).
QString remoteProcessCountMarker();

// The probe script that both metrics tools run (19 lines, KEY=value output).
QString linuxProbeScript();

// The complete command of a tool for a target, or nothing when the tool has
// no command, the target is of the wrong kind, or its unit name or container
// identifier fails its check (then nothing may run).
std::optional<QString> remoteReadCommand(AIDeviceReadTool tool, const AIRemoteReadTarget& target);

// The exit status after the last marker of a standard error text (trimmed;
// an optional sign and decimal digits within 64 bits), or nothing.
std::optional<qint64> parseRemoteExitStatus(const QString& errorOutput);
// The process count after the last count marker of a standard error text:
// decimal digits up to the end of that line, within 64 bits; nothing else.
std::optional<qint64> parseRemoteProcessCount(const QString& errorOutput);

// The text without its last `count` user-perceived characters (grapheme
// clusters); empty when count is at least the text's length.
QString prefixCharacters(qsizetype count, const QString& text);

// Exactly 64 characters of 0-9 and a-f: a full Docker container identifier.
bool isFullContainerIdentifier(const QString& text);

} // namespace tw
