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

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace

LinuxLocalCandidate snapshotLocalCandidate(const QString& path, int copyFd, const std::atomic<bool>* cancelled)
{
    const QByteArray encoded = QFile::encodeName(path);
    // O_NOFOLLOW refuses a final link; O_NONBLOCK keeps a pipe from
    // holding the open up (it is refused right after by its type).
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            throw LinuxFileWriteError::unsafeFile();
        failSystem(path, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat before {};
    if (::fstat(fd, &before) != 0)
        failSystem(path, errno);
    if (!S_ISREG(before.st_mode))
        throw LinuxFileWriteError::unsafeFile();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    Sha256Hash hash;
    std::uint64_t count = 0;
    std::optional<QByteArray> text = QByteArray();
    std::vector<char> buffer(static_cast<std::size_t>(localCandidateChunkSize));
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            failSystem(path, errno);
        }
        if (got == 0)
            break;
        if (cancelled && cancelled->load())
            throw CancellationError();
        hash.addData(QByteArrayView(buffer.data(), got));
        count += std::uint64_t(got);
        if (count > std::uint64_t(fileTextBudget))
            text.reset();
        else if (text)
            text->append(buffer.data(), got);
        if (copyFd >= 0)
            writeAll(copyFd, buffer.data(), std::size_t(got), path);
    }

    struct stat after {};
    if (::fstat(fd, &after) != 0)
        failSystem(path, errno);
    if (!sameStamp(before, after) || count != std::uint64_t(before.st_size))
        throw LinuxFileWriteError::localChanged();
    // The name must still lead to the file that was read.
    struct stat named {};
    if (::lstat(encoded.constData(), &named) != 0 || named.st_dev != before.st_dev || named.st_ino != before.st_ino
        || !sameStamp(named, before))
        throw LinuxFileWriteError::localChanged();

    LinuxLocalCandidate result;
    result.size = count;
    result.digest = QString::fromLatin1(hash.result().toHex());
    result.textBytes = std::move(text);
    return result;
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

LinuxFrozenCandidate freezeLocalCandidate(const QString& path, const std::atomic<bool>* cancelled)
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
        copy = ::open(QFile::encodeName(frozen.file).constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (copy < 0)
            failSystem(frozen.file, errno);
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
