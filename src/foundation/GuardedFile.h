#pragma once

// The bounded reader and atomic writer of the stores that keep records the
// program must not be tricked into reading from, or writing through, a place
// it did not choose (the assistant's action, conversation and audit files).
//
// Every operation opens the folder once (O_DIRECTORY | O_NOFOLLOW) and does
// everything else relative to that descriptor with openat(..., O_NOFOLLOW |
// O_CLOEXEC), judging what it opened by fstat on the descriptor: type, link
// count, size and owner. Nothing is checked by path and then opened by path,
// so a file swapped for a link or a second hard link between two calls is
// refused, not followed.
//
// - read: a missing folder or file is absent; otherwise the folder must be a
//   real folder and the file a regular file of this user with exactly one
//   link and at most `limit` bytes (checked on the descriptor before reading,
//   and again while reading should it grow).
// - write: at most `limit` bytes; what is already there must pass the read's
//   checks; the folder and its missing parents are created 0700 and the
//   folder is set to 0700; a temporary file "." + UUID + ".tmp" is created
//   exclusively with mode 0600 from its first byte, written whole, flushed,
//   and renamed over the target; on any failure it is closed and removed.
//
// All calls block on the disk: the files are small (8 MiB at most), but a
// view should still hand large work to a worker.

#include "foundation/Date.h"
#include "foundation/SecureFile.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace tw {

class GuardedFile {
public:
    // 8 MiB, the bound of every assistant store file.
    static constexpr qint64 kDefaultLimit = 8 * 1024 * 1024;

    // The content, or none when the folder or the file does not exist.
    // Throws FileSecurityError: symbolicLink, notDirectory, notRegularFile,
    // multipleLinks, notOwned or tooLarge for a refused shape (the refusal
    // kinds, see isRefusal), ioFailure for anything the system refused.
    static std::optional<QByteArray> readBounded(const QString& path, qint64 limit = kDefaultLimit);

    // Replaces the file with exactly `bytes`. Throws FileSecurityError: a
    // refusal kind (tooLarge for `bytes` over `limit`, touching nothing; the
    // read's kinds for what is already there), ioFailure when the folder
    // cannot be made or opened, writeFailed when the temporary file cannot be
    // created, written, flushed or renamed (the target is then unchanged and
    // the temporary file gone).
    static void writeAtomically(const QString& path, const QByteArray& bytes, qint64 limit = kDefaultLimit);

    // The size of the file after the read's checks (folder, link, type, one
    // link, owner, at most `limit` bytes), without reading it; none when the
    // folder or the file does not exist. Throws like readBounded.
    static std::optional<qint64> inspect(const QString& path, qint64 limit = kDefaultLimit);

    // Whether `folder` exists: false when it does not; true for a real
    // folder; symbolicLink or notDirectory for anything else there (a link
    // to a folder included), ioFailure for what the system refused.
    static bool folderExists(const QString& folder);

    // Makes `folder` and its missing parents (0700) and sets the folder
    // itself to 0700, judged on a descriptor opened without following a
    // link: symbolicLink, notDirectory or notOwned for a refused folder,
    // ioFailure when it cannot be made or changed.
    static void ensurePrivateFolder(const QString& folder);

    struct FolderEntry {
        QString name;
        std::optional<Date> modified; // of the entry itself, a link not followed; none when unreadable
    };
    struct FolderListing {
        std::vector<FolderEntry> entries; // in the order the system lists them
        bool complete = true; // false when entries beyond `maximumEntries` were left unlooked at
    };
    // The folder's visible entries (names not starting with "."), at most
    // `maximumEntries` of them; nothing below it is entered. None when the
    // folder does not exist; symbolicLink or notDirectory for a link or no
    // folder, ioFailure when it cannot be listed.
    static std::optional<FolderListing> listFolder(const QString& folder, qsizetype maximumEntries);

    // Whether the error says the place was refused for its shape (not a
    // system failure): symbolicLink, notRegularFile, notDirectory, notOwned,
    // multipleLinks, insecurePermissions, tooLarge.
    static bool isRefusal(const FileSecurityError& error);
};

} // namespace tw
