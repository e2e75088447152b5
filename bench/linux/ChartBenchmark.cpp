// Painting the saved-history charts of a server with 20000 samples (5 s
// apart, a pause now and then): each frame derives the series anew from the
// whole history (range samples, thinning to the point budget) and paints the
// resource page's CPU chart and the network history card's chart into an
// image of their on-screen size. Target: at most 8 ms per frame on the
// median of 60 frames (the largest is printed beside it). Exits with status 1
// when the target is missed.

#include "design/views/TWChart.h"
#include "linux/LinuxResourceHistoryRange.h"
#include "linux/views/LinuxHistoryCharts.h"
#include "linux/views/LinuxResourcePresentation.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr double targetMilliseconds = 8;
constexpr int sampleCount = 20000;
constexpr int frames = 60;

QList<LinuxMetricSample> savedHistory(Date now)
{
    QList<LinuxMetricSample> out;
    out.reserve(sampleCount);
    double t = now.referenceSeconds() - sampleCount * 5.5;
    for (int i = 0; i < sampleCount; ++i) {
        t += (i % 997 == 0) ? 600 : 5; // the application was closed for a while
        LinuxMetricSample s;
        s.id = QUuid::createUuid();
        s.date = Date::fromReferenceSeconds(t);
        if (i % 211 != 0) { // now and then a failed collection
            s.cpu = 0.3 + 0.2 * std::sin(i * 0.01) + 0.05 * std::sin(i * 0.7);
            s.memory = 0.5 + 0.1 * std::sin(i * 0.002);
            s.download = 1e6 * (1.2 + std::sin(i * 0.03));
            s.upload = 2e5 * (1.1 + std::cos(i * 0.02));
        } else {
            s.source = LinuxMetricSample::Source::collectionFailure;
        }
        out.append(s);
    }
    return out;
}

struct Figures {
    double median = 0;
    double largest = 0;
};

Figures measure(const std::function<void()>& frame)
{
    std::vector<double> times;
    for (int i = 0; i < frames + 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        frame();
        if (i >= 5) // warm-up frames: fonts and glyph caches
            times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

bool report(const char* name, Figures f)
{
    const bool met = f.median <= targetMilliseconds;
    std::printf("%-44s median %6.2f ms  max %6.2f ms  target <= %.0f ms  %s\n", name, f.median, f.largest,
                targetMilliseconds, met ? "met" : "MISSED");
    return met;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    using namespace tw;
    const Date now = Date::now();
    const QList<LinuxMetricSample> history = savedHistory(now);
    std::printf("saved history: %lld samples over %.1f h\n", static_cast<long long>(history.size()),
                (history.last().date.referenceSeconds() - history.first().date.referenceSeconds()) / 3600);

    // The resource page's CPU chart over the saved history.
    TWChart cpuChart({}, {}, 240);
    cpuChart.resize(1040, 240);
    QImage cpuImage(cpuChart.size() * 2, QImage::Format_ARGB32_Premultiplied);
    cpuImage.setDevicePixelRatio(2);
    std::size_t drawn = 0;
    const Figures cpu = measure([&] {
        const QList<LinuxMetricSample> samples =
            LinuxResourceHistory::rangeSamples(history, LinuxResourceHistoryRange::session, now);
        const double upper = LinuxResourceHistory::cpuChartUpperPercent(samples);
        TWChartOptions o;
        o.interpolation = LinuxHistoryChart::interpolation;
        o.yDomain = ValueRange{0, upper};
        o.yTicks = evenValueTicks({0, upper}, 5);
        o.yLabel = [](double v) { return LinuxResourcePresentation::percentAxisLabel(v); };
        o.yAxisTrailing = true;
        o.yGrid.dashes = {2, 3};
        o.xTickCount = 5;
        o.roundXEnds = true;
        o.styleDates = LinuxHistoryChart::sampleDates(samples);
        cpuChart.setOptions(std::move(o));
        cpuChart.setSeries({LinuxHistoryChart::percentSeries(samples, LinuxResourcePresentation::sampleValue(
                                                                          LinuxServerModule::cpu),
                                                             QStringLiteral("CPU"), TW::color(TW::Metric::cpu), 2,
                                                             0.26)});
        drawn = cpuChart.series().front().data.size();
        cpuImage.fill(Qt::transparent);
        QPainter painter(&cpuImage);
        cpuChart.render(&painter);
    });

    // The network history card over the same history.
    LinuxNetworkHistoryCard card({});
    card.resize(520, 240);
    QImage cardImage(card.size() * 2, QImage::Format_ARGB32_Premultiplied);
    cardImage.setDevicePixelRatio(2);
    const Figures network = measure([&] {
        card.setSamples(history);
        cardImage.fill(Qt::transparent);
        QPainter painter(&cardImage);
        card.render(&painter);
    });

    std::printf("points drawn of the CPU series: %zu (budget %d)\n", drawn, LinuxMetricSample::chartPointBudget);
    bool ok = report("resource page CPU chart, saved history", cpu);
    ok = report("network history card, saved history", network) && ok;
    return ok ? 0 : 1;
}
