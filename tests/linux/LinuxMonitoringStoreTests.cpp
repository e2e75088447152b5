#include "linux/LinuxMonitoringStore.h"

#include "foundation/Async.h"
#include "foundation/Error.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/HostPinReadCache.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "runtime/ResourceAlertSink.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHHostKey.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QSignalSpy>
#include <QFile>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using Source = LinuxMetricSample::Source;

const QString keyA = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");
const QString keyB = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPsqKhMqtXdcszFRPBRyuL8IMKWgfcySXnJ2M1BWBRZn");

// Holds a remote run until the test opens it.
class Gate : public QObject {
    Q_OBJECT
public:
    void open()
    {
        isOpen = true;
        Q_EMIT opened();
    }
    bool isOpen = false;
Q_SIGNALS:
    void opened();
};

struct Answer {
    QString output;
    std::exception_ptr failure;
    std::shared_ptr<Gate> gate;
};

class FakeExecutor final : public LinuxCommandExecuting {
public:
    QCoro::Task<QString> run(QString script, LinuxCommandConnection connection, double timeoutSeconds,
                             std::optional<QString>, std::stop_token stop) override
    {
        scripts.push_back(script);
        timeouts.push_back(timeoutSeconds);
        connections.push_back(connection);
        if (answers.empty())
            throw std::runtime_error("unexpected script");
        Answer answer = answers.front();
        answers.erase(answers.begin());
        if (answer.gate && !answer.gate->isOpen) {
            auto opened = qCoro(answer.gate.get(), &Gate::opened);
            co_await opened;
        }
        if (stop.stop_requested())
            throw CancellationError();
        if (answer.failure)
            std::rethrow_exception(answer.failure);
        co_return answer.output;
    }

    std::vector<Answer> answers;
    std::vector<QString> scripts;
    std::vector<double> timeouts;
    std::vector<LinuxCommandConnection> connections;
};

class FakeAlerts final : public ResourceAlertSink {
public:
    void evaluate(const ResourceAlertReading& reading) override { readings.push_back(reading); }
    std::vector<ResourceAlertReading> readings;
};

// The pin store behind the cache: a map read on the cache's workers.
struct FakePins {
    std::mutex lock;
    std::map<QString, QString> keys;
    int reads = 0;
    bool failing = false;

    void set(const QString& host, qint64 port, std::optional<QString> key)
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (key)
            keys[HostPinReadCache::keyFor(host, port)] = *key;
        else
            keys.erase(HostPinReadCache::keyFor(host, port));
    }
    int readCount()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return reads;
    }
    HostKeyPinLookup lookup()
    {
        return [this](const QString& host, qint64 port) -> std::optional<QString> {
            const std::lock_guard<std::mutex> guard(lock);
            ++reads;
            if (failing)
                throw std::runtime_error("keyring locked");
            const auto found = keys.find(HostPinReadCache::keyFor(host, port));
            if (found == keys.end())
                return std::nullopt;
            return found->second;
        };
    }
};

// A sampling run's output: CPU counters of the script's two reads
// (busy, idle), memory in kB, the disk of "/" and interface counters.
QString samplingOutput(double busyBegin, double idleBegin, double busyEnd, double idleEnd, qint64 received = 1000,
                       qint64 sent = 2000)
{
    auto cpuLine = [](double busy, double idle) {
        return QStringLiteral("cpu  %1 0 0 %2 0 0 0 0 0 0").arg(busy, 0, 'f', 0).arg(idle, 0, 'f', 0);
    };
    return QStringLiteral("HOST=web\nKERNEL=Linux 6.1.0\nCORES=2\nLOAD=0.10 0.20 0.30\nUPTIME=5000\n"
                          "MEMTOTAL=1000\nMEMAVAILABLE=250\n"
                          "DISK=/dev/sda1 1000 400 600 40% /\n"
                          "CPUSTAT_BEGIN=%1\nCPUSTAT=%2\n"
                          "NET=Inter-|   Receive                            |  Transmit\n"
                          " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                          "    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
                          "  eth0: %3 10 0 0 0 0 0 0 %4 10 0 0 0 0 0 0\n")
        .arg(cpuLine(busyBegin, idleBegin), cpuLine(busyEnd, idleEnd))
        .arg(received)
        .arg(sent);
}

// Busy a quarter of the script's own window.
const QString quarterBusy = samplingOutput(100, 900, 110, 930);

Answer output(const QString& text)
{
    return Answer{text, nullptr, nullptr};
}

template <class E>
Answer failure(E error)
{
    return Answer{{}, std::make_exception_ptr(std::move(error)), nullptr};
}

QCoro::Task<SSHCredentialInfo> storedCredential(ManagedServer server, std::stop_token)
{
    SSHCredentialInfo info;
    info.host = server.host;
    info.port = server.port;
    info.username = server.username;
    info.password = QStringLiteral("secret");
    info.hostPublicKey = keyA;
    co_return info;
}

class MonitoringStoreTest : public ::testing::Test {
protected:
    MonitoringStoreTest()
        : settings(test::makeTemporarySettings()),
          directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }),
          broker(&storedCredential, nullptr),
          executor(std::make_shared<FakeExecutor>())
    {
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("web");
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("Web.Example");
        server.port = 22;
        server.username = QStringLiteral("ops");
        directory.updateServer(server);
        pins.set(QStringLiteral("web.example"), 22, keyA);
    }

    ~MonitoringStoreTest() override
    {
        store.reset();
        directory.flushWrites();
    }

    // `readIn`: until the history's file has been read in.
    void makeStore(bool fixtureRun = false, bool readIn = true)
    {
        // One store per file at a time, as in the program: the old one
        // flushes before the new one reads.
        store.reset();
        LinuxMonitoringStore::Services services;
        services.executor = executor;
        services.historyStore = std::make_unique<LinuxMonitoringHistoryStore>(
            folder.filePath(QStringLiteral("linux-history-v1.json")), LinuxMonitoringHistoryPolicy{},
            [this] { return now; },
            [](std::chrono::milliseconds, std::function<void()>) { return std::make_shared<int>(0); });
        services.pinCache = pinCache;
        services.broker = &broker;
        services.alerts = &alerts;
        LinuxMonitoringStore::Options options;
        options.fixtureRun = fixtureRun;
        options.now = [this] { return now; };
        store = std::make_unique<LinuxMonitoringStore>(std::move(services), options);
        if (readIn) {
            ASSERT_TRUE(test::waitUntil([&] { return store->historyStore().isLoaded(); }));
        }
    }

    LinuxCommandConnection connection(const std::optional<QString>& key = keyA) const
    {
        return LinuxCommandConnection{ServerEndpoint{QStringLiteral("web.example"), 22}, QStringLiteral("ops"),
                                      QStringLiteral("secret"), key};
    }

    // Fills the pin cache for the server's endpoint and waits for the read.
    void settlePins()
    {
        ASSERT_TRUE(test::waitUntil([&] { return pinCache->reading(QStringLiteral("Web.Example"), 22).known; }));
    }

    void collect(const Answer& answer, const std::optional<QString>& key = keyA)
    {
        executor->answers.push_back(answer);
        waitFor(store->refresh(server, connection(key), directory));
        now = now.addingSeconds(5);
    }

    QList<Source> storedSources() const
    {
        QList<Source> sources;
        for (const LinuxMetricSample& sample : store->allSamples().value(server.id))
            sources.append(sample.source);
        return sources;
    }

    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> settings;
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory;
    LinuxCredentialBroker broker;
    std::shared_ptr<FakeExecutor> executor;
    FakeAlerts alerts;
    FakePins pins;
    std::chrono::steady_clock::time_point steadyNow{};
    std::shared_ptr<HostPinReadCache> pinCache =
        std::make_shared<HostPinReadCache>(pins.lookup(), [this] { return steadyNow; });
    Date now = Date::fromUnixSeconds(1765000000);
    ManagedServer server;
    std::unique_ptr<LinuxMonitoringStore> store;
};

// One collection of each outcome from an idle server: what it leaves in the
// store, the history, the runtime status and the directory.
TEST_F(MonitoringStoreTest, CollectionOutcomes)
{
    struct Case {
        const char* name;
        Answer answer;
        std::optional<Source> sample;
        std::optional<QString> error;
        ServerAccessPhase access;
        ServerDataPhase data;
        std::optional<ServerRuntimeIssueKind> issue;
        bool reachable;
    };
    const std::vector<Case> cases{
        {"success", output(quarterBusy), Source::sshProc, std::nullopt, ServerAccessPhase::available,
         ServerDataPhase::current, std::nullopt, true},
        {"timeout", failure(NativeSSHClient::Error::timeout()), Source::collectionFailure,
         NativeSSHClient::Error::timeout().userMessage(), ServerAccessPhase::failed, ServerDataPhase::unavailable,
         ServerRuntimeIssueKind::offline, false},
        {"refused password", failure(NativeSSHClient::Error::connectionFailed(QStringLiteral("服务器拒绝了密码。"))),
         Source::collectionFailure, QStringLiteral("服务器拒绝了密码。"), ServerAccessPhase::failed,
         ServerDataPhase::unavailable, ServerRuntimeIssueKind::failed, false},
        {"changed host key", failure(DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::changed)),
         Source::collectionFailure, DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::changed).userMessage(),
         ServerAccessPhase::failed, ServerDataPhase::unavailable, ServerRuntimeIssueKind::hostKeyUntrusted, false},
        {"nothing usable", output(QStringLiteral("HOST=web\nCORES=2\n")), Source::collectionFailure,
         QStringLiteral("无法解析监控数据返回的数据。"), ServerAccessPhase::failed, ServerDataPhase::unavailable,
         ServerRuntimeIssueKind::failed, false},
        {"cancelled by the runner", failure(CancellationError()), std::nullopt, std::nullopt,
         ServerAccessPhase::checking, ServerDataPhase::loading, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.id = QUuid::createUuid();
        directory.updateServer(server);
        makeStore();
        alerts.readings.clear();

        collect(c.answer);

        EXPECT_EQ(executor->scripts.back(), linuxMetricsSamplingScript);
        EXPECT_EQ(executor->timeouts.back(), 12);
        EXPECT_TRUE(store->loading().isEmpty());
        EXPECT_TRUE(store->refreshTokens().isEmpty());
        const QList<LinuxMetricSample> stored = store->historyStore().samples(
            server.id, LinuxMonitoringStore::connectionFingerprint(connection()));
        ASSERT_EQ(stored.size(), c.sample ? 1 : 0);
        if (c.sample) {
            EXPECT_EQ(stored.first().source, *c.sample);
            EXPECT_EQ(store->allSamples().value(server.id), stored);
        }
        EXPECT_EQ(store->errors().contains(server.id), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(store->errors().value(server.id), *c.error);
        }
        const ServerRuntimeStatus status = runtime.status(server.id);
        EXPECT_EQ(status.access, c.access);
        EXPECT_EQ(status.data, c.data);
        EXPECT_EQ(status.issue.has_value(), c.issue.has_value());
        if (c.issue && status.issue) {
            EXPECT_EQ(status.issue->kind, *c.issue);
            EXPECT_EQ(status.issue->message, *c.error);
        }
        EXPECT_EQ(status.transport == ServerTransportPhase::reachable, c.reachable);
        EXPECT_EQ(directory.runtime().status(server.id).reachability.lastReachable == true, c.reachable);
        EXPECT_EQ(store->metrics(server).has_value(), c.reachable);
        EXPECT_EQ(alerts.readings.size(), c.reachable ? 1u : 0u);
    }
}

TEST_F(MonitoringStoreTest, SuccessHandsTheSampleToTheAlertsWithItsShares)
{
    makeStore();
    collect(output(quarterBusy));
    ASSERT_EQ(alerts.readings.size(), 1u);
    const ResourceAlertReading& reading = alerts.readings.front();
    EXPECT_EQ(reading.serverID, server.id);
    EXPECT_EQ(reading.serverName, QStringLiteral("web"));
    EXPECT_EQ(reading.cpuUsage, 0.25);
    EXPECT_EQ(reading.memoryUsage, 0.75);
}

// A stop requested while the script runs leaves nothing behind: no sample, no
// error, no failure in the status, and the server idle again.
TEST_F(MonitoringStoreTest, CancelledCollectionRecordsNothing)
{
    makeStore();
    auto gate = std::make_shared<Gate>();
    executor->answers.push_back(Answer{{}, std::make_exception_ptr(NativeSSHClient::Error::timeout()), gate});
    std::stop_source stop;
    QCoro::Task<> running = store->refresh(server, connection(), directory, stop.get_token());
    EXPECT_TRUE(store->loading().contains(server.id));
    stop.request_stop();
    gate->open();
    waitFor(std::move(running));

    EXPECT_TRUE(store->loading().isEmpty());
    EXPECT_TRUE(store->errors().isEmpty());
    EXPECT_EQ(store->historyStore().totalSampleCount(), 0);
    EXPECT_FALSE(runtime.status(server.id).issue.has_value());
}

// At most one collection per server: a second refresh while one runs returns
// at once and changes nothing; a refresh of a server the directory no longer
// holds runs nothing.
TEST_F(MonitoringStoreTest, SecondRefreshAndUnsavedServerRunNothing)
{
    makeStore();
    auto gate = std::make_shared<Gate>();
    executor->answers.push_back(Answer{quarterBusy, nullptr, gate});
    QCoro::Task<> first = store->refresh(server, connection(), directory);
    const QUuid token = store->refreshTokens().value(server.id);
    QSignalSpy tokens(store.get(), &LinuxMonitoringStore::refreshTokensChanged);

    waitFor(store->refresh(server, connection(), directory));
    EXPECT_EQ(executor->scripts.size(), 1u);
    EXPECT_EQ(store->refreshTokens().value(server.id), token);
    EXPECT_EQ(tokens.count(), 0);

    gate->open();
    waitFor(std::move(first));
    EXPECT_TRUE(store->metrics(server).has_value());

    ManagedServer unsaved = server;
    unsaved.id = QUuid::createUuid();
    waitFor(store->refresh(unsaved, connection(), directory));
    EXPECT_EQ(executor->scripts.size(), 1u);
    EXPECT_FALSE(store->loading().contains(unsaved.id));
}

// Editing the server's endpoint (or removing it) while a collection runs:
// everything held for it goes, its stored history too, and the collection
// ends without writing anything.
TEST_F(MonitoringStoreTest, ChangedSettingsForgetTheServerAndDropTheRunningCollection)
{
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "edited");
        store.reset();
        QFile::remove(folder.filePath(QStringLiteral("linux-history-v1.json")));
        server.id = QUuid::createUuid();
        server.host = QStringLiteral("Web.Example");
        directory.updateServer(server);
        makeStore();
        collect(output(quarterBusy));
        collect(failure(NativeSSHClient::Error::timeout()));
        ASSERT_EQ(store->historyStore().totalSampleCount(), 2);
        ASSERT_TRUE(store->errors().contains(server.id));

        auto gate = std::make_shared<Gate>();
        executor->answers.push_back(Answer{quarterBusy, nullptr, gate});
        QCoro::Task<> running = store->refresh(server, connection(), directory);
        ASSERT_TRUE(store->loading().contains(server.id));
        const int revision = store->historyRevision();

        ManagedServer edited = server;
        edited.host = QStringLiteral("other.example");
        if (remove)
            directory.removeServer(server.id);
        else
            directory.updateServer(edited);
        EXPECT_FALSE(store->loading().contains(server.id));
        EXPECT_FALSE(store->refreshTokens().contains(server.id));
        EXPECT_FALSE(store->allMetrics().contains(server.id));
        EXPECT_FALSE(store->allSamples().contains(server.id));
        EXPECT_FALSE(store->errors().contains(server.id));
        EXPECT_EQ(store->historyStore().totalSampleCount(), 0);
        EXPECT_GT(store->historyRevision(), revision);

        // The edited server's next collection owns the flag and the token:
        // the old one ending leaves them alone.
        auto nextGate = std::make_shared<Gate>();
        std::optional<QCoro::Task<>> next;
        QUuid nextToken;
        if (!remove) {
            executor->answers.push_back(Answer{quarterBusy, nullptr, nextGate});
            LinuxCommandConnection moved = connection();
            moved.endpoint.host = QStringLiteral("other.example");
            next.emplace(store->refresh(edited, moved, directory));
            nextToken = store->refreshTokens().value(server.id);
            ASSERT_FALSE(nextToken.isNull());
        }

        gate->open();
        waitFor(std::move(running));
        EXPECT_EQ(store->historyStore().totalSampleCount(), 0);
        EXPECT_FALSE(store->allMetrics().contains(server.id));
        EXPECT_FALSE(store->errors().contains(server.id));
        EXPECT_EQ(store->loading().contains(server.id), !remove);
        EXPECT_EQ(store->refreshTokens().value(server.id), nextToken);

        if (next) {
            nextGate->open();
            waitFor(std::move(*next));
            EXPECT_TRUE(store->metrics(edited).has_value());
            EXPECT_EQ(store->historyStore().totalSampleCount(), 1);
        }
    }
}

// A failure after a success keeps the snapshot (data stale) and adds a
// failure sample; the next success then keeps the usage of its own window
// and has no rates. Between two successes the usage covers the interval.
TEST_F(MonitoringStoreTest, FailureKeepsTheSnapshotAndBreaksTheInterval)
{
    makeStore();
    collect(output(samplingOutput(100, 900, 110, 930, 1000, 2000)));
    collect(failure(NativeSSHClient::Error::timeout()));
    EXPECT_TRUE(store->metrics(server).has_value());
    EXPECT_EQ(runtime.status(server.id).data, ServerDataPhase::stale);
    EXPECT_EQ(storedSources(), (QList<Source>{Source::sshProc, Source::collectionFailure}));

    // From the first snapshot's counters: 90 busy of 190 ticks; the window alone: 1 of 2.
    collect(output(samplingOutput(199, 1099, 200, 1100, 6000, 7000)));
    const LinuxMetricSample afterFailure = store->allSamples().value(server.id).last();
    EXPECT_EQ(afterFailure.cpu, 0.5);
    EXPECT_FALSE(afterFailure.download.has_value());
    EXPECT_EQ(runtime.status(server.id).data, ServerDataPhase::current);

    collect(output(samplingOutput(290, 1100, 300, 1100, 11000, 7000)));
    const LinuxMetricSample afterSuccess = store->allSamples().value(server.id).last();
    EXPECT_EQ(afterSuccess.cpu, 1.0);
    ASSERT_TRUE(afterSuccess.download.has_value());
    EXPECT_EQ(*afterSuccess.download, 1000);
    EXPECT_EQ(afterSuccess.upload, 0);
}

// After the server's pinned key changes, its metrics are hidden until a
// collection over the new key succeeds, and the chart shows the history of
// the new fingerprint (empty at first) with the collector's samples.
TEST_F(MonitoringStoreTest, ChangedPinHidesMetricsUntilTheNextCollection)
{
    makeStore();
    settlePins();
    collect(output(quarterBusy));
    ASSERT_TRUE(store->metrics(server).has_value());
    ASSERT_EQ(store->samples(server).size(), 1);

    QSignalSpy keys(store.get(), &LinuxMonitoringStore::hostKeysChanged);
    pins.set(QStringLiteral("web.example"), 22, keyB);
    steadyNow += HostPinReadCache::lifetime;
    store->metrics(server); // an expired entry answers while it is read again
    ASSERT_TRUE(test::waitUntil([&] { return keys.count() > 0; }));
    EXPECT_FALSE(store->metrics(server).has_value());
    EXPECT_TRUE(store->samples(server).isEmpty());
    EXPECT_EQ(store->currentFingerprint(server),
              LinuxMonitoringHistoryStore::fingerprint(QStringLiteral("web.example"), 22, QStringLiteral("ops"), keyB));

    collect(output(quarterBusy), keyB);
    EXPECT_TRUE(store->metrics(server).has_value());
    EXPECT_EQ(store->samples(server).size(), 1);
    // The old key's history stays apart.
    EXPECT_EQ(store->historyStore().totalSampleCount(), 2);
}

// A record whose user name changed no longer shows metrics measured as the
// old user, even before the directory tells the store.
TEST_F(MonitoringStoreTest, RecordThatNoLongerMatchesShowsNoMetrics)
{
    makeStore();
    settlePins();
    collect(output(quarterBusy));
    ManagedServer renamed = server;
    renamed.username = QStringLiteral("root");
    EXPECT_TRUE(store->metrics(server).has_value());
    EXPECT_FALSE(store->metrics(renamed).has_value());
}

// The chart's list: collector samples dated before (live start - 20 s), then
// the whole live history; either list alone when the other is empty.
TEST_F(MonitoringStoreTest, SamplesPutTheCollectorsInFrontOfTheLiveHistory)
{
    const Date tenOClock = Date::fromUnixSeconds(1765000000);
    struct Case {
        const char* name;
        int backgroundMinutes; // one collector sample per minute from 10:00:00, this many
        int liveSamples;       // live samples from 10:29:50, 5 s apart
        int expectedBackground;
    };
    const std::vector<Case> cases{
        {"overlap", 31, 2, 30}, // 10:00 ... 10:29 are before 10:29:30
        {"live only", 0, 2, 0},
        {"collector only", 31, 0, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.id = QUuid::createUuid();
        directory.updateServer(server);
        now = tenOClock.addingSeconds(30 * 60 - 10);
        makeStore();
        settlePins();

        const QString read = [&] {
            QString text = QStringLiteral("STATE=installed\n");
            // The reader drops the first line (it has no rate).
            for (int minute = -1; minute < c.backgroundMinutes; ++minute)
                text += QStringLiteral("S=%1,10,1,2,1,4,1000,1000\n")
                            .arg(static_cast<qint64>(tenOClock.addingSeconds(60.0 * minute).unixSeconds()));
            return text;
        }();
        if (c.backgroundMinutes > 0) {
            executor->answers.push_back(output(read));
            waitFor(store->loadBackgroundMonitor(server, true));
            ASSERT_EQ(store->backgroundSamples().value(server.id).size(), c.backgroundMinutes);
        }
        for (int i = 0; i < c.liveSamples; ++i)
            collect(output(quarterBusy));

        const QList<LinuxMetricSample> shown = store->samples(server);
        ASSERT_EQ(shown.size(), c.expectedBackground + c.liveSamples);
        for (int i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i].connectionFingerprint.has_value(), i >= c.expectedBackground) << i;
        }
        if (c.expectedBackground > 0 && c.liveSamples > 0) {
            EXPECT_EQ(shown[c.expectedBackground - 1].date, tenOClock.addingSeconds(29 * 60));
        }
        store.reset();
    }
}

// In a fixture run no pin is read and no alert raised.
TEST_F(MonitoringStoreTest, FixtureRunReadsNoPinAndRaisesNoAlert)
{
    makeStore(true);
    collect(output(quarterBusy), std::nullopt);
    EXPECT_TRUE(store->metrics(server).has_value());
    EXPECT_EQ(store->samples(server).size(), 1);
    EXPECT_TRUE(test::holdsFor([&] { return pins.readCount() == 0; }, 50));
    EXPECT_TRUE(alerts.readings.empty());
}

// The history's storage problems reach the store's field; views may clear
// it; an equal value notifies nobody.
TEST_F(MonitoringStoreTest, StorageErrorFollowsTheHistory)
{
    makeStore();
    QSignalSpy changes(store.get(), &LinuxMonitoringStore::storageErrorChanged);
    LinuxMetricSample invalid = LinuxMetricSample::failure(QStringLiteral("not a fingerprint"), now);
    // A sample that the history refuses sets its text.
    store->historyStore().append(invalid, server.id);
    EXPECT_EQ(store->storageError(), LinuxMonitoringHistoryStore::invalidSampleText());
    EXPECT_EQ(changes.count(), 1);
    store->setStorageError(LinuxMonitoringHistoryStore::invalidSampleText());
    EXPECT_EQ(changes.count(), 1);
    store->setStorageError(std::nullopt);
    EXPECT_EQ(changes.count(), 2);
}

// A store that goes before its history was handed to it (at once after it
// was made, as on a busy machine): the history's last flush takes the read
// in then, after the store's own members are gone, and nothing of it may
// reach the store.
TEST_F(MonitoringStoreTest, AStoreThatGoesBeforeItsHistoryCameInHearsNothingOfIt)
{
    makeStore();
    makeStore(false, false);
    ASSERT_FALSE(store->historyStore().isLoaded());
    QSignalSpy revisions(store.get(), &LinuxMonitoringStore::historyRevisionChanged);
    store.reset();
    EXPECT_EQ(revisions.count(), 0) << "the store took in a history as it went";
}

} // namespace
} // namespace tw

#include "LinuxMonitoringStoreTests.moc"
