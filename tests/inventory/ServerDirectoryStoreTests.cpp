/*
 * Drives the server directory store against temporary settings and a probe that answers only when
 * a test tells it to. Edits change the lists in memory at once and reach the settings later from
 * another thread, so tests call flushWrites or wait before they look at stored bytes. Reachability
 * lives in the runtime store, apart from the server records, although both are saved in the same
 * JSON object. Much of the code below checks ordering: listeners run before a change, secrets go
 * after the write, and a probe's answer counts only while the server it was started for is
 * unchanged. Opening a second store over the same settings stands for the next run of the program.
 */
#include "inventory/ServerDirectoryStore.h"

#include "foundation/Async.h"
#include "support/TestSupport.h"

#include <QCollator>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <coroutine>
#include <limits>

using namespace tw;

namespace {

// A transport probe whose answers the test gives by hand.
class FakeProbe {
public:
    // One started probe. It is shared by the calls list and the suspended coroutine, so clearing
    // the list does not destroy a call still being awaited. The waiter is null until the coroutine
    // suspends and again once it has been resumed.
    struct Call {
        ManagedServer server;
        bool answered = false;
        bool outcome = false;
        std::coroutine_handle<> waiter;
    };

    // The returned function holds a plain pointer to this object, so the probe must outlive each
    // call made through it. The server is taken by value because the coroutine goes on using it
    // after the caller has moved on.
    ServerDirectoryStore::TransportProbe function()
    {
        return [this](ManagedServer server) { return wait(this, std::move(server)); };
    }

    // Answers the call at index (in the order the probes were started).
    void answer(size_t index, bool outcome)
    {
        // A copy of the shared pointer, not a reference into the vector: resuming may start
        // another probe, and its push_back may move the vector's elements.
        auto call = calls.at(index);
        ASSERT_FALSE(call->answered);
        call->answered = true;
        call->outcome = outcome;
        // The handle is emptied before resuming, so a finished coroutine cannot be resumed a
        // second time through it. The coroutine runs inside this call up to its next suspension,
        // which is why tests can check the results right after answer returns.
        if (call->waiter)
            std::exchange(call->waiter, {}).resume();
    }

    // Started but unanswered probes, which during a refresh is the number running at the same
    // time.
    size_t pendingCount() const
    {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return !c->answered; }));
    }

    // Kept in the order of starting, and answered calls stay in place, so an index keeps naming
    // the same call until a test clears the list.
    std::vector<std::shared_ptr<Call>> calls;

private:
    struct Awaiter {
        std::shared_ptr<Call> call;
        // An answer given before the await is taken directly, without suspending; nobody would
        // resume the coroutine afterwards.
        bool await_ready() const noexcept { return call->answered; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiter = handle; }
        bool await_resume() const noexcept { return call->outcome; }
    };

    // A static coroutine with its state in parameters, which are kept in the coroutine frame, so
    // it does not depend on the lambda that called it. A QCoro task starts running at once, so the
    // call is already in the list when the caller gets the task back.
    static QCoro::Task<bool> wait(FakeProbe* probe, ManagedServer server)
    {
        auto call = std::make_shared<Call>();
        call->server = std::move(server);
        probe->calls.push_back(call);
        Awaiter awaiter{call}; // named: GCC 12 may destroy co_await temporaries twice
        co_return co_await awaiter;
    }
};

// Each call makes a new id, so two servers with equal names and hosts are still different records.
// Fields not set here keep the defaults of ManagedServer.
ManagedServer makeServer(QString name, ServerKind kind = ServerKind::linux, QString host = QStringLiteral("10.0.0.5"),
                         qint64 port = 22)
{
    ManagedServer server;
    server.id = makeUuid();
    server.name = std::move(name);
    server.kind = kind;
    server.host = std::move(host);
    server.port = port;
    server.username = QStringLiteral("root");
    return server;
}

// The date is a fixed whole number of seconds, so comparisons after saving and reading do not
// depend on the clock.
ManagedRDPConnection makeDesktop(QString name, std::optional<PVERDPConnectionBinding> binding = std::nullopt)
{
    ManagedRDPConnection desktop;
    desktop.id = makeUuid();
    desktop.displayName = std::move(name);
    desktop.host = QStringLiteral("desk");
    desktop.port = 3389;
    desktop.username = QStringLiteral("admin");
    desktop.initialResolution = {1280, 800};
    desktop.qualityProfile = RemoteDesktopQualityProfile::balanced;
    desktop.pveBinding = binding;
    desktop.updatedAt = Date::fromReferenceSeconds(700000000);
    return desktop;
}

QStringList namesOf(const QList<ManagedServer>& servers)
{
    QStringList out;
    for (const auto& s : servers)
        out.append(s.name);
    return out;
}

// Each test gets fresh settings and its own probe. The probe is a member, so it outlives the
// stores that tests create as local variables and that hold a function pointing to it.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = test::makeTemporarySettings();
    }

    // May be called repeatedly over the same settings; a later store reads what an earlier one has
    // written. Without a runtime argument, the store's runtime() can still be used.
    std::unique_ptr<ServerDirectoryStore> makeStore(ServerRuntimeStore* runtime = nullptr)
    {
        return std::make_unique<ServerDirectoryStore>(*settings, runtime, probe.function());
    }

    void storeServers(const Json& array)
    {
        settings->setData(ServerDirectoryStore::serverDirectoryKey, json::serialize(array));
    }

    // A missing key gives a JSON null, which differs from a stored empty array, so tests can tell
    // "never written" from "written with no servers".
    Json storedServers() const
    {
        const auto bytes = settings->data(ServerDirectoryStore::serverDirectoryKey);
        return bytes ? json::parse(*bytes) : Json();
    }

    // Counts the change signals for one key, since the settings also carry the desktop list and
    // the backup under other keys.
    int writesOf(const QSignalSpy& spy, const QString& key) const
    {
        int count = 0;
        for (const auto& args : spy)
            count += args.at(0).toString() == key ? 1 : 0;
        return count;
    }

    std::shared_ptr<SettingsStore> settings;
    FakeProbe probe;
};

} // namespace

TEST_F(DirectoryTest, StartsEmptyAndAuthoritativeWithNothingStored)
{
    auto store = makeStore();
    EXPECT_TRUE(store->servers().isEmpty());
    EXPECT_TRUE(store->rdpConnections().isEmpty());
    // Authoritative means that the list in memory can be taken as complete. Nothing stored counts
    // as a complete, empty list, unlike stored data that could not be read.
    EXPECT_TRUE(store->isServerDirectoryAuthoritative());
    EXPECT_FALSE(store->isRefreshing());
    EXPECT_EQ(store->lastError(), std::nullopt);
}

TEST_F(DirectoryTest, LoadsInFinderOrderKeepingEqualNamesInStoredOrder)
{
    const auto ten = makeServer(QStringLiteral("Server 10"));
    const auto two = makeServer(QStringLiteral("server 2"));
    const auto alpha = makeServer(QStringLiteral("Alpha"));
    auto twinA = makeServer(QStringLiteral("twin"));
    auto twinB = makeServer(QStringLiteral("Twin"));
    twinA.host = QStringLiteral("first");
    twinB.host = QStringLiteral("second");
    // The stored order is deliberately unsorted, with twinA ahead of twinB.
    storeServers(json::encode(std::vector<ManagedServer>{ten, twinA, two, twinB, alpha}));

    auto store = makeStore();
    // Digits compare as numbers, so "server 2" comes before "Server 10", and case is ignored.
    // "twin" and "Twin" therefore compare equal and keep their stored order, which the host
    // "first" at index 3 confirms.
    EXPECT_EQ(namesOf(store->servers()),
              (QStringList{"Alpha", "server 2", "Server 10", "twin", "Twin"}));
    EXPECT_EQ(store->servers()[3].host, QStringLiteral("first"));

    EXPECT_LT(localizedStandardCompare(QStringLiteral("a2"), QStringLiteral("A10")), 0);
    EXPECT_EQ(localizedStandardCompare(QStringLiteral("web"), QStringLiteral("WEB")), 0);
}

TEST_F(DirectoryTest, UnreadableServerRecordIsKeptNamedAndWrittenBack)
{
    const auto good = makeServer(QStringLiteral("good"));
    // Two kinds of damage: one record lacks a required key but still has a name and an id, the
    // other has neither. The first can be reported by name and later replaced by its id.
    Json broken = json::encode(makeServer(QStringLiteral("broken-web")));
    broken.erase("allowInsecureTLS");
    const QUuid brokenID = *parseUuid(QString::fromStdString(broken["id"].get<std::string>()));
    Json nameless = Json::object({{"kind", "linux"}});
    storeServers(Json::array({json::encode(good), broken, nameless}));

    auto store = makeStore();
    ASSERT_EQ(store->servers().size(), 1);
    EXPECT_EQ(store->servers()[0], good);
    EXPECT_FALSE(store->isServerDirectoryAuthoritative());
    EXPECT_EQ(store->unreadableServerRecordCount(), 2);
    ASSERT_TRUE(store->lastError());
    EXPECT_TRUE(store->lastError()->contains(QStringLiteral("有 2 个服务器记录无法读取")));
    EXPECT_TRUE(store->lastError()->contains(QStringLiteral("broken-web")));
    // With no name to show, the record is reported by its place counted from one: index 2 is the
    // third.
    EXPECT_TRUE(store->lastError()->contains(QStringLiteral("第 3 条")));

    // Adding a server keeps the unreadable records exactly as they were.
    const auto added = makeServer(QStringLiteral("added"));
    store->updateServer(added);
    store->flushWrites();
    const Json stored = storedServers();
    // The readable servers come first in sorted order, then the unreadable records in their stored
    // order and unaltered, including the key that is missing.
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(json::decode<ManagedServer>(stored[0]), added);
    EXPECT_EQ(json::decode<ManagedServer>(stored[1]), good);
    EXPECT_EQ(stored[2], broken);
    EXPECT_EQ(stored[3], nameless);
    EXPECT_FALSE(store->isServerDirectoryAuthoritative());

    // A reopened store sees the same.
    EXPECT_EQ(makeStore()->unreadableServerRecordCount(), 2);

    // Saving the record again under its id supersedes the unreadable one;
    // discarding drops the rest and the directory is whole again.
    auto repaired = makeServer(QStringLiteral("broken-web"));
    // The id of the unreadable record is what links the repaired server to it; an equal name under
    // a new id would be a further server.
    repaired.id = brokenID;
    store->updateServer(repaired);
    store->flushWrites();
    EXPECT_EQ(store->unreadableServerRecordCount(), 1);
    // Still four entries: added, broken-web and good as readable servers, plus the nameless
    // record. Discarding then removes only the last of these.
    EXPECT_EQ(storedServers().size(), 4u);
    QSignalSpy authoritative(store.get(), &ServerDirectoryStore::authoritativeChanged);
    store->discardUnreadableRecords();
    store->flushWrites();
    EXPECT_TRUE(store->isServerDirectoryAuthoritative());
    EXPECT_EQ(authoritative.count(), 1);
    EXPECT_EQ(storedServers().size(), 3u);
}

TEST_F(DirectoryTest, ServerDirectoryThatIsNoArrayIsBackedUpBeforeItIsReplaced)
{
    settings->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray("{not json"));
    auto store = makeStore();
    EXPECT_TRUE(store->servers().isEmpty());
    EXPECT_FALSE(store->isServerDirectoryAuthoritative());
    // The backup is taken while loading, before any save could overwrite the original bytes.
    EXPECT_EQ(settings->data(ServerDirectoryStore::serverDirectoryBackupKey), QByteArray("{not json"));
    EXPECT_TRUE(store->lastError());
    // Nothing is written until a save.
    EXPECT_EQ(settings->data(ServerDirectoryStore::serverDirectoryKey), QByteArray("{not json"));

    const auto added = makeServer(QStringLiteral("new"));
    store->updateServer(added);
    // The list is replaced by the next write.
    EXPECT_FALSE(store->isServerDirectoryAuthoritative());
    store->flushWrites();
    EXPECT_TRUE(store->isServerDirectoryAuthoritative());
    EXPECT_EQ(storedServers(), json::encode(std::vector<ManagedServer>{added}));
    // The write that replaced the list leaves the backup as it was, so the original bytes remain
    // available.
    EXPECT_EQ(settings->data(ServerDirectoryStore::serverDirectoryBackupKey), QByteArray("{not json"));
}

TEST_F(DirectoryTest, UnreadableDesktopRecordIsKeptAndLeavesTheServerFlagAlone)
{
    const auto server = makeServer(QStringLiteral("web"));
    storeServers(json::encode(std::vector<ManagedServer>{server}));
    Json badDesktop = json::encode(makeDesktop(QStringLiteral("Broken desk")));
    // One above the largest 16-bit port, 65535, so this record cannot be decoded although all its
    // keys are present.
    badDesktop["port"] = 65536;
    const auto goodDesktop = makeDesktop(QStringLiteral("Desk"));
    settings->setData(ServerDirectoryStore::rdpDirectoryKey,
                      json::serialize(Json::array({badDesktop, json::encode(goodDesktop)})));

    auto store = makeStore();
    EXPECT_EQ(store->servers().size(), 1);
    // The flag speaks for the server list alone; a damaged desktop record shows up in its own
    // count and in lastError.
    EXPECT_TRUE(store->isServerDirectoryAuthoritative());
    ASSERT_EQ(store->rdpConnections().size(), 1);
    EXPECT_EQ(store->unreadableRDPConnectionRecordCount(), 1);
    ASSERT_TRUE(store->lastError());
    EXPECT_TRUE(store->lastError()->contains(QStringLiteral("Broken desk")));

    store->upsertRDPConnection(makeDesktop(QStringLiteral("Another")));
    store->flushWrites();
    const Json stored = json::parse(*settings->data(ServerDirectoryStore::rdpDirectoryKey));
    ASSERT_EQ(stored.size(), 3u);
    // "Another" and "Desk" come first in sorted order, and the unreadable record follows them
    // unchanged.
    EXPECT_EQ(stored[2], badDesktop);
}

TEST_F(DirectoryTest, AddingAppendsSortsAndCallsNoListener)
{
    auto store = makeStore();
    int calls = 0;
    // Handlers are registered under an id and are meant for changes to an existing connection, so
    // adding a server must not reach them. The signal, in contrast, fires for both additions.
    store->addConnectionChangeHandler(makeUuid(), [&](const QUuid&) { ++calls; });
    QSignalSpy changed(store.get(), &ServerDirectoryStore::serversChanged);
    store->updateServer(makeServer(QStringLiteral("b")));
    store->updateServer(makeServer(QStringLiteral("a")));
    EXPECT_EQ(namesOf(store->servers()), (QStringList{"a", "b"}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(changed.count(), 2);
    store->flushWrites();
    EXPECT_EQ(storedServers().size(), 2u);

    // Saving an equal record changes nothing that is observed.
    store->updateServer(store->servers()[0]);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(DirectoryTest, RenameKeepsReachabilityAndCallsNoListener)
{
    auto server = makeServer(QStringLiteral("web"));
    auto store = makeStore();
    store->updateServer(server);
    // Gives the server an outcome to lose, so the checks below can show that the rename left it
    // alone.
    store->runtime().update(server.id, [](ServerRuntimeStatus& s) { s.recordTransport(true, Date::now()); });
    int calls = 0;
    store->addConnectionChangeHandler(makeUuid(), [&](const QUuid&) { ++calls; });

    // The name is not part of what identifies a connection: the probed machine is the same, so its
    // last outcome still holds.
    auto renamed = server;
    renamed.name = QStringLiteral("web-1");
    store->updateServer(renamed);
    EXPECT_EQ(store->servers()[0], renamed);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(store->runtime().statuses().contains(server.id));
    EXPECT_EQ(store->runtime().status(server.id).reachability.lastReachable, true);
}

TEST_F(DirectoryTest, IdentityChangesCallListenersClearReachabilityAndVoidProbes)
{
    struct Case {
        const char* label;
        std::function<void(ManagedServer&)> change;
    } cases[] = {
        {"port", [](ManagedServer& s) { s.port = 2222; }},
        {"host", [](ManagedServer& s) { s.host = QStringLiteral("10.0.0.6"); }},
        {"user", [](ManagedServer& s) { s.username = QStringLiteral("ops"); }},
        {"self-signed", [](ManagedServer& s) { s.allowInsecureTLS = true; }},
        {"kind", [](ManagedServer& s) { s.kind = ServerKind::pve; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture's probe serves all cases, so the list is emptied to make index 0 this case's
        // call.
        probe.calls.clear();
        auto store = makeStore();
        auto server = makeServer(QStringLiteral("web"));
        store->updateServer(server);
        std::vector<std::pair<QUuid, QUuid>> heard;
        const QUuid first = makeUuid(), second = makeUuid();
        store->addConnectionChangeHandler(first, [&](const QUuid& id) {
            heard.emplace_back(first, id);
            // Called before the record is replaced.
            EXPECT_EQ(store->server(id)->port, 22);
        });
        store->addConnectionChangeHandler(second, [&](const QUuid& id) { heard.emplace_back(second, id); });

        // Leaves a known outcome and then a running probe, so the edit has both to deal with: the
        // outcome must be cleared and the probe's later answer ignored.
        store->recordReachability(true, server.id);
        auto probing = store->probeReachability(server);
        ASSERT_EQ(probe.calls.size(), 1u);
        EXPECT_EQ(store->runtime().status(server.id).transport, ServerTransportPhase::checking);

        auto edited = server;
        c.change(edited);
        store->updateServer(edited);

        // Each listener is called once with the server's id. The order between the two is not
        // checked.
        EXPECT_EQ(heard.size(), 2u);
        for (const auto& [listener, id] : heard)
            EXPECT_EQ(id, server.id);
        EXPECT_EQ(store->runtime().status(server.id).reachability, ServerReachability{});
        // Checked separately because status() also answers with default values for an id that has
        // no entry.
        EXPECT_FALSE(store->runtime().statuses().contains(server.id));

        // The answer arrives after the edit. It belongs to the former connection, so it must
        // neither set an outcome nor create the entry again.
        probe.answer(0, true);
        EXPECT_EQ(store->runtime().status(server.id).reachability.lastReachable, std::nullopt);
        EXPECT_FALSE(store->runtime().statuses().contains(server.id));
    }
}

TEST_F(DirectoryTest, HostCaseChangeKeepsIdentityButVoidsTheRunningProbe)
{
    auto store = makeStore();
    auto server = makeServer(QStringLiteral("pve"), ServerKind::pve, QStringLiteral("pve1.example"), 8006);
    store->updateServer(server);
    int calls = 0;
    store->addConnectionChangeHandler(makeUuid(), [&](const QUuid&) { ++calls; });
    auto probing = store->probeReachability(server);

    auto edited = server;
    // Only the case of the host differs. Identity ignores that, so listeners stay silent, the
    // runtime entry stays and the old record still counts as current. The running probe is held to
    // a stricter comparison and loses its claim.
    edited.host = QStringLiteral("PVE1.example");
    store->updateServer(edited);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(store->runtime().statuses().contains(server.id));
    EXPECT_TRUE(store->isCurrent(server));

    probe.answer(0, true);
    EXPECT_EQ(store->runtime().status(server.id).reachability.lastReachable, std::nullopt);
    // The voided probe writes neither its outcome nor a phase, so the phase set when it started is
    // still there.
    EXPECT_EQ(store->runtime().status(server.id).transport, ServerTransportPhase::checking);
}

// Removal has three stages: listeners run while the server can still be looked up, then the server
// leaves the list in memory, and the removal handler runs only after the shorter list has been
// written. Were the secrets deleted before the write and the write then failed, the settings would
// still list a server whose secrets are gone.
TEST_F(DirectoryTest, RemovingCallsListenersSavesAndThenRemovesSecrets)
{
    auto store = makeStore();
    const auto server = makeServer(QStringLiteral("web"));
    store->updateServer(server);
    store->runtime().update(server.id, [](ServerRuntimeStatus& s) { s.recordTransport(true, Date::now()); });

    std::vector<QString> events;
    store->addConnectionChangeHandler(makeUuid(), [&](const QUuid& id) {
        events.push_back(store->server(id) ? QStringLiteral("listener: still saved") : QStringLiteral("listener: gone"));
    });
    std::vector<QUuid> secretsRemoved;
    store->setServerRemovalHandler([&](const QUuid& id) {
        secretsRemoved.push_back(id);
        // Checked inside the handler, since only there does it prove that the write came first.
        EXPECT_EQ(storedServers(), Json::array());
        events.push_back(store->server(id) ? QStringLiteral("secrets: still saved") : QStringLiteral("secrets: gone"));
    });

    store->removeServer(server.id);
    // The secrets wait for the write of the list without the server.
    EXPECT_EQ(events, (std::vector<QString>{"listener: still saved"}));
    EXPECT_TRUE(store->servers().isEmpty());
    store->flushWrites();
    EXPECT_EQ(events, (std::vector<QString>{"listener: still saved", "secrets: gone"}));
    EXPECT_EQ(secretsRemoved, std::vector<QUuid>{server.id});
    EXPECT_TRUE(store->servers().isEmpty());
    EXPECT_FALSE(store->runtime().statuses().contains(server.id));

    // An unknown id still calls the listeners and saves.
    settings->remove(ServerDirectoryStore::serverDirectoryKey);
    events.clear();
    store->removeServer(makeUuid());
    store->flushWrites();
    // Only the first event is looked at: the listener is called even though there is no such
    // server.
    EXPECT_EQ(events.front(), QStringLiteral("listener: gone"));
    EXPECT_EQ(storedServers(), Json::array());
}

TEST_F(DirectoryTest, NewerProbeVoidsOlderOneAndEditedHostGetsNoOutcome)
{
    auto store = makeStore();
    auto server = makeServer(QStringLiteral("web"));
    store->updateServer(server);

    // Both tasks are held in variables while their probes are outstanding.
    auto first = store->probeReachability(server);
    auto second = store->probeReachability(server);
    ASSERT_EQ(probe.calls.size(), 2u);
    // The second probe took over when it started, so the first one's answer is dropped even though
    // it arrives first and nothing newer is known yet.
    probe.answer(0, false);
    EXPECT_EQ(store->runtime().status(server.id).reachability.lastReachable, std::nullopt);
    probe.answer(1, true);
    EXPECT_EQ(store->runtime().status(server.id).reachability.lastReachable, true);
    EXPECT_EQ(store->runtime().status(server.id).transport, ServerTransportPhase::reachable);

    // A record whose host differs from the saved one is not probed.
    auto other = server;
    // The id matches a saved server but the host does not, so an outcome would describe a machine
    // that is not the saved one. No probe starts, and the status stays exactly as it was.
    other.host = QStringLiteral("10.9.9.9");
    const auto statusBefore = store->runtime().status(server.id);
    auto ignored = store->probeReachability(other);
    EXPECT_EQ(probe.calls.size(), 2u);
    EXPECT_EQ(store->runtime().status(server.id), statusBefore);
}

TEST_F(DirectoryTest, OnlyChangedOutcomesAreWritten)
{
    auto store = makeStore();
    auto server = makeServer(QStringLiteral("web"));
    store->updateServer(server);
    // The spies are attached after the server was added, but its save is still waiting. The first
    // flush therefore writes the record and the outcome together, and the count is one.
    QSignalSpy writes(settings.get(), &SettingsStore::valueChanged);
    QSignalSpy recordChanges(store.get(), &ServerDirectoryStore::serversChanged);
    QSignalSpy reachabilityChanges(&store->runtime(), &ServerRuntimeStore::reachabilityChanged);

    store->recordReachability(true, server.id); // absent before: written
    store->flushWrites();
    EXPECT_EQ(writesOf(writes, ServerDirectoryStore::serverDirectoryKey), 1);
    const auto firstCheck = store->runtime().status(server.id).reachability.lastCheck;

    store->recordReachability(true, server.id); // unchanged: memory only
    store->flushWrites();
    EXPECT_EQ(writesOf(writes, ServerDirectoryStore::serverDirectoryKey), 1);
    EXPECT_NE(store->runtime().status(server.id).reachability.lastCheck, firstCheck);
    // The server and its reachability are decoded from the same JSON object. The stored time is
    // still that of the first check, because a repeated outcome only moves the time in memory.
    EXPECT_EQ(json::decode<ServerReachability>(storedServers()[0]).lastCheck, firstCheck);

    // The outcome turns from true to false, which is a change and so leads to the second write.
    auto probing = store->probeReachability(*store->server(server.id));
    probe.answer(0, false);
    store->flushWrites();
    EXPECT_EQ(writesOf(writes, ServerDirectoryStore::serverDirectoryKey), 2);
    EXPECT_EQ(store->reachableServers().size(), 0);
    // Checks are observations: the record stays as saved and only the two
    // changed outcomes were told.
    EXPECT_EQ(recordChanges.count(), 0);
    EXPECT_EQ(*store->server(server.id), server);
    // Three outcomes were recorded, true, true and false, and the repeated one in the middle is
    // not announced.
    EXPECT_EQ(reachabilityChanges.count(), 2);

    // The outcome is saved beside the record and comes back in the next run.
    EXPECT_EQ(storedServers()[0]["lastReachable"], Json(false));
    const auto next = makeStore();
    EXPECT_EQ(*next->server(server.id), server);
    EXPECT_EQ(next->runtime().status(server.id).reachability, store->runtime().status(server.id).reachability);
    // Only the last outcome and its time are saved. The phase describes the current run, so a new
    // store starts with unknown even for a server whose last outcome is known.
    EXPECT_EQ(next->runtime().status(server.id).transport, ServerTransportPhase::unknown);

    // An unknown id touches nothing.
    QSignalSpy runtimeChanges(&store->runtime(), &ServerRuntimeStore::statusesChanged);
    store->recordReachability(true, makeUuid());
    EXPECT_EQ(runtimeChanges.count(), 0);
    EXPECT_EQ(writesOf(writes, ServerDirectoryStore::serverDirectoryKey), 2);
}

TEST_F(DirectoryTest, RefreshRunsBoundedProbesAndPublishesEachTurnsOutcomesTogether)
{
    ServerRuntimeStore runtime;
    auto store = makeStore(&runtime);
    EXPECT_EQ(&store->runtime(), &runtime);
    // Eight servers more than may be probed at once, so some have to wait for a free place.
    const int count = ServerDirectoryStore::refreshConcurrency + 8;
    std::vector<ManagedServer> servers;
    for (int i = 0; i < count; ++i) {
        // Padding to three digits gives s000, s001 and so on, so the sorted order is the order of
        // creation.
        servers.push_back(makeServer(QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0'))));
        store->updateServer(servers.back());
    }
    store->flushWrites();
    QSignalSpy writes(settings.get(), &SettingsStore::valueChanged);
    QSignalSpy refreshing(store.get(), &ServerDirectoryStore::refreshingChanged);
    QSignalSpy serversChanged(store.get(), &ServerDirectoryStore::serversChanged);
    QSignalSpy runtimeChanged(&runtime, &ServerRuntimeStore::statusesChanged);

    auto running = store->refresh();
    EXPECT_TRUE(store->isRefreshing());
    // Every server shows "checking" at once, in one runtime change; only a
    // bounded number of probes runs.
    EXPECT_EQ(runtimeChanged.count(), 1);
    for (const auto& s : servers)
        EXPECT_EQ(runtime.status(s.id).transport, ServerTransportPhase::checking);
    ASSERT_EQ(probe.calls.size(), size_t(ServerDirectoryStore::refreshConcurrency));

    // A refresh that is already running is not joined: the second call returns a finished task
    // while the first goes on.
    auto again = store->refresh(); // returns at once, starts nothing
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(probe.calls.size(), size_t(ServerDirectoryStore::refreshConcurrency));

    // Three answers in one turn: each starts the next probe; they are
    // published together when the turn ends.
    probe.answer(2, true);
    probe.answer(0, false);
    probe.answer(1, true);
    EXPECT_EQ(probe.calls.size(), size_t(ServerDirectoryStore::refreshConcurrency + 3));
    EXPECT_EQ(probe.pendingCount(), size_t(ServerDirectoryStore::refreshConcurrency));
    // Already answered but not yet visible: the outcomes wait for the end of the event loop turn,
    // so three answers cost one runtime change rather than three.
    EXPECT_EQ(store->runtime().status(probe.calls[2]->server.id).reachability.lastReachable, std::nullopt);
    EXPECT_EQ(runtimeChanged.count(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return runtimeChanged.count() == 2; }));
    EXPECT_EQ(store->runtime().status(probe.calls[0]->server.id).reachability.lastReachable, false);
    EXPECT_EQ(store->runtime().status(probe.calls[1]->server.id).reachability.lastReachable, true);
    EXPECT_EQ(runtime.status(probe.calls[0]->server.id).transport, ServerTransportPhase::unreachable);
    // This probe has no answer yet, and publishing the others must not touch its phase.
    EXPECT_EQ(runtime.status(probe.calls[3]->server.id).transport, ServerTransportPhase::checking);

    // The rest, in the same turn as the last answer: applied when the refresh ends.
    for (size_t i = 3; i < probe.calls.size(); ++i)
        if (!probe.calls[i]->answered)
            probe.answer(i, i % 2 == 0);
    ASSERT_EQ(probe.calls.size(), size_t(count));
    EXPECT_TRUE(running.isReady());
    EXPECT_FALSE(store->isRefreshing());
    EXPECT_EQ(refreshing.count(), 2);
    // One change for "checking", one for the first three outcomes and one for all the rest.
    EXPECT_EQ(runtimeChanged.count(), 3);
    // The outcomes are observations: no record changed.
    EXPECT_EQ(serversChanged.count(), 0);
    for (size_t i = 0; i < probe.calls.size(); ++i)
        EXPECT_EQ(store->runtime().status(probe.calls[i]->server.id).reachability.lastReachable, probe.calls[i]->outcome);

    store->flushWrites();
    // Outcomes were published twice. The writer may have saved the first batch before the second
    // arrived or may have merged both, so one write and two writes are equally correct.
    EXPECT_GE(writesOf(writes, ServerDirectoryStore::serverDirectoryKey), 1);
    EXPECT_LE(writesOf(writes, ServerDirectoryStore::serverDirectoryKey), 2);
    const Json stored = storedServers();
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(json::decode<ManagedServer>(stored[i]), store->servers()[qsizetype(i)]);
        EXPECT_EQ(json::decode<ServerReachability>(stored[i]),
                  runtime.status(store->servers()[qsizetype(i)].id).reachability);
    }
}

TEST_F(DirectoryTest, WritesLeaveTheCallerAtOnceAndAreCoalesced)
{
    auto store = makeStore();
    QSignalSpy writes(settings.get(), &SettingsStore::valueChanged);
    // Atomic because the slot below sets it on whichever thread writes the settings while the test
    // reads it here.
    std::atomic<bool> writtenOnCallerThread = false;
    QThread* const caller = QThread::currentThread();
    // The direct connection runs the slot on the thread that emits the signal. A queued one would
    // run it on the receiver's thread and hide where the write took place.
    QObject::connect(settings.get(), &SettingsStore::valueChanged, settings.get(),
                     [&] { writtenOnCallerThread = writtenOnCallerThread || QThread::currentThread() == caller; },
                     Qt::DirectConnection);
    std::vector<ManagedServer> added;
    for (const char* name : {"web", "db", "cache", "queue"}) {
        added.push_back(makeServer(QString::fromUtf8(name)));
        store->updateServer(added.back());
    }
    // In memory at once; nothing written yet.
    EXPECT_EQ(namesOf(store->servers()), (QStringList{"cache", "db", "queue", "web"}));
    EXPECT_TRUE(store->hasPendingWrites());
    EXPECT_FALSE(settings->contains(ServerDirectoryStore::serverDirectoryKey));

    ASSERT_TRUE(test::waitUntil([&] { return !store->hasPendingWrites(); }));
    // Four additions made without returning to the event loop end up in a single write.
    EXPECT_EQ(writesOf(writes, ServerDirectoryStore::serverDirectoryKey), 1);
    EXPECT_FALSE(writtenOnCallerThread);
    // The stored value is the same bytes a direct encoding of the list gives.
    const std::vector<ManagedServer> sorted(store->servers().cbegin(), store->servers().cend());
    EXPECT_EQ(settings->data(ServerDirectoryStore::serverDirectoryKey), json::serialize(json::encode(sorted)));

    // A change made just before the store goes is written by its destructor.
    const auto last = makeServer(QStringLiteral("last"));
    // Neither change is flushed or waited for, so the reopened list shows "last" and lacks "web"
    // only if destroying the store writes what is pending.
    store->updateServer(last);
    store->removeServer(added[0].id);
    store.reset();
    auto reopened = makeStore();
    EXPECT_EQ(namesOf(reopened->servers()), (QStringList{"cache", "db", "last", "queue"}));
}

TEST_F(DirectoryTest, EditsLandWhereAStableSortOfTheWholeListPutsThem)
{
    // Names that collate equal ("web"/"WEB") keep their relative order.
    const QStringList names{"alpha", "web", "WEB", "Web", "web 2", "web 10", "zeta"};
    // The index points into the list before the edit, whose order is that of names. For example,
    // {6, "WEB"} renames "zeta", which then lands behind the three equal names and ahead of "web
    // 2". {0, "web"} renames "alpha", which was ahead of the three and so stays first.
    struct Case {
        int index;
        const char* newName;
    } cases[] = {{0, "web"}, {6, "WEB"}, {2, "web"}, {1, "web 3"}, {3, "Alpha"}, {4, "zz"}, {5, "a"}, {2, "WEB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newName);
        settings->remove(ServerDirectoryStore::serverDirectoryKey);
        auto store = makeStore();
        for (const QString& name : names)
            store->updateServer(makeServer(name));
        QList<ManagedServer> expected = store->servers();
        ManagedServer edited = expected[c.index];
        edited.name = QString::fromUtf8(c.newName);
        // Replaced in its old place before sorting, because that place decides where the record
        // goes among names that compare equal.
        expected[c.index] = edited;
        // The expected order is computed here on its own with numeric, case-insensitive collation
        // in US English, so it does not lean on the store's own comparison.
        QCollator collator(QLocale(QLocale::English, QLocale::UnitedStates));
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(expected.begin(), expected.end(), [&](const ManagedServer& a, const ManagedServer& b) {
            return collator.compare(a.name, b.name) < 0;
        });
        store->updateServer(edited);
        EXPECT_EQ(store->servers(), expected);
    }
}

TEST_F(DirectoryTest, RefreshDropsOutcomesOfServersEditedOrRemovedMeanwhile)
{
    auto store = makeStore();
    auto edited = makeServer(QStringLiteral("edited"));
    auto removed = makeServer(QStringLiteral("removed"));
    auto kept = makeServer(QStringLiteral("kept"));
    for (const auto& s : {edited, removed, kept})
        store->updateServer(s);
    // All three probes start at once, so each server has one running when the edits below are
    // made.
    auto running = store->refresh();
    ASSERT_EQ(probe.calls.size(), 3u);

    auto changed = edited;
    changed.host = QStringLiteral("10.1.1.1");
    store->updateServer(changed);
    store->removeServer(removed.id);
    // The last answer ends the refresh, which applies the collected outcomes at once, so no event
    // loop turn is needed before the checks.
    for (size_t i = 0; i < 3; ++i)
        probe.answer(i, true);

    // The outcome was obtained for the former host, so the edited server remains without one. The
    // server that was left alone still gets its own.
    EXPECT_EQ(store->runtime().status(edited.id).reachability.lastReachable, std::nullopt);
    EXPECT_EQ(store->runtime().status(kept.id).reachability.lastReachable, true);
    EXPECT_FALSE(store->server(removed.id));
}

TEST_F(DirectoryTest, RefreshWithNoServersWritesNothing)
{
    auto store = makeStore();
    QSignalSpy refreshing(store.get(), &ServerDirectoryStore::refreshingChanged);
    auto running = store->refresh();
    EXPECT_TRUE(running.isReady());
    // Even an empty refresh announces its start and its end, both before the call returns.
    EXPECT_EQ(refreshing.count(), 2);
    EXPECT_FALSE(store->isRefreshing());
    EXPECT_FALSE(settings->contains(ServerDirectoryStore::serverDirectoryKey));
}

TEST_F(DirectoryTest, ProbeOutlivingTheStoreIsHarmless)
{
    auto store = makeStore();
    const auto server = makeServer(QStringLiteral("web"));
    store->updateServer(server);
    // Two coroutines are left suspended on the same server, one from the single check as call 0
    // and one from the refresh as call 1.
    auto probing = store->probeReachability(server);
    auto refreshing = store->refresh();
    store.reset();
    // Both coroutines resume after the store is gone. They have to notice this, leave its members
    // alone and still finish, so that anyone awaiting the tasks is released.
    probe.answer(0, true);
    probe.answer(1, true);
    EXPECT_TRUE(probing.isReady());
    EXPECT_TRUE(refreshing.isReady());
}

TEST_F(DirectoryTest, IsCurrentComparesKindAndIdentity)
{
    auto store = makeStore();
    const auto server = makeServer(QStringLiteral("pve"), ServerKind::pve, QStringLiteral("pve1"), 8006);
    store->updateServer(server);
    EXPECT_TRUE(store->isCurrent(server));
    // The name has no part in the comparison, whereas a different port or kind makes a record
    // outdated.
    auto renamed = server;
    renamed.name = QStringLiteral("other name");
    EXPECT_TRUE(store->isCurrent(renamed));
    auto otherPort = server;
    otherPort.port = 8007;
    EXPECT_FALSE(store->isCurrent(otherPort));
    auto otherKind = server;
    otherKind.kind = ServerKind::linux;
    EXPECT_FALSE(store->isCurrent(otherKind));
    // A server whose id is not in the directory is never current, whatever its other values are.
    EXPECT_FALSE(store->isCurrent(makeServer(QStringLiteral("unsaved"))));
    EXPECT_EQ(store->pveServers().size(), 1);
    EXPECT_TRUE(store->linuxServers().isEmpty());
}

TEST_F(DirectoryTest, DesktopsAreKeptSortedAndFoundByBinding)
{
    auto store = makeStore();
    const QUuid cluster = makeUuid();
    // A binding matches only as a whole. The three failing lookups below each change one part, the
    // number, the node or the cluster id, and each finds nothing.
    const PVERDPConnectionBinding binding{cluster, QStringLiteral("node1"), 101};
    const auto unbound = makeDesktop(QStringLiteral("Desk 10"));
    const auto bound = makeDesktop(QStringLiteral("Desk 9"), binding);
    store->upsertRDPConnection(unbound);
    store->upsertRDPConnection(bound);
    ASSERT_EQ(store->rdpConnections().size(), 2);
    EXPECT_EQ(store->rdpConnections()[0].displayName, QStringLiteral("Desk 9"));

    EXPECT_EQ(store->rdpConnection(binding), bound);
    EXPECT_EQ(store->rdpConnection({cluster, QStringLiteral("node1"), 102}), std::nullopt);
    EXPECT_EQ(store->rdpConnection({cluster, QStringLiteral("node2"), 101}), std::nullopt);
    EXPECT_EQ(store->rdpConnection({makeUuid(), QStringLiteral("node1"), 101}), std::nullopt);

    auto renamed = bound;
    renamed.displayName = QStringLiteral("Desk 11");
    // The id is already known, so the entry is replaced and sorted again: "Desk 11" now follows
    // "Desk 10", where "Desk 9" had come before it.
    store->upsertRDPConnection(renamed);
    EXPECT_EQ(store->rdpConnections()[1], renamed);
    store->removeRDPConnection(unbound.id);
    EXPECT_EQ(store->rdpConnections().size(), 1);

    // The stored list reads back the same in a new store.
    store->flushWrites();
    EXPECT_EQ(makeStore()->rdpConnections(), store->rdpConnections());
}

TEST_F(DirectoryTest, FailedSaveReportsAndKeepsTheStoredValue)
{
    auto store = makeStore();
    const auto good = makeServer(QStringLiteral("good"));
    store->updateServer(good);
    store->flushWrites();
    // A good list is stored first, so that there is something the failing save could damage.
    const Json before = storedServers();

    auto broken = makeServer(QStringLiteral("broken"));
    QSignalSpy errors(store.get(), &ServerDirectoryStore::lastErrorChanged);
    store->updateServer(broken);
    // Its reachability, saved beside it, holds a date that is no number.
    store->runtime().update(broken.id, [](ServerRuntimeStatus& s) {
        // JSON has no way to write NaN as a number. It is set while the save of the new server is
        // still waiting, so the flush meets it when encoding.
        s.reachability.lastCheck = Date::fromReferenceSeconds(std::numeric_limits<double>::quiet_NaN());
    });
    store->flushWrites();
    ASSERT_TRUE(store->lastError());
    EXPECT_TRUE(store->lastError()->startsWith(QStringLiteral("无法保存服务器目录：")));
    EXPECT_EQ(errors.count(), 1);
    // The failed save does not roll back the list in memory: both servers stay there, while the
    // settings keep the previous list untouched instead of a partial one.
    EXPECT_EQ(store->servers().size(), 2);
    EXPECT_EQ(storedServers(), before);
}
