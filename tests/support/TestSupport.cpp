#include "support/TestSupport.h"

#include "foundation/AppLanguage.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

namespace tw::test {

QString scratchDirectory()
{
    static QTemporaryDir dir;
    return dir.path();
}

std::shared_ptr<SettingsStore> makeTemporarySettings()
{
    const QString path = scratchDirectory() + QStringLiteral("/settings-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".ini");
    return std::make_shared<SettingsStore>(path);
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

int endedProcessId()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return int(child);
}

qsizetype runningProcessCount()
{
    return QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs).size();
}

ProcessCountRange processCountAround(const std::function<void()>& read)
{
    const qsizetype before = runningProcessCount();
    read();
    const qsizetype after = runningProcessCount();
    return {std::min(before, after), std::max(before, after)};
}

void processPendingEvents()
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool holdsFor(const std::function<bool()>& condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (condition()) {
        if (deadline.hasExpired())
            return true;
        QTest::qWait(5);
    }
    return false;
}

std::shared_ptr<SettingsStore> installPrivateLanguageSettings()
{
    auto store = makeTemporarySettings();
    store->setString(QStringLiteral("language"), QStringLiteral("zh-Hans"));
    setAppLanguageSettings(store);
    return store;
}

namespace {
int& missingPeers()
{
    static int count = 0;
    return count;
}
} // namespace

bool peersRequired()
{
    return qEnvironmentVariable("TARNWICK_REQUIRE_PEERS") == QLatin1String("1");
}

void noteMissingPeer(const std::string& reason)
{
    ++missingPeers();
    // Printed with the test's output so that a skipped entry's log says why.
    std::fprintf(stderr, "[ PEER MISSING ] %s\n", reason.c_str());
}

int missingPeerCount()
{
    return missingPeers();
}

} // namespace tw::test
