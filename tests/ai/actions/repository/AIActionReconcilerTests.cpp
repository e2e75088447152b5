// The read-only re-check of an unknown outcome: what it refuses without
// reading, and the one-off grant it hands the verification for a restart.

#include "ai/actions/repository/ActionTestSupport.h"

#include "ai/actions/AIActionReconciler.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "foundation/Async.h"

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::test;

namespace {

class Reconciler : public ::testing::Test {
protected:
    ActionWorld world;
    int verifications = 0;
    // Empty until the first verification, so a test checks the count before it looks inside.
    std::optional<AIReadGrant> verifiedGrant;

    AIActionReconciler reconciler{*world.repository, world.catalog,
                                  [this](AIActionProposal proposal, AIReadGrant grant,
                                         bool reconciling) -> QCoro::Task<AIActionReceipt> {
                                      ++verifications;
                                      verifiedGrant = grant;
                                      EXPECT_TRUE(reconciling);
                                      co_return receiptFor(proposal, AIActionState::verified, world.now);
                                  },
                                  [this] { return world.now; }};

    // A restart whose run ended with its outcome unknown.
    AIActionProposal unknownOutcome(AIActionProposal p)
    {
        // The order matters: the proposal is registered, approved, its ticket redeemed, and only
        // then does a receipt close the run as unknown.
        world.registered(p);
        world.repository->redeem(world.repository->approveProposal(p), world.now);
        world.repository->recordReceipt(receiptFor(p, AIActionState::outcomeUnknown, world.now));
        return p;
    }
};

TEST_F(Reconciler, RefusesRecordsItMayNotRecheckWithoutReading)
{
    installPrivateLanguageSettings();
    // Registered but never approved, so this record is still proposed when the recheck is asked
    // for.
    const auto waiting = world.registered(world.proposal(AIAction::restartSystemdService, world.unit));
    const auto command = unknownOutcome(world.command(QStringLiteral("uptime")));
    struct Row {
        QUuid id;
        AIActionState state;
        const char* detail;
    };
    // The first two rows get the same answer: a record in the wrong state and an id with no record
    // at all. The command is in the right state but is refused for its kind, and its receipt keeps
    // outcomeUnknown.
    const std::vector<Row> rows{
        {waiting.id, AIActionState::commandFailed, "此记录不允许复核。"},
        {makeUuid(), AIActionState::commandFailed, "此记录不允许复核。"},
        {command.id, AIActionState::outcomeUnknown,
         "任意命令不能用主机在线状态替代结果验证；请发起新的只读检查，禁止重试原命令。"},
    };
    for (const Row& row : rows) {
        const AIActionReceipt receipt = waitFor(reconciler.reconcile(row.id));
        EXPECT_EQ(receipt.proposalID, row.id);
        EXPECT_EQ(receipt.state, row.state);
        EXPECT_EQ(receipt.detail, QString::fromUtf8(row.detail));
        EXPECT_FALSE(receipt.verification);
    }
    EXPECT_EQ(verifications, 0);
    // The commandFailed in the receipt is only the answer to the caller; the stored record stays
    // proposed.
    EXPECT_EQ(world.stateOf(waiting.id), AIActionState::proposed);
    EXPECT_EQ(world.stateOf(command.id), AIActionState::outcomeUnknown);
}

TEST_F(Reconciler, ATargetWhoseIdentityChangedIsNotRead)
{
    installPrivateLanguageSettings();
    const auto p = unknownOutcome(world.proposal(AIAction::restartDockerContainer, world.container));
    // Index 2 is the container's entry. It changes only after the proposal was made, so the
    // proposal and the catalog now disagree on the fingerprint alone.
    world.entries[2].connectionFingerprint = QString(64, u'c');
    const AIActionReceipt changed = waitFor(reconciler.reconcile(p.id));
    EXPECT_EQ(changed.state, AIActionState::outcomeUnknown);
    EXPECT_EQ(changed.detail, QStringLiteral("设备身份已变化，无法读取复核。"));
    // A target missing from the catalog is refused like a changed one. Reaching this check again
    // also shows that the first refusal left the record open to another recheck.
    world.entries.removeAt(2);
    EXPECT_EQ(waitFor(reconciler.reconcile(p.id)).detail, QStringLiteral("设备身份已变化，无法读取复核。"));
    EXPECT_EQ(verifications, 0);
}

TEST_F(Reconciler, ARestartIsReadUnderAOneOffGrantOfItsCategoryOnly)
{
    const auto p = unknownOutcome(world.proposal(AIAction::restartSystemdService, world.unit));
    const AIActionReceipt receipt = waitFor(reconciler.reconcile(p.id));
    EXPECT_EQ(receipt.state, AIActionState::verified);
    // Stops the test here if no verification ran, since the lines below dereference the grant.
    ASSERT_EQ(verifications, 1);
    EXPECT_NE(verifiedGrant->sessionID, world.session); // of no conversation
    EXPECT_EQ(verifiedGrant->revision, p.scopeRevision);
    EXPECT_EQ(verifiedGrant->modelFingerprint, p.modelFingerprint);
    EXPECT_EQ(verifiedGrant->categories, std::set<AIReadCategory>{AIReadCategory::services});
    ASSERT_EQ(verifiedGrant->entries.size(), 1u);
    EXPECT_EQ(verifiedGrant->entries.front(), world.unit);
    EXPECT_TRUE(verifiedGrant->permits(world.unit, AIReadCategory::services));
    // Same entry, other category: the grant covers the unit's services but not its logs.
    EXPECT_FALSE(verifiedGrant->permits(world.unit, AIReadCategory::logs));
}

// The card's recheck as the approval views call it: every receipt goes to
// the conversation, and one that does not confirm the outcome is shown to
// the operator with its text (it used to end unseen).
TEST_F(Reconciler, ARecheckThatCannotConfirmTheOutcomeIsShown)
{
    installPrivateLanguageSettings();
    AIRememberedElevationStore remembered;
    AIRepositoryApprovalDecisions decisions(*world.repository, remembered);
    decisions.setReconcile([this](QUuid id) { return reconciler.reconcile(id); });
    std::vector<AIActionReceipt> delivered;
    decisions.setDeliverReceipt([&](const AIActionReceipt& receipt) { delivered.push_back(receipt); });
    QStringList shown;
    QObject::connect(&decisions, &AIApprovalDecisions::failed, [&](const QString& text) { shown.append(text); });

    const auto command = unknownOutcome(world.command(QStringLiteral("uptime")));
    const auto container = unknownOutcome(world.proposal(AIAction::restartDockerContainer, world.container));
    const auto unit = unknownOutcome(world.proposal(AIAction::restartSystemdService, world.unit));
    // Done after all three proposals exist, and it touches the container only, so the unit's
    // recheck still succeeds.
    world.entries[2].connectionFingerprint = QString(64, u'c');
    struct Row {
        QUuid id;
        // The one text the operator should see, or nullopt where nothing may be shown.
        std::optional<QString> shown;
    };
    const std::vector<Row> rows{
        {command.id, QStringLiteral("任意命令不能用主机在线状态替代结果验证；请发起新的只读检查，禁止重试原命令。")},
        {container.id, QStringLiteral("设备身份已变化，无法读取复核。")},
        {unit.id, std::nullopt},
    };
    for (const Row& row : rows) {
        // Receipts pile up over the rows, so each row waits for exactly one more than before; the
        // shown texts are cleared instead.
        const size_t before = delivered.size();
        shown.clear();
        decisions.reconcile(row.id);
        ASSERT_TRUE(test::waitUntil([&] { return delivered.size() == before + 1; }));
        EXPECT_EQ(delivered.back().proposalID, row.id);
        // A missing message cannot be waited for, so the confirmed row watches for 50 ms that none
        // turns up.
        if (row.shown)
            EXPECT_EQ(shown, QStringList{*row.shown});
        else
            EXPECT_TRUE(test::holdsFor([&] { return shown.isEmpty(); }, 50));
    }
}

} // namespace
