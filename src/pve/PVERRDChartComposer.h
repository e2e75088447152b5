#pragma once

// Disk figures for a node's performance series: a node sample that has
// neither a disk read nor a disk write figure takes the sums of its running
// guests' figures at exactly the same time. Pure functions.

#include "pve/PVERecords.h"

#include <QHash>

#include <vector>

namespace tw::PVERRDChartComposer {

// The guests' sums at one time.
struct DiskTotals {
    double read = 0;
    double write = 0;
    bool hasSample = false;

    friend bool operator==(const DiskTotals&, const DiskTotals&) = default;
};

// Per time, the sums of the guests' samples that carry a finite disk read or
// write figure; figures that are missing, not finite or not above 0 add 0.
QHash<qint64, DiskTotals> diskTotals(const std::vector<std::vector<RRDDataPoint>>& guestSeries);

// The node's samples in their order; those without either disk figure and
// with guest totals at their time get the totals as their figures.
std::vector<RRDDataPoint> compose(std::vector<RRDDataPoint> nodePoints,
                                  const std::vector<std::vector<RRDDataPoint>>& guestSeries);

} // namespace tw::PVERRDChartComposer
