#pragma once

// Timers that count through a suspend, and the notice of a wall-clock
// change, on the Linux timer descriptors.
//
// AIBootTimer: one one-shot timer on CLOCK_BOOTTIME (a descriptor watched by
// the event loop of the thread that made it); starting it again replaces the
// pending expiry. A QTimer counts on the monotonic clock, which stops while
// the machine sleeps, so a deadline 300 s ahead would fire late after a
// resume; this one fires at the real moment, or at once on resume when that
// moment passed during the sleep.
//
// AIWallClockWatcher: a CLOCK_REALTIME timer armed far ahead with
// TFD_TIMER_CANCEL_ON_SET; the kernel cancels it when the wall clock is set
// (by hand, NTP stepping it, a time zone is not a set), which the watcher
// reports and re-arms. The composition root makes one and hands it to the
// approval clocks' time sources.

#include <QObject>

#include <chrono>
#include <memory>

class QSocketNotifier;

namespace tw {

class AIBootTimer : public QObject {
    Q_OBJECT

public:
    explicit AIBootTimer(QObject* parent = nullptr);
    ~AIBootTimer() override;

    // Fires timeout() once, `delay` from now on the boot-time clock (at once
    // for a delay of zero or less).
    void start(std::chrono::nanoseconds delay);
    void stop();
    bool isActive() const { return active_; }

Q_SIGNALS:
    void timeout();

private:
    void onReadable();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool active_ = false;
};

class AIWallClockWatcher : public QObject {
    Q_OBJECT

public:
    explicit AIWallClockWatcher(QObject* parent = nullptr);
    ~AIWallClockWatcher() override;

Q_SIGNALS:
    void wallClockChanged();

private:
    void arm();
    void onReadable();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace tw
