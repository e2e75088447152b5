/*
 * Builds and keeps current the scrolling page of one Linux server: a hero that stays for the
 * page's lifetime, and below it a content area that switches between live figures, a status view
 * and an empty view. Store signals don't carry data into the widgets; they ask updates_ for a
 * redraw, and updateNow then reads the stores afresh, fills the hero, picks the content state and
 * fills the live widgets, in that order. The lower live sections are built one per timer tick
 * while the page is visible, so their pointers stay null until then and are tested before use.
 */
#include "linux/views/LinuxServerOverviewView.h"

#include "linux/files/LinuxFileService.h"
#include "linux/views/SFTPBrowserView.h"

#include "design/ServerRuntimePresentation.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWArcGauge.h"
#include "design/views/TWAdaptiveGridLayout.h"
#include "design/views/TWEffect.h"
#include "design/views/TWRing.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Logging.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMetricText.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxUptimeText.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/views/LinuxBackgroundMonitorCard.h"
#include "linux/views/LinuxHistoryCharts.h"
#include "linux/views/LinuxPreviewCard.h"
#include "linux/views/LinuxResourceCard.h"
#include "linux/views/LinuxTextLabel.h"
#include "runtime/InfrastructureActivity.h"
#include "runtime/ServerRuntimeStore.h"
#include "ssh/SSHServices.h"
#include "ssh/views/SSHLoginSheet.h"
#include "terminal/TerminalSession.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QHideEvent>
#include <QPaintEvent>
#include <QShowEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <string_view>

namespace tw {

namespace {

// Shown wherever a figure has no value yet, so that a missing reading can't be mistaken for a
// zero.
const QString kDash = QStringLiteral("\u2014");

QString binaryBytes(std::int64_t bytes)
{
    return TW::formatBytes(bytes, TW::ByteCountStyle::binary);
}

// A hairline in the divider colour, horizontal or vertical.
class Hairline : public TWWidget {
public:
    Hairline(bool vertical, DynamicColor color, QWidget* parent) : TWWidget(parent), color_(std::move(color))
    {
        // One dimension is fixed at a pixel and the other is left to the layout, so a caller that
        // wants a shorter line sets the free dimension itself, as the hero's fact strip does with
        // a height of 28.
        if (vertical)
            setFixedWidth(1);
        else
            setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The colour is resolved at each paint instead of being stored resolved, so a repaint
        // picks up whatever the dynamic colour stands for at that moment.
        painter.fillRect(rect(), resolve(color_));
    }

private:
    DynamicColor color_;
};

// The page's column. Its cards leave their shadows to it: a shadow drawn
// through a graphics effect repaints the card's whole content for any change
// inside (or next to) it, which made every switch to the page and every
// frame of the hero's appearance repaint the card below it as well.
class ShadowColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        // Qt paints a parent before its children, so shadows drawn here end up underneath the
        // cards. A card takes part by calling setShadowsPaintedBelow(true), which the hero, the
        // resource block and the cards further down do. The exposed rectangle is handed on so that
        // the work can be limited to it.
        TWContainer::paintShadowsBelow(this, painter, event->rect());
    }
};

// One labelled value row of the system information: symbol, label, value,
// a divider along its bottom.
QWidget* detailRow(const QString& symbol, const QString& label, LinuxTextLabel*& value, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 10, 0, 10);
    line->setSpacing(12);
    line->addWidget(new LinuxTextLabel(label, TWFont::style(TextStyle::body), TW::inkSecondary(), {.symbol = symbol}, row));
    line->addStretch(1);
    // The value label goes back through the reference parameter so that the caller can fill it
    // later. The row is its parent and owns it, which means the caller's pointer must be dropped
    // when the row goes.
    value = new LinuxTextLabel(QString(), TWFont::style(TextStyle::body), TW::ink(), {}, row);
    line->addWidget(value);
    column->addLayout(line);
    column->addWidget(new Hairline(false, TW::hairline(), row));
    return row;
}

// Connected and running share one text, because the page tells the reader whether there is a
// connection, not what is happening in it. The switch has no default, so the return after it
// covers a value outside the enumerators.
QString terminalStateText(TerminalSessionState state)
{
    switch (state) {
    case TerminalSessionState::connecting:
        return localized("连接中");
    case TerminalSessionState::connected:
    case TerminalSessionState::running:
        return localized("已连接");
    case TerminalSessionState::waiting:
        return localized("等待输入");
    case TerminalSessionState::disconnected:
        return localized("未连接");
    case TerminalSessionState::failed:
        return localized("连接失败");
    case TerminalSessionState::completed:
        return localized("已完成");
    }
    return localized("未连接");
}

// Finds the first session in the store's order that belongs to the server and has no node name;
// sessions with a node name are passed over even when the server matches. A missing store, null
// entries and no match all end in a null pointer, so callers need a single test.
std::shared_ptr<TerminalSession> sshSessionOf(const TerminalWorkspaceStore* terminals, const QUuid& serverID)
{
    if (!terminals)
        return nullptr;
    for (const auto& session : terminals->sessions())
        if (session && session->serverID() == serverID && !session->nodeName())
            return session;
    return nullptr;
}

// Warning and critical have colours of their own; the normal level leaves the switch and shares
// the accent colour with any value outside the enumerators.
DynamicColor glowColor(LinuxLoadLevel level)
{
    switch (level) {
    case LinuxLoadLevel::warning:
        return TW::warning();
    case LinuxLoadLevel::critical:
        return TW::critical();
    case LinuxLoadLevel::normal:
        break;
    }
    return TW::accent();
}

// Writes a fraction as a whole percentage in the user's locale. For example, 0.426 becomes 42.6,
// rounds to 43 and is followed by the locale's percent sign. A missing, infinite or NaN fraction
// gives the dash.
QString localePercent(std::optional<double> fraction)
{
    // NaN has to be caught here: it would pass through the clamp below unchanged, and converting
    // it to an integer is undefined behaviour.
    if (!fraction || !std::isfinite(*fraction))
        return kDash;
    const QLocale locale;
    // The clamp comes before the cast so that a huge but finite fraction still fits the integer. A
    // fraction of 50000 would be 5,000,000 percent and is held at 1,000,000.
    return locale.toString(static_cast<long long>(std::round(std::clamp(*fraction * 100, -1e6, 1e6))))
        + locale.percent();
}

} // namespace

// The order matters: the timer and the clock exist before any content is built, the hero and the
// content host exist before the stores are connected, and the closing updateNow fills the page
// directly instead of waiting for a first signal.
LinuxServerOverviewView::LinuxServerOverviewView(LinuxServerOverviewContext context, QWidget* parent)
    : QScrollArea(parent), context_(std::move(context)), updates_(this, [this] { updateNow(); })
{
    sectionTimer_ = new QTimer(this);
    // The interval is in milliseconds. It leaves the event loop room to paint and take input
    // between two sections instead of building them in one long step.
    sectionTimer_->setInterval(12);
    connect(sectionTimer_, &QTimer::timeout, this, &LinuxServerOverviewView::buildNextSection);
    setObjectName(QStringLiteral("linuxOverview"));
    // A caller may supply its own clock; without one the system time is used. The background card
    // and the activity record call it without testing it, so it must be set before either is
    // reached.
    if (!context_.now)
        context_.now = [] { return Date::now(); };
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);

    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    column_ = new ShadowColumn(page);
    column_->setMaximumWidth(1420);
    auto* columnLayout = new QVBoxLayout(column_);
    columnLayout->setContentsMargins(22, 22, 22, 22);
    columnLayout->setSpacing(18);
    // The spacers have a stretch of zero and the column has one, so the column takes the full
    // width up to its maximum of 1420. Beyond that the two spacers share the rest equally, which
    // centres it: a page 1620 wide leaves 100 on either side.
    pageLayout->addStretch(0);
    pageLayout->addWidget(column_, 1);
    pageLayout->addStretch(0);
    buildHero(column_);
    // The host keeps its place in the column while setContentState replaces what is inside it, so
    // the hero above is not rebuilt when the state changes.
    contentHost_ = new QWidget(column_);
    auto* hostLayout = new QVBoxLayout(contentHost_);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->addWidget(contentHost_);
    columnLayout->addStretch(1);
    setWidget(page);

    // Every observed store asks for one redraw per turn.
    const QUuid id = context_.server.id;
    // Two kinds of listener follow: request redraws on any signal, while forServer first compares
    // the signal's server id with the one captured here and ignores news about other servers.
    auto request = [this] { updates_.request(); };
    auto forServer = [this, id](const QUuid& serverID) {
        if (serverID == id)
            updates_.request();
    };
    // Monitoring can be absent. The page then runs without metrics, and updateNow and
    // buildNextSection make the same test before they read from it.
    if (LinuxMonitoringStore* monitoring = context_.workspace.monitoring()) {
        connect(monitoring, &LinuxMonitoringStore::metricsChanged, this, forServer);
        connect(monitoring, &LinuxMonitoringStore::samplesChanged, this, forServer);
        connect(monitoring, &LinuxMonitoringStore::hostKeysChanged, this, request);
        connect(monitoring, &LinuxMonitoringStore::historyRevisionChanged, this, request);
    }
    connect(&context_.workspace.processStore(), &LinuxProcessWorkspaceStore::fieldChanged, this,
            [this](LinuxProcessWorkspaceStore::Field field) {
                using F = LinuxProcessWorkspaceStore::Field;
                // Limited to the fields that updatePreviews reads, so that changes to other fields
                // of the process store don't cause a redraw.
                if (field == F::processes || field == F::processErrors || field == F::processUpdatedAt)
                    updates_.request();
            });
    connect(&context_.workspace.serviceStore(), &LinuxServiceWorkspaceStore::fieldChanged, this,
            [this](LinuxServiceWorkspaceStore::Field field) {
                using F = LinuxServiceWorkspaceStore::Field;
                // The service preview also shows the systemd capability, which is why its status
                // is listened to beside the list, the errors and the time.
                if (field == F::services || field == F::serviceErrors || field == F::serviceUpdatedAt
                    || field == F::systemdStatus)
                    updates_.request();
            });
    connect(&context_.directory.runtime(), &ServerRuntimeStore::statusChanged, this, forServer);
    connect(&context_.directory, &ServerDirectoryStore::serversChanged, this, request);
    if (context_.terminals) {
        connect(context_.terminals, &TerminalWorkspaceStore::sessionsChanged, this, request);
        connect(context_.terminals, &TerminalWorkspaceStore::sessionStateChanged, this, request);
    }
    // The page is normally not visible yet at this point, so buildLive leaves the section timer
    // alone and showEvent starts it.
    updateNow();
}

LinuxServerOverviewView::~LinuxServerOverviewView() = default;

// Replaces the stored record and lets the next redraw show it. The signal filters compare with the
// id captured in the constructor, so the new record is expected to have the same id and differ in
// details such as the name.
void LinuxServerOverviewView::setServer(const ManagedServer& server)
{
    context_.server = server;
    updates_.request();
}

// Makes the part of the hero that can be shown without metrics: names, badge and facts. The gauge
// and the meters are added by buildHeroReadings, which needs heroRow_ and heroInner_ from here.
void LinuxServerOverviewView::buildHero(QWidget* column)
{
    hero_ = new TWHeroSurface(26, TW::accent(), {.padding = 24}, column);
    hero_->setObjectName(QStringLiteral("overviewHero"));
    hero_->setMinimumHeight(230);
    hero_->setShadowsPaintedBelow(true);
    twAppear(hero_, 0);
    column->layout()->addWidget(hero_);
    auto* inner = new QWidget;
    auto* row = new QHBoxLayout(inner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(28);

    // Identity, live badge, facts.
    auto* identity = new QVBoxLayout;
    identity->setSpacing(14);
    auto* names = new QVBoxLayout;
    names->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    title_ = new LinuxTextLabel(context_.server.name,
                                TWFont::tracked(TWFont::system(26, QFont::DemiBold), -0.5), TW::inkOnDark(), {}, inner);
    title_->setObjectName(QStringLiteral("overviewTitle"));
    titleRow->addWidget(title_, 0);
    // The dot starts with an empty status but with the last reachable time already known to the
    // runtime store; updateHero gives it the real status.
    dot_ = new ServerAvailabilityDot(
        ServerRuntimeStatus{},
        context_.directory.runtime().status(context_.server.id).reachability.lastReachable, inner);
    titleRow->addWidget(dot_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    names->addLayout(titleRow);
    names->addWidget(new LinuxTextLabel(localized("Linux 服务器 · %@", {context_.server.endpointSummary()}),
                                        TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced),
                                        TW::inkSecondaryOnDark(), {}, inner));
    identity->addLayout(names);
    auto* badge = new QHBoxLayout;
    badge->setSpacing(8);
    pill_ = new TWStatusPill(localized("等待采样"), TW::warning(), {.pulses = false, .onDark = true}, inner);
    badge->addWidget(pill_);
    updatedAt_ = new LinuxTextLabel(QString(), TWFont::style(TextStyle::caption, QFont::Medium, FontDesign::monospaced),
                                    TW::inkTertiaryOnDark(), {.symbol = QStringLiteral("arrow.clockwise")}, inner);
    badge->addWidget(updatedAt_);
    badge->addStretch(1);
    identity->addLayout(badge);
    identity->addStretch(1);

    auto* strip = new TWInsetSurface(14, {.onDark = true, .padding = 0}, inner);
    strip->setMaximumWidth(520);
    auto* stripContent = new QWidget;
    auto* facts = new QHBoxLayout(stripContent);
    facts->setContentsMargins(14, 10, 14, 10);
    facts->setSpacing(0);
    // updateHero fills facts_ by position, so this order is fixed: 0 uptime, 1 Docker, 2 terminal
    // session, 3 cores. A title added or moved here needs the same change there.
    const QStringList titles{localized("运行时间"), QStringLiteral("Docker"), localized("终端会话"), localized("核心")};
    for (int i = 0; i < titles.size(); ++i) {
        // Divider and spacing come before each fact except the first, which gives three dividers
        // for four facts.
        if (i > 0) {
            facts->addSpacing(12);
            auto* divider = new Hairline(true, TW::borderOnDark(), stripContent);
            divider->setFixedHeight(28);
            facts->addWidget(divider, 0, Qt::AlignVCenter);
            facts->addSpacing(12);
        }
        auto* fact = new QVBoxLayout;
        fact->setSpacing(2);
        fact->addWidget(new LinuxTextLabel(titles[i], TWFont::style(TextStyle::caption2, QFont::Medium),
                                           TW::inkTertiaryOnDark(), {}, stripContent));
        auto* value = new LinuxTextLabel(kDash, TWFont::style(TextStyle::callout, QFont::DemiBold, FontDesign::monospaced),
                                         TW::inkOnDark(), {}, stripContent);
        facts_.append(value);
        fact->addWidget(value);
        facts->addLayout(fact);
    }
    facts->addStretch(1);
    strip->setContent(stripContent);
    identity->addWidget(strip, 0, Qt::AlignLeft);
    row->addLayout(identity, 1);

    // The gauge and the meters are made with the first metrics.
    heroRow_ = row;
    heroInner_ = inner;
    hero_->setContent(inner);
}

// Runs once, when updateHero first has metrics and gaugeBox_ is still null. A second run would
// append further labels and meters to the capacity lists, whose positions updateHero relies on.
void LinuxServerOverviewView::buildHeroReadings()
{
    // The CPU gauge.
    gaugeBox_ = new QWidget(heroInner_);
    gaugeBox_->setFixedSize(178, 178);
    gauge_ = new TWArcGauge(std::nullopt, TW::Metric::cpu, 10, 52, {.style = TWArcGaugeStyle::ticks, .onDark = true},
                            gaugeBox_);
    // gaugeBox_ has no layout, so the gauge is placed by hand over the whole of its fixed 178 by
    // 178 square.
    gauge_->setGeometry(0, 0, 178, 178);
    readout_ = new TWGaugeReadout(std::nullopt, QStringLiteral("CPU"), 38, {.onDark = true}, gauge_);
    gauge_->setCenter(readout_);
    gauge_->setAccessibleName(localized("CPU 使用率"));
    heroRow_->addWidget(gaugeBox_, 0, Qt::AlignVCenter);

    // Memory and storage meters, then the load.
    capacity_ = new QWidget(heroInner_);
    capacity_->setFixedWidth(280);
    auto* capacityColumn = new QVBoxLayout(capacity_);
    capacityColumn->setContentsMargins(0, 0, 0, 0);
    capacityColumn->setSpacing(18);
    // Memory comes first and storage second. The three lists filled in this loop are parallel, and
    // updateHero writes index 0 and 1 of each from its readings in the same order.
    const struct {
        const char* title;
        TW::Metric metric;
    } meters[] = {{TW_TEXT("内存"), TW::Metric::memory}, {TW_TEXT("根存储"), TW::Metric::disk}};
    for (const auto& meter : meters) {
        auto* meterColumn = new QVBoxLayout;
        meterColumn->setSpacing(6);
        auto* head = new QHBoxLayout;
        head->addWidget(new LinuxTextLabel(localized(meter.title), TWFont::style(TextStyle::caption, QFont::Medium),
                                           TW::inkSecondaryOnDark(), {}, capacity_),
                        0, Qt::AlignBottom);
        head->addStretch(1);
        auto* percent = new LinuxTextLabel(kDash, TWFont::style(TextStyle::title3, QFont::DemiBold, FontDesign::monospaced),
                                           TW::inkOnDark(), {}, capacity_);
        capacityPercents_.append(percent);
        head->addWidget(percent);
        meterColumn->addLayout(head);
        auto* ticks = new TWTickMeter(std::nullopt, meter.metric, 16, 2, 2.5, {.onDark = true}, capacity_);
        capacityMeters_.append(ticks);
        meterColumn->addWidget(ticks);
        auto* detail = new LinuxTextLabel(localized("未采集"),
                                          TWFont::style(TextStyle::caption2, QFont::Medium, FontDesign::monospaced),
                                          TW::inkTertiaryOnDark(), {}, capacity_);
        capacityDetails_.append(detail);
        meterColumn->addWidget(detail);
        capacityColumn->addLayout(meterColumn);
    }
    auto* loadRow = new QHBoxLayout;
    loadRow->setSpacing(10);
    // The rings start without values; their indices 0, 1 and 2 stand for the 1, 5 and 15 minute
    // loads named in the caption beside them.
    loadRings_ = new TWConcentricRings({{0, std::nullopt, TW::Metric::load},
                                        {1, std::nullopt, TW::Metric::load},
                                        {2, std::nullopt, TW::Metric::load}},
                                       3, 2, {.onDark = true}, capacity_);
    loadRings_->setFixedSize(34, 34);
    loadRow->addWidget(loadRings_);
    auto* loadColumn = new QVBoxLayout;
    loadColumn->setSpacing(2);
    loadColumn->addWidget(new LinuxTextLabel(localized("负载 1 / 5 / 15"), TWFont::style(TextStyle::caption2, QFont::Medium),
                                             TW::inkTertiaryOnDark(), {}, capacity_));
    loadText_ = new LinuxTextLabel(kDash, TWFont::style(TextStyle::callout, QFont::DemiBold, FontDesign::monospaced),
                                   TW::inkOnDark(), {}, capacity_);
    loadColumn->addWidget(loadText_);
    loadRow->addLayout(loadColumn);
    loadRow->addStretch(1);
    capacityColumn->addLayout(loadRow);
    heroRow_->addWidget(capacity_, 0, Qt::AlignVCenter);
}

// Describes the session that sshSessionOf finds. No session reads the same as a disconnected one.
QString LinuxServerOverviewView::terminalSummary() const
{
    const auto session = sshSessionOf(context_.terminals, context_.server.id);
    return session ? terminalStateText(session->state()) : localized("未连接");
}

// Writes the hero from one snapshot of the metrics. Without metrics the badge goes back to
// waiting, uptime shows the dash, and the gauge and meters are hidden while keeping their last
// values. Those readings are therefore meaningful only while gaugeBox_ is shown, which gaugeValue
// checks.
void LinuxServerOverviewView::updateHero(const std::optional<LinuxMetrics>& metrics)
{
    const ServerRuntimeStatus status = context_.directory.runtime().status(context_.server.id);
    title_->setText(overviewTitle(metrics, context_.server.name));
    dot_->setStatus(status, status.reachability.lastReachable);
    if (metrics) {
        pillText_ = localized("实时 · 5 秒采样");
        pill_->setText(pillText_);
        pill_->setColor(TW::positive());
        pill_->setPulses(true);
        // The time of day with seconds, without the date.
        updatedAt_->setText(
            QLocale().toString(metrics->updatedAt.toDateTime().toLocalTime().time(), QStringLiteral("HH:mm:ss")));
    } else {
        pillText_ = localized("等待采样");
        pill_->setText(pillText_);
        pill_->setColor(TW::warning());
        pill_->setPulses(false);
    }
    updatedAt_->setVisible(metrics.has_value());
    facts_[0]->setText(metrics ? formatUptime(metrics->uptime) : kDash);
    // The callback may be unset, and it may also return no answer; both reach dockerSummary as an
    // empty optional.
    facts_[1]->setText(dockerSummary(context_.dockerAvailable ? context_.dockerAvailable() : std::nullopt));
    facts_[2]->setText(terminalSummary());
    facts_[3]->setText(coresText(metrics));

    // The readings must be built before anything below touches gauge_ or capacity_. Once made they
    // are kept and merely hidden and shown, so metrics that go and come back don't rebuild them.
    if (metrics && !gaugeBox_)
        buildHeroReadings();
    if (gaugeBox_) {
        gaugeBox_->setVisible(metrics.has_value());
        capacity_->setVisible(metrics.has_value());
    }
    std::optional<double> cpu;
    if (metrics) {
        cpu = cpuValue(*metrics);
        gauge_->setValue(cpu);
        // Metrics can arrive without a CPU value. The readout then gets an empty text on purpose,
        // and the accessible description says that nothing was collected, so a screen reader
        // doesn't announce a blank gauge.
        readout_->setValue(cpu, cpu ? std::optional(percentText(*cpu)) : std::optional(QString()));
        gauge_->setAccessibleDescription(cpu ? percentText(*cpu) + QStringLiteral("%") : localized("未采集"));
        const LinuxCapacityReading readings[] = {memoryReading(*metrics), storageReading(*metrics)};
        for (int i = 0; i < 2; ++i) {
            const LinuxCapacityReading& reading = readings[i];
            // Used and total are written as a pair only if the total is known; otherwise the label
            // says the reading was not collected.
            const QString detail = reading.totalKnown
                                       ? binaryBytes(reading.used) + QStringLiteral(" / ") + binaryBytes(reading.total)
                                       : localized("未采集");
            capacityPercents_[i]->setText(localePercent(reading.fraction));
            capacityMeters_[i]->setValue(reading.fraction);
            capacityDetails_[i]->setText(detail);
        }
        // Kept in a member as well as handed to the rings, because loadRings returns these values
        // to callers.
        loadValues_ = loadRingValues(*metrics);
        loadRings_->setRings({{0, loadValues_[0], TW::Metric::load},
                              {1, loadValues_[1], TW::Metric::load},
                              {2, loadValues_[2], TW::Metric::load}});
        loadText_->setText(loadValuesText(*metrics));
    }
    const LinuxLoadLevel level = loadLevel(cpu);
    // The glow is set again only when the level changes. The glowSet property covers the first
    // pass, when the computed level may equal the initial value of glow_ and the comparison alone
    // would leave the hero without its glow.
    if (level != glow_ || !hero_->property("glowSet").toBool()) {
        glow_ = level;
        hero_->setGlow(glowColor(level));
        hero_->setProperty("glowSet", true);
    }
}

// Builds the upper part of the live page at once: notice, resource block and shortcuts. The four
// sections below are put off by setting nextSection_ to 0. The returned widget has no parent yet;
// setContentState adds it to the host's layout, which takes it over.
QWidget* LinuxServerOverviewView::buildLive()
{
    auto* live = new QWidget;
    auto* column = new QVBoxLayout(live);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    cards_.clear();

    // 1. The runtime notice (draws only when the status asks for it).
    notice_ = new ServerRuntimeNotice(ServerRuntimeStatus{}, [this] { performRuntimeAction(); }, live);
    column->addWidget(notice_);

    // 2. The resource block.
    auto* block = new TWSurface(22, TW::card(), {}, live);
    block->setObjectName(QStringLiteral("resourceBlock"));
    block->setShadowsPaintedBelow(true);
    // The second argument counts on through the page: hero 0, this block 1, shortcuts 2, previews
    // 3, trend 4.
    twAppear(block, 1);
    auto* blockContent = new QWidget;
    auto* blockColumn = new QVBoxLayout(blockContent);
    blockColumn->setContentsMargins(0, 0, 0, 0);
    blockColumn->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(18, 16, 18, 12);
    head->setSpacing(8);
    head->addWidget(new LinuxTextLabel(localized("计算与存储"), TWFont::style(TextStyle::headline), TW::ink(), {},
                                       blockContent),
                    0, Qt::AlignBottom);
    blockCaption_ = new LinuxTextLabel(QString(), TWFont::style(TextStyle::caption), TW::inkTertiary(), {}, blockContent);
    head->addWidget(blockCaption_, 0, Qt::AlignBottom);
    head->addStretch(1);
    blockColumn->addLayout(head);
    blockColumn->addWidget(new Hairline(false, TW::hairline(), blockContent));
    auto* cards = new QHBoxLayout;
    cards->setSpacing(0);
    const LinuxServerModule modules[] = {LinuxServerModule::cpu, LinuxServerModule::memory, LinuxServerModule::storage,
                                         LinuxServerModule::network};
    for (const LinuxServerModule module : modules) {
        // cards_ is empty before the first card, so a divider is placed between two cards but not
        // ahead of the first. This relies on the list having been cleared at the top of the
        // method.
        if (!cards_.isEmpty()) {
            auto* divider = new QVBoxLayout;
            divider->setContentsMargins(0, 14, 0, 14);
            divider->addWidget(new Hairline(true, TW::hairline(), blockContent));
            cards->addLayout(divider);
        }
        auto* card = new LinuxResourceCard(module, blockContent);
        // The module is captured by value because the loop variable is gone by the time the card
        // is clicked. The callback is tested at the click, so a page without navigation simply
        // ignores it.
        connect(card, &QAbstractButton::clicked, this, [this, module] {
            if (context_.openModule)
                context_.openModule(module);
        });
        cards_.append(card);
        cards->addWidget(card, 1, Qt::AlignTop);
    }
    blockColumn->addLayout(cards);
    block->setContent(blockContent);
    column->addWidget(block);

    // 3. The connection shortcuts.
    auto* shortcuts = new QWidget(live);
    shortcuts->setObjectName(QStringLiteral("shortcuts"));
    twAppear(shortcuts, 2);
    auto* shortcutRow = new QHBoxLayout(shortcuts);
    shortcutRow->setContentsMargins(0, 0, 0, 0);
    shortcutRow->setSpacing(10);
    const struct {
        const char* name;
        const char* title;
        const char* symbol;
        TWPillRole role;
        std::function<void()> action;
    } buttons[] = {
        {"openTerminal", TW_TEXT("打开终端"), "terminal", TWPillRole::primary,
         [this] {
             if (context_.openTerminal)
                 context_.openTerminal();
         }},
        {"openSFTP", TW_TEXT("文件 SFTP"), "folder", TWPillRole::secondary, [this] { showSFTP(); }},
        {"openDocker", "Docker", "shippingbox", TWPillRole::secondary,
         [this] {
             if (context_.openModule)
                 context_.openModule(LinuxServerModule::docker);
         }},
        {"refreshNow", TW_TEXT("立即刷新"), "arrow.clockwise", TWPillRole::secondary, [this] { refresh(); }},
        {"sshConfiguration", TW_TEXT("SSH 配置"), "key", TWPillRole::secondary, [this] { showSSHConfiguration(); }},
    };
    for (const auto& b : buttons) {
        // The name is compared as a string_view since comparing two C strings with == would
        // compare addresses. Docker is a product name and is used as it stands; the other titles
        // go through localized.
        auto* button = new TWPillButton(b.name == std::string_view("openDocker") ? QStringLiteral("Docker")
                                                                                 : localized(b.title),
                                        {.role = b.role, .compact = false, .symbol = QString::fromLatin1(b.symbol)},
                                        shortcuts);
        button->setObjectName(QString::fromLatin1(b.name));
        connect(button, &QAbstractButton::clicked, this, b.action);
        shortcutRow->addWidget(button);
    }
    shortcutRow->addStretch(1);
    shortcutRow->addWidget(new LinuxTextLabel(localized("所有连接复用已保存的 SSH 凭据"),
                                              TWFont::style(TextStyle::caption), TW::inkTertiary(), {}, shortcuts));
    column->addWidget(shortcuts);

    // The sections below (previews, trend, collector, system) come one per
    // tick after the page is on screen.
    live_ = live;
    liveColumn_ = column;
    nextSection_ = 0;
    // A page that is not visible doesn't start the timer here; showEvent does so once the page
    // appears.
    if (isVisible())
        sectionTimer_->start();
    return live;
}

// Each preview opens its module through the same callback as the resource cards. The flag passed
// first tells the two apart: true for processes, false for services.
void LinuxServerOverviewView::buildPreviews()
{
    // The previews of the process and service lists.
    auto* previews = new QWidget(live_);
    twAppear(previews, 3);
    auto* previewGrid = new QGridLayout(previews);
    previewGrid->setContentsMargins(0, 0, 0, 0);
    previewGrid->setHorizontalSpacing(14);
    previewGrid->setVerticalSpacing(14);
    processPreview_ = new LinuxPreviewCard(true, [this] {
        if (context_.openModule)
            context_.openModule(LinuxServerModule::processes);
    }, previews);
    servicePreview_ = new LinuxPreviewCard(false, [this] {
        if (context_.openModule)
            context_.openModule(LinuxServerModule::services);
    }, previews);
    previewGrid->addWidget(processPreview_, 0, 0);
    previewGrid->addWidget(servicePreview_, 0, 1);
    previewGrid->setColumnStretch(0, 1);
    previewGrid->setColumnStretch(1, 1);
    liveColumn_->addWidget(previews);
    // Qt leaves a child hidden when it is created under a parent that is already visible, so a
    // section added later has to be shown explicitly. The trend and the system information do the
    // same.
    previews->show();
}

// Makes a waiting card and an empty, hidden container for the charts. updateSections shows one or
// the other, and ensureTrendCharts fills the container when samples first arrive. trendWaiting_
// and trendCharts_ are set together here and cleared together in setContentState, so testing one
// is enough.
void LinuxServerOverviewView::buildTrend()
{
    // The fifteen-minute trend.
    auto* trend = new QWidget(live_);
    trend->setObjectName(QStringLiteral("liveTrend"));
    twAppear(trend, 4);
    auto* trendColumn = new QVBoxLayout(trend);
    trendColumn->setContentsMargins(0, 0, 0, 0);
    trendColumn->setSpacing(12);
    auto* caption = new LinuxTextLabel(localized("最近 15 分钟 · 保留采样空档 · 更长历史见各资源详情"),
                                       TWFont::style(TextStyle::caption), TW::inkTertiary(), {});
    trendColumn->addWidget(new TWSectionHeader(localized("实时趋势"), {.trailing = caption}, trend));
    auto* waiting = new DesktopCard(16, 22, trend);
    waiting->setObjectName(QStringLiteral("trendWaiting"));
    waiting->setMinimumHeight(190);
    waiting->setContent(new ContentUnavailableView(
        localized("等待实时样本"), QStringLiteral("chart.xyaxis.line"),
        localized("下一次采样完成后会显示趋势，不会用 0 值代替尚未加载的数据。")));
    trendWaiting_ = waiting;
    trendColumn->addWidget(waiting);
    // The charts are made with the first samples of the window.
    auto* charts = new QWidget(trend);
    charts->setObjectName(QStringLiteral("trendCharts"));
    // Given the container as its parent, the layout installs itself there. ensureTrendCharts casts
    // the container's layout back to this type without a check, so the two must be changed
    // together.
    new TWAdaptiveGridLayout(384, 14, 14, charts);
    charts->hide();
    trendCharts_ = charts;
    trendColumn->addWidget(charts);
    liveColumn_->addWidget(trend);
    trend->show();
}

// Without a monitoring store this section adds nothing, yet it still uses up its tick and its
// index.
void LinuxServerOverviewView::buildCollector()
{
    // The background collector.
    if (LinuxMonitoringStore* monitoring = context_.workspace.monitoring()) {
        collector_ = new LinuxBackgroundMonitorCard(context_.server, *monitoring, context_.now, live_);
        collector_->setShadowsPaintedBelow(true);
        liveColumn_->addWidget(collector_);
        // The card shows itself only when there is something to say.
        if (!collector_->testAttribute(Qt::WA_WState_ExplicitShowHide))
            collector_->show();
    }
}

// The last section. systemValues_ stays empty until it runs, which updateSections takes as the
// sign that these rows don't exist yet.
void LinuxServerOverviewView::buildSystemInformation()
{
    // The system information.
    auto* system = new DesktopCard(16, 22, live_);
    system->setObjectName(QStringLiteral("systemInformation"));
    system->setShadowsPaintedBelow(true);
    auto* systemContent = new QWidget;
    auto* systemColumn = new QVBoxLayout(systemContent);
    systemColumn->setContentsMargins(0, 0, 0, 0);
    systemColumn->setSpacing(0);
    auto* systemTitle = new LinuxTextLabel(localized("系统信息"), TWFont::style(TextStyle::headline), TW::ink(), {},
                                           systemContent);
    systemColumn->addWidget(systemTitle);
    systemColumn->addSpacing(8);
    systemValues_.clear();
    const struct {
        const char* symbol;
        const char* label;
    } rows[] = {{"terminal", TW_TEXT("内核")}, {"arrow.down", TW_TEXT("累计接收")}, {"arrow.up", TW_TEXT("累计发送")}};
    for (const auto& r : rows) {
        LinuxTextLabel* value = nullptr;
        systemColumn->addWidget(detailRow(QString::fromLatin1(r.symbol), localized(r.label), value, systemContent));
        systemValues_.append(value);
    }
    system->setContent(systemContent);
    liveColumn_->addWidget(system);
    system->show();
}

// Maps a position to its builder. The order is also the order on the page, because each builder
// appends to the end of liveColumn_.
void LinuxServerOverviewView::buildSection(int index)
{
    switch (index) {
    case 0:
        buildPreviews();
        break;
    case 1:
        buildTrend();
        break;
    case 2:
        buildCollector();
        break;
    case 3:
        buildSystemInformation();
        break;
    default:
        break;
    }
}

// Makes the three charts on the first call that finds the container, and does nothing after that.
// cpuTrend_ stands for all three: they are created together here and cleared together in
// setContentState.
void LinuxServerOverviewView::ensureTrendCharts()
{
    if (cpuTrend_ || !trendCharts_)
        return;
    // CPU, memory and network in as many columns of at least 384 as fit;
    // each takes the whole trend window and keeps its holes.
    QWidget* charts = trendCharts_;
    auto* chartGrid = static_cast<TWAdaptiveGridLayout*>(charts->layout());
    cpuTrend_ = new LinuxPercentageHistoryCard(localized("CPU 使用率"), QStringLiteral("cpu"), TW::Metric::cpu,
                                               localized("CPU"), {}, true, [](const LinuxMetricSample& sample) { return sample.cpu; }, charts);
    memoryTrend_ = new LinuxPercentageHistoryCard(localized("内存使用率"), QStringLiteral("memorychip"),
                                                  TW::Metric::memory, localized("内存"), {}, false,
                                                  [](const LinuxMetricSample& sample) { return sample.memory; }, charts);
    networkTrend_ = new LinuxNetworkHistoryCard({}, charts);
    chartGrid->addWidget(cpuTrend_);
    chartGrid->addWidget(memoryTrend_);
    chartGrid->addWidget(networkTrend_);
}

// Builds one section and fills it straight away. It is called by the timer and, in a loop, by
// finishSections, so it moves nextSection_ forward on every build and stops the timer itself after
// the last one.
void LinuxServerOverviewView::buildNextSection()
{
    // Covers a tick that arrives when there is no live content, or when nothing is left to build.
    if (!live_ || nextSection_ >= sectionCount) {
        sectionTimer_->stop();
        return;
    }
    // The position is advanced before the section is built, so a section is not started twice.
    const int index = nextSection_++;
    buildSection(index);
    if (nextSection_ >= sectionCount)
        sectionTimer_->stop();
    // The new section shows the store's figures at once.
    LinuxMonitoringStore* monitoring = context_.workspace.monitoring();
    const std::optional<LinuxMetrics> metrics = monitoring ? monitoring->metrics(context_.server) : std::nullopt;
    // Having metrics implies that monitoring is not null, since they were read through it. Without
    // metrics the new section keeps its placeholder texts until the next redraw.
    if (metrics)
        updateSections(*metrics, monitoring->samples(context_.server));
    // Its shadow may fall beside the content (in the column's margins),
    // which the content's growth does not repaint.
    QTimer::singleShot(0, column_, [column = QPointer<QWidget>(column_), host = QPointer<QWidget>(contentHost_)] {
        // The host is a child of the column, so its geometry is already in the column's
        // coordinates. Subtracting it leaves the side margins, 22 wide on each side, together with
        // the areas above and below the host; the content itself isn't repainted again.
        if (column && host)
            column->update(QRegion(column->rect()).subtracted(QRegion(host->geometry())));
    });
}

// Starts or resumes the building of sections. nextSection_ keeps its value while the page is
// hidden, so a page hidden after two sections goes on with the third.
void LinuxServerOverviewView::showEvent(QShowEvent* event)
{
    QScrollArea::showEvent(event);
    if (sectionsPending() && !sectionTimer_->isActive())
        sectionTimer_->start();
}

// Stops the building while nobody can see the page. Data updates go on, and showEvent starts the
// timer again if sections are left.
void LinuxServerOverviewView::hideEvent(QHideEvent* event)
{
    QScrollArea::hideEvent(event);
    sectionTimer_->stop();
}

// Builds the remaining sections at once, without waiting for the timer. The loop ends because each
// pass moves nextSection_ forward; with no live content it does nothing.
void LinuxServerOverviewView::finishSections()
{
    while (live_ && nextSection_ < sectionCount)
        buildNextSection();
}

// Switches the content area to the given state, or leaves it alone if what is shown still fits.
// Live content is kept for as long as the state stays live, while the other views are also rebuilt
// when the status text changes.
void LinuxServerOverviewView::setContentState(LinuxOverviewContentState state)
{
    // Live figures are refreshed in place by updateLive, and the notice takes status changes by
    // itself, so a rebuild would just throw away sections that are already there.
    if (contentBuilt_ && state == contentState_ && state == LinuxOverviewContentState::live)
        return;
    const ServerRuntimeStatus status = context_.directory.runtime().status(context_.server.id);
    // The state views are rebuilt when the status they show changes.
    const QString statusKey = ServerRuntimePresentation(status).title + QLatin1Char('|')
                              + ServerRuntimePresentation(status).detail;
    if (contentBuilt_ && state == contentState_ && statusKey == shownStatusKey_)
        return;
    shownStatusKey_ = statusKey;
    contentState_ = state;
    contentBuilt_ = true;
    if (content_) {
        // Hidden at once so that it takes no more room in the layout, but deleted later: the
        // change may have been set off by a button inside this very content, whose handler must be
        // able to return first.
        content_->hide();
        content_->deleteLater();
    }
    // The pointers from here on lead into the content that is about to be deleted, so they are
    // cleared before the new state is built. A widget pointer added to the live page has to be
    // cleared here too, or the next redraw would use a deleted widget.
    notice_ = nullptr;
    blockCaption_ = nullptr;
    cards_.clear();
    processPreview_ = servicePreview_ = nullptr;
    trendWaiting_ = trendCharts_ = nullptr;
    cpuTrend_ = memoryTrend_ = nullptr;
    networkTrend_ = nullptr;
    collector_ = nullptr;
    systemValues_.clear();
    live_ = nullptr;
    liveColumn_ = nullptr;
    // Marks the sections as finished so that the status and empty views have nothing pending.
    // buildLive sets the position back to 0 when it runs below.
    nextSection_ = sectionCount;
    sectionTimer_->stop();
    switch (state) {
    case LinuxOverviewContentState::live:
        content_ = buildLive();
        break;
    case LinuxOverviewContentState::status: {
        auto* card = new DesktopCard(16, 22);
        card->setObjectName(QStringLiteral("runtimeState"));
        card->setShadowsPaintedBelow(true);
        card->setMinimumHeight(320);
        // This view gets its status once, at construction, which is why a changed status leads to
        // a new view.
        card->setContent(new ServerRuntimeStateView(status, [this] { performRuntimeAction(); }));
        content_ = card;
        break;
    }
    case LinuxOverviewContentState::empty: {
        auto* card = new DesktopCard(16, 22);
        card->setObjectName(QStringLiteral("emptyState"));
        card->setShadowsPaintedBelow(true);
        card->setMinimumHeight(320);
        card->setContent(new ContentUnavailableView(localized("没有 Linux 监控数据"),
                                                    QStringLiteral("gauge.with.dots.needle.67percent"),
                                                    localized("服务器已完成刷新，但没有返回可显示的系统指标。")));
        content_ = card;
        break;
    }
    }
    contentHost_->layout()->addWidget(content_);
}

// Needs the live content to be in place: the notice and the caption are used without a test.
// updateNow therefore calls it after setContentState and only in the live state.
void LinuxServerOverviewView::updateLive(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& samples)
{
    const QUuid id = context_.server.id;
    notice_->setStatus(context_.directory.runtime().status(id));
    // The cards get a shorter window than the trend. The caption counts the samples that are
    // really in it, so gaps in the sampling show up as a lower number.
    const QList<LinuxMetricSample> cardWindow = recentSamples(samples, overviewCardWindowSeconds);
    cardSampleCount_ = static_cast<int>(cardWindow.size());
    blockCaption_->setText(localized("最近 5 分钟 · %lld 个真实采样", {static_cast<long long>(cardSampleCount_)}));
    for (LinuxResourceCard* card : cards_)
        card->setData(metrics, cardWindow);

    updateSections(metrics, samples);
}

// Fills both previews from the workspace stores, with up to seven entries each. Only the number of
// cores comes from the metrics.
void LinuxServerOverviewView::updatePreviews(const LinuxMetrics& metrics)
{
    const QUuid id = context_.server.id;
    LinuxServerWorkspaceStore& workspace = context_.workspace;
    LinuxPreviewCard::Processes processes;
    processes.processes = workspace.processStore().topProcesses(id, 7);
    // Kept at one or more: 8 cores stay 8, while an unreported 0 becomes 1.
    processes.cpuCores = metrics.cpuCores >= 1 ? static_cast<int>(metrics.cpuCores) : 1;
    // The time is set only if the store has an entry for this server. Otherwise updatedAt stays as
    // it was constructed, instead of taking the default value a lookup would return for a missing
    // key.
    if (workspace.processStore().processUpdatedAt().contains(id))
        processes.updatedAt = workspace.processStore().processUpdatedAt().value(id);
    processes.error = workspace.processStore().processError(id);
    processPreview_->setProcesses(processes);
    LinuxPreviewCard::Services services;
    services.services = workspace.serviceStore().topServices(id, 7);
    services.capability = workspace.serviceStore().systemdStatus(id);
    if (workspace.serviceStore().serviceUpdatedAt().contains(id))
        services.updatedAt = workspace.serviceStore().serviceUpdatedAt().value(id);
    services.error = workspace.serviceStore().serviceError(id);
    servicePreview_->setServices(services);
}

// Fills whichever of the later sections exist. It runs on every live redraw and after each new
// section, so it has to cope with any number of them still being absent.
void LinuxServerOverviewView::updateSections(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& samples)
{
    if (processPreview_)
        updatePreviews(metrics);

    const QList<LinuxMetricSample> trendWindow = recentSamples(samples, overviewTrendWindowSeconds);
    trendSampleCount_ = static_cast<int>(trendWindow.size());
    if (trendWaiting_) {
        // Waiting card and charts exclude each other. If the window empties again, the charts are
        // hidden and the card returns, but the charts aren't destroyed.
        trendWaiting_->setVisible(trendWindow.isEmpty());
        if (!trendWindow.isEmpty())
            ensureTrendCharts();
        trendCharts_->setVisible(!trendWindow.isEmpty());
    }
    // An empty window is not passed on; the charts are hidden in that case and keep their earlier
    // samples.
    if (cpuTrend_ && !trendWindow.isEmpty()) {
        cpuTrend_->setSamples(trendWindow);
        memoryTrend_->setSamples(trendWindow);
        networkTrend_->setSamples(trendWindow);
    }

    if (systemValues_.isEmpty())
        return;
    systemValues_[0]->setText(metrics.kernel);
    systemValues_[1]->setText(binaryBytes(metrics.networkReceived));
    systemValues_[2]->setText(binaryBytes(metrics.networkSent));
}

// The single path by which store data reaches the page. The content state must be settled before
// updateLive, because that call creates or removes the widgets it writes to.
void LinuxServerOverviewView::updateNow()
{
    LinuxMonitoringStore* monitoring = context_.workspace.monitoring();
    const std::optional<LinuxMetrics> metrics = monitoring ? monitoring->metrics(context_.server) : std::nullopt;
    const ServerRuntimeStatus status = context_.directory.runtime().status(context_.server.id);
    updateHero(metrics);
    setContentState(overviewContentState(metrics.has_value(), status.data));
    // Metrics alone aren't enough, since the state is decided from the runtime status as well. If
    // they are present, monitoring can't be null.
    if (metrics && contentState_ == LinuxOverviewContentState::live)
        updateLive(*metrics, monitoring->samples(context_.server));
}

void LinuxServerOverviewView::refresh()
{
    // Not kept: the coordinator drops a second refresh of the server.
    context_.coordinator.refreshHost(context_.server, LinuxWorkspaceActivity::overview, true);
}

// Called by the buttons of the notice and of the status view. The status is read at the click and
// not when the button was made, so the action fits the present situation. Anything other than a
// retry leads to the SSH configuration.
void LinuxServerOverviewView::performRuntimeAction()
{
    const ServerRuntimePresentation presentation(context_.directory.runtime().status(context_.server.id));
    if (presentation.action == ServerRuntimeRecovery::retry) {
        refresh();
        return;
    }
    showSSHConfiguration();
}

// Opens a terminal session with the credential just proven and records it if it came through. The
// arguments are taken by value because a coroutine outlives the call that started it, and
// references into the caller would dangle after the first suspension.
QCoro::Task<void> LinuxServerOverviewView::connectTerminal(QPointer<LinuxServerOverviewView> self,
                                                          KeychainManager::SSHCredentialInfo credential,
                                                          std::optional<TerminalConnectionLease> lease)
{
    if (!self)
        co_return;
    // Copied out before the wait, so that the code after it doesn't depend on the page for them.
    const ManagedServer server = self->context_.server;
    QPointer<TerminalWorkspaceStore> terminals = self->context_.terminals;
    if (terminals)
        co_await terminals->openSSHSession(server, credential, lease);
    // The page may have been closed while the session was opening, so the pointer is tested again
    // before context_ is used.
    if (!self)
        co_return;
    // Only a session that got through counts as an opened terminal.
    const auto session = sshSessionOf(terminals.data(), server.id);
    if (session && self->context_.activity) {
        // Connecting, disconnected, failed and completed sessions are left out of the activity
        // record.
        const TerminalSessionState state = session->state();
        if (state == TerminalSessionState::connected || state == TerminalSessionState::running
            || state == TerminalSessionState::waiting)
            self->context_.activity->record(InfrastructureActivityKind::terminalOpen, server.id,
                                            InfrastructureActivityRoute::terminalWorkspace(server.id),
                                            self->context_.now());
    }
}

// Opens the login sheet, or says that the feature isn't available if the context has no SSH
// services.
void LinuxServerOverviewView::showSSHConfiguration()
{
    if (!context_.ssh) {
        openInformationBox(this, localized("SSH 配置"), localized("%@ 尚未提供", {localized("SSH 配置")}));
        return;
    }
    // The lease is taken now: connections revoked meanwhile open nothing.
    std::optional<TerminalConnectionLease> lease;
    // With no terminal store, or while connections aren't allowed, the lease stays empty and is
    // passed on as such.
    if (context_.terminals && context_.terminals->connectionsAllowed())
        lease = TerminalConnectionLease{context_.terminals->connectionGeneration()};
    // The sheet proves the login before it keeps the password; once it is
    // kept, the page reads it at once and a terminal opens with it. A new
    // or changed host key approved in it, with the remembered login going
    // along, ends the sheet there: the page reads the server again and no
    // terminal opens, since none was asked for.
    QPointer<LinuxServerOverviewView> self(this);
    auto* sheet = new SSHLoginSheet(context_.server, context_.directory, false, SSHLoginSheet::loginTest(),
                                    *context_.ssh, this);
    // The handlers hold the page through a QPointer and test it first, since they run later, at a
    // moment the sheet chooses. The lease is captured by value and so keeps the generation from
    // when the sheet was opened.
    sheet->setConnectedHandler([self, lease](const KeychainManager::SSHCredentialInfo& credential) {
        if (!self)
            return;
        self->refresh();
        connectTerminal(self, credential, lease);
    });
    sheet->setHostReviewHandler([self] {
        if (self)
            self->refresh();
    });
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

// Asks the factory for a service and shows the browser with it. An unset factory and one that
// returns null are treated alike: a message appears and no sheet opens.
void LinuxServerOverviewView::showSFTP()
{
    std::shared_ptr<LinuxFileService> service =
        context_.makeSFTPBrowserService ? context_.makeSFTPBrowserService() : nullptr;
    if (!service) {
        openInformationBox(this, localized("文件 SFTP"), localized("%@ 尚未提供", {localized("SFTP 文件传输")}));
        return;
    }
    // Each opening is a new sheet with a new service and connection; the
    // sheet closes its session when it goes.
    auto* sheet = new SFTPBrowserView(context_.server, service, service, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

QString LinuxServerOverviewView::titleText() const
{
    return title_->text();
}

QString LinuxServerOverviewView::pillText() const
{
    return pillText_;
}

QStringList LinuxServerOverviewView::factValues() const
{
    QStringList values;
    for (const LinuxTextLabel* fact : facts_)
        values.append(fact->text());
    return values;
}

std::optional<double> LinuxServerOverviewView::gaugeValue() const
{
    // Uses isHidden, not isVisible, so a page that isn't on screen still reports its value. A
    // gauge hidden for lack of metrics gives no value, although gauge_ itself still holds the last
    // one.
    return !gaugeBox_ || gaugeBox_->isHidden() ? std::nullopt : gauge_->value();
}

QString LinuxServerOverviewView::gaugeText() const
{
    return readout_ ? readout_->figureText() : QString();
}

QString LinuxServerOverviewView::gaugeAccessibleValue() const
{
    return gauge_ ? gauge_->accessibleDescription() : QString();
}

QStringList LinuxServerOverviewView::capacityTexts() const
{
    // Percentage and detail alternate, memory before storage, which makes four texts. Before the
    // first metrics the list is empty.
    QStringList texts;
    for (int i = 0; i < capacityPercents_.size(); ++i)
        texts << capacityPercents_[i]->text() << capacityDetails_[i]->text();
    return texts;
}

QString LinuxServerOverviewView::loadText() const
{
    return loadText_ ? loadText_->text() : kDash;
}

std::array<std::optional<double>, 3> LinuxServerOverviewView::loadRings() const
{
    return loadValues_;
}

LinuxResourceCard* LinuxServerOverviewView::card(LinuxServerModule module) const
{
    // Gives null for a module without a resource card, and for every module while the content
    // isn't live.
    for (LinuxResourceCard* card : cards_)
        if (card->module() == module)
            return card;
    return nullptr;
}

QStringList LinuxServerOverviewView::systemInformation() const
{
    // Asking for the values builds the sections still pending, since these rows come last; the
    // cast is needed because that changes the page from a const method. Outside the live state
    // nothing is built and the list comes back empty.
    const_cast<LinuxServerOverviewView*>(this)->finishSections();
    QStringList values;
    for (const LinuxTextLabel* value : systemValues_)
        values.append(value->text());
    return values;
}

} // namespace tw

