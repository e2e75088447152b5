/*
 * Drives the process and service halves of a workspace store with scripted fake services and
 * checks what the store holds afterwards: lists, details, journals, errors, busy marks and
 * activity entries. A test queues replies in a fake, starts a store coroutine and runs it to its
 * end with waitFor. A reply tied to a gate stays pending until the gate opens, which leaves room
 * to request a stop, change the selection, start a rival call or destroy the store in
 * mid-operation. Table tests that run the store build a new fixture for every row, because store
 * state and the fakes' call counts carry over between calls. The last tests need no coroutine:
 * they check the preview order and the mapping of unit states.
 */
#include "linux/LinuxServerWorkspaceStore.h"

#include "linux/WorkspaceStoreTestSupport.h"
#include "foundation/Async.h"
#include "linux/LinuxStepLabel.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tw {
namespace {

using test::fail;
using test::ReplyGate;
using test::succeed;
using Case = LinuxManagementError::Case;
using Selection = LinuxInspectorSelection;
using Kind = InfrastructureActivityKind;

// Two distinct ids are enough to show that state and busy marks are kept per server.
const QUuid serverA = QUuid::fromString(QStringLiteral("{a3e1c6d2-9f4b-4e1a-8c37-2b5d0f6e9a01}"));
const QUuid serverB = QUuid::fromString(QStringLiteral("{a3e1c6d2-9f4b-4e1a-8c37-2b5d0f6e9a02}"));

// The store calls need a connection, but no assertion here looks at its values. The host lies in a
// block reserved for documentation.
LinuxCommandConnection connection()
{
    return LinuxCommandConnection{ServerEndpoint{QStringLiteral("192.0.2.7"), 22}, QStringLiteral("ops"),
                                  QStringLiteral("secret"), QStringLiteral("ssh-ed25519 AAAA")};
}

// Fields other than these three keep their defaults, so two rows built with the same arguments
// compare equal and a test can rebuild the expected row instead of keeping the first one.
LinuxProcess process(std::int32_t pid, double cpu = 0, std::int64_t memory = 0)
{
    LinuxProcess row;
    row.pid = pid;
    row.cpuPercent = cpu;
    row.memoryBytes = memory;
    return row;
}

// The defaults describe a healthy running unit; tests about ordering pass other states.
LinuxServiceUnit unit(const QString& name, const QString& active = QStringLiteral("active"),
                      const QString& sub = QStringLiteral("running"))
{
    LinuxServiceUnit row;
    row.name = name;
    row.activeState = active;
    row.subState = sub;
    return row;
}

// The command text is what tells an old detail from a reloaded one for the same PID.
LinuxProcessDetail detail(std::int32_t pid, const QString& command)
{
    LinuxProcessDetail value;
    value.pid = pid;
    value.commandLine = command;
    return value;
}

// The gate is shared because both the test and the queued reply hold it. One gate can hold back
// several replies, which are then released together by a single open().
std::shared_ptr<ReplyGate> gate()
{
    return std::make_shared<ReplyGate>();
}

class WorkspaceProcessesAndServices : public ::testing::Test {
protected:
    // Runs the refresh to its end. A test that needs the refresh still in flight calls the store
    // directly and keeps the task.
    void refreshProcesses(const QUuid& id = serverA)
    {
        waitFor(store.processStore().refreshProcesses(id, connection()));
    }
    void refreshServices(const QUuid& id = serverA) { waitFor(store.serviceStore().refreshServices(id, connection())); }

    // Must stay declared ahead of the references below: members are initialised in declaration
    // order, and the references bind to parts of this object.
    test::WorkspaceFixture fixture;
    LinuxServerWorkspaceStore& store = fixture.store;
    test::FakeProcessService& processService = *fixture.processes;
    test::FakeSystemdService& systemd = *fixture.systemd;
};

// --- Lists

TEST_F(WorkspaceProcessesAndServices, ASecondProcessRefreshWhileOneRunsReturnsAtOnce)
{
    // Seeds an error so that its removal at the start of the refresh can be seen.
    store.processStore().setProcessErrors({{serverA, QStringLiteral("old")}});
    auto held = gate();
    processService.lists.push_back(succeed(QList<LinuxProcess>{process(1)}, held));
    // A QCoro task starts running when it is called, so the busy mark and the cleared error are
    // visible before anything waits on it. The closed gate then keeps it suspended.
    QCoro::Task<> first = store.processStore().refreshProcesses(serverA, connection());
    EXPECT_TRUE(store.processStore().refreshingProcesses().contains(serverA));
    EXPECT_EQ(store.processStore().processError(serverA), std::nullopt) << "the error goes when the refresh starts";

    // Planted between the two calls as a probe. A second refresh that got past the busy check
    // would clear this text, as the first one cleared "old".
    store.processStore().setProcessErrors({{serverA, QStringLiteral("set meanwhile")}});
    // This wait can end while the gate is still closed because the second call does not join the
    // first one; it simply returns.
    waitFor(store.processStore().refreshProcesses(serverA, connection()));
    EXPECT_EQ(processService.listCalls, 1);
    EXPECT_EQ(store.processStore().processError(serverA), QStringLiteral("set meanwhile"));

    // Another server is not held up.
    refreshProcesses(serverB);
    // One call came from the first refresh of serverA and one from serverB. The ignored refresh
    // adds none, so the busy check works per server.
    EXPECT_EQ(processService.listCalls, 2);

    held->open();
    waitFor(std::move(first));
    EXPECT_EQ(store.processStore().processes().value(serverA), QList<LinuxProcess>{process(1)});
    EXPECT_TRUE(store.processStore().refreshingProcesses().isEmpty());
}

TEST_F(WorkspaceProcessesAndServices, AFailedProcessRefreshKeepsTheOldListBesideTheError)
{
    processService.lists.push_back(succeed(QList<LinuxProcess>{process(1), process(2)}));
    refreshProcesses();
    const Date firstRead = fixture.now;

    // Moving the clock makes a wrongly renewed timestamp differ from firstRead.
    fixture.now = Date::fromUnixSeconds(1700000500);
    processService.lists.push_back(fail<QList<LinuxProcess>>(std::runtime_error("ps: exploded\nsecond line")));
    refreshProcesses();
    EXPECT_EQ(store.processStore().processes().value(serverA).size(), 2);
    EXPECT_EQ(store.processStore().processUpdatedAt().value(serverA), firstRead);
    // An ordinary exception is wrapped as commandFailed under the label of the reading step, with
    // its whole text as the detail, second line included. The stored error is the full
    // displayMessage of that value.
    const LinuxManagementError expected = LinuxManagementError::commandFailed(
        linuxStepLabel(LinuxStep::readProcessSummary), QStringLiteral("ps: exploded\nsecond line"));
    EXPECT_EQ(store.processStore().processError(serverA), expected.displayMessage());
    EXPECT_TRUE(store.processStore().refreshingProcesses().isEmpty());
}

TEST_F(WorkspaceProcessesAndServices, ACancelledListRefreshStoresNothing)
{
    // The three ways a reply can arrive once a stop was requested: as a result, as an ordinary
    // failure, or as the cancellation itself.
    struct Outcome {
        const char* name;
        bool succeeds;
        bool throwsCancellation;
    };
    for (const Outcome outcome : {Outcome{"result after the stop", true, false},
                                  Outcome{"failure after the stop", false, false},
                                  Outcome{"cancellation", false, true}}) {
        SCOPED_TRACE(outcome.name);
        // The checks below expect empty maps, so leftovers from an earlier outcome would spoil
        // them.
        test::WorkspaceFixture fresh;
        auto held = gate();
        if (outcome.succeeds) {
            fresh.processes->lists.push_back(succeed(QList<LinuxProcess>{process(1)}, held));
            fresh.systemd->lists.push_back(succeed(QList<LinuxServiceUnit>{unit("a.service")}, held));
        } else if (outcome.throwsCancellation) {
            fresh.processes->lists.push_back(fail<QList<LinuxProcess>>(CancellationError(), held));
            fresh.systemd->lists.push_back(fail<QList<LinuxServiceUnit>>(CancellationError(), held));
        } else {
            fresh.processes->lists.push_back(fail<QList<LinuxProcess>>(std::runtime_error("boom"), held));
            // Without the stop this error would set a systemd status and an update time, so the
            // empty maps below also show that a stopped refresh skips that handling.
            fresh.systemd->lists.push_back(fail<QList<LinuxServiceUnit>>(LinuxManagementError::systemdUnavailable(), held));
        }
        std::stop_source stop;
        QCoro::Task<> processes = fresh.store.processStore().refreshProcesses(serverA, connection(), stop.get_token());
        QCoro::Task<> services = fresh.store.serviceStore().refreshServices(serverA, connection(), stop.get_token());
        // The stop has to come before the gate opens. Both replies then arrive with the token
        // already stopped, which forces the store to look at the token after its await and not
        // just at the start.
        stop.request_stop();
        held->open();
        waitFor(std::move(processes));
        waitFor(std::move(services));
        EXPECT_TRUE(fresh.store.processStore().processes().isEmpty());
        EXPECT_TRUE(fresh.store.processStore().processErrors().isEmpty());
        EXPECT_TRUE(fresh.store.serviceStore().services().isEmpty());
        EXPECT_TRUE(fresh.store.serviceStore().serviceErrors().isEmpty());
        EXPECT_TRUE(fresh.store.serviceStore().systemdStatuses().isEmpty());
        EXPECT_TRUE(fresh.store.serviceStore().serviceUpdatedAt().isEmpty());
        // Busy marks must go even when nothing is stored; a mark left behind would turn later
        // refreshes of this server into no-ops.
        EXPECT_TRUE(fresh.store.processStore().refreshingProcesses().isEmpty());
        EXPECT_TRUE(fresh.store.serviceStore().refreshingServices().isEmpty());
    }
}

TEST_F(WorkspaceProcessesAndServices, ServiceRefreshOutcomesSetListStatusAndErrors)
{
    const QList<LinuxServiceUnit> oldList{unit(QStringLiteral("old.service"))};
    const QList<LinuxServiceUnit> newList{unit(QStringLiteral("new.service"))};
    const auto refused = LinuxManagementError::permissionDenied(QStringLiteral("Access denied by polkit"));
    const auto broken = LinuxManagementError::commandFailed(QStringLiteral("读取服务摘要"), QStringLiteral("bad"));
    // The time of the earlier read. Rows that keep the old list must keep this time too, since it
    // tells how old the list is.
    const Date before = Date::fromUnixSeconds(1600000000);

    // What the store should hold for serverA after one refresh. An empty error means that both the
    // structured error and its text are gone.
    struct Expected {
        QList<LinuxServiceUnit> services;
        LinuxCapabilityStatus status;
        std::optional<LinuxManagementError> error;
        Date updatedAt;
    };
    struct Row {
        const char* name;
        test::Reply<QList<LinuxServiceUnit>> reply;
        Expected expected;
    };
    // A seeded status that no reply in the table produces, so the last row can tell a kept status
    // from a newly set one.
    const LinuxCapabilityStatus previous = LinuxCapabilityStatus::unavailable(QStringLiteral("earlier"));
    const LinuxCapabilityStatus noSystemd = LinuxCapabilityStatus::unavailable(QStringLiteral("当前服务器未运行 systemd。"));
    // A missing systemd counts as an answer, not a failure: the list is emptied, the time renewed
    // and no error stored. A refusal keeps the old list but changes the status, carrying the
    // refusal's text along. Other failures leave both list and status as they were.
    const Row rows[] = {
        {"listed", succeed(newList), {newList, LinuxCapabilityStatus::available(), std::nullopt, fixture.now}},
        {"no systemd", fail<QList<LinuxServiceUnit>>(LinuxManagementError::systemdUnavailable()),
         {{}, noSystemd, std::nullopt, fixture.now}},
        {"permission denied", fail<QList<LinuxServiceUnit>>(refused),
         {oldList, LinuxCapabilityStatus::permissionDenied(QStringLiteral("Access denied by polkit")), refused, before}},
        {"other failure keeps the status", fail<QList<LinuxServiceUnit>>(broken), {oldList, previous, broken, before}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::WorkspaceFixture fresh;
        // The expected times were taken from the outer fixture's clock, so the new fixture has to
        // show the same time.
        fresh.now = fixture.now;
        fresh.store.serviceStore().setServices({{serverA, oldList}});
        fresh.store.serviceStore().setSystemdStatuses({{serverA, previous}});
        fresh.store.serviceStore().setServiceUpdatedAt({{serverA, before}});
        // Both error forms are seeded so that the rows without an error prove that each of them is
        // cleared, and the others that the text is replaced.
        fresh.store.serviceStore().setServiceErrors({{serverA, QStringLiteral("stale")}});
        fresh.store.serviceStore().setServiceManagementErrors({{serverA, broken}});
        fresh.systemd->lists.push_back(row.reply);
        waitFor(fresh.store.serviceStore().refreshServices(serverA, connection()));

        EXPECT_EQ(fresh.store.serviceStore().services().value(serverA), row.expected.services);
        EXPECT_EQ(fresh.store.serviceStore().systemdStatus(serverA), row.expected.status);
        EXPECT_EQ(fresh.store.serviceStore().serviceUpdatedAt().value(serverA), row.expected.updatedAt);
        if (row.expected.error) {
            // The fallback is an error that no row expects to be stored, so a missing entry fails
            // the comparison instead of passing by accident.
            EXPECT_EQ(fresh.store.serviceStore().serviceManagementErrors().value(
                          serverA, LinuxManagementError::systemdUnavailable()),
                      *row.expected.error);
            EXPECT_EQ(fresh.store.serviceStore().serviceError(serverA), row.expected.error->displayMessage());
        } else {
            EXPECT_FALSE(fresh.store.serviceStore().serviceManagementErrors().contains(serverA));
            EXPECT_EQ(fresh.store.serviceStore().serviceError(serverA), std::nullopt);
        }
        EXPECT_TRUE(fresh.store.serviceStore().refreshingServices().isEmpty());
    }
}

TEST_F(WorkspaceProcessesAndServices, AConnectionFailureShowsItsHeadlineAsBothListErrors)
{
    store.processStore().setProcesses({{serverA, {process(1)}}});
    store.serviceStore().setSystemdStatuses({{serverA, LinuxCapabilityStatus::available()}});
    // The second line gives the error some detail beyond its headline, so that userMessage and
    // displayMessage differ and the test can tell which one was stored.
    const auto failure = LinuxManagementError::sshDisconnected(QStringLiteral("kex failed\nmore detail"));
    store.recordConnectionFailure(failure, serverA);

    EXPECT_EQ(store.processStore().processError(serverA), failure.userMessage());
    EXPECT_EQ(store.serviceStore().serviceError(serverA), failure.userMessage());
    EXPECT_NE(failure.userMessage(), failure.displayMessage()) << "the detail lines stay out";
    // A lost connection says nothing new about processes or systemd, so the last known list and
    // status stay beside the error, and no structured service error is recorded.
    EXPECT_EQ(store.processStore().processes().value(serverA).size(), 1);
    EXPECT_EQ(store.serviceStore().systemdStatus(serverA), LinuxCapabilityStatus::available());
    EXPECT_FALSE(store.serviceStore().serviceManagementErrors().contains(serverA));
}

// --- Details and journals

TEST_F(WorkspaceProcessesAndServices, ADetailIsKeptOnlyWhileItsProcessIsSelected)
{
    // Details, their errors and their loading marks are keyed by the same selection value the
    // inspector uses, which lets the store compare the key with the current selection.
    const Selection key = Selection::process(serverA, 10);
    // What the inspector has selected when the reply arrives. The process is selected at the start
    // in every row, so the result depends on the later state alone.
    enum class AtFinish { same, other, none };
    struct Row {
        const char* name;
        AtFinish selection;
        bool succeeds;
        bool kept;
    };
    const Row rows[] = {
        {"selected, detail", AtFinish::same, true, true},
        {"selected, failure", AtFinish::same, false, true},
        {"other process selected, detail", AtFinish::other, true, false},
        {"other process selected, failure", AtFinish::other, false, false},
        {"selection cleared, detail", AtFinish::none, true, false},
        {"selection cleared, failure", AtFinish::none, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::WorkspaceFixture fresh;
        fresh.store.inspectorStore().setInspectorSelection(key, serverA);
        auto held = gate();
        fresh.processes->details.push_back(row.succeeds ? succeed(detail(10, QStringLiteral("nginx")), held)
                                                        : fail<LinuxProcessDetail>(std::runtime_error("gone"), held));
        QCoro::Task<> loading = fresh.store.processStore().loadProcessDetail(serverA, 10, connection());
        EXPECT_TRUE(fresh.store.processStore().loadingProcessDetails().contains(key));
        // The selection changes while the reply is held back. Changing it after the gate opens
        // would let the load finish against the old selection.
        if (row.selection == AtFinish::other)
            fresh.store.inspectorStore().setInspectorSelection(Selection::process(serverA, 11), serverA);
        else if (row.selection == AtFinish::none)
            fresh.store.inspectorStore().clearProcessSelection(serverA);
        held->open();
        waitFor(std::move(loading));

        // Looks in the slot that fits the reply: the detail after a success, the error after a
        // failure. Both follow the same selection rule.
        const bool stored = row.succeeds ? fresh.store.processStore().processDetail(key).has_value()
                                         : fresh.store.processStore().processDetailError(key).has_value();
        EXPECT_EQ(stored, row.kept);
        // A dropped result still ends the load, so the loading mark goes in every row.
        EXPECT_TRUE(fresh.store.processStore().loadingProcessDetails().isEmpty());
    }
}

TEST_F(WorkspaceProcessesAndServices, AProcessThatIsGoneDropsItsStoredDetail)
{
    const Selection key = Selection::process(serverA, 10);
    store.inspectorStore().setInspectorSelection(key, serverA);
    processService.details.push_back(succeed(detail(10, QStringLiteral("nginx"))));
    waitFor(store.processStore().loadProcessDetail(serverA, 10, connection()));
    ASSERT_TRUE(store.processStore().processDetail(key).has_value());

    // Another failure leaves the stale detail beside the new error.
    processService.details.push_back(fail<LinuxProcessDetail>(std::runtime_error("flaky")));
    // The failure is wrapped under the detail step's label. The earlier detail survives because
    // such a failure does not show that the process has ended.
    waitFor(store.processStore().loadProcessDetail(serverA, 10, connection()));
    EXPECT_TRUE(store.processStore().processDetail(key).has_value());
    EXPECT_EQ(store.processStore().processDetailError(key)->value(), Case::commandFailed);
    EXPECT_EQ(store.processStore().processDetailError(key)->text(), linuxStepLabel(LinuxStep::readProcessDetail));

    // processNotFound is the failure that does prove the detail outdated. It removes the detail
    // and is stored as it is, not wrapped in commandFailed.
    processService.details.push_back(fail<LinuxProcessDetail>(LinuxManagementError::processNotFound(10)));
    waitFor(store.processStore().loadProcessDetail(serverA, 10, connection()));
    EXPECT_FALSE(store.processStore().processDetail(key).has_value());
    EXPECT_EQ(store.processStore().processDetailError(key), LinuxManagementError::processNotFound(10));
}

TEST_F(WorkspaceProcessesAndServices, RecordedDetailFailuresFollowTheSelectionButJournalFailuresDoNot)
{
    const auto failure = std::runtime_error("no route");
    // PID 5 is the one selected item. PID 6 and a.service are not selected when their failures are
    // recorded below.
    store.inspectorStore().setInspectorSelection(Selection::process(serverA, 5), serverA);
    store.processStore().recordProcessDetailFailure(failure, 5, serverA);
    store.processStore().recordProcessDetailFailure(failure, 6, serverA);
    store.serviceStore().recordServiceDetailFailure(failure, QStringLiteral("a.service"), serverA);
    store.serviceStore().recordServiceJournalFailure(failure, QStringLiteral("a.service"), serverA);

    // The failure for PID 6 was dropped, and the service detail failure meets the same rule on the
    // next line.
    EXPECT_EQ(store.processStore().processDetailErrors().keys(), QList<Selection>{Selection::process(serverA, 5)});
    EXPECT_TRUE(store.serviceStore().serviceDetailErrors().isEmpty());
    // The journal error is stored for the same unselected unit whose detail error was just
    // dropped, because journals do not depend on the selection.
    const auto journalError =
        store.serviceStore().serviceJournalError(Selection::service(serverA, QStringLiteral("a.service")));
    ASSERT_TRUE(journalError.has_value());
    EXPECT_EQ(journalError->text(), linuxStepLabel(LinuxStep::readServiceJournal));
    EXPECT_EQ(store.processStore().processDetailError(Selection::process(serverA, 5))->text(),
              linuxStepLabel(LinuxStep::readProcessDetail));
}

TEST_F(WorkspaceProcessesAndServices, AJournalIsKeptWhateverTheSelectionAndEvenAfterAStop)
{
    const Selection key = Selection::service(serverA, QStringLiteral("cron.service"));
    const LinuxServiceJournal journal{QStringLiteral("cron.service"), QStringLiteral("line\n"), fixture.now};
    auto held = gate();
    systemd.journals.push_back(succeed(journal, held));
    std::stop_source stop;
    QCoro::Task<> loading = store.serviceStore().loadServiceJournal(serverA, QStringLiteral("cron.service"),
                                                                    connection(), stop.get_token());
    // Here the stop also precedes the reply, yet the journal is kept. This differs from a list
    // refresh, where a result that arrives after a stop is thrown away.
    stop.request_stop();
    held->open();
    waitFor(std::move(loading));
    EXPECT_EQ(store.serviceStore().serviceJournal(key), journal);
    // The caller passes no such number, so the 200 in the request comes from the store.
    EXPECT_EQ(systemd.journalRequests.front().second, 200);

    // A failure after a stop records nothing; without a stop it is kept.
    held = gate();
    systemd.journals.push_back(fail<LinuxServiceJournal>(std::runtime_error("journalctl died"), held));
    std::stop_source second;
    loading = store.serviceStore().loadServiceJournal(serverA, QStringLiteral("cron.service"), connection(),
                                                      second.get_token());
    second.request_stop();
    held->open();
    waitFor(std::move(loading));
    EXPECT_EQ(store.serviceStore().serviceJournalError(key), std::nullopt);
    // The failed reload leaves the journal from the first load in place.
    EXPECT_EQ(store.serviceStore().serviceJournal(key), journal);

    systemd.journals.push_back(fail<LinuxServiceJournal>(std::runtime_error("journalctl died")));
    // The same failure without a stop token is recorded, which shows that the stop, not the kind
    // of error, silenced it above.
    waitFor(store.serviceStore().loadServiceJournal(serverA, QStringLiteral("cron.service"), connection()));
    ASSERT_TRUE(store.serviceStore().serviceJournalError(key).has_value());
    EXPECT_EQ(store.serviceStore().serviceJournalError(key)->text(), linuxStepLabel(LinuxStep::readServiceJournal));
    EXPECT_TRUE(store.serviceStore().loadingServiceJournals().isEmpty());
}

// --- Signals and service actions

TEST_F(WorkspaceProcessesAndServices, ASuccessfulSignalIsLoggedAndFollowedByTheListAndDetail)
{
    // Pairs the force flag with the activity kind it must be logged as.
    struct Row {
        bool force;
        Kind kind;
    };
    for (const Row row : {Row{false, Kind::linuxProcessTerminate}, Row{true, Kind::linuxProcessKill}}) {
        SCOPED_TRACE(row.force ? "kill" : "terminate");
        for (const bool survives : {true, false}) {
            SCOPED_TRACE(survives ? "process still listed" : "process gone");
            test::WorkspaceFixture fresh;
            const Selection key = Selection::process(serverA, 10);
            fresh.store.inspectorStore().setInspectorSelection(key, serverA);
            // An old detail is seeded so that both outcomes leave a visible change: it is replaced
            // if the process survives and removed if not.
            fresh.store.processStore().setProcessDetails({{key, detail(10, QStringLiteral("old"))}});
            // The list the store reads after the signal. PID 10 is in it just in the surviving
            // case.
            QList<LinuxProcess> after{process(1)};
            if (survives)
                after << process(10);
            fresh.processes->lists.push_back(succeed(after));
            // Queued in both cases, but a process missing from the new list must leave it unused.
            fresh.processes->details.push_back(succeed(detail(10, QStringLiteral("new"))));

            // No signal reply is queued, so the fake's default answer counts as success. The call
            // then refreshes the list before it decides whether to reload the detail.
            waitFor(fresh.store.processStore().signalProcess(serverA, 10, row.force, connection()));
            ASSERT_EQ(fresh.activity.entries.size(), 1u);
            EXPECT_EQ(fresh.activity.entries[0].kind, row.kind);
            EXPECT_EQ(fresh.activity.entries[0].sourceID, serverA);
            EXPECT_EQ(fresh.activity.entries[0].route, InfrastructureActivityRoute::linuxProcesses(serverA));
            EXPECT_EQ(fresh.processes->listCalls, 1);
            if (survives) {
                EXPECT_EQ(fresh.store.processStore().processDetail(key), detail(10, QStringLiteral("new")));
                EXPECT_EQ(fresh.store.processStore().processDetailError(key), std::nullopt);
            } else {
                // The refreshed list alone settles it: with {1} and no 10, the store records
                // processNotFound without asking for the detail.
                EXPECT_TRUE(fresh.processes->detailPIDs.empty());
                EXPECT_EQ(fresh.store.processStore().processDetail(key), std::nullopt);
                EXPECT_EQ(fresh.store.processStore().processDetailError(key),
                          LinuxManagementError::processNotFound(10));
            }
            EXPECT_TRUE(fresh.store.processStore().performingProcessActions().isEmpty());
        }
    }
}

TEST_F(WorkspaceProcessesAndServices, AFailedSignalThrowsUnderItsStepAndLeavesNoTrace)
{
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "kill" : "terminate");
        test::WorkspaceFixture fresh;
        fresh.processes->signals.push_back(fail<test::Done>(std::runtime_error("kill: not allowed here")));
        try {
            waitFor(fresh.store.processStore().signalProcess(serverA, 10, force, connection()));
            // Without this line a call that throws nothing would skip the catch block and its
            // checks unnoticed.
            ADD_FAILURE() << "the signal's failure was not thrown";
        } catch (const LinuxManagementError& error) {
            EXPECT_EQ(error.value(), Case::commandFailed);
            // The label follows the force flag, so a failed kill and a failed terminate can be
            // told apart in the message.
            EXPECT_EQ(error.text(), linuxStepLabel(force ? LinuxStep::forceTerminateProcess
                                                         : LinuxStep::terminateProcess));
        }
        // The caller gets the failure through the exception, so the store keeps no copy of it as a
        // detail error. It also starts no follow-up refresh and logs nothing, but it must release
        // the busy mark so that the user can try again.
        EXPECT_TRUE(fresh.store.processStore().performingProcessActions().isEmpty());
        EXPECT_TRUE(fresh.store.processStore().processDetailErrors().isEmpty());
        EXPECT_EQ(fresh.processes->listCalls, 0);
        EXPECT_TRUE(fresh.activity.entries.empty());
    }
}

// A cancelled action is no failure to show: the cancellation comes back as
// it is, never as a classified error.
TEST_F(WorkspaceProcessesAndServices, ACancelledActionRethrowsTheCancellation)
{
    processService.signals.push_back(fail<test::Done>(CancellationError()));
    systemd.actions.push_back(fail<test::Done>(CancellationError()));
    EXPECT_THROW(waitFor(store.processStore().signalProcess(serverA, 10, false, connection())), CancellationError);
    EXPECT_THROW(waitFor(store.serviceStore().performServiceAction(serverA, LinuxServiceAction::stop,
                                                                   QStringLiteral("a.service"), connection())),
                 CancellationError);
    // Leaving by exception has to clear the busy marks as well, or the same process and unit would
    // stay blocked for later actions.
    EXPECT_TRUE(store.processStore().performingProcessActions().isEmpty());
    EXPECT_TRUE(store.serviceStore().performingServiceActions().isEmpty());
    EXPECT_TRUE(fixture.activity.entries.empty());
}

// The start time the list showed goes with the signal, so that the host can
// tell the listed process from a later one that got its PID.
TEST_F(WorkspaceProcessesAndServices, ASignalCarriesTheListedStartTime)
{
    // The helper sets no start time, so it is added here to give the signal something to carry.
    LinuxProcess listed = process(10);
    listed.startTime = QStringLiteral("Wed Dec 16 09:00:01 2026");
    store.processStore().setProcesses({{serverA, {listed}}});
    // Each signal is followed by a list refresh, which takes this reply. The stored list is empty
    // from then on.
    processService.lists.push_back(succeed(QList<LinuxProcess>{}));
    waitFor(store.processStore().signalProcess(serverA, 10, false, connection()));
    // PID 11 was never listed, so the store has no start time to send and passes none; the signal
    // is still sent.
    processService.lists.push_back(succeed(QList<LinuxProcess>{}));
    waitFor(store.processStore().signalProcess(serverA, 11, false, connection()));
    ASSERT_EQ(processService.signalStartTimes.size(), 2u);
    EXPECT_EQ(processService.signalStartTimes[0], QStringLiteral("Wed Dec 16 09:00:01 2026"));
    EXPECT_EQ(processService.signalStartTimes[1], std::nullopt) << "a PID the list does not hold";
}

TEST_F(WorkspaceProcessesAndServices, ASecondSignalToABusyProcessIsANoOp)
{
    auto held = gate();
    // Holding the reply keeps the first signal running, and with it the busy mark.
    processService.signals.push_back(succeed(test::Done{}, held));
    QCoro::Task<> first = store.processStore().signalProcess(serverA, 10, false, connection());
    EXPECT_TRUE(store.processStore().performingProcessActions().contains(Selection::process(serverA, 10)));

    // The second call asks for a kill while the first asked for a terminate, and is still ignored.
    // The busy mark covers the process, not the kind of signal, and the rejected call returns
    // normally instead of throwing.
    EXPECT_NO_THROW(waitFor(store.processStore().signalProcess(serverA, 10, true, connection())));
    EXPECT_EQ(processService.signalled.size(), 1u);
    waitFor(store.processStore().signalProcess(serverA, 11, false, connection()));
    EXPECT_EQ(processService.signalled.size(), 2u) << "another PID of the server proceeds";

    held->open();
    waitFor(std::move(first));
    EXPECT_TRUE(store.processStore().performingProcessActions().isEmpty());
}

TEST_F(WorkspaceProcessesAndServices, AServiceActionReloadsTheListAndTheSelectedUnitsDetailOnly)
{
    const QString name = QStringLiteral("nginx.service");
    for (const bool selected : {true, false}) {
        SCOPED_TRACE(selected ? "unit selected" : "another unit selected");
        test::WorkspaceFixture fresh;
        // In the second round x.service is selected, so the unit acted on is not the one on
        // display.
        fresh.store.inspectorStore().setInspectorSelection(
            Selection::service(serverA, selected ? name : QStringLiteral("x.service")), serverA);
        fresh.systemd->lists.push_back(succeed(QList<LinuxServiceUnit>{unit(name)}));
        fresh.systemd->details.push_back(succeed(unit(name)));

        waitFor(
            fresh.store.serviceStore().performServiceAction(serverA, LinuxServiceAction::restart, name, connection()));
        EXPECT_EQ(fresh.systemd->listCalls, 1);
        // The list is read in both rounds, but the detail is requested just when the unit acted on
        // is the selected one. The journal is not read again in either round.
        EXPECT_EQ(fresh.systemd->detailUnits, selected ? QStringList{name} : QStringList{});
        EXPECT_TRUE(fresh.systemd->journalRequests.empty());
        EXPECT_EQ(fresh.store.serviceStore().serviceDetail(Selection::service(serverA, name)).has_value(), selected);
        EXPECT_TRUE(fresh.store.serviceStore().performingServiceActions().isEmpty());
    }
}

TEST_F(WorkspaceProcessesAndServices, EachServiceActionLogsItsKindAndFailsUnderItsStepLabel)
{
    struct Row {
        LinuxServiceAction action;
        Kind kind;
        // The expected label is written out instead of being taken from linuxStepLabel, so the
        // test pins the text the user sees.
        const char* label;
    };
    const Row rows[] = {
        {LinuxServiceAction::start, Kind::linuxServiceStart, "启动服务"},
        {LinuxServiceAction::restart, Kind::linuxServiceRestart, "重启服务"},
        {LinuxServiceAction::stop, Kind::linuxServiceStop, "停止服务"},
        {LinuxServiceAction::enable, Kind::linuxServiceEnable, "启用开机启动服务"},
        {LinuxServiceAction::disable, Kind::linuxServiceDisable, "禁用开机启动服务"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::WorkspaceFixture fresh;
        // With no action reply queued the fake succeeds, which produces the one log entry checked
        // below.
        waitFor(fresh.store.serviceStore().performServiceAction(serverA, row.action, QStringLiteral("a.service"),
                                                                connection()));
        ASSERT_EQ(fresh.activity.entries.size(), 1u);
        EXPECT_EQ(fresh.activity.entries[0].kind, row.kind);
        EXPECT_EQ(fresh.activity.entries[0].route, InfrastructureActivityRoute::linuxServices(serverA));
        EXPECT_EQ(fresh.systemd->performed.front().first, row.action);

        // The second run uses the same store, so a busy mark left by the first run would make the
        // action a no-op and the expected exception would not come.
        fresh.systemd->actions.push_back(fail<test::Done>(std::runtime_error("Job failed")));
        try {
            waitFor(fresh.store.serviceStore().performServiceAction(serverA, row.action, QStringLiteral("a.service"),
                                                                    connection()));
            ADD_FAILURE() << "the action's failure was not thrown";
        } catch (const LinuxManagementError& error) {
            EXPECT_EQ(error.value(), Case::commandFailed);
            EXPECT_EQ(error.text(), QString::fromUtf8(row.label));
        }
        // Still the entry of the first run: a failed action adds none.
        EXPECT_EQ(fresh.activity.entries.size(), 1u);
        EXPECT_TRUE(fresh.store.serviceStore().performingServiceActions().isEmpty());
    }
}

TEST_F(WorkspaceProcessesAndServices, ASecondActionOnABusyUnitIsANoOp)
{
    auto held = gate();
    systemd.actions.push_back(succeed(test::Done{}, held));
    QCoro::Task<> first = store.serviceStore().performServiceAction(serverA, LinuxServiceAction::stop,
                                                                    QStringLiteral("a.service"), connection());
    // Another action on the same unit is ignored too, because the busy mark belongs to the unit
    // and not to the action.
    EXPECT_NO_THROW(waitFor(store.serviceStore().performServiceAction(serverA, LinuxServiceAction::start,
                                                                      QStringLiteral("a.service"), connection())));
    EXPECT_EQ(systemd.performed.size(), 1u);
    // A different unit of the same server is free to proceed while a.service is still waiting.
    waitFor(store.serviceStore().performServiceAction(serverA, LinuxServiceAction::start, QStringLiteral("b.service"),
                                                      connection()));
    EXPECT_EQ(systemd.performed.size(), 2u);
    held->open();
    waitFor(std::move(first));
    EXPECT_TRUE(store.serviceStore().performingServiceActions().isEmpty());
}

TEST_F(WorkspaceProcessesAndServices, AnOperationResumingAfterTheStoreIsGoneChangesNothing)
{
    auto held = gate();
    // A separate fixture on the heap, hiding the class member of the same name, so that it can be
    // destroyed while its operations are suspended.
    auto store = std::make_unique<test::WorkspaceFixture>();
    store->processes->lists.push_back(succeed(QList<LinuxProcess>{process(1)}, held));
    store->processes->signals.push_back(succeed(test::Done{}, held));
    QCoro::Task<> refreshing = store->store.processStore().refreshProcesses(serverA, connection());
    QCoro::Task<> signalling = store->store.processStore().signalProcess(serverA, 3, false, connection());
    // Keeps the fake alive past the reset so that its call count can still be read at the end.
    auto processes = store->processes;
    // The store has to go before the gate opens. Both coroutines then resume with no store behind
    // them, and would touch a destroyed object if they used it without checking.
    store.reset();
    held->open();
    EXPECT_NO_THROW(waitFor(std::move(refreshing)));
    EXPECT_NO_THROW(waitFor(std::move(signalling)));
    // The one call is the refresh's own. The signal would normally read the list again after
    // succeeding, which would make it two.
    EXPECT_EQ(processes->listCalls, 1) << "no follow-up refresh without a store";
}

// --- Previews

TEST_F(WorkspaceProcessesAndServices, TopProcessesOrderByCpuThenMemoryThenPid)
{
    // PID 4 leads with 5 percent CPU. The rest tie at 1, so PID 2 follows with 50 bytes of memory
    // against 10, and the last tie between 3 and 9 goes to the lower PID.
    store.processStore().setProcesses(
        {{serverA, {process(9, 1, 10), process(4, 5, 10), process(3, 1, 10), process(2, 1, 50)}}});
    QList<std::int32_t> pids;
    for (const LinuxProcess& row : store.processStore().topProcesses(serverA, 7))
        pids << row.pid;
    EXPECT_EQ(pids, (QList<std::int32_t>{4, 2, 3, 9}));
    // The limit is an upper bound: 7 returned all four rows and 2 cuts the list. Zero, a negative
    // limit or a server without a list gives an empty result.
    EXPECT_EQ(store.processStore().topProcesses(serverA, 2).size(), 2);
    EXPECT_TRUE(store.processStore().topProcesses(serverA, 0).isEmpty());
    EXPECT_TRUE(store.processStore().topProcesses(serverA, -3).isEmpty());
    EXPECT_TRUE(store.processStore().topProcesses(serverB, 7).isEmpty());
}

TEST_F(WorkspaceProcessesAndServices, TopServicesPutFailedFirstUnknownLastAndNumbersByValue)
{
    // The input order is mixed so that no expected neighbours are already in place. The unit with
    // the unrecognised states comes first here and must end up last.
    store.serviceStore().setServices(
        {{serverA,
          {
              unit(QStringLiteral("weird.service"), QStringLiteral("maintenance"), QStringLiteral("odd")),
              unit(QStringLiteral("worker10.service")),
              unit(QStringLiteral("stopped.service"), QStringLiteral("inactive"), QStringLiteral("dead")),
              unit(QStringLiteral("Worker2.service")),
              unit(QStringLiteral("leaving.service"), QStringLiteral("deactivating"), QStringLiteral("x")),
              unit(QStringLiteral("boom.service"), QStringLiteral("failed"), QStringLiteral("failed")),
              unit(QStringLiteral("alpha.service"), QStringLiteral("reloading"), QStringLiteral("x")),
          }}});
    QStringList names;
    for (const LinuxServiceUnit& row : store.serviceStore().topServices(serverA, 7))
        names << row.name;
    // Ignoring case but comparing digit by digit, worker10 would precede Worker2, since 1 sorts
    // before 2. Comparing the numbers by value puts 2 before 10.
    EXPECT_EQ(names, (QStringList{"boom.service", "alpha.service", "Worker2.service", "worker10.service",
                                  "leaving.service", "stopped.service", "weird.service"}));
    EXPECT_TRUE(store.serviceStore().topServices(serverA, 0).isEmpty());
}

TEST(LinuxServiceRuntimeState, ActiveStateDecidesThenSubState)
{
    using State = LinuxServiceRuntimeState;
    struct Row {
        const char* active;
        const char* sub;
        State state;
    };
    // A known active state wins over the sub state, so ACTIVE/dead is running and inactive/running
    // is stopped. An unknown or empty one falls back to the sub state: maintenance/Exited gives
    // running and x/failed gives failed. Letter case is ignored in both, but blanks are not
    // trimmed, so " active" is not recognised, and with the sub state "odd" the result is unknown.
    const Row rows[] = {
        {"ACTIVE", "dead", State::running},       {"inactive", "running", State::stopped},
        {"failed", "", State::failed},            {"activating", "start", State::activating},
        {"deactivating", "stop", State::deactivating}, {"reloading", "reload", State::reloading},
        {"maintenance", "Exited", State::running}, {"", "dead", State::stopped},
        {"x", "failed", State::failed},           {" active", "odd", State::unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.active) + "/" + row.sub);
        EXPECT_EQ(linuxServiceRuntimeState(QString::fromUtf8(row.active), QString::fromUtf8(row.sub)), row.state);
    }
}

} // namespace
} // namespace tw
