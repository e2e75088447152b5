// Two computers of one account converge through the fake cloud service:
// each is a device enrolment of its own with its own key manager and
// replica folder, the second let into the vault by the first's approval.
// Edits of several kinds on both sides, a deletion, and a local edit that
// the service's newer copy overtakes (kept as a conflict copy with the
// copy suffix on its title); after passes on both, both replicas hold the
// same objects with the same payloads and nothing pending.

#include "cloud/integration/SyncCloudKit.h"

#include "foundation/AppLanguage.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::ReplicaListing;
using test::SyncCloud;
using test::SyncDevice;
using test::conversation;
using test::syncObjectID;
using test::taskReceipt;

class SyncConvergenceCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (auto missing = kit.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
    }
    void TearDown() override { kit.shutDown(); }

    // Two computers on one vault, both synced once.
    void twoComputers()
    {
        SyncDevice& first = kit.install();
        scope = kit.newScope(first);
        kit.create(first, scope);
        SyncDevice& second = kit.install();
        kit.unlock(second, first, scope);
        kit.openSync(first, scope);
        kit.openSync(second, scope);
        a = &first;
        b = &second;
        ASSERT_EQ(kit.sync(*a).phase, CloudSyncPhase::synced);
        ASSERT_EQ(kit.sync(*b).phase, CloudSyncPhase::synced);
    }

    // Passes on `device` until it reports synced or conflicts.
    CloudSyncReport settle(SyncDevice& device)
    {
        const CloudSyncReport report = kit.syncUntilSettled(device);
        EXPECT_TRUE(report.phase == CloudSyncPhase::synced || report.phase == CloudSyncPhase::conflicts)
            << test::describe(report);
        return report;
    }

    // Both replicas list the same objects, with the same server revisions
    // and payloads, nothing pending, and the fake's cursor on both.
    void expectConverged()
    {
        const ReplicaListing onA = kit.listing(*a);
        const ReplicaListing onB = kit.listing(*b);
        EXPECT_EQ(onA, onB) << "first:\n" << test::describe(onA) << "second:\n" << test::describe(onB);
        for (const auto& [key, view] : onA)
            EXPECT_FALSE(view.pending) << key.toStdString();
        const int cursor = kit.vaultObjects().value("cursor").toInt();
        EXPECT_EQ(kit.status(*a).cursor, cursor);
        EXPECT_EQ(kit.status(*b).cursor, cursor);
        // Each object once on the service, at the revision both replicas hold.
        const QJsonArray objects = kit.vaultObjects().value("objects").toArray();
        EXPECT_EQ(static_cast<std::size_t>(objects.size()), onA.size());
        for (const QJsonValue& object : objects) {
            const QJsonObject fields = object.toObject();
            const QString key = fields.value("kind").toString() + u'/' + fields.value("id").toString();
            const auto found = onA.find(key);
            ASSERT_NE(found, onA.end()) << key.toStdString();
            EXPECT_EQ(found->second.serverRevision, static_cast<std::uint64_t>(fields.value("revision").toInteger()))
                << key.toStdString();
            EXPECT_EQ(found->second.deleted, fields.value("deleted").toBool()) << key.toStdString();
        }
    }

    SyncCloud kit;
    VaultScope scope;
    SyncDevice* a = nullptr;
    SyncDevice* b = nullptr;
};

TEST_F(SyncConvergenceCloud, EditsOnBothSidesAndADeletionConverge)
{
    twoComputers();
    const QString planID = syncObjectID(1);
    const QString noteID = syncObjectID(2);
    const QString receiptA = syncObjectID(3);
    const QString receiptB = syncObjectID(4);
    kit.put(*a, conversation(planID, "web-01 plan", "restart nginx"));
    kit.put(*a, taskReceipt(receiptA, "from the first"));
    kit.put(*b, conversation(noteID, "db notes", "vacuum tonight"));
    kit.put(*b, taskReceipt(receiptB, "from the second"));

    // Each side's pass sends its own edits and takes what the other sent
    // before it.
    CloudSyncReport report = settle(*a);
    EXPECT_EQ(report.uploaded, 2) << test::describe(report);
    report = settle(*b);
    EXPECT_EQ(report.uploaded, 2) << test::describe(report);
    EXPECT_EQ(report.downloaded, 4) << "its own two echoes and the first's two: " << test::describe(report);
    settle(*a);
    expectConverged();
    EXPECT_EQ(test::summaryOf(kit.payload(*a, VaultObjectKind::conversation, noteID)), "db notes");
    EXPECT_EQ(test::summaryOf(kit.payload(*b, VaultObjectKind::taskReceipt, receiptA)), "from the first");

    // Both change different objects, one of them twice before a pass: only
    // the later edit travels.
    kit.put(*a, conversation(noteID, "db notes, revised", "vacuum at 02:00"));
    kit.put(*b, taskReceipt(receiptB, "second, once"));
    kit.put(*b, taskReceipt(receiptB, "second, twice"));
    settle(*b);
    settle(*a);
    settle(*b);
    expectConverged();
    EXPECT_EQ(test::summaryOf(kit.payload(*a, VaultObjectKind::taskReceipt, receiptB)), "second, twice");
    EXPECT_EQ(test::summaryOf(kit.payload(*b, VaultObjectKind::conversation, noteID)), "db notes, revised");

    // A deletion on one side reaches the other.
    kit.remove(*b, VaultObjectKind::taskReceipt, receiptA);
    settle(*b);
    settle(*a);
    expectConverged();
    EXPECT_EQ(kit.payload(*a, VaultObjectKind::taskReceipt, receiptA), std::nullopt);
    EXPECT_TRUE(kit.listing(*a).at(cloudObjectKey(VaultObjectKind::taskReceipt, receiptA)).deleted);
}

TEST_F(SyncConvergenceCloud, AnEditOvertakenByTheServiceBecomesAConflictCopyOnBothComputers)
{
    twoComputers();
    const QString planID = syncObjectID(10);
    const QString receiptID = syncObjectID(11);
    kit.put(*a, conversation(planID, "web-01 plan", "restart nginx"));
    kit.put(*a, taskReceipt(receiptID, "first"));
    settle(*a);
    settle(*b);
    expectConverged();

    // Both edit the conversation; the first is sent first, so the second's
    // unsent edit is overtaken. Both also edit the receipt to the very same
    // content: that is no conflict.
    kit.put(*a, conversation(planID, "web-01 plan (a)", "restart nginx, then php-fpm"));
    kit.put(*b, conversation(planID, "web-01 plan (b)", "reload nginx only"));
    kit.put(*a, taskReceipt(receiptID, "agreed"));
    kit.put(*b, taskReceipt(receiptID, "agreed"));
    settle(*a);
    const CloudSyncReport report = settle(*b);
    EXPECT_EQ(report.phase, CloudSyncPhase::conflicts) << test::describe(report);
    ASSERT_EQ(report.conflictIDs.size(), 1) << test::describe(report);
    const QString copyID = report.conflictIDs.front();
    EXPECT_NE(copyID, planID);

    // The original holds the service's side; the copy keeps the second
    // computer's edit, its title marked, as a new object of its own.
    EXPECT_EQ(test::summaryOf(kit.payload(*b, VaultObjectKind::conversation, planID)), "web-01 plan (a)");
    const std::optional<VaultPayload> copy = kit.payload(*b, VaultObjectKind::conversation, copyID);
    ASSERT_TRUE(copy);
    const auto* copied = copy->get<VaultConversationPayload>();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->title, "web-01 plan (b)（冲突副本）");
    EXPECT_TRUE(copied->titleManuallyEdited);
    EXPECT_EQ(copied->id, copyID.toStdString());
    ASSERT_EQ(copied->messages.size(), 1u);
    EXPECT_EQ(copied->messages.front().text, "reload nginx only");
    EXPECT_EQ(test::summaryOf(kit.payload(*b, VaultObjectKind::taskReceipt, receiptID)), "agreed");

    // The copy travels like any new object; afterwards both computers hold
    // the same objects, the copy included, and the conflict stays listed
    // for the user on the second.
    const CloudSyncReport next = kit.syncUntilSettled(*b);
    EXPECT_EQ(next.phase, CloudSyncPhase::conflicts) << "the unresolved copy is still reported";
    EXPECT_TRUE(next.conflictIDs.isEmpty()) << "no new copy: " << test::describe(next);
    settle(*a);
    expectConverged();
    EXPECT_EQ(test::summaryOf(kit.payload(*a, VaultObjectKind::conversation, copyID)), "web-01 plan (b)（冲突副本）");
    EXPECT_EQ(test::summaryOf(kit.payload(*a, VaultObjectKind::conversation, planID)), "web-01 plan (a)");
    const int receiptRevision = [&] {
        for (const QJsonValue& object : kit.vaultObjects().value("objects").toArray())
            if (object.toObject().value("id").toString() == receiptID)
                return object.toObject().value("revision").toInt();
        return 0;
    }();
    EXPECT_EQ(receiptRevision, 2) << "the matching edit was absorbed, not sent again";
}

TEST_F(SyncConvergenceCloud, AnEditOfAnObjectTheOtherComputerDeletedIsKeptAsACopy)
{
    twoComputers();
    const QString planID = syncObjectID(20);
    kit.put(*a, conversation(planID, "old runbook", "step one"));
    settle(*a);
    settle(*b);

    kit.remove(*a, VaultObjectKind::conversation, planID);
    kit.put(*b, conversation(planID, "old runbook, kept", "step one, then two"));
    settle(*a);
    const CloudSyncReport report = settle(*b);
    EXPECT_EQ(report.phase, CloudSyncPhase::conflicts) << test::describe(report);
    ASSERT_EQ(report.conflictIDs.size(), 1) << test::describe(report);
    const QString copyID = report.conflictIDs.front();
    EXPECT_EQ(kit.payload(*b, VaultObjectKind::conversation, planID), std::nullopt);
    EXPECT_EQ(test::summaryOf(kit.payload(*b, VaultObjectKind::conversation, copyID)),
              "old runbook, kept（冲突副本）");

    kit.syncUntilSettled(*b);
    settle(*a);
    expectConverged();
    EXPECT_EQ(test::summaryOf(kit.payload(*a, VaultObjectKind::conversation, copyID)),
              "old runbook, kept（冲突副本）");
}

} // namespace
} // namespace tw
