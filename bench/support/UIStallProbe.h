#pragma once

// The longest gap between ticks of a 1 ms timer on this thread: what the
// benchmarks of UI-thread work report as the largest stall.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace tw {

class UIStallProbe {
public:
    UIStallProbe()
    {
        timer_.setInterval(1);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        largest_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    // The largest gap in milliseconds since start().
    double stop()
    {
        timer_.stop();
        tick();
        return largest_;
    }

private:
    void tick()
    {
        const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        largest_ = std::max(largest_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double largest_ = 0;
};

} // namespace tw
