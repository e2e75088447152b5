/*
 * Prepares metric samples for line charts: free functions build series and axis options, and two
 * cards use them to show one percentage or the two network rates. Samples enter a card's series_
 * through update(), and rebuild() then derives the options and series from it and hands both to
 * the chart. That order matters, because axis bounds, style dates and points are all read from
 * series_. Metrics are addressed by their position in the list of readers given to series_.
 */
#include "linux/views/LinuxHistoryCharts.h"

#include "design/SymbolImage.h"
#include "design/views/SheetControls.h"
#include "design/views/TWChartCard.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxResourceHistoryRange.h"
#include "linux/LinuxMetricText.h"
#include "linux/views/LinuxResourcePresentation.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace LinuxHistoryChart {

namespace {

// Dates become seconds and the segment passes through unchanged. The scale sets the unit of the
// axis: with 100, a fraction of 0.42 is plotted as 42, while 1 leaves a rate as it is.
std::vector<ChartDatum> data(const QList<LinuxMetricSample::Point>& points, double scale)
{
    std::vector<ChartDatum> out;
    out.reserve(std::size_t(points.size()));
    for (const LinuxMetricSample::Point& p : points)
        out.push_back({p.date.referenceSeconds(), p.value * scale, p.segment});
    return out;
}

} // namespace

TWChartSeries percentSeries(const LinuxMetricSeries& series, std::size_t metric, QString name, DynamicColor color,
                            double lineWidth, double areaOpacity)
{
    TWChartSeries s;
    s.name = std::move(name);
    s.color = std::move(color);
    s.data = data(series.points(metric, LinuxMetricSample::chartPointBudget), 100);
    s.lineWidth = lineWidth;
    s.areaOpacity = areaOpacity;
    return s;
}

// Differs from percentSeries() in keeping the values unscaled and in leaving the area opacity at
// its default.
TWChartSeries rateSeries(const LinuxMetricSeries& series, std::size_t metric, QString name, DynamicColor color)
{
    TWChartSeries s;
    s.name = std::move(name);
    s.color = std::move(color);
    s.data = data(series.points(metric, LinuxMetricSample::chartPointBudget), 1);
    s.lineWidth = 2;
    return s;
}

std::vector<Date> styleDates(const LinuxMetricSeries& series)
{
    // A series without a date span gives an empty list. Otherwise the list holds exactly the first
    // and the last date.
    const std::optional<std::pair<Date, Date>> span = series.dateSpan();
    if (!span)
        return {};
    return {span->first, span->second};
}

TWChartOptions resourceTrendOptions(LinuxServerModule resource, const LinuxMetricSeries& range)
{
    // Only the CPU chart fits its upper bound to the peak. The other resources keep a fixed 0 to
    // 100 axis, so their charts compare directly across time ranges.
    const double upper =
        resource == LinuxServerModule::cpu ? LinuxResourceHistory::cpuChartUpperPercent(range.peak(0)) : 100.0;
    TWChartOptions o;
    o.interpolation = interpolation;
    o.yDomain = ValueRange{0, upper};
    // Uses the same bounds as the domain above. Change the two together, or the ticks no longer
    // fit the axis.
    o.yTicks = evenValueTicks({0, upper}, 5);
    o.yLabel = [](double v) { return LinuxResourcePresentation::percentAxisLabel(v); };
    o.yAxisTrailing = true;
    o.yGrid = {TW::hairline(), 1, 0.5, {2, 3}};
    o.xGrid = {TW::hairline(), 1, 0.5, {}};
    o.xTickCount = 5;
    o.roundXEnds = true;
    o.styleDates = styleDates(range);
    return o;
}

TWChartSeries resourceTrendSeries(LinuxServerModule resource, const LinuxMetricSeries& range)
{
    namespace P = LinuxResourcePresentation;
    // Reads metric 0, as the CPU bound in resourceTrendOptions() does, so the range must carry the
    // resource's own value as its first metric, stored as a fraction.
    return percentSeries(range, 0, P::shortTitle(resource), TW::color(P::metric(resource)), 2, 0.26);
}

} // namespace LinuxHistoryChart

// Holds what both cards share. The value axis is left to the caller: the percentage card adds
// domain, ticks and labels, the network card labels only.
TWChartOptions linuxHistoryCardOptions(const LinuxMetricSeries& series)
{
    TWChartOptions o;
    o.interpolation = LinuxHistoryChart::interpolation;
    o.yGrid = {TW::inkSecondary(), 0.2, 0.5, {3, 4}};
    o.xGrid = {TW::inkSecondary(), 0.16, 0.5, {3, 4}};
    o.xTickCount = 4;
    o.roundXEnds = false;
    o.styleDates = LinuxHistoryChart::styleDates(series);
    return o;
}

LinuxPercentageHistoryCard::LinuxPercentageHistoryCard(QString title, QString icon, TW::Metric tint, QString legend,
                                                       const QList<LinuxMetricSample>& samples, bool adaptive,
                                                       LinuxMetricSample::Metric value, QWidget* parent)
    : DesktopCard(16, 22, parent), tint_(tint), legend_(std::move(legend)), adaptive_(adaptive),
      series_({std::move(value)})
{
    // rebuild() needs both the samples and chart_, so it comes last. The legend is read from the
    // member because the parameter has already been moved from.
    series_.update(samples);
    auto* card = new TWChartCard(title, TWChartCardOptions{.symbol = icon});
    card->addHeaderLegend(legend_, TW::color(tint_));
    chart_ = card->chart();
    setContent(card);
    rebuild();
}

void LinuxPercentageHistoryCard::setSamples(const QList<LinuxMetricSample>& samples)
{
    series_.update(samples);
    rebuild();
}

double LinuxPercentageHistoryCard::yUpperBound() const
{
    // Returned as a fraction, like the samples, and not as a percentage.
    return LinuxResourceHistory::percentageUpperBound(series_.peak(0), adaptive_);
}

void LinuxPercentageHistoryCard::rebuild()
{
    // Brought to the scale that percentSeries() gives the points. A bound of 0.5 makes an axis
    // from 0 to 50, on which a sample of 0.25 sits at 25.
    const double upper = yUpperBound() * 100;
    TWChartOptions o = linuxHistoryCardOptions(series_);
    o.yDomain = ValueRange{0, upper};
    o.yTicks = evenValueTicks({0, upper}, 5);
    o.yLabel = [](double v) { return LinuxResourcePresentation::percentAxisLabel(v); };
    chart_->setOptions(std::move(o));
    chart_->setSeries({LinuxHistoryChart::percentSeries(series_, 0, legend_, TW::color(tint_), 1.8, 0.24)});
}

// The order of the two readers fixes the metric numbers: 0 is download and 1 is upload. rebuild()
// relies on it, so swapping them here alone would exchange the two curves under their labels.
LinuxNetworkHistoryCard::LinuxNetworkHistoryCard(const QList<LinuxMetricSample>& samples, QWidget* parent)
    : DesktopCard(16, 22, parent),
      series_({[](const LinuxMetricSample& s) { return s.download; }, [](const LinuxMetricSample& s) { return s.upload; }})
{
    series_.update(samples);
    auto* card = new TWChartCard(localized("网络速率"),
                                 TWChartCardOptions{.symbol = QStringLiteral("network"), .headerLegendGap = 8});
    card->addHeaderLegend(localized("下行"), TW::color(TW::Metric::networkDown));
    card->addHeaderLegend(localized("上行"), TW::color(TW::Metric::networkUp));
    chart_ = card->chart();
    setContent(card);
    rebuild();
}

void LinuxNetworkHistoryCard::setSamples(const QList<LinuxMetricSample>& samples)
{
    series_.update(samples);
    rebuild();
}

void LinuxNetworkHistoryCard::rebuild()
{
    TWChartOptions o = linuxHistoryCardOptions(series_);
    // No domain is set here, since a network rate has no natural ceiling such as 100 percent.
    o.yLabel = [](double v) { return byteRateText(v); };
    chart_->setOptions(std::move(o));
    // Names and colours repeat those of the header legend set in the constructor and have to stay
    // in step with it.
    chart_->setSeries({
        LinuxHistoryChart::rateSeries(series_, 0, localized("下行"), TW::color(TW::Metric::networkDown)),
        LinuxHistoryChart::rateSeries(series_, 1, localized("上行"), TW::color(TW::Metric::networkUp)),
    });
}

} // namespace tw
