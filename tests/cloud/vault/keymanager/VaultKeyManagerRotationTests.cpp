// Key rotation and what follows it: preparing and finishing the plan (with
// the kit confirmation and the two ways a prepared root is given up), the
// epoch completion, the retirement of old roots on a migration checkpoint,
// and other devices catching up across epochs.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberStatus.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw::test::keymanager {
namespace {

// device-a created the vault and let device-b in; device-b is then revoked
// and the service asks for a rotation.
class RotationTest : public KeyManagerTest {
protected:
    Device a = device("device-a");
    Device b = device("device-b");

    void SetUp() override
    {
        createVault(a);
        unlockThrough(b, a);
    }
    // SetUp leaves device-b approved; tests that need it revoked call this first. The revocation
    // and the request for a rotation change the service alone, hence the refresh on a.
    void revokeB()
    {
        vault->revoke("device-b");
        vault->requireRotation();
        tw::waitFor(a.keys().refresh());
    }
    // Prepares the rotation and marks its kit shown.
    VaultEpochPlan prepare(std::set<QString> excluding = {"device-b"})
    {
        VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation(std::move(excluding)));
        // finishRotation(true) refuses a kit that was never marked as shown. A test of that
        // refusal has to call prepareRotation() itself and not this helper.
        EXPECT_TRUE(a.keys().markRecoveryKitPresented(plan.recovery));
        return plan;
    }
};

TEST_F(RotationTest, PreparingChecksWhoIsLeftOut)
{
    // This computer is never left out.
    EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({"device-a"})), VaultKeyError::Case::invalidMembership);
    EXPECT_EQ(a.store->stored("device-a")->roots.size(), 1u) << "nothing changed";

    // b is still approved and vouched for: the user leaves it out all the
    // same, and an ID of no member changes nothing.
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({"device-b", "device-unknown"}));
    // The plan is bound to the version it was prepared at. Once the service's version has moved,
    // finishing discards the plan, as ARotationOvertakenByAnotherChangeIsDiscarded shows.
    EXPECT_EQ(plan.expectedVersion, vault->state->version);
    EXPECT_EQ(plan.previousEpoch, 1u);
    EXPECT_EQ(plan.nextEpoch, 2u);
    // The recovery package carries the version the vault will have once the plan is taken, one
    // above the present one. recover() refuses a package whose version is not the service's, so
    // the present version would make the new kit useless.
    EXPECT_EQ(plan.recovery.version, vault->state->version + 1);
    ASSERT_EQ(plan.packages.size(), 1);
    EXPECT_EQ(plan.packages.front().request.recipientDeviceID, "device-a");
    EXPECT_EQ(plan.packages.front().request.expiresAt, now + 300);
    EXPECT_NO_THROW(plan.validate(now));

    const std::optional<VaultLocalKeys> keys = a.store->stored("device-a");
    // The old root stays beside the prepared one: epoch 1 is current until the service has taken
    // the plan.
    EXPECT_EQ(keys->roots.size(), 2u);
    EXPECT_EQ(keys->highestEpoch, 1u) << "the new epoch is not current yet";
    EXPECT_EQ(keys->pending->kind(), VaultPendingOperation::Case::rotation);
    EXPECT_EQ(a.keys().pendingRecoveryKit()->package(), plan.recovery);
    // Preparing is purely local; the plan first goes out in finishRotation().
    EXPECT_EQ(a.control->calls("proposeEpoch"), 0);
}

TEST_F(RotationTest, PreparingNeedsRoomForARoot)
{
    const struct {
        // Roots held before preparing. The limit is 64 with the new root included: 63 leaves room
        // for one more, 64 leaves none.
        std::uint64_t roots;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {{63, std::nullopt}, {64, VaultKeyError::Case::storageUnavailable}};
    for (const auto& c : cases) {
        // Both rounds create a vault as device-a, so each needs an empty service.
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        Device d = device("device-a");
        createVault(d);
        // Older roots, as a device that never retired them would hold.
        VaultLocalKeys keys = *d.store->stored("device-a");
        // Builds the same device's keys anew with an empty list of roots. Scope, device ID,
        // wrapping key and highest version are carried over, so the device remains the member that
        // the service knows.
        VaultLocalKeys shifted(keys.scope, keys.deviceID, keys.wrappingKey.withRawRepresentation([](QByteArrayView raw) {
                                   return VaultDeviceWrappingKey::fromRawRepresentation(raw);
                               }),
                               {}, std::nullopt, 0, keys.highestVersion, std::nullopt, {});
        // Adds one root fewer than the case asks for, because the real one follows: for 63 these
        // are the 62 epochs 101 to 162. Starting above 100 keeps them clear of the real epoch 1
        // and of epoch 2, which is about to be prepared.
        for (std::uint64_t epoch = 1; epoch < c.roots; ++epoch)
            shifted.roots.emplace_back(epoch + 100);
        shifted.roots.push_back(keys.roots.front().duplicate());
        // Epoch 1 stays the current one despite the higher numbers in the list, so the next epoch
        // prepared is 2.
        shifted.highestEpoch = 1;
        shifted.pinnedAnchor = keys.pinnedAnchor;
        d.store->put(std::move(shifted));
        d.restart(clock);
        vault->requireRotation();
        EXPECT_EQ(keyErrorOf(d.keys().prepareRotation({})), c.outcome) << c.roots;
        if (!c.outcome) {
            // 63 roots and the prepared one.
            EXPECT_EQ(d.store->stored("device-a")->roots.size(), 64u);
        }
    }
}

TEST_F(RotationTest, FinishingNeedsTheKitShownThenMovesToTheNewEpoch)
{
    revokeB();
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({"device-b"}));
    // Two conditions must hold: the kit was marked as shown, and the caller confirms that it was
    // saved. Neither refusal drops the pending plan, which is finished unchanged further down.
    EXPECT_EQ(keyErrorOf(a.keys().finishRotation(false)), VaultKeyError::Case::recoveryNotSaved);
    EXPECT_EQ(keyErrorOf(a.keys().finishRotation(true)), VaultKeyError::Case::recoveryNotSaved)
        << "the kit was never shown";
    EXPECT_EQ(a.control->calls("proposeEpoch"), 0);

    ASSERT_TRUE(a.keys().markRecoveryKitPresented(plan.recovery));
    tw::waitFor(a.keys().finishRotation(true));
    EXPECT_EQ(*vault->lastPlan, plan) << "proposed unchanged within 300 s";
    EXPECT_EQ(vault->state->keyEpoch, 2u);
    const std::optional<VaultLocalKeys> keys = a.store->stored("device-a");
    EXPECT_EQ(keys->highestEpoch, 2u);
    // The pinned anchor moves together with the epoch. Later plans and states are checked against
    // it, so the old anchor would make this device refuse its own vault.
    EXPECT_EQ(keys->pinnedAnchor, plan.nextAnchor);
    EXPECT_FALSE(keys->pending);
    // Between finishRotation() and completeEpoch() the new root is handed out only as the
    // rotation's root; currentRootKey() throws until the service no longer requires the rotation.
    EXPECT_EQ(a.keys().rotationRootKey().keyEpoch(), 2u);
    EXPECT_THROW(a.keys().currentRootKey(), VaultKeyError) << "migration under way";
}

TEST_F(RotationTest, FinishingLateRenewsThePackages)
{
    revokeB();
    const VaultEpochPlan plan = prepare();
    // One second past the end of the 300 s that the packages were given when the plan was
    // prepared.
    now += 301;
    tw::waitFor(a.keys().finishRotation(true));
    ASSERT_TRUE(vault->lastPlan);
    EXPECT_NE(vault->lastPlan->packages.front().request.requestID, plan.packages.front().request.requestID);
    EXPECT_EQ(vault->lastPlan->packages.front().request.expiresAt, now + 300);
    // The packages inside the plan changed, so it is signed again.
    EXPECT_NE(vault->lastPlan->signature, plan.signature);
    // The user has already saved this kit. Renewing the recovery package too would leave them with
    // one that does not open the vault.
    EXPECT_EQ(vault->lastPlan->recovery, plan.recovery) << "the kit stays";
    EXPECT_EQ(vault->state->keyEpoch, 2u);
}

TEST_F(RotationTest, ARotationOvertakenByAnotherChangeIsDiscarded)
{
    revokeB();
    const VaultEpochPlan plan = prepare();
    // The version moves while the epoch stays at 1. That makes the plan void but not superseded,
    // since no other root has taken its place.
    ++vault->state->version; // another change meanwhile
    EXPECT_EQ(keyErrorOf(a.keys().finishRotation(true)), VaultKeyError::Case::rotationDiscarded);
    const std::optional<VaultLocalKeys> keys = a.store->stored("device-a");
    EXPECT_FALSE(keys->pending);
    // The prepared root goes with the plan. Kept, it would stand for an epoch 2 that the service
    // never took.
    EXPECT_EQ(keys->roots.size(), 1u);
    EXPECT_FALSE(keys->root(plan.nextEpoch));
    // The version that was read is remembered although the operation failed, so an older state is
    // still recognised later.
    EXPECT_EQ(keys->highestVersion, vault->state->version);
    EXPECT_EQ(a.control->calls("proposeEpoch"), 0);
    EXPECT_FALSE(a.keys().pendingRecoveryKit());

    // A new rotation can be prepared and finished.
    prepare();
    EXPECT_NO_THROW(tw::waitFor(a.keys().finishRotation(true)));
}

TEST_F(RotationTest, ARotationAnotherDeviceMadeFirstReplacesTheLocalOne)
{
    // device-c rotates first, device-a's own plan never goes out.
    Device c = device("device-c");
    // Device-c needs the root of epoch 1 and its own membership before it can rotate.
    unlockThrough(c, a);
    vault->revoke("device-b");
    vault->requireRotation();
    tw::waitFor(a.keys().refresh());
    tw::waitFor(c.keys().refresh());
    // Prepared before c rotates, so both plans lead from epoch 1 to epoch 2 with different roots.
    const VaultEpochPlan local = prepare();
    rotate(c, {"device-b"});

    // The epoch itself has moved on, unlike in the test above, so a takes over c's root from the
    // service in place of its own and reports rotationSuperseded. The kit shown on a belongs to
    // the root that was dropped.
    EXPECT_EQ(keyErrorOf(a.keys().finishRotation(true)), VaultKeyError::Case::rotationSuperseded);
    EXPECT_EQ(a.control->calls("proposeEpoch"), 0);
    const std::optional<VaultLocalKeys> keys = a.store->stored("device-a");
    EXPECT_FALSE(keys->pending);
    EXPECT_EQ(keys->highestEpoch, 2u);
    EXPECT_EQ(keys->pinnedAnchor, vault->state->authorizationPublicKey);
    EXPECT_NE(keys->pinnedAnchor, local.nextAnchor) << "the root is the service's, not the one prepared here";
    // currentRootKey() throws while a migration is under way, so this also shows that rotate() on
    // c left the rotation completed at the service.
    EXPECT_EQ(a.keys().currentRootKey().keyEpoch(), 2u);
}

TEST_F(RotationTest, AFinishWhoseAnswerWasLostIsTakenOverWithoutDiscarding)
{
    revokeB();
    const VaultEpochPlan plan = prepare();
    // Thrown after the service has taken the plan: the vault is at epoch 2 while a still holds its
    // rotation as pending.
    a.control->after = [](const std::string& call) {
        if (call == "proposeEpoch")
            throw CloudError::networkUnavailable();
    };
    EXPECT_THROW(tw::waitFor(a.keys().finishRotation(true)), CloudError);
    a.control->after = nullptr;
    ASSERT_EQ(vault->state->keyEpoch, 2u);

    // The service is an epoch ahead here as well, but with the root prepared on this device. That
    // is success and not rotationSuperseded, and the count below shows that the plan is not
    // proposed twice.
    EXPECT_NO_THROW(tw::waitFor(a.keys().finishRotation(true))) << "the service has this very plan: the kit holds";
    EXPECT_EQ(a.store->stored("device-a")->pinnedAnchor, plan.nextAnchor);
    EXPECT_EQ(a.control->calls("proposeEpoch"), 1);
}

TEST_F(RotationTest, CompletingTheEpochEndsTheMigrationAndTheCheckpointRetiresOldRoots)
{
    revokeB();
    prepare();
    tw::waitFor(a.keys().finishRotation(true));
    // Noted before the completion, because completing moves the version on and the completion has
    // to name the version it started from.
    const std::uint64_t version = vault->state->version;

    tw::waitFor(a.keys().completeEpoch(7, false));
    ASSERT_TRUE(vault->lastCompletion);
    EXPECT_EQ(vault->lastCompletion->expectedCursor, 7);
    EXPECT_EQ(vault->lastCompletion->expectedVersion, version);
    EXPECT_FALSE(vault->state->rotationRequired);
    EXPECT_EQ(a.keys().currentRootKey().keyEpoch(), 2u);
    // Ending the migration does not drop the old root; it stays until a checkpoint at the new
    // epoch is accepted.
    EXPECT_EQ(a.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2}));

    // A checkpoint at another epoch, then the right one.
    auto lease = std::make_shared<CloudReplicaLease>(vaultScope());
    // The vault is at epoch 2, so a checkpoint at epoch 1 proves nothing about the new root and
    // must not retire the old one.
    EXPECT_EQ(keyErrorOf(a.keys().acceptMigrationCheckpoint({vaultScope(), 1, lease})),
              VaultKeyError::Case::checkpointRejected);
    EXPECT_EQ(a.store->stored("device-a")->roots.size(), 2u);
    tw::waitFor(a.keys().acceptMigrationCheckpoint({vaultScope(), 2, lease}));
    const std::optional<VaultLocalKeys> keys = a.store->stored("device-a");
    ASSERT_EQ(keys->roots.size(), 1u);
    EXPECT_EQ(keys->roots.front().keyEpoch(), 2u);
    EXPECT_EQ(keys->highestVersion, vault->state->version);
    EXPECT_EQ(a.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{2}));
    EXPECT_NO_THROW(tw::waitFor(a.keys().acceptMigrationCheckpoint({vaultScope(), 2, lease}))) << "again: the same";
}

TEST_F(RotationTest, ACheckpointWhoseReplicaClosedMeanwhileChangesNothing)
{
    revokeB();
    prepare();
    tw::waitFor(a.keys().finishRotation(true));
    tw::waitFor(a.keys().completeEpoch(1, false));

    auto lease = std::make_shared<CloudReplicaLease>(vaultScope());
    // Parks the state read inside acceptMigrationCheckpoint(), so the lease can be released after
    // the call has begun and before it changes the keys.
    a.control->hold("state");
    auto accepting = a.keys().acceptMigrationCheckpoint({vaultScope(), 2, lease});
    // Without this wait the lease might be released before the operation starts, and the test
    // would check the early refusal that follows below instead.
    ASSERT_TRUE(waitUntil([&] { return a.control->held(); }));
    lease->release();
    a.control->release();
    EXPECT_THROW(tw::waitFor(std::move(accepting)), CloudReplicaError);
    EXPECT_EQ(a.store->stored("device-a")->roots.size(), 2u);
    // The failed operation has let go of the manager; otherwise the calls below could not run.
    EXPECT_FALSE(a.keys().isBusy());

    EXPECT_THROW(tw::waitFor(a.keys().acceptMigrationCheckpoint({vaultScope(), 2, lease})), CloudReplicaError)
        << "refused before the state is read";
    EXPECT_EQ(keyErrorOf(a.keys().acceptMigrationCheckpoint(
                  {vaultScope("99999999-1111-4222-8333-444455556666"), 2,
                   std::make_shared<CloudReplicaLease>(vaultScope())})),
              VaultKeyError::Case::locked)
        << "a checkpoint of another vault";
}

TEST_F(RotationTest, EpochCompletionRefusals)
{
    // Nothing to complete: the state is taken as it is, nothing is sent.
    EXPECT_NO_THROW(tw::waitFor(a.keys().completeEpoch(1, false)));
    revokeB();
    // The rotation is required but no new epoch was proposed yet, so there is nothing that a
    // completion could finish.
    EXPECT_EQ(keyErrorOf(a.keys().completeEpoch(1, false)), VaultKeyError::Case::checkpointRejected)
        << "rotationFromEpoch equals keyEpoch";
    prepare();
    EXPECT_EQ(keyErrorOf(a.keys().completeEpoch(1, false)), VaultKeyError::Case::locked) << "a pending rotation";
    tw::waitFor(a.keys().finishRotation(true));
    // A negative cursor is refused on this device, as the count of calls below confirms.
    EXPECT_EQ(keyErrorOf(a.keys().completeEpoch(-1, false)), VaultKeyError::Case::checkpointRejected);
    EXPECT_EQ(a.control->calls("completeEpoch"), 0);

    auto lease = std::make_shared<CloudReplicaLease>(vaultScope());
    lease->release();
    EXPECT_THROW(tw::waitFor(a.keys().completeEpoch(1, false, lease)), CloudReplicaError);
    // The closed lease stopped the completion before the service could end the rotation.
    EXPECT_TRUE(vault->state->rotationRequired);

    // An answer that is not the successor keeps the stored completion.
    a.control->after = [this](const std::string& call) {
        // Runs after the service has applied the completion and turns the flag back on, so the
        // answer shows a rotation still required and cannot be the state that follows the
        // completion.
        if (call == "completeEpoch")
            vault->state->rotationRequired = true;
    };
    EXPECT_EQ(keyErrorOf(a.keys().completeEpoch(3, false)), VaultKeyError::Case::checkpointRejected);
}

TEST_F(RotationTest, AFailedCompletionIsResentIdentically)
{
    revokeB();
    prepare();
    tw::waitFor(a.keys().finishRotation(true));

    // Lost before the service took it: the same bytes again.
    a.control->before = [](const std::string& call) {
        if (call == "completeEpoch")
            throw CloudError::networkUnavailable();
    };
    EXPECT_THROW(tw::waitFor(a.keys().completeEpoch(5, false)), CloudError);
    // The fake notes the completion even when the hook throws before it is applied, which is what
    // allows the attempts to be compared.
    const VaultEpochCompletion first = *vault->lastCompletion;
    a.control->before = nullptr;

    // Taken by the service but its answer lost: sent again, and the
    // successor accepted.
    a.control->after = [](const std::string& call) {
        if (call == "completeEpoch")
            throw CloudError::networkUnavailable();
    };
    EXPECT_THROW(tw::waitFor(a.keys().completeEpoch(5, false)), CloudError);
    // Equality covers the whole completion and not only the cursor: the retry sends what was
    // stored and does not build a new one.
    EXPECT_EQ(*vault->lastCompletion, first);
    a.control->after = nullptr;
    ASSERT_FALSE(vault->state->rotationRequired);

    // The state shows the completion taken (one version on, no rotation
    // required): the stored completion goes once more, and the service
    // answers the repeat with its successor state (played here by undoing
    // the first application before the repeat is applied).
    a.control->before = [this](const std::string& call) {
        if (call == "completeEpoch") {
            // With the version at v before the completion and v + 1 after it, this goes back to v
            // with the rotation required. Applying the repeat then gives v + 1 again, the
            // successor that the manager expects.
            --vault->state->version;
            vault->state->rotationRequired = true;
        }
    };
    EXPECT_NO_THROW(tw::waitFor(a.keys().completeEpoch(5, false)));
    EXPECT_EQ(*vault->lastCompletion, first);
    EXPECT_EQ(a.keys().currentRootKey().keyEpoch(), 2u);
}

TEST_F(RotationTest, AnotherDeviceCatchesUpAcrossTwoEpochs)
{
    // device-b stays a member; device-a rotates twice while device-b is away.
    for (int round = 0; round < 2; ++round) {
        vault->requireRotation();
        tw::waitFor(a.keys().refresh());
        // Device-b is not left out, so each plan carries a package for it.
        rotate(a);
    }
    ASSERT_EQ(vault->state->keyEpoch, 3u);
    tw::waitFor(b.keys().refresh());
    EXPECT_EQ(b.control->calls("epochs"), 1) << "both plans in one page";
    const std::optional<VaultLocalKeys> keys = b.store->stored("device-b");
    EXPECT_EQ(keys->highestEpoch, 3u);
    // Epochs 1, 2 and 3: catching up adds roots and retires none, as that takes a migration
    // checkpoint.
    EXPECT_EQ(keys->roots.size(), 3u);
    EXPECT_EQ(keys->pinnedAnchor, vault->state->authorizationPublicKey);
    EXPECT_EQ(b.keys().currentRootKey().keyEpoch(), 3u);
}

TEST_F(RotationTest, ACatchUpKeepsThePlansAlreadyTakenWhenALaterOneFails)
{
    for (int round = 0; round < 2; ++round) {
        vault->requireRotation();
        tw::waitFor(a.keys().refresh());
        rotate(a);
    }
    // The second plan's package for device-b is damaged.
    VaultApproval& package = vault->plans[1].packages[1];
    ASSERT_EQ(package.request.recipientDeviceID, "device-b");
    package.ciphertext[0] = char(package.ciphertext[0] ^ 1);
    EXPECT_THROW(tw::waitFor(b.keys().refresh()), VaultKeyError);
    const std::optional<VaultLocalKeys> keys = b.store->stored("device-b");
    // The first plan, from epoch 1 to 2, was stored before the second one failed, so that step is
    // not lost with the error.
    EXPECT_EQ(keys->highestEpoch, 2u);
    EXPECT_EQ(keys->roots.size(), 2u);
}

TEST_F(RotationTest, ACatchUpRefusesPagesThatDoNotContinueTheKeys)
{
    vault->requireRotation();
    tw::waitFor(a.keys().refresh());
    rotate(a);
    const struct {
        const char* name;
        std::function<void(std::vector<VaultEpochPlan>&)> change;
    } cases[] = {
        {"no plan", [](std::vector<VaultEpochPlan>& plans) { plans.clear(); }},
        {"another previous anchor",
         [](std::vector<VaultEpochPlan>& plans) { plans[0].previousAnchor = QByteArray(32, '\x09'); }},
        {"nine plans", [](std::vector<VaultEpochPlan>& plans) { plans.assign(9, plans[0]); }},
    };
    // The cases edit the service's own list of plans, so each starts from this copy and the last
    // refresh gets the real plans back.
    const std::vector<VaultEpochPlan> original = vault->plans;
    for (const auto& c : cases) {
        vault->plans = original;
        c.change(vault->plans);
        EXPECT_THROW(tw::waitFor(b.keys().refresh()), VaultKeyError) << c.name;
        // Unlike a later plan that fails to open, a page that does not continue the keys leaves b
        // where it was, at epoch 1.
        EXPECT_EQ(b.store->stored("device-b")->highestEpoch, 1u) << c.name;
    }
    vault->plans = original;
    // The refusals did no lasting harm: the same device takes the unchanged plans afterwards.
    EXPECT_NO_THROW(tw::waitFor(b.keys().refresh()));
}

} // namespace
} // namespace tw::test::keymanager
