#pragma once

// Computers of one account syncing through the fake cloud service (its
// OpenID peer behind it): each device is signed in on a device of its own
// with the program's account service, the real key manager over the real
// vault control client, the real vault object client, a real replica in a
// private folder and one sync engine. Shared by the convergence and crash
// tests and the sync pass benchmark; no gtest assertions inside, every
// failure is thrown as SyncKitFailure with a description that never holds
// key material.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/VaultScope.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/replication/CloudSyncReport.h"
#include "cloud/vault/VaultKeyStore.h"
#include "cloud/vault/VaultPayload.h"
#include "support/FakeCloudFixture.h"

#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw {
class DesktopCloudSession;
class LoopbackDesktopOIDCBrowser;
class SecretStore;
class TarnwickAccountClient;
class TarnwickVaultControlClient;
class URLSessionCloudTransport;
class VaultKeyManager;
class CloudVaultClient;
} // namespace tw

namespace tw::test {

class StubBrowser;

struct SyncKitFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The key store of one installation, in memory.
class MemoryVaultKeyStore final : public VaultKeyStore {
public:
    std::optional<VaultLocalKeys> load(const CloudAccountIdentity&, const QString& deviceID) override;
    void save(const VaultLocalKeys& keys) override;
    void remove(const CloudAccountIdentity&, const QString& deviceID) override;

private:
    std::mutex mutex_;
    std::map<QString, VaultLocalKeys> records_;
};

// What a replica holds of one object, as two replicas are compared: the
// server revision, whether it is deleted, whether an edit is pending, and
// the current payload's canonical JSON (empty for none).
struct ReplicaObjectView {
    std::optional<std::uint64_t> serverRevision;
    bool deleted = false;
    bool pending = false;
    QByteArray payload;
    friend bool operator==(const ReplicaObjectView&, const ReplicaObjectView&) = default;
};
using ReplicaListing = std::map<QString, ReplicaObjectView>; // by cloudObjectKey

std::string describe(const ReplicaListing& listing);
std::string describe(const CloudSyncReport& report);
// The failure a task ended with, readable (no key material).
std::string describeFailure(const std::exception_ptr& failure);

struct SyncDevice {
    SyncDevice();
    ~SyncDevice();
    std::unique_ptr<StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    TarnwickAccountSession session;
    TarnwickAccountClient* account = nullptr;
    std::shared_ptr<TarnwickVaultControlClient> control;
    std::shared_ptr<VaultKeyStore> keyStore;
    std::shared_ptr<VaultKeyManager> keys;
    // The replica's base folder (one directory per scope below it).
    QString replicaBase;
    std::unique_ptr<QTemporaryDir> ownFolder;
    std::shared_ptr<CloudReplicaLease> lease;
    std::shared_ptr<CloudReplicaActor> replica;
    std::shared_ptr<CloudVaultClient> client;
    std::unique_ptr<CloudSyncEngine> engine;
};

// How a device is made.
struct SyncDeviceOptions {
    // The keyring of the account service; an in-memory one when none.
    std::shared_ptr<SecretStore> secrets;
    // The vault key store; an in-memory one when none.
    std::shared_ptr<VaultKeyStore> keyStore;
    // Restore the remembered session instead of signing in.
    bool restore = false;
    // The replica's base folder; a private temporary one when empty.
    QString replicaBase;
    // The installation's public key (the fake's record of the device when
    // empty; a restoring child has no fixture to ask).
    QByteArray installationPublicKey;
};

// The account's devices over one fake cloud service. The fake is either
// the kit's own (start()) or one another process runs (attach()).
class SyncCloud {
public:
    static constexpr int limitMs = 180000;

    SyncCloud();
    ~SyncCloud();
    SyncCloud(const SyncCloud&) = delete;
    SyncCloud& operator=(const SyncCloud&) = delete;

    // Starts the fake with the capabilities answered; the reason it could
    // not, or none.
    std::optional<QString> start();
    // Uses a fake that runs elsewhere: its origin, issuer and the PEM of
    // its test authority (a child process; no fixture to ask).
    void attach(const QString& origin, const QString& issuer, const QByteArray& authorityPem);
    // Uses a fake the caller started (and keeps running).
    void attach(FakeCloudFixture& running);
    FakeCloudFixture& cloud() { return *fake_; }
    bool ownsCloud() const { return owns_; }
    QString origin() const;
    QString issuer() const;
    QByteArray authorityPem() const;

    SyncDevice& install(SyncDeviceOptions options = {});
    // Stops every engine, closes every replica, drops the devices.
    void shutDown();

    // Runs `task` in an event loop that sleeps until it ends (no polling,
    // so a waiting test leaves the machine's cores to the peers).
    template <class T>
    T value(QCoro::Task<T> task)
    {
        auto ended = std::make_shared<Ended<T>>();
        auto loop = std::make_shared<QEventLoop>();
        running_.push_back(collect(std::move(task), ended, loop));
        if (!ended->done) {
            QTimer::singleShot(limitMs, loop.get(), &QEventLoop::quit);
            loop->exec();
        }
        if (!ended->done)
            throw SyncKitFailure("an operation did not end within the limit");
        if (!ended->value) {
            if (ended->error)
                throw SyncKitFailure("failed: CloudError." + ended->error->caseName().toStdString());
            throw SyncKitFailure("failed: " + (ended->other ? describeFailure(ended->other) : ended->failure()));
        }
        return std::move(*ended->value);
    }
    void done(QCoro::Task<void> task) { value(asValue(std::move(task))); }

    VaultScope newScope(const SyncDevice& by) const;
    void create(SyncDevice& by, const VaultScope& scope);
    // `joiner` asks, `member` approves with the code, `joiner` opens.
    void unlock(SyncDevice& joiner, SyncDevice& member, const VaultScope& scope);
    // The device's replica of `scope` and its engine.
    void openSync(SyncDevice& device, const VaultScope& scope);
    void closeSync(SyncDevice& device);

    CloudSyncReport sync(SyncDevice& device);
    // Passes until one reports something other than continuation (at
    // most `limit`); the last report.
    CloudSyncReport syncUntilSettled(SyncDevice& device, int limit = 8);

    template <class Step>
    auto onReplica(SyncDevice& device, Step step)
    {
        if constexpr (std::is_void_v<std::invoke_result_t<Step, SQLiteCloudReplicaStore&>>)
            done(device.replica->run(std::move(step)));
        else
            return value(device.replica->run(std::move(step)));
    }

    // A local edit under the key manager's current root.
    void put(SyncDevice& device, VaultPayload payload);
    void remove(SyncDevice& device, VaultObjectKind kind, const QString& id);
    std::optional<VaultPayload> payload(SyncDevice& device, VaultObjectKind kind, const QString& id);
    CloudReplicaStatus status(SyncDevice& device);
    // Every object of the device's replica.
    ReplicaListing listing(SyncDevice& device);

    // The fake's record of the vault's objects ("cursor", "live", "objects").
    QJsonObject vaultObjects() { return fake_->vaultObjects(); }

private:
    template <class T>
    static QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Ended<T>> ended,
                                     std::shared_ptr<QEventLoop> loop)
    {
        co_await collectOutcome(std::move(task), ended);
        loop->quit();
    }

    FakeCloudFixture cloud_;
    FakeCloudFixture* fake_ = &cloud_;
    bool owns_ = false;
    QString origin_;
    QString issuer_;
    QByteArray authorityPem_;
    std::shared_ptr<URLSessionCloudTransport> transport_;
    std::vector<std::unique_ptr<SyncDevice>> devices_;
    std::vector<QCoro::Task<void>> running_;
};

// Payloads of the tests.
QString syncObjectID(int n);
VaultPayload taskReceipt(const QString& id, const std::string& summary);
VaultPayload conversation(const QString& id, const std::string& title, const std::string& firstMessage);
std::string summaryOf(const std::optional<VaultPayload>& payload);

} // namespace tw::test
