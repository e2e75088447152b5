// Fifty Linux servers monitored by the background sweep, as the application
// wires it: the coordinator, its credential broker over the real connect gate
// (pins and credentials in an in-memory keyring), the monitoring store with
// the session pool's executor and the history file in a temporary XDG data
// home. The servers are private loopback sshds, each reached under thirteen
// addresses (127.0.0.1 to 127.0.0.13 on its port; sshd listens on at most
// sixteen sockets), so four servers give fifty endpoints, each with its own
// pin, credential and pooled session.
//
// The history file starts full (20000 samples) and saves are coalesced every
// 2 s instead of 30 s, so that every tick of the sweep overlaps a save (the
// worst the UI thread can meet). After the first sweep (the warm-up that
// opens the sessions), the steady state is measured over five windows of one
// background interval (15 s) each, in which every server is collected once:
//
//  - new SSH sessions opened per tick (the pool's counter). Target: 0.
//  - the largest stall of the UI thread in a window, seen by a 1 ms timer on
//    it. Target: at most 16 ms, judged on the median of the five windows.
//  - the process's CPU time per tick and server (reported).
//  - key exchanges per minute, read from sshd's log (reported): the broker
//    confirms each server's pin against the live host every time its cached
//    connection (60 s) is renewed, so each server costs one probe a minute;
//    logins are reported beside them.
//
// Needs root (the fixture's login user). Exits with status 1 when a target
// is missed.

#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/HostPinReadCache.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMetricSample.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringHistoryStore.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxProcessService.h"
#include "linux/LinuxSystemdService.h"
#include "linux/LinuxUnavailableServices.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace tw {
namespace {

constexpr int serverCount = 50;
constexpr int endpointsPerSshd = 13;
constexpr int sshdCount = (serverCount + endpointsPerSshd - 1) / endpointsPerSshd;
constexpr int windows = 5;
constexpr double stallTargetMs = 16;
constexpr std::chrono::milliseconds saveCoalescing{2000};

double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Time this thread has waited runnable for a processor (the scheduler's
// run delay), in milliseconds; 0 where the kernel does not keep it.
double threadRunDelayMilliseconds()
{
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().split(' ').value(1).toDouble() / 1e6;
}

// The longest gap between ticks of a 1 ms timer on this thread, how much of
// it this thread spent running and how much it waited, runnable, for a
// processor (on a busy machine a stall need not be the program's own work;
// what is neither was spent blocked).
class StallProbe {
public:
    struct Stall {
        double wallMs = 0;
        double ownCpuMs = 0;
        double runDelayMs = 0;
    };

    StallProbe()
    {
        timer_.setInterval(1);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        largest_ = {};
        clock_.start();
        last_ = 0;
        lastCpu_ = threadCpuMilliseconds();
        lastDelay_ = threadRunDelayMilliseconds();
        timer_.start();
    }
    // The largest gap since start() (or the last take()); goes on measuring.
    Stall take()
    {
        tick();
        const Stall largest = largest_;
        largest_ = {};
        return largest;
    }

private:
    void tick()
    {
        const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        const double cpu = threadCpuMilliseconds();
        const double delay = threadRunDelayMilliseconds();
        if (now - last_ > largest_.wallMs)
            largest_ = {now - last_, cpu - lastCpu_, delay - lastDelay_};
        last_ = now;
        lastCpu_ = cpu;
        lastDelay_ = delay;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double lastCpu_ = 0;
    double lastDelay_ = 0;
    Stall largest_;
};

// The application's targets, counting the collections.
class CountingTargets final : public LinuxRefreshTargets {
public:
    explicit CountingTargets(LinuxRefreshTargets& inner) : inner_(inner) {}
    QCoro::Task<> collectMetrics(ManagedServer server, LinuxCommandConnection connection,
                                 std::stop_token stop) override
    {
        QCoro::Task<> collection = inner_.collectMetrics(std::move(server), std::move(connection), stop);
        co_await std::move(collection);
        ++collections;
    }
    bool hasMetrics(const ManagedServer& server) const override { return inner_.hasMetrics(server); }
    QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override
    {
        QCoro::Task<> refresh = inner_.refreshProcesses(serverID, std::move(connection), stop);
        co_await std::move(refresh);
    }
    QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection connection, std::stop_token stop) override
    {
        QCoro::Task<> refresh = inner_.refreshServices(serverID, std::move(connection), stop);
        co_await std::move(refresh);
    }
    void recordConnectionFailure(const std::exception& error, const QUuid& serverID) override
    {
        ++connectionFailures;
        inner_.recordConnectionFailure(error, serverID);
    }
    void prune(const QSet<QUuid>& keeping) override { inner_.prune(keeping); }

    int collections = 0;
    int connectionFailures = 0;

private:
    LinuxRefreshTargets& inner_;
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the event loop (sleeping while nothing happens) for a while.
void spin(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readAll().split(' ').value(0, "unknown");
}

QString addressOf(int index)
{
    return QStringLiteral("127.0.0.%1").arg(index + 1);
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    using namespace tw;
    // The history lives in a data home of its own.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    QCoreApplication app(argc, argv);

    if (!test::SshdFixture::runningAsRoot()) {
        std::printf("Linux monitoring benchmark skipped: it needs root to create a login user on the loopback sshd\n");
        return 0;
    }
    std::vector<std::unique_ptr<test::SshdFixture>> sshds;
    try {
        test::SshdFixture::Options options;
        for (int i = 1; i < endpointsPerSshd; ++i)
            options.extraConfig << QStringLiteral("ListenAddress %1").arg(addressOf(i));
        for (int i = 0; i < sshdCount; ++i)
            sshds.push_back(std::make_unique<test::SshdFixture>(options));
    } catch (const std::exception& error) {
        std::printf("Linux monitoring benchmark skipped: %s\n", error.what());
        return 0;
    }

    auto secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions(*settings);
    KeychainManager keychain(secrets, revisions);
    auto pins = std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    auto trust = std::make_shared<DesktopSSHHostTrust>(pins, DesktopSSHHostTrust::sshProbe());
    setHostKeyPinLookup(hostKeyPinLookup(pins));
    auto sessions = std::make_shared<SSHSessionPool>();
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; });
    LinuxCredentialBroker broker(LinuxCredentialBroker::trustedCredentialSource(trust, keychain), sessions);

    // Fifty saved servers, each pinned and with its credential.
    QList<ManagedServer> servers;
    try {
        for (int i = 0; i < serverCount; ++i) {
            const test::SshdFixture* sshd = sshds[static_cast<std::size_t>(i / endpointsPerSshd)].get();
            ManagedServer server;
            server.id = makeUuid();
            server.name = QStringLiteral("bench-%1").arg(i);
            server.kind = ServerKind::linux;
            server.host = addressOf(i % endpointsPerSshd);
            server.port = sshd->port();
            server.username = sshd->username();
            const auto challenge = waitFor(trust->evaluateHostKey(server.host, server.port));
            if (challenge)
                waitFor(trust->approve(*challenge, false, std::nullopt));
            const KeychainManager::SSHCredentialInfo stored{server.host, server.port, server.username,
                                                             sshd->password(), std::nullopt, Date::now()};
            waitFor(keychain.saveSSHCredential(stored, uuidText(server.id)));
            directory.updateServer(server);
            servers.append(server);
        }
    } catch (const std::exception& error) {
        std::printf("could not set up the servers: %s\n", userMessageOf(error).toLocal8Bit().constData());
        return 1;
    }

    // A full history file: 400 samples of every server's connection.
    const QString historyPath = LinuxMonitoringHistoryStore::defaultFilePath();
    {
        LinuxMonitoringHistoryStore writer(historyPath);
        writer.flush();
        const Date start = Date::now();
        const int perServer = 20000 / serverCount;
        QStringList fingerprints;
        for (int i = 0; i < serverCount; ++i) {
            const ManagedServer& server = servers.at(i);
            fingerprints << LinuxMonitoringHistoryStore::fingerprint(
                server.host, static_cast<int>(server.port), server.username,
                normalizedHostKey(sshds[static_cast<std::size_t>(i / endpointsPerSshd)]->hostKey()));
        }
        for (int step = 0; step < perServer; ++step) {
            for (int i = 0; i < serverCount; ++i) {
                const ManagedServer& server = servers.at(i);
                LinuxMetricSample sample;
                sample.id = makeUuid();
                sample.date = start.addingSeconds(-15.0 * (perServer - step));
                sample.cpu = 0.37;
                sample.memory = 0.61;
                sample.disk = 0.42;
                sample.download = 123456.5;
                sample.upload = 65432.25;
                sample.connectionFingerprint = fingerprints.at(i);
                writer.append(sample, server.id);
            }
        }
        writer.flush();
        std::printf("history: %s, %lld samples in %lld bytes\n", qPrintable(historyPath),
                    static_cast<long long>(writer.totalSampleCount()),
                    static_cast<long long>(QFile(historyPath).size()));
    }

    int savesRun = 0;
    LinuxMonitoringStore::Services services;
    services.executor = std::make_shared<NativeLinuxCommandExecutor>(sessions);
    services.historyStore = std::make_unique<LinuxMonitoringHistoryStore>(
        historyPath, LinuxMonitoringHistoryStore::Policy{}, &Date::now,
        [&savesRun](std::chrono::milliseconds, std::function<void()> action) {
            auto handle = std::make_shared<int>(0);
            QTimer::singleShot(saveCoalescing, [action, &savesRun, weak = std::weak_ptr<int>(handle)] {
                if (weak.expired())
                    return;
                ++savesRun;
                action();
            });
            return std::shared_ptr<void>(handle);
        });
    services.pinCache = std::make_shared<HostPinReadCache>(hostKeyPinLookup(pins));
    services.broker = &broker;
    LinuxMonitoringStore store(std::move(services));
    LinuxServerWorkspaceStore workspace({.monitoring = &store,
                                         .processService = std::make_shared<LinuxProcessService>(
                                             std::make_shared<NativeLinuxCommandExecutor>(sessions)),
                                         .systemdService = std::make_shared<LinuxSystemdService>(
                                             std::make_shared<NativeLinuxCommandExecutor>(sessions)),
                                         .fileService = std::make_shared<UnavailableLinuxFileService>(),
                                         .fileDefaults = settings});
    LinuxStoreRefreshTargets storeTargets(store, workspace, directory);
    CountingTargets targets(storeTargets);
    LinuxMonitoringCoordinator coordinator({.broker = &broker, .directory = &directory, .targets = &targets});
    while (!store.historyStore().isLoaded())
        spin(5);

    // The sweep runs on its own from here on, as in the application.
    std::stop_source stopSweep;
    QCoro::Task<> sweep = coordinator.runBackgroundSweep([&] { return servers; }, stopSweep.get_token());

    // Warm-up: the first sweep opens the sessions.
    QElapsedTimer clock;
    clock.start();
    while (targets.collections < serverCount && clock.elapsed() < 60000)
        spin(10);
    if (targets.collections < serverCount) {
        std::printf("the first sweep did not finish: %d of %d servers collected, %d connection failures\n",
                    targets.collections, serverCount, targets.connectionFailures);
        return 1;
    }
    std::printf("first sweep: %d servers in %.0f ms, %llu sessions opened\n", serverCount,
                static_cast<double>(clock.elapsed()), static_cast<unsigned long long>(sessions->connectionsStarted()));

    // Steady state: windows of one background interval, from the end of the
    // first sweep.
    const double windowMs = std::chrono::duration<double, std::milli>(
                                hostRefreshInterval(LinuxWorkspaceActivity::background))
                                .count();
    std::vector<qint64> logMarks;
    for (const auto& sshd : sshds)
        logMarks.push_back(sshd->logMark());
    const int collectionsBefore = targets.collections;
    const int failuresBefore = targets.connectionFailures;
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer steady;
    steady.start();
    StallProbe probe;
    probe.start();
    std::vector<double> stalls;
    std::vector<double> stallCpu;
    std::vector<double> stallDelay;
    std::vector<double> newSessions;
    std::uint64_t sessionsAtStart = sessions->connectionsStarted();
    for (int window = 0; window < windows; ++window) {
        const int collected = targets.collections;
        const int saves = savesRun;
        spin(static_cast<int>(std::max<qint64>(0, static_cast<qint64>(windowMs * (window + 1)) - steady.elapsed())));
        const StallProbe::Stall stall = probe.take();
        stalls.push_back(stall.wallMs);
        stallCpu.push_back(stall.ownCpuMs);
        stallDelay.push_back(stall.runDelayMs);
        const std::uint64_t started = sessions->connectionsStarted();
        newSessions.push_back(static_cast<double>(started - sessionsAtStart));
        sessionsAtStart = started;
        std::printf("tick %d: %d collections, %d history saves, %.0f new sessions, largest UI stall %.2f ms "
                    "(the UI thread ran %.2f ms of it and waited %.2f ms for a processor)\n",
                    window + 1, targets.collections - collected, savesRun - saves, newSessions.back(),
                    stalls.back(), stallCpu.back(), stallDelay.back());
    }
    const double elapsedMinutes = static_cast<double>(steady.elapsed()) / 60000.0;
    const double cpu = processCpuSeconds() - cpuBefore;
    const int collections = targets.collections - collectionsBefore;
    const int failures = targets.connectionFailures - failuresBefore;
    double keyExchanges = 0;
    double logins = 0;
    for (std::size_t i = 0; i < sshds.size(); ++i) {
        const QString log = sshds[i]->logSince(logMarks[i]);
        keyExchanges += static_cast<double>(log.count(QStringLiteral("Connection from ")));
        logins += static_cast<double>(log.count(QStringLiteral("Accepted password for ")));
    }

    stopSweep.request_stop();
    waitFor(std::move(sweep));
    store.historyStore().flush();

    const double stallMedian = median(stalls);
    const double sessionsPerTick = *std::max_element(newSessions.begin(), newSessions.end());
    const bool sessionsMet = sessionsPerTick == 0;
    const bool stallMet = stallMedian <= stallTargetMs;
    const bool complete = failures == 0 && store.errors().isEmpty() && !store.historyStore().storageError();
    std::printf("\nsteady state, %d ticks of %.0f s, %d servers:\n", windows, windowMs / 1000, serverCount);
    std::printf("  new SSH sessions per tick: at most %.0f (target 0) %s\n", sessionsPerTick,
                sessionsMet ? "met" : "MISSED");
    std::printf("  largest UI-thread stall per tick: median %.2f ms, max %.2f ms over %d ticks (target at most %.0f ms, "
                "median) %s\n",
                stallMedian, *std::max_element(stalls.begin(), stalls.end()), windows, stallTargetMs,
                stallMet ? "met" : "MISSED");
    std::printf("  in those stalls the UI thread ran (median) %.2f ms and waited for a processor %.2f ms "
                "(reported; load average %s on %d processors)\n",
                median(stallCpu), median(stallDelay), loadAverage().constData(), QThread::idealThreadCount());
    std::printf("  client CPU time per tick and server: %.2f ms (%d collections, %.2f s CPU; reported)\n",
                collections > 0 ? cpu * 1000 / collections : 0.0, collections, cpu);
    std::printf("  key exchanges per minute: %.1f, of which logins %.1f (the rest: host-key checks of renewed "
                "connections; reported)\n",
                keyExchanges / elapsedMinutes, logins / elapsedMinutes);
    if (!complete) {
        std::printf("  errors during the run: %d connection failures, %lld servers with a collection error%s\n",
                    failures, static_cast<long long>(store.errors().size()),
                    store.historyStore().storageError() ? ", a history storage error" : "");
    }
    sessions->closeAll();
    setHostKeyPinLookup({});
    return sessionsMet && stallMet && complete ? 0 : 1;
}
