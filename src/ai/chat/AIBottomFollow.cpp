/*
 * Keeps the follow state of the message list and turns measured positions and user actions into
 * scroll requests, each counted in scrollRevision_.
 */
#include "ai/chat/AIBottomFollow.h"

#include <cmath>

namespace tw {

bool AIBottomFollow::request()
{
    ++scrollRevision_;
    return true;
}

bool AIBottomFollow::handlePosition(AIReadPosition position)
{
    if (position == previous_)
        return false;
    // Following is settled before the height is compared: if content grows by 20 points while the
    // user scrolls, a distance of 100 requests nothing, but 80 still does.
    if (userIsScrolling_)
        policy_.followsBottom = position.distanceFromBottom <= followDistance;
    bool requested = false;
    if (policy_.followsBottom && std::abs(position.contentHeight - previous_.contentHeight) >= 1)
        requested = request();
    previous_ = position;
    return requested;
}

bool AIBottomFollow::setUserScrolling(bool scrolling)
{
    if (scrolling == userIsScrolling_)
        return false;
    userIsScrolling_ = scrolling;
    if (!scrolling && policy_.followsBottom)
        return request();
    return false;
}

bool AIBottomFollow::outputChanged()
{
    return policy_.followsBottom ? request() : false;
}

bool AIBottomFollow::sessionChanged()
{
    policy_.followsBottom = true;
    previous_ = {};
    userIsScrolling_ = false;
    return request();
}

bool AIBottomFollow::returnToBottom()
{
    policy_.followsBottom = true;
    return request();
}

} // namespace tw
