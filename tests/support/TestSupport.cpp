/*
 * Helpers for tests that wait on events, block worker threads, need throwaway settings or count
 * processes and missing peers. The waiting functions poll a condition while the event loop runs,
 * so they belong on a thread whose events may be handled meanwhile. WorkerGate fills a thread pool
 * with blocked tasks; the gate and its tasks share one State, guarded by its mutex. Scratch files
 * sit in one directory that is removed when the process exits normally.
 */
#include "support/TestSupport.h"

#include "foundation/AppLanguage.h"
#include "support/WorkerGate.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTest>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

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
    // A fresh UUID per call keeps two stores in one process from sharing a file.
    const QString path = scratchDirectory() + QStringLiteral("/settings-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".ini");
    return std::make_shared<SettingsStore>(path);
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so a timeout of 0 still tests it once and a
    // late success still counts.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

struct WorkerGate::State {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    // Gate tasks that have not finished yet, including those still queued in the pool.
    int held = 0;
};

WorkerGate::WorkerGate(QThreadPool* pool)
    : state_(std::make_shared<State>())
{
    const int threads = pool->maxThreadCount();
    state_->held = threads;
    // One blocking task per thread: with a maximum of 4, four tasks take up an idle pool and work
    // started later stays queued.
    for (int n = 0; n < threads; ++n)
        pool->start([state = state_] {
            std::unique_lock<std::mutex> locked(state->lock);
            state->changed.wait(locked, [&] { return state->open; });
            --state->held;
            state->changed.notify_all();
        });
}

WorkerGate::~WorkerGate()
{
    openAndWait();
}

void WorkerGate::open()
{
    {
        const std::lock_guard<std::mutex> locked(state_->lock);
        // Set under the lock, so a task cannot miss the change between testing the flag and going
        // to sleep.
        state_->open = true;
    }
    state_->changed.notify_all();
}

void WorkerGate::openAndWait()
{
    open();
    // No time limit: a held task that never returns is a hang for the test's
    // own time-out to report, not a task to leave behind. This thread's
    // events go on meanwhile, for work queued behind the gate that hands
    // something to it.
    std::unique_lock<std::mutex> locked(state_->lock);
    while (state_->held > 0) {
        // Released while events run: the held tasks need the lock to leave, and an event handler
        // may call open().
        locked.unlock();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        locked.lock();
        state_->changed.wait_for(locked, std::chrono::milliseconds(5), [&] { return state_->held == 0; });
    }
}

int endedProcessId()
{
    // The child leaves through _exit(), which skips the exit handlers and static destructors
    // copied from the parent; exit() would remove the parent's scratch directory.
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
    // The count can fall as well as rise: 213 before and 210 after give the range 210 to 213.
    return {std::min(before, after), std::max(before, after)};
}

void processPendingEvents()
{
    // Handling one event can post others, such as a layout request that leads to a resize, so a
    // single pass is not enough.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool holdsFor(const std::function<bool()>& condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    // The mirror image of waitUntil(): the condition is tested before the deadline, so a failure
    // seen at the last poll still gives false.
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
    // Just the exact value "1" counts; "true" or an unset variable does not.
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
