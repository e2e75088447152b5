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
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemdService.h"
#include "linux/LinuxUnavailableServices.h"
#include "ssh/DesktopSSHHostTrust.h"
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
            LinuxCredentialBroker::trustedCredentialSource(trust_, keychain_), sessions_);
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
    EXPECT_EQ(directory_.server(server_.id)->lastReachable, true);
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
    EXPECT_EQ(reread.samples(server_.id, fingerprint), shown);
}

// The coordinator over the real stores and the broker: refreshes of the
// background sweep leave their samples on disk and reuse one login.
TEST_F(MonitoringStoreIntegration, CoordinatorTicksReuseOneLoginAndLeaveTheirSamplesOnDisk)
{
    std::unique_ptr<LinuxMonitoringStore> store = makeStore();
    LinuxServerWorkspaceStore workspace({.monitoring = store.get(),
                                         .processService = std::make_shared<LinuxProcessService>(
                                             std::make_shared<NativeLinuxCommandExecutor>(sessions_)),
                                         .systemdService = std::make_shared<LinuxSystemdService>(
                                             std::make_shared<NativeLinuxCommandExecutor>(sessions_)),
                                         .fileService = std::make_shared<UnavailableLinuxFileService>(),
                                         .fileDefaults = settings_});
    LinuxStoreRefreshTargets targets(*store, workspace, directory_);
    LinuxMonitoringCoordinator coordinator({.broker = broker_.get(), .directory = &directory_, .targets = &targets});
    const qint64 mark = sshd_->logMark();

    for (int tick = 0; tick < 3; ++tick)
        waitFor(coordinator.refreshHost(server_, LinuxWorkspaceActivity::background, true));

    EXPECT_TRUE(store->errors().isEmpty()) << store->errors().value(server_.id).toStdString();
    EXPECT_EQ(runtime_.status(server_.id).data, ServerDataPhase::current);
    // The background activity reads no lists: the stand-in services were never asked.
    EXPECT_FALSE(workspace.processError(server_.id).has_value());
    EXPECT_EQ(int(sshd_->logSince(mark).count(QStringLiteral("Accepted password for ") + sshd_->username() +
                                              QLatin1Char(' '))),
              1);
    ASSERT_TRUE(waitUntil([&] { return store->metrics(server_).has_value(); }));
    store->historyStore().flush();
    const QString fingerprint = store->currentFingerprint(server_);
    store.reset();
    LinuxMonitoringHistoryStore reread(historyPath());
    ASSERT_TRUE(waitUntil([&] { return reread.isLoaded(); }));
    EXPECT_EQ(reread.samples(server_.id, fingerprint).size(), 3);
}

} // namespace
} // namespace tw::test
