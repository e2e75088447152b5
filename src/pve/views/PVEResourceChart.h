#pragma once

// The charts of a resource presentation, drawn with the chart engine: one
// line per segment of each series (segment numbers are the segments' ids,
// so two segments never join except through the dashed bridge), the value
// scale of the presentation's unit and the time labels of the timeframe.
// The cluster dashboard's trend cards and the resource page's history card
// both draw through here.

#include "design/views/TWChart.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVEResourcePresentation.h"

#include <vector>

namespace tw::PVEResourceChart {

struct Style {
    double lineWidth = 2;
    // Fill under the line of a chart that has exactly one series.
    double areaOpacity = 0;
};

std::vector<TWChartSeries> series(const PVEResourcePresentation& presentation, Style style);
// Hour and minute for an hour or a day, month and day for a week or a month.
ChartTimeAxisStyle timeStyle(RRDTimeframe timeframe);
TWChartOptions options(const PVEResourcePresentation& presentation, RRDTimeframe timeframe, int timeTicks);
// Whether two presentations chart other legends (the legend row is built anew).
bool legendsDiffer(const PVEResourcePresentation& a, const PVEResourcePresentation& b);

} // namespace tw::PVEResourceChart
