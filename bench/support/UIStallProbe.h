#pragma once

// The longest gap between ticks of a 1 ms timer on this thread: what the
// benchmarks of UI-thread work report as the largest stall. Beside it, how
// much of that gap this thread spent running and how much it waited,
// runnable, for a processor: on a loaded machine a stall need not be the
// program's own work.

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <ctime>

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
        largestOwnCpu_ = 0;
        largestRunDelay_ = 0;
        clock_.start();
        last_ = 0;
        lastCpu_ = threadCpuMilliseconds();
        lastDelay_ = threadRunDelayMilliseconds();
        timer_.start();
    }
    // The largest gap in milliseconds since start().
    double stop()
    {
        timer_.stop();
        tick();
        return largest_;
    }
    // Of the largest gap: this thread's own running time, and its wait for
    // a processor (0 where the kernel does not keep it), in milliseconds.
    double largestOwnCpu() const { return largestOwnCpu_; }
    double largestRunDelay() const { return largestRunDelay_; }

    static double threadCpuMilliseconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    static double threadRunDelayMilliseconds()
    {
        QFile file(QStringLiteral("/proc/thread-self/schedstat"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.readAll().split(' ').value(1).toDouble() / 1e6;
    }

private:
    void tick()
    {
        const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        const double cpu = threadCpuMilliseconds();
        const double delay = threadRunDelayMilliseconds();
        if (now - last_ > largest_) {
            largest_ = now - last_;
            largestOwnCpu_ = cpu - lastCpu_;
            largestRunDelay_ = delay - lastDelay_;
        }
        last_ = now;
        lastCpu_ = cpu;
        lastDelay_ = delay;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double lastCpu_ = 0;
    double lastDelay_ = 0;
    double largest_ = 0;
    double largestOwnCpu_ = 0;
    double largestRunDelay_ = 0;
};

} // namespace tw
