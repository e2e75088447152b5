#include "foundation/SecureFile.h"

#include "foundation/AppLanguage.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <dirent.h>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

FileSecurityError::FileSecurityError(Kind kind, QString path, int systemError)
    : kind_(kind), path_(std::move(path)), systemError_(systemError)
{
}

QString FileSecurityError::userMessage() const
{
    switch (kind_) {
    case Kind::notFound:
        return localized("文件不存在：%@", {path_});
    case Kind::symbolicLink:
        return localized("出于安全考虑，拒绝使用符号链接：%@", {path_});
    case Kind::notRegularFile:
        return localized("不是普通文件：%@", {path_});
    case Kind::notDirectory:
        return localized("不是文件夹：%@", {path_});
    case Kind::notOwned:
        return localized("文件不属于当前用户：%@", {path_});
    case Kind::multipleLinks:
        return localized("文件有多个硬链接，已拒绝使用：%@", {path_});
    case Kind::insecurePermissions:
        return localized("文件权限不安全，其他用户可以访问：%@", {path_});
    case Kind::tooLarge:
        return localized("文件过大，已拒绝使用：%@", {path_});
    case Kind::ioFailure:
    case Kind::writeFailed:
        break;
    }
    return localized("无法读写文件 %@：%@", {path_, qt_error_string(systemError_)});
}

namespace {

using Kind = FileSecurityError::Kind;

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the result (a delayed write error shows here).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

[[noreturn]] void fail(Kind kind, const QString& path, int systemError = 0)
{
    throw FileSecurityError(kind, path, systemError);
}

[[noreturn]] void failWithErrno(const QString& path)
{
    const int error = errno;
    if (error == ENOENT)
        fail(Kind::notFound, path, error);
    fail(Kind::ioFailure, path, error);
}

// Classifies a failed O_NOFOLLOW open of something that exists.
[[noreturn]] void failOpen(const QByteArray& native, const QString& path, bool wantDirectory)
{
    const int error = errno;
    struct stat info {};
    if (error == ENOENT)
        fail(Kind::notFound, path, error);
    if (::lstat(native.constData(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            fail(Kind::symbolicLink, path);
        if (wantDirectory && !S_ISDIR(info.st_mode))
            fail(Kind::notDirectory, path);
    }
    if (error == ELOOP)
        fail(Kind::symbolicLink, path);
    fail(Kind::ioFailure, path, error);
}

QByteArray nativePath(const QString& path)
{
    if (path.isEmpty())
        fail(Kind::ioFailure, path, EINVAL);
    return QFile::encodeName(path);
}

void writeAll(int fd, const QByteArray& bytes, const QString& path)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(path);
        }
        data += written;
        left -= written;
    }
}

// The folder and the name of a path ("a/b/c" -> "a/b", "c").
std::pair<QString, QString> splitPath(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return {QStringLiteral("."), path};
    return {slash == 0 ? QStringLiteral("/") : path.left(slash), path.mid(slash + 1)};
}

// Which folder a replacement may go into, and what it may replace.
enum class Replacement {
    privateFile, // a private folder; the file gets exactly its mode
    plainFile,   // any folder; the mode less the umask
    userSecret,  // any folder; exactly its mode, only over a regular file
};

// A save killed before its rename leaves its temporary file behind, and a
// user's secret file's temporary holds the secret too: the next save of the
// same file removes the regular files of this user named like one.
void removeLeftTemporaries(int directory, const QByteArray& prefix)
{
    const int listed = ::dup(directory);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    while (dirent* entry = ::readdir(entries)) {
        const QByteArrayView name(entry->d_name);
        if (!name.startsWith(prefix) || name.size() == prefix.size())
            continue;
        struct stat info {};
        if (::fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
            && info.st_uid == ::geteuid())
            ::unlinkat(directory, entry->d_name, 0);
    }
    ::closedir(entries);
}

void replaceAtomically(const QString& path, const QByteArray& bytes, mode_t mode, Replacement replacement)
{
    const bool privateFile = replacement == Replacement::privateFile;
    const bool exactMode = replacement != Replacement::plainFile;
    const auto [folder, name] = splitPath(path);
    if (name.isEmpty() || name == u"." || name == u"..")
        fail(Kind::ioFailure, path, EINVAL);

    FileDescriptor directory(::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid())
        failWithErrno(folder);
    if (privateFile) {
        struct stat info {};
        if (::fstat(directory.get(), &info) != 0)
            failWithErrno(folder);
        if (info.st_uid != ::geteuid())
            fail(Kind::notOwned, folder);
        if ((info.st_mode & 077) != 0)
            fail(Kind::insecurePermissions, folder);
    }

    const QByteArray nativeName = QFile::encodeName(name);
    if (replacement == Replacement::userSecret) {
        // A link would be replaced rather than followed, but whoever placed
        // it expects its target to be written: refuse it, like a folder.
        struct stat target {};
        if (::fstatat(directory.get(), nativeName.constData(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(target.st_mode))
                fail(Kind::symbolicLink, path);
            if (!S_ISREG(target.st_mode))
                fail(Kind::notRegularFile, path);
        } else if (errno != ENOENT) {
            failWithErrno(path);
        }
    }
    const QByteArray temporaryPrefix = '.' + nativeName + ".tmp-";
    if (replacement == Replacement::userSecret)
        removeLeftTemporaries(directory.get(), temporaryPrefix);
    const QByteArray temporaryName = temporaryPrefix + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    FileDescriptor file(::openat(directory.get(), temporaryName.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid())
        failWithErrno(path);

    try {
        // The umask may have taken bits away; a private file gets exactly its mode.
        if (exactMode && ::fchmod(file.get(), mode) != 0)
            failWithErrno(path);
        writeAll(file.get(), bytes, path);
        if (::fsync(file.get()) != 0)
            failWithErrno(path);
        if (file.close() != 0)
            failWithErrno(path);
        if (::renameat(directory.get(), temporaryName.constData(), directory.get(), nativeName.constData()) != 0)
            failWithErrno(path);
    } catch (...) {
        ::unlinkat(directory.get(), temporaryName.constData(), 0);
        throw;
    }
    // The rename itself reaches the disk with the folder. The new content is
    // in place either way, so a failure here is not reported as a lost write.
    ::fsync(directory.get());
}

} // namespace

void SecureFile::ensurePrivateDirectory(const QString& path)
{
    const QByteArray native = nativePath(path);

    // Missing parents are created private too, as the XDG base folders are.
    for (qsizetype slash = native.indexOf('/', 1); slash > 0; slash = native.indexOf('/', slash + 1)) {
        const QByteArray parent = native.left(slash);
        if (::mkdir(parent.constData(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            fail(error == ENOENT ? Kind::notFound : Kind::ioFailure, QFile::decodeName(parent), error);
        }
    }
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        failWithErrno(path);

    FileDescriptor directory(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid())
        failOpen(native, path, true);
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0)
        failWithErrno(path);
    if (info.st_uid != ::geteuid())
        fail(Kind::notOwned, path);
    if ((info.st_mode & 077) != 0 && ::fchmod(directory.get(), info.st_mode & 0700) != 0)
        failWithErrno(path);
}

void SecureFile::ensurePrivateFile(const QString& path)
{
    const QByteArray native = nativePath(path);
    // O_NONBLOCK keeps a pipe planted under the name from blocking the open.
    FileDescriptor file(
        ::open(native.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!file.valid())
        failOpen(native, path, false);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        failWithErrno(path);
    if (!S_ISREG(info.st_mode))
        fail(Kind::notRegularFile, path);
    if (info.st_uid != ::geteuid())
        fail(Kind::notOwned, path);
    if ((info.st_mode & 077) != 0 && ::fchmod(file.get(), info.st_mode & 0700) != 0)
        failWithErrno(path);
}

namespace {

// Takes the group and other bits from the folders and regular files of this
// user inside `directory`; remembers the first failure in `failure`.
void restrictEntries(int directory, const QString& path, int depth, std::optional<FileSecurityError>& failure)
{
    const int listed = ::dup(directory);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        if (!failure)
            failure.emplace(Kind::ioFailure, path, errno);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QString entryPath = path + u'/' + QFile::decodeName(name);
        struct stat info {};
        if (::fstatat(directory, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != ::geteuid())
            continue;
        const bool isFolder = S_ISDIR(info.st_mode);
        if (!isFolder && !S_ISREG(info.st_mode))
            continue;
        // Opened without following a link and judged again on the descriptor:
        // what changes mode is what was checked.
        FileDescriptor opened(::openat(directory, name.constData(),
                                       (isFolder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY)
                                           | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.valid() || ::fstat(opened.get(), &info) != 0) {
            if (!failure)
                failure.emplace(Kind::ioFailure, entryPath, errno);
            continue;
        }
        if (info.st_uid != ::geteuid() || S_ISDIR(info.st_mode) != isFolder)
            continue;
        if ((info.st_mode & 077) != 0 && ::fchmod(opened.get(), info.st_mode & 0700) != 0 && !failure)
            failure.emplace(Kind::ioFailure, entryPath, errno);
        if (isFolder && depth > 1)
            restrictEntries(opened.get(), entryPath, depth - 1, failure);
    }
    ::closedir(entries);
}

} // namespace

void SecureFile::ensurePrivateTree(const QString& folder)
{
    ensurePrivateDirectory(folder);
    const QByteArray native = nativePath(folder);
    FileDescriptor directory(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid())
        failOpen(native, folder, true);
    std::optional<FileSecurityError> failure;
    restrictEntries(directory.get(), folder, 8, failure);
    if (failure)
        throw *failure;
}

void SecureFile::writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode)
{
    replaceAtomically(path, bytes, mode & 0777, Replacement::privateFile);
}

void SecureFile::writePlainFileAtomically(const QString& path, const QByteArray& bytes)
{
    replaceAtomically(path, bytes, 0644, Replacement::plainFile);
}

void SecureFile::writeAtomicallyInUserFolder(const QString& path, const QByteArray& bytes, mode_t mode)
{
    replaceAtomically(path, bytes, mode & 0777, Replacement::userSecret);
}

QByteArray SecureFile::readPrivateFile(const QString& path)
{
    const QByteArray native = nativePath(path);
    // O_NONBLOCK keeps a pipe planted under the name from blocking the open.
    FileDescriptor file(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid())
        failOpen(native, path, false);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        failWithErrno(path);
    if (!S_ISREG(info.st_mode))
        fail(Kind::notRegularFile, path);
    if (info.st_uid != ::geteuid())
        fail(Kind::notOwned, path);
    if (info.st_nlink != 1)
        fail(Kind::multipleLinks, path);
    if ((info.st_mode & 077) != 0)
        fail(Kind::insecurePermissions, path);

    QByteArray out;
    out.reserve(static_cast<qsizetype>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(path);
        }
        if (count == 0)
            break;
        out.append(buffer, count);
    }
    return out;
}

std::optional<QByteArray> SecureFile::readPrivateFileIfPresent(const QString& path)
{
    try {
        return readPrivateFile(path);
    } catch (const FileSecurityError& error) {
        if (error.kind() == Kind::notFound)
            return std::nullopt;
        throw;
    }
}

} // namespace tw
