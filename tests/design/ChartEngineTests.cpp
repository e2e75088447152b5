// The chart engine's geometry: value and time ticks, time-axis labels, runs
// broken at holes, and curves that stay inside their domain.
#include "design/views/ChartEngine.h"

#include <QPainterPath>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tw;

namespace {

// Shanghai is eight hours ahead of UTC with no clock changes in 2026, so the local days in these
// tests are all 86400 seconds long.
const QTimeZone kZone(QByteArrayLiteral("Asia/Shanghai"));

Date at(int year, int month, int day, int hour, int minute, int second = 0)
{
    return Date::fromDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second), kZone));
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected)
{
    // Guards the indexing below. A failed ASSERT leaves only this helper; the calling test goes
    // on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-9) << "at " << i;
}

// Points along every cubic of a path, sampled finely.
std::vector<QPointF> sampled(const QPainterPath& path)
{
    std::vector<QPointF> out;
    // Both ends are included, giving 2001 points, so the first and last datum are sampled as well.
    for (int i = 0; i <= 2000; ++i)
        out.push_back(path.pointAtPercent(i / 2000.0));
    return out;
}

} // namespace

TEST(ChartValueTicks, NiceTicksCoverTheSpanInRoundSteps)
{
    struct Case {
        double lower, upper;
        int desired;
        std::vector<double> ticks;
    };
    // The desired count is a hint and the step a round number: 87 / 4 = 21.75 becomes 25, and the
    // ticks run on to 100 to cover 87. 1234 / 5 = 246.8 becomes 250, which takes six ticks. With a
    // negative start the ticks stay multiples of the step, so -3 to 5 in steps of 2 runs from -4
    // to 6. An empty span gives its one value, and reversed bounds give ascending ticks.
    const std::vector<Case> cases{
        {0, 1, 4, {0, 0.25, 0.5, 0.75, 1}},
        {0, 87, 4, {0, 25, 50, 75, 100}},
        {3, 7, 4, {3, 4, 5, 6, 7}},
        {0, 1234, 5, {0, 250, 500, 750, 1000, 1250}},
        {-3, 5, 4, {-4, -2, 0, 2, 4, 6}},
        {0, 1.5e6, 4, {0, 500000, 1000000, 1500000}},
        {7, 7, 4, {7}},
        {5, 0, 5, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lower << "…" << c.upper);
        expectNear(niceValueTicks(c.lower, c.upper, c.desired), c.ticks);
    }
    // A NaN bound yields just 0 and 1, not the quarters that a real span of 0 to 1 gives for the
    // same count.
    expectNear(niceValueTicks(std::numeric_limits<double>::quiet_NaN(), 1, 4), {0, 1});
}

TEST(ChartValueTicks, EvenTicksSplitTheDomainIntoQuarters)
{
    // The count includes both ends, so five ticks make four gaps: 55 / 4 = 13.75. Unlike the nice
    // ticks, these are not rounded.
    expectNear(evenValueTicks({0, 55}, 5), {0, 13.75, 27.5, 41.25, 55});
    expectNear(evenValueTicks({0, 100}, 5), {0, 25, 50, 75, 100});
    // A single tick has no gap to divide the span by, so the lower bound stands alone.
    expectNear(evenValueTicks({0, 1}, 1), {0});
    EXPECT_TRUE(evenValueTicks({0, 1}, 0).empty());
}

TEST(ChartTimeAxis, StyleFollowsTheSpanOfTheDates)
{
    struct Case {
        const char* name;
        std::vector<Date> dates;
        ChartTimeAxisStyle style;
    };
    // Both the length of the span and the calendar fields it crosses count. 4:59 is 299 seconds
    // and still shows seconds, while 300 seconds drops them. Two hours over midnight need the date
    // although the span is short, and two minutes over new year need the year as well. At 48 hours
    // the clock is dropped. The last case has its earliest date in the middle, so taking the first
    // and last entries as the span would be wrong.
    const std::vector<Case> cases{
        {"none", {}, ChartTimeAxisStyle::hourMinuteSecond},
        {"one", {at(2026, 5, 1, 10, 0)}, ChartTimeAxisStyle::hourMinuteSecond},
        {"one instant twice", {at(2026, 5, 1, 10, 0), at(2026, 5, 1, 10, 0)}, ChartTimeAxisStyle::hourMinuteSecond},
        {"4:59", {at(2026, 5, 1, 10, 0), at(2026, 5, 1, 10, 4, 59)}, ChartTimeAxisStyle::hourMinuteSecond},
        {"exactly 5 min", {at(2026, 5, 1, 10, 0), at(2026, 5, 1, 10, 5)}, ChartTimeAxisStyle::hourMinute},
        {"over midnight", {at(2026, 5, 1, 23, 0), at(2026, 5, 2, 1, 0)}, ChartTimeAxisStyle::monthDayHourMinute},
        {"exactly two days", {at(2026, 5, 1, 8, 0), at(2026, 5, 3, 8, 0)}, ChartTimeAxisStyle::monthDay},
        {"new year", {at(2026, 12, 31, 23, 59), at(2027, 1, 1, 0, 1)}, ChartTimeAxisStyle::yearMonthDayHourMinute},
        {"any order",
         {at(2026, 5, 1, 10, 3), at(2026, 5, 1, 10, 0), at(2026, 5, 1, 10, 1)},
         ChartTimeAxisStyle::hourMinuteSecond},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chartTimeAxisStyle(c.dates, kZone), c.style) << c.name;
    // Midnight is read in the zone: 23:00 to 01:00 in Shanghai is one UTC day.
    EXPECT_EQ(chartTimeAxisStyle({at(2026, 5, 1, 23, 0), at(2026, 5, 2, 1, 0)}, QTimeZone::utc()),
              ChartTimeAxisStyle::hourMinute);
}

TEST(ChartTimeAxis, LabelsCarryTheStyleFieldsInTheLocaleOrder)
{
    // Month, day, minute and second are single digits, which shows the zero padding; month and day
    // differ, which shows their order; and hour 14 tells a 24-hour clock from a 12-hour one.
    const Date date = at(2026, 3, 7, 14, 5, 9);
    struct Case {
        const char* locale;
        ChartTimeAxisStyle style;
        const char* label;
    };
    const std::vector<Case> cases{
        {"zh_CN", ChartTimeAxisStyle::hourMinuteSecond, "14:05:09"},
        {"zh_CN", ChartTimeAxisStyle::hourMinute, "14:05"},
        {"zh_CN", ChartTimeAxisStyle::monthDayHourMinute, "03/07 14:05"},
        {"zh_CN", ChartTimeAxisStyle::monthDay, "03/07"},
        {"zh_CN", ChartTimeAxisStyle::yearMonthDayHourMinute, "2026/03/07 14:05"},
        {"en_US", ChartTimeAxisStyle::hourMinuteSecond, "2:05:09 PM"},
        {"en_US", ChartTimeAxisStyle::hourMinute, "2:05 PM"},
        {"en_US", ChartTimeAxisStyle::monthDay, "03/07"},
        {"en_US", ChartTimeAxisStyle::yearMonthDayHourMinute, "03/07/2026 2:05 PM"},
        {"de_DE", ChartTimeAxisStyle::monthDayHourMinute, "07.03 14:05"},
        {"de_DE", ChartTimeAxisStyle::yearMonthDayHourMinute, "07.03.2026 14:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.locale << " " << int(c.style));
        // Compared as std::string so that gtest prints readable text; the pattern in the message
        // tells a wrong field order from a wrong value.
        EXPECT_EQ(chartTimeAxisLabel(date, kZone, QLocale(QString::fromLatin1(c.locale)), c.style).toStdString(),
                  c.label)
            << chartTimeAxisPattern(QLocale(QString::fromLatin1(c.locale)), c.style).toStdString();
    }
    // The zone moves the clock, not the style.
    EXPECT_EQ(chartTimeAxisLabel(date, QTimeZone::utc(), QLocale(QStringLiteral("zh_CN")),
                                 ChartTimeAxisStyle::hourMinute),
              QStringLiteral("06:05"));
}

TEST(ChartTimeAxis, TicksFallOnWholeLocalSteps)
{
    struct Case {
        const char* name;
        double start, end;
        int desired;
        bool roundEnds;
        double step;
        std::size_t count;
    };
    const double t0 = at(2026, 5, 1, 10, 0, 0).referenceSeconds();
    // The seven-second offset puts the ends between steps. From 10:00:07 to 10:15:07 in steps of
    // 300 seconds the ticks are 10:05, 10:10 and 10:15; with rounded ends the range grows to 10:00
    // to 10:20 and holds five. The hour starts and ends on a step, so both ends count: 3600 / 900
    // + 1 = 5. The week starts at 10:00 and its ticks are every second local midnight, four in
    // all. From 10:00:01 to 10:00:41 the ticks are at 10, 20, 30 and 40 seconds.
    const std::vector<Case> cases{
        {"15 minutes, 5 marks", t0 + 7, t0 + 907, 5, false, 300, 3},
        {"15 minutes rounded", t0 + 7, t0 + 907, 5, true, 300, 5},
        {"an hour, 4 marks", t0, t0 + 3600, 4, false, 900, 5},
        {"a week", t0, t0 + 7 * 86400, 4, false, 172800, 4},
        {"40 seconds", t0 + 1, t0 + 41, 4, false, 10, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimeTicks ticks = chartTimeTicks(c.start, c.end, c.desired, c.roundEnds, kZone);
        EXPECT_EQ(ticks.step, c.step);
        EXPECT_EQ(ticks.ticks.size(), c.count);
        for (double t : ticks.ticks) {
            // Compared with the returned range and not the requested one, since rounded ends may
            // lie outside the request. The small slack allows for floating-point seconds.
            EXPECT_GE(t, ticks.start - 1e-6);
            EXPECT_LE(t, ticks.end + 1e-6);
            // Converted to local time first, because the steps are counted from local midnight and
            // not from the reference epoch.
            const QDateTime local = Date::fromReferenceSeconds(t).toDateTime().toTimeZone(kZone);
            const qint64 secondOfDay = local.time().msecsSinceStartOfDay() / 1000;
            // A step shorter than a day must divide the local time of day: 10:05 is second 36300,
            // and 36300 % 300 = 0. For steps of whole days the remainder would say nothing useful,
            // so the tick must be midnight itself.
            if (c.step < 86400)
                EXPECT_EQ(secondOfDay % qint64(c.step), 0) << local.toString().toStdString();
            else
                EXPECT_EQ(secondOfDay, 0) << "days start at local midnight";
        }
        // Rounding may only widen the range. Without it the ends must come back unchanged, hence
        // the exact comparison.
        if (c.roundEnds) {
            EXPECT_LE(ticks.start, c.start);
            EXPECT_GE(ticks.end, c.end);
        } else {
            EXPECT_EQ(ticks.start, c.start);
            EXPECT_EQ(ticks.end, c.end);
        }
    }
}

TEST(ChartSeries, RunsBreakAtSegmentChangesAndHoles)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The third number of a datum is its segment. The NaN value at x 2 splits segment 0 and
    // belongs to no run itself, so the seven data leave runs of 2, 1, 2 and 1.
    const std::vector<ChartDatum> data{{0, 1, 0}, {1, 2, 0}, {2, nan, 0}, {3, 3, 0}, {4, 4, 1}, {5, 5, 1}, {6, 6, 2}};
    const auto runs = chartRuns(data);
    // An ASSERT, since the checks below index the runs.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].size(), 2u); // before the hole
    EXPECT_EQ(runs[1].size(), 1u); // a lone datum between a hole and a new segment
    EXPECT_EQ(runs[2].size(), 2u);
    EXPECT_EQ(runs[3], (std::vector<ChartDatum>{{6, 6, 2}}));
    EXPECT_TRUE(chartRuns({}).empty());

    const std::vector<std::vector<QPointF>> mapped{{{0, 0}, {1, 1}}, {{5, 5}}, {{8, 2}, {9, 3}}};
    // A bridge joins the last point of one run to the first of the next, so three runs give two
    // bridges. The lone point at (5, 5) ends the first bridge and starts the second.
    const auto bridges = chartBridges(mapped);
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(bridges[0], QLineF(QPointF(1, 1), QPointF(5, 5)));
    EXPECT_EQ(bridges[1], QLineF(QPointF(5, 5), QPointF(8, 2)));
}

TEST(ChartSeries, FrameHoldsValuesOutsideTheDomainAtItsEdge)
{
    // The plot spans x 10 to 110 and y 20 to 70. Screen y grows downwards, so value 0 maps to the
    // bottom at 70 and value 100 to the top at 20. In between the mapping is linear: x 5 of 10
    // lands at 10 + 0.5 * 100 = 60.
    const ChartFrame frame{QRectF(10, 20, 100, 50), {0, 10}, {0, 100}};
    EXPECT_DOUBLE_EQ(frame.mapX(0), 10);
    EXPECT_DOUBLE_EQ(frame.mapX(5), 60);
    EXPECT_DOUBLE_EQ(frame.mapX(20), 110);
    EXPECT_DOUBLE_EQ(frame.mapY(0), 70);
    EXPECT_DOUBLE_EQ(frame.mapY(100), 20);
    EXPECT_DOUBLE_EQ(frame.mapY(130), 20); // memory above 100 % stays on the chart
    EXPECT_DOUBLE_EQ(frame.mapY(-5), 70);
    // Domains without width leave nothing to scale by, so values land in the middle of the plot:
    // 100 / 2 = 50 and 50 / 2 = 25.
    const ChartFrame flat{QRectF(0, 0, 100, 50), {3, 3}, {1, 1}};
    EXPECT_DOUBLE_EQ(flat.mapX(3), 50);
    EXPECT_DOUBLE_EQ(flat.mapY(1), 25);
}

TEST(ChartCurves, MonotoneCubicNeverOvershootsItsData)
{
    // Screen coordinates: y 0 is 100 %, y 100 is 0 %.
    const std::vector<std::vector<QPointF>> shapes{
        {{0, 100}, {10, 100}, {20, 0}, {30, 0}, {40, 100}},
        {{0, 100}, {1, 0}, {50, 0}, {51, 100}},
        {{0, 50}, {10, 40}, {20, 60}, {30, 0}, {31, 100}, {60, 30}},
    };
    for (const auto& points : shapes) {
        // The shapes put steep steps next to plateaus and very narrow gaps next to wide ones,
        // where a smooth curve is most likely to leave the range of its data.
        const QPainterPath path = chartCurve(points, ChartInterpolation::monotone);
        for (const QPointF& p : sampled(path)) {
            EXPECT_GE(p.y(), -1e-9);
            EXPECT_LE(p.y(), 100 + 1e-9);
        }
        // It passes through every datum.
        int through = 0;
        // The path's elements include the control points of its cubics. One of those may coincide
        // with a datum, so the count can exceed the number of points and is checked only from
        // below.
        for (const QPointF& d : points)
            for (int i = 0; i < path.elementCount(); ++i)
                through += QPointF(path.elementAt(i)) == d;
        EXPECT_GE(through, int(points.size()));
    }
    // Flat stretches stay flat: both tangents at a plateau are zero.
    const auto m = monotoneTangents({{0, 0}, {1, 5}, {2, 5}, {3, 9}});
    // The slopes between the points are 5, 0 and 4. Plain averages would give 2.5 and 2 at the two
    // middle points, and the curve would then bulge out of the plateau at 5.
    EXPECT_DOUBLE_EQ(m[1], 0);
    EXPECT_DOUBLE_EQ(m[2], 0);
}

TEST(ChartCurves, CatmullRomIsHeldInsideItsBand)
{
    // A one-unit step beside a 49-unit plateau: the neighbours' uneven spacing is what drives the
    // unbounded curve out of range.
    const std::vector<QPointF> points{{0, 100}, {1, 0}, {50, 0}, {51, 100}};
    // Both start at the limits of the data, so they move only if the curve leaves that range.
    double lowest = 0, highest = 100;
    for (const QPointF& p : sampled(chartCurve(points, ChartInterpolation::catmullRom))) {
        lowest = std::min(lowest, p.y());
        highest = std::max(highest, p.y());
    }
    EXPECT_LT(lowest, -1) << "free Catmull-Rom overshoots on a step; the band test below would prove nothing";
    // The same points and interpolation as above with only the band added, so the band alone
    // accounts for the difference.
    for (const QPointF& p : sampled(chartCurve(points, ChartInterpolation::catmullRom, std::pair{0.0, 100.0}))) {
        EXPECT_GE(p.y(), -1e-9);
        EXPECT_LE(p.y(), 100 + 1e-9);
    }
}

TEST(ChartCurves, AreaClosesOnTheBaselineAndNeedsTwoPoints)
{
    const std::vector<QPointF> points{{0, 10}, {10, 20}, {20, 5}};
    // The last argument is the y of the baseline. Here it lies below all the points on screen, so
    // it becomes the bottom edge of the bounds.
    const QPainterPath area = chartArea(points, ChartInterpolation::monotone, 100);
    const QRectF bounds = area.boundingRect();
    EXPECT_DOUBLE_EQ(bounds.bottom(), 100);
    EXPECT_DOUBLE_EQ(bounds.left(), 0);
    EXPECT_DOUBLE_EQ(bounds.right(), 20);
    // At x 10 the curve passes through y 20, so y 60 lies between it and the baseline, while y 2
    // lies above the curve on screen and outside the area.
    EXPECT_TRUE(area.contains(QPointF(10, 60)));
    EXPECT_FALSE(area.contains(QPointF(10, 2)));
    EXPECT_TRUE(chartArea({{0, 10}}, ChartInterpolation::monotone, 100).isEmpty());
    // A single point leaves only the path's opening move, with no segment to draw; the area for
    // the same input is empty altogether.
    EXPECT_EQ(chartCurve({{0, 10}}, ChartInterpolation::linear).elementCount(), 1);
}

TEST(ChartCurves, AreaPolygonFollowsTheFlattenedLineDownToTheBaseline)
{
    const std::vector<QPointF> line{{0, 10}, {5, 14}, {10, 20}, {20, 5}};
    const QPolygonF area = chartAreaPolygon(line, 100);
    // Four line points and two baseline corners. An ASSERT, because the checks below index up to
    // 5.
    ASSERT_EQ(area.size(), 6);
    for (std::size_t i = 0; i < line.size(); ++i)
        EXPECT_EQ(area[qsizetype(i)], line[i]);
    // The corner under the last point comes before the one under the first, so the outline goes
    // round once without crossing itself.
    EXPECT_EQ(area[4], QPointF(20, 100));
    EXPECT_EQ(area[5], QPointF(0, 100));
    EXPECT_TRUE(area.containsPoint(QPointF(10, 60), Qt::OddEvenFill));
    EXPECT_FALSE(area.containsPoint(QPointF(10, 2), Qt::OddEvenFill));
    // One point or none encloses no area, so the result is empty and not a degenerate polygon with
    // corners.
    EXPECT_TRUE(chartAreaPolygon({{0, 10}}, 100).isEmpty());
    EXPECT_TRUE(chartAreaPolygon({}, 100).isEmpty());
}

TEST(ChartCurves, FlattenedCurveKeepsTheDataAndFollowsTheCurve)
{
    // Gaps from 1 to 159 units and steep jumps make both sharp bends and long shallow stretches
    // for the flattening.
    const std::vector<QPointF> points{{0, 100}, {3, 0}, {6, 90}, {40, 10}, {41, 60}, {200, 55}};
    for (const ChartInterpolation interpolation :
         {ChartInterpolation::linear, ChartInterpolation::monotone, ChartInterpolation::catmullRom}) {
        const std::optional<std::pair<double, double>> band = std::pair{0.0, 100.0};
        // The last argument is the tolerance, the furthest the polyline may stray from the curve
        // in the units of the points.
        const std::vector<QPointF> line = chartPolyline(points, interpolation, band, 0.1);
        // Every datum is a vertex, in order, the ends included.
        std::size_t next = 0;
        // The index moves on only when the next expected datum turns up, so vertices added by the
        // flattening are skipped and a missing or misplaced datum stops the count short.
        for (const QPointF& p : line)
            if (next < points.size() && p == points[next])
                ++next;
        EXPECT_EQ(next, points.size()) << int(interpolation);
        EXPECT_EQ(line.front(), points.front());
        EXPECT_EQ(line.back(), points.back());
        // Every point of the painted curve lies within the tolerance (plus a
        // hair for the sampling) of the polyline.
        const QPainterPath curve = chartCurve(points, interpolation, band);
        // Checked from the curve to the polyline: data-only vertices would pass the test above but
        // miss the bends between them.
        for (const QPointF& c : sampled(curve)) {
            double nearest = 1e9;
            for (std::size_t i = 0; i + 1 < line.size(); ++i) {
                const QPointF a = line[i], d = line[i + 1] - a;
                const double len2 = QPointF::dotProduct(d, d);
                // Projects the sample onto the segment and clamps to its ends, giving the distance
                // to the segment and not to the endless line through it. Two coincident vertices
                // have length zero, so t is set to 0 to avoid dividing by it.
                const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(c - a, d) / len2, 0.0, 1.0) : 0;
                nearest = std::min(nearest, QLineF(c, a + t * d).length());
            }
            // The tolerance of 0.1 plus 0.01 for the sampling. An ASSERT, so one bad curve does
            // not report up to 2001 samples.
            ASSERT_LE(nearest, 0.11) << int(interpolation) << " at " << c.x() << "," << c.y();
        }
    }
    // A straight series is not cut up; a lone datum stays one point.
    EXPECT_EQ(chartPolyline({{0, 0}, {10, 0}, {20, 0}}, ChartInterpolation::monotone).size(), 3u);
    // Nothing to join, but the datum is kept so that the caller still has a point to draw.
    EXPECT_EQ(chartPolyline({{5, 5}}, ChartInterpolation::monotone).size(), 1u);
    EXPECT_TRUE(chartPolyline({}, ChartInterpolation::monotone).empty());
}

TEST(ChartCurves, ColumnExtremesKeepSpikesAndOrder)
{
    struct Case {
        const char* name;
        std::vector<QPointF> points;
        double column;
        std::vector<QPointF> expected;
    };
    // Each column keeps its first, lowest, highest and last point in their original order, with a
    // point that fills two roles kept once. In the spike case x 0 to 0.5 share column 0: the first
    // at 5, the peak of 90, the low of 4 and the last at 5 remain, and 1.2 starts the next column.
    // With columns of 0.5, the points from 0.6 to 0.9 share one; the last is also the highest, so
    // only (0.8, 1) goes.
    const std::vector<Case> cases{
        {"one point a column stays as it is",
         {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 9}},
         1,
         {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 9}}},
        {"a spike inside a crowded column survives",
         {{0, 5}, {0.1, 5}, {0.2, 90}, {0.3, 5}, {0.4, 4}, {0.5, 5}, {1.2, 6}},
         1,
         {{0, 5}, {0.2, 90}, {0.4, 4}, {0.5, 5}, {1.2, 6}}},
        {"half-pixel columns at a device ratio of 2",
         {{0, 1}, {0.1, 3}, {0.2, 2}, {0.6, 1}, {0.7, 0}, {0.8, 1}, {0.9, 2}},
         0.5,
         {{0, 1}, {0.1, 3}, {0.2, 2}, {0.6, 1}, {0.7, 0}, {0.9, 2}}},
        {"four points or fewer are kept whole",
         {{0, 1}, {0.1, 3}, {0.2, 2}, {0.3, 0}},
         1,
         {{0, 1}, {0.1, 3}, {0.2, 2}, {0.3, 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chartColumnExtremes(c.points, c.column), c.expected) << c.name;

    // Many points a column: at most four a column remain, the ends included.
    std::vector<QPointF> dense;
    // Points 0.05 apart put 20 in each column of width 1. The 2000 points reach x 99.95 and so
    // fill 100 columns, which bounds the result at 4 * 100.
    for (int i = 0; i < 2000; ++i)
        dense.emplace_back(i * 0.05, 50 + 40 * std::sin(i * 1.3));
    const std::vector<QPointF> thinned = chartColumnExtremes(dense, 1);
    EXPECT_LE(thinned.size(), 4u * 100);
    EXPECT_EQ(thinned.front(), dense.front());
    EXPECT_EQ(thinned.back(), dense.back());
    // The overall low and high must survive the thinning. Only their y values are compared below,
    // so it does not matter which of several equal points was kept.
    const auto [lo, hi] = std::minmax_element(thinned.begin(), thinned.end(),
                                              [](QPointF a, QPointF b) { return a.y() < b.y(); });
    const auto [dlo, dhi] = std::minmax_element(dense.begin(), dense.end(),
                                                [](QPointF a, QPointF b) { return a.y() < b.y(); });
    EXPECT_EQ(lo->y(), dlo->y());
    EXPECT_EQ(hi->y(), dhi->y());
}
