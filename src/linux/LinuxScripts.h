#pragma once

// The fixed remote scripts of the Linux command layer and the one rule for
// placing a value into a script. The scripts are the wire format between the
// program and a managed host: their text is fixed byte for byte, and what
// they print is what the process and systemd parsers read. They start in the
// C locale, report missing things as marker lines assembled at run time by
// printf, and place text values only through shellSingleQuoted (numbers in
// decimal).

#include <QString>

#include <cstdint>

namespace tw {

// The text as one single-quoted shell word: every apostrophe becomes '"'"'
// (close, a double-quoted apostrophe, reopen); nothing else is escaped; the
// empty text gives ''.
QString shellSingleQuoted(const QString& text);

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

} // namespace tw
