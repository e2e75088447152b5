/*
 * Drives a LinuxMonitoringCoordinator through its refreshes, loops, sweeps, prunes and user
 * actions, with fakes behind it and a clock that the tests move by hand. The fixture hands the
 * coordinator its collaborators: a connection source that can be told to fail, a sleep that
 * returns at once and moves the clock, and targets that log the work asked of them. Tests then
 * compare that log, the sleeps taken, the broker's cache and the next refresh interval with worked
 * values. Coroutines start running when called, so a test can hold work at a gate, look at the
 * state halfway, then open the gate and wait for the end. What is stamped as refreshed, and when,
 * is mostly read back through refreshInterval, where 1 s also means that nothing was stamped.
 */
#include "foundation/Async.h"
#include "inventory/KeychainError.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxStepLabel.h"
#include "runtime/ServerRuntimeStore.h"
#include "ssh/SSHHostKey.h"
#include "support/TestSupport.h"

#include "linux/WorkspaceStoreTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;
using Activity = LinuxWorkspaceActivity;
using Clock = LinuxMonitoringCoordinator::Clock;

// credential() and provide() both hand out this key, so a connection from the broker and one from
// the fixture name the same host key.
const QString hostKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");

// One logged event. The defaulted equality lets a test compare a whole log with an expected
// vector, order included.
struct Call {
    QString kind;
    QUuid serverID;
    friend bool operator==(const Call&, const Call&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call;
// without it a failed comparison would print raw bytes.
void PrintTo(const Call& call, std::ostream* out)
{
    *out << call.kind.toStdString() << "@" << call.serverID.toString().toStdString();
}

// The stores behind a refresh: records every call, and holds each at the gate
// while one is set.
class FakeTargets final : public LinuxRefreshTargets {
public:
    // A QCoro task runs at once up to its first suspension, so enter has logged the call before
    // the co_await below is reached. The three collecting methods differ only in the kind they
    // log.
    QCoro::Task<> collectMetrics(ManagedServer server, LinuxCommandConnection, std::stop_token) override
    {
        QCoro::Task<> call = enter(QStringLiteral("host"), server.id);
        co_await std::move(call);
    }
    // Decides how a failed connection is reported: with metrics at hand the server's data becomes
    // stale, without them unavailable.
    bool hasMetrics(const ManagedServer& server) const override { return withMetrics.contains(server.id); }
    QCoro::Task<> refreshProcesses(QUuid serverID, LinuxCommandConnection, std::stop_token) override
    {
        QCoro::Task<> call = enter(QStringLiteral("processes"), serverID);
        co_await std::move(call);
    }
    QCoro::Task<> refreshServices(QUuid serverID, LinuxCommandConnection, std::stop_token) override
    {
        QCoro::Task<> call = enter(QStringLiteral("services"), serverID);
        co_await std::move(call);
    }
    void recordConnectionFailure(const std::exception& error, const QUuid& serverID) override
    {
        // Reuses Call with the error text in place of the kind; the tests check the count and the
        // server.
        connectionFailures.push_back({QString::fromUtf8(error.what()), serverID});
    }
    void prune(const QSet<QUuid>& keeping) override { pruned = keeping; }

    // Shared body of the three refreshes. The call is logged and counted before any suspension, so
    // calls gives the order of starting, not of ending, and inFlight is exact while the gate is
    // shut.
    QCoro::Task<> enter(QString kind, QUuid serverID)
    {
        calls.push_back({kind, serverID});
        ++inFlight;
        mostInFlight = std::max(mostInFlight, inFlight);
        // The awaiter below gets a raw pointer, so this copy keeps the gate alive for as long as
        // the call is suspended, even if the test puts another gate in the field.
        const std::shared_ptr<test::ReplyGate> held = gate;
        if (held) {
            test::ReplyGate::Awaiter waiting{held.get()};
            co_await waiting;
        }
        // Reached only after the gate has released the call; mostInFlight keeps the peak, which
        // can still be checked once everything has ended.
        --inFlight;
    }

    std::vector<Call> calls;
    std::shared_ptr<test::ReplyGate> gate;
    int inFlight = 0;
    int mostInFlight = 0;
    QSet<QUuid> withMetrics;
    std::vector<Call> connectionFailures;
    // Empty until the first prune, which keeps "never pruned" apart from "pruned with nothing to
    // keep".
    std::optional<QSet<QUuid>> pruned;
};

// A refresh is logged but does not put the server into loaded; a test that needs a server to count
// as already loaded inserts the id itself.
class FakeDocker final : public LinuxDockerLoading {
public:
    bool hasLoadedOrFailed(const QUuid& serverID) const override { return loaded.contains(serverID); }
    QCoro::Task<> refresh(ManagedServer server) override
    {
        refreshed.push_back(server.id);
        co_return;
    }
    QSet<QUuid> loaded;
    std::vector<QUuid> refreshed;
};

// Time here is the field now, read by both the broker and the coordinator. It moves only when a
// test or the fake sleep moves it, so intervals can be checked to the exact second.
class MonitoringCoordinatorTest : public ::testing::Test {
protected:
    // The callbacks capture this and read the fields when they run, so a test can change now,
    // connectionFailures or sleepBudget after the coordinator has been built.
    MonitoringCoordinatorTest()
        : settings(test::makeTemporarySettings()),
          directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }),
          broker([](ManagedServer server, std::stop_token) { return credential(std::move(server)); }, nullptr,
                 [this] { return now; })
    {
        web = makeServer(QStringLiteral("web"));
        db = makeServer(QStringLiteral("db"));
        LinuxMonitoringCoordinator::Collaborators collaborators;
        collaborators.broker = &broker;
        collaborators.directory = &directory;
        collaborators.targets = &targets;
        collaborators.docker = &docker;
        // A plain lambda that calls a static coroutine: the pointer and the server become
        // parameters stored in the coroutine frame. Were the lambda itself a coroutine, its
        // captures would stay in the closure object and be lost if that went away first.
        collaborators.connectionProvider = [this](ManagedServer server, std::stop_token stop) {
            return provide(this, std::move(server), stop);
        };
        collaborators.now = [this] { return now; };
        // A fixed wall-clock date, separate from the clock that paces refreshes; the failure test
        // expects exactly this value as lastAttemptAt.
        collaborators.date = [] { return Date::fromUnixSeconds(1765000000); };
        collaborators.sleep = [this](Clock::duration delay, std::stop_token stop) { return sleep(this, delay, stop); };
        coordinator = std::make_unique<LinuxMonitoringCoordinator>(std::move(collaborators));
    }

    // Runs before any member is destroyed, so the directory and the settings it writes to both
    // still exist.
    ~MonitoringCoordinatorTest() override { directory.flushWrites(); }

    // Gives every server a fresh id and saves it in the directory. The fresh id lets a table test
    // reuse one coordinator without stamps from earlier cases; the saving matters because failures
    // are recorded for saved servers only.
    ManagedServer makeServer(const QString& name)
    {
        ManagedServer server;
        server.id = QUuid::createUuid();
        server.name = name;
        server.kind = ServerKind::linux;
        server.host = name + QStringLiteral(".example");
        server.port = 22;
        server.username = QStringLiteral("ops");
        directory.updateServer(server);
        return server;
    }

    // Feeds the broker alone. The server is taken by value so that it lives in the coroutine frame
    // across any suspension.
    static QCoro::Task<SSHCredentialInfo> credential(ManagedServer server)
    {
        SSHCredentialInfo info;
        info.host = server.host;
        info.port = server.port;
        info.username = server.username;
        info.password = QStringLiteral("pw");
        info.hostPublicKey = hostKey;
        co_return info;
    }

    // Connection source of the coordinator. It does not touch the broker, so the broker's cache is
    // filled only by seedBrokerCache, and a missing entry afterwards means the coordinator dropped
    // it.
    static QCoro::Task<LinuxCommandConnection> provide(MonitoringCoordinatorTest* self, ManagedServer server,
                                                       std::stop_token)
    {
        // Counted before the throw, so failed attempts are included.
        ++self->connectionsAsked;
        // Failures are used up front first, one per attempt; when the queue is empty, connecting
        // succeeds again.
        if (!self->connectionFailures.empty()) {
            const std::exception_ptr failure = self->connectionFailures.front();
            self->connectionFailures.pop_front();
            std::rethrow_exception(failure);
        }
        co_return LinuxCommandConnection{ServerEndpoint{server.host, static_cast<int>(server.port)}, server.username,
                                         QStringLiteral("pw"), hostKey};
    }

    // Passes the time asked for at once; ends the loop after sleepBudget sleeps.
    static QCoro::Task<> sleep(MonitoringCoordinatorTest* self, Clock::duration delay, std::stop_token)
    {
        self->sleeps.push_back(std::chrono::duration<double>(delay).count());
        self->now += delay;
        // The stop is requested inside the last permitted sleep, so the loop finds it on return
        // and starts no further round: a budget of 5 gives exactly 5 recorded sleeps. It affects
        // only loops started with loopStop's token.
        if (static_cast<int>(self->sleeps.size()) >= self->sleepBudget)
            self->loopStop.request_stop();
        co_return;
    }

    // Runs one host refresh to its end; the gate must be unset or open, or the wait would not
    // finish.
    void refresh(const ManagedServer& server, Activity activity, bool force = false)
    {
        waitFor(coordinator->refreshHost(server, activity, force));
    }

    void advance(double seconds)
    {
        // Fractional seconds do not convert implicitly to a duration with integer ticks, hence the
        // cast.
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // Drops the server ids, for tests where a single server is involved and only the order of the
    // kinds matters.
    std::vector<QString> kindsCalled() const
    {
        std::vector<QString> kinds;
        for (const Call& call : targets.calls)
            kinds.push_back(call.kind);
        return kinds;
    }

    // Puts a connection into the broker so that a test can tell whether the coordinator keeps or
    // drops it. A failed ASSERT ends only this helper, not the test that called it.
    void seedBrokerCache(const ManagedServer& server)
    {
        waitFor(broker.connection(server));
        ASSERT_TRUE(broker.hasCachedConnection(server.id));
    }

    // The order of the members matters: settings and runtime are built before the directory that
    // uses them, and the coordinator comes last, so it is destroyed before the stores and fakes it
    // points to.
    std::shared_ptr<SettingsStore> settings;
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory;
    Clock::time_point now = Clock::time_point(1000s);
    LinuxCredentialBroker broker;
    FakeTargets targets;
    FakeDocker docker;
    // Errors that provide() will throw. Not to be confused with targets.connectionFailures, which
    // holds what the coordinator reported.
    std::deque<std::exception_ptr> connectionFailures;
    int connectionsAsked = 0;
    std::vector<double> sleeps;
    int sleepBudget = 1;
    std::stop_source loopStop;
    ManagedServer web;
    ManagedServer db;
    std::unique_ptr<LinuxMonitoringCoordinator> coordinator;
};

// These must match the strings FakeTargets passes to enter, since the logs are compared as text.
const QString host = QStringLiteral("host");
const QString processes = QStringLiteral("processes");
const QString services = QStringLiteral("services");

TEST(LinuxWorkspaceActivity, RawValuesRoundTripAndNothingElseParses)
{
    const std::vector<std::pair<Activity, const char*>> table{
        {Activity::overview, "overview"}, {Activity::processes, "processes"}, {Activity::services, "services"},
        {Activity::files, "files"},       {Activity::terminal, "terminal"},   {Activity::docker, "docker"},
        {Activity::background, "background"},
    };
    for (const auto& [activity, raw] : table) {
        EXPECT_EQ(linuxWorkspaceActivityRawValue(activity), QLatin1String(raw));
        EXPECT_EQ(linuxWorkspaceActivity(QLatin1String(raw)), activity) << raw;
    }
    // Near misses: parsing is an exact match, with no case folding, no trimming and no prefixes.
    for (const char* other : {"", "Overview", "overview ", "process", "idle"})
        EXPECT_FALSE(linuxWorkspaceActivity(QLatin1String(other)).has_value()) << other;
}

// What a host refresh runs, after a forced overview refresh (all three lists
// stamped at once) some seconds ago.
TEST_F(MonitoringCoordinatorTest, DueRefreshesFollowTheActivity)
{
    struct Case {
        Activity activity;
        std::optional<double> secondsSinceLast; // none: never refreshed
        bool force;
        std::vector<QString> expected;
    };
    // The rows fix the intervals from both sides: overview has host 5 s, processes 5 s and
    // services 25 s; processes has host 8 s and list 5 s; services has host 20 s and list 15 s;
    // files, terminal and docker have host 30 s; background has host 15 s. The bound is inclusive:
    // on overview 4.9 s runs nothing and 5 s runs host and processes. Force ignores the intervals
    // but not the activity, so a forced processes refresh still leaves services out.
    const std::vector<Case> cases{
        {Activity::overview, std::nullopt, false, {host, processes, services}},
        {Activity::overview, 4.9, false, {}},
        {Activity::overview, 5, false, {host, processes}},
        {Activity::overview, 25, false, {host, processes, services}},
        {Activity::processes, std::nullopt, false, {host, processes}},
        {Activity::processes, 5, false, {processes}},
        {Activity::processes, 8, false, {host, processes}},
        {Activity::processes, 0, true, {host, processes}},
        {Activity::services, std::nullopt, false, {host, services}},
        {Activity::services, 15, false, {services}},
        {Activity::services, 20, false, {host, services}},
        {Activity::files, 29.9, false, {}},
        {Activity::files, 30, false, {host}},
        {Activity::files, 0, true, {host}},
        {Activity::terminal, 30, false, {host}},
        {Activity::docker, 30, false, {host}},
        {Activity::background, std::nullopt, false, {host}},
        {Activity::background, 14.9, false, {}},
        {Activity::background, 15, false, {host}},
    };
    for (const Case& c : cases) {
        // A new server per row, so a row without secondsSinceLast really has no stamps.
        const ManagedServer server = makeServer(QStringLiteral("case"));
        if (c.secondsSinceLast) {
            refresh(server, Activity::overview, true);
            advance(*c.secondsSinceLast);
        }
        // Removes the three calls of the preparing overview refresh; only what the refresh under
        // test runs is compared.
        targets.calls.clear();
        refresh(server, c.activity, c.force);
        EXPECT_EQ(kindsCalled(), c.expected)
            << linuxWorkspaceActivityRawValue(c.activity).toStdString() << " after "
            << c.secondsSinceLast.value_or(-1) << " s, force " << c.force;
    }
}

TEST_F(MonitoringCoordinatorTest, RefreshIntervalIsTheEarliestDueRefreshAndAtLeastOneSecond)
{
    // A forced refresh made at seconds after the start of the case. It stamps the host and the
    // lists its activity shows, which is how a case gives the host and a list different ages.
    struct Step {
        double at;
        Activity activity;
    };
    struct Case {
        std::vector<Step> forcedRefreshes;
        double queryAt;
        Activity activity;
        double expected;
    };
    // The result is the smallest remainder among what the activity shows, raised to 1 s. In the
    // row queried at 2.5 s, the files step at 1 s restamped the host alone: the host has 8 - 1.5 =
    // 6.5 s left and processes 5 - 2.5 = 2.5 s, so 2.5 is expected.
    const std::vector<Case> cases{
        // Never refreshed: 1 s whatever the activity.
        {{}, 0, Activity::overview, 1},
        {{}, 0, Activity::files, 1},
        {{}, 0, Activity::background, 1},
        // Host 3 s ago, processes 4 s ago: the process list is due in 1 s.
        {{{0, Activity::processes}, {1, Activity::files}}, 4, Activity::processes, 1},
        // Host 1.5 s ago (8 s interval), processes 2.5 s ago (5 s interval).
        {{{0, Activity::processes}, {1, Activity::files}}, 2.5, Activity::processes, 2.5},
        {{{0, Activity::files}}, 10, Activity::files, 20},
        // Host 20 s, services 15 s: the smaller remainder.
        {{{0, Activity::services}}, 4, Activity::services, 11},
        // Overdue: never below 1 s.
        {{{0, Activity::overview}}, 100, Activity::overview, 1},
        // Lists that the activity does not show do not count.
        {{{0, Activity::files}}, 3, Activity::background, 12},
    };
    for (const Case& c : cases) {
        const ManagedServer server = makeServer(QStringLiteral("case"));
        const Clock::time_point start = now;
        for (const Step& step : c.forcedRefreshes) {
            // Steps and the query are offsets from the same start, not from each other, so the
            // clock goes back before each advance.
            now = start;
            advance(step.at);
            refresh(server, step.activity, true);
        }
        now = start;
        advance(c.queryAt);
        EXPECT_DOUBLE_EQ(coordinator->refreshInterval(server.id, c.activity), c.expected)
            << linuxWorkspaceActivityRawValue(c.activity).toStdString() << " at " << c.queryAt;
    }
}

TEST_F(MonitoringCoordinatorTest, ChildRefreshesOverlapAndASecondHostRefreshDoesNothing)
{
    // With the gate shut the refreshes stay suspended, which makes the state in the middle of a
    // refresh visible.
    targets.gate = std::make_shared<test::ReplyGate>();
    // Runs synchronously until all three children wait at the gate, so the checks below need no
    // event loop.
    QCoro::Task<> running = coordinator->refreshHost(web, Activity::overview, false);
    // All three started, in order, before any of them ended.
    EXPECT_EQ(kindsCalled(), (std::vector<QString>{host, processes, services}));
    EXPECT_EQ(targets.inFlight, 3);
    EXPECT_TRUE(coordinator->isRefreshing(web.id));

    // Even a forced refresh returns at once while the server is being refreshed. The counts below
    // show that it started nothing and asked for no connection, and that the three children share
    // a single one.
    waitFor(coordinator->refreshHost(web, Activity::overview, true));
    EXPECT_EQ(targets.calls.size(), 3u);
    EXPECT_EQ(connectionsAsked, 1);
    EXPECT_TRUE(docker.refreshed.empty());

    targets.gate->open();
    waitFor(std::move(running));
    EXPECT_FALSE(coordinator->isRefreshing(web.id));
    // The first Docker load comes after the lists, on the overview only.
    EXPECT_EQ(docker.refreshed, std::vector<QUuid>{web.id});
}

// The load needs both the overview and a server that Docker does not report as loaded or failed:
// web is skipped on processes and files, db is skipped on the overview because it is in loaded,
// and web on the overview is the one load.
TEST_F(MonitoringCoordinatorTest, DockerIsLoadedOnlyOnTheOverviewAndOnlyOnce)
{
    refresh(web, Activity::processes, true);
    refresh(web, Activity::files, true);
    EXPECT_TRUE(docker.refreshed.empty());
    docker.loaded.insert(db.id);
    refresh(db, Activity::overview, true);
    EXPECT_TRUE(docker.refreshed.empty());
    refresh(web, Activity::overview, true);
    EXPECT_EQ(docker.refreshed, std::vector<QUuid>{web.id});
}

// A connection that cannot be built: recorded for a saved server by its
// issue, the cached connection dropped, no time stamped.
// What the user asks for (a forced host refresh: "立即刷新", "重试", the
// refresh commands; the manual list refreshes) first posts the user's action
// on the server, which lifts a failure held until the user acts; the paced
// refreshes of the loops do not.
TEST_F(MonitoringCoordinatorTest, RefreshesTheUserAskedForPostTheUsersAction)
{
    std::vector<QUuid> acted;
    // No receiver object is given, so the slot runs directly inside the emit and acted is up to
    // date when a refresh returns.
    QObject::connect(&runtime, &ServerRuntimeStore::userActed, [&](const QUuid& id) { acted.push_back(id); });
    struct Row {
        const char* name;
        std::function<QCoro::Task<>()> refresh;
        bool posts;
    };
    // Tasks start when called, so each row holds a function that makes its task; stored tasks
    // would all have run before acted was first cleared.
    const std::vector<Row> rows = {
        {"paced host refresh", [&] { return coordinator->refreshHost(web, Activity::overview, false); }, false},
        {"forced host refresh", [&] { return coordinator->refreshHost(web, Activity::overview, true); }, true},
        {"process list", [&] { return coordinator->refreshProcesses(web); }, true},
        {"service list", [&] { return coordinator->refreshServices(web); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        acted.clear();
        waitFor(row.refresh());
        EXPECT_EQ(acted, row.posts ? std::vector<QUuid>{web.id} : std::vector<QUuid>{});
    }
    // Posted before the refresh asks for its connection: a refresh of a
    // server with one already running returns at once, after posting.
    targets.gate = std::make_shared<test::ReplyGate>();
    // Held at the gate, this keeps web marked as refreshing for the second forced refresh below.
    QCoro::Task<> running = coordinator->refreshHost(web, Activity::overview, true);
    acted.clear();
    // Taken while the first refresh is held, since that one has already asked for its connection;
    // an unchanged count shows the second returned before asking.
    const int asked = connectionsAsked;
    waitFor(coordinator->refreshHost(web, Activity::overview, true));
    EXPECT_EQ(acted, std::vector<QUuid>{web.id});
    EXPECT_EQ(connectionsAsked, asked);
    targets.gate->open();
    waitFor(std::move(running));
}

// Checks every place a failed connection leaves a trace: access phase, data phase, attempt date,
// issue, reachability, the lists and the broker's cache. No refresh of the targets may run.
TEST_F(MonitoringCoordinatorTest, ConnectionFailuresLandInTheRuntimeStatusAndTheLists)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool hasMetrics;
        ServerAccessPhase access;
        ServerDataPhase data;
        // None where the error says nothing about the host being up, as with a key or credential
        // problem; false once the session was disconnected.
        std::optional<bool> reachable;
    };
    const std::vector<Case> cases{
        {"unapproved key", std::make_exception_ptr(DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::unapproved)),
         false, ServerAccessPhase::failed, ServerDataPhase::unavailable, std::nullopt},
        {"missing credential", std::make_exception_ptr(KeychainError::notFound()), true,
         ServerAccessPhase::credentialsMissing, ServerDataPhase::stale, std::nullopt},
        {"locked keyring", std::make_exception_ptr(KeychainError::authenticationRequired()), false,
         ServerAccessPhase::authorizationRequired, ServerDataPhase::unavailable, std::nullopt},
        {"host offline", std::make_exception_ptr(LinuxManagementError::sshDisconnected(QStringLiteral("reset"))),
         true, ServerAccessPhase::failed, ServerDataPhase::stale, false},
    };
    for (const Case& c : cases) {
        const ManagedServer server = makeServer(QStringLiteral("case"));
        // Without a cached connection beforehand, the later check that it is gone would pass for
        // no reason.
        seedBrokerCache(server);
        if (c.hasMetrics)
            targets.withMetrics.insert(server.id);
        targets.calls.clear();
        targets.connectionFailures.clear();
        // Queued for provide(), so the next connection attempt throws it; the field of the same
        // name in targets, cleared just above, receives the report.
        connectionFailures.push_back(c.error);

        refresh(server, Activity::overview);

        SCOPED_TRACE(c.name);
        EXPECT_TRUE(targets.calls.empty());
        EXPECT_FALSE(broker.hasCachedConnection(server.id));
        EXPECT_FALSE(coordinator->isRefreshing(server.id));
        const ServerRuntimeStatus status = runtime.status(server.id);
        EXPECT_EQ(status.access, c.access);
        EXPECT_EQ(status.data, c.data);
        EXPECT_EQ(status.lastAttemptAt, Date::fromUnixSeconds(1765000000));
        ASSERT_TRUE(status.issue.has_value());
        EXPECT_EQ(directory.runtime().status(server.id).reachability.lastReachable, c.reachable);
        // ASSERT rather than EXPECT, because front() on an empty vector is undefined.
        ASSERT_EQ(targets.connectionFailures.size(), 1u);
        EXPECT_EQ(targets.connectionFailures.front().serverID, server.id);
        // Timed from the last completed refresh: none, so 1 s.
        EXPECT_DOUBLE_EQ(coordinator->refreshInterval(server.id, Activity::overview), 1);
    }
}

// The caller still holds a copy of a server that has left the directory. Its cached connection is
// dropped and its refreshing mark cleared, but no issue or list failure is written for an id that
// is no longer saved.
TEST_F(MonitoringCoordinatorTest, FailureOfARemovedServerRecordsNothing)
{
    seedBrokerCache(web);
    directory.removeServer(web.id);
    connectionFailures.push_back(std::make_exception_ptr(KeychainError::notFound()));

    refresh(web, Activity::overview);

    EXPECT_FALSE(broker.hasCachedConnection(web.id));
    EXPECT_FALSE(runtime.status(web.id).issue.has_value());
    EXPECT_TRUE(targets.connectionFailures.empty());
    EXPECT_FALSE(coordinator->isRefreshing(web.id));
}

TEST_F(MonitoringCoordinatorTest, CancelledHostRefreshStampsAndRecordsNothing)
{
    seedBrokerCache(web);
    targets.gate = std::make_shared<test::ReplyGate>();
    std::stop_source stop;
    QCoro::Task<> running = coordinator->refreshHost(web, Activity::overview, false, stop.get_token());
    // The stop has to come before the gate opens. The held calls then end normally and the
    // coordinator must notice the stop by itself; the other way round, the refresh would complete
    // and be stamped.
    stop.request_stop();
    targets.gate->open();
    waitFor(std::move(running));

    EXPECT_FALSE(coordinator->isRefreshing(web.id));
    // A cancelled refresh gives up the cached connection, unlike a cancelled process signal, which
    // keeps it.
    EXPECT_FALSE(broker.hasCachedConnection(web.id));
    EXPECT_FALSE(runtime.status(web.id).issue.has_value());
    EXPECT_TRUE(targets.connectionFailures.empty());
    EXPECT_TRUE(docker.refreshed.empty());
    // 1 s is the answer for a server never refreshed; a stamp would give 5 s, as the clock has not
    // moved.
    EXPECT_DOUBLE_EQ(coordinator->refreshInterval(web.id, Activity::overview), 1);
}

TEST_F(MonitoringCoordinatorTest, LoopRefreshesWhatIsDueAndSleepsUntilTheEarliest)
{
    sleepBudget = 5;
    std::optional<QUuid> activeDuringRun;
    std::optional<Activity> activityDuringRun;
    // Keeps the values of the first signal only, so the return to background when the loop ends
    // cannot overwrite them.
    QObject::connect(coordinator.get(), &LinuxMonitoringCoordinator::activityChanged, [&] {
        if (activityDuringRun)
            return;
        activityDuringRun = coordinator->activity();
        activeDuringRun = coordinator->activeServerID();
    });

    waitFor(coordinator->startMonitoring(web, Activity::overview, loopStop.get_token()));

    EXPECT_EQ(activeDuringRun, web.id);
    EXPECT_EQ(activityDuringRun, Activity::overview);
    // After each round the earliest due item is 5 s away. At 20 s this holds for the services too:
    // 25 - 20 = 5.
    EXPECT_EQ(sleeps, (std::vector<double>{5, 5, 5, 5, 5}));
    // At 0 s everything; at 5, 10, 15 and 20 s host and processes (the
    // services wait for 25 s; the fifth sleep ends the loop).
    EXPECT_EQ(kindsCalled(), (std::vector<QString>{host, processes, services, host, processes, host, processes, host,
                                                   processes, host, processes}));
    // The loop clears its own fields on the way out, so no server counts as active after it.
    EXPECT_FALSE(coordinator->activeServerID().has_value());
    EXPECT_EQ(coordinator->activity(), Activity::background);
}

TEST_F(MonitoringCoordinatorTest, LoopRetriesAFailedConnectionOneSecondAfterEachAttempt)
{
    sleepBudget = 3;
    // One failure more than the three attempts expected, so the queue never runs dry and no
    // attempt can succeed.
    for (int i = 0; i < 4; ++i)
        connectionFailures.push_back(std::make_exception_ptr(
            DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::changed)));

    waitFor(coordinator->startMonitoring(web, Activity::files, loopStop.get_token()));

    // Files alone would wait 30 s, but a failed attempt stamps nothing, so the interval stays at 1
    // s.
    EXPECT_EQ(sleeps, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(connectionsAsked, 3);
    EXPECT_EQ(targets.connectionFailures.size(), 3u);
    EXPECT_TRUE(targets.calls.empty());
}

// A change of server or activity is a new loop: the old loop, stopped after
// the new one started, leaves the new one's fields alone.
TEST_F(MonitoringCoordinatorTest, StoppingAReplacedLoopLeavesTheNewLoopsFields)
{
    targets.gate = std::make_shared<test::ReplyGate>();
    std::stop_source first;
    std::stop_source second;
    QCoro::Task<> firstLoop = coordinator->startMonitoring(web, Activity::overview, first.get_token());
    EXPECT_EQ(coordinator->activeServerID(), web.id);
    // Starts while the first loop is still held in its refresh, and takes over the active server
    // and activity at once.
    QCoro::Task<> secondLoop = coordinator->startMonitoring(db, Activity::services, second.get_token());
    EXPECT_EQ(coordinator->activeServerID(), db.id);
    EXPECT_EQ(coordinator->activity(), Activity::services);

    // Both are stopped before any call is released, so each loop ends after its current refresh
    // instead of starting another round.
    first.request_stop();
    second.request_stop();
    // The first loop ends first: the second's fields stay.
    std::vector<std::coroutine_handle<>> waiting;
    // Taking the handles out of the gate lets the test resume them in chosen groups; opening the
    // gate would release both loops together. The five are host, processes and services for web,
    // then host and services for db.
    waiting.swap(targets.gate->waiting);
    // web's three refreshes come first in the queue.
    ASSERT_EQ(waiting.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i)
        waiting[i].resume();
    // The first loop runs its clean-up here while the second is still suspended. It must see that
    // the fields now belong to db and leave them alone.
    waitFor(std::move(firstLoop));
    EXPECT_EQ(coordinator->activeServerID(), db.id);
    EXPECT_EQ(coordinator->activity(), Activity::services);

    // Releases db's two calls; the loop that owns the fields is the one that resets them.
    for (std::size_t i = 3; i < waiting.size(); ++i)
        waiting[i].resume();
    waitFor(std::move(secondLoop));
    EXPECT_FALSE(coordinator->activeServerID().has_value());
    EXPECT_EQ(coordinator->activity(), Activity::background);
}

// A prune reaches three places: the targets, the broker's cache and the coordinator's own stamps.
TEST_F(MonitoringCoordinatorTest, PruneKeepsOnlyTheGivenServers)
{
    seedBrokerCache(web);
    seedBrokerCache(db);
    refresh(web, Activity::overview);
    refresh(db, Activity::overview);
    advance(2);

    coordinator->prune({web.id});

    EXPECT_EQ(targets.pruned, QSet<QUuid>{web.id});
    EXPECT_TRUE(broker.hasCachedConnection(web.id));
    EXPECT_FALSE(broker.hasCachedConnection(db.id));
    // web keeps its stamp from 2 s ago: 5 - 2 = 3. db has lost its stamp and is back to 1 s.
    EXPECT_DOUBLE_EQ(coordinator->refreshInterval(web.id, Activity::overview), 3);
    EXPECT_DOUBLE_EQ(coordinator->refreshInterval(db.id, Activity::overview), 1);

    // An empty set is a real request that forgets every server, not a request to do nothing.
    coordinator->prune({});
    EXPECT_EQ(targets.pruned, QSet<QUuid>{});
    EXPECT_FALSE(broker.hasCachedConnection(web.id));
    EXPECT_DOUBLE_EQ(coordinator->refreshInterval(web.id, Activity::overview), 1);
}

TEST_F(MonitoringCoordinatorTest, PruneDuringARefreshLetsTheServerRefreshAgain)
{
    targets.gate = std::make_shared<test::ReplyGate>();
    QCoro::Task<> running = coordinator->refreshHost(web, Activity::background, false);
    // Clears the refreshing mark while the refresh is still held, so a new one would not be turned
    // away. The old refresh must then still end normally, although its mark is gone.
    coordinator->prune({});
    EXPECT_FALSE(coordinator->isRefreshing(web.id));
    targets.gate->open();
    waitFor(std::move(running));
}

// On background a refresh makes only the host call, so the number of calls in flight equals the
// number of servers being refreshed.
TEST_F(MonitoringCoordinatorTest, SweepRefreshesEveryServerAtMostEightAtATime)
{
    QList<ManagedServer> fleet;
    for (int i = 0; i < 20; ++i)
        fleet.append(makeServer(QStringLiteral("s%1").arg(i)));
    targets.gate = std::make_shared<test::ReplyGate>();

    QCoro::Task<> sweep = coordinator->refreshHosts(fleet, Activity::background);
    // Checked before the gate opens: the sweep has filled every slot and started no server beyond
    // the limit.
    EXPECT_EQ(targets.inFlight, LinuxMonitoringCoordinator::sweepConcurrency);
    targets.gate->open();
    waitFor(std::move(sweep));

    EXPECT_EQ(targets.mostInFlight, LinuxMonitoringCoordinator::sweepConcurrency);
    QSet<QUuid> collected;
    for (const Call& call : targets.calls) {
        EXPECT_EQ(call.kind, host);
        collected.insert(call.serverID);
    }
    // Twenty distinct ids: the servers beyond the first batch were refreshed as well, none left
    // out.
    EXPECT_EQ(collected.size(), 20);
}

TEST_F(MonitoringCoordinatorTest, BackgroundSweepReadsTheServersEachRoundAndSleepsUntilTheFirstIsDue)
{
    sleepBudget = 3;
    int rounds = 0;
    // Counts the rounds as well as supplying the list. The sweep gets the function, not a list, so
    // a server added while it runs is picked up in the next round.
    auto servers = [&] {
        ++rounds;
        // db joins in the second round.
        return rounds == 1 ? QList<ManagedServer>{web} : QList<ManagedServer>{web, db};
    };
    waitFor(coordinator->runBackgroundSweep(servers, loopStop.get_token()));

    EXPECT_EQ(rounds, 3);
    // Round 1 at 0 s: web; then 15 s: web and db; db is due at 30 s with web.
    EXPECT_EQ(sleeps, (std::vector<double>{15, 15, 15}));
    // Within a round the calls follow the order of the list. In round 2 web is due after 15 s, and
    // db because it was never refreshed.
    EXPECT_EQ(targets.calls, (std::vector<Call>{{host, web.id}, {host, web.id}, {host, db.id}, {host, web.id},
                                                {host, db.id}}));
}

// A signal goes through the workspace store over the server's connection;
// the store reloads the list, so the process list counts as refreshed.
TEST_F(MonitoringCoordinatorTest, TerminateProcessSignalsThroughTheWorkspaceStoreAndStampsTheProcessList)
{
    test::WorkspaceFixture workspace;
    // Stamps the host and the process list at 0 s, which gives the stamp made by the signal
    // something to replace.
    refresh(web, Activity::processes, true);
    advance(3);

    waitFor(coordinator->terminateProcess(4242, true, web, workspace.store));

    EXPECT_EQ(workspace.processes->signalled, (std::vector<std::pair<std::int32_t, bool>>{{4242, true}}));
    // The coordinator's own refreshes go to targets, so this one listing comes from the store's
    // reload after the signal.
    EXPECT_EQ(workspace.processes->listCalls, 1);
    // One connection for the refresh and one for the signal.
    EXPECT_EQ(connectionsAsked, 2);
    // Host refreshed 3 s ago (8 s), processes just now (5 s).
    EXPECT_DOUBLE_EQ(coordinator->refreshInterval(web.id, Activity::processes), 5);
}

// Every failure reaches the caller classified under the signal's label; only
// a lost connection drops the cached one.
TEST_F(MonitoringCoordinatorTest, TerminateProcessFailuresAreClassifiedAndALostConnectionIsDropped)
{
    // Failures without a better classification carry one of these two labels, chosen by the force
    // flag.
    const QString plain = linuxStepLabel(LinuxStep::terminateProcess);
    const QString forced = linuxStepLabel(LinuxStep::forceTerminateProcess);
    struct Case {
        const char* name;
        bool force;
        std::exception_ptr connectionError; // none: the signal itself fails
        std::exception_ptr signalError;
        LinuxManagementError expected;
        bool keepsCachedConnection;
    };
    // Plain errors are sorted by their text: a reset or closed connection becomes sshDisconnected,
    // "Operation not permitted" becomes permissionDenied, and the rest becomes commandFailed under
    // the label. An error that is already a LinuxManagementError passes through unchanged.
    const std::vector<Case> cases{
        {"connection lost while connecting", false,
         std::make_exception_ptr(std::runtime_error("ssh: Connection reset by peer")), nullptr,
         LinuxManagementError::sshDisconnected(QStringLiteral("ssh: Connection reset by peer")), false},
        {"connection refused otherwise", true, std::make_exception_ptr(std::runtime_error("boom")), nullptr,
         LinuxManagementError::commandFailed(forced, QStringLiteral("boom")), true},
        {"session lost during the signal", true, nullptr,
         std::make_exception_ptr(std::runtime_error("Connection closed by remote host")),
         LinuxManagementError::sshDisconnected(QStringLiteral("Connection closed by remote host")), false},
        {"signal refused by the host", false, nullptr,
         std::make_exception_ptr(std::runtime_error("kill: Operation not permitted")),
         LinuxManagementError::permissionDenied(QStringLiteral("kill: Operation not permitted")), true},
        {"error of the signal passed on as it is", false, nullptr,
         std::make_exception_ptr(LinuxManagementError::processNotFound(4242)),
         LinuxManagementError::processNotFound(4242), true},
        {"plain signal failing", false, nullptr, std::make_exception_ptr(std::runtime_error("exit 1")),
         LinuxManagementError::commandFailed(plain, QStringLiteral("exit 1")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WorkspaceFixture workspace;
        const ManagedServer server = makeServer(QStringLiteral("case"));
        seedBrokerCache(server);
        // An error comes either from connecting or from the signal, never both in one case, so
        // exactly one of the two queues is filled.
        if (c.connectionError)
            connectionFailures.push_back(c.connectionError);
        else
            workspace.processes->signals.push_back(c.signalError ? test::Reply<test::Done>{std::nullopt, c.signalError, nullptr}
                                                                 : test::Reply<test::Done>{});

        // Kept outside the try so that the checks run after the call has unwound. An exception of
        // another type is not caught and fails the test.
        std::optional<LinuxManagementError> thrown;
        try {
            waitFor(coordinator->terminateProcess(4242, c.force, server, workspace.store));
        } catch (const LinuxManagementError& error) {
            thrown = error;
        }

        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(*thrown, c.expected);
        EXPECT_EQ(broker.hasCachedConnection(server.id), c.keepsCachedConnection);
        // With no connection, no signal may be sent; otherwise it was sent once and not retried.
        EXPECT_EQ(workspace.processes->signalled.size(), c.connectionError ? 0u : 1u);
        // Nothing was reloaded: the process list is not stamped.
        EXPECT_DOUBLE_EQ(coordinator->refreshInterval(server.id, Activity::processes), 1);
        // The mark for an action in progress must be removed on failure too, or the process would
        // stay busy in the store.
        EXPECT_TRUE(workspace.store.processStore().performingProcessActions().isEmpty());
    }
}

TEST_F(MonitoringCoordinatorTest, CancelledTerminateProcessThrowsTheCancellation)
{
    test::WorkspaceFixture workspace;
    seedBrokerCache(web);
    const auto gate = std::make_shared<test::ReplyGate>();
    // The scripted reply waits at the gate and then throws CancellationError, so the cancellation
    // arrives from inside the signal.
    workspace.processes->signals.push_back(
        test::fail<test::Done>(CancellationError(), gate));
    std::stop_source stop;
    QCoro::Task<> running = coordinator->terminateProcess(7, false, web, workspace.store, stop.get_token());
    stop.request_stop();
    gate->open();
    // Cancellation keeps its own type and is not wrapped in a LinuxManagementError, so a caller
    // can tell it from a failure.
    EXPECT_THROW(waitFor(std::move(running)), CancellationError);
    EXPECT_TRUE(broker.hasCachedConnection(web.id));
}

TEST(SleepUnlessStopped, EndsEarlyWhenStopped)
{
    std::stop_source stop;
    // A 60 s sleep is far longer than the test waits, so a finished task shows that the stop ended
    // it.
    QCoro::Task<> sleeping = sleepUnlessStopped(60s, stop.get_token());
    stop.request_stop();
    EXPECT_TRUE(test::waitUntil([&] { return sleeping.isReady(); }, 2000));
}

} // namespace
} // namespace tw

namespace tw {
namespace {

// A unit action goes through the workspace store, which reloads the unit
// list: the list's clock restarts, so the next periodic read is a full
// interval away.
TEST_F(MonitoringCoordinatorTest, ServiceActionsRunThroughTheWorkspaceStoreAndStampTheUnitList)
{
    test::WorkspaceFixture workspace;
    // Stamps the host and the unit list at 0 s; the action at 3 s restamps the list alone.
    refresh(web, Activity::services, true);
    advance(3);

    waitFor(coordinator->performServiceAction(LinuxServiceAction::restart, QStringLiteral("nginx.service"), web,
                                              workspace.store));

    ASSERT_EQ(workspace.systemd->performed.size(), 1u);
    EXPECT_EQ(workspace.systemd->performed.front(),
              std::make_pair(LinuxServiceAction::restart, QStringLiteral("nginx.service")));
    // The store's single reload after the action; the forced refresh above went to targets and is
    // not counted here.
    EXPECT_EQ(workspace.systemd->listCalls, 1);
    // Host refreshed 3 s ago (20 s), services just now (15 s).
    EXPECT_DOUBLE_EQ(coordinator->refreshInterval(web.id, Activity::services), 15);
}

// Same rules as for process signals, but here the label comes from the action itself, so there is
// no force flag.
TEST_F(MonitoringCoordinatorTest, ServiceActionFailuresAreClassifiedUnderTheActionAndALostConnectionIsDropped)
{
    struct Case {
        const char* name;
        std::exception_ptr connectionError;
        std::exception_ptr actionError;
        LinuxManagementError expected;
        bool keepsCachedConnection;
    };
    // The loop below performs stop, so an unclassified failure such as "exit 5" must come back
    // under the label of stop.
    const QString stopLabel = linuxServiceActionStepLabel(LinuxServiceAction::stop);
    const std::vector<Case> cases{
        {"connection lost while connecting", std::make_exception_ptr(std::runtime_error("Connection reset by peer")),
         nullptr, LinuxManagementError::sshDisconnected(QStringLiteral("Connection reset by peer")), false},
        {"session lost during the action", nullptr,
         std::make_exception_ptr(std::runtime_error("Connection closed by remote host")),
         LinuxManagementError::sshDisconnected(QStringLiteral("Connection closed by remote host")), false},
        {"refused by the host", nullptr, std::make_exception_ptr(LinuxManagementError::permissionDenied(QStringLiteral("Access denied"))),
         LinuxManagementError::permissionDenied(QStringLiteral("Access denied")), true},
        {"plain failure under the action's label", nullptr, std::make_exception_ptr(std::runtime_error("exit 5")),
         LinuxManagementError::commandFailed(stopLabel, QStringLiteral("exit 5")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WorkspaceFixture workspace;
        const ManagedServer server = makeServer(QStringLiteral("case"));
        // Each case starts with a cached connection, so both keeping and dropping it can be
        // observed.
        seedBrokerCache(server);
        if (c.connectionError)
            connectionFailures.push_back(c.connectionError);
        else
            workspace.systemd->actions.push_back(test::Reply<test::Done>{std::nullopt, c.actionError, nullptr});

        std::optional<LinuxManagementError> thrown;
        try {
            waitFor(coordinator->performServiceAction(LinuxServiceAction::stop, QStringLiteral("a.service"), server,
                                                      workspace.store));
        } catch (const LinuxManagementError& error) {
            thrown = error;
        }
        // Ends the test here if nothing was thrown, since the next line dereferences the optional.
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(*thrown, c.expected);
        EXPECT_EQ(broker.hasCachedConnection(server.id), c.keepsCachedConnection);
        // A failed action does not reload the units, so the list gets no stamp, and this server,
        // never refreshed, still answers 1 s.
        EXPECT_EQ(workspace.systemd->listCalls, 0);
        EXPECT_DOUBLE_EQ(coordinator->refreshInterval(server.id, Activity::services), 1);
        // The store must drop its in-progress mark for the unit on failure as well as on success.
        EXPECT_TRUE(workspace.store.serviceStore().performingServiceActions().isEmpty());
    }
}

} // namespace
} // namespace tw
