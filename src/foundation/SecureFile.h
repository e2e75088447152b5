#pragma once

// Files on the local disk: private files (secrets, keys, tokens) and atomic
// rewrites. A private file has mode 0600, lives in a folder of mode 0700, is
// opened without following a symbolic link and is checked before use: a
// regular file, owned by this user, with one link and no group or other
// permission bits. Every rewrite is atomic: a new temporary file in the same
// folder is written and flushed to disk, then renamed over the old one, so a
// reader sees the old content or the new one, never a mix.
//
// All functions block on the disk: call them from a worker (runOnWorker) when
// the file is large or the caller is a view.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace tw {

class FileSecurityError : public Error {
public:
    enum class Kind {
        notFound,            // the file or folder does not exist
        symbolicLink,        // a symbolic link where a file or folder was expected
        notRegularFile,      // a folder, device, pipe or socket
        notDirectory,        // a file where a folder was expected
        notOwned,            // owned by another user
        multipleLinks,       // a file with more than one hard link
        insecurePermissions, // group or others may use it
        ioFailure,           // the system refused a read, write or rename
        tooLarge,            // more bytes than the reader or writer accepts
        writeFailed,         // a replacement could not be created, written, flushed or renamed
    };

    FileSecurityError(Kind kind, QString path, int systemError = 0);

    Kind kind() const { return kind_; }
    const QString& path() const { return path_; }
    // The errno of an ioFailure (0 otherwise).
    int systemError() const { return systemError_; }
    QString userMessage() const override;

private:
    Kind kind_;
    QString path_;
    int systemError_;
};

class SecureFile {
public:
    // Creates the folder with mode 0700 (and its missing parents, also 0700)
    // or checks the existing one: a real folder, not a link, owned by this
    // user; group and other bits are removed.
    static void ensurePrivateDirectory(const QString& path);

    // Creates the file empty with mode 0600, or takes the group and other
    // bits from the existing one; either way opened without following a
    // link and checked to be a regular file owned by this user. The folder
    // must exist. Files another program rewrites (the settings) stay
    // private when that program keeps the mode of the file it replaces.
    static void ensurePrivateFile(const QString& path);

    // Makes the folder private (as ensurePrivateDirectory) and takes the
    // group and other bits from every folder and regular file of this user
    // inside it, to a depth of 8 folders. Links are not followed; entries of
    // other users, and anything but folders and regular files, are left as
    // they are. Every entry is tried; the first failure is thrown at the end.
    static void ensurePrivateTree(const QString& folder);

    // Replaces the file atomically with a file of the given mode (exactly),
    // in a folder that must be private (owned by this user, mode 0700 or
    // stricter). On failure the old file is unchanged and no temporary file
    // is left behind.
    static void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode = 0600);

    // Replaces a file in a folder the user chose (not necessarily private)
    // with a file of the given mode (exactly) that holds a secret: the new
    // file is created beside the target with that mode from its first byte
    // (O_CREAT | O_EXCL | O_NOFOLLOW), written, flushed, renamed over the
    // target, and the folder flushed. A symbolic link at the target is
    // symbolicLink and anything but a regular file notRegularFile, neither
    // touched. On failure the old file is unchanged and no temporary file
    // is left behind; what a save killed before its rename left beside the
    // target (".<name>.tmp-…", regular, this user's) the next save removes.
    static void writeAtomicallyInUserFolder(const QString& path, const QByteArray& bytes, mode_t mode = 0600);

    // Reads a private file after the checks above; a missing file is notFound.
    static QByteArray readPrivateFile(const QString& path);
    // The same, with a missing file answered as absent.
    static std::optional<QByteArray> readPrivateFileIfPresent(const QString& path);

    // Replaces a file that holds no secret atomically (mode 0644 less the
    // umask); the folder is not checked.
    static void writePlainFileAtomically(const QString& path, const QByteArray& bytes);
};

} // namespace tw
