#include "design/Spring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {

double Spring::progress(double t) const
{
    if (t <= 0)
        return 0;
    const double omega = 2 * std::numbers::pi / std::max(response, 1e-3);
    const double zeta = std::clamp(dampingFraction, 0.0, 10.0);
    if (zeta < 1) {
        const double omegaD = omega * std::sqrt(1 - zeta * zeta);
        const double envelope = std::exp(-zeta * omega * t);
        return 1 - envelope * (std::cos(omegaD * t) + zeta * omega / omegaD * std::sin(omegaD * t));
    }
    if (zeta == 1)
        return 1 - std::exp(-omega * t) * (1 + omega * t);
    // Over-damped: the slower of the two real roots dominates.
    const double root = std::sqrt(zeta * zeta - 1);
    const double r1 = -omega * (zeta - root);
    const double r2 = -omega * (zeta + root);
    const double c2 = r1 / (r2 - r1);
    const double c1 = -1 - c2;
    return 1 + c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}

double Spring::settlingDuration() const
{
    const double omega = 2 * std::numbers::pi / std::max(response, 1e-3);
    const double zeta = std::clamp(dampingFraction, 0.05, 10.0);
    const double rate = zeta <= 1 ? zeta * omega : omega * (zeta - std::sqrt(zeta * zeta - 1));
    // The envelope's estimate, extended while the spring is still further
    // than 1/1000 from rest (the critically and over-damped ones creep).
    double t = std::log(1000.0) / rate;
    for (int i = 0; i < 400 && std::abs(1 - progress(t)) > 0.001; ++i)
        t += 0.01;
    return t;
}

double Motion::totalDuration() const
{
    switch (kind) {
    case Kind::none:
        return 0;
    case Kind::spring:
        return spring.settlingDuration();
    case Kind::linear:
    case Kind::easeOut:
    case Kind::curve:
        return std::max(0.0, duration);
    }
    return 0;
}

double Motion::progress(double t) const
{
    const double total = totalDuration();
    if (total <= 0 || t >= total)
        return 1;
    if (t <= 0)
        return 0;
    switch (kind) {
    case Kind::none:
        return 1;
    case Kind::spring:
        return spring.progress(t);
    case Kind::linear:
        return t / total;
    case Kind::easeOut: {
        const double u = t / total;
        return 1 - (1 - u) * (1 - u);
    }
    case Kind::curve:
        return curve.progress(t / total);
    }
    return 1;
}

double TimingCurve::progress(double u) const
{
    if (!(u > 0))
        return 0;
    if (u >= 1)
        return 1;
    // Bezier coordinate at s of a curve from 0 to 1 with controls a and b.
    const auto at = [](double a, double b, double s) {
        const double r = 1 - s;
        return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
    };
    // x rises with s for control x inside 0…1: bisect for the s of u.
    double lo = 0, hi = 1, s = u;
    for (int i = 0; i < 60; ++i) {
        s = (lo + hi) / 2;
        if (at(x1, x2, s) < u)
            lo = s;
        else
            hi = s;
    }
    return at(y1, y2, s);
}

} // namespace tw
