// The metrics history file at its caps (128 connections, 20000 samples, a
// file of several megabytes): what the UI thread pays while the file is read,
// while samples arrive as from a sweep of 50 servers and while saves run
// back to back. A 1 ms timer on the UI thread measures the largest stall;
// each append is timed on its own. Target: no stall and no append above
// 16 ms (one frame). The flush at quit blocks by design and is reported.
// Exits with status 1 when a target is missed.

#include "foundation/Uuid.h"
#include "linux/LinuxMonitoringHistoryStore.h"
#include "../support/UIStallProbe.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr double targetMilliseconds = 16;

LinuxMetricSample sample(const QString& fingerprint, Date date)
{
    LinuxMetricSample s;
    s.id = makeUuid();
    s.date = date;
    s.cpu = 0.37;
    s.memory = 0.61;
    s.disk = 0.42;
    s.download = 123456.5;
    s.upload = 65432.25;
    s.connectionFingerprint = fingerprint;
    return s;
}

void spin(int milliseconds)
{
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    using namespace tw;
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/monitoring/linux-history-v1.json");
    const Date start = Date::now();

    // A full history written by one store, read by the next.
    std::vector<std::pair<QUuid, QString>> connections;
    for (int i = 0; i < 128; ++i) {
        const QUuid server = makeUuid();
        connections.emplace_back(server, LinuxMonitoringHistoryStore::fingerprint(
                                             QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250), 22,
                                             QStringLiteral("root"), QStringLiteral("ssh-ed25519 AAAAC3Nza%1").arg(i)));
    }
    {
        LinuxMonitoringHistoryStore writer(path);
        writer.flush();
        // Appended oldest first, so that each append keeps the file in order.
        const int perConnection = 20000 / 128 + 1;
        for (int step = 0; step < perConnection; ++step) {
            for (const auto& [server, fingerprint] : connections)
                writer.append(sample(fingerprint, start.addingSeconds(-15.0 * (perConnection - step))), server);
        }
        writer.flush();
        std::printf("history: %lld samples in %lld bytes\n", static_cast<long long>(writer.totalSampleCount()),
                    static_cast<long long>(QFile(path).size()));
    }

    UIStallProbe probe;
    probe.start();
    QElapsedTimer clock;
    clock.start();
    LinuxMonitoringHistoryStore store(path, {}, &Date::now,
                                      // Saves back to back: the worst a sweep can meet.
                                      [](std::chrono::milliseconds, std::function<void()> action) {
                                          auto handle = std::make_shared<int>(0);
                                          QTimer::singleShot(0, [action, weak = std::weak_ptr<int>(handle)] {
                                              if (!weak.expired())
                                                  action();
                                          });
                                          return std::shared_ptr<void>(handle);
                                      });
    const double construct = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    while (!store.isLoaded())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double loadedAfter = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const double loadStall = probe.stop();
    std::printf("read: constructor %.2f ms, loaded after %.1f ms, largest UI stall %.2f ms, %lld samples\n", construct,
                loadedAfter, loadStall, static_cast<long long>(store.totalSampleCount()));

    // A sweep of 50 servers: one sample every few milliseconds, saves running.
    std::vector<double> appends;
    probe.start();
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 50; ++i) {
            const auto& [server, fingerprint] = connections[static_cast<size_t>(i)];
            const LinuxMetricSample next = sample(fingerprint, Date::now());
            QElapsedTimer one;
            one.start();
            store.append(next, server);
            appends.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
            spin(3);
        }
    }
    const double sweepStall = probe.stop();
    const double largestAppend = *std::max_element(appends.begin(), appends.end());
    std::printf("sweep: %zu appends, median %.3f ms, largest %.3f ms, largest UI stall %.2f ms\n", appends.size(),
                median(appends), largestAppend, sweepStall);

    clock.restart();
    store.flush();
    std::printf("flush at quit (blocks by design): %.1f ms\n", static_cast<double>(clock.nsecsElapsed()) / 1e6);
    if (store.storageError())
        std::printf("storage error: %s\n", qPrintable(*store.storageError()));

    bool missed = false;
    for (const auto& [what, value] : {std::pair{"stall while reading", loadStall}, std::pair{"append", largestAppend},
                                      std::pair{"stall during the sweep", sweepStall}}) {
        if (value > targetMilliseconds) {
            std::printf("MISSED: %s %.2f ms > %.0f ms\n", what, value, targetMilliseconds);
            missed = true;
        }
    }
    return missed || store.storageError() ? 1 : 0;
}
