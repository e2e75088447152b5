#include "ai/actions/AIBootTimer.h"

#include <QSocketNotifier>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tw {

namespace {

timespec timespecOf(std::chrono::nanoseconds value)
{
    timespec spec{};
    spec.tv_sec = time_t(value.count() / 1'000'000'000);
    spec.tv_nsec = long(value.count() % 1'000'000'000);
    return spec;
}

// Empties the descriptor's expiration counter; a read error (EAGAIN, or
// ECANCELED after a clock set) is answered.
int drain(int fd)
{
    std::uint64_t expirations = 0;
    const ssize_t n = ::read(fd, &expirations, sizeof expirations);
    return n < 0 ? errno : 0;
}

} // namespace

AIBootTimer::AIBootTimer(QObject* parent) : QObject(parent)
{
    fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0)
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
}

AIBootTimer::~AIBootTimer()
{
    if (fd_ >= 0) {
        delete notifier_;
        ::close(fd_);
    }
}

void AIBootTimer::start(std::chrono::nanoseconds delay)
{
    active_ = true;
    if (fd_ < 0)
        return;
    // Zero disarms a timerfd: a due moment fires after one nanosecond.
    const auto wait = std::max(delay, std::chrono::nanoseconds(1));
    itimerspec spec{};
    spec.it_value = timespecOf(wait);
    drain(fd_);
    ::timerfd_settime(fd_, 0, &spec, nullptr);
}

void AIBootTimer::stop()
{
    active_ = false;
    if (fd_ < 0)
        return;
    const itimerspec disarm{};
    ::timerfd_settime(fd_, 0, &disarm, nullptr);
    drain(fd_);
}

void AIBootTimer::onReadable()
{
    drain(fd_);
    if (!active_)
        return;
    active_ = false;
    Q_EMIT timeout();
}

AIWallClockWatcher::AIWallClockWatcher(QObject* parent) : QObject(parent)
{
    fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0)
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
    arm();
}

AIWallClockWatcher::~AIWallClockWatcher()
{
    if (fd_ >= 0) {
        delete notifier_;
        ::close(fd_);
    }
}

void AIWallClockWatcher::arm()
{
    // An absolute expiry far ahead that never comes; the kernel cancels the
    // timer (the read fails with ECANCELED) when the clock is set.
    itimerspec spec{};
    spec.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

void AIWallClockWatcher::onReadable()
{
    const int error = drain(fd_);
    arm();
    if (error == ECANCELED)
        Q_EMIT wallClockChanged();
}

} // namespace tw
