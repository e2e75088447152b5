// A split in the membership log: a plan names the log head it was made
// under, a computer that takes an epoch made under a head not on its own
// chain (or meets a log without the entry it pinned) stops sealing, and
// the comparison of two computers' history codes decides whether it goes
// on.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw::test::keymanager {
namespace {

// a created the vault and let b and c in; all three read the log.
class SplitTest : public KeyManagerTest {
public:
    using KeyManagerTest::vault;
    Device a = device("device-a");
    Device b = device("device-b");
    Device c = device("device-c");

    // a prepares a rotation to all three; while its proposal is on its way
    // b revokes c in the log; then the service answers a's proposal.
    // Whether a's rotation was committed.
    bool aFinishesAfterBRevokedC()
    {
        tw::waitFor(a.keys().prepareRotation({}));
        const std::optional<VaultRecoveryKit> kit = a.keys().pendingRecoveryKit();
        EXPECT_TRUE(kit && a.keys().markRecoveryKitPresented(kit->package()));
        a.control->hold("proposeEpoch");
        auto finish = a.keys().finishRotation(true);
        EXPECT_TRUE(waitUntil([&] { return a.control->held(); }));
        tw::waitFor(b.keys().recordRevocation("device-c"));
        a.control->release();
        try {
            tw::waitFor(std::move(finish));
        } catch (const std::exception&) {
        }
        return !vault->plans.empty();
    }

protected:
    void SetUp() override
    {
        createVault(a);
        unlockThrough(b, a);
        unlockThrough(c, a);
        for (Device* computer : {&a, &b, &c})
            tw::waitFor(computer->keys().refresh());
    }
};

TEST_F(SplitTest, APlanNamesTheLogHeadItsMakerHeld)
{
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({}));
    ASSERT_TRUE(plan.madeUnder);
    EXPECT_EQ(plan.madeUnder->count, vault->records.size());
    EXPECT_EQ(plan.madeUnder->head, vault->records.back().digest());
    EXPECT_EQ(plan.madeUnder->deviceID, "device-a");
}

// The service's moves around a's commit; what b, catching up, and a, on
// its next read, make of them.
struct CommitMove {
    const char* name;
    bool commitsOverTheLog;
    bool bRevokesC;
    bool committed;
    std::optional<VaultKeyError::Case> bRefreshes;
    std::optional<VaultKeyError::Case> aRefreshes;
};

class CommitMoveTest : public SplitTest, public ::testing::WithParamInterface<CommitMove> {};

TEST_P(CommitMoveTest, EveryComputerThatCatchesUpSeesAPlanMadeBeforeAnEntryItHolds)
{
    vault->commitsOverTheLog = GetParam().commitsOverTheLog;
    if (GetParam().bRevokesC) {
        EXPECT_EQ(aFinishesAfterBRevokedC(), GetParam().committed);
    } else {
        tw::waitFor(a.keys().prepareRotation({}));
        ASSERT_TRUE(a.keys().markRecoveryKitPresented(a.keys().pendingRecoveryKit()->package()));
        tw::waitFor(a.keys().finishRotation(true));
        EXPECT_EQ(vault->plans.size(), 1u);
    }
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), GetParam().bRefreshes);
    EXPECT_EQ(keyErrorOf(a.keys().refresh()), GetParam().aRefreshes);
    const bool split = GetParam().bRefreshes == VaultKeyError::Case::historyForked;
    EXPECT_EQ(b.keys().historyFork().has_value(), split);
    if (split) {
        // b seals nothing: no rotation, no approval, no key for the sync.
        EXPECT_EQ(keyErrorOf(b.keys().prepareRotation({"device-c"})), VaultKeyError::Case::historyForked);
        EXPECT_THROW(b.keys().currentRootKey(), VaultKeyError);
        EXPECT_EQ(b.store->stored("device-b")->highestEpoch, 1u) << "the epoch is not taken";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, CommitMoveTest,
    ::testing::Values(
        CommitMove{"nothingBetween", false, false, true, std::nullopt, std::nullopt},
        // An honest service refuses the move that no longer continues its
        // log: nothing is committed, nobody splits.
        CommitMove{"refusedOverItsRecords", false, true, false, std::nullopt, std::nullopt},
        // The service commits a's plan anyway and drops its entry: b meets
        // a head that is not on its chain; a meets a log without the entry
        // it pinned.
        CommitMove{"committedOverTheLog", true, true, true, VaultKeyError::Case::historyForked,
                   VaultKeyError::Case::historyForked}),
    [](const ::testing::TestParamInfo<CommitMove>& shown) { return std::string(shown.param.name); });

TEST_F(SplitTest, TheSplitNamesWhoMadeTheOtherHistoryAndWhereTheyDiffer)
{
    vault->commitsOverTheLog = true;
    const std::size_t before = vault->records.size();
    ASSERT_TRUE(aFinishesAfterBRevokedC());
    ASSERT_EQ(keyErrorOf(b.keys().refresh()), VaultKeyError::Case::historyForked);
    const std::optional<VaultHistoryFork> split = b.keys().historyFork();
    ASSERT_TRUE(split);
    EXPECT_EQ(split->otherDeviceID, "device-a");
    EXPECT_EQ(split->epoch, 2u);
    EXPECT_EQ(split->otherCount, before);
    EXPECT_EQ(split->ownCount, before + 1) << "b's revocation of c is the entry a's plan did not see";
    EXPECT_EQ(split->firstDisagreeing(), before);

    // Stored with the keys: a restart does not lift the stop.
    b.restart(clock);
    EXPECT_EQ(b.keys().historyFork(), split);
    EXPECT_EQ(keyErrorOf(b.keys().prepareRotation({"device-c"})), VaultKeyError::Case::historyForked);
}

TEST_F(SplitTest, DifferentCodesKeepTheStopAndEqualCodesLetTheComputerGoOn)
{
    vault->commitsOverTheLog = true;
    ASSERT_TRUE(aFinishesAfterBRevokedC());
    ASSERT_EQ(keyErrorOf(b.keys().refresh()), VaultKeyError::Case::historyForked);
    ASSERT_EQ(keyErrorOf(a.keys().refresh()), VaultKeyError::Case::historyForked);
    ASSERT_TRUE(a.keys().historyCode() && b.keys().historyCode());
    EXPECT_NE(*a.keys().historyCode(), *b.keys().historyCode()) << "the two hold different histories";
    EXPECT_EQ(b.keys().historyCode()->size(), 39) << "32 hex digits in groups of four";

    tw::waitFor(b.keys().confirmHistory(false));
    EXPECT_EQ(b.keys().historyFork()->confirmation, VaultHistoryFork::Confirmation::mismatched);
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), VaultKeyError::Case::historyForked);
    EXPECT_EQ(keyErrorOf(b.keys().prepareRotation({"device-c"})), VaultKeyError::Case::historyForked);

    // Compared with a computer that holds b's own history: b goes on, takes
    // the epoch (the data is sealed under it), writes the move its history
    // lacks, and rotates again without c.
    tw::waitFor(b.keys().confirmHistory(true));
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), std::nullopt);
    EXPECT_EQ(b.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(vault->records.back().kind, VaultMemberRecord::Kind::rotation);
    EXPECT_EQ(vault->records.back().signerDeviceID, "device-b");
    EXPECT_EQ(vault->records.back().keyEpoch, 2u);
    tw::waitFor(b.keys().completeEpoch(1, false));
    const VaultEpochPlan again = tw::waitFor(b.keys().prepareRotation({"device-c"}));
    EXPECT_EQ(recipientsOf(again), (std::set<QString>{"device-a", "device-b"}));
}

TEST_F(SplitTest, APlanWithoutAHeadIsTakenOnlyUntilPlansHereNameOne)
{
    // The service hands out a's plan as a computer made before plans named
    // their head would have made it: the same plan, signed without one.
    rotate(a);
    VaultEpochPlan old = vault->plans.back();
    old.madeUnder.reset();
    old.sign(a.keys().rootKey(1));
    vault->plans.back() = old;
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), std::nullopt);
    EXPECT_EQ(b.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2}));

    // Once a plan that names its head was taken here, one without is not.
    rotate(a);
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), std::nullopt);
    rotate(a);
    VaultEpochPlan stripped = vault->plans.back();
    stripped.madeUnder.reset();
    stripped.sign(a.keys().rootKey(3));
    vault->plans.back() = stripped;
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), VaultKeyError::Case::checkpointRejected);
}

} // namespace
} // namespace tw::test::keymanager
