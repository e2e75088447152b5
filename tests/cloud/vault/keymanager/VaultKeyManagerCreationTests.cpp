// Creating a vault: the local build, the confirmation that the kit was
// presented and saved, the renewal of an expired self approval, an answer
// lost on the way, and abandoning the creation.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/vault/VaultMemberStatus.h"

#include <gtest/gtest.h>

namespace tw::test::keymanager {
namespace {

// Each test drives a real VaultKeyManager over a MemoryKeyStore and a FakeControl, so an outcome
// shows in three places: the manager's own answers, the stored VaultLocalKeys and the FakeVault's
// state. A creation runs in a fixed order: createVault builds and stores a pending statement,
// markRecoveryKitPresented takes the exact package, and finishCreation(true) sends the statement
// and clears it. The clock is the fixture's `now`, which tests move to make the self approval
// expire. pendingStatement reads the stored statement back and needs keys whose pending operation
// is a Creation, so callers first make sure that one is pending.
const VaultCreateStatement& pendingStatement(const VaultLocalKeys& keys)
{
    return std::get<VaultPendingOperation::Creation>(keys.pending->value()).statement;
}

TEST_F(KeyManagerTest, ACreatedVaultWaitsForItsKitAndIsCommittedOnlyAfterIt)
{
    Device a = device("device-a");
    const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
    EXPECT_FALSE(vault->state) << "nothing of the new vault is sent before the kit is saved";
    // The one service call so far is the question whether the account already has a vault.
    EXPECT_EQ(a.control->calls("currentState"), 1);

    // ASSERT rather than EXPECT, because the lines below dereference both the record and its
    // pending operation.
    const std::optional<VaultLocalKeys> stored = a.store->stored("device-a");
    ASSERT_TRUE(stored && stored->pending);
    EXPECT_EQ(stored->pending->kind(), VaultPendingOperation::Case::creation);
    // Epoch and anchor are fixed in the local record before the service knows the vault, so a
    // restart can go on from the same creation.
    EXPECT_EQ(stored->highestEpoch, 1u);
    EXPECT_EQ(stored->pinnedAnchor, creation.recoveryKit.package().authorizationPublicKey);
    EXPECT_EQ(pendingStatement(*stored), creation.statement);
    // The approval lives 300 seconds from the clock's reading: made at 1'700'000'000, it expires
    // at 1'700'000'300.
    EXPECT_EQ(creation.statement.selfApproval.request.expiresAt, startClock + 300);
    ASSERT_TRUE(a.keys().pendingRecoveryKit());
    EXPECT_EQ(a.keys().pendingRecoveryKit()->package(), creation.recoveryKit.package());

    // The user's word alone is not enough while the kit was never shown.
    EXPECT_EQ(keyErrorOf(a.keys().finishCreation(false)), VaultKeyError::Case::recoveryNotSaved);
    // The argument is the user's confirmation that the kit is saved. Even true is refused here,
    // because this manager has no mark yet that the kit was presented.
    EXPECT_EQ(keyErrorOf(a.keys().finishCreation(true)), VaultKeyError::Case::recoveryNotSaved);
    EXPECT_FALSE(vault->state);

    // The mark counts for the pending package alone: one that differs just in its version is
    // turned down and leaves the creation unmarked.
    VaultRecoveryPackage otherPackage = creation.recoveryKit.package();
    otherPackage.version += 1;
    EXPECT_FALSE(a.keys().markRecoveryKitPresented(otherPackage));
    EXPECT_TRUE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
    tw::waitFor(a.keys().finishCreation(true));

    ASSERT_TRUE(vault->state);
    // The commit also gives the manager a validated state, so the reads below work without a
    // separate refresh.
    EXPECT_EQ(a.keys().validatedState(a.session), *vault->state);
    EXPECT_EQ(a.keys().currentRootKey().keyEpoch(), 1u);
    EXPECT_FALSE(a.keys().pendingRecoveryKit());
    const std::optional<VaultLocalKeys> committed = a.store->stored("device-a");
    ASSERT_TRUE(committed);
    EXPECT_FALSE(committed->pending);
    // The committed version is stored as the highest one seen, which later lets a refresh refuse
    // an older state.
    EXPECT_EQ(committed->highestVersion, vault->state->version);
}

TEST_F(KeyManagerTest, AfterARestartThePendingKitComesFromTheStoreAndMustBeShownAgain)
{
    Device a = device("device-a");
    const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
    // The new manager shares only the store with the old one, so whatever was held in memory, such
    // as the presentation mark, is gone.
    a.restart(clock);

    const std::optional<VaultRecoveryKit> kit = a.keys().pendingRecoveryKit();
    ASSERT_TRUE(kit);
    EXPECT_EQ(kit->package(), creation.recoveryKit.package());
    EXPECT_TRUE(kit->secret().code() == creation.recoveryKit.secret().code()) << "the same secret (not printed)";
    EXPECT_EQ(keyErrorOf(a.keys().finishCreation(true)), VaultKeyError::Case::recoveryNotSaved)
        << "a mark of the run before does not carry over";
    // The missing mark is found before the service is asked for its state.
    EXPECT_EQ(a.control->calls("state"), 0);

    ASSERT_TRUE(a.keys().markRecoveryKitPresented(kit->package()));
    tw::waitFor(a.keys().finishCreation(true));
    EXPECT_TRUE(vault->state);
}

TEST_F(KeyManagerTest, CreationRefusals)
{
    // The first case tests the service's answer. The others have no vault on the service, so the
    // refusal has to come from the local keys or from comparing the scope with the session.
    const struct {
        const char* name;
        std::function<void(Device&, FakeVault&)> prepare;
        VaultScope scope;
        VaultKeyError::Case outcome;
    } cases[] = {
        {"the account has a vault",
         [](Device&, FakeVault&) {}, vaultScope(), VaultKeyError::Case::checkpointRejected},
        {"local keys of the same vault",
         [](Device& d, FakeVault&) { d.store->put(VaultLocalKeys::fresh(vaultScope(), "device-b")); },
         vaultScope(), VaultKeyError::Case::operationInProgress},
        {"local keys of another vault",
         [](Device& d, FakeVault&) { d.store->put(VaultLocalKeys::fresh(vaultScope(), "device-b")); },
         vaultScope("99999999-1111-4222-8333-444455556666"), VaultKeyError::Case::scopeChanged},
        {"a scope of another subject",
         [](Device&, FakeVault&) {},
         VaultScope::validated(QStringLiteral("https://id.example/realms/tarnwick"), QStringLiteral("user-2"),
                               accountID(), QStringLiteral("0a0b0c0d-1111-4222-8333-444455556666")),
         VaultKeyError::Case::scopeChanged},
    };
    for (const auto& c : cases) {
        // Devices keep the vault they were made with, so it is replaced before device() is called.
        // The clock is set again because the fixture's constructor set it on the first vault only.
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        Device a = device("device-a");
        createVault(a);
        // Matched by the case's text: rewording that name in the table would also remove the vault
        // from the first case.
        if (std::string(c.name) != "the account has a vault")
            vault->state.reset();
        Device b = device("device-b");
        c.prepare(b, *vault);
        // Stored keys are read when a manager is made, so the record put by `prepare` takes effect
        // only through a new manager.
        b.restart(clock);
        // Counted after the preparation, so the comparison covers the refused call alone.
        const int savesBefore = b.store->saves();
        EXPECT_EQ(keyErrorOf(b.keys().createVault(c.scope)), c.outcome) << c.name;
        EXPECT_EQ(b.store->saves(), savesBefore) << c.name << ": nothing stored";
        EXPECT_FALSE(b.keys().isBusy()) << c.name;
    }
}

TEST_F(KeyManagerTest, TheSelfApprovalNeedsAClockInRange)
{
    // The expiry is the clock plus 300 and must fit a signed 64-bit integer. From ...775'507 it
    // lands exactly on the maximum, ...775'807; one second later it would overflow and is refused.
    // Zero and negative clocks are refused too, while 1 is the lowest accepted.
    const struct {
        std::int64_t clock;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {
        {0, VaultKeyError::Case::invalidMembership},
        {-5, VaultKeyError::Case::invalidMembership},
        {9'223'372'036'854'775'508LL, VaultKeyError::Case::invalidMembership},
        {9'223'372'036'854'775'507LL, std::nullopt},
        {1, std::nullopt},
    };
    for (const auto& c : cases) {
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        now = c.clock;
        Device a = device("device-a");
        // Caught by hand because keyErrorOf drops the task's value, and the successful case at the
        // upper limit needs the creation to check its expiry.
        std::optional<VaultKeyError::Case> outcome;
        try {
            const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
            if (c.clock == 9'223'372'036'854'775'507LL)
                EXPECT_EQ(creation.statement.selfApproval.request.expiresAt, 9'223'372'036'854'775'807LL);
        } catch (const VaultKeyError& error) {
            outcome = error.value();
        }
        EXPECT_EQ(outcome, c.outcome) << c.clock;
        // A refused clock leaves no record behind; an accepted one does.
        EXPECT_EQ(a.store->stored("device-a").has_value(), !c.outcome) << c.clock;
    }
}

TEST_F(KeyManagerTest, AnExpiredSelfApprovalIsRenewedBeforeTheCommit)
{
    // The expiry second itself counts as expired: at 299 the approval still has one second and is
    // sent unchanged, at 300 it is replaced.
    const struct {
        std::int64_t wait;
        bool renewed;
    } cases[] = {{299, false}, {300, true}, {4000, true}};
    for (const auto& c : cases) {
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        // The case before moved the clock forward, so it is set back before the approval is made.
        now = startClock;
        Device a = device("device-a");
        const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
        ASSERT_TRUE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
        now += c.wait;
        tw::waitFor(a.keys().finishCreation(true));

        ASSERT_TRUE(vault->lastCreate);
        const VaultUnlockRequest& sent = vault->lastCreate->selfApproval.request;
        // A renewal is a new request with its own ID and challenge, not the old one with a later
        // date. After a wait of 4000 it expires at the start plus 4300.
        EXPECT_EQ(sent.requestID != creation.statement.selfApproval.request.requestID, c.renewed) << c.wait;
        EXPECT_EQ(sent.challenge != creation.statement.selfApproval.request.challenge, c.renewed) << c.wait;
        if (c.renewed)
            EXPECT_EQ(sent.expiresAt, now + 300) << c.wait;
        else
            EXPECT_EQ(*vault->lastCreate, creation.statement) << c.wait;
        EXPECT_EQ(vault->lastCreate->recovery, creation.recoveryKit.package()) << "the kit stays the same";
    }
}

TEST_F(KeyManagerTest, AFailedCommitKeepsTheRenewedStatementForTheNextAttempt)
{
    Device a = device("device-a");
    const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
    // Twice the approval's lifetime, so finishCreation has to renew it before sending.
    now += 600;
    a.control->before = [](const std::string& call) {
        if (call == "createVault")
            throw CloudError::networkUnavailable();
    };
    // A service failure comes through as the CloudError it is, not turned into a VaultKeyError.
    EXPECT_THROW(tw::waitFor(a.keys().finishCreation(true)), CloudError);
    const std::optional<VaultLocalKeys> stored = a.store->stored("device-a");
    ASSERT_TRUE(stored && stored->pending);
    // Relies on the fake keeping the statement it was sent even when the hook then fails the call.
    EXPECT_EQ(pendingStatement(*stored), *vault->lastCreate) << "the statement that was sent is the stored one";
    EXPECT_NE(pendingStatement(*stored), creation.statement);
    EXPECT_EQ(a.keys().pendingRecoveryKit()->package(), creation.recoveryKit.package());

    a.control->before = nullptr;
    // No second mark is needed: the failed attempt does not take back that the kit was presented
    // in this run.
    tw::waitFor(a.keys().finishCreation(true));
    EXPECT_TRUE(vault->state);
}

TEST_F(KeyManagerTest, ACommitWhoseAnswerWasLostIsNotSentAgain)
{
    Device a = device("device-a");
    const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
    ASSERT_TRUE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
    // Thrown after the vault has changed, so the service holds the vault while the device sees
    // only a network failure.
    a.control->after = [](const std::string& call) {
        if (call == "createVault")
            throw CloudError::networkUnavailable();
    };
    EXPECT_THROW(tw::waitFor(a.keys().finishCreation(true)), CloudError);
    ASSERT_TRUE(vault->state);
    a.control->after = nullptr;

    // The second attempt finds its own vault on the service and settles the pending operation from
    // that state, so the count of createVault calls stays at 1.
    tw::waitFor(a.keys().finishCreation(true));
    EXPECT_EQ(a.control->calls("createVault"), 1);
    EXPECT_FALSE(a.store->stored("device-a")->pending);
    EXPECT_EQ(a.keys().validatedState(a.session), *vault->state);
}

TEST_F(KeyManagerTest, DiscardingACreation)
{
    // Discarding is allowed only while the service has no vault. Once one exists the keys are
    // kept, since they may be the ones that open it.
    const struct {
        const char* name;
        std::function<void(Device&, FakeVault&)> serviceSide;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {
        {"the service has no vault", [](Device&, FakeVault&) {}, std::nullopt},
        {"the service committed it (answer lost)",
         [](Device& d, FakeVault&) {
             // The hook needs no check of the call's name, as it runs only after calls that
             // changed the vault.
             d.control->after = [](const std::string&) { throw CloudError::networkUnavailable(); };
             EXPECT_THROW(tw::waitFor(d.keys().finishCreation(true)), CloudError);
             d.control->after = nullptr;
         },
         VaultKeyError::Case::operationInProgress},
        {"this very vault, this device not listed",
         [](Device& d, FakeVault& v) {
             d.control->after = [](const std::string&) { throw CloudError::networkUnavailable(); };
             EXPECT_THROW(tw::waitFor(d.keys().finishCreation(true)), CloudError);
             d.control->after = nullptr;
             // The vault is still recognised as the one being created, although its member list no
             // longer names this device.
             v.state->members.clear();
         },
         VaultKeyError::Case::operationInProgress},
        {"another account's vault",
         [](Device&, FakeVault& v) {
             VaultControlState other;
             // Same account and vault ID but another subject, so the difference in subject alone
             // has to be noticed.
             other.scope = VaultScope::validated(QStringLiteral("https://id.example/realms/tarnwick"),
                                                 QStringLiteral("user-9"), accountID(),
                                                 QStringLiteral("0a0b0c0d-1111-4222-8333-444455556666"));
             other.version = other.keyEpoch = other.recoveryVersion = 1;
             other.authorizationPublicKey = QByteArray(32, '\x03');
             v.state = other;
         },
         VaultKeyError::Case::scopeChanged},
    };
    for (const auto& c : cases) {
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        Device a = device("device-a");
        const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
        ASSERT_TRUE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
        c.serviceSide(a, *vault);

        EXPECT_EQ(keyErrorOf(a.keys().discardCreation()), c.outcome) << c.name;
        // A refusal must keep the keys both in memory and in the store; a success must remove
        // both.
        EXPECT_EQ(a.keys().hasLocalKeys(), c.outcome.has_value()) << c.name;
        EXPECT_EQ(a.store->stored("device-a").has_value(), c.outcome.has_value()) << c.name;
    }

    Device b = device("device-b");
    // Without a pending creation the refusal comes before the service is asked, so the vault left
    // by the last case does not matter.
    EXPECT_EQ(keyErrorOf(b.keys().discardCreation()), VaultKeyError::Case::locked) << "no pending creation";
    EXPECT_EQ(b.control->totalCalls(), 0);
}

TEST_F(KeyManagerTest, AStoreThatRefusesTheNewVaultLeavesNoKeys)
{
    Device a = device("device-a");
    a.store->failSaves = true;
    EXPECT_EQ(keyErrorOf(a.keys().createVault(vaultScope())), VaultKeyError::Case::storageUnavailable);
    // The keys are not kept in memory when they could not be stored, so the same manager can start
    // a creation again afterwards.
    EXPECT_FALSE(a.keys().hasLocalKeys());
    a.store->failSaves = false;
    EXPECT_NO_THROW(tw::waitFor(a.keys().createVault(vaultScope())));
}

} // namespace
} // namespace tw::test::keymanager
