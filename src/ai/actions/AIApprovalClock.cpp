/*
 * Derives what an approval shows at a given moment and keeps that moment current by waking at the
 * next expiry. AIApprovalClock holds the records and a time source; new records, a wall clock
 * change, a view appearing or an ended sleep all lead to rewake(), which picks the nearest
 * deadline and sleeps until then. When it is reached, setNow() announces the new time and the
 * cycle starts again with the next one.
 */
#include "ai/actions/AIApprovalClock.h"

#include "ai/actions/AIBootTimer.h"
#include "foundation/AppLanguage.h"

#include <chrono>
#include <cmath>

namespace tw {

AIApprovalStatus approvalStatus(const AIActionRecord& record, Date now)
{
    // The stored state is still pending here; expiry is worked out from the time alone. A record
    // counts as expired at exactly expiresAt.
    if (isPending(record.state) && record.proposal.expiresAt <= now)
        return {true, AIApprovalStage::settled, localized("已过期")};
    switch (record.state) {
    case AIActionState::proposed:
        return {false, AIApprovalStage::awaitingApproval, label(record.state)};
    case AIActionState::requiresLocalElevation:
        return {false, AIApprovalStage::awaitingElevation, label(record.state)};
    case AIActionState::approved:
        return {false, AIApprovalStage::settled, localized("已批准，等待执行")};
    default:
        return {false, AIApprovalStage::settled, label(record.state)};
    }
}

AISystemApprovalTimeSource::AISystemApprovalTimeSource(AIWallClockWatcher& watcher, QObject* parent)
    : AIApprovalTimeSource(parent), timer_(std::make_unique<AIBootTimer>())
{
    connect(timer_.get(), &AIBootTimer::timeout, this, &AIApprovalTimeSource::slept);
    connect(&watcher, &AIWallClockWatcher::wallClockChanged, this, &AIApprovalTimeSource::wallClockChanged);
}

AISystemApprovalTimeSource::~AISystemApprovalTimeSource() = default;

Date AISystemApprovalTimeSource::now() const { return Date::now(); }

void AISystemApprovalTimeSource::sleep(double seconds)
{
    // Rounded up to a whole nanosecond, so rounding never ends the sleep early: 1.5 ns becomes 2.
    timer_->start(std::chrono::nanoseconds(std::int64_t(std::ceil(seconds * 1e9))));
}

void AISystemApprovalTimeSource::cancelSleep() { timer_->stop(); }

AIApprovalClock::AIApprovalClock(std::vector<AIActionRecord> records, std::unique_ptr<AIApprovalTimeSource> source,
                                 QObject* parent)
    : QObject(parent)
    , records_(std::move(records))
    , source_(std::move(source))
    , now_(source_->now())
{
    connect(source_.get(), &AIApprovalTimeSource::slept, this, [this] { onSlept(); });
    connect(source_.get(), &AIApprovalTimeSource::wallClockChanged, this, [this] { setNow(source_->now()); });
    // Starts with no deadline, so rewake() sees a difference, and begins to wait, only if some
    // record has one.
    wake_ = Wake{std::nullopt, now_};
    rewake();
}

AIApprovalClock::~AIApprovalClock() { source_->cancelSleep(); }

std::optional<Date> AIApprovalClock::nextDeadline(const std::vector<AIActionRecord>& records, Date after)
{
    std::optional<Date> earliest;
    for (const auto& record : records) {
        if (!isPending(record.state))
            continue;
        const Date deadline = record.proposal.expiresAt;
        // Strictly later than `after`, matching the `<=` in approvalStatus: a deadline equal to
        // now has already expired and needs no wake.
        if (deadline > after && (!earliest || deadline < *earliest))
            earliest = deadline;
    }
    return earliest;
}

void AIApprovalClock::setRecords(std::vector<AIActionRecord> records)
{
    // now_ stays as it was. A deadline that passed since then is still found, and waitStep() moves
    // the time on at once.
    records_ = std::move(records);
    rewake();
}

void AIApprovalClock::appeared() { setNow(source_->now()); }

void AIApprovalClock::activated() { setNow(source_->now()); }

void AIApprovalClock::setNow(Date now)
{
    now_ = now;
    Q_EMIT nowChanged(now_);
    rewake();
}

// A new Wake replaces the pending wait; an unchanged one leaves it running.
void AIApprovalClock::rewake()
{
    // The time is part of the Wake, so a changed now_ restarts the sleep with a freshly measured
    // length, even for the same deadline.
    const Wake next{nextDeadline(records_, now_), now_};
    if (next == wake_ && (waiting_ || !next.deadline))
        return;
    wake_ = next;
    source_->cancelSleep();
    waiting_ = false;
    waitStep();
}

void AIApprovalClock::waitStep()
{
    if (!wake_.deadline)
        return;
    // Measured from the source, not from now_. With deadlines 10 and 20 and the source at 12, the
    // first gives -2, so setNow(12) runs and the nested rewake() sleeps 8 for the second.
    const double remaining = wake_.deadline->secondsSince(source_->now());
    if (remaining > 0) {
        waiting_ = true;
        source_->sleep(remaining);
        return;
    }
    waiting_ = false;
    setNow(source_->now());
}

void AIApprovalClock::onSlept()
{
    // Ignores a timeout that arrives after its wait was cancelled.
    if (!waiting_)
        return;
    // The boot-time sleep may end while the wall clock still shows an
    // earlier moment: sleep again for what is left.
    waitStep();
}

} // namespace tw
