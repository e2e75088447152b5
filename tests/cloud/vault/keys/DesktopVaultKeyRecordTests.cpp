// The stored vault key record: the rules every stored value meets, as one
// table of keys spoiled one field at a time; the round trip of every kind of
// pending operation; and the reading of stored documents (the pending case
// layout, absent optional members, a foreign version).
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopVaultKeyRecord.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/keys/kit/VaultKeysTestKit.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tw {
namespace {

using namespace test::vaultkeys;

// One above the largest signed 64-bit number. The table uses 2^63 - 1 as the last accepted highest
// epoch and 2^63 as the first refused one, and refuses a highest version of 2^63 as well.
constexpr std::uint64_t twoTo63 = 9'223'372'036'854'775'808ULL;

// The error case of `call`, none when it succeeds; any other exception fails
// the test.
std::optional<VaultKeyError::Case> keyErrorOf(const std::function<void()>& call)
{
    // Handlers are tried in order, so the specific one stands first and keeps a key error from
    // being taken for an unexpected exception.
    try {
        call();
    } catch (const VaultKeyError& error) {
        return error.value();
    } catch (const std::exception& error) {
        // The failure is recorded here because the value returned below is only a filler. A test
        // that really expects invalidKey, such as the one with 31 bytes of root material, still
        // fails when some other exception arrives.
        ADD_FAILURE() << "unexpected exception: " << error.what();
        return VaultKeyError::Case::invalidKey;
    }
    return std::nullopt;
}

// Works on its own copy and adds `count` entries, each under a fresh UUID, so the number of
// entries is exact: 1024 stays at the limit and 1025 is one over. The times are positive, which
// the record also demands.
VaultLocalKeys withUsedRequests(VaultLocalKeys keys, int count)
{
    for (int i = 0; i < count; ++i)
        keys.usedRequests.emplace(uuidText(makeUuid()).toLower(), fixedNow + 60);
    return keys;
}

// Builds keys whose roots carry the epochs 1 to `count`, with everything else consistent, so that
// 64 and 65 roots differ only in how many there are. `count` must be at least 1, because the root
// of the highest epoch is looked up and dereferenced.
VaultLocalKeys withRoots(std::size_t count)
{
    VaultLocalKeys keys = emptyKeys();
    for (std::size_t epoch = 1; epoch <= count; ++epoch)
        keys.roots.emplace_back(epoch);
    keys.highestEpoch = count;
    keys.highestVersion = 1;
    // Has to follow the loop, since the anchor is derived from the root of epoch `count`. An
    // anchor from another root would be refused for that reason and hide the limit being tested.
    keys.pinnedAnchor = VaultCrypto::authorizationPublicKey(*keys.root(count), keys.scope);
    return keys;
}

// Builds keys with a single root and a chosen highest epoch, so that epochs near 2^63 can be tried
// without a chain of roots leading up to them.
VaultLocalKeys atHighestEpoch(std::uint64_t highest)
{
    VaultLocalKeys keys = emptyKeys();
    // The root's own epoch stops at 2^63 - 1. Asked for 2^63 - 1, the root and highestEpoch agree
    // and the keys pass. Asked for 2^63, the root stays at 2^63 - 1 and only highestEpoch takes
    // the larger value.
    keys.roots.emplace_back(std::min<std::uint64_t>(highest, twoTo63 - 1));
    keys.pinnedAnchor = VaultCrypto::authorizationPublicKey(keys.roots.front(), keys.scope);
    keys.highestEpoch = highest;
    keys.highestVersion = 1;
    return keys;
}

// One row of the table. The keys are held as a function, not as a value, so they are built when
// the row's test runs and not while the table is being registered.
struct RuleCase {
    const char* name;
    std::function<VaultLocalKeys()> keys;
    std::optional<VaultKeyError::Case> expected; // none: the keys pass
};

// Holds no state of its own. It only carries the row, and each row runs as a separate test, so one
// broken rule does not hide the others.
class KeyRecordRules : public ::testing::TestWithParam<RuleCase> {};

// Every rule is checked on the way in (the record of the keys) and, for
// keys that were written anyway, on the way out (the keys of the record).
TEST_P(KeyRecordRules, AreCheckedBeforeWritingAndAfterReading)
{
    const RuleCase& c = GetParam();
    const VaultLocalKeys keys = c.keys();
    // The rule is asked for directly first and then through fromKeys on the same keys. A
    // conversion that skipped the check, or reported another case, would show up in the second
    // expectation alone.
    EXPECT_EQ(keyErrorOf([&] { DesktopVaultKeyRecord::validate(keys); }), c.expected) << c.name;
    EXPECT_EQ(keyErrorOf([&] { (void)DesktopVaultKeyRecord::fromKeys(keys); }), c.expected) << c.name;
}

// Expected by the refused rows of the table, except the one whose request breaks its own rules,
// which expects invalidMembership.
const VaultKeyError::Case kBroken = VaultKeyError::Case::storageUnavailable;

// Limits are pinned from both sides where a row exists for each: 64 and 65 roots, 1024 and 1025
// used requests, device IDs of 128 and 129 bytes, 100 and 101 packages. When a limit moves, both
// rows of its pair have to move with it.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyRecordRules,
    ::testing::Values(
        RuleCase{"a device that joined nothing, waiting for an unlock", [] { return withPendingUnlock(emptyKeys()); },
                 std::nullopt},
        RuleCase{"no anchor but a version seen",
                 [] {
                     // The row above passes with these same keys, so the version of 5 is the only
                     // thing that can cause the refusal. Without an anchor, nothing may claim that
                     // a vault state was seen.
                     auto keys = withPendingUnlock(emptyKeys());
                     keys.highestVersion = 5;
                     return keys;
                 },
                 kBroken},
        RuleCase{"no anchor but an epoch seen",
                 [] {
                     auto keys = emptyKeys();
                     keys.highestEpoch = 1;
                     return keys;
                 },
                 kBroken},
        RuleCase{"a root without an anchor",
                 [] {
                     // Epoch and version go back to 0 along with the anchor. Left as they were,
                     // they would trip the two rules above, and the leftover root would not be
                     // what is tested.
                     auto keys = unlockedKeys();
                     keys.pinnedAnchor.reset();
                     keys.highestEpoch = 0;
                     keys.highestVersion = 0;
                     return keys;
                 },
                 kBroken},
        RuleCase{"an anchor of 31 bytes",
                 [] {
                     // Together with the 33-byte row below, this fixes the anchor at exactly 32
                     // bytes. A check for a minimum or a maximum alone would let one of the two
                     // through.
                     auto keys = unlockedKeys();
                     keys.pinnedAnchor->chop(1);
                     return keys;
                 },
                 kBroken},
        RuleCase{"an anchor of 33 bytes",
                 [] {
                     auto keys = unlockedKeys();
                     keys.pinnedAnchor->append('\0');
                     return keys;
                 },
                 kBroken},
        RuleCase{"an anchor without a root of the highest epoch",
                 [] {
                     // The anchor is still genuine for the root of epoch 2, but no root of epoch 3
                     // exists. The anchor is compared with the root of the highest epoch, so that
                     // root has to be present.
                     auto keys = unlockedKeys(2);
                     keys.highestEpoch = 3;
                     return keys;
                 },
                 kBroken},
        RuleCase{"an anchor that is not the root's authorization key",
                 [] {
                     // Flipping the lowest bit of the first byte keeps the length at 32, so the
                     // length check passes and only the comparison with the key derived from the
                     // root can refuse it.
                     auto keys = unlockedKeys();
                     (*keys.pinnedAnchor)[0] = char((*keys.pinnedAnchor)[0] ^ 1);
                     return keys;
                 },
                 kBroken},
        RuleCase{"two roots of one epoch",
                 [] {
                     // The keys already hold a root of epoch 1. A second one would leave it open
                     // which root a lookup by epoch should give.
                     auto keys = unlockedKeys();
                     keys.roots.emplace_back(1);
                     return keys;
                 },
                 kBroken},
        RuleCase{"64 roots", [] { return withRoots(64); }, std::nullopt},
        RuleCase{"65 roots", [] { return withRoots(65); }, kBroken},
        RuleCase{"highest epoch 2^63 - 1", [] { return atHighestEpoch(twoTo63 - 1); }, std::nullopt},
        RuleCase{"highest epoch 2^63", [] { return atHighestEpoch(twoTo63); }, kBroken},
        RuleCase{"highest version 2^63",
                 [] {
                     auto keys = unlockedKeys();
                     keys.highestVersion = twoTo63;
                     return keys;
                 },
                 kBroken},
        RuleCase{"1024 used requests", [] { return withUsedRequests(unlockedKeys(), 1024); }, std::nullopt},
        RuleCase{"1025 used requests", [] { return withUsedRequests(unlockedKeys(), 1025); }, kBroken},
        RuleCase{"a used request that is no UUID",
                 [] {
                     // The time is a valid one, so the text of the ID is the only thing wrong.
                     auto keys = unlockedKeys();
                     keys.usedRequests.emplace(QStringLiteral("not-a-request"), fixedNow);
                     return keys;
                 },
                 kBroken},
        RuleCase{"a used request at time 0",
                 [] {
                     // With the negative time in the next row, this shows that a used request
                     // needs a time above zero. Zero itself is not accepted as "no time".
                     auto keys = unlockedKeys();
                     keys.usedRequests.emplace(uuidText(makeUuid()), 0);
                     return keys;
                 },
                 kBroken},
        RuleCase{"a used request at a negative time",
                 [] {
                     auto keys = unlockedKeys();
                     keys.usedRequests.emplace(uuidText(makeUuid()), -5);
                     return keys;
                 },
                 kBroken},
        RuleCase{"a verified log without its last digest",
                 [] {
                     // The count of verified entries and the digest of the last one belong
                     // together. A count of 3 alone would say how far the log was checked but not
                     // which log it was.
                     auto keys = unlockedKeys();
                     keys.memberRecordCount = 3;
                     return keys;
                 },
                 kBroken},
        RuleCase{"a split whose other head is 31 bytes",
                 [] {
                     // The fork is filled by position. The second value is a digest of the right
                     // 32 bytes and the fourth, the other head, has 31, so the check has to look
                     // at both digests and not just the first.
                     auto keys = unlockedKeys();
                     keys.fork = VaultHistoryFork{0, QByteArray(32, '\0'), 2, QByteArray(31, '\x22'), {}, 0, 1, {}};
                     return keys;
                 },
                 kBroken},
        RuleCase{"a revoked device ID of 129 bytes",
                 [] {
                     // The limit counts UTF-8 bytes, not characters. The next row makes this
                     // visible: 64 one-byte letters and 32 letters of two bytes each give 64 + 64
                     // = 128 bytes from only 96 characters, and it passes.
                     auto keys = unlockedKeys();
                     keys.revokedDevices.insert(QString(129, u'd'));
                     return keys;
                 },
                 kBroken},
        RuleCase{"a device ID of 128 bytes",
                 [] { return emptyKeys(testScope(), QString(64, u'd') + QString(32, QChar(0x00e9))); }, std::nullopt},
        RuleCase{"a device ID of 129 bytes", [] { return emptyKeys(testScope(), QString(129, u'd')); }, kBroken},
        RuleCase{"a device ID ending in a line feed",
                 [] { return emptyKeys(testScope(), QStringLiteral("device-a\n")); }, kBroken},
        RuleCase{"a device ID with a carriage return",
                 [] { return emptyKeys(testScope(), QStringLiteral("device\r-a")); }, kBroken},
        RuleCase{"a device ID with a NUL",
                 [] { return emptyKeys(testScope(), QStringLiteral("device") + QChar(0) + QStringLiteral("a")); },
                 kBroken},
        RuleCase{"a device ID with a line separator",
                 [] { return emptyKeys(testScope(), QStringLiteral("device") + QChar(0x2028)); }, kBroken},
        RuleCase{"an unlock request whose ID is stored in upper case",
                 [] {
                     // Upper case names the same UUID but is a different text. The record accepts
                     // only the lower-case form, so an ID has a single spelling wherever it is
                     // compared.
                     auto keys = emptyKeys();
                     auto request = ownRequest(keys);
                     request.requestID = request.requestID.toUpper();
                     keys.pending = VaultPendingOperation::unlock(std::move(request));
                     return keys;
                 },
                 kBroken},
        RuleCase{"an unlock request of another verification version",
                 [] {
                     auto keys = emptyKeys();
                     auto request = ownRequest(keys);
                     request.verificationVersion = 1;
                     keys.pending = VaultPendingOperation::unlock(std::move(request));
                     return keys;
                 },
                 kBroken},
        RuleCase{"a committed request with the value it was made to",
                 [] { return withCommittedUnlock(emptyKeys(), true); }, std::nullopt},
        RuleCase{"a committed request without its own value",
                 [] {
                     // Rebuilding the operation from the request alone drops the exchange while
                     // the request keeps its commitment. The record would then hold a promise
                     // without the value that fulfils it.
                     auto keys = withCommittedUnlock(emptyKeys(), false);
                     keys.pending = VaultPendingOperation::unlock(*keys.pending->unlockRequest());
                     return keys;
                 },
                 kBroken},
        RuleCase{"a committed request with a value it was not made to",
                 [] {
                     auto keys = withCommittedUnlock(emptyKeys(), true);
                     VaultUnlockExchange other = *keys.pending->unlockExchange();
                     // The replacement has the proper length of 32 bytes, so a length check cannot
                     // catch it. Only checking the value against the commitment in the request
                     // can.
                     other.newcomerValue = QByteArray(32, '\x07');
                     keys.pending = VaultPendingOperation::unlock(*keys.pending->unlockRequest(), other);
                     return keys;
                 },
                 kBroken},
        RuleCase{"an unlock request that breaks the request's own rules",
                 [] {
                     auto keys = emptyKeys();
                     auto request = ownRequest(keys);
                     // A challenge one byte short is caught by the request's own check. Its error
                     // case comes through unchanged as invalidMembership and is not turned into
                     // storageUnavailable like the record's own rules.
                     request.challenge.chop(1);
                     keys.pending = VaultPendingOperation::unlock(std::move(request));
                     return keys;
                 },
                 VaultKeyError::Case::invalidMembership},
        RuleCase{"an unlock request for another device",
                 [] {
                     auto keys = emptyKeys();
                     auto request = ownRequest(keys);
                     request.recipientDeviceID = QStringLiteral("device-b");
                     keys.pending = VaultPendingOperation::unlock(std::move(request));
                     return keys;
                 },
                 kBroken},
        RuleCase{"an unlock request for another wrapping key",
                 [] {
                     auto keys = emptyKeys();
                     auto request = ownRequest(keys);
                     // One flipped bit leaves the length alone, so the refusal has to come from
                     // comparing the request's key with the public half of the wrapping key stored
                     // beside it.
                     request.wrappingPublicKey[0] = char(request.wrappingPublicKey[0] ^ 1);
                     keys.pending = VaultPendingOperation::unlock(std::move(request));
                     return keys;
                 },
                 kBroken},
        RuleCase{"an unlock request of another vault",
                 [] {
                     auto keys = emptyKeys();
                     auto other = emptyKeys(testScope(QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427")));
                     auto request = ownRequest(other);
                     // The request was made with another vault's keys, so its wrapping key would
                     // differ too. Putting this vault's key in its place leaves the scope as the
                     // only mismatch.
                     request.wrappingPublicKey = keys.wrappingKey.publicKeyData();
                     keys.pending = VaultPendingOperation::unlock(std::move(request));
                     return keys;
                 },
                 kBroken},
        RuleCase{"a pending creation", [] { return withPendingCreation(unlockedKeys()); }, std::nullopt},
        RuleCase{"a pending creation at expected version 1",
                 [] {
                     auto keys = withPendingCreation(unlockedKeys());
                     // The cast changes the operation in place inside keys.pending, which is
                     // reached through const access. The object itself is a local that is not
                     // const. The rows below for creation, recovery and rotation spoil their
                     // operations in the same way.
                     auto& creation = const_cast<VaultPendingOperation::Creation&>(
                         std::get<VaultPendingOperation::Creation>(keys.pending->value()));
                     creation.statement.expectedVersion = 1;
                     return keys;
                 },
                 kBroken},
        RuleCase{"a pending creation whose statement names another package",
                 [] {
                     auto keys = withPendingCreation(unlockedKeys());
                     auto& creation = const_cast<VaultPendingOperation::Creation&>(
                         std::get<VaultPendingOperation::Creation>(keys.pending->value()));
                     // Only the statement changes; the kit and its package stay as they were. Both
                     // sit in the same pending creation and have to describe the same package.
                     creation.statement.recovery.version = 2;
                     return keys;
                 },
                 kBroken},
        RuleCase{"a pending recovery", [] { return withPendingRecovery(unlockedKeys()); }, std::nullopt},
        RuleCase{"a pending recovery for another device",
                 [] {
                     auto keys = withPendingRecovery(unlockedKeys());
                     auto& recovery = const_cast<VaultPendingOperation::Recovery&>(
                         std::get<VaultPendingOperation::Recovery>(keys.pending->value()));
                     // The device is named deep inside the statement, in the request that its
                     // approval carries. The check has to follow it down there and compare it with
                     // the device these keys belong to.
                     recovery.statement.approval.request.recipientDeviceID = QStringLiteral("device-b");
                     return keys;
                 },
                 kBroken},
        RuleCase{"a pending rotation", [] { return withPendingRotation(unlockedKeys()); }, std::nullopt},
        RuleCase{"a pending rotation of 100 packages", [] { return withPendingRotation(unlockedKeys(), 100); },
                 std::nullopt},
        RuleCase{"a pending rotation of 101 packages", [] { return withPendingRotation(unlockedKeys(), 101); },
                 kBroken},
        RuleCase{"a pending rotation without packages", [] { return withPendingRotation(unlockedKeys(), 0); },
                 kBroken},
        RuleCase{"a pending rotation without the root of its next epoch",
                 [] {
                     auto keys = withPendingRotation(unlockedKeys());
                     // The last root is the one for the epoch the rotation leads to. Without it
                     // the stored plan could not be finished after a restart, because the new
                     // epoch's key would be gone.
                     keys.roots.pop_back();
                     return keys;
                 },
                 kBroken},
        RuleCase{"a pending rotation with a package request in upper case",
                 [] {
                     auto keys = withPendingRotation(unlockedKeys());
                     auto& rotation = const_cast<VaultPendingOperation::Rotation&>(
                         std::get<VaultPendingOperation::Rotation>(keys.pending->value()));
                     // The lower-case rule holds for the requests inside the packages as well as
                     // for this device's own. Index 0 exists because the default plan is accepted,
                     // and a plan without packages is not.
                     rotation.plan.packages[0].request.requestID = rotation.plan.packages[0].request.requestID.toUpper();
                     return keys;
                 },
                 kBroken}),
    [](const auto& testInfo) {
        // GoogleTest takes only letters, digits and underscores in these names and needs them to
        // be unique. "highest epoch 2^63 - 1" becomes "highest_epoch_2_63___1". Two rows that
        // differ only in punctuation of equal length would clash.
        std::string name;
        for (const char* p = testInfo.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Compares field by field, so a failure names the field that was lost. A field added to the keys
// has to be added here too, or the round trip would not notice it missing. The ASSERT lines leave
// only this helper; the caller goes on with its next entry.
void expectSameKeys(const VaultLocalKeys& read, const VaultLocalKeys& written)
{
    EXPECT_EQ(read.scope, written.scope);
    EXPECT_EQ(read.deviceID, written.deviceID);
    EXPECT_EQ(read.wrappingKey.publicKeyData(), written.wrappingKey.publicKeyData());
    // Checked as a truth value and not with EXPECT_EQ, so a failure prints the expression and not
    // the private key's bytes.
    EXPECT_TRUE(read.wrappingKey.privateKey().equals(written.wrappingKey.privateKey().view()));
    // Has to be fatal: the loop below indexes both lists by the size of the first.
    ASSERT_EQ(read.roots.size(), written.roots.size());
    for (std::size_t i = 0; i < read.roots.size(); ++i) {
        EXPECT_EQ(read.roots[i].keyEpoch(), written.roots[i].keyEpoch());
        // The material is only lent to a callback, so the second call is nested in the first to
        // have both views alive at once. As with the private key, a mismatch does not print the
        // bytes.
        read.roots[i].withMaterialBytes([&](QByteArrayView a) {
            written.roots[i].withMaterialBytes([&](QByteArrayView b) { EXPECT_TRUE(a == b); });
        });
    }
    EXPECT_EQ(read.pinnedAnchor, written.pinnedAnchor);
    EXPECT_EQ(read.highestEpoch, written.highestEpoch);
    EXPECT_EQ(read.highestVersion, written.highestVersion);
    EXPECT_EQ(read.usedRequests, written.usedRequests);
    EXPECT_EQ(read.revokedDevices, written.revokedDevices);
    EXPECT_EQ(read.memberRecordCount, written.memberRecordCount);
    EXPECT_EQ(read.memberRecordHead, written.memberRecordHead);
    EXPECT_EQ(read.fork, written.fork);
    EXPECT_EQ(read.plansNameHeads, written.plansNameHeads);
    // Fatal, because past the early return below both pending operations are dereferenced.
    ASSERT_EQ(read.pending.has_value(), written.pending.has_value());
    if (!read.pending)
        return;
    ASSERT_EQ(read.pending->kind(), written.pending->kind());
    EXPECT_EQ(read.pending->unlockRequest() != nullptr, written.pending->unlockRequest() != nullptr);
    if (read.pending->unlockRequest()) {
        EXPECT_EQ(*read.pending->unlockRequest(), *written.pending->unlockRequest());
    }
    if (const VaultRecoveryKit* kit = written.pending->recoveryKit()) {
        ASSERT_NE(read.pending->recoveryKit(), nullptr);
        EXPECT_EQ(read.pending->recoveryKit()->package(), kit->package());
        EXPECT_EQ(read.pending->recoveryKit()->secret().code(), kit->secret().code());
    }
    // The written operation decides which comparison runs. If another kind had been read back,
    // std::get would throw and the test would fail instead of skipping the comparison.
    if (const auto* creation = std::get_if<VaultPendingOperation::Creation>(&written.pending->value())) {
        EXPECT_EQ(std::get<VaultPendingOperation::Creation>(read.pending->value()).statement, creation->statement);
    }
    if (const auto* recovery = std::get_if<VaultPendingOperation::Recovery>(&written.pending->value())) {
        EXPECT_EQ(std::get<VaultPendingOperation::Recovery>(read.pending->value()).statement, recovery->statement);
    }
    if (const auto* rotation = std::get_if<VaultPendingOperation::Rotation>(&written.pending->value())) {
        EXPECT_EQ(std::get<VaultPendingOperation::Rotation>(read.pending->value()).plan, rotation->plan);
    }
}

TEST(KeyRecordRoundTrip, EveryKindOfKeysReadsBackAsWritten)
{
    std::vector<std::pair<const char*, VaultLocalKeys>> table;
    table.emplace_back("nothing joined", emptyKeys());
    table.emplace_back("unlocked at epoch 3 with used requests", withUsedRequests(unlockedKeys(3), 3));
    table.emplace_back("pending unlock", withPendingUnlock(emptyKeys()));
    table.emplace_back("pending creation", withPendingCreation(unlockedKeys()));
    table.emplace_back("pending recovery", withPendingRecovery(unlockedKeys(2)));
    table.emplace_back("pending rotation", withPendingRotation(unlockedKeys(2), 3));
    VaultLocalKeys seenRevoked = unlockedKeys(2);
    // The accented letter takes two bytes in UTF-8, so an ID that was cut or re-encoded on the way
    // through the document would not compare equal.
    seenRevoked.revokedDevices = {QStringLiteral("device-b"), QStringLiteral("device-\u00e9")};
    table.emplace_back("devices seen revoked", std::move(seenRevoked));
    // Every revoked device is kept, far past any count the vault's members
    // reach, and so is how far the membership log was verified.
    VaultLocalKeys manyRevoked = unlockedKeys(2);
    // Well above the limits of 64 roots and 1024 used requests, so a cap of that size put on this
    // set by mistake would be noticed.
    for (int i = 0; i < 5000; ++i)
        manyRevoked.revokedDevices.insert(QStringLiteral("device-%1").arg(i));
    // Count and digest are set together, since a count without its digest is refused before
    // anything is written.
    manyRevoked.memberRecordCount = 1000;
    manyRevoked.memberRecordHead = QByteArray(32, '\x5c');
    table.emplace_back("5000 devices revoked, 1000 log entries verified", std::move(manyRevoked));
    // A split met (and what the user made of it) stands after a restart.
    VaultLocalKeys split = unlockedKeys(2);
    split.memberRecordCount = 4;
    split.memberRecordHead = QByteArray(32, '\x11');
    // The first pair repeats the count of 4 and the 0x11 digest set just above; the second pair, 3
    // and 0x22, is the other side of the split. Every field gets a value that can be told from an
    // empty one, so a dropped field fails the comparison.
    split.fork = VaultHistoryFork{4,          QByteArray(32, '\x11'), 3, QByteArray(32, '\x22'), QStringLiteral("device-a"),
                                  2,          1'700'000'000,           VaultHistoryFork::Confirmation::mismatched};
    split.plansNameHeads = true;
    table.emplace_back("a split met, confirmed as two histories", std::move(split));
    for (const auto& [name, keys] : table) {
        SCOPED_TRACE(name);
        // The trip goes from keys to record to bytes and back, so the checks run in both
        // directions and the keys read come from the bytes alone.
        const QByteArray document = DesktopVaultKeyRecord::fromKeys(keys).encoded();
        const VaultLocalKeys read = DesktopVaultKeyRecord::decode(document).toKeys();
        expectSameKeys(read, keys);
    }
    // A committed request keeps its values: this computer's own from the
    // start, the trusted computer's once seen.
    for (const bool seen : {false, true}) {
        SCOPED_TRACE(seen ? "committed, the trusted value seen" : "committed, nothing seen yet");
        const VaultLocalKeys keys = withCommittedUnlock(emptyKeys(), seen);
        const VaultLocalKeys read =
            DesktopVaultKeyRecord::decode(DesktopVaultKeyRecord::fromKeys(keys).encoded()).toKeys();
        // expectSameKeys compares the request but not the exchange, which is why committed
        // requests are checked here on their own. The assertion comes first because both pointers
        // are dereferenced below.
        ASSERT_TRUE(read.pending && read.pending->unlockExchange());
        EXPECT_EQ(*read.pending->unlockRequest(), *keys.pending->unlockRequest());
        EXPECT_EQ(*read.pending->unlockExchange(), *keys.pending->unlockExchange());
    }
}

// The stored document of `keys` as a tree to spoil.
sjson::Value documentOf(const VaultLocalKeys& keys)
{
    // fromKeys refuses broken keys, so the keys given here must be valid. A broken document can
    // only be made by changing the tree afterwards.
    return sjson::parse(DesktopVaultKeyRecord::fromKeys(keys).encoded());
}

// Gives a pointer into the tree, so assigning through it changes the document. It is null when the
// name is absent, and callers dereference it at once, so they may only ask for members the
// document has. Adding or removing members of the same object can leave the pointer dangling.
sjson::Value* memberOf(sjson::Value& object, std::string_view name)
{
    for (sjson::Member& member : *object.mutableObject())
        if (member.first == name)
            return &member.second;
    return nullptr;
}

// Does nothing when the name is absent. The tests then expect "missing member", which would also
// reveal a misspelt name here.
void eraseMember(sjson::Value& object, std::string_view name)
{
    std::erase_if(*object.mutableObject(), [&](const sjson::Member& m) { return m.first == name; });
}

QByteArray written(const sjson::Value& value)
{
    return sjson::writeCanonical(value, sjson::Slash::raw);
}

// Runs decode only, so rules that are first checked when the record becomes keys do not show up
// here. The "other: " prefix keeps a foreign exception from passing for a decoding error with the
// same text.
std::string decodingProblemOf(const QByteArray& document)
{
    try {
        (void)DesktopVaultKeyRecord::decode(document);
    } catch (const DecodingError& error) {
        return error.problem();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "decoded";
}

TEST(KeyRecordDocument, APendingObjectHoldsExactlyOneCase)
{
    const std::string expected = "Invalid number of keys found, expected one.";
    {
        // Two cases: a creation and an unlock.
        sjson::Value document = documentOf(withPendingCreation(unlockedKeys()));
        sjson::Value unlockDocument = documentOf(withPendingUnlock(emptyKeys()));
        // Copied from a document that is itself valid, so both cases are well formed and only
        // their number is wrong.
        sjson::Value unlockCase = *memberOf(*memberOf(unlockDocument, "pending"), "unlock");
        memberOf(document, "pending")->mutableObject()->emplace_back("unlock", std::move(unlockCase));
        EXPECT_EQ(decodingProblemOf(written(document)), expected);
    }
    {
        // No case at all, only a member the reader does not know.
        sjson::Value document = documentOf(withPendingCreation(unlockedKeys()));
        *memberOf(document, "pending") = sjson::Value::object({{"later", sjson::Value::object()}});
        // The unknown member does not count as a case, so the reader finds none. The message is
        // the same as for two cases.
        EXPECT_EQ(decodingProblemOf(written(document)), expected);
    }
    {
        // One case beside an unknown member: the unknown one is ignored.
        sjson::Value document = documentOf(withPendingUnlock(emptyKeys()));
        // Known cases are counted, not members: two members with one known case decode.
        memberOf(document, "pending")->mutableObject()->emplace_back("later", sjson::Value::object());
        EXPECT_EQ(decodingProblemOf(written(document)), "decoded");
    }
    {
        // A creation needs its kit under "_1".
        sjson::Value document = documentOf(withPendingCreation(unlockedKeys()));
        eraseMember(*memberOf(*memberOf(document, "pending"), "creation"), "_1");
        EXPECT_EQ(decodingProblemOf(written(document)), "missing member");
    }
}

TEST(KeyRecordDocument, OptionalMembersAbsentAndForeignVersionsRefused)
{
    // Without an anchor and without a pending operation: both absent.
    const QByteArray bare = DesktopVaultKeyRecord::fromKeys(emptyKeys()).encoded();
    // Searching the raw bytes shows that the names are not written at all. A member written as
    // null would still contain its name.
    EXPECT_FALSE(bare.contains("pinnedAnchor"));
    EXPECT_FALSE(bare.contains("pending"));
    const DesktopVaultKeyRecord record = DesktopVaultKeyRecord::decode(bare);
    EXPECT_FALSE(record.pinnedAnchor.has_value());
    EXPECT_FALSE(record.pending.has_value());

    // Members the reader does not know are ignored at the top level.
    sjson::Value extended = documentOf(unlockedKeys());
    extended.mutableObject()->emplace_back("addedLater", sjson::Value::string("x"));
    EXPECT_NO_THROW((void)DesktopVaultKeyRecord::decode(written(extended)).toKeys());

    // Version 2 reads but never becomes keys.
    sjson::Value later = documentOf(unlockedKeys());
    *memberOf(later, "version") = sjson::Value::signedInteger(2);
    // Decoding has to succeed for this to pass: a decoding error would reach keyErrorOf as an
    // unexpected exception and fail the test. The version is refused in toKeys.
    EXPECT_EQ(keyErrorOf([&] { (void)DesktopVaultKeyRecord::decode(written(later)).toKeys(); }),
              VaultKeyError::Case::storageUnavailable);

    // A required member missing, or of the wrong type, is a decoding error.
    sjson::Value missing = documentOf(unlockedKeys());
    eraseMember(missing, "deviceID");
    EXPECT_EQ(decodingProblemOf(written(missing)), "missing member");
    sjson::Value mistyped = documentOf(unlockedKeys());
    *memberOf(mistyped, "highestEpoch") = sjson::Value::string("1");
    // The text "1" is not converted to a number, even though it looks like one.
    EXPECT_EQ(decodingProblemOf(written(mistyped)), "expected an unsigned 64-bit integer");
}

TEST(KeyRecordDocument, StoredValuesAreCheckedAgainWhenRead)
{
    // 65 roots in a stored record are refused before any root is restored.
    sjson::Value many = documentOf(withRoots(64));
    sjson::Array* roots = memberOf(many, "roots")->mutableArray();
    // 64 roots is the most that fromKeys writes, so the 65th is added to the tree.
    roots->push_back(roots->front());
    EXPECT_EQ(keyErrorOf([&] { (void)DesktopVaultKeyRecord::decode(written(many)).toKeys(); }),
              VaultKeyError::Case::storageUnavailable);

    // Root material of 31 bytes: the root key's own error.
    sjson::Value shortRoot = documentOf(unlockedKeys());
    *memberOf(memberOf(shortRoot, "roots")->mutableArray()->front(), "material") =
        sjson::Value::string(sjson::encodeBase64(QByteArray(31, 'r')).toStdString());
    // The material is valid base64, so decoding accepts it and the length is only noticed when the
    // root key is restored. That is why the case is invalidKey here and not storageUnavailable.
    EXPECT_EQ(keyErrorOf([&] { (void)DesktopVaultKeyRecord::decode(written(shortRoot)).toKeys(); }),
              VaultKeyError::Case::invalidKey);

    // A kit whose code does not open its package.
    sjson::Value otherCode = documentOf(withPendingCreation(unlockedKeys()));
    sjson::Value& kit = *memberOf(*memberOf(*memberOf(otherCode, "pending"), "creation"), "_1");
    *memberOf(kit, "secret") = sjson::Value::string(VaultRecoverySecret::generate().code().toStdString());
    // The new code is well formed, being freshly generated, but belongs to another secret. Only
    // trying it on the package can show that, so reading a record with a kit includes opening it.
    EXPECT_EQ(keyErrorOf([&] { (void)DesktopVaultKeyRecord::decode(written(otherCode)).toKeys(); }),
              VaultKeyError::Case::authenticationFailed);

    // A used-request value of 0 written by someone else.
    sjson::Value zero = documentOf(withUsedRequests(unlockedKeys(), 1));
    // Used requests are stored as an object from ID to time. The one entry added above is what
    // makes front() valid, and the 0 has to be set in the tree because fromKeys would refuse it.
    memberOf(zero, "usedRequests")->mutableObject()->front().second = sjson::Value::signedInteger(0);
    EXPECT_EQ(keyErrorOf([&] { (void)DesktopVaultKeyRecord::decode(written(zero)).toKeys(); }),
              VaultKeyError::Case::storageUnavailable);
}

// Pins the text rule by itself: 1 to 128 bytes of UTF-8, with no NUL and no line break of any kind
// listed here, while a tab is allowed. The device ID rows of the table show the same limits
// through the record.
TEST(ScopeComponent, TextCheck)
{
    struct Case {
        QString text;
        bool valid;
    };
    const Case cases[] = {
        {QString(), false},
        {QStringLiteral("a"), true},
        {QString(128, u'a'), true},
        {QString(129, u'a'), false},
        {QString(42, QChar(0x4e2d)) + QStringLiteral("ab"), true},   // 126 + 2 bytes
        {QString(43, QChar(0x4e2d)), false},                           // 129 bytes
        {QStringLiteral("tab\tinside"), true},
        {QStringLiteral("a\u000bb"), false},
        {QStringLiteral("a\u000cb"), false},
        {QStringLiteral("a\u0085b"), false},
        {QStringLiteral("a\u2029b"), false},
        {QStringLiteral("a\r\nb"), false},
        {QStringLiteral("a") + QChar(0), false},
        {QStringLiteral("emoji \U0001F600"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidScopeComponent(c.text), c.valid) << c.text.toStdString();
}

} // namespace
} // namespace tw
