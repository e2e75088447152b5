// Statistics pairing, rates and the history cap; the store's refresh over a
// scripted executor: first load, missing Docker, a refresh disowned by
// stopping the polling, actions recorded in the activity log, the polling
// pace and the overview's first load.

#include "docker/DockerStore.h"
#include "foundation/Async.h"
#include "linux/ScriptedExecutor.h"
#include "runtime/InfrastructureActivity.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tw;
using tw::test::ScriptedExecutor;

namespace {

DockerContainer container(const QString& id, const QString& name,
                          DockerContainerState state = DockerContainerState::running)
{
    DockerContainer c;
    c.id = id;
    c.name = name;
    c.state = state;
    return c;
}

DockerContainerStats line(const QString& id, const QString& name, std::int64_t rx = 0)
{
    DockerContainerStats s;
    s.containerID = id;
    s.name = name;
    s.networkRx = rx;
    return s;
}

TEST(DockerStatsMergeTests, PairsByIDPrefixOrNameAndComputesRates)
{
    const QString full = QStringLiteral("8d0e5c022d0bb1ac66ab1fbe096898cd5080a9532e0263efc066c6c0e5a29e4d");
    const QList<DockerContainer> containers = {container(full, "web"), container("ffff", "db"),
                                               container("eeee", "db"), container("dddd", "lonely")};
    const QList<DockerContainerStats> stats = {line(full.left(12), "stats-name", 1'500'000), line("9999", "db", 10)};

    QHash<QString, DockerContainerStats> previous;
    previous.insert(full, line(full, "web", 1'000'000));
    const auto merged = DockerStore::mergeStats(containers, stats, previous, 10);
    ASSERT_EQ(merged.size(), 3);
    EXPECT_EQ(merged.value(full).containerID, full);
    EXPECT_EQ(merged.value(full).name, "web");
    EXPECT_DOUBLE_EQ(merged.value(full).networkRxRate, 50'000);
    // Two containers of one name and no ID match share the first such line.
    EXPECT_EQ(merged.value("ffff").networkRx, 10);
    EXPECT_EQ(merged.value("eeee").networkRx, 10);
    EXPECT_EQ(merged.value("ffff").networkRxRate, 0);
    EXPECT_FALSE(merged.contains("dddd"));

    // A counter that went down gives 0; an interval below 1 s counts as 1 s.
    previous.insert(full, line(full, "web", 1'500'000));
    EXPECT_EQ(DockerStore::mergeStats(containers, {line(full, "web", 200)}, previous, 10).value(full).networkRxRate, 0);
    EXPECT_DOUBLE_EQ(
        DockerStore::mergeStats(containers, {line(full, "web", 1'500'400)}, previous, 0.4).value(full).networkRxRate,
        400);
}

TEST(DockerStatsMergeTests, HistoryKeepsTheNewest360AndLeavesAbsentContainersAlone)
{
    DockerServerSnapshot snapshot;
    snapshot.samples.insert("gone", {DockerMetricSample{}});
    snapshot.stats.insert("web", line("web", "web"));
    for (int i = 0; i < 361; ++i)
        DockerStore::appendMetricSamples(snapshot, Date::fromReferenceSeconds(i));
    ASSERT_EQ(snapshot.samples.value("web").size(), 360);
    EXPECT_EQ(snapshot.samples.value("web").first().timestamp, Date::fromReferenceSeconds(1));
    EXPECT_EQ(snapshot.samples.value("web").last().timestamp, Date::fromReferenceSeconds(360));
    EXPECT_EQ(snapshot.samples.value("gone").size(), 1);
}

class Recorder final : public InfrastructureActivityRecording {
public:
    void record(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                Date) override
    {
        kinds.push_back(kind);
        sources.push_back(sourceID);
        routes.push_back(route);
    }
    std::vector<InfrastructureActivityKind> kinds;
    std::vector<QUuid> sources;
    std::vector<InfrastructureActivityRoute> routes;
};

const QString kEngine = QStringLiteral(R"({"ServerVersion":"20.10"})") + "\n__TARNWICK_VOLUMES__=1\n";
const QString kSnapshot = QStringLiteral("__TARNWICK_CONTAINERS__\n"
                                         R"({"ID":"abc123","Names":"web","State":"running"})"
                                         "\n__TARNWICK_STATS__\n"
                                         R"({"ID":"abc123","NetIO":"1kB / 2kB","CPUPerc":"3%"})"
                                         "\n");

struct StoreFixture {
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    Recorder recorder;
    Date clock = Date::fromReferenceSeconds(1000);
    int connectionRequests = 0;
    bool connectionFails = false;
    // Runs while the connection is looked up, during the refresh.
    std::function<void()> duringConnection;
    std::unique_ptr<DockerStore> store;
    ManagedServer server;

    StoreFixture()
    {
        server.id = QUuid::createUuid();
        server.name = "box";
        auto service = std::make_shared<DockerService>(executor, nullptr);
        store = std::make_unique<DockerStore>(
            service,
            [this](ManagedServer, std::stop_token) -> QCoro::Task<DockerConnection> {
                ++connectionRequests;
                if (duringConnection)
                    duringConnection();
                if (connectionFails)
                    throw std::runtime_error("keyring locked");
                co_return test::testConnection();
            },
            &recorder, [this] { return clock; });
    }
};

TEST(DockerStoreTests, FirstRefreshProbesFetchesEngineAndSnapshot)
{
    StoreFixture f;
    f.executor->answer(kEngine);
    f.executor->answer(kEngine);
    f.executor->answer(kSnapshot);
    EXPECT_FALSE(f.store->hasLoadedOrFailed(f.server.id));
    waitFor(f.store->refresh(f.server));
    const DockerServerSnapshot s = f.store->snapshot(f.server.id);
    EXPECT_EQ(f.executor->runs.size(), 3u);
    EXPECT_EQ(s.isDockerAvailable, true);
    ASSERT_TRUE(s.engineInfo);
    EXPECT_EQ(s.engineInfo->volumes, 1);
    ASSERT_EQ(s.containers.size(), 1);
    EXPECT_EQ(s.stats.value("abc123").networkRxRate, 0);
    EXPECT_EQ(s.samples.value("abc123").size(), 1);
    EXPECT_FALSE(s.isLoading || s.isRefreshing || s.error);
    EXPECT_TRUE(f.store->hasLoadedOrFailed(f.server.id));

    // Ten seconds later: no probe, the engine digest is fresh, rates appear.
    f.clock = f.clock.addingSeconds(10);
    f.executor->answer(QString(kSnapshot).replace("1kB / 2kB", "11kB / 2kB"));
    waitFor(f.store->refresh(f.server));
    EXPECT_EQ(f.executor->runs.size(), 4u);
    EXPECT_DOUBLE_EQ(f.store->snapshot(f.server.id).stats.value("abc123").networkRxRate, 1000);

    // A failure keeps the earlier data and stores the classified error.
    f.clock = f.clock.addingSeconds(70);
    f.executor->failWith("Cannot connect to the Docker daemon");
    waitFor(f.store->refresh(f.server));
    const DockerServerSnapshot failed = f.store->snapshot(f.server.id);
    EXPECT_EQ(failed.error, DockerError::daemonUnavailable());
    EXPECT_EQ(failed.containers.size(), 1);
    EXPECT_EQ(failed.samples.value("abc123").size(), 2);
}

TEST(DockerStoreTests, MissingDockerAndMissingCredentialsAreStoredAsErrors)
{
    StoreFixture f;
    f.executor->answer("__TARNWICK_DOCKER_NOT_INSTALLED__\n");
    waitFor(f.store->refresh(f.server));
    EXPECT_EQ(f.store->snapshot(f.server.id).error, DockerError::dockerNotInstalled());
    EXPECT_EQ(f.store->snapshot(f.server.id).isDockerAvailable, false);

    StoreFixture locked;
    locked.connectionFails = true;
    waitFor(locked.store->refresh(locked.server));
    const auto error = locked.store->snapshot(locked.server.id).error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value(), DockerError::Case::credentialsUnavailable);
    EXPECT_EQ(error->text(), QStringLiteral("无法读取 SSH 凭据：keyring locked"));
    EXPECT_TRUE(locked.executor->runs.empty());
}

// The user acting on a server whose connection failed: the overview's first
// load asks again, a polled server is polled at once rather than after its
// period; other failures are kept.
TEST(DockerStoreTests, UserActionRetriesAFailedConnection)
{
    {
        SCOPED_TRACE("not polled: the failed first load is forgotten");
        StoreFixture f;
        f.connectionFails = true;
        waitFor(f.store->refresh(f.server));
        ASSERT_TRUE(f.store->hasLoadedOrFailed(f.server.id));
        f.store->userDidAct(f.server.id);
        EXPECT_FALSE(f.store->hasLoadedOrFailed(f.server.id));
        EXPECT_EQ(f.connectionRequests, 1);
    }
    {
        SCOPED_TRACE("another failure stays");
        StoreFixture f;
        f.executor->answer("__TARNWICK_DOCKER_NOT_INSTALLED__\n");
        waitFor(f.store->refresh(f.server));
        f.store->userDidAct(f.server.id);
        EXPECT_EQ(f.store->snapshot(f.server.id).error, DockerError::dockerNotInstalled());
    }
    {
        SCOPED_TRACE("polled: the next round now");
        StoreFixture f;
        f.store->setWindowIsActive(false); // rounds 30 s apart
        f.connectionFails = true;
        f.store->startPolling(f.server);
        ASSERT_TRUE(test::waitUntil([&] { return f.store->snapshot(f.server.id).error.has_value(); }));
        f.connectionFails = false;
        f.executor->answer(kEngine);
        f.executor->answer(kEngine);
        f.executor->answer(kSnapshot);
        f.store->userDidAct(f.server.id);
        EXPECT_TRUE(test::waitUntil([&] { return f.store->snapshot(f.server.id).lastUpdated.has_value(); }, 5000));
        EXPECT_FALSE(f.store->snapshot(f.server.id).error);
        EXPECT_EQ(f.connectionRequests, 2);
        f.store->stopPolling(f.server.id);
    }
}

TEST(DockerStoreTests, StoppedPollingDisownsTheRefreshInFlight)
{
    StoreFixture f;
    f.executor->answer(kEngine);
    f.executor->answer(kEngine);
    f.executor->answer(kSnapshot);
    bool sawLoading = false;
    f.duringConnection = [&] {
        // The flag was stored before any network work.
        sawLoading = f.store->snapshot(f.server.id).isLoading;
        f.store->stopPolling(f.server.id);
    };
    waitFor(f.store->refresh(f.server));
    EXPECT_TRUE(sawLoading);
    EXPECT_EQ(f.executor->runs.size(), 3u);
    // Nothing of the disowned refresh was stored.
    const DockerServerSnapshot s = f.store->snapshot(f.server.id);
    EXPECT_FALSE(s.isLoading);
    EXPECT_TRUE(s.containers.isEmpty());
    EXPECT_FALSE(s.engineInfo);
}

TEST(DockerStoreTests, ActionRecordsActivityAndRefreshes)
{
    StoreFixture f;
    f.executor->answer("");
    f.executor->answer(kEngine);
    f.executor->answer(kEngine);
    f.executor->answer(kSnapshot);
    waitFor(f.store->perform(DockerContainerAction::unpause, container("abc123", "web"), f.server));
    EXPECT_EQ(f.executor->runs.front().script, "docker unpause -- 'abc123'");
    ASSERT_EQ(f.recorder.kinds.size(), 1u);
    EXPECT_EQ(f.recorder.kinds.front(), InfrastructureActivityKind::dockerUnpause);
    EXPECT_EQ(f.recorder.routes.front(), InfrastructureActivityRoute::linuxDocker(f.server.id));
    EXPECT_TRUE(f.store->performingContainerIDs().isEmpty());
    EXPECT_EQ(f.store->snapshot(f.server.id).containers.size(), 1);

    // A failed action records nothing and frees the container.
    f.executor->failWith("Error: No such container: abc123");
    EXPECT_THROW(waitFor(f.store->perform(DockerContainerAction::stop, container("abc123", "web"), f.server)),
                 DockerError);
    EXPECT_EQ(f.recorder.kinds.size(), 1u);
    EXPECT_TRUE(f.store->performingContainerIDs().isEmpty());
}

TEST(DockerStoreTests, PollingPaceFollowsIntervalAndWindowActivation)
{
    StoreFixture f;
    EXPECT_EQ(f.store->pollingPeriodSeconds(), 5);
    f.store->setRefreshInterval(DockerRefreshInterval::two);
    EXPECT_EQ(f.store->pollingPeriodSeconds(), 2);
    f.store->setWindowIsActive(false);
    EXPECT_EQ(f.store->pollingPeriodSeconds(), 30);

    // Polling refreshes at once, and a second start does nothing.
    f.store->setWindowIsActive(true);
    f.executor->answer(kEngine);
    f.executor->answer(kEngine);
    f.executor->answer(kSnapshot);
    f.store->startPolling(f.server);
    f.store->startPolling(f.server);
    EXPECT_TRUE(test::waitUntil([&] { return f.store->snapshot(f.server.id).lastUpdated.has_value(); }));
    EXPECT_TRUE(f.store->isPolling(f.server.id));
    // The next round comes after the 2 s period.
    f.executor->answer(kSnapshot);
    EXPECT_TRUE(test::waitUntil([&] { return f.executor->runs.size() == 4u; }, 5000));
    f.store->stopPolling(f.server.id);
    EXPECT_FALSE(f.store->isPolling(f.server.id));
}

} // namespace
