// The business reader over a real replica on its own thread: snapshots and
// pages of sealed objects, the budgets at their edges, the listing limits,
// paging by 256, argument ranges, commits, and the replica changing or the
// owner invalidating at every step of a read.

#include "cloud/data/DataReplicaKit.h"

#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/data/CloudMetadataJSON.h"
#include "cloud/data/DesktopCloudBusinessReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>

namespace tw {
namespace {

using test::BareRow;
using test::dataUUID;
using test::taskOutcome;

// Both limits come from the reader itself, so the edge cases built on them (limit, limit + 1)
// follow a change of the constants; only the MiB figures in the case names would go stale.
constexpr std::int64_t pageLimit = DesktopCloudBusinessReader::maximumPageBytes;
constexpr std::int64_t totalLimit = DesktopCloudBusinessReader::maximumSnapshotBytes;

// The size of the metadata array of `entries` as Qt's own JSON writer
// prints it (no entry of these fixtures holds a "/").
std::int64_t metadataArrayBytes(const std::vector<CloudReplicaEntry>& entries)
{
    QJsonArray array;
    for (const CloudReplicaEntry& entry : entries) {
        // QJsonObject keeps its keys in its own order, which does not matter here: only the length
        // of the array is compared, not its text.
        QJsonObject object{{"kind", test::kindText(entry.kind)},
                           {"id", entry.id},
                           {"localVersion", qint64(entry.localVersion)},
                           {"hasLocalEdit", entry.hasLocalEdit},
                           {"isDeleted", entry.isDeleted}};
        // An entry without a server revision leaves the key out instead of writing null, so it is
        // shorter than an entry whose revision is 0.
        if (entry.serverRevision)
            object.insert("serverRevision", qint64(*entry.serverRevision));
        array.append(object);
    }
    // Compact output has no spaces or line breaks, and the size is in UTF-8 bytes. No entries give
    // "[]", the 2 bytes expected of an empty replica.
    return QJsonDocument(array).toJson(QJsonDocument::Compact).size();
}

// Builds the listing the reader should return for these rows. The local edit flag is fixed to
// false, so it suits rows written by insertBare and not ones saved with saveLocal.
std::vector<CloudReplicaEntry> entriesOf(const std::vector<BareRow>& rows)
{
    std::vector<CloudReplicaEntry> entries;
    for (const BareRow& row : rows)
        entries.push_back(CloudReplicaEntry{row.kind, row.id, row.serverRevision, row.localVersion, false, row.deleted});
    // The expected order is that of the object keys, kind first and then id, so tests may insert
    // rows in any order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return cloudObjectKey(a.kind, a.id) < cloudObjectKey(b.kind, b.id);
    });
    return entries;
}

// Makes `count` rows with consecutive ids from `first`. They are marked deleted because they hold
// no record: a page accepts a deleted entry without a payload but refuses a live one. Callers that
// add rows twice to one replica must pass a `first` beyond the ids already used.
std::vector<BareRow> bareRows(VaultObjectKind kind, int count, int first = 0)
{
    std::vector<BareRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(BareRow{kind, dataUUID(first + i), std::nullopt, 0, true});
    return rows;
}

// The size in which page and snapshot budgets are charged. It is widened to 64 bits so that the
// tests can add and multiply sizes and compare them with the reader's counters.
std::int64_t canonicalBytes(const VaultPayload& payload)
{
    return payload.canonicalJSON().size();
}

// Gives each test a replica, a reader over it and a probe that counts and can hook the owner's
// checks. The helpers come in two forms: snapshot() and page() return the value and let an error
// escape, while the outcome helpers turn the same calls into "ok" or the error's name.
class BusinessReader : public ::testing::Test {
protected:
    BusinessReader() { makeReader(); }

    // Replaces reader and probe together. The new probe counts from 0 again and the new reader
    // holds no snapshot, while the replica keeps its contents; tests that hook the n-th check rely
    // on this.
    void makeReader()
    {
        probe_ = std::make_shared<test::CheckProbe>();
        reader_ = std::make_unique<DesktopCloudBusinessReader>(replica_.actor(), replica_.scope(),
                                                               probe_->closure(probe_));
    }

    DesktopCloudBusinessSnapshot snapshot(std::int64_t total = totalLimit)
    {
        // Blocks the test until the read on the replica's thread has finished, and rethrows its
        // error. Use it where success is expected.
        return tw::waitFor(reader_->makeSnapshot(total));
    }
    DesktopCloudBusinessPage page(const QUuid& id, std::int64_t records = 64, std::int64_t bytes = pageLimit)
    {
        return tw::waitFor(reader_->page(id, records, bytes, replica_.roots()));
    }
    // Runs a page for its outcome only. As a page does not move the position, a test can call this
    // first and then page() with the same arguments to look at the records.
    std::string pageOutcome(const QUuid& id, std::int64_t records = 64, std::int64_t bytes = pageLimit)
    {
        return taskOutcome(reader_->page(id, records, bytes, replica_.roots()));
    }
    std::string commitOutcome(const DesktopCloudBusinessPage& page)
    {
        // A commit is a plain call that returns at once, not a task, so its outcome is taken from
        // a lambda.
        return test::dataOutcomeOf([&] { reader_->commit(page); });
    }
    // Every payload as the server's, in one write.
    void putServer(const std::vector<VaultPayload>& payloads)
    {
        // The pointers refer to the caller's vector, which stays unchanged until the write below
        // has returned.
        std::vector<const VaultPayload*> pointers;
        for (const VaultPayload& payload : payloads)
            pointers.push_back(&payload);
        replica_.putServer(pointers);
    }

    // Members are destroyed in reverse order, so the reader goes before the probe it calls and the
    // replica it reads. Keep the replica first.
    test::DataReplica replica_;
    std::shared_ptr<test::CheckProbe> probe_;
    std::unique_ptr<DesktopCloudBusinessReader> reader_;
};

// The counted size of an entry's metadata is the size of the written one,
// whatever its id holds.
TEST(BusinessReaderMetadata, CountedBytesAreTheWrittenBytes)
{
    const QString uuid = dataUUID(0x42);
    // The entries vary what changes the written length: a revision that is absent, 0 or the
    // largest; a version with a minus sign; ids with escapes, control characters, multi-byte text,
    // a lone surrogate or nothing at all.
    const std::vector<CloudReplicaEntry> entries{
        {VaultObjectKind::conversation, uuid, std::nullopt, 0, false, false},
        {VaultObjectKind::credential, uuid.toUpper(), 0u, 1, true, true},
        {VaultObjectKind::taskReceipt, uuid, std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::int64_t>::min(), false, true},
        {VaultObjectKind::preferences, QStringLiteral("a/b\\c\"d"), 12u, 9, true, false},
        {VaultObjectKind::modelProfile, QString::fromUtf8("\x01\b\t\n\f\r\x1f\x7f"), 1u, -1, false, false},
        {VaultObjectKind::connection, QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91/"), 7u, 3, false, false},
        {VaultObjectKind::connection, QString(QChar(0xd800)), std::nullopt, 0, false, false},
        {VaultObjectKind::connection, QString(), std::nullopt, 0, false, false},
        // Numbers at the powers of ten, on both sides of zero.
        {VaultObjectKind::conversation, uuid, 10u, 10, false, false},
        {VaultObjectKind::conversation, uuid, 99u, 99, false, false},
        {VaultObjectKind::conversation, uuid, 100u, -10, false, false},
        {VaultObjectKind::conversation, uuid, 9999999999999999999u, -9, false, false},
        {VaultObjectKind::conversation, uuid, 10000000000000000000u, std::numeric_limits<std::int64_t>::max(), false,
         false},
    };
    for (const CloudReplicaEntry& entry : entries) {
        SCOPED_TRACE(entry.id.toStdString());
        // Both sides come from cloudmetadata, so ids with a slash can be checked here, unlike in
        // metadataArrayBytes. The digits matter too: version 99 takes 2 bytes and 100 takes 3, but
        // -10 also takes 3 because of its sign.
        EXPECT_EQ(cloudmetadata::entryMetadataBytes(entry), cloudmetadata::entryMetadata(entry).size());
    }

    // Ids are counted eight characters at a time: every ASCII character, and
    // characters beyond it, at every place of the first blocks and the tail.
    std::vector<char16_t> units;
    for (char16_t c = 0; c < 0x80; ++c)
        units.push_back(c);
    // These lie at the edges of the UTF-8 lengths: U+0080 and U+07FF are the first and last
    // characters of two bytes, U+8000 and U+FFFF take three. The lone surrogate is a cast because
    // a character literal cannot name one.
    for (const char16_t c : {u'\u0080', u'\u00ff', u'\u07ff', u'\u8000', u'\uffff', char16_t(0xd800)})
        units.push_back(c);
    // 8 is one full block, 16 is two, and 21 is two blocks with a tail of five characters.
    for (const qsizetype length : {8, 16, 21}) {
        for (qsizetype place = 0; place < length; ++place) {
            for (const char16_t unit : units) {
                // The filler is a plain digit of one byte, so only the characters placed below can
                // make the count differ.
                CloudReplicaEntry entry{VaultObjectKind::conversation, QString(length, u'7'), 3u, 2, false, false};
                entry.id[place] = QChar(unit);
                // A slash just before the tested character puts two special characters side by
                // side. At place 8 the slash ends the first block and the tested character starts
                // the second.
                if (place > 0)
                    entry.id[place - 1] = u'/';
                const qsizetype counted = cloudmetadata::entryMetadataBytes(entry);
                // The loops make 45 places times 134 characters, 6,030 comparisons, so a plain
                // test is used and the first mismatch is reported with its place before the test
                // stops.
                if (counted != cloudmetadata::entryMetadata(entry).size()) {
                    ADD_FAILURE() << "length " << length << ", unit " << int(unit) << " at " << place;
                    return;
                }
            }
        }
    }
}

TEST_F(BusinessReader, AnEmptyReplicaGivesOneEmptyPageThatCommitsWithoutChange)
{
    const auto made = snapshot();
    EXPECT_TRUE(made.entries.empty());
    // The metadata of no entries is still the empty array "[]".
    EXPECT_EQ(made.metadataBytes, 2);
    EXPECT_EQ(made.maximumTotalBytes, totalLimit);
    EXPECT_EQ(made.scope.canonicalParts(), replica_.scope().canonicalParts());

    const auto first = page(made.id);
    EXPECT_EQ(first.snapshotID, made.id);
    EXPECT_EQ(first.startIndex, 0);
    EXPECT_EQ(first.endIndex, 0);
    EXPECT_TRUE(first.records.empty());
    EXPECT_EQ(first.encodedBytes, 0);
    EXPECT_EQ(first.cumulativeBytes, 0);
    EXPECT_FALSE(first.hasMore);
    EXPECT_EQ(commitOutcome(first), "ok");
    // Committing the same page again works only because it covers 0 to 0 and adds 0 bytes, so it
    // still continues the position. A page with records is refused the second time, as
    // CommitsMustContinueThePosition shows.
    EXPECT_EQ(commitOutcome(first), "ok");
    EXPECT_EQ(page(made.id), first);
}

TEST_F(BusinessReader, CredentialsAreLeftOutButCountInTheMetadata)
{
    // One credential has a real sealed payload and two are bare rows, so both sorts are shown to
    // be left out of the entries.
    const VaultPayload secret = test::credentialPayload(dataUUID(1), VaultCredentialType::password, 24);
    replica_.putServer(secret, 4);
    const std::vector<BareRow> rows = bareRows(VaultObjectKind::credential, 2, 2);
    replica_.insertBare(rows);

    const auto made = snapshot();
    EXPECT_TRUE(made.entries.empty());
    std::vector<CloudReplicaEntry> all = entriesOf(rows);
    // The bare rows have ids 2 and 3, so the credential with id 1 sorts before them. Its revision
    // 4 is the one given to putServer and adds its key to the counted bytes.
    all.insert(all.begin(), CloudReplicaEntry{VaultObjectKind::credential, dataUUID(1), 4u, 0, false, false});
    EXPECT_EQ(made.metadataBytes, metadataArrayBytes(all));
    EXPECT_TRUE(page(made.id).records.empty());
}

TEST_F(BusinessReader, PagesDeliverOpenedObjectsInReplicaOrder)
{
    const VaultPayload first = test::receipt(dataUUID(0x10), 300);
    const VaultPayload second = test::receipt(dataUUID(0x11), 40);
    const VaultPayload talk = test::conversationPayload(dataUUID(0x20), 2000);
    const VaultPayload secret = test::credentialPayload(dataUUID(0x30), VaultCredentialType::apiKey, 32);
    // The second receipt is written before the first, so the order of the page can only come from
    // the keys and not from the order of writing.
    replica_.putServer({&second, &first, &secret}, 7);
    replica_.saveLocal(talk);
    replica_.insertBare({BareRow{VaultObjectKind::connection, dataUUID(0x40), 3u, 2, true}});

    const auto made = snapshot();
    ASSERT_EQ(made.entries.size(), 4u);
    // A deleted object stays in the listing with its revision and version. Connection sorts before
    // conversation, and conversation before taskReceipt.
    EXPECT_EQ(made.entries[0], (CloudReplicaEntry{VaultObjectKind::connection, dataUUID(0x40), 3u, 2, false, true}));
    EXPECT_EQ(made.entries[1].kind, VaultObjectKind::conversation);
    // The conversation was saved locally and has not gone to the server, which the entry shows as
    // a local edit.
    EXPECT_TRUE(made.entries[1].hasLocalEdit);
    EXPECT_EQ(made.entries[2].id, dataUUID(0x10));
    EXPECT_EQ(made.entries[3].id, dataUUID(0x11));

    const auto got = page(made.id);
    ASSERT_EQ(got.records.size(), 4u);
    EXPECT_FALSE(got.records[0].payload) << "a deleted connection carries no payload";
    ASSERT_TRUE(got.records[1].payload);
    EXPECT_EQ(got.records[1].payload->kind(), VaultObjectKind::conversation);
    EXPECT_EQ(*got.records[1].payload->get<VaultConversationPayload>(), *talk.get<VaultConversationPayload>());
    ASSERT_TRUE(got.records[2].payload && got.records[3].payload);
    EXPECT_EQ(*got.records[2].payload->get<VaultTaskReceiptPayload>(), *first.get<VaultTaskReceiptPayload>());
    EXPECT_EQ(got.records[3].payload->id(), dataUUID(0x11));
    EXPECT_EQ(got.records[2].payload->byteCount(), canonicalBytes(first));
    // Three payloads are charged. The deleted connection costs nothing, and the credential is not
    // among the records at all.
    const std::int64_t bytes = canonicalBytes(talk) + canonicalBytes(first) + canonicalBytes(second);
    EXPECT_EQ(got.encodedBytes, bytes);
    EXPECT_EQ(got.cumulativeBytes, bytes);
    EXPECT_EQ(got.endIndex, 4);
    EXPECT_FALSE(got.hasMore);
    EXPECT_EQ(commitOutcome(got), "ok");
}

TEST_F(BusinessReader, APayloadDescribesItsKindOnly)
{
    const DesktopCloudBusinessPayload payload(*test::receipt(dataUUID(1), 20).get<VaultTaskReceiptPayload>());
    EXPECT_EQ(payload.description(), QStringLiteral("kind: taskReceipt, body: <redacted>"));
    QString printed;
    // nospace() keeps QDebug's automatic spacing out of the text, which is compared exactly.
    QDebug(&printed).nospace() << payload;
    EXPECT_EQ(printed, QStringLiteral("kind: taskReceipt, body: <redacted>"));
    // The size remains available although the body is hidden: it equals the canonical size of the
    // same receipt built again.
    EXPECT_EQ(payload.byteCount(), canonicalBytes(test::receipt(dataUUID(1), 20)));
    EXPECT_STREQ(DesktopCloudBusinessPayload(*test::conversationPayload(dataUUID(2), 5).get<VaultConversationPayload>())
                     .caseName(),
                 "conversation");
}

TEST_F(BusinessReader, SixtyFourRecordsAPageAndAPageAskedTwiceIsTheSame)
{
    std::vector<VaultPayload> payloads;
    // 65 receipts are one more than the 64 records a page may hold, so the second page has exactly
    // one.
    for (int i = 0; i < 65; ++i)
        payloads.push_back(test::receipt(dataUUID(0x100 + i), 10));
    putServer(payloads);

    const auto made = snapshot();
    const auto first = page(made.id);
    EXPECT_EQ(first.records.size(), 64u);
    EXPECT_TRUE(first.hasMore);
    EXPECT_EQ(page(made.id), first) << "a page does not move the position";
    ASSERT_EQ(commitOutcome(first), "ok");
    const auto second = page(made.id);
    EXPECT_EQ(second.startIndex, 64);
    EXPECT_EQ(second.endIndex, 65);
    EXPECT_FALSE(second.hasMore);
    // The cumulative count runs over all committed pages and includes the page just read, before
    // that page itself is committed.
    EXPECT_EQ(second.cumulativeBytes, first.encodedBytes + second.encodedBytes);
    // All receipts are built with the same size argument and ids of equal length, so 65 times the
    // first one's size is the total.
    EXPECT_EQ(second.cumulativeBytes, canonicalBytes(payloads[0]) * 65);
    // The second page was not committed, so this request starts at 64 again and gets the one
    // record left.
    const auto few = page(made.id, 1);
    EXPECT_EQ(few.records.size(), 1u);
}

// A page asks the replica for about as many objects as its budget holds at
// the size of the records read last; a guess that falls short (large records
// before small ones) reads on until the page is full, and one that goes over
// (small before large) ends the page at the budget all the same.
TEST_F(BusinessReader, APagesRecordsDoNotDependOnTheSizesReadBefore)
{
    // The ids rise from group to group, so the listing holds 3 large receipts at 0 to 2, 70 small
    // ones at 3 to 72 and 4 large ones at 73 to 76.
    std::vector<VaultPayload> payloads;
    for (int i = 0; i < 3; ++i)
        payloads.push_back(test::receipt(dataUUID(0x300 + i), 20000));
    for (int i = 0; i < 70; ++i)
        payloads.push_back(test::receipt(dataUUID(0x400 + i), 10));
    for (int i = 0; i < 4; ++i)
        payloads.push_back(test::receipt(dataUUID(0x500 + i), 20000));
    putServer(payloads);
    const std::int64_t large = canonicalBytes(payloads[0]);
    const std::int64_t small = canonicalBytes(payloads[3]);

    const auto made = snapshot();
    // The budget holds exactly the three large receipts, so the page ends at 3 by bytes, far below
    // 64 records. It also leaves large records as the ones read last.
    const auto bigOnes = page(made.id, 64, 3 * large);
    ASSERT_EQ(bigOnes.records.size(), 3u);
    ASSERT_EQ(commitOutcome(bigOnes), "ok");
    const auto smallOnes = page(made.id, 64, pageLimit);
    EXPECT_EQ(smallOnes.startIndex, 3);
    EXPECT_EQ(smallOnes.endIndex, 67) << "64 small records, though the last ones read were large";
    EXPECT_EQ(smallOnes.encodedBytes, 64 * small);
    ASSERT_EQ(commitOutcome(smallOnes), "ok");
    // Six small records left, then the large ones: a budget of the six and
    // one large record and one byte short of a second.
    const auto mixed = page(made.id, 64, 6 * small + 2 * large - 1);
    EXPECT_EQ(mixed.startIndex, 67);
    // From 67, six small records reach 73 and one large record reaches 74. Three large ones
    // remain, hence hasMore.
    EXPECT_EQ(mixed.endIndex, 74);
    EXPECT_EQ(mixed.encodedBytes, 6 * small + large);
    EXPECT_TRUE(mixed.hasMore);
}

// Three receipts A, B, C of different sizes with a deleted receipt between
// A and B.
class BusinessBudgets : public BusinessReader {
protected:
    // SetUp runs after the members below are built, so the payloads are ready to be written. By id
    // the listing is A, the deleted receipt, B, C, at positions 0 to 3.
    void SetUp() override
    {
        replica_.putServer({&a_, &b_, &c_});
        replica_.insertBare({BareRow{VaultObjectKind::taskReceipt, dataUUID(0x2a), 5u, 1, true}});
    }
    // The three sizes differ, so a wrong record in a page also shows in its byte count.
    const VaultPayload a_ = test::receipt(dataUUID(0x21), 1000);
    const VaultPayload b_ = test::receipt(dataUUID(0x2b), 3000);
    const VaultPayload c_ = test::receipt(dataUUID(0x2c), 200);
    // These must stay below the payloads: members are initialized in the order they are declared,
    // and these read a_, b_ and c_.
    const std::int64_t a = canonicalBytes(a_), b = canonicalBytes(b_), c = canonicalBytes(c_);
};

TEST_F(BusinessBudgets, PageBudgetEdges)
{
    struct Case {
        const char* name;
        std::int64_t maximumBytes;
        std::string outcome;
        std::size_t records;
    };
    // An object that does not fit is an error only when it would be the first of the page; later
    // it just ends the page. With a + b - 1 bytes, A and the deleted receipt are delivered and B
    // waits for the next page.
    const Case cases[] = {
        {"first object one byte too large", a - 1, "BusinessReadError.objectExceedsPageBudget", 0},
        {"first object exactly", a, "ok", 2},
        {"second object one byte short: early end", a + b - 1, "ok", 2},
        {"two objects exactly, the deleted one free", a + b, "ok", 3},
        {"everything", a + b + c, "ok", 4},
    };
    const auto made = snapshot();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pageOutcome(made.id, 64, row.maximumBytes), row.outcome);
        if (row.outcome != "ok")
            continue;
        const auto got = page(made.id, 64, row.maximumBytes);
        EXPECT_EQ(got.startIndex, 0) << "the position never moves without a commit";
        EXPECT_EQ(got.records.size(), row.records);
        EXPECT_EQ(got.hasMore, row.records < 4);
    }
    // The early end comes after the deleted receipt, which has no payload and adds nothing, so the
    // page is charged for A alone.
    const auto two = page(made.id, 64, a + b - 1);
    EXPECT_FALSE(two.records[1].payload);
    EXPECT_EQ(two.encodedBytes, a);
}

TEST_F(BusinessBudgets, SnapshotBudgetEndsPagesAndThenRefusesTheNextObject)
{
    // The page budget is ample here and only the total is too small for A. The error therefore
    // names the snapshot's budget and not the page's.
    EXPECT_EQ(taskOutcome(reader_->page(snapshot(a - 1).id, 64, pageLimit, replica_.roots())),
              "BusinessReadError.snapshotBudgetExceeded");

    // The total covers A and B exactly. The first page takes A alone, so the second starts at 1
    // with a bytes already used and reaches a + b.
    const auto made = snapshot(a + b);
    const auto first = page(made.id, 1);
    ASSERT_EQ(commitOutcome(first), "ok");
    const auto second = page(made.id);
    EXPECT_EQ(second.startIndex, 1);
    ASSERT_EQ(second.records.size(), 2u) << "the deleted receipt and B; C is over the total";
    EXPECT_TRUE(second.hasMore);
    EXPECT_EQ(second.cumulativeBytes, a + b);
    ASSERT_EQ(commitOutcome(second), "ok");
    // C is now the first object of the page and would go over the total, so there is no shorter
    // page to return. hasMore on the page before did not promise that the rest fits.
    EXPECT_EQ(pageOutcome(made.id), "BusinessReadError.snapshotBudgetExceeded");
    EXPECT_EQ(pageOutcome(made.id), "BusinessReadError.snapshotBudgetExceeded") << "the position stays";
}

TEST_F(BusinessBudgets, ALargerPageBudgetAtTheSamePositionSucceeds)
{
    const auto made = snapshot();
    // Commits A and the deleted receipt, which puts B first at position 2.
    ASSERT_EQ(commitOutcome(page(made.id, 2)), "ok");
    EXPECT_EQ(pageOutcome(made.id, 64, b - 1), "BusinessReadError.objectExceedsPageBudget");
    // The refused page left position and snapshot as they were, so the owner can ask again with
    // more room and gets B and C.
    const auto retried = page(made.id, 64, pageLimit);
    EXPECT_EQ(retried.startIndex, 2);
    EXPECT_EQ(retried.records.size(), 2u);
}

TEST_F(BusinessBudgets, CommitsMustContinueThePosition)
{
    const auto made = snapshot();
    const auto first = page(made.id, 1);
    EXPECT_EQ(commitOutcome(first), "ok");
    // The first commit moved the position to 1, and this page still starts at 0.
    EXPECT_EQ(commitOutcome(first), "BusinessReadError.snapshotChanged") << "the same page twice";

    // The position is 1, so the start of this page is right and only its end is wrong: the
    // snapshot has 4 entries.
    auto forged = page(made.id, 1);
    forged.endIndex = 40;
    EXPECT_EQ(commitOutcome(forged), "BusinessReadError.snapshotChanged") << "a range beyond the snapshot";
    // Here the range is right and only the byte total is off by one. That this page and the next
    // can still be read shows that a refused commit does not end the snapshot.
    auto recounted = page(made.id, 1);
    recounted.cumulativeBytes += 1;
    EXPECT_EQ(commitOutcome(recounted), "BusinessReadError.snapshotChanged");

    const auto pending = page(made.id, 1);
    // The page was valid when it was read. Invalidating ends the whole snapshot, so both its
    // commit and any further page are refused.
    reader_->invalidate();
    EXPECT_EQ(commitOutcome(pending), "BusinessReadError.snapshotChanged") << "an invalidation between page and commit";
    EXPECT_EQ(pageOutcome(made.id), "BusinessReadError.snapshotChanged");

    const auto fresh = snapshot();
    // The new snapshot does not revive the old page, and refusing that page leaves the new
    // snapshot's position at 0.
    EXPECT_EQ(commitOutcome(pending), "BusinessReadError.snapshotChanged") << "a page of an earlier snapshot";
    EXPECT_EQ(page(fresh.id).startIndex, 0);
}

TEST_F(BusinessReader, ArgumentsOutsideTheirRangesAreRefusedFirst)
{
    replica_.putServer(test::receipt(dataUUID(1), 10));
    const auto made = snapshot();
    // Every check below fails before the owner's check or a store call.
    const int checksBefore = probe_->calls;
    struct Case {
        const char* name;
        std::function<std::string()> call;
    };
    // The last case pairs a bad record count with an unknown snapshot. It must give invalidRequest
    // and not snapshotChanged, which fixes the order: ranges first, then the snapshot.
    const Case cases[] = {
        {"total 0", [&] { return taskOutcome(reader_->makeSnapshot(0)); }},
        {"total 32 MiB + 1", [&] { return taskOutcome(reader_->makeSnapshot(totalLimit + 1)); }},
        {"records 0", [&] { return pageOutcome(made.id, 0); }},
        {"records 65", [&] { return pageOutcome(made.id, 65); }},
        {"bytes 0", [&] { return pageOutcome(made.id, 64, 0); }},
        {"bytes 16 MiB + 1", [&] { return pageOutcome(made.id, 64, pageLimit + 1); }},
        {"no root keys", [&] { return taskOutcome(reader_->page(made.id, 64, pageLimit, nullptr)); }},
        {"records 0 of an unknown snapshot", [&] { return pageOutcome(QUuid::createUuid(), 0); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), "BusinessReadError.invalidRequest");
    }
    // An unchanged count shows that the refusals came before the owner's check was asked.
    EXPECT_EQ(probe_->calls, checksBefore);
    // The refused calls, two of them for a new snapshot, have not replaced or ended the current
    // one. An error thrown here fails the test.
    reader_->validate(made.id);

    EXPECT_EQ(pageOutcome(made.id, 64, 1), "BusinessReadError.objectExceedsPageBudget") << "1 byte is in range";
    EXPECT_EQ(page(made.id, 1, pageLimit).records.size(), 1u);
    // A snapshot lists entries and reads no payloads, so a total of 1 byte is accepted; the budget
    // takes effect at the first page.
    EXPECT_EQ(taskOutcome(reader_->makeSnapshot(1)), "ok");
}

TEST_F(BusinessReader, ListingLimitsAtTheirEdges)
{
    struct Case {
        const char* name;
        std::vector<std::pair<VaultObjectKind, int>> rows;
        std::string outcome;
    };
    // Three limits are met one at a time: all entries, conversations, and business objects. 1,000
    // + 1,048 is exactly 2,048, and the 9 credentials beside them count only as entries; one more
    // business object makes 2,049 and fails.
    const std::vector<Case> cases = {
        {"8,192 entries", {{VaultObjectKind::credential, 8192}}, "ok"},
        {"8,193 entries", {{VaultObjectKind::credential, 8193}}, "BusinessReadError.limitExceeded"},
        {"1,000 conversations", {{VaultObjectKind::conversation, 1000}}, "ok"},
        {"1,001 conversations", {{VaultObjectKind::conversation, 1001}}, "BusinessReadError.limitExceeded"},
        {"2,048 business objects",
         {{VaultObjectKind::conversation, 1000}, {VaultObjectKind::taskReceipt, 1048}, {VaultObjectKind::credential, 9}},
         "ok"},
        {"2,049 business objects",
         {{VaultObjectKind::conversation, 1000}, {VaultObjectKind::preferences, 1049}},
         "BusinessReadError.limitExceeded"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each case gets its own replica, so rows of one case do not count towards the next.
        test::DataReplica replica;
        int first = 0;
        for (const auto& [kind, count] : row.rows) {
            replica.insertBare(bareRows(kind, count, first));
            // The next kind continues the ids where the last one ended, so no id repeats within a
            // case.
            first += count;
        }
        DesktopCloudBusinessReader reader(replica.actor(), replica.scope(), [] {});
        std::optional<DesktopCloudBusinessSnapshot> made;
        EXPECT_EQ(test::dataOutcomeOf([&] { made = tw::waitFor(reader.makeSnapshot(totalLimit)); }), row.outcome);
        std::size_t business = 0;
        for (const auto& [kind, count] : row.rows)
            business += kind == VaultObjectKind::credential ? 0 : std::size_t(count);
        // `made` stays empty when the listing is refused. Otherwise it must hold every row except
        // the credentials.
        if (made) {
            EXPECT_EQ(made->entries.size(), business);
        }
    }
}

// 8,192 credential entries whose metadata array is `target` bytes: their
// local versions grow by one digit at a time until the array has that size.
std::vector<BareRow> metadataRows(std::int64_t target)
{
    std::vector<BareRow> rows = bareRows(VaultObjectKind::credential, 8192);
    // The bytes still to add. The target must not lie below the size of the plain rows, nor above
    // what 14 more digits on each row can add; the caller checks the result.
    std::int64_t missing = target - metadataArrayBytes(entriesOf(rows));
    for (BareRow& row : rows) {
        // Version 0 has one digit, and 1 followed by n zeros has n + 1, so each row can add n
        // bytes. With 14 missing, the row gets 10^14, which is 15 digits and well inside 64 bits.
        const std::int64_t digits = std::min<std::int64_t>(missing, 14);
        std::int64_t version = 1;
        for (std::int64_t i = 0; i < digits; ++i)
            version *= 10;
        row.localVersion = version;
        missing -= digits;
        // The row that takes the last missing bytes ends the loop, and later rows keep version 0.
        if (missing == 0)
            break;
    }
    return rows;
}

TEST_F(BusinessReader, MetadataOfExactlyOneMebibyteIsAcceptedAndOneByteMoreIsNot)
{
    const std::int64_t mebibyte = 1024 * 1024;
    for (const std::int64_t target : {mebibyte, mebibyte + 1}) {
        SCOPED_TRACE(target);
        const std::vector<BareRow> rows = metadataRows(target);
        // Confirms that the rows really have the target size. Without this, a change in the entry
        // format could move the test away from the edge unnoticed.
        ASSERT_EQ(metadataArrayBytes(entriesOf(rows)), target);
        test::DataReplica replica;
        replica.insertBare(rows);
        DesktopCloudBusinessReader reader(replica.actor(), replica.scope(), [] {});
        std::optional<DesktopCloudBusinessSnapshot> made;
        // Credentials are not business objects and 8,192 entries are allowed, so the metadata size
        // is the only limit this listing can exceed. The total of 1 byte plays no part in listing.
        const std::string outcome = test::dataOutcomeOf([&] { made = tw::waitFor(reader.makeSnapshot(1)); });
        if (target == mebibyte) {
            ASSERT_EQ(outcome, "ok");
            EXPECT_EQ(made->metadataBytes, mebibyte);
        } else {
            EXPECT_EQ(outcome, "BusinessReadError.limitExceeded");
        }
    }
}

TEST_F(BusinessReader, AListingOverTheLimitsMakesNoSnapshotAndKeepsTheCurrentOne)
{
    replica_.insertBare(bareRows(VaultObjectKind::conversation, 1000));
    const auto made = snapshot();
    // Starts at id 5000, beyond the 1,000 rows present, so this is a new conversation and goes
    // over the limit by one.
    replica_.insertBare(bareRows(VaultObjectKind::conversation, 1, 5000));
    EXPECT_EQ(taskOutcome(reader_->makeSnapshot(totalLimit)), "BusinessReadError.limitExceeded");
    // validate() still accepts the snapshot: it does not look at the replica's new contents, and
    // the failed attempt did not replace it.
    EXPECT_NO_THROW(reader_->validate(made.id));
    // The page lists the replica again and meets the limit there, before it can compare the
    // listing with the snapshot; hence limitExceeded and not snapshotChanged.
    EXPECT_EQ(pageOutcome(made.id), "BusinessReadError.limitExceeded");
}

TEST_F(BusinessReader, ListingsAsk256EntriesAtATimeUntilAShortAnswer)
{
    // Checks of one listing: one before the status, one after each store
    // call (status, every entries call, status).
    struct Case {
        int entries;
        int checksPerListing;
    };
    // The checks are 3 plus the number of entries calls. 255 entries end with the first, short
    // answer; 256 fill it, so a second, empty answer is needed; 600 take three calls of 256, 256
    // and 88.
    for (const Case row : {Case{0, 4}, Case{255, 4}, Case{256, 5}, Case{257, 5}, Case{512, 6}, Case{600, 6}}) {
        SCOPED_TRACE(row.entries);
        test::DataReplica replica;
        const std::vector<BareRow> rows = bareRows(VaultObjectKind::taskReceipt, row.entries);
        replica.insertBare(rows);
        auto probe = std::make_shared<test::CheckProbe>();
        DesktopCloudBusinessReader reader(replica.actor(), replica.scope(), probe->closure(probe));
        const auto made = tw::waitFor(reader.makeSnapshot(totalLimit));
        // A snapshot lists the replica twice and accepts only two equal listings, hence the factor
        // 2.
        EXPECT_EQ(probe->calls, 2 * row.checksPerListing);
        EXPECT_EQ(made.entries, entriesOf(rows)) << "every entry once, in order";
    }
}

// The replica is changed behind the reader's back on the n-th check of a
// snapshot: anywhere between the first and the last status read of the two
// listings the snapshot fails; before them, or after the last one, it is
// made and the change shows at the first page.
TEST_F(BusinessReader, AnEditBetweenListingStepsOfASnapshotIsSnapshotChanged)
{
    replica_.insertBare(bareRows(VaultObjectKind::taskReceipt, 300));
    snapshot();
    const int checks = probe_->calls;
    // 300 entries take two entries calls, so each listing has 5 checks. The cases below depend on
    // which check is first and which is last.
    ASSERT_EQ(checks, 10);
    for (int at = 0; at < checks; ++at) {
        SCOPED_TRACE(at);
        // A fresh probe numbers its checks from 0, so `call == at` needs no offset. The replica is
        // not renewed and keeps the edits of earlier rounds.
        makeReader();
        probe_->onCall = [&, at](int call) {
            if (call == at)
                replica_.injectEdit();
        };
        std::optional<DesktopCloudBusinessSnapshot> made;
        const std::string outcome =
            test::dataOutcomeOf([&] { made = tw::waitFor(reader_->makeSnapshot(totalLimit)); });
        // The first check comes before the first status read, so the edit is already part of both
        // listings. The hook stays set during the page, but the count has passed `at` and it does
        // not fire again.
        if (at == 0) {
            EXPECT_EQ(outcome, "ok");
            EXPECT_EQ(pageOutcome(made->id, 8), "ok");
        } else if (at == checks - 1) {
            EXPECT_EQ(outcome, "ok");
            EXPECT_EQ(pageOutcome(made->id, 8), "BusinessReadError.snapshotChanged");
        } else {
            EXPECT_EQ(outcome, "BusinessReadError.snapshotChanged");
        }
    }
}

// The same for a page: every check before the final listing's last status
// read is followed by a listing the change shows in.
TEST_F(BusinessReader, AnEditAtAnyStepOfAPageIsSnapshotChanged)
{
    replica_.insertBare(bareRows(VaultObjectKind::connection, 300));
    const VaultPayload one = test::receipt(dataUUID(0x9000), 100);
    const VaultPayload two = test::receipt(dataUUID(0x9001), 100);
    replica_.putServer({&one, &two});
    auto made = snapshot();
    {
        // Four full pages of 64 move the position to 256.
        const auto skipped = page(made.id, 64);
        ASSERT_EQ(commitOutcome(skipped), "ok");
        ASSERT_EQ(commitOutcome(page(made.id, 64)), "ok");
        ASSERT_EQ(commitOutcome(page(made.id, 64)), "ok");
        ASSERT_EQ(commitOutcome(page(made.id, 64)), "ok");
    }
    // The position is at 256: a page of 44 deleted connections and the two
    // receipts.
    const int before = probe_->calls;
    const auto clean = page(made.id, 64);
    ASSERT_EQ(clean.records.size(), 46u);
    // Counts the checks of the page alone. It is not committed, so no check of a commit is
    // included.
    const int checks = probe_->calls - before;
    for (int at = 0; at < checks; ++at) {
        SCOPED_TRACE(at);
        // The edit of the round before has changed the replica for good, so each round needs a new
        // snapshot and must page its way to 256 again.
        made = snapshot();
        for (int skip = 0; skip < 4; ++skip)
            ASSERT_EQ(commitOutcome(page(made.id, 64)), "ok");
        const int start = probe_->calls;
        // The probe has counted the snapshot and the skipped pages too, so the step is taken
        // relative to the count just before the page.
        probe_->onCall = [&, start, at](int call) {
            if (call == start + at)
                replica_.injectEdit();
        };
        const std::string outcome = pageOutcome(made.id, 64);
        // Clears the hook before the next round makes its snapshot and pages.
        probe_->onCall = nullptr;
        // The last two checks follow the final status read.
        EXPECT_EQ(outcome, at >= checks - 2 ? "ok" : "BusinessReadError.snapshotChanged");
    }
}

// Between pages the replica changes and changes back (another connection
// writes both times): the replica is not as it was read, yet its listing
// is, and the next page reads on; a change left in place is refused.
TEST_F(BusinessReader, AChangeUndoneBetweenPagesIsNoChange)
{
    replica_.insertBare(bareRows(VaultObjectKind::connection, 100));
    const auto made = snapshot();
    ASSERT_EQ(commitOutcome(page(made.id, 64)), "ok");
    replica_.injectEdit();
    // Removes the row that injectEdit added. This undoes the edit exactly because the replica
    // holds no credentials of its own.
    replica_.sql("DELETE FROM replica_objects WHERE kind='credential'");
    // Page and commit run in one lambda, so a refusal by either would show in the outcome.
    const std::string undone = test::dataOutcomeOf([&] {
        const auto next = page(made.id, 64);
        EXPECT_EQ(next.records.size(), 36u);
        reader_->commit(next);
    });
    EXPECT_EQ(undone, "ok");

    const auto again = snapshot();
    replica_.injectEdit();
    EXPECT_EQ(pageOutcome(again.id, 64), "BusinessReadError.snapshotChanged");
}

TEST_F(BusinessReader, AnInvalidationAtAnyStepEndsTheRead)
{
    // 260 connections and a receipt need two entries calls per listing, so there are also steps
    // between the calls to hit.
    replica_.insertBare(bareRows(VaultObjectKind::connection, 260));
    replica_.putServer(test::receipt(dataUUID(0x9000), 100));
    snapshot();
    const int snapshotChecks = probe_->calls;
    for (int at = 0; at < snapshotChecks; ++at) {
        SCOPED_TRACE(at);
        const int start = probe_->calls;
        probe_->onCall = [&, start, at](int call) {
            if (call == start + at)
                reader_->invalidate();
        };
        // Every step fails, the first and the last included. An edit before the first status read
        // or after the last one goes unseen by the snapshot, but an invalidation does not.
        EXPECT_EQ(taskOutcome(reader_->makeSnapshot(totalLimit)), "BusinessReadError.snapshotChanged");
        probe_->onCall = nullptr;
    }

    auto made = snapshot();
    const int before = probe_->calls;
    page(made.id, 3);
    const int pageChecks = probe_->calls - before;
    for (int at = 0; at < pageChecks; ++at) {
        SCOPED_TRACE(at);
        // The invalidation of the round before ended that snapshot, so each round needs a new one.
        made = snapshot();
        // Read after the snapshot is made, so that only the page and its one invalidation lie
        // between this value and the check below.
        const std::int64_t generation = reader_->generation();
        const int start = probe_->calls;
        probe_->onCall = [&, start, at](int call) {
            if (call == start + at)
                reader_->invalidate();
        };
        EXPECT_EQ(pageOutcome(made.id, 3), "BusinessReadError.snapshotChanged");
        probe_->onCall = nullptr;
        // The generation rises by exactly one: the read that ends because of the invalidation does
        // not add another step.
        EXPECT_EQ(reader_->generation(), generation + 1);
    }
}

TEST_F(BusinessReader, ObjectsThatDoNotMatchTheirEntries)
{
    // A live object whose row holds no record has lost its payload.
    replica_.insertBare({BareRow{VaultObjectKind::taskReceipt, dataUUID(0x51), 2u, 0, false}});
    // The listing accepts the row, as it reads no payloads, so the snapshot is made and only the
    // page fails.
    EXPECT_EQ(pageOutcome(snapshot().id), "BusinessReadError.snapshotChanged");

    // A payload whose id differs from its entry's only in letter case.
    test::DataReplica replica;
    // The id needs hexadecimal letters, or upper and lower case would be the same. The entry gets
    // the lower-case form while the payload keeps the upper-case one, and the page must accept the
    // two as the same object.
    replica.saveLocal(test::receipt(dataUUID(0xabc).toUpper(), 30));
    DesktopCloudBusinessReader reader(replica.actor(), replica.scope(), [] {});
    const auto made = tw::waitFor(reader.makeSnapshot(totalLimit));
    ASSERT_EQ(made.entries.size(), 1u);
    EXPECT_EQ(made.entries[0].id, dataUUID(0xabc));
    const auto got = tw::waitFor(reader.page(made.id, 64, pageLimit, replica.roots()));
    ASSERT_EQ(got.records.size(), 1u);
    ASSERT_TRUE(got.records[0].payload);
    EXPECT_EQ(got.records[0].payload->id(), dataUUID(0xabc).toUpper());
}

TEST_F(BusinessReader, APendingLocalDeletionHasNoPayloadAndCostsNothing)
{
    const VaultPayload kept = test::receipt(dataUUID(0x61), 50);
    replica_.putServer(kept);
    replica_.putServer(test::receipt(dataUUID(0x60), 50));
    // The object is known to the server, so deleting it locally leaves an entry marked as a local
    // edit and does not remove it from the listing.
    replica_.deleteLocal(VaultObjectKind::taskReceipt, dataUUID(0x60));

    const auto made = snapshot();
    ASSERT_EQ(made.entries.size(), 2u);
    EXPECT_TRUE(made.entries[0].hasLocalEdit);
    // The budget is exactly the size of the kept receipt, and the deleted one comes first, so any
    // charge for it would push the kept one out of the page.
    const auto got = page(made.id, 64, canonicalBytes(kept));
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_FALSE(got.records[0].payload);
    EXPECT_EQ(got.encodedBytes, canonicalBytes(kept));
}

TEST_F(BusinessReader, TheOwnersCheckFailurePassesThroughEveryStep)
{
    // Snapshot and page are read before the hook is set, so that the calls below have valid
    // arguments and fail by the owner's check alone.
    const auto made = snapshot();
    const auto got = page(made.id);
    probe_->onCall = [](int) { throw CloudError::sessionChanged(); };
    // The owner's own error must come out unchanged from all four calls. Turning it into a
    // snapshotChanged would hide from the caller that the session is the cause.
    EXPECT_EQ(taskOutcome(reader_->makeSnapshot(totalLimit)), "CloudError.sessionChanged");
    EXPECT_EQ(pageOutcome(made.id), "CloudError.sessionChanged");
    EXPECT_EQ(commitOutcome(got), "CloudError.sessionChanged");
    EXPECT_EQ(test::dataOutcomeOf([&] { reader_->validate(made.id); }), "CloudError.sessionChanged");
}

TEST_F(BusinessReader, ANewSnapshotReplacesTheOldOne)
{
    replica_.putServer(test::receipt(dataUUID(1), 10));
    const auto old = snapshot();
    // Moves the old position to the end, so a start at 0 in the new snapshot shows that the
    // position was reset and not carried over.
    ASSERT_EQ(commitOutcome(page(old.id)), "ok");
    const auto fresh = snapshot();
    EXPECT_NE(fresh.id, old.id);
    EXPECT_EQ(test::dataOutcomeOf([&] { reader_->validate(old.id); }), "BusinessReadError.snapshotChanged");
    EXPECT_EQ(pageOutcome(old.id), "BusinessReadError.snapshotChanged");
    EXPECT_EQ(page(fresh.id).startIndex, 0) << "position and bytes start over";
    EXPECT_EQ(page(fresh.id).cumulativeBytes, page(fresh.id).encodedBytes);
}

TEST_F(BusinessReader, DroppingTheReaderDuringAPageEndsThePage)
{
    replica_.insertBare(bareRows(VaultObjectKind::connection, 40));
    const auto made = snapshot();
    // The replica's thread is held until the reader is gone, so that the
    // page still runs then: on a busy machine its steps could all have come
    // back before the page was first awaited, and it would have ended first.
    auto release = std::make_shared<std::promise<void>>();
    // share() gives a future that can be copied, so the lambda holding it can be copied as well.
    // The replica's thread waits in it until the promise is set.
    auto held = replica_.actor()->run([released = release->get_future().share()](auto&) { released.wait(); });
    test::Operations operations;
    auto running = operations.start(reader_->page(made.id, 64, pageLimit, replica_.roots()));
    // The thread is still held here, so a destructor that waited for the page to finish would hang
    // the test.
    reader_.reset();
    // Must come after the reset: from here the page's steps run and find their reader gone.
    release->set_value();
    tw::waitFor(std::move(held));
    ASSERT_TRUE(test::waitUntilDone(running));
    ASSERT_TRUE(running->other);
    // The page ends with the same error as after an invalidation, so a caller needs no separate
    // case for a reader that no longer exists.
    EXPECT_EQ(test::dataOutcomeOf([&] { std::rethrow_exception(running->other); }),
              "BusinessReadError.snapshotChanged");
}

} // namespace
} // namespace tw
