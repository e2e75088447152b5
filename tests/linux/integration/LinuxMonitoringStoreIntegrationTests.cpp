// The monitoring store against the loopback sshd: a connection from the
// broker over the real connect gate (pins and credential in an in-memory
// keyring), the sampling script run on the pooled session, the sample in a
// history file of its own, and the pins read through the pin cache.

#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/HostPinReadCache.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxProcessService.h"
#include "linux/LinuxRuntimeIssue.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemdService.h"
#include "linux/LinuxUnavailableServices.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHSessionPool.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace tw::test {
namespace {

class MonitoringStoreIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd_ = SshdFixture::shared();
        setHostKeyPinLookup(hostKeyPinLookup(pins_));
        const auto challenge = waitFor(trust_->evaluateHostKey(sshd_->host(), sshd_->port()));
        ASSERT_TRUE(challenge.has_value());
        waitFor(trust_->approve(*challenge, challenge->isChangedKey(),
                                challenge->isChangedKey() ? std::optional<QString>(challenge->fingerprint)
                                                          : std::nullopt));

        server_.id = makeUuid();
        server_.name = QStringLiteral("loopback");
        server_.kind = ServerKind::linux;
        server_.host = sshd_->host();
        server_.port = sshd_->port();
        server_.username = sshd_->username();
        const KeychainManager::SSHCredentialInfo stored{server_.host, server_.port, server_.username,
                                                         sshd_->password(), std::nullopt, Date::now()};
        waitFor(keychain_.saveSSHCredential(stored, uuidText(server_.id)));
        directory_.updateServer(server_);
        broker_ = std::make_unique<LinuxCredentialBroker>(
            LinuxCredentialBroker::trustedCredentialSource(trust_, keychain_), sessions_, [this] { return now_; });
    }

    void TearDown() override
    {
        broker_.reset();
        sessions_->closeAll();
        directory_.flushWrites();
        setHostKeyPinLookup({});
    }

    std::unique_ptr<LinuxMonitoringStore> makeStore()
    {
        LinuxMonitoringStore::Services services;
        services.executor = std::make_shared<NativeLinuxCommandExecutor>(sessions_);
        services.historyStore = std::make_unique<LinuxMonitoringHistoryStore>(historyPath());
        services.pinCache = std::make_shared<HostPinReadCache>(hostKeyPinLookup(pins_));
        services.broker = broker_.get();
        return std::make_unique<LinuxMonitoringStore>(std::move(services));
    }

    // The application's wiring of one server's monitoring: the coordinator
    // over the real stores, the broker and the directory.
    struct Monitoring {
        Monitoring(MonitoringStoreIntegration& test)
            : store(test.makeStore()),
              workspace({.monitoring = store.get(),
                         .processService = std::make_shared<LinuxProcessService>(
                             std::make_shared<NativeLinuxCommandExecutor>(test.sessions_)),
                         .systemdService = std::make_shared<LinuxSystemdService>(
                             std::make_shared<NativeLinuxCommandExecutor>(test.sessions_)),
                         .fileService = std::make_shared<UnavailableLinuxFileService>(),
                         .fileDefaults = test.settings_}),
              targets(*store, workspace, test.directory_),
              coordinator({.broker = test.broker_.get(), .directory = &test.directory_, .targets = &targets})
        {
        }
        void tick(const ManagedServer& server)
        {
            waitFor(coordinator.refreshHost(server, LinuxWorkspaceActivity::background, true));
        }

        std::unique_ptr<LinuxMonitoringStore> store;
        LinuxServerWorkspaceStore workspace;
        LinuxStoreRefreshTargets targets;
        LinuxMonitoringCoordinator coordinator;
    };

    int loginsSince(qint64 mark) const
    {
        return int(sshd_->logSince(mark).count(QStringLiteral("Accepted password for ") + sshd_->username()
                                               + QLatin1Char(' ')));
    }

    // The sshd process serving the pooled session of the server's connection.
    qint64 sessionProcess()
    {
        NativeLinuxCommandExecutor executor(sessions_);
        const LinuxCommandConnection connection = waitFor(broker_->connection(server_));
        return waitFor(executor.run(QStringLiteral("echo $PPID"), connection, 20)).trimmed().toLongLong();
    }

    static bool processRuns(qint64 pid) { return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

    QString historyPath() const { return folder_.filePath(QStringLiteral("monitoring/linux-history-v1.json")); }

    SshdFixture* sshd_ = nullptr;
    QTemporaryDir folder_;
    std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings_ = makeTemporarySettings();
    PVECredentialRevisionStore revisions_{*settings_};
    KeychainManager keychain_{secrets_, revisions_};
    std::shared_ptr<DesktopSSHHostKeyStore> pins_ =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets_);
    std::shared_ptr<DesktopSSHHostTrust> trust_ =
        std::make_shared<DesktopSSHHostTrust>(pins_, DesktopSSHHostTrust::sshProbe());
    std::shared_ptr<SSHSessionPool> sessions_ = std::make_shared<SSHSessionPool>();
    ServerRuntimeStore runtime_;
    ServerDirectoryStore directory_{*settings_, &runtime_,
                                    [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    LinuxCredentialBroker::Clock::time_point now_ = LinuxCredentialBroker::Clock::now();
    std::unique_ptr<LinuxCredentialBroker> broker_;
    ManagedServer server_;
};

// One collection measures the host, shows its metrics under the pinned key
// and leaves its sample in the history file, which a new store reads back.
TEST_F(MonitoringStoreIntegration, OneCollectionLeavesASampleOnDisk)
{
    std::unique_ptr<LinuxMonitoringStore> store = makeStore();
    const LinuxCommandConnection connection = waitFor(broker_->connection(server_));
    waitFor(store->refresh(server_, connection, directory_));

    EXPECT_TRUE(store->errors().isEmpty()) << store->errors().value(server_.id).toStdString();
    EXPECT_EQ(runtime_.status(server_.id).data, ServerDataPhase::current);
    EXPECT_EQ(directory_.runtime().status(server_.id).reachability.lastReachable, true);
    // Once the pin cache has read the pin, the metrics show under it.
    ASSERT_TRUE(waitUntil([&] { return store->metrics(server_).has_value(); }));
    const LinuxMetrics metrics = *store->metrics(server_);
    EXPECT_TRUE(metrics.kernel.startsWith(u"Linux ")) << metrics.kernel.toStdString();
    EXPECT_GT(metrics.memoryTotal, 0);
    const QString fingerprint = store->currentFingerprint(server_);
    EXPECT_EQ(fingerprint, LinuxMonitoringStore::connectionFingerprint(connection));
    const QList<LinuxMetricSample> shown = store->samples(server_);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.first().source, LinuxMetricSample::Source::sshProc);
    EXPECT_TRUE(shown.first().memory.has_value());

    store->historyStore().flush();
    store.reset();
    const QFileInfo file(historyPath());
    ASSERT_TRUE(file.exists());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(historyPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    LinuxMonitoringHistoryStore reread(historyPath());
    ASSERT_TRUE(waitUntil([&] { return reread.isLoaded(); }));
    // The file keeps dates as Unix milliseconds in a double: the way there
    // and back may move a date by a few units of its last bit, nothing more.
    QList<LinuxMetricSample> back = reread.samples(server_.id, fingerprint);
    ASSERT_EQ(back.size(), shown.size());
    for (qsizetype i = 0; i < back.size(); ++i) {
        EXPECT_NEAR(back[i].date.referenceSeconds(), shown[i].date.referenceSeconds(), 1e-6);
        back[i].date = shown[i].date;
    }
    EXPECT_EQ(back, shown);
}

// The coordinator over the real stores and the broker: refreshes of the
// background sweep leave their samples on disk and reuse one login.
TEST_F(MonitoringStoreIntegration, CoordinatorTicksReuseOneLoginAndLeaveTheirSamplesOnDisk)
{
    Monitoring monitoring(*this);
    const qint64 mark = sshd_->logMark();

    for (int tick = 0; tick < 3; ++tick)
        monitoring.tick(server_);

    LinuxMonitoringStore& store = *monitoring.store;
    EXPECT_TRUE(store.errors().isEmpty()) << store.errors().value(server_.id).toStdString();
    EXPECT_EQ(runtime_.status(server_.id).data, ServerDataPhase::current);
    // The background activity reads no lists: the stand-in services were never asked.
    EXPECT_FALSE(monitoring.workspace.processStore().processError(server_.id).has_value());
    EXPECT_EQ(loginsSince(mark), 1);
    EXPECT_EQ(sessions_->connectionsStarted(), 1u);
    ASSERT_TRUE(waitUntil([&] { return store.metrics(server_).has_value(); }));
    store.historyStore().flush();
    const QString fingerprint = store.currentFingerprint(server_);
    monitoring.store.reset();
    LinuxMonitoringHistoryStore reread(historyPath());
    ASSERT_TRUE(waitUntil([&] { return reread.isLoaded(); }));
    EXPECT_EQ(reread.samples(server_.id, fingerprint).size(), 3);
}

// The password is changed on the host and in the keyring, as the server
// editor saves it. The cached connection serves until it expires; the tick
// after that logs in anew with the new password and the old session closes.
TEST_F(MonitoringStoreIntegration, ChangedPasswordClosesTheReusedSessionAtTheNextBuild)
{
    Monitoring monitoring(*this);
    monitoring.tick(server_);
    const qint64 session = sessionProcess();

    const QString password = sshd_->changePassword();
    const KeychainManager::SSHCredentialInfo stored{server_.host, server_.port, server_.username, password,
                                                     std::nullopt, Date::now()};
    waitFor(keychain_.saveSSHCredential(stored, uuidText(server_.id)));
    directory_.updateServer(server_);
    const qint64 mark = sshd_->logMark();
    monitoring.tick(server_);
    EXPECT_EQ(sessionProcess(), session);
    EXPECT_EQ(loginsSince(mark), 0);

    now_ += LinuxCredentialBroker::lifetime;
    monitoring.tick(server_);

    EXPECT_TRUE(monitoring.store->errors().isEmpty()) << monitoring.store->errors().value(server_.id).toStdString();
    EXPECT_EQ(loginsSince(mark), 1);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(session); }));
    EXPECT_NE(sessionProcess(), session);
    EXPECT_EQ(sessions_->connectionsStarted(), 2u);
    EXPECT_EQ(sessions_->openConnectionCount(), 1);
}

// The host comes back with another key: the tick that builds the next
// connection fails the pin check, closes the reused session and records the
// trust failure; later ticks wait for the user without touching the host.
TEST_F(MonitoringStoreIntegration, RotatedHostKeyClosesTheReusedSessionAndIsNotRetried)
{
    Monitoring monitoring(*this);
    monitoring.tick(server_);
    const qint64 session = sessionProcess();

    sshd_->regenerateHostKeys();
    now_ += LinuxCredentialBroker::lifetime;
    monitoring.tick(server_);

    EXPECT_TRUE(waitUntil([&] { return !processRuns(session) && sessions_->openConnectionCount() == 0; }));
    EXPECT_EQ(broker_->hold(server_), LinuxCredentialBroker::Hold::awaitingUser);
    const ServerRuntimeStatus failed = runtime_.status(server_.id);
    EXPECT_EQ(failed.issue, linuxRuntimeIssue(DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::changed)));
    EXPECT_NE(failed.data, ServerDataPhase::current);
    EXPECT_TRUE(monitoring.workspace.processStore().processError(server_.id).has_value());

    const qint64 mark = sshd_->logMark();
    for (int tick = 0; tick < 3; ++tick) {
        now_ += std::chrono::minutes(10);
        monitoring.tick(server_);
    }
    EXPECT_TRUE(holdsFor([&] { return !sshd_->logSince(mark).contains(QLatin1String("Connection from")); }, 300));
    EXPECT_EQ(sessions_->connectionsStarted(), 1u);
    EXPECT_EQ(runtime_.status(server_.id).issue, failed.issue);
    monitoring.store->historyStore().flush();
    EXPECT_EQ(monitoring.store->historyStore().samples(server_.id, monitoring.store->currentFingerprint(server_)).size(),
              1);
}

} // namespace
} // namespace tw::test
