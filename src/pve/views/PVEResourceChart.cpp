/*
 * Turns a resource presentation into what the chart engine draws: coloured series, axis options
 * and a test for whether the legend row must change. The functions keep no state between calls.
 * Series and options both read the presentation's chart series, one for the points and the other
 * for the top of the value scale, so a caller should renew both when the data changes.
 */
#include "pve/views/PVEResourceChart.h"

#include "pve/views/PVEClusterPresentation.h"

namespace tw::PVEResourceChart {

std::vector<TWChartSeries> series(const PVEResourcePresentation& presentation, Style style)
{
    std::vector<TWChartSeries> out;
    const bool area = presentation.chartSeries.size() == 1 && style.areaOpacity > 0;
    for (const PVEResourceChartSeries& s : presentation.chartSeries) {
        TWChartSeries chart;
        chart.name = pveResourceChartLegendTitle(s.legend);
        chart.color = TW::color(PVEClusterPresentation::legendMetric(s.legend));
        chart.lineWidth = style.lineWidth;
        chart.areaOpacity = area ? style.areaOpacity : 0;
        chart.dashedBridges = true;
        // Samples of all segments go into one list; the segment id stored with each point is what
        // still tells the pieces apart.
        for (const PVEResourceChartSegment& segment : s.segments)
            for (const PVEResourceChartSample& sample : segment.samples)
                chart.data.push_back({sample.date.referenceSeconds(), sample.value, segment.id});
        out.push_back(std::move(chart));
    }
    return out;
}

ChartTimeAxisStyle timeStyle(RRDTimeframe timeframe)
{
    switch (timeframe) {
    case RRDTimeframe::hour:
    case RRDTimeframe::day:
        return ChartTimeAxisStyle::hourMinute;
    case RRDTimeframe::week:
    case RRDTimeframe::month:
        return ChartTimeAxisStyle::monthDay;
    case RRDTimeframe::year:
        return ChartTimeAxisStyle::yearMonthDayHourMinute;
    }
    return ChartTimeAxisStyle::hourMinute;
}

TWChartOptions options(const PVEResourcePresentation& presentation, RRDTimeframe timeframe, int timeTicks)
{
    TWChartOptions o;
    o.interpolation = ChartInterpolation::monotone;
    const double upper = pveChartUpperBound(presentation.chartUnit, presentation.chartSeries);
    o.yDomain = ValueRange{0, upper};
    o.yTicks = evenValueTicks({0, upper}, 5);
    // Copied to a local so that the label callback, which outlives this call, holds no reference
    // to the presentation.
    const PVEResourceChartUnit unit = presentation.chartUnit;
    o.yLabel = [unit](double value) { return pveChartAxisLabel(unit, value); };
    o.yGrid = {TW::inkSecondary(), 0.14, 0.5, {}};
    o.xGrid = {TW::inkSecondary(), 0.10, 0.5, {}};
    o.xTickCount = timeTicks;
    o.timeStyle = timeStyle(timeframe);
    return o;
}

bool legendsDiffer(const PVEResourcePresentation& a, const PVEResourcePresentation& b)
{
    // The size test also keeps the index below within b. Order counts: the same two legends
    // swapped are a difference.
    if (a.chartSeries.size() != b.chartSeries.size())
        return true;
    for (size_t i = 0; i < a.chartSeries.size(); ++i)
        if (a.chartSeries[i].legend != b.chartSeries[i].legend)
            return true;
    return false;
}

} // namespace tw::PVEResourceChart
