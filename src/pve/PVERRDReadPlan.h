#pragma once

// The rrddata reads behind one series of a cluster and how their answers
// become the series: for every node in scope its own read, followed by one
// read per running guest on it; each node's points take its guests' disk
// figures (PVERRDChartComposer) and the nodes are merged (aggregateSeries).
// Plain values, so the plan is made and composed on any thread.

#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEEndpoint.h"
#include "pve/PVERecords.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace tw {

struct PVERRDReadPlan {
    struct Node {
        QString name;
        std::optional<qint64> cpuCores;
    };
    struct Read {
        PVEEndpoint endpoint;
        size_t node = 0;       // index into `nodes`
        bool isNode = false;   // the node's own read, not a guest's
    };

    std::vector<Node> nodes;
    std::vector<Read> reads;  // each node's own read first, then its guests'

    // The nodes a scope covers: the named node, or every online node of the
    // cluster; none when the named node is not in the snapshot.
    static std::vector<Node> nodesInScope(const PVEClusterSnapshot& snapshot, const PVEResourceScope& scope);
    static PVERRDReadPlan make(const PVEClusterSnapshot& snapshot, std::vector<Node> nodes, RRDTimeframe timeframe);

    // `answers` in the order of `reads`; a missing guest answer leaves that
    // guest out. Every node's own answer must be there.
    std::vector<RRDDataPoint> compose(std::vector<std::optional<std::vector<RRDDataPoint>>> answers) const;
    // The same from the answers' bodies as they arrived (decoded here, on
    // the composing thread): a guest answer that does not decode leaves the
    // guest out; a node's fails the series with parsingFailed.
    std::vector<RRDDataPoint> decodeAndCompose(std::vector<std::optional<QByteArray>> bodies) const;
    // One answer's body decoded as decodeAndCompose does (any thread).
    static std::optional<std::vector<RRDDataPoint>> decodeAnswer(const Read& read, const QByteArray& body);
};

} // namespace tw
