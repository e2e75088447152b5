#include "shell/views/overview/OverviewSummaryCards.h"

#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWEffect.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxUptimeText.h"
#include "shell/overview/OverviewLabels.h"
#include "shell/views/overview/OverviewComponents.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

// --- OverviewFlowGrid

OverviewFlowGrid::OverviewFlowGrid(Options options, QWidget* parent)
    : QWidget(parent), options_(options), placement_(std::make_unique<TurnCoalescer>(this, [this] { place(); }))
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void OverviewFlowGrid::addWidget(QWidget* widget)
{
    widget->setParent(this);
    widgets_.append(widget);
    widget->show();
    invalidate();
}

void OverviewFlowGrid::invalidate()
{
    measured_.reset();
    placedWidth_.reset();
    updateGeometry();
    placement_->request();
}

void OverviewFlowGrid::replaceWidget(int index, QWidget* widget)
{
    widget->setParent(this);
    delete widgets_[index];
    widgets_[index] = widget;
    widget->show();
    invalidate();
}

void OverviewFlowGrid::setFixedColumns(std::optional<int> columns)
{
    if (options_.fixedColumns == columns)
        return;
    options_.fixedColumns = columns;
    invalidate();
}

int OverviewFlowGrid::columnCount(double width) const
{
    int columns = options_.fixedColumns.value_or(
        int(std::floor((width + options_.columnSpacing) / (options_.minimumWidth + options_.columnSpacing))));
    if (options_.maximumColumns)
        columns = std::min(columns, *options_.maximumColumns);
    return std::max(1, columns);
}

int OverviewFlowGrid::childHeight(QWidget* child, int width)
{
    return child->hasHeightForWidth() ? child->heightForWidth(width) : child->sizeHint().height();
}

namespace {

struct GridColumns {
    int count;
    double width;
    double left;
};

} // namespace

int OverviewFlowGrid::heightForWidth(int width) const
{
    if (widgets_.isEmpty())
        return 0;
    if (measured_ && measured_->first == width)
        return measured_->second;
    const int columns = columnCount(width);
    double cell = (width - options_.columnSpacing * (columns - 1)) / columns;
    if (options_.maximumWidth)
        cell = std::min(cell, *options_.maximumWidth);
    double height = 0;
    for (int start = 0; start < widgets_.size(); start += columns) {
        int row = 0;
        for (int i = start; i < std::min<int>(start + columns, widgets_.size()); ++i)
            row = std::max(row, childHeight(widgets_[i], int(cell)));
        height += row + (start > 0 ? options_.rowSpacing : 0);
    }
    measured_ = std::pair{width, int(std::ceil(height))};
    return measured_->second;
}

QSize OverviewFlowGrid::sizeHint() const
{
    const int w = std::max(width(), 400);
    return {w, heightForWidth(w)};
}

QSize OverviewFlowGrid::minimumSizeHint() const
{
    return {0, 0};
}

void OverviewFlowGrid::resizeEvent(QResizeEvent*)
{
    placement_->flushNow();
    place();
}

void OverviewFlowGrid::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintChildShadows(this, painter);
}

bool OverviewFlowGrid::event(QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest)
        invalidate();
    return QWidget::event(event);
}

void OverviewFlowGrid::place()
{
    if (widgets_.isEmpty() || placedWidth_ == width())
        return;
    placedWidth_ = width();
    const int columns = columnCount(width());
    double cell = (width() - options_.columnSpacing * (columns - 1)) / columns;
    if (options_.maximumWidth)
        cell = std::min(cell, *options_.maximumWidth);
    const double used = cell * columns + options_.columnSpacing * (columns - 1);
    const double left = std::max(0.0, (width() - used) / 2);
    double y = 0;
    for (int start = 0; start < widgets_.size(); start += columns) {
        const int end = std::min<int>(start + columns, widgets_.size());
        int row = 0;
        for (int i = start; i < end; ++i)
            row = std::max(row, childHeight(widgets_[i], int(cell)));
        for (int i = start; i < end; ++i) {
            const double x = left + (i - start) * (cell + options_.columnSpacing);
            const int h = options_.fixedColumns && columns > 1 ? childHeight(widgets_[i], int(cell)) : row;
            widgets_[i]->setGeometry(int(std::round(x)), int(y), int(std::round(cell)), h);
        }
        y += row + options_.rowSpacing;
    }
}

// --- Proxmox card

namespace {

// The column of a summary card's parts, 12 points apart; the card's shadow
// is painted by the grid below it.
QVBoxLayout* cardColumn(DesktopCard* card, QWidget* body)
{
    card->setShadowsPaintedBelow(true);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    return column;
}

using State = InfrastructureOverviewCollectionState;

std::optional<double> clampedFraction(const std::optional<PVEResourceSnapshot>& metrics,
                                      std::optional<qint64> PVEResourceSnapshot::*used,
                                      std::optional<qint64> PVEResourceSnapshot::*total)
{
    if (!metrics || !((*metrics).*used) || !((*metrics).*total) || *((*metrics).*total) <= 0)
        return std::nullopt;
    return std::clamp(double(*((*metrics).*used)) / double(*((*metrics).*total)), 0.0, 1.0);
}

// A plain link-style button ("查看全部").
class LinkButton : public OverviewButton {
public:
    explicit LinkButton(QString title) : title_(std::move(title))
    {
        setText(title_);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        const QFont f = TWFont::style(TextStyle::caption, QFont::DemiBold);
        return {int(std::ceil(textWidth(f, title_))) + 2, int(std::ceil(QFontMetricsF(f).height()))};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setFont(TWFont::style(TextStyle::caption, QFont::DemiBold));
        painter.setPen(color(TW::accent()));
        painter.drawText(rect(), Qt::AlignCenter, title_);
    }

private:
    QString title_;
};

// A centred caption line in an inset box (no guests, not loaded).
QWidget* guestPlaceholderBox(const QString& text, const QString& symbol)
{
    auto* box = new DesktopInsetSurface(8);
    auto* body = new QWidget;
    body->setMinimumHeight(48);
    auto* row = new QHBoxLayout(body);
    row->setAlignment(Qt::AlignCenter);
    row->setSpacing(6);
    if (!symbol.isEmpty()) {
        row->addWidget(new OverviewSymbolView(symbol, 13, TW::inkSecondary()));
    }
    auto* label = new StyledLabel(text, TextStyle::caption, TW::inkSecondary());
    label->setObjectName(QStringLiteral("guestPlaceholder"));
    row->addWidget(label);
    box->setContent(body);
    return box;
}

} // namespace

PVEOverviewSummaryCard::PVEOverviewSummaryCard(const PVEOverviewCardModel& card,
                                               std::optional<std::vector<PVEInstanceSummary>> instances,
                                               QWidget* parent)
    : DesktopCard(16, 22, parent), card_(card)
{
    const auto presentation = navigation();
    const NavigationRoute home = presentation.route;
    const QUuid id = card_.serverID;
    auto* body = new QWidget;
    QVBoxLayout* column = cardColumn(this, body);

    header_ = new SummaryCardHeader(QStringLiteral("square.stack.3d.up"), card_.sourceName,
                                    QStringLiteral("Proxmox VE"), card_.runtime, presentation.accessibilityLabel);
    connect(header_, &QAbstractButton::clicked, this, [this, home] { Q_EMIT navigate(home); });
    column->addWidget(header_);

    // Five tiles: one row when they fit, else columns of at least 130.
    const InfrastructureOverviewCoverage cov = coverage();
    const DynamicColor countTint = cov.collectionState() == State::current ? TW::positive() : TW::inkTertiary();
    const auto& m = card_.metrics;
    const std::optional<double> cpu = m ? m->cpuUsage : std::nullopt;
    const auto memory = memoryFraction();
    const auto storage = storageFraction();
    const QString cpuDetail = m && m->cpuCores ? localized("%lld 个核心", {static_cast<long long>(*m->cpuCores)})
                                               : localized("等待指标");
    struct Tile {
        QString label, value, detail;
        DynamicColor tint;
        std::optional<ClusterMetricButton::Meter> meter;
        NavigationRoute route;
    };
    const auto optionalCount = [](std::optional<int> value) -> std::optional<std::int64_t> {
        return value ? std::optional<std::int64_t>(*value) : std::nullopt;
    };
    const Tile tiles[] = {
        {localized("节点在线"), overviewRatioText(optionalCount(card_.onlineNodeCount), optionalCount(card_.totalNodeCount)),
         cov.statusText(), countTint, std::nullopt, home},
        {localized("运行实例"),
         overviewRatioText(optionalCount(card_.runningInstanceCount), optionalCount(card_.totalInstanceCount)),
         localized("虚拟机与容器"), countTint, std::nullopt, home},
        {QStringLiteral("CPU"), overviewPercentText(cpu), cpuDetail, TW::inkTertiary(),
         ClusterMetricButton::Meter{cpu, TW::Metric::cpu}, NavigationRoute::pveResource(id, InfrastructureResource::cpu)},
        {localized("内存"), overviewPercentText(memory),
         overviewCapacityText(m ? m->memoryUsed : std::nullopt, m ? m->memoryTotal : std::nullopt), TW::inkTertiary(),
         ClusterMetricButton::Meter{memory, TW::Metric::memory},
         NavigationRoute::pveResource(id, InfrastructureResource::memory)},
        {localized("存储"), overviewPercentText(storage),
         overviewCapacityText(m ? m->storageUsed : std::nullopt, m ? m->storageTotal : std::nullopt), TW::inkTertiary(),
         ClusterMetricButton::Meter{storage, TW::Metric::disk},
         NavigationRoute::pveResource(id, InfrastructureResource::storage)},
    };
    strip_ = new OverviewFlowGrid({std::nullopt, 130, std::nullopt, 5, 0, 4});
    for (const Tile& tile : tiles) {
        auto* button = new ClusterMetricButton(tile.label, tile.value, tile.detail, tile.tint, tile.meter);
        const NavigationRoute route = tile.route;
        connect(button, &QAbstractButton::clicked, this, [this, route] { Q_EMIT navigate(route); });
        strip_->addWidget(button);
        tiles_.append(button);
    }
    auto* inset = new TWInsetSurface(14, {false, 0});
    auto* stripBody = new QWidget;
    auto* stripLayout = new QVBoxLayout(stripBody);
    stripLayout->setContentsMargins(0, 2, 0, 2);
    stripLayout->addWidget(strip_);
    inset->setContent(stripBody);
    column->addWidget(inset);

    // Guest heading and list.
    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(new StyledLabel(localized("实例"), TWFont::style(TextStyle::subheadline, QFont::DemiBold),
                                       TW::ink()));
    auto* count = new StyledLabel(card_.totalInstanceCount ? plainDecimal(*card_.totalInstanceCount)
                                                           : overviewAbsentText(),
                                  TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                  TW::inkTertiary());
    count->setObjectName(QStringLiteral("guestCount"));
    heading->addWidget(count);
    heading->addStretch(1);
    showAll_ = new LinkButton(localized("查看全部"));
    connect(showAll_, &QAbstractButton::clicked, this, [this, home] { Q_EMIT navigate(home); });
    heading->addWidget(showAll_);
    column->addLayout(heading);

    if (!instances) {
        guestPlaceholder_ = localized("实例数据尚未加载");
        column->addWidget(guestPlaceholderBox(guestPlaceholder_, QStringLiteral("rectangle.stack.badge.clock")));
    } else if (instances->empty()) {
        guestPlaceholder_ = localized("暂无实例");
        column->addWidget(guestPlaceholderBox(guestPlaceholder_, {}));
    } else {
        auto* guests = new QVBoxLayout;
        guests->setSpacing(5);
        const int shown = std::min<int>(guestLimit, int(instances->size()));
        for (int i = 0; i < shown; ++i) {
            auto* row = new PVEInstanceOverviewRow((*instances)[std::size_t(i)]);
            const NavigationRoute route = NavigationRoute::pveInstance(id, (*instances)[std::size_t(i)].id);
            connect(row, &QAbstractButton::clicked, this, [this, route] { Q_EMIT navigate(route); });
            guests->addWidget(row);
            guestRows_.append(row);
        }
        column->addLayout(guests);
    }
    column->addStretch(1);
    setContent(body);
}

InfrastructureOverviewCardNavigationPresentation PVEOverviewSummaryCard::navigation() const
{
    return InfrastructureOverviewCardNavigationPresentation::of(card_);
}

InfrastructureOverviewCoverage PVEOverviewSummaryCard::coverage() const
{
    return InfrastructureOverviewCoverage({collectionState(card_.runtime, card_.totalInstanceCount.has_value())});
}

std::optional<double> PVEOverviewSummaryCard::memoryFraction() const
{
    return clampedFraction(card_.metrics, &PVEResourceSnapshot::memoryUsed, &PVEResourceSnapshot::memoryTotal);
}

std::optional<double> PVEOverviewSummaryCard::storageFraction() const
{
    return clampedFraction(card_.metrics, &PVEResourceSnapshot::storageUsed, &PVEResourceSnapshot::storageTotal);
}

// --- Linux card

namespace {

// One ring with its label under it, the whole column one button.
class RingButton : public OverviewButton {
public:
    RingButton(const QString& label, std::optional<double> fraction, TW::Metric metric)
    {
        setToolTip(localized("查看%@详情", {label}));
        setAccessibleName(label);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->setAlignment(Qt::AlignHCenter);
        ring_ = new DesktopMetricRing(fraction, TW::color(metric), 56, {metric});
        ring_->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(ring_, 0, Qt::AlignHCenter);
        auto* caption = new StyledLabel(label, TWFont::style(TextStyle::caption2, QFont::Medium), TW::inkSecondary());
        caption->setAlignment(Qt::AlignCenter);
        caption->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(caption);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    void setFraction(std::optional<double> fraction) { ring_->setValue(fraction); }

protected:
    void paintEvent(QPaintEvent*) override {}

private:
    DesktopMetricRing* ring_ = nullptr;
};

// Download and upload rates on an inset strip, 30 points high.
class ThroughputButton : public OverviewButton {
public:
    ThroughputButton(QString down, QString up) : down_(std::move(down)), up_(std::move(up))
    {
        setToolTip(localized("网络吞吐"));
        setAccessibleName(localized("网络吞吐"));
        setFixedHeight(30);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {240, 30}; }
    void setRates(QString down, QString up)
    {
        if (down == down_ && up == up_)
            return;
        down_ = std::move(down);
        up_ = std::move(up);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color(TW::insetFill()));
        painter.drawPath(roundedRectPath(rect(), 10));
        const QFont f = TWFont::style(TextStyle::caption, QFont::DemiBold, FontDesign::monospaced);
        double x = 10;
        const double mid = height() / 2.0;
        const auto rate = [&](const QString& symbol, TW::Metric metric, const QString& text) {
            SymbolImage::paint(painter, QRectF(x, mid - 4.5, 9, 9), symbol, TW::color(metric).resolve(this));
            x += 9 + 4;
            painter.setFont(f);
            painter.setPen(color(TW::ink()));
            const double w = textWidth(f, text) + 1;
            painter.drawText(QRectF(x, 0, w, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
            x += w + 14;
        };
        rate(QStringLiteral("arrow.down"), TW::Metric::networkDown, down_);
        rate(QStringLiteral("arrow.up"), TW::Metric::networkUp, up_);
        SymbolImage::paint(painter, QRectF(width() - 10 - 9, mid - 4.5, 9, 9), QStringLiteral("chevron.right"),
                           color(TW::inkTertiary()));
    }

private:
    QString down_;
    QString up_;
};

QWidget* footerLabel(const QString& symbol, const QString& text, const QString& help, StyledLabel*& label)
{
    auto* host = new QWidget;
    host->setToolTip(help);
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const QFont f = TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced);
    row->addWidget(new OverviewSymbolView(symbol, 12, TW::inkSecondary()));
    label = new StyledLabel(text, f, TW::inkSecondary());
    label->setObjectName(symbol);
    row->addWidget(label);
    return host;
}

} // namespace

LinuxOverviewSummaryCard::LinuxOverviewSummaryCard(const LinuxOverviewCardModel& card, QWidget* parent)
    : DesktopCard(16, 22, parent), card_(card)
{
    const auto presentation = navigation();
    const NavigationRoute home = presentation.route;
    const QUuid id = card_.serverID;
    auto* body = new QWidget;
    QVBoxLayout* column = cardColumn(this, body);

    header_ = new SummaryCardHeader(QStringLiteral("terminal"), card_.sourceName,
                                    card_.operatingSystem.value_or(QStringLiteral("Linux")), card_.runtime,
                                    presentation.accessibilityLabel);
    connect(header_, &QAbstractButton::clicked, this, [this, home] { Q_EMIT navigate(home); });
    column->addWidget(header_);

    auto* rings = new QHBoxLayout;
    rings->setSpacing(0);
    const struct {
        QString label;
        std::optional<double> fraction;
        TW::Metric metric;
        InfrastructureResource resource;
    } ringSpecs[] = {
        {QStringLiteral("CPU"), card_.cpuUsage, TW::Metric::cpu, InfrastructureResource::cpu},
        {localized("内存"), card_.memoryUsage, TW::Metric::memory, InfrastructureResource::memory},
        {localized("存储"), card_.storageUsage, TW::Metric::disk, InfrastructureResource::storage},
    };
    for (const auto& spec : ringSpecs) {
        auto* ring = new RingButton(spec.label, spec.fraction, spec.metric);
        const NavigationRoute route = NavigationRoute::linuxResource(id, spec.resource);
        connect(ring, &QAbstractButton::clicked, this, [this, route] { Q_EMIT navigate(route); });
        rings->addWidget(ring, 1);
        rings_.append(ring);
    }
    column->addLayout(rings);

    throughput_ = new ThroughputButton(overviewRateText(card_.networkDownload), overviewRateText(card_.networkUpload));
    const NavigationRoute network = NavigationRoute::linuxResource(id, InfrastructureResource::network);
    connect(throughput_, &QAbstractButton::clicked, this, [this, network] { Q_EMIT navigate(network); });
    column->addWidget(throughput_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addWidget(
        footerLabel(QStringLiteral("shippingbox"), dockerText(), localized("Docker 运行中 / 总数"), dockerLabel_));
    footer->addWidget(footerLabel(QStringLiteral("clock"), uptimeText(), localized("运行时长"), uptimeLabel_));
    footer->addStretch(1);
    terminal_ = new TWPillButton(localized("终端"), {TWPillRole::secondary, true, QStringLiteral("terminal")});
    terminal_->setToolTip(localized("打开终端"));
    connect(terminal_, &QAbstractButton::clicked, this,
            [this, id] { Q_EMIT action(SidebarAction::openLinuxTerminal(id)); });
    footer->addWidget(terminal_);
    column->addLayout(footer);
    column->addStretch(1);
    setContent(body);
}

InfrastructureOverviewCardNavigationPresentation LinuxOverviewSummaryCard::navigation() const
{
    return InfrastructureOverviewCardNavigationPresentation::of(card_);
}

void LinuxOverviewSummaryCard::setCard(const LinuxOverviewCardModel& card)
{
    if (card == card_)
        return;
    card_ = card;
    header_->setContent(card_.sourceName, card_.operatingSystem.value_or(QStringLiteral("Linux")), card_.runtime,
                        navigation().accessibilityLabel);
    const std::optional<double> fractions[] = {card_.cpuUsage, card_.memoryUsage, card_.storageUsage};
    for (int i = 0; i < rings_.size(); ++i)
        static_cast<RingButton*>(rings_[i])->setFraction(fractions[i]);
    static_cast<ThroughputButton*>(throughput_)
        ->setRates(overviewRateText(card_.networkDownload), overviewRateText(card_.networkUpload));
    dockerLabel_->setText(dockerText());
    uptimeLabel_->setText(uptimeText());
}

QString LinuxOverviewSummaryCard::dockerText() const
{
    const auto count = [](std::optional<int> value) -> std::optional<std::int64_t> {
        return value ? std::optional<std::int64_t>(*value) : std::nullopt;
    };
    return overviewRatioText(count(card_.runningDockerContainerCount), count(card_.dockerContainerCount));
}

QString LinuxOverviewSummaryCard::uptimeText() const
{
    return card_.uptime ? formatUptime(*card_.uptime) : overviewAbsentText();
}

} // namespace tw
