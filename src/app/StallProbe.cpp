#include "app/StallProbe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QWindow>

#include <cstdio>

namespace tw {

namespace {
constexpr int kInterval = 5;
constexpr qint64 kAnswerWithin = 50;
constexpr qint64 kWindow = 10000;
} // namespace

void StallProbe::installFromEnvironment(QWindow* mainWindow)
{
    bool ok = false;
    const qint64 launch = qEnvironmentVariable("TARNWICK_STALL_PROBE").toLongLong(&ok);
    if (!ok || !mainWindow)
        return;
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
    if (lastTick_ >= 0) {
        const qint64 gap = now - lastTick_;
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
    if (!summarised_ && now >= kWindow) {
        summarised_ = true;
        std::fprintf(stderr, "tarnwick-probe summary %lld max-stall %lld at %lld\n", static_cast<long long>(now),
                     static_cast<long long>(maxStall_), static_cast<long long>(maxStallAt_));
        std::fflush(stderr);
        timer_.stop();
    }
}

} // namespace tw
