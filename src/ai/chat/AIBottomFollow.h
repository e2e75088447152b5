#pragma once

// How the assistant's message list follows new output: the follow state,
// the reading position and the rules that start and stop following. The
// list keeps the newest output in view while following and leaves the view
// where the user put it once the user scrolled more than 80 points away from
// the end. Pure state; the list measures positions, notices the user's own
// scrolling, and carries out the scroll requests (one scroll 16 ms after the
// last request of a burst, only while following and the user is not
// scrolling).

#include <cstdint>

namespace tw {

struct AIChatScrollPolicy {
    bool followsBottom = true;
    friend bool operator==(const AIChatScrollPolicy&, const AIChatScrollPolicy&) = default;
};

struct AIReadPosition {
    // How far the end of the content lies below the bottom edge of the
    // visible area, in points; 0 at the bottom.
    double distanceFromBottom = 0;
    double contentHeight = 0;
    friend bool operator==(const AIReadPosition&, const AIReadPosition&) = default;
};

class AIBottomFollow {
public:
    // Beyond this distance from the end a user's scroll stops following.
    static constexpr double followDistance = 80;

    bool followsBottom() const { return policy_.followsBottom; }
    bool userIsScrolling() const { return userIsScrolling_; }
    const AIReadPosition& previous() const { return previous_; }
    // Counts scroll requests; each increment is one request.
    std::uint64_t scrollRevision() const { return scrollRevision_; }

    // Every rule below answers whether it requested a scroll.

    // A measured position. While the user scrolls it decides following (at
    // most 80 points from the end follows); while following, a content
    // height that changed by a point or more asks for a scroll. A position
    // equal to the last one handled is ignored.
    bool handlePosition(AIReadPosition position);
    // The user's own scrolling starts or ends; at its end a list that
    // follows settles at its end.
    bool setUserScrolling(bool scrolling);
    // The last message's text changed, or streaming started or ended.
    bool outputChanged();
    // Another conversation: following again from position (0, 0).
    bool sessionChanged();
    // The user opened a group of records: stop following.
    void stopFollowing() { policy_.followsBottom = false; }
    // The return-to-bottom button: follow again and scroll.
    bool returnToBottom();
    // Whether a scroll that is due now moves the list.
    bool scrollsNow() const { return policy_.followsBottom && !userIsScrolling_; }

private:
    bool request();

    AIChatScrollPolicy policy_;
    bool userIsScrolling_ = false;
    AIReadPosition previous_;
    std::uint64_t scrollRevision_ = 0;
};

} // namespace tw
