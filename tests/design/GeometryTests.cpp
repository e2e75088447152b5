/*
 * Checks the arithmetic behind the gauges, rings, meters, sparklines, histograms and the adaptive
 * grid as plain functions and shapes, without painting a widget. Most tests feed a table of inputs
 * through one function and compare the numbers it returns, with a tolerance where rounding may
 * differ. Missing, NaN, infinite, negative and oversized values appear throughout, since measured
 * data can contain them and the layouts must still return drawable results. Coordinates follow Qt,
 * with y growing downwards, so a bar's bottom is its larger y.
 */
#include "design/views/ChartGeometry.h"
#include "design/views/GaugeGeometry.h"
#include "design/views/TWAdaptiveGridLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tw;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Its centre is (50, 50) and the largest circle in it has radius 50, the figures the arc tests
// expect.
const QRectF kSquare(0, 0, 100, 100);

void expectPointNear(QPointF actual, QPointF expected, double tolerance = 1e-9)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
}

} // namespace

TEST(ArcGeometryTest, UnitClampTreatsEverythingOddAsZero)
{
    // Infinity counts as a bad reading and gives 0, whereas a finite value above one, such as 7,
    // is cut to 1.
    for (double x : {0.0, -0.5, kNaN, kInf, -kInf})
        EXPECT_EQ(unitClamp(x), 0) << x;
    EXPECT_EQ(unitClamp(0.25), 0.25);
    EXPECT_EQ(unitClamp(7), 1);
}

TEST(ArcGeometryTest, SolidArcSegmentsAndEnds)
{
    // Fractions up to and including 0.0001 give no points at all, so an idle gauge shows no speck
    // at its start.
    for (double f : {0.0001, 0.00005, kNaN, -1.0, kInf})
        EXPECT_TRUE((TWArcShape{f, {}}.points(kSquare).empty())) << f;
    // A full arc has 96 segments and thus 97 points, and half of it 48 segments and 49 points. By
    // that proportion 0.01 would need less than one segment, yet it still gets two. 1.7 is cut to
    // a full arc.
    EXPECT_EQ((TWArcShape{0.01, {}}.points(kSquare).size()), 3u);
    EXPECT_EQ((TWArcShape{0.5, {}}.points(kSquare).size()), 49u);
    const auto full = TWArcShape{1.7, {}}.points(kSquare);
    ASSERT_EQ(full.size(), 97u);
    // Starts at 135° (down-left) and ends exactly at 405° (down-right).
    expectPointNear(full.front(), pointOnCircle({50, 50}, 50, 135));
    expectPointNear(full.back(), pointOnCircle({50, 50}, 50, 405));
    EXPECT_GT(full.back().y(), 50);
    EXPECT_GT(full.back().x(), 50);
    // The radius is half the smaller side, around the centre.
    const auto wide = TWArcShape{1, {}}.points(QRectF(0, 0, 200, 100));
    // Point 48 of 97 is the middle of the sweep, 135 + 135 = 270 degrees, which is straight up. In
    // a 200 by 100 rectangle that is (100, 50 - 50).
    expectPointNear(wide[48], QPointF(100, 0), 1e-9);
}

TEST(ArcGeometryTest, TickArcCountsAndAngles)
{
    // Angles are spread over count - 1 intervals, so counts of 0 and 1 are raised to 2, which
    // still marks both ends of the arc.
    for (int count : {0, 1}) {
        const auto angles = TWTickArcShape{1, count, 4, false, {}}.tickAngles();
        ASSERT_EQ(angles.size(), 2u);
        EXPECT_DOUBLE_EQ(angles[0], 135);
        EXPECT_DOUBLE_EQ(angles[1], 405);
    }
    // With the flag set, just the lit ticks are returned: 0.01 of 48 is 0.48 and lights none,
    // while 0.5 lights 24. The last of those has index 23 and stands 23/47 of the way along the
    // 270 degrees. With the flag clear the value has no influence and all 48 come back.
    EXPECT_TRUE((TWTickArcShape{0.01, 48, 4, true, {}}.tickAngles().empty()));
    const auto half = TWTickArcShape{0.5, 48, 4, true, {}}.tickAngles();
    ASSERT_EQ(half.size(), 24u);
    EXPECT_DOUBLE_EQ(half.back(), 135 + 270.0 * 23 / 47);
    EXPECT_EQ((TWTickArcShape{0.5, 48, 4, false, {}}.tickAngles().size()), 48u);
    EXPECT_EQ((TWTickArcShape{kNaN, 48, 4, true, {}}.tickAngles().size()), 0u);
    // Each tick runs from the inner to the outer radius.
    const QPainterPath path = TWTickArcShape{1, 2, 10, false, {}}.path(kSquare);
    // Two ticks, each a move followed by a line, make four elements.
    ASSERT_EQ(path.elementCount(), 4);
    expectPointNear(QPointF(path.elementAt(0).x, path.elementAt(0).y), pointOnCircle({50, 50}, 40, 135));
    expectPointNear(QPointF(path.elementAt(1).x, path.elementAt(1).y), pointOnCircle({50, 50}, 50, 135));
}

TEST(ArcGeometryTest, GaugeTintTickMeasuresReadoutAndTip)
{
    EXPECT_EQ(gaugeTint(TW::Metric::cpu, 0.79), TW::color(TW::Metric::cpu));
    // Both thresholds belong to the higher level: 0.8 already warns and 0.92 is already critical.
    // A reading that is absent or NaN keeps the metric's own colour and raises no alarm.
    EXPECT_EQ(gaugeTint(TW::Metric::cpu, 0.8), TW::warning());
    EXPECT_EQ(gaugeTint(TW::Metric::cpu, 0.92), TW::critical());
    EXPECT_EQ(gaugeTint(TW::Metric::cpu, 1.3), TW::critical());
    EXPECT_EQ(gaugeTint(TW::Metric::cpu, kNaN), TW::color(TW::Metric::cpu));
    EXPECT_EQ(gaugeTint(TW::Metric::cpu, std::nullopt), TW::color(TW::Metric::cpu));

    const auto small = tickStyleMeasures(100, 10);
    EXPECT_DOUBLE_EQ(small.tickLength, 11.5);
    EXPECT_DOUBLE_EQ(small.backgroundWidth, 1.6);
    EXPECT_DOUBLE_EQ(small.activeWidth, 2);
    const auto large = tickStyleMeasures(300, 10);
    EXPECT_DOUBLE_EQ(large.tickLength, 25.5);
    EXPECT_DOUBLE_EQ(large.backgroundWidth, 2.5);
    EXPECT_DOUBLE_EQ(large.activeWidth, 3);

    // The figure is a rounded percentage held between 0 and 100: 0.4 becomes 0 and 99.5 becomes
    // 100.
    EXPECT_EQ(readoutFigure(0.004, std::nullopt), QStringLiteral("0"));
    EXPECT_EQ(readoutFigure(0.995, std::nullopt), QStringLiteral("100"));
    EXPECT_EQ(readoutFigure(-3, std::nullopt), QStringLiteral("0"));
    EXPECT_EQ(readoutFigure(1.4, std::nullopt), QStringLiteral("100"));
    // A supplied text replaces the percentage only when there is a value to show. Without one the
    // dash wins, even over "12".
    EXPECT_EQ(readoutFigure(std::nullopt, QStringLiteral("12")), QStringLiteral("\u2014"));
    EXPECT_EQ(readoutFigure(kNaN, std::nullopt), QStringLiteral("\u2014"));
    EXPECT_EQ(readoutFigure(0.3, QStringLiteral("0.30")), QStringLiteral("0.30"));
    EXPECT_FALSE(readoutPercent(kInf).has_value());

    // The limit is exclusive, so exactly 0.01 still hides the tip.
    EXPECT_FALSE(arcTipVisible(true, 0.01));
    EXPECT_TRUE(arcTipVisible(true, 0.0101));
    EXPECT_FALSE(arcTipVisible(false, 0.5));
}

TEST(RingGeometryTest, SegmentArcsCutGapsAndKeepPlaces)
{
    const DynamicColor c = TW::accent();
    struct Case {
        std::vector<double> fractions;
        double gap;
        std::vector<std::pair<double, double>> arcs;
    };
    // A gap of 3.6 degrees is 0.01 of the circle and is cut from the end of an arc, so 0 to 0.5
    // becomes 0 to 0.49. Starts are sums of the uncut fractions: 0.001 draws nothing, yet the next
    // arc begins at 0.501. The short 0.015 keeps its length, while 0.03 loses the gap. Negative
    // and NaN fractions take no room, and whatever runs past the full circle ends at 1.
    const Case cases[] = {
        {{0.5, 0.3, 0.4}, 3.6, {{0, 0.49}, {0.5, 0.79}, {0.8, 0.99}}},
        {{0.5, 0.001, 0.2}, 3.6, {{0, 0.49}, {0.501, 0.691}}},
        {{0.015}, 3.6, {{0, 0.015}}},
        {{0.03}, 3.6, {{0, 0.02}}},
        {{-0.2, kNaN, 0.4}, 0, {{0, 0.4}}},
        {{0.9, 0.5}, 0, {{0, 0.9}, {0.9, 1.0}}},
        {{}, 3, {}},
    };
    for (const Case& k : cases) {
        std::vector<TWRingSegment> segments;
        for (size_t i = 0; i < k.fractions.size(); ++i)
            segments.push_back({QString::number(i), k.fractions[i], c});
        const auto arcs = segmentArcs(segments, k.gap);
        // The sizes must agree before the loop indexes the expected arcs.
        ASSERT_EQ(arcs.size(), k.arcs.size());
        for (size_t i = 0; i < arcs.size(); ++i) {
            EXPECT_NEAR(arcs[i].start, k.arcs[i].first, 1e-12);
            EXPECT_NEAR(arcs[i].end, k.arcs[i].second, 1e-12);
        }
    }
}

TEST(RingGeometryTest, ConcentricRingsInsetAndFade)
{
    EXPECT_DOUBLE_EQ(concentricInset(1, 8, 4), 12);
    EXPECT_DOUBLE_EQ(concentricInset(2, 8, 4), 24);
    EXPECT_DOUBLE_EQ(concentricOpacity(0), 1);
    EXPECT_NEAR(concentricOpacity(1), 0.82, 1e-12);
    EXPECT_NEAR(concentricOpacity(2), 0.64, 1e-12);
    // At 0.18 less per ring, the seventh would be at -0.08. The test accepts any value that is not
    // above zero.
    EXPECT_LE(concentricOpacity(6), 0);
}

TEST(RingGeometryTest, TickRowCountsStepsAndLitTicks)
{
    const TWTickRowShape row{0.5, 2, 2.5, true};
    // Ticks of 2 with gaps of at least 2.5 fit (100 + 2.5) / 4.5 = 22.7 times, so 22. The spare
    // width is then shared out: 21 steps cover the 98 points between the first and the last left
    // edge.
    EXPECT_EQ(row.tickCount(100), 22);
    EXPECT_DOUBLE_EQ(row.step(100), 98.0 / 21);
    EXPECT_EQ(row.drawnCount(100), 11);
    // 0.01 of 22 ticks is less than one, but a value above zero lights at least one tick, so it
    // can be told from zero.
    EXPECT_EQ((TWTickRowShape{0.01, 2, 2.5, true}.drawnCount(100)), 1);
    EXPECT_EQ((TWTickRowShape{0, 2, 2.5, true}.drawnCount(100)), 0);
    EXPECT_EQ((TWTickRowShape{0.5, 2, 2.5, false}.drawnCount(100)), 22);
    // The last tick ends at the right edge.
    const auto rects = TWTickRowShape{1, 2, 2.5, false}.tickRects(QRectF(10, 0, 100, 14));
    ASSERT_EQ(rects.size(), 22u);
    EXPECT_DOUBLE_EQ(rects.front().left(), 10);
    EXPECT_NEAR(rects.back().right(), 110, 1e-9);
    // Narrower than one tick: one tick at the left edge.
    const auto narrow = TWTickRowShape{1, 4, 2, false}.tickRects(QRectF(0, 0, 1, 14));
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_DOUBLE_EQ(narrow.front().left(), 0);
    // No width and no gap: a pitch of 0.5.
    EXPECT_EQ((TWTickRowShape{1, 0, 0, false}.tickCount(100)), 200);
    // The count is capped at 10000, so an absurd width cannot ask for billions of rectangles. A
    // NaN width falls back to a single tick.
    EXPECT_EQ((TWTickRowShape{1, 0, 0, false}.tickCount(1e9)), 10000);
    EXPECT_EQ((TWTickRowShape{1, 2, 2, false}.tickCount(kNaN)), 1);
}

TEST(RingGeometryTest, CapsuleMeterFillAndPeakMarker)
{
    struct Case {
        std::optional<double> value;
        std::optional<double> peak;
        double fill;
        std::optional<double> marker;
    };
    // On a 200 by 8 capsule, a present value fills at least the height: 0.02 would be 4 and
    // becomes 8. NaN is drawn like zero, but no value at all fills nothing. The marker starts one
    // point before the peak, 100 - 1 = 99, and no later than 198. It is dropped when the fill
    // covers it, as a peak of 0.025 at 5 points is by a fill of 8.
    const Case cases[] = {
        {0.02, std::nullopt, 8, std::nullopt}, {0.02, 0.5, 8, 99},     {0.02, 0.025, 8, std::nullopt},
        {1.5, 1.0, 200, std::nullopt},         {0.0, std::nullopt, 8, std::nullopt},
        {std::nullopt, 0.5, 0, std::nullopt},  {0.5, 1.0, 100, 198},   {kNaN, 0.5, 8, 99},
        {0.1, 0.0, 20, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto layout = capsuleMeterLayout(c.value, c.peak, 200, 8);
        EXPECT_DOUBLE_EQ(layout.fillWidth, c.fill);
        EXPECT_EQ(layout.peakOffset, c.marker);
    }
}

TEST(SparklineGeometryTest, DomainFromSamples)
{
    struct Case {
        Samples values;
        ValueRange expected;
    };
    // The domain is widened by 12% of the span at both ends: 10 to 30 gives 20 * 0.12 = 2.4, so
    // 7.6 to 32.4. Samples that are never negative do not push the lower bound below zero, as 0.1
    // - 0.108 would. Equal samples get one unit either way so that the span is not zero, and
    // without a finite sample the domain is 0 to 1.
    const Case cases[] = {
        {{10.0, 20.0, 30.0}, {7.6, 32.4}},
        {{0.5, 1.0, 2.0}, {0.32, 2.18}},
        {{0.1, 1.0}, {0, 1.108}},
        {{-5.0, 5.0}, {-6.2, 6.2}},
        {{42.0, 42.0, 42.0}, {41, 43}},
        {{}, {0, 1}},
        {{std::nullopt, kNaN, kInf}, {0, 1}},
        {{std::nullopt, 3.0, kNaN, 5.0}, {2.76, 5.24}},
    };
    for (const Case& c : cases) {
        const auto d = sparklineDomain(c.values, std::nullopt);
        EXPECT_NEAR(d.lower, c.expected.lower, 1e-9);
        EXPECT_NEAR(d.upper, c.expected.upper, 1e-9);
    }
    // An explicit range is used as it stands, without widening.
    EXPECT_EQ(sparklineDomain({1.0, 2.0}, ValueRange{0, 100}), (ValueRange{0, 100}));
}

TEST(SparklineGeometryTest, PointsGapsAndPaths)
{
    const auto pts = sparklinePoints({0.0, 1.0}, {0, 1}, 100, 40, 2);
    ASSERT_EQ(pts.size(), 2u);
    // In a height of 40 the curve keeps to 4 through 36, with the lower bound of the domain at the
    // larger y.
    expectPointNear(*pts[0], {0, 36});
    expectPointNear(*pts[1], {100, 4});
    EXPECT_TRUE(sparklinePoints({}, {0, 1}, 100, 40, 2).empty());
    const auto single = sparklinePoints({5.0}, {0, 1}, 100, 40, 2);
    ASSERT_EQ(single.size(), 1u);
    // One sample has no neighbour to set a spacing, so it keeps its entry but gets no point.
    EXPECT_FALSE(single[0].has_value());
    // Outside an explicit domain: drawn at its margins.
    const auto clamped = sparklinePoints({-10.0, 10.0}, {0, 1}, 100, 40, 2);
    EXPECT_DOUBLE_EQ(clamped[0]->y(), 36);
    EXPECT_DOUBLE_EQ(clamped[1]->y(), 4);
    // A flat series sits in the middle.
    const auto flat = sparklinePoints({42.0, 42.0, 42.0}, sparklineDomain({42.0, 42.0, 42.0}, std::nullopt), 100, 40, 2);
    EXPECT_DOUBLE_EQ(flat[1]->y(), 20);

    // 1, gap, 2, 3: the isolated point draws nothing (its empty subpath is
    // dropped by the path), then one segment from the third to the fourth.
    const Samples values{1.0, std::nullopt, 2.0, 3.0};
    // Four samples over 90 points stand 30 apart, which puts the third at x = 60.
    const auto points = sparklinePoints(values, sparklineDomain(values, std::nullopt), 90, 40, 1);
    EXPECT_FALSE(points[1].has_value());
    const QPainterPath line = sparklineLinePath(points);
    ASSERT_EQ(line.elementCount(), 2);
    EXPECT_TRUE(line.elementAt(0).isMoveTo());
    EXPECT_DOUBLE_EQ(line.elementAt(0).x, 60);
    EXPECT_TRUE(line.elementAt(1).isLineTo());
    EXPECT_DOUBLE_EQ(line.elementAt(1).x, 90);
    const QPainterPath area = sparklineAreaPath(points, 40);
    // One closed shape under the last two points only.
    EXPECT_EQ(area.toSubpathPolygons().size(), 1);
    EXPECT_DOUBLE_EQ(area.boundingRect().left(), 60);
    EXPECT_DOUBLE_EQ(area.boundingRect().bottom(), 40);
    EXPECT_EQ(presentCount({std::nullopt, 5.0}), 1);
    // Only absent samples are left out of the count; NaN is a value that is there.
    EXPECT_EQ(presentCount({5.0, kNaN}), 2);
}

TEST(HistogramGeometryTest, PositionsPeakAndBars)
{
    const auto empty = mirrorHistogramLayout({}, {}, std::nullopt, HistogramScale::linear, 100, 40, 2, 6);
    // No data still gives one item at full opacity, so the layout is never empty.
    ASSERT_EQ(empty.items.size(), 1u);
    EXPECT_FALSE(empty.items[0].down.has_value());
    EXPECT_DOUBLE_EQ(empty.items[0].opacity, 1);

    Samples ten(10, 5.0);
    // Ten samples in 40 places are aligned to the right, leaving places 0 to 29 without bars.
    // Opacity rises from 0.42 at the left to 1 at the newest end.
    const auto slotted = mirrorHistogramLayout(ten, ten, 40, HistogramScale::linear, 400, 40, 2, 6);
    ASSERT_EQ(slotted.items.size(), 40u);
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(slotted.items[i].down.has_value()) << i;
    for (int i = 30; i < 40; ++i)
        EXPECT_TRUE(slotted.items[i].down.has_value()) << i;
    EXPECT_DOUBLE_EQ(slotted.items[0].opacity, 0.42);
    EXPECT_DOUBLE_EQ(slotted.items[39].opacity, 1);
    EXPECT_LT(slotted.items[30].opacity, slotted.items[39].opacity);
    // The last bar ends at the right edge.
    EXPECT_NEAR(slotted.items.back().upperStub.rect.right(), 400, 1e-9);

    const auto zeros = mirrorHistogramLayout({0.0, std::nullopt, -3.0}, {0.0}, std::nullopt, HistogramScale::linear, 100,
                                             40, 2, 6);
    // Without a positive sample the peak falls back to 1, so scaling never divides by zero. What
    // remains are stubs 2 high on either side of a 2 point gap around the middle line at 20.
    EXPECT_DOUBLE_EQ(zeros.peak, 1);
    for (const auto& item : zeros.items) {
        EXPECT_FALSE(item.down.has_value());
        EXPECT_FALSE(item.up.has_value());
        EXPECT_DOUBLE_EQ(item.upperStub.rect.height(), 2);
        EXPECT_DOUBLE_EQ(item.upperStub.rect.bottom(), 19);
        EXPECT_DOUBLE_EQ(item.lowerStub.rect.top(), 21);
    }

    // Height 40: M = 19. Peak 100.
    const Samples down{0.01, 100.0, 25.0};
    const auto linear = mirrorHistogramLayout(down, {25.0}, std::nullopt, HistogramScale::linear, 100, 40, 2, 6);
    EXPECT_DOUBLE_EQ(linear.peak, 100);
    // 0.01 of a peak of 100 would be 0.0019 high; a positive sample is raised to 1.5 so that it
    // stays visible. The `down` bars stand on y = 19 and the `up` bars hang from y = 21.
    EXPECT_DOUBLE_EQ(linear.items[0].down->rect.height(), 1.5);
    EXPECT_DOUBLE_EQ(linear.items[1].down->rect.height(), 19);
    EXPECT_DOUBLE_EQ(linear.items[1].down->rect.bottom(), 19);
    EXPECT_DOUBLE_EQ(linear.items[2].down->rect.height(), 19 * 0.25);
    // `up` is indexed from its first element too: it ends earlier.
    ASSERT_TRUE(linear.items[0].up.has_value());
    EXPECT_DOUBLE_EQ(linear.items[0].up->rect.top(), 21);
    EXPECT_FALSE(linear.items[1].up.has_value());
    const auto compressed = mirrorHistogramLayout(down, {}, std::nullopt, HistogramScale::compressed, 100, 40, 2, 6);
    // A quarter of the peak reaches half the height, as with a square root, which lifts small
    // samples next to a large one.
    EXPECT_DOUBLE_EQ(compressed.items[2].down->rect.height(), 19 * 0.5);

    // Very narrow: bars stay 1 pt wide and the leftmost lie left of the canvas.
    const auto narrow = mirrorHistogramLayout(Samples(50, 1.0), {}, std::nullopt, HistogramScale::linear, 20, 40, 2, 6);
    EXPECT_DOUBLE_EQ(narrow.barWidth, 1);
    EXPECT_LT(narrow.items.front().upperStub.rect.left(), 0);
    // The last argument caps the bar width and wins over the one point minimum.
    EXPECT_DOUBLE_EQ(
        mirrorHistogramLayout(Samples(50, 1.0), {}, std::nullopt, HistogramScale::linear, 20, 40, 2, 0.5).barWidth, 0.5);
}

TEST(StackedBarGeometryTest, SegmentWidths)
{
    // Three points are taken off the share: 200 * 0.5 - 3 = 97. Where the share is smaller than
    // that, as 2 is for 0.01, the width stops at 0 and does not turn negative.
    EXPECT_DOUBLE_EQ(stackedSegmentWidth(0.5, 200, 1), 97);
    EXPECT_DOUBLE_EQ(stackedSegmentWidth(0.5, 200, 0), 0);
    EXPECT_DOUBLE_EQ(stackedSegmentWidth(kNaN, 200, 1), 0);
    EXPECT_DOUBLE_EQ(stackedSegmentWidth(-0.2, 200, 1), 0);
    EXPECT_DOUBLE_EQ(stackedSegmentWidth(1.7, 200, 1), 197);
    EXPECT_DOUBLE_EQ(stackedSegmentWidth(0.01, 200, 1), 0);
}

TEST(AdaptiveGrid, ColumnsOfAtLeastTheMinimumFit)
{
    const struct {
        double width;
        int columns;
    } cases[] = {
        {0, 1}, {100, 1}, {384, 1}, {781, 1}, {782, 2}, {1179, 2}, {1180, 3}, {1376, 3}, {-5, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::adaptiveColumnCount(c.width, 384, 14), c.columns) << c.width;
}
