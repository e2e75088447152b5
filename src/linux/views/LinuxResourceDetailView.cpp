/*
 * Shows one Linux resource as a scrolling page: a hero with headline, facts and gauge or rates, a
 * trend card with a range picker, detail rows and links to other pages. The page pulls from its
 * source: a store signal or a new range leads to reload(), which picks between a waiting
 * placeholder and the live body. The live body is built once per spell of available metrics, and
 * fill() then writes new values into its widgets. Those widgets are reached through parts_ and
 * trend_, which are valid only while that body exists, so clear() drops them together. A range
 * chosen in the trend card travels up by signal and comes back down through display().
 */
#include "linux/views/LinuxResourceDetailView.h"

#include "design/SymbolImage.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/SheetControls.h"
#include "design/views/TWArcGauge.h"
#include "design/views/TWChart.h"
#include "design/views/TWChartCard.h"
#include "design/views/TWDataViews.h"
#include "design/views/TWEffect.h"
#include "design/views/TWModuleHeader.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/views/LinuxHistoryCharts.h"
#include "linux/views/LinuxMetricPlaceholder.h"
#include "linux/LinuxMetricText.h"
#include "linux/views/LinuxResourcePresentation.h"
#include "ssh/views/DetailRow.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace P = LinuxResourcePresentation;

namespace {

// A filled line across the hero between the headline and the facts.
class Hairline : public TWWidget {
public:
    Hairline() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The fill covers 0.75 of the widget's fixed height of 1, so the line looks lighter than a
        // full unit.
        p.fillRect(QRectF(0, 0, width(), 0.75), resolve(TW::hairline()));
    }
};

// The layout installs itself on the owner, which then owns it, so the owner must not have a layout
// yet. Margins are zeroed because the style's defaults would add to the spacing given here.
QHBoxLayout* row(QWidget* owner, int spacing)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(QWidget* owner, int spacing)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The drawn series and the peak text both read their figure through this accessor, so they are
// based on the same sample field.
LinuxMetricSample::Metric downloadRate()
{
    return [](const LinuxMetricSample& s) { return s.download; };
}

LinuxMetricSample::Metric uploadRate()
{
    return [](const LinuxMetricSample& s) { return s.upload; };
}

// A rate counts only if the snapshot actually parsed its network field and the number is finite. A
// field left unparsed gives nullopt rather than its default number, so the hero can tell "unknown"
// from a real 0.
std::optional<double> liveRate(const LinuxMetrics& m, double value)
{
    if (m.parsedFields.contains(LinuxMetricField::network) && std::isfinite(value))
        return value;
    return std::nullopt;
}

} // namespace

// --- Trend card --------------------------------------------------------------

namespace {

// The network's body is the mirrored histogram (or the waiting state), made
// when the first samples are shown.
TWChartCardOptions trendCardOptions(LinuxServerModule resource)
{
    return {.spacing = 14,
            .headerSpacing = 10,
            .leadingLegends = true,
            .chartHeight = resource == LinuxServerModule::network ? 0.0 : 240.0};
}

} // namespace

// The range travels through the picker as its raw string, since options are QVariants, and is
// parsed back both for the title and when chosen. A string that doesn't parse is shown as it is
// and emits nothing.
LinuxResourceTrendCard::LinuxResourceTrendCard(LinuxServerModule resource, QWidget* parent)
    : TWChartCard(QString(), trendCardOptions(resource), parent), resource_(resource),
      series_({P::sampleValue(resource)})
{
    if (resource_ == LinuxServerModule::network) {
        addHeaderLegend(localized("下行"), TW::color(TW::Metric::networkDown));
        addHeaderLegend(localized("上行"), TW::color(TW::Metric::networkUp));
    }
    QVariantList options;
    for (LinuxResourceHistoryRange r : allLinuxResourceHistoryRanges())
        options << rawValue(r);
    picker_ = new TWSegmented(
        options,
        [](const QVariant& v) {
            const auto r = linuxResourceHistoryRange(v.toString());
            return r ? tw::title(*r) : v.toString();
        },
        TWSegmentedOptions{.compact = true});
    picker_->setFixedWidth(300);
    picker_->setSelection(rawValue(range_));
    // The card only announces the choice and leaves range_ alone. The page stores the range and
    // calls display(), which sets range_, the picker and the title together.
    connect(picker_, &TWSegmented::selectionChosen, this, [this](const QVariant& v) {
        if (const auto r = linuxResourceHistoryRange(v.toString()))
            Q_EMIT rangeChosen(*r);
    });
    setAccessory(picker_);
}

QString LinuxResourceTrendCard::headerTitle() const
{
    return title();
}

// Gives download first, then upload, or an empty list while the waiting state is up. isHidden()
// reports an explicit hide only, so the texts can be read even before the window has been shown.
QStringList LinuxResourceTrendCard::peakTexts() const
{
    if (!downPeak_ || !histogram_ || histogram_->isHidden())
        return {};
    return {downPeak_->text(), upPeak_->text()};
}

// Called on each refresh with samples already cut to the range. The network swaps between a
// waiting state and a histogram, while the other resources update the card's own chart.
void LinuxResourceTrendCard::display(const QList<LinuxMetricSample>& samples, LinuxResourceHistoryRange range)
{
    range_ = range;
    picker_->setSelection(rawValue(range));
    setTitle(P::shortTitle(resource_) + QStringLiteral(" · ") + tw::title(range));

    if (resource_ == LinuxServerModule::network) {
        const auto down = LinuxResourceHistory::mirrorSeries(samples, downloadRate());
        const auto up = LinuxResourceHistory::mirrorSeries(samples, uploadRate());
        // Two present download values are needed before a histogram is drawn: with one the waiting
        // state shows, with two the histogram does. The upload series has no say in this. The
        // state is built only on entry, so repeated calls with too few samples leave it in place.
        if (presentCount(down) < 2) {
            if (!emptyState()) {
                // Only one of the two exists at a time.
                histogram_ = nullptr;
                // The labels and histogram belong to the body given up on the next line. Clearing
                // the pointers makes peakTexts() return nothing and lets a later call build a new
                // histogram.
                downPeak_ = upPeak_ = nullptr;
                setBodyContent(nullptr);
                auto* view = new ContentUnavailableView(
                    localized("等待实时样本"), QStringLiteral("chart.bar.xaxis"),
                    localized("下一次采样完成后会显示趋势，不会用 0 值代替尚未加载的数据。"));
                view->setMinimumHeight(220);
                setEmptyState(view);
                setEmpty(true);
            }
            return;
        }
        // Reached on the first drawable samples and again after a waiting spell. The empty state
        // is removed before the new body goes in; later calls reuse the histogram and only replace
        // its samples.
        if (!histogram_) {
            setEmptyState(nullptr);
            setEmpty(false);
            auto* body = new QWidget;
            auto* bodyColumn = column(body, 8);
            histogram_ = new TWMirrorHistogram({}, {}, 220, 2, 9,
                                               TWMirrorHistogramOptions{.slots = LinuxResourceHistory::mirrorSlots,
                                                                        .scale = HistogramScale::compressed});
            bodyColumn->addWidget(histogram_);
            auto* peaks = new QWidget;
            auto* peaksRow = row(peaks, 8);
            const QFont font = TWFont::style(TextStyle::caption, QFont::Medium, FontDesign::monospaced);
            downPeak_ = new StyledLabel(QString(), font, TW::inkSecondary());
            upPeak_ = new StyledLabel(QString(), font, TW::inkSecondary());
            peaksRow->addWidget(downPeak_);
            peaksRow->addStretch(1);
            peaksRow->addWidget(upPeak_);
            bodyColumn->addWidget(peaks);
            setBodyContent(body);
        }
        histogram_->setSamples(down, up);
        // Peaks are taken from the range's samples, not from the series prepared for the
        // histogram.
        downPeak_->setText(localized("下行峰值 %@", {byteRateText(LinuxResourceHistory::peak(samples, downloadRate()))}));
        upPeak_->setText(localized("上行峰值 %@", {byteRateText(LinuxResourceHistory::peak(samples, uploadRate()))}));
        return;
    }

    // series_ is updated first because both the chart's options and its line are derived from it.
    // The network branch has returned by now and never touches this chart.
    series_.update(samples);
    chart()->setOptions(LinuxHistoryChart::resourceTrendOptions(resource_, series_));
    chart()->setSeries({LinuxHistoryChart::resourceTrendSeries(resource_, series_)});
}

// --- Page --------------------------------------------------------------------

struct LinuxResourceDetailView::Live {
    TWHeroSurface* hero = nullptr;
    QVBoxLayout* heroText = nullptr;
    // Null until the first fill(), which creates it because the headline needs a snapshot's
    // caption.
    TWStatusHeadline* headline = nullptr;
    // The caption the current headline was built with; fill() compares against it to decide
    // whether to rebuild.
    QString caption;
    QString status;
    TWFactGrid* facts = nullptr;
    TWArcGauge* gauge = nullptr;
    TWGaugeReadout* readout = nullptr;
    StyledLabel* download = nullptr;
    StyledLabel* upload = nullptr;
    TWStackedBar* composition = nullptr;
    // In the order of P::detailRows(), because fill() matches values to rows by index.
    std::vector<DetailRow*> rows;
};

// Binds the page to a store. The source keeps a reference to the store, so the store must outlive
// the view's use of it.
LinuxResourceDetailView* LinuxResourceDetailView::overStore(ManagedServer server, LinuxServerModule resource,
                                                            LinuxMonitoringStore& monitoring, Navigate navigate,
                                                            QWidget* parent)
{
    // The id and the source's two copies of the server are taken before the server is moved into
    // the view; reading it after that move would give a moved-from value.
    const QUuid id = server.id;
    LinuxResourceSource source{[&monitoring, server] { return monitoring.metrics(server); },
                               [&monitoring, server] { return monitoring.samples(server); }};
    auto* view = new LinuxResourceDetailView(std::move(server), resource, std::move(source), std::move(navigate), {},
                                             parent);
    // The store's signals cover all its servers, so changes for another id are ignored. Using the
    // view as context ends the connections when it is destroyed.
    auto reloadFor = [view, id](const QUuid& changed) {
        if (changed == id)
            view->reload();
    };
    connect(&monitoring, &LinuxMonitoringStore::metricsChanged, view, reloadFor);
    connect(&monitoring, &LinuxMonitoringStore::samplesChanged, view, reloadFor);
    // This handler takes no server id, so the page reloads on each such signal.
    connect(&monitoring, &LinuxMonitoringStore::hostKeysChanged, view, [view] { view->reload(); });
    return view;
}

// An empty `now` falls back to the system clock, which is what overStore() relies on; passing one
// fixes the time that ranges are measured against. `navigate` must be callable, since the buttons
// invoke it without a check.
LinuxResourceDetailView::LinuxResourceDetailView(ManagedServer server, LinuxServerModule resource,
                                                 LinuxResourceSource source, Navigate navigate,
                                                 std::function<Date()> now, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), resource_(resource), source_(std::move(source)),
      navigate_(std::move(navigate)), now_(now ? std::move(now) : std::function<Date()>([] { return Date::now(); }))
{
    setWindowTitle(pageTitle());
    auto* outer = column(this, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* centring = row(page, 0);
    auto* content = new QWidget;
    content->setMaximumWidth(1180);
    // The content takes the width until it reaches its maximum, and the spacers share what is
    // left. In a viewport 1400 wide, 1400 - 1180 = 220 remains, giving 110 on each side.
    centring->addStretch(0);
    centring->addWidget(content, 1);
    centring->addStretch(0);
    column_ = column(content, 18);
    column_->setContentsMargins(22, 22, 22, 22);
    scroll->setWidget(page);

    // Header: the way back to the overview and the page's place (server /
    // resource) leading, the last refresh trailing.
    auto* place = new QWidget;
    auto* placeRow = row(place, 10);
    auto* back = new TWPillButton(localized("概览"), TWPillButtonOptions{.role = TWPillRole::secondary,
                                                                       .compact = true,
                                                                       .symbol = QStringLiteral("chevron.left")});
    connect(back, &QAbstractButton::clicked, this, [this] { navigate_(LinuxServerModule::overview); });
    placeRow->addWidget(back);
    serverName_ = new StyledLabel(server_.name, TWFont::style(TextStyle::title3, QFont::DemiBold), TW::inkSecondary());
    placeRow->addWidget(serverName_);
    placeRow->addWidget(new StyledLabel(QStringLiteral("/"), TextStyle::title3, TW::inkTertiary()));
    placeRow->addWidget(
        new StyledLabel(title(resource_), TWFont::style(TextStyle::title3, QFont::DemiBold), TW::ink()));
    refreshed_ = new LinuxSymbolLabel(QStringLiteral("arrow.clockwise"), QString(),
                                      TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                      TW::inkTertiary());
    column_->addWidget(new TWModuleHeader(place, nullptr, {refreshed_}, {.spacing = 10}));

    // Comes last because it hides or fills refreshed_ and appends the body below the header in
    // column_.
    reload();
}

QString LinuxResourceDetailView::pageTitle() const
{
    return title(resource_) + QStringLiteral(" · ") + server_.name;
}

// Changes the name in the header and the window title only. The source stays the one given at
// construction, and nothing is reloaded.
void LinuxResourceDetailView::setServer(const ManagedServer& server)
{
    server_ = server;
    serverName_->setText(server_.name);
    setWindowTitle(pageTitle());
}

// Choosing the current range again does no work. A range set while the placeholder shows is kept
// and applied once the live body is filled.
void LinuxResourceDetailView::setRange(LinuxResourceHistoryRange range)
{
    if (range_ == range)
        return;
    range_ = range;
    reload();
}

QString LinuxResourceDetailView::statusText() const
{
    return parts_ ? parts_->status : QString();
}

// Computed afresh from the source and the clock, so it works during warm-up too and doesn't depend
// on what the hero last showed.
QString LinuxResourceDetailView::summaryText() const
{
    const QList<LinuxMetricSample> samples =
        LinuxResourceHistory::rangeSamples(source_.samples(), range_, now_());
    return P::rangeSummary(resource_, samples, range_);
}

// Deletes the body and with it the widgets that parts_ and trend_ point into, so both are reset
// here as well. Deleting a null parts_ is harmless, which covers the first build and the
// placeholder.
void LinuxResourceDetailView::clear()
{
    if (body_) {
        column_->removeWidget(body_);
        delete body_;
        body_ = nullptr;
    }
    delete parts_;
    parts_ = nullptr;
    trend_ = nullptr;
}

// The single entry point for refreshes. Metrics that disappear after the live body was shown bring
// the placeholder back.
void LinuxResourceDetailView::reload()
{
    const std::optional<LinuxMetrics> metrics = source_.metrics();
    if (!metrics) {
        refreshed_->hide();
        // Builds the placeholder only when leaving the live body or when there is no body yet.
        // Further reloads without metrics keep the existing one, which also stops trailing
        // stretches from piling up.
        if (live_ || !body_)
            buildWarmUp();
        return;
    }
    if (!live_)
        buildLive();
    fill();
}

// Null in the live state. Before any body exists body_ is null, and qobject_cast passes that
// through as null.
LinuxMetricPlaceholder* LinuxResourceDetailView::placeholder() const
{
    return live_ ? nullptr : qobject_cast<LinuxMetricPlaceholder*>(body_);
}

void LinuxResourceDetailView::buildWarmUp()
{
    clear();
    live_ = false;
    auto* card = new LinuxMetricPlaceholder(resource_);
    body_ = card;
    column_->addWidget(body_);
    column_->addStretch(1);
}

// Creates the widgets with empty values; fill() must follow to give them content.
void LinuxResourceDetailView::buildLive()
{
    clear();
    // The stretch the warm-up card left below it.
    for (int i = column_->count() - 1; i >= 0; --i)
        if (column_->itemAt(i)->spacerItem())
            delete column_->takeAt(i);
    live_ = true;
    parts_ = new Live;
    body_ = new QWidget;
    auto* stack = column(body_, 18);

    // Hero.
    parts_->hero = new TWHeroSurface(26, TW::color(P::metric(resource_)), TWHeroSurfaceOptions{.padding = 26});
    auto* heroContent = new QWidget;
    auto* heroRow = row(heroContent, 32);
    auto* text = new QWidget;
    parts_->heroText = column(text, 18);
    auto* hairline = new Hairline;
    parts_->facts = new TWFactGrid({}, 4, TWFactGridOptions{.onDark = true});
    // The headline is missing here on purpose: fill() inserts it at index 0, which places it above
    // this line.
    parts_->heroText->addWidget(hairline);
    parts_->heroText->addWidget(parts_->facts);
    parts_->heroText->addStretch(1);
    heroRow->addWidget(text, 1);
    if (resource_ == LinuxServerModule::network) {
        auto* rates = new QWidget;
        rates->setFixedWidth(220);
        auto* ratesColumn = column(rates, 14);
        const QFont labelFont = TWFont::style(TextStyle::subheadline, QFont::Medium);
        const QFont rateFont = TWFont::tracked(TWFont::system(34, QFont::Bold, FontDesign::monospaced), -0.6);
        for (bool down : {true, false}) {
            auto* readout = new QWidget;
            auto* readoutColumn = column(readout, 4);
            readoutColumn->addWidget(new LinuxSymbolLabel(down ? QStringLiteral("arrow.down") : QStringLiteral("arrow.up"),
                                                    down ? localized("下行") : localized("上行"), labelFont,
                                                    TW::inkSecondaryOnDark()));
            // The conditional below yields the member pointer itself, so the first pass stores
            // this label as download and the second as upload.
            auto* value = new StyledLabel(QString(), rateFont, TW::inkOnDark());
            readoutColumn->addWidget(value);
            (down ? parts_->download : parts_->upload) = value;
            ratesColumn->addWidget(readout);
        }
        ratesColumn->addStretch(1);
        heroRow->addWidget(rates, 0, Qt::AlignVCenter);
    } else {
        parts_->gauge = new TWArcGauge(std::nullopt, P::metric(resource_), 10, 52, TWArcGaugeOptions{.onDark = true});
        parts_->gauge->setFixedSize(176, 176);
        parts_->readout = new TWGaugeReadout(std::nullopt,
                                             resource_ == LinuxServerModule::cpu ? localized("使用率") : localized("已用"),
                                             36, TWGaugeReadoutOptions{.onDark = true});
        parts_->gauge->setCenter(parts_->readout);
        heroRow->addWidget(parts_->gauge, 0, Qt::AlignVCenter);
    }
    parts_->hero->setContent(heroContent);
    stack->addWidget(parts_->hero);
    twAppear(parts_->hero, 0);

    // Trend card.
    auto* trendSurface = new DesktopCard(18, 22);
    trend_ = new LinuxResourceTrendCard(resource_);
    connect(trend_, &LinuxResourceTrendCard::rangeChosen, this, &LinuxResourceDetailView::setRange);
    trendSurface->setContent(trend_);
    stack->addWidget(trendSurface);
    twAppear(trendSurface, 1);

    // Pair row.
    auto* pair = new QWidget;
    auto* pairRow = row(pair, 14);
    // Only memory and storage get the composition card. Both cards have stretch 1, so they share
    // the row equally; for the other resources the details card has the row to itself.
    if (resource_ == LinuxServerModule::memory || resource_ == LinuxServerModule::storage) {
        auto* card = new DesktopCard(18, 22);
        auto* inner = new QWidget;
        auto* layout = column(inner, 14);
        layout->addWidget(new StyledLabel(localized("构成"), TextStyle::headline, TW::ink()));
        parts_->composition = new TWStackedBar({}, std::nullopt, 10);
        layout->addWidget(parts_->composition);
        auto* note = new StyledLabel(P::compositionNote(resource_), TextStyle::caption, TW::inkTertiary());
        note->setWordWrap(true);
        layout->addWidget(note);
        layout->addStretch(1);
        card->setContent(inner);
        pairRow->addWidget(card, 1);
    }
    {
        auto* card = new DesktopCard(18, 22);
        auto* inner = new QWidget;
        auto* layout = column(inner, 0);
        auto* heading = new StyledLabel(localized("详细信息"), TextStyle::headline, TW::ink());
        heading->setContentsMargins(0, 0, 0, 8);
        layout->addWidget(heading);
        // A default snapshot is enough to get labels and icons. Only the values are replaced
        // later, so the rows' number and order should not depend on the metrics.
        for (const P::DetailRowSpec& spec : P::detailRows(resource_, LinuxMetrics{})) {
            auto* detail = new DetailRow(spec.label, spec.value, spec.icon);
            parts_->rows.push_back(detail);
            layout->addWidget(detail);
        }
        layout->addStretch(1);
        card->setContent(inner);
        pairRow->addWidget(card, 1);
    }
    stack->addWidget(pair);
    twAppear(pair, 2);

    // Quick links.
    auto* links = new QWidget;
    auto* linksRow = row(links, 10);
    for (const P::QuickLink& link : P::quickLinks(resource_)) {
        auto* button =
            new TWPillButton(link.title, TWPillButtonOptions{.role = link.role, .compact = false, .symbol = link.symbol});
        // Copied so that the click handler holds its own value; `link` refers to an element of a
        // temporary list that is gone after the loop.
        const LinuxServerModule target = link.target;
        connect(button, &QAbstractButton::clicked, this, [this, target] { navigate_(target); });
        linksRow->addWidget(button);
    }
    linksRow->addStretch(1);
    stack->addWidget(links);
    stack->addStretch(1);
    column_->addWidget(body_);
}

// Writes one snapshot into the existing widgets. Status, summary and trend all use the same
// range-limited samples and the same reading of the clock, so they describe the same stretch of
// time.
void LinuxResourceDetailView::fill()
{
    const std::optional<LinuxMetrics> snapshot = source_.metrics();
    if (!snapshot || !parts_)
        return;
    const LinuxMetrics& m = *snapshot;
    const QList<LinuxMetricSample> history = source_.samples();
    const Date now = now_();
    const QList<LinuxMetricSample> samples = LinuxResourceHistory::rangeSamples(history, range_, now);

    refreshed_->setText(localized("刷新于 %@", {chartTimeAxisLabel(m.updatedAt, QTimeZone::systemTimeZone(),
                                                                  QLocale::system(),
                                                                  ChartTimeAxisStyle::hourMinuteSecond)}));
    // Needed after a spell without metrics, when reload() hid the label.
    refreshed_->show();

    const std::optional<double> fraction = P::gaugeFraction(resource_, m);
    // The network's glow has a fixed colour, while for the others it follows the load fraction.
    const DynamicColor glow =
        resource_ == LinuxServerModule::network ? TW::color(TW::Metric::networkDown) : P::loadColor(resource_, fraction);
    parts_->hero->setGlow(glow);

    // The count passed is that of the chosen range, not of the whole history.
    const P::Status status = P::status(resource_, m, samples.size());
    const QString caption = P::heroCaption(resource_, m);
    parts_->status = status.text;
    const QString summary = P::rangeSummary(resource_, samples, range_);
    // The caption is handed over only in the headline's construction options, so a changed caption
    // means a new headline. Otherwise it is updated in place. On the first fill the old pointer is
    // null and the delete does nothing.
    if (!parts_->headline || parts_->caption != caption) {
        delete parts_->headline;
        parts_->caption = caption;
        parts_->headline = new TWStatusHeadline(
            P::shortTitle(resource_), status.text, status.tone,
            TWStatusHeadlineOptions{.trailing = caption, .detail = summary, .onDark = true, .pulses = status.pulses});
        parts_->heroText->insertWidget(0, parts_->headline);
    } else {
        parts_->headline->setTitle(status.text);
        parts_->headline->setDetail(summary);
        parts_->headline->setTone(status.tone, status.pulses);
    }
    parts_->facts->setFacts(P::facts(resource_, m));

    if (parts_->gauge) {
        parts_->gauge->setValue(fraction);
        std::optional<QString> valueText;
        // Only the processor supplies its own percentage text; the others pass just the fraction.
        // Without a fraction no text is passed either.
        if (resource_ == LinuxServerModule::cpu && fraction)
            valueText = percentText(*fraction);
        parts_->readout->setValue(fraction, valueText);
    }
    // Download and upload are created in the same loop, so one check covers both.
    if (parts_->download) {
        parts_->download->setText(byteRateText(liveRate(m, m.networkDownload)));
        parts_->upload->setText(byteRateText(liveRate(m, m.networkUpload)));
    }
    if (parts_->composition) {
        const LinuxCapacityReading reading = P::capacity(resource_, m);
        // An unknown fraction becomes 0 here, because the segment's length and load colour both
        // need a number.
        const double f = reading.fraction.value_or(0);
        parts_->composition->setSegments(
            {{localized("已用"), f, TW::formatBytes(reading.used, TW::ByteCountStyle::binary),
              P::loadColor(resource_, f)}},
            TWStackedBar::Remainder{localized("可用"),
                                    TW::formatBytes(reading.available, TW::ByteCountStyle::binary)});
    }
    const std::vector<P::DetailRowSpec> rows = P::detailRows(resource_, m);
    // Bounded by both lists, so a differing number of specs can't index past the rows built.
    // Labels and icons stay as they were.
    for (std::size_t i = 0; i < rows.size() && i < parts_->rows.size(); ++i)
        parts_->rows[i]->setValue(rows[i].value);

    // Also carries range_ back to the card, which moves its picker and title to the range the page
    // has accepted.
    trend_->display(samples, range_);
}

} // namespace tw
