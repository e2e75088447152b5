#pragma once

// Reading the local file the user chose for a verified overwrite: once, from
// start to end, digesting it and, for small files, keeping its text; the
// same pass may write the bytes into a private copy. The file is opened
// without following a final link and judged by fstat on that descriptor, so
// what is checked is what is read.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace tw {

inline constexpr std::int64_t localCandidateChunkSize = 1024 * 1024;
inline constexpr std::int64_t fileTextBudget = 262144;

// A local file as the file system describes it, without its bytes: enough
// to tell that it was not written since. Any write moves the change time,
// which nobody but the clock's owner can set back.
struct LinuxLocalFileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    friend bool operator==(const LinuxLocalFileStamp&, const LinuxLocalFileStamp&) = default;
};

// How long a file's last change must lie back before its stamp is trusted:
// a write within the same tick of the file system's clock (a whole second
// or two on some file systems) could leave the times as they were.
inline constexpr std::int64_t settledStampSeconds = 2;

struct LinuxLocalCandidate {
    std::uint64_t size = 0;
    // SHA-256 of every byte read, 64 lower-case hexadecimal digits.
    QString digest;
    // All bytes read when there are at most 262,144 of them.
    std::optional<QByteArray> textBytes;
    // The file's stamp while it was read, when nothing moved it during the
    // read and its last change lies settledStampSeconds back: a file that
    // still has this stamp still has these bytes.
    std::optional<LinuxLocalFileStamp> stamp;
    // The file's permission bits (st_mode & 0777) as it was opened: a new
    // remote file is created with them, as `put` does.
    std::uint32_t permissions = 0600u;
};

// Blocking: call it on a worker thread. Throws LinuxFileWriteError
// unsafeFile (not a regular file: links, folders, pipes, devices) or
// localChanged (size, modification time or byte count moved while read),
// LinuxManagementError::sftpFailed with the system's text for file-system
// failures, CancellationError when `cancelled` is set (checked per chunk).
// `copyFd`, when not -1, receives every byte read; it stays open.
LinuxLocalCandidate snapshotLocalCandidate(const QString& path, int copyFd = -1,
                                           const std::atomic<bool>* cancelled = nullptr);

// Blocking (one lstat). Whether the name still leads to a regular file
// with exactly this stamp; false for anything else, failures included.
bool localFileHasStamp(const QString& path, const LinuxLocalFileStamp& stamp);

// A private copy of a candidate: a folder of its own, mode 0700, created
// exclusively under $XDG_RUNTIME_DIR (or the application's cache folder when
// there is none), holding the file "candidate" (0600).
struct LinuxFrozenCandidate {
    QString directory;
    QString file;
    LinuxLocalCandidate candidate;
};

// Blocking. Freezes the file; on any failure removes what it created and
// rethrows. The kernel copies the file (no bytes pass through this
// process) while the copy is digested behind it on this thread, so the
// digest and text are those of the frozen copy, and the source must not
// change from the start of the copy to its end (localChanged). Where the
// kernel cannot copy between the two files, one pass reads, digests and
// writes. `afterEachChunk` runs on the copying thread after each chunk.
LinuxFrozenCandidate freezeLocalCandidate(const QString& path, const std::atomic<bool>* cancelled = nullptr,
                                          const std::function<void()>& afterEachChunk = {});

// Deletes a frozen copy's folder; failures are ignored. Blocking (small).
void removeFrozenCandidate(const QString& directory);

// The folder frozen copies are made in ("tarnwick-file-preview-<UUID>"
// folders inside it).
QString frozenCandidateRoot();

} // namespace tw
