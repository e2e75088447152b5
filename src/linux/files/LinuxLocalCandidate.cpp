#include "linux/files/LinuxLocalCandidate.h"

#include "foundation/AppPaths.h"
#include "foundation/Error.h"
#include "foundation/Sha256Hash.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxManagementError.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tw {

namespace {

[[noreturn]] void failSystem(const QString& path, int code)
{
    throw LinuxManagementError::sftpFailed(path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)));
}

bool sameStamp(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

LinuxLocalFileStamp stampOf(const struct stat& info)
{
    LinuxLocalFileStamp stamp;
    stamp.device = std::uint64_t(info.st_dev);
    stamp.inode = std::uint64_t(info.st_ino);
    stamp.size = std::int64_t(info.st_size);
    stamp.modifiedSeconds = std::int64_t(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = std::int64_t(info.st_mtim.tv_nsec);
    stamp.changedSeconds = std::int64_t(info.st_ctim.tv_sec);
    stamp.changedNanoseconds = std::int64_t(info.st_ctim.tv_nsec);
    return stamp;
}

void writeAll(int fd, const char* data, std::size_t length, const QString& path)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failSystem(path, errno);
        }
        data += written;
        length -= std::size_t(written);
    }
}

// The candidate opened for reading, judged by its descriptor.
struct OpenCandidate {
    QByteArray encoded;
    int fd = -1;
    struct stat before {};

    explicit OpenCandidate(const QString& path) : encoded(QFile::encodeName(path))
    {
        // O_NOFOLLOW refuses a final link; O_NONBLOCK keeps a pipe from
        // holding the open up (it is refused right after by its type).
        fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP)
                throw LinuxFileWriteError::unsafeFile();
            failSystem(path, errno);
        }
        try {
            if (::fstat(fd, &before) != 0)
                failSystem(path, errno);
            if (!S_ISREG(before.st_mode))
                throw LinuxFileWriteError::unsafeFile();
        } catch (...) {
            ::close(fd);
            throw;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    OpenCandidate(const OpenCandidate&) = delete;
    OpenCandidate& operator=(const OpenCandidate&) = delete;
    ~OpenCandidate() { ::close(fd); }

    // Throws localChanged unless `count` bytes were all there was, the
    // size and modification time did not move, and the name still leads
    // to this file. Returns the file's stamp when it can vouch for the
    // bytes read: nothing changed the file while it was read (its change
    // time included), and its last change is settled.
    std::optional<LinuxLocalFileStamp> requireUnchanged(const QString& path, std::uint64_t count) const
    {
        struct stat after {};
        if (::fstat(fd, &after) != 0)
            failSystem(path, errno);
        if (!sameStamp(before, after) || count != std::uint64_t(before.st_size))
            throw LinuxFileWriteError::localChanged();
        struct stat named {};
        if (::lstat(encoded.constData(), &named) != 0 || named.st_dev != before.st_dev
            || named.st_ino != before.st_ino || !sameStamp(named, before))
            throw LinuxFileWriteError::localChanged();
        const LinuxLocalFileStamp stamp = stampOf(before);
        if (stampOf(after) != stamp || stampOf(named) != stamp)
            return std::nullopt;
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const auto nanoseconds = [](std::int64_t seconds, std::int64_t part) { return seconds * 1'000'000'000 + part; };
        const std::int64_t latest = std::max(nanoseconds(stamp.modifiedSeconds, stamp.modifiedNanoseconds),
                                             nanoseconds(stamp.changedSeconds, stamp.changedNanoseconds));
        if (nanoseconds(now.tv_sec, now.tv_nsec) - latest <= settledStampSeconds * 1'000'000'000)
            return std::nullopt;
        return stamp;
    }
};

// SHA-256 and, within the text budget, the bytes themselves, taken in
// file order. The hash runs on a thread of its own, so reading the next
// chunk overlaps hashing this one.
struct CandidateDigest {
    Sha256Behind hash;
    std::uint64_t count = 0;
    std::optional<QByteArray> text = QByteArray();

    void add(QByteArray chunk)
    {
        count += std::uint64_t(chunk.size());
        if (count > std::uint64_t(fileTextBudget))
            text.reset();
        else if (text)
            text->append(chunk);
        hash.addData(std::move(chunk));
    }

    LinuxLocalCandidate result()
    {
        LinuxLocalCandidate candidate;
        candidate.size = count;
        candidate.digest = QString::fromLatin1(hash.result().toHex());
        candidate.textBytes = std::move(text);
        return candidate;
    }
};

// How the kernel copies one file into another here, learnt at the first
// chunk: copy_file_range within a file system, sendfile across them.
enum class KernelCopy { range, sendFile, none };

// Copies up to `length` bytes at `offset` of `from` to the same offset of
// `to` without passing them through this process: the count (0 at the
// end), or -1 with errno (EOPNOTSUPP and `way` none when neither way
// works for these files).
ssize_t copyChunk(KernelCopy& way, int from, int to, std::uint64_t offset, std::size_t length)
{
    if (way == KernelCopy::range) {
        loff_t in = loff_t(offset);
        loff_t out = loff_t(offset);
        const ssize_t copied = ::copy_file_range(from, &in, to, &out, length, 0);
        if (copied >= 0 || offset != 0
            || (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS))
            return copied;
        way = KernelCopy::sendFile;
    }
    if (way == KernelCopy::sendFile) {
        // sendfile writes at the output's own position.
        if (::lseek(to, off_t(offset), SEEK_SET) < 0)
            return -1;
        off_t in = off_t(offset);
        const ssize_t copied = ::sendfile(to, from, &in, length);
        if (copied >= 0 || offset != 0 || (errno != EINVAL && errno != ENOSYS))
            return copied;
        way = KernelCopy::none;
    }
    errno = EOPNOTSUPP;
    return -1;
}

// How far the copier got, shared with the thread that digests behind it.
struct CopyProgress {
    std::mutex lock;
    std::condition_variable moved;
    std::uint64_t copied = 0;
    bool finished = false;
    // Neither kernel copy works for these files; nothing was copied.
    bool unsupported = false;
    // The digesting side failed: the copier stops at its next chunk.
    bool abandoned = false;
    std::exception_ptr failure;
};

// Copies the source into the frozen file in the kernel while this thread
// digests the frozen file behind the copy: what is digested (and later
// uploaded) is the copy itself. None when the kernel cannot copy between
// these files.
std::optional<LinuxLocalCandidate> freezeInKernel(const QString& path, int copyFd, const std::atomic<bool>* cancelled,
                                                  const std::function<void()>& afterEachChunk)
{
    const OpenCandidate source(path);
    const auto size = std::uint64_t(source.before.st_size);
    CopyProgress progress;
    auto copying = [&] {
        KernelCopy way = KernelCopy::range;
        std::uint64_t offset = 0;
        try {
            for (;;) {
                if (cancelled && cancelled->load())
                    throw CancellationError();
                {
                    const std::lock_guard<std::mutex> held(progress.lock);
                    if (progress.abandoned)
                        break;
                }
                const ssize_t got = copyChunk(way, source.fd, copyFd, offset, std::size_t(localCandidateChunkSize));
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    if (way == KernelCopy::none) {
                        const std::lock_guard<std::mutex> held(progress.lock);
                        progress.unsupported = true;
                        break;
                    }
                    failSystem(path, errno);
                }
                if (got == 0)
                    break;
                offset += std::uint64_t(got);
                {
                    const std::lock_guard<std::mutex> held(progress.lock);
                    progress.copied = offset;
                }
                progress.moved.notify_one();
                if (afterEachChunk)
                    afterEachChunk();
                // A file growing while it is copied is judged at the end;
                // one that keeps growing must not hold the copy up.
                if (offset > size)
                    break;
            }
        } catch (...) {
            const std::lock_guard<std::mutex> held(progress.lock);
            progress.failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> held(progress.lock);
            progress.finished = true;
        }
        progress.moved.notify_one();
    };
    std::thread copier(copying);
    struct Joiner {
        std::thread& thread;
        CopyProgress& progress;
        ~Joiner()
        {
            {
                const std::lock_guard<std::mutex> held(progress.lock);
                progress.abandoned = true;
            }
            thread.join();
        }
    } joiner{copier, progress};

    CandidateDigest digest;
    for (;;) {
        std::uint64_t available = 0;
        bool finished = false;
        {
            std::unique_lock<std::mutex> held(progress.lock);
            progress.moved.wait(held, [&] { return progress.copied > digest.count || progress.finished; });
            available = progress.copied;
            finished = progress.finished;
            if (progress.failure)
                std::rethrow_exception(progress.failure);
            if (progress.unsupported)
                return std::nullopt;
        }
        while (digest.count < available) {
            const auto asked = std::min<std::uint64_t>(localCandidateChunkSize, available - digest.count);
            QByteArray chunk(qsizetype(asked), Qt::Uninitialized);
            const ssize_t got = ::pread(copyFd, chunk.data(), std::size_t(asked), off_t(digest.count));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                failSystem(path, got < 0 ? errno : EIO);
            chunk.truncate(got);
            digest.add(std::move(chunk));
        }
        if (finished)
            break;
    }
    const std::optional<LinuxLocalFileStamp> stamp = source.requireUnchanged(path, digest.count);
    LinuxLocalCandidate candidate = digest.result();
    candidate.stamp = stamp;
    candidate.permissions = std::uint32_t(source.before.st_mode) & 0777u;
    return candidate;
}

} // namespace

LinuxLocalCandidate snapshotLocalCandidate(const QString& path, int copyFd, const std::atomic<bool>* cancelled)
{
    const OpenCandidate source(path);
    CandidateDigest digest;
    for (;;) {
        QByteArray chunk(qsizetype(localCandidateChunkSize), Qt::Uninitialized);
        const ssize_t got = ::read(source.fd, chunk.data(), std::size_t(chunk.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            failSystem(path, errno);
        }
        if (got == 0)
            break;
        if (cancelled && cancelled->load())
            throw CancellationError();
        chunk.truncate(got);
        if (copyFd >= 0)
            writeAll(copyFd, chunk.constData(), std::size_t(got), path);
        digest.add(std::move(chunk));
    }
    const std::optional<LinuxLocalFileStamp> stamp = source.requireUnchanged(path, digest.count);
    LinuxLocalCandidate candidate = digest.result();
    candidate.stamp = stamp;
    candidate.permissions = std::uint32_t(source.before.st_mode) & 0777u;
    return candidate;
}

bool localFileHasStamp(const QString& path, const LinuxLocalFileStamp& stamp)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return stampOf(info) == stamp;
}

QString frozenCandidateRoot()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QFile::decodeName(runtime)).exists())
        return QFile::decodeName(runtime);
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

void removeFrozenCandidate(const QString& directory)
{
    if (directory.isEmpty())
        return;
    const QByteArray folder = QFile::encodeName(directory);
    ::unlink(QFile::encodeName(directory + QStringLiteral("/candidate")).constData());
    ::rmdir(folder.constData());
}

LinuxFrozenCandidate freezeLocalCandidate(const QString& path, const std::atomic<bool>* cancelled,
                                          const std::function<void()>& afterEachChunk)
{
    const QString root = frozenCandidateRoot();
    if (root.isEmpty())
        throw LinuxManagementError::sftpFailed(path + QStringLiteral(": no private folder for the frozen copy"));
    QDir().mkpath(root);
    LinuxFrozenCandidate frozen;
    frozen.directory = root + QStringLiteral("/tarnwick-file-preview-")
                       + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    frozen.file = frozen.directory + QStringLiteral("/candidate");
    // mkdir fails when the name exists: the folder is ours alone.
    if (::mkdir(QFile::encodeName(frozen.directory).constData(), 0700) != 0)
        failSystem(frozen.directory, errno);
    int copy = -1;
    try {
        // Read and written: the digest is taken of the copy.
        copy = ::open(QFile::encodeName(frozen.file).constData(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (copy < 0)
            failSystem(frozen.file, errno);
        if (std::optional<LinuxLocalCandidate> copied = freezeInKernel(path, copy, cancelled, afterEachChunk))
            frozen.candidate = std::move(*copied);
        else
            frozen.candidate = snapshotLocalCandidate(path, copy, cancelled);
        if (::close(std::exchange(copy, -1)) != 0)
            failSystem(frozen.file, errno);
    } catch (...) {
        if (copy >= 0)
            ::close(copy);
        removeFrozenCandidate(frozen.directory);
        throw;
    }
    return frozen;
}

} // namespace tw
