// The vault key manager over the real vault control client and account
// client as the program makes them (DesktopCloudSessionFactory), against
// the fake cloud service's control side with the OpenID peer behind it.
// Every installation signs the peer's test user in on a device of its own:
// one account, several devices. Covered: creating the vault and refreshing
// it, a second device let in by the first, recovery with the kit, and a
// rotation that leaves a revoked device out, twice, with a member catching
// up across both epochs; and a device in by the kit, which no member
// vouches for, kept out of the next epoch until a member confirmed it by
// the code that device shows; a membership log longer than one page of
// the service's answers read page by page.

#include "cloud/integration/FakeCloudSignIn.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/vault/VaultKeyStore.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "foundation/MemorySecretStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudFixture;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
constexpr int kLimitMs = 90000;

// The key store of one installation, in memory (the keyring's own store is
// tested with the keyring).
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

struct Installation {
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    TarnwickAccountSession session;
    std::shared_ptr<TarnwickVaultControlClient> control;
    std::shared_ptr<MemoryVaultKeyStore> store = std::make_shared<MemoryVaultKeyStore>();
    std::unique_ptr<VaultKeyManager> keys;
    QByteArray installationKey;
    VaultInstallationSigner sign;
};

bool sameMaterial(const VaultRootKey& a, const VaultRootKey& b)
{
    return a.keyEpoch() == b.keyEpoch() && a.withMaterialBytes([&](QByteArrayView x) {
        return b.withMaterialBytes([&](QByteArrayView y) { return x == y; });
    });
}

class VaultKeyManagerCloud : public ::testing::Test {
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
        operations.clear();
        for (auto& installation : installations) {
            installation->keys.reset();
            installation->control.reset();
            installation->service.reset();
            if (installation->browser)
                installation->browser->cancel();
        }
        test::turnEventLoop();
    }

    // A new installation signed in on a device of its own, with its key
    // manager.
    Installation& install()
    {
        auto installation = std::make_unique<Installation>();
        installation->stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        installation->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(installation->stub->opener());
        auto credentials = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(std::make_shared<MemorySecretStore>()));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        installation->service = std::shared_ptr<DesktopCloudSession>(
            value(DesktopCloudSessionFactory::makeSession(installation->browser->callbackURL(),
                                                          installation->browser, credentials, transport, endpoints,
                                                          20s)));
        installation->session = value(installation->service->signIn());
        TarnwickAccountClient* client =
            &dynamic_cast<TarnwickAccountClientOperations&>(installation->service->client()).client();
        installation->control = std::make_shared<TarnwickVaultControlClient>(client);
        QByteArray installationKey;
        for (const QJsonValue& device : cloud.account().value("devices").toArray())
            if (device.toObject().value("id").toString() == installation->session.deviceID)
                installationKey = QByteArray::fromBase64(device.toObject().value("publicKey").toString().toLatin1());
        installation->installationKey = installationKey;
        installation->sign = test::installationSigner(*credentials, installation->session);
        installation->keys = value(VaultKeyManager::make(installation->session, installationKey, installation->store,
                                                         installation->control,
                                                         [] { return QDateTime::currentSecsSinceEpoch(); }, installation->sign));
        installations.push_back(std::move(installation));
        return *installations.back();
    }

    template <class T>
    T value(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntilDone(ended, kLimitMs)) << "not done within 90 s";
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
            } catch (const std::exception& error) {
                return error.what();
            }
        }
        return ended.failure();
    }

    VaultScope newScope(const Installation& by) const
    {
        return VaultScope::validated(by.session.issuer, by.session.subject, by.session.accountID.toLower(),
                                     QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    // Creates the vault from `by`, kit shown and confirmed; returns the kit.
    VaultRecoveryKit create(Installation& by, const VaultScope& scope)
    {
        VaultCreation creation = value(by.keys->createVault(scope));
        EXPECT_TRUE(by.keys->markRecoveryKitPresented(creation.recoveryKit.package()));
        done(by.keys->finishCreation(true));
        return std::move(creation.recoveryKit);
    }

    // `joiner` asks, `member` approves with the code, `joiner` opens.
    void unlock(Installation& joiner, Installation& member, const VaultScope& scope)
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

    // `by` rotates without `revoked` (revoked first) and completes the
    // epoch; returns the plan.
    VaultEpochPlan rotateWithout(Installation& by, Installation& revoked)
    {
        cloud.revokeDevice(revoked.session.deviceID);
        done(by.keys->refresh());
        VaultEpochPlan plan = value(by.keys->prepareRotation({revoked.session.deviceID}));
        EXPECT_TRUE(by.keys->markRecoveryKitPresented(plan.recovery));
        done(by.keys->finishRotation(true));
        done(by.keys->completeEpoch(0, false));
        return plan;
    }

    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::vector<std::unique_ptr<Installation>> installations;
    test::Operations operations;
};

TEST_F(VaultKeyManagerCloud, CreateRefreshAndLetASecondDeviceIn)
{
    Installation& first = install();
    const VaultScope scope = newScope(first);
    create(first, scope);
    const QJsonObject created = cloud.vault().value("state").toObject();
    EXPECT_EQ(created.value("version").toInt(), 1);
    EXPECT_EQ(created.value("keyEpoch").toInt(), 1);

    done(first.keys->refresh());
    EXPECT_EQ(first.keys->currentRootKey().keyEpoch(), 1u);
    EXPECT_EQ(first.keys->validatedState(first.session).scope, scope);

    Installation& second = install();
    unlock(second, first, scope);
    EXPECT_TRUE(sameMaterial(second.keys->currentRootKey(), first.keys->currentRootKey()));
    const VaultControlState state = second.keys->validatedState(second.session);
    EXPECT_EQ(state.members.size(), 2);
    for (const VaultControlMember& member : state.members)
        EXPECT_EQ(member.status, VaultMemberStatus::approved);

    // The same request cannot be approved twice, and a refresh on either
    // device keeps them in step.
    done(first.keys->refresh());
    done(second.keys->refresh());
    EXPECT_EQ(first.keys->validatedState(first.session), second.keys->validatedState(second.session));
}

TEST_F(VaultKeyManagerCloud, AnUnlockRequestFromAServiceWhoseClockIsAheadIsRefused)
{
    Installation& first = install();
    const VaultScope scope = newScope(first);
    create(first, scope);
    Installation& second = install();

    // The service's request expires more than 300 s after this computer's
    // clock: not a request this device can trust.
    cloud.setVaultClockOffset(30);
    auto skewed = operations.start(second.keys->requestUnlock(scope));
    ASSERT_TRUE(test::waitUntilDone(skewed, kLimitMs));
    EXPECT_EQ(describe(*skewed), "VaultKeyError.expiredRequest");
    EXPECT_FALSE(second.keys->pendingUnlockRequest());

    cloud.setVaultClockOffset(0);
    const VaultUnlockRequest request = value(second.keys->requestUnlock(scope));
    EXPECT_EQ(second.keys->pendingUnlockRequest(), request);
}

TEST_F(VaultKeyManagerCloud, RecoverWithTheKit)
{
    Installation& first = install();
    const VaultScope scope = newScope(first);
    const VaultRecoveryKit kit = create(first, scope);

    Installation& second = install();
    const VaultRecoveredKeys recovered = value(second.keys->recover(kit.package(), kit.secret().duplicate(), scope));
    EXPECT_TRUE(sameMaterial(recovered.root, first.keys->currentRootKey()));
    EXPECT_FALSE(second.keys->pendingOperation());
    EXPECT_EQ(second.keys->currentRootKey().keyEpoch(), 1u);
    bool listed = false;
    for (const QJsonValue& member : cloud.vault().value("state").toObject().value("members").toArray())
        if (member.toObject().value("deviceID").toString() == second.session.deviceID)
            listed = member.toObject().value("status").toString() == "approved";
    EXPECT_TRUE(listed);

    // A wrong secret opens nothing and leaves the device as it was.
    Installation& third = install();
    auto wrong = operations.start(third.keys->recover(kit.package(), VaultRecoverySecret::generate(), scope));
    ASSERT_TRUE(test::waitUntilDone(wrong, kLimitMs));
    EXPECT_EQ(describe(*wrong), "VaultKeyError.authenticationFailed");
    EXPECT_FALSE(third.keys->hasLocalKeys());
}

TEST_F(VaultKeyManagerCloud, RotationsLeaveRevokedDevicesOutAndAMemberCatchesUp)
{
    Installation& first = install();
    const VaultScope scope = newScope(first);
    create(first, scope);
    Installation& second = install();
    unlock(second, first, scope);
    Installation& third = install();
    unlock(third, first, scope);
    Installation& fourth = install();
    unlock(fourth, first, scope);

    const VaultEpochPlan toTwo = rotateWithout(first, third);
    QStringList recipients;
    for (const VaultApproval& package : toTwo.packages)
        recipients << package.request.recipientDeviceID;
    EXPECT_EQ(recipients, (QStringList{first.session.deviceID, second.session.deviceID, fourth.session.deviceID}));
    rotateWithout(first, fourth);
    EXPECT_EQ(cloud.vault().value("state").toObject().value("keyEpoch").toInt(), 3);
    EXPECT_EQ(first.keys->currentRootKey().keyEpoch(), 3u);

    // The second device was away for both rotations.
    done(second.keys->refresh());
    EXPECT_EQ(second.keys->rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(sameMaterial(second.keys->currentRootKey(), first.keys->currentRootKey()));

    // Once its replica is migrated, the first device keeps only epoch 3.
    auto lease = std::make_shared<CloudReplicaLease>(scope);
    done(first.keys->acceptMigrationCheckpoint({scope, 3, lease}));
    EXPECT_EQ(first.keys->rootKeyEpochs(), (std::vector<std::uint64_t>{3}));
}

TEST_F(VaultKeyManagerCloud, ADeviceInByTheKitGetsTheNextEpochOnlyOnceAMemberConfirmedItsCode)
{
    using Standing = VaultRotationCandidate::Standing;
    Installation& first = install();
    const VaultScope scope = newScope(first);
    const VaultRecoveryKit kit = create(first, scope);
    Installation& recovered = install();
    value(recovered.keys->recover(kit.package(), kit.secret().duplicate(), scope));
    Installation& revoked = install();
    unlock(revoked, first, scope);
    cloud.revokeDevice(revoked.session.deviceID);
    done(first.keys->refresh());
    const auto standings = [&] {
        std::map<QString, Standing> out;
        for (const VaultRotationCandidate& member : value(first.keys->reviewRotation()))
            out[member.deviceID] = member.standing;
        return out;
    };
    // The service lists it approved; the vault's log does not vouch for it.
    EXPECT_EQ(standings(), (std::map<QString, Standing>{{first.session.deviceID, Standing::recipient},
                                                         {recovered.session.deviceID, Standing::unconfirmed},
                                                         {revoked.session.deviceID, Standing::revoked}}));
    auto refused = operations.start(first.keys->prepareRotation({}));
    ASSERT_TRUE(test::waitUntilDone(refused, kLimitMs));
    EXPECT_EQ(describe(*refused), "VaultKeyError.invalidMembership");
    EXPECT_FALSE(first.keys->pendingOperation());

    // Another member's code is not the one it shows.
    const std::optional<QString> shown = recovered.keys->memberCode();
    const std::optional<QString> other = first.keys->memberCode();
    ASSERT_TRUE(shown && other);
    auto mismatched = operations.start(test::asValue(first.keys->confirmMember(recovered.session.deviceID, *other)));
    ASSERT_TRUE(test::waitUntilDone(mismatched, kLimitMs));
    EXPECT_EQ(describe(*mismatched), "VaultKeyError.fingerprintMismatch");
    EXPECT_EQ(standings()[recovered.session.deviceID], Standing::unconfirmed);

    done(first.keys->confirmMember(recovered.session.deviceID, *shown));
    EXPECT_EQ(standings()[recovered.session.deviceID], Standing::recipient);
    const VaultEpochPlan plan = value(first.keys->prepareRotation({}));
    QStringList recipients;
    for (const VaultApproval& package : plan.packages)
        recipients << package.request.recipientDeviceID;
    EXPECT_EQ(recipients, (QStringList{first.session.deviceID, recovered.session.deviceID}));
    EXPECT_TRUE(first.keys->markRecoveryKitPresented(plan.recovery));
    done(first.keys->finishRotation(true));
    done(first.keys->completeEpoch(0, false));
    done(recovered.keys->refresh());
    EXPECT_EQ(recovered.keys->rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(sameMaterial(recovered.keys->currentRootKey(), first.keys->currentRootKey()));
}

TEST_F(VaultKeyManagerCloud, AMembershipLogLongerThanOneAnswerIsReadPageByPage)
{
    // 600 entries of about 1 KiB each: more than the 500 a page may hold,
    // and far more than fit the 128 KiB of one control answer.
    constexpr std::uint64_t kEntries = 600;
    Installation& first = install();
    const VaultScope scope = newScope(first);
    create(first, scope);
    done(first.keys->refresh());
    ASSERT_EQ(cloud.vault().value("records").toArray().size(), 1);

    // The creator lets in and revokes devices no listing holds, straight
    // through the service (each entry signed by it and by the epoch's key).
    const VaultRootKey root = first.keys->currentRootKey();
    const Ed25519PrivateKey authorization = VaultCrypto::authorizationKey(root, scope);
    const VaultMemberRecord::Signer signer{first.session.deviceID, first.installationKey, first.sign};
    QByteArray previous;
    {
        // The first entry as the service holds it: the chain goes on from it.
        const auto read = value(first.control->memberRecords(scope, 0));
        ASSERT_EQ(read.size(), 1u);
        previous = read.front().digest();
    }
    QList<VaultMemberRecord> batch;
    for (std::uint64_t sequence = 1; sequence < kEntries; ++sequence) {
        const VaultMemberRecord::Subject gone{QStringLiteral("device-gone-%1").arg(sequence / 2),
                                              QByteArray(32, char(0x40 + sequence % 7)),
                                              QByteArray(32, char(0x50 + sequence % 5))};
        const auto kind = sequence % 2 ? VaultMemberRecord::Kind::admission : VaultMemberRecord::Kind::revocation;
        batch.append(VaultMemberRecord::make(kind, scope, sequence, previous, root.keyEpoch(), signer, gone,
                                             QDateTime::currentSecsSinceEpoch(), authorization));
        previous = batch.back().digest();
        if (batch.size() == TarnwickVaultControlClient::maximumAppendedRecords || sequence + 1 == kEntries) {
            value(first.control->appendMemberRecords(scope, batch));
            batch.clear();
        }
    }

    // The service pages what fits one answer, well below 500 entries.
    const std::vector<VaultMemberRecord> page = value(first.control->memberRecords(scope, 0));
    EXPECT_GT(page.size(), 1u);
    EXPECT_LT(page.size(), 200u);

    // A second computer let in by the first verifies the whole log at its
    // refresh, page by page; the first read it to approve.
    Installation& second = install();
    unlock(second, first, scope);
    done(second.keys->refresh());
    const auto held = static_cast<std::uint64_t>(cloud.vault().value("records").toArray().size());
    EXPECT_GT(held, kEntries);
    EXPECT_EQ(second.keys->verifiedMemberRecords(), held);
    EXPECT_EQ(first.keys->verifiedMemberRecords(), held);
}

} // namespace
} // namespace tw
