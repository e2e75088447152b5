// The session coordinator's stop path over a real journal in a temporary
// folder, a read service with real socket connections and a scripted runtime.

#include "ai/agent/AIOpsAgentSessionCoordinator.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/agent/AIOpsUnixReadToolService.h"
#include "ai/agent/HarnessSessionJournal.h"
#include "ai/context/FakeReadSource.h"
#include "ai/history/AIOpsInvestigationRecord.h"
#include "foundation/Async.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tw {
namespace {

// Stands in for a real runtime behind the coordinator. It counts how often it is told to shut down
// and can be made to refuse, so a test can tell "never asked" from "asked and failed".
class ScriptedRuntime final : public AIOpsAgentRuntime {
public:
    int shutdowns = 0;
    bool failShutdown = false;

    HarnessSDKNotificationStream notifications() override { return producer.consumer(); }
    QCoro::Task<void> shutdown() override
    {
        // Counted before the possible throw, so a refused shutdown still shows as one.
        ++shutdowns;
        if (failShutdown)
            throw std::runtime_error("runtime refused to stop");
        // This makes the function a coroutine: the exception above is kept in the task and
        // surfaces where the task is awaited, not at the call to shutdown().
        co_return;
    }
    HarnessSDKNotificationStream::Producer producer;
};

// Owns both ends of a connected local stream pair. The tests hand `ours` to the code under test
// and keep `theirs` to watch what happens to the connection; both are closed here.
struct SocketPair {
    int ours = -1;
    int theirs = -1;
    SocketPair()
    {
        int fds[2] = {-1, -1};
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair()
    {
        ::close(ours);
        ::close(theirs);
    }
    // True when the peer sees the connection shut down (end of file).
    bool shutDown() const
    {
        char byte = 0;
        // Nothing is ever written to these sockets, so an open connection gives -1 at once (no
        // data, and MSG_DONTWAIT forbids waiting) while one that was shut down gives 0.
        return ::recv(theirs, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

// Members are built in the order they are declared and destroyed in reverse. The source comes
// before the gateway, the gateway before the service, and journal and service before the
// coordinator, because each is handed to the next one's constructor.
struct Fixture {
    QTemporaryDir dir;
    test::FakeReadSource source;
    AIOpsReadToolGateway gateway{AIOpsCachedReadBridge(source), AIOpsReadToolGateway::defaultMaximumRequestBytes,
                                 AIOpsReadToolGateway::defaultMaximumResultBytes};
    AIOpsUnixReadToolService service{gateway};
    std::shared_ptr<HarnessSessionJournal> journal = HarnessSessionJournal::create(
        dir.filePath(QStringLiteral("journal")), [](const QString& text) { return text; }, 64);
    // Shared with the live session, so the shutdown count can still be read after the coordinator
    // has let go of its session.
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    AIOpsAgentSessionCoordinator coordinator{journal, service, nullptr, std::chrono::seconds(60),
                                             std::chrono::milliseconds(500), nullptr};
    QUuid session = QUuid::createUuid();
    SocketPair mine;
    SocketPair other;

    // A live session with an open turn, registered with the read service
    // under `registered`, with one connection of it and one of another.
    void goLive(std::optional<QString> registered)
    {
        // The journal opens the turn first, because the live session needs the turn's id and the
        // runtime session id that come with it. With both matching the journal, stop() has a real
        // open turn to close.
        const HarnessTurnHandle turn = journal->beginTurn(session);
        auto live = std::make_unique<AIOpsAgentSessionCoordinator::LiveSession>();
        live->tarnwickSessionID = session;
        live->runtimeSessionID = turn.runtimeSessionID;
        live->runtime = runtime;
        live->notifications = runtime->notifications();
        live->activeTurnID = turn.id;
        live->idleMonitor.emplace();
        // Taken before the session is moved away. The token keeps its share of the stop state, so
        // it still answers once the session and its monitor are gone.
        idleStop = live->idleMonitor->get_token();
        coordinator.adoptLiveSession(std::move(live));
        runtimeSessionID = turn.runtimeSessionID;
        // Without a value neither the coordinator nor the service learns of an id for this
        // session, and `mine` stays out of the service's connections. The entry named "another" is
        // added either way.
        if (registered) {
            coordinator.setRegisteredRuntimeSessionID(*registered);
            service.registrations()[*registered] = AIOpsUnixReadToolService::Registration{};
            service.active().add(mine.ours, *registered);
        }
        service.registrations()[QStringLiteral("another")] = AIOpsUnixReadToolService::Registration{};
        service.active().add(other.ours, QStringLiteral("another"));
    }

    // Stopping closes an open turn with an outcomeUnknown event, which must be the session's last.
    // The empty check comes first because back() on an empty list is undefined.
    bool turnClosed() const
    {
        const auto events = journal->events(session);
        return !events.empty() && events.back().kind == HarnessVisibleEventKind::outcomeUnknown;
    }

    QString runtimeSessionID;
    std::stop_token idleStop;
};

TEST(AIOpsAgentSessionCoordinator, StopReleasesTheLiveSessionEverywhere)
{
    Fixture f;
    f.goLive(std::nullopt);
    // The runtime session id is known only after goLive() has begun the turn, so the matching
    // registration is made by hand here: the id in the coordinator, the entry in the service and
    // the connection under it.
    f.coordinator.setRegisteredRuntimeSessionID(f.runtimeSessionID);
    f.service.registrations()[f.runtimeSessionID] = {};
    f.service.active().add(f.mine.ours, f.runtimeSessionID);

    waitFor(f.coordinator.stop());
    EXPECT_FALSE(f.coordinator.live());
    EXPECT_TRUE(f.idleStop.stop_requested());
    EXPECT_EQ(f.runtime->shutdowns, 1);
    EXPECT_TRUE(f.turnClosed());
    EXPECT_FALSE(f.coordinator.registeredRuntimeSessionID());
    EXPECT_FALSE(f.service.registrations().contains(f.runtimeSessionID));
    EXPECT_TRUE(f.mine.shutDown());
    // The entry stays; the other session keeps its registration and socket.
    EXPECT_EQ(f.service.active().count(), 2u);
    EXPECT_TRUE(f.service.registrations().contains(QStringLiteral("another")));
    EXPECT_FALSE(f.other.shutDown());

    // A second stop finds no live session, so the runtime is not asked again.
    waitFor(f.coordinator.stop());
    EXPECT_EQ(f.runtime->shutdowns, 1);
}

TEST(AIOpsAgentSessionCoordinator, AnotherRegisteredSessionKeepsItsRegistrationWhileTheRuntimeStillStops)
{
    // Neither value equals the live session's own runtime id: "stale" belongs to something else,
    // and the empty one means nothing is registered. Stopping must end the runtime and the turn in
    // both cases without touching a registration that is not its own.
    for (const std::optional<QString>& registered : {std::optional<QString>(QStringLiteral("stale")), std::optional<QString>()}) {
        Fixture f;
        f.goLive(registered);
        waitFor(f.coordinator.stop());
        EXPECT_EQ(f.runtime->shutdowns, 1);
        EXPECT_TRUE(f.turnClosed());
        // Compared with the input itself, so "stale" has to stay "stale" and an empty value has to
        // stay empty.
        EXPECT_EQ(f.coordinator.registeredRuntimeSessionID(), registered);
        if (registered) {
            EXPECT_TRUE(f.service.registrations().contains(*registered));
            EXPECT_FALSE(f.mine.shutDown());
        }
    }
}

TEST(AIOpsAgentSessionCoordinator, AFailingRuntimeShutdownStillClosesTheJournalsTurns)
{
    Fixture f;
    f.runtime->failShutdown = true;
    f.goLive(std::nullopt);
    // The runtime's exception must not leave stop(), and it must not cut the stop short: the turn
    // is still closed and the live session still dropped.
    EXPECT_NO_THROW(waitFor(f.coordinator.stop()));
    EXPECT_EQ(f.runtime->shutdowns, 1);
    EXPECT_TRUE(f.turnClosed());
    EXPECT_FALSE(f.coordinator.live());
}

TEST(AIOpsAgentSessionCoordinator, StopWithoutALiveSessionOnlyNotesAStartUnderWay)
{
    Fixture f;
    waitFor(f.coordinator.stop());
    // With no live session and no start under way there is nothing to cancel, so a later start is
    // not affected by this stop.
    EXPECT_FALSE(f.coordinator.cancelBeforeLive());
    EXPECT_EQ(f.runtime->shutdowns, 0);
    EXPECT_TRUE(f.journal->events(f.session).empty());

    // During a start there is no live session to shut down yet. The stop leaves a mark for the
    // start instead, and neither the runtime nor the journal is touched.
    f.coordinator.setStarting(true);
    waitFor(f.coordinator.stop());
    EXPECT_TRUE(f.coordinator.cancelBeforeLive());
    EXPECT_EQ(f.runtime->shutdowns, 0);
    EXPECT_TRUE(f.journal->events(f.session).empty());
}

TEST(AIOpsSocketConnections, ShutsDownEveryConnectionOfOneSessionAndKeepsTheEntries)
{
    AIOpsSocketConnections connections;
    SocketPair a, b, c, elsewhere;
    for (SocketPair* pair : {&a, &b, &c})
        connections.add(pair->ours, QStringLiteral("rs-1"));
    connections.add(elsewhere.ours, QStringLiteral("rs-2"));
    connections.shutdown(QStringLiteral("rs-1"));
    EXPECT_TRUE(a.shutDown());
    EXPECT_TRUE(b.shutDown());
    EXPECT_TRUE(c.shutDown());
    EXPECT_FALSE(elsewhere.shutDown());
    // Three connections of rs-1 and one of rs-2: shutting down ends the traffic but removes no
    // entry, so sessionOf() still finds the owner.
    EXPECT_EQ(connections.count(), 4u);
    EXPECT_EQ(connections.sessionOf(a.ours), QStringLiteral("rs-1"));
    // An id with no connections is accepted and changes nothing for the others.
    connections.shutdown(QStringLiteral("unknown"));
    EXPECT_FALSE(elsewhere.shutDown());
}

// The workspace store is the read service's receipt handler while it exists,
// and its reset stops the live session's polling and coordinator before the
// slots are cleared.
TEST(AIOpsAgentSessionCoordinator, TheWorkspaceStoreHandlesReceiptsAndItsResetStopsTheCoordinator)
{
    Fixture f;
    f.goLive(std::nullopt);
    auto store = std::make_unique<AIOpsAgentWorkspaceStore>(false, f.dir.filePath(QStringLiteral("records")),
                                                             &f.service);
    ASSERT_TRUE(static_cast<bool>(f.service.receiptHandler));
    // A receipt of a session that is not the store's live one changes nothing.
    AIOpsHostReadReceipt receipt;
    receipt.sessionID = f.session;
    receipt.turnID = QUuid::createUuid();
    EXPECT_NO_THROW(f.service.receiptHandler(receipt));
    EXPECT_FALSE(store->lastError().has_value());

    std::stop_source poller;
    // This shared pointer is built on an empty owner, so it points at the fixture's coordinator
    // without owning it. Releasing it in reset() therefore does not delete a member of the
    // fixture.
    store->setLiveSessionSlots(std::shared_ptr<AIOpsAgentSessionCoordinator>(std::shared_ptr<void>(), &f.coordinator),
                               poller);
    waitFor(store->reset());
    // Copies of a stop_source share one stop state, so a stop requested through the store's copy
    // shows in this one.
    EXPECT_TRUE(poller.stop_requested());
    EXPECT_FALSE(f.coordinator.live());
    EXPECT_EQ(f.runtime->shutdowns, 1);
    EXPECT_TRUE(f.turnClosed());
    EXPECT_EQ(store->coordinator(), nullptr);

    // Once the store is gone the handler does nothing.
    store.reset();
    // The service outlives the store and still has the handler, which must cope with a store that
    // has been destroyed.
    EXPECT_NO_THROW(f.service.receiptHandler(receipt));
}

} // namespace
} // namespace tw
