#pragma once

#include "design/Spring.h"

#include <QObject>
#include <QVariantAnimation>

#include <functional>

namespace tw {

// One animated number: views keep one per property that moves (a fill
// fraction, a scale, an opacity) and repaint on every step. Retargeting while
// a change runs starts the new change from the value on screen.
class AnimatedValue : public QObject {
    Q_OBJECT
public:
    explicit AnimatedValue(double initial = 0, QObject* parent = nullptr);

    double value() const { return value_; }
    double target() const { return target_; }
    bool isRunning() const;

    // Moves to the target with the motion, after the delay (seconds). A change
    // to the value already targeted does nothing; Motion::none jumps at once.
    void animateTo(double target, Motion motion, double delaySeconds = 0);
    // Jumps to the value, stopping any change in flight.
    void setValue(double value);

Q_SIGNALS:
    void valueChanged(double value);
    // An animated change came to its end (not sent for jumps).
    void finished();

private:
    void step(double progress);

    double value_;
    double start_;
    double target_;
    Motion motion_;
    double delay_ = 0;
    QVariantAnimation animation_;
};

} // namespace tw
