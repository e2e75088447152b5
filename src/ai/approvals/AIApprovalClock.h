#pragma once

// The time the approval views show, and their one wake per deadline. A
// clock watches some action records; it keeps its current time `now`,
// changes it only when the view appears or its window becomes active, when
// the system clock is set, or when the next approval deadline is reached,
// and announces each change. Between deadlines nothing runs: one wait per
// clock, on a clock that counts through suspend, restarted whenever the
// deadline or `now` change. Main thread only.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Date.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace tw {

// A pending wait; destroying it cancels it.
class AIApprovalWait {
public:
    virtual ~AIApprovalWait() = default;
};

// The clocks an approval clock reads: the wall clock, waits that count
// through suspend, and the system's notice that the wall clock was set.
class AIApprovalTimeSource : public QObject {
    Q_OBJECT
public:
    virtual Date now() const = 0;
    // Calls `done` once, on the main thread, after `seconds` have passed on
    // a clock that counts through suspend (no tolerance), unless the
    // returned wait is destroyed first.
    virtual std::unique_ptr<AIApprovalWait> wait(double seconds, std::function<void()> done) = 0;

Q_SIGNALS:
    // The wall clock was set (or jumped).
    void wallClockChanged();
};

// The system's clocks: CLOCK_BOOTTIME waits and a CLOCK_REALTIME timer
// armed with cancel-on-set for the wall-clock change; both are timerfds on
// the main thread's event loop. One shared instance.
std::shared_ptr<AIApprovalTimeSource> systemApprovalTimeSource();

class AIApprovalClock : public QObject {
    Q_OBJECT
public:
    // The identity of the running wait: a new value cancels it and starts
    // another.
    struct Wake {
        std::optional<Date> deadline;
        Date referenceDate;
        friend bool operator==(const Wake&, const Wake&) = default;
    };

    // The earliest expiresAt later than `after` among the records that can
    // still lapse (proposed, approved, requiresLocalElevation); none when
    // there is no such record.
    static std::optional<Date> nextDeadline(const QList<AIActionRecord>& records, const Date& after);

    // `now` starts at the source's current time.
    AIApprovalClock(QList<AIActionRecord> records, std::shared_ptr<AIApprovalTimeSource> time,
                    QObject* parent = nullptr);
    ~AIApprovalClock() override;

    Date now() const { return now_; }
    const QList<AIActionRecord>& records() const { return records_; }
    // The caller's newer records: the wake follows them, `now` stays.
    void setRecords(QList<AIActionRecord> records);
    // The view appeared or its window became active: `now` is read again.
    void refreshNow();
    Wake wake() const { return wake_; }
    // A wait is pending.
    bool isWaiting() const { return bool(wait_); }
    AIApprovalTimeSource& timeSource() const { return *time_; }

Q_SIGNALS:
    void nowChanged();

private:
    void setNow(const Date& now);
    void install();
    void step();

    QList<AIActionRecord> records_;
    std::shared_ptr<AIApprovalTimeSource> time_;
    Date now_;
    Wake wake_;
    bool installed_ = false;
    std::unique_ptr<AIApprovalWait> wait_;
    std::unique_ptr<AIApprovalWait> retired_;
};

} // namespace tw
