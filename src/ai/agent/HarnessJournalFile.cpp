#include "ai/agent/HarnessJournalFile.h"

#include "ai/agent/HarnessJournalValues.h"
#include "foundation/GuardedFile.h"
#include "foundation/SecureFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tw::harness_file {

namespace {

using Kind = FileSecurityError::Kind;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

[[noreturn]] void corrupt()
{
    throw HarnessJournalError(HarnessJournalError::Kind::corruptJournal);
}

struct Place {
    QString folder;
    QByteArray nativeFolder;
    QByteArray nativeName;
};

Place place(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash <= 0 || slash == path.size() - 1)
        throw FileSecurityError(Kind::ioFailure, path, EINVAL);
    const QString folder = path.left(slash);
    return {folder, QFile::encodeName(folder), QFile::encodeName(path.mid(slash + 1))};
}

// The folder without following a link in its last part; none when missing.
std::optional<Descriptor> openFolder(const Place& where)
{
    Descriptor folder(::open(where.nativeFolder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid())
        return folder;
    const int error = errno;
    if (error == ENOENT)
        return std::nullopt;
    if (error == ELOOP)
        throw FileSecurityError(Kind::symbolicLink, where.folder);
    if (error == ENOTDIR)
        throw FileSecurityError(Kind::notDirectory, where.folder);
    throw FileSecurityError(Kind::ioFailure, where.folder, error);
}

// The checks every opened journal file passes, on its descriptor.
qint64 checkFile(int fd, const QString& path)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw FileSecurityError(Kind::ioFailure, path, errno);
    if (!S_ISREG(info.st_mode))
        throw FileSecurityError(Kind::notRegularFile, path);
    if (info.st_nlink != 1)
        throw FileSecurityError(Kind::multipleLinks, path);
    if (info.st_uid != ::geteuid())
        throw FileSecurityError(Kind::notOwned, path);
    return info.st_size;
}

// Whether `name` in `folder` is a link whose target does not exist.
bool danglingLink(int folder, const QByteArray& name)
{
    struct stat info {};
    return ::fstatat(folder, name.constData(), &info, 0) != 0 && errno == ENOENT;
}

QByteArray readAll(int fd, qint64 size, const QString& path)
{
    QByteArray out;
    out.resize(static_cast<qsizetype>(size) + 1);
    qint64 filled = 0;
    for (;;) {
        if (filled == out.size()) {
            // It grew while being read: judge it by the bound again.
            if (filled > kHarnessJournalFileLimit)
                corrupt();
            out.resize(static_cast<qsizetype>(std::min<qint64>(filled * 2, kHarnessJournalFileLimit + 1)));
        }
        const ssize_t count = ::read(fd, out.data() + filled, static_cast<size_t>(out.size() - filled));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw FileSecurityError(Kind::ioFailure, path, errno);
        }
        if (count == 0)
            break;
        filled += count;
    }
    if (filled > kHarnessJournalFileLimit)
        corrupt();
    out.truncate(static_cast<qsizetype>(filled));
    return out;
}

} // namespace

std::optional<QByteArray> readAndCommit(const QString& path, const std::function<qsizetype(const QByteArray&)>& commit)
{
    const Place where = place(path);
    const auto folder = openFolder(where);
    if (!folder)
        return std::nullopt;
    // Read-write so that a torn tail can be cut on this very descriptor; a
    // file this user may only read is still read.
    constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    Descriptor file(::openat(folder->get(), where.nativeName.constData(), O_RDWR | flags));
    if (!file.valid() && errno == EACCES)
        file = Descriptor(::openat(folder->get(), where.nativeName.constData(), O_RDONLY | flags));
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        if (error == ELOOP) {
            if (danglingLink(folder->get(), where.nativeName))
                return std::nullopt;
            corrupt();
        }
        throw FileSecurityError(Kind::ioFailure, path, error);
    }
    const qint64 size = checkFile(file.get(), path);
    if (size > kHarnessJournalFileLimit)
        corrupt();
    const QByteArray content = readAll(file.get(), size, path);
    const qsizetype committed = commit(content);
    if (committed < content.size()) {
        if (::ftruncate(file.get(), committed) != 0)
            throw FileSecurityError(Kind::ioFailure, path, errno);
        if (::fsync(file.get()) != 0)
            throw FileSecurityError(Kind::ioFailure, path, errno);
        return content.left(committed);
    }
    return content;
}

void appendLine(const QString& path, const QByteArray& line, qint64 expectedSize)
{
    const Place where = place(path);
    const auto folder = openFolder(where);
    if (!folder)
        throw FileSecurityError(Kind::writeFailed, path, ENOENT);
    Descriptor file(::openat(folder->get(), where.nativeName.constData(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!file.valid()) {
        const int error = errno;
        if (error == ELOOP)
            corrupt();
        throw FileSecurityError(Kind::writeFailed, path, error);
    }
    if (checkFile(file.get(), path) != expectedSize)
        corrupt();
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(file.get(), data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw FileSecurityError(Kind::ioFailure, path, written < 0 ? errno : EIO);
        data += written;
        left -= written;
    }
    if (::fsync(file.get()) != 0)
        throw FileSecurityError(Kind::ioFailure, path, errno);
}

void replace(const QString& path, const QByteArray& content)
{
    try {
        GuardedFile::writeAtomically(path, content, kHarnessJournalFileLimit);
    } catch (const FileSecurityError& error) {
        if (error.kind() == Kind::symbolicLink && error.path() == path)
            corrupt();
        throw;
    }
}

} // namespace tw::harness_file
