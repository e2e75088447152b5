// The merge preview: record paths, comparison digests (against Python's
// hashlib and json with sorted keys and unescaped slashes), the
// dispositions, the identity and conversation bounds, and that the bound is
// checked before any record is encoded.
#include "cloud/vault/VaultErrors.h"
#include "foundation/Sha256Hash.h"
#include "sync/preview/AICloudMergePreview.h"
#include "sync/preview/PreviewTestKit.h"
#include "sync/records/AICloudExportError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tw::test {
namespace {

using Disposition = AICloudMergeDisposition;

// Takes makers instead of payloads because a braced list can only be copied from, while a freshly
// made payload can be moved into the vector. Order is kept, and the disposition test relies on
// that when it compares entries.
std::vector<VaultPayload> list(std::vector<std::function<VaultPayload()>> makers)
{
    std::vector<VaultPayload> out;
    for (const auto& make : makers)
        out.push_back(make());
    return out;
}

// Turns the outcome into text, so a table row can hold the expected result and a mismatch prints
// readable names. Exceptions of other types pass through and fail the test.
std::string failureOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const AICloudExportError& error) {
        switch (error.value()) {
        case AICloudExportError::Case::invalidProjection: return "invalidProjection";
        case AICloudExportError::Case::duplicateIdentity: return "duplicateIdentity";
        case AICloudExportError::Case::tooManyConversations: return "tooManyConversations";
        case AICloudExportError::Case::credentialBindingMismatch: return "credentialBindingMismatch";
        }
    } catch (const VaultError& error) {
        return std::string("VaultError.") + error.caseName();
    }
    return "ok";
}

// Equal arguments give equal content, which is how a test puts the same record on both sides; a
// different title changes the content but not the path.
VaultPayload conversation(int n, const std::string& title = "db-02 disk")
{
    return VaultPayload(conversationRecord(objectID(n), title));
}

TEST(MergePreviewDigests, MatchPythonsHashOfTheSortedJSONAndTheSecret)
{
    // Expected values: python3 -c 'import hashlib,json,base64; ...' with
    // json.dumps(..., sort_keys=True, separators=(",", ":")), which leaves
    // "/" unescaped; for the credential its bytes directly followed by the
    // secret "hunter2".
    const VaultPayload credential(credentialRecord(objectID(1).toUpper(), objectID(2), "hunter2"));
    // Fixed digests catch a change in key order, escaping or the place of the secret, which a
    // comparison of two digests from the same code would miss.
    EXPECT_EQ(sha256Hex(AICloudImporter::comparisonDigest(credential)),
              QStringLiteral("7a803abfba5bf67ff0bcfd51d033fcca61a7f0c44a4bbe418f65100a4d5682d0"));
    const VaultPayload receipt(taskReceiptRecord(objectID(3), "rotated /var/log on web-01"));
    EXPECT_EQ(sha256Hex(AICloudImporter::comparisonDigest(receipt)),
              QStringLiteral("930dbdab5b61e33baba87d73bb1e18417737999ab876bdbee31c10322379d20a"));
    // The credential was built with an upper-case identifier, yet its path is expected to equal
    // the one from objectID(1) unchanged: paths ignore the case of the id.
    EXPECT_EQ(AICloudImporter::recordPath(credential), QStringLiteral("credential/") + objectID(1));
    EXPECT_EQ(AICloudImporter::recordPath(receipt), QStringLiteral("taskReceipt/") + objectID(3));
}

// A path missing from the existing side gives new_; a path found there gives identical or
// conflict, depending on whether the digests match.
TEST(MergePreview, DispositionsFollowPathAndDigest)
{
    const auto incoming = list({
        [] { return conversation(1); },                                                      // same content
        [] { return conversation(2, "changed title"); },                                     // other content
        [] { return VaultPayload(connectionRecord(objectID(3), "web-01")); },                // account lacks it
        [] { return VaultPayload(credentialRecord(objectID(4), objectID(3), "secret-a")); }, // other secret
        [] { return VaultPayload(modelProfileRecord(objectID(5).toUpper(), "main")); },      // case of the id
    });
    const auto existing = list({
        [] { return conversation(1); },
        [] { return conversation(2); },
        [] { return VaultPayload(credentialRecord(objectID(4), objectID(3), "secret-b")); },
        [] { return VaultPayload(modelProfileRecord(objectID(5), "main")); },
        [] { return VaultPayload(taskReceiptRecord(objectID(9), "never named")); },
    });
    const AICloudMergePreview preview = AICloudImporter::mergePreview(incoming, existing);
    // Entries follow the order of the incoming records. The existing receipt 9 has no entry,
    // because records found only in the account are not reported.
    const std::vector<AICloudMergeEntry> expected{
        {VaultObjectKind::conversation, objectID(1), Disposition::identical},
        {VaultObjectKind::conversation, objectID(2), Disposition::conflict},
        {VaultObjectKind::connection, objectID(3), Disposition::new_},
        {VaultObjectKind::credential, objectID(4), Disposition::conflict},
        // Same path, but the identifier text is part of the record.
        {VaultObjectKind::modelProfile, objectID(5), Disposition::conflict},
    };
    EXPECT_EQ(preview.entries, expected);
    // Counts entries whatever their disposition: the two conversations are one identical and one
    // conflict.
    EXPECT_EQ(preview.countsByKind(), (std::map<VaultObjectKind, int>{{VaultObjectKind::conversation, 2},
                                                                       {VaultObjectKind::connection, 1},
                                                                       {VaultObjectKind::credential, 1},
                                                                       {VaultObjectKind::modelProfile, 1}}));

    const AICloudMergePreview alone = AICloudImporter::mergePreview(incoming, {});
    for (const AICloudMergeEntry& entry : alone.entries)
        EXPECT_EQ(entry.disposition, Disposition::new_);
    // With nothing incoming the map is empty, so kinds without entries are left out and not listed
    // with zero.
    EXPECT_TRUE(AICloudImporter::mergePreview({}, existing).countsByKind().empty());
}

// The first row passes because the kind is part of the path, so one identifier under two kinds
// makes two paths. The second fails because its ids differ only in case and fold to one path. The
// third shows that existing records are checked even when no incoming record names them.
TEST(MergePreview, RefusesWhatCannotMove)
{
    const struct {
        const char* name;
        std::function<std::vector<VaultPayload>()> incoming;
        std::function<std::vector<VaultPayload>()> existing;
        std::string failure;
    } cases[] = {
        {"two kinds, one identifier",
         [] { return list({[] { return conversation(1); },
                           [] { return VaultPayload(connectionRecord(objectID(1), "web-01")); }}); },
         [] { return std::vector<VaultPayload>{}; }, "ok"},
        {"one kind, identifiers equal but for case",
         [] { return list({[] { return conversation(1); },
                           [] { return VaultPayload(conversationRecord(objectID(1).toUpper(), "x")); }}); },
         [] { return std::vector<VaultPayload>{}; }, "duplicateIdentity"},
        {"an identifier that is no UUID, on the existing side only",
         [] { return list({[] { return conversation(1); }}); },
         [] { return list({[] { return VaultPayload(taskReceiptRecord(QStringLiteral("receipt-1"), "x")); }}); },
         "invalidProjection"},
        {"a record above its kind's limit",
         [] {
             // The text alone is 262,145 bytes, one more than 256 KiB, before the other fields are
             // counted. The refusal arrives as a VaultError, which is why failureOf has a second
             // handler.
             return list({[] {
                 return VaultPayload(taskReceiptRecord(objectID(1), std::string(262'145, 'x')));
             }});
         },
         [] { return std::vector<VaultPayload>{}; }, "VaultError.oversized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are built outside failureOf, so an exception from a builder cannot pass for a
        // refusal by mergePreview.
        const std::vector<VaultPayload> incoming = c.incoming();
        const std::vector<VaultPayload> existing = c.existing();
        EXPECT_EQ(failureOf([&] { AICloudImporter::mergePreview(incoming, existing); }), c.failure);
    }
}

TEST(MergePreview, AThousandConversationsTogetherPassAndOneMoreFailsBeforeAnyDigest)
{
    // 600 incoming and 600 existing of which 200 are the same: 1,000 paths.
    std::vector<AICloudImporter::MergeRecord> incoming;
    std::vector<AICloudImporter::MergeRecord> existing;
    // Shared by all records through a reference, copies included, so it counts digest calls on
    // both sides.
    int digests = 0;
    const auto record = [&digests](int n) {
        // The digest is a callback, so a record costs no hashing until it is compared. n is
        // captured by value because the callback outlives the call that made it. Hashing only n
        // makes records with the same number identical on both sides.
        return AICloudImporter::MergeRecord{VaultObjectKind::conversation, objectID(n), [&digests, n] {
                                                ++digests;
                                                return Sha256Hash::hash(QByteArray::number(n));
                                            }};
    };
    for (int n = 1; n <= 600; ++n)
        incoming.push_back(record(n));
    // Overlaps the incoming range in 401 to 600, so the bound has to count distinct paths: the
    // plain sum would be 1,200.
    for (int n = 401; n <= 1000; ++n)
        existing.push_back(record(n));
    const AICloudMergePreview preview = AICloudImporter::mergePreview(incoming, existing);
    EXPECT_EQ(preview.count(Disposition::identical), 200);
    EXPECT_EQ(preview.count(Disposition::new_), 400);
    // 600 incoming plus the 200 existing records they name. The existing records 601 to 1000 are
    // never hashed.
    EXPECT_EQ(digests, 800) << "every incoming record once, each existing one it names once";

    // Number 1001 is in neither range, so adding it to either side makes 1,001 distinct paths.
    // Trying both sides shows that the bound covers the union and not just what comes in.
    for (const bool onIncoming : {true, false}) {
        // The copied records still count into the same variable, so it must be cleared before each
        // round.
        digests = 0;
        std::vector<AICloudImporter::MergeRecord> in = incoming;
        std::vector<AICloudImporter::MergeRecord> out = existing;
        (onIncoming ? in : out).push_back(record(1001));
        EXPECT_EQ(failureOf([&] { AICloudImporter::mergePreview(in, out); }), "tooManyConversations");
        // Zero calls show that the refusal comes before any hashing, not partway through it.
        EXPECT_EQ(digests, 0);
    }
}

} // namespace
} // namespace tw::test
