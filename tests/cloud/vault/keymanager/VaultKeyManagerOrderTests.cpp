// Orders of events the service chooses: a plan prepared before the
// membership log moved is judged again when it is committed, and a
// newcomer reads the members only from a log that holds its own admission
// by the computer that let it in, whatever part of the log the service
// shows it.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/vault/VaultMemberStatus.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw::test::keymanager {
namespace {

// a created the vault and let b and c in; all three read the log.
class OrderTest : public KeyManagerTest {
public:
    // The cases' moves reach these.
    using KeyManagerTest::vault;
    Device a = device("device-a");
    Device b = device("device-b");
    Device c = device("device-c");
    Device d = device("device-d");

    // The service shows `to` only the first `count` entries of its log.
    void cutLog(Device& to, std::size_t count)
    {
        const QByteArray head = count == 0 ? QByteArray() : vault->records[count - 1].digest();
        to.control->shapeState = [count, head](VaultControlState& state) {
            state.memberRecordCount = count;
            state.memberRecordHead = head;
        };
        to.control->shapeRecords = [count](std::vector<VaultMemberRecord>& page) {
            std::erase_if(page, [count](const VaultMemberRecord& record) { return record.sequence >= count; });
        };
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

// --- A plan prepared before, finished after ---

struct MoveBeforeCommit {
    const char* name;
    std::function<void(OrderTest&)> move;
    // Who the committed plan seals to; none when the commit fails.
    std::optional<std::set<QString>> recipients;
    std::optional<VaultKeyError::Case> error;
};

class PreparedPlanTest : public OrderTest, public ::testing::WithParamInterface<MoveBeforeCommit> {};

TEST_P(PreparedPlanTest, IsJudgedAgainstTheLogAsItStandsAtTheCommit)
{
    const VaultEpochPlan prepared = tw::waitFor(a.keys().prepareRotation({}));
    ASSERT_EQ(recipientsOf(prepared), (std::set<QString>{"device-a", "device-b", "device-c"}));
    GetParam().move(*this);
    const std::optional<VaultRecoveryKit> kit = a.keys().pendingRecoveryKit();
    ASSERT_TRUE(kit);
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(kit->package()));
    EXPECT_EQ(keyErrorOf(a.keys().finishRotation(true)), GetParam().error);
    if (GetParam().recipients) {
        ASSERT_EQ(vault->plans.size(), 1u);
        EXPECT_EQ(recipientsOf(vault->plans.back()), *GetParam().recipients);
        EXPECT_EQ(vault->plans.back().recovery, kit->package()) << "the kit the user saved still opens the vault";
    } else {
        EXPECT_TRUE(vault->plans.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PreparedPlanTest,
    ::testing::Values(
        MoveBeforeCommit{"nothing", [](OrderTest&) {}, std::set<QString>{"device-a", "device-b", "device-c"},
                         std::nullopt},
        // b's revocation is an entry of the log; the service keeps the
        // version, so the plan is not void by its version.
        MoveBeforeCommit{"bRevokesCInTheLog",
                         [](OrderTest& on) { tw::waitFor(on.b.keys().recordRevocation("device-c")); },
                         std::set<QString>{"device-a", "device-b"}, std::nullopt},
        // The account revokes c as well: the vault's version moves.
        MoveBeforeCommit{"bRevokesCInTheLogAndTheAccount",
                         [](OrderTest& on) {
                             tw::waitFor(on.b.keys().recordRevocation("device-c"));
                             on.vault->revoke("device-c");
                         },
                         std::nullopt, VaultKeyError::Case::rotationDiscarded},
        // b revokes a itself: a computer the log revoked seals nothing.
        MoveBeforeCommit{"bRevokesAInTheLog",
                         [](OrderTest& on) { tw::waitFor(on.b.keys().recordRevocation("device-a")); },
                         std::nullopt, VaultKeyError::Case::checkpointRejected},
        // c's listed key is another than the one it was sealed to.
        MoveBeforeCommit{"cSListedKeySwapped",
                         [](OrderTest& on) {
                             on.vault->member("device-c")->wrappingPublicKey =
                                 VaultDeviceWrappingKey::generate().publicKeyData();
                         },
                         std::set<QString>{"device-a", "device-b"}, std::nullopt}),
    [](const ::testing::TestParamInfo<MoveBeforeCommit>& shown) { return std::string(shown.param.name); });

// The other side of the same race: a's epoch came first and still went to
// c, which b revoked after it; b's own rotation is superseded, and b says
// that another rotation is due.
TEST_F(OrderTest, ARotationSupersededByOneThatReachedARevokedDeviceSaysSo)
{
    tw::waitFor(a.keys().prepareRotation({}));
    tw::waitFor(b.keys().prepareRotation({}));
    const std::optional<VaultRecoveryKit> kitA = a.keys().pendingRecoveryKit();
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(kitA->package()));
    tw::waitFor(a.keys().finishRotation(true));
    ASSERT_EQ(recipientsOf(vault->plans.back()), (std::set<QString>{"device-a", "device-b", "device-c"}));

    // b's user revokes c before b knows of a's epoch.
    VaultLocalKeys kept = *b.store->stored("device-b");
    kept.revokedDevices.insert("device-c");
    b.store->put(std::move(kept));
    b.restart(clock);
    const std::optional<VaultRecoveryKit> kitB = b.keys().pendingRecoveryKit();
    ASSERT_TRUE(b.keys().markRecoveryKitPresented(kitB->package()));
    EXPECT_EQ(keyErrorOf(b.keys().finishRotation(true)), VaultKeyError::Case::rotationSupersededIncludingRevoked);
    EXPECT_EQ(b.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2}));
}

// A computer the log revoked lets nobody in, whatever the service lists:
// nothing is sealed to the newcomer.
TEST_F(OrderTest, AComputerTheLogRevokedLetsNobodyIn)
{
    tw::waitFor(b.keys().recordRevocation("device-a"));
    const VaultUnlockRequest request = tw::waitFor(d.keys().requestUnlock(vaultScope()));
    const int approvals = a.control->calls("approveUnlockRequest");
    EXPECT_EQ(keyErrorOf(a.keys().approve(request, QString(24, u'0'))),
              VaultKeyError::Case::checkpointRejected);
    EXPECT_FALSE(vault->keyPackages.contains("device-d"));
    EXPECT_EQ(a.control->calls("approveUnlockRequest"), approvals) << "nothing was sent";
}

// What a run verified is pinned even when its operation then fails: a
// computer that read its own revocation while finishing its rotation, and
// restarted, refuses a log cut before that revocation and seals nothing.
TEST_F(OrderTest, WhatARunVerifiedIsPinnedEvenWhenItsOperationFails)
{
    tw::waitFor(a.keys().prepareRotation({}));
    tw::waitFor(b.keys().recordRevocation("device-a"));
    const std::optional<VaultRecoveryKit> kit = a.keys().pendingRecoveryKit();
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(kit->package()));
    EXPECT_EQ(keyErrorOf(a.keys().finishRotation(true)), VaultKeyError::Case::checkpointRejected);
    a.restart(clock);
    cutLog(a, 3);
    EXPECT_EQ(keyErrorOf(a.keys().refresh()), VaultKeyError::Case::memberRecordsRolledBack);
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(a.keys().pendingRecoveryKit()->package()));
    EXPECT_EQ(keyErrorOf(a.keys().finishRotation(true)), VaultKeyError::Case::memberRecordsRolledBack);
    EXPECT_TRUE(vault->plans.empty());
}

// --- A newcomer pins the log at its admission ---

struct NewcomerView {
    const char* name;
    // What the service does to d's view once a let d in.
    std::function<void(OrderTest&)> move;
    // How d's first sealing step ends; none when it prepares a plan.
    std::optional<VaultKeyError::Case> unlock;
    std::optional<VaultKeyError::Case> prepare;
};

class NewcomerTest : public OrderTest, public ::testing::WithParamInterface<NewcomerView> {};

// b revokes c in the log (its rotation held back by the service), then a
// lets d in: d must never seal to c, whatever log the service shows it.
TEST_P(NewcomerTest, ReadsTheMembersOnlyFromALogHoldingItsAdmission)
{
    tw::waitFor(b.keys().recordRevocation("device-c"));
    ASSERT_EQ(vault->records.size(), 4u);
    const VaultUnlockRequest request = tw::waitFor(d.keys().requestUnlock(vaultScope()));
    const QString code = exchangeValues(a, d, request);
    tw::waitFor(a.keys().approve(request, code));
    ASSERT_EQ(vault->records.size(), 5u) << "a's admission of d came with the approval";
    EXPECT_EQ(vault->records.back().subjectDeviceID, "device-d");

    GetParam().move(*this);
    EXPECT_EQ(keyErrorOf(d.keys().completeUnlock(vault->keyPackages.at("device-d"), code)),
              GetParam().unlock);
    if (GetParam().unlock)
        return;
    std::optional<VaultEpochPlan> plan;
    try {
        plan = tw::waitFor(d.keys().prepareRotation({}, true));
    } catch (const VaultKeyError& error) {
        EXPECT_EQ(std::optional(error.value()), GetParam().prepare);
    }
    if (GetParam().prepare) {
        EXPECT_FALSE(plan);
    } else {
        ASSERT_TRUE(plan);
        EXPECT_EQ(recipientsOf(*plan), (std::set<QString>{"device-a", "device-b", "device-d"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Views, NewcomerTest,
    ::testing::Values(
        NewcomerView{"theWholeLog", [](OrderTest&) {}, std::nullopt, std::nullopt},
        NewcomerView{"cutBeforeTheRevocation", [](OrderTest& on) { on.cutLog(on.d, 3); }, std::nullopt,
                     VaultKeyError::Case::memberRecordsRolledBack},
        NewcomerView{"cutBeforeItsAdmission", [](OrderTest& on) { on.cutLog(on.d, 4); }, std::nullopt,
                     VaultKeyError::Case::memberRecordsRolledBack},
        // No log at all, as in a vault older than its log.
        NewcomerView{"strippedToAVaultBeforeTheLog", [](OrderTest& on) { on.cutLog(on.d, 0); }, std::nullopt,
                     VaultKeyError::Case::memberRecordsRolledBack},
        // The package without the approver's entry.
        NewcomerView{"packageWithoutTheAdmission",
                     [](OrderTest& on) { on.vault->keyPackages.at("device-d").memberRecord.reset(); },
                     VaultKeyError::Case::memberRecordsRefused, std::nullopt},
        // An admission of d on another place of the log than a's.
        NewcomerView{"packageWithAnotherAdmission",
                     [](OrderTest& on) {
                         VaultMemberRecord& record = *on.vault->keyPackages.at("device-d").memberRecord;
                         record.sequence = 3;
                     },
                     VaultKeyError::Case::memberRecordsRefused, std::nullopt}),
    [](const ::testing::TestParamInfo<NewcomerView>& shown) { return std::string(shown.param.name); });

} // namespace
} // namespace tw::test::keymanager
