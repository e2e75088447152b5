// The action repository's bookkeeping: registration and its limits, the
// checks every approval and run repeats, approvals and single-use tickets,
// the tier's automatic approval and the reuse of a remembered sudo password,
// record transitions, receipts and tier changes.

#include "ai/actions/repository/ActionTestSupport.h"

#include "ai/actions/AIActionRepository.h"
#include "foundation/AppLanguage.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::test;
using Case = AIDeviceScopeError::Case;

namespace {

// googletest builds a new fixture object for each test, so catalog entries, grants, clock and
// actions file changed in one test start fresh in the next.
class ActionRepository : public ::testing::Test {
protected:
    ActionWorld world;
    // Goes through world.repository at every call, so tests keep reaching the current repository
    // after world.open() or a replacement. It must not be called once that pointer has been reset.
    AIActionRepository& repo() { return *world.repository; }
};

// ---- Registration and validation ----

TEST_F(ActionRepository, RegistrationBindsTheGrantOnlyAfterTheSaveAndRefusesAFullRepository)
{
    // A fresh store writes nothing until the first change.
    EXPECT_FALSE(QFile::exists(world.path()));
    // The first registration is also the first change, so the file that was absent a line earlier
    // must exist after it.
    const auto first = world.registered(world.command(QStringLiteral("df -h")));
    EXPECT_TRUE(QFile::exists(world.path()));
    EXPECT_EQ(world.stateOf(first.id), AIActionState::proposed);
    EXPECT_TRUE(repo().hasAuthority(first.id));

    // Starts at 1 because the first proposal already takes one place; the loop therefore ends with
    // exactly kActiveCapacity active records.
    for (int i = 1; i < AIActionRepository::kActiveCapacity; ++i)
        world.registered(world.command(QStringLiteral("df -h")));
    ASSERT_EQ(repo().activeRecords().size(), size_t(AIActionRepository::kActiveCapacity));
    // Built outside the throwing call so that the same proposal, with the same id, can be checked
    // for a binding and offered again later.
    const auto overflow = world.command(QStringLiteral("df -h"));
    EXPECT_THROW(world.registered(overflow), AIActionRepositoryError);
    // A refused registration must leave no grant bound to the id; otherwise a proposal without a
    // record would still hold authority.
    EXPECT_FALSE(repo().hasAuthority(overflow.id));

    // One settles (it leaves the active list at its save): room again.
    repo().reject(first.id);
    EXPECT_EQ(repo().activeRecords().size(), size_t(AIActionRepository::kActiveCapacity - 1));
    // The very proposal that was refused now goes in, so the refusal left nothing behind that
    // would count it as a duplicate.
    EXPECT_NO_THROW(world.registered(overflow));
}

// Starts from a call that succeeds, then spoils one input at a time: the time, the expected state,
// the digest and at last the grant.
TEST_F(ActionRepository, ValidationFollowsTheRecordTheGrantAndTheClock)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    const QString digest = p.digest();

    // Valid until one instant before expiresAt; at expiresAt no more.
    world.now = p.expiresAt.addingSeconds(-1);
    EXPECT_EQ(repo().validateProposal(p.id, digest, AIActionState::proposed, world.now), p);
    // The world's clock still stands one second before expiry here, so the refusal follows from
    // the time passed in and not from the clock.
    EXPECT_EQ(scopeErrorOf([&] { repo().validateProposal(p.id, digest, AIActionState::proposed, p.expiresAt); }),
              Case::revoked);

    // Back at the creation time, expiry can't be the reason for the refusals that follow.
    const Date before = p.createdAt;
    // A wrong expected state or digest.
    EXPECT_EQ(scopeErrorOf([&] { repo().validateProposal(p.id, digest, AIActionState::approved, before); }),
              Case::revoked);
    EXPECT_EQ(scopeErrorOf([&] { repo().validateProposal(p.id, QString(64, u'0'), AIActionState::proposed, before); }),
              Case::revoked);
    // A new grant replaces the conversation's: the record is fine, its grant is not.
    world.issueGrant();
    // Id, digest, state and time are all good in this call, which leaves the replaced grant as the
    // one reason to refuse.
    EXPECT_EQ(scopeErrorOf([&] { repo().validateProposal(p.id, digest, AIActionState::proposed, before); }),
              Case::revoked);
}

TEST_F(ActionRepository, AGrantForAnotherModelDoesNotValidate)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    // The conversation's grant is replaced by one for another model.
    world.grant = world.issueGrant(QStringLiteral("other-model"));
    // authorizedGrant takes neither a time, a state nor a digest, so the refusal comes from
    // matching the proposal with the conversation's present grant.
    EXPECT_EQ(scopeErrorOf([&] { repo().authorizedGrant(p); }), Case::revoked);
}

TEST_F(ActionRepository, ATargetThatChangedInTheCatalogNoLongerValidates)
{
    const auto p = world.registered(world.proposal(AIAction::restartSystemdService, world.unit));
    // The unit's host moved to another connection.
    world.entries[1].connectionFingerprint = QString(64, u'a');
    // Asks for the target check alone; the next check shows that validateProposal runs it too and
    // passes on its case, unavailableTarget, instead of turning it into revoked.
    EXPECT_EQ(scopeErrorOf([&] { repo().validateTarget(p); }), Case::unavailableTarget);
    EXPECT_EQ(scopeErrorOf([&] { repo().validateProposal(p.id, p.digest(), AIActionState::proposed, world.now); }),
              Case::unavailableTarget);
    // Index 1 is the unit, as the world lists host, unit and container in that order. A target
    // that is gone gives the same case as one that changed.
    world.entries.removeAt(1);
    EXPECT_EQ(scopeErrorOf([&] { repo().validateTarget(p); }), Case::unavailableTarget);
}

// Runs resolveTarget over a table of entries and actions. Each entry is put in both the catalog
// and the grant, so a refusal comes from the rules for the action and not from an entry that is
// absent.
TEST_F(ActionRepository, TargetRulesPerAction)
{
    const QString ownerText = world.owner.toString(QUuid::WithoutBraces);
    // Varies the stable id and the name separately, since the rule for units compares the two;
    // owner, connection and parent host stay valid.
    auto unitNamed = [&](const QString& stableID, const QString& name) {
        return catalogEntry(AIAssetKind::systemdUnit, stableID, name, world.owner, QStringLiteral("web-01"),
                            QStringLiteral("c1"), world.host.assetID());
    };
    // The id is the last part of the stable id, so a malformed container id changes the stable id
    // and nothing else.
    auto containerWith = [&](const QString& id) {
        return catalogEntry(AIAssetKind::dockerContainer, QStringLiteral("docker:%1:%2").arg(ownerText, id),
                            QStringLiteral("web"), world.owner, QStringLiteral("web-01"), QStringLiteral("c1"),
                            world.host.assetID());
    };
    // Valid as a linuxHost except that it names a parent asset, which a target for a command may
    // not have.
    const auto hostWithParent =
        catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:nested"), QStringLiteral("nested"), world.owner,
                     QStringLiteral("web-01"), QStringLiteral("c1"), world.host.assetID());
    struct Row {
        const char* what;
        AIDeviceCatalogEntry entry;
        AIAction action;
        bool passes;
    };
    // For a unit, the stable id must end in a colon and the name: "linux:<owner>:cron.service"
    // with "cron.service" passes. With the id "linux:<owner>:cron" and the name "cron" the two
    // agree, so the missing suffix alone refuses that row.
    const std::vector<Row> rows{
        {"unit: host part, colon, name", unitNamed(QStringLiteral("linux:%1:cron.service").arg(ownerText),
                                                   QStringLiteral("cron.service")),
         AIAction::restartSystemdService, true},
        {"unit: name no longer the end of the id", unitNamed(QStringLiteral("linux:%1:cron.service").arg(ownerText),
                                                             QStringLiteral("cron")),
         AIAction::restartSystemdService, false},
        {"unit: name without .service", unitNamed(QStringLiteral("linux:%1:cron").arg(ownerText), QStringLiteral("cron")),
         AIAction::restartSystemdService, false},
        {"unit: name with a blank",
         unitNamed(QStringLiteral("linux:%1:my unit.service").arg(ownerText), QStringLiteral("my unit.service")),
         AIAction::restartSystemdService, false},
        {"unit: name with a slash",
         unitNamed(QStringLiteral("linux:%1:a/b.service").arg(ownerText), QStringLiteral("a/b.service")),
         AIAction::restartSystemdService, false},
        {"container: 64 lower-case hex digits", containerWith(kContainerID), AIAction::restartDockerContainer, true},
        {"container: 63 digits", containerWith(kContainerID.left(63)), AIAction::restartDockerContainer, false},
        {"container: upper-case digits", containerWith(kContainerID.toUpper()), AIAction::restartDockerContainer,
         false},
        {"command on a host with a parent", hostWithParent, AIAction::executeSSHCommand, false},
        {"command on a unit", world.unit, AIAction::executeSSHCommand, false},
        {"restart of a host", world.host, AIAction::restartSystemdService, false},
    };
    for (const Row& row : rows) {
        // Replaces the whole catalog in each round, so an entry from an earlier row can't
        // influence the next.
        world.entries = {world.host, row.entry};
        // The grant covers the host's units and containers; the nested host
        // needs a grant of its own.
        AIReadGrant grant = world.grant;
        // Added to a copy: world.grant stays as issued, and the entries of earlier rows don't pile
        // up in it.
        grant.entries.push_back(row.entry);
        // Every refusal is the scope's own error, with its text for the
        // user, whichever rule refused.
        std::optional<QString> refusal;
        // The inner handler notes the message and throws again. Without the second throw
        // scopeErrorOf would see no error, and every row that should be refused would look as if
        // it had passed.
        const std::optional<Case> failed = scopeErrorOf([&] {
            try {
                repo().resolveTarget(row.entry, row.action, grant);
            } catch (const AIDeviceScopeError& error) {
                refusal = error.userMessage();
                throw;
            }
        });
        // An empty optional stands for no error, so one comparison serves the passing and the
        // refused rows.
        EXPECT_EQ(failed, row.passes ? std::nullopt : std::optional<Case>(Case::invalidSelection)) << row.what;
        if (!row.passes) {
            // Compared as an optional, so a row that threw nothing fails this check instead of
            // reading an empty value.
            EXPECT_EQ(refusal, std::optional<QString>(QStringLiteral("设备范围已失效或设备不可用，请重新选择并确认。")))
                << row.what;
        }
    }
    // An entry that differs from the catalog's current one in any field.
    world.entries = {world.host, world.unit};
    // The grant and the catalog both still hold the unit under its old owner name. A difference in
    // a display field is enough to refuse, although the stable id is the same.
    AIDeviceCatalogEntry stale = world.unit;
    stale.ownerName = QStringLiteral("renamed");
    EXPECT_EQ(scopeErrorOf([&] { repo().resolveTarget(stale, AIAction::restartSystemdService, world.grant); }),
              Case::invalidSelection);
}

// ---- Approvals and tickets ----

TEST_F(ActionRepository, AnApprovalGivesOneTicketAndATicketRunsOnce)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    // Takes the record from proposed to executing in one call. The approval made on the way is
    // already spent when the call returns, and the ticket is all that is left to hold.
    const AIActionExecutionTicket ticket = repo().approveProposal(p);
    EXPECT_EQ(ticket.privilege, AIActionExecutionTicket::Privilege::standard);
    EXPECT_EQ(ticket.proposal, p);
    EXPECT_EQ(world.stateOf(p.id), AIActionState::executing);
    EXPECT_FALSE(repo().hasApproval(p.id));

    EXPECT_NO_THROW(repo().redeem(ticket, world.now));
    // The first redeem took the ticket out of the repository, so the same ticket value finds
    // nothing the second time, although neither time nor state would refuse it.
    EXPECT_EQ(scopeErrorOf([&] { repo().redeem(ticket, world.now); }), Case::revoked);
    EXPECT_EQ(repo().ticketCount(), 0u);
}

TEST_F(ActionRepository, ACardsApprovalChecksEverythingBeforeTheRecordChanges)
{
    // The host leaves the catalog at the n-th catalog read of the approval:
    // whichever check that fails, the record stays proposed with no
    // approval or ticket held and nothing saved; it can be approved later.
    for (int failingRead = 1; failingRead <= 6; ++failingRead) {
        // A new proposal for each round, because a round that succeeds leaves its record
        // executing.
        const auto p = world.registered(world.command(QStringLiteral("uptime")));
        // Taken after the registration's own save, so a later difference can come from the
        // approval alone.
        const QByteArray before = world.fileBytes();
        int reads = 0;
        // Counts the reads and empties the catalog at the chosen one; reads after it find the
        // catalog empty too.
        world.onCatalogRead = [&] {
            if (++reads == failingRead)
                world.entries = {};
        };
        std::optional<AIActionExecutionTicket> ticket;
        try {
            ticket = repo().approveProposal(p);
        } catch (const AIDeviceScopeError&) {
        }
        // The hook goes and the entries return before any check, so later reads are neither
        // counted nor spoiled and the retry below can succeed.
        world.onCatalogRead = nullptr;
        world.entries = {world.host, world.unit, world.container};
        // If an approval made four reads, rounds 1 to 4 would fail and rounds 5 and 6 would come
        // here with reads at 4. The loop thus needn't know the real number of reads, but must go
        // far enough to cover it.
        if (ticket) {
            // Every read came before the end: the approval went through.
            EXPECT_GT(failingRead, reads) << failingRead;
            EXPECT_EQ(world.stateOf(p.id), AIActionState::executing);
            continue;
        }
        EXPECT_EQ(world.stateOf(p.id), AIActionState::proposed) << failingRead;
        EXPECT_FALSE(repo().hasApproval(p.id)) << failingRead;
        EXPECT_EQ(repo().ticketCount(), 0u) << failingRead;
        EXPECT_EQ(world.fileBytes(), before) << failingRead;
        // The same proposal is approved with the catalog whole again, which shows that the failed
        // attempt left nothing in its way.
        const auto later = repo().approveProposal(p);
        EXPECT_EQ(world.stateOf(p.id), AIActionState::executing) << failingRead;
        // Redeemed so that the next round starts without a ticket; one left here would break that
        // round's check for a count of zero.
        repo().redeem(later, world.now);
    }
}

TEST_F(ActionRepository, AnApprovalWhoseSaveFailsLeavesTheRecordProposed)
{
    // The file replaced by a link: the save fails, the record stays
    // proposed in memory, no approval or ticket is held, and the repository
    // refuses work from now on.
    const auto q = world.registered(world.command(QStringLiteral("hostname")));
    const QString moved = world.path() + QStringLiteral(".moved");
    // The records are moved, not altered: reading through the link yields the same bytes, so what
    // the save refuses is the link itself and not foreign content.
    ASSERT_TRUE(QFile::rename(world.path(), moved));
    ASSERT_TRUE(QFile::link(moved, world.path()));
    // Accepts any standard exception, because what matters here is the state left behind and not
    // the kind of error.
    EXPECT_THROW(repo().approveProposal(q), std::exception);
    EXPECT_EQ(world.stateOf(q.id), AIActionState::proposed);
    EXPECT_FALSE(repo().hasApproval(q.id));
    EXPECT_EQ(repo().ticketCount(), 0u);
    EXPECT_TRUE(repo().isBlocked());
}

TEST_F(ActionRepository, ApprovingSavesTheRecordOnceAndAlreadyAsExecuting)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    int changes = 0;
    // Connected after the first registration, so the count starts at zero for the approval itself.
    QObject::connect(world.repository.get(), &AIActionRepository::activeRecordsChanged, [&] { ++changes; });
    repo().approveProposal(p);
    // One change, one save: the file holds the record in flight before the
    // caller can send anything, so a crash from here on reads it back as a
    // run of unknown outcome, never as a pending approval.
    EXPECT_EQ(changes, 1);
    const QByteArray onDisk = world.fileBytes();
    // Looks for the quoted state name in the raw file, so it tests what was written and not what
    // the repository remembers.
    EXPECT_TRUE(onDisk.contains("\"executing\"")) << onDisk.constData();
    EXPECT_FALSE(onDisk.contains("\"approved\""));

    // Refused (the proposal expired): nothing changes, nothing is saved.
    const auto late = world.registered(world.command(QStringLiteral("uname -r")));
    // Taken after the second proposal was saved; its registration is also the second change
    // counted at the end.
    const QByteArray beforeRefusal = world.fileBytes();
    // approveProposal takes no time, so the clock has to be moved to make the proposal expire.
    world.now = late.expiresAt;
    EXPECT_EQ(scopeErrorOf([&] { repo().approveProposal(late); }), Case::revoked);
    // The refusal doesn't mark the record as expired; that move is made by expireIfNeeded.
    EXPECT_EQ(world.stateOf(late.id), AIActionState::proposed);
    EXPECT_EQ(world.fileBytes(), beforeRefusal);
    EXPECT_EQ(changes, 2); // the registration of the second proposal only
}

TEST_F(ActionRepository, AnApprovalIsSpentOnceAndOnlyTheNewerElevationApprovalCounts)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    // The two-step way: issueApproval moves the record to approved and hands out the approval, and
    // approve later exchanges it for a ticket. approveProposal does both in one call.
    const AIActionApproval approval = repo().issueApproval(p);
    EXPECT_EQ(world.stateOf(p.id), AIActionState::approved);
    // One made up by a caller (another nonce) is refused; the issued one is
    // spent by its first use.
    const AIActionApproval forged{p.id, p.digest(), p.expiresAt, makeUuid()};
    // Id, digest and expiry are right, so the nonce alone gives it away. The failed try doesn't
    // spend the issued approval, as the next call shows.
    EXPECT_EQ(scopeErrorOf([&] { repo().approve(forged, world.host, world.now); }), Case::revoked);
    EXPECT_NO_THROW(repo().approve(approval, world.host, world.now));
    EXPECT_EQ(scopeErrorOf([&] { repo().approve(approval, world.host, world.now); }), Case::revoked);

    // A run that met a sudo prompt: the record needs local elevation.
    const auto q = world.registered(world.command(QStringLiteral("uname -r")));
    // The ticket is redeemed first because a receipt is accepted for a record that is running, not
    // for one that is merely proposed.
    repo().redeem(repo().approveProposal(q), world.now);
    repo().recordReceipt(receiptFor(q, AIActionState::requiresLocalElevation, world.now));
    ASSERT_EQ(world.stateOf(q.id), AIActionState::requiresLocalElevation);
    const AIActionElevationApproval older = repo().issueElevationApproval(q);
    // Issuing a second elevation approval replaces the first, so two open prompts for one record
    // can't both lead to a run.
    const AIActionElevationApproval newer = repo().issueElevationApproval(q);
    // Unlike issueApproval, issuing an elevation approval leaves the state as it was; the record
    // moves when approveElevation succeeds.
    EXPECT_EQ(world.stateOf(q.id), AIActionState::requiresLocalElevation);
    EXPECT_EQ(scopeErrorOf([&] { repo().approveElevation(older, world.host, world.now); }), Case::revoked);
    // Trying the older approval did not use up the newer one, which still yields an elevated
    // ticket here.
    const auto elevated = repo().approveElevation(newer, world.host, world.now);
    EXPECT_EQ(elevated.privilege, AIActionExecutionTicket::Privilege::elevated);
    EXPECT_EQ(world.stateOf(q.id), AIActionState::executing);
    EXPECT_EQ(scopeErrorOf([&] { repo().approveElevation(newer, world.host, world.now); }), Case::revoked);
}

TEST_F(ActionRepository, AnApprovalForAnotherEntryIsRefused)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    const AIActionApproval approval = repo().issueApproval(p);
    // A copy of the approved host that differs in the connection fingerprint alone: the same
    // device by id, reached over another connection.
    AIDeviceCatalogEntry other = world.host;
    other.connectionFingerprint = QString(64, u'b');
    EXPECT_EQ(scopeErrorOf([&] { repo().approve(approval, other, world.now); }), Case::unavailableTarget);
    // A mismatch doesn't take the record back to proposed.
    EXPECT_EQ(world.stateOf(p.id), AIActionState::approved);
}

TEST_F(ActionRepository, ApprovalsAndTicketsEndAtTheProposalsExpiry)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    const auto ticket = repo().approveProposal(p);
    // Redeeming at exactly expiresAt fails; the ticket stays unredeemed.
    EXPECT_EQ(scopeErrorOf([&] { repo().redeem(ticket, p.expiresAt); }), Case::revoked);
    // A millisecond before expiry still counts, so the end is exclusive: valid while now <
    // expiresAt. That it succeeds also shows that the failed try didn't consume the ticket.
    EXPECT_NO_THROW(repo().redeem(ticket, p.expiresAt.addingSeconds(-0.001)));
}

TEST_F(ActionRepository, LoweringTheTierTakesBackTicketsNotYetRedeemed)
{
    const QUuid turn = fixedUuid(60);
    // The tier is bound to the turn and the grant before anything is submitted; submit approves by
    // itself on the strength of this binding.
    repo().setGrant(AIOperationPermission::full, turn, world.grant);
    const auto p = world.registered(world.command(QStringLiteral("sudo -n apt-get update"), turn));
    const auto ticket = repo().submit(p);
    // Stops the test here if no ticket came back, as the ticket is dereferenced further down.
    ASSERT_TRUE(ticket);
    EXPECT_EQ(world.stateOf(p.id), AIActionState::executing);

    int invalidations = 0;
    repo().onInvalidateLocalAuthentication = [&](const QUuid& session) {
        EXPECT_EQ(session, world.session);
        ++invalidations;
    };
    repo().setPermission(world.session, AIOperationPermission::ask);
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(repo().permissionGeneration(world.session), 1u);
    // The ticket was never redeemed, so nothing can have been sent and the record may safely go
    // back to waiting for the user.
    EXPECT_EQ(world.stateOf(p.id), AIActionState::proposed);
    EXPECT_EQ(repo().ticketCount(), 0u);
    EXPECT_EQ(scopeErrorOf([&] { repo().redeem(*ticket, world.now); }), Case::revoked);
}

TEST_F(ActionRepository, TierChangeLowersOnlyHigherTurnsAndRaisingChangesNothing)
{
    const QUuid fullTurn = fixedUuid(61), askTurn = fixedUuid(62);
    repo().setGrant(AIOperationPermission::full, fullTurn, world.grant);
    repo().setGrant(AIOperationPermission::ask, askTurn, world.grant);
    // Belongs to the turn that already has the lowest tier, so taking it back below shows that
    // lowering reaches every record merely approved, not just those of the turns it lowers.
    const auto approved = world.registered(world.command(QStringLiteral("hostname"), askTurn));
    repo().validateProposal(approved.id, approved.digest(), AIActionState::proposed, world.now);
    repo().transition(approved.id, AIActionState::approved);
    // A ticket already redeemed keeps its record executing.
    const auto running = world.registered(world.command(QStringLiteral("id"), askTurn));
    // Redeemed, so the command may already be on its way; putting this record back to proposed
    // could lead to a second run.
    repo().redeem(repo().approveProposal(running), world.now);

    int invalidations = 0;
    repo().onInvalidateLocalAuthentication = [&](const QUuid&) { ++invalidations; };
    repo().setPermission(world.session, AIOperationPermission::assist);
    // The new tier works as a ceiling: full comes down to assist, while ask, already below it,
    // isn't raised to assist.
    EXPECT_EQ(repo().turnPermission(fullTurn)->level, AIOperationPermission::assist);
    EXPECT_EQ(repo().turnPermission(askTurn)->level, AIOperationPermission::ask);
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(repo().permissionGeneration(world.session), 1u);
    EXPECT_EQ(world.stateOf(approved.id), AIActionState::proposed);
    EXPECT_EQ(world.stateOf(running.id), AIActionState::executing);

    // Raising, or setting the same tier: nothing at all.
    repo().setPermission(world.session, AIOperationPermission::full);
    // Follows a raise to full, yet doesn't count as lowering: raising left the turns at assist or
    // below, so there is no turn left to bring down.
    repo().setPermission(world.session, AIOperationPermission::assist);
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(repo().permissionGeneration(world.session), 1u);
    EXPECT_EQ(repo().turnPermission(fullTurn)->level, AIOperationPermission::assist);
}

TEST_F(ActionRepository, EndingAConversationsPendingWorkMakesEarlierTicketsStale)
{
    int invalidations = 0;
    repo().onInvalidateLocalAuthentication = [&](const QUuid&) { ++invalidations; };
    // Without records: the callback and the generation still move.
    repo().rejectPendingProposals(fixedUuid(77));
    EXPECT_EQ(invalidations, 1);
    // The generation is kept per conversation, and one without any record gets its first step
    // here.
    EXPECT_EQ(repo().permissionGeneration(fixedUuid(77)), 1u);

    const auto running = world.registered(world.command(QStringLiteral("id")));
    // Left unredeemed on purpose, to see what becomes of a ticket issued under the earlier
    // generation.
    const auto ticket = repo().approveProposal(running);
    const auto waiting = world.registered(world.command(QStringLiteral("uptime")));
    repo().rejectPendingProposals(world.session);
    EXPECT_EQ(invalidations, 2);
    // The pending one is rejected (and settled out of the active list); the
    // ticket stays but fails on the generation.
    EXPECT_FALSE(repo().activeRecord(waiting.id));
    // findRecord also searches the settled history, while activeRecord above no longer knows the
    // id.
    EXPECT_EQ(repo().findRecord(waiting.id)->state, AIActionState::rejected);
    // Differs from lowering the tier, which removes such tickets. Here the count stays at one, and
    // code that holds a ticket has to rely on verifyCurrent or redeem to learn that it is stale.
    EXPECT_EQ(repo().ticketCount(), 1u);
    EXPECT_EQ(scopeErrorOf([&] { repo().verifyCurrent(ticket); }), Case::revoked);
    EXPECT_FALSE(repo().isBlocked());
}

TEST_F(ActionRepository, AnActionsFileEditedByHandBlocksAtTheNextTicketCheck)
{
    // Needed before the message check below, which compares the text in one particular language.
    test::installPrivateLanguageSettings();
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    const auto ticket = repo().approveProposal(p);
    QFile file(world.path());
    ASSERT_TRUE(file.open(QIODevice::Append));
    // One blank after the end leaves the meaning of the JSON as it was, so it is the change to the
    // file that is caught and not a damaged record.
    file.write(" ");
    // Closing flushes the buffer; without it the blank might not be in the file when redeem checks
    // it.
    file.close();
    EXPECT_EQ(scopeErrorOf([&] { repo().redeem(ticket, world.now); }), Case::revoked);
    EXPECT_TRUE(repo().isBlocked());
    // Compares the start alone, as the text after the colon carries details that may vary.
    EXPECT_TRUE(repo().lastError()->startsWith(QStringLiteral("操作记录已被更改，旧执行票据已失效：")));
    EXPECT_EQ(repo().ticketCount(), 0u);
    EXPECT_FALSE(repo().hasAuthority(p.id));
}

TEST_F(ActionRepository, SubmitApprovesOnlyUnderTheTurnsOwnTierAndGrant)
{
    const auto noTier = world.registered(world.command(QStringLiteral("uname -a"), fixedUuid(70)));
    // A turn without a tier gets an empty result and no error: the proposal simply goes on waiting
    // for the user.
    EXPECT_FALSE(repo().submit(noTier));
    EXPECT_EQ(world.stateOf(noTier.id), AIActionState::proposed);

    // The turn's tier was bound to an earlier grant of the conversation.
    const QUuid turn = fixedUuid(71);
    repo().setGrant(AIOperationPermission::full, turn, world.grant);
    // The new grant takes the place of the one the tier was bound to, so the full tier no longer
    // covers proposals made from here on.
    world.grant = world.issueGrant();
    const auto otherGrant = world.registered(world.command(QStringLiteral("uname -a"), turn));
    EXPECT_FALSE(repo().submit(otherGrant));
    EXPECT_EQ(world.stateOf(otherGrant.id), AIActionState::proposed);

    const QUuid assistTurn = fixedUuid(72);
    repo().setGrant(AIOperationPermission::assist, assistTurn, world.grant);
    EXPECT_TRUE(repo().submit(world.registered(world.command(QStringLiteral("uname -a"), assistTurn))));
    // One trailing blank is enough to lose the automatic approval: the command is matched exactly
    // and isn't trimmed first.
    EXPECT_FALSE(repo().submit(world.registered(world.command(QStringLiteral("uname -a "), assistTurn))));
    EXPECT_FALSE(repo().submit(world.registered(world.proposal(AIAction::restartSystemdService, world.unit, {}, assistTurn))));
    // A turn keeps its first tier.
    EXPECT_EQ(scopeErrorOf([&] { repo().setGrant(AIOperationPermission::ask, assistTurn, world.grant); }),
              Case::revoked);
    // The refused second call must not have changed the tier on its way out.
    EXPECT_EQ(repo().turnPermission(assistTurn)->level, AIOperationPermission::assist);
}

TEST_F(ActionRepository, RememberedSudoOnlyForCommandsTheFullTierApprovesByItself)
{
    const QUuid fullTurn = fixedUuid(80), assistTurn = fixedUuid(81);
    repo().setGrant(AIOperationPermission::full, fullTurn, world.grant);
    repo().setGrant(AIOperationPermission::assist, assistTurn, world.grant);
    struct Row {
        const char* command;
        QUuid turn;
        bool allowed;
    };
    // Two conditions have to hold together: the full tier approves the command by itself, and the
    // command uses sudo. "apt-get update" fails the second, "sudo apt-get upgrade" the first.
    const std::vector<Row> rows{
        {"sudo -n apt-get update", fullTurn, true},
        {"sudo -n apt update", fullTurn, true},
        {"sudo -n apt-get update", assistTurn, false}, // the same command under assist
        {"apt-get update", fullTurn, false}, // approved by itself, but no sudo in it
        {"sudo apt-get upgrade", fullTurn, false}, // full would not approve it alone
        {"uname -a", fullTurn, false},
    };
    for (const Row& row : rows) {
        const auto p = world.registered(world.command(QString::fromUtf8(row.command), row.turn));
        // Asked while the record is still proposed, so the answer depends on the command and its
        // turn, not on a run having started.
        EXPECT_EQ(repo().allowsRememberedElevation(p), row.allowed) << row.command;
    }
    // A unit restart never reuses a password.
    const auto restart = world.registered(world.proposal(AIAction::restartSystemdService, world.unit, {}, fullTurn));
    EXPECT_FALSE(repo().allowsRememberedElevation(restart));
}

TEST_F(ActionRepository, ElevatingReplacesTheStandardTicketOnce)
{
    const QUuid turn = fixedUuid(90);
    repo().setGrant(AIOperationPermission::full, turn, world.grant);
    const auto p = world.registered(world.command(QStringLiteral("sudo -n apt update"), turn));
    // Dereferenced without a check, which relies on the full tier approving this exact command.
    const auto standard = *repo().submit(p);
    // Exchanges the unredeemed ticket for an elevated one. The record stays executing throughout,
    // so no second approval takes place.
    const auto elevated = repo().elevate(standard);
    EXPECT_EQ(elevated.privilege, AIActionExecutionTicket::Privilege::elevated);
    // The fresh nonce keeps the two tickets apart; the old one stops working the moment the new
    // one exists.
    EXPECT_NE(elevated.nonce, standard.nonce);
    EXPECT_EQ(world.stateOf(p.id), AIActionState::executing);
    EXPECT_EQ(scopeErrorOf([&] { repo().redeem(standard, world.now); }), Case::revoked);
    // An elevated ticket can't be elevated again, and the refused try leaves it usable, as the
    // redeem after it shows.
    EXPECT_EQ(scopeErrorOf([&] { repo().elevate(elevated); }), Case::revoked);
    EXPECT_NO_THROW(repo().redeem(elevated, world.now));
}

// ---- Transitions and receipts ----

TEST_F(ActionRepository, ReceiptsMoveOnlyRunningRecordsToReceiptStates)
{
    const auto waiting = world.registered(world.command(QStringLiteral("uptime")));
    repo().validateProposal(waiting.id, waiting.digest(), AIActionState::proposed, world.now);
    repo().transition(waiting.id, AIActionState::approved);
    // The record is approved but never ran, so a receipt claiming a verified result has no run to
    // belong to.
    EXPECT_EQ(scopeErrorOf([&] { repo().recordReceipt(receiptFor(waiting, AIActionState::verified, world.now)); }),
              Case::revoked);

    const auto p = world.registered(world.proposal(AIAction::restartSystemdService, world.unit));
    repo().redeem(repo().approveProposal(p), world.now);
    // The record is running this time; what is refused is the state in the receipt, since proposed
    // is no outcome of a run.
    EXPECT_EQ(scopeErrorOf([&] { repo().recordReceipt(receiptFor(p, AIActionState::proposed, world.now)); }),
              Case::revoked);
    // Unknown outcome: still active, still bound to its grant.
    repo().recordReceipt(receiptFor(p, AIActionState::outcomeUnknown, world.now));
    // An unknown outcome isn't final: a later receipt may still settle the record, as the next one
    // does.
    EXPECT_EQ(world.stateOf(p.id), AIActionState::outcomeUnknown);
    EXPECT_TRUE(repo().hasAuthority(p.id));
    // Verified: settled, out of the active list at once, unbound.
    repo().recordReceipt(receiptFor(p, AIActionState::verified, world.now));
    EXPECT_FALSE(repo().activeRecord(p.id));
    EXPECT_FALSE(repo().hasAuthority(p.id));
    // A settled record is appended to the end of the history and takes its receipt along.
    EXPECT_EQ(repo().recentHistory().back().receipt->state, AIActionState::verified);
}

TEST_F(ActionRepository, RejectionExpiryAndTransitionRefusals)
{
    const auto p = world.registered(world.command(QStringLiteral("uptime")));
    // Expiry one second early changes nothing; at expiresAt it succeeds.
    EXPECT_EQ(scopeErrorOf([&] { repo().expireIfNeeded(p.id, p.expiresAt.addingSeconds(-1)); }), Case::revoked);
    EXPECT_EQ(world.stateOf(p.id), AIActionState::proposed);
    // Goes by the time passed in; the world's clock hasn't moved.
    repo().expireIfNeeded(p.id, p.expiresAt);
    EXPECT_EQ(repo().findRecord(p.id)->state, AIActionState::expired);
    EXPECT_FALSE(repo().hasAuthority(p.id));

    const auto q = world.registered(world.command(QStringLiteral("uptime")));
    repo().reject(q.id);
    EXPECT_EQ(scopeErrorOf([&] { repo().reject(q.id); }), Case::revoked); // only in the history now
    // A different case from the one reject gives for the same settled record: going back to
    // proposed is refused as an invalid move, not as a missing record.
    EXPECT_EQ(scopeErrorOf([&] { repo().transition(q.id, AIActionState::proposed); }), Case::invalidSelection);
    // An id that was never registered gets the same answer as a settled one.
    EXPECT_EQ(scopeErrorOf([&] { repo().reject(makeUuid()); }), Case::revoked);
}

} // namespace

namespace {

// ---- With the store ----

TEST_F(ActionRepository, AFailedSaveUndoesTheChangeBlocksAndDropsEverythingApproved)
{
    installPrivateLanguageSettings();
    const QUuid turn = fixedUuid(95);
    repo().setGrant(AIOperationPermission::full, turn, world.grant);
    const auto running = world.registered(world.command(QStringLiteral("uname -a"), turn));
    // Held unredeemed for a record that the failing change doesn't touch, to show that the block
    // reaches beyond the record being changed.
    const auto ticket = *repo().submit(running);
    const auto waiting = world.registered(world.command(QStringLiteral("uptime")));
    int blockedSignals = 0;
    QObject::connect(&repo(), &AIActionRepository::blockedChanged, [&] { ++blockedSignals; });

    // Someone else rewrites the file: the next change is refused and undone.
    QFile file(world.path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Well-formed JSON, but not what the repository last saved; the save must notice this and not
    // write over it.
    file.write("{\"version\":3}");
    file.close();
    EXPECT_THROW(repo().reject(waiting.id), AIDeviceScopeError);
    // The rejection had been applied in memory, so it has to be undone: memory must not claim a
    // state that never reached the file.
    EXPECT_EQ(world.stateOf(waiting.id), AIActionState::proposed);
    EXPECT_TRUE(repo().isBlocked());
    EXPECT_EQ(blockedSignals, 1);
    EXPECT_TRUE(repo().lastError()->startsWith(QStringLiteral("操作记录保存失败，执行已阻止：")));
    EXPECT_EQ(repo().ticketCount(), 0u);
    EXPECT_FALSE(repo().hasAuthority(waiting.id));
    EXPECT_FALSE(repo().turnPermission(turn));
    // The other writer's content survives; a blocked repository doesn't put its own version back.
    EXPECT_EQ(world.fileBytes(), QByteArray("{\"version\":3}"));
    // Nothing validates or registers any more; the replaced file stays.
    EXPECT_THROW(repo().redeem(ticket, world.now), AIDeviceScopeError);
    EXPECT_THROW(world.registered(world.command(QStringLiteral("uptime"))), AIDeviceScopeError);
    EXPECT_EQ(world.fileBytes(), QByteArray("{\"version\":3}"));
    // Clearing the message does not unblock.
    repo().clearLastError();
    // The message and the block are separate, so dismissing an error in the interface can't bring
    // execution back.
    EXPECT_TRUE(repo().isBlocked());
}

TEST_F(ActionRepository, FindsRecordsOnOldPagesAndAMissingPageBlocks)
{
    std::vector<AIActionProposal> settled;
    for (int i = 0; i < 300; ++i) {
        settled.push_back(world.registered(world.command(QStringLiteral("uptime"))));
        // Settled at once, so the active list never holds more than one record and its capacity
        // isn't reached in 300 rounds.
        repo().reject(settled.back().id);
    }
    // 300 settled: 75 pages; the first is no longer in the recent history.
    EXPECT_EQ(repo().pageCount(), 75);
    // Memory keeps the latest 256, so the oldest 300 - 256 = 44 records can be found on the pages
    // alone. With 300 / 75 = 4 records a page, those fill the first 11 pages.
    EXPECT_EQ(repo().recentHistory().size(), 256u);
    const auto oldest = repo().findRecord(settled.front().id);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->state, AIActionState::rejected);

    // A start-up reads it all back.
    world.open();
    EXPECT_FALSE(repo().isBlocked());
    // The order survives the reload: the record settled last is again at the end.
    EXPECT_EQ(repo().recentHistory().back().id(), settled.back().id);
    ASSERT_TRUE(repo().findRecord(settled.front().id));

    // A newer page goes missing: the search blocks and finds nothing.
    ASSERT_TRUE(QFile::remove(repo().historyPageURL(40)));
    // The page with the wanted record is still on disk, but the search comes to the gap first and
    // stops there instead of skipping it.
    EXPECT_FALSE(repo().findRecord(settled.front().id));
    // findRecord reports the gap by an empty result, without throwing, so a caller has to ask
    // isBlocked to tell an unreadable history from an unknown id.
    EXPECT_TRUE(repo().isBlocked());
}

TEST_F(ActionRepository, NothingApprovedSurvivesARestart)
{
    const auto waiting = world.registered(world.command(QStringLiteral("uptime")));
    const auto running = world.registered(world.command(QStringLiteral("hostname")));
    const QUuid turn = fixedUuid(96);
    repo().setGrant(AIOperationPermission::full, turn, world.grant);
    // Not redeemed, but the file already says executing, and that is all the next start has to go
    // by.
    const auto ticket = repo().approveProposal(running);
    world.open();
    EXPECT_FALSE(repo().turnPermission(turn)); // a tier is chosen anew in every run
    // Its expiry time hasn't come; a waiting proposal expires at the restart because its grant
    // binding isn't carried over.
    EXPECT_EQ(repo().findRecord(waiting.id)->state, AIActionState::expired);
    // The saved state can't tell whether the command was sent, so the record is neither put back
    // to proposed nor taken as done.
    EXPECT_EQ(world.stateOf(running.id), AIActionState::outcomeUnknown);
    EXPECT_FALSE(repo().hasAuthority(running.id));
    // The test still holds the ticket value, but the reopened repository has no entry for it.
    EXPECT_THROW(repo().redeem(ticket, world.now), AIDeviceScopeError);
}

TEST_F(ActionRepository, ADeferredRepositoryRefusesWorkUntilItsStoreIsRead)
{
    world.registered(world.command(QStringLiteral("uptime")));
    // Lets go of the first repository before a second one works on the same file.
    world.repository.reset();
    // The clock is passed as a function that reads world.now at each call, so it follows later
    // changes to the world's time.
    AIActionRepository deferred(AIActionRepository::Deferred{}, world.path(), world.catalog, world.grants,
                                [this] { return world.now; });
    EXPECT_FALSE(deferred.isReady());
    // The grant and the host are valid, so being unread is the reason for the refusal. Accepting a
    // proposal now would mean saving before the existing records are known.
    EXPECT_THROW(deferred.registerProposal(world.command(QStringLiteral("id")), world.grant, world.host),
                 AIDeviceScopeError);
    bool ready = false;
    // Connected before loading starts, so the signal can't be missed.
    QObject::connect(&deferred, &AIActionRepository::ready, [&] { ready = true; });
    deferred.startLoading();
    // Waits for the signal because startLoading may return before the store has been read; without
    // it the checks below could run too early.
    ASSERT_TRUE(waitUntil([&] { return ready; }));
    EXPECT_EQ(deferred.recentHistory().size(), 1u); // the proposal expired at the restart
    EXPECT_NO_THROW(deferred.registerProposal(world.command(QStringLiteral("id")), world.grant, world.host));
}

} // namespace
