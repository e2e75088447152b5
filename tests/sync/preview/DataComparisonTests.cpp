// The data preview's rules: what a snapshot and a page must satisfy, the
// guest index (credentials refused, the merge preview's bounds, 1,001
// conversations refused before any record is encoded), one page's delta
// against it, and the catalogue counts.
#include "cloud/vault/VaultErrors.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"
#include "sync/preview/AICloudMergePreview.h"
#include "sync/preview/PreviewTestKit.h"
#include "sync/records/AICloudExportError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tw::test {
namespace {

using Coordinator = DesktopCloudDataCoordinator;
using Kind = VaultObjectKind;

// Runs the callable and turns what it throws into a short name, so one table column can hold
// success and failures of several exception types. A run that throws nothing gives "ok". An
// exception of a type not listed here passes through and fails the test in GoogleTest.
std::string failureOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const DesktopCloudPreviewError& error) {
        return error.what();
    } catch (const AICloudExportError& error) {
        // Only the conversation limit gets a name of its own; any other export error shows up as
        // "AICloudExportError", so it can't be mistaken for that limit.
        return error.value() == AICloudExportError::Case::tooManyConversations ? "tooManyConversations"
                                                                               : "AICloudExportError";
    } catch (const VaultError& error) {
        // The prefix keeps two failures apart that share a word: "oversized" comes from the
        // preview's own rules, "VaultError.oversized" from a vault record.
        return std::string("VaultError.") + error.caseName();
    } catch (const CancellationError&) {
        return "cancelled";
    }
    return "ok";
}

// Builds a snapshot that differs from a valid one only by what the caller passes in. The default
// of 2 metadata bytes is accepted by validateSnapshot, while the table below shows 1 byte refused,
// so tests about entries don't trip over the metadata bound.
DesktopCloudBusinessSnapshot snapshotOf(std::vector<CloudReplicaEntry> entries, std::int64_t metadata = 2)
{
    DesktopCloudBusinessSnapshot snapshot;
    snapshot.id = makeUuid();
    snapshot.entries = std::move(entries);
    snapshot.metadataBytes = metadata;
    // validateSnapshot is also given a budget and compares the two. The snapshot records the
    // coordinator's full limit here, so a case that passes 1024 as the budget fails on the
    // mismatch alone.
    snapshot.maximumTotalBytes = Coordinator::maximumTotalBytes;
    return snapshot;
}

// Live conversation entries numbered first to first + count - 1, in rising order.
// conversations(1001) gives 1 to 1001 without repeats, so a refusal comes from the count and not
// from a duplicate path.
std::vector<CloudReplicaEntry> conversations(int count, int first = 1)
{
    std::vector<CloudReplicaEntry> entries;
    for (int n = first; n < first + count; ++n)
        entries.push_back(liveEntry(Kind::conversation, objectID(n)));
    return entries;
}

TEST(DataPreviewSnapshot, BoundsAndOrder)
{
    const auto entry = [](Kind kind, int n) { return liveEntry(kind, objectID(n)); };
    // Size limits fail as "oversized", faults of order, identity or kind as "invalid". The cases
    // sit on both sides of a bound where they can: 1048576 bytes (1024 * 1024) of metadata pass
    // and 1048577 don't, 1,000 conversations pass and 1,001 don't.
    const struct {
        const char* name;
        DesktopCloudBusinessSnapshot snapshot;
        std::int64_t budget;
        std::string failure;
    } cases[] = {
        {"no objects", snapshotOf({}), Coordinator::maximumTotalBytes, "ok"},
        {"metadata 1 byte", snapshotOf({}, 1), Coordinator::maximumTotalBytes, "oversized"},
        {"metadata 1 MiB + 1", snapshotOf({}, 1048577), Coordinator::maximumTotalBytes, "oversized"},
        {"metadata 1 MiB", snapshotOf({}, 1048576), Coordinator::maximumTotalBytes, "ok"},
        {"a budget other than the snapshot's", snapshotOf({}), 1024, "oversized"},
        {"1,000 conversations", snapshotOf(conversations(1000)), Coordinator::maximumTotalBytes, "ok"},
        {"1,001 conversations", snapshotOf(conversations(1001)), Coordinator::maximumTotalBytes, "oversized"},
        {"2,049 entries", snapshotOf([] {
             // Task receipts rather than conversations, so that the limit on conversations can't
             // be what refuses this list; the number of entries is.
             std::vector<CloudReplicaEntry> entries;
             for (int n = 1; n <= 2049; ++n)
                 entries.push_back(liveEntry(Kind::taskReceipt, objectID(n)));
             return entries;
         }()),
         Coordinator::maximumTotalBytes, "oversized"},
        {"connection after conversation", snapshotOf({entry(Kind::conversation, 1), entry(Kind::connection, 2)}),
         Coordinator::maximumTotalBytes, "invalid"},
        {"kinds in name order", snapshotOf({entry(Kind::connection, 2), entry(Kind::conversation, 1)}),
         Coordinator::maximumTotalBytes, "ok"},
        {"one path twice", snapshotOf({entry(Kind::conversation, 1), entry(Kind::conversation, 1)}),
         Coordinator::maximumTotalBytes, "invalid"},
        {"a credential", snapshotOf({entry(Kind::credential, 1)}), Coordinator::maximumTotalBytes, "invalid"},
        {"an identifier that is no UUID", snapshotOf({liveEntry(Kind::conversation, QStringLiteral("c-1"))}),
         Coordinator::maximumTotalBytes, "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Snapshot and budget are checked together in one call, and a fresh call is made per case,
        // so no case depends on an earlier one.
        EXPECT_EQ(failureOf([&] { Coordinator::validateSnapshot(c.snapshot, c.budget); }), c.failure);
    }
}

TEST(DataPreviewPage, FormAndContent)
{
    // One entry for each situation a page has to cover: a live connection, a live conversation and
    // a deleted conversation. The connection comes first because a snapshot's kinds must be in
    // name order.
    const DesktopCloudBusinessSnapshot snapshot = snapshotOf(
        {liveEntry(Kind::connection, objectID(1)), liveEntry(Kind::conversation, objectID(2)),
         [] {
             CloudReplicaEntry deleted = liveEntry(Kind::conversation, objectID(3));
             deleted.isDeleted = true;
             return deleted;
         }()});
    // Builds a page that passes validation and then applies one change, so each failing case
    // breaks it in a single respect. An empty function, as in the first case, leaves the page as
    // built.
    const auto page = [&](std::function<void(DesktopCloudBusinessPage&)> change) {
        DesktopCloudBusinessPage out;
        out.snapshotID = snapshot.id;
        out.startIndex = 0;
        // The end index is exclusive: start 0 plus three records gives 3. That is also the number
        // of entries in the snapshot, which is why hasMore has to be false.
        out.endIndex = 3;
        // Records pair the snapshot's own entries, in order, with their content. The
        // conversation's payload carries its identifier in upper case, which must still match the
        // entry; the deleted entry has no payload.
        out.records = {
            {snapshot.entries[0], DesktopCloudBusinessPayload(connectionRecord(objectID(1), "web-01"))},
            {snapshot.entries[1], DesktopCloudBusinessPayload(conversationRecord(objectID(2).toUpper(), "disk"))},
            {snapshot.entries[2], std::nullopt},
        };
        // With nothing read before this page, the cumulative count equals the page's own bytes: 0
        // + 900 = 900. Changing one of the two without the other breaks that sum.
        out.encodedBytes = 900;
        out.cumulativeBytes = 900;
        out.hasMore = false;
        if (change)
            change(out);
        return out;
    };
    using P = DesktopCloudBusinessPage;
    // Two kinds of failure are told apart. "invalid" means that the page contradicts itself or its
    // position in the snapshot; "changed" means that its form holds but its content no longer
    // matches the catalogue, as with another revision, kind or identifier.
    const struct {
        const char* name;
        std::function<void(P&)> change;
        std::string failure;
    } cases[] = {
        {"as read (payload id differs only in case)", nullptr, "ok"},
        {"another snapshot", [](P& p) { p.snapshotID = makeUuid(); }, "invalid"},
        {"claims more at the end", [](P& p) { p.hasMore = true; }, "invalid"},
        {"bytes grow by more than the page's", [](P& p) { p.cumulativeBytes = 901; }, "invalid"},
        {"bytes grow by less than the page's", [](P& p) { p.encodedBytes = 901; }, "invalid"},
        {"more than 16 MiB", [](P& p) { p.encodedBytes = p.cumulativeBytes = 16777217; }, "invalid"},
        {"an empty page before the end",
         [](P& p) {
             // Indexes and byte counts are made to agree with zero records, so what is left to
             // refuse is a page that claims more to come but moves no index forward. A reader that
             // accepted it would ask for the same start again.
             p.records.clear();
             p.endIndex = 0;
             p.encodedBytes = p.cumulativeBytes = 0;
             p.hasMore = true;
         },
         "invalid"},
        {"the end index off the records", [](P& p) { p.endIndex = 2; p.hasMore = true; }, "invalid"},
        {"another entry", [](P& p) { p.records[0].entry.serverRevision = 2; }, "changed"},
        {"a payload of another kind",
         [](P& p) { p.records[0].payload = DesktopCloudBusinessPayload(taskReceiptRecord(objectID(1), "x")); },
         "changed"},
        {"another identifier",
         [](P& p) { p.records[0].payload = DesktopCloudBusinessPayload(connectionRecord(objectID(7), "x")); },
         "changed"},
        {"no payload for a live entry", [](P& p) { p.records[1].payload.reset(); }, "changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Validated as a first page: it starts at index 0 and no bytes were read before it.
        const P tested = page(c.change);
        EXPECT_EQ(failureOf([&] { Coordinator::validatePage(tested, snapshot, 0, 0); }), c.failure);
    }

    // The end of an account without objects.
    const DesktopCloudBusinessSnapshot empty = snapshotOf({});
    // Relies on the page's default values: no records, indexes and byte counts at zero, nothing
    // more to come. An empty page is refused before the end but accepted here, because with no
    // entries index 0 already is the end.
    P last;
    last.snapshotID = empty.id;
    EXPECT_EQ(failureOf([&] { Coordinator::validatePage(last, empty, 0, 0); }), "ok");
}

// Wraps a list in the shared, read-only form that guestIndex takes. The list is moved in, so a
// caller's vector is used up by the call and each check below builds its own.
std::shared_ptr<const std::vector<VaultPayload>> payloads(std::vector<VaultPayload> list)
{
    return std::make_shared<const std::vector<VaultPayload>>(std::move(list));
}

TEST(DataPreviewGuestIndex, RefusesCredentialsAndTooManyConversationsBeforeEncoding)
{
    // The connection beside the credential is an ordinary record; the credential makes the whole
    // list fail. The expected "invalid" is a preview error, not a vault error about the record's
    // content.
    std::vector<VaultPayload> withCredential;
    withCredential.emplace_back(connectionRecord(objectID(1), "web-01"));
    withCredential.emplace_back(credentialRecord(objectID(2), objectID(1), "hunter2"));
    EXPECT_EQ(failureOf([&] { Coordinator::guestIndex(payloads(std::move(withCredential))); }), "invalid");

    // 1,001 conversations, one of them above the conversation limit: the
    // count is refused first, so no record was encoded.
    std::vector<VaultPayload> many;
    for (int n = 1; n <= 1001; ++n)
        many.emplace_back(conversationRecord(objectID(n), "c", n == 1001 ? std::string(17 * 1024 * 1024, 'x') : "x"));
    EXPECT_EQ(failureOf([&] { Coordinator::guestIndex(payloads(std::move(many))); }), "tooManyConversations");

    // The same 17 MiB text in a list of one fails with the vault's error. That gives the previous
    // check its meaning: had the records been encoded before they were counted, this error would
    // have come out there instead.
    std::vector<VaultPayload> oversized;
    oversized.emplace_back(conversationRecord(objectID(1), "c", std::string(17 * 1024 * 1024, 'x')));
    EXPECT_EQ(failureOf([&] { Coordinator::guestIndex(payloads(std::move(oversized))); }), "VaultError.oversized");

    // The stop is requested before the call, and the single record is a plain connection, so
    // cancellation is the one reason left for the index to fail.
    std::stop_source stopped;
    stopped.request_stop();
    std::vector<VaultPayload> one;
    one.emplace_back(connectionRecord(objectID(1), "web-01"));
    EXPECT_EQ(failureOf([&] { Coordinator::guestIndex(payloads(std::move(one)), stopped.get_token()); }),
              "cancelled");
}

TEST(DataPreviewPageDelta, CountsTheAccountAndTheGuestRecordsItNames)
{
    // Three guest records for three outcomes: one equal to the account's, one that meets an
    // account record but differs from it, and one whose path the page doesn't name and which
    // therefore adds to neither result.
    std::vector<VaultPayload> guest;
    guest.emplace_back(conversationRecord(objectID(1), "same"));
    guest.emplace_back(conversationRecord(objectID(2), "guest's title"));
    guest.emplace_back(connectionRecord(objectID(3), "only here"));
    const Coordinator::GuestIndex index = Coordinator::guestIndex(payloads(std::move(guest)));
    ASSERT_EQ(index.size(), 3u);

    DesktopCloudBusinessPage page;
    // The connection is unknown to the guest and only adds to the counts. Conversation 1 matches
    // fully. Conversation 2 has its identifier in upper case in both entry and payload.
    // Conversation 4 has no content.
    page.records = {
        {liveEntry(Kind::connection, objectID(9)), DesktopCloudBusinessPayload(connectionRecord(objectID(9), "acct"))},
        {liveEntry(Kind::conversation, objectID(1)), DesktopCloudBusinessPayload(conversationRecord(objectID(1), "same"))},
        {liveEntry(Kind::conversation, objectID(2).toUpper()),
         DesktopCloudBusinessPayload(conversationRecord(objectID(2).toUpper(), "guest's title"))},
        {liveEntry(Kind::conversation, objectID(4)), std::nullopt},
    };
    const Coordinator::Delta delta = Coordinator::pageDelta(page, index);
    // Conversations 1 and 2 count, while 4 is left out for lack of a payload; the connection
    // counts although the guest has none like it.
    EXPECT_EQ(delta.counts, (std::map<Kind, int>{{Kind::connection, 1}, {Kind::conversation, 2}}));
    // Identifiers are collected in one spelling: the account's upper-case form of 2 is found here
    // as objectID(2). Without that, a conversation held by both sides could count twice towards
    // the conversation limit.
    EXPECT_EQ(delta.conversations, (std::set<QString>{objectID(1), objectID(2)}));
    EXPECT_EQ(delta.identical, 1);
    EXPECT_EQ(delta.conflicts, 1) << "met under one path; the identifier's case is part of the record";
}

TEST(DataPreviewGuestIndex, ManyRecordsGiveEachItsOwnDigestAndTheFirstFailureInListOrder)
{
    // Enough records that the digests are spread over several threads.
    const auto guests = [](int invalidAt, int oversizedAt) {
        std::vector<VaultPayload> list;
        for (int n = 1; n <= 96; ++n) {
            // The title carries the record's number, so no two records have the same content and a
            // digest stored under the wrong path would be noticed.
            VaultConversationPayload record =
                conversationRecord(objectID(n), QStringLiteral("c%1").arg(n).toStdString(),
                                   n == oversizedAt ? std::string(17 * 1024 * 1024, 'x') : std::string(2000, 'a' + n % 26));
            // Not a timestamp the vault accepts, so this record fails as invalidPayload, which can
            // be told from the oversized one.
            if (n == invalidAt)
                record.updatedAt = "yesterday";
            list.emplace_back(std::move(record));
        }
        return payloads(std::move(list));
    };

    const std::shared_ptr<const std::vector<VaultPayload>> valid = guests(0, 0);
    const Coordinator::GuestIndex index = Coordinator::guestIndex(valid);
    ASSERT_EQ(index.size(), valid->size());
    // Each record is looked up by its path and compared with a digest computed here on one thread.
    // The position must be the place in the list, whichever thread finished first.
    for (std::size_t at = 0; at < valid->size(); ++at) {
        const auto found = index.byPath.constFind(AICloudImporter::recordPath((*valid)[at]));
        ASSERT_NE(found, index.byPath.cend());
        EXPECT_EQ(found->position, at);
        EXPECT_EQ(found->digest, AICloudImporter::comparisonDigest((*valid)[at])) << "record " << at;
    }

    // The failure reported must be that of the lower record number, whichever fault it is. With 7
    // invalid and 80 oversized the answer is invalidPayload, and with the numbers swapped it is
    // oversized. In the pair 95 and 96 the two faults are neighbours at the end of the list.
    const struct {
        int invalidAt;
        int oversizedAt;
        const char* failure;
    } cases[] = {
        {7, 80, "VaultError.invalidPayload"},
        {80, 7, "VaultError.oversized"},
        {95, 96, "VaultError.invalidPayload"},
        {96, 2, "VaultError.oversized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { Coordinator::guestIndex(guests(c.invalidAt, c.oversizedAt)); }), c.failure)
            << "invalid at " << c.invalidAt << ", oversized at " << c.oversizedAt;
    }
}

TEST(DataPreviewPageDelta, AnOpenedAccountRecordOfEveryKindMeetsTheSameGuestRecordAsIdentical)
{
    // The account side as the reader hands it out: sealed bytes decoded by
    // the strict decoder. Texts with "/", non-ASCII and escaped characters.
    const std::vector<DesktopCloudBusinessPayload::Record> records = {
        conversationRecord(objectID(1), "/var/log — 日志", "tail -f /var/log/syslog\n\"ok\" \\ done"),
        connectionRecord(objectID(2), "web/01 é"),
        modelProfileRecord(objectID(3), "模型/primary"),
        taskReceiptRecord(objectID(4), "restarted nginx on /srv"),
        VaultPreferencesPayload{objectID(5).toStdString(), "zh-Hans", "dark", 80.5, std::nullopt},
    };
    std::vector<VaultPayload> guest;
    DesktopCloudBusinessPage page;
    for (const DesktopCloudBusinessPayload::Record& record : records) {
        // The visit turns whichever alternative the record holds into a vault payload, so one loop
        // serves all five kinds.
        VaultPayload sealed = std::visit([](const auto& value) { return VaultPayload(value); }, record);
        // The account's copy goes through canonical bytes and back, while the guest keeps the
        // payload it was made from. If encoding or decoding altered a text or a number, the two
        // digests would differ and the pair would count as a conflict.
        const QByteArray bytes = sealed.canonicalJSON();
        std::optional<DesktopCloudBusinessPayload> opened =
            DesktopCloudBusinessPayload::fromVaultPayload(VaultPayload::validating(bytes, sealed.kind()));
        ASSERT_TRUE(opened);
        // Kind and identifier are read from the payload here, before the next line moves it into
        // the guest list.
        page.records.push_back({liveEntry(sealed.kind(), sealed.id()), std::move(*opened)});
        guest.push_back(std::move(sealed));
    }
    // One more guest record per kind under the same paths, with other content.
    std::vector<VaultPayload> changed;
    changed.emplace_back(conversationRecord(objectID(1), "/var/log — 日志", "tail -f /var/log/syslog"));
    changed.emplace_back(connectionRecord(objectID(2), "web/01 e"));
    changed.emplace_back(modelProfileRecord(objectID(3), "模型/secondary"));
    changed.emplace_back(taskReceiptRecord(objectID(4), "restarted nginx on /srv "));
    changed.emplace_back(VaultPreferencesPayload{objectID(5).toStdString(), "zh-Hans", "dark", 80.25, std::nullopt});

    const Coordinator::Delta same = Coordinator::pageDelta(page, Coordinator::guestIndex(payloads(std::move(guest))));
    EXPECT_EQ(same.identical, 5);
    EXPECT_EQ(same.conflicts, 0);
    // The same page is measured against a second index; pageDelta leaves the page as it was, so
    // both results rest on the same account records.
    const Coordinator::Delta other = Coordinator::pageDelta(page, Coordinator::guestIndex(payloads(std::move(changed))));
    EXPECT_EQ(other.identical, 0);
    EXPECT_EQ(other.conflicts, 5);
}

TEST(DataPreviewCatalogue, CountsEveryEntryByKind)
{
    // A deleted connection still counts in the catalogue, which goes by entries alone. pageDelta
    // differs: it leaves out records that have no content.
    CloudReplicaEntry deleted = liveEntry(Kind::connection, objectID(5));
    deleted.isDeleted = true;
    const DesktopCloudBusinessSnapshot snapshot = snapshotOf({deleted, liveEntry(Kind::conversation, objectID(1)),
                                                              liveEntry(Kind::conversation, objectID(2)),
                                                              liveEntry(Kind::conversation, objectID(3))});
    const DesktopCloudPreviewSummary summary = Coordinator::catalogueSummary(snapshot);
    EXPECT_EQ(summary.accountCounts, (std::map<Kind, int>{{Kind::connection, 1}, {Kind::conversation, 3}}));
    // The catalogue reads neither the guest's records nor any content, so the guest counts stay
    // empty and the comparison numbers stay at zero. contentCompared tells such a summary from a
    // comparison that found nothing.
    EXPECT_TRUE(summary.guestCounts.empty());
    EXPECT_FALSE(summary.contentCompared);
    EXPECT_EQ(summary.newCount + summary.identicalCount + summary.conflictCount + summary.issueCount
                  + summary.excludedEvidenceCount,
              0);
}

} // namespace
} // namespace tw::test
