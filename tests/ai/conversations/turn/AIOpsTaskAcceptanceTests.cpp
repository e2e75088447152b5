// Task acceptance from read evidence: the facts a read leaves, the resets,
// and which reads prove a task's criterion on the recovery path and on the
// technical path, as tables over read evidence.

#include "ai/conversations/turn/AIOpsTaskAcceptance.h"

#include "ai/conversations/AIOpsConversationRecords.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using K = AIOpsTaskKind;
using P = AIOpsTaskAcceptancePolicy;
using C = AIOpsCriterionKind;
using S = AIOpsCriterionState;

// A fixed time in place of the clock: sample ages are counted back from it, so the limits of 60 s
// and 20 s can be tested to the second.
const Date now = Date::fromReferenceSeconds(800000000);
// Shared by the tasks and, by default, the reads. A read that carries another turn leaves no fact
// on the task.
const QUuid turn = QUuid::createUuid();

AIAssetID asset(AIAssetKind kind, const QString& id)
{
    return *AIAssetID::make(kind, id);
}

AIAssetID host(const QString& id = QStringLiteral("host-1"))
{
    return asset(AIAssetKind::linuxHost, id);
}
AIAssetID unit(const QString& id = QStringLiteral("host-1/nginx.service"))
{
    return asset(AIAssetKind::systemdUnit, id);
}
AIAssetID container(const QString& id = QStringLiteral("host-1/web"))
{
    return asset(AIAssetKind::dockerContainer, id);
}

// Builds a task that started 600 s before now, so the samples of these tests, at most 90 s old,
// fall within its life.
AIOpsTask makeTask(K kind, std::optional<P> policy, const std::vector<AIAssetID>& assets)
{
    std::vector<AIOpsTaskScope> scope;
    for (const AIAssetID& a : assets)
        scope.push_back(AIOpsTaskScope{a, QStringLiteral("fp")});
    AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), QUuid::createUuid(), turn, QStringLiteral("goal"), kind,
                                     std::move(scope), policy.value_or(P::applicationRecovery),
                                     now.addingSeconds(-600));
    // make needs a definite policy, so it gets the recovery one when none is given. The optional
    // itself is then written back, which leaves nullopt on the task: such a task has no policy of
    // its own and is judged on the recovery path.
    task.acceptancePolicy = policy;
    return task;
}

// The tables fill this by position, as in {service, unit(), payload, source, collection, age,
// truncated, turn}. A new field has to go at the end, or the values in the rows shift to other
// fields.
struct Read {
    QString tool;
    AIAssetID target = host();
    AIJSONValue payload;
    AIReadSource source = AIReadSource::ssh;
    AIReadCollection collection = AIReadCollection::observed;
    double age = 0; // seconds before now
    bool truncated = false;
    QUuid turnID = turn;
};

// Each call draws a new id, so two reads with equal content can still be told apart in the
// evidence lists.
AIOpsReadEvidence evidence(const Read& r)
{
    AIOpsReadEvidence e;
    e.id = QUuid::createUuid();
    e.turnID = r.turnID;
    e.tool = r.tool;
    e.result.assetID = r.target;
    e.result.source = r.source;
    e.result.collection = r.collection;
    // The age counts back from now: 25 means sampled at now - 25 s. Tests that replay earlier
    // samples have to pass the matching time to evaluateAcceptance.
    e.result.sampledAt = now.addingSeconds(-r.age);
    e.result.payload = r.payload;
    e.result.truncated = r.truncated;
    return e;
}

// Returns a reference into the task, so a later evaluateAcceptance shows through it. A kind that
// the task lacks throws, which fails the test instead of comparing a made-up state.
const AIOpsTaskCriterion& criterion(const AIOpsTask& task, C kind)
{
    for (const AIOpsTaskCriterion& c : task.criteria)
        if (c.kind == kind)
            return c;
    throw std::logic_error("no such criterion");
}

AIJSONValue text(const char* utf8)
{
    return AIJSONValue::string(QString::fromUtf8(utf8));
}

// Usage is a fraction, 0.42 for 42 percent. The total defaults to a size above zero because a root
// filesystem of 0 bytes does not pass, whatever its usage.
AIJSONValue disk(AIJSONValue usage, AIJSONValue total = AIJSONValue::number(1e11))
{
    return AIJSONValue::object({{QStringLiteral("diskUsage"), std::move(usage)},
                                {QStringLiteral("rootFilesystemTotalBytes"), std::move(total)}});
}

AIJSONValue docker(qint64 restarts, const char* health = nullptr, bool running = true)
{
    QString json = QStringLiteral("{\"Id\":\"abc\",\"Name\":\"/web\",\"RestartCount\":%1,\"State\":{\"Running\":%2%3}}")
                       .arg(restarts)
                       .arg(running ? QStringLiteral("true") : QStringLiteral("false"))
                       .arg(health ? QStringLiteral(",\"Health\":{\"Status\":\"%1\"}").arg(QString::fromUtf8(health))
                                   : QString());
    return AIJSONValue::string(json);
}

// These names are part of the criteria: the right text read by another tool stays pending, as the
// journal row below shows.
const QString service = QStringLiteral("get_service_status");
const QString dockerStatus = QStringLiteral("get_docker_status");
const QString systemInfo = QStringLiteral("get_device_system_info");

// ---- One read on the recovery path ----

TEST(AIOpsTaskAcceptance, OneReadOnTheRecoveryPath)
{
    struct Case {
        const char* name;
        K kind;
        C criterion;
        Read read;
        S expected;
        // Most rows expect one fact even when the criterion stays pending, since a read that
        // proves nothing is still recorded. Zero is for reads of an asset outside the task or from
        // another turn.
        size_t facts = 1;
    };
    // The rows sit on the edges of the rules. A sample 60 s old counts and one of 61 s does not; a
    // disk at 0.8999 passes and one at 0.9 does not. For a unit the line has to be exactly
    // ActiveState=active, so a trailing blank or text before it is enough to fail, while other
    // lines around it do no harm.
    const Case cases[] = {
        {"active line", K::systemdFailure, C::serviceRunning, {service, unit(), text("ActiveState=active")}, S::passed},
        {"empty lines ignored", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("\n\nLoadState=loaded\n\nActiveState=active\n\n")}, S::passed},
        {"Proxmox source counts", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::pve}, S::passed},
        {"activating", K::systemdFailure, C::serviceRunning, {service, unit(), text("ActiveState=activating")},
         S::pending},
        {"trailing blank", K::systemdFailure, C::serviceRunning, {service, unit(), text("ActiveState=active ")},
         S::pending},
        {"inside a longer line", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("SubState=x ActiveState=active")}, S::pending},
        {"another tool", K::systemdFailure, C::serviceRunning,
         {QStringLiteral("get_service_journal"), unit(), text("ActiveState=active")}, S::pending},
        {"stale", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::ssh, AIReadCollection::stale}, S::pending},
        {"from the cache", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::cache}, S::pending},
        {"from a local source", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::local}, S::pending},
        {"truncated", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::ssh, AIReadCollection::observed, 0, true},
         S::pending},
        {"sampled 61 s ago", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::ssh, AIReadCollection::observed, 61},
         S::pending},
        {"sampled 60 s ago", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::ssh, AIReadCollection::observed, 60},
         S::passed},
        {"wrong asset", K::systemdFailure, C::serviceRunning,
         {service, unit(QStringLiteral("host-1/other.service")), text("ActiveState=active")}, S::pending, 0},
        {"another turn", K::systemdFailure, C::serviceRunning,
         {service, unit(), text("ActiveState=active"), AIReadSource::ssh, AIReadCollection::observed, 0, false,
          QUuid::createUuid()},
         S::pending, 0},
        {"disk 0.8999", K::diskPressure, C::diskUsageBelowLimit, {systemInfo, host(), disk(AIJSONValue::number(0.8999))},
         S::passed},
        {"disk 0", K::diskPressure, C::diskUsageBelowLimit, {systemInfo, host(), disk(AIJSONValue::number(0))},
         S::passed},
        {"disk 0.9", K::diskPressure, C::diskUsageBelowLimit, {systemInfo, host(), disk(AIJSONValue::number(0.9))},
         S::pending},
        {"disk negative", K::diskPressure, C::diskUsageBelowLimit,
         {systemInfo, host(), disk(AIJSONValue::number(-0.1))}, S::pending},
        {"disk as text", K::diskPressure, C::diskUsageBelowLimit, {systemInfo, host(), disk(text("0.5"))},
         S::pending},
        {"empty root", K::diskPressure, C::diskUsageBelowLimit,
         {systemInfo, host(), disk(AIJSONValue::number(0.5), AIJSONValue::number(0))}, S::pending},
        {"no disk keys", K::diskPressure, C::diskUsageBelowLimit,
         {systemInfo, host(), AIJSONValue::object({{QStringLiteral("cpuUsage"), AIJSONValue::number(0.1)}})},
         S::pending},
        {"disk unknown", K::diskPressure, C::diskUsageBelowLimit, {systemInfo, host(), disk(AIJSONValue::null())},
         S::pending},
    };
    for (const Case& c : cases) {
        // The scope has to hold the asset that the read is about: the host for the disk rows, the
        // unit for the others.
        const AIAssetID target = c.kind == K::diskPressure ? host() : unit();
        AIOpsTask task = makeTask(c.kind, std::nullopt, {target});
        const AIOpsReadEvidence read = evidence(c.read);
        evaluateAcceptance(task, read, now);
        EXPECT_EQ(criterion(task, c.criterion).state, c.expected) << c.name;
        // Fatal, because facts[0] is read below when one fact is expected.
        ASSERT_EQ(task.facts.size(), c.facts) << c.name;
        if (c.expected == S::passed) {
            EXPECT_EQ(criterion(task, c.criterion).evidenceIDs, std::vector<QUuid>{read.id}) << c.name;
        }
        if (c.facts == 1) {
            // The fact keeps the read's provenance as written.
            EXPECT_EQ(task.facts[0].id, read.id) << c.name;
            // Source and collection are kept as raw values, also for cached and stale reads, so
            // the reason why a fact did not count stays visible on the task.
            EXPECT_EQ(task.facts[0].source, rawValue(c.read.source)) << c.name;
            EXPECT_EQ(task.facts[0].collection, rawValue(c.read.collection)) << c.name;
        }
    }
}

TEST(AIOpsTaskAcceptance, FactsAreRedactedAndCappedAndTheFullPayloadIsJudged)
{
    AIOpsTask task = makeTask(K::systemdFailure, std::nullopt, {unit()});
    // The first two lines take 42 characters and the tail 1,200, so the text is over the cap of
    // 1,000 and the cut falls in the tail. The line that would prove the service thus survives in
    // the summary.
    QString payload = QStringLiteral("ActiveState=active\npassword=hunter2secret\n") + QString(1200, QLatin1Char('x'));
    const AIOpsReadEvidence read = evidence({service, unit(), AIJSONValue::string(payload)});
    evaluateAcceptance(task, read, now);
    ASSERT_EQ(task.facts.size(), 1u);
    const AIOpsTaskFact& fact = task.facts[0];
    EXPECT_FALSE(fact.summary.contains(QStringLiteral("hunter2secret")));
    EXPECT_TRUE(fact.summary.contains(QStringLiteral("[REDACTED]")));
    // The cap applies to the redacted text, and the cut is marked on the fact and on the task as a
    // whole.
    EXPECT_EQ(fact.summary.size(), 1000);
    EXPECT_TRUE(fact.truncated);
    EXPECT_TRUE(task.evidenceTruncated);
    // The check reads the whole payload and finds the line; the truncated
    // fact cannot prove it.
    EXPECT_EQ(criterion(task, C::serviceRunning).state, S::pending);
}

TEST(AIOpsTaskAcceptance, ANewReadResetsAPassAndSendsAVerifiedTaskBackToVerifying)
{
    AIOpsTask task = makeTask(K::systemdFailure, std::nullopt, {unit()});
    evaluateAcceptance(task, evidence({service, unit(), text("ActiveState=active")}), now);
    ASSERT_EQ(criterion(task, C::serviceRunning).state, S::passed);
    // Set by hand, because the test only needs a verified task as its starting point. The next
    // read then has to take that status back.
    task.status = AIOpsTaskStatus::verified;
    evaluateAcceptance(task, evidence({service, unit(), text("ActiveState=failed")}), now);
    EXPECT_EQ(criterion(task, C::serviceRunning).state, S::pending);
    // The old proof goes with the pass. If the id stayed, the pending criterion would still point
    // at a read that the newer one contradicts.
    EXPECT_TRUE(criterion(task, C::serviceRunning).evidenceIDs.empty());
    EXPECT_EQ(task.status, AIOpsTaskStatus::verifying);
    // The business criterion is never touched.
    EXPECT_EQ(criterion(task, C::businessHealth).state, S::unconfigured);
}

// ---- Docker: a run of samples ----

TEST(AIOpsTaskAcceptance, DockerNeedsARunOfHealthySamplesTwentySecondsLong)
{
    // The earlier samples are listed oldest first, each with its age in seconds; the latest one is
    // taken at now.
    struct Case {
        const char* name;
        std::vector<std::pair<AIJSONValue, double>> earlier; // payload, age
        AIJSONValue latest;
        S expected;
    };
    // A pass needs a run of good samples with the same restart count, 20 s or longer and no older
    // than 60 s: 25 s passes, 15 s is too short and 65 s too old. In the last row the counts are
    // 3, 2, 3, 3 at ages 40, 30, 10 and 0, so the run since the restart is only 10 s long,
    // although the first and last counts agree.
    const Case cases[] = {
        {"first sample alone", {}, docker(3), S::pending},
        {"25 s, same count", {{docker(3), 25}}, docker(3), S::passed},
        {"without a health check", {{docker(3), 30}}, docker(3), S::passed},
        {"15 s only", {{docker(3), 15}}, docker(3), S::pending},
        {"restarted between", {{docker(2), 25}}, docker(3), S::pending},
        {"previous older than 60 s", {{docker(3), 65}}, docker(3), S::pending},
        {"previous starting", {{docker(3, "starting"), 25}}, docker(3), S::pending},
        {"latest unhealthy", {{docker(3), 25}}, docker(3, "unhealthy"), S::pending},
        {"latest stopped", {{docker(3), 25}}, docker(3, nullptr, false), S::pending},
        {"healthy status", {{docker(3, "healthy"), 25}}, docker(3, "healthy"), S::passed},
        {"a restart ends the run", {{docker(3), 40}, {docker(2), 30}, {docker(3), 10}}, docker(3), S::pending},
    };
    for (const Case& c : cases) {
        AIOpsTask task = makeTask(K::dockerRestartLoop, std::nullopt, {container()});
        std::vector<QUuid> ids;
        for (const auto& [payload, age] : c.earlier) {
            const AIOpsReadEvidence read = evidence({dockerStatus, container(), payload, AIReadSource::ssh,
                                                     AIReadCollection::observed, age});
            ids.push_back(read.id);
            // Each sample is judged at the moment it was taken, as if the reads had arrived one by
            // one. Judged at now, the older ones would already have aged.
            evaluateAcceptance(task, read, now.addingSeconds(-age));
        }
        const AIOpsReadEvidence latest = evidence({dockerStatus, container(), c.latest});
        evaluateAcceptance(task, latest, now);
        EXPECT_EQ(criterion(task, C::dockerStable).state, c.expected) << c.name;
        if (c.expected == S::passed) {
            // The proof names the start of the run and its end. The passing rows have one earlier
            // sample each, so the front of ids is that start; the row without earlier samples
            // never gets here.
            EXPECT_EQ(criterion(task, C::dockerStable).evidenceIDs, (std::vector<QUuid>{ids.front(), latest.id}))
                << c.name;
        }
    }
}

// Both samples are healthy, 25 s apart and have the same restart count, so they would pass if the
// log of 1,200 characters did not push the recorded fact over its cap.
TEST(AIOpsTaskAcceptance, DockerWithALongHealthLogIsRecordedTruncatedAndNotAccepted)
{
    AIOpsTask task = makeTask(K::dockerRestartLoop, std::nullopt, {container()});
    const QString log = QString(1200, QLatin1Char('l'));
    const AIJSONValue longState = AIJSONValue::string(
        QStringLiteral("{\"RestartCount\":1,\"State\":{\"Running\":true,\"Health\":{\"Status\":\"healthy\",\"Log\":\"%1\"}}}")
            .arg(log));
    evaluateAcceptance(task, evidence({dockerStatus, container(), longState, AIReadSource::ssh,
                                       AIReadCollection::observed, 25}),
                       now.addingSeconds(-25));
    evaluateAcceptance(task, evidence({dockerStatus, container(), longState}), now);
    ASSERT_EQ(task.facts.size(), 2u);
    EXPECT_TRUE(task.facts[1].truncated);
    EXPECT_EQ(criterion(task, C::dockerStable).state, S::pending);
}

// ---- The technical path ----

TEST(AIOpsTaskAcceptance, TechnicalPathJudgesEveryOriginalAssetOverSSHOnly)
{
    const AIAssetID web = container(QStringLiteral("host-1/web"));
    const AIAssetID db = container(QStringLiteral("host-1/db"));
    // Takes one sample at the given age, judges it at that same moment and returns its id for the
    // evidence checks. Calls have to go from the oldest to the newest.
    const auto sample = [&](AIOpsTask& task, const AIAssetID& target, double age, AIReadSource source = AIReadSource::ssh,
                            qint64 restarts = 1) {
        const AIOpsReadEvidence read =
            evidence({dockerStatus, target, docker(restarts), source, AIReadCollection::observed, age});
        evaluateAcceptance(task, read, now.addingSeconds(-age));
        return read.id;
    };

    {
        SCOPED_TRACE("both containers pass: baseline and latest of each, in asset order");
        AIOpsTask task = makeTask(K::dockerRestartLoop, P::technicalStateOnly, {web, db});
        const QUuid webBase = sample(task, web, 30);
        const QUuid dbBase = sample(task, db, 28);
        // The web run is now 25 s long, from age 30 to 5, but the criterion covers both containers
        // and db has a single sample so far.
        const QUuid webLatest = sample(task, web, 5);
        EXPECT_EQ(criterion(task, C::dockerStable).state, S::pending); // db has no latest after its baseline
        const QUuid dbLatest = sample(task, db, 0);
        EXPECT_EQ(criterion(task, C::dockerStable).state, S::passed);
        // The ids are grouped by asset in scope order, not in order of arrival, which was web, db,
        // web, db. The web sample of 5 s ago still counts when db completes its run of 28 s.
        EXPECT_EQ(criterion(task, C::dockerStable).evidenceIDs,
                  (std::vector<QUuid>{webBase, webLatest, dbBase, dbLatest}));
        // The evidence can also be asked for directly, without a new read, and agrees with what
        // the criterion recorded.
        EXPECT_EQ(technicalAcceptanceEvidence(task, now),
                  (std::vector<QUuid>{webBase, webLatest, dbBase, dbLatest}));
    }
    {
        SCOPED_TRACE("one container restarted: nothing passes");
        AIOpsTask task = makeTask(K::dockerRestartLoop, P::technicalStateOnly, {web, db});
        sample(task, web, 30);
        sample(task, db, 30);
        sample(task, web, 0);
        // The count of db goes from 1 to 2 while web keeps a good run of 30 s. One failing
        // container holds back the whole criterion, and no partial evidence is given out.
        sample(task, db, 0, AIReadSource::ssh, 2);
        EXPECT_EQ(criterion(task, C::dockerStable).state, S::pending);
        EXPECT_FALSE(technicalAcceptanceEvidence(task, now));
    }
    {
        SCOPED_TRACE("Proxmox samples do not count on the technical path");
        AIOpsTask task = makeTask(K::dockerRestartLoop, P::technicalStateOnly, {web});
        // With this sample left out, the SSH sample at age 0 stands alone and is no run. The
        // recovery path does accept this source, as the table for single reads shows.
        sample(task, web, 30, AIReadSource::pve);
        sample(task, web, 0);
        EXPECT_EQ(criterion(task, C::dockerStable).state, S::pending);
    }
    {
        SCOPED_TRACE("samples before the last executed command do not count");
        AIOpsTask task = makeTask(K::dockerRestartLoop, P::technicalStateOnly, {web});
        sample(task, web, 40);
        // The command falls between the samples, at 35 s. The one at 40 s describes the container
        // before the command, so it can't start the run, and the sample at age 0 is left alone.
        task.recordCommandResult(QUuid::createUuid(), AIOpsTaskActionState::commandSucceeded, 0,
                                 now.addingSeconds(-35));
        sample(task, web, 0);
        EXPECT_EQ(criterion(task, C::dockerStable).state, S::pending);
        // A run taken wholly after the command passes.
        AIOpsTask fresh = makeTask(K::dockerRestartLoop, P::technicalStateOnly, {web});
        fresh.recordCommandResult(QUuid::createUuid(), AIOpsTaskActionState::commandSucceeded, 0,
                                  now.addingSeconds(-35));
        // Both samples, at 30 s and 0 s, are later than the command at 35 s and form a run of
        // their own.
        const QUuid after = sample(fresh, web, 30);
        const QUuid latest = sample(fresh, web, 0);
        EXPECT_EQ(criterion(fresh, C::dockerStable).evidenceIDs, (std::vector<QUuid>{after, latest}));
    }
    {
        SCOPED_TRACE("a command only waiting for approval is no executed command");
        AIOpsTask task = makeTask(K::dockerRestartLoop, P::technicalStateOnly, {web});
        sample(task, web, 40);
        // Same times as in the block before, but nothing has run yet, so the sample at 40 s still
        // starts a run of 40 s and the criterion passes.
        task.recordCommandResult(QUuid::createUuid(), AIOpsTaskActionState::waitingApproval, std::nullopt,
                                 now.addingSeconds(-35));
        sample(task, web, 0);
        EXPECT_EQ(criterion(task, C::dockerStable).state, S::passed);
    }
}

TEST(AIOpsTaskAcceptance, TechnicalSystemdAndDiskRules)
{
    {
        SCOPED_TRACE("a unit passes on its latest SSH read");
        AIOpsTask task = makeTask(K::systemdFailure, P::technicalStateOnly, {unit()});
        const AIOpsReadEvidence read = evidence({service, unit(), text("ActiveState=active")});
        evaluateAcceptance(task, read, now);
        EXPECT_EQ(criterion(task, C::serviceRunning).evidenceIDs, std::vector<QUuid>{read.id});
    }
    {
        SCOPED_TRACE("a host instead of a unit never passes");
        AIOpsTask task = makeTask(K::systemdFailure, P::technicalStateOnly, {host()});
        // The asset matches the scope and the line is right, so what is missing is the kind: the
        // service criterion wants a unit.
        evaluateAcceptance(task, evidence({service, host(), text("ActiveState=active")}), now);
        EXPECT_EQ(criterion(task, C::serviceRunning).state, S::pending);
    }
    {
        SCOPED_TRACE("the recorded summary is judged: a cut summary fails the provenance test");
        AIOpsTask task = makeTask(K::systemdFailure, P::technicalStateOnly, {unit()});
        // The payload has 19 + 1,100 = 1,119 characters and is cut at 1,000. The proving line is
        // in the part that is kept, yet a truncated fact does not count.
        evaluateAcceptance(task,
                           evidence({service, unit(),
                                     AIJSONValue::string(QStringLiteral("ActiveState=active\n") + QString(1100, 'x'))}),
                           now);
        EXPECT_EQ(criterion(task, C::serviceRunning).state, S::pending);
    }
    {
        SCOPED_TRACE("Proxmox reads do not pass the technical path");
        AIOpsTask task = makeTask(K::systemdFailure, P::technicalStateOnly, {unit()});
        evaluateAcceptance(task, evidence({service, unit(), text("ActiveState=active"), AIReadSource::pve}), now);
        EXPECT_EQ(criterion(task, C::serviceRunning).state, S::pending);
    }
    {
        SCOPED_TRACE("the root disk on the host");
        AIOpsTask task = makeTask(K::diskPressure, P::technicalStateOnly, {host()});
        evaluateAcceptance(task, evidence({systemInfo, host(), disk(AIJSONValue::number(0.42))}), now);
        EXPECT_EQ(criterion(task, C::diskUsageBelowLimit).state, S::passed);
        // The newer read of the same disk decides: 0.95 is over the limit of 0.9 and takes back
        // the pass that 0.42 had given.
        evaluateAcceptance(task, evidence({systemInfo, host(), disk(AIJSONValue::number(0.95))}), now);
        EXPECT_EQ(criterion(task, C::diskUsageBelowLimit).state, S::pending);
    }
    {
        SCOPED_TRACE("the original scope decides, not assets that joined later");
        AIOpsTask task = makeTask(K::systemdFailure, P::technicalStateOnly, {unit()});
        // Added after make, and never read. If the current scope were judged, this unit would keep
        // the criterion pending.
        task.scope.push_back(AIOpsTaskScope{unit(QStringLiteral("host-1/extra.service")), QStringLiteral("fp")});
        evaluateAcceptance(task, evidence({service, unit(), text("ActiveState=active")}), now);
        EXPECT_EQ(criterion(task, C::serviceRunning).state, S::passed);
    }
}

// ---- Investigations ----

TEST(AIOpsTaskAcceptance, AnInvestigationPassesOnceEveryAssetHasAQualifyingLatestFact)
{
    const AIAssetID a = host(QStringLiteral("host-a"));
    const AIAssetID b = host(QStringLiteral("host-b"));
    // An investigation asks only for collected evidence, so the same steps have to give the same
    // result with and without the technical policy.
    for (const std::optional<P> policy : {std::optional<P>(), std::optional<P>(P::technicalStateOnly)}) {
        SCOPED_TRACE(policy ? "technical" : "recovery");
        AIOpsTask task = makeTask(K::investigation, policy, {a, b});
        const AIOpsReadEvidence first = evidence({systemInfo, a, disk(AIJSONValue::number(0.5))});
        evaluateAcceptance(task, first, now);
        EXPECT_EQ(criterion(task, C::evidenceCollected).state, S::pending);
        // A failed service still counts here, because the criterion asks whether the asset was
        // observed and not whether it is well.
        const AIOpsReadEvidence second = evidence({service, b, text("ActiveState=failed")});
        evaluateAcceptance(task, second, now);
        EXPECT_EQ(criterion(task, C::evidenceCollected).state, S::passed);
        // One read per asset is enough, even from different tools; the ids follow the order of the
        // assets.
        EXPECT_EQ(criterion(task, C::evidenceCollected).evidenceIDs, (std::vector<QUuid>{first.id, second.id}));

        // A read that observed nothing resets the criterion and proves nothing;
        // the latest fact of that asset and tool no longer qualifies.
        evaluateAcceptance(task, evidence({dockerStatus, a, docker(1), AIReadSource::ssh,
                                           AIReadCollection::unreachable}),
                           now);
        // The earlier facts of both assets are still on the task, but the failed read of host-a
        // came later and reopens the criterion.
        EXPECT_EQ(criterion(task, C::evidenceCollected).state, S::pending);
        // This one has the same asset and tool as the first read, so the denied attempt becomes
        // the latest fact in place of the good one.
        evaluateAcceptance(task, evidence({systemInfo, a, disk(AIJSONValue::number(0.5)), AIReadSource::ssh,
                                           AIReadCollection::permissionDenied}),
                           now);
        EXPECT_EQ(criterion(task, C::evidenceCollected).state, S::pending);
        // The business criterion of an investigation stays unconfigured.
        EXPECT_EQ(criterion(task, C::businessHealth).state, S::unconfigured);
    }
}

TEST(AIOpsTaskAcceptance, AnOlderQualifyingFactFromAnotherToolKeepsTheInvestigationOpen)
{
    const AIAssetID a = host(QStringLiteral("host-a"));
    AIOpsTask task = makeTask(K::investigation, std::nullopt, {a});
    // Judged at its own time, 90 s before now, so it is fresh when it arrives and has aged past 60
    // s by the time of the second read.
    evaluateAcceptance(task, evidence({systemInfo, a, disk(AIJSONValue::number(0.5)), AIReadSource::ssh,
                                       AIReadCollection::observed, 90}),
                       now.addingSeconds(-90));
    evaluateAcceptance(task, evidence({service, a, text("ActiveState=active")}), now);
    // The fresh service read would be enough for this host by itself. The criterion stays open
    // because the task also holds the old fact from the other tool.
    EXPECT_EQ(criterion(task, C::evidenceCollected).state, S::pending);
}

// ---- The inspect state ----

TEST(AIOpsTaskAcceptance, DockerInspectStateParsing)
{
    // The expected values stand in the order running, healthy, restart count; nullopt means that
    // the text could not be read as a state.
    struct Case {
        std::string text;
        std::optional<AIDockerInspectState> expected;
    };
    // What a host prints is not trusted: output nested past what any reader
    // takes is unreadable as a whole.
    const auto withLabels = [](int levels) {
        // The brackets open inside the outer object, so 511 of them make 512 levels, which is
        // still read, and 512 make 513, which is not. The row with 100,000 would exhaust the stack
        // of a reader that recursed without a limit.
        return R"({"RestartCount":1,"State":{"Running":true},"Labels":)" + std::string(size_t(levels), '[') +
               std::string(size_t(levels), ']') + "}";
    };
    // A list gives the state of its first element. Missing health, or health in a form that can't
    // be read, such as a bare string or a number as status, counts as healthy, while a readable
    // "unhealthy" does not. The restart count has no such leniency: it has to be a whole number at
    // the top level, and State an object with a boolean Running.
    const Case cases[] = {
        {withLabels(511), AIDockerInspectState{true, true, 1}},
        {withLabels(512), std::nullopt},
        {withLabels(100000), std::nullopt},
        {R"({"Id":"a","Name":"/w","RestartCount":2,"State":{"Running":true}})", AIDockerInspectState{true, true, 2}},
        {R"([{"RestartCount":0,"State":{"Running":false,"Health":{"Status":"healthy"}}},{}])",
         AIDockerInspectState{false, true, 0}},
        {R"({"RestartCount":1,"State":{"Running":true,"Health":{"Status":"unhealthy"}}})",
         AIDockerInspectState{true, false, 1}},
        {R"({"RestartCount":1,"State":{"Running":true,"Health":"starting"}})", AIDockerInspectState{true, true, 1}},
        {R"({"RestartCount":1,"State":{"Running":true,"Health":{"Status":3}}})", AIDockerInspectState{true, true, 1}},
        {R"({"RestartCount":1.5,"State":{"Running":true}})", std::nullopt},
        {R"({"RestartCount":"1","State":{"Running":true}})", std::nullopt},
        {R"({"RestartCount":1,"State":{"Running":"true"}})", std::nullopt},
        {R"({"State":{"RestartCount":1,"Running":true}})", std::nullopt},
        {R"({"RestartCount":1,"State":[]})", std::nullopt},
        {R"([])", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({})", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    // The message shows only the first 80 characters, as the deepest input is over 200,000
    // characters long.
    for (const Case& c : cases)
        EXPECT_EQ(parseDockerInspectState(QString::fromStdString(c.text)), c.expected) << c.text.substr(0, 80);
}

} // namespace
} // namespace tw
