// The personal account store's data preview: when it may run, the
// coordinator made for the signed-in session and kept for it, the guest
// workspace suspended around a content comparison and resumed after it, a
// data session opened for a session that went meanwhile deactivated, and
// the preview dropped with the account views and reset in the background.
#include "account/DesktopPersonalAccountStore.h"
#include "account/kit/AccountTestKit.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/LifecycleDataSession.h"
#include "foundation/Uuid.h"
#include "support/TestSupport.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// An account without business objects.
class EmptyAccountData : public LifecycleDataSession {
public:
    bool isActive() const override { return active; }
    void deactivate() override
    {
        // Every call is counted, even a repeated one, so a test can require exactly one
        // deactivation.
        active = false;
        ++deactivations;
    }
    void dropRuntimeAttempts() override {}
    QCoro::Task<void> closed() override { co_return; }
    QCoro::Task<DesktopCloudBusinessSnapshot> openBusinessSnapshot(std::int64_t maximumTotalBytes,
                                                                   std::stop_token) override
    {
        // The count shows how often a preview was really read from the account, which the
        // coordinator's pointer alone would not tell.
        ++snapshots;
        DesktopCloudBusinessSnapshot snapshot;
        // One fresh ID goes both into the snapshot and into the member, so each opened snapshot
        // can be told from the one before.
        snapshot.id = id = makeUuid();
        snapshot.metadataBytes = 2;
        snapshot.maximumTotalBytes = maximumTotalBytes;
        co_return snapshot;
    }
    QCoro::Task<DesktopCloudBusinessPage> businessPage(QUuid snapshotID, int, std::int64_t, std::stop_token) override
    {
        // The page carries the ID it was asked for and is otherwise left at its defaults, which
        // makes it a page of the right snapshot without content.
        DesktopCloudBusinessPage page;
        page.snapshotID = snapshotID;
        co_return page;
    }
    bool active = true;
    int deactivations = 0;
    int snapshots = 0;
    QUuid id;
};

class PersonalAccountPreviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each data session the service opens is a new object, and the fixture keeps the latest
        // one. Until the first is opened, data is null.
        harness.service->dataSessions = [this] {
            data = std::make_shared<EmptyAccountData>();
            return data;
        };
        harness.guestSnapshot = [this](std::stop_token) -> QCoro::Task<DesktopCloudGuestSnapshot> {
            ++guestReads;
            // The access has to be noted during the read: by the time a comparison has finished,
            // the workspace is open again and the suspension could no longer be seen.
            workspaceAtGuestRead = harness.workspace().access();
            DesktopCloudGuestSnapshot snapshot;
            co_return snapshot;
        };
    }
    DesktopPersonalAccountStore& store() { return harness.store(); }

    AccountHarness harness{true, {}, true};
    std::shared_ptr<EmptyAccountData> data;
    int guestReads = 0;
    // Empty until guest data has been read, which keeps "not read" apart from every access value.
    std::optional<DesktopAccountStorageAccess> workspaceAtGuestRead;
};

TEST_F(PersonalAccountPreviewTest, ThePreviewRunsOnlyWhileSignedInWithTheGuestWorkspace)
{
    harness.prepare();
    EXPECT_FALSE(store().canCompareData()) << "signed out";
    // A refused refresh still ends normally; it just makes no coordinator.
    harness.finish(store().refreshDataPreview(false));
    EXPECT_EQ(store().dataPreview(), nullptr);

    harness.signIn();
    EXPECT_TRUE(store().canCompareData());
    // Being signed in is not enough when the cleanup has failed. The harness is reopened and
    // signed in again before the suspended case, which is allowed.
    harness.blockWorkspace();
    EXPECT_FALSE(store().canCompareData());
    harness.reopen();
    harness.signIn();
    harness.suspendWorkspace();
    EXPECT_TRUE(store().canCompareData()) << "a suspended workspace may be compared";

    AccountHarness withoutSnapshot;
    withoutSnapshot.signIn();
    EXPECT_FALSE(withoutSnapshot.store().canCompareData()) << "no guest snapshot offered";
}

TEST_F(PersonalAccountPreviewTest, TheCoordinatorIsMadeForTheSessionAndKeptForIt)
{
    harness.signIn();
    // Signing in suspends and resumes the workspace itself, so the hook counts are compared with
    // this starting value and not with zero.
    const int invalidations = harness.counted.invalidations;
    QSignalSpy replaced(&store(), &DesktopPersonalAccountStore::dataPreviewChanged);
    // False asks for the catalogue alone, which is why the summary exists but says that no content
    // was compared.
    harness.finish(store().refreshDataPreview(false));
    DesktopCloudDataCoordinator* preview = store().dataPreview();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(store().dataBinding(), store().authentication().session());
    ASSERT_TRUE(preview->summary());
    EXPECT_FALSE(preview->summary()->contentCompared);
    EXPECT_EQ(replaced.count(), 1);

    harness.finish(store().refreshDataPreview(false));
    EXPECT_EQ(store().dataPreview(), preview) << "refreshed, not replaced";
    EXPECT_EQ(harness.service->calls(QStringLiteral("dataSession")), 1) << "the data session is reused";
    // Two refreshes open two snapshots through one data session: the content is read again while
    // the session is reused.
    EXPECT_EQ(data->snapshots, 2);
    EXPECT_EQ(guestReads, 0) << "the catalogue reads no guest data";
    EXPECT_EQ(harness.counted.invalidations, invalidations) << "the catalogue does not pause the workspace";

    // Going to the background clears what it shows; the coordinator stays.
    store().setForeground(true);
    // Going to true first makes this a real change, whatever state the store started in.
    store().setForeground(false);
    EXPECT_EQ(store().dataPreview(), preview);
    EXPECT_FALSE(preview->summary());
    // The background also ends the data session, so a later refresh cannot go on using it.
    EXPECT_FALSE(data->isActive());

    // Discarding the account views drops it.
    store().discardAccountViews();
    EXPECT_EQ(store().dataPreview(), nullptr);
    EXPECT_FALSE(store().dataBinding());
}

TEST_F(PersonalAccountPreviewTest, AComparisonSuspendsTheGuestWorkspaceAndResumesItAfterwards)
{
    harness.signIn();
    const int invalidations = harness.counted.invalidations;
    const int resumes = harness.counted.resumes;
    QList<bool> comparing;
    // The flag is false again once the refresh has ended, so its value is recorded at each change
    // signal to prove that it was true in between.
    QObject::connect(&store(), &DesktopPersonalAccountStore::changed, &store(),
                     [&] { comparing.push_back(store().isComparingData()); });
    harness.finish(store().refreshDataPreview(true));
    ASSERT_NE(store().dataPreview(), nullptr);
    ASSERT_TRUE(store().dataPreview()->summary())
        << store().dataPreview()->notice().value_or(QString()).toStdString();
    EXPECT_TRUE(store().dataPreview()->summary()->contentCompared);
    EXPECT_EQ(guestReads, 1);
    EXPECT_EQ(workspaceAtGuestRead, DesktopAccountStorageAccess::suspended);
    // One suspension and one resume on top of those the sign-in caused.
    EXPECT_EQ(harness.counted.invalidations, invalidations + 1);
    EXPECT_EQ(harness.counted.resumes, resumes + 1);
    EXPECT_EQ(harness.workspace().access(), DesktopAccountStorageAccess::ready);
    EXPECT_TRUE(comparing.contains(true));
    EXPECT_FALSE(store().isComparingData());
}

TEST_F(PersonalAccountPreviewTest, NoSecondPreviewWhileOneRunsOrAnAccountOperationRuns)
{
    harness.signIn();
    const int invalidations = harness.counted.invalidations;
    // Holds the first preview while its data session is being opened. Waiting for the call count
    // to reach one makes sure that it got that far before the refusals are tried.
    harness.service->hold(QStringLiteral("dataSession"));
    auto first = harness.operations.start(store().refreshDataPreview(true));
    ASSERT_TRUE(waitUntil([&] { return harness.service->calls(QStringLiteral("dataSession")) == 1; }, 30000));
    EXPECT_TRUE(store().isComparingData());
    EXPECT_FALSE(store().canCompareData());
    // Both calls finish although the first is still held, so they are turned away and do not queue
    // behind it.
    harness.finish(store().refreshDataPreview(false));
    harness.finish(store().refreshDataPreview(true));
    EXPECT_EQ(harness.counted.invalidations, invalidations + 1);
    harness.service->openAll();
    ASSERT_TRUE(waitUntilDone(first));
    EXPECT_FALSE(store().isComparingData());
    EXPECT_TRUE(store().canCompareData());

    // A device revocation in flight.
    harness.service->hold(QStringLiteral("revokeDevice"));
    // Runs as far as the held service call, which is enough for the store to count as busy when
    // the next line asks.
    auto revoking = harness.operations.start(store().revokeDevice(QStringLiteral("device-2")));
    EXPECT_FALSE(store().canCompareData());
    harness.service->openAll();
    ASSERT_TRUE(waitUntilDone(revoking));
}

TEST_F(PersonalAccountPreviewTest, ADataSessionOpenedForASessionThatWentIsDeactivated)
{
    harness.signIn();
    harness.service->hold(QStringLiteral("dataSession"));
    auto running = harness.operations.start(store().refreshDataPreview(false));
    ASSERT_TRUE(waitUntil([&] { return harness.service->calls(QStringLiteral("dataSession")) == 1; }, 30000));
    // The coordinator is already there while the data session is still being opened, so the
    // sign-out below has something to drop.
    DesktopCloudDataCoordinator* preview = store().dataPreview();
    ASSERT_NE(preview, nullptr);
    QPointer<DesktopCloudDataCoordinator> watched(preview);

    // The account signs out while the data session is being opened.
    auto signingOut = harness.operations.start(store().signOut());
    // Released only after the sign-out has begun. The data session therefore arrives for a session
    // that is already on its way out.
    harness.service->openAll();
    ASSERT_TRUE(waitUntilDone(running));
    ASSERT_TRUE(waitUntilDone(signingOut));
    // The service did make the data session, so somebody has to deactivate it. Exactly once is
    // expected, and before any snapshot is opened.
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->isActive());
    EXPECT_EQ(data->deactivations, 1);
    EXPECT_EQ(data->snapshots, 0) << "nothing was read for the session that went";
    EXPECT_EQ(store().dataPreview(), nullptr);
}

} // namespace
} // namespace tw::test
