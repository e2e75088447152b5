// The runtime metadata snapshot over a real replica: both lists paged by
// 256, their budgets of 8,192 elements and 1 MiB, the mirror records'
// JSON, a replica that changes during the read and an owner that stops.

#include "cloud/data/DataReplicaKit.h"

#include "cloud/CloudError.h"
#include "cloud/data/DesktopCloudRuntimeMetadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>

namespace tw {
namespace {

using test::BareRow;
using test::dataUUID;
using test::taskOutcome;

// Ids follow the index, so row i is dataUUID(i) and a test can tell which row a page returned. The
// rows have no server revision, which leaves that key out of their JSON, and they start at local
// version 0, a single digit that can be widened to add bytes.
std::vector<BareRow> credentialRows(int count)
{
    std::vector<BareRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(BareRow{VaultObjectKind::credential, dataUUID(i), std::nullopt, 0, true});
    return rows;
}

// The array of the rows' mirror records as Qt's own JSON writer prints it.
std::int64_t arrayBytes(const std::vector<BareRow>& rows)
{
    QJsonArray array;
    for (const BareRow& row : rows) {
        // QJsonObject orders its keys by name, unlike the mirror records. Only the size is used,
        // and key order does not change it.
        QJsonObject object{{"kind", test::kindText(row.kind)},   {"id", row.id},
                           {"localVersion", qint64(row.localVersion)}, {"hasLocalEdit", false},
                           {"isDeleted", row.deleted}};
        // An absent revision drops the key altogether instead of writing null, as the mirror
        // record does. Writing null would make the expected size too large.
        if (row.serverRevision)
            object.insert("serverRevision", qint64(*row.serverRevision));
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact).size();
}

// The array of the mirrors of DataReplica::insertConflicts' rows.
std::int64_t conflictArrayBytes(const std::vector<std::int64_t>& localVersions)
{
    // The 0x0c and 0x0d id bases and the fixed reason and intent have to match the rows that
    // insertConflicts writes, or the computed size no longer describes the list being read.
    QJsonArray array;
    for (std::size_t i = 0; i < localVersions.size(); ++i)
        array.append(QJsonObject{{"kind", "connection"},
                                 {"originalID", dataUUID(0x0c000000 + int(i))},
                                 {"copyID", dataUUID(0x0d000000 + int(i))},
                                 {"localVersion", qint64(localVersions[i])},
                                 {"reason", "concurrentChange"},
                                 {"intent", "preservedValue"}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact).size();
}

class RuntimeMetadata : public ::testing::Test {
protected:
    RuntimeMetadata() : probe_(std::make_shared<test::CheckProbe>()), metadata_(replica_.actor(), probe_->closure(probe_))
    {
    }

    DesktopCloudRuntimeMetadata::Snapshot read() { return tw::waitFor(metadata_.snapshot()); }

    // Members are built in declaration order, and metadata_ takes both the replica's actor and the
    // probe's closure, so it has to stay last.
    test::DataReplica replica_;
    std::shared_ptr<test::CheckProbe> probe_;
    DesktopCloudRuntimeMetadata metadata_;
};

TEST_F(RuntimeMetadata, AnEmptyReplicaReadsEachListOnce)
{
    const auto result = read();
    EXPECT_EQ(result, (DesktopCloudRuntimeMetadata::Snapshot{CloudReplicaStatus{0, 0, 0}, {}, {}}));
    // Before the status, after it, after one entries call, after one
    // conflicts call, after the second status.
    EXPECT_EQ(probe_->calls, 5);
}

// A full page does not show that the list has ended, so another call follows it: n rows take n /
// 256 + 1 calls. Three more checks surround the calls: before the first status, after it and after
// the second. 256 entries and no conflicts give 3 + 2 + 1 = 6; 100 and 513 give 3 + 1 + 3 = 7.
TEST_F(RuntimeMetadata, ListsArePagedBy256)
{
    struct Case {
        int entries;
        int conflicts;
        int checks;
    };
    for (const Case row : {Case{256, 0, 6}, Case{257, 256, 7}, Case{100, 513, 7}}) {
        SCOPED_TRACE(row.entries);
        // Each case has its own replica and probe, so rows do not add up across cases and the
        // check count starts at zero.
        test::DataReplica replica;
        replica.insertBare(credentialRows(row.entries));
        if (row.conflicts)
            replica.insertConflicts(0, row.conflicts);
        // A cursor other than zero shows that the status comes from the stored row and is not a
        // default value.
        replica.sql("UPDATE replica_meta SET cursor=41");
        auto probe = std::make_shared<test::CheckProbe>();
        DesktopCloudRuntimeMetadata metadata(replica.actor(), probe->closure(probe));
        const auto result = tw::waitFor(metadata.snapshot());
        EXPECT_EQ(probe->calls, row.checks);
        EXPECT_EQ(result.status.cursor, 41);
        ASSERT_EQ(result.entries.size(), std::size_t(row.entries));
        ASSERT_EQ(result.conflicts.size(), std::size_t(row.conflicts));
        // Comparing ids by position catches a row skipped, repeated or reordered where two pages
        // meet, which the size alone could miss.
        for (int i = 0; i < row.entries; ++i)
            EXPECT_EQ(result.entries[std::size_t(i)].id, dataUUID(i));
        for (int i = 0; i < row.conflicts; ++i) {
            EXPECT_EQ(result.conflicts[std::size_t(i)].copyID, dataUUID(0x0d000000 + i));
            EXPECT_EQ(result.conflicts[std::size_t(i)].reason, CloudConflictReason::concurrentChange);
        }
    }
}

TEST_F(RuntimeMetadata, BudgetsAtTheirEdges)
{
    const std::int64_t mebibyte = 1024 * 1024;
    // 8,192 credential rows whose array is `target` bytes: local versions
    // grow by one digit at a time.
    const auto sized = [](std::int64_t target) {
        std::vector<BareRow> rows = credentialRows(8192);
        // The bytes still to be added to the array while each version is one digit long.
        std::int64_t missing = target - arrayBytes(rows);
        for (BareRow& row : rows) {
            // A version of 10^d prints d more digits than the single digit it replaces. With 16
            // bytes missing, the first row becomes 10^14 and adds 14, the second becomes 100 and
            // adds 2. The cap of 14 keeps the value within 64 bits and within the integers a
            // double holds exactly.
            const std::int64_t digits = std::min<std::int64_t>(missing, 14);
            std::int64_t version = 1;
            for (std::int64_t i = 0; i < digits; ++i)
                version *= 10;
            row.localVersion = version;
            if ((missing -= digits) == 0)
                break;
        }
        return rows;
    };
    // Local versions of conflicts whose array is `target` bytes.
    const auto conflictsAt = [](std::int64_t target) {
        // Every mirror of local version 1 has the same size.
        const std::int64_t element = conflictArrayBytes({1}) - 2;
        // An array of n elements takes n * (element + 1) + 1 bytes, counting commas and brackets,
        // so this is the largest n that fits. If an element took 200 bytes, 1 MiB would hold
        // 1,048,575 / 201 = 5,216 of them, or 1,048,417 bytes; the remaining 159 would come from
        // eleven versions of 10^14 and one of 10^5.
        std::vector<std::int64_t> versions(std::size_t((target - 1) / (element + 1)), 1);
        std::int64_t missing = target - conflictArrayBytes(versions);
        for (std::int64_t& version : versions) {
            const std::int64_t digits = std::min<std::int64_t>(missing, 14);
            for (std::int64_t i = 0; i < digits; ++i)
                version *= 10;
            if ((missing -= digits) == 0)
                break;
        }
        return versions;
    };
    // The edge cases mean something only if the helpers hit the target to the byte, so this is
    // asserted before any case runs.
    ASSERT_EQ(arrayBytes(sized(mebibyte)), mebibyte);
    ASSERT_EQ(conflictArrayBytes(conflictsAt(mebibyte)), mebibyte);
    struct Case {
        const char* name;
        std::vector<BareRow> rows;
        std::vector<std::int64_t> conflicts;
        std::string outcome;
    };
    // Entries meet both budgets at their edge and one past it. The conflict cases turn on bytes:
    // 8,192 conflicts are within the element budget, so that refusal comes from the size.
    const Case cases[] = {
        {"8,192 entries", credentialRows(8192), {}, "ok"},
        {"8,193 entries", credentialRows(8193), {}, "RuntimeError.limitExceeded"},
        {"entries of exactly 1 MiB", sized(mebibyte), {}, "ok"},
        {"entries of 1 MiB + 1", sized(mebibyte + 1), {}, "RuntimeError.limitExceeded"},
        {"conflicts of exactly 1 MiB", {}, conflictsAt(mebibyte), "ok"},
        {"conflicts of 1 MiB + 1", {}, conflictsAt(mebibyte + 1), "RuntimeError.limitExceeded"},
        {"8,192 conflicts, over 1 MiB", {}, {std::vector<std::int64_t>(8192, 1)}, "RuntimeError.limitExceeded"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        test::DataReplica replica;
        replica.insertBare(row.rows);
        if (!row.conflicts.empty())
            replica.insertConflicts(0, int(row.conflicts.size()), row.conflicts);
        DesktopCloudRuntimeMetadata metadata(replica.actor(), [] {});
        // Stays empty when the read throws, so the list sizes are compared only for the cases that
        // succeed.
        std::optional<DesktopCloudRuntimeMetadata::Snapshot> result;
        EXPECT_EQ(test::dataOutcomeOf([&] { result = tw::waitFor(metadata.snapshot()); }), row.outcome);
        if (result) {
            EXPECT_EQ(result->entries.size(), row.rows.size());
            EXPECT_EQ(result->conflicts.size(), row.conflicts.size());
        }
    }
}

// The expected text is compared byte for byte, so key order counts here. The first entry covers a
// slash, a quote and a present revision; the second covers an absent revision.
TEST_F(RuntimeMetadata, MirrorRecordsAreCompactJSONWithEscapedSlashes)
{
    const DesktopCloudRuntimeMetadata::Entry entry{VaultObjectKind::modelProfile, QStringLiteral("a/b\"c"), 3, 9u,
                                                   true, false};
    EXPECT_EQ(entry.encoded(), QByteArray(R"({"kind":"modelProfile","id":"a\/b\"c","localVersion":3,)"
                                          R"("serverRevision":9,"hasLocalEdit":true,"isDeleted":false})"));
    const DesktopCloudRuntimeMetadata::Entry bare{VaultObjectKind::credential, QStringLiteral("x"), 0, std::nullopt,
                                                  false, true};
    EXPECT_EQ(bare.encoded(),
              QByteArray(R"({"kind":"credential","id":"x","localVersion":0,"hasLocalEdit":false,"isDeleted":true})"));
    const auto conflict = DesktopCloudRuntimeMetadata::Conflict::of(
        CloudConflictCopy{VaultObjectKind::connection, QStringLiteral("o"), QStringLiteral("c"), 2,
                          CloudConflictReason::idCollision, CloudConflictIntent::pendingDeletion});
    EXPECT_EQ(conflict.encoded(), QByteArray(R"({"kind":"connection","originalID":"o","copyID":"c","localVersion":2,)"
                                             R"("reason":"idCollision","intent":"pendingDeletion"})"));
}

// A change on the n-th check: between the two status reads it is
// publicationChanged; before the first or after the second the read holds.
TEST_F(RuntimeMetadata, AChangeDuringTheReadIsPublicationChanged)
{
    replica_.insertBare(credentialRows(300));
    replica_.insertConflicts(0, 3);
    // An undisturbed read first, to learn how many checks there are: 300 entries take two calls
    // and 3 conflicts take one, which makes 6.
    read();
    const int checks = probe_->calls;
    ASSERT_EQ(checks, 6);
    for (int at = 0; at < checks; ++at) {
        SCOPED_TRACE(at);
        // The probe keeps counting across reads, and onCall gets the number of calls made before
        // the current one. start + at is therefore check `at` of this read, counted from zero.
        const int start = probe_->calls;
        probe_->onCall = [&, start, at](int call) {
            if (call == start + at)
                replica_.injectEdit();
        };
        const std::string outcome = taskOutcome(metadata_.snapshot());
        probe_->onCall = nullptr;
        // With six checks, a change at 0 is already in the first status and one at 5 comes after
        // the second, so both reads succeed. At 1 to 4 the two statuses differ.
        EXPECT_EQ(outcome, at == 0 || at == checks - 1 ? "ok" : "RuntimeError.publicationChanged");
    }
}

TEST_F(RuntimeMetadata, AnOwnerThatStopsEndsTheReadWithItsError)
{
    replica_.insertBare(credentialRows(300));
    // The same six checks as in the test above, but here the first and last fail the read too: an
    // owner's error ends it wherever it is thrown.
    for (int at = 0; at < 6; ++at) {
        SCOPED_TRACE(at);
        const int start = probe_->calls;
        probe_->onCall = [start, at](int call) {
            if (call == start + at)
                throw CloudError::sessionChanged();
        };
        EXPECT_EQ(taskOutcome(metadata_.snapshot()), "CloudError.sessionChanged");
        probe_->onCall = nullptr;
    }
}

// The snapshot and one object's payload in one replica step: the same
// snapshot as the paged read, the payload read right after it, `check`
// before and after the step only. A payload that cannot be read leaves its
// error for the caller beside the snapshot; a list over its budget or an
// owner that stops ends the read with that error.
TEST_F(RuntimeMetadata, TheSnapshotWithAPayloadIsOneStep)
{
    replica_.insertBare(credentialRows(300));
    replica_.insertConflicts(0, 3);
    const VaultPayload kept = test::receipt(dataUUID(0x0e000001), 64);
    replica_.putServer(kept, 7);
    // Taken after the receipt is stored, because the one-step snapshots below are compared with it
    // in full.
    const DesktopCloudRuntimeMetadata::Snapshot paged = read();

    // A key list that is not the replica's own: the record is found but does not open, which is a
    // payload failure.
    auto foreignRoots = std::make_shared<VaultRootKeys>();
    foreignRoots->emplace_back(3);
    struct Case {
        const char* name;
        QString id;
        std::shared_ptr<const VaultRootKeys> roots;
        bool payload;
        bool payloadFailure;
    };
    // A missing object and absent root keys both give an empty payload without a failure; only a
    // record that was found and could not be opened sets payloadFailure.
    const Case cases[] = {
        {"the object's payload", dataUUID(0x0e000001), replica_.roots(), true, false},
        {"an object the replica does not hold", dataUUID(0x0e000002), replica_.roots(), false, false},
        {"without root keys: the snapshot only", dataUUID(0x0e000001), nullptr, false, false},
        {"a record that does not open with the keys", dataUUID(0x0e000001), foreignRoots, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = probe_->calls;
        const auto view = tw::waitFor(metadata_.snapshotWithPayload(VaultObjectKind::taskReceipt, c.id, c.roots));
        // Two checks for the whole step, however many rows there are, where the paged read of the
        // same replica makes one after each page.
        EXPECT_EQ(probe_->calls - before, 2);
        EXPECT_TRUE(view.snapshot == paged);
        EXPECT_EQ(view.payload.has_value(), c.payload);
        if (c.payload) {
            const auto* read = view.payload->get<VaultTaskReceiptPayload>();
            ASSERT_NE(read, nullptr);
            EXPECT_TRUE(*read == *kept.get<VaultTaskReceiptPayload>());
        }
        EXPECT_EQ(bool(view.payloadFailure), c.payloadFailure);
    }

    // An owner that stops: its error, before or after the step.
    for (int at = 0; at < 2; ++at) {
        SCOPED_TRACE(at);
        const int start = probe_->calls;
        probe_->onCall = [start, at](int call) {
            if (call == start + at)
                throw CloudError::sessionChanged();
        };
        EXPECT_EQ(taskOutcome(metadata_.snapshotWithPayload(VaultObjectKind::taskReceipt, dataUUID(0x0e000001),
                                                            replica_.roots())),
                  "CloudError.sessionChanged");
        probe_->onCall = nullptr;
    }

    // Over a budget: limitExceeded, as the paged read.
    test::DataReplica crowded;
    // One row over the element budget. The error is thrown from the call and is not put in
    // payloadFailure, which is kept for the payload alone.
    crowded.insertBare(credentialRows(8193));
    const DesktopCloudRuntimeMetadata metadata(crowded.actor(), [] {});
    EXPECT_EQ(taskOutcome(metadata.snapshotWithPayload(VaultObjectKind::taskReceipt, dataUUID(1), crowded.roots())),
              "RuntimeError.limitExceeded");
}

TEST_F(RuntimeMetadata, ADroppedReaderStillEndsItsRead)
{
    replica_.insertBare(credentialRows(20));
    auto metadata = std::make_unique<DesktopCloudRuntimeMetadata>(replica_.actor(), [] {});
    auto task = metadata->snapshot();
    // The reader is destroyed while its task is still held, so the running read has to own what it
    // needs and must not reach back into the reader. All 20 rows still arrive.
    metadata.reset();
    EXPECT_EQ(tw::waitFor(std::move(task)).entries.size(), 20u);
}

} // namespace
} // namespace tw
