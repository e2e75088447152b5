#include "ai/conversations/turn/AIOpsTurnRecords.h"

#include "ai/conversations/turn/TurnStepsSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace tw {
namespace {

AIOpsActionTurnContext contextFor(const QString& goal, AIModelConfiguration profile = test::turnProfile())
{
    AIOpsActionTurnContext context;
    context.profile = std::move(profile);
    context.originalGoal = goal;
    return context;
}

std::vector<QUuid> fillTurns(AIOpsActionTurns& turns, size_t count)
{
    std::vector<QUuid> ids;
    for (size_t i = 0; i < count; ++i) {
        ids.push_back(QUuid::createUuid());
        turns.insert(ids.back(), contextFor(QString::number(i)), {});
    }
    return ids;
}

TEST(AIOpsActionTurns, fullTableEvictsTheOldestTurnWithNothingPending)
{
    // Random ids: only the order of insertion can tell which turn is oldest.
    AIOpsActionTurns turns;
    const std::vector<QUuid> ids = fillTurns(turns, AIOpsActionTurns::capacity);
    ASSERT_EQ(turns.size(), 128u);

    // The two oldest turns still wait for their actions.
    const std::set<QUuid> pending{ids[0], ids[1]};
    const auto hasPending = [&](const QUuid& id) { return pending.contains(id); };
    const QUuid newest = QUuid::createUuid();
    const std::optional<QUuid> evicted = turns.insert(newest, contextFor(QStringLiteral("new")), hasPending);

    EXPECT_EQ(evicted, ids[2]);
    EXPECT_EQ(turns.size(), 128u);
    EXPECT_TRUE(turns.contains(ids[0]));
    EXPECT_TRUE(turns.contains(ids[1]));
    EXPECT_FALSE(turns.contains(ids[2]));
    EXPECT_EQ(turns.entries().back().first, newest);
}

TEST(AIOpsActionTurns, everyTurnPendingStillKeepsTheBoundByDroppingTheOldest)
{
    AIOpsActionTurns turns;
    const std::vector<QUuid> ids = fillTurns(turns, AIOpsActionTurns::capacity);
    const std::optional<QUuid> evicted =
        turns.insert(QUuid::createUuid(), contextFor(QStringLiteral("new")), [](const QUuid&) { return true; });
    EXPECT_EQ(evicted, ids[0]);
    EXPECT_EQ(turns.size(), 128u);
}

TEST(AIOpsActionTurns, aKnownTurnIsUpdatedInPlaceWithoutEviction)
{
    AIOpsActionTurns turns;
    const std::vector<QUuid> ids = fillTurns(turns, AIOpsActionTurns::capacity);
    EXPECT_EQ(turns.insert(ids[5], contextFor(QStringLiteral("again")), {}), std::nullopt);
    EXPECT_EQ(turns.size(), 128u);
    EXPECT_EQ(turns.entries()[5].first, ids[5]);
    EXPECT_EQ(turns.find(ids[5])->originalGoal, QStringLiteral("again"));

    EXPECT_TRUE(turns.remove(ids[5]));
    EXPECT_FALSE(turns.remove(ids[5]));
    EXPECT_EQ(turns.removeIf([&](const QUuid& id, const AIOpsActionTurnContext&) { return id == ids[0] || id == ids[1]; }),
              2u);
    EXPECT_EQ(turns.size(), 125u);
    EXPECT_EQ(turns.entries().front().first, ids[2]);
}

struct RunnerWorld {
    bool working = false;
    std::set<QUuid> sessions;
    std::optional<AIModelConfiguration> active;
    std::map<QUuid, QString> errors;
    std::vector<AIOpsActionFollowup> started;

    AIOpsFollowupRunnerHost host()
    {
        return {
            [this] { return working; },
            [this](const QUuid& id) { return sessions.contains(id); },
            [this] { return active; },
            [this](const QUuid& id, const QString& text) { errors[id] = text; },
            [this](const AIOpsActionFollowup& followup) {
                started.push_back(followup);
                working = true;
            },
        };
    }
};

AIOpsActionFollowup followupFor(const QUuid& session, const AIModelConfiguration& profile, const QString& prompt)
{
    return AIOpsActionFollowup{session, contextFor(QStringLiteral("goal"), profile), prompt, std::nullopt};
}

TEST(AIOpsFollowupRunner, drainsTheQueueUntilOneStarts)
{
    const AIModelConfiguration original = test::turnProfile();
    AIModelConfiguration other = original;
    other.model = QStringLiteral("another-model");
    // Renaming is no change of model.
    AIModelConfiguration renamed = original;
    renamed.name = QStringLiteral("renamed");

    struct Case {
        const char* name;
        bool working;
        std::optional<AIModelConfiguration> active;
        // What happens to each of: gone session, other model, same model.
        size_t startedCount;
        size_t queueLeft;
        size_t noticeCount;
    };
    const Case cases[] = {
        {"a turn runs: nothing moves", true, renamed, 0, 3, 0},
        {"gone dropped silently, other model noticed, third starts", false, renamed, 1, 0, 1},
        {"no active profile: every live follow-up noticed", false, std::nullopt, 0, 0, 2},
    };
    for (const Case& c : cases) {
        RunnerWorld world;
        world.working = c.working;
        world.active = c.active;
        const QUuid live1 = QUuid::createUuid();
        const QUuid live2 = QUuid::createUuid();
        world.sessions = {live1, live2};
        std::vector<AIOpsActionFollowup> queue{
            followupFor(QUuid::createUuid(), original, QStringLiteral("deleted")),
            followupFor(live1, other, QStringLiteral("other model")),
            followupFor(live2, original, QStringLiteral("same model")),
        };
        runNextActionFollowup(queue, world.host());
        EXPECT_EQ(world.started.size(), c.startedCount) << c.name;
        EXPECT_EQ(queue.size(), c.queueLeft) << c.name;
        EXPECT_EQ(world.errors.size(), c.noticeCount) << c.name;
        if (c.startedCount == 1) {
            EXPECT_EQ(world.started.front().prompt, QStringLiteral("same model")) << c.name;
        }
        for (const auto& [session, text] : world.errors)
            EXPECT_EQ(text, QStringLiteral("命令回执已保存；模型配置已更换，未向新供应商发送原设备结果。切回原模型后可继续分析。"))
                << c.name;
    }
}

TEST(AIOpsFollowupRunner, startsOnlyOnePerCall)
{
    RunnerWorld world;
    world.active = test::turnProfile();
    const QUuid session = QUuid::createUuid();
    world.sessions = {session};
    std::vector<AIOpsActionFollowup> queue{followupFor(session, *world.active, QStringLiteral("first")),
                                           followupFor(session, *world.active, QStringLiteral("second"))};
    runNextActionFollowup(queue, world.host());
    ASSERT_EQ(world.started.size(), 1u);
    EXPECT_EQ(world.started[0].prompt, QStringLiteral("first"));
    ASSERT_EQ(queue.size(), 1u);
    // The next starts once the turn has wound up.
    runNextActionFollowup(queue, world.host());
    EXPECT_EQ(world.started.size(), 1u);
    world.working = false;
    runNextActionFollowup(queue, world.host());
    EXPECT_EQ(world.started.size(), 2u);
    EXPECT_TRUE(queue.empty());
}

} // namespace
} // namespace tw
