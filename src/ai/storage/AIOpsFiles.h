#pragma once

// The base folder of the assistant's stored files and the one bounded reader
// and atomic writer every assistant store uses (the action store, the
// conversation history, the investigation records and task archive). The
// checks are those of foundation/GuardedFile.h, with the assistant's errors:
// a refused place is AIDeviceScopeError::invalidSelection, a replacement that
// could not be made is AIDeviceScopeError::unavailableTarget, and any other
// system failure is passed on as the FileSecurityError that reports it.
// Synchronous; files are at most 8 MiB.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tw {

// The bound of every assistant store file: 8,388,608 bytes.
inline constexpr qint64 kAIOpsFileLimit = 8 * 1024 * 1024;

// `relativePath` under the assistant's base folder: the data folder
// ("Tarnwick" under XDG_DATA_HOME), or, when TARNWICK_RC_BASELINE is "1", a
// new folder "tarnwick-ai-baseline-<UUID>" in the temporary folder (a new
// UUID on every call, so each store that asks gets its own empty folder).
// Creates nothing.
QString aiOperationsBaseDirectory(const QString& relativePath);

// The whole content, or none when the file (or its folder) does not exist.
// invalidSelection for a folder that is a link or no folder, a file that is a
// link, not regular, of another user, with more than one link or over 8 MiB.
std::optional<QByteArray> readBoundedFile(const QString& path);

// Replaces the file with exactly `bytes`: invalidSelection for more than
// 8 MiB (nothing touched) or a refused place; the folder made 0700; a
// temporary ".<UUID>.tmp" file created 0600, flushed and renamed over the
// target; unavailableTarget when that fails (target unchanged, temporary
// file removed).
void writeFileAtomically(const QByteArray& bytes, const QString& path);

} // namespace tw
