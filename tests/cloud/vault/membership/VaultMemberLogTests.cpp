// The vault's membership log as a computer verifies it: the chain, the
// signatures, the epochs, and what each entry counts for by who signed it
// where.

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultMemberLog.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace tw {
namespace {

using Kind = VaultMemberRecord::Kind;
using Trust = VaultMemberLog::Trust;

// Builds an equal scope on each call, so the records, the log under test and the authorization
// keys derived for it all belong to one vault. A test that needs another vault must change the
// vault ID explicitly.
VaultScope scope()
{
    return VaultScope::validated(QUrl(QStringLiteral("https://accounts.example/tarnwick-auth/realms/tarnwick")),
                                 QStringLiteral("subject-1"), QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                 QStringLiteral("0a0b0c0d-1111-4222-8333-444455556666"));
}

// One computer: its installation key and wrapping key.
struct Computer {
    // Each Computer gets fresh keys when it is created, so two with the same ID are still
    // different computers; a copy, by contrast, shares the installation key through the pointer.
    // Only the public half of the wrapping key is kept, since the log is about who holds which key
    // and nothing here is opened with it.
    QString id;
    std::shared_ptr<Ed25519PrivateKey> installation = std::make_shared<Ed25519PrivateKey>(Ed25519PrivateKey::generate());
    QByteArray wrapping = VaultDeviceWrappingKey::generate().publicKeyData();

    VaultMemberRecord::Signer signer() const
    {
        // The lambda takes its own copy of the shared pointer, so a Signer can go on signing after
        // the Computer it came from is gone.
        return {id, installation->publicKey(), [key = installation](QByteArrayView m) { return key->sign(m); }};
    }
    VaultMemberRecord::Subject subject() const { return {id, installation->publicKey(), wrapping}; }
};

// A log being written: entries appended in order, each chained to the one
// before, under the roots of the epochs.
class Writer {
public:
    // Epoch 1 has its root from the start, matching the initial value of epoch_, so anchors() and
    // root(1) work before the first entry.
    Writer() { roots_.emplace(1, VaultRootKey(1)); }

    // Appends one entry and returns a copy, which stays valid when a later add makes the vector
    // grow. An epoch of 0 stands for the current one. Nothing here asks whether `by` is a member
    // or has been revoked: the tests depend on writing such entries and leaving the judgement to
    // VaultMemberLog.
    VaultMemberRecord add(Kind kind, const Computer& by, const VaultMemberRecord::Subject& about, std::uint64_t epoch = 0)
    {
        if (epoch == 0)
            epoch = epoch_;
        // The root of an epoch is made once and then kept: a second one in its place would leave
        // earlier entries authorized by a key that anchors() no longer names.
        if (!roots_.contains(epoch))
            roots_.emplace(epoch, VaultRootKey(epoch));
        const QByteArray previous = records.empty() ? VaultMemberRecord::firstPreviousDigest() : records.back().digest();
        // The sequence is the number of records before this one, so it starts at 0, and the time
        // follows from it: the third entry has sequence 2 and time 1'700'000'002. The
        // authorization key belongs to the entry's own epoch, not to the one before.
        records.push_back(VaultMemberRecord::make(kind, scope(), records.size(), previous, epoch, by.signer(), about,
                                                  1'700'000'000 + static_cast<std::int64_t>(records.size()),
                                                  VaultCrypto::authorizationKey(roots_.at(epoch), scope())));
        epoch_ = epoch;
        return records.back();
    }
    // Signer and subject are the same computer. Because add() is given the next epoch, it makes
    // that epoch's root and authorizes the entry with it: a rotation from 1 to 2 is signed with
    // epoch 2's key.
    VaultMemberRecord rotate(const Computer& by) { return add(Kind::rotation, by, by.subject(), epoch_ + 1); }
    VaultMemberLog::Anchors anchors() const
    {
        // The public keys are copied into a map that the returned function owns. It therefore
        // outlives the Writer, but does not learn of epochs added later: call anchors() again
        // after a rotation. An epoch without a root gives nullopt.
        auto known = std::make_shared<std::map<std::uint64_t, QByteArray>>();
        for (const auto& [epoch, root] : roots_)
            (*known)[epoch] = VaultCrypto::authorizationPublicKey(root, scope());
        return [known](std::uint64_t epoch) -> std::optional<QByteArray> {
            const auto found = known->find(epoch);
            return found == known->end() ? std::nullopt : std::optional<QByteArray>(found->second);
        };
    }
    const VaultRootKey& root(std::uint64_t epoch) const { return roots_.at(epoch); }
    std::uint64_t epoch() const { return epoch_; }

    std::vector<VaultMemberRecord> records;

private:
    std::map<std::uint64_t, VaultRootKey> roots_;
    std::uint64_t epoch_ = 1;
};

// GoogleTest builds a new fixture for each test, so the five computers have new keys and the
// writer starts empty every time.
class MemberLogTest : public ::testing::Test {
protected:
    Computer a{"device-a"}, b{"device-b"}, c{"device-c"}, d{"device-d"}, e{"device-e"};
    Writer writer;

    // Reads the whole chain into a new log, so a log obtained earlier does not follow what the
    // writer adds afterwards. The default of 100 lies far above the epochs used here, which means
    // that no entry is left waiting for a key.
    VaultMemberLog verified(std::uint64_t highest = 100) const
    {
        VaultMemberLog log(scope());
        log.extend(writer.records, highest, writer.anchors());
        return log;
    }
};

TEST_F(MemberLogTest, AChainOfAdmissionsVouchesForEveryoneItLetsIn)
{
    // The first entry has to be a computer admitting itself, as there is nobody before it to sign.
    // Trust then runs from a to b and from b to c.
    writer.add(Kind::admission, a, a.subject());
    writer.add(Kind::admission, a, b.subject());
    writer.add(Kind::admission, b, c.subject());
    const VaultMemberLog log = verified();
    EXPECT_EQ(log.length(), 3u);
    EXPECT_EQ(log.head(), writer.records.back().digest());
    EXPECT_EQ(log.digestAt(1), writer.records[1].digest());
    for (const Computer* member : {&a, &b, &c})
        EXPECT_TRUE(log.vouchesFor(member->id, member->installation->publicKey(), member->wrapping)) << member->id.toStdString();
    EXPECT_EQ(log.member("device-c")->admittedBy, "device-b");
    EXPECT_EQ(log.member("device-c")->admittedAt, 1'700'000'002);
    // The ID and installation key are right and only the wrapping key is d's: a match on part of
    // the identity is not enough.
    EXPECT_FALSE(log.vouchesFor("device-c", c.installation->publicKey(), d.wrapping)) << "other keys";
    EXPECT_FALSE(log.member("device-d"));

    // Read again from where it stands: only the new entry is taken.
    VaultMemberLog extended = verified();
    // `extended` was read before this entry was written, so it stands at length 3 and the entry
    // with sequence 3 is exactly the next one. extend() returns the number taken in this call, 1,
    // not the new length.
    writer.add(Kind::admission, c, d.subject());
    EXPECT_EQ(extended.extend({writer.records.back()}, 100, writer.anchors()), 1u);
    EXPECT_TRUE(extended.vouchesFor("device-d", d.installation->publicKey(), d.wrapping));
}

TEST_F(MemberLogTest, AnEntryChangedReorderedOrOutOfPlaceRefusesTheWholeExtension)
{
    writer.add(Kind::admission, a, a.subject());
    writer.add(Kind::admission, a, b.subject());
    writer.add(Kind::admission, b, c.subject());
    const Ed25519PrivateKey serviceKey = Ed25519PrivateKey::generate();
    const struct {
        const char* name;
        // Most changes touch r[2], the last entry, so that no later entry's previous digest can be
        // the reason for the refusal.
        std::function<void(std::vector<VaultMemberRecord>&)> change;
    } cases[] = {
        {"a subject's key changed", [&](auto& r) { r[2].subjectWrappingPublicKey = d.wrapping; }},
        {"the signer renamed", [&](auto& r) { r[2].signerDeviceID = "device-a"; }},
        {"two entries swapped", [](auto& r) { std::swap(r[1], r[2]); }},
        {"an entry dropped from the middle", [](auto& r) { r.erase(r.begin() + 1); }},
        {"a sequence skipped", [](auto& r) { r[2].sequence = 3; }},
        {"the previous digest of another chain", [](auto& r) { r[1].previousDigest = QByteArray(32, 'x'); }},
        {"the last entry after another chain", [](auto& r) { r[2].previousDigest = QByteArray(32, 'x'); }},
        {"an entry of another vault",
         [&](auto& r) {
             r[2].scope = VaultScope::validated(scope().issuer, scope().subject, scope().accountID,
                                                QStringLiteral("99999999-1111-4222-8333-444455556666"));
         }},
        {"signed by a key that is not the epoch's",
         [&](auto& r) {
             // The key is named first and the record signed afterwards, so the signature is made
             // by the very key the record names. What is wrong is that this key differs from the
             // anchor known for epoch 1.
             r[2].authorizationPublicKey = serviceKey.publicKey();
             r[2].authorizationSignature = serviceKey.sign(r[2].signedMessage());
         }},
        {"the installation signature of another key",
         [&](auto& r) { r[2].installationSignature = d.installation->sign(r[2].signedMessage()); }},
        {"an epoch that moves without a rotation", [](auto& r) { r[2].keyEpoch = 2; }},
        {"a first entry that is no self-admission", [&](auto& r) { r[0].subjectDeviceID = "device-b"; }},
    };
    for (const auto& change : cases) {
        SCOPED_TRACE(change.name);
        std::vector<VaultMemberRecord> records = writer.records;
        change.change(records);
        VaultMemberLog log(scope());
        // A try block instead of EXPECT_THROW, because the case inside the error matters as well.
        // ADD_FAILURE does not end the test, so the remaining changes are still tried.
        try {
            log.extend(records, 100, writer.anchors());
            ADD_FAILURE() << "taken";
        } catch (const VaultKeyError& error) {
            EXPECT_EQ(error.value(), VaultKeyError::Case::memberRecordsRefused);
        }
        // In most cases the entries before the changed one are valid, yet they are not kept
        // either: extend() takes all it is given or leaves the log as it was.
        EXPECT_EQ(log.length(), 0u) << "nothing of it taken";
        EXPECT_TRUE(log.members().empty());
    }
}

TEST_F(MemberLogTest, WhatARevokedComputerSignsAfterItsRevocationCountsForNothing)
{
    writer.add(Kind::admission, a, a.subject());
    writer.add(Kind::admission, a, c.subject());
    writer.add(Kind::revocation, a, c.subject());
    // c still holds the epoch's root and its installation key.
    writer.add(Kind::admission, c, d.subject());
    // If this entry counted, a would be revoked by a computer it had already put out. It is
    // authorized with the right epoch key, so only the order of the entries decides against it.
    writer.add(Kind::revocation, c, a.subject());
    writer.add(Kind::admission, a, c.subject());
    const VaultMemberLog log = verified();
    EXPECT_EQ(log.length(), 6u) << "kept in the chain";
    // The void entries are those with sequences 3, 4 and 5: two signed by c after its revocation,
    // and a's attempt to admit c again. The last has a signer in good standing and is void because
    // of its subject. All three still count towards the length, since later digests build on them.
    EXPECT_EQ(log.voidEntries(), 3u);
    EXPECT_FALSE(log.member("device-d"));
    EXPECT_FALSE(log.isRevoked("device-a"));
    EXPECT_TRUE(log.isRevoked("device-c")) << "a revocation is final";
    EXPECT_FALSE(log.vouchesFor("device-c", c.installation->publicKey(), c.wrapping));
}

TEST_F(MemberLogTest, MembersLetInByAComputerRevokedSinceAreNoLongerVouchedFor)
{
    writer.add(Kind::admission, a, a.subject());
    writer.add(Kind::admission, a, c.subject());
    writer.add(Kind::admission, c, d.subject());
    writer.add(Kind::admission, d, e.subject());
    EXPECT_EQ(verified().trust("device-e"), Trust::vouched);

    // Revoking c reaches members that no entry mentions: d was let in by c, and e by d, so neither
    // has a path left to a that avoids c.
    writer.add(Kind::revocation, a, c.subject());
    VaultMemberLog log = verified();
    EXPECT_EQ(log.trust("device-d"), Trust::admittedByRevoked);
    EXPECT_EQ(log.member("device-d")->admittedBy, "device-c");
    // Let in through d only: no longer grounded either.
    EXPECT_NE(log.trust("device-e"), Trust::vouched);

    // a confirms d by its code: d, and what d let in, are vouched again.
    writer.add(Kind::admission, a, d.subject());
    // The log has to be read again to see the new entry. e gets no entry of its own here; it is
    // vouched again because its admitter d is, which shows that trust follows the present state of
    // the chain of admitters.
    log = verified();
    EXPECT_EQ(log.trust("device-d"), Trust::vouched);
    EXPECT_EQ(log.member("device-d")->admittedBy, "device-a");
    EXPECT_EQ(log.trust("device-e"), Trust::vouched);
}

TEST_F(MemberLogTest, AMemberSetsANewWrappingKeyOnlyForItself)
{
    writer.add(Kind::admission, a, a.subject());
    writer.add(Kind::admission, a, b.subject());
    const QByteArray renewed = VaultDeviceWrappingKey::generate().publicKeyData();
    // b is both signer and subject and keeps its installation key, so the entry replaces only the
    // wrapping key. It is no fresh admission: a stays recorded as the admitter.
    writer.add(Kind::admission, b, {b.id, b.installation->publicKey(), renewed});
    VaultMemberLog log = verified();
    EXPECT_TRUE(log.vouchesFor("device-b", b.installation->publicKey(), renewed));
    EXPECT_EQ(log.member("device-b")->admittedBy, "device-a") << "still the one who let it in";

    // Under another installation key it is no longer itself.
    const Computer impostor{"device-b"};
    // The real b signs for a subject with its own ID but other keys. The shared ID does not make
    // this a renewal, so the new pair is not vouched for.
    writer.add(Kind::admission, b, impostor.subject());
    log = verified();
    EXPECT_FALSE(log.vouchesFor("device-b", impostor.installation->publicKey(), impostor.wrapping));
}

TEST_F(MemberLogTest, EpochsMoveOnlyThroughARotationSignedWithTheNewKey)
{
    writer.add(Kind::admission, a, a.subject());
    writer.add(Kind::admission, a, c.subject());
    writer.add(Kind::revocation, a, c.subject());
    writer.rotate(a);
    writer.add(Kind::admission, a, b.subject());
    VaultMemberLog log = verified();
    EXPECT_EQ(log.epoch(), 2u);
    EXPECT_TRUE(log.vouchesFor("device-b", b.installation->publicKey(), b.wrapping));

    // c, rotated out, can only sign with epoch 1's key: an entry after the
    // move refuses the extension.
    std::vector<VaultMemberRecord> afterMove = writer.records;
    // Sequence and previous digest are right for the end of the chain, which leaves the return
    // from epoch 2 to epoch 1 as the ground for refusal. The record is made directly because add()
    // would move the writer's own epoch back to 1 and keep the entry.
    const QByteArray previous = afterMove.back().digest();
    afterMove.push_back(VaultMemberRecord::make(Kind::admission, scope(), afterMove.size(), previous, 1, c.signer(),
                                                d.subject(), 1, VaultCrypto::authorizationKey(writer.root(1), scope())));
    EXPECT_THROW(VaultMemberLog(scope()).extend(afterMove, 100, writer.anchors()), VaultKeyError);

    // A move to an epoch this computer does not hold yet waits.
    writer.rotate(a);
    VaultMemberLog behind(scope());
    // The chain now has six entries and the last moves to epoch 3. With 2 as the highest epoch
    // held, five are taken and the sixth is left without an error, to be given again later.
    EXPECT_EQ(behind.extend(writer.records, 2, writer.anchors()), writer.records.size() - 1);
    EXPECT_EQ(behind.epoch(), 2u);

    // The entry that waits must still continue the chain (its signatures
    // are checked once it is taken): else nothing is taken.
    for (const bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "the waiting entry alone" : "after the entries it follows");
        std::vector<VaultMemberRecord> forked = writer.records;
        forked.back().previousDigest = QByteArray(32, 'x');
        VaultMemberLog partial(scope());
        // In the first round the log is empty and gets all six entries. In the second it already
        // holds the five good ones, and the erase leaves just the forked one to be given, so its
        // link is compared with the log's own head.
        if (alone) {
            ASSERT_EQ(partial.extend(std::vector<VaultMemberRecord>(forked.begin(), forked.end() - 1), 2,
                                     writer.anchors()),
                      forked.size() - 1);
            forked.erase(forked.begin(), forked.end() - 1);
        }
        const std::uint64_t length = partial.length();
        EXPECT_THROW(partial.extend(forked, 2, writer.anchors()), VaultKeyError);
        // The length to keep is 0 in the first round and 5 in the second: a refusal neither adds
        // entries nor drops those taken before.
        EXPECT_EQ(partial.length(), length);
    }
}

TEST_F(MemberLogTest, EntriesVerifiedBeforeHaveTheirChainReadAgain)
{
    writer.add(Kind::admission, a, a.subject());
    writer.add(Kind::admission, a, b.subject());
    writer.add(Kind::admission, b, c.subject());
    // Below the place verified before the signatures are not checked again:
    // a signature that no longer holds there is not looked at, a chain that
    // breaks there still refuses the whole extension.
    std::vector<VaultMemberRecord> resigned = writer.records;
    resigned[1].installationSignature = QByteArray(64, '\1');
    // The digest is taken again after the signature is replaced and put into the next entry, so
    // the links hold and only signatures are wrong. With 3 entries counted as verified before, all
    // pass; with 1, the entry at index 1 is checked in full and refused.
    const QByteArray resignedDigest = resigned[1].digest();
    resigned[2].previousDigest = resignedDigest;
    VaultMemberLog trusted(scope());
    EXPECT_EQ(trusted.extend(resigned, 100, writer.anchors(), 3), 3u);
    EXPECT_THROW(VaultMemberLog(scope()).extend(resigned, 100, writer.anchors(), 1), VaultKeyError);

    std::vector<VaultMemberRecord> relinked = writer.records;
    // The reverse case: the signatures are left alone and one link is broken. Counting all 3
    // entries as verified does not help, as the links are followed from the first entry on.
    relinked[2].previousDigest = QByteArray(32, 'x');
    VaultMemberLog log(scope());
    EXPECT_THROW(log.extend(relinked, 100, writer.anchors(), 3), VaultKeyError);
    EXPECT_EQ(log.length(), 0u);
}

TEST_F(MemberLogTest, ARecordRoundTripsThroughItsJsonForm)
{
    const VaultMemberRecord record = writer.add(Kind::admission, a, a.subject());
    const VaultMemberRecord read = VaultMemberRecord::fromJson(sjson::parse(sjson::writeCanonical(record.toJson(), sjson::Slash::raw)));
    EXPECT_EQ(read, record);
    // Equality compares the fields; this also shows that the signatures still fit the message
    // rebuilt from what was read. A record with nothing but a kind is refused below, whatever the
    // type of the exception.
    EXPECT_TRUE(read.signaturesHold());
    EXPECT_THROW(VaultMemberRecord::fromJson(sjson::parse(R"({"kind":"Admission"})")), std::exception);
}

} // namespace
} // namespace tw
