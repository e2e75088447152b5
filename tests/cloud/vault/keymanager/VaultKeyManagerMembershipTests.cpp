// Who gets the next root key: only members the vault's own membership log
// vouches for, whatever the service lists, and none the user leaves out.
// The service here lies in each way it could (a member of its own, a
// swapped key, a revoked member listed as approved again, a log rolled
// back, forked or changed), a revoked computer goes on signing, and no
// package is ever built for a member the log does not vouch for.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultMemberStatus.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw::test::keymanager {
namespace {

using Standing = VaultRotationCandidate::Standing;
using Kind = VaultMemberRecord::Kind;

QByteArray randomKey()
{
    return VaultDeviceWrappingKey::generate().publicKeyData();
}

std::map<QString, Standing> standingsOf(const std::vector<VaultRotationCandidate>& members)
{
    std::map<QString, Standing> out;
    for (const VaultRotationCandidate& member : members)
        out[member.deviceID] = member.standing;
    return out;
}

// device-a created the vault and admitted device-b by the code comparison.
class MembershipTest : public KeyManagerTest {
protected:
    Device a = device("device-a");
    Device b = device("device-b");
    Device c = device("device-c");

    void SetUp() override
    {
        createVault(a);
        unlockThrough(b, a);
        tw::waitFor(b.keys().refresh());
    }
    std::map<QString, Standing> review(Device& on)
    {
        return standingsOf(tw::waitFor(on.keys().reviewRotation()));
    }
    // An entry `signer` makes at the end of the service's log with the root
    // key it holds, as its own software would or a stolen copy of it could.
    VaultMemberRecord recordBy(Device& signer, Kind kind, const VaultMemberRecord::Subject& subject)
    {
        const std::optional<VaultLocalKeys> held = signer.store->stored(signer.session.deviceID);
        EXPECT_TRUE(held);
        const VaultRootKey* root = held->root(held->highestEpoch);
        EXPECT_TRUE(root);
        const QByteArray previous =
            vault->records.empty() ? VaultMemberRecord::firstPreviousDigest() : vault->records.back().digest();
        return VaultMemberRecord::make(kind, vaultScope(), vault->records.size(), previous, root->keyEpoch(),
                                       signer.recordSigner(), subject, now,
                                       VaultCrypto::authorizationKey(*root, vaultScope()));
    }
    // A device of the service's own, listed as approved.
    VaultMemberRecord::Subject plant(const QString& deviceID)
    {
        const VaultMemberRecord::Subject planted{deviceID, randomKey(), randomKey()};
        vault->state->members.append(
            {deviceID, planted.installationPublicKey, planted.wrappingPublicKey, VaultMemberStatus::approved});
        return planted;
    }
};

TEST_F(MembershipTest, TheLogVouchesForHonestMembersAcrossARotationNobodyAskedFor)
{
    // The creator's own admission first, then the newcomer's by its approver.
    ASSERT_EQ(vault->records.size(), 2u);
    EXPECT_EQ(vault->records[0].subjectDeviceID, "device-a");
    EXPECT_EQ(vault->records[1].signerDeviceID, "device-a");
    EXPECT_EQ(vault->records[1].subjectDeviceID, "device-b");
    EXPECT_EQ(vault->records[1].subjectWrappingPublicKey, vault->member("device-b")->wrappingPublicKey);
    EXPECT_FALSE(vault->state->rotationRequired);

    const std::vector<VaultRotationCandidate> members = tw::waitFor(a.keys().reviewRotation());
    EXPECT_EQ(standingsOf(members), (std::map<QString, Standing>{{"device-a", Standing::recipient},
                                                                  {"device-b", Standing::recipient}}));
    EXPECT_EQ(members[1].admittedBy, "device-a");
    EXPECT_EQ(members[1].admittedAt, startClock);

    // The service never asked for a rotation: the user's one goes through.
    rotate(a);
    ASSERT_TRUE(vault->lastPlan);
    EXPECT_EQ(recipientsOf(*vault->lastPlan), (std::set<QString>{"device-a", "device-b"}));
    ASSERT_EQ(vault->records.size(), 3u);
    EXPECT_EQ(vault->records[2].kind, Kind::rotation);
    EXPECT_EQ(vault->records[2].keyEpoch, 2u);
    EXPECT_EQ(vault->records[2].authorizationPublicKey, vault->state->authorizationPublicKey);

    // b takes over the epoch and the log's move with it; the next rotation
    // still reaches it.
    tw::waitFor(b.keys().refresh());
    EXPECT_EQ(b.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(b.keys().verifiedMemberRecords(), 3u);
    EXPECT_EQ(b.store->stored("device-b")->memberRecordCount, 3u);
    EXPECT_EQ(review(a)["device-b"], Standing::recipient);
}

TEST_F(MembershipTest, ARotationWaitsOnlyForThePreviousEpochsResealing)
{
    tw::waitFor(a.keys().prepareRotation({}));
    const std::optional<VaultRecoveryKit> kit = a.keys().pendingRecoveryKit();
    ASSERT_TRUE(kit && a.keys().markRecoveryKitPresented(kit->package()));
    tw::waitFor(a.keys().finishRotation(true));
    // Epoch 2's objects are not all sealed again yet: no epoch 3 before.
    EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({})), VaultKeyError::Case::checkpointRejected);
    tw::waitFor(a.keys().completeEpoch(1, false));
    EXPECT_FALSE(keyErrorOf(a.keys().prepareRotation({})));
}

TEST_F(MembershipTest, NoPackageGoesToAMemberTheLogDoesNotVouchFor)
{
    const struct {
        const char* name;
        QString device;
        std::function<void()> lie;
    } cases[] = {
        {"a member of the service's own", "device-x", [this] { plant("device-x"); }},
        {"a real member's wrapping key swapped", "device-b",
         [this] { vault->member("device-b")->wrappingPublicKey = randomKey(); }},
        {"a real member's installation key swapped", "device-b",
         [this] { vault->member("device-b")->installationPublicKey = randomKey(); }},
    };
    for (const auto& lie : cases) {
        SCOPED_TRACE(lie.name);
        // Each case on a vault of its own.
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        a = device("device-a");
        b = device("device-b");
        SetUp();
        lie.lie();

        EXPECT_EQ(review(a)[lie.device], Standing::unconfirmed);
        // Not left out by the user: nothing is prepared.
        EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({})), VaultKeyError::Case::invalidMembership);
        EXPECT_FALSE(a.keys().pendingOperation());
        // Left out: the plan has no package for it.
        const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({lie.device}));
        EXPECT_FALSE(recipientsOf(plan).contains(lie.device));
        EXPECT_TRUE(recipientsOf(plan).contains("device-a"));
        EXPECT_EQ(a.control->calls("proposeEpoch"), 0);
    }
}

TEST_F(MembershipTest, TheUserLeavesOutAnyMemberButThisComputer)
{
    EXPECT_EQ(keyErrorOf(b.keys().prepareRotation({"device-b"})), VaultKeyError::Case::invalidMembership);
    EXPECT_FALSE(b.keys().pendingOperation());
    // b is vouched for, and still left out when the user says so.
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({"device-b"}));
    EXPECT_EQ(recipientsOf(plan), (std::set<QString>{"device-a"}));
}

TEST_F(MembershipTest, ARevocationMadeOnOneComputerIsKnownToTheOthersWhateverTheServiceLists)
{
    unlockThrough(c, a);
    tw::waitFor(b.keys().refresh());
    EXPECT_EQ(review(b)["device-c"], Standing::recipient);

    // a revokes c; the service does not say so (it lists c as approved, and
    // asks for no rotation).
    EXPECT_EQ(tw::waitFor(a.keys().recordRevocation("device-c")).result, VaultRevocationOutcome::Case::written);
    ASSERT_FALSE(vault->records.empty());
    EXPECT_EQ(vault->records.back().kind, Kind::revocation);
    EXPECT_EQ(vault->records.back().signerDeviceID, "device-a");
    EXPECT_EQ(vault->records.back().subjectDeviceID, "device-c");
    EXPECT_EQ(vault->member("device-c")->status, VaultMemberStatus::approved);
    EXPECT_TRUE(a.store->stored("device-a")->revokedDevices.contains("device-c"));

    for (Device* computer : {&a, &b}) {
        SCOPED_TRACE(computer->session.deviceID.toStdString());
        tw::waitFor(computer->keys().refresh());
        EXPECT_EQ(review(*computer)["device-c"], Standing::revoked);
        // Excluding it or not, it gets nothing.
        const VaultEpochPlan plan = tw::waitFor(computer->keys().prepareRotation({}));
        EXPECT_FALSE(recipientsOf(plan).contains("device-c"));
    }
    // The revoked computer's own view: it is no member of the vault any more.
    EXPECT_EQ(keyErrorOf(c.keys().refresh()), VaultKeyError::Case::checkpointRejected);
}

// A computer whose state is refused learns why, from the vault and not
// from the service's word alone: keys the service no longer lists for it,
// or its revocation in the log (also after a restart, the log read anew).
// A refusal for another cause is none of these.
TEST_F(MembershipTest, ARefusedComputerLearnsWhetherItsKeysWereSwappedOrItWasRevoked)
{
    unlockThrough(c, a);
    EXPECT_EQ(tw::waitFor(b.keys().exclusion()), std::nullopt) << "a member in good standing";

    vault->member("device-b")->wrappingPublicKey = randomKey();
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), VaultKeyError::Case::checkpointRejected);
    EXPECT_EQ(tw::waitFor(b.keys().exclusion()), VaultExclusion::notVouched);

    // a revokes c; the service goes on listing c as approved.
    tw::waitFor(a.keys().recordRevocation("device-c"));
    ASSERT_EQ(vault->member("device-c")->status, VaultMemberStatus::approved);
    c.restart(clock);
    EXPECT_EQ(keyErrorOf(c.keys().refresh()), VaultKeyError::Case::checkpointRejected);
    EXPECT_EQ(tw::waitFor(c.keys().exclusion()), VaultExclusion::revoked);
    // The service's word that it is revoked is enough to stop, too.
    vault->member("device-c")->status = VaultMemberStatus::revoked;
    EXPECT_EQ(tw::waitFor(c.keys().exclusion()), VaultExclusion::revoked);
}

// A revocation is final: the revoked computer asks again with fresh keys
// (its old ones removed) and the service lists its request, but no member
// seals the key to it, whether it learnt of the revocation from its own
// record or from the log.
TEST_F(MembershipTest, ARevokedComputerThatAsksAgainIsNeverLetIn)
{
    unlockThrough(c, a);
    tw::waitFor(a.keys().recordRevocation("device-c"));
    tw::waitFor(b.keys().refresh());
    tw::waitFor(c.keys().deleteLocalKeys());
    c.restart(clock);
    const VaultUnlockRequest again = tw::waitFor(c.keys().requestUnlock(vaultScope()));
    for (Device* member : {&a, &b}) {
        SCOPED_TRACE(member->session.deviceID.toStdString());
        // Refused before any code is looked at.
        EXPECT_EQ(keyErrorOf(member->keys().approve(again, QString(24, u'0'))),
                  VaultKeyError::Case::memberRevoked);
    }
    const auto package = vault->keyPackages.find("device-c");
    EXPECT_TRUE(package == vault->keyPackages.end() || package->second.request.requestID != again.requestID)
        << "nothing was sealed to its new request";
}

TEST_F(MembershipTest, ARevocationThatDidNotReachTheServiceIsKeptAndSentAgain)
{
    unlockThrough(c, a);
    a.control->before = [](const std::string& call) {
        if (call == "appendMemberRecords")
            throw CloudError::httpStatus(503);
    };
    EXPECT_THROW(tw::waitFor(a.keys().recordRevocation("device-c")), CloudError);
    EXPECT_TRUE(a.store->stored("device-a")->revokedDevices.contains("device-c")) << "kept here first";
    EXPECT_EQ(review(a)["device-c"], Standing::revoked);
    a.control->before = nullptr;
    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(vault->records.back().kind, Kind::revocation);
    EXPECT_EQ(vault->records.back().subjectDeviceID, "device-c");
}

// A revocation the user makes on a computer that cannot write it into the
// log now is never dropped: kept with its keys and written by the first
// refresh that can. One the vault never knew needs no entry.
TEST_F(MembershipTest, ARevocationThisComputerCannotWriteYetIsKeptAndWrittenOnceItCan)
{
    unlockThrough(c, a);
    // d waits to be let in: it holds keys, no root key.
    Device d = device("device-d");
    const VaultUnlockRequest request = tw::waitFor(d.keys().requestUnlock(vaultScope()));
    const std::size_t before = vault->records.size();
    EXPECT_EQ(tw::waitFor(d.keys().recordRevocation("device-c")).result, VaultRevocationOutcome::Case::kept);
    EXPECT_TRUE(d.store->stored("device-d")->revokedDevices.contains("device-c"));
    EXPECT_EQ(vault->records.size(), before) << "nothing it could sign yet";
    EXPECT_EQ(d.control->calls("appendMemberRecords"), 0);

    // Let in: its first refresh writes what it owes, signed by it.
    const QString code = exchangeValues(a, d, request);
    tw::waitFor(a.keys().approve(request, code));
    const VaultApproval package = tw::waitFor(d.control->keyPackage(vaultScope(), {}));
    tw::waitFor(d.keys().completeUnlock(package, code));
    tw::waitFor(d.keys().refresh());
    ASSERT_FALSE(vault->records.empty());
    EXPECT_EQ(vault->records.back().kind, Kind::revocation);
    EXPECT_EQ(vault->records.back().signerDeviceID, "device-d");
    EXPECT_EQ(vault->records.back().subjectDeviceID, "device-c");
    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(review(a)["device-c"], Standing::revoked);
    // Asked again, it is written.
    EXPECT_EQ(tw::waitFor(d.keys().recordRevocation("device-c")).result, VaultRevocationOutcome::Case::written);

    // A device the vault never knew: nothing to write.
    EXPECT_EQ(tw::waitFor(a.keys().recordRevocation("device-unknown")).result,
              VaultRevocationOutcome::Case::notInVault);
    EXPECT_NE(vault->records.back().subjectDeviceID, "device-unknown");
}

// A stolen computer, not yet revoked, revokes the others first (the service
// takes it). The user's revocation of it on a then says that it came too
// late and who revoked a, when: also once a knows (its state refused).
TEST_F(MembershipTest, AComputerRevokedFirstIsToldByWhomAndWhen)
{
    unlockThrough(c, a);
    tw::waitFor(a.keys().refresh());
    const VaultMemberRecord::Subject subjectA{"device-a", a.installationKey, vault->member("device-a")->wrappingPublicKey};
    now += 60;
    const std::int64_t revokedAt = now;
    vault->keep({recordBy(c, Kind::revocation, subjectA)});
    now += 60;

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "the log read in this operation" : "the log known before");
        const VaultRevocationOutcome outcome = tw::waitFor(a.keys().recordRevocation("device-c"));
        EXPECT_EQ(outcome.result, VaultRevocationOutcome::Case::thisComputerRevoked);
        EXPECT_EQ(outcome.revokedBy, (VaultRevocationEntry{"device-c", revokedAt}));
        EXPECT_EQ(vault->records.back().subjectDeviceID, "device-a") << "nothing written after it";
    }
    EXPECT_EQ(a.keys().memberRevocation("device-a"), (VaultRevocationEntry{"device-c", revokedAt}));
    EXPECT_TRUE(a.store->stored("device-a")->revokedDevices.contains("device-c")) << "kept here all the same";
    EXPECT_EQ(tw::waitFor(a.keys().exclusion()), VaultExclusion::revoked);
}

TEST_F(MembershipTest, WhatARevokedComputerSignsAfterItsRevocationCountsForNothing)
{
    unlockThrough(c, a);
    tw::waitFor(a.keys().recordRevocation("device-c"));
    // c still holds the epoch's root key and its installation key, and the
    // service takes what it signs: an admission of a device it planted.
    const VaultMemberRecord::Subject planted = plant("device-x");
    vault->keep({recordBy(c, Kind::admission, planted)});

    for (Device* computer : {&a, &b}) {
        SCOPED_TRACE(computer->session.deviceID.toStdString());
        tw::waitFor(computer->keys().refresh());
        EXPECT_EQ(review(*computer)["device-x"], Standing::unconfirmed);
        EXPECT_EQ(keyErrorOf(computer->keys().prepareRotation({})), VaultKeyError::Case::invalidMembership);
    }
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({}, true));
    EXPECT_EQ(recipientsOf(plan), (std::set<QString>{"device-a", "device-b"}));
}

TEST_F(MembershipTest, AMemberLetInByAComputerRevokedSinceNeedsItsCodeAgain)
{
    unlockThrough(c, a);
    Device d = device("device-d");
    unlockThrough(d, c);
    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(review(a)["device-d"], Standing::recipient);

    tw::waitFor(a.keys().recordRevocation("device-c"));
    const std::vector<VaultRotationCandidate> members = tw::waitFor(a.keys().reviewRotation());
    EXPECT_EQ(standingsOf(members)["device-d"], Standing::admittedByRevoked);
    EXPECT_EQ(members.back().admittedBy, "device-c");
    EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({"device-c"})), VaultKeyError::Case::invalidMembership);

    // The user compares d's code: a's admission of it makes it a recipient.
    tw::waitFor(d.keys().refresh());
    tw::waitFor(a.keys().confirmMember("device-d", *d.keys().memberCode()));
    EXPECT_EQ(review(a)["device-d"], Standing::recipient);
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({}));
    EXPECT_EQ(recipientsOf(plan), (std::set<QString>{"device-a", "device-b", "device-d"}));
}

TEST_F(MembershipTest, ALogRolledBackForkedOrChangedIsRefusedAndTheKeysStay)
{
    unlockThrough(c, a);
    tw::waitFor(a.keys().refresh());
    ASSERT_EQ(vault->records.size(), 3u);
    const std::vector<VaultMemberRecord> honest = vault->records;
    const struct {
        const char* name;
        std::function<void()> lie;
        VaultKeyError::Case refusal;
        bool afterRestartOnly;
    } cases[] = {
        {"the last entry dropped", [this] { vault->records.pop_back(); },
         VaultKeyError::Case::memberRecordsRolledBack, false},
        {"no log at all", [this] { vault->records.clear(); },
         VaultKeyError::Case::memberRecordsRolledBack, false},
        {"the last entry replaced by another one of a's",
         [this] {
             vault->records.pop_back();
             vault->keep({recordBy(a, Kind::admission, plant("device-x"))});
         },
         VaultKeyError::Case::historyForked, false},
        // An entry this computer verified changed: after a restart its
        // digest no longer matches the place pinned.
        {"an entry's keys changed",
         [this] { vault->records[2].subjectWrappingPublicKey = randomKey(); },
         VaultKeyError::Case::memberRecordsRefused, false},
        {"two entries swapped",
         [this] { std::swap(vault->records[1], vault->records[2]); },
         VaultKeyError::Case::memberRecordsRefused, true},
        {"an entry the service signed itself",
         [this] {
             VaultMemberRecord forged = recordBy(a, Kind::admission, plant("device-x"));
             forged.authorizationPublicKey = Ed25519PrivateKey::generate().publicKey();
             vault->records.push_back(forged);
         },
         VaultKeyError::Case::memberRecordsRefused, false},
    };
    for (const auto& lie : cases) {
        SCOPED_TRACE(lie.name);
        vault->records = honest;
        vault->state->members.removeIf([](const VaultControlMember& m) { return m.deviceID == "device-x"; });
        vault->markLog();
        // The split an earlier case left stops a from sealing: each case
        // starts without one.
        if (std::optional<VaultLocalKeys> kept = a.store->stored("device-a"); kept && kept->fork) {
            kept->fork.reset();
            a.store->put(std::move(*kept));
        }
        a.restart(clock);
        tw::waitFor(a.keys().refresh());
        lie.lie();
        vault->markLog();
        const std::optional<VaultLocalKeys> before = a.store->stored("device-a");
        if (!lie.afterRestartOnly) {
            EXPECT_EQ(keyErrorOf(a.keys().refresh()), lie.refusal);
        }
        // A restart forgets what this run verified, not the pinned place.
        a.restart(clock);
        EXPECT_EQ(keyErrorOf(a.keys().refresh()), lie.refusal);
        EXPECT_EQ(a.store->stored("device-a")->memberRecordCount, before->memberRecordCount);
        EXPECT_EQ(a.store->stored("device-a")->memberRecordHead, before->memberRecordHead);
        EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({})), lie.refusal);
    }
    vault->records = honest;
    vault->state->members.removeIf([](const VaultControlMember& m) { return m.deviceID == "device-x"; });
    vault->markLog();
    EXPECT_FALSE(keyErrorOf(a.keys().refresh()));
}

TEST_F(MembershipTest, ALogThatStopsBeforeTheVaultsEpochIsRefused)
{
    rotate(a);
    // The service hands out the plan but keeps the log's move back.
    vault->records.pop_back();
    vault->markLog();
    EXPECT_EQ(keyErrorOf(b.keys().refresh()), VaultKeyError::Case::memberRecordsRolledBack);
}

TEST_F(MembershipTest, OnlyEntriesNotVerifiedBeforeAreReadAgain)
{
    tw::waitFor(a.keys().refresh());
    const int reads = a.control->calls("memberRecords");
    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(a.control->calls("memberRecords"), reads) << "nothing new: nothing read";
    unlockThrough(c, b);
    std::uint64_t from = 99;
    a.control->shapeRecords = [&](std::vector<VaultMemberRecord>& page) { from = page.front().sequence; };
    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(from, 2u) << "only c's admission";
    EXPECT_EQ(review(a)["device-c"], Standing::recipient);
}

TEST_F(MembershipTest, AVaultOlderThanTheLogStartsItWithWhatItsStatementsVouchFor)
{
    unlockThrough(c, a);
    // The vault as it was before it kept a log: statements only, and
    // computers that never verified one.
    const std::optional<VaultLocalKeys> held = a.store->stored("device-a");
    const VaultRootKey* root = held ? held->root(1) : nullptr;
    ASSERT_TRUE(root);
    vault->state->memberStatements.append(VaultMemberStatement::make(
        vaultScope(), "device-b", b.installationKey, vault->member("device-b")->wrappingPublicKey, *root));
    vault->records.clear();
    vault->markLog();
    for (Device* computer : {&a, &b, &c}) {
        VaultLocalKeys keys = *computer->store->stored(computer->session.deviceID);
        keys.memberRecordCount = 0;
        keys.memberRecordHead.clear();
        computer->store->put(std::move(keys));
        computer->restart(clock);
    }

    tw::waitFor(a.keys().refresh());
    ASSERT_EQ(vault->records.size(), 2u) << "a itself, and b by its statement";
    EXPECT_EQ(vault->records[0].subjectDeviceID, "device-a");
    EXPECT_EQ(vault->records[1].subjectDeviceID, "device-b");
    // c has no statement: it is shown once for its code.
    EXPECT_EQ(review(a), (std::map<QString, Standing>{{"device-a", Standing::recipient},
                                                      {"device-b", Standing::recipient},
                                                      {"device-c", Standing::unconfirmed}}));
    tw::waitFor(c.keys().refresh());
    tw::waitFor(a.keys().confirmMember("device-c", *c.keys().memberCode()));
    EXPECT_EQ(review(a)["device-c"], Standing::recipient);
    // b reads the log a started, and writes no second start.
    tw::waitFor(b.keys().refresh());
    EXPECT_EQ(vault->records.size(), 3u);
    EXPECT_EQ(review(b)["device-c"], Standing::recipient);
}

// What the service alone says of a member is never signed into the log nor
// kept as this computer's own revocation: devices it lists as revoked stay
// out of a rotation while it lists them so, and nothing of them is written
// or remembered, however many it makes up.
TEST_F(MembershipTest, WhatTheServiceAloneListsAsRevokedIsNeitherSignedNorKept)
{
    const std::size_t entries = vault->records.size();
    vault->revoke("device-b");
    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(review(a)["device-b"], Standing::revoked);
    for (int round = 0; round < 20; ++round) {
        vault->state->members.removeIf([](const VaultControlMember& m) { return m.deviceID.startsWith("made-up"); });
        for (int i = 0; i < 90; ++i)
            vault->state->members.append({QStringLiteral("made-up-%1-%2").arg(round).arg(i), randomKey(), randomKey(),
                                          VaultMemberStatus::revoked});
        ++vault->state->version;
        tw::waitFor(a.keys().refresh());
    }
    EXPECT_TRUE(a.store->stored("device-a")->revokedDevices.empty());
    EXPECT_EQ(vault->records.size(), entries) << "no revocation signed by a";
    vault->member("device-b")->status = VaultMemberStatus::approved;
    EXPECT_EQ(review(a)["device-b"], Standing::recipient);
}

TEST_F(MembershipTest, ASwappedKeyGivesAnotherCodeSoTheComparisonFails)
{
    const QString codeOfB = *b.keys().memberCode();
    vault->member("device-b")->wrappingPublicKey = randomKey();
    EXPECT_EQ(keyErrorOf(a.keys().confirmMember("device-b", codeOfB)), VaultKeyError::Case::fingerprintMismatch);
    EXPECT_EQ(keyErrorOf(a.keys().confirmMember("device-a", *a.keys().memberCode())),
              VaultKeyError::Case::invalidMembership);
    EXPECT_EQ(review(a)["device-b"], Standing::unconfirmed);
}

} // namespace
} // namespace tw::test::keymanager
