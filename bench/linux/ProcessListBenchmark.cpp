// A host with 5,000 processes: what parsing its process list costs, and how
// long the UI thread stalls when a refresh reaches the processes table (a
// shown window, sorted by CPU, filtered, one row selected). Targets: parsing
// at most 20 ms, no stall above 16 ms (one frame), both judged on the median
// of the runs; the selection has to stay on its process.

#include "../support/UIStallProbe.h"

#include "linux/LinuxProcessService.h"
#include "linux/views/LinuxProcessTableModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <random>
#include <vector>

namespace tw {
namespace {

constexpr int processCount = 5000;
constexpr double parseTarget = 20;
constexpr double stallTarget = 16;
constexpr int runs = 7;

// One refresh of the host: the same processes with new figures, a few gone
// and a few new ones (as `ps` reports between two reads).
QString processListOutput(int generation, std::mt19937& random)
{
    std::uniform_real_distribution<double> cpu(0, 40);
    QString output;
    output.reserve(processCount * 120);
    const QChar unit(0x1F);
    const QChar record(0x1E);
    for (int i = 0; i < processCount; ++i) {
        const int pid = 100 + i + (i % 250 == 0 ? generation * 100000 : 0);
        const QStringList fields{QString::number(pid), QStringLiteral("1"),
                                 i % 3 ? QStringLiteral("www-data") : QStringLiteral("a-rather-long-service-account"),
                                 i % 7 ? QStringLiteral("worker-%1").arg(i) : QStringLiteral("tmux: server"),
                                 QString::number(cpu(random), 'f', 1), QStringLiteral("0.4"),
                                 QString::number(20000 + i), i % 5 ? QStringLiteral("S") : QStringLiteral("R"),
                                 QStringLiteral("Mon Dec 14 08:00:00 2026"), QString::number(3600 + i),
                                 QStringLiteral("0"), QStringLiteral("4"),
                                 QStringLiteral("/usr/bin/worker --id %1 --config /etc/worker.conf").arg(i)};
        output += fields.join(unit);
        output += record;
    }
    return output;
}

// The calling thread's CPU time in milliseconds (what the parse costs
// without the waits of a loaded machine).
double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int run()
{
    std::mt19937 random(17);
    std::vector<QString> outputs;
    for (int generation = 0; generation <= runs; ++generation)
        outputs.push_back(processListOutput(generation, random));

    // Parsing.
    std::vector<double> parseTimes;
    std::vector<double> parseCpuTimes;
    std::vector<QList<LinuxProcess>> lists;
    for (const QString& output : outputs) {
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = threadCpuMilliseconds();
        QList<LinuxProcess> list = LinuxProcessService::parseProcessList(output);
        parseCpuTimes.push_back(threadCpuMilliseconds() - cpuStart);
        parseTimes.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (list.size() != processCount) {
            std::fprintf(stderr, "parsed %lld of %d processes\n", static_cast<long long>(list.size()), processCount);
            return 1;
        }
        lists.push_back(std::move(list));
    }

    // The table: shown, sorted by CPU, the high-usage filter off and on.
    LinuxProcessTableModel model;
    QTableView table;
    table.setModel(&model);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.resize(1100, 700);
    table.show();
    model.setProcesses(lists[0]);
    model.flushPendingChanges();
    QCoreApplication::processEvents();
    // The page keeps its selection by PID: rows moved by a change carry it
    // along, and a row that comes back after a filter hid it is selected again.
    const std::int32_t selectedPid = lists[0][4321].pid;
    auto select = [&] {
        const int row = model.rowOfPid(selectedPid);
        if (row >= 0 && table.selectionModel()->currentIndex().row() != row)
            table.selectionModel()->setCurrentIndex(model.index(row, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    select();
    int restored = 0;
    QObject::connect(&model, &LinuxProcessTableModel::changesApplied, [&] {
        const int row = model.rowOfPid(selectedPid);
        if (row >= 0 && table.selectionModel()->currentIndex().row() != row)
            ++restored;
        select();
    });

    std::vector<double> stalls;
    std::vector<double> updates;
    bool selectionKept = true;
    for (int i = 1; i <= runs; ++i) {
        if (i == runs / 2 + 1)
            model.setFilter(LinuxProcessFilter::highUsage);
        UIStallProbe probe;
        probe.start();
        double update = 0;
        QTimer::singleShot(5, [&] {
            QElapsedTimer clock;
            clock.start();
            model.setProcesses(lists[std::size_t(i)]);
            model.flushPendingChanges();
            update = double(clock.nsecsElapsed()) / 1e6;
        });
        QElapsedTimer window;
        window.start();
        while (window.elapsed() < 150)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        stalls.push_back(probe.stop());
        updates.push_back(update);
        const int row = model.rowOfPid(selectedPid);
        const QModelIndex current = table.selectionModel()->currentIndex();
        if (row >= 0 && (!current.isValid() || current.row() != row))
            selectionKept = false;
    }

    const double parse = median(parseTimes);
    const double stall = median(stalls);
    const bool parseMet = parse <= parseTarget;
    const bool stallMet = stall <= stallTarget && selectionKept;
    std::printf("process list: parse %d processes %.2f ms median (min %.2f, max %.2f; thread CPU time %.2f ms median), "
                "target %.0f ms: %s\n",
                processCount, parse, *std::min_element(parseTimes.begin(), parseTimes.end()),
                *std::max_element(parseTimes.begin(), parseTimes.end()), median(parseCpuTimes), parseTarget,
                parseMet ? "met" : "MISSED");
    std::printf("process table refresh: %d rows, update %.2f ms median, longest UI-thread stall %.2f ms median "
                "(min %.2f, max %.2f) of %d refreshes, target %.0f ms, selection %s: %s\n",
                processCount, median(updates), stall, *std::min_element(stalls.begin(), stalls.end()),
                *std::max_element(stalls.begin(), stalls.end()), runs, stallTarget,
                selectionKept ? "kept" : "LOST", stallMet ? "met" : "MISSED");
    std::printf("  (selection re-applied by PID after %d of %d refreshes, when the filter showed its row again)\n",
                restored, runs);
    return parseMet && stallMet ? 0 : 1;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    return tw::run();
}
