/*
 * Boots a systemd container through a shell script and gives tests its port, passwords, host key
 * and a root shell. The constructor clears out stale peers, makes a folder, picks a port and runs
 * the script's start command; stop() undoes this and is shared by the destructor and the failed
 * start. The peer's folder path, directory_, ties the parts together: the script gets it as an
 * argument, hostKey() and runAsRoot() read files below it, and an empty value means there is
 * nothing to stop. shared() keeps one instance for the process and remembers a failed start.
 */
#include "support/SystemdPeerFixture.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#ifndef TW_SOURCE_DIR
#error "TW_SOURCE_DIR names the source tree (for scripts/systemd-peer.sh)"
#endif

namespace tw::test {

namespace {

QString script()
{
    // Fixed at build time. Callers put the path in single quotes for the shell, so it must not
    // contain one.
    return QStringLiteral(TW_SOURCE_DIR "/scripts/systemd-peer.sh");
}

QString randomPassword()
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    QString text;
    for (int i = 0; i < 20; ++i)
        text.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]));
    return text;
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname(). Returns 0 when a step fails. The socket is closed again so that the peer can bind
// the port.
int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// The arguments are the fixture's own (a script path, a folder made by
// mkdtemp, a fixed name, a number): nothing from outside reaches the shell.
int runShell(const QString& command, const QByteArray& input = {}, QByteArray* output = nullptr)
{
    // A popen() pipe runs one way: with output given, the command's output is read and input is
    // ignored.
    FILE* pipe = popen(command.toLocal8Bit().constData(), output ? "r" : "w");
    if (!pipe)
        return -1;
    if (output) {
        char buffer[4096];
        size_t read = 0;
        while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output->append(buffer, qsizetype(read));
    } else if (!input.isEmpty()) {
        fwrite(input.constData(), 1, size_t(input.size()), pipe);
    }
    // Closes the pipe, which ends the command's input, and waits for the shell. A command that did
    // not exit normally gives -1, like a failed popen().
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<SystemdPeerFixture>& sharedStorage()
{
    static std::unique_ptr<SystemdPeerFixture> instance;
    return instance;
}

std::string& sharedReason()
{
    static std::string reason;
    return reason;
}

} // namespace

SystemdPeerFixture::SystemdPeerFixture()
{
    if (geteuid() != 0)
        throw std::runtime_error("the systemd peer needs root");
    if (access("/usr/bin/systemd-nspawn", X_OK) != 0)
        throw std::runtime_error("systemd-nspawn is not installed (scripts/setup.sh installs it)");
    // Peers a crashed run left behind.
    runShell(QStringLiteral("'%1' stop-stale >/dev/null 2>&1").arg(script()));

    // mkdtemp() writes the final name over the X characters in this buffer.
    QByteArray folder = QByteArray(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/tw-systemd-peer-XXXXXX";
    if (!mkdtemp(folder.data()))
        throw std::runtime_error("cannot make the peer's folder");
    directory_ = QString::fromLocal8Bit(folder);
    // The process id keeps the names of test processes running side by side apart, for example
    // twpeer4242.
    name_ = QStringLiteral("twpeer%1").arg(getpid());
    port_ = freeLoopbackPort();
    adminPassword_ = randomPassword();
    plainPassword_ = randomPassword();
    // Sent through standard input, so the passwords do not show up in the script's argument list.
    const QByteArray passwords = (adminUser() + QLatin1Char(':') + adminPassword_ + QLatin1Char('\n') + plainUser()
                                  + QLatin1Char(':') + plainPassword_ + QLatin1Char('\n'))
                                     .toUtf8();
    const int status = runShell(
        QStringLiteral("'%1' start '%2' '%3' %4 >'%2.log' 2>&1").arg(script(), directory_, name_).arg(port_),
        passwords);
    if (status != 0) {
        // The log lies beside the folder, not in it. It has to be read before stop(), which
        // deletes it.
        QFile log(directory_ + QStringLiteral(".log"));
        QByteArray text;
        if (log.open(QIODevice::ReadOnly))
            text = log.readAll().right(2000);
        // Called by hand because C++ runs no destructor for an object whose constructor throws.
        stop();
        throw std::runtime_error("the systemd peer did not start: " + text.toStdString());
    }
}

SystemdPeerFixture::~SystemdPeerFixture()
{
    stop();
}

void SystemdPeerFixture::stop()
{
    if (directory_.isEmpty())
        return;
    runShell(QStringLiteral("'%1' stop '%2' '%3' >/dev/null 2>&1").arg(script(), directory_, name_));
    QFile::remove(directory_ + QStringLiteral(".log"));
    // Marks the peer as stopped, so another call returns at once.
    directory_.clear();
}

QString SystemdPeerFixture::hostKey() const
{
    QFile file(directory_ + QStringLiteral("/root/etc/ssh/ssh_host_ed25519_key.pub"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> words = file.readAll().trimmed().split(' ');
    if (words.size() < 2)
        return {};
    // Drops the comment that ends a .pub line: "ssh-ed25519 KEY root@peer" becomes "ssh-ed25519
    // KEY".
    return QString::fromLatin1(words.at(0) + ' ' + words.at(1));
}

QString SystemdPeerFixture::runAsRoot(const QString& command) const
{
    QByteArray output;
    QFile pidFile(directory_ + QStringLiteral("/nspawn.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return {};
    const QString nspawn = QString::fromLatin1(pidFile.readAll().trimmed());
    QString quoted = command;
    // Closes the quoted string, adds a double-quoted ' and opens it again, so a command with
    // single quotes reaches the inner shell unchanged.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\"'\"'"));
    // Enters the namespaces of nspawn's first child, since nspawn itself stays on the host side.
    // Error output is mixed into the result and the exit status is dropped.
    runShell(QStringLiteral("nsenter -t $(pgrep -P %1 | head -n 1) -m -u -i -p -- /bin/sh -c '%2' 2>&1")
                 .arg(nspawn, quoted),
             {}, &output);
    return QString::fromUtf8(output);
}

SystemdPeerFixture* SystemdPeerFixture::shared()
{
    auto& instance = sharedStorage();
    if (instance)
        return instance.get();
    // A start that failed once is not tried again in this process.
    if (!sharedReason().empty())
        return nullptr;
    try {
        instance = std::make_unique<SystemdPeerFixture>();
        // Registered after sharedStorage() built its static, so this handler runs before that
        // static is destroyed.
        std::atexit([] { sharedStorage().reset(); });
    } catch (const std::exception& error) {
        sharedReason() = error.what();
        return nullptr;
    }
    return instance.get();
}

std::string SystemdPeerFixture::sharedMissingReason()
{
    if (shared())
        return {};
    return "no systemd peer: " + sharedReason();
}

} // namespace tw::test
