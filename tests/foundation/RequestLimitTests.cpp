// The request limit: no more slots than the limit at once, the next waiter
// in arrival order gets a freed slot from the event loop, and a waiter that
// goes away gives up its place or passes on the slot it was handed.
#include "foundation/RequestLimit.h"

#include "foundation/CoroutineFrameTestSupport.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace tw;

namespace {

// Takes a slot, records its number and holds the slot until released.
QCoro::Task<> take(RequestLimit& limit, int id, std::vector<int>& started,
                   std::optional<RequestLimit::Slot>& held)
{
    auto acquiring = limit.acquire();
    RequestLimit::Slot slot = co_await acquiring;
    started.push_back(id);
    held.emplace(std::move(slot));
}

test::CoroutineFrame takeInFrame(RequestLimit& limit, int id, std::vector<int>& started,
                                 std::optional<RequestLimit::Slot>& held)
{
    auto acquiring = limit.acquire();
    RequestLimit::Slot slot = co_await acquiring;
    started.push_back(id);
    held.emplace(std::move(slot));
}

void drainEvents()
{
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
}

} // namespace

TEST(RequestLimit, SlotsPassToWaitersInArrivalOrderFromTheEventLoop)
{
    RequestLimit limit(2);
    std::vector<int> started;
    std::vector<std::optional<RequestLimit::Slot>> held(4);
    std::vector<QCoro::Task<>> tasks;
    for (int id = 0; id < 4; ++id)
        tasks.push_back(take(limit, id, started, held[size_t(id)]));
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_EQ(limit.waiting(), 2);

    held[1].reset();
    // The freed slot is handed over, not taken back: nobody runs inside the
    // release, and the count stays at the limit.
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_EQ(limit.active(), 2);
    drainEvents();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));

    held[0].reset();
    held[2].reset();
    drainEvents();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(limit.active(), 1);
    held[3].reset();
    EXPECT_EQ(limit.active(), 0);
    EXPECT_EQ(limit.peak(), 2);
}

TEST(RequestLimit, AWaiterThatGoesAwayGivesUpItsPlaceOrPassesItsSlotOn)
{
    RequestLimit limit(1);
    std::vector<int> started;
    std::vector<std::optional<RequestLimit::Slot>> held(4);
    auto first = take(limit, 0, started, held[0]);
    std::optional<test::CoroutineFrame> second(takeInFrame(limit, 1, started, held[1]));
    std::optional<test::CoroutineFrame> third(takeInFrame(limit, 2, started, held[2]));
    auto fourth = take(limit, 3, started, held[3]);
    EXPECT_EQ(limit.waiting(), 3);

    // Gone while waiting: its place is given up.
    second.reset();
    EXPECT_EQ(limit.waiting(), 2);

    // Gone after the slot was handed to it, before it resumed: the slot goes
    // on to the next waiter instead of being lost.
    held[0].reset();
    third.reset();
    drainEvents();
    EXPECT_EQ(started, (std::vector<int>{0, 3}));
    EXPECT_EQ(limit.active(), 1);
    held[3].reset();
    EXPECT_EQ(limit.active(), 0);
}
