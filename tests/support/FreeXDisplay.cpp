#include "support/FreeXDisplay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

namespace tw::test {

namespace {

QString socketPath(int number)
{
    return QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
}

// Whether an X server holds this display number (its lock file or socket).
bool displayNumberTaken(int number)
{
    return QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)) || QFile::exists(socketPath(number));
}

// Whether the display's lock names this process: two test programs may try
// the same free number at once, and the socket alone cannot tell whose
// server won it.
bool lockHeldBy(int number, qint64 pid)
{
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
    if (!lock.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 holder = lock.readAll().trimmed().toLongLong(&ok);
    return ok && holder == pid;
}

} // namespace

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

std::optional<QString> startOnFreeDisplay(QProcess& server, const QString& program,
                                          const std::function<QStringList(const QString& display)>& arguments,
                                          int base, int attempts)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int number = base + int((QCoreApplication::applicationPid() + attempt * 7) % 400);
        if (displayNumberTaken(number))
            continue;
        const QString display = QStringLiteral(":%1").arg(number);
        server.start(program, arguments(display));
        if (!server.waitForStarted(5000))
            continue;
        QElapsedTimer clock;
        clock.start();
        const auto ours = [&] {
            return server.state() == QProcess::Running && QFile::exists(socketPath(number))
                && lockHeldBy(number, server.processId());
        };
        while (clock.elapsed() < 5000 && server.state() == QProcess::Running && !ours())
            QThread::msleep(20);
        if (ours())
            return display;
        stopProcess(server);
    }
    return std::nullopt;
}

} // namespace tw::test
