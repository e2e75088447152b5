#pragma once

// Spring animations given as (response in seconds, damping fraction): the
// response is the period of the undamped oscillation, the damping fraction how
// much of the overshoot is damped (1 = none). A spring starts at rest.

namespace tw {

struct Spring {
    double response = 0.5;
    double dampingFraction = 0.825;

    // The spring's position at time t (seconds) on its way from 0 to 1.
    double progress(double t) const;
    // When the spring has come to rest (moves less than 1/1000 of its way).
    double settlingDuration() const;
};

// A cubic timing curve from (0, 0) to (1, 1) with the control points
// (x1, y1) and (x2, y2), as animation timing functions are given.
struct TimingCurve {
    double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
    // The curve's height where its x is `u` (0…1).
    double progress(double u) const;
};

// How a change is animated: a spring, a linear change of a fixed duration, a
// timing curve over a fixed duration, or no animation (reduce motion, or a
// change that should not move).
struct Motion {
    enum class Kind { none, spring, linear, easeOut, curve };
    Kind kind = Kind::none;
    Spring spring;
    double duration = 0; // linear, ease-out and curve
    TimingCurve curve;

    static Motion none() { return Motion{}; }
    static Motion springy(Spring s) { return Motion{Kind::spring, s, 0}; }
    static Motion linearly(double seconds) { return Motion{Kind::linear, {}, seconds}; }
    static Motion easingOut(double seconds) { return Motion{Kind::easeOut, {}, seconds}; }
    static Motion timed(TimingCurve c, double seconds) { return Motion{Kind::curve, {}, seconds, c}; }

    // The spring, unless reduce motion is on: then no animation.
    static Motion springUnlessReduced(Spring s, bool reduceMotion) { return reduceMotion ? none() : springy(s); }

    // Total duration in seconds (0 for none).
    double totalDuration() const;
    // Position from 0 to 1 at time t.
    double progress(double t) const;
};

} // namespace tw
