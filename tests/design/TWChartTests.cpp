// The painted chart: its layout from series and options, and one picture in
// each appearance written to render/design/ with the checks a fault would
// change (a hole bridged, an area missing, a lone sample invisible).
#include "design/views/TWChart.h"
#include "design/views/TWSurfaces.h"
#include "support/TestSupport.h"
#include "design/DesignTestSupport.h"

#include <QDir>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace tw;

namespace {

const QTimeZone kZone(QByteArrayLiteral("Asia/Shanghai"));
const double kStart = Date::fromDateTime(QDateTime(QDate(2026, 5, 1), QTime(10, 0), kZone)).referenceSeconds();

// Two runs 5 s apart with a ten-minute hole between them and one lone datum.
std::vector<ChartDatum> sampleData()
{
    std::vector<ChartDatum> data;
    for (int i = 0; i < 60; ++i)
        data.push_back({kStart + i * 5, 40 + 20 * std::sin(i * 0.3), 0});
    for (int i = 0; i < 60; ++i)
        data.push_back({kStart + 900 + i * 5, 30 + 15 * std::cos(i * 0.25), 1});
    data.push_back({kStart + 1500, 70, 2});
    return data;
}

TWChartOptions percentOptions()
{
    TWChartOptions o;
    o.yDomain = ValueRange{0, 100};
    o.yTicks = evenValueTicks({0, 100}, 5);
    o.yLabel = [](double v) -> QString { return QString::number(v) + QStringLiteral("%"); };
    o.yGrid.dashes = {2, 3};
    o.xTickCount = 5;
    o.zone = kZone;
    o.locale = QLocale(QStringLiteral("zh_CN"));
    return o;
}

TWChart* makeChart()
{
    TWChartSeries s{QStringLiteral("CPU"), TW::color(TW::Metric::cpu), sampleData(), 2, 0.26, false};
    return new TWChart({s}, percentOptions(), 240);
}

} // namespace

TEST(TWChartLayout, PlacesTicksLabelsAndRuns)
{
    std::unique_ptr<TWChart> chart(makeChart());
    const TWChartLayout layout = chart->layoutFor(QSizeF(600, 240));
    EXPECT_EQ(layout.yLabels, (std::vector<QString>{"0%", "25%", "50%", "75%", "100%"}));
    ASSERT_EQ(layout.runs.size(), 1u);
    EXPECT_EQ(layout.runs[0].size(), 3u);
    EXPECT_EQ(layout.runs[0][2].size(), 1u);
    EXPECT_EQ(layout.style, ChartTimeAxisStyle::hourMinute); // 25 minutes of one day
    ASSERT_FALSE(layout.xLabels.empty());
    EXPECT_EQ(layout.xLabels.front(), QStringLiteral("10:00"));
    EXPECT_TRUE(layout.plot.contains(layout.runs[0][0].front()));
    EXPECT_LT(layout.plot.right(), 600);
    EXPECT_GT(layout.plot.left(), 0) << "leading value labels take room";

    // The label style comes from the dates it is given, not the drawn ones.
    TWChartOptions wide = percentOptions();
    wide.styleDates = {Date::fromReferenceSeconds(kStart - 3 * 86400), Date::fromReferenceSeconds(kStart)};
    chart->setOptions(wide);
    EXPECT_EQ(chart->layoutFor(QSizeF(600, 240)).style, ChartTimeAxisStyle::monthDay);

    // Without data or a domain: the grid and value labels only.
    TWChart empty({}, percentOptions(), 240);
    const TWChartLayout bare = empty.layoutFor(QSizeF(600, 240));
    EXPECT_TRUE(bare.xTicks.ticks.empty());
    EXPECT_EQ(bare.yTicks.size(), 5u);
}

TEST(TWChartLayout, AutomaticDomainRoundsUpToANiceTick)
{
    TWChartSeries s{QStringLiteral("down"), TW::color(TW::Metric::networkDown), {{0, 120}, {1, 870}, {2, 430}}};
    const ValueRange d = TWChart::automaticDomain({s}, 4);
    EXPECT_EQ(d.lower, 0);
    EXPECT_EQ(d.upper, 1000);
    EXPECT_EQ(TWChart::automaticDomain({}, 4), (ValueRange{0, 1}));
}

class TWChartRender : public ::testing::TestWithParam<ColorScheme> {
protected:
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(TWChartRender, DrawsRunsAreasAndPointsButNothingAcrossHoles)
{
    const char* scheme = GetParam() == ColorScheme::dark ? "dark" : "light";
    TWCanvas canvas;
    auto* chart = makeChart();
    chart->setParent(&canvas);
    chart->setGeometry(20, 20, 600, 240);
    canvas.resize(640, 280);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    const QImage with = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    chart->hide();
    const QImage without = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    chart->show();

    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/design");
    QDir().mkpath(dir);
    EXPECT_TRUE(with.save(QStringLiteral("%1/chart-%2.png").arg(dir, QLatin1String(scheme))));

    const TWChartLayout layout = chart->layoutFor(chart->size());
    const double dpr = canvas.devicePixelRatioF();
    const QColor line = chart->resolve(TW::color(TW::Metric::cpu));
    auto near = [&](QColor c) {
        return std::abs(c.red() - line.red()) + std::abs(c.green() - line.green()) + std::abs(c.blue() - line.blue()) < 60;
    };
    // Counts line-coloured pixels in a column of the plot (canvas coordinates).
    auto lineInColumn = [&](double x) {
        int n = 0;
        const int px = int((x + 20) * dpr);
        for (int y = int((layout.plot.top() + 20) * dpr); y < int((layout.plot.bottom() + 20) * dpr); ++y)
            n += near(with.pixelColor(px, y));
        return n;
    };
    const auto& runs = layout.runs[0];
    const double inFirst = (runs[0].front().x() + runs[0].back().x()) / 2;
    const double inHole = (runs[0].back().x() + runs[1].front().x()) / 2;
    EXPECT_GT(lineInColumn(inFirst), 0) << "the first run's line";
    EXPECT_EQ(lineInColumn(inHole), 0) << "nothing may cross the hole";
    EXPECT_GT(lineInColumn(runs[2].front().x()), 0) << "a lone sample shows as a point";

    // The area under the first run differs from the canvas; above the line it does not.
    const QPointF mid = runs[0][30];
    const int px = int((mid.x() + 20) * dpr);
    const int below = int((mid.y() + 20 + (layout.plot.bottom() - mid.y()) / 4) * dpr);
    EXPECT_NE(with.pixel(px, below), without.pixel(px, below)) << "the gradient area";
    // The area is filled without antialiasing under the line: it never shows
    // above the line's stroke.
    // Look above a crest, where the line runs flat: on a steep stretch the
    // stroke itself covers pixels above the sample.
    const QPointF crest = *std::min_element(runs[0].begin(), runs[0].end(),
                                            [](QPointF a, QPointF b) { return a.y() < b.y(); });
    const int crestX = int((crest.x() + 20) * dpr);
    const int above = int((crest.y() + 20 - 4) * dpr);
    EXPECT_EQ(with.pixel(crestX, above), without.pixel(crestX, above)) << "no area above the line";

    // The dashed grid line of 100 % (above every datum): dashes and gaps
    // along the whole plot, not a solid line and not nothing.
    const int top = int(std::lround((layout.frame.mapY(100) + 20) * dpr));
    int marked = 0, columns = 0;
    for (int x = int((layout.plot.left() + 20) * dpr); x < int((layout.plot.right() + 20) * dpr); ++x, ++columns) {
        bool differs = false;
        for (int y = top - 1; y <= top + 1; ++y)
            differs = differs || with.pixel(x, y) != without.pixel(x, y);
        marked += differs;
    }
    ASSERT_GT(columns, 0);
    EXPECT_GT(double(marked) / columns, 0.2) << "the grid line is drawn";
    EXPECT_LT(double(marked) / columns, 0.8) << "the grid line is dashed";
}

// The painted geometry is kept between repaints: new series, new options and
// a new size must each show at once, never the picture of the old ones.
TEST_P(TWChartRender, RepaintsWhatChangedAtTheSameSize)
{
    TWCanvas canvas;
    auto* chart = makeChart();
    chart->setParent(&canvas);
    chart->setGeometry(0, 0, 600, 240);
    canvas.resize(600, 240);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    const QColor line = chart->resolve(TW::color(TW::Metric::cpu));
    // The rows (widget coordinates) in which a column carries the line colour.
    auto lineRows = [&](double x) {
        const QImage image = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const double dpr = canvas.devicePixelRatioF();
        std::vector<int> rows;
        for (int y = 0; y < int(240 * dpr); ++y) {
            const QColor c = image.pixelColor(int(x * dpr), y);
            if (std::abs(c.red() - line.red()) + std::abs(c.green() - line.green()) + std::abs(c.blue() - line.blue()) < 60)
                rows.push_back(int(y / dpr));
        }
        return rows;
    };
    const double x = chart->layoutFor(chart->size()).runs[0][0][10].x();
    const std::vector<int> before = lineRows(x);
    ASSERT_FALSE(before.empty());

    // The same dates at a flat 95 %: the line moves to the top.
    std::vector<ChartDatum> high = sampleData();
    for (ChartDatum& d : high)
        d.y = 95;
    TWChartSeries s = chart->series().front();
    s.data = high;
    chart->setSeries({s});
    const std::vector<int> raised = lineRows(x);
    ASSERT_FALSE(raised.empty());
    EXPECT_LT(raised.back(), before.front()) << "the new series, not the cached one";

    // A domain of 0…200 % halves the heights.
    TWChartOptions wide = percentOptions();
    wide.yDomain = ValueRange{0, 200};
    wide.yTicks.reset();
    chart->setOptions(wide);
    const std::vector<int> lowered = lineRows(x);
    ASSERT_FALSE(lowered.empty());
    EXPECT_GT(lowered.front(), raised.back()) << "the new options, not the cached geometry";

    // A taller chart moves the line down with the plot.
    chart->setGeometry(0, 0, 600, 200);
    canvas.resize(600, 240);
    const std::vector<int> shorter = lineRows(x);
    ASSERT_FALSE(shorter.empty());
    EXPECT_NE(shorter.front(), lowered.front()) << "the new size, not the cached geometry";
}

namespace {

// The chart rendered on white into an image of `dpr` device pixels per
// point, the painter moved by `shift` points.
QImage rendered(TWChart& chart, double dpr, QPointF shift)
{
    QImage image(int(std::ceil((chart.width() + 1) * dpr)), int(std::ceil((chart.height() + 1) * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.translate(shift);
    chart.render(&painter);
    return image;
}

int largestDifference(const QImage& a, const QImage& b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            largest = std::max({largest, std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                                std::abs(qBlue(p[x]) - qBlue(q[x])), std::abs(qAlpha(p[x]) - qAlpha(q[x]))});
    }
    return largest;
}

} // namespace

// Axes that stay the same are copied from an image of an earlier paint; the
// picture must be the one a chart painting everything anew gives, at whole
// and fractional scales and offsets, while the time axis moves with the data,
// when the values' domain changes and when the appearance does.
TEST_P(TWChartRender, CopiedAxesLookAsPaintedAnew)
{
    using Copied = TWChart::CopiedAxes;
    struct Step {
        const char* name;
        double shift;          // seconds the data move on
        double upper;          // the values' domain
        ColorScheme scheme;
        Copied copied;         // what the chart that painted before copies
    };
    const ColorScheme other = GetParam() == ColorScheme::dark ? ColorScheme::light : ColorScheme::dark;
    const Step steps[] = {
        {"first paint", 0, 100, GetParam(), {false, false}},
        {"the same again", 0, 100, GetParam(), {true, true}},
        {"and again", 0, 100, GetParam(), {true, true}},
        {"the data move on", 7, 100, GetParam(), {true, false}},
        {"and on", 14, 100, GetParam(), {true, false}},
        {"and stay", 14, 100, GetParam(), {true, true}},
        {"another domain", 14, 200, GetParam(), {false, false}},
        {"which stays", 14, 200, GetParam(), {true, true}},
        {"the other appearance", 14, 200, other, {false, false}},
        {"which stays too", 14, 200, other, {true, true}},
    };
    const struct {
        double dpr;
        QPointF shift;
    } devices[] = {{1, {0, 0}}, {2, {0, 0}}, {1.5, {0.3, 0.7}}};
    for (const auto& device : devices) {
        SCOPED_TRACE(testing::Message() << "scale " << device.dpr);
        auto options = [](double upper) {
            TWChartOptions o = percentOptions();
            o.yDomain = ValueRange{0, upper};
            o.yTicks = evenValueTicks({0, upper}, 5);
            o.xGrid.dashes = {3, 4};
            o.roundXEnds = false; // the time axis moves with the data
            return o;
        };
        auto series = [](double shift) {
            std::vector<ChartDatum> data = sampleData();
            for (ChartDatum& d : data)
                d.x += shift;
            return TWChartSeries{QStringLiteral("CPU"), TW::color(TW::Metric::cpu), data, 2, 0.26, false};
        };
        TWChart kept({}, {}, 240);
        kept.resize(600, 240);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            setForcedColorScheme(&kept, step.scheme);
            kept.setOptions(options(step.upper));
            kept.setSeries({series(step.shift)});
            const QImage picture = rendered(kept, device.dpr, device.shift);
            EXPECT_EQ(kept.copiedAxes(), step.copied);

            TWChart fresh({series(step.shift)}, options(step.upper), 240);
            fresh.resize(600, 240);
            setForcedColorScheme(&fresh, step.scheme);
            const QImage anew = rendered(fresh, device.dpr, device.shift);
            ASSERT_EQ(fresh.copiedAxes(), Copied{});
            // Compositing an image of the axes rounds once more.
            EXPECT_LE(largestDifference(picture, anew), 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, TWChartRender, ::testing::Values(ColorScheme::light, ColorScheme::dark));
