#include "support/VNCPeerFixture.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace tw::test {

VNCPeerFixture::~VNCPeerFixture()
{
    probe_.stop();
    resume();
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(3000))
        process_.kill();
    process_.waitForFinished(3000);
}

void VNCPeerFixture::pause()
{
    if (process_.state() == QProcess::Running && !paused_) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP);
        paused_ = true;
    }
}

void VNCPeerFixture::resume()
{
    if (process_.state() == QProcess::Running && paused_) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        paused_ = false;
    }
}

std::optional<QString> VNCPeerFixture::start(const QString& password, int width, int height)
{
    const QString xvnc = QStandardPaths::findExecutable(QStringLiteral("Xvnc"));
    const QString storer = QStandardPaths::findExecutable(QStringLiteral("x11vnc"));
    if (xvnc.isEmpty() || storer.isEmpty())
        return QStringLiteral("Xvnc or x11vnc missing (tigervnc-standalone-server, x11vnc)");
    const QString passwordFile = folder_.filePath(QStringLiteral("passwd"));
    QProcess store;
    store.start(storer, {QStringLiteral("-storepasswd"), password, passwordFile});
    if (!store.waitForFinished(10000) || store.exitCode() != 0)
        return QStringLiteral("x11vnc -storepasswd failed");
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        port_ = probe.serverPort();
    }
    display_ = 200 + static_cast<int>(::getpid() % 500);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(xvnc, {display(), QStringLiteral("-rfbport"), QString::number(port_), QStringLiteral("-localhost"),
                          QStringLiteral("-SecurityTypes"), QStringLiteral("VncAuth"), QStringLiteral("-PasswordFile"),
                          passwordFile, QStringLiteral("-geometry"), QStringLiteral("%1x%2").arg(width).arg(height),
                          QStringLiteral("-depth"), QStringLiteral("24"), QStringLiteral("-AlwaysShared")});
    if (!process_.waitForStarted(5000))
        return QStringLiteral("Xvnc did not start");
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port_);
        if (socket.waitForConnected(200))
            return std::nullopt;
        if (process_.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    return QStringLiteral("Xvnc is not listening: ") + QString::fromLocal8Bit(process_.readAll());
}

} // namespace tw::test
