#include "linux/views/LinuxHistoryCharts.h"

#include "design/SymbolImage.h"
#include "design/views/SheetControls.h"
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

std::vector<ChartDatum> data(const QList<LinuxMetricSample::Point>& points, double scale)
{
    std::vector<ChartDatum> out;
    out.reserve(std::size_t(points.size()));
    for (const LinuxMetricSample::Point& p : points)
        out.push_back({p.date.referenceSeconds(), p.value * scale, p.segment});
    return out;
}

} // namespace

TWChartSeries percentSeries(const QList<LinuxMetricSample>& samples, const LinuxMetricSample::Metric& value,
                            QString name, DynamicColor color, double lineWidth, double areaOpacity)
{
    TWChartSeries s;
    s.name = std::move(name);
    s.color = std::move(color);
    s.data = data(LinuxMetricSample::points(samples, LinuxMetricSample::chartPointBudget, value), 100);
    s.lineWidth = lineWidth;
    s.areaOpacity = areaOpacity;
    return s;
}

TWChartSeries rateSeries(const QList<LinuxMetricSample>& samples, const LinuxMetricSample::Metric& rate, QString name,
                         DynamicColor color)
{
    TWChartSeries s;
    s.name = std::move(name);
    s.color = std::move(color);
    s.data = data(LinuxMetricSample::points(samples, LinuxMetricSample::chartPointBudget, rate), 1);
    s.lineWidth = 2;
    return s;
}

std::vector<Date> sampleDates(const QList<LinuxMetricSample>& samples)
{
    std::vector<Date> out;
    out.reserve(std::size_t(samples.size()));
    for (const LinuxMetricSample& s : samples)
        out.push_back(s.date);
    return out;
}

TWChartOptions resourceTrendOptions(LinuxServerModule resource, const QList<LinuxMetricSample>& rangeSamples)
{
    const double upper =
        resource == LinuxServerModule::cpu ? LinuxResourceHistory::cpuChartUpperPercent(rangeSamples) : 100.0;
    TWChartOptions o;
    o.interpolation = interpolation;
    o.yDomain = ValueRange{0, upper};
    o.yTicks = evenValueTicks({0, upper}, 5);
    o.yLabel = [](double v) { return LinuxResourcePresentation::percentAxisLabel(v); };
    o.yAxisTrailing = true;
    o.yGrid = {TW::hairline(), 1, 0.5, {2, 3}};
    o.xGrid = {TW::hairline(), 1, 0.5, {}};
    o.xTickCount = 5;
    o.roundXEnds = true;
    o.styleDates = sampleDates(rangeSamples);
    return o;
}

TWChartSeries resourceTrendSeries(LinuxServerModule resource, const QList<LinuxMetricSample>& rangeSamples)
{
    namespace P = LinuxResourcePresentation;
    return percentSeries(rangeSamples, P::sampleValue(resource), P::shortTitle(resource), TW::color(P::metric(resource)),
                         2, 0.26);
}

} // namespace LinuxHistoryChart

namespace {

QWidget* cardColumn(QWidget* header, QWidget* chart)
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(header);
    layout->addWidget(chart);
    return column;
}

} // namespace

TWChartOptions linuxHistoryCardOptions(const QList<LinuxMetricSample>& samples)
{
    TWChartOptions o;
    o.interpolation = LinuxHistoryChart::interpolation;
    o.yGrid = {TW::inkSecondary(), 0.2, 0.5, {3, 4}};
    o.xGrid = {TW::inkSecondary(), 0.16, 0.5, {3, 4}};
    o.xTickCount = 4;
    o.roundXEnds = false;
    o.styleDates = LinuxHistoryChart::sampleDates(samples);
    return o;
}

LinuxPercentageHistoryCard::LinuxPercentageHistoryCard(QString title, QString icon, TW::Metric tint, QString legend,
                                                       QList<LinuxMetricSample> samples, bool adaptive,
                                                       LinuxMetricSample::Metric value, QWidget* parent)
    : DesktopCard(16, 22, parent), tint_(tint), legend_(std::move(legend)), samples_(std::move(samples)),
      adaptive_(adaptive), value_(std::move(value))
{
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new LinuxSymbolLabel(icon, title, TWFont::style(TextStyle::headline), TW::ink()));
    row->addStretch(1);
    row->addWidget(new TWChartLegend(legend_, TW::color(tint_)));
    chart_ = new TWChart({}, {}, 180);
    setContent(cardColumn(header, chart_));
    rebuild();
}

void LinuxPercentageHistoryCard::setSamples(QList<LinuxMetricSample> samples)
{
    samples_ = std::move(samples);
    rebuild();
}

double LinuxPercentageHistoryCard::yUpperBound() const
{
    return LinuxResourceHistory::percentageUpperBound(samples_, adaptive_, value_);
}

void LinuxPercentageHistoryCard::rebuild()
{
    const double upper = yUpperBound() * 100;
    TWChartOptions o = linuxHistoryCardOptions(samples_);
    o.yDomain = ValueRange{0, upper};
    o.yTicks = evenValueTicks({0, upper}, 5);
    o.yLabel = [](double v) { return LinuxResourcePresentation::percentAxisLabel(v); };
    chart_->setOptions(std::move(o));
    chart_->setSeries({LinuxHistoryChart::percentSeries(samples_, value_, legend_, TW::color(tint_), 1.8, 0.24)});
}

LinuxNetworkHistoryCard::LinuxNetworkHistoryCard(QList<LinuxMetricSample> samples, QWidget* parent)
    : DesktopCard(16, 22, parent), samples_(std::move(samples))
{
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new LinuxSymbolLabel(QStringLiteral("network"), localized("网络速率"), TWFont::style(TextStyle::headline),
                                   TW::ink()));
    row->addStretch(1);
    row->addWidget(new TWChartLegend(localized("下行"), TW::color(TW::Metric::networkDown)));
    row->addSpacing(8);
    row->addWidget(new TWChartLegend(localized("上行"), TW::color(TW::Metric::networkUp)));
    chart_ = new TWChart({}, {}, 180);
    setContent(cardColumn(header, chart_));
    rebuild();
}

void LinuxNetworkHistoryCard::setSamples(QList<LinuxMetricSample> samples)
{
    samples_ = std::move(samples);
    rebuild();
}

void LinuxNetworkHistoryCard::rebuild()
{
    TWChartOptions o = linuxHistoryCardOptions(samples_);
    o.yLabel = [](double v) { return byteRateText(v); };
    chart_->setOptions(std::move(o));
    chart_->setSeries({
        LinuxHistoryChart::rateSeries(
            samples_, [](const LinuxMetricSample& s) { return s.download; }, localized("下行"),
            TW::color(TW::Metric::networkDown)),
        LinuxHistoryChart::rateSeries(
            samples_, [](const LinuxMetricSample& s) { return s.upload; }, localized("上行"),
            TW::color(TW::Metric::networkUp)),
    });
}

} // namespace tw
