#pragma once

// What every approval view (card, inline reminder, approval center) needs of
// time: the status of a record at a moment, and a clock that holds the views'
// current time and moves it exactly at the next approval deadline of the
// records it watches. There is no periodic timer: between deadlines nothing
// runs.
//
// The clock sleeps on the boot-time clock (it keeps counting through a
// suspend) for the wall-clock distance to the deadline, and sleeps again when
// it wakes while the wall clock still shows an earlier moment. A change of
// the wall clock (AIWallClockWatcher), the view appearing and its window
// becoming active set the current time anew; every new current time or
// deadline replaces the pending wait. The time source is injected, so the
// wake logic is tested without waiting.
//
// Main thread only; no widgets.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Date.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace tw {

class AIBootTimer;
class AIWallClockWatcher;

enum class AIApprovalStage {
    awaitingApproval, // a proposal that can be approved or rejected
    awaitingElevation, // a command that needs a local sudo confirmation
    settled, // nothing left to decide: every other state, every expired record
};

struct AIApprovalStatus {
    bool isExpired = false;
    AIApprovalStage stage = AIApprovalStage::settled;
    QString label; // looked up in the application language

    friend bool operator==(const AIApprovalStatus&, const AIApprovalStatus&) = default;
};

// A pending record (proposed, approved, requiresLocalElevation) whose
// expiresAt is at or before `now` is expired ("已过期", settled); otherwise
// the stage follows the state and the label is the state's ("已批准，等待执行"
// for approved).
AIApprovalStatus approvalStatus(const AIActionRecord& record, Date now);

// Where a clock takes the wall-clock time and sleeps; one per clock.
class AIApprovalTimeSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual Date now() const = 0;
    // One sleep on the boot-time clock, replacing a pending one; slept() at
    // its end.
    virtual void sleep(double seconds) = 0;
    virtual void cancelSleep() = 0;

Q_SIGNALS:
    void slept();
    void wallClockChanged();
};

// The system's wall clock, a boot-time timer of its own and the program's
// wall-clock watcher (which must outlive it).
class AISystemApprovalTimeSource : public AIApprovalTimeSource {
    Q_OBJECT

public:
    explicit AISystemApprovalTimeSource(AIWallClockWatcher& watcher, QObject* parent = nullptr);
    ~AISystemApprovalTimeSource() override;
    Date now() const override;
    void sleep(double seconds) override;
    void cancelSleep() override;

private:
    std::unique_ptr<AIBootTimer> timer_;
};

class AIApprovalClock : public QObject {
    Q_OBJECT

public:
    // The identity of the pending wait: a new value (another deadline or a
    // new current time) cancels it and starts another.
    struct Wake {
        std::optional<Date> deadline; // the next deadline later than referenceDate
        Date referenceDate; // the clock's now when the value was made
        friend bool operator==(const Wake&, const Wake&) = default;
    };

    // `now` starts at the source's time (the composition root hands out
    // system sources: TarnwickApp::makeApprovalTimeSource).
    AIApprovalClock(std::vector<AIActionRecord> records, std::unique_ptr<AIApprovalTimeSource> source,
                    QObject* parent = nullptr);
    ~AIApprovalClock() override;

    // The earliest expiresAt of a pending record strictly later than `after`.
    static std::optional<Date> nextDeadline(const std::vector<AIActionRecord>& records, Date after);

    void setRecords(std::vector<AIActionRecord> records);
    const std::vector<AIActionRecord>& records() const { return records_; }
    Date now() const { return now_; }
    const Wake& wake() const { return wake_; }
    // Whether a wait is pending (a deadline lies ahead).
    bool isWaiting() const { return waiting_; }
    AIApprovalStatus status(const AIActionRecord& record) const { return approvalStatus(record, now_); }

    // The view appeared, or its window became active: now = the current time.
    void appeared();
    void activated();

Q_SIGNALS:
    void nowChanged(tw::Date now);

private:
    void setNow(Date now);
    void rewake();
    void waitStep();
    void onSlept();

    std::vector<AIActionRecord> records_;
    std::unique_ptr<AIApprovalTimeSource> source_;
    Date now_;
    Wake wake_;
    bool waiting_ = false;
};

} // namespace tw
