// The overview of a Linux server redrawing on new samples: a shown page (on
// the benchmark's window system) with fifteen minutes of history, settled
// after its opening motion, then one new sample every turn for 40 turns.
// Each turn takes the sample in and lets the event loop paint what it made
// dirty, as the window system would see it. Reports that UI-thread time and
// the largest stall of a 1 ms timer over the run; both against 16 ms (one
// frame), with "met" or "MISSED". The largest stall is judged on the median
// of five runs. A full repaint of the page (an exposed window) is printed
// beside them for information.

#include "../support/UIStallProbe.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "linux/views/LinuxPageTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double targetMilliseconds = 16;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    using namespace tw;
    test::installPrivateLanguageSettings();

    std::vector<double> redraws;
    std::vector<double> stalls;
    std::vector<double> fullRepaints;
    for (int run = 0; run < 5; ++run) {
        test::LinuxPageFixture f;
        // Fifteen minutes of history, one sample each 5 s.
        for (int i = 0; i < 180; ++i)
            f.collect(test::samplingOutput(100 + 20 * i, 900 + 30 * i, 110 + 20 * i, 930 + 30 * i, 4096 + 9000 * i,
                                           2048 + 700 * i));
        LinuxServerOverviewContext context{f.server, f.directory, *f.workspace, *f.coordinator};
        LinuxServerOverviewView view(context);
        view.resize(1400, 1600);
        view.show();
        // The page's opening motion is over before the samples come.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1500)
            QCoreApplication::processEvents();

        UIStallProbe probe;
        probe.start();
        for (int i = 180; i < 220; ++i) {
            f.sampling->outputs.push_back(test::samplingOutput(100 + 20 * i, 900 + 30 * i, 110 + 20 * i,
                                                               930 + 30 * i, 4096 + 9000 * i, 2048 + 700 * i));
            QElapsedTimer clock;
            clock.start();
            waitFor(f.monitoring->refresh(f.server, f.connection(), f.directory));
            view.updateNow();
            QCoreApplication::processEvents();
            redraws.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            clock.restart();
            view.repaint();
            fullRepaints.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            f.now = f.now.addingSeconds(5);
            QCoreApplication::processEvents();
        }
        stalls.push_back(probe.stop());
    }
    const double redrawMedian = median(redraws);
    const double redrawLargest = *std::max_element(redraws.begin(), redraws.end());
    const double stallMedian = median(stalls);
    std::printf("overview redraw per sample: median %.2f ms, largest %.2f ms (%zu samples)\n", redrawMedian,
                redrawLargest, redraws.size());
    std::printf("full repaint of the page: median %.2f ms, largest %.2f ms\n", median(fullRepaints),
                *std::max_element(fullRepaints.begin(), fullRepaints.end()));
    std::printf("largest UI stall per run (median of %zu runs): %.2f ms\n", stalls.size(), stallMedian);
    bool missed = false;
    for (const auto& [what, value] : {std::pair{"median redraw on a new sample", redrawMedian},
                                      std::pair{"largest UI stall (median of runs)", stallMedian}}) {
        const bool ok = value <= targetMilliseconds;
        missed = missed || !ok;
        std::printf("%-40s %8.2f ms  target %.0f ms  %s\n", what, value, targetMilliseconds, ok ? "met" : "MISSED");
    }
    return missed ? 1 : 0;
}
