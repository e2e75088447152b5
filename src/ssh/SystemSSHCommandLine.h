#pragma once

// The recipe with which the system ssh session starts OpenSSH's client
// ("/usr/bin/ssh"): its arguments, its environment, its helper files and the
// erase character of its pseudo-terminal.
//
// Authentication is by password only (no keys, no agent). The password never
// travels in an argument or an environment variable: it sits in a 0600 file
// that the askpass helper prints once and then removes. The server's key must
// equal the pinned key, which ssh reads from a private known-hosts file under
// a fixed alias (the real host name is never written). Every user and system
// ssh configuration file is ignored. All helper files live in a folder of
// their own (mode 0700, created exclusively, never through a link) under the
// login session's runtime folder, and go away with it.

#include "ssh/NativeSSHClient.h"

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tw {

// The folder of one session's helper files. Removes the folder and what is in
// it when destroyed (or by remove()).
class SystemSSHHelperFolder {
public:
    // Creates a new folder "tarnwick-ssh-<pid>-<UUID>" in `parent` (by default
    // the application's runtime folder); <pid> is this process, which owns
    // the folder. Throws NativeSSHClient::Error (launchFailed) when it cannot.
    explicit SystemSSHHelperFolder(const QString& parent = QString());
    ~SystemSSHHelperFolder();
    SystemSSHHelperFolder(const SystemSSHHelperFolder&) = delete;
    SystemSSHHelperFolder& operator=(const SystemSSHHelperFolder&) = delete;

    const QString& path() const { return path_; }
    // Creates a new file inside, with the given mode, exclusively and without
    // following links, and writes the bytes. Returns its path. Throws
    // std::system_error.
    QString createFile(const QString& name, const QByteArray& bytes, mode_t mode) const;
    void remove();

    // Removes the helper folders in `parent` (by default the runtime folder)
    // whose owner process has ended: a crash while ssh waited for its
    // password leaves the password file behind. Only real folders of this
    // user named like ours are touched, and no link is followed, neither to
    // reach a folder nor inside it. Returns how many were removed.
    static int removeStaleFolders(const QString& parent = QString());

private:
    QString path_;
    int directoryFd_ = -1;
};

// Writes "tarnwick-pinned <normalised key>\n" into the folder (0600).
// Throws DesktopSSHHostTrustError: unapproved (no key), invalidPublicKey,
// storageUnavailable (the file cannot be created or written).
QString writePinnedKnownHostsFile(const SystemSSHHelperFolder& folder, const NativeSSHClient::Credentials& credentials);

// Writes the password file (0600) and the askpass helper (0700) that prints
// it once and removes it. Returns the helper's path. Throws
// NativeSSHClient::Error(launchFailed).
QString writeAskPassHelper(const SystemSSHHelperFolder& folder, const QString& password);

// The 33 arguments after the program path.
QStringList makeSystemSSHArguments(const QString& host, qint64 port, const QString& username,
                                   const QString& knownHostsPath);

// The child's environment: the application's own, with the askpass helper
// forced, a DISPLAY, the terminal type and colour support, and a UTF-8 locale.
QProcessEnvironment makeSystemSSHEnvironment(const QString& askPassPath,
                                             const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment());

// Sets the erase character of a terminal device. Throws
// NativeSSHClient::Error(launchFailed) with the system's text.
void setTerminalEraseCharacter(int fd, unsigned char erase);

} // namespace tw
