#include "ssh/SystemSSHCommandLine.h"

#include "foundation/AppPaths.h"
#include "foundation/Logging.h"
#include "foundation/SecureFile.h"
#include "foundation/Uuid.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHMarkerProtocol.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace tw {

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isUtf8Locale(const QString& value)
{
    QString normalized = value.toUpper();
    normalized.replace(QLatin1Char('_'), QLatin1Char('-'));
    return normalized.contains(QLatin1String("UTF-8")) || normalized.contains(QLatin1String("UTF8"));
}

} // namespace

// ---------------------------------------------------------------------------
// SystemSSHHelperFolder

SystemSSHHelperFolder::SystemSSHHelperFolder(const QString& parent)
{
    const QString base = parent.isEmpty() ? AppPaths::runtimeDirectory() : parent;
    try {
        SecureFile::ensurePrivateDirectory(base);
    } catch (const std::exception& error) {
        throw NativeSSHClient::Error::launchFailed(userMessageOf(error));
    }
    const QString path = base + QStringLiteral("/tarnwick-ssh-")
        + uuidText(makeUuid());
    const QByteArray encoded = QFile::encodeName(path);
    // mkdir fails when anything (a link included) already stands there.
    if (::mkdir(encoded.constData(), 0700) != 0)
        throw NativeSSHClient::Error::launchFailed(systemText(errno));
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & 0077) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        ::rmdir(encoded.constData());
        throw NativeSSHClient::Error::launchFailed(systemText(error ? error : EPERM));
    }
    path_ = path;
    directoryFd_ = fd;
}

SystemSSHHelperFolder::~SystemSSHHelperFolder()
{
    remove();
}

QString SystemSSHHelperFolder::createFile(const QString& name, const QByteArray& bytes, mode_t mode) const
{
    const QByteArray encodedName = QFile::encodeName(name);
    const int fd = ::openat(directoryFd_, encodedName.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category());
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int error = 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        data += written;
        left -= written;
    }
    // The mode exactly as asked, whatever the umask.
    if (error == 0 && ::fchmod(fd, mode) != 0)
        error = errno;
    ::close(fd);
    if (error != 0) {
        ::unlinkat(directoryFd_, encodedName.constData(), 0);
        throw std::system_error(error, std::generic_category());
    }
    return path_ + QLatin1Char('/') + name;
}

void SystemSSHHelperFolder::remove()
{
    if (directoryFd_ < 0)
        return;
    // Only the entries of this folder, by descriptor: nothing outside it can
    // be reached through a link.
    const int listing = ::dup(directoryFd_);
    if (listing >= 0) {
        if (DIR* directory = ::fdopendir(listing)) {
            while (dirent* entry = ::readdir(directory)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    ::unlinkat(directoryFd_, entry->d_name, 0);
            }
            ::closedir(directory);
        } else {
            ::close(listing);
        }
    }
    ::close(directoryFd_);
    directoryFd_ = -1;
    ::rmdir(QFile::encodeName(path_).constData());
}

// ---------------------------------------------------------------------------
// Files, arguments, environment

QString writePinnedKnownHostsFile(const SystemSSHHelperFolder& folder, const NativeSSHClient::Credentials& credentials)
{
    using Case = DesktopSSHHostTrustError::Case;
    if (!credentials.hostPublicKey)
        throw DesktopSSHHostTrustError(Case::unapproved);
    const QString key = normalizedHostKey(*credentials.hostPublicKey);
    try {
        return folder.createFile(QStringLiteral("known_hosts"),
                                 (QStringLiteral("tarnwick-pinned ") + key + QLatin1Char('\n')).toUtf8(), 0600);
    } catch (const std::system_error&) {
        throw DesktopSSHHostTrustError(Case::storageUnavailable);
    }
}

QString writeAskPassHelper(const SystemSSHHelperFolder& folder, const QString& password)
{
    try {
        const QString secret = folder.createFile(QStringLiteral("password"), (password + QLatin1Char('\n')).toUtf8(), 0600);
        // Prints the password once: a second prompt (another method after a
        // refusal) gets nothing, so a wrong password is never retried.
        const QString script = QStringLiteral("#!/bin/sh\n"
                                              "secret=%1\n"
                                              "[ -f \"$secret\" ] || exit 1\n"
                                              "cat \"$secret\"\n"
                                              "rm -f \"$secret\"\n")
                                   .arg(shellQuoted(secret));
        return folder.createFile(QStringLiteral("askpass"), script.toUtf8(), 0700);
    } catch (const std::system_error& error) {
        throw NativeSSHClient::Error::launchFailed(systemText(error.code().value()));
    }
}

QStringList makeSystemSSHArguments(const QString& host, qint64 port, const QString& username,
                                   const QString& knownHostsPath)
{
    return {
        QStringLiteral("-tt"),
        QStringLiteral("-o"), QStringLiteral("BatchMode=no"),
        QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=password,keyboard-interactive"),
        QStringLiteral("-o"), QStringLiteral("PubkeyAuthentication=no"),
        QStringLiteral("-o"), QStringLiteral("PasswordAuthentication=yes"),
        QStringLiteral("-o"), QStringLiteral("KbdInteractiveAuthentication=yes"),
        QStringLiteral("-o"), QStringLiteral("NumberOfPasswordPrompts=1"),
        QStringLiteral("-F"), QStringLiteral("/dev/null"),
        QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes"),
        QStringLiteral("-o"), QStringLiteral("HostKeyAlias=tarnwick-pinned"),
        QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHostsPath,
        QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
        QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
        QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=30"),
        QStringLiteral("-o"), QStringLiteral("ServerAliveCountMax=3"),
        QStringLiteral("-p"), QString::number(port),
        QStringLiteral("--"), username + QLatin1Char('@') + host,
    };
}

QProcessEnvironment makeSystemSSHEnvironment(const QString& askPassPath, const QProcessEnvironment& base)
{
    QProcessEnvironment environment = base;
    environment.insert(QStringLiteral("SSH_ASKPASS"), askPassPath);
    environment.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    if (!environment.contains(QStringLiteral("DISPLAY")))
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral("tarnwick:0"));
    // The password never goes into the environment (it would be readable by
    // every process of the user and end up in crash reports).
    environment.remove(QStringLiteral("TARNWICK_SSH_PASSWORD"));
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    environment.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    const QString lang = environment.value(QStringLiteral("LANG"));
    if (!environment.contains(QStringLiteral("LANG")) || !isUtf8Locale(lang))
        environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    const QString ctype = environment.value(QStringLiteral("LC_CTYPE"));
    if (!environment.contains(QStringLiteral("LC_CTYPE")) || !isUtf8Locale(ctype))
        environment.insert(QStringLiteral("LC_CTYPE"), environment.value(QStringLiteral("LANG")));
    return environment;
}

void setTerminalEraseCharacter(int fd, unsigned char erase)
{
    termios attributes {};
    if (::tcgetattr(fd, &attributes) != 0)
        throw NativeSSHClient::Error::launchFailed(systemText(errno));
    attributes.c_cc[VERASE] = erase;
    if (::tcsetattr(fd, TCSANOW, &attributes) != 0)
        throw NativeSSHClient::Error::launchFailed(systemText(errno));
}

} // namespace tw
