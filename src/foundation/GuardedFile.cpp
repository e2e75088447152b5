#include "foundation/GuardedFile.h"

#include "foundation/Uuid.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tw {

namespace {

using Kind = FileSecurityError::Kind;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

[[noreturn]] void fail(Kind kind, const QString& path, int systemError = 0)
{
    throw FileSecurityError(kind, path, systemError);
}

struct SplitPath {
    QString folder;
    QByteArray nativeFolder;
    QByteArray nativeName;
};

SplitPath split(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString folder = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    if (name.isEmpty() || name == u"." || name == u"..")
        fail(Kind::ioFailure, path, EINVAL);
    return {folder, QFile::encodeName(folder), QFile::encodeName(name)};
}

// The folder, opened without following a link in its last part; none when
// it does not exist. A link or something else than a folder is refused.
std::optional<Descriptor> openFolder(const SplitPath& where)
{
    Descriptor folder(::open(where.nativeFolder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid())
        return folder;
    const int error = errno;
    if (error == ENOENT)
        return std::nullopt;
    if (error == ELOOP || error == ENOTDIR) {
        // Refused either way; the second look only names the reason.
        struct stat info {};
        const bool link = ::lstat(where.nativeFolder.constData(), &info) == 0 && S_ISLNK(info.st_mode);
        fail(link ? Kind::symbolicLink : Kind::notDirectory, where.folder);
    }
    fail(Kind::ioFailure, where.folder, error);
}

// The file in `folder`, opened for reading without following a link and
// judged on its descriptor; none when it does not exist.
std::optional<Descriptor> openCheckedFile(int folder, const QByteArray& name, const QString& path, qint64 limit,
                                          qint64* size)
{
    // O_NONBLOCK: a pipe planted under the name must not hang the open.
    Descriptor file(::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        if (error == ELOOP)
            fail(Kind::symbolicLink, path);
        fail(Kind::ioFailure, path, error);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        fail(Kind::ioFailure, path, errno);
    if (!S_ISREG(info.st_mode))
        fail(Kind::notRegularFile, path);
    if (info.st_nlink != 1)
        fail(Kind::multipleLinks, path);
    if (info.st_uid != ::geteuid())
        fail(Kind::notOwned, path);
    if (info.st_size < 0 || info.st_size > limit)
        fail(Kind::tooLarge, path);
    *size = info.st_size;
    return file;
}

QByteArray readAll(int fd, qint64 expected, qint64 limit, const QString& path)
{
    QByteArray out;
    out.resize(static_cast<qsizetype>(expected) + 1);
    qint64 filled = 0;
    for (;;) {
        if (filled == out.size()) {
            if (filled > limit)
                fail(Kind::tooLarge, path);
            out.resize(static_cast<qsizetype>(std::min<qint64>(filled * 2 + 4096, limit + 1)));
        }
        const ssize_t count = ::read(fd, out.data() + filled, static_cast<size_t>(out.size() - filled));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fail(Kind::ioFailure, path, errno);
        }
        if (count == 0)
            break;
        filled += count;
    }
    // The file grew past the bound while it was read.
    if (filled > limit)
        fail(Kind::tooLarge, path);
    out.truncate(static_cast<qsizetype>(filled));
    return out;
}

// Creates the missing folders of `nativeFolder` with mode 0700 (existing
// ones are left as they are).
void makeFolders(const QByteArray& nativeFolder, const QString& folder)
{
    for (qsizetype slash = nativeFolder.indexOf('/', 1); slash >= 0;
         slash = nativeFolder.indexOf('/', slash + 1)) {
        const QByteArray parent = nativeFolder.left(slash);
        if (::mkdir(parent.constData(), 0700) != 0 && errno != EEXIST)
            fail(Kind::ioFailure, QFile::decodeName(parent), errno);
    }
    if (::mkdir(nativeFolder.constData(), 0700) != 0 && errno != EEXIST)
        fail(Kind::ioFailure, folder, errno);
}

void writeAll(int fd, const QByteArray& bytes, const QString& path)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fail(Kind::writeFailed, path, written < 0 ? errno : EIO);
        data += written;
        left -= written;
    }
}

// The folder made (with its missing parents, 0700), opened without
// following a link, checked to be this user's and set to 0700.
Descriptor privateFolder(const SplitPath& where)
{
    makeFolders(where.nativeFolder, where.folder);
    auto opened = openFolder(where);
    if (!opened)
        fail(Kind::notFound, where.folder, ENOENT);
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0)
        fail(Kind::ioFailure, where.folder, errno);
    if (info.st_uid != ::geteuid())
        fail(Kind::notOwned, where.folder);
    if ((info.st_mode & 07777) != 0700 && ::fchmod(opened->get(), 0700) != 0)
        fail(Kind::ioFailure, where.folder, errno);
    return std::move(*opened);
}

// A folder path in the form openFolder opens as the folder itself.
SplitPath folderItself(const QString& folder)
{
    QString cleaned = folder;
    while (cleaned.size() > 1 && cleaned.endsWith(u'/'))
        cleaned.chop(1);
    return {cleaned, QFile::encodeName(cleaned), {}};
}

} // namespace

std::optional<qint64> GuardedFile::inspect(const QString& path, qint64 limit)
{
    const SplitPath where = split(path);
    const auto folder = openFolder(where);
    if (!folder)
        return std::nullopt;
    qint64 size = 0;
    if (!openCheckedFile(folder->get(), where.nativeName, path, limit, &size))
        return std::nullopt;
    return size;
}

bool GuardedFile::folderExists(const QString& folder)
{
    return openFolder(folderItself(folder)).has_value();
}

void GuardedFile::ensurePrivateFolder(const QString& folder)
{
    privateFolder(folderItself(folder));
}

std::optional<GuardedFile::FolderListing> GuardedFile::listFolder(const QString& folder, qsizetype maximumEntries)
{
    const SplitPath where = folderItself(folder);
    const auto opened = openFolder(where);
    if (!opened)
        return std::nullopt;
    // The stream owns a duplicate; the first descriptor serves fstatat.
    const int streamFd = ::dup(opened->get());
    if (streamFd < 0)
        fail(Kind::ioFailure, where.folder, errno);
    DIR* stream = ::fdopendir(streamFd);
    if (!stream) {
        const int error = errno;
        ::close(streamFd);
        fail(Kind::ioFailure, where.folder, error);
    }
    FolderListing listing;
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (!entry) {
                if (errno != 0)
                    fail(Kind::ioFailure, where.folder, errno);
                break;
            }
            if (entry->d_name[0] == '.')
                continue;
            if (qsizetype(listing.entries.size()) >= maximumEntries) {
                listing.complete = false;
                break;
            }
            FolderEntry item{QFile::decodeName(entry->d_name), std::nullopt};
            struct stat info {};
            if (::fstatat(opened->get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
                item.modified = Date::fromUnixSeconds(double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9);
            listing.entries.push_back(std::move(item));
        }
    } catch (...) {
        ::closedir(stream);
        throw;
    }
    ::closedir(stream);
    return listing;
}

std::optional<QByteArray> GuardedFile::readBounded(const QString& path, qint64 limit)
{
    const SplitPath where = split(path);
    const auto folder = openFolder(where);
    if (!folder)
        return std::nullopt;
    qint64 size = 0;
    const auto file = openCheckedFile(folder->get(), where.nativeName, path, limit, &size);
    if (!file)
        return std::nullopt;
    return readAll(file->get(), size, limit, path);
}

void GuardedFile::writeAtomically(const QString& path, const QByteArray& bytes, qint64 limit)
{
    if (bytes.size() > limit)
        fail(Kind::tooLarge, path);
    const SplitPath where = split(path);

    // What is there already must be a file this layer would read.
    if (const auto existing = openFolder(where)) {
        qint64 size = 0;
        openCheckedFile(existing->get(), where.nativeName, path, limit, &size);
    }

    const Descriptor folder = privateFolder(where);
    // Checked again on the descriptor every later call uses: the folder may
    // have been swapped between the first look and the creation.
    {
        qint64 size = 0;
        openCheckedFile(folder.get(), where.nativeName, path, limit, &size);
    }

    const QByteArray temporary = '.' + uuidText(makeUuid()).toLatin1() + ".tmp";
    Descriptor file(::openat(folder.get(), temporary.constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file.valid())
        fail(Kind::writeFailed, path, errno);
    try {
        // The umask can only have taken bits away; the file is never wider
        // than 0600 at any moment.
        if (::fchmod(file.get(), 0600) != 0)
            fail(Kind::writeFailed, path, errno);
        writeAll(file.get(), bytes, path);
        if (::fsync(file.get()) != 0)
            fail(Kind::writeFailed, path, errno);
        if (file.close() != 0)
            fail(Kind::writeFailed, path, errno);
        if (::renameat(folder.get(), temporary.constData(), folder.get(), where.nativeName.constData()) != 0)
            fail(Kind::writeFailed, path, errno);
    } catch (...) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        throw;
    }
    // The rename reaches the disk with the folder; the new content is in
    // place either way.
    ::fsync(folder.get());
}

bool GuardedFile::isRefusal(const FileSecurityError& error)
{
    switch (error.kind()) {
    case Kind::symbolicLink:
    case Kind::notRegularFile:
    case Kind::notDirectory:
    case Kind::notOwned:
    case Kind::multipleLinks:
    case Kind::insecurePermissions:
    case Kind::tooLarge: return true;
    case Kind::notFound:
    case Kind::ioFailure:
    case Kind::writeFailed: return false;
    }
    return false;
}

} // namespace tw
