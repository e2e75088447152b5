#include "ai/conversations/turn/AIOpsTurnTasks.h"

#include "ai/scope/AIDeviceScopeError.h"

#include "ai/conversations/turn/TurnStepsSupport.h"

#include "foundation/Async.h"

#include <QCoroTask>
#include <gtest/gtest.h>

namespace tw {
namespace {

// The store as the hook sees it: sessions in memory, a save that can fail.
class FakeTaskHost : public AIOpsTurnTaskHost {
public:
    std::optional<QUuid> turn;
    bool cancelled = false;
    bool saveFails = false;
    bool lastError = false;
    int saves = 0;
    std::vector<AIOpsConversationSession> sessions;
    AIDataRedactor secrets;

    std::optional<QUuid> currentTurnID() const override { return turn; }
    bool isTurnCancelled() const override { return cancelled; }
    const AIOpsConversationSession* findSession(const QUuid& id) const override
    {
        for (const auto& session : sessions)
            if (session.id == id)
                return &session;
        return nullptr;
    }
    void updateSession(const QUuid& id, const std::function<void(AIOpsConversationSession&)>& change) override
    {
        for (auto& session : sessions)
            if (session.id == id)
                change(session);
    }
    void persist() override
    {
        ++saves;
        lastError = saveFails;
    }
    bool hasLastError() const override { return lastError; }
    AIDataRedactor redactor() const override { return secrets; }

    AIOpsConversationSession& session() { return sessions.front(); }
};

const QString hostFingerprint = QString(64, QLatin1Char('a'));

struct TaskWorld {
    FakeTaskHost host;
    AIOpsTurnTaskBinding binding;
    AIDeviceCatalogEntry web = test::catalogEntry(AIAssetKind::linuxHost, QStringLiteral("web-1"), hostFingerprint);

    TaskWorld()
    {
        host.sessions.push_back(AIOpsConversationSession::makeEmpty(QUuid::createUuid()));
        binding.turnID = QUuid::createUuid();
        binding.sessionID = host.session().id;
        binding.entries = {web};
        binding.prompt = QStringLiteral("检查 web-1，token=abc123");
        host.turn = binding.turnID;
    }

    AIOpsTurnTaskHostRef ref()
    {
        return [this]() -> AIOpsTurnTaskHost* { return &host; };
    }
    void call(const QString& tool) { attachTurnToTask(ref(), binding, AIOpsToolCall{QStringLiteral("c"), tool, {}, {}}, Date::now()); }
    size_t taskCount() { return host.session().tasks ? host.session().tasks->size() : 0; }
};

template <typename F>
std::optional<AIDeviceScopeError::Case> scopeFailure(F&& f)
{
    try {
        f();
    } catch (const AIDeviceScopeError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

TEST(AIOpsTurnTasks, theFirstDeviceReadOpensOneTask)
{
    TaskWorld world;
    world.call(QStringLiteral("list_devices"));
    world.call(QStringLiteral("get_device_context"));
    EXPECT_EQ(world.taskCount(), 0u);
    EXPECT_EQ(world.host.saves, 0);

    world.call(QStringLiteral("read_system_info"));
    ASSERT_EQ(world.taskCount(), 1u);
    const AIOpsTask& task = world.host.session().tasks->front();
    EXPECT_EQ(task.turnID, world.binding.turnID);
    EXPECT_EQ(task.sessionID, world.binding.sessionID);
    EXPECT_EQ(task.goal, QStringLiteral("检查 web-1，token=[REDACTED]"));
    ASSERT_EQ(task.scope.size(), 1u);
    EXPECT_EQ(task.scope[0], (AIOpsTaskScope{world.web.assetID(), hostFingerprint}));
    EXPECT_EQ(world.host.saves, 1);

    world.call(QStringLiteral("read_logs"));
    EXPECT_EQ(world.taskCount(), 1u);
}

TEST(AIOpsTurnTasks, turnsThatOpenNoTaskOrTakeTheProposingGoal)
{
    TaskWorld noDevices;
    noDevices.binding.entries.clear();
    noDevices.call(QStringLiteral("read_system_info"));
    EXPECT_EQ(noDevices.taskCount(), 0u);

    TaskWorld followup;
    AIOpsActionFollowup queued;
    queued.context.originalGoal = QStringLiteral("修复 nginx");
    queued.prompt = QStringLiteral("回执：exit 0");
    followup.binding.followup = queued;
    followup.call(QStringLiteral("read_system_info"));
    ASSERT_EQ(followup.taskCount(), 1u);
    EXPECT_EQ(followup.host.session().tasks->front().goal, QStringLiteral("修复 nginx"));
}

TEST(AIOpsTurnTasks, hookRefusalsChangeNothing)
{
    struct Case {
        const char* name;
        std::function<void(TaskWorld&)> arrange;
        std::optional<AIDeviceScopeError::Case> expected;
        bool cancellation;
    };
    const Case cases[] = {
        {"store gone", [](TaskWorld&) {}, AIDeviceScopeError::Case::revoked, false},
        {"turn stopped", [](TaskWorld& w) { w.host.turn.reset(); }, AIDeviceScopeError::Case::revoked, false},
        {"replaced by another turn", [](TaskWorld& w) { w.host.turn = QUuid::createUuid(); },
         AIDeviceScopeError::Case::revoked, false},
        {"session deleted", [](TaskWorld& w) { w.binding.sessionID = QUuid::createUuid(); },
         AIDeviceScopeError::Case::revoked, false},
        {"cancelled", [](TaskWorld& w) { w.host.cancelled = true; }, std::nullopt, true},
    };
    for (const Case& c : cases) {
        TaskWorld world;
        c.arrange(world);
        const AIOpsConversationSession before = world.host.session();
        AIOpsTurnTaskHostRef ref = world.ref();
        if (std::string_view(c.name) == "store gone")
            ref = [] { return static_cast<AIOpsTurnTaskHost*>(nullptr); };
        const AIOpsToolCall call{QStringLiteral("c"), QStringLiteral("read_logs"), {}, {}};
        if (c.cancellation) {
            EXPECT_THROW(attachTurnToTask(ref, world.binding, call, Date::now()), CancellationError) << c.name;
        } else {
            EXPECT_EQ(scopeFailure([&] { attachTurnToTask(ref, world.binding, call, Date::now()); }), c.expected)
                << c.name;
        }
        EXPECT_EQ(world.host.session(), before) << c.name;
        EXPECT_EQ(world.host.saves, 0) << c.name;
    }
}

TEST(AIOpsTurnTasks, aFailedSaveStopsTheTool)
{
    TaskWorld world;
    world.host.saveFails = true;
    EXPECT_EQ(scopeFailure([&] { world.call(QStringLiteral("read_logs")); }),
              AIDeviceScopeError::Case::unavailableTarget);
}

TEST(AIOpsTurnTasks, readOnlyRecheckJoinsTheTask)
{
    TaskWorld world;
    AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), world.binding.sessionID, QUuid::createUuid(),
                                     QStringLiteral("原目标"), AIOpsTaskKind::investigation,
                                     {AIOpsTaskScope{world.web.assetID(), hostFingerprint}},
                                     AIOpsTaskAcceptancePolicy::applicationRecovery, Date::now());
    world.host.session().tasks = std::vector<AIOpsTask>{task};
    world.binding.readOnlyTaskID = task.id;
    world.call(QStringLiteral("read_logs"));
    ASSERT_EQ(world.taskCount(), 1u);
    EXPECT_TRUE(world.host.session().tasks->front().includesTurn(world.binding.turnID));
    EXPECT_EQ(world.host.saves, 1);

    // The re-checked task was deleted meanwhile.
    TaskWorld gone;
    gone.binding.readOnlyTaskID = QUuid::createUuid();
    EXPECT_EQ(scopeFailure([&] { gone.call(QStringLiteral("read_logs")); }), AIDeviceScopeError::Case::revoked);
    EXPECT_EQ(gone.taskCount(), 0u);

    // 256 continuation turns are the most a task holds.
    TaskWorld full;
    AIOpsTask crowded = task;
    crowded.sessionID = full.binding.sessionID;
    for (size_t i = 0; i < AIOpsTask::maximumContinuationTurns; ++i)
        crowded.addContinuationTurn(QUuid::createUuid());
    full.host.session().tasks = std::vector<AIOpsTask>{crowded};
    full.binding.readOnlyTaskID = crowded.id;
    EXPECT_THROW(full.call(QStringLiteral("read_logs")), AIOpsTaskValidationError);
    EXPECT_EQ(full.host.session().tasks->front(), crowded);
}

TEST(AIOpsTurnTasks, theHookAwaitsTheSameStep)
{
    TaskWorld world;
    const AIOpsTurnSnapshot::BeforeTool hook = aiOpsAttachTurnToTask(world.ref(), world.binding);
    tw::waitFor(hook(AIOpsToolCall{QStringLiteral("c"), QStringLiteral("read_logs"), {}, {}}));
    EXPECT_EQ(world.taskCount(), 1u);
    world.host.turn.reset();
    EXPECT_THROW(tw::waitFor(hook(AIOpsToolCall{QStringLiteral("d"), QStringLiteral("read_logs"), {}, {}})),
                 AIDeviceScopeError);
}

TEST(AIOpsTurnTasks, actionStatesMapToCommandResults)
{
    using A = AIActionState;
    using T = AIOpsTaskActionState;
    const std::pair<A, T> table[] = {
        {A::proposed, T::waitingApproval},
        {A::approved, T::waitingApproval},
        {A::requiresLocalElevation, T::waitingApproval},
        {A::executing, T::submitted},
        {A::commandCompleted, T::commandSucceeded},
        {A::commandSucceeded, T::commandSucceeded},
        {A::commandFailed, T::failed},
        {A::verified, T::technicalStateVerified},
        {A::verificationFailed, T::failed},
        {A::outcomeUnknown, T::unknown},
        {A::rejected, T::rejected},
        {A::expired, T::expired},
    };
    for (const auto& [action, task] : table)
        EXPECT_EQ(aiOpsTaskActionState(action), task) << rawValue(task).toStdString();
}

TEST(AIOpsTurnTasks, actionRecordsBecomeCommandResults)
{
    AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(), QStringLiteral("g"),
                                     AIOpsTaskKind::investigation, {}, AIOpsTaskAcceptancePolicy::applicationRecovery,
                                     Date::now());
    AIActionProposal proposal{QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(), QString(), QString(),
                              *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("web-1")), QUuid(), QString(),
                              QString(), QString(), AIAction::executeSSHCommand, QString(), AIDeviceReadResult{},
                              Date::fromUnixSeconds(1'700'000'000), Date::fromUnixSeconds(1'700'000'600),
                              QStringLiteral("true"), std::nullopt, std::nullopt};
    AIActionRecord record{proposal, AIActionState::expired, std::nullopt};
    recordActionState(task, record);
    ASSERT_EQ(task.commandResults.size(), 1u);
    EXPECT_EQ(task.commandResults[0],
              (AIOpsTaskCommandResult{record.proposal.id, AIOpsTaskActionState::expired, std::nullopt,
                                      record.proposal.createdAt}));

    // The same state again changes nothing, not even the task's times.
    const AIOpsTask before = task;
    recordActionState(task, record);
    EXPECT_EQ(task, before);

    // A receipt gives its time and exit code.
    record.state = AIActionState::commandFailed;
    AIActionReceipt receipt;
    receipt.recordedAt = Date::fromUnixSeconds(1'700'000'100);
    receipt.exitCode = 3;
    record.receipt = receipt;
    recordActionState(task, record);
    ASSERT_EQ(task.commandResults.size(), 1u);
    EXPECT_EQ(task.commandResults[0].state, AIOpsTaskActionState::failed);
    EXPECT_EQ(task.commandResults[0].exitCode, 3);
    EXPECT_EQ(task.commandResults[0].recordedAt, receipt.recordedAt);
}

TEST(AIOpsTurnTasks, readsWidenTheScopeOnlyUnderTheirParent)
{
    const AIDeviceCatalogEntry host = test::catalogEntry(AIAssetKind::linuxHost, QStringLiteral("web-1"), hostFingerprint);
    const AIDeviceCatalogEntry container = test::catalogEntry(AIAssetKind::dockerContainer, QStringLiteral("web-1/app"),
                                                              hostFingerprint, host.assetID());
    const AIDeviceCatalogEntry otherConnection = test::catalogEntry(
        AIAssetKind::dockerContainer, QStringLiteral("web-1/db"), QString(64, QLatin1Char('b')), host.assetID());
    const AIDeviceCatalogEntry unrelated =
        test::catalogEntry(AIAssetKind::linuxHost, QStringLiteral("db-1"), hostFingerprint);
    struct Case {
        const char* name;
        const AIDeviceCatalogEntry* entry;
        size_t scope;
    };
    const Case cases[] = {
        {"container of a host in scope", &container, 2},
        {"container reached another way", &otherConnection, 1},
        {"unrelated host", &unrelated, 1},
        {"no catalog entry", nullptr, 1},
    };
    for (const Case& c : cases) {
        AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(),
                                         QStringLiteral("g"), AIOpsTaskKind::investigation,
                                         {AIOpsTaskScope{host.assetID(), hostFingerprint}},
                                         AIOpsTaskAcceptancePolicy::applicationRecovery, Date::now());
        int judged = 0;
        applyReadResultToTask(task, c.entry, AIOpsReadEvidence{}, [&](AIOpsTask&, const AIOpsReadEvidence&) { ++judged; });
        EXPECT_EQ(task.scope.size(), c.scope) << c.name;
        EXPECT_EQ(judged, 1) << c.name;
    }
}

TEST(AIOpsTurnTasks, updateTurnTaskFindsTheTaskOfTheTurn)
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
    const QUuid turn = QUuid::createUuid();
    EXPECT_FALSE(updateTurnTask(session, turn, [](AIOpsTask&) {}));
    openTask(session, session.id, QUuid::createUuid(), AIDataRedactor(), QStringLiteral("a"),
             AIOpsTaskKind::investigation, {}, std::nullopt, Date::now());
    openTask(session, session.id, turn, AIDataRedactor(), QStringLiteral("b"), AIOpsTaskKind::diskPressure, {},
             AIOpsTaskAcceptancePolicy::technicalStateOnly, Date::now());
    EXPECT_TRUE(updateTurnTask(session, turn, [](AIOpsTask& task) { task.status = AIOpsTaskStatus::stopped; }));
    EXPECT_EQ((*session.tasks)[0].status, AIOpsTaskStatus::investigating);
    EXPECT_EQ((*session.tasks)[1].status, AIOpsTaskStatus::stopped);
    EXPECT_EQ((*session.tasks)[0].acceptancePolicy, std::nullopt);
    EXPECT_EQ((*session.tasks)[1].acceptancePolicy, AIOpsTaskAcceptancePolicy::technicalStateOnly);
}

} // namespace
} // namespace tw
