/*
 * Checks isRunning at chosen moments: an approved record counts as running until its deadline, an
 * executing or commandSucceeded one even after it.
 */
#include "ai/approvals/AIApprovalRunning.h"
#include "ai/approvals/ApprovalFixtures.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test;
using State = AIActionState;

TEST(AIApprovalRunningTest, ApprovedBeforeItsDeadlineExecutingOrAwaitingVerification)
{
    // The deadline is 300, so 299 still counts and 300 itself does not.
    EXPECT_TRUE(isRunning(record({.state = State::approved}), at(299)));
    EXPECT_FALSE(isRunning(record({.state = State::approved}), at(300)));
    EXPECT_TRUE(isRunning(record({.state = State::executing}), at(900)));
    EXPECT_TRUE(isRunning(record({.state = State::commandSucceeded}), at(900)));
    EXPECT_FALSE(isRunning(record({.state = State::proposed}), at(1)));
    EXPECT_FALSE(isRunning(record({.state = State::outcomeUnknown}), at(1)));
}

} // namespace
} // namespace tw
