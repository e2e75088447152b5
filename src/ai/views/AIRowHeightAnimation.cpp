/*
 * Moves a row's height in steps: start arms the movement, the first advance starts the clock,
 * later ones turn elapsed time into progress, and height eases between the two heights by it.
 */
#include "ai/views/AIRowHeightAnimation.h"

#include <QEasingCurve>
#include <QPointF>

#include <algorithm>
#include <cmath>

namespace tw {

void AIRowHeightAnimation::start(int fromHeight)
{
    // A change during a movement starts from where the movement is now.
    from_ = fromHeight;
    progress_ = 0;
    running_ = false;
    armed_ = true;
}

bool AIRowHeightAnimation::advance(bool finish)
{
    if (finish) {
        armed_ = running_ = false;
        progress_ = 1.0;
        return false;
    }
    // The clock starts with the first frame, so time spent waiting for it does not shorten the
    // movement.
    if (armed_) {
        armed_ = false;
        running_ = true;
        progress_ = 0;
        clock_.start();
        return true;
    }
    if (!running_)
        return false;
    progress_ = finish ? 1.0 : std::clamp(double(clock_.elapsed()) / durationMilliseconds, 0.0, 1.0);
    if (progress_ >= 1.0)
        running_ = false;
    return running_;
}

// From 40 to 100 at 90 ms, progress is 0.5, the symmetric curve gives 0.5 and the height is 70.
int AIRowHeightAnimation::height(int toHeight) const
{
    if (!running_)
        return toHeight;
    // The ease-in-out curve: cubic Bézier (0.42, 0), (0.58, 1).
    static const QEasingCurve curve = [] {
        QEasingCurve made(QEasingCurve::BezierSpline);
        made.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return made;
    }();
    const double eased = curve.valueForProgress(progress_);
    return int(std::round(from_ + (toHeight - from_) * eased));
}

} // namespace tw
