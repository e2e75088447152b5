// The cluster page of a cluster of 8 nodes and 2,000 guests, against the
// fake Proxmox VE server on loopback, shown in a window: the time until it
// shows its table and dashboard after the first snapshot, the longest
// UI-thread stall (1 ms timer) while it is built and first painted, and
// the longest while it takes a store change (a refresh of
// the same cluster, whose guests' figures changed) and paints it. Target: no
// stall above 16 ms, for the first show and on the median of five refreshes
// (the worst is printed beside it). Exits with status 1 when the target is missed, 2 when
// the fake server cannot start.

#include "PVEBenchCluster.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEInstanceTable.h"
#include "../support/UIStallProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QTest>
#include <QVBoxLayout>

#include <sys/resource.h>
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace tw {
namespace {

constexpr double targetMilliseconds = 16;

// Text in the design's faces, as the program's window draws it before any
// page: the sidebar and toolbar in each weight, addresses monospaced.
class WarmUpWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QString text = localized("刷新") + QStringLiteral(" Tarnwick 192.168.1.10");
        int y = 20;
        for (QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
            painter.setFont(TWFont::style(TextStyle::body, weight));
            painter.drawText(10, y, text);
            y += 24;
        }
        painter.setFont(TWFont::style(TextStyle::body, QFont::Normal, FontDesign::monospaced));
        painter.drawText(10, y, text);
    }
};

// With TW_PVE_PAGES_TRACE=1 the first show lists what its longest stall
// was made of: the events delivered in it, by receiver class and type, with
// their count and the time until the next delivery.
struct TracedEvent {
    qint64 at;
    const char* receiver;
    int type;
    bool probeTick;
    QString detail;
    double cpu = 0;
    long faults = 0;
};
std::vector<TracedEvent>* tracedEvents = nullptr;
QElapsedTimer traceClock;
double traceCpuAtStart = 0;
long traceFaultsAtStart = 0;

// The UI thread's page faults so far: fresh memory touched the first time
// costs a fault per page, which on a virtual machine can outweigh the
// painting done in it.
long threadPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

bool traceDelivery(void** data)
{
    auto* receiver = static_cast<QObject*>(data[0]);
    auto* event = static_cast<QEvent*>(data[1]);
    if (!tracedEvents || !receiver || !event || QThread::currentThread() != qApp->thread())
        return false;
    const auto* timer = qobject_cast<QTimer*>(receiver);
    const bool tick = timer && event->type() == QEvent::Timer && timer->interval() == 1 &&
                      timer->timerType() == Qt::PreciseTimer;
    QString detail;
    if (event->type() == QEvent::Paint) {
        const QRect r = static_cast<QPaintEvent*>(event)->rect();
        detail = receiver->objectName() + QStringLiteral(" %1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    } else if (event->type() == QEvent::Resize && qobject_cast<QWidget*>(receiver) &&
               (static_cast<QWidget*>(receiver)->isWindow() || receiver->objectName().startsWith(QStringLiteral("cluster")))) {
        const QSize size = static_cast<QResizeEvent*>(event)->size();
        detail = QStringLiteral("resize ") + receiver->objectName() + QStringLiteral(" %1x%2").arg(size.width()).arg(size.height());
    }
    tracedEvents->push_back({traceClock.nsecsElapsed(), receiver->metaObject()->className(), int(event->type()), tick,
                             detail, tick ? UIStallProbe::threadCpuMs() : 0, tick ? threadPageFaults() : 0});
    return false;
}

void startTrace()
{
    if (qEnvironmentVariableIntValue("TW_PVE_PAGES_TRACE") != 1)
        return;
    tracedEvents = new std::vector<TracedEvent>();
    tracedEvents->reserve(1 << 20);
    traceClock.start();
    // The trace's clock against the system's monotonic clock, to line its
    // gaps up with a scheduler trace (perf record -k CLOCK_MONOTONIC).
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "trace: starts at monotonic %lld.%09ld s\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    traceCpuAtStart = UIStallProbe::threadCpuMs();
    traceFaultsAtStart = threadPageFaults();
    QInternal::registerCallback(QInternal::EventNotifyCallback, traceDelivery);
}

void reportTrace()
{
    if (!tracedEvents)
        return;
    QInternal::unregisterCallback(QInternal::EventNotifyCallback, traceDelivery);
    const std::vector<TracedEvent>& events = *tracedEvents;
    // The gaps between two ticks of the probe (the first starts with the
    // trace), longest first.
    struct Gap {
        qint64 ns;
        size_t from, to;
        double cpu;
        long faults;
    };
    std::vector<Gap> gaps;
    size_t lastTick = 0;
    qint64 lastAt = 0;
    double lastCpu = traceCpuAtStart;
    long lastFaults = traceFaultsAtStart;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i].probeTick)
            continue;
        gaps.push_back({events[i].at - lastAt, lastTick, i, events[i].cpu - lastCpu, events[i].faults - lastFaults});
        lastTick = i;
        lastAt = events[i].at;
        lastCpu = events[i].cpu;
        lastFaults = events[i].faults;
    }
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.ns > b.ns; });
    struct Sum {
        int count = 0;
        qint64 ns = 0;
    };
    const int shownGaps = std::max(1, qEnvironmentVariableIntValue("TW_PVE_PAGES_TRACE_GAPS"));
    for (size_t g = 0; g < std::min<size_t>(size_t(shownGaps), gaps.size()); ++g) {
        const Gap& gap = gaps[g];
        std::fprintf(stderr,
                     "trace: gap %.2f ms (UI thread running %.2f ms, %ld page faults) at %.2f ms (events %zu..%zu)\n",
                     double(gap.ns) / 1e6, gap.cpu, gap.faults, double(events[gap.from].at) / 1e6, gap.from, gap.to);
        std::map<std::pair<std::string, int>, Sum> sums;
        for (size_t i = gap.from; i < gap.to; ++i) {
            Sum& sum = sums[{events[i].receiver, events[i].type}];
            ++sum.count;
            sum.ns += events[i + 1].at - events[i].at;
        }
        std::vector<std::pair<std::pair<std::string, int>, Sum>> sorted(sums.begin(), sums.end());
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
        for (size_t k = 0; k < std::min<size_t>(12, sorted.size()); ++k)
            std::fprintf(stderr, "trace:   %6d x %-40s type %4d  %.2f ms\n", sorted[k].second.count,
                         sorted[k].first.first.c_str(), sorted[k].first.second, double(sorted[k].second.ns) / 1e6);
    }
    if (qEnvironmentVariableIntValue("TW_PVE_PAGES_TRACE_PAGE") == 1)
        for (size_t i = 0; i + 1 < events.size(); ++i)
            if (events[i].detail.startsWith(QStringLiteral("clusterPage")) ||
                events[i].detail.startsWith(QStringLiteral("resize")))
                std::fprintf(stderr, "trace: %.2f ms: %s %s\n", double(events[i].at) / 1e6, events[i].receiver,
                             qPrintable(events[i].detail));
    if (qEnvironmentVariableIntValue("TW_PVE_PAGES_TRACE_ALL") == 1 && !gaps.empty())
        for (size_t i = gaps[0].from; i < gaps[0].to; ++i)
            std::fprintf(stderr, "trace: +%.3f %.3f %s %d %s\n", double(events[i].at - events[gaps[0].from].at) / 1e6,
                         double(events[i + 1].at - events[i].at) / 1e6, events[i].receiver, events[i].type,
                         qPrintable(events[i].detail));
    delete tracedEvents;
    tracedEvents = nullptr;
}

// Runs the event loop until the condition holds (or the time is up). The
// loop sleeps while there is nothing to do, as the program's does: a loop
// that polled without waiting would add its own spinning to the UI thread's
// processor time and take a processor from the threads the page waits for.
bool pumpUntil(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the wait to look at the condition and the time at least this often.
    QTimer wake;
    wake.start(5);
    while (!condition()) {
        if (clock.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

int run()
{
    PVEBenchCluster cluster;
    if (!cluster.start())
        return 2;
    PVEClusterStore& store = *cluster.store;
    const ManagedServer& server = cluster.server;
    waitFor(store.refresh(server));

    // The program's window is on screen before any page is made, as in the
    // program: showing it first loads the window system's libraries (GL
    // included), makes the window's backing store, and loads the font
    // database with the design's font faces (the sidebar's and the toolbar's
    // text in each weight, the monospaced addresses) and the translation
    // table, which is start-up work, not the page's. The page is then put
    // into that window, as the shell puts it into its detail area.
    WarmUpWindow window;
    auto* windowLayout = new QVBoxLayout(&window);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    window.resize(1280, 1000);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    window.repaint();

    // The first show is measured from the page's construction: building,
    // laying out and painting it are UI-thread work like any other.
    UIStallProbe firstProbe(UIStallProbe::Breakdown::on);
    // The page's steps so far (its construction, then each step of its
    // reveal): the longest stall names the steps it held.
    PVEClusterDetailView* building = nullptr;
    firstProbe.setMarker([&building]() -> quint64 { return building ? 1 + building->revealLog().size() : 0; });
    startTrace();
    firstProbe.start();
    QElapsedTimer shownClock;
    shownClock.start();
    const double cpuAtStart = UIStallProbe::threadCpuMs();
    auto* shown = new PVEClusterDetailView(server, *cluster.directory, store, nullptr, {}, &window);
    building = shown;
    PVEClusterDetailView& page = *shown;
    windowLayout->addWidget(shown);
    page.show();
    if (!QTest::qWaitForWindowExposed(&page) ||
        !pumpUntil([&] { return page.allSectionsRevealed() && page.instanceTable()->model()->rowCount() == 2000; },
                   10000)) {
        std::fprintf(stderr, "the page did not show its 2,000 guests\n");
        return 1;
    }
    const double firstShown = static_cast<double>(shownClock.nsecsElapsed()) / 1e6;
    // The rows it took in are painted on the next frames.
    pumpUntil([] { return false; }, 100);
    const double firstStall = firstProbe.stop();
    reportTrace();
    // All the UI thread's processor time of the first show (the fake
    // server's answers to the page's series reads included).
    const double firstCpu = UIStallProbe::threadCpuMs() - cpuAtStart;
    const UIStallProbe::Stall& firstLargest = firstProbe.largestStall();
    const double firstOwnCpu = firstLargest.ownCpuMs;
    const double firstRunDelay = firstLargest.runDelayMs;
    const double firstBlocked = firstLargest.blockedMs();
    QStringList steps = QStringList{QStringLiteral("page built")} + page.revealLog();
    QStringList heldSteps;
    for (quint64 i = firstLargest.markBefore; i < firstLargest.markAfter && i < quint64(steps.size()); ++i)
        heldSteps.append(steps[int(i)]);
    const QString held = heldSteps.isEmpty() ? QStringLiteral("none (painting and events only)")
                                             : heldSteps.join(QStringLiteral(", "));

    struct Stall {
        double wall, ownCpu, runDelay;
    };
    std::vector<Stall> stalls;
    for (int round = 0; round < 5; ++round) {
        // Let the page's own appear-refresh and the series reads settle first.
        pumpUntil([] { return false; }, 300);
        UIStallProbe probe(UIStallProbe::Breakdown::on);
        probe.start();
        const quint64 before = store.refreshGeneration(server.id);
        QCoro::Task<> refresh = store.refresh(server);
        pumpUntil([&] { return store.refreshGeneration(server.id) > before && !store.isLoading(server.id); }, 15000);
        // The page redraws on the next turn; give it a few frames.
        pumpUntil([] { return false; }, 100);
        const double wall = probe.stop();
        stalls.push_back({wall, probe.largestStall().ownCpuMs, probe.largestStall().runDelayMs});
        waitFor(std::move(refresh));
    }
    std::vector<Stall> sorted = stalls;
    std::sort(sorted.begin(), sorted.end(), [](const Stall& a, const Stall& b) { return a.wall < b.wall; });
    const Stall& middle = sorted[sorted.size() / 2];
    const double median = middle.wall;
    const bool firstMet = firstStall <= targetMilliseconds;
    const bool refreshMet = median <= targetMilliseconds;
    const bool met = firstMet && refreshMet;
    std::printf("cluster page: 8 nodes, 2000 guests; first show with table and dashboard after %.0f ms "
                "(UI thread running %.1f ms in all), "
                "longest UI-thread stall while it is built and first painted %.2f ms (UI thread running %.2f ms "
                "of it, waiting for a processor %.2f ms, blocked %.2f ms; at %.0f ms, steps in it: %s), "
                "target %.0f ms: %s\n",
                firstShown, firstCpu, firstStall, firstOwnCpu, firstRunDelay, firstBlocked, firstLargest.atMs,
                qPrintable(held), targetMilliseconds, firstMet ? "met" : "MISSED");
    std::printf("cluster page: longest UI-thread stall while a refresh lands: median %.2f ms (UI thread running "
                "%.2f ms of it, waiting for a processor %.2f ms; worst %.2f ms) of 5, target %.0f ms: %s\n",
                median, middle.ownCpu, middle.runDelay, sorted.back().wall, targetMilliseconds,
                refreshMet ? "met" : "MISSED");
    return met ? 0 : 1;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    return tw::run();
}
