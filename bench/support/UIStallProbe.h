#pragma once

// The longest gap between ticks of a 1 ms timer on this thread: what the
// benchmarks of UI-thread work report as the largest stall.
//
// With `Breakdown::on` the probe also tells where the largest gap went: the
// thread's own CPU time in it, the time it waited runnable for a processor
// (the scheduler's run delay, from /proc/thread-self/schedstat; on a loaded
// machine a stall need not be the program's own work) and how many work
// items the benchmark counted (countItem()) inside it. With a marker (a
// counter of the benchmark's own, setMarker()) it also keeps the marker's
// value at the start and the end of the largest gap: which steps of the
// measured work it held.

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <functional>

namespace tw {

class UIStallProbe {
public:
    enum class Breakdown { off, on };
    struct Stall {
        double wallMs = 0;
        double ownCpuMs = 0;
        double runDelayMs = 0;
        quint64 items = 0;
        // Where the gap began, in ms since start().
        double atMs = 0;
        // The marker's value at the tick before the gap and at its end.
        quint64 markBefore = 0;
        quint64 markAfter = 0;
        // Time neither running nor waiting for a processor: blocked (a
        // lock, a reply from another process, a read).
        double blockedMs() const { return std::max(0.0, wallMs - ownCpuMs - runDelayMs); }
    };

    explicit UIStallProbe(Breakdown breakdown = Breakdown::off) : breakdown_(breakdown == Breakdown::on)
    {
        timer_.setInterval(1);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        largest_ = 0;
        largestStall_ = {};
        items_ = 0;
        clock_.start();
        last_ = 0;
        lastMark_ = marker_ ? marker_() : 0;
        if (breakdown_) {
            lastCpu_ = threadCpuMs();
            lastDelay_ = threadRunDelayMs();
        }
        timer_.start();
    }
    // The largest gap in milliseconds since start().
    double stop()
    {
        timer_.stop();
        tick();
        return largest_;
    }
    // One unit of the work being measured ran on this thread.
    void countItem() { ++items_; }
    // A counter read at every tick (set before start()).
    void setMarker(std::function<quint64()> marker) { marker_ = std::move(marker); }
    // The largest gap with its breakdown (the CPU and delay figures only
    // with Breakdown::on).
    const Stall& largestStall() const { return largestStall_; }

    static double threadCpuMs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
    // Time this thread has waited runnable for a processor; 0 where the
    // kernel does not keep it.
    static double threadRunDelayMs()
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
        const double gap = now - last_;
        double cpu = 0, delay = 0;
        if (breakdown_) {
            cpu = threadCpuMs();
            delay = threadRunDelayMs();
        }
        const quint64 mark = marker_ ? marker_() : 0;
        if (gap > largest_) {
            largest_ = gap;
            largestStall_ = {gap, cpu - lastCpu_, delay - lastDelay_, items_, last_, lastMark_, mark};
        }
        lastMark_ = mark;
        last_ = now;
        lastCpu_ = cpu;
        lastDelay_ = delay;
        items_ = 0;
    }
    const bool breakdown_;
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double largest_ = 0;
    double lastCpu_ = 0;
    double lastDelay_ = 0;
    quint64 items_ = 0;
    std::function<quint64()> marker_;
    quint64 lastMark_ = 0;
    Stall largestStall_;
};

} // namespace tw
