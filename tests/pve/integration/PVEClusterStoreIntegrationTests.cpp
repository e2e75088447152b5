/*
 * Drives the cluster store and the node shell transport against a fake PVE server and judges them
 * by three things: the requests the server logged, the entries in an activity log, and the state
 * the store shows afterwards. A test usually sets the fake's control document, saves a credential,
 * refreshes to get a snapshot, then submits an action or loads a series. Several tests act while a
 * request is held back, so that a reset, a stop or a destroyed store meets work in flight. The
 * shell tests take the address and ticket obtained through the store and open a websocket terminal
 * with them.
 */
#include "foundation/Uuid.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETerminalProxyTransport.h"
#include "pve/PVETestSupport.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "pve/integration/PVEFakeServerSuite.h"
#include "support/FakePVEServer.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrlQuery>

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tw;
using test::describe;
using test::failureOf;

namespace {

// This pair goes both into the fake's token table in SetUp and into the keychain through
// saveToken, so sign-in works as long as the two agree. Tests provoke a refusal by overwriting the
// table's entry after the token was saved.
const char* const tokenID = "root@pam!ci";
const char* const tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";

// One call to the activity log. An entry made by record() has no failure, while recordFailed()
// fills it, so comparing the failure with std::nullopt also tells which of the two was called.
struct RecordedActivity {
    InfrastructureActivityKind kind;
    QUuid sourceID;
    InfrastructureActivityRoute route;
    // The failure text of an operation that failed on the server.
    std::optional<QString> failure;
};

// Keeps what the store reports, in order of arrival. Both methods append before they run onRecord,
// so the callback already finds the new entry in the list. The date is dropped because no test
// compares it.
class ActivityLog : public InfrastructureActivityRecording {
public:
    void record(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                Date) override
    {
        entries.push_back({kind, sourceID, route, std::nullopt});
        if (onRecord)
            onRecord();
    }
    void recordFailed(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                      Date, const QString& failure) override
    {
        entries.push_back({kind, sourceID, route, failure});
        if (onRecord)
            onRecord();
    }
    std::vector<RecordedActivity> entries;
    // Runs as each entry arrives.
    std::function<void()> onRecord;
};

// Gives each test its own keychain, settings, directory and store, all pointed at the suite's
// server. Since that server is driven by one control document and one request log, SetUp puts both
// back to a known start.
class PVEClusterStoreAgainstFake : public test::PVEFakeServerSuite {
protected:
    // Also called directly by the test of failing refreshes, once per case, so it has to work on a
    // fixture already in use. It renews the server's document, the request log, the pin and the
    // directory entry, but leaves the keychain and the store's own state as they are.
    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        server->setControl({{"users", {{"root@pam", "secret"}}},
                            {"tokens", {{tokenID, tokenSecret}}},
                            {"ticketGeneration", 0},
                            {"certificate", "primary"}});
        // The counting helpers scan the whole log, so it has to start empty for a count of one to
        // mean one request by this test.
        server->clearRequests();
        // The pin comes before any credential is saved, because a saved token is bound to a
        // connection identity that includes the pinned fingerprint. The test that unpins first
        // shows the other order: no request goes out until the certificate is pinned again.
        pins.pin(server->primaryFingerprint(), server->authority());
        lab = test::pveServer(server->host(), server->port());
        // The broker asks the directory whether a server is still current, so the directory has to
        // know this one before the store uses a credential for it.
        directory.updateServer(lab);
        activity.onRecord = nullptr;
        // The fake's tasks end at once or after a few reads: read them often.
        store.setTaskFollowing({std::chrono::milliseconds(20), std::chrono::milliseconds(80), std::chrono::hours(1)});
    }

    // Reads of a task's status on `node` (the task id escaped as one segment).
    size_t taskStatusReads(const std::string& node) const
    {
        size_t count = 0;
        // For "pve1" the prefix becomes "/api2/json/nodes/pve1/tasks/UPID%3Apve1%3A", since the
        // colons of a task id arrive percent-encoded. The "/status" ending is checked as well, so
        // any other request below the same task is not counted.
        const std::string prefix = "/api2/json/nodes/" + node + "/tasks/UPID%3A" + node + "%3A";
        for (const auto& request : server->requests()) {
            const std::string path = request["path"];
            if (request["method"] == "GET" && path.rfind(prefix, 0) == 0 && path.ends_with("/status"))
                ++count;
        }
        return count;
    }

    // Changes start from the document in force, so keys a test does not touch keep their value. A
    // canned response therefore stays active until it is erased, which is why the loops over cases
    // erase theirs at the end.
    void control(const std::function<void(Json&)>& change)
    {
        Json document = server->control();
        change(document);
        server->setControl(document);
    }

    void saveToken() { waitFor(store.saveToken(tokenID, tokenSecret, lab)); }

    // Matches the end of the path, so the length of the suffix decides how much is counted:
    // "/rrddata" covers nodes and guests alike, while "/nodes/pve1/rrddata" leaves out
    // "/nodes/pve1/qemu/100/rrddata". The size is compared first because the unsigned subtraction
    // would wrap for a path shorter than the suffix.
    size_t countRequests(const std::string& method, const std::string& pathSuffix) const
    {
        size_t count = 0;
        for (const auto& request : server->requests()) {
            const std::string path = request["path"];
            if (request["method"] == method && path.size() >= pathSuffix.size() &&
                path.compare(path.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0)
                ++count;
        }
        return count;
    }

    // Runs the task; `during` fires once, as soon as `ready` holds.
    template <class T>
    void waitWith(QCoro::Task<T>&& task, std::function<bool()> ready, std::function<void()> during)
    {
        // The timer fires inside the event loop that waitFor runs, which is how `during` gets its
        // turn while the task is suspended. If the task ends before `ready` holds, `during` does
        // not run at all, so callers that depend on it check a flag or a consequence afterwards.
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (ready()) {
                // Stopped before the callback runs, so that a callback which turns the event loop
                // itself cannot be entered a second time.
                poll.stop();
                during();
            }
        });
        poll.start();
        waitFor(std::move(task));
    }

    // The order of these members matters. Each is built from ones above it, and destruction runs
    // in reverse, so the store goes before the broker, the activity log and the directory it was
    // given, and the temporary folder outlives the store that was given a file in it.
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory{*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    // The callback reads `directory` through the fixture, so the directory is declared above the
    // broker and is still there when the broker is destroyed.
    PVECredentialBroker broker{keychain, pins, [this](const ManagedServer& s) { return directory.isCurrent(s); }};
    ActivityLog activity;
    QTemporaryDir dataFolder;
    QString historyFile = dataFolder.filePath(QStringLiteral("monitoring/pve-rrd-history-v1.json"));
    PVEClusterStore store{broker, pins, &directory, &activity, historyFile};
    ManagedServer lab;
};

// Covers the plain path: one snapshot with two nodes and two guests, no error line, and a runtime
// status that is current and reachable. The generation is compared with its value before the
// refresh, so the test does not depend on where counting starts.
TEST_F(PVEClusterStoreAgainstFake, RefreshStoresTheSnapshotAndReportsSuccess)
{
    saveToken();
    const quint64 generation = store.refreshGeneration(lab.id);
    waitFor(store.refresh(lab));

    const auto snapshot = store.snapshot(lab.id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->nodes.size(), 2u);
    EXPECT_EQ(snapshot->instances.size(), 2u);
    EXPECT_FALSE(store.isLoading(lab.id));
    // The text after << is evaluated only when the check fails, that is when the optional holds a
    // message, so dereferencing it there is valid.
    EXPECT_FALSE(store.errorMessage(lab.id)) << store.errorMessage(lab.id)->toStdString();
    EXPECT_EQ(store.refreshGeneration(lab.id), generation + 1);
    const ServerRuntimeStatus status = runtime.status(lab.id);
    EXPECT_EQ(status.data, ServerDataPhase::current);
    EXPECT_EQ(status.transport, ServerTransportPhase::reachable);
    // No page shows a series of the cluster: the refresh read none.
    EXPECT_EQ(countRequests("GET", "/rrddata"), 0u);
    EXPECT_FALSE(std::holds_alternative<PVEResourceSeries>(
        store.resourceSeriesAvailability(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour)));

    // A second refresh reuses the signed-in client.
    waitFor(store.refresh(lab));
    // The permissions read stands for a sign-in. Two refreshes with one such read mean that the
    // second used the client left by the first.
    EXPECT_EQ(countRequests("GET", "/access/permissions"), 1u);
    EXPECT_EQ(store.refreshGeneration(lab.id), generation + 2);
}

// A token saved while the address had no pinned certificate (as sync
// applies one): nothing is sent until the certificate is confirmed; the next
// refresh after that signs in with the same token, which now names the pin.
TEST_F(PVEClusterStoreAgainstFake, ACertificateConfirmedAfterTheTokenWasSavedKeepsTheTokenUsable)
{
    // States the premise: even for a server that accepts insecure TLS, an unconfirmed certificate
    // has to hold the token back.
    ASSERT_TRUE(lab.allowInsecureTLS);
    pins.unpin(server->authority());
    saveToken();
    // Cleared after saving, so that the empty log checked below speaks for the refresh alone.
    server->clearRequests();
    waitFor(store.refresh(lab));
    EXPECT_FALSE(store.snapshot(lab.id));
    EXPECT_TRUE(store.errorMessage(lab.id));
    EXPECT_TRUE(server->requests().empty()) << "a credential went to a certificate nobody confirmed";

    pins.pin(server->primaryFingerprint(), server->authority());
    waitFor(store.refresh(lab));
    ASSERT_TRUE(store.snapshot(lab.id)) << store.errorMessage(lab.id).value_or(QString()).toStdString();
    EXPECT_FALSE(store.errorMessage(lab.id));
    const auto binding = waitFor(keychain.loadToken(uuidText(lab.id), false)).binding;
    ASSERT_TRUE(binding);
    // The token was saved without a pin, so its binding could not name one then. Equality with the
    // identity computed now shows that the binding was updated once the pinned certificate had
    // been accepted.
    EXPECT_EQ(binding->connection, lab.connectionIdentity(pins));
    EXPECT_EQ(binding->connection.certificateFingerprint, std::optional<QString>(server->primaryFingerprint()));
}

// The window's refresh loop may still be waiting for the keyring or the
// server when the application shuts its stores down: the work ends quietly
// when it resumes, touching neither the store nor its broker.
TEST_F(PVEClusterStoreAgainstFake, RefreshStillRunningWhenTheStoreAndBrokerGoEndsQuietly)
{
    saveToken();
    auto ownBroker = std::make_unique<PVECredentialBroker>(keychain, pins);
    auto ownStore = std::make_unique<PVEClusterStore>(*ownBroker, pins, &directory, &activity, dataFolder.filePath(QStringLiteral("monitoring/other-run.json")));
    // The task starts running at once and suspends at its first wait, so the two resets below hit
    // a refresh that has begun. The store goes first because it holds a reference to the broker.
    QCoro::Task<> running = ownStore->refreshAll({lab});
    ownStore.reset();
    ownBroker.reset();
    // Only here does the event loop turn again and resume the refresh, by which time both objects
    // are gone.
    waitFor(std::move(running));
    EXPECT_TRUE(activity.entries.empty());
}

// Guest loads, submissions and node shells whose store goes while the server
// is still answering end without touching it: no activity, no message, no
// crash (run under valgrind, a touch of the gone store is an invalid read).
static QCoro::Task<> endsEitherWay(QCoro::Task<> task)
{
    // The cases below end differently when their store goes, some by returning and some by
    // throwing. Swallowing the exception lets one loop wait for them all and judge what they left
    // behind instead of how they ended.
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

TEST_F(PVEClusterStoreAgainstFake, WorkStillRunningWhenTheStoreGoesTouchesNothingOfIt)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);  // qemu/100 on pve1
    // The request in `stalled` is the point at which the store is destroyed, so each case names
    // one that its `start` is certain to send.
    struct Case {
        const char* name;
        std::string stalled;  // "METHOD path" the fake holds back
        std::function<QCoro::Task<>(PVEClusterStore&)> start;
    };
    // A coroutine lambda reads its captures through the closure object, so the closures must
    // outlive the running tasks. Keeping them in this vector until the test ends takes care of
    // that. The store comes in as a parameter, since each case runs on one of its own.
    const std::vector<Case> cases = {
        {"guest detail", "GET /api2/json/nodes/pve1/qemu/100/config",
         [&](PVEClusterStore& s) { return s.loadInstanceDetail(web, lab); }},
        {"power action", "POST /api2/json/nodes/pve1/qemu/100/status/stop",
         [&](PVEClusterStore& s) { return s.performPowerAction(PVEInstancePowerAction::stop, web, lab); }},
        {"snapshot", "POST /api2/json/nodes/pve1/qemu/100/snapshot",
         [&](PVEClusterStore& s) { return s.createSnapshot(QStringLiteral("s1"), std::nullopt, web, lab); }},
        {"node shell", "POST /api2/json/nodes/pve1/termproxy",
         [&](PVEClusterStore& s) -> QCoro::Task<> { (void)co_await s.makeShellConnection(QStringLiteral("pve1"), lab); }},
        // The series read a refresh started for a shown series is under way
        // in its lanes (the load joins it).
        {"refresh series", "GET /api2/json/nodes/pve1/rrddata",
         [&](PVEClusterStore& s) -> QCoro::Task<> {
             // The handle lives in the coroutine's frame, so it is released when the coroutine
             // ends, after the store has gone. The case therefore also covers releasing a shown
             // series without its store.
             PVEShownSeries shown = s.showSeries(lab.id, PVEResourceScope::aggregate(), RRDTimeframe::hour);
             co_await s.refresh(lab);
             (void)co_await s.loadResourceSeries(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One second leaves the 20 ms poll plenty of time to see the request arrive and destroy
        // the store before the answer comes.
        control([&](Json& document) { document["responses"][c.stalled] = {{"stallSeconds", 1}}; });
        server->clearRequests();
        activity.entries.clear();
        auto ownStore = std::make_unique<PVEClusterStore>(broker, pins, &directory, &activity,
                                                          dataFolder.filePath(QStringLiteral("monitoring/gone.json")));
        // Splits at the first space, so "POST /api2/json/nodes/pve1/termproxy" gives the method
        // "POST" and the path after it, the two arguments countRequests takes.
        const auto space = c.stalled.find(' ');
        const std::string method = c.stalled.substr(0, space);
        const std::string path = c.stalled.substr(space + 1);
        QCoro::Task<> running = c.start(*ownStore);
        bool gone = false;
        waitWith(
            endsEitherWay(std::move(running)), [&] { return !gone && countRequests(method, path) == 1; },
            [&] {
                gone = true;
                ownStore.reset();
            });
        // Without this check a case whose request was not sent, or was answered too early, would
        // pass without having tested anything.
        EXPECT_TRUE(gone);
        EXPECT_TRUE(activity.entries.empty());
        EXPECT_FALSE(store.operationMessage());
        control([&](Json& document) { document["responses"].erase(c.stalled); });
    }
}

TEST_F(PVEClusterStoreAgainstFake, RefreshFailuresBecomeTheErrorLine)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message;
    };
    // The order of the cases counts. Saved tokens stay in the keychain from one case to the next,
    // so the case without a credential has to run first.
    const std::vector<Case> cases = {
        {"no credential", [] {}, QStringLiteral("请先配置 PVE API Token 或账号密码。")},
        {"refused token",
         [this] {
             // The token is saved while it is still valid and then changed on the server, so the
             // refusal comes from the server's answer and not from saving.
             saveToken();
             control([](Json& c) { c["tokens"][tokenID] = "rotated"; });
         },
         QStringLiteral("PVE 拒绝了当前凭据，请检查账号、密码或 Token。")},
        {"server error",
         [this] {
             saveToken();
             control([](Json& c) { c["responses"]["GET /api2/json/cluster/resources"] = {{"status", 500}}; });
         },
         // The server answered: its status and its reason, not "unreachable".
         QStringLiteral("PVE 服务器返回了错误（HTTP 500）：Internal Server Error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the control document, which takes away the changed token of one case before
        // the next one arranges its own.
        SetUp();
        c.arrange();
        waitFor(store.refresh(lab));
        ASSERT_TRUE(store.errorMessage(lab.id));
        EXPECT_EQ(*store.errorMessage(lab.id), c.message) << store.errorMessage(lab.id)->toStdString();
        EXPECT_FALSE(store.isLoading(lab.id));
        // A missing issue falls back to an empty one, so the comparison fails with a readable
        // difference instead of dereferencing nothing. The same words have to reach both the
        // store's error line and the runtime status.
        EXPECT_EQ(runtime.status(lab.id).issue.value_or(ServerRuntimeIssue{}).message, c.message);
    }
}

// Protects the account from repeated attempts with a credential the server has refused. Three
// ordinary refreshes add up to one sign-in request, and only a refresh marked as the user's own,
// with `true` as its second argument, sends another.
TEST_F(PVEClusterStoreAgainstFake, RefusedCredentialIsNotTriedAgainByAutomaticRefreshes)
{
    saveToken();
    control([](Json& c) { c["tokens"][tokenID] = "rotated"; });
    waitFor(store.refresh(lab));
    waitFor(store.refresh(lab));
    waitFor(store.refresh(lab));
    // One sign-in attempt reached the server; the retries and later
    // refreshes stopped before it.
    EXPECT_EQ(countRequests("GET", "/access/permissions"), 1u);

    // The user's retry is sent.
    control([](Json& c) { c["tokens"][tokenID] = tokenSecret; });
    // The server accepts the token again by now, but an automatic refresh could not find that out,
    // as it stops before sending. The explicit retry raises the count from 1 to 2 and clears the
    // error line.
    waitFor(store.refresh(lab, true));
    EXPECT_EQ(countRequests("GET", "/access/permissions"), 2u);
    EXPECT_FALSE(store.errorMessage(lab.id));
    EXPECT_TRUE(store.snapshot(lab.id));
}

// A page that goes away stops its refresh, and that must not look like a fault of the server. The
// earlier snapshot, the current phase and the time of the last success all stay as they were.
TEST_F(PVEClusterStoreAgainstFake, RefreshStoppedByItsPageRecordsNoFailure)
{
    saveToken();
    waitFor(store.refresh(lab));
    const ServerRuntimeStatus before = runtime.status(lab.id);
    control([](Json& c) { c["responses"]["GET /api2/json/cluster/resources"] = {{"stallSeconds", 3}}; });

    std::stop_source page;
    // The log still holds the first refresh's read of the resources, so the count reaches 2 when
    // the refresh under test has sent its own. The stop then arrives during the three seconds that
    // answer is held back.
    waitWith(
        store.refresh(lab, false, page.get_token()),
        [&] { return countRequests("GET", "/cluster/resources") == 2; }, [&] { page.request_stop(); });

    EXPECT_FALSE(store.errorMessage(lab.id)) << store.errorMessage(lab.id)->toStdString();
    EXPECT_FALSE(store.isLoading(lab.id));
    EXPECT_TRUE(store.snapshot(lab.id));
    const ServerRuntimeStatus after = runtime.status(lab.id);
    EXPECT_FALSE(after.issue);
    EXPECT_EQ(after.data, ServerDataPhase::current);
    EXPECT_EQ(after.lastSuccessAt, before.lastSuccessAt);
}

TEST_F(PVEClusterStoreAgainstFake, PowerActionRecordsActivityAndRefreshes)
{
    saveToken();
    waitFor(store.refresh(lab));
    const auto snapshot = *store.snapshot(lab.id);
    // The second guest is the container lxc/101 on pve2. Its kind is asserted because the request
    // path expected below is built from it.
    const PVEInstanceSummary db = snapshot.instances.at(1);
    ASSERT_EQ(db.kind, PVEGuestKind::lxc);
    server->clearRequests();

    waitFor(store.performPowerAction(PVEInstancePowerAction::reboot, db, lab));

    EXPECT_EQ(countRequests("POST", "/nodes/pve2/lxc/101/status/reboot"), 1u);
    ASSERT_EQ(activity.entries.size(), 1u);
    EXPECT_EQ(activity.entries[0].kind, InfrastructureActivityKind::pvePowerReboot);
    EXPECT_EQ(activity.entries[0].route, InfrastructureActivityRoute::pveInstance(lab.id, "lxc/101"));
    ASSERT_TRUE(store.operationMessage());
    EXPECT_TRUE(store.operationMessage()->contains("db"));
    EXPECT_EQ(countRequests("GET", "/cluster/resources"), 1u);  // the refresh that follows
}

// The server receives the action, but its answer belongs to a connection that has since been
// reset. The store must then neither record it nor show a message, and it must not send the action
// again over the new connection.
TEST_F(PVEClusterStoreAgainstFake, SubmissionWhoseConnectionChangedRecordsNothing)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);
    control([](Json& c) {
        c["responses"]["POST /api2/json/nodes/pve1/qemu/100/status/stop"] = {{"stallSeconds", 1}};
    });

    // The stop is held for a second, and the reset runs as soon as the request appears in the log,
    // so the reset falls between sending and answering.
    waitWith(
        store.performPowerAction(PVEInstancePowerAction::stop, web, lab),
        [&] { return countRequests("POST", "/nodes/pve1/qemu/100/status/stop") == 1; },
        [&] { store.handleConnectionChange(lab.id); });

    EXPECT_EQ(countRequests("POST", "/nodes/pve1/qemu/100/status/stop"), 1u);
    EXPECT_TRUE(activity.entries.empty());
    EXPECT_FALSE(store.operationMessage());
    EXPECT_FALSE(store.errorMessage(lab.id));
}

TEST_F(PVEClusterStoreAgainstFake, GuestChangesSendTheirRequestRecordAndReloadWhereTheyShould)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);  // qemu/100 on pve1
    const PVEInstanceSummary db = store.snapshot(lab.id)->instances.at(1);   // lxc/101 on pve2
    // The space in the name is deliberate: it has to appear as "before%20upgrade" in the paths of
    // the delete and rollback cases.
    SnapshotInfo before;
    before.name = QStringLiteral("before upgrade");

    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> submit;
        std::string method;
        std::string path;
        std::string body;
        InfrastructureActivityKind kind;
        const char* message;
        bool reloadsDetail;
    };
    // Values go out as given: the snapshot name " a " keeps its spaces, " local" becomes
    // "%20local", and zero cores are sent as 0. An empty description is left out of the JSON body
    // altogether. Hardware and backup use a form body, snapshots a JSON one.
    const Case cases[] = {
        {"hardware", [&] { return store.updateHardware(2, 2048, web, lab); }, "PUT", "/api2/json/nodes/pve1/qemu/100/config",
         "cores=2&memory=2048", InfrastructureActivityKind::pveHardwareUpdate, "已提交硬件配置更新", true},
        {"hardware of a container", [&] { return store.updateHardware(0, 0, db, lab); }, "PUT",
         "/api2/json/nodes/pve2/lxc/101/config", "cores=0&memory=0", InfrastructureActivityKind::pveHardwareUpdate,
         "已提交硬件配置更新", true},
        {"snapshot without description", [&] { return store.createSnapshot(" a ", QString(), web, lab); }, "POST",
         "/api2/json/nodes/pve1/qemu/100/snapshot", R"({"snapname":" a "})",
         InfrastructureActivityKind::pveSnapshotCreate, "已提交创建快照任务", true},
        {"snapshot with description", [&] { return store.createSnapshot("s1", QStringLiteral("x"), db, lab); }, "POST",
         "/api2/json/nodes/pve2/lxc/101/snapshot", R"({"description":"x","snapname":"s1"})",
         InfrastructureActivityKind::pveSnapshotCreate, "已提交创建快照任务", true},
        {"delete", [&] { return store.deleteSnapshot(before, web, lab); }, "DELETE",
         "/api2/json/nodes/pve1/qemu/100/snapshot/before%20upgrade", "", InfrastructureActivityKind::pveSnapshotDelete,
         "已提交删除快照任务", true},
        {"rollback", [&] { return store.rollbackSnapshot(before, web, lab); }, "POST",
         "/api2/json/nodes/pve1/qemu/100/snapshot/before%20upgrade/rollback", "",
         InfrastructureActivityKind::pveSnapshotRollback, "已提交快照回滚任务", false},
        {"backup", [&] { return store.startBackup(" local", db, lab); }, "POST", "/api2/json/nodes/pve2/vzdump",
         "mode=snapshot&storage=%20local&vmid=101", InfrastructureActivityKind::pveBackupStart, "已提交备份任务", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clearRequests();
        activity.entries.clear();
        // Cleared for each case, because several cases expect the same text and a message left
        // over from the one before would satisfy the check.
        store.setOperationMessage(std::nullopt);
        waitFor(c.submit());
        const std::vector<Json> requests = server->requests();
        ASSERT_FALSE(requests.empty());
        // The submission is the first request in the log. Reads of the task's status and the
        // reload of the guest's detail come after it, so only index 0 is compared.
        EXPECT_EQ(requests[0]["method"], c.method);
        EXPECT_EQ(requests[0]["path"], c.path);
        EXPECT_EQ(requests[0]["body"], c.body);
        ASSERT_EQ(activity.entries.size(), 1u);
        EXPECT_EQ(activity.entries[0].kind, c.kind);
        EXPECT_EQ(store.operationMessage(), QString::fromUtf8(c.message));
        EXPECT_FALSE(store.errorMessage(lab.id));
        // Reading the guest's configuration stands for a reload of its detail. Hardware changes
        // and the creation or deletion of a snapshot cause one; rollback and backup do not.
        EXPECT_EQ(countRequests("GET", "/config"), c.reloadsDetail ? 1u : 0u);
        // Unlike a power action, none of these changes is followed by a refresh of the cluster.
        EXPECT_EQ(countRequests("GET", "/cluster/resources"), 0u);
    }

    // A refused value becomes the server's error line and a failed entry of
    // the activity log in the same words.
    server->clearRequests();
    activity.entries.clear();
    store.setOperationMessage(std::nullopt);
    waitFor(store.startBackup(QStringLiteral(""), web, lab));
    ASSERT_TRUE(store.errorMessage(lab.id));
    ASSERT_EQ(activity.entries.size(), 1u);
    EXPECT_EQ(activity.entries[0].kind, InfrastructureActivityKind::pveBackupStart);
    // Both sides are optionals, so this checks that the log holds the same words as the error line
    // and that the entry is a failed one.
    EXPECT_EQ(activity.entries[0].failure, store.errorMessage(lab.id));
    EXPECT_FALSE(store.operationMessage());
    EXPECT_EQ(countRequests("GET", "/config"), 0u);
}

// A guest action the server refuses (an offline node's 595, a 400 for a
// bad snapshot name, a 500 for a rollback) is kept for the guest's page with
// the server's words, and recorded as failed in the activity log in the same
// words; a refresh, which clears the error line, leaves it, and only the
// user's dismissal removes it.
TEST_F(PVEClusterStoreAgainstFake, RefusedActionsAreKeptForTheGuestUntilDismissed)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);  // qemu/100 on pve1
    SnapshotInfo before;
    before.name = QStringLiteral("before-upgrade");
    struct Case {
        const char* name;
        std::string request;
        Json answer;
        std::function<QCoro::Task<>()> act;
        InfrastructureActivityKind kind;
        const char* message;
    };
    // The expected texts show how a message is put together: the status code, the reason, then the
    // details of the body after a semicolon. A field error reads "snapname: ..." and a plain
    // message stands alone, each without its trailing line break. When the fake is given no
    // reason, the standard one such as "Bad Request" appears.
    const Case cases[] = {
        {"stop on an offline node", "POST /api2/json/nodes/pve1/qemu/100/status/stop",
         {{"status", 595}, {"reason", "Errors during connection establishment, proxy handshake: No route to host"},
          {"body", ""}},
         [&] { return store.performPowerAction(PVEInstancePowerAction::stop, web, lab); },
         InfrastructureActivityKind::pvePowerStop,
         "PVE 服务器返回了错误（HTTP 595）：Errors during connection establishment, proxy handshake: No route to host"},
        {"snapshot answered 400", "POST /api2/json/nodes/pve1/qemu/100/snapshot",
         {{"status", 400},
          {"body", R"({"data":null,"errors":{"snapname":"invalid format - invalid configuration ID 'bad name'\n"}})"}},
         [&] { return store.createSnapshot(QStringLiteral("bad name"), std::nullopt, web, lab); },
         InfrastructureActivityKind::pveSnapshotCreate,
         "PVE 服务器返回了错误（HTTP 400）：Bad Request; snapname: invalid format - invalid configuration ID 'bad "
         "name'"},
        {"rollback answered 500", "POST /api2/json/nodes/pve1/qemu/100/snapshot/before-upgrade/rollback",
         {{"status", 500}, {"body", R"({"data":null,"message":"VM is locked (backup)\n"})"}},
         [&] { return store.rollbackSnapshot(before, web, lab); }, InfrastructureActivityKind::pveSnapshotRollback,
         "PVE 服务器返回了错误（HTTP 500）：Internal Server Error; VM is locked (backup)"},
    };
    // Counts the signals that name exactly this guest. The comparison adds 1 for a match and 0
    // otherwise, so a signal with another key would leave the total short of the expected 3.
    int changes = 0;
    QObject::connect(&store, &PVEClusterStore::guestActionFailuresChanged, &store,
                     [&](const QString& key) { changes += key == uuidText(lab.id) + ":qemu/100"; });
    // Failures pile up over the cases, since none is dismissed inside the loop, so the guest's
    // list is expected to hold 1, 2 and then 3 entries.
    size_t kept = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control([&](Json& document) { document["responses"][c.request] = c.answer; });
        store.setOperationMessage(std::nullopt);
        activity.entries.clear();
        waitFor(c.act());
        const QList<PVEGuestActionFailure> failures = store.guestActionFailures(lab.id, web.id);
        ASSERT_EQ(failures.size(), qsizetype(++kept));
        EXPECT_EQ(failures.back().kind, c.kind);
        EXPECT_EQ(failures.back().message, QString::fromUtf8(c.message));
        EXPECT_EQ(store.errorMessage(lab.id), QString::fromUtf8(c.message));
        ASSERT_EQ(activity.entries.size(), 1u);
        EXPECT_EQ(activity.entries[0].kind, c.kind);
        EXPECT_EQ(activity.entries[0].failure, QString::fromUtf8(c.message));
        EXPECT_EQ(activity.entries[0].route, PVEGuestActions::activityRoute(web, lab));
        EXPECT_FALSE(store.operationMessage());
        // A refused submission starts no task, so there is no status to read.
        EXPECT_EQ(taskStatusReads("pve1"), 0u);
        control([&](Json& document) { document["responses"].erase(c.request); });
    }
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(store.guestActionFailures(lab.id, QStringLiteral("lxc/101")).isEmpty());

    // A refresh clears the error line, not the guest's failures.
    waitFor(store.refresh(lab));
    EXPECT_FALSE(store.errorMessage(lab.id));
    QList<PVEGuestActionFailure> failures = store.guestActionFailures(lab.id, web.id);
    ASSERT_EQ(failures.size(), 3);

    // Dismissing one removes that one; an unknown id changes nothing.
    store.dismissGuestActionFailure(lab.id, web.id, failures[1].id);
    // The unknown id must change nothing and send no signal, which is why the count goes from 3 to
    // 4 and not to 5.
    store.dismissGuestActionFailure(lab.id, web.id, makeUuid());
    EXPECT_EQ(changes, 4);
    const QList<PVEGuestActionFailure> left = store.guestActionFailures(lab.id, web.id);
    ASSERT_EQ(left.size(), 2);
    // The middle entry was dismissed, so the first and third remain in their old order.
    EXPECT_EQ(left[0].id, failures[0].id);
    EXPECT_EQ(left[1].id, failures[2].id);
}

// The server runs a guest action as a task: the store reads the task's
// status until it has stopped and records what came of it. "OK" (or
// warnings only) is done; any other exit status is the failure, recorded
// with its text and kept for the guest's page. Nothing is recorded before
// the task's last read.
TEST_F(PVEClusterStoreAgainstFake, TasksAreFollowedToTheirEndAndTheirRealOutcomeRecorded)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);  // qemu/100 on pve1
    const PVEInstanceSummary db = store.snapshot(lab.id)->instances.at(1);   // lxc/101 on pve2
    SnapshotInfo before;
    before.name = QStringLiteral("before-upgrade");
    // `taskType` is the key under which the fake looks up the outcome, and it differs between
    // virtual machines and containers, as "qemustart" and "lxcstop" do. `failure` is the bare exit
    // text. The message kept for the guest puts a prefix before it.
    struct Case {
        const char* name;
        const char* taskType;
        Json outcome;
        std::function<QCoro::Task<>()> act;
        const PVEInstanceSummary* guest;
        InfrastructureActivityKind kind;
        // The status reads expected in all: the polls that still report the task as running plus
        // the one that finds it stopped. With "runningPolls" at 2 that makes 3, and without it 1.
        size_t reads;
        std::optional<QString> failure;
    };
    const Case cases[] = {
        {"start of a running guest", "qemustart", {{"exitstatus", "VM 100 already running"}},
         [&] { return store.performPowerAction(PVEInstancePowerAction::start, web, lab); }, &web,
         InfrastructureActivityKind::pvePowerStart, 1, QStringLiteral("VM 100 already running")},
        {"snapshot failing after a while", "qemusnapshot",
         {{"exitstatus", "snapshot feature is not available"}, {"runningPolls", 2}},
         [&] { return store.createSnapshot(QStringLiteral("s1"), std::nullopt, web, lab); }, &web,
         InfrastructureActivityKind::pveSnapshotCreate, 3, QStringLiteral("snapshot feature is not available")},
        {"rollback of a locked guest", "qemurollback", {{"exitstatus", "VM is locked (backup)"}},
         [&] { return store.rollbackSnapshot(before, web, lab); }, &web,
         InfrastructureActivityKind::pveSnapshotRollback, 1, QStringLiteral("VM is locked (backup)")},
        {"deletion of a container's snapshot", "lxcdelsnapshot",
         {{"exitstatus", "command 'rbd snap rm' failed: exit code 16"}},
         [&] { return store.deleteSnapshot(before, db, lab); }, &db, InfrastructureActivityKind::pveSnapshotDelete,
         1, QStringLiteral("command 'rbd snap rm' failed: exit code 16")},
        {"exit status without a word", "lxcstop", {{"exitstatus", ""}},
         [&] { return store.performPowerAction(PVEInstancePowerAction::stop, db, lab); }, &db,
         InfrastructureActivityKind::pvePowerStop, 1, QStringLiteral("PVE 未报告任务的结束状态。")},
        {"reboot done after a while", "lxcreboot", {{"runningPolls", 2}},
         [&] { return store.performPowerAction(PVEInstancePowerAction::reboot, db, lab); }, &db,
         InfrastructureActivityKind::pvePowerReboot, 3, std::nullopt},
        {"snapshot done with warnings", "qemusnapshot", {{"exitstatus", "WARNINGS: 1"}},
         [&] { return store.createSnapshot(QStringLiteral("s2"), std::nullopt, web, lab); }, &web,
         InfrastructureActivityKind::pveSnapshotCreate, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string node = c.guest->node.toStdString();
        // Replaces the whole table, so an outcome set for an earlier case cannot answer this one.
        control([&](Json& document) { document["tasks"] = {{c.taskType, c.outcome}}; });
        server->clearRequests();
        activity.entries.clear();
        size_t readsWhenRecorded = 0;
        // Takes the number of reads at the moment the entry arrives. Comparing it with the
        // expected total shows that the outcome was recorded after the last read; a count taken
        // once the action has ended could not show that.
        activity.onRecord = [&] { readsWhenRecorded = taskStatusReads(node); };
        // Several cases share a guest and its failures are kept, so what matters is the growth:
        // one more after a failed task, none after a task that succeeded or ended with warnings.
        const qsizetype failuresBefore = store.guestActionFailures(lab.id, c.guest->id).size();

        waitFor(c.act());

        EXPECT_EQ(taskStatusReads(node), c.reads);
        ASSERT_EQ(activity.entries.size(), 1u);
        EXPECT_EQ(readsWhenRecorded, c.reads) << "recorded before the task ended";
        EXPECT_EQ(activity.entries[0].kind, c.kind);
        EXPECT_EQ(activity.entries[0].route, PVEClusterStore::activityRoute(*c.guest, lab));
        EXPECT_EQ(activity.entries[0].failure, c.failure);
        const QList<PVEGuestActionFailure> failures = store.guestActionFailures(lab.id, c.guest->id);
        if (c.failure) {
            ASSERT_EQ(failures.size(), failuresBefore + 1);
            EXPECT_EQ(failures.back().kind, c.kind);
            EXPECT_EQ(failures.back().message, "PVE 任务失败：" + *c.failure);
        } else {
            EXPECT_EQ(failures.size(), failuresBefore);
        }
        // The submission's message says what was sent, whatever came of it.
        EXPECT_TRUE(store.operationMessage());
        // The callback refers to variables of this iteration, so it has to go before they do.
        activity.onRecord = nullptr;
    }
}

// A task still running at the limit is no longer followed: its outcome is
// unknown, so nothing is recorded, and the guest's page says so.
TEST_F(PVEClusterStoreAgainstFake, AFollowEndsAtItsLimitWithTheOutcomeUnknown)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);
    // Keeps the short intervals from SetUp but lowers the limit from an hour to half a second, so
    // that a task which does not stop reaches it quickly.
    store.setTaskFollowing({std::chrono::milliseconds(20), std::chrono::milliseconds(80), std::chrono::milliseconds(500)});
    // With -1 the fake reports the task as running at every read, so only the limit can end the
    // wait.
    control([](Json& document) { document["tasks"] = {{"qemushutdown", {{"runningPolls", -1}}}}; });
    server->clearRequests();

    waitFor(store.performPowerAction(PVEInstancePowerAction::shutdown, web, lab));

    // No entry, neither done nor failed, because either would claim an outcome the store does not
    // know. The guest's list of failures carries the notice instead.
    EXPECT_TRUE(activity.entries.empty());
    const QList<PVEGuestActionFailure> failures = store.guestActionFailures(lab.id, web.id);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].kind, InfrastructureActivityKind::pvePowerShutdown);
    EXPECT_EQ(failures[0].message, "无法确认 PVE 任务的结果：PVE 任务仍在运行，已不再等待它的结果。");
    const size_t reads = taskStatusReads("pve1");
    EXPECT_GE(reads, 3u);
    // The count has to stand still for 400 ms, several times the polling intervals set above, so a
    // follow that went on in the background would show.
    EXPECT_TRUE(test::holdsFor([&] { return taskStatusReads("pve1") == reads; }, 400));
    // The cluster is read again all the same: its state shows what happened.
    EXPECT_EQ(countRequests("GET", "/cluster/resources"), 1u);
}

// Following stops when the server is reset (its connection changed) and
// when the store goes: nothing is recorded or kept, no more reads are sent.
TEST_F(PVEClusterStoreAgainstFake, AFollowStopsWhenTheServerIsResetOrTheStoreGoes)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);
    control([](Json& document) { document["tasks"] = {{"qemustop", {{"runningPolls", -1}}}}; });
    server->clearRequests();

    // Waiting for two reads makes sure the store is already following the task when the connection
    // changes, and is not still submitting it.
    waitWith(
        store.performPowerAction(PVEInstancePowerAction::stop, web, lab), [&] { return taskStatusReads("pve1") >= 2; },
        [&] { store.handleConnectionChange(lab.id); });
    EXPECT_TRUE(activity.entries.empty());
    EXPECT_TRUE(store.guestActionFailures(lab.id, web.id).isEmpty());
    EXPECT_FALSE(store.errorMessage(lab.id));
    size_t reads = taskStatusReads("pve1");
    EXPECT_TRUE(test::holdsFor([&] { return taskStatusReads("pve1") == reads; }, 300));

    // A store that goes while it follows a task.
    server->clearRequests();
    auto ownStore = std::make_unique<PVEClusterStore>(broker, pins, &directory, &activity,
                                                      dataFolder.filePath(QStringLiteral("monitoring/gone.json")));
    // A new store starts with its own intervals. Taking over the short ones keeps the second read,
    // which triggers the destruction below, from being long in coming.
    ownStore->setTaskFollowing(store.taskFollowing());
    QCoro::Task<> running = ownStore->performPowerAction(PVEInstancePowerAction::stop, web, lab);
    bool gone = false;
    waitWith(
        endsEitherWay(std::move(running)), [&] { return !gone && taskStatusReads("pve1") >= 2; },
        [&] {
            gone = true;
            ownStore.reset();
        });
    EXPECT_TRUE(gone);
    EXPECT_TRUE(activity.entries.empty());
    // Counted again after the store has gone. The status reads must stop there, even though the
    // fake still reports the task as running.
    reads = taskStatusReads("pve1");
    EXPECT_TRUE(test::holdsFor([&] { return taskStatusReads("pve1") == reads; }, 300));
}

TEST_F(PVEClusterStoreAgainstFake, SeriesReadsOfOneClusterAreBounded)
{
    // A larger cluster gives the store more reads than it may have out at once, and the 0.15
    // second delay keeps them open long enough to overlap.
    control([](Json& c) {
        c["cluster"] = {{"nodes", 3}, {"guests", 40}};
        c["rrdStallSeconds"] = 0.15;
    });
    saveToken();
    // The handle is taken before the refresh, because a refresh reads only series that are shown.
    // It has to stay in scope for as long as the series should count as shown.
    const PVEShownSeries shown = store.showSeries(lab.id, PVEResourceScope::aggregate(), RRDTimeframe::hour);
    waitFor(store.refresh(lab));
    // The refresh ends without waiting for the series, so the counts below are final only after
    // this wait.
    ASSERT_TRUE(test::waitUntil([&] { return !store.isSeriesReading(shown.key()); }));

    ASSERT_TRUE(store.snapshot(lab.id));
    EXPECT_EQ(store.snapshot(lab.id)->instances.size(), 40u);
    // 3 nodes and 20 running guests were read, never more than the bound
    // out at once (the store's own count: the server's also holds, for a
    // moment, a read whose answer the client already took), and the server
    // saw them side by side.
    EXPECT_EQ(countRequests("GET", "/rrddata"), 23u);
    EXPECT_LE(store.peakSeriesRequests(lab.id), PVEClusterStore::seriesRequestLimit);
    // The lower bound guards against the opposite mistake: reading one series at a time would
    // respect the limit as well.
    EXPECT_GE(store.peakSeriesRequests(lab.id), 2);
    EXPECT_GE(server->peakConcurrentRRDReads(), 2);
    EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(
        store.resourceSeriesAvailability(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour)));
}

TEST_F(PVEClusterStoreAgainstFake, SeriesLoadsShareTheClusterBoundKeepItBusyAndStopAtAFailedNode)
{
    control([](Json& c) {
        c["cluster"] = {{"nodes", 3}, {"guests", 40}};
        c["rrdStallSeconds"] = 0.1;
    });
    saveToken();
    waitFor(store.refresh(lab));
    ASSERT_TRUE(store.snapshot(lab.id));

    // Two loads at once: the cluster's 23 reads and node1's 8 (the node and
    // its 7 running guests). Together they fill the one bound, never more.
    server->clearRequests();
    // Both loads start when they are called and run side by side, and the waits below only collect
    // the results. They use different timeframes and scopes, so neither can be served by joining
    // the other.
    auto cluster = store.loadResourceSeries(lab, PVEResourceScope::aggregate(), RRDTimeframe::day);
    auto node = store.loadResourceSeries(lab, PVEResourceScope::node(QStringLiteral("node1")), RRDTimeframe::week);
    EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(waitFor(std::move(cluster))));
    EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(waitFor(std::move(node))));
    EXPECT_EQ(countRequests("GET", "/rrddata"), 31u);
    // Equality is needed here. More would mean that each load had a limit of its own, and less
    // would mean that places stayed empty while reads were waiting.
    EXPECT_EQ(server->peakConcurrentRRDReads(), PVEClusterStore::seriesRequestLimit);

    // The cluster's first node fails: the reads already under way end and
    // no further one is sent.
    control([](Json& c) {
        c["rrdStallSeconds"] = 0.5;
        c["responses"]["GET /api2/json/nodes/node1/rrddata"] = {{"status", 500}};
    });
    server->clearRequests();
    // The month series has not been loaded before, so this call has to go to the server for its
    // data.
    waitFor(store.loadResourceSeries(lab, PVEResourceScope::aggregate(), RRDTimeframe::month));
    EXPECT_TRUE(store.errorMessage(lab.id));
    // Only the reads sent before the failure was known may appear, and those are at most one full
    // set of places out of the 23 a complete load takes.
    EXPECT_LE(countRequests("GET", "/rrddata"), static_cast<size_t>(PVEClusterStore::seriesRequestLimit));
    EXPECT_EQ(countRequests("GET", "/nodes/node2/rrddata"), 0u);
}

// Refreshes read the series pages show, and only those, once a row of the
// series is due (a minute for the hour series); a read of the series made for
// any caller counts.
TEST_F(PVEClusterStoreAgainstFake, RefreshesReadShownSeriesOncePerResolution)
{
    using namespace std::chrono_literals;
    saveToken();
    auto now = std::chrono::steady_clock::now();
    // The store's sense of when a series is due now follows the local `now`, so the test moves
    // minutes or hours ahead by adding to it and does not have to wait.
    store.setSeriesClock([&now] { return now; });
    const auto aggregate = PVEResourceScope::aggregate();
    // The small cluster: two online nodes and one running guest.
    const size_t readsPerSeries = 3;
    // A refresh returns while the series read it started may still be running. Waiting for both
    // timeframes keeps a late read from being counted in the next step.
    const auto refreshAndSettle = [&] {
        waitFor(store.refresh(lab));
        EXPECT_TRUE(test::waitUntil([&] {
            return !store.isSeriesReading({lab.id, aggregate, RRDTimeframe::hour})
                && !store.isSeriesReading({lab.id, aggregate, RRDTimeframe::day});
        }));
    };
    const auto reads = [&] { return countRequests("GET", "/rrddata"); };

    refreshAndSettle();
    EXPECT_EQ(reads(), 0u) << "nothing shown, nothing read";

    struct Case {
        RRDTimeframe timeframe;
        std::chrono::seconds resolution;
    };
    // The day series is due every 30 minutes, the hour series every 60 seconds. Both go through
    // the same steps, and clearing the log lets the count for each begin at zero.
    for (const Case& c : {Case{RRDTimeframe::hour, 60s}, Case{RRDTimeframe::day, 30min}}) {
        SCOPED_TRACE(rrdTimeframeRawValue(c.timeframe).toStdString());
        server->clearRequests();
        // Two handles for the same series stand for two pages. Together they cause one set of
        // reads, and the series stays shown until both are released.
        PVEShownSeries shown = store.showSeries(lab.id, aggregate, c.timeframe);
        PVEShownSeries again = store.showSeries(lab.id, aggregate, c.timeframe);
        refreshAndSettle();
        EXPECT_EQ(reads(), readsPerSeries);
        EXPECT_EQ(countRequests("GET", "/nodes/pve1/qemu/100/rrddata"), 1u);
        EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(store.resourceSeriesAvailability(lab, aggregate, c.timeframe)));

        // Not again within the resolution, however often the cluster is refreshed.
        refreshAndSettle();
        // Time stops one second short of the resolution, at 59 seconds for the hour series, and
        // the count must still be 3. The next second reaches it exactly and brings the count to 6.
        now += c.resolution - 1s;
        refreshAndSettle();
        EXPECT_EQ(reads(), readsPerSeries);

        // A row later it is read again; one of two pages leaving keeps it shown.
        now += 1s;
        shown.reset();
        refreshAndSettle();
        EXPECT_EQ(reads(), 2 * readsPerSeries);

        // A page's own load counts as the series' last read.
        now += c.resolution;
        (void)waitFor(store.loadResourceSeries(lab, aggregate, c.timeframe));
        // The load above brought the count to 9 and restarted the interval, so this refresh right
        // after it finds nothing due.
        refreshAndSettle();
        EXPECT_EQ(reads(), 3 * readsPerSeries);

        // Once no page shows it, no refresh reads it.
        again.reset();
        EXPECT_FALSE(store.isSeriesShown({lab.id, aggregate, c.timeframe}));
        // Two resolutions pass, so the series would be long overdue if it were still shown. An
        // unchanged count therefore comes from the released handles and not from the clock.
        now += 2 * c.resolution;
        refreshAndSettle();
        EXPECT_EQ(reads(), 3 * readsPerSeries);
    }
}

// The refresh stores its snapshot and ends while the series read it started
// is still waiting for the server; later refreshes land meanwhile and join
// no second read. A failed series read never fails a refresh.
TEST_F(PVEClusterStoreAgainstFake, ASlowSeriesReadDoesNotDelayTheRefresh)
{
    saveToken();
    waitFor(store.refresh(lab));
    control([](Json& c) { c["rrdStallSeconds"] = 2; });
    server->clearRequests();
    // Taken after the first refresh, so the two seconds of delay first matter in the refresh that
    // follows.
    const PVEShownSeries shown = store.showSeries(lab.id, PVEResourceScope::aggregate(), RRDTimeframe::hour);
    int landed = 0;
    // Connected once the first snapshot is in, so `landed` counts just the two refreshes made
    // during the slow read.
    QObject::connect(&store, &PVEClusterStore::snapshotChanged, &store, [&](const QUuid&) { ++landed; });

    waitFor(store.refresh(lab));
    EXPECT_EQ(landed, 1);
    EXPECT_FALSE(store.isLoading(lab.id));
    EXPECT_FALSE(store.errorMessage(lab.id));
    EXPECT_EQ(runtime.status(lab.id).data, ServerDataPhase::current);
    EXPECT_TRUE(store.isSeriesReading(shown.key())) << "the refresh ended before its series read";
    EXPECT_FALSE(std::holds_alternative<PVEResourceSeries>(
        store.resourceSeriesAvailability(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour)));

    waitFor(store.refresh(lab));
    EXPECT_EQ(landed, 2);
    EXPECT_TRUE(store.isSeriesReading(shown.key()));
    EXPECT_EQ(countRequests("GET", "/cluster/resources"), 2u);

    ASSERT_TRUE(test::waitUntil([&] { return !store.isSeriesReading(shown.key()); }, 10000));
    EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(
        store.resourceSeriesAvailability(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour)));
    // Two refreshes ran while the series was being read, yet the node was asked once: the second
    // one found the read under way and left it alone.
    EXPECT_EQ(countRequests("GET", "/nodes/pve1/rrddata"), 1u);

    // A series read that fails leaves the refresh's outcome alone.
    store.setSeriesClock([] { return std::chrono::steady_clock::now() + std::chrono::hours(1); });
    control([](Json& c) {
        c.erase("rrdStallSeconds");
        c["responses"]["GET /api2/json/nodes/pve1/rrddata"] = {{"status", 500}};
    });
    waitFor(store.refresh(lab));
    ASSERT_TRUE(test::waitUntil([&] { return !store.isSeriesReading(shown.key()); }));
    // The log was not cleared, so 2 is the earlier successful read plus this failed one. Without
    // this check the test could pass with no second read having been made.
    EXPECT_EQ(countRequests("GET", "/nodes/pve1/rrddata"), 2u);
    EXPECT_FALSE(store.errorMessage(lab.id));
    EXPECT_EQ(runtime.status(lab.id).data, ServerDataPhase::current);
    // The series from the earlier read is still offered, so a failed read does not take the chart
    // away.
    EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(
        store.resourceSeriesAvailability(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour)));
}

TEST_F(PVEClusterStoreAgainstFake, SeriesLoadAnswersByScope)
{
    using Reason = PVEResourceSeriesUnavailability::Reason;
    saveToken();
    // std::get throws when the answer holds a series, so a load that succeeds unexpectedly fails
    // the test here.
    auto reason = [](const PVEResourceSeriesAvailability& answer) {
        return std::get<PVEResourceSeriesUnavailability>(answer).reason;
    };
    // Asked before any refresh, the store has no snapshot from which to tell which nodes and
    // guests to read. Once it has one, an unknown node gives a different reason.
    EXPECT_EQ(reason(waitFor(store.loadResourceSeries(lab, PVEResourceScope::aggregate(), RRDTimeframe::day))),
              Reason::snapshotUnavailable);
    waitFor(store.refresh(lab));
    EXPECT_EQ(reason(waitFor(store.loadResourceSeries(lab, PVEResourceScope::node("nope"), RRDTimeframe::day))),
              Reason::scopeUnavailable);

    server->clearRequests();
    // The first load is already under way when the second asks for the same scope and timeframe,
    // so the second joins it and both receive a series.
    auto one = store.loadResourceSeries(lab, PVEResourceScope::node("pve1"), RRDTimeframe::day);
    auto joined = store.loadResourceSeries(lab, PVEResourceScope::node("pve1"), RRDTimeframe::day);
    const auto first = waitFor(std::move(one));
    const auto second = waitFor(std::move(joined));
    ASSERT_TRUE(std::holds_alternative<PVEResourceSeries>(first));
    ASSERT_TRUE(std::holds_alternative<PVEResourceSeries>(second));
    // One read of the node and its one running guest served both callers.
    EXPECT_EQ(countRequests("GET", "/nodes/pve1/rrddata"), 1u);
    EXPECT_EQ(countRequests("GET", "/nodes/pve1/qemu/100/rrddata"), 1u);

    // A failing read keeps the cached series on screen and shows the error.
    control([](Json& c) { c["responses"]["GET /api2/json/nodes/pve1/rrddata"] = {{"status", 500}}; });
    // The answer is the day series loaded a moment ago, while the error line reports the failed
    // read. A read started by a refresh behaves differently and leaves that line alone.
    const auto failed = waitFor(store.loadResourceSeries(lab, PVEResourceScope::node("pve1"), RRDTimeframe::day));
    EXPECT_TRUE(std::holds_alternative<PVEResourceSeries>(failed));
    EXPECT_TRUE(store.errorMessage(lab.id));
}

TEST_F(PVEClusterStoreAgainstFake, FetchedSeriesAreRestoredByTheNextRunUnderTheSameConnectionOnly)
{
    saveToken();
    const QString runsFile = dataFolder.filePath(QStringLiteral("runs/pve-rrd-history-v1.json"));
    // Stands for one run of the application. The history is not ready as soon as the store is
    // built, so each run waits until it is loaded before anything is asked of it.
    const auto openRun = [&] {
        auto run = std::make_unique<PVEClusterStore>(broker, pins, &directory, &activity, runsFile);
        EXPECT_TRUE(test::waitUntil([&] { return run->historyStore().isLoaded(); }));
        return run;
    };
    const auto pve1 = PVEResourceScope::node("pve1");
    PVEResourceSeries fetched;
    {
        // The block ends this run: its store is destroyed before the next one opens the same file,
        // as when the application is closed and started again.
        auto run = openRun();
        waitFor(run->refresh(lab));
        const auto answer = waitFor(run->loadResourceSeries(lab, pve1, RRDTimeframe::day));
        ASSERT_TRUE(std::holds_alternative<PVEResourceSeries>(answer));
        fetched = std::get<PVEResourceSeries>(answer);
        EXPECT_FALSE(fetched.restoredFromDisk);
        EXPECT_FALSE(fetched.points.empty());
        EXPECT_FALSE(run->historyStorageError());
    }

    server->clearRequests();
    {
        auto run = openRun();
        const auto restored = run->resourceSeriesAvailability(lab, pve1, RRDTimeframe::day);
        ASSERT_TRUE(std::holds_alternative<PVEResourceSeries>(restored));
        const auto& series = std::get<PVEResourceSeries>(restored);
        EXPECT_TRUE(series.restoredFromDisk);
        EXPECT_EQ(series.points, fetched.points);
        // Compared to within a millisecond, because the time has been through the file and need
        // not come back bit for bit.
        EXPECT_NEAR(series.fetchedAt.unixSeconds(), fetched.fetchedAt.unixSeconds(), 0.001);
        // Only the day series was fetched, so the hour series of the same node must not be
        // answered from it.
        EXPECT_FALSE(std::holds_alternative<PVEResourceSeries>(
            run->resourceSeriesAvailability(lab, pve1, RRDTimeframe::hour)));
        EXPECT_TRUE(server->requests().empty()) << "restored from the file, not fetched";

        // The credential written again elsewhere (a new revision, the same
        // connection): the series read under the old credential is not this
        // server's any more.
        ASSERT_TRUE(revisions.issueRevision(uuidText(lab.id)));
        EXPECT_FALSE(std::holds_alternative<PVEResourceSeries>(
            run->resourceSeriesAvailability(lab, pve1, RRDTimeframe::day)));
    }

    // The same server under another connection (another account) gets nothing.
    ManagedServer moved = lab;
    // Changing the account changes the connection the stored series belongs to, although the
    // address and the server's id stay the same.
    moved.username = QStringLiteral("ops@pve");
    directory.updateServer(moved);
    auto run = openRun();
    EXPECT_FALSE(std::holds_alternative<PVEResourceSeries>(
        run->resourceSeriesAvailability(moved, pve1, RRDTimeframe::day)));
    // The node's series of the old connection stays in the file (no page
    // showed the cluster's series, so the refresh read none).
    EXPECT_EQ(run->historyStore().records().size(), 1u);
}

TEST_F(PVEClusterStoreAgainstFake, GuestDetailAndShellConnection)
{
    saveToken();
    waitFor(store.refresh(lab));
    const PVEInstanceSummary web = store.snapshot(lab.id)->instances.at(0);
    waitFor(store.loadInstanceDetail(web, lab));
    const auto detail = store.instanceDetail(lab.id, web.id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->snapshots.size(), 2u);
    EXPECT_EQ(detail->chart.size(), 1u);

    const PVEShellConnectionInfo shell = waitFor(store.makeShellConnection("pve1", lab));
    EXPECT_EQ(shell.url.scheme(), "wss");
    EXPECT_EQ(shell.url.host(), server->host());
    EXPECT_EQ(shell.url.port(), server->port());
    EXPECT_EQ(shell.url.path(QUrl::FullyEncoded), "/api2/json/nodes/pve1/vncwebsocket");
    const QUrlQuery query(shell.url);
    EXPECT_EQ(query.queryItemValue("port"), "5900");
    // The ticket travels percent-encoded in the address, so it is decoded before being compared
    // with the plain one the store returned.
    EXPECT_EQ(query.queryItemValue("vncticket", QUrl::FullyDecoded), shell.ticket);
    EXPECT_TRUE(shell.ticket.startsWith("PVEVNC:"));
    EXPECT_EQ(shell.user, "root@pam");
    ASSERT_TRUE(shell.headers.count("Authorization"));
    EXPECT_EQ(shell.headers.at("Authorization"), QString("PVEAPIToken=%1=%2").arg(tokenID, tokenSecret));
    EXPECT_TRUE(shell.allowInsecureTLS);

    // The guest agent's addresses of the virtual machine; a container is
    // refused before any request.
    const auto addresses = waitFor(store.guestAgentAddresses(web, lab));
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].address, "10.0.0.5");
    // Comparing the length of the log before and after shows that the container was refused
    // locally, without asking the server.
    const size_t before = server->requests().size();
    EXPECT_TRUE(failureOf(store.guestAgentAddresses(store.snapshot(lab.id)->instances.at(1), lab)));
    EXPECT_EQ(server->requests().size(), before);

    // The answer has a port but neither ticket nor user. It arrives with status 200, so the store
    // has to notice the gap itself and report a missing terminal proxy.
    control([](Json& c) {
        c["responses"]["POST /api2/json/nodes/pve1/termproxy"] = {{"status", 200},
                                                                  {"body", R"({"data":{"port":"5900"}})"}};
    });
    const auto failure = failureOf(store.makeShellConnection("pve1", lab));
    bool missing = false;
    // The failure is held as an exception pointer, so it is thrown again to get at its type. Any
    // other exception leaves `missing` false, and the check then prints what came instead.
    try {
        std::rethrow_exception(failure);
    } catch (const PVEClusterStoreError& error) {
        missing = error.value() == PVEClusterStoreError::Case::missingTerminalProxy;
    } catch (...) {
    }
    EXPECT_TRUE(missing) << describe(failure);
}

TEST_F(PVEClusterStoreAgainstFake, SavingACredentialResetsTheServer)
{
    saveToken();
    waitFor(store.refresh(lab));
    ASSERT_TRUE(store.hasAuthenticatedClient(lab.id));
    // Read before the credential changes, since the new version is only required to differ from
    // it.
    const auto version = store.connectionVersion(lab.id);

    waitFor(store.savePassword("root", "secret", "pam", lab));
    EXPECT_FALSE(store.snapshot(lab.id));
    EXPECT_FALSE(store.hasAuthenticatedClient(lab.id));
    EXPECT_NE(store.connectionVersion(lab.id), version);

    waitFor(store.refresh(lab));
    EXPECT_TRUE(store.snapshot(lab.id));
    // A ticket request is made for a password sign-in, so one of them shows that the refresh used
    // the password and not the token saved earlier.
    EXPECT_EQ(countRequests("POST", "/access/ticket"), 1u);  // the password replaced the token

    // Editing the host through the directory resets the server as well.
    ManagedServer moved = lab;
    // The new port need not answer. Telling the directory is enough for the store to drop the
    // snapshot, without any refresh.
    moved.port = lab.port + 1;
    directory.updateServer(moved);
    EXPECT_FALSE(store.snapshot(lab.id));
}

} // namespace

namespace {

// A node shell over the terminal proxy's websocket, with the address and
// ticket the store obtained.
class PVENodeShellAgainstFake : public PVEClusterStoreAgainstFake {
protected:
    // Turns what the store returned into what the transport takes. The sign-in line has the form
    // "user:ticket" with a line break at its end, and the proxy opens the session only for a
    // matching one.
    PVEWebSocketTerminalConfiguration configuration(const PVEShellConnectionInfo& info)
    {
        PVEWebSocketTerminalConfiguration out;
        out.url = info.url;
        out.headers = info.headers;
        out.allowInsecureTLS = info.allowInsecureTLS;
        out.signInLine = (info.user + ':' + info.ticket + '\n').toUtf8();
        out.resizePayload = &pveResizePayload;
        return out;
    }

    // Runs the event loop until the predicate holds or the time is up.
    static bool waitUntil(const std::function<bool()>& done, int milliseconds = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        // Each pass handles events for at most 20 ms before the condition is looked at again. The
        // final call to done() counts a condition that became true in the last pass.
        while (!done() && clock.elapsed() < milliseconds)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // Looks for an entry with this key anywhere in the terminal log, whatever its value or
    // position.
    bool logged(const char* key) const
    {
        for (const auto& entry : server->terminalLog())
            if (entry.contains(key))
                return true;
        return false;
    }

    static QString failureText(const std::exception_ptr& failure)
    {
        // A null pointer, meaning success, gives an empty string, so comparing the result with an
        // expected text also fails for an attempt that succeeded.
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return userMessageOf(error);
        }
        return {};
    }

    // A connect() left running, and how it ended (kept apart from the
    // attempt, which may go before the connection does).
    struct Attempt {
        using Outcome = std::optional<std::exception_ptr>;
        // Connecting starts in the constructor and goes on by itself whenever the event loop
        // turns.
        explicit Attempt(PVETerminalProxyTransport& shell) : task(run(shell, outcome)) {}
        static QCoro::Task<void> run(PVETerminalProxyTransport& shell, std::shared_ptr<Outcome> outcome)
        {
            // The coroutine owns a share of the outcome, so it can still store its result after
            // the Attempt has been destroyed. A null exception pointer stands for success, and an
            // empty optional for still running.
            try {
                co_await shell.connect(TerminalGridSize{});
                *outcome = std::exception_ptr();
            } catch (...) {
                *outcome = std::current_exception();
            }
        }
        bool ended() const { return outcome->has_value(); }
        // None when it succeeded.
        std::exception_ptr failure() const { return outcome->value_or(nullptr); }

        // Declared before `task`, because the constructor hands it to run() while initialising the
        // task. In the other order the coroutine would receive a pointer that has not been set up
        // yet.
        std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
        QCoro::Task<void> task;
    };
};

TEST_F(PVENodeShellAgainstFake, SignsInFramesInputAndRunsACommand)
{
    saveToken();
    const PVEShellConnectionInfo info = waitFor(store.makeShellConnection("pve1", lab));
    PVETerminalProxyTransport shell(configuration(info), pins);
    QByteArray output;
    std::optional<TerminalTermination> ended;
    shell.setOnBytes([&](const QByteArray& bytes) { output += bytes; });
    shell.setOnTermination([&](const TerminalTermination& termination) { ended = termination; });

    waitFor(shell.connect(TerminalGridSize{120, 40}));
    // The shell has to work out the sum, so "pve-42" can come only from the command having run. An
    // echo of the typed line would show the expression instead.
    shell.send("echo pve-$((40 + 2))\n");
    EXPECT_TRUE(waitUntil([&] { return output.contains("pve-42"); })) << output.toStdString();

    const auto log = server->terminalLog();
    ASSERT_GE(log.size(), 3u);
    // The order is part of the protocol: sign-in first, then the size given to connect(), then
    // input. The input is logged without its frame, which shows that the proxy could take the
    // frame apart.
    EXPECT_EQ(log[0], Json({{"signedIn", "root@pam"}}));
    EXPECT_EQ(log[1], Json({{"resize", {120, 40}}}));
    EXPECT_EQ(log[2], Json({{"input", "echo pve-$((40 + 2))\n"}}));
    EXPECT_FALSE(logged("protocolError"));

    shell.send("exit\n");
    EXPECT_TRUE(waitUntil([&] { return ended.has_value(); }));
}

TEST_F(PVENodeShellAgainstFake, WithoutTheTicketLineTheProxyRefuses)
{
    saveToken();
    const PVEShellConnectionInfo info = waitFor(store.makeShellConnection("pve1", lab));
    auto wrong = configuration(info);
    // The user is right and the ticket is wrong. The websocket request itself keeps its valid
    // headers, so the refusal can only come from the sign-in line.
    wrong.signInLine = "root@pam:not-the-ticket\n";
    PVETerminalProxyTransport shell(wrong, pins);
    const auto failure = failureOf(shell.connect(TerminalGridSize{}));
    EXPECT_EQ(failureText(failure), QStringLiteral("WebSocket 终端连接已关闭。"));
    EXPECT_TRUE(logged("refused"));
}

// A proxy that takes the connection and then says nothing, before or after
// the upgrade: the attempt ends at the opening limit and the socket is
// closed, instead of waiting for ever.
TEST_F(PVENodeShellAgainstFake, AProxyThatNeverAnswersEndsTheAttemptAtTheOpeningLimit)
{
    saveToken();
    struct Row {
        const char* name;
        Json control;
    } rows[] = {
        {"silent after the upgrade", {{"terminalProxy", "silent"}}},
        {"upgrade never answered",
         {{"responses", {{"GET /api2/json/nodes/pve1/vncwebsocket", {{"stallSeconds", 4}}}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        control([&](Json& document) {
            // Both keys are removed before the row's own are merged in, so the silence set up for
            // the first row does not reach the second.
            document.erase("terminalProxy");
            document.erase("responses");
            document.update(row.control);
        });
        const PVEShellConnectionInfo info = waitFor(store.makeShellConnection("pve1", lab));
        // The limit of 600 ms is well below the four seconds for which the second row holds the
        // upgrade, so the attempt must end by the limit and not by an answer.
        PVETerminalProxyTransport shell(configuration(info), pins, std::chrono::milliseconds(600));
        bool ended = false;
        shell.setOnTermination([&](const TerminalTermination&) { ended = true; });
        Attempt attempt(shell);
        ASSERT_TRUE(waitUntil([&] { return attempt.ended(); }, 10000)) << "still waiting";
        EXPECT_EQ(failureText(attempt.failure()), QStringLiteral("WebSocket 终端连接超时。"));
        // An attempt that did not open reports its failure through connect() alone. The
        // termination callback is for sessions that had begun.
        EXPECT_FALSE(ended);
    }
    // The silent proxy saw the sign-in line and then its socket closed.
    EXPECT_TRUE(logged("silent"));
    EXPECT_TRUE(waitUntil([&] { return logged("closedBySilent"); }));
}

// While an attempt waits: a second one is refused at once, input is refused,
// and a disconnect ends it as cancelled without reporting an end.
TEST_F(PVENodeShellAgainstFake, AWaitingAttemptRefusesASecondAndEndsCancelledOnDisconnect)
{
    saveToken();
    control([](Json& document) { document["terminalProxy"] = "silent"; });
    const PVEShellConnectionInfo info = waitFor(store.makeShellConnection("pve1", lab));
    auto shell = std::make_shared<PVETerminalProxyTransport>(configuration(info), pins);
    bool ended = false;
    shell->setOnTermination([&](const TerminalTermination&) { ended = true; });
    Attempt first(*shell);
    // Once the proxy has logged its silence, the connection is open and the sign-in line has been
    // sent, so the attempt is known to be waiting for the answer.
    ASSERT_TRUE(waitUntil([&] { return logged("silent"); }));

    EXPECT_EQ(failureText(failureOf(shell->connect(TerminalGridSize{}))), QStringLiteral("WebSocket 终端正在连接。"));
    try {
        shell->send("ls\n");
        ADD_FAILURE() << "input was taken before the session opened";
    } catch (const PVETerminalProxyError& error) {
        EXPECT_EQ(error, PVETerminalProxyError::notConnected());
        EXPECT_EQ(error.userMessage(), QStringLiteral("WebSocket 终端尚未连接。"));
    }
    // The refused second connect() and the refused input must leave the first attempt waiting.
    EXPECT_FALSE(first.ended());

    shell->disconnect();
    ASSERT_TRUE(waitUntil([&] { return first.ended(); }));
    EXPECT_TRUE(isCancellation(first.failure())) << describe(first.failure());
    // The attempt also ends when the transport goes while it waits.
    const PVEShellConnectionInfo again = waitFor(store.makeShellConnection("pve1", lab));
    auto dropped = std::make_unique<PVETerminalProxyTransport>(configuration(again), pins);
    Attempt second(*dropped);
    // Destroys the transport while its connect() is suspended. The attempt must still finish, as
    // cancelled, or its coroutine would wait for ever.
    dropped.reset();
    ASSERT_TRUE(waitUntil([&] { return second.ended(); }));
    EXPECT_TRUE(isCancellation(second.failure())) << describe(second.failure());
    EXPECT_FALSE(ended);
}

TEST_F(PVENodeShellAgainstFake, NodeShellTabRunsACommand)
{
    saveToken();
    TerminalTransportFactory factory;
    // The factory gives the workspace the real transport with this fixture's pins, so the tab goes
    // through the same websocket path as the tests above.
    factory.makePVEShell = [this](const PVEWebSocketTerminalConfiguration& configuration) {
        return std::make_shared<PVETerminalProxyTransport>(configuration, pins);
    };
    TerminalWorkspaceStore workspace(*settings, factory);
    const PVEShellConnectionInfo info = waitFor(store.makeShellConnection("pve1", lab));
    workspace.openPVEShell(lab, "pve1", info, workspace.takeLease());
    ASSERT_EQ(workspace.sessions().size(), 1u);
    const auto session = workspace.sessions().front();
    EXPECT_EQ(session->kind(), TerminalSessionKind::pveShell);
    // The tab connects on its own after it was opened, so its state is awaited before any input is
    // sent.
    ASSERT_TRUE(waitUntil([&] { return session->state() == TerminalSessionState::connected; }))
        << session->errorMessage().value_or("no error").toStdString();
    session->sendInput("echo tab-$((6 * 7))\n", false);
    // As in the transport test, the result has to be computed by the shell, so the echoed input
    // alone does not satisfy the check.
    EXPECT_TRUE(waitUntil([&] { return session->promptTail().contains("tab-42"); }))
        << session->promptTail().toStdString();
    EXPECT_FALSE(logged("protocolError"));
}

TEST(PVETerminalProxyFrames, InputIsFramedByByteLength)
{
    // An input frame is "0:", the length, a colon and the bytes: "ls" with its line break counts
    // 3. The "é" in the next check is one character but two bytes in UTF-8, so with the line break
    // it also counts 3. Counting characters would give 2 and cut the input short.
    EXPECT_EQ(PVETerminalProxyTransport::inputFrame("ls\n"), QByteArray("0:3:ls\n"));
    EXPECT_EQ(PVETerminalProxyTransport::inputFrame(QString("é\n").toUtf8()), QByteArray("0:3:\xc3\xa9\n"));
    // A resize frame starts with 1 and gives columns before rows, each followed by a colon,
    // including the last.
    EXPECT_EQ(pveResizePayload({132, 43}), QByteArray("1:132:43:"));
}

} // namespace
