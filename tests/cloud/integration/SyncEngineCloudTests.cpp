// The sync engine against the fake cloud service's vault (control side and
// objects), with the OpenID peer behind it: every device is an installation
// signed in on a device of its own, with the real key manager over the real
// control client, the real vault object client and a real replica in a
// private folder. Covered: an empty replica, budgets and continuations,
// each refusal of an upload, frozen uploads the service overtook (a
// revision conflict and a 410) turned into conflict copies, a missing
// root, a stop during a send, an answer lost after the commit, the
// back-off after transient failures and its gate, a rotation migrated,
// completed and checkpointed, the engine's scope checks, and two devices
// converging with edits, a deletion and a clash that becomes a conflict
// copy.

#include "cloud/integration/FakeCloudSignIn.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/vault/VaultKeyStore.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;
using Store = SQLiteCloudReplicaStore;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
constexpr int kLimitMs = 120000;
const QString kObjects = QStringLiteral("/v1/vault/objects/*");
const QString kChanges = QStringLiteral("/v1/vault/changes");

class MemoryVaultKeyStore final : public VaultKeyStore {
public:
    std::optional<VaultLocalKeys> load(const CloudAccountIdentity&, const QString& deviceID) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = records_.find(deviceID);
        return found == records_.end() ? std::nullopt : std::optional<VaultLocalKeys>(found->second.duplicate());
    }
    void save(const VaultLocalKeys& keys) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        records_.insert_or_assign(keys.deviceID, keys.duplicate());
    }
    void remove(const CloudAccountIdentity&, const QString& deviceID) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        records_.erase(deviceID);
    }

private:
    std::mutex mutex_;
    std::map<QString, VaultLocalKeys> records_;
};

// The clock of one device's engine: real time moved on by the test, or a
// fixed time.
struct TestClock {
    struct State {
        std::atomic<std::int64_t> offsetMs{0};
        std::atomic<bool> fixed{false};
        std::atomic<std::int64_t> fixedMs{0};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    CloudSyncEngine::Clock function() const
    {
        return [state = state] {
            if (state->fixed)
                return std::chrono::system_clock::time_point(std::chrono::milliseconds(state->fixedMs.load()));
            return std::chrono::system_clock::now() + std::chrono::milliseconds(state->offsetMs.load());
        };
    }
    void advance(std::chrono::milliseconds by) { state->offsetMs.fetch_add(by.count()); }
    void fix(std::chrono::system_clock::time_point at)
    {
        state->fixedMs = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        state->fixed = true;
    }
};

struct Device {
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    TarnwickAccountSession session;
    TarnwickAccountClient* account = nullptr;
    std::shared_ptr<TarnwickVaultControlClient> control;
    std::shared_ptr<MemoryVaultKeyStore> store = std::make_shared<MemoryVaultKeyStore>();
    std::shared_ptr<VaultKeyManager> keys;
    QTemporaryDir folder;
    std::shared_ptr<CloudReplicaLease> lease;
    std::shared_ptr<CloudReplicaActor> replica;
    std::shared_ptr<CloudVaultClient> client;
    TestClock clock;
    std::unique_ptr<CloudSyncEngine> engine;
};

QString objectID(int n)
{
    return QStringLiteral("%1-5a5a-4b4b-8c8c-000000000000").arg(n, 8, 16, QLatin1Char('0'));
}

VaultPayload receipt(const QString& id, const std::string& summary)
{
    return VaultPayload(
        VaultTaskReceiptPayload{id.toStdString(), "assistant", "completed", summary, "2026-03-01T09:20:00Z"});
}

std::string summaryOf(const std::optional<VaultPayload>& payload)
{
    if (!payload)
        return "<none>";
    const auto* record = payload->get<VaultTaskReceiptPayload>();
    return record ? record->summary : "<other kind>";
}

std::string describeReport(const CloudSyncReport& report)
{
    return std::string(rawValue(report.phase)) + " " + report.errorCode.value_or(QStringLiteral("-")).toStdString()
        + " up " + std::to_string(report.uploaded) + " down " + std::to_string(report.downloaded) + " copies "
        + std::to_string(report.conflictIDs.size());
}

class SyncEngineCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        CloudTransportConfiguration configuration;
        configuration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(configuration);
    }

    void TearDown() override
    {
        cloud.clearKnobs();
        for (auto& device : devices) {
            if (device->engine)
                device->engine->stop();
            if (device->replica)
                done(device->replica->close());
        }
        operations.clear();
        for (auto& device : devices) {
            device->engine.reset();
            device->replica.reset();
            device->keys.reset();
            device->control.reset();
            device->service.reset();
            if (device->browser)
                device->browser->cancel();
        }
        test::turnEventLoop();
    }

    Device& install()
    {
        auto device = std::make_unique<Device>();
        device->stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        device->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(device->stub->opener());
        auto credentials = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::make_shared<MemorySecretStore>()));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        device->service = std::shared_ptr<DesktopCloudSession>(value(DesktopCloudSessionFactory::makeSession(
            device->browser->callbackURL(), device->browser, credentials, transport, endpoints, 20s)));
        device->session = value(device->service->signIn());
        device->account = &dynamic_cast<TarnwickAccountClientOperations&>(device->service->client()).client();
        device->control = std::make_shared<TarnwickVaultControlClient>(device->account);
        QByteArray installationKey;
        for (const QJsonValue& entry : cloud.account().value("devices").toArray())
            if (entry.toObject().value("id").toString() == device->session.deviceID)
                installationKey = QByteArray::fromBase64(entry.toObject().value("publicKey").toString().toLatin1());
        device->keys = std::shared_ptr<VaultKeyManager>(value(VaultKeyManager::make(
            device->session, installationKey, device->store, device->control,
            [] { return QDateTime::currentSecsSinceEpoch(); }, test::installationSigner(*credentials, device->session))));
        devices.push_back(std::move(device));
        return *devices.back();
    }

    template <class T>
    T value(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within the limit";
        if (!ended->value)
            throw std::runtime_error("failed: " + describe(*ended));
        return std::move(*ended->value);
    }
    void done(QCoro::Task<void> task) { value(test::asValue(std::move(task))); }

    template <class T>
    static std::string describe(const test::Ended<T>& ended)
    {
        if (ended.other) {
            try {
                std::rethrow_exception(ended.other);
            } catch (const VaultKeyError& error) {
                return std::string("VaultKeyError.") + error.caseName();
            } catch (const CloudReplicaError& error) {
                return std::string("CloudReplicaError.") + error.caseName();
            } catch (const std::exception& error) {
                return error.what();
            }
        }
        return ended.failure();
    }

    VaultScope newScope(const Device& by) const
    {
        return VaultScope::validated(by.session.issuer, by.session.subject, by.session.accountID.toLower(),
                                     QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    void create(Device& by, const VaultScope& scope)
    {
        VaultCreation creation = value(by.keys->createVault(scope));
        EXPECT_TRUE(by.keys->markRecoveryKitPresented(creation.recoveryKit.package()));
        done(by.keys->finishCreation(true));
    }

    void unlock(Device& joiner, Device& member, const VaultScope& scope)
    {
        const VaultUnlockRequest request = value(joiner.keys->requestUnlock(scope));
        // The member opens the request, the joiner shows its code, the member
        // takes the joiner's value.
        value(member.keys->openUnlockRequest(request));
        const std::optional<QString> code = value(joiner.keys->unlockCode());
        if (!code || !value(member.keys->openUnlockRequest(request)))
            throw std::runtime_error("the let-in code was not settled");
        value(member.keys->approve(request, *code));
        const VaultApproval package = value(joiner.control->keyPackage(scope));
        done(joiner.keys->completeUnlock(package, *code));
    }

    // The device's replica of `scope` in its private folder and its engine.
    void openSync(Device& device, const VaultScope& scope)
    {
        device.lease = std::make_shared<CloudReplicaLease>(scope);
        device.replica = value(CloudReplicaActor::open(scope, device.folder.path(), device.lease));
        device.client = std::make_shared<CloudVaultClient>(device.account, scope);
        device.engine = std::make_unique<CloudSyncEngine>(device.session, scope, device.keys, device.client,
                                                          device.replica, device.lease, device.clock.function());
    }

    // A new replica actor on the same folder after the engine stopped (the
    // old one closed first), to read what the stopped pass left.
    void reopen(Device& device, const VaultScope& scope)
    {
        done(device.replica->close());
        openSync(device, scope);
    }

    // One device with a vault of its own, its keys refreshed, its engine.
    Device& vaultOwner(VaultScope& scope)
    {
        Device& device = install();
        scope = newScope(device);
        create(device, scope);
        openSync(device, scope);
        return device;
    }

    CloudSyncReport sync(Device& device) { return value(device.engine->sync(device.session)); }

    template <class Step>
    auto onReplica(Device& device, Step step)
    {
        if constexpr (std::is_void_v<std::invoke_result_t<Step, Store&>>)
            done(device.replica->run(std::move(step)));
        else
            return value(device.replica->run(std::move(step)));
    }

    void edit(Device& device, const QString& id, const std::string& summary)
    {
        // The key manager's current root: refreshed by the last pass or
        // by the vault's creation.
        auto root = std::make_shared<VaultRootKey>(device.keys->currentRootKey());
        auto step = [id, summary, root](Store& store) { store.apply(CloudLocalEdit::put(receipt(id, summary), root->duplicate())); };
        onReplica(device, std::move(step));
    }

    void remove(Device& device, const QString& id)
    {
        auto root = std::make_shared<VaultRootKey>(device.keys->currentRootKey());
        auto step = [id, root](Store& store) {
            store.apply(CloudLocalEdit::remove(VaultObjectKind::taskReceipt, id, root->duplicate()));
        };
        onReplica(device, std::move(step));
    }

    // Edits turned into outbox rows at once (prepared under the current
    // root, or `root` when given).
    void prepare(Device& device, const QString& id, const std::string& summary,
                 std::shared_ptr<VaultRootKey> root = nullptr)
    {
        if (!root)
            root = std::make_shared<VaultRootKey>(device.keys->currentRootKey());
        auto step = [id, summary, root](Store& store) {
            store.apply(CloudLocalEdit::put(receipt(id, summary), root->duplicate()));
            // A new object: the service's "never held" is what the first
            // pass's lookup would have recorded.
            const std::optional<CloudReplicaEntry> known = store.entry(VaultObjectKind::taskReceipt, id);
            if (!known || !known->serverRevision)
                store.markRemoteMissing(VaultObjectKind::taskReceipt, id);
            return store.prepareMutation(VaultObjectKind::taskReceipt, id, *root).has_value();
        };
        EXPECT_TRUE(onReplica(device, std::move(step)));
    }

    std::string payloadOf(Device& device, const QString& id)
    {
        auto roots = std::make_shared<VaultRootKeys>();
        for (const std::uint64_t epoch : device.keys->rootKeyEpochs())
            roots->push_back(device.keys->rootKey(epoch));
        auto step = [id, roots](Store& store) {
            return summaryOf(store.currentPayload(VaultObjectKind::taskReceipt, id, *roots));
        };
        return onReplica(device, std::move(step));
    }

    CloudReplicaStatus status(Device& device)
    {
        auto step = [](Store& store) { return store.status(); };
        return onReplica(device, std::move(step));
    }

    CloudSyncRetry retry(Device& device)
    {
        auto step = [](Store& store) { return store.retryState(); };
        return onReplica(device, std::move(step));
    }

    std::optional<CloudReplicaEntry> entry(Device& device, const QString& id)
    {
        auto step = [id](Store& store) { return store.entry(VaultObjectKind::taskReceipt, id); };
        return onReplica(device, std::move(step));
    }

    // Passes until one reports something other than continuation (at most
    // `limit`); the reports in order.
    std::vector<CloudSyncReport> syncUntilSettled(Device& device, int limit = 6)
    {
        std::vector<CloudSyncReport> reports;
        do {
            reports.push_back(sync(device));
        } while (reports.back().phase == CloudSyncPhase::continuation && static_cast<int>(reports.size()) < limit);
        return reports;
    }

    int liveObjects() { return cloud.vaultObjects().value("live").toInt(); }
    int revisionOf(const QString& id)
    {
        for (const QJsonValue& object : cloud.vaultObjects().value("objects").toArray())
            if (object.toObject().value("id").toString() == id)
                return object.toObject().value("revision").toInt();
        return 0;
    }

    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::vector<std::unique_ptr<Device>> devices;
    test::Operations operations;
};

TEST_F(SyncEngineCloud, AnEmptyReplicaIsSyncedAndAnOverlappingPassIsInProgress)
{
    VaultScope scope;
    Device& device = vaultOwner(scope);

    auto first = operations.start(device.engine->sync(device.session));
    const CloudSyncReport overlap = value(device.engine->sync(device.session));
    EXPECT_EQ(overlap.phase, CloudSyncPhase::inProgress);
    EXPECT_FALSE(overlap.errorCode);
    ASSERT_TRUE(test::waitUntilDone(first, kLimitMs));
    ASSERT_TRUE(first->value) << describe(*first);
    EXPECT_EQ(first->value->phase, CloudSyncPhase::synced) << describeReport(*first->value);
    EXPECT_EQ(first->value->uploaded, 0);
    EXPECT_EQ(first->value->downloaded, 0);
    EXPECT_FALSE(device.engine->isRunning());

    // Another session: paused at once with zero counters.
    TarnwickAccountSession other = device.session;
    other.deviceID = QStringLiteral("another-device");
    const CloudSyncReport changed = value(device.engine->sync(other));
    EXPECT_EQ(changed.phase, CloudSyncPhase::paused);
    EXPECT_EQ(changed.errorCode, QStringLiteral("session_changed"));
    EXPECT_EQ(changed.cursor, 0);
}

TEST_F(SyncEngineCloud, TwoDevicesConvergeWithEditsADeletionAndAClashThatBecomesACopy)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    Device& b = install();
    unlock(b, a, scope);
    openSync(b, scope);
    ASSERT_EQ(sync(a).phase, CloudSyncPhase::synced);
    ASSERT_EQ(sync(b).phase, CloudSyncPhase::synced);

    edit(a, objectID(1), "one from a");
    edit(a, objectID(2), "two from a");
    edit(b, objectID(3), "three from b");

    CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    EXPECT_EQ(report.uploaded, 2);
    report = sync(b);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    EXPECT_EQ(report.uploaded, 1);
    EXPECT_GE(report.downloaded, 2);
    report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    for (Device* device : {&a, &b}) {
        EXPECT_EQ(payloadOf(*device, objectID(1)), "one from a");
        EXPECT_EQ(payloadOf(*device, objectID(2)), "two from a");
        EXPECT_EQ(payloadOf(*device, objectID(3)), "three from b");
        EXPECT_EQ(status(*device).cursor, cloud.vaultObjects().value("cursor").toInt());
    }

    // A deletion travels.
    remove(b, objectID(1));
    EXPECT_EQ(sync(b).phase, CloudSyncPhase::synced);
    EXPECT_EQ(sync(a).phase, CloudSyncPhase::synced);
    const std::optional<CloudReplicaEntry> deleted = entry(a, objectID(1));
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->isDeleted);
    EXPECT_EQ(payloadOf(a, objectID(1)), "<none>");

    // Both edit object 2; a is first, so b's unsent edit is overtaken by
    // the download and kept as a conflict copy.
    edit(a, objectID(2), "two again from a");
    edit(b, objectID(2), "two from b");
    EXPECT_EQ(sync(a).phase, CloudSyncPhase::synced);
    report = sync(b);
    EXPECT_EQ(report.phase, CloudSyncPhase::conflicts) << describeReport(report);
    ASSERT_EQ(report.conflictIDs.size(), 1);
    const QString copyID = report.conflictIDs.front();
    EXPECT_EQ(payloadOf(b, objectID(2)), "two again from a");
    EXPECT_EQ(payloadOf(b, copyID), "two from b");

    // The copy is a new object of b's; once sent, a has it too.
    syncUntilSettled(b);
    sync(a);
    EXPECT_EQ(payloadOf(a, copyID), "two from b");
    EXPECT_EQ(payloadOf(a, objectID(2)), "two again from a");
}

TEST_F(SyncEngineCloud, TheOutboxAndTheFeedAreTakenWithinTheirBudgets)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a); // the key manager's state for the edits' root
    for (int i = 0; i < 150; ++i)
        prepare(a, objectID(100 + i), "outbox " + std::to_string(i));
    for (int i = 0; i < 60; ++i)
        edit(a, objectID(1000 + i), "edit " + std::to_string(i));
    ASSERT_EQ(status(a).preparedMutations, 150);

    // 100 outbox rows, then the download of their echoes, then the budget.
    CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::continuation) << describeReport(report);
    EXPECT_EQ(report.uploaded, 100);
    EXPECT_EQ(liveObjects(), 100);
    EXPECT_EQ(status(a).preparedMutations, 50);
    EXPECT_EQ(revisionOf(objectID(100 + 99)), 1);
    EXPECT_EQ(revisionOf(objectID(100 + 100)), 0);

    // The other 50 rows, then the 60 local edits.
    report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::continuation) << describeReport(report);
    EXPECT_EQ(report.uploaded, 100);
    const std::vector<CloudSyncReport> rest = syncUntilSettled(a);
    EXPECT_EQ(rest.back().phase, CloudSyncPhase::synced) << describeReport(rest.back());
    EXPECT_EQ(liveObjects(), 210);

    // A second device meets 210 changes: 200 in the first pass.
    Device& b = install();
    unlock(b, a, scope);
    openSync(b, scope);
    report = sync(b);
    EXPECT_EQ(report.phase, CloudSyncPhase::continuation) << describeReport(report);
    EXPECT_EQ(report.downloaded, 200);
    report = sync(b);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    EXPECT_EQ(report.downloaded, 10);
    EXPECT_EQ(payloadOf(b, objectID(1000 + 59)), "edit 59");
}

// The outbox stage sends the next row while the last receipt is committed,
// and the feed fetches the next change's object while the last change is
// applied. Where the pass stops (a refusal, a change that does not apply, a
// stop), nothing after that point is sent or applied, the replica holds
// exactly what was committed, and the next pass finishes the rest once.
TEST_F(SyncEngineCloud, AnOutboxRefusedAtItsThirdRowSendsNothingAfterItAndTheNextPassSendsTheRestOnce)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    for (int i = 0; i < 6; ++i)
        prepare(a, objectID(700 + i), "outbox " + std::to_string(i));
    cloud.resetCounts();
    cloud.answerAfter(QStringLiteral("PUT"), kObjects, 2, 409, R"({"error":"account_quota"})");
    CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::paused) << describeReport(report);
    EXPECT_EQ(report.errorCode, QStringLiteral("account_quota"));
    EXPECT_EQ(report.uploaded, 2);
    EXPECT_EQ(cloud.requestCount(QStringLiteral("PUT"), kObjects), 3);
    EXPECT_EQ(status(a).preparedMutations, 4);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(revisionOf(objectID(700 + i)), i < 2 ? 1 : 0);
        const std::optional<CloudReplicaEntry> held = entry(a, objectID(700 + i));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->serverRevision, std::optional<std::uint64_t>(i < 2 ? 1 : 0));
        EXPECT_EQ(held->hasLocalEdit, i >= 2);
    }

    const std::vector<CloudSyncReport> rest = syncUntilSettled(a);
    EXPECT_EQ(rest.back().phase, CloudSyncPhase::synced) << describeReport(rest.back());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(revisionOf(objectID(700 + i)), 1) << i;
    EXPECT_EQ(cloud.vaultObjects().value("mutations").toInt(), 6);
    EXPECT_EQ(status(a).preparedMutations, 0);
}

TEST_F(SyncEngineCloud, AStopWhileTheNextUploadIsOnItsWayLeavesEachUploadCommittedOnce)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    for (int i = 0; i < 5; ++i)
        prepare(a, objectID(800 + i), "outbox " + std::to_string(i));
    cloud.resetCounts();
    // The first upload is answered; the second, sent while the first
    // receipt is committed, is held until the pass is stopped.
    cloud.stallAfter(QStringLiteral("PUT"), kObjects, 1);
    auto pass = operations.start(a.engine->sync(a.session));
    ASSERT_TRUE(test::waitUntil([&] { return cloud.requestCount(QStringLiteral("PUT"), kObjects) >= 2; }, kLimitMs));
    a.engine->stop();
    ASSERT_TRUE(test::waitUntilDone(pass, kLimitMs));
    ASSERT_TRUE(pass->value) << describe(*pass);
    EXPECT_EQ(pass->value->phase, CloudSyncPhase::paused);
    EXPECT_EQ(pass->value->errorCode, QStringLiteral("stopped"));
    EXPECT_EQ(cloud.requestCount(QStringLiteral("PUT"), kObjects), 2);

    // The held upload reaches the service after all; the next pass sends
    // it again under its mutation ID and commits the same receipt.
    cloud.clearKnobs();
    reopen(a, scope);
    EXPECT_GE(status(a).preparedMutations, 4);
    const std::vector<CloudSyncReport> rest = syncUntilSettled(a);
    EXPECT_EQ(rest.back().phase, CloudSyncPhase::synced) << describeReport(rest.back());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(revisionOf(objectID(800 + i)), 1) << i;
    EXPECT_EQ(cloud.vaultObjects().value("mutations").toInt(), 5);
    EXPECT_EQ(status(a), (CloudReplicaStatus{cloud.vaultObjects().value("cursor").toInteger(), 0, 0}));
    EXPECT_EQ(retry(a).attempt, 0);
}

TEST_F(SyncEngineCloud, AChangeThatDoesNotApplyLeavesTheCursorAtTheLastAppliedOneAndNothingAfterItApplied)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    Device& b = install();
    unlock(b, a, scope);
    openSync(b, scope);
    ASSERT_EQ(sync(a).phase, CloudSyncPhase::synced);

    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // The third changed object answers with another revision than its
    // change (its envelope no longer opens), or is reported missing.
    const std::vector<Case> cases{
        {"a record of another revision", [&] { cloud.skipRevisionAfter(QStringLiteral("GET"), kObjects, 2); }},
        {"a missing object",
         [&] { cloud.answerAfter(QStringLiteral("GET"), kObjects, 2, 404, R"({"error":"not_found"})"); }},
    };
    // Eight changes: the third fails; at most the two applies queued behind
    // it and the lookup after those can be under way meanwhile.
    constexpr int kChanged = 8;
    int first = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kChanged; ++i)
            edit(b, objectID(first + i), "from b " + std::to_string(i));
        ASSERT_EQ(sync(b).phase, CloudSyncPhase::synced);
        const std::int64_t before = status(a).cursor;
        cloud.resetCounts();
        c.spoil();
        const CloudSyncReport report = sync(a);
        EXPECT_EQ(report.phase, CloudSyncPhase::paused) << describeReport(report);
        EXPECT_EQ(report.downloaded, 2);
        EXPECT_EQ(report.cursor, before + 2);
        EXPECT_EQ(status(a).cursor, before + 2);
        EXPECT_LE(cloud.requestCount(QStringLiteral("GET"), kObjects), 6);
        for (int i = 0; i < kChanged; ++i)
            EXPECT_EQ(payloadOf(a, objectID(first + i)), i < 2 ? "from b " + std::to_string(i) : "<none>") << i;

        cloud.clearKnobs();
        const std::vector<CloudSyncReport> rest = syncUntilSettled(a);
        EXPECT_EQ(rest.back().phase, CloudSyncPhase::synced) << describeReport(rest.back());
        for (int i = 0; i < kChanged; ++i)
            EXPECT_EQ(payloadOf(a, objectID(first + i)), "from b " + std::to_string(i)) << i;
        EXPECT_EQ(status(a).cursor, cloud.vaultObjects().value("cursor").toInteger());
        first += 20;
    }
}

TEST_F(SyncEngineCloud, EachRefusalOfAnUploadEndsOrSettlesAsItsCodeSays)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    struct Case {
        const char* refusal;
        CloudSyncPhase phase;
        std::optional<QString> code;
        int uploaded;
    };
    // Each refusal once for the only edit; a revision conflict of an object
    // the service never held leaves it marked missing and sent next pass.
    const std::vector<Case> cases{
        {"mutation_conflict", CloudSyncPhase::paused, QStringLiteral("mutation_conflict"), 0},
        {"account_quota", CloudSyncPhase::paused, QStringLiteral("account_quota"), 0},
        {"vault_version_conflict", CloudSyncPhase::paused, QStringLiteral("rotation_required"), 0},
        {"revision_conflict", CloudSyncPhase::continuation, std::nullopt, 1},
        {"something_else", CloudSyncPhase::paused, QStringLiteral("validation_or_storage"), 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        const QString id = objectID(500 + n++);
        edit(a, id, c.refusal);
        const QByteArray body = QByteArray(R"({"error":")") + c.refusal + R"("})";
        cloud.answerWith(QStringLiteral("PUT"), kObjects, 409, body, QStringLiteral("application/json"), 1);
        const CloudSyncReport report = sync(a);
        EXPECT_EQ(report.phase, c.phase) << describeReport(report);
        EXPECT_EQ(report.errorCode, c.code);
        EXPECT_EQ(report.uploaded, c.uploaded);
        EXPECT_EQ(retry(a).attempt, 0);
        EXPECT_EQ(revisionOf(id), 0);
        // The row stays for the next pass, which sends it.
        const std::vector<CloudSyncReport> next = syncUntilSettled(a);
        EXPECT_EQ(next.back().phase, CloudSyncPhase::synced) << describeReport(next.back());
        EXPECT_EQ(revisionOf(id), 1);
    }

    // A real quota: the third of three new objects is refused.
    cloud.setObjectQuota(liveObjects() + 2);
    for (int i = 0; i < 3; ++i)
        edit(a, objectID(600 + i), "quota " + std::to_string(i));
    const CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::paused) << describeReport(report);
    EXPECT_EQ(report.errorCode, QStringLiteral("account_quota"));
    EXPECT_EQ(report.uploaded, 2);
}

TEST_F(SyncEngineCloud, AnUploadUnderAnEpochThisDeviceDoesNotHoldIsMissingRootAndNotSent)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    // A back-off left by an earlier transient failure.
    cloud.answerWith(QStringLiteral("GET"), kChanges, 503, R"({"error":"unavailable"})",
                     QStringLiteral("application/json"), 1);
    ASSERT_EQ(sync(a).phase, CloudSyncPhase::retryRequired);
    const CloudSyncRetry pending = retry(a);
    ASSERT_EQ(pending.attempt, 1);
    a.clock.advance(3s);

    auto foreign = std::make_shared<VaultRootKey>(7, QByteArray(32, '\x42'));
    prepare(a, objectID(1), "sealed under epoch 7", foreign);
    cloud.resetCounts();
    const CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::paused) << describeReport(report);
    EXPECT_EQ(report.errorCode, QStringLiteral("missing_root"));
    EXPECT_FALSE(report.retryAfter);
    EXPECT_EQ(cloud.requestCount(QStringLiteral("PUT"), kObjects), 0);
    EXPECT_EQ(status(a).preparedMutations, 1);
    // A failure no retry cures leaves the back-off as it was.
    EXPECT_EQ(retry(a), pending);
}

TEST_F(SyncEngineCloud, AStopDuringASendReportsStoppedAndRecordsNoRetry)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    edit(a, objectID(1), "held");
    cloud.stall(QStringLiteral("PUT"), kObjects);
    auto pass = operations.start(a.engine->sync(a.session));
    ASSERT_TRUE(test::waitUntil([&] { return cloud.requestCount(QStringLiteral("PUT"), kObjects) >= 1; }, kLimitMs));
    a.engine->stop();
    ASSERT_TRUE(test::waitUntilDone(pass, kLimitMs));
    ASSERT_TRUE(pass->value) << describe(*pass);
    EXPECT_EQ(pass->value->phase, CloudSyncPhase::paused);
    EXPECT_EQ(pass->value->errorCode, QStringLiteral("stopped"));
    EXPECT_FALSE(pass->value->retryAfter);
    EXPECT_FALSE(a.lease->isActive());
    // Every later pass of this engine is stopped too.
    EXPECT_EQ(sync(a).errorCode, QStringLiteral("stopped"));

    cloud.clearKnobs();
    reopen(a, scope);
    EXPECT_EQ(retry(a).attempt, 0);
    EXPECT_EQ(retry(a).notBefore, std::chrono::system_clock::time_point{});
}

TEST_F(SyncEngineCloud, ACommitWhoseAnswerWasLostIsCommittedOnceByTheNextPass)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    edit(a, objectID(1), "sent twice");
    cloud.dropAnswer(QStringLiteral("PUT"), kObjects, 1);
    CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::retryRequired) << describeReport(report);
    EXPECT_EQ(report.errorCode, QStringLiteral("transport"));
    EXPECT_EQ(revisionOf(objectID(1)), 1);

    // The back-off holds the next pass...
    report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::retryRequired);
    EXPECT_EQ(report.errorCode, QStringLiteral("backoff"));
    // ...until its time: the same mutation again gets the same receipt.
    a.clock.advance(3s);
    report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    EXPECT_EQ(report.uploaded, 1);
    EXPECT_EQ(revisionOf(objectID(1)), 1);
    EXPECT_EQ(cloud.vaultObjects().value("mutations").toInt(), 1);
    EXPECT_EQ(retry(a).attempt, 0);
}

TEST_F(SyncEngineCloud, TenTransientFailuresLeaveAttemptNineAndThreeHundredSeconds)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    cloud.answerWith(QStringLiteral("GET"), kChanges, 503, R"({"error":"unavailable"})",
                     QStringLiteral("application/json"), 10);
    const std::vector<int> delays{2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        const auto before = a.clock.function()();
        const CloudSyncReport report = sync(a);
        const auto after = a.clock.function()();
        ASSERT_EQ(report.phase, CloudSyncPhase::retryRequired) << describeReport(report);
        EXPECT_EQ(report.errorCode, QStringLiteral("transport"));
        const CloudSyncRetry stored = retry(a);
        EXPECT_EQ(stored.attempt, std::min<int>(static_cast<int>(i) + 1, 9));
        ASSERT_TRUE(report.retryAfter);
        EXPECT_EQ(*report.retryAfter, stored.notBefore);
        EXPECT_GE(stored.notBefore, before + std::chrono::seconds(delays[i]));
        EXPECT_LE(stored.notBefore, after + std::chrono::seconds(delays[i]) + 1ms);
        a.clock.advance(std::chrono::seconds(delays[i]) + 1s);
    }
    // A pass that reaches its report clears the back-off.
    const CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    EXPECT_EQ(retry(a).attempt, 0);
}

} // namespace
} // namespace tw

namespace tw {
namespace {

std::vector<std::uint64_t> serverEpochs(FakeCloudFixture& cloud)
{
    std::vector<std::uint64_t> epochs;
    for (const QJsonValue& object : cloud.vaultObjects().value("objects").toArray())
        epochs.push_back(static_cast<std::uint64_t>(object.toObject().value("keyEpoch").toInteger()));
    return epochs;
}

TEST_F(SyncEngineCloud, ARotationInProgressIsMigratedCompletedAndCheckpointed)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    Device& b = install();
    unlock(b, a, scope);
    openSync(b, scope);
    Device& c = install();
    unlock(c, a, scope);
    sync(a);
    for (int i = 1; i <= 3; ++i)
        edit(a, objectID(i), "object " + std::to_string(i));
    ASSERT_EQ(sync(a).phase, CloudSyncPhase::synced);
    ASSERT_EQ(sync(b).phase, CloudSyncPhase::synced);

    // a rotates without the revoked c; the epoch is not completed yet.
    cloud.revokeDevice(c.session.deviceID);
    done(a.keys->refresh());
    const VaultEpochPlan plan = value(a.keys->prepareRotation({c.session.deviceID}));
    EXPECT_TRUE(a.keys->markRecoveryKitPresented(plan.recovery));
    done(a.keys->finishRotation(true));
    done(a.keys->refresh());
    auto next = std::make_shared<VaultRootKey>(a.keys->rotationRootKey());
    ASSERT_EQ(next->keyEpoch(), 2u);
    auto roots = std::make_shared<VaultRootKeys>();
    for (const std::uint64_t epoch : a.keys->rootKeyEpochs())
        roots->push_back(a.keys->rootKey(epoch));

    // An edit already prepared under the new epoch, and a queued re-key
    // upload of object 1.
    prepare(a, objectID(4), "under the new epoch", next);
    auto queue = [next, roots](Store& store) {
        return store.rekeyMutation(VaultObjectKind::taskReceipt, objectID(1), *roots, *next).has_value();
    };
    ASSERT_TRUE(onReplica(a, queue));

    // The queued upload goes through; the walk's first upload is refused
    // as a revision conflict: the pass gives way, the new-epoch row held
    // back and unsent.
    cloud.answerAfter(QStringLiteral("PUT"), kObjects, 1, 409, R"({"error":"revision_conflict"})");
    CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::continuation) << describeReport(report);
    EXPECT_EQ(report.uploaded, 1);
    EXPECT_EQ(revisionOf(objectID(4)), 0);
    EXPECT_EQ(revisionOf(objectID(1)), 2);
    EXPECT_EQ(status(a).preparedMutations, 1);

    // A queued re-key upload of object 3 refused as gone is dropped and
    // counted; the walk re-keys the rest, the epoch is completed, the held
    // row sent, and the checkpoint retires epoch 1.
    auto queueAgain = [next, roots](Store& store) {
        return store.rekeyMutation(VaultObjectKind::taskReceipt, objectID(3), *roots, *next).has_value();
    };
    ASSERT_TRUE(onReplica(a, queueAgain));
    cloud.answerWith(QStringLiteral("PUT"), kObjects, 410, R"({"error":"gone"})", QStringLiteral("application/json"), 1);
    report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    EXPECT_EQ(report.uploaded, 4);
    EXPECT_EQ(serverEpochs(cloud), (std::vector<std::uint64_t>{2, 2, 2, 2}));
    EXPECT_EQ(revisionOf(objectID(4)), 1);
    EXPECT_EQ(a.keys->rootKeyEpochs(), (std::vector<std::uint64_t>{2}));
    EXPECT_FALSE(a.keys->validatedState(a.session).rotationRequired);

    // b catches up with the new epoch, takes the re-keyed copies and
    // retires epoch 1 as well.
    const std::vector<CloudSyncReport> reports = syncUntilSettled(b);
    EXPECT_EQ(reports.back().phase, CloudSyncPhase::synced) << describeReport(reports.back());
    EXPECT_EQ(b.keys->rootKeyEpochs(), (std::vector<std::uint64_t>{2}));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(payloadOf(b, objectID(i)), "object " + std::to_string(i));
    EXPECT_EQ(payloadOf(b, objectID(4)), "under the new epoch");
}

} // namespace
} // namespace tw

namespace tw {
namespace {

TEST_F(SyncEngineCloud, AnEngineIsMadeOnlyOverCollaboratorsOfItsOwnScope)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    const VaultScope other = newScope(a);
    auto otherLease = std::make_shared<CloudReplicaLease>(other);
    QTemporaryDir otherFolder;
    const std::shared_ptr<CloudReplicaActor> otherReplica =
        value(CloudReplicaActor::open(other, otherFolder.path(), otherLease));
    const auto otherClient = std::make_shared<CloudVaultClient>(a.account, other);
    // An equal lease that the replica does not hold.
    const auto twinLease = std::make_shared<CloudReplicaLease>(scope);

    TarnwickAccountSession upperCase = a.session;
    upperCase.accountID = upperCase.accountID.toUpper();
    TarnwickAccountSession otherSubject = a.session;
    otherSubject.subject = QStringLiteral("someone-else");

    struct Case {
        const char* name;
        TarnwickAccountSession session;
        std::shared_ptr<CloudVaultClient> client;
        std::shared_ptr<CloudReplicaActor> replica;
        std::shared_ptr<CloudReplicaLease> lease;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"its own", a.session, a.client, a.replica, a.lease, true},
        {"account ID in upper case", upperCase, a.client, a.replica, a.lease, true},
        {"another subject", otherSubject, a.client, a.replica, a.lease, false},
        {"another vault's client", a.session, otherClient, a.replica, a.lease, false},
        {"another vault's replica", a.session, a.client, otherReplica, a.lease, false},
        {"another vault's lease", a.session, a.client, a.replica, otherLease, false},
        {"a lease the replica does not hold", a.session, a.client, a.replica, twinLease, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CloudReplicaError::Case> refused;
        try {
            CloudSyncEngine engine(c.session, scope, a.keys, c.client, c.replica, c.lease, a.clock.function());
        } catch (const CloudReplicaError& error) {
            refused = error.value();
        }
        if (c.accepted)
            EXPECT_FALSE(refused);
        else
            EXPECT_EQ(refused, CloudReplicaError::Case::scopeMismatch);
    }
    done(otherReplica->close());
}

} // namespace
} // namespace tw

namespace tw {
namespace {

TEST_F(SyncEngineCloud, AFailedDownloadAfterUploadsIsRetriedAtTheStoredTimeAndNotAMomentBefore)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    for (int i = 0; i < 3; ++i)
        edit(a, objectID(i + 1), "uploaded before the failure");
    const auto failedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'900'000'000'123));
    a.clock.fix(failedAt);
    // The first download passes; the last one of the pass, after the
    // uploads, fails.
    cloud.answerAfter(QStringLiteral("GET"), kChanges, 1, 502, R"({"error":"bad_gateway"})");
    CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::retryRequired) << describeReport(report);
    EXPECT_EQ(report.errorCode, QStringLiteral("transport"));
    EXPECT_EQ(report.uploaded, 3);
    EXPECT_EQ(report.retryAfter, failedAt + 2s);
    EXPECT_EQ(retry(a).attempt, 1);

    // One millisecond early: the gate holds, nothing is asked of the keys
    // or the service.
    a.clock.fix(failedAt + 2s - 1ms);
    cloud.resetCounts();
    report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::retryRequired);
    EXPECT_EQ(report.errorCode, QStringLiteral("backoff"));
    EXPECT_EQ(report.retryAfter, failedAt + 2s);
    EXPECT_EQ(cloud.requestCount(QStringLiteral("GET"), kChanges), 0);

    // At the stored time exactly, the pass runs and clears the back-off.
    a.clock.fix(failedAt + 2s);
    report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::synced) << describeReport(report);
    EXPECT_EQ(retry(a).attempt, 0);
    EXPECT_EQ(retry(a).notBefore, std::chrono::system_clock::time_point{});
}

} // namespace
} // namespace tw

namespace tw {
namespace {

TEST_F(SyncEngineCloud, AFrozenUploadThatTheServiceOvertookBecomesACopyOfTheLocalSide)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    Device& b = install();
    unlock(b, a, scope);
    openSync(b, scope);
    sync(a);
    edit(a, objectID(1), "first");
    edit(a, objectID(2), "first");
    ASSERT_EQ(sync(a).phase, CloudSyncPhase::synced);
    ASSERT_EQ(sync(b).phase, CloudSyncPhase::synced);

    // b edits object 1 and deletes object 2; a froze edits of both on
    // revision 1 before it heard of revision 2: a revision conflict and a
    // 410, each settled with the service's copy and a conflict copy.
    edit(b, objectID(1), "b's edit");
    remove(b, objectID(2));
    ASSERT_EQ(sync(b).phase, CloudSyncPhase::synced);
    prepare(a, objectID(1), "a's frozen edit of 1");
    prepare(a, objectID(2), "a's frozen edit of 2");

    const CloudSyncReport report = sync(a);
    EXPECT_EQ(report.phase, CloudSyncPhase::conflicts) << describeReport(report);
    // The two settled rows, then the two copies sent as new objects by the
    // local edit stage of the same pass.
    EXPECT_EQ(report.uploaded, 4);
    ASSERT_EQ(report.conflictIDs.size(), 2);
    EXPECT_EQ(payloadOf(a, objectID(1)), "b's edit");
    EXPECT_EQ(payloadOf(a, objectID(2)), "<none>");
    EXPECT_EQ(payloadOf(a, report.conflictIDs[0]), "a's frozen edit of 1");
    EXPECT_EQ(payloadOf(a, report.conflictIDs[1]), "a's frozen edit of 2");
    EXPECT_EQ(revisionOf(objectID(1)), 2);
    EXPECT_EQ(revisionOf(objectID(2)), 2);
}

} // namespace
} // namespace tw

namespace tw {
namespace {

TEST_F(SyncEngineCloud, AnEngineDroppedDuringAPassEndsItStoppedAndLeavesTheReplicaOpen)
{
    VaultScope scope;
    Device& a = vaultOwner(scope);
    sync(a);
    edit(a, objectID(1), "held");
    cloud.stall(QStringLiteral("PUT"), kObjects);
    auto pass = operations.start(a.engine->sync(a.session));
    ASSERT_TRUE(test::waitUntil([&] { return cloud.requestCount(QStringLiteral("PUT"), kObjects) >= 1; }, kLimitMs));
    a.engine.reset();
    ASSERT_TRUE(test::waitUntilDone(pass, kLimitMs));
    ASSERT_TRUE(pass->value) << describe(*pass);
    EXPECT_EQ(pass->value->phase, CloudSyncPhase::paused);
    EXPECT_EQ(pass->value->errorCode, QStringLiteral("stopped"));

    // The replica is its owner's: still open, and a new engine over it
    // sends the edit.
    EXPECT_TRUE(a.lease->isActive());
    EXPECT_EQ(retry(a).attempt, 0);
    cloud.clearKnobs();
    a.engine = std::make_unique<CloudSyncEngine>(a.session, scope, a.keys, a.client, a.replica, a.lease,
                                                 a.clock.function());
    const std::vector<CloudSyncReport> reports = syncUntilSettled(a);
    EXPECT_EQ(reports.back().phase, CloudSyncPhase::synced) << describeReport(reports.back());
    EXPECT_EQ(revisionOf(objectID(1)), 1);
}

} // namespace
} // namespace tw
