#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWindow;

namespace tw {

// Start-up and responsiveness figures for the benchmarks. When the program
// is started with TARNWICK_STALL_PROBE=<launch time, ms since the epoch>, it
// prints to standard error, with times in ms since that launch:
//   "tarnwick-probe exposed <t>"      the main window's first expose handled
//   "tarnwick-probe answering <t>"    the first turn after it that came
//                                     within 50 ms of the one before
//   "tarnwick-probe summary <t> max-stall <ms> at <t>"
//                                     after 10 s: the longest time the event
//                                     loop did not run a 5 ms timer, late by
//                                     more than its interval
// Without the variable nothing is installed.
class StallProbe : public QObject {
public:
    static void installFromEnvironment(QWindow* mainWindow);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    StallProbe(qint64 launchOffsetMs, QWindow* window);
    qint64 sinceLaunch() const { return launchOffsetMs_ + clock_.elapsed(); }
    void tick();

    qint64 launchOffsetMs_;
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 lastTick_ = -1;
    qint64 exposedAt_ = -1;
    bool answered_ = false;
    qint64 maxStall_ = 0;
    qint64 maxStallAt_ = 0;
    bool summarised_ = false;
    qint64 turnLimit_ = 0;
};

} // namespace tw
