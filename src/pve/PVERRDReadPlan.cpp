/*
 * Turns a cluster snapshot into a flat list of requests and folds the answers, matched by
 * position, back into one series. nodesInScope picks the nodes, make lays out the reads, and
 * decodeAndCompose decodes the bodies before compose groups the points by node. Each read refers
 * to its node by index, so the order of nodes must not change once the plan is made.
 */
#include "pve/PVERRDReadPlan.h"

#include "pve/PVERRDChartComposer.h"

#include <QHash>

namespace tw {

std::vector<PVERRDReadPlan::Node> PVERRDReadPlan::nodesInScope(const PVEClusterSnapshot& snapshot,
                                                        const PVEResourceScope& scope)
{
    std::vector<Node> out;
    // A node asked for by name is taken even when it is offline; the online test applies only
    // without a name.
    for (const auto& node : snapshot.nodes)
        if (scope.nodeName ? node.name == *scope.nodeName : node.isOnline)
            out.push_back(Node{node.name, node.cpuCores});
    return out;
}

PVERRDReadPlan PVERRDReadPlan::make(const PVEClusterSnapshot& snapshot, std::vector<Node> nodes,
                                    RRDTimeframe timeframe)
{
    PVERRDReadPlan plan;
    plan.nodes = std::move(nodes);
    // One pass over the guests, however many nodes.
    QHash<QString, size_t> nodeIndex;
    // If a name is listed twice, the last index wins and the guests' reads belong to that entry
    // alone.
    for (size_t index = 0; index < plan.nodes.size(); ++index)
        nodeIndex.insert(plan.nodes[index].name, index);
    std::vector<std::vector<const PVEInstanceSummary*>> running(plan.nodes.size());
    for (const auto& instance : snapshot.instances) {
        if (instance.status != QLatin1String("running"))
            continue;
        // Guests on nodes outside the plan find no index and get no read.
        auto found = nodeIndex.constFind(instance.node);
        if (found != nodeIndex.constEnd())
            running[*found].push_back(&instance);
    }
    for (size_t index = 0; index < plan.nodes.size(); ++index) {
        // Node A with two running guests and node B with none give the reads A, guest, guest, B,
        // with node indexes 0, 0, 0, 1.
        plan.reads.push_back(Read{PVEEndpoint::nodeRRDData(plan.nodes[index].name, timeframe), index, true});
        for (const PVEInstanceSummary* guest : running[index])
            plan.reads.push_back(
                Read{PVEEndpoint::guestRRDData(guest->kind, guest->node, guest->vmid, timeframe), index, false});
    }
    return plan;
}

std::vector<RRDDataPoint> PVERRDReadPlan::compose(std::vector<std::optional<std::vector<RRDDataPoint>>> answers) const
{
    std::vector<std::vector<RRDDataPoint>> own(nodes.size());
    std::vector<std::vector<std::vector<RRDDataPoint>>> guests(nodes.size());
    // A list shorter than reads is accepted; the reads beyond its end count as unanswered.
    for (size_t index = 0; index < reads.size() && index < answers.size(); ++index) {
        if (!answers[index])
            continue;
        if (reads[index].isNode)
            own[reads[index].node] = std::move(*answers[index]);
        else
            guests[reads[index].node].push_back(std::move(*answers[index]));
    }
    std::vector<PVENodeResourceSeries> series;
    series.reserve(nodes.size());
    // A node without points of its own stays empty here even if its guests answered, since their
    // figures only fill existing node samples.
    for (size_t index = 0; index < nodes.size(); ++index)
        series.push_back(PVENodeResourceSeries{nodes[index].name, nodes[index].cpuCores.value_or(0),
                                               PVERRDChartComposer::compose(std::move(own[index]), guests[index])});
    return aggregateSeries(std::move(series));
}

std::optional<std::vector<RRDDataPoint>> PVERRDReadPlan::decodeAnswer(const Read& read, const QByteArray& body)
{
    try {
        return decodePVEResponse<std::vector<RRDDataPoint>>(body);
    } catch (const PVEConnectionValidationError&) {
        // Only validation errors are caught, so any other exception reaches the caller for guests
        // as well.
        if (read.isNode)
            throw;
    }
    return std::nullopt;
}

std::vector<RRDDataPoint> PVERRDReadPlan::decodeAndCompose(std::vector<std::optional<QByteArray>> bodies) const
{
    std::vector<std::optional<std::vector<RRDDataPoint>>> answers(bodies.size());
    for (size_t index = 0; index < bodies.size() && index < reads.size(); ++index) {
        if (!bodies[index])
            continue;
        // A throw for a node's body ends the loop, and no series is composed.
        answers[index] = decodeAnswer(reads[index], *bodies[index]);
        bodies[index].reset();  // the body is not needed any more
    }
    return compose(std::move(answers));
}

} // namespace tw
