#pragma once

// What the key manager's tests run against:
// - MemoryKeyStore: the key store in memory, thread-safe (the manager calls
//   it from a worker), with failures to switch on and a gate that holds
//   saves on the worker until released;
// - FakeVault: the control service's side of one account vault, kept in
//   memory: its control state, plans and key packages, changed only by the
//   requests the devices make (or by a test playing another party), and
//   checking what it is sent with the vault's own code (approvals, plans,
//   completion signatures);
// - FakeControl: one device's control client over a FakeVault, counting its
//   calls, able to hold one call until the test releases it, and to run a
//   hook before each answer (to fail it or to change the vault meanwhile).

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudCrypto.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultControlServing.h"
#include "cloud/vault/VaultEpochCompletion.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/vault/VaultKeyStore.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Async.h"
#include "foundation/Completion.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw::test::keymanager {

inline constexpr std::int64_t startClock = 1'700'000'000;

QString accountID();
VaultScope vaultScope(const QString& vaultID = QStringLiteral("0a0b0c0d-1111-4222-8333-444455556666"));
TarnwickAccountSession sessionOf(const QString& deviceID);

class MemoryKeyStore final : public VaultKeyStore {
public:
    std::optional<VaultLocalKeys> load(const CloudAccountIdentity& identity, const QString& deviceID) override;
    void save(const VaultLocalKeys& keys) override;
    void remove(const CloudAccountIdentity& identity, const QString& deviceID) override;

    // A copy of what is stored for the device (any identity of the account).
    std::optional<VaultLocalKeys> stored(const QString& deviceID) const;
    void put(VaultLocalKeys keys);
    int saves() const { return saves_; }

    std::atomic<bool> failLoads{false};
    std::atomic<bool> failSaves{false};
    std::atomic<bool> failRemoves{false};

    // Saves wait on the worker until releaseSaves(); heldSaves() counts the
    // ones waiting.
    void holdSaves();
    void releaseSaves();
    int heldSaves() const { return held_; }

private:
    static std::string keyOf(const QString& deviceID);
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    std::atomic<int> held_{0};
    std::atomic<int> saves_{0};
    std::map<std::string, VaultLocalKeys> records_;
};

struct FakeVault {
    std::function<std::int64_t()> clock;
    std::optional<VaultControlState> state;
    std::vector<VaultEpochPlan> plans;
    // deviceID -> the approval addressed to it.
    std::map<QString, VaultApproval> keyPackages;
    // What the devices sent, last one kept.
    std::optional<VaultCreateStatement> lastCreate;
    std::optional<VaultEpochCompletion> lastCompletion;
    std::optional<VaultEpochPlan> lastPlan;
    // The membership log as the service keeps it.
    std::vector<VaultMemberRecord> records;
    // The exchange of each committed request, by request ID.
    std::map<QString, VaultUnlockExchange> exchanges;
    // Takes entries that continue the log (409 otherwise) and tells the
    // state where the log stands.
    void keep(const std::vector<VaultMemberRecord>& appended);
    void markLog();
    // A hostile service: a plan is committed even when its move's entry no
    // longer continues the log (the entry is dropped).
    bool commitsOverTheLog = false;

    // The service's own changes, as another party would cause them.
    void revoke(const QString& deviceID);
    // A revocation's consequence: a rotation away from the current epoch.
    void requireRotation();
    VaultControlMember* member(const QString& deviceID);
};

class FakeControl final : public DesktopVaultControlServing, public VaultEpochCompleting {
public:
    FakeControl(std::shared_ptr<FakeVault> vault, QString deviceID, QByteArray installationKey);

    QCoro::Task<std::optional<VaultControlState>> currentState(std::stop_token stop) override;
    QCoro::Task<std::optional<VaultControlState>> state(VaultScope scope, std::stop_token stop) override;
    QCoro::Task<VaultControlState> createVault(VaultCreateStatement statement, std::stop_token stop) override;
    QCoro::Task<void> publishDeviceKey(VaultScope scope, QByteArray publicKey, std::stop_token stop) override;
    QCoro::Task<VaultUnlockRequest> requestUnlock(VaultScope scope, QByteArray wrappingPublicKey,
                                                  QByteArray commitment, std::stop_token stop) override;
    QCoro::Task<VaultUnlockExchange> unlockExchange(VaultScope scope, QString requestID,
                                                    std::stop_token stop) override;
    QCoro::Task<VaultUnlockExchange> openUnlockRequest(VaultScope scope, QString requestID, QByteArray trustedValue,
                                                       std::stop_token stop) override;
    QCoro::Task<VaultUnlockExchange> revealUnlockValue(VaultScope scope, QString requestID, QByteArray newcomerValue,
                                                       std::stop_token stop) override;
    QCoro::Task<VaultControlState> approveUnlockRequest(VaultApproval approval, std::uint64_t expectedVersion,
                                                        std::stop_token stop) override;
    QCoro::Task<VaultControlState> recoverMember(VaultRecoveryStatement statement, std::stop_token stop) override;
    QCoro::Task<VaultControlState> proposeEpoch(VaultEpochPlan plan, std::optional<VaultMemberRecord> record,
                                                std::stop_token stop) override;
    QCoro::Task<std::vector<VaultMemberRecord>> memberRecords(VaultScope scope, std::uint64_t from,
                                                              std::stop_token stop) override;
    QCoro::Task<VaultControlState> appendMemberRecords(VaultScope scope, QList<VaultMemberRecord> records,
                                                       std::stop_token stop) override;
    QCoro::Task<std::vector<VaultEpochPlan>> epochs(VaultScope scope, std::int64_t afterEpoch,
                                                    std::stop_token stop) override;
    QCoro::Task<std::vector<VaultUnlockRequest>> unlockRequests(VaultScope scope, std::stop_token stop) override;
    QCoro::Task<VaultApproval> keyPackage(VaultScope scope, std::stop_token stop) override;
    QCoro::Task<VaultControlState> completeEpoch(VaultEpochCompletion completion, bool allowsReauthentication,
                                                 std::stop_token stop) override;

    int calls(const std::string& name) const;
    int totalCalls() const;

    // Runs before each call is answered (after a hold); may throw the
    // call's failure or change the vault.
    std::function<void(const std::string& call)> before;
    // Runs after a call changed the vault, before its answer goes back; may
    // throw (an answer lost on the way).
    std::function<void(const std::string& call)> after;
    // Changes the unlock request the service hands out.
    std::function<void(VaultUnlockRequest&)> shapeRequest;
    // Changes the exchange this device is shown (of the request ID given).
    std::function<void(const QString& requestID, VaultUnlockExchange&)> shapeExchange;
    // Changes the state answers of "state" and "currentState".
    std::function<void(VaultControlState&)> shapeState;
    // Changes the log's entries this device is handed.
    std::function<void(std::vector<VaultMemberRecord>&)> shapeRecords;
    // What unlockRequests() lists (none by default).
    std::vector<VaultUnlockRequest> listedRequests;

    // The next call of `name` waits until release(); `held()` tells whether
    // it is waiting now.
    void hold(const std::string& name);
    void release();
    bool held() const { return waiting_; }

private:
    // Keeps one side's value of a request's exchange and answers it shaped.
    VaultUnlockExchange keepValue(const QString& requestID, std::optional<QByteArray> VaultUnlockExchange::*value,
                                  const QByteArray& given);
    QCoro::Task<void> enter(const std::string& name);
    void leave(const std::string& name);

    std::shared_ptr<FakeVault> vault_;
    QString deviceID_;
    QByteArray installationKey_;
    std::map<std::string, int> calls_;
    std::string holdName_;
    std::shared_ptr<Completion<>> gate_;
    bool waiting_ = false;
};

// One device of the account: its session, installation key, key store,
// control client and key manager.
struct Device {
    TarnwickAccountSession session;
    QByteArray installationKey;
    // Its installation's signing key (installationKey is its public half).
    std::shared_ptr<Ed25519PrivateKey> installation;
    std::shared_ptr<MemoryKeyStore> store;
    std::shared_ptr<FakeControl> control;
    std::unique_ptr<VaultKeyManager> manager;

    VaultKeyManager& keys() { return *manager; }
    VaultInstallationSigner signer() const;
    VaultMemberRecord::Signer recordSigner() const { return {session.deviceID, installationKey, signer()}; }
    // A new manager over the same store (a restart of the program).
    void restart(const VaultKeyManager::Clock& clock);
};

Device makeDevice(const std::shared_ptr<FakeVault>& vault, const QString& deviceID,
                  const VaultKeyManager::Clock& clock);

// The outcome of a task as the case of the VaultKeyError it threw; none on
// success. Any other failure fails the calling test.

template <class T>
std::optional<VaultKeyError::Case> keyErrorOf(QCoro::Task<T>&& task)
{
    try {
        tw::waitFor(std::move(task));
        return std::nullopt;
    } catch (const VaultKeyError& error) {
        return error.value();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a key error: " << error.what();
        return std::nullopt;
    }
}

// Creates the vault on `device` and commits it (kit shown, then confirmed).
void createVault(Device& device);
// The user's steps that settle a committed request's code: `member` opens
// it, `joiner` sees that value and reveals its own, `member` takes it.
// Answers the code both then show (the test fails when they do not).
QString exchangeValues(Device& member, Device& joiner, const VaultUnlockRequest& request);
// Lets `joiner` in through `member`'s approval.
void unlockThrough(Device& joiner, Device& member);
// Prepares and finishes a rotation on `device` that leaves out `excluding`
// (each must be revoked), then completes the epoch at cursor 1.
void rotate(Device& device, std::set<QString> excluding = {});

// The devices a plan seals its root key to.
std::set<QString> recipientsOf(const VaultEpochPlan& plan);

// A package for `request` whose signature is right but whose root key was
// sealed to another wrapping key.
VaultApproval packageSealedElsewhere(const VaultUnlockRequest& request, const VaultRootKey& root);

// A vault service with a clock the test turns, and the devices on it.
class KeyManagerTest : public ::testing::Test {
protected:
    std::int64_t now = startClock;
    VaultKeyManager::Clock clock = [this] { return now; };
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();

    KeyManagerTest() { vault->clock = clock; }
    Device device(const QString& deviceID) { return makeDevice(vault, deviceID, clock); }
};

} // namespace tw::test::keymanager
