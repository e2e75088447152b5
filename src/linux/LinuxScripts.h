#pragma once

// The fixed remote scripts of the Linux command layer and the one rule for
// placing a value into a script. The scripts are the wire format between the
// program and a managed host: their text is fixed byte for byte, and what
// they print is what the process and systemd parsers read. They start in the
// C locale, report missing things as marker lines assembled at run time by
// printf, and place text values only through the foundation's shellQuoted
// (numbers in decimal).

#include "foundation/ShellQuoting.h"
#include "linux/LinuxServiceUnit.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

// The detail of one process: PID, command line, working directory, number of
// open descriptors and parent name separated by 0x1F, or the not-found marker
// line. Throws LinuxManagementError::invalidIdentifier for a PID below 1.
QString processDetailScript(std::int32_t pid);

// "kill -TERM <pid>" (or -KILL with force) in the C locale. Throws like
// processDetailScript.
QString killCommand(std::int32_t pid, bool force);

// A unit name ending in ".service" whose characters are letters, marks and
// digits of any script or one of . _ @ : - and the backslash.
bool isValidSystemdUnitName(const QString& name);
// Throws LinuxManagementError::invalidIdentifier naming the unit unless the
// name passes isValidSystemdUnitName.
void validatedSystemdUnitName(const QString& name);

// The properties of one unit from `systemctl show` as one 0x1E-terminated
// record, or the systemd-unavailable marker line. Throws like
// validatedSystemdUnitName.
QString systemdShowScript(const QString& unit);

// The process table: per process one 0x1E-terminated record of thirteen
// 0x1F-separated fields (PID, parent PID, user, command name, CPU %, memory
// %, RSS in KiB, state code, start time as five words, elapsed seconds,
// nice, threads, command line), or the ps-unavailable marker line. The
// command name comes from /proc, so blanks in it survive.
QString processListScript();

// The signal of one process. With the start time the list showed, the host
// checks first that the PID still belongs to a process started then (else it
// prints the process-not-found marker line and signals nothing), so a PID
// reused since the list was read is never hit; without one it is
// killCommand. Throws like killCommand.
QString signalScript(std::int32_t pid, bool force, const std::optional<QString>& startTime);

// Every service unit of the host (template units left out) as
// 0x1E-terminated `systemctl show` blocks, or the systemd-unavailable marker.
// When one unit fails the batched read, the units are read one by one and
// the refused ones left out.
QString systemdListScript();
// "systemctl <verb> -- '<unit>'" in the C locale. Throws like
// validatedSystemdUnitName.
QString systemdActionScript(LinuxServiceAction action, const QString& unit);
// 1 ... 2000.
int clampedJournalLines(int lines);
// The last lines of the unit's journal, or the systemd-unavailable marker;
// a user who may not read the system journal gets the journal-restricted
// marker line first. Throws like validatedSystemdUnitName.
QString systemdJournalScript(const QString& unit, int lines);

// The read-only audit: sections of listening sockets, file systems (df
// bounded to five seconds), timers, the user's crontab and sessions.
QString systemInspectionScript();

} // namespace tw
