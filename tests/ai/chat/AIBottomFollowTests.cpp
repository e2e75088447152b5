// The follow rules of the message list, as sequences of events.

#include "ai/chat/AIBottomFollow.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(AIBottomFollow, userScrollingAwayStopsFollowingAndBackResumes)
{
    AIBottomFollow follow;
    EXPECT_TRUE(follow.followsBottom());
    follow.setUserScrolling(true);
    follow.handlePosition({40, 1000});
    EXPECT_TRUE(follow.followsBottom());
    follow.handlePosition({80, 1000});
    EXPECT_TRUE(follow.followsBottom()) << "80 points still follows";
    follow.handlePosition({80.5, 1000});
    EXPECT_FALSE(follow.followsBottom());
    // New output while reading requests nothing.
    const auto revision = follow.scrollRevision();
    EXPECT_FALSE(follow.outputChanged());
    EXPECT_FALSE(follow.handlePosition({300, 1400}));
    EXPECT_EQ(follow.scrollRevision(), revision);
    // Back within 80 points: following again; letting go settles at the end.
    follow.handlePosition({60, 1400});
    EXPECT_TRUE(follow.followsBottom());
    EXPECT_TRUE(follow.setUserScrolling(false));
    EXPECT_TRUE(follow.scrollsNow());
}

TEST(AIBottomFollow, positionsWithoutTheUserNeverChangeFollowing)
{
    AIBottomFollow reading;
    reading.stopFollowing();
    reading.handlePosition({0, 500});
    EXPECT_FALSE(reading.followsBottom()) << "content that grows while reading does not resume following";

    AIBottomFollow following;
    following.handlePosition({5000, 9000});
    EXPECT_TRUE(following.followsBottom()) << "a far position while following does not stop it";
}

TEST(AIBottomFollow, heightChangeOfAPointOrMoreRequestsAScroll)
{
    AIBottomFollow follow;
    EXPECT_TRUE(follow.handlePosition({0, 100}));
    EXPECT_FALSE(follow.handlePosition({0.5, 100.5}));
    EXPECT_TRUE(follow.handlePosition({1.5, 101.5}));
    EXPECT_FALSE(follow.handlePosition({1.5, 101.5})) << "an equal position is not handled";
    EXPECT_EQ(follow.previous(), (AIReadPosition{1.5, 101.5}));
}

TEST(AIBottomFollow, sessionChangeResetsAndInspectStops)
{
    AIBottomFollow follow;
    follow.setUserScrolling(true);
    follow.handlePosition({900, 2000});
    ASSERT_FALSE(follow.followsBottom());
    EXPECT_TRUE(follow.sessionChanged());
    EXPECT_TRUE(follow.followsBottom());
    EXPECT_FALSE(follow.userIsScrolling());
    EXPECT_EQ(follow.previous(), AIReadPosition{});

    follow.stopFollowing();
    EXPECT_FALSE(follow.followsBottom());
    EXPECT_FALSE(follow.scrollsNow());
    EXPECT_TRUE(follow.returnToBottom());
    EXPECT_TRUE(follow.followsBottom());
}

TEST(AIBottomFollow, noScrollWhileTheUserHoldsTheList)
{
    AIBottomFollow follow;
    follow.setUserScrolling(true);
    EXPECT_TRUE(follow.followsBottom());
    EXPECT_FALSE(follow.scrollsNow());
}

} // namespace
} // namespace tw
