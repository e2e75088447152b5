/*
 * Reads, extends and rewrites one line-based journal file through descriptors. Reading and
 * appending first split the path, open the folder, then open the file relative to that folder and
 * check it with fstat before touching its content. Reading hands lines to a callback and cuts off
 * an unfinished tail afterwards, while appending demands the exact length the caller expects.
 * Rewriting is left to GuardedFile, with only its link error translated. No state is kept between
 * calls, so the caller has to track the file's length itself.
 */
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
    // Swapping hands the old descriptor to `other`, whose destructor closes it. The read-only
    // retry in readLines relies on this when it assigns from a temporary.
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

// Splits at the last slash: "/a/b.log" gives folder "/a" and name "b.log". A path without a slash
// (-1), one directly under the root (0) and one that ends in a slash are refused with EINVAL, so
// both parts are never empty.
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
    // The descriptor is asked, not the path, so the answers hold for the very file that is then
    // read or written, even if the name is changed meanwhile. The size is returned for the caller
    // to judge.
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
    // With flags 0 the link is followed, so ENOENT here means that the target is missing. The
    // caller has already seen ELOOP for this name.
    return ::fstatat(folder, name.constData(), &info, 0) != 0 && errno == ENOENT;
}

} // namespace

bool readLines(const QString& path, const std::function<void(QByteArrayView)>& line)
{
    const Place where = place(path);
    const auto folder = openFolder(where);
    if (!folder)
        return false;
    // Read-write so that a torn tail can be cut on this very descriptor; a
    // file this user may only read is still read.
    constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // O_NONBLOCK keeps the open from waiting on a FIFO; checkFile then refuses whatever is not a
    // regular file.
    Descriptor file(::openat(folder->get(), where.nativeName.constData(), O_RDWR | flags));
    if (!file.valid() && errno == EACCES)
        file = Descriptor(::openat(folder->get(), where.nativeName.constData(), O_RDONLY | flags));
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT)
            return false;
        if (error == ELOOP) {
            if (danglingLink(folder->get(), where.nativeName))
                return false;
            corrupt();
        }
        throw FileSecurityError(Kind::ioFailure, path, error);
    }
    if (checkFile(file.get(), path) > kHarnessJournalFileLimit)
        corrupt();

    // Chunks of 1 MiB: no buffer the size of the file, and lines are handed
    // on as they complete. `pending` holds the start of an unfinished line.
    constexpr qsizetype chunk = 1024 * 1024;
    QByteArray buffer(chunk, Qt::Uninitialized);
    QByteArray pending;
    qint64 total = 0;
    qint64 committed = 0;
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), static_cast<size_t>(chunk));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw FileSecurityError(Kind::ioFailure, path, errno);
        }
        if (count == 0)
            break;
        total += count;
        // It grew while being read: judge it by the bound again.
        if (total > kHarnessJournalFileLimit)
            corrupt();
        QByteArrayView rest(buffer.constData(), count);
        for (qsizetype feed = rest.indexOf('\n'); feed >= 0; feed = rest.indexOf('\n')) {
            if (pending.isEmpty()) {
                // The view points into `buffer` or `pending` and is valid only during the call; a
                // callback that keeps the bytes must copy them. Two line feeds in a row give an
                // empty line.
                line(rest.first(feed));
            } else {
                pending.append(rest.first(feed));
                line(pending);
                pending.clear();
            }
            // The offset just after this line feed, counted from the start of the file. For a
            // first chunk of 10 bytes with a feed at index 3 it is 10 - (10 - 3 - 1) = 4; a second
            // feed at index 5 of the remaining 6 bytes gives 10.
            committed = total - (rest.size() - feed - 1);
            rest = rest.sliced(feed + 1);
        }
        pending.append(rest);
    }
    if (total > 0 && committed == 0)
        corrupt();
    // Reached only after every complete line was accepted: an exception from `line` leaves
    // earlier, and the file keeps its tail.
    if (committed < total) {
        if (::ftruncate(file.get(), committed) != 0)
            throw FileSecurityError(Kind::ioFailure, path, errno);
        if (::fsync(file.get()) != 0)
            throw FileSecurityError(Kind::ioFailure, path, errno);
    }
    return true;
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
    // A file just created has length 0, so the first append must expect 0. The check comes before
    // the first write, so a mismatch adds no bytes.
    if (checkFile(file.get(), path) != expectedSize)
        corrupt();
    const char* data = line.constData();
    qsizetype left = line.size();
    // A write may take only part of the data, so the loop goes on with the rest. `line` must bring
    // its own line feed, as encodeHarnessStoredEvent supplies it; none is added here. After a
    // failure midway the bytes already written stay as an unfinished tail for readLines to judge.
    while (left > 0) {
        const ssize_t written = ::write(file.get(), data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so it is reported as EIO instead of looping forever.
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
        // Only a link at the journal's own path counts as a corrupt journal. A link reported for
        // another path, and every other error, passes through unchanged.
        if (error.kind() == Kind::symbolicLink && error.path() == path)
            corrupt();
        throw;
    }
}

} // namespace tw::harness_file
