/*
 * Prepares what the system ssh program needs to log in with a password and one pinned host key: a
 * private folder with its files, the argument list, the environment and the terminal's erase key.
 * A helper folder comes first, since the known-hosts file and the password script are both created
 * in it and their paths then go into the arguments and the environment. The folder object must
 * live until ssh has read those files, because its destructor deletes them. Folders whose process
 * ended without cleaning up are found by the process id in their name and removed separately.
 */
#include "ssh/SystemSSHCommandLine.h"

#include "foundation/AppPaths.h"
#include "foundation/Logging.h"
#include "foundation/SecureFile.h"
#include "foundation/Uuid.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHMarkerProtocol.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <optional>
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

// Ignores letter case and treats an underscore as a dash, so "en_US.utf8" becomes "EN-US.UTF8" and
// matches the second spelling. An empty value or "C" does not match.
bool isUtf8Locale(const QString& value)
{
    QString normalized = value.toUpper();
    normalized.replace(QLatin1Char('_'), QLatin1Char('-'));
    return normalized.contains(QLatin1String("UTF-8")) || normalized.contains(QLatin1String("UTF8"));
}

const QString kHelperFolderPrefix = QStringLiteral("tarnwick-ssh-");

// The owner's process id of a folder named "tarnwick-ssh-<pid>-<UUID>".
std::optional<pid_t> ownerOfHelperFolder(const QString& name)
{
    // For "tarnwick-ssh-4711-<UUID>" the rest starts at "4711", the first dash is at 4, and the
    // result is 4711. A name that departs from this form gives nullopt, which keeps
    // removeStaleFolders away from unrelated entries.
    if (!name.startsWith(kHelperFolderPrefix))
        return std::nullopt;
    const QString rest = name.mid(kHelperFolderPrefix.size());
    const qsizetype dash = rest.indexOf(u'-');
    // A missing dash gives -1 and an empty id gives 0; both are refused. Ten digits are enough for
    // the largest 32-bit id, 2147483647.
    if (dash <= 0 || dash > 10 || !parseUuid(rest.mid(dash + 1)))
        return std::nullopt;
    const QString digits = rest.left(dash);
    // toLongLong would also take a sign, as in "+12", so plain digits are required first.
    if (!std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qlonglong pid = digits.toLongLong(&ok);
    // Ten digits can still be too large: 9999999999 passes the length check and is refused here,
    // before the cast could change it into some other process's id.
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return pid_t(pid);
}

// A process id that a process (ours or another user's) still has. A reused
// id keeps a stale folder until that process ends too: the safe side.
bool processExists(pid_t pid)
{
    // Signal 0 delivers nothing and only tests whether the id can be signalled. EPERM means that
    // the process exists but belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Unlinks every entry of the open folder (files and links themselves, never
// what a link points to).
void unlinkEntries(int directoryFd)
{
    // closedir also closes the descriptor the listing was opened on, so the listing gets a
    // duplicate and the caller's descriptor stays usable.
    const int listing = ::dup(directoryFd);
    if (listing < 0)
        return;
    DIR* directory = ::fdopendir(listing);
    if (!directory) {
        ::close(listing);
        return;
    }
    while (dirent* entry = ::readdir(directory)) {
        // With flags 0 a subdirectory is not removed; the caller's later removal of the folder
        // then fails and leaves it in place.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ::unlinkat(directoryFd, entry->d_name, 0);
    }
    ::closedir(directory);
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
    // The process id lets a later removeStaleFolders tell whether the owner still runs; the UUID
    // keeps several folders of one process apart.
    const QString path = base + u'/' + kHelperFolderPrefix + QString::number(::getpid()) + u'-'
                         + uuidText(makeUuid());
    const QByteArray encoded = QFile::encodeName(path);
    // mkdir fails when anything (a link included) already stands there.
    if (::mkdir(encoded.constData(), 0700) != 0)
        throw NativeSSHClient::Error::launchFailed(systemText(errno));
    // The descriptor is checked rather than the path, so the folder that later receives the files
    // is the very one found to be a directory, owned by this user and closed to group and others.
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
    // Set only after every check has passed. A constructor that throws runs no destructor, which
    // is why the failure branch above closes and removes by hand.
    path_ = path;
    directoryFd_ = fd;
}

SystemSSHHelperFolder::~SystemSSHHelperFolder()
{
    remove();
}

// Creates the file relative to the folder's descriptor and returns its full path. O_EXCL makes a
// second file of the same name fail instead of overwriting the first, and after remove() the
// descriptor is -1, so the call throws.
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
        // write may take only part of the data: if 60 of 100 bytes are taken, the pointer moves on
        // by 60 and 40 are left for the next round. An interrupted call is simply repeated.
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
    // A partly written file is deleted, so no caller finds half a key or password, and O_EXCL does
    // not block another attempt under the same name.
    if (error != 0) {
        ::unlinkat(directoryFd_, encodedName.constData(), 0);
        throw std::system_error(error, std::generic_category());
    }
    return path_ + QLatin1Char('/') + name;
}

void SystemSSHHelperFolder::remove()
{
    // A descriptor of -1 marks a folder already removed, so an explicit call followed by the
    // destructor does the work once.
    if (directoryFd_ < 0)
        return;
    // Only the entries of this folder, by descriptor: nothing outside it can
    // be reached through a link.
    unlinkEntries(directoryFd_);
    ::close(directoryFd_);
    directoryFd_ = -1;
    ::rmdir(QFile::encodeName(path_).constData());
}

// Returns how many folders were really removed. Folders of running processes stay, including those
// of the calling process, so it may run while helper folders are in use.
int SystemSSHHelperFolder::removeStaleFolders(const QString& parent)
{
    const QString base = parent.isEmpty() ? AppPaths::runtimeDirectory() : parent;
    const int baseFd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (baseFd < 0)
        return 0; // no runtime folder yet: nothing was left behind
    struct stat baseInfo {};
    if (::fstat(baseFd, &baseInfo) != 0 || baseInfo.st_uid != ::geteuid()) {
        ::close(baseFd);
        return 0;
    }
    // Names first, then each one by descriptor relative to the folder.
    QStringList names;
    if (const int listing = ::dup(baseFd); listing >= 0) {
        if (DIR* directory = ::fdopendir(listing)) {
            while (dirent* entry = ::readdir(directory))
                names.append(QFile::decodeName(entry->d_name));
            ::closedir(directory);
        } else {
            ::close(listing);
        }
    }
    int removed = 0;
    for (const QString& name : names) {
        const auto owner = ownerOfHelperFolder(name);
        if (!owner || processExists(*owner))
            continue;
        const QByteArray encoded = QFile::encodeName(name);
        struct stat entryInfo {};
        // AT_SYMLINK_NOFOLLOW describes a link itself, so a link to a directory fails the
        // directory test and is skipped.
        if (::fstatat(baseFd, encoded.constData(), &entryInfo, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(entryInfo.st_mode) || entryInfo.st_uid != ::geteuid())
            continue;
        const int folderFd = ::openat(baseFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0)
            continue;
        struct stat opened {};
        // The folder opened is the one checked, not something swapped in.
        if (::fstat(folderFd, &opened) == 0 && opened.st_dev == entryInfo.st_dev && opened.st_ino == entryInfo.st_ino) {
            unlinkEntries(folderFd);
            // Works only on an empty folder, hence after unlinkEntries; a folder that cannot be
            // removed is not counted.
            if (::unlinkat(baseFd, encoded.constData(), AT_REMOVEDIR) == 0) {
                ++removed;
                qCInfo(lcSsh).noquote() << "Removed the helper folder" << name << "of ended process" << *owner;
            }
        }
        ::close(folderFd);
    }
    ::close(baseFd);
    return removed;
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
        // The host column holds the fixed alias that makeSystemSSHArguments passes as
        // HostKeyAlias. Both texts must stay equal, or ssh finds no key and refuses the
        // connection; the real host and port play no part in the lookup.
        return folder.createFile(QStringLiteral("known_hosts"),
                                 (QStringLiteral("tarnwick-pinned ") + key + QLatin1Char('\n')).toUtf8(), 0600);
    } catch (const std::system_error&) {
        throw DesktopSSHHostTrustError(Case::storageUnavailable);
    }
}

// Writes the password to a file only the user can read, and beside it an executable script that
// prints it. The returned script path is meant for SSH_ASKPASS in makeSystemSSHEnvironment; the
// password itself appears in neither the script nor the arguments.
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
    // "-tt" asks for a remote terminal even when ssh's own input is none. "-F /dev/null" keeps the
    // user's and the system's ssh settings from changing these choices, and with strict checking
    // only the pinned key is accepted. Three unanswered probes 30 seconds apart end a dead
    // connection after about 90 seconds. The "--" stops a user name that begins with a dash from
    // being read as an option.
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
    // Makes ssh ask the helper script even when it has a terminal, where it would otherwise prompt
    // the user.
    environment.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    // Some ssh programs use the helper only when DISPLAY is set. The script opens no window, so a
    // placeholder will do, and a real value is kept.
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
    // LANG must be settled first because its value is copied here. With LANG=C and no LC_CTYPE
    // both become en_US.UTF-8; with LANG=de_DE.UTF-8 and LC_CTYPE=C, LC_CTYPE becomes de_DE.UTF-8.
    if (!environment.contains(QStringLiteral("LC_CTYPE")) || !isUtf8Locale(ctype))
        environment.insert(QStringLiteral("LC_CTYPE"), environment.value(QStringLiteral("LANG")));
    return environment;
}

// Reads the current attributes, changes the one character and writes them back, so all other
// terminal settings survive. A descriptor that is not a terminal fails at the read and ends in
// launchFailed.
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
