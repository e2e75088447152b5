// The moving chart series against a fresh derivation of the same samples:
// windows that slide over histories with pauses, failures, a moving gap
// threshold, equal and backward dates, bursts and a fifteen-minute range,
// and lists that are no shift of the last one.
#include "linux/LinuxMetricSeries.h"
#include "linux/LinuxResourceHistoryRange.h"

#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace tw {
namespace {

const double kStart = 1765843200; // 2025-12-16T00:00:00Z

const std::vector<LinuxMetricSample::Metric>& metrics()
{
    static const std::vector<LinuxMetricSample::Metric> all{
        [](const LinuxMetricSample& s) { return s.cpu; },
        [](const LinuxMetricSample& s) { return s.memory; },
        [](const LinuxMetricSample& s) { return s.download; },
    };
    return all;
}

// A history: sample i is `step(i)` seconds after sample i - 1; every
// seventh is a failed collection (no values), every fifth lacks its memory
// share, and the values come in steps of 0.05 so that equal extremes are
// common, with a spike now and then.
QList<LinuxMetricSample> timeline(int count, const std::function<double(int)>& step)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(0, 20);
    QList<LinuxMetricSample> out(count);
    double at = kStart;
    for (int i = 0; i < count; ++i) {
        at += i == 0 ? 0 : step(i);
        LinuxMetricSample& s = out[i];
        s.id = makeUuid();
        s.date = Date::fromUnixSeconds(at);
        if (i % 7 == 3) {
            s.source = LinuxMetricSample::Source::collectionFailure;
        } else {
            s.cpu = level(random) * 0.05;
            if (i % 31 == 0)
                s.cpu = 1.0;
            if (i % 5 != 0)
                s.memory = 0.4 + level(random) * 0.01;
            s.download = i % 43 == 0 ? std::numeric_limits<double>::infinity() : level(random) * 125000.0;
        }
    }
    return out;
}

// Windows [from, to) of the timeline, each `width` wide, moving by `by`.
std::vector<std::pair<qsizetype, qsizetype>> sliding(qsizetype count, qsizetype width, qsizetype by)
{
    std::vector<std::pair<qsizetype, qsizetype>> out;
    for (qsizetype to = std::min(width, count); to <= count; to += by)
        out.emplace_back(std::max<qsizetype>(0, to - width), to);
    return out;
}

void expectSameAsFresh(const LinuxMetricSeries& series, const QList<LinuxMetricSample>& window)
{
    ASSERT_EQ(series.size(), window.size());
    EXPECT_EQ(series.gapThreshold(), LinuxMetricSample::gapThreshold(window));
    for (std::size_t m = 0; m < metrics().size(); ++m) {
        SCOPED_TRACE(testing::Message() << "metric " << m);
        for (int budget : {240, 24, 4}) {
            SCOPED_TRACE(testing::Message() << "budget " << budget);
            EXPECT_EQ(series.points(m, budget), LinuxMetricSample::points(window, budget, metrics()[m]));
        }
        EXPECT_EQ(series.peak(m), LinuxResourceHistory::peak(window, metrics()[m]));
        EXPECT_EQ(series.mean(m), LinuxResourceHistory::mean(window, metrics()[m]));
    }
    if (window.isEmpty()) {
        EXPECT_EQ(series.dateSpan(), std::nullopt);
    } else {
        const auto [earliest, latest] = std::minmax_element(
            window.begin(), window.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
        EXPECT_EQ(series.dateSpan(), std::pair(earliest->date, latest->date));
    }
}

TEST(LinuxMetricSeries, MovingWindowsGiveWhatAFreshDerivationGives)
{
    const auto fiveSeconds = [](int) { return 5.0; };
    struct Case {
        const char* name;
        QList<LinuxMetricSample> history;
        std::vector<std::pair<qsizetype, qsizetype>> windows;
    };
    const QList<LinuxMetricSample> paused = timeline(600, [](int i) {
        return i % 97 == 0 ? 600.0 : i % 41 == 0 ? 60.0 : 5.0;
    });
    // 5 s steps, then 30 s ones, with 100 s pauses: the threshold moves
    // from 45 to 90 s as a window crosses, and breaks come and go.
    const QList<LinuxMetricSample> movingThreshold =
        timeline(400, [](int i) { return i % 23 == 0 ? 100.0 : i < 200 ? 5.0 : 30.0; });
    std::vector<Case> cases = {
        {"every 5 s, the cap dropping the oldest", timeline(400, fiveSeconds), sliding(400, 300, 1)},
        {"long and middling pauses entering and leaving", paused, sliding(600, 250, 1)},
        {"a gap threshold that moves", movingThreshold, sliding(400, 150, 1)},
        // With an even number of intervals the lower median is the lower of
        // the middle two.
        {"a gap threshold that moves, one more sample", movingThreshold, sliding(400, 151, 1)},
        {"equal and backward dates",
         timeline(300, [](int i) { return i % 50 == 0 ? 300.0 : i % 13 == 0 ? -3.0 : i % 9 == 0 ? 0.0 : 5.0; }),
         sliding(300, 120, 1)},
        {"bursts, no change, emptied and filled again",
         paused,
         {{0, 10}, {0, 13}, {2, 13}, {7, 18}, {7, 18}, {17, 19}, {19, 19}, {19, 30}, {25, 300}, {29, 320},
          {260, 330}, {330, 600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxMetricSeries series(metrics());
        std::optional<std::pair<qsizetype, qsizetype>> last;
        for (const auto& [from, to] : c.windows) {
            SCOPED_TRACE(testing::Message() << "window " << from << " to " << to);
            const QList<LinuxMetricSample> window = c.history.mid(from, to - from);
            const qsizetype before = series.derivedCount();
            series.update(window);
            // A shift of the last window derives only what joined it.
            const bool shifted = last && from >= last->first && from < last->second && to >= last->second;
            EXPECT_EQ(series.derivedCount() - before, shifted ? to - last->second : to - from);
            expectSameAsFresh(series, window);
            if (testing::Test::HasFailure())
                return;
            last = {from, to};
        }
    }
}

TEST(LinuxMetricSeries, FifteenMinuteRangeOfAGrowingHistory)
{
    // Samples 3 to 6 s apart with a pause of ten minutes now and then; the
    // clock moves 5 s per turn and the range keeps what is at most 15
    // minutes old, so each turn drops and adds a varying number.
    const QList<LinuxMetricSample> history =
        timeline(900, [](int i) { return i % 211 == 0 ? 600.0 : 3.0 + i % 4; });
    LinuxMetricSeries series(metrics());
    qsizetype known = 0;
    for (double now = history.first().date.referenceSeconds(); now <= history.last().date.referenceSeconds() + 900;
         now += 5) {
        qsizetype arrived = known;
        while (arrived < history.size() && history[arrived].date.referenceSeconds() <= now)
            ++arrived;
        const QList<LinuxMetricSample> range = LinuxResourceHistory::rangeSamples(
            history.first(arrived), LinuxResourceHistoryRange::fifteenMinutes, Date::fromReferenceSeconds(now));
        const qsizetype before = series.derivedCount();
        series.update(range);
        SCOPED_TRACE(testing::Message() << "at " << now - kStart);
        EXPECT_LE(series.derivedCount() - before, std::max(arrived - known, range.size()));
        expectSameAsFresh(series, range);
        if (HasFailure())
            return;
        known = arrived;
    }
}

TEST(LinuxMetricSeries, ListsThatAreNoShiftAreDerivedAnew)
{
    const QList<LinuxMetricSample> history = timeline(200, [](int i) { return i % 37 == 0 ? 120.0 : 5.0; });
    QList<LinuxMetricSample> middleRemoved = history.mid(0, 150);
    middleRemoved.removeAt(70);
    // The history file keeps one sample per id: a sample stored again
    // moves to the end.
    QList<LinuxMetricSample> storedAgain = history.mid(0, 150);
    storedAgain.append(storedAgain.takeAt(40));
    QList<LinuxMetricSample> redated = history.mid(0, 150);
    redated[60].date = redated[60].date.addingSeconds(1);
    QList<LinuxMetricSample> lastRemoved = history.mid(0, 149);
    const struct {
        const char* name;
        QList<LinuxMetricSample> next;
    } cases[] = {
        {"another range", history.mid(160, 40)},
        {"a sample left out in the middle", middleRemoved},
        {"a sample stored again", storedAgain},
        {"a sample with another date under its id", redated},
        {"the last sample gone", lastRemoved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxMetricSeries series(metrics());
        series.update(history.mid(0, 150));
        series.update(c.next);
        EXPECT_EQ(series.derivedCount(), 150 + c.next.size());
        expectSameAsFresh(series, c.next);
    }
}

} // namespace
} // namespace tw
