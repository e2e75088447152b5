// The data preview coordinator over a data session whose business reads
// follow the reader's rules (PreviewTestKit): the catalogue and the content
// comparison with their counts, the 16 MiB retry of a page and the budget
// notice, the notices of each failure, the fences of a run (reset, a
// session no longer current, a caller's cancellation), and the data
// session kept after a success and dropped after a failure.
#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/AppLanguage.h"
#include "support/TestSupport.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"
#include "sync/preview/PreviewTestKit.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using Kind = VaultObjectKind;

// Notices are compared word for word, in the language that SetUp selects. This one covers every
// way of running out of budget, whether or not a catalogue can be shown with it.
const QString kBudgetNotice =
    QStringLiteral("内容超过本次读取预算，差异尚未比较完整。下方仅显示目录记录，本机资料未改变。");
const QString kUnavailableNotice = QStringLiteral("官方加密同步尚未开放，本机资料未上传。");
const QString kLockedNotice = QStringLiteral("保险库尚未解锁，请先在“管理加密资料”中解锁，再预览。");
// Shown when the data read breaks one of the preview's own rules, such as a page whose byte counts
// don't add up.
const QString kRulesNotice = QStringLiteral("资料发生变化、无效或超过预览范围，请刷新后重试。本机资料未改变。");
// The fallback for failures without a notice of their own, among them a changed session, a network
// error and too many guest conversations.
const QString kGeneralNotice = QStringLiteral("暂时无法预览加密资料。请确认账号与保险库状态后重试，本机资料未改变。");

// Page budgets are recorded in bytes; the tests compare them as multiples of this, 1 for a normal
// request and 16 for a retry.
constexpr std::int64_t MiB = 1024 * 1024;

// Gives the coordinator three callbacks: one prepares a data session, one reads the guest's
// records, one tells whether the session is still current. They look at the fixture's members when
// they run, not when they are made, so a test arranges a run by setting members before it calls
// refresh.
class DataCoordinatorTest : public ::testing::Test {
public:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        coordinator = std::make_unique<DesktopCloudDataCoordinator>(
            [this]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
                // Counted on entry, so a prepare that fails or waits at the gate counts as well.
                ++prepares;
                if (prepareGate) {
                    // The gate is taken out of the member and works for one prepare. The local
                    // pointer keeps it alive while the coroutine waits, and a test that wants to
                    // open it must hold its own copy from before the run.
                    const std::shared_ptr<CallGate> gate = std::exchange(prepareGate, nullptr);
                    co_await gate->pass();
                }
                // A failure is used up by the prepare that throws it; the next refresh succeeds
                // unless the test sets it again. It is thrown before a session is made, so
                // `session` still points to the previous one, or to nothing.
                if (std::exception_ptr failure = std::exchange(prepareFailure, nullptr))
                    std::rethrow_exception(failure);
                // Every successful prepare makes a new session with its counters at their start.
                // The member follows the latest one, so counts read through it belong to the most
                // recent prepare.
                session = std::make_shared<ScriptedBusinessSession>();
                if (fill)
                    fill(*session);
                // A copy: the member itself would be moved from.
                std::shared_ptr<DesktopCloudDataSessionServing> handed = session;
                co_return handed;
            },
            [this](std::stop_token) -> QCoro::Task<DesktopCloudGuestSnapshot> {
                // Lets a test prove that a run didn't touch the guest's records at all.
                ++guestReads;
                DesktopCloudGuestSnapshot snapshot;
                for (const auto& make : guest)
                    snapshot.payloads.push_back(make());
                snapshot.issues = issues;
                snapshot.excludedEvidenceCount = excludedEvidence;
                co_return snapshot;
            },
            [this] { return current; });
    }
    void TearDown() override
    {
        // This resets the pointer and destroys the coordinator; coordinator->reset(), used in the
        // tests, ends a run and keeps the object. The event loop turns afterwards, so work still
        // queued is handled while the members the callbacks use are alive.
        coordinator.reset();
        turnEventLoop();
    }

    // Runs one refresh to its end. A failed assertion in here leaves only this helper: the test is
    // marked as failed but continues with its next line.
    void refresh(bool comparing)
    {
        auto ended = operations.start(coordinator->refresh(comparing));
        ASSERT_TRUE(waitUntilDone(ended));
    }

    // Guest records, made afresh for every snapshot (payloads move).
    std::vector<std::function<VaultPayload()>> guest;
    std::vector<DesktopCloudMigrationIssue> issues;
    qint64 excludedEvidence = 0;
    // What the account holds; applied to every new data session.
    std::function<void(ScriptedBusinessSession&)> fill;
    // Null until the first prepare gets as far as making a session. Tests that wait for a run
    // check it before using it.
    std::shared_ptr<ScriptedBusinessSession> session;
    std::exception_ptr prepareFailure;
    // Holds the next prepare until opened, then is empty again; see the exchange in SetUp.
    std::shared_ptr<CallGate> prepareGate;
    int prepares = 0;
    int guestReads = 0;
    // Setting this to false makes the session count as no longer current, both for a refresh about
    // to start and for one already waiting.
    bool current = true;
    std::unique_ptr<DesktopCloudDataCoordinator> coordinator;
    Operations operations;
};

TEST_F(DataCoordinatorTest, TheCatalogueCountsTheAccountsEntriesAndKeepsTheDataSession)
{
    // One connection and three conversations; the expected counts below come from these four
    // catalogue entries.
    fill = [](ScriptedBusinessSession& s) {
        s.add(DesktopCloudBusinessPayload(connectionRecord(objectID(9), "web-01")));
        for (int n = 1; n <= 3; ++n)
            s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(n), "c")));
    };
    QSignalSpy changes(coordinator.get(), &DesktopCloudDataCoordinator::changed);
    refresh(false);
    ASSERT_TRUE(coordinator->summary());
    const DesktopCloudPreviewSummary summary = *coordinator->summary();
    EXPECT_EQ(summary.accountCounts, (std::map<Kind, int>{{Kind::conversation, 3}, {Kind::connection, 1}}));
    EXPECT_TRUE(summary.guestCounts.empty());
    EXPECT_FALSE(summary.contentCompared);
    EXPECT_EQ(summary.newCount + summary.identicalCount + summary.conflictCount, 0);
    EXPECT_FALSE(coordinator->busy());
    EXPECT_FALSE(coordinator->notice());
    // A refresh without comparison needs the account's catalogue and nothing else: neither the
    // guest's records nor an object page is read.
    EXPECT_EQ(guestReads, 0);
    EXPECT_TRUE(session->pageBudgets.empty()) << "the catalogue reads no object";
    EXPECT_GT(changes.count(), 0);

    // The same data session serves the next refresh.
    refresh(false);
    // One prepare but two snapshots: the session is kept after a success, while the catalogue is
    // read again each time.
    EXPECT_EQ(prepares, 1);
    EXPECT_EQ(session->snapshots, 2);
    EXPECT_EQ(session->deactivations, 0);
}

TEST_F(DataCoordinatorTest, TheComparisonCountsNewIdenticalAndConflictingRecordsOverSeveralPages)
{
    // The account: 70 task receipts (two pages), conversations 1 and 2, a
    // deleted conversation 3, connection 4.
    fill = [](ScriptedBusinessSession& s) {
        s.add(DesktopCloudBusinessPayload(connectionRecord(objectID(4), "web-01")));
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "same")));
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(2), "account's title")));
        s.addDeleted(Kind::conversation, objectID(3));
        for (int n = 100; n < 170; ++n)
            s.add(DesktopCloudBusinessPayload(taskReceiptRecord(objectID(n), "r")));
    };
    // The guest: conversation 1 (same), 2 (other title), 3 (new: deleted in
    // the account), 5 (new) and connection 4 with another name (conflict).
    guest = {
        [] { return VaultPayload(conversationRecord(objectID(1), "same")); },
        [] { return VaultPayload(conversationRecord(objectID(2), "guest's title")); },
        [] { return VaultPayload(conversationRecord(objectID(3), "gone there")); },
        [] { return VaultPayload(conversationRecord(objectID(5), "new")); },
        [] { return VaultPayload(connectionRecord(objectID(4), "web-01 (guest)")); },
    };
    // One issue and two excluded pieces of evidence come with the guest snapshot and must reach
    // the summary unchanged, beside the counts made by comparing.
    issues = {{DesktopCloudMigrationIssue::Source::servers, 1,
               DesktopCloudMigrationIssue::Reason::credentialMetadataRequired}};
    excludedEvidence = 2;
    refresh(true);
    ASSERT_TRUE(coordinator->summary()) << coordinator->notice().value_or(QString()).toStdString();
    const DesktopCloudPreviewSummary summary = *coordinator->summary();
    EXPECT_TRUE(summary.contentCompared);
    // The five guest records split without remainder. New are 3, whose account entry has no
    // content, and 5; identical is 1; conflicts are 2 and connection 4. That makes 2 + 1 + 2 = 5.
    EXPECT_EQ(summary.newCount, 2);
    EXPECT_EQ(summary.identicalCount, 1);
    EXPECT_EQ(summary.conflictCount, 2);
    // Guest counts cover the records the guest has, whatever their result: conversations 1, 2, 3
    // and 5 and one connection.
    EXPECT_EQ(summary.guestCounts, (std::map<Kind, int>{{Kind::conversation, 4}, {Kind::connection, 1}}));
    EXPECT_EQ(summary.accountCounts,
              (std::map<Kind, int>{{Kind::connection, 1}, {Kind::conversation, 2}, {Kind::taskReceipt, 70}}))
        << "records without content are not counted";
    EXPECT_EQ(summary.issueCount, 1);
    EXPECT_EQ(summary.excludedEvidenceCount, 2);
    // 1 connection, 3 conversation entries and 70 receipts make 74 entries, which take two pages.
    // Both are asked for at 1 MiB, since nothing here is too large for that.
    EXPECT_EQ(session->pageBudgets, (std::vector<std::int64_t>{MiB, MiB}));
    EXPECT_FALSE(coordinator->notice());
    EXPECT_FALSE(coordinator->busy());
}

TEST_F(DataCoordinatorTest, APageWhoseFirstObjectIsTwoMebibytesIsReadAtSixteenAndTheRunGoesOn)
{
    fill = [](ScriptedBusinessSession& s) {
        // The second argument is the size the scripted session reckons with; the payload itself
        // stays small. 2 MiB is over the normal page budget and well within that of the retry.
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "big")), 2 * MiB);
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(2), "small")));
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(3), "small")));
    };
    guest = {[] { return VaultPayload(conversationRecord(objectID(2), "small")); }};
    refresh(true);
    ASSERT_TRUE(coordinator->summary()) << coordinator->notice().value_or(QString()).toStdString();
    EXPECT_TRUE(coordinator->summary()->contentCompared);
    // The one match is conversation 2, which comes after the big object, so the run did go on past
    // it. The count of three on the next line shows that the retry neither lost a record nor
    // counted one twice.
    EXPECT_EQ(coordinator->summary()->identicalCount, 1);
    EXPECT_EQ(coordinator->summary()->accountCount(Kind::conversation), 3);
    // The retry's page holds the big object and what fits beside it; the
    // next page is asked for at 1 MiB again.
    EXPECT_EQ(session->pageBudgets, (std::vector<std::int64_t>{MiB, 16 * MiB}));
    EXPECT_FALSE(coordinator->notice());
}

TEST_F(DataCoordinatorTest, BudgetFailuresShowTheCatalogueWhenItWasReadWithTheBudgetNotice)
{
    // A 20 MiB object: too large for the retry too; no third request.
    fill = [](ScriptedBusinessSession& s) {
        s.add(DesktopCloudBusinessPayload(connectionRecord(objectID(1), "web-01")));
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(2), "huge")), 20 * MiB);
    };
    refresh(true);
    // The connection fills the first page. The second request meets the 20 MiB object and fails at
    // 1 MiB, then once more at 16 MiB, and the run stops there.
    EXPECT_EQ(session->pageBudgets, (std::vector<std::int64_t>{MiB, MiB, 16 * MiB}));
    // The catalogue had been read before the page failed, so its counts are shown, marked as not
    // compared. Partial results of the comparison don't appear.
    ASSERT_TRUE(coordinator->summary());
    EXPECT_FALSE(coordinator->summary()->contentCompared);
    EXPECT_EQ(coordinator->summary()->accountCounts, (std::map<Kind, int>{{Kind::connection, 1}, {Kind::conversation, 1}}));
    EXPECT_EQ(coordinator->notice(), kBudgetNotice);
    EXPECT_FALSE(coordinator->unavailable());
    EXPECT_EQ(session->deactivations, 1) << "a failed run drops its data session";

    // Over the total on the second page: the catalogue and the notice.
    fill = [](ScriptedBusinessSession& s) {
        for (int n = 1; n <= 3; ++n)
            s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(n), "c")), 12 * MiB);
    };
    refresh(true);
    EXPECT_EQ(prepares, 2) << "a failed run makes the next one prepare again";
    ASSERT_TRUE(coordinator->summary());
    EXPECT_EQ(coordinator->summary()->accountCount(Kind::conversation), 3);
    EXPECT_EQ(coordinator->notice(), kBudgetNotice);

    // Over the budget on the snapshot request: no summary, the same notice.
    fill = [](ScriptedBusinessSession& s) {
        s.snapshotFailure = std::make_exception_ptr(DesktopCloudBusinessReadError::snapshotBudgetExceeded());
    };
    refresh(true);
    EXPECT_FALSE(coordinator->summary());
    EXPECT_EQ(coordinator->notice(), kBudgetNotice);
}

TEST_F(DataCoordinatorTest, EachFailureHasItsNotice)
{
    // Each case arranges the fixture, runs one comparison and names the notice expected. Failures
    // of prepare are set directly; those of the session go through fill, because the session
    // doesn't exist until prepare has run.
    const struct {
        const char* name;
        std::function<void(DataCoordinatorTest&)> arrange;
        QString notice;
        bool unavailable;
    } cases[] = {
        {"encrypted sync not offered",
         [](DataCoordinatorTest& t) {
             t.prepareFailure = std::make_exception_ptr(
                 DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync));
         },
         kUnavailableNotice, true},
        {"business reads not offered",
         [](DataCoordinatorTest& t) {
             t.fill = [](ScriptedBusinessSession& s) {
                 s.snapshotFailure = std::make_exception_ptr(DesktopCloudBusinessReadError::unavailable());
             };
         },
         kUnavailableNotice, true},
        {"a locked vault",
         [](DataCoordinatorTest& t) { t.prepareFailure = std::make_exception_ptr(VaultKeyError::locked()); },
         kLockedNotice, false},
        {"a page that lies about its bytes",
         [](DataCoordinatorTest& t) {
             t.fill = [](ScriptedBusinessSession& s) {
                 s.add(DesktopCloudBusinessPayload(connectionRecord(objectID(1), "web-01")));
                 // One byte too many in the cumulative count, so it no longer equals the bytes
                 // before the page plus the page's own. The page is refused before it is counted.
                 s.tamper = [](DesktopCloudBusinessPage& page) { ++page.cumulativeBytes; };
             };
         },
         kRulesNotice, false},
        {"1,001 conversations on both sides",
         [](DataCoordinatorTest& t) {
             // 700 guest and 400 account ones, 100 shared, plus one more in
             // the account: refused on the page that brings it.
             for (int n = 1; n <= 700; ++n)
                 t.guest.push_back([n] { return VaultPayload(conversationRecord(objectID(n), "c")); });
             // The account holds 601 to 1001, which is 401 conversations, and the guest 1 to 700.
             // With 601 to 700 in common the union is 700 + 401 - 100 = 1,001, one over the limit,
             // though each side alone is within it.
             t.fill = [](ScriptedBusinessSession& s) {
                 for (int n = 601; n <= 1001; ++n)
                     s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(n), "c")));
             };
         },
         kRulesNotice, false},
        {"1,001 guest conversations (refused by the merge preview, before the pages)",
         [](DataCoordinatorTest& t) {
             // Here the guest alone is over the limit and the account is empty. The refusal comes
             // from building the guest index and is an export error, not a broken preview rule,
             // hence the general notice instead of the one above.
             for (int n = 1; n <= 1001; ++n)
                 t.guest.push_back([n] { return VaultPayload(conversationRecord(objectID(n), "c")); });
         },
         kGeneralNotice, false},
        {"the session changed", [](DataCoordinatorTest& t) {
             t.prepareFailure = std::make_exception_ptr(CloudError::sessionChanged());
         },
         kGeneralNotice, false},
        {"another error of the data session",
         [](DataCoordinatorTest& t) {
             t.fill = [](ScriptedBusinessSession& s) {
                 s.snapshotFailure = std::make_exception_ptr(CloudError::networkUnavailable());
             };
         },
         kGeneralNotice, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops whatever the previous case left, including a kept session, so the next refresh has
        // to prepare and run this case's fill.
        coordinator->reset();
        guest.clear();
        fill = nullptr;
        c.arrange(*this);
        refresh(true);
        EXPECT_EQ(coordinator->notice(), c.notice);
        // Only the two "not offered" cases set the flag; a locked vault or a network error is a
        // failure that may pass and leaves it clear.
        EXPECT_EQ(coordinator->unavailable(), c.unavailable);
        EXPECT_FALSE(coordinator->busy());
        // None of these failures may leave a session behind, whether prepare threw before making
        // one or the run failed while using it.
        EXPECT_FALSE(coordinator->holdsDataSession());
    }

    // A data session busy with a sync pass refuses the read: the notice, but
    // the session (which the pass shares) is not deactivated.
    coordinator->reset();
    guest.clear();
    fill = [](ScriptedBusinessSession& s) {
        // The one failure in this test after which the session must survive: deactivating it would
        // break the sync pass that is using it.
        s.snapshotFailure = std::make_exception_ptr(VaultKeyError::operationInProgress());
    };
    refresh(false);
    EXPECT_EQ(coordinator->notice(), kGeneralNotice);
    EXPECT_EQ(session->deactivations, 0);
    EXPECT_TRUE(coordinator->holdsDataSession());
    // Since the session is kept, fill doesn't run again, and the refusal applied to a single
    // snapshot. The next refresh succeeds without another prepare.
    const int prepared = prepares;
    refresh(false);
    EXPECT_TRUE(coordinator->summary()) << "the next refresh reads through the same session";
    EXPECT_EQ(prepares, prepared);

    // 700 and 400 with 100 shared make exactly 1,000: they pass.
    coordinator->reset();
    guest.clear();
    // The passing side of the limit: guest 1 to 700 and account 601 to 1000 give 700 + 400 - 100 =
    // 1,000. The shared hundred are identical, which leaves 600 guest records as new.
    for (int n = 1; n <= 700; ++n)
        guest.push_back([n] { return VaultPayload(conversationRecord(objectID(n), "c")); });
    fill = [](ScriptedBusinessSession& s) {
        for (int n = 601; n <= 1000; ++n)
            s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(n), "c")));
    };
    refresh(true);
    ASSERT_TRUE(coordinator->summary()) << coordinator->notice().value_or(QString()).toStdString();
    EXPECT_EQ(coordinator->summary()->identicalCount, 100);
    EXPECT_EQ(coordinator->summary()->newCount, 600);

    // After "not offered", a successful refresh clears the flag.
    coordinator->reset();
    // Used up by the first refresh, so the second one prepares normally. There is no coordinator
    // reset between them: the successful refresh itself has to clear the flag and the notice.
    prepareFailure =
        std::make_exception_ptr(DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync));
    refresh(false);
    EXPECT_TRUE(coordinator->unavailable());
    // Without a fill the account is empty. That is still a success and gives a summary, not a
    // notice.
    fill = nullptr;
    refresh(false);
    EXPECT_FALSE(coordinator->unavailable());
    EXPECT_FALSE(coordinator->notice());
    EXPECT_TRUE(coordinator->summary());
}

TEST_F(DataCoordinatorTest, AFailureBeforeAPageAlreadyAskedForEndsTheRunWithItsOwnNotice)
{
    // The page after the failing step would fail on its own (its first
    // object too large even for the retry, the budget notice): the earlier
    // failure is the one shown, and the run still ends cleanly.
    const struct {
        const char* name;
        std::function<void(DataCoordinatorTest&)> arrange;
        QString notice;
        bool catalogue;
    } cases[] = {
        {"the guest index fails while the first page is read",
         [](DataCoordinatorTest& t) {
             for (int n = 1; n <= 1001; ++n)
                 t.guest.push_back([n] { return VaultPayload(conversationRecord(objectID(n), "c")); });
             // The account's single object would end in the budget notice after its retry. The
             // guest index fails on its 1,001 conversations, and its general notice must win.
             t.fill = [](ScriptedBusinessSession& s) {
                 s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "huge")), 20 * MiB);
             };
         },
         kGeneralNotice, false},
        {"a page's folding fails while the next page is read",
         [](DataCoordinatorTest& t) {
             // 700 guest and 401 account conversations, 100 shared: the
             // 1,001st arrives on the seventh page; an eighth follows.
             for (int n = 1; n <= 700; ++n)
                 t.guest.push_back([n] { return VaultPayload(conversationRecord(objectID(n), "c")); });
             t.fill = [](ScriptedBusinessSession& s) {
                 for (int n = 601; n <= 1001; ++n)
                     s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(n), "c")));
                 // A task receipt, so it doesn't add to the conversation count, and its kind sorts
                 // after the conversations. The rule broken by the 1,001st conversation must
                 // decide the notice, not this object's size.
                 s.add(DesktopCloudBusinessPayload(taskReceiptRecord(objectID(2000), "huge")), 20 * MiB);
             };
         },
         kRulesNotice, false},
        {"the page after a good one fails on its own",
         [](DataCoordinatorTest& t) {
             // The control case: the first page folds without trouble, so the failure of the
             // second page is the earliest one. Its budget notice appears, together with the
             // catalogue.
             t.guest.push_back([] { return VaultPayload(conversationRecord(objectID(1), "c")); });
             t.fill = [](ScriptedBusinessSession& s) {
                 s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "c")));
                 s.add(DesktopCloudBusinessPayload(taskReceiptRecord(objectID(2000), "huge")), 20 * MiB);
             };
         },
         kBudgetNotice, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->reset();
        guest.clear();
        fill = nullptr;
        c.arrange(*this);
        refresh(true);
        EXPECT_EQ(coordinator->notice(), c.notice);
        EXPECT_EQ(coordinator->summary().has_value(), c.catalogue);
        if (c.catalogue) {
            EXPECT_FALSE(coordinator->summary()->contentCompared);
        }
        EXPECT_FALSE(coordinator->busy());
        EXPECT_FALSE(coordinator->holdsDataSession());
        // Exactly one: the run drops its session once, even when a further page had already been
        // asked for.
        EXPECT_EQ(session->deactivations, 1);
    }
}

TEST_F(DataCoordinatorTest, AResetMidRunShowsNothingAndTheLateEndChangesNothing)
{
    // Stops the run inside a page read. The fill keeps a copy of the pointer, so the test and the
    // session share one gate.
    const auto gate = std::make_shared<CallGate>();
    fill = [gate](ScriptedBusinessSession& s) {
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "c")));
        s.pageGate = gate;
    };
    guest = {[] { return VaultPayload(conversationRecord(objectID(1), "c")); }};
    auto running = operations.start(coordinator->refresh(true));
    // Waits until the page has been asked for, so the reset falls in the middle of a read and not
    // before it. The session is checked first because it is null until prepare has run.
    ASSERT_TRUE(waitUntil([&] { return session && !session->pageBudgets.empty(); }, 10000));
    const std::shared_ptr<ScriptedBusinessSession> held = session;
    EXPECT_TRUE(coordinator->busy());

    // Must take effect at once, although the read is still waiting: not busy, nothing shown, and
    // the session deactivated without waiting for the run to end.
    coordinator->reset();
    EXPECT_FALSE(coordinator->busy());
    EXPECT_FALSE(coordinator->summary());
    EXPECT_FALSE(coordinator->notice());
    EXPECT_EQ(held->deactivations, 1);
    // The page arrives late: the stale run publishes nothing.
    QSignalSpy changes(coordinator.get(), &DesktopCloudDataCoordinator::changed);
    // Marks the deactivated session as active again, so that the late page is delivered instead of
    // being refused. What must hold it back is then the coordinator's own check that the run is
    // out of date.
    held->active = true;
    gate->open();
    ASSERT_TRUE(waitUntilDone(running));
    // Gives queued work a chance to run before the state is checked; a late change would otherwise
    // go unseen.
    turnEventLoop();
    EXPECT_FALSE(coordinator->summary());
    EXPECT_FALSE(coordinator->notice());
    EXPECT_FALSE(coordinator->busy());
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(held->deactivations, 1) << "the stale run leaves the data session to its new owner";
}

TEST_F(DataCoordinatorTest, RefusedRefreshesLeaveEverythingAsItWas)
{
    fill = [](ScriptedBusinessSession& s) { s.add(DesktopCloudBusinessPayload(connectionRecord(objectID(1), "x"))); };
    refresh(false);
    const std::optional<DesktopCloudPreviewSummary> before = coordinator->summary();
    ASSERT_TRUE(before);

    // A session that is no longer current refuses the refresh at its start. The earlier summary
    // stays, and the snapshot count of 1 shows that the account wasn't asked.
    current = false;
    refresh(true);
    EXPECT_EQ(coordinator->summary(), before);
    EXPECT_EQ(session->snapshots, 1);

    // While busy: the second refresh returns at once, the first one's result
    // stands.
    current = true;
    // Set on the session itself, since the coordinator kept it from the first refresh and neither
    // prepare nor fill will run again.
    session->snapshotGate = std::make_shared<CallGate>();
    const std::shared_ptr<CallGate> gate = session->snapshotGate;
    auto first = operations.start(coordinator->refresh(false));
    // Checked right after the start, without turning the event loop: refresh has to set the busy
    // flag before it first waits, or a second call could slip in.
    ASSERT_TRUE(coordinator->busy());
    auto second = operations.start(coordinator->refresh(true));
    ASSERT_TRUE(waitUntilDone(second));
    // The second refresh asked for a comparison, which would read the guest's records. Zero reads
    // show that it was turned away and not put in a queue.
    EXPECT_EQ(guestReads, 0);
    gate->open();
    ASSERT_TRUE(waitUntilDone(first));
    EXPECT_TRUE(coordinator->summary());
    // One snapshot from the first refresh and one from the gated run; the two refused calls added
    // none.
    EXPECT_EQ(session->snapshots, 2);
}

TEST_F(DataCoordinatorTest, ACancelledRunEndsWithNothingShown)
{
    prepareGate = std::make_shared<CallGate>();
    // Copied before the run, because prepare empties the member when it takes the gate.
    const std::shared_ptr<CallGate> gate = prepareGate;
    std::stop_source stop;
    auto running = operations.start(coordinator->refresh(true, stop.get_token()));
    ASSERT_TRUE(coordinator->busy());
    // The stop arrives while prepare waits. The scripted prepare doesn't look at it and still
    // hands out a session, so the coordinator has to notice the cancellation afterwards and let go
    // of what it was given.
    stop.request_stop();
    gate->open();
    ASSERT_TRUE(waitUntilDone(running));
    // A cancelled run ends like one that never happened: no summary, and no notice either, since
    // the caller asked for the end and nothing failed.
    EXPECT_FALSE(coordinator->summary());
    EXPECT_FALSE(coordinator->notice());
    EXPECT_FALSE(coordinator->busy());
    EXPECT_FALSE(coordinator->holdsDataSession());
    EXPECT_EQ(session->deactivations, 1) << "a session handed out to a cancelled run is not kept";

    // A session that stopped being current while prepare() ran: the session
    // it handed out is deactivated, nothing is shown.
    prepareGate = std::make_shared<CallGate>();
    const std::shared_ptr<CallGate> again = prepareGate;
    auto changing = operations.start(coordinator->refresh(true));
    // Changed only after the refresh has started, so the check at the start has passed and the one
    // after prepare has to catch it.
    current = false;
    again->open();
    ASSERT_TRUE(waitUntilDone(changing));
    EXPECT_FALSE(coordinator->notice());
    EXPECT_FALSE(coordinator->summary());
    // This is the second session, made by the second prepare, so the count of 1 is its own and not
    // left over from the cancelled run above.
    EXPECT_EQ(session->deactivations, 1);
}

} // namespace
} // namespace tw::test
