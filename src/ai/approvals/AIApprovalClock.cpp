/*
 * Keeps a displayed time and moves it on at the next approval deadline. Timers are timerfds
 * watched by socket notifiers on the event loop. A change of records or time goes through install,
 * which picks the next deadline and hands over to step; step either sleeps or moves the time
 * forward through setNow, which calls install again. A system clock change enters by the same
 * route through refreshNow.
 */
#include "ai/approvals/AIApprovalClock.h"

#include "ai/approvals/AIApprovalStatus.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace tw {

namespace {

// One armed timerfd on the event loop; closed when destroyed.
class TimerFD {
public:
    TimerFD(int clock, int flags, const itimerspec& spec, std::function<void()> fired)
        : fd_(timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC))
    {
        if (fd_ < 0)
            return;
        // ECANCELED is not treated as a failure: with cancel-on-set it reports a clock change
        // while the timer is still armed.
        if (timerfd_settime(fd_, flags, &spec, nullptr) != 0 && errno != ECANCELED) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this, fired = std::move(fired)] {
                             std::uint64_t expirations = 0;
                             // ECANCELED: the wall clock was set (cancel-on-set).
                             const ssize_t read = ::read(fd_, &expirations, sizeof expirations);
                             const bool cancelled = read < 0 && errno == ECANCELED;
                             // The descriptor is non-blocking, so a read that finds no expiration
                             // returns at once and nothing is called.
                             if (read == sizeof expirations || cancelled)
                                 fired();
                         });
    }
    ~TimerFD()
    {
        // The notifier goes before the descriptor is closed, so it never watches a closed or
        // reused number.
        notifier_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }
    TimerFD(const TimerFD&) = delete;
    TimerFD& operator=(const TimerFD&) = delete;
    bool isArmed() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void rearm(int flags, const itimerspec& spec) const { timerfd_settime(fd_, flags, &spec, nullptr); }

private:
    int fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

itimerspec after(double seconds)
{
    itimerspec spec{};
    // A zero value disarms a timerfd: the shortest wait is one nanosecond.
    const double clamped = std::max(seconds, 1e-9);
    // 1.5 seconds become 1 s and 500000000 ns; it_interval stays zero, so the timer expires once.
    spec.it_value.tv_sec = time_t(std::floor(clamped));
    spec.it_value.tv_nsec = long((clamped - std::floor(clamped)) * 1e9);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1;
    return spec;
}

class BootTimeWait : public AIApprovalWait {
public:
    BootTimeWait(double seconds, std::function<void()> done)
        : timer_(CLOCK_BOOTTIME, 0, after(seconds), [this, done = std::move(done)] {
              if (fired_)
                  return;
              fired_ = true;
              done();
          })
    {
    }

private:
    // Declared before timer_, whose callback reads it, so it is initialised first and destroyed
    // last.
    bool fired_ = false;
    TimerFD timer_;
};

class SystemTimeSource : public AIApprovalTimeSource {
public:
    SystemTimeSource() { armClockChange(); }

    Date now() const override { return Date::now(); }

    std::unique_ptr<AIApprovalWait> wait(double seconds, std::function<void()> done) override
    {
        return std::make_unique<BootTimeWait>(seconds, std::move(done));
    }

private:
    // A realtime timer far in the future with cancel-on-set: it reads
    // ECANCELED whenever the wall clock is set, and is armed again.
    static itimerspec farAway()
    {
        itimerspec spec{};
        timespec current{};
        clock_gettime(CLOCK_REALTIME, &current);
        spec.it_value.tv_sec = current.tv_sec + 10L * 365 * 24 * 3600;
        return spec;
    }

    void armClockChange()
    {
        clockChange_ = std::make_unique<TimerFD>(CLOCK_REALTIME, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET,
                                                 farAway(), [this] {
                                                     // Armed again before the signal, so a clock change
                                                     // while the slots run is still noticed. clockChange_
                                                     // is already assigned here, since the callback runs
                                                     // only from the event loop.
                                                     clockChange_->rearm(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET,
                                                                         farAway());
                                                     Q_EMIT wallClockChanged();
                                                 });
    }

    std::unique_ptr<TimerFD> clockChange_;
};

} // namespace

std::shared_ptr<AIApprovalTimeSource> systemApprovalTimeSource()
{
    // Weak, so the source and its timer last only while some holder keeps them; a later call then
    // makes a new one.
    static std::weak_ptr<AIApprovalTimeSource> shared;
    if (auto source = shared.lock())
        return source;
    auto source = std::make_shared<SystemTimeSource>();
    shared = source;
    return source;
}

std::optional<Date> AIApprovalClock::nextDeadline(const QList<AIActionRecord>& records, const Date& after)
{
    std::optional<Date> next;
    for (const AIActionRecord& record : records) {
        if (!canLapse(record.state))
            continue;
        const Date deadline = record.proposal.expiresAt;
        // Strictly later: once now has reached a deadline, that one is passed over and the search
        // moves to the next.
        if (deadline > after && (!next || deadline < *next))
            next = deadline;
    }
    return next;
}

// A null time source selects the shared system one. time_ is declared before now_, so it is ready
// when now_ is read from it.
AIApprovalClock::AIApprovalClock(QList<AIActionRecord> records, std::shared_ptr<AIApprovalTimeSource> time,
                                 QObject* parent)
    : QObject(parent), records_(std::move(records)), time_(time ? std::move(time) : systemApprovalTimeSource()),
      now_(time_->now())
{
    connect(time_.get(), &AIApprovalTimeSource::wallClockChanged, this, &AIApprovalClock::refreshNow);
    install();
}

AIApprovalClock::~AIApprovalClock() = default;

void AIApprovalClock::setRecords(QList<AIActionRecord> records)
{
    records_ = std::move(records);
    install();
}

void AIApprovalClock::refreshNow()
{
    setNow(time_->now());
}

void AIApprovalClock::setNow(const Date& now)
{
    now_ = now;
    // The new wait is in place before listeners hear of the change, so they see a current wake.
    install();
    Q_EMIT nowChanged();
}

void AIApprovalClock::install()
{
    // now_ is part of the key: a changed time restarts the wait even for the same deadline, while
    // new records with an unchanged deadline leave it running. installed_ forces the first run,
    // when wake_ holds only its default value.
    const Wake next{nextDeadline(records_, now_), now_};
    if (installed_ && next == wake_)
        return;
    installed_ = true;
    wake_ = next;
    wait_.reset();
    step();
}

void AIApprovalClock::step()
{
    if (!wake_.deadline) {
        wait_.reset();
        return;
    }
    // Sleep while the wall clock still shows a moment before the deadline;
    // a sleep that ends early sleeps again for the rest.
    const double remaining = wake_.deadline->secondsSince(time_->now());
    if (remaining > 0) {
        wait_ = time_->wait(remaining, [this] {
            // The finished wait is still running this call: kept until the
            // next one finishes (or the clock goes) rather than destroyed
            // inside it.
            retired_ = std::move(wait_);
            step();
        });
        return;
    }
    wait_.reset();
    // With deadlines at 10 and 20, waking at 10 sets now_ to 10, and install then starts a wait of
    // about 10 for the second.
    setNow(time_->now());
}

} // namespace tw
