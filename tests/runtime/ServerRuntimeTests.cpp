/*
 * Checks the status a server carries at run time and the store that holds one status per server
 * id. The status tests drive the phase changes directly with fixed dates, so each field can be
 * compared exactly. The store tests make the same kind of changes through update, updateEach,
 * setStatuses and removeStatus, and count the signals that come out. statusesChanged and
 * statusChanged follow the calls themselves, while reachabilityChanged follows only a change in
 * the recorded transport outcomes.
 */
#include "runtime/ServerRuntimeStore.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tw;

namespace {
using T = ServerTransportPhase;
using A = ServerAccessPhase;
using D = ServerDataPhase;

// Only the kind varies between issues built here, so a result that differs between two cases with
// the same phases comes from the kind alone.
ServerRuntimeIssue issueOf(ServerRuntimeIssueKind kind)
{
    return ServerRuntimeIssue{kind, QStringLiteral("x"), std::nullopt, ServerRuntimeRecovery::retry};
}
} // namespace

// The rows fix the precedence: a settled transport phase decides first, then available access,
// data that is stale, refreshing or current, or a last success, then an offline issue, and last
// the legacy flag.
TEST(ServerRuntimeStatus, IsUnreachableDecidesInItsOrder)
{
    const Date when = Date::fromReferenceSeconds(100);
    struct Case {
        const char* label;
        ServerRuntimeStatus status;
        // This flag means "reachable", the opposite sense of the result: with a default status,
        // true gives false, false gives true, and an absent flag leaves the answer absent.
        std::optional<bool> legacy;
        std::optional<bool> expected;
    } cases[] = {
        {"reachable beats an offline issue and legacy",
         {T::reachable, A::unknown, D::unavailable, {}, {}, issueOf(ServerRuntimeIssueKind::offline)}, false, false},
        {"unreachable beats available data", {T::unreachable, A::available, D::current, {}, when, {}}, true, true},
        {"checking, access available", {T::checking, A::available, D::unavailable, {}, {}, {}}, false, false},
        {"unknown, data stale", {T::unknown, A::failed, D::stale, {}, {}, {}}, false, false},
        {"unknown, data refreshing", {T::unknown, A::checking, D::refreshing, {}, {}, {}}, false, false},
        {"unknown, data current", {T::unknown, A::unknown, D::current, {}, {}, {}}, false, false},
        {"last success beats offline issue",
         {T::unknown, A::failed, D::unavailable, {}, when, issueOf(ServerRuntimeIssueKind::offline)}, false, false},
        {"offline issue beats legacy reachable",
         {T::unknown, A::failed, D::unavailable, {}, {}, issueOf(ServerRuntimeIssueKind::offline)}, true, true},
        {"other issue falls to legacy",
         {T::unknown, A::failed, D::unavailable, {}, {}, issueOf(ServerRuntimeIssueKind::failed)}, true, false},
        {"loading is no sign of success", {T::checking, A::checking, D::loading, {}, {}, {}}, false, true},
        {"default with no legacy", {}, std::nullopt, std::nullopt},
        {"default, legacy reachable", {}, true, false},
        {"default, legacy unreachable", {}, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status.isUnreachable(c.legacy), c.expected) << c.label;
}

TEST(ServerRuntimeStatus, TransitionsSetOnlyTheirFields)
{
    const Date t1 = Date::fromReferenceSeconds(1), t2 = Date::fromReferenceSeconds(2);
    ServerRuntimeStatus status;
    status.recordSuccess(t1);
    EXPECT_EQ(status, (ServerRuntimeStatus{T::reachable, A::available, D::current, t1, t1, std::nullopt}));

    // A failure after a success keeps the earlier data as stale and leaves lastSuccessAt at t1;
    // only lastAttemptAt moves to t2. Rejected credentials leave the transport reachable, since
    // the server did answer.
    status.recordFailure(issueOf(ServerRuntimeIssueKind::credentialsRejected), true, t2);
    EXPECT_EQ(status.transport, T::reachable);
    EXPECT_EQ(status.access, A::failed);
    EXPECT_EQ(status.data, D::stale);
    EXPECT_EQ(status.lastSuccessAt, t1);
    EXPECT_EQ(status.lastAttemptAt, t2);

    status.markTransportChecking(t1);
    EXPECT_EQ(status.transport, T::checking);
    EXPECT_EQ(status.access, A::failed);
    status.recordTransport(false, t2);
    EXPECT_EQ(status.transport, T::unreachable);
    EXPECT_EQ(status.reachability, (ServerReachability{t2, false}));
    // A check under way keeps the last outcome.
    status.markTransportChecking(t1);
    EXPECT_EQ(status.reachability, (ServerReachability{t2, false}));
    // With false as the first argument the data phase becomes loading, although it was stale
    // before. The issue recorded by recordFailure survives the start of a refresh.
    status.markRefreshing(false, t1);
    EXPECT_EQ(status.data, D::loading);
    EXPECT_EQ(status.access, A::checking);
    EXPECT_TRUE(status.issue);

    EXPECT_EQ(accessPhaseAfterFailure(ServerRuntimeIssueKind::tlsFailed), A::tlsFailed);
    EXPECT_EQ(accessPhaseAfterFailure(ServerRuntimeIssueKind::offline), A::failed);
}

TEST(ServerRuntimeStore, UpdateStartsFromTheDefaultAndAlwaysNotifies)
{
    ServerRuntimeStore store;
    QSignalSpy all(&store, &ServerRuntimeStore::statusesChanged);
    QSignalSpy one(&store, &ServerRuntimeStore::statusChanged);
    const QUuid id = QUuid::createUuid();

    EXPECT_EQ(store.status(id), ServerRuntimeStatus{});
    EXPECT_TRUE(store.statuses().isEmpty());

    store.update(id, [](ServerRuntimeStatus& s) { s.markTransportChecking(Date::fromReferenceSeconds(5)); });
    EXPECT_EQ(store.status(id).transport, T::checking);
    EXPECT_EQ(store.status(id).access, A::unknown);
    // An update that changes nothing still emits both signals, so the counts reach 2.
    store.update(id, [](ServerRuntimeStatus&) {});
    EXPECT_EQ(all.count(), 2);
    ASSERT_EQ(one.count(), 2);
    EXPECT_EQ(one.at(0).at(0).value<QUuid>(), id);

    store.removeStatus(id);
    // The second removal finds no status and still notifies: two updates and two removals make 4.
    store.removeStatus(id);
    EXPECT_FALSE(store.statuses().contains(id));
    EXPECT_EQ(all.count(), 4);
}

TEST(ServerRuntimeStore, ReachabilityIsToldOnlyWhenAnOutcomeChanges)
{
    ServerRuntimeStore store;
    QSignalSpy told(&store, &ServerRuntimeStore::reachabilityChanged);
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    const auto check = [](bool reachable) {
        return [reachable](const QUuid&, ServerRuntimeStatus& s) {
            // The time is taken anew on each call, so a repeated outcome carries its own date; the
            // repeated step shows that a newer date alone is not told.
            s.recordTransport(reachable, Date::now());
        };
    };
    struct Step {
        const char* label;
        std::function<void()> change;
        // The total number of signals so far, not those of this step. The steps share one store,
        // so their order matters: a batch over a and b adds one signal, not two.
        int told;
    } steps[] = {
        {"first outcomes, one batch", [&] { store.updateEach({a, b}, check(true)); }, 1},
        {"the same outcomes again", [&] { store.updateEach({a, b}, check(true)); }, 1},
        {"a refresh that changes no outcome",
         [&] { store.update(a, [](ServerRuntimeStatus& s) { s.recordSuccess(Date::now()); }); }, 1},
        {"the outcomes turn", [&] { store.updateEach({a, b}, check(false)); }, 2},
        {"a status removed with its outcome", [&] { store.removeStatus(a); }, 3},
        {"a status without an outcome removed", [&] { store.removeStatus(a); }, 3},
        {"a map without b's outcome", [&] { store.setStatuses({}); }, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        EXPECT_EQ(told.count(), step.told);
    }
}

TEST(ServerRuntimeStore, AssigningAnEqualMapNotifiesNobody)
{
    ServerRuntimeStore store;
    const QUuid id = QUuid::createUuid();
    store.update(id, [](ServerRuntimeStatus& s) { s.recordTransport(true, Date::fromReferenceSeconds(1)); });
    // The spy is attached after the first update, so its count starts at 0 and shows only what
    // setStatuses emits.
    QSignalSpy all(&store, &ServerRuntimeStore::statusesChanged);
    store.setStatuses(store.statuses());
    EXPECT_EQ(all.count(), 0);
    store.setStatuses({});
    EXPECT_EQ(all.count(), 1);
}
