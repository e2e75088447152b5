// Regaining membership with the recovery kit, and finishing a recovery
// whose submission did not complete.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberStatus.h"

#include <gtest/gtest.h>

namespace tw::test::keymanager {
namespace {

// The vault created on device-a, with the kit its creation made.
struct CreatedVault {
    Device creator;
    VaultRecoveryKit kit;
};

// Runs the creation in the order it needs: createVault() leaves a creation pending, handing the
// kit's own package back marks the kit as shown, and finishCreation(true) confirms that it was
// saved. The kit is moved out last and goes to the caller with the creating device, so a test can
// recover with the kit and still rotate from the creator.
CreatedVault createWithKit(KeyManagerTest&, const std::function<Device(const QString&)>& make)
{
    Device a = make("device-a");
    VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
    EXPECT_TRUE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
    tw::waitFor(a.keys().finishCreation(true));
    return {std::move(a), std::move(creation.recoveryKit)};
}

class RecoveryTest : public KeyManagerTest {
protected:
    CreatedVault created()
    {
        return createWithKit(*this, [this](const QString& id) { return device(id); });
    }
};

TEST_F(RecoveryTest, AKitLetsADeviceWithoutKeysBackIn)
{
    CreatedVault vaultWithKit = created();
    Device b = device("device-b");
    // The secret is duplicated for each call, so the kit keeps its own and can be used again.
    // Device-b made no unlock request and nobody approved it: the package and the secret are all
    // it brings.
    const VaultRecoveredKeys recovered = tw::waitFor(
        b.keys().recover(vaultWithKit.kit.package(), vaultWithKit.kit.secret().duplicate(), vaultScope()));
    EXPECT_EQ(recovered.root.keyEpoch(), 1u);

    // Read from the store and not from the manager, to show that the recovered root outlives a
    // restart.
    const std::optional<VaultLocalKeys> keys = b.store->stored("device-b");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->roots.size(), 1u);
    EXPECT_EQ(keys->highestEpoch, vault->state->keyEpoch);
    EXPECT_FALSE(keys->pending);
    EXPECT_EQ(vault->member("device-b")->status, VaultMemberStatus::approved);
    EXPECT_EQ(b.keys().validatedState(b.session), *vault->state);
    EXPECT_EQ(b.keys().currentRootKey().keyEpoch(), 1u);
}

TEST_F(RecoveryTest, APendingUnlockIsReplacedByTheRecovery)
{
    CreatedVault vaultWithKit = created();
    Device b = device("device-b");
    tw::waitFor(b.keys().requestUnlock(vaultScope()));
    ASSERT_TRUE(b.keys().pendingUnlockRequest());
    // A pending unlock gives way to the recovery, whereas a pending creation blocks it with
    // operationInProgress, as RecoveryRefusals checks.
    tw::waitFor(b.keys().recover(vaultWithKit.kit.package(), vaultWithKit.kit.secret().duplicate(), vaultScope()));
    EXPECT_FALSE(b.keys().pendingOperation());
    EXPECT_FALSE(b.store->stored("device-b")->pending);
}

TEST_F(RecoveryTest, RecoveryRefusals)
{
    CreatedVault vaultWithKit = created();
    const VaultRecoveryPackage& package = vaultWithKit.kit.package();

    VaultRecoveryPackage newerVersion = package;
    // Only the version differs and the right secret goes with it, so the refusal has to come from
    // comparing the package with the service's state.
    newerVersion.version = 2;
    VaultRecoveryPackage damaged = package;
    // Flips a single bit and keeps the length, so the package still looks well formed and fails
    // only when it is opened.
    damaged.ciphertext[3] = char(damaged.ciphertext[3] ^ 0x20);

    const struct {
        const char* name;
        VaultRecoveryPackage package;
        bool wrongSecret;
        VaultKeyError::Case outcome;
    } cases[] = {
        {"a wrong secret", package, true, VaultKeyError::Case::authenticationFailed},
        {"a package another version than the service's", newerVersion, false,
         VaultKeyError::Case::checkpointRejected},
        {"a damaged package", damaged, false, VaultKeyError::Case::authenticationFailed},
    };
    for (const auto& c : cases) {
        // The device ID comes from the length of the case's name: 14, 44 and 17 characters give
        // device-14, device-44 and device-17. A new case needs a name of another length, or it
        // shares a device ID with an earlier one.
        Device b = device(QStringLiteral("device-%1").arg(QString::fromLatin1(c.name).size()));
        const VaultRecoverySecret secret =
            c.wrongSecret ? VaultRecoverySecret::generate() : vaultWithKit.kit.secret().duplicate();
        EXPECT_EQ(keyErrorOf(b.keys().recover(c.package, secret.duplicate(), vaultScope())), c.outcome) << c.name;
        EXPECT_EQ(b.control->totalCalls(), 1) << c.name << ": one state read, nothing else sent";
        EXPECT_FALSE(b.store->stored(b.session.deviceID)) << c.name << ": nothing stored";
    }

    // A device whose keys pin another anchor.
    Device other = device("device-c");
    // These keys hold a root of their own for epoch 1, the epoch the vault is at too. The epochs
    // therefore agree and only the pinned anchor, derived from that other root, differs from the
    // vault's.
    VaultLocalKeys pinned = VaultLocalKeys::fresh(vaultScope(), "device-c");
    pinned.roots.emplace_back(1);
    pinned.highestEpoch = 1;
    pinned.pinnedAnchor = VaultCrypto::authorizationPublicKey(pinned.roots.front(), vaultScope());
    other.store->put(std::move(pinned));
    // The keys were put into the store behind the manager's back; the restart makes it start from
    // them.
    other.restart(clock);
    EXPECT_EQ(keyErrorOf(other.keys().recover(package, vaultWithKit.kit.secret().duplicate(), vaultScope())),
              VaultKeyError::Case::checkpointRejected);

    // A device with a pending creation.
    vault->state.reset();
    Device creator = device("device-d");
    // Without a finishCreation() after it, the creation stays pending on this device.
    tw::waitFor(creator.keys().createVault(vaultScope()));
    EXPECT_EQ(keyErrorOf(creator.keys().recover(package, vaultWithKit.kit.secret().duplicate(), vaultScope())),
              VaultKeyError::Case::operationInProgress);
    // The pending creation alone decides the refusal: the service's state is not read, neither by
    // createVault() nor by recover().
    EXPECT_EQ(creator.control->calls("state"), 0);
}

TEST_F(RecoveryTest, AKitFromBeforeTheLastRotationIsRefusedBeforeTheSecretIsUsed)
{
    CreatedVault vaultWithKit = created();
    vault->requireRotation();
    tw::waitFor(vaultWithKit.creator.keys().refresh());
    // Moves the vault from epoch 1 to 2, while the kit from the creation still belongs to epoch 1.
    rotate(vaultWithKit.creator);
    ASSERT_EQ(vault->state->keyEpoch, 2u);

    Device b = device("device-b");
    // Had the secret been tried first, the outcome would be authenticationFailed, as for the wrong
    // secret in RecoveryRefusals.
    EXPECT_EQ(keyErrorOf(b.keys().recover(vaultWithKit.kit.package(), VaultRecoverySecret::generate(), vaultScope())),
              VaultKeyError::Case::checkpointRejected)
        << "refused on the epoch, not on the (wrong) secret";
}

TEST_F(RecoveryTest, ARecoveryWhoseAnswerWasLostIsFinishedWithoutSendingAgain)
{
    CreatedVault vaultWithKit = created();
    Device b = device("device-b");
    // The hook throws once the service has handled the call, so device-b is a member again but
    // learns only of a network failure.
    b.control->after = [](const std::string& call) {
        if (call == "recoverMember")
            throw CloudError::networkUnavailable();
    };
    EXPECT_THROW(tw::waitFor(b.keys().recover(vaultWithKit.kit.package(), vaultWithKit.kit.secret().duplicate(),
                                              vaultScope())),
                 CloudError);
    EXPECT_EQ(b.keys().pendingOperation(), VaultPendingOperation::Case::recovery);
    b.control->after = nullptr;

    // After a restart, too: the pending recovery is stored.
    b.restart(clock);
    const VaultRecoveredKeys recovered = tw::waitFor(b.keys().resumeRecovery());
    EXPECT_EQ(recovered.root.keyEpoch(), 1u);
    // The count covers both recover() and resumeRecovery(): the one submission is the call whose
    // answer was lost.
    EXPECT_EQ(b.control->calls("recoverMember"), 1);
    EXPECT_FALSE(b.store->stored("device-b")->pending);
    EXPECT_EQ(b.keys().validatedState(b.session), *vault->state);
}

TEST_F(RecoveryTest, AnUnsentRecoveryIsSentAgainUntilItsRequestExpires)
{
    const struct {
        // Seconds between the failed submission and the resume. The request lives for 300 s and
        // the end is exclusive: at 299 it is sent again, at 300 it has expired.
        std::int64_t wait;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {{299, std::nullopt}, {300, VaultKeyError::Case::expiredRequest}};
    for (const auto& c : cases) {
        // Each round needs an empty vault and the start time again, because the round before
        // created a vault, used the same device IDs and moved the clock on.
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        now = startClock;
        CreatedVault vaultWithKit = created();
        Device b = device("device-b");
        // Here the hook throws before the service handles the call, so no recovery has happened
        // there yet.
        b.control->before = [](const std::string& call) {
            if (call == "recoverMember")
                throw CloudError::networkUnavailable();
        };
        EXPECT_THROW(tw::waitFor(b.keys().recover(vaultWithKit.kit.package(), vaultWithKit.kit.secret().duplicate(),
                                                  vaultScope())),
                     CloudError);
        b.control->before = nullptr;
        now += c.wait;
        EXPECT_EQ(keyErrorOf(b.keys().resumeRecovery()), c.outcome) << c.wait;
        // The failed attempt counts as a call as well: 2 means that the resume sent the request
        // again, 1 that it stopped at the expiry.
        EXPECT_EQ(b.control->calls("recoverMember"), c.outcome ? 1 : 2) << c.wait;
        // An expired recovery stays pending; only a finished one is cleared.
        EXPECT_EQ(b.keys().pendingOperation().has_value(), c.outcome.has_value()) << c.wait;
    }

    Device c = device("device-c");
    EXPECT_EQ(keyErrorOf(c.keys().resumeRecovery()), VaultKeyError::Case::locked) << "no pending recovery";
}

} // namespace
} // namespace tw::test::keymanager

namespace tw::test::keymanager {
namespace {

// A recovery file made while the log held entries names its head; the
// computer that recovers with it pins that head. The service's move is how
// it shows that computer the log.
struct RecoveringView {
    const char* name;
    // Whether the file names the head (a file made before does not).
    bool namesHead;
    // The service shows the recovering computer no log at all, as in a
    // vault older than its log.
    bool stripsTheLog;
    // How the first refresh after the recovery ends. The recovery itself succeeds in each of the
    // views.
    std::optional<VaultKeyError::Case> refresh;
};

class RecoveryHeadTest : public KeyManagerTest, public ::testing::WithParamInterface<RecoveringView> {};

TEST_P(RecoveryHeadTest, PinsTheHeadItsFileNames)
{
    Device a = device("device-a");
    Device b = device("device-b");
    Device d = device("device-d");
    createVault(a);
    unlockThrough(b, a);
    tw::waitFor(a.keys().refresh());
    // Prepared only after device-b was let in and a has refreshed, so the log holds entries when
    // this kit is made and the kit has a head to name.
    tw::waitFor(a.keys().prepareRotation({}));
    std::optional<VaultRecoveryKit> kit = a.keys().pendingRecoveryKit();
    ASSERT_TRUE(kit && kit->logHead());
    // Compared before the rotation is finished, while the log is still as it was when the kit was
    // made. The head is the number of entries together with the digest of the last one.
    EXPECT_EQ(kit->logHead()->count, vault->records.size());
    EXPECT_EQ(kit->logHead()->head, vault->records.back().digest());
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(kit->package()));
    tw::waitFor(a.keys().finishRotation(true));

    if (GetParam().stripsTheLog) {
        // Only d's view is changed; the vault and its log stay whole. State and pages are emptied
        // together so that they agree with each other, and the missing log can be noticed only
        // through the pinned head.
        d.control->shapeState = [](VaultControlState& state) {
            state.memberRecordCount = 0;
            state.memberRecordHead.clear();
        };
        d.control->shapeRecords = [](std::vector<VaultMemberRecord>& page) { page.clear(); };
    }
    const std::optional<VaultRecoveryHead> head = GetParam().namesHead ? kit->logHead() : std::nullopt;
    tw::waitFor(d.keys().recover(kit->package(), kit->secret().duplicate(), vaultScope(), {}, head));
    // The two views without a log differ only in whether the head was passed to recover(): with it
    // the refresh fails as a rollback, without it the same answer is accepted.
    EXPECT_EQ(keyErrorOf(d.keys().refresh()), GetParam().refresh);
}

INSTANTIATE_TEST_SUITE_P(
    Views, RecoveryHeadTest,
    ::testing::Values(RecoveringView{"theWholeLog", true, false, std::nullopt},
                      RecoveringView{"noLogAtAll", true, true, VaultKeyError::Case::memberRecordsRolledBack},
                      // What a file made before files named a head cannot
                      // guarantee: the recovered computer takes a vault
                      // shown without its log.
                      RecoveringView{"noLogAtAllWithAnOlderFile", false, true, std::nullopt}),
    [](const ::testing::TestParamInfo<RecoveringView>& shown) { return std::string(shown.param.name); });

TEST_F(RecoveryTest, AHeadNotSignedForThePackageIsRefusedBeforeAnythingIsSent)
{
    CreatedVault vaultWithKit = created();
    const VaultRootKey root = vaultWithKit.creator.keys().rootKey(1);
    // The head is signed properly for this package with the vault's own root, then its first byte
    // is changed. Package and secret are right, so the signature over the head is the one thing
    // that can fail.
    VaultRecoveryHead head = VaultRecovery::signHead(root, vaultWithKit.kit.package(), 1, QByteArray(32, '\x31'));
    head.head[0] = '\x32';
    Device b = device("device-b");
    // Taken as a base, so that the last check counts only what recover() itself sends.
    const int calls = b.control->totalCalls();
    EXPECT_EQ(keyErrorOf(b.keys().recover(vaultWithKit.kit.package(), vaultWithKit.kit.secret().duplicate(),
                                          vaultScope(), {}, head)),
              VaultKeyError::Case::authenticationFailed);
    EXPECT_EQ(b.control->calls("recoverMember"), 0);
    EXPECT_LE(b.control->totalCalls() - calls, 1) << "at most the state was read";
}

} // namespace
} // namespace tw::test::keymanager
