#pragma once

// The disk side of a session's journal file: one bounded read that may cut a
// torn tail off, one durable append, one atomic rewrite. Each opens the
// journal's folder once without following a link and the file relative to
// it with O_NOFOLLOW, and judges the file by fstat on that descriptor
// (regular, one link, this user's), so nothing is checked by path and then
// opened by path again. A link where the file should be is a corrupt
// journal (HarnessJournalError::corruptJournal), never followed; system
// failures are FileSecurityError. All calls block on the disk.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace tw {

namespace harness_file {

// Reads the file after checking its size on the descriptor (over 20 MiB:
// corruptJournal, nothing read), in chunks, handing every line that ends in
// a line feed to `line` (without it; `line` throws to refuse the file). The
// bytes after the last line feed are the remains of a write cut short: the
// file is cut to its last line feed on the same descriptor and flushed
// before this returns. A file that is not empty and holds no line feed at
// all is corruptJournal. False when there is no file, or only a link whose
// target is missing.
bool readLines(const QString& path, const std::function<void(QByteArrayView)>& line);

// Appends `line` to the file, creating it 0600 when missing, and flushes it
// to stable storage. `expectedSize` is the length the caller believes the
// file has: a file of another length was changed behind the caller's back,
// and the line is not written (corruptJournal), so no line is glued to a
// torn one and no cursor is written twice. A file that cannot be created is
// FileSecurityError::writeFailed.
void appendLine(const QString& path, const QByteArray& line, qint64 expectedSize);

// Replaces the file atomically with `content` (a 0600 temporary file in the
// same folder, flushed and renamed over it).
void replace(const QString& path, const QByteArray& content);

} // namespace harness_file

} // namespace tw
