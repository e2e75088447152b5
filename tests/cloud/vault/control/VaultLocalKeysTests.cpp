/*
 * Tests the key material a device keeps for its vault, and the operation it may have left pending.
 * keysWithRoots builds a record that passes its checks and session() the account session it
 * belongs to; the tests then alter one of the two and see what is refused. storedOutcome turns the
 * throwing checkStored into a value, so accepted and rejected records can share one table. Stored
 * records and records about to be saved are tested apart, because they report similar damage with
 * different errors. The remaining tests cover approved requests, copying, debug printing and the
 * kinds of pending operation.
 */
#include "cloud/vault/control/ControlTestKit.h"

#include "cloud/CloudAccountRecords.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultLocalKeys.h"

#include <QDebug>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tw::test::control {
namespace {

TarnwickAccountSession session()
{
    // The service's account ID in capitals: the scope holds it lower-case.
    return {QUrl(QStringLiteral("https://id.example/realms/tarnwick")), QStringLiteral("user-1"),
            QStringLiteral("11111111-2222-4333-8444-555555555555").toUpper(), QStringLiteral("device-a")};
}

// Keys holding roots of epochs 1..`count` (fill = epoch), pinned to the
// highest, at version 9.
VaultLocalKeys keysWithRoots(std::uint64_t count)
{
    // The scope and device ID have to agree with session(), because checkStored compares issuer,
    // subject, account and device. A mismatch here would fail the rows that expect acceptance.
    VaultLocalKeys keys = VaultLocalKeys::fresh(fixedScope(), QStringLiteral("device-a"));
    for (std::uint64_t epoch = 1; epoch <= count; ++epoch)
        keys.roots.push_back(fixedRoot(epoch, char(epoch)));
    // With no roots there is no last element for back(), so the epoch and anchor stay as fresh()
    // left them, which the first table row expects to be accepted. For a count of 3 the roots are
    // 1, 2 and 3, the highest epoch is 3 and the anchor comes from root 3.
    if (count) {
        keys.highestEpoch = count;
        keys.pinnedAnchor = anchorOf(keys.roots.back());
    }
    keys.highestVersion = 9;
    return keys;
}

// Gives nullopt when the record is accepted and the error's case when it is refused. An exception
// of another type is not caught, so it fails the test instead of passing for a rejection.
std::optional<VaultKeyError::Case> storedOutcome(const VaultLocalKeys& keys,
                                                 const TarnwickAccountSession& against = session())
{
    try {
        keys.checkStored(against);
        return std::nullopt;
    } catch (const VaultKeyError& error) {
        return error.value();
    }
}

TEST(VaultLocalKeys, StoredRecordChecks)
{
    using Change = std::function<void(VaultLocalKeys&, TarnwickAccountSession&)>;
    // Each row starts from keysWithRoots(roots) and a matching session, then applies its change.
    // The "one epoch twice" row inserts its copy of root 2 at the front, so the last root still
    // derives the pinned anchor and the repeated epoch is what gets refused.
    const struct {
        const char* name;
        std::uint64_t roots;
        Change change;
        bool accepted;
    } cases[] = {
        {"fresh keys: no roots, no anchor", 0, [](VaultLocalKeys&, TarnwickAccountSession&) {}, true},
        {"no roots but an anchor", 0,
         [](VaultLocalKeys& k, TarnwickAccountSession&) { k.pinnedAnchor = filled('\x01', 32); }, false},
        {"one root, no anchor", 1, [](VaultLocalKeys& k, TarnwickAccountSession&) { k.pinnedAnchor.reset(); }, false},
        {"one root and its anchor", 1, [](VaultLocalKeys&, TarnwickAccountSession&) {}, true},
        {"anchor of 32 bytes that the root does not derive", 2,
         [](VaultLocalKeys& k, TarnwickAccountSession&) { k.pinnedAnchor = anchorOf(k.roots.front()); }, false},
        {"anchor of 31 bytes", 1, [](VaultLocalKeys& k, TarnwickAccountSession&) { k.pinnedAnchor->chop(1); }, false},
        {"highest epoch names no held root", 2,
         [](VaultLocalKeys& k, TarnwickAccountSession&) { k.highestEpoch = 3; }, false},
        {"64 roots", 64, [](VaultLocalKeys&, TarnwickAccountSession&) {}, true},
        {"65 roots", 65, [](VaultLocalKeys&, TarnwickAccountSession&) {}, false},
        {"one epoch twice", 2,
         [](VaultLocalKeys& k, TarnwickAccountSession&) { k.roots.insert(k.roots.begin(), fixedRoot(2, '\x02')); },
         false},
        {"1024 used requests", 1,
         [](VaultLocalKeys& k, TarnwickAccountSession&) {
             for (int i = 0; i < 1024; ++i)
                 k.usedRequests.emplace(QString::number(i), 1);
         },
         true},
        {"1025 used requests", 1,
         [](VaultLocalKeys& k, TarnwickAccountSession&) {
             for (int i = 0; i < 1025; ++i)
                 k.usedRequests.emplace(QString::number(i), 1);
         },
         false},
        {"highest version 2^63-1", 1,
         [](VaultLocalKeys& k, TarnwickAccountSession&) { k.highestVersion = twoTo63 - 1; }, true},
        {"highest version 2^63", 1, [](VaultLocalKeys& k, TarnwickAccountSession&) { k.highestVersion = twoTo63; },
         false},
        {"highest epoch 2^63-1", 0,
         [](VaultLocalKeys& k, TarnwickAccountSession&) {
             // The row starts with no roots, so this one is the whole list. Epoch and anchor are
             // both set to match it, which leaves the size of the number as the thing under test.
             k.roots.push_back(fixedRoot(twoTo63 - 1, '\x07'));
             k.highestEpoch = twoTo63 - 1;
             k.pinnedAnchor = anchorOf(k.roots.back());
         },
         true},
        {"highest epoch 2^63", 0,
         [](VaultLocalKeys& k, TarnwickAccountSession&) {
             k.roots.push_back(fixedRoot(twoTo63 - 1, '\x07'));
             k.highestEpoch = twoTo63;
             k.pinnedAnchor = anchorOf(k.roots.back());
         },
         false},
        {"another vault of the same account", 1,
         [](VaultLocalKeys& k, TarnwickAccountSession&) {
             // Replaces the whole record, keeping only the device ID: no roots, no anchor, both
             // counters at 0. It is accepted because the session names an account and not a vault,
             // so a different vault ID is no mismatch.
             k = VaultLocalKeys(otherVaultScope(), k.deviceID, VaultDeviceWrappingKey::generate(), {}, std::nullopt,
                                0, 0, std::nullopt, {});
         },
         true},
        {"another subject", 1,
         [](VaultLocalKeys&, TarnwickAccountSession& s) { s.subject = QStringLiteral("user-2"); }, false},
        {"another issuer", 1,
         [](VaultLocalKeys&, TarnwickAccountSession& s) { s.issuer = QUrl(QStringLiteral("https://id.example/x")); },
         false},
        {"another account", 1,
         [](VaultLocalKeys&, TarnwickAccountSession& s) {
             s.accountID = QStringLiteral("21111111-2222-4333-8444-555555555555");
         },
         false},
        {"another device", 1,
         [](VaultLocalKeys&, TarnwickAccountSession& s) { s.deviceID = QStringLiteral("device-b"); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        VaultLocalKeys keys = keysWithRoots(entry.roots);
        TarnwickAccountSession against = session();
        entry.change(keys, against);
        const auto result = storedOutcome(keys, against);
        EXPECT_EQ(!result.has_value(), entry.accepted);
        // Whatever was wrong with the record, the caller sees the same case, checkpointRejected.
        if (result) {
            EXPECT_EQ(*result, VaultKeyError::Case::checkpointRejected);
        }
    }
}

TEST(VaultLocalKeys, SavesKeepAtMost64RootsOfDistinctEpochs)
{
    // checkRoots reports storageUnavailable where checkStored reports checkpointRejected for the
    // same limits. The 65th root breaks the count; the other record holds epochs 1, 2, 3, 1, and
    // its second root 1 has different bytes, so repeats are found by epoch and not by content.
    EXPECT_NO_THROW(keysWithRoots(64).checkRoots());
    VaultLocalKeys full = keysWithRoots(64);
    full.roots.push_back(fixedRoot(65, '\x41'));
    VaultLocalKeys repeated = keysWithRoots(3);
    repeated.roots.push_back(fixedRoot(1, '\x09'));
    for (const VaultLocalKeys* keys : {&full, &repeated}) {
        try {
            keys->checkRoots();
            ADD_FAILURE() << "saved";
        } catch (const VaultKeyError& error) {
            EXPECT_EQ(error.value(), VaultKeyError::Case::storageUnavailable);
        }
    }
}

TEST(VaultLocalKeys, ApprovedRequestsPruneWhatExpiredByNow)
{
    VaultLocalKeys keys = keysWithRoots(1);
    // With now at 1000, the entries expiring at 999 and 1000 are dropped and 1001 stays: a request
    // counts as expired from the very second of its expiry.
    keys.usedRequests = {{QStringLiteral("expired-before"), 999}, {QStringLiteral("expires-now"), 1000},
                         {QStringLiteral("expires-later"), 1001}};
    keys.recordApprovedRequest(QStringLiteral("AAAAAAAA-0000-4000-8000-00000000000A"), 1300, 1000);
    const std::map<QString, std::int64_t> expected{{QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000a"), 1300},
                                                   {QStringLiteral("expires-later"), 1001}};
    EXPECT_EQ(keys.usedRequests, expected);
    EXPECT_TRUE(keys.hasApprovedRequest(QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000A")));

    // The same request again, in any letter case, is refused and changes
    // nothing.
    try {
        // The first approval runs to 1300, so it still stands at 1200. The entry expiring at 1001
        // could be pruned by then, yet the map must stay equal to the expected one: a refused call
        // may not prune either.
        keys.recordApprovedRequest(QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000a"), 1400, 1200);
        ADD_FAILURE() << "approved twice";
    } catch (const VaultKeyError& error) {
        EXPECT_EQ(error.value(), VaultKeyError::Case::invalidMembership);
    }
    EXPECT_EQ(keys.usedRequests, expected);
}

TEST(VaultLocalKeys, DuplicatesAreIndependentAndPrintRedacted)
{
    VaultLocalKeys keys = keysWithRoots(2);
    keys.pending = VaultPendingOperation::rotation(fixedPlan(), VaultRecovery::makeKit(keys.roots[1], fixedScope(), 10));
    keys.usedRequests.emplace(QStringLiteral("r"), 5);

    VaultLocalKeys copy = keys.duplicate();
    EXPECT_EQ(copy.wrappingKey.publicKeyData(), keys.wrappingKey.publicKeyData());
    ASSERT_EQ(copy.roots.size(), 2u);
    EXPECT_EQ(anchorOf(copy.roots[1]), *keys.pinnedAnchor);
    EXPECT_NO_THROW(copy.checkStored(session()));
    // An assertion that stops the test, because the next line dereferences both the pending
    // operation and its recovery kit.
    ASSERT_TRUE(copy.pending && copy.pending->kind() == VaultPendingOperation::Case::rotation);
    EXPECT_EQ(copy.pending->recoveryKit()->secret().code(), keys.pending->recoveryKit()->secret().code());

    // Changes to the copy must not reach the original, which still has to show two roots, version
    // 9 and one used request.
    copy.roots.pop_back();
    copy.highestVersion = 10;
    copy.usedRequests.clear();
    EXPECT_EQ(keys.roots.size(), 2u);
    EXPECT_EQ(keys.highestVersion, 9u);
    EXPECT_EQ(keys.usedRequests.size(), 1u);

    QString plain;
    // The temporary QDebug writes into the string and is gone at the end of the statement, so the
    // text can be compared below. In its default mode it may add a space after the value, hence
    // trimmed(); with nospace() the text must match exactly.
    QDebug(&plain) << keys;
    QString spaced;
    QDebug(&spaced).nospace() << keys;
    EXPECT_EQ(plain.trimmed(), QStringLiteral("VaultLocalKeys(<redacted>)"));
    EXPECT_EQ(spaced, QStringLiteral("VaultLocalKeys(<redacted>)"));
}

TEST(VaultPendingOperation, CasesInOrderAndTheirViews)
{
    const VaultRootKey root = fixedRoot(1, '\x07');
    const VaultApproval approval = signedPackage(fixedMembers()[0], root, fixedExpiry);
    // Every call makes a new kit, so each operation below owns the one it is given.
    const auto kit = [&] { return VaultRecovery::makeKit(root, fixedScope(), 1); };

    const VaultPendingOperation creation =
        VaultPendingOperation::creation({0, kit().package(), approval}, kit());
    const VaultPendingOperation unlock = VaultPendingOperation::unlock(approval.request);
    const VaultPendingOperation recovery = VaultPendingOperation::recovery({7, approval, filled('\x01', 64)});
    const VaultPendingOperation rotation = VaultPendingOperation::rotation(fixedPlan(), kit());

    // Fixes the number of each kind to its position in the variant, 0 to 3, and says which view is
    // non-null. Creation and rotation carry a recovery kit, unlock carries a request, and recovery
    // carries neither. Reordering the variant or the enum would break this.
    const struct {
        const VaultPendingOperation* operation;
        int index;
        bool kit;
        bool request;
    } cases[] = {{&creation, 0, true, false}, {&unlock, 1, false, true}, {&recovery, 2, false, false},
                 {&rotation, 3, true, false}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.index);
        EXPECT_EQ(static_cast<int>(entry.operation->kind()), entry.index);
        EXPECT_EQ(entry.operation->value().index(), static_cast<std::size_t>(entry.index));
        EXPECT_EQ(entry.operation->recoveryKit() != nullptr, entry.kit);
        EXPECT_EQ(entry.operation->unlockRequest() != nullptr, entry.request);
    }
    EXPECT_EQ(*unlock.unlockRequest(), approval.request);
}

} // namespace
} // namespace tw::test::control
