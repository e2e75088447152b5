/*
 * Adds up guests' disk figures by timestamp and fills them into node samples that have none.
 * compose builds the table once through diskTotals and looks up each node sample's time in it, so
 * guest samples at other times have no effect.
 */
#include "pve/PVERRDChartComposer.h"

#include <cmath>

namespace tw::PVERRDChartComposer {

namespace {

bool isPresent(const std::optional<double>& figure)
{
    return figure && std::isfinite(*figure);
}

double contribution(const std::optional<double>& figure)
{
    return isPresent(figure) && *figure > 0 ? *figure : 0;
}

} // namespace

QHash<qint64, DiskTotals> diskTotals(const std::vector<std::vector<RRDDataPoint>>& guestSeries)
{
    QHash<qint64, DiskTotals> totals;
    for (const auto& series : guestSeries) {
        for (const auto& point : series) {
            if (!isPresent(point.diskread) && !isPresent(point.diskwrite))
                continue;
            // A new time starts from zero sums: reads of 5 and -1 with no write figures give read
            // 5, write 0.
            DiskTotals& sums = totals[point.time];
            sums.read += contribution(point.diskread);
            sums.write += contribution(point.diskwrite);
            sums.hasSample = true;
        }
    }
    return totals;
}

std::vector<RRDDataPoint> compose(std::vector<RRDDataPoint> nodePoints,
                                  const std::vector<std::vector<RRDDataPoint>>& guestSeries)
{
    if (nodePoints.empty() || guestSeries.empty())
        return nodePoints;
    const QHash<qint64, DiskTotals> totals = diskTotals(guestSeries);
    for (auto& point : nodePoints) {
        // One figure, even a non-finite one, keeps the sample as it is, so a node's own read is
        // not paired with guests' writes.
        if (point.diskread || point.diskwrite)
            continue;
        const auto found = totals.constFind(point.time);
        if (found == totals.constEnd() || !found->hasSample)
            continue;
        point.diskread = found->read;
        point.diskwrite = found->write;
    }
    return nodePoints;
}

} // namespace tw::PVERRDChartComposer
