// Paints every view of the design system in the light and the dark appearance
// at its natural size, writes the pictures to $TW_BUILD_DIR/render/design/
// (for people to look at), and checks that each view painted something of
// the right size.
#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/TWArcGauge.h"
#include "design/views/GaugeGeometry.h"
#include "design/views/TWDataViews.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWLiveDot.h"
#include "design/views/TWRing.h"
#include "design/views/TWSparkline.h"
#include "design/views/TWStatePill.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "support/TestSupport.h"
#include "design/DesignTestSupport.h"

#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using namespace tw;

namespace {

// One picture to take. The list holds recipes rather than widgets, so a view is made only when its
// turn comes, under the appearance of the running test.
struct Specimen {
    // Becomes part of the file name, as in ring-light.png, so it must be unique: a second specimen
    // of the same name would overwrite the first one's picture.
    QString name;
    // Returns a new view without a parent. The test puts it into a canvas, which then owns and
    // deletes it.
    std::function<QWidget*()> make;
    // A zero height asks for the height to be worked out: {220, 0} is 220 wide and as high as the
    // view needs there. An empty {} is Qt's invalid size and leaves both sides to the view.
    QSize size; // empty: the view's own size hint (height for width where it has one)
};

// Makes a lively but repeatable curve from two sines, so the pictures are the same on every run.
// Values stay within 1.4 times the amplitude of the base: wave(40, 55, 18) lies between 29.8 and
// 80.2, inside the 0 to 100 domain it is drawn in.
Samples wave(int n, double base, double amplitude, double phase = 0)
{
    Samples out;
    for (int i = 0; i < n; ++i)
        out.push_back(base + amplitude * std::sin(i * 0.45 + phase) + amplitude * 0.4 * std::sin(i * 1.7 + phase));
    return out;
}

// Returns the gauge as a plain QWidget, so that a specimen can build a gauge and its readout in
// one expression.
QWidget* withCenter(TWArcGauge* gauge, TWGaugeReadout* readout)
{
    gauge->setCenter(readout);
    return gauge;
}

// Stacks the items without outer margins, so the widget's size is that of its contents and the
// spacing between them.
QWidget* column(std::initializer_list<QWidget*> items, int spacing = 12)
{
    // The layout is installed on the new widget at once, so adding an item also makes that widget
    // its parent. Whoever deletes the column deletes the items too.
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // Fixed-size pieces (pills, buttons) keep their size at the leading edge.
    for (QWidget* item : items)
        layout->addWidget(item, 0,
                          item->sizePolicy().horizontalPolicy() == QSizePolicy::Fixed ? Qt::AlignLeft : Qt::Alignment());
    return w;
}

// The horizontal counterpart of column, with the same ownership. No alignment is given, so the
// layout shares the width among the items by their size policies.
QWidget* row(std::initializer_list<QWidget*> items, int spacing = 12)
{
    auto* w = new QWidget;
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* item : items)
        layout->addWidget(item);
    return w;
}

// The values are picked to reach the different looks of a view: an ordinary reading, a high one,
// one close to full, and none at all. Adding a view to the list is enough to have it painted and
// checked in both appearances.
std::vector<Specimen> specimens()
{
    using M = TW::Metric;
    std::vector<Specimen> out;
    // The padding of 20 on each side leaves 218 - 40 = 178 for the gauge, the size it is also
    // given on the page in the Overview test.
    out.push_back({"arc-gauge-ticks-hero", [] {
                       auto* hero = new TWHeroSurface(26, TW::color(M::cpu), {.padding = 20});
                       hero->setContent(withCenter(
                           new TWArcGauge(0.46, M::cpu, 10, 52, {.style = TWArcGaugeStyle::ticks, .onDark = true}),
                           new TWGaugeReadout(0.46, QStringLiteral("CPU"), 38, {.onDark = true})));
                       return hero;
                   },
                   {218, 218}});
    // The same tick style on the plain canvas instead of a dark surface, with a reading of 86% so
    // that it is drawn in its raised state. The gauge and its readout each take the value, so the
    // two numbers must be kept equal.
    out.push_back({"arc-gauge-ticks-warning", [] {
                       return withCenter(new TWArcGauge(0.86, M::memory, 10, 48, {.style = TWArcGaugeStyle::ticks}),
                                         new TWGaugeReadout(0.86, QStringLiteral("内存"), 30));
                   },
                   {138, 138}});
    out.push_back({"arc-gauge-solid-critical", [] {
                       return withCenter(new TWArcGauge(0.95, M::disk, 12, 48, {.style = TWArcGaugeStyle::solid}),
                                         new TWGaugeReadout(0.95, QStringLiteral("磁盘"), 30));
                   },
                   {150, 150}});
    // No reading at all, which is not the same as zero: both the gauge and the readout get an
    // empty value and have to show that there is nothing to report.
    out.push_back({"arc-gauge-solid-empty", [] {
                       return withCenter(
                           new TWArcGauge(std::nullopt, M::cpu, 10, 48, {.style = TWArcGaugeStyle::solid}),
                           new TWGaugeReadout(std::nullopt, QStringLiteral("CPU"), 30));
                   },
                   {138, 138}});
    // The text in the centre is a separate widget that knows nothing of the ring, so its 62 has to
    // be kept in step with the 0.62 by hand.
    out.push_back({"ring", [] {
                       auto* r = new TWRing(0.62, M::memory, 9);
                       auto* label =
                           new TWValueText(QStringLiteral("62"), 20, QFont::DemiBold, {.unit = QStringLiteral("%")});
                       r->setCenter(label);
                       return r;
                   },
                   {96, 96}});
    out.push_back({"concentric-rings", [] {
                       return new TWConcentricRings({{1, 0.72, M::cpu}, {2, 0.55, M::memory}, {3, 0.31, M::disk}}, 8, 4);
                   },
                   {120, 120}});
    // The shares add up to 0.901, so the circle is not fully covered. The last one, 0.001, would
    // span only 0.36 of a degree and shows how the ring treats a slice too thin to see.
    out.push_back({"segment-ring", [] {
                       auto* r = new TWSegmentRing({{QStringLiteral("running"), 0.55, TW::positive()},
                                                    {QStringLiteral("paused"), 0.15, TW::warning()},
                                                    {QStringLiteral("stopped"), 0.2, TW::neutral()},
                                                    {QStringLiteral("dead"), 0.001, TW::critical()}},
                                                   12, 3);
                       r->setCenter(new TWValueText(QStringLiteral("18"), 28, QFont::Bold));
                       return r;
                   },
                   {128, 128}});
    // Three readings one under the other at the same width, so the ticks can be compared: about a
    // third, high, and nearly full.
    out.push_back({"tick-meters", [] {
                       return column({new TWTickMeter(0.34, M::cpu, 14, 2, 2.5),
                                      new TWTickMeter(0.83, M::memory, 14, 2, 2.5),
                                      new TWTickMeter(0.97, M::disk, 14, 2, 2.5)},
                                     8);
                   },
                   {220, 0}});
    // Covers the odd ends of the meter: a fill of 2% that is narrower than the bar is high, one
    // without a peak, and one with a peak but no current value.
    out.push_back({"capsule-meters", [] {
                       return column({new TWCapsuleMeter(0.02, M::cpu, 8, {.peak = 0.5}),
                                      new TWCapsuleMeter(0.58, M::swap, 8, {.peak = 0.74}),
                                      new TWCapsuleMeter(0.93, M::disk, 8),
                                      new TWCapsuleMeter(std::nullopt, M::load, 8, {.peak = 0.5})},
                                     6);
                   },
                   {220, 0}});
    out.push_back({"sparkline", [] {
                       return new TWSparkline(wave(30, 40, 12), M::cpu, 1.6,
                                              {.showsArea = true, .showsEndpoint = true});
                   },
                   {92, 40}});
    // Two missing samples side by side and one alone split the line into three runs: 0 to 5, 8 to
    // 14 and 16 to 23. The gaps must stay open rather than be bridged or drawn as zero.
    out.push_back({"sparkline-gaps", [] {
                       Samples s = wave(24, 20, 8, 1);
                       s[6] = std::nullopt;
                       s[7] = std::nullopt;
                       s[15] = std::nullopt;
                       return new TWSparkline(s, M::networkUp, 1.6, {.showsArea = true, .showsEndpoint = true});
                   },
                   {180, 48}});
    // The fixed domain keeps the curve on a 0 to 100 scale instead of stretching it to its own
    // range. The labels are plain text and are not computed from the samples.
    out.push_back({"trend-strip", [] {
                       return new TWTrendStrip(wave(40, 55, 18), M::memory, 44,
                                               {.domain = ValueRange{0, 100},
                                                .startLabel = QStringLiteral("10:00"),
                                                .endLabel = QStringLiteral("现在"),
                                                .peakLabel = QStringLiteral("峰值 78%")});
                   },
                   {260, 0}});
    // Of the two samples only one has a value, which is too little to draw a line through, so the
    // strip shows what it looks like while waiting for more.
    out.push_back({"trend-strip-waiting", [] {
                       return new TWTrendStrip({std::nullopt, 5.0}, M::load, 44);
                   },
                   {260, 0}});
    // The pulsing dots are still in the picture, since the fixture turns motion off.
    out.push_back({"live-dots", [] {
                       return row({new TWLiveDot(TW::positive(), 9, {.pulses = true}), new TWLiveDot(TW::warning(), 9),
                                   new TWLiveDot(TW::critical(), 7, {.pulses = true})});
                   },
                   {}});
    // Six facts in three columns make two rows. The byte count is 64 times 2 to the 30th, a round
    // 64 in the memory style; the load alone carries a tint.
    out.push_back({"fact-grid", [] {
                       return new TWFactGrid({{QStringLiteral("主机名"), QStringLiteral("pve-node-01"), std::nullopt},
                                              {QStringLiteral("内核"), QStringLiteral("6.8.12-4-pve"), std::nullopt},
                                              {QStringLiteral("运行时间"), QStringLiteral("42 天 3 小时"), std::nullopt},
                                              {QStringLiteral("负载"), QStringLiteral("3.42"), TW::warning()},
                                              {QStringLiteral("CPU"), QStringLiteral("16 核"), std::nullopt},
                                              {QStringLiteral("内存"), TW::formatBytes(68'719'476'736, TW::ByteCountStyle::memory),
                                               std::nullopt}},
                                             3);
                   },
                   {360, 0}});
    // The named parts take 0.74 of the bar. The remainder is given without a share, as it is
    // whatever is left, here 0.26.
    out.push_back({"stacked-bar", [] {
                       return new TWStackedBar({{QStringLiteral("应用"), 0.46, QStringLiteral("7.4 GB"), TW::color(M::memory)},
                                                {QStringLiteral("缓存"), 0.22, QStringLiteral("3.5 GB"), TW::color(M::swap)},
                                                {QStringLiteral("缓冲"), 0.06, QStringLiteral("1 GB"), TW::color(M::load)}},
                                               TWStackedBar::Remainder{QStringLiteral("空闲"), QStringLiteral("4.1 GB")}, 10);
                   },
                   {340, 0}});
    // 48 samples in 60 slots leave 12 slots without data. The gap at index 20 is in the download
    // series only, so the upload bar of that slot still has to be drawn.
    out.push_back({"mirror-histogram", [] {
                       Samples down = wave(48, 30, 25), up = wave(48, 10, 8, 2);
                       down[20] = std::nullopt;
                       return new TWMirrorHistogram(down, up, 56, 2, 5,
                                                    {.slots = 60, .scale = HistogramScale::compressed});
                   },
                   {320, 0}});
    out.push_back({"status-headline", [] {
                       return new TWStatusHeadline(
                           QStringLiteral("Linux 服务器 · 生产环境"), QStringLiteral("db-primary.internal"), TW::positive(),
                           {.trailing = QStringLiteral("5 秒前更新"),
                            .detail = QStringLiteral("Debian 12 · 16 核 · 64 GB 内存，所有服务运行正常。"),
                            .pulses = true});
                   },
                   {360, 0}});
    // A five-digit count beside a trailing button tests how the header divides a width of 320.
    out.push_back({"section-header", [] {
                       return new TWSectionHeader(
                           QStringLiteral("容器"),
                           {.count = 12345,
                            .trailing = new TWPillButton(QStringLiteral("刷新"), {.role = TWPillRole::secondary,
                                                                                  .compact = true,
                                                                                  .symbol = QStringLiteral("arrow.clockwise")})});
                   },
                   {320, 0}});
    out.push_back({"eyebrow-value-pill", [] {
                       return column({new TWEyebrow(QStringLiteral("CPU 使用率"),
                                                    {.symbol = QStringLiteral("cpu"), .tint = TW::color(M::cpu)}),
                                      new TWValueText(QStringLiteral("46"), 46, QFont::Bold, {.unit = QStringLiteral("%")}),
                                      new TWStatusPill(QStringLiteral("运行正常"), TW::positive(), {.pulses = true}),
                                      new TWStatusPill(QStringLiteral("需要关注"), TW::warning())},
                                     8);
                   },
                   {}});
    // The last row has no colour, as for a remainder that is not drawn in the chart; its text
    // should still line up with the others.
    out.push_back({"legend-rows", [] {
                       return column({new TWLegendRow(TW::color(M::cpu), QStringLiteral("用户"), QStringLiteral("32%"),
                                                      {.emphasized = true}),
                                      new TWLegendRow(TW::color(M::memory), QStringLiteral("系统"), QStringLiteral("9%")),
                                      new TWLegendRow(std::nullopt, QStringLiteral("空闲"), QStringLiteral("59%"))},
                                     8);
                   },
                   {200, 0}});
    // The choices are QVariant values and a function turns each into its title. Here the values
    // are the titles already.
    out.push_back({"segmented", [] {
                       auto* regular = new TWSegmented({QStringLiteral("1h"), QStringLiteral("6h"), QStringLiteral("24h"),
                                                        QStringLiteral("7d")},
                                                       [](const QVariant& v) { return v.toString(); }, {.compact = false});
                       regular->setSelection(QStringLiteral("24h"));
                       // The numbers 1 to 3 are values, not positions, so the title function
                       // subtracts one before indexing. For the same reason setSelection(1) below
                       // picks the first title, "端口".
                       auto* compact = new TWSegmented({1, 2, 3},
                                                       [](const QVariant& v) {
                                                           return QStringList{QStringLiteral("端口"), QStringLiteral("挂载"),
                                                                              QStringLiteral("定时器")}[v.toInt() - 1];
                                                       },
                                                       {.compact = true});
                       compact->setSelection(1);
                       return column({regular, compact}, 10);
                   },
                   {280, 0}});
    // Sets each control to a state away from its start, so that the picture shows a switch in both
    // positions, a slider between its ends and a picker with a choice.
    out.push_back({"form-controls", [] {
                       auto* on = new TWSwitch(QStringLiteral("开"));
                       on->setOn(true);
                       auto* slider = new TWSlider(10, 22, 0.5);
                       slider->setValue(13.5);
                       auto* picker = new TWPicker(QStringLiteral("配色方案"));
                       picker->addRow(QStringLiteral("Tarnwick 午夜蓝"), 1);
                       picker->addRow(QStringLiteral("高对比度"), 2);
                       // Takes the tag passed to addRow, not a row index: tag 1 is the first row.
                       // The rows are added first so that the tag can be found.
                       picker->setCurrentTag(1);
                       return column({row({on, new TWSwitch(QStringLiteral("关"))}, 12), slider, picker}, 10);
                   },
                   {220, 0}});
    out.push_back({"pill-buttons", [] {
                       // Built ahead of the column because disabling takes a separate call and
                       // cannot be part of the expression below.
                       auto* disabled =
                           new TWPillButton(QStringLiteral("已停用"), {.role = TWPillRole::secondary, .compact = true});
                       disabled->setEnabled(false);
                       return column(
                           {row({new TWPillButton(QStringLiteral("连接"),
                                                  {.role = TWPillRole::primary, .symbol = QStringLiteral("terminal")}),
                                 new TWPillButton(QStringLiteral("编辑"),
                                                  {.role = TWPillRole::secondary, .symbol = QStringLiteral("pencil")}),
                                 new TWPillButton(QStringLiteral("删除"),
                                                  {.role = TWPillRole::destructive, .symbol = QStringLiteral("trash")})}),
                            row({new TWPillButton(QStringLiteral("重试"), {.role = TWPillRole::primary, .compact = true}),
                                 new TWPillButton(QStringLiteral("取消"), {.role = TWPillRole::secondary, .compact = true}),
                                 disabled})});
                   },
                   {}});
    // The three kinds of surface under one another. The pill inside the hero is told that it
    // stands on a dark ground, while the contents of the other two keep their normal colours.
    out.push_back({"surfaces", [] {
                       auto* card = new TWSurface(22, TW::card(), {.padding = 16});
                       card->setContent(new TWStatusHeadline(QStringLiteral("卡片"), QStringLiteral("页面面板"), TW::accent()));
                       auto* inset = new TWInsetSurface(12, {.padding = 12});
                       inset->setContent(
                           new TWLegendRow(TW::accent(), QStringLiteral("内嵌"), QStringLiteral("12"), {.emphasized = true}));
                       auto* hero = new TWHeroSurface(26, TW::positive(), {.padding = 16});
                       hero->setContent(new TWStatusPill(QStringLiteral("在线"), TW::positive(), {.onDark = true}));
                       return column({card, inset, hero}, 20);
                   },
                   {300, 0}});
    // Puts rings of two sizes in one row, one of them without a value, so that the alignment of
    // unequal neighbours and the empty look can both be judged inside a card.
    out.push_back({"desktop-chrome", [] {
                       auto* card = new DesktopCard(16, 22);
                       card->setContent(column(
                           {new DesktopSectionHeader(QStringLiteral("资源"),
                                                     {.subtitle = QStringLiteral("过去 24 小时"),
                                                      .trailing = new TWStatePill(QStringLiteral("健康"), TW::positive())}),
                            row({new DesktopMetricRing(0.456, DesktopSystemColor::blue(), 64),
                                 new DesktopMetricRing(0.81, DesktopSystemColor::orange(), 64),
                                 new DesktopMetricRing(std::nullopt, DesktopSystemColor::purple(), 64),
                                 new DesktopMetricRing(0.97, DesktopSystemColor::teal(), 96)}),
                            new TWStatePill(QStringLiteral("不健康"), TW::critical())}));
                       return card;
                   },
                   {400, 0}});
    out.push_back({"search-field", [] { return new DesktopToolbarSearchField(QString(), QStringLiteral("搜索")); },
                   {260, 0}});
    // An unreachable server offers a retry, and the empty callback is enough for the button to
    // appear. Without the callback the block would be drawn with no button.
    out.push_back({"state-block-unreachable", [] {
                       return new ServerRuntimeStateView(
                           test::runtimeStatus(ServerDataPhase::unavailable, ServerAccessPhase::unknown, ServerTransportPhase::unreachable),
                           [] {});
                   },
                   {480, 360}});
    // The transport is reachable here, yet the block asks for credentials, because the access
    // phase is considered before the transport phase.
    out.push_back({"state-block-credentials", [] {
                       return new ServerRuntimeStateView(
                           test::runtimeStatus(ServerDataPhase::unavailable, ServerAccessPhase::credentialsMissing, ServerTransportPhase::reachable),
                           [] {});
                   },
                   {480, 360}});
    // Nothing has been checked yet, so there is neither a recovery nor a callback, and the block
    // is drawn without a button in a slightly lower frame.
    out.push_back({"state-block-first-check", [] {
                       return new ServerRuntimeStateView(
                           test::runtimeStatus(ServerDataPhase::unavailable, ServerAccessPhase::unknown, ServerTransportPhase::unknown));
                   },
                   {480, 320}});
    out.push_back({"linux-state-empty", [] {
                       return new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::empty, QStringLiteral("没有计划任务"),
                                                          QStringLiteral("此服务器上没有 cron 条目或 systemd 定时器。"));
                   },
                   {480, 320}});
    // The data phase must be stale. In any other phase the notice hides and reports a height of 0,
    // which naturalSize raises to 1, and the test would then fail for having painted almost
    // nothing.
    out.push_back({"runtime-notice", [] {
                       return new ServerRuntimeNotice(
                           test::runtimeStatus(ServerDataPhase::stale, ServerAccessPhase::authorizationRequired, ServerTransportPhase::reachable,
                                   ServerRuntimeIssue{ServerRuntimeIssueKind::authorizationRequired,
                                                      QStringLiteral("钥匙串已锁定，无法读取已保存的凭据。"), std::nullopt,
                                                      ServerRuntimeRecovery::authorizeCredentials}),
                           [] {});
                   },
                   {520, 0}});
    // The first two dots take their state from the status. The third has a default status and no
    // legacy value either.
    out.push_back({"availability-dots", [] {
                       return row({new ServerAvailabilityDot(
                                       test::runtimeStatus(ServerDataPhase::current, ServerAccessPhase::available, ServerTransportPhase::reachable),
                                       std::nullopt),
                                   new ServerAvailabilityDot(
                                       test::runtimeStatus(ServerDataPhase::unavailable, ServerAccessPhase::unknown, ServerTransportPhase::unreachable),
                                       std::nullopt),
                                   new ServerAvailabilityDot(ServerRuntimeStatus{}, std::nullopt)},
                                  8);
                   },
                   {}});
    out.push_back({"background-loading", [] {
                       return new DesktopBackgroundLoadingView(QStringLiteral("正在读取历史数据"),
                                                               QStringLiteral("首次打开需要从服务器读取最近七天的采样。"),
                                                               QStringLiteral("chart.xyaxis.line"));
                   },
                   {420, 220}});
    out.push_back({"content-unavailable", [] {
                       return new ContentUnavailableView(QStringLiteral("终端会话不再可用"),
                                                         QStringLiteral("terminal.badge.exclamationmark"),
                                                         QStringLiteral("请在主窗口的终端工作区重新打开会话。"));
                   },
                   {540, 360}});
    return out;
}

// Uses TW_BUILD_DIR when it is set and the tests' scratch directory otherwise. mkpath also creates
// the parents and accepts a directory that exists; if it fails, the saving of the pictures fails
// and reports it.
QString renderDirectory()
{
    const QString base = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory());
    const QString dir = base + QStringLiteral("/render/design");
    QDir().mkpath(dir);
    return dir;
}

// Picks the size in three steps: a complete request is used as it is, a width alone gets a
// computed height, and an empty request takes both from the view's hints.
QSize naturalSize(QWidget* view, QSize requested)
{
    // Qt calls a size valid from zero upwards, so {220, 0} passes isValid. The second test sends
    // it on to have its height computed.
    if (requested.isValid() && requested.height() > 0)
        return requested;
    // A view may report a minimum larger than its preferred size; taking the larger of the two on
    // each side keeps it from being squeezed.
    const QSize hint = view->sizeHint().expandedTo(view->minimumSizeHint());
    const int w = requested.width() > 0 ? requested.width() : hint.width();
    int h = hint.height();
    // The hint's height belongs to the hint's width. When a specimen fixes another width, wrapped
    // text needs more or fewer lines, so the height is asked for at that width, from the view
    // first and then from its layout.
    if (view->hasHeightForWidth())
        h = view->heightForWidth(w);
    else if (view->layout() && view->layout()->hasHeightForWidth())
        h = view->layout()->totalHeightForWidth(w);
    // Keeps the height positive even for a view that reports zero or less. Such a view is not
    // stopped by the height assertion in the test but is caught by its pixel count.
    return {w, std::max(1, h)};
}

// Counts the pixels that differ from the canvas behind the view.
int differingPixels(const QImage& with, const QImage& without)
{
    // The bounds come from the first image, so both must have the same size. Pixels are compared
    // exactly, and a comparison adds 0 or 1 to the count.
    int count = 0;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            count += with.pixel(x, y) != without.pixel(x, y);
    return count;
}

// Runs each test once per colour scheme. The scheme is in force before the body starts, so views
// made there pick up its colours and the tests need no setup of their own.
class RenderTest : public ::testing::TestWithParam<ColorScheme> {
protected:
    void SetUp() override
    {
        // Final states at once: the pictures show what the views settle on.
        appearance_->setReduceMotionOverride(true);
    }
    // The lower-case suffix of the picture files. It keeps the two runs of a test from writing
    // over each other's output.
    const char* schemeName() const { return GetParam() == ColorScheme::dark ? "dark" : "light"; }

    // Lives as long as the test object, so it outlasts every view made in a test body. GoogleTest
    // sets the parameter before it constructs the fixture, which is why GetParam can be used in
    // this initialiser.
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

} // namespace

// Each view is grabbed twice on the same canvas, once visible and once hidden, and the two
// pictures are compared. That finds a view that paints nothing without needing stored reference
// images.
TEST_P(RenderTest, EveryViewPaintsAtItsNaturalSize)
{
    const QString dir = renderDirectory();
    // Leaves canvas visible on all sides: a gauge of 138 x 138 is shown on a canvas of 194 x 194.
    constexpr int margin = 28;
    for (const Specimen& specimen : specimens()) {
        SCOPED_TRACE(specimen.name.toStdString());
        auto* view = specimen.make();
        const QSize size = naturalSize(view, specimen.size);
        ASSERT_GT(size.width(), 0);
        ASSERT_GT(size.height(), 0);

        // One canvas per specimen, deleted together with its view at the end of the round, so no
        // view can appear in the next one's picture.
        TWCanvas canvas;
        // Done before the canvas is shown, since a child added to a visible parent stays hidden
        // until it is shown itself. The geometry follows because changing the parent moves a
        // widget back to the origin.
        view->setParent(&canvas);
        view->setGeometry(margin, margin, size.width(), size.height());
        canvas.resize(size.width() + 2 * margin, size.height() + 2 * margin);
        canvas.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&canvas));
        // Lets pending layout and paint events run before the size is read and the picture is
        // taken.
        QCoreApplication::processEvents();
        // Qt limits a widget's geometry to its minimum and maximum size, so a difference here
        // means that the view refuses the size it was said to want.
        EXPECT_EQ(view->size(), size);

        // Both grabs are converted to one format, so that equal colours are equal numbers when
        // pixels are compared.
        const QImage picture = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // Hiding the view leaves the bare canvas, glow and gradient included, which is the ground
        // that the first picture is measured against.
        view->hide();
        const QImage backdrop = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        view->show();
        // A grab is in device pixels: at a ratio of 2, the canvas of 194 x 194 gives a picture of
        // 388 x 388.
        EXPECT_EQ(picture.size(), canvas.size() * canvas.devicePixelRatioF());
        // Asks for half a percent of the view's area and a few pixels more: 138 x 138 / 200 + 4 =
        // 99. The added 4 keeps the limit meaningful for tiny views such as the dots, where the
        // division gives almost nothing.
        EXPECT_GT(differingPixels(picture, backdrop), size.width() * size.height() / 200 + 4)
            << "the view painted almost nothing";
        EXPECT_TRUE(picture.save(QStringLiteral("%1/%2-%3.png").arg(dir, specimen.name, QLatin1String(schemeName()))));
    }
}

// First draws a sheet of all symbols for people to look at, then draws each symbol alone and
// checks it against the fallback picture.
TEST_P(RenderTest, SymbolSheet)
{
    // The unknown name goes last so that the sheet also shows the fallback. The check further down
    // asks for the names afresh, because this extra one would be equal to the fallback by design.
    const QStringList names = SymbolImage::names() << QStringLiteral("no.such.symbol");
    const int columns = 8, cellWidth = 150, cellHeight = 64;
    // Rounds up, so that a partly filled last row gets its place: 17 names give (17 + 7) / 8 = 3
    // rows, and 16 give 2.
    const int rows = static_cast<int>((names.size() + columns - 1) / columns);
    QImage sheet(columns * cellWidth, rows * cellHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&sheet);
    // A new QImage holds arbitrary pixels, so the background has to cover the whole sheet before
    // anything else is drawn.
    TWCanvas::paintCanvas(painter, QRectF(sheet.rect()), GetParam(), false);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < names.size(); ++i) {
        // Fills the sheet row by row: index 10 is column 2 of row 1, with its corner at (300, 64).
        const QRectF cell((i % columns) * cellWidth, (i / columns) * cellHeight, cellWidth, cellHeight);
        // Each symbol is drawn at 14 and again at 26, in two colours, so that it can be judged
        // both small and large.
        SymbolImage::paint(painter, QRectF(cell.left() + 10, cell.top() + 8, 14, 14), names[i],
                           TW::ink().resolve(GetParam()));
        SymbolImage::paint(painter, QRectF(cell.left() + 34, cell.top() + 4, 26, 26), names[i],
                           TW::accent().resolve(GetParam()));
        painter.setFont(TWFont::system(9.5));
        painter.setPen(TW::inkSecondary().resolve(GetParam()));
        // Leaves 140 x 28 under the symbols for the name. Symbol names are joined by dots and have
        // no spaces, so they must be allowed to break anywhere.
        painter.drawText(cell.adjusted(6, 36, -4, 0), Qt::TextWrapAnywhere, names[i]);
    }
    // The painter must let go of the image before it is saved.
    painter.end();
    EXPECT_TRUE(sheet.save(QStringLiteral("%1/symbols-%2.png").arg(renderDirectory(), QLatin1String(schemeName()))));

    // Every named symbol draws its own picture: one that looks like the
    // fallback of an unknown name lost its picture (a missing file, a broken
    // table line), and one that draws nothing is no symbol at all.
    const auto drawn = [&](const QString& name) {
        // A transparent ground lets the alpha channel tell what was painted. Size and colour are
        // the same in every call, so two pictures differ only if the drawings do.
        QImage cell(26, 26, QImage::Format_ARGB32_Premultiplied);
        cell.fill(Qt::transparent);
        QPainter p(&cell);
        p.setRenderHint(QPainter::Antialiasing);
        SymbolImage::paint(p, QRectF(0, 0, 26, 26), name, TW::ink().resolve(GetParam()));
        p.end();
        return cell;
    };
    const QImage fallback = drawn(QStringLiteral("no.such.symbol"));
    for (const QString& name : SymbolImage::names()) {
        const QImage picture = drawn(name);
        // An EXPECT, so that one run lists every symbol that has lost its picture instead of
        // stopping at the first.
        EXPECT_NE(picture, fallback) << name.toStdString() << " draws the fallback";
        int covered = 0;
        // Counts pixels with any opacity at all. More than 8 of the 676 must be touched, a low bar
        // that a thin line still clears but an empty picture does not.
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                covered += qAlpha(picture.pixel(x, y)) > 0;
        EXPECT_GT(covered, 8) << name.toStdString() << " draws nothing";
    }
}

// Lays the views out as a page: the hero across the top, the memory and network cards side by
// side, and the notice across the bottom. The checks then make sure that each of the four was
// really drawn in its cell.
TEST_P(RenderTest, Overview)
{
    using M = TW::Metric;
    // A page made of the pieces, to judge how they look together.
    TWCanvas canvas;
    // The grid sits on the canvas, so every piece added to it becomes a child of the canvas and is
    // deleted with it at the end of the test.
    auto* grid = new QGridLayout(&canvas);
    grid->setContentsMargins(28, 28, 28, 28);
    grid->setSpacing(18);

    auto* hero = new TWHeroSurface(26, TW::color(M::cpu), {.padding = 22});
    // Everything inside the hero is told separately that it is on a dark ground; the surface does
    // not pass this on. A part left out would be drawn in the colours meant for a light card.
    auto* heroGauge = new TWArcGauge(0.46, M::cpu, 10, 52, {.style = TWArcGaugeStyle::ticks, .onDark = true});
    heroGauge->setCenter(new TWGaugeReadout(0.46, QStringLiteral("CPU"), 38, {.onDark = true}));
    // Fixed, so that the row cannot stretch the gauge when it hands out the spare width beside the
    // text.
    heroGauge->setFixedSize(178, 178);
    auto* headline = new TWStatusHeadline(QStringLiteral("Linux 服务器"), QStringLiteral("db-primary.internal"),
                                          TW::positive(),
                                          {.trailing = QStringLiteral("刚刚更新"),
                                           .detail = QStringLiteral("Debian 12 · 16 核 · 64 GB 内存"),
                                           .onDark = true,
                                           .pulses = true});
    auto* facts = new TWFactGrid({{QStringLiteral("负载"), QStringLiteral("1.24 · 1.08 · 0.97"), std::nullopt},
                                  {QStringLiteral("运行时间"), QStringLiteral("42 天"), std::nullopt},
                                  {QStringLiteral("进程"), QStringLiteral("312"), std::nullopt}},
                                 3, {.onDark = true});
    // The gauge stands beside a column of three texts. The gap of 24 between them is wider than
    // the 14 within the column, which keeps the texts together as a group.
    hero->setContent(row({heroGauge, column({headline, facts, new TWStatusPill(QStringLiteral("运行正常"), TW::positive(),
                                                                                {.onDark = true})},
                                            14)},
                         24));
    grid->addWidget(hero, 0, 0, 1, 2);

    // The two named shares take 0.82 of the bar, so 0.18 is left for the free part. The trend lies
    // within 57.4 and 82.6 and so stays inside its fixed domain.
    auto* memory = new TWSurface(22, TW::card(), {.padding = 18});
    memory->setContent(column(
        {new TWSectionHeader(QStringLiteral("内存"),
                             {.trailing = new TWStatusPill(QStringLiteral("内存偏高"), TW::warning())}),
         new TWValueText(QStringLiteral("11.9"), 34, QFont::Bold, {.unit = QStringLiteral("GB")}),
         new TWStackedBar({{QStringLiteral("应用"), 0.62, QStringLiteral("9.9 GB"), TW::color(M::memory)},
                           {QStringLiteral("缓存"), 0.2, QStringLiteral("3.2 GB"), TW::color(M::swap)}},
                          TWStackedBar::Remainder{QStringLiteral("空闲"), QStringLiteral("2.9 GB")}, 10),
         new TWTrendStrip(wave(40, 70, 9), M::memory, 44,
                          {.domain = ValueRange{0, 100},
                           .startLabel = QStringLiteral("1 小时前"),
                           .endLabel = QStringLiteral("现在"),
                           .peakLabel = QStringLiteral("峰值 86%")})},
        14));
    grid->addWidget(memory, 1, 0);

    // The densest card: a header with a segmented control, two captions, a histogram of 56 samples
    // in 60 slots, and two kinds of meter sharing one row.
    auto* network = new TWSurface(22, TW::card(), {.padding = 18});
    network->setContent(column(
        {new TWSectionHeader(QStringLiteral("网络"),
                             {.trailing = new TWSegmented({QStringLiteral("1h"), QStringLiteral("24h"), QStringLiteral("7d")},
                                                          [](const QVariant& v) { return v.toString(); },
                                                          {.compact = true})}),
         row({new TWEyebrow(QStringLiteral("下载 12.4 MB/s"),
                            {.symbol = QStringLiteral("arrow.down"), .tint = TW::color(M::networkDown)}),
              new TWEyebrow(QStringLiteral("上传 1.8 MB/s"),
                            {.symbol = QStringLiteral("arrow.up"), .tint = TW::color(M::networkUp)})}),
         new TWMirrorHistogram(wave(56, 30, 25), wave(56, 8, 6, 2), 64, 2, 5,
                               {.slots = 60, .scale = HistogramScale::compressed}),
         row({new TWTickMeter(0.34, M::cpu, 14, 2, 2.5), new TWCapsuleMeter(0.88, M::disk, 8, {.peak = 0.93})})},
        14));
    grid->addWidget(network, 1, 1);

    // Stale data again, since the notice would otherwise hide and leave its grid row without
    // anything to check.
    auto* notice = new ServerRuntimeNotice(
        test::runtimeStatus(ServerDataPhase::stale, ServerAccessPhase::available, ServerTransportPhase::reachable,
                ServerRuntimeIssue{ServerRuntimeIssueKind::offline, QStringLiteral("最新刷新超时，显示 2 分钟前的数据。"),
                                   std::nullopt, ServerRuntimeRecovery::retry}),
        [] {});
    grid->addWidget(notice, 2, 0, 1, 2);

    // The width is fixed and the height follows what the grid asks for, so the page grows with its
    // contents.
    canvas.resize(900, canvas.sizeHint().height() + 20);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    const QImage picture = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // A loose floor that catches a page whose layout has collapsed, without tying the test to an
    // exact height.
    EXPECT_GE(picture.height(), 400);
    EXPECT_EQ(picture.size(), canvas.size() * canvas.devicePixelRatioF());
    // Every piece is drawn where the layout put it: each differs from the
    // bare page behind it in a good part of its area.
    std::vector<QWidget*> pieces{hero, memory, network, notice};
    // All pieces are hidden together, so that one grab gives the bare page behind every one of
    // them. They are shown again before their places are read below.
    for (QWidget* piece : pieces)
        piece->hide();
    const QImage backdrop = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    for (QWidget* piece : pieces)
        piece->show();
    for (QWidget* piece : pieces) {
        // Widget geometry is in logical pixels but the pictures are in device pixels, so position
        // and size are both scaled: (28, 28) becomes (56, 56) at a ratio of 2.
        const QRect area(piece->geometry().topLeft() * canvas.devicePixelRatioF(),
                         piece->size() * canvas.devicePixelRatioF());
        // QImage::copy takes a null rectangle to mean the whole image, so a piece without a size
        // would be compared over the entire page and could pass on the strength of the others.
        ASSERT_FALSE(area.isEmpty()) << piece->metaObject()->className();
        // Asks for 5% of the area, ten times the share asked of a single specimen, because these
        // pieces are filled panels rather than thin lines.
        EXPECT_GT(differingPixels(picture.copy(area), backdrop.copy(area)), area.width() * area.height() / 20)
            << piece->metaObject()->className() << " painted almost nothing";
    }
    EXPECT_TRUE(picture.save(QStringLiteral("%1/overview-%2.png").arg(renderDirectory(), QLatin1String(schemeName()))));
}

// Paints the canvas through TWCanvas and once more in the plainest way, with full-size fills, and
// compares the two pixel by pixel. The centres, radii and colours below repeat those of the canvas
// and must be changed along with them.
TEST_P(RenderTest, CanvasGlowsFillOnlyWhereTheyReachAndChangeNoPixel)
{
    // The canvas fills each glow only around its circle: the backdrop is the
    // one that filling the whole canvas with each glow gives, at any shape.
    const ColorScheme scheme = GetParam();
    // Full colour up to the start radius, then fading to nothing at the end radius. Stops are
    // fractions of the end radius, so 10 of 520 becomes about 0.019. The last stop keeps the
    // colour and drops only its alpha; beyond it the gradient adds nothing.
    const auto glow = [](QPointF centre, double start, double end, QColor colour) {
        QRadialGradient gradient(centre, end);
        gradient.setColorAt(0, colour);
        gradient.setColorAt(start / end, colour);
        colour.setAlpha(0);
        gradient.setColorAt(1, colour);
        return gradient;
    };
    // A usual window, a tall narrow one where a glow is wider than the canvas, and a wide low one.
    // In the last, the glows cover 0 to 690 and 1690 to 2600 across, so the middle is base
    // gradient alone.
    for (const QSize size : {QSize(1440, 900), QSize(320, 1400), QSize(2600, 260)}) {
        SCOPED_TRACE(size.width());
        const QRectF rect(QPointF(0, 0), QSizeF(size));
        // This format has no alpha, so comparing red, green and blue below is enough.
        QImage painted(size, QImage::Format_RGB32);
        {
            // The inner scope ends the painter, so all drawing is finished before the pixels are
            // read.
            QPainter painter(&painted);
            TWCanvas::paintCanvas(painter, rect, scheme, false);
        }
        QImage whole(size, QImage::Format_RGB32);
        {
            QPainter painter(&whole);
            // The base runs straight from top to bottom and is laid down first. The glows are
            // blended over it in a fixed order, as another order could round differently where
            // they overlap.
            QLinearGradient base(rect.topLeft(), rect.bottomLeft());
            base.setColorAt(0, TW::canvasTop().resolve(scheme));
            base.setColorAt(1, TW::canvasBottom().resolve(scheme));
            painter.fillRect(rect, base);
            painter.fillRect(rect, glow(QPointF(rect.width() * 0.85, 0), 10, 520, TW::glowSky().resolve(scheme)));
            painter.fillRect(rect, glow(QPointF(rect.width() * 0.05, rect.height()), 10, 560,
                                        TW::glowTeal().resolve(scheme)));
        }
        // A span that starts elsewhere in a gradient may round a channel by
        // one step; nothing more.
        int largest = 0;
        // Keeps the largest difference of any channel over the whole picture, so a single wrong
        // pixel at the edge of a glow is enough to fail.
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QRgb a = painted.pixel(x, y);
                const QRgb b = whole.pixel(x, y);
                largest = std::max({largest, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                    std::abs(qBlue(a) - qBlue(b))});
            }
        EXPECT_LE(largest, 1);
    }
}

// Compares each meter with a row of ticks filled directly. Values and metrics change from case to
// case while the size stays the same, so a drawing shared by size alone must still come out in the
// right colour and extent.
TEST_P(RenderTest, TickMetersOfOneSizeEachPaintTheirOwnTicks)
{
    // Meters of one size share the drawing of their ticks; each must still
    // look as its row filled directly would, in its own colours and extent.
    using M = TW::Metric;
    const QSize size(100, 14);
    const QRectF row(0, 0, size.width(), size.height());
    // The reference: all ticks in the track colour, then the coloured ticks over them. The
    // coloured path takes the whole row whatever the value is, so this picture is right only for a
    // value of 1, or of 0 where that step is left out.
    const auto direct = [&](M metric, double value) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(TWTickRowShape{1, 2, 2.5, false}.path(row), TW::track().resolve(GetParam()));
        if (value > 0) {
            // The end colours depend on the value as well as the metric, so the reference asks for
            // them in the same way instead of naming colours.
            const auto [from, to] = TW::gradientStops(metric, value);
            QLinearGradient gradient(row.topLeft(), row.topRight());
            gradient.setColorAt(0, from.resolve(GetParam()));
            gradient.setColorAt(1, to.resolve(GetParam()));
            p.fillPath(TWTickRowShape{1, 2, 2.5, false}.path(row), gradient);
        }
        return image;
    };
    // Makes a new meter for each call, so whatever is carried over from one picture to the next is
    // shared between meters and not held by one of them.
    const auto painted = [&](M metric, double value) {
        TWTickMeter meter(value, metric, size.height(), 2, 2.5);
        meter.resize(size);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Empty flags leave out the background, so the ground stays transparent and the alpha
        // values can be compared too.
        meter.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    };
    // Includes alpha, unlike the canvas comparison above, because these images have transparent
    // ground between the ticks. Both images must have the same size.
    const auto largestDifference = [](const QImage& a, const QImage& b) {
        int largest = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            }
        return largest;
    };
    // Only 1 and 0 appear, as the reference can draw nothing between. Full and empty meters
    // alternate, so one that reused its neighbour's picture would be far off. Full meters may
    // share a warning colour, so two metrics are also compared at 0.3 after the loop.
    const struct {
        M metric;
        double value;
    } cases[] = {{M::cpu, 1}, {M::disk, 1}, {M::cpu, 0}, {M::memory, 1}, {M::disk, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.metric) << " at " << c.value);
        // Allows 3 steps per channel for rounding where ticks have soft edges, well below the 20
        // that must separate two metrics further down.
        EXPECT_LE(largestDifference(painted(c.metric, c.value), direct(c.metric, c.value)), 3);
    }
    // In the normal band each metric has its own colours.
    EXPECT_GT(largestDifference(painted(M::cpu, 0.3), painted(M::disk, 0.3)), 20) << "one colour for two metrics";
}

// Runs every test of the fixture once in the light and once in the dark appearance.
INSTANTIATE_TEST_SUITE_P(Appearances, RenderTest, ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const ::testing::TestParamInfo<ColorScheme>& p) {
                             // Gives the runs readable names, such as
                             // Appearances/RenderTest.SymbolSheet/Dark. GoogleTest wants these
                             // suffixes to be unique and free of punctuation, so a further scheme
                             // would need a name of its own here.
                             return std::string(p.param == ColorScheme::dark ? "Dark" : "Light");
                         });
