/*
 * Measures how long the event loop goes without running a short repeating timer and prints the
 * figures to standard error. The constructor starts the clock, looks for the window's exposure and
 * starts the timer; from then on each tick compares its time with the previous one. The exposure
 * time, found at once or by the event filter, must be set before a tick can report the program as
 * answering. When turn reports are on, a Qt callback fills a file-level list of deliveries, which
 * each tick reads and then empties.
 */
#include "app/StallProbe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QWindow>

#include <cstdio>
#include <vector>

namespace tw {

namespace {
constexpr int kInterval = 5;
constexpr qint64 kAnswerWithin = 50;
constexpr qint64 kWindow = 10000;
// The events one turn of the event loop delivered, for the turn report.
struct DeliveredEvent {
    qint64 at;
    // The class name belongs to the meta-object, while the object name is copied, so a report need
    // not touch a receiver destroyed since.
    const char* receiver;
    QString name;
    int type;
};
std::vector<DeliveredEvent>* deliveredEvents = nullptr;
QElapsedTimer* turnClock = nullptr;

bool recordDelivery(void** data)
{
    auto* receiver = static_cast<QObject*>(data[0]);
    auto* event = static_cast<QEvent*>(data[1]);
    if (deliveredEvents && receiver && event)
        deliveredEvents->push_back(
            {turnClock->nsecsElapsed(), receiver->metaObject()->className(), receiver->objectName(), int(event->type())});
    // False lets Qt go on and deliver the event; true would mark it as handled here.
    return false;
}

} // namespace

void StallProbe::installFromEnvironment(QWindow* mainWindow)
{
    bool ok = false;
    const qint64 launch = qEnvironmentVariable("TARNWICK_STALL_PROBE").toLongLong(&ok);
    if (!ok || !mainWindow)
        return;
    // The wall clock is read once, and later times add the elapsed timer to this offset: launched
    // at 1000 and installed at 1300, the probe starts at 300.
    new StallProbe(QDateTime::currentMSecsSinceEpoch() - launch, mainWindow);
}

StallProbe::StallProbe(qint64 launchOffsetMs, QWindow* window)
    : QObject(QCoreApplication::instance()), launchOffsetMs_(launchOffsetMs)
{
    clock_.start();
    if (window->isExposed()) {
        exposedAt_ = sinceLaunch();
        std::fprintf(stderr, "tarnwick-probe exposed %lld\n", static_cast<long long>(exposedAt_));
    } else {
        window->installEventFilter(this);
    }
    // With TARNWICK_STALL_PROBE_TURNS=<ms>, every stall longer than that is
    // reported with the events delivered meanwhile that took a millisecond
    // or more (until the next delivery): "tarnwick-probe stall <ms> at <t>"
    // and one "tarnwick-probe   +<offset> <ms> <receiver class> <name>
    // <event type>" line each.
    bool turnsOk = false;
    turnLimit_ = qEnvironmentVariable("TARNWICK_STALL_PROBE_TURNS").toLongLong(&turnsOk);
    if (turnsOk) {
        deliveredEvents = new std::vector<DeliveredEvent>();
        turnClock = new QElapsedTimer();
        turnClock->start();
        QInternal::registerCallback(QInternal::EventNotifyCallback, recordDelivery);
    }
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kInterval);
    connect(&timer_, &QTimer::timeout, this, &StallProbe::tick);
    timer_.start();
}

bool StallProbe::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && exposedAt_ < 0 && static_cast<QWindow*>(watched)->isExposed()) {
        exposedAt_ = sinceLaunch();
        std::fprintf(stderr, "tarnwick-probe exposed %lld\n", static_cast<long long>(exposedAt_));
        watched->removeEventFilter(this);
    }
    return QObject::eventFilter(watched, event);
}

void StallProbe::tick()
{
    const qint64 now = sinceLaunch();
    // The first tick has no predecessor, so it measures no gap.
    if (lastTick_ >= 0) {
        const qint64 gap = now - lastTick_;
        if (deliveredEvents && gap - kInterval >= turnLimit_) {
            const qint64 end = turnClock->nsecsElapsed();
            // Gap 65 gives a stall of 60; if the tick is at 900 ms on the turn clock, the gap
            // began at 835, and a delivery at 840 prints as +5.0.
            const qint64 start = end - gap * 1000000;
            std::fprintf(stderr, "tarnwick-probe stall %lld at %lld\n", static_cast<long long>(gap - kInterval),
                         static_cast<long long>(now));
            for (size_t i = 0; i < deliveredEvents->size(); ++i) {
                const DeliveredEvent& e = (*deliveredEvents)[i];
                // A handler that delivers further events is charged only up to the first of them.
                const qint64 next = i + 1 < deliveredEvents->size() ? (*deliveredEvents)[i + 1].at : end;
                if (next - e.at >= 1000000)
                    std::fprintf(stderr, "tarnwick-probe   +%.1f %.1f %s %s %d\n", double(e.at - start) / 1e6,
                                 double(next - e.at) / 1e6, e.receiver, qPrintable(e.name), e.type);
            }
        }
        if (gap - kInterval > maxStall_) {
            maxStall_ = gap - kInterval;
            maxStallAt_ = now;
        }
        if (!answered_ && exposedAt_ >= 0 && gap <= kAnswerWithin) {
            answered_ = true;
            std::fprintf(stderr, "tarnwick-probe answering %lld\n", static_cast<long long>(now));
        }
    }
    lastTick_ = now;
    if (deliveredEvents)
        deliveredEvents->clear();
    // Runs after the maximum is updated, so a stall spanning the end of the window still counts.
    if (!summarised_ && now >= kWindow) {
        summarised_ = true;
        std::fprintf(stderr, "tarnwick-probe summary %lld max-stall %lld at %lld\n", static_cast<long long>(now),
                     static_cast<long long>(maxStall_), static_cast<long long>(maxStallAt_));
        std::fflush(stderr);
        timer_.stop();
    }
}

} // namespace tw
