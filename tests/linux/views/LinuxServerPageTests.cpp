/*
 * Runs the Linux overview, resource, preview and workspace pages against a LinuxPageFixture, whose
 * stores, clock and fake sampling output stand in for a live server. Most tests follow one path: a
 * collection puts a sample in the monitoring store, the page picks it up, and its figures, charts
 * or content state are read back through accessors. Where a page updates on a later event loop
 * turn, the test waits for a condition before it reads anything. The parameterised render tests
 * also draw the widgets in the light and dark schemes, save the pictures and check their pixels.
 * Fixtures are declared before the views that use them, so they are destroyed after them.
 */
#include "linux/views/LinuxBackgroundMonitorCard.h"
#include "linux/views/LinuxInspectorView.h"
#include "linux/views/LinuxPreviewCard.h"
#include "linux/views/LinuxResourceCard.h"
#include "linux/views/LinuxResourceDetailView.h"
#include "linux/views/LinuxServerOverviewView.h"
#include "linux/views/LinuxServerWorkspaceView.h"

#include "design/DesignTestSupport.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWEffect.h"
#include "design/views/TWSurfaces.h"
#include "linux/LinuxMetricText.h"
#include "linux/LinuxOverviewPresentation.h"
#include "design/views/TWAdaptiveGridLayout.h"
#include "design/views/TWChart.h"
#include "linux/views/LinuxHistoryCharts.h"
#include "linux/views/LinuxPageTestSupport.h"
#include "support/RenderSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace tw {
namespace {

using test::LinuxPageFixture;
using test::samplingOutput;

// Pictures go below TW_BUILD_DIR, or below the scratch directory when that variable is not set.
// The result of mkpath is not looked at here; a directory that could not be made shows up later as
// a failed save in the render tests.
QString renderDirectory()
{
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/linux");
    QDir().mkpath(dir);
    return dir;
}

// The context points back into the fixture, so a view built from it must not outlive that fixture.
LinuxServerOverviewContext overviewContext(LinuxPageFixture& f)
{
    LinuxServerOverviewContext context{f.server, f.directory, *f.workspace, *f.coordinator};
    // The page reads the fixture's clock through this lambda, so ages and time windows follow the
    // simulated collection times and not the time the test happens to run.
    context.now = [&f] { return f.now; };
    return context;
}

// Returns the context without any callbacks. Tests that need openTerminal, navigate or
// askAssistant set them on the result before moving it into the page.
LinuxServerWorkspaceContext pageContext(LinuxPageFixture& f, LinuxServerModule module)
{
    LinuxServerWorkspaceContext context{f.server, module, f.directory, *f.workspace, *f.coordinator, {}};
    return context;
}

// Two collections 5 s apart: a quarter of the CPU busy, 768 of 1024 MiB used.
void collectTwo(LinuxPageFixture& f)
{
    // Each run carries two CPU readings of its own. Here busy moves from 100 to 110 and idle from
    // 900 to 930, so 10 of 40 ticks are busy, which is 0.25. The second run gives the same share
    // from 110 to 120 and 930 to 960.
    f.collect(samplingOutput(100, 900, 110, 930, 4096, 2048));
    f.collect(samplingOutput(110, 930, 120, 960, 4096 + 7680, 2048 + 512));
}

// Checks the whole live page against two known samples, then adds a third and checks that the same
// widgets take it over.
TEST(LinuxServerOverview, ShowsTheFiguresOfTheStoredSamples)
{
    LinuxPageFixture f;
    collectTwo(f);
    const auto metrics = f.monitoring->metrics(f.server);
    ASSERT_TRUE(metrics);
    // Later counts (two card samples, two trend points, three after the next collection) rest on
    // exactly two stored samples, so the test stops here if that does not hold.
    ASSERT_EQ(f.monitoring->samples(f.server).size(), 2);

    LinuxServerOverviewView view(overviewContext(f));
    view.resize(1300, 1600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    EXPECT_EQ(view.contentState(), LinuxOverviewContentState::live);
    EXPECT_EQ(view.titleText(), QStringLiteral("web-01"));
    EXPECT_EQ(view.pillText(), QStringLiteral("实时 · 5 秒采样"));
    EXPECT_EQ(view.factValues(), (QStringList{QStringLiteral("2 天"), QStringLiteral("待检测"),
                                              QStringLiteral("未连接"), QStringLiteral("2")}));
    const auto cpu = cpuValue(*metrics);
    ASSERT_TRUE(cpu);
    EXPECT_NEAR(*cpu, 0.25, 1e-9);
    // Both sides are optionals, so a gauge without a value would fail here and not be read as
    // zero.
    EXPECT_EQ(view.gaugeValue(), cpu);
    EXPECT_EQ(view.gaugeText(), QStringLiteral("25"));
    EXPECT_EQ(view.gaugeAccessibleValue(), QStringLiteral("25%"));
    const QStringList capacity = view.capacityTexts();
    ASSERT_EQ(capacity.size(), 4);
    // 768 of 1024 MiB is 75 percent. Only the start of the text is compared, which leaves its unit
    // out of the check.
    EXPECT_TRUE(capacity[0].startsWith(QStringLiteral("75"))) << capacity[0].toStdString();
    EXPECT_EQ(capacity[1], TW::formatBytes(metrics->memoryUsed, TW::ByteCountStyle::binary) + QStringLiteral(" / ")
                               + TW::formatBytes(metrics->memoryTotal, TW::ByteCountStyle::binary));
    EXPECT_EQ(view.loadText(), QStringLiteral("0.10  0.20  0.30"));
    // Two cores divide the load.
    const auto rings = view.loadRings();
    ASSERT_TRUE(rings[0] && rings[2]);
    // The one-minute load of 0.10 over two cores gives 0.05, and the fifteen-minute load of 0.30
    // gives 0.15. The text above keeps the undivided loads.
    EXPECT_DOUBLE_EQ(*rings[0], 0.05);
    EXPECT_DOUBLE_EQ(*rings[2], 0.15);
    EXPECT_EQ(view.glowLevel(), LinuxLoadLevel::normal);

    EXPECT_EQ(view.cardSampleCount(), 2);
    LinuxResourceCard* cpuCard = view.card(LinuxServerModule::cpu);
    ASSERT_NE(cpuCard, nullptr);
    EXPECT_EQ(cpuCard->ringText(), QStringLiteral("25"));
    EXPECT_EQ(cpuCard->factValue(0), QStringLiteral("25%"));
    EXPECT_EQ(cpuCard->factValue(1), QStringLiteral("0.10"));
    EXPECT_FALSE(cpuCard->showsWaitingText());
    LinuxResourceCard* memoryCard = view.card(LinuxServerModule::memory);
    EXPECT_EQ(memoryCard->ringText(), QStringLiteral("75"));
    // Both samples hold the same memory use, so the peak equals the current figure.
    EXPECT_EQ(memoryCard->peakText(), QStringLiteral("峰值 75%"));
    // The second run measured 7680 B down and 512 B up over 5 s.
    LinuxResourceCard* network = view.card(LinuxServerModule::network);
    EXPECT_EQ(network->rateTexts(), (QStringList{byteRateText(metrics->networkDownload),
                                                 byteRateText(metrics->networkUpload)}));
    // 7680 B over 5 s is 1536 B/s, or 1.5 KiB/s, which the text shows as a whole number.
    EXPECT_EQ(network->rateTexts().first(), QStringLiteral("2 KiB/s"));
    EXPECT_FALSE(network->showsWaitingText());
    // The system section shows the raw counters of the last run, 11776 B received and 2560 B sent,
    // where the network card shows rates made from their differences.
    EXPECT_EQ(view.systemInformation(),
              (QStringList{QStringLiteral("Linux 6.1.0"), TW::formatBytes(4096 + 7680, TW::ByteCountStyle::binary),
                           TW::formatBytes(2048 + 512, TW::ByteCountStyle::binary)}));
    // No process list has been put into the workspace store, so the preview waits even though
    // samples are there.
    EXPECT_EQ(view.processPreview()->form(), LinuxPreviewCard::Form::waiting);

    // The trend charts take the same samples: CPU and memory as drawn points.
    ASSERT_NE(view.cpuTrend(), nullptr);
    EXPECT_TRUE(view.cpuTrend()->isVisible());
    ASSERT_FALSE(view.cpuTrend()->chart()->series().empty());
    EXPECT_EQ(view.cpuTrend()->chart()->series().front().data.size(), 2u);
    EXPECT_FALSE(view.memoryTrend()->chart()->series().empty());

    // A new sample redraws without a new page; the rates and the ring
    // figures take the new values at once and roll into them.
    ASSERT_TRUE(test::waitUntil([&] { return !network->figuresRolling() && !cpuCard->figuresRolling(); }));
    f.collect(samplingOutput(120, 960, 130, 970, 20000, 3000));
    ASSERT_TRUE(test::waitUntil([&] { return view.cardSampleCount() == 3; }));
    // The counter went from 11776 to 20000, so 8224 B over 5 s. The text already gives this new
    // rate while the figures are still rolling towards it.
    EXPECT_EQ(network->rateTexts().first(), byteRateText((20000.0 - 4096 - 7680) / 5));
    EXPECT_TRUE(network->figuresRolling());
    EXPECT_TRUE(cpuCard->figuresRolling());
    EXPECT_TRUE(test::waitUntil([&] { return !network->figuresRolling(); }));
}

// The chart data of a metric's points, as the Linux charts draw them.
std::vector<ChartDatum> chartData(const QList<LinuxMetricSample>& samples, const LinuxMetricSample::Metric& metric,
                                  double scale)
{
    std::vector<ChartDatum> out;
    for (const auto& p : LinuxMetricSample::points(samples, LinuxMetricSample::chartPointBudget, metric))
        out.push_back({p.date.referenceSeconds(), p.value * scale, p.segment});
    return out;
}

// A run of collections after the first two: CPU busier with each, the
// counters moving on by more each time.
QString nextOutput(int i)
{
    return samplingOutput(120 + 10.0 * i, 960 + 30.0 * i, 130 + 10.0 * i + i, 990 + 30.0 * i,
                          20000 + 5000 * i * i, 3000 + 700 * i);
}

// Each collection reaches the overview's trend cards as one new sample of
// their window: they derive that sample alone and draw what a fresh
// derivation of the window gives.
TEST(LinuxServerOverview, TrendCardsTakeEachNewSampleAlone)
{
    LinuxPageFixture f;
    collectTwo(f);
    LinuxServerOverviewView view(overviewContext(f));
    view.resize(1300, 1600);
    view.show();
    // The trend cards belong to the sections that are added after the first frame, so they are
    // looked up only once nothing is pending.
    ASSERT_TRUE(test::waitUntil([&] { return !view.sectionsPending(); }));
    LinuxPercentageHistoryCard* cpu = view.cpuTrend();
    LinuxNetworkHistoryCard* network = view.networkTrend();
    ASSERT_TRUE(cpu && network);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // derivedCount runs on over the life of a card. The test therefore compares the difference
        // across one collection and leaves out the work done for the first fill.
        const qsizetype cpuBefore = cpu->series().derivedCount();
        const qsizetype networkBefore = network->series().derivedCount();
        f.collect(nextOutput(i));
        ASSERT_TRUE(test::waitUntil([&] { return view.trendSampleCount() == 3 + i; }));
        // Lets work that is still queued run before the counters are read, so that a second
        // derivation of the same sample would be counted as well.
        QCoreApplication::processEvents();
        EXPECT_EQ(cpu->series().derivedCount() - cpuBefore, 1);
        EXPECT_EQ(network->series().derivedCount() - networkBefore, 1);

        // The overview draws a recent window and not the whole store, so the expected data is cut
        // to that same window first.
        const QList<LinuxMetricSample> window =
            recentSamples(f.monitoring->samples(f.server), overviewTrendWindowSeconds);
        EXPECT_EQ(cpu->chart()->series().front().data,
                  chartData(window, [](const LinuxMetricSample& s) { return s.cpu; }, 100));
        ASSERT_EQ(network->chart()->series().size(), 2u);
        // Series 0 is the download and series 1 the upload; swapping them in the chart breaks
        // these two checks.
        EXPECT_EQ(network->chart()->series()[0].data,
                  chartData(window, [](const LinuxMetricSample& s) { return s.download; }, 1));
        EXPECT_EQ(network->chart()->series()[1].data,
                  chartData(window, [](const LinuxMetricSample& s) { return s.upload; }, 1));
    }
}

// The resource page over the store: each collection is one new sample for
// its trend chart, which draws what a fresh derivation of the range gives.
TEST(LinuxResourcePage, TrendTakesEachNewSampleAlone)
{
    LinuxPageFixture f;
    collectTwo(f);
    // The page is made without a parent, so the unique_ptr owns it.
    std::unique_ptr<LinuxResourceDetailView> page(LinuxResourceDetailView::overStore(
        f.server, LinuxServerModule::cpu, *f.monitoring, [](LinuxServerModule) {}));
    // All saved samples: the page's ranges read the wall clock, not the
    // fixture's.
    page->setRange(LinuxResourceHistoryRange::session);
    LinuxResourceTrendCard* trend = page->trendCard();
    ASSERT_NE(trend, nullptr);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Read after the range is set, so the derivation which that change causes is not counted
        // against the first collection.
        const qsizetype before = trend->series().derivedCount();
        f.collect(nextOutput(i));
        // Nothing waits between the collection and this check: the trend has to take the sample
        // within the collect call itself, although the page is never shown.
        EXPECT_EQ(trend->series().derivedCount() - before, 1);
        ASSERT_NE(trend->chart(), nullptr);
        EXPECT_EQ(trend->chart()->series().front().data,
                  chartData(f.monitoring->samples(f.server), [](const LinuxMetricSample& s) { return s.cpu; }, 100));
    }
    // Two samples from collectTwo and four from the loop.
    EXPECT_EQ(trend->series().size(), 6);
}

// The trend takes as many columns of at least 384 as the page's width holds.
TEST(LinuxServerOverview, LowerSectionsFollowTheFirstFrameAndFillFromTheStore)
{
    LinuxPageFixture f;
    collectTwo(f);
    LinuxServerOverviewView view(overviewContext(f));
    view.resize(1300, 1600);
    // Made: the hero and the resource block with their figures; the
    // sections below come on the following ticks.
    ASSERT_EQ(view.contentState(), LinuxOverviewContentState::live);
    // No event has been processed since the view was made, so none of the later sections can have
    // been built. Anything that runs the event loop before this point would make the checks below
    // unreliable.
    EXPECT_TRUE(view.sectionsPending());
    EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("resourceBlock")), nullptr);
    EXPECT_EQ(view.cardSampleCount(), 2);
    for (const char* name : {"liveTrend", "systemInformation"})
        EXPECT_EQ(view.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(view.findChild<LinuxPreviewCard*>(), nullptr);

    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return !view.sectionsPending(); }));
    for (const char* name : {"liveTrend", "systemInformation", "trendCharts"}) {
        auto* section = view.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(section, nullptr) << name;
        EXPECT_TRUE(test::waitUntil([&] { return section->isVisible(); })) << name;
    }
    EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("trendWaiting"))->isVisible());
    EXPECT_EQ(view.findChildren<LinuxPreviewCard*>().size(), 2);
    EXPECT_NE(view.findChild<LinuxBackgroundMonitorCard*>(), nullptr);
    // Filled from the store as they came.
    auto* cpu = view.findChild<LinuxPercentageHistoryCard*>();
    ASSERT_NE(cpu, nullptr);
    ASSERT_FALSE(cpu->chart()->series().empty());
    // Both samples were stored before the chart existed, so two points show that a late section
    // reads the store and does not wait for the next collection.
    EXPECT_EQ(cpu->chart()->series().front().data.size(), 2u);
    EXPECT_EQ(view.systemInformation().value(0), QStringLiteral("Linux 6.1.0"));
    EXPECT_EQ(view.processPreview()->form(), LinuxPreviewCard::Form::waiting);

    // A page hidden before its sections are in (kept while another page is
    // shown) builds none meanwhile, and completes once shown again.
    LinuxServerOverviewView kept(overviewContext(f));
    kept.resize(1300, 1600);
    kept.show();
    // Hidden right after being shown, with no event loop turn in between, so the sections are
    // still pending when the wait begins.
    kept.hide();
    ASSERT_TRUE(kept.sectionsPending());
    // Gives building ticks 200 ms in which they would run if hiding had not held them back.
    QTest::qWait(200);
    EXPECT_EQ(kept.findChild<QWidget*>(QStringLiteral("systemInformation")), nullptr);
    EXPECT_EQ(kept.findChild<LinuxPreviewCard*>(), nullptr);
    kept.show();
    ASSERT_TRUE(test::waitUntil([&] { return !kept.sectionsPending(); }));
    EXPECT_NE(kept.findChild<QWidget*>(QStringLiteral("systemInformation")), nullptr);
    EXPECT_EQ(kept.findChildren<LinuxPreviewCard*>().size(), 2);

    // A state that replaces the live content drops what was still to come.
    LinuxServerOverviewView other(overviewContext(f));
    ASSERT_TRUE(other.sectionsPending());
    // With the phase at loading and the samples forgotten, the page has nothing live to draw and
    // falls back to its status state. updateNow applies this within the call, so no tick can add a
    // section in between.
    f.runtime.update(f.server.id, [](ServerRuntimeStatus& s) { s.data = ServerDataPhase::loading; });
    f.monitoring->forgetServer(f.server.id);
    other.updateNow();
    EXPECT_EQ(other.contentState(), LinuxOverviewContentState::status);
    EXPECT_FALSE(other.sectionsPending());
}

// The hero enters first (no delay, from below, faded) and stands in place
// once settled; with reduce motion it is in place with the first frame.
TEST(LinuxServerOverview, HeroEntersFirstAndStandsStillWithReduceMotion)
{
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "motion");
        test::ScopedAppearance appearance{ColorScheme::light};
        // Set before the view is made, because the appearance begins with its first show.
        appearance->setReduceMotionOverride(reduce);
        LinuxPageFixture f;
        collectTwo(f);
        LinuxServerOverviewView view(overviewContext(f));
        view.resize(1300, 900);
        view.show();
        QCoreApplication::processEvents();
        auto* hero = view.findChild<QWidget*>(QStringLiteral("overviewHero"));
        ASSERT_NE(hero, nullptr);
        if (reduce) {
            // With reduce motion the hero never gets an effect, so there is nothing left to follow
            // in this round.
            EXPECT_EQ(hero->graphicsEffect(), nullptr);
            continue;
        }
        ASSERT_TRUE(test::appearanceStarting(hero));
        auto* effect = qobject_cast<TWEffect*>(hero->graphicsEffect());
        EXPECT_TRUE(test::waitUntil([&] { return effect->opacity() > 0; })) << "index 0 starts at once";
        // The effect is taken off the hero once it has settled. Qt deletes an effect that is
        // removed from its widget, so the effect pointer must not be used after this wait.
        EXPECT_TRUE(test::waitUntil([&] { return hero->graphicsEffect() == nullptr; })) << "settled in place";
    }
}

TEST(LinuxServerOverview, TrendChartsFillAdaptiveColumns)
{
    LinuxPageFixture f;
    collectTwo(f);
    LinuxServerOverviewView view(overviewContext(f));
    view.show();
    // Three columns need at least 3 × 384 = 1152 and two need 768. A width of 1000 therefore
    // cannot hold three, and 700 cannot hold two. The grid is measured on its own below, since the
    // count depends on its width and not on the window's.
    const struct {
        int width;
        int columns;
    } cases[] = {{1400, 3}, {1000, 2}, {700, 1}};
    for (const auto& c : cases) {
        view.resize(c.width, 900);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        // Delivers the pending layout requests now, so that the positions and widths read below
        // belong to the new size.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QWidget* cpu = view.cpuTrend();
        QWidget* memory = view.memoryTrend();
        QWidget* network = view.networkTrend();
        ASSERT_TRUE(cpu && memory && network);
        const int gridWidth = cpu->parentWidget()->width();
        EXPECT_EQ(adaptiveColumnCount(gridWidth, 384, 14), c.columns) << c.width << " gives a grid " << gridWidth;
        // Each comparison adds 1 when that card has the same top edge as the CPU card. With two
        // columns the memory card shares the row and the network card wraps, giving 1 + 1 + 0 = 2.
        int inFirstRow = 1 + (memory->y() == cpu->y()) + (network->y() == cpu->y());
        EXPECT_EQ(inFirstRow, c.columns) << c.width;
        // A single column takes whatever width there is, even less than 384, so the minimum is
        // checked only when there are several.
        EXPECT_GE(cpu->width(), c.columns > 1 ? 384 : 0) << c.width;
        EXPECT_NEAR(cpu->width(), memory->width(), 1) << "equal columns at " << c.width;
    }
}

TEST(LinuxServerOverview, BeforeTheFirstSampleShowsTheRuntimeStateThenTheEmptyState)
{
    LinuxPageFixture f;
    f.runtime.update(f.server.id, [](ServerRuntimeStatus& s) { s.data = ServerDataPhase::loading; });
    LinuxServerOverviewView view(overviewContext(f));
    view.resize(1200, 900);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.contentState(), LinuxOverviewContentState::status);
    // Without a sample the title is "web"; the live page in the first test shows "web-01" instead.
    EXPECT_EQ(view.titleText(), QStringLiteral("web"));
    EXPECT_EQ(view.pillText(), QStringLiteral("等待采样"));
    EXPECT_EQ(view.factValues()[0], QStringLiteral("\u2014"));
    EXPECT_EQ(view.factValues()[3], QStringLiteral("\u2014"));
    // The gauge has no value at all here, which keeps an unknown load apart from a load of zero.
    EXPECT_EQ(view.gaugeValue(), std::nullopt);
    EXPECT_EQ(view.contentWidget()->objectName(), QStringLiteral("runtimeState"));

    // The phase moves on while the store stays without samples, and that combination is what the
    // empty state stands for.
    f.runtime.update(f.server.id, [](ServerRuntimeStatus& s) { s.data = ServerDataPhase::current; });
    ASSERT_TRUE(test::waitUntil([&] { return view.contentState() == LinuxOverviewContentState::empty; }));
    EXPECT_EQ(view.contentWidget()->objectName(), QStringLiteral("emptyState"));

    // The first snapshot brings the live sections.
    f.collect(samplingOutput(100, 900, 110, 930));
    ASSERT_TRUE(test::waitUntil([&] { return view.contentState() == LinuxOverviewContentState::live; }));
    EXPECT_EQ(view.cardSampleCount(), 1);
    // The hero's gauge and meters come with it, filled from the store.
    const auto metrics = f.monitoring->metrics(f.server);
    ASSERT_TRUE(metrics);
    EXPECT_EQ(view.gaugeValue(), cpuValue(*metrics));
    EXPECT_EQ(view.capacityTexts().size(), 4);
    EXPECT_NE(view.loadText(), QStringLiteral("\u2014"));
    // One sample already draws the CPU line; the histogram waits for rates,
    // which need a second run.
    EXPECT_FALSE(view.card(LinuxServerModule::cpu)->showsWaitingText());
    EXPECT_TRUE(view.card(LinuxServerModule::network)->showsWaitingText());
    EXPECT_EQ(view.card(LinuxServerModule::network)->rateTexts().first(), QStringLiteral("未采集"));
}

// Pins down which state a preview shows when several apply: a missing systemd comes before rows,
// and rows come before an error.
TEST(LinuxServerOverview, PreviewsFollowTheWorkspaceLists)
{
    LinuxPageFixture f;
    collectTwo(f);
    LinuxServerOverviewView view(overviewContext(f));
    view.show();
    LinuxProcess busy;
    busy.pid = 42;
    busy.name = QStringLiteral("postgres");
    busy.command = QStringLiteral("/usr/bin/postgres -D /var/lib");
    busy.cpuPercent = 200;
    busy.memoryBytes = 512 * 1024 * 1024;
    LinuxServiceUnit unit;
    unit.name = QStringLiteral("nginx.service");
    unit.activeState = QStringLiteral("failed");
    unit.subState = QStringLiteral("failed");
    unit.unitFileState = QStringLiteral("enabled");
    f.workspace->processStore().setProcesses({{f.server.id, {busy}}});
    f.workspace->serviceStore().setServices({{f.server.id, {unit}}});
    // The error is set while a unit is listed, so that the check below can show it stays hidden
    // behind the row.
    f.workspace->serviceStore().setServiceErrors({{f.server.id, QStringLiteral("systemctl failed")}});
    ASSERT_TRUE(test::waitUntil([&] { return view.processPreview()->form() == LinuxPreviewCard::Form::rows; }));
    EXPECT_EQ(view.processPreview()->rowTexts().value(0),
              (QStringList{QStringLiteral("postgres"), QStringLiteral("42"), QStringLiteral("200.0%"),
                           TW::formatBytes(512 * 1024 * 1024, TW::ByteCountStyle::binary)}));
    // Rows hide a later failure.
    EXPECT_EQ(view.servicePreview()->form(), LinuxPreviewCard::Form::rows);
    EXPECT_EQ(view.servicePreview()->rowTexts().value(0),
              (QStringList{QStringLiteral("nginx"), QStringLiteral("失败"), QStringLiteral("已启用")}));
    // Without rows the failure shows; systemd missing shows its reason only.
    f.workspace->serviceStore().setServices({});
    // The error set earlier was not touched. Taking the rows away is enough to bring it up.
    ASSERT_TRUE(test::waitUntil([&] { return view.servicePreview()->form() == LinuxPreviewCard::Form::error; }));
    EXPECT_EQ(view.servicePreview()->messageText(), QStringLiteral("systemctl failed"));
    // The unit comes back and the error still stands, so all three conditions hold at once when
    // the status turns to unavailable.
    f.workspace->serviceStore().setServices({{f.server.id, {unit}}});
    f.workspace->serviceStore().setSystemdStatuses(
        {{f.server.id, LinuxCapabilityStatus::unavailable(QStringLiteral("no systemd"))}});
    ASSERT_TRUE(
        test::waitUntil([&] { return view.servicePreview()->form() == LinuxPreviewCard::Form::unavailable; }));
    EXPECT_EQ(view.servicePreview()->messageText(), QStringLiteral("no systemd"));
}

TEST(LinuxPreviewCard, RowTextsAndMeters)
{
    // The meter is the percentage divided by 100 times the second argument: 200 / 400 is 0.5. 500
    // / 400 would be 1.25 and is held at 1.
    EXPECT_DOUBLE_EQ(processMeterValue(200, 4), 0.5);
    EXPECT_DOUBLE_EQ(processMeterValue(500, 4), 1.0);
    EXPECT_DOUBLE_EQ(processMeterValue(0, 4), 0.0);
    EXPECT_EQ(processCpuText(12.34), QStringLiteral("12.3%"));
    EXPECT_EQ(processCpuText(152), QStringLiteral("152.0%"));
    // Only the exact lower-case ending ".service" is cut off. Other unit types keep their ending,
    // which tells them apart from a service of the same name.
    EXPECT_EQ(servicePreviewName(QStringLiteral("sshd.service")), QStringLiteral("sshd"));
    EXPECT_EQ(servicePreviewName(QStringLiteral("docker.socket")), QStringLiteral("docker.socket"));
    EXPECT_EQ(servicePreviewName(QStringLiteral("X.SERVICE")), QStringLiteral("X.SERVICE"));
}

// Runs each test once per colour scheme with motion reduced, so that a picture shows widgets in
// their final place and not halfway through an appearance. The scheme's name goes into the file
// names, which keeps the two runs from overwriting each other's pictures.
class LinuxRenderTest : public ::testing::TestWithParam<ColorScheme> {
protected:
    void SetUp() override { appearance_->setReduceMotionOverride(true); }
    QString scheme() const { return GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"); }
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

// Draws a widget on a canvas of the given size and hands back the picture. The caller keeps
// ownership of the widget and has to delete it afterwards.
QImage shoot(QWidget* view, QSize size)
{
    TWCanvas canvas;
    // Parented before the canvas is shown, so showing the canvas shows the widget with it.
    view->setParent(&canvas);
    view->setGeometry(0, 0, size.width(), size.height());
    canvas.resize(size);
    canvas.show();
    // An EXPECT, because an ASSERT returns without a value and cannot be used in a function that
    // returns a picture.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    QCoreApplication::processEvents();
    QImage picture = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Without this the canvas would delete the widget as its child at the end of the function, and
    // the caller would be left with a dangling pointer that it deletes again.
    view->setParent(nullptr);
    return picture;
}

TEST_P(LinuxRenderTest, Overview)
{
    LinuxPageFixture f;
    // Six runs fill the charts. Each adds 9000 B received and 700 B sent over the one before,
    // while the CPU share stays close to one half: 30 of 60 ticks for i = 0, 30 of 65 for i = 5.
    for (int i = 0; i < 6; ++i)
        f.collect(samplingOutput(100 + 20 * i, 900, 110 + 20 * (i + 1), 930 + i, 4096 + 9000 * i, 2048 + 700 * i));
    auto* view = new LinuxServerOverviewView(overviewContext(f));
    // The whole page, with the sections that come after the first frame.
    view->finishSections();
    const QImage picture = shoot(view, QSize(1300, 1500));
    ASSERT_TRUE(picture.save(renderDirectory() + QStringLiteral("/overview-%1.png").arg(scheme())));
    // A blank or hardly drawn page has few colours, so this catches a picture that was saved but
    // shows nothing useful.
    EXPECT_GT(test::distinctColors(picture), 200);
    // The hero is its own dark-glass surface: its middle differs from the canvas corner.
    EXPECT_FALSE(test::colorsClose(picture.pixel(700, 120), picture.pixel(2, 2), 4));
    delete view;
}

// Before the first sample the page shows the server's runtime state on a card
// whose shadow the page paints: the card carries no effect that would repaint
// it whole for every frame of the hero's appearance, and its shadow still
// falls on the backdrop below it.
TEST_P(LinuxRenderTest, RuntimeStateCardCastsItsShadowOnThePage)
{
    LinuxPageFixture f;
    f.runtime.update(f.server.id, [](ServerRuntimeStatus& s) { s.data = ServerDataPhase::loading; });
    auto* view = new LinuxServerOverviewView(overviewContext(f));
    const QImage picture = shoot(view, QSize(1200, 900));
    ASSERT_TRUE(picture.save(renderDirectory() + QStringLiteral("/overview-status-%1.png").arg(scheme())));
    QWidget* card = view->contentWidget();
    ASSERT_EQ(card->objectName(), QStringLiteral("runtimeState"));
    EXPECT_EQ(card->graphicsEffect(), nullptr);
    // The view filled the canvas from its top left corner, so the card's rectangle in view
    // coordinates is also its place in the picture. The geometry still holds after shoot has
    // detached the view.
    const QRect g(card->mapTo(view, QPoint(0, 0)), card->size());
    const int x = g.center().x();
    // One point lies 8 pixels under the card, within its shadow, and the other 110 pixels under
    // it, beyond the shadow. The picture must be tall enough to hold the second one.
    const int shadowed = qGray(picture.pixel(x, g.bottom() + 8));
    const int bare = qGray(picture.pixel(x, g.bottom() + 110));
    // Darker than the light backdrop, a blue-grey glow on the near-black one.
    EXPECT_GT(std::abs(shadowed - bare), 4) << "the card's shadow shows on the backdrop under it";
    delete view;
}

TEST_P(LinuxRenderTest, BackgroundMonitorCardForms)
{
    LinuxPageFixture f;
    // Three hours before the fixture's clock, which gives the "3 小时" expected from the running
    // form.
    const Date since = f.now.addingSeconds(-3 * 3600);
    const struct {
        const char* name;
        LinuxBackgroundMonitorState state;
        bool busy;
        QString error;
        QString title;
        QString detail;
    } forms[] = {
        {"offer", LinuxBackgroundMonitorState::notInstalled(), false, {}, QStringLiteral("开启后台监控"),
         QStringLiteral("App 关闭时服务器也会继续记录，下次打开直接看到过去 7 天的趋势。")},
        {"offer-busy", LinuxBackgroundMonitorState::notInstalled(), true, QStringLiteral("后台监控设置失败。"),
         QStringLiteral("开启后台监控"), QStringLiteral("App 关闭时服务器也会继续记录，下次打开直接看到过去 7 天的趋势。")},
        {"running", LinuxBackgroundMonitorState::installed(since), false, {}, QStringLiteral("后台监控已开启"),
         QStringLiteral("已记录 3 小时 · 每分钟一次，保留 7 天")},
        {"unsupported", LinuxBackgroundMonitorState::unsupported(QStringLiteral("这台服务器没有 crontab。")), false, {},
         QString(), QStringLiteral("这台服务器没有 crontab。")},
    };
    // Starts as a null picture, so the first form always passes the comparison; after that each
    // form has to look different from the one before it.
    QImage previous;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // The card takes the fixture's clock, so the recorded time is counted from the same moment
        // as the since value above.
        auto* card = new LinuxBackgroundMonitorCard(f.server, *f.monitoring, [&f] { return f.now; });
        card->showState(form.state, form.busy, form.error);
        EXPECT_EQ(card->titleText(), form.title);
        EXPECT_EQ(card->detailText(), form.detail);
        EXPECT_EQ(card->errorText(), form.error);
        // The button is looked at only for the two offer forms. While busy it is disabled and its
        // text changes, but the card's title stays the same.
        if (form.state.value() == LinuxBackgroundMonitorState::Case::notInstalled) {
            ASSERT_NE(card->installButton(), nullptr);
            EXPECT_EQ(card->installButton()->isEnabled(), !form.busy);
            EXPECT_EQ(card->installButton()->text(), form.busy ? QStringLiteral("正在开启…") : form.title);
        }
        const QImage picture = shoot(card, QSize(900, 130));
        ASSERT_TRUE(picture.save(renderDirectory() + QStringLiteral("/collector-%1-%2.png").arg(QString::fromLatin1(form.name), scheme())));
        EXPECT_GT(test::distinctColors(picture), 8);
        EXPECT_NE(picture, previous);
        previous = picture;
        delete card;
    }
    // Nothing known yet: no card at all.
    LinuxBackgroundMonitorCard unknown(f.server, *f.monitoring);
    unknown.showState(LinuxBackgroundMonitorState::unknown(), false, {});
    EXPECT_TRUE(unknown.isHidden());
    EXPECT_EQ(unknown.form(), LinuxBackgroundMonitorState::Case::unknown);
}

// The generator puts Light or Dark at the end of the test names. GoogleTest needs these names to
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Appearances, LinuxRenderTest, ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const ::testing::TestParamInfo<ColorScheme>& p) {
                             return std::string(p.param == ColorScheme::dark ? "Dark" : "Light");
                         });

// With no view provided for the processes module, the page shows a placeholder that starts with
// the module's title. Choosing the overview then replaces it with the real view.
TEST(LinuxServerWorkspacePage, ModulesWithoutViewsNameTheirPage)
{
    LinuxPageFixture f;
    LinuxServerWorkspaceView page(pageContext(f, LinuxServerModule::processes));
    page.show();
    auto* state = qobject_cast<ContentUnavailableView*>(page.moduleView());
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->title().startsWith(title(LinuxServerModule::processes))) << state->title().toStdString();
    page.setModule(LinuxServerModule::overview);
    EXPECT_NE(qobject_cast<LinuxServerOverviewView*>(page.moduleView()), nullptr);
}

// The terminal is an action and not a page of its own: asking for it calls openTerminal once per
// request and never makes it the current module.
TEST(LinuxServerWorkspacePage, TheTerminalModuleOpensTheServersTerminalAndThePageStays)
{
    LinuxPageFixture f;
    int opened = 0;
    QList<LinuxServerModule> navigated;
    LinuxServerWorkspaceContext context = pageContext(f, LinuxServerModule::terminal);
    context.openTerminal = [&] { ++opened; };
    context.navigate = [&](LinuxServerModule module) { navigated << module; };
    // Built for it: the page shows the overview and the terminal opens.
    LinuxServerWorkspaceView page(std::move(context));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(page.module(), LinuxServerModule::overview);
    EXPECT_NE(qobject_cast<LinuxServerOverviewView*>(page.moduleView()), nullptr);

    // Chosen on a shown page: the module view stays as it is.
    page.setModule(LinuxServerModule::processes);
    // A QPointer turns null when its widget is deleted, so the comparison below fails if the view
    // was rebuilt, even when a new one lands at the same address.
    QPointer<QWidget> shown = page.moduleView();
    page.setModule(LinuxServerModule::terminal);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(page.module(), LinuxServerModule::processes);
    EXPECT_EQ(page.moduleView(), shown);
    // The fallback to the overview and the request for the terminal both happen inside the page,
    // without asking the owner to navigate.
    EXPECT_TRUE(navigated.isEmpty());
}

TEST(LinuxServerWorkspacePage, SearchReachesOnlyModulesWithASearchField)
{
    LinuxPageFixture f;
    LinuxServerWorkspaceView page(pageContext(f, LinuxServerModule::overview));
    for (LinuxServerModule module : {LinuxServerModule::overview, LinuxServerModule::docker, LinuxServerModule::system,
                                     LinuxServerModule::storage}) {
        page.setModule(module);
        page.focusSearch();
    }
    EXPECT_EQ(page.searchRequests(), 0);
    page.setModule(LinuxServerModule::files);
    page.focusSearch();
    page.focusSearch();
    // Two calls on the same module count as two requests; a repeated one is not merged with the
    // first.
    EXPECT_EQ(page.searchRequests(), 2);
}

TEST(LinuxServerWorkspacePage, InspectorPaneFollowsTheModuleAndTheSelection)
{
    LinuxPageFixture f;
    LinuxServerWorkspaceView page(pageContext(f, LinuxServerModule::processes));
    page.resize(1400, 800);
    page.show();
    const QUuid id = f.server.id;
    f.workspace->inspectorStore().setInspectorSelection(
        LinuxInspectorSelection::service(id, QStringLiteral("nginx.service")), id);
    // The store counts the inspector as presented whatever module is open. Whether the pane
    // appears is decided by the page, which also checks that the selection fits its module.
    EXPECT_TRUE(f.workspace->inspectorStore().presentedInspectorServerIDs().contains(id));
    // A service selection stays hidden on the processes page.
    EXPECT_FALSE(page.isInspectorShown());
    EXPECT_EQ(page.inspectorPane(), nullptr);
    page.setModule(LinuxServerModule::services);
    EXPECT_TRUE(page.isInspectorShown());
    ASSERT_NE(page.inspectorPane(), nullptr);
    // Lets the layout run, since the width of the pane's container is read just below.
    QCoreApplication::processEvents();
    // No service inspector yet: the pane names it.
    EXPECT_EQ(page.inspectorPane()->inspector()->objectName(), QStringLiteral("inspectorUnavailable"));
    EXPECT_GE(page.inspectorPane()->parentWidget()->width(), LinuxServerWorkspaceView::inspectorMinimumWidth);
    EXPECT_LE(page.inspectorPane()->parentWidget()->width(), LinuxServerWorkspaceView::inspectorMaximumWidth);
    EXPECT_TRUE(page.canToggleInspector());
    page.toggleInspector();
    EXPECT_FALSE(page.isInspectorShown());
    // Toggling hides the pane but leaves the selection in the store, which is why the second
    // toggle can bring the same inspector back.
    EXPECT_TRUE(f.workspace->inspectorStore().inspectorSelection(id).has_value());
    page.toggleInspector();
    EXPECT_TRUE(page.isInspectorShown());
    // Docker has no pane and no toggle.
    page.setModule(LinuxServerModule::docker);
    EXPECT_FALSE(page.isInspectorShown());
    EXPECT_FALSE(page.canToggleInspector());
}

TEST(LinuxServerWorkspacePage, ASelectionOfAnotherServerIsNoLongerAvailable)
{
    LinuxPageFixture f;
    LinuxWorkspaceModuleViews views;
    int built = 0;
    // Counts how often an inspector is built. The widget is handed to the given parent, which then
    // owns it.
    views.fileInspector = [&built](const LinuxModuleViewContext&, const LinuxInspectorSelection&, QWidget* parent) {
        ++built;
        return new QWidget(parent);
    };
    const LinuxModuleViewContext context{f.server, f.directory, *f.workspace, *f.coordinator};
    // A fresh UUID does not match the fixture's server, so the view shows the unavailable state
    // and the factory is not called at all, as the count below confirms.
    LinuxInspectorView other(context, views, LinuxInspectorSelection::file(QUuid::createUuid(), QStringLiteral("/etc")));
    auto* state = qobject_cast<ContentUnavailableView*>(other.inspector());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->title(), QStringLiteral("选择不再可用"));
    EXPECT_EQ(state->symbol(), QStringLiteral("sidebar.trailing"));
    EXPECT_EQ(built, 0);
    LinuxInspectorView own(context, views, LinuxInspectorSelection::file(f.server.id, QStringLiteral("/etc")));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(qobject_cast<ContentUnavailableView*>(own.inspector()), nullptr);
}

TEST(LinuxServerWorkspacePage, StorageWarningAndAssistantButton)
{
    LinuxPageFixture f;
    auto context = pageContext(f, LinuxServerModule::storage);
    int asked = 0;
    context.askAssistant = [&asked] { ++asked; };
    LinuxServerWorkspaceView page(std::move(context));
    page.show();
    EXPECT_FALSE(page.isStorageWarningShown());
    const QString problem = QStringLiteral("无法保存监控历史；实时采集继续，重启后可能丢失本次采样。");
    // The warning follows the store within the call, both when the error is set and when it is
    // cleared, so no wait is needed.
    f.monitoring->setStorageError(problem);
    EXPECT_TRUE(page.isStorageWarningShown());
    EXPECT_EQ(page.storageWarningText(), problem);
    f.monitoring->setStorageError(std::nullopt);
    EXPECT_FALSE(page.isStorageWarningShown());

    // The assistant's item goes to the window's toolbar, not onto the page.
    const std::vector<RouteToolbarItem> items = page.toolbarItems();
    ASSERT_EQ(items.size(), 1u);
    // The toolbar item carries the page's own action, so changes of its text or visibility reach
    // the toolbar without a new item.
    EXPECT_EQ(items[0].action, page.assistantAction());
    EXPECT_EQ(items[0].symbol, QStringLiteral("sparkles"));
    EXPECT_TRUE(page.findChildren<QAbstractButton*>(QStringLiteral("askAssistant")).isEmpty());
    ASSERT_TRUE(page.assistantAction()->isVisible());
    EXPECT_EQ(page.assistantAction()->text(), QStringLiteral("排查磁盘空间异常"));
    page.setModule(LinuxServerModule::network);
    // The same action gets another text when the module changes: storage asks about disk space,
    // network about resource pressure.
    EXPECT_EQ(page.assistantAction()->text(), QStringLiteral("分析资源压力"));
    page.assistantAction()->trigger();
    EXPECT_EQ(asked, 1);

    LinuxServerWorkspaceView without(pageContext(f, LinuxServerModule::storage));
    without.show();
    // Without an askAssistant callback the action would do nothing, so it is hidden.
    EXPECT_FALSE(without.assistantAction()->isVisible());
}

TEST(LinuxServerWorkspacePage, RefreshRunsWhatTheModuleShows)
{
    LinuxPageFixture f;
    LinuxServerWorkspaceView page(pageContext(f, LinuxServerModule::overview));
    // The overview forces a host refresh: one sampling run.
    f.sampling->outputs.push_back(samplingOutput(100, 900, 110, 930));
    page.refresh();
    // Waits for both conditions: a run may be counted as soon as it starts, while its metrics are
    // read only after the coordinator has finished.
    ASSERT_TRUE(test::waitUntil([&] { return f.sampling->runs == 1 && !f.coordinator->isRefreshing(f.server.id); }));
    EXPECT_TRUE(f.monitoring->metrics(f.server).has_value());
    // The processes page reloads the process list instead.
    page.setModule(LinuxServerModule::processes);
    // Taken after the switch, so a list loaded while opening the processes module is not mistaken
    // for the one the refresh asks for.
    const int listsBefore = f.processes->listCalls;
    page.refresh();
    ASSERT_TRUE(test::waitUntil([&] { return f.processes->listCalls == listsBefore + 1; }));
    // The count is still the one from the overview: refreshing the process list starts no sampling
    // run.
    EXPECT_EQ(f.sampling->runs, 1);
}

} // namespace
} // namespace tw
