/*
 * Builds the cards' widgets once and then refills them from plain value records. The card and tile
 * constructors lay out their children and end by calling the same setter that later updates use,
 * so first fill and refresh share one path. The setters take texts, colours and flags from the
 * record or the presentation helpers and push them into the kept children. What cannot be changed
 * in place, such as the indicator's ring tint, is made anew. Clicks leave through callbacks handed
 * in at construction, which may be empty.
 */
#include "pve/views/PVEClusterCards.h"

#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWChart.h"
#include "design/views/TWChartCard.h"
#include "design/views/TWRing.h"
#include "design/views/TWSparkline.h"
#include "design/views/TWSymbolLabel.h"
#include "design/views/TWTintedSymbol.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "pve/views/PVEResourceChart.h"
#include "pve/views/PVEViewSupport.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace tw {

namespace P = PVEClusterPresentation;

namespace {


QFont monoDigits(TextStyle style, QFont::Weight weight = QFont::Normal)
{
    // The text face's digits are already of one width.
    return TWFont::style(style, weight);
}

} // namespace

// ---- node card

PVENodeMetricTile::PVENodeMetricTile(const P::NodeTile& tile, QWidget* parent)
    : DesktopInsetSurface(11, {.padding = 12}, parent), tile_(tile)
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    title_ = new StyledLabel(tile.title, TWFont::style(TextStyle::caption, QFont::Medium), TW::inkSecondary());
    value_ = new StyledLabel(tile.valueText, monoDigits(TextStyle::headline, QFont::DemiBold));
    value_->setObjectName(QStringLiteral("tileValue"));
    layout->addWidget(pveRow({title_, nullptr, value_}, 6));
    // The meter is given its metric here and setTile() passes on the value alone, so later records
    // for this tile must be of the same metric.
    meter_ = new TWTickMeter(tile.value, tile.metric, 12, 2, 2);
    layout->addWidget(meter_);
    detail_ = new StyledLabel(tile.detail, monoDigits(TextStyle::caption2), TW::inkTertiary());
    layout->addWidget(detail_);
    DesktopInsetSurface::setContent(column);
    setTile(tile);
}

void PVENodeMetricTile::setTile(const P::NodeTile& tile)
{
    tile_ = tile;
    title_->setText(tile.title);
    value_->setText(tile.valueText);
    value_->setColor(tile.value ? TW::ink() : TW::inkTertiary());
    meter_->setValue(tile.value);
    detail_->setText(tile.detail);
}

PVENodeCard::PVENodeCard(const PVENodeSummary& node, std::function<void()> openShell, QWidget* parent)
    : DesktopCard(18, 22, parent)
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto* symbol = new TWTintedSymbol(QStringLiteral("server.rack"), TW::accent(), {.symbolSide = 18, .boxRadius = 11});
    symbol->setFixedSize(38, 38);
    auto* names = new QWidget;
    auto* namesLayout = new QVBoxLayout(names);
    namesLayout->setContentsMargins(0, 0, 0, 0);
    namesLayout->setSpacing(2);
    name_ = new StyledLabel(node.name, TextStyle::headline, TW::ink());
    uptime_ = new StyledLabel(QString(), monoDigits(TextStyle::caption), TW::inkSecondary());
    namesLayout->addWidget(name_);
    namesLayout->addWidget(uptime_);
    pill_ = new TWStatusPill(QString(), TW::positive());
    layout->addWidget(pveRow({symbol, names, nullptr, pill_}, 10));

    auto* tiles = new QWidget;
    auto* tilesLayout = new QHBoxLayout(tiles);
    tilesLayout->setContentsMargins(0, 0, 0, 0);
    tilesLayout->setSpacing(10);
    // The number of tiles is settled by this first record; setNode() refills them in place and
    // adds or removes none.
    for (const P::NodeTile& tile : P::nodeCard(node).tiles) {
        tiles_.push_back(new PVENodeMetricTile(tile));
        tilesLayout->addWidget(tiles_.back(), 1);
    }
    layout->addWidget(tiles);

    shell_ = new TWPillButton(localized("打开 Shell"), {.role = TWPillRole::primary, .compact = true,
                                                        .symbol = QStringLiteral("terminal")});
    shell_->setObjectName(QStringLiteral("nodeShell"));
    connect(shell_, &QAbstractButton::clicked, this, [openShell = std::move(openShell)] {
        if (openShell)
            openShell();
    });
    layout->addWidget(pveRow({nullptr, shell_}, 0));
    DesktopCard::setContent(column);
    // Comes last: it writes to the labels, the pill, the tiles and the button, which must all
    // exist by now.
    setNode(node);
}

void PVENodeCard::setNode(const PVENodeSummary& node)
{
    node_ = node;
    const P::NodeCard card = P::nodeCard(node);
    name_->setText(node.name);
    uptime_->setText(card.uptimeLine);
    pill_->setText(card.pillText);
    pill_->setColor(card.isOnline ? TW::positive() : TW::critical());
    for (size_t i = 0; i < tiles_.size() && i < card.tiles.size(); ++i)
        tiles_[i]->setTile(card.tiles[i]);
    shellEnabled_ = card.shellEnabled;
    // Two conditions decide: the record must offer the shell and no opening may be under way. A
    // refresh that arrives during the opening therefore leaves the button disabled, although
    // shellEnabled_ is true.
    shell_->setEnabled(shellEnabled_ && !openingShell_);
}

void PVENodeCard::setOpeningShell(bool opening)
{
    if (openingShell_ == opening)
        return;
    openingShell_ = opening;
    shell_->setText(opening ? localized("正在连接") : localized("打开 Shell"));
    // Ending the opening falls back on what the last setNode() stored: if a refresh withdrew the
    // shell meanwhile, the button stays disabled.
    shell_->setEnabled(shellEnabled_ && !opening);
}

// ---- instrument card

PVEInstrumentIndicator::PVEInstrumentIndicator(QWidget* parent) : TWWidget(parent)
{
    // Called from a constructor, the virtual sizeHint() resolves to this class's own 92 by 58; the
    // positions below count on that size.
    setFixedSize(sizeHint());
    ring_ = new DesktopMetricRing(std::nullopt, TW::color(TW::Metric::cpu), 58, {}, this);
    // Flush right: 92 - 58 puts the ring at x = 34, where paintEvent() draws its own circles as
    // well.
    ring_->setGeometry(QRect(QPoint(sizeHint().width() - 58, 0), QSize(58, 58)));
    sparkline_ = new TWSparkline({}, TW::Metric::networkDown, 1.6, {.showsArea = true, .showsEndpoint = true}, this);
    sparkline_->setGeometry(QRect(QPoint(0, 9), QSize(92, 40)));
    ring_->hide();
    sparkline_->hide();
}

QSize PVEInstrumentIndicator::sizeHint() const
{
    return {92, 58};
}

void PVEInstrumentIndicator::setIndicator(const P::Indicator& indicator, InfrastructureResource resource)
{
    // A ring is kept while the same resource goes on showing a ring, so a new reading just calls
    // setValue(). It is made anew when the resource changes or when another kind was shown before.
    // The test needs the previous indicator_ and resource_, so it stands before both are
    // overwritten.
    const bool ringChanged = indicator.kind == P::Indicator::Kind::ring &&
                             (indicator_.kind != P::Indicator::Kind::ring || resource != resource_);
    indicator_ = indicator;
    if (ringChanged) {
        // The ring's tint belongs to the resource.
        delete ring_;
        // A child made under a parent already on screen starts hidden; the setVisible() below
        // brings the new ring up.
        ring_ = new DesktopMetricRing(indicator.ringValue, TW::color(P::resourceMetric(resource)), 58,
                                      {.metric = P::resourceMetric(resource)}, this);
        ring_->setGeometry(QRect(QPoint(width() - 58, 0), QSize(58, 58)));
    }
    resource_ = resource;
    // At most one child is visible. For the radio symbol and the empty ring both are hidden, which
    // leaves the area to paintEvent().
    ring_->setVisible(indicator.kind == P::Indicator::Kind::ring);
    if (indicator.kind == P::Indicator::Kind::ring)
        ring_->setValue(indicator.ringValue);
    sparkline_->setVisible(indicator.kind == P::Indicator::Kind::sparkline);
    if (indicator.kind == P::Indicator::Kind::sparkline) {
        Samples values;
        for (double v : indicator.sparkline)
            values.push_back(v);
        sparkline_->setValues(std::move(values));
    }
    // Needed when a painted kind comes or goes: the radio circle and the empty ring are this
    // widget's own drawing and have to be redrawn or cleared.
    update();
}

void PVEInstrumentIndicator::paintEvent(QPaintEvent*)
{
    if (indicator_.kind != P::Indicator::Kind::radio && indicator_.kind != P::Indicator::Kind::emptyRing)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(width() - 58, 0, 58, 58);
    if (indicator_.kind == P::Indicator::Kind::radio) {
        QColor tint = resolve(TW::color(TW::Metric::networkDown));
        QColor pale = tint;
        pale.setAlphaF(0.1);
        p.setPen(Qt::NoPen);
        p.setBrush(pale);
        p.drawEllipse(box);
        const double side = SymbolImage::boxSide(TWFont::size(TextStyle::title3));
        SymbolImage::paint(p, QRectF(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side)),
                           QStringLiteral("dot.radiowaves.left.and.right"), tint);
        return;
    }
    QPen pen(resolve(TW::track()), 6);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A pen is drawn half to each side of its path. With 6 pixels of width, pulling the box in by
    // 3 gives a path 52 across whose outer edge fills the 58 exactly.
    p.drawEllipse(box.adjusted(3, 3, -3, -3));
    p.setPen(resolve(TW::inkSecondary()));
    p.setFont(TWFont::style(TextStyle::caption, QFont::Bold));
    p.drawText(box, Qt::AlignCenter, pveMissingValueText());
}

PVEClusterInstrumentCard::PVEClusterInstrumentCard(const PVEResourcePresentation& presentation,
                                                   std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    card_ = new DesktopCard(14, 22, this);
    // The card covers the whole button. With this attribute it and its children let mouse events
    // through, so a click anywhere reaches the button below.
    card_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    name_ = new TWSymbolLabel(presentation.symbolName, P::resourceShortName(presentation.resource),
                              TWFont::style(TextStyle::headline), TW::ink());
    indicator_ = new PVEInstrumentIndicator;
    auto* top = pveRow({name_, nullptr, indicator_}, 10);
    // Relies on pveRow() giving its widget a QHBoxLayout; the cast is unchecked. The name then
    // sits at the top instead of midway down the 58 pixels of the indicator.
    static_cast<QHBoxLayout*>(top->layout())->setAlignment(name_, Qt::AlignTop);
    layout->addWidget(top);
    value_ = new StyledLabel(QString(), monoDigits(TextStyle::title3, QFont::DemiBold), TW::ink());
    value_->setObjectName(QStringLiteral("instrumentValue"));
    subtitle_ = new StyledLabel(QString(), TextStyle::caption, TW::inkSecondary());
    layout->addWidget(value_);
    layout->addWidget(subtitle_);
    layout->addStretch(1);
    auto* facts = new QWidget;
    auto* factsLayout = new QHBoxLayout(facts);
    factsLayout->setContentsMargins(0, 0, 0, 0);
    factsLayout->setSpacing(12);
    // Both fact columns are made once and kept. Each pair shares a parent widget, which
    // setPresentation() hides or shows to take title and value together.
    for (int i = 0; i < 2; ++i) {
        auto* fact = new QWidget;
        auto* factLayout = new QVBoxLayout(fact);
        factLayout->setContentsMargins(0, 0, 0, 0);
        factLayout->setSpacing(2);
        auto* title = new StyledLabel(QString(), TextStyle::caption2, TW::inkSecondary());
        auto* value = new StyledLabel(QString(), monoDigits(TextStyle::caption, QFont::DemiBold), TW::ink());
        factLayout->addWidget(title);
        factLayout->addWidget(value);
        factsLayout->addWidget(fact);
        facts_.emplace_back(title, value);
    }
    factsLayout->addStretch(1);
    factsLayout->addWidget(new TWSymbolLabel(QStringLiteral("chevron.right"), QString(),
                                             TWFont::style(TextStyle::caption2, QFont::Bold), TW::inkTertiary()));
    layout->addWidget(facts);
    card_->setContent(column);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    setPresentation(presentation);
}

void PVEClusterInstrumentCard::setPresentation(const PVEResourcePresentation& presentation)
{
    presentation_ = presentation;
    // The button has no text of its own, so assistive tools would have no name to read out without
    // this.
    setAccessibleName(localized("查看%@", {presentation.title}));
    name_->setSymbol(presentation.symbolName);
    name_->setText(P::resourceShortName(presentation.resource));
    indicator_->setIndicator(P::instrumentIndicator(presentation), presentation.resource);
    value_->setText(presentation.headline.value);
    subtitle_->setText(presentation.headline.subtitle);
    for (size_t i = 0; i < facts_.size(); ++i) {
        // With one fact the second column is hidden; with three, the third is left out since there
        // are two columns. A hidden column also gives up its space in the row.
        const bool shown = i < presentation.facts.size();
        facts_[i].first->parentWidget()->setVisible(shown);
        if (!shown)
            continue;
        facts_[i].first->setText(pveResourceFactKeyTitle(presentation.facts[i].key));
        facts_[i].second->setText(presentation.facts[i].value);
    }
}

QStringList PVEClusterInstrumentCard::shownFactTitles() const
{
    QStringList titles;
    // Asks about visibility relative to this card, so the answer holds before the card itself is
    // on screen, when isVisible() would be false throughout.
    for (const auto& [title, value] : facts_)
        if (title->parentWidget()->isVisibleTo(this))
            titles.append(title->text());
    return titles;
}

QSize PVEClusterInstrumentCard::sizeHint() const
{
    // The card is placed by hand and not by a layout, so the button has to pass on its hint. A
    // card asking for 180 by 170 gives 250 by 170: each side is raised on its own.
    const QSize hint = card_->sizeHint();
    return {std::max(hint.width(), 250), std::max(hint.height(), 150)};
}

QSize PVEClusterInstrumentCard::minimumSizeHint() const
{
    // The width is the bare 250 even when the content asks for more, which lets a row squeeze the
    // card down to it; the height still honours the content.
    return {250, std::max(card_->minimumSizeHint().height(), 150)};
}

// QAbstractButton declares this pure virtual, so an override is needed even with nothing to draw.
void PVEClusterInstrumentCard::paintEvent(QPaintEvent*)
{
    // The card draws itself; the button only takes the clicks.
}

void PVEClusterInstrumentCard::resizeEvent(QResizeEvent*)
{
    card_->setGeometry(rect());
}

// ---- trend card

std::vector<TWChartLegendEntry> pveChartLegends(const PVEResourcePresentation& presentation)
{
    std::vector<TWChartLegendEntry> entries;
    for (const PVEResourceChartSeries& s : presentation.chartSeries)
        entries.push_back({pveResourceChartLegendTitle(s.legend), TW::color(P::legendMetric(s.legend))});
    return entries;
}

PVEClusterTrendCard::PVEClusterTrendCard(const PVEResourcePresentation& presentation, RRDTimeframe timeframe,
                                         std::optional<QString> errorMessage, QWidget* parent)
    : DesktopCard(16, 22, parent)
{
    card_ = new TWChartCard(presentation.chartTitle, TWChartCardOptions{.symbol = presentation.symbolName,
                                                                        .caption = TWChartCardCaption::trailing,
                                                                        .spacing = 12,
                                                                        .headerSpacing = 10,
                                                                        .legendRow = true,
                                                                        .chartHeight = 150});
    card_->captionLabel()->setObjectName(QStringLiteral("trendCaption"));

    auto* placeholder = new QWidget;
    placeholder->setMinimumHeight(96);
    auto* placeholderLayout = new QVBoxLayout(placeholder);
    placeholderLayout->setContentsMargins(0, 8, 0, 8);
    placeholderLayout->setSpacing(8);
    placeholderSymbol_ = new TWSymbolLabel(QStringLiteral("chart.xyaxis.line"), QString(),
                                           TWFont::style(TextStyle::title3), TW::color(TW::Metric::cpu));
    placeholderLayout->addWidget(placeholderSymbol_, 0, Qt::AlignHCenter);
    // The title takes the card's width and centres its lines in it: given
    // only its own preferred width it wrapped early and its second line was
    // cut off by the placeholder's height.
    auto* preparing = new StyledLabel(localized("历史数据正在后台准备"), TWFont::style(TextStyle::subheadline, QFont::Medium));
    preparing->setAlignment(Qt::AlignCenter);
    placeholderLayout->addWidget(preparing);
    placeholderMessage_ = new StyledLabel(QString(), TextStyle::caption, TW::inkSecondary());
    placeholderMessage_->setObjectName(QStringLiteral("trendPlaceholderMessage"));
    placeholderMessage_->setAlignment(Qt::AlignCenter);
    placeholderMessage_->setWordWrap(true);
    placeholderLayout->addWidget(placeholderMessage_);
    card_->setEmptyState(placeholder);
    // Qualified because this class's own setContent() hides the base's one, which takes a widget.
    DesktopCard::setContent(card_);
    setContent(presentation, timeframe, std::move(errorMessage));
}

void PVEClusterTrendCard::setContent(const PVEResourcePresentation& presentation, RRDTimeframe timeframe,
                                     std::optional<QString> errorMessage)
{
    TWChart* chart = card_->chart();
    // Both tests compare with the stored record and timeframe, so they must run before those are
    // overwritten.
    const bool legendChanged = PVEResourceChart::legendsDiffer(presentation, presentation_);
    // A chart holding no series counts as changed, whatever the comparison says. A new timeframe
    // does so too, since the chart's options depend on it.
    const bool seriesChanged = legendChanged || presentation.chartSeries != presentation_.chartSeries ||
                               timeframe != timeframe_ || !chart->series().size();
    presentation_ = presentation;
    timeframe_ = timeframe;
    errorMessage_ = std::move(errorMessage);
    card_->setSymbol(presentation.symbolName);
    card_->setTitle(presentation.chartTitle);
    card_->setCaption(pveTimeframeCaption(timeframe));
    placeholderSymbol_->setColor(TW::color(P::resourceMetric(presentation.resource)));
    placeholderMessage_->setText(errorMessage_ ? *errorMessage_
                                               : localized("当前仪表仍可使用，样本到达后会在原位显示趋势。"));
    const bool empty = presentation.chartSeries.empty();
    card_->setEmpty(empty);
    // Legend and chart keep their former contents behind the placeholder. The stored record now
    // has no series, so the next one that has some differs from it and fills the chart again.
    if (empty)
        return;
    if (legendChanged)
        card_->setLegends(pveChartLegends(presentation_), 12);
    if (seriesChanged) {
        chart->setOptions(PVEResourceChart::options(presentation, timeframe, 4));
        chart->setSeries(PVEResourceChart::series(presentation, {.lineWidth = 1.8, .areaOpacity = 0.22}));
    }
}

QString PVEClusterTrendCard::caption() const
{
    return card_->caption();
}

TWChart* PVEClusterTrendCard::chart() const
{
    return card_->chart();
}

QWidget* PVEClusterTrendCard::legend() const
{
    return card_->legendRow();
}

bool PVEClusterTrendCard::showsPlaceholder() const
{
    // Reads the stored record by the same test setContent() hands to setEmpty(), so the two agree.
    return presentation_.chartSeries.empty();
}

QString PVEClusterTrendCard::placeholderMessage() const
{
    // The text is kept up to date even while the chart is shown, so ask showsPlaceholder() whether
    // it can be seen.
    return placeholderMessage_->text();
}

} // namespace tw
