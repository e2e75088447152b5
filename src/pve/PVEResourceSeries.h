#pragma once

// The performance series of a node or of a whole cluster, as the cluster
// store caches them: the key they are kept under, the series itself and the
// answer a page gets when it asks what it can show.

#include "foundation/Date.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVERecords.h"

#include <QString>
#include <QUuid>

#include <optional>
#include <variant>
#include <vector>

namespace tw {

struct PVEResourceSeries {
    PVEResourceScope scope;
    RRDTimeframe timeframe = RRDTimeframe::hour;
    std::vector<RRDDataPoint> points;
    Date fetchedAt;
    bool restoredFromDisk = false;

    friend bool operator==(const PVEResourceSeries&, const PVEResourceSeries&) = default;
};

struct PVEResourceSeriesKey {
    QUuid serverID;
    PVEResourceScope scope;
    RRDTimeframe timeframe = RRDTimeframe::hour;

    friend bool operator==(const PVEResourceSeriesKey&, const PVEResourceSeriesKey&) = default;
};

inline size_t qHash(const PVEResourceSeriesKey& key, size_t seed = 0) noexcept
{
    return qHashMulti(seed, key.serverID, key.scope.nodeName.value_or(QString()), key.scope.nodeName.has_value(),
                      static_cast<int>(key.timeframe));
}

// Why a series cannot be shown.
struct PVEResourceSeriesUnavailability {
    enum class Reason { notLoaded, snapshotUnavailable, scopeUnavailable, refreshFailed };
    Reason reason = Reason::notLoaded;
    QString message;  // refreshFailed only

    friend bool operator==(const PVEResourceSeriesUnavailability&, const PVEResourceSeriesUnavailability&) = default;
};

// A series to show, or the reason there is none.
using PVEResourceSeriesAvailability = std::variant<PVEResourceSeries, PVEResourceSeriesUnavailability>;

} // namespace tw
