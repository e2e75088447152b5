#include "ai/context/AIOpsCachedReadBridge.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tw {

namespace {

QString lowerUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces); // lower case
}

AIObservationStatus unitHealth(const LinuxServiceUnit& unit)
{
    switch (linuxServiceRuntimeState(unit)) {
    case LinuxServiceRuntimeState::running: return AIObservationStatus::ok;
    case LinuxServiceRuntimeState::failed: return AIObservationStatus::failed;
    default: return AIObservationStatus::unknown;
    }
}

AIObservationStatus containerHealth(const DockerContainer& container)
{
    switch (container.state) {
    case DockerContainerState::running: return AIObservationStatus::ok;
    case DockerContainerState::dead: return AIObservationStatus::failed;
    default: return AIObservationStatus::unknown;
    }
}

// What one asset of the walk is; the sample time and health are filled in
// only when the walk is asked for them.
struct Asset {
    AIAssetKind kind;
    QString stableID;
    const QString& displayName;
    AIOpsCachedReadBridge::Resource resource;
    AIObservationSourceKind sourceKind;
    std::optional<Date> sampledAt;
    AIObservationStatus health;
};

// The walk behind items() and catalogReferences(): servers by UUID text,
// each store read once per server (Linux metrics only with `observed`, then
// units and the Docker snapshot; or the Proxmox snapshot).
template <class Visit>
void walkAssets(const AIOpsCachedReadSource& source, bool observed, Visit&& visit)
{
    using Resource = AIOpsCachedReadBridge::Resource;
    // A sorted copy of the directory's list, by UUID text: fixed-width hex
    // digits of the fields in order, so comparing the fields as numbers
    // gives the text order, whatever the letter case.
    std::vector<const ManagedServer*> servers;
    servers.reserve(std::size_t(source.servers().size()));
    for (const ManagedServer& server : source.servers())
        servers.push_back(&server);
    std::stable_sort(servers.begin(), servers.end(), [](const ManagedServer* a, const ManagedServer* b) {
        const QUuid& x = a->id;
        const QUuid& y = b->id;
        if (x.data1 != y.data1)
            return x.data1 < y.data1;
        if (x.data2 != y.data2)
            return x.data2 < y.data2;
        if (x.data3 != y.data3)
            return x.data3 < y.data3;
        return std::memcmp(x.data4, y.data4, sizeof x.data4) < 0;
    });

    for (const ManagedServer* listed : servers) {
        const ManagedServer& server = *listed;
        const QString id = lowerUuid(server.id);
        if (server.kind == ServerKind::linux) {
            std::optional<Date> measured;
            if (observed) {
                if (const std::optional<LinuxMetrics> metrics = source.metrics(server);
                    metrics && !metrics->parsedFields.isEmpty())
                    measured = metrics->updatedAt;
            }
            visit(server, Asset{AIAssetKind::linuxHost, QStringLiteral("linux:") + id, server.name, Resource::linux,
                                AIObservationSourceKind::linux, measured,
                                measured ? AIObservationStatus::ok : AIObservationStatus::unknown});
            if (const QList<LinuxServiceUnit>* units = source.serviceUnits(server.id)) {
                const std::optional<Date> updated = observed ? source.serviceUpdatedAt(server.id) : std::nullopt;
                for (const LinuxServiceUnit& unit : *units)
                    visit(server, Asset{AIAssetKind::systemdUnit, QStringLiteral("linux:") + id + u':' + unit.name,
                                        unit.name, Resource::systemdUnit, AIObservationSourceKind::linux, updated,
                                        observed ? unitHealth(unit) : AIObservationStatus::unknown});
            }
            if (const DockerServerSnapshot* docker = source.dockerSnapshot(server.id)) {
                for (const DockerContainer& container : docker->containers)
                    visit(server,
                          Asset{AIAssetKind::dockerContainer, QStringLiteral("docker:") + id + u':' + container.id,
                                container.name, Resource::dockerContainer, AIObservationSourceKind::docker,
                                docker->lastUpdated,
                                observed ? containerHealth(container) : AIObservationStatus::unknown});
            }
        } else {
            const std::shared_ptr<const PVEClusterSnapshot> snapshot = source.pveSnapshot(server.id);
            const std::optional<Date> fetched = snapshot ? std::optional<Date>(snapshot->fetchedAt) : std::nullopt;
            visit(server, Asset{AIAssetKind::pveCluster, QStringLiteral("pve:") + id, server.name, Resource::pve,
                                AIObservationSourceKind::pve, fetched, AIObservationStatus::unknown});
            if (!snapshot)
                continue;
            for (const PVENodeSummary& node : snapshot->nodes)
                visit(server, Asset{AIAssetKind::pveNode, QStringLiteral("pve:") + id + u':' + node.id, node.name,
                                    Resource::pve, AIObservationSourceKind::pve, fetched,
                                    node.isOnline ? AIObservationStatus::unknown : AIObservationStatus::failed});
            for (const PVEInstanceSummary& instance : snapshot->instances)
                visit(server, Asset{instance.kind == PVEInstanceSummary::Kind::lxc ? AIAssetKind::pveContainer
                                                                                   : AIAssetKind::pveVM,
                                    QStringLiteral("pve:") + id + u':' + instance.id, instance.name, Resource::pve,
                                    AIObservationSourceKind::pve, fetched, AIObservationStatus::unknown});
        }
    }
}

} // namespace

QList<AIOpsCachedReadBridge::Item> AIOpsCachedReadBridge::items() const
{
    QList<Item> out;
    if (!source_.isDirectoryAuthoritative())
        return out;
    walkAssets(source_, true, [&out](const ManagedServer& server, const Asset& asset) {
        std::optional<AIAssetReference> reference = AIAssetReference::make(asset.kind, asset.stableID, asset.displayName);
        if (!reference)
            return;
        std::optional<AIObservationSource> observationSource =
            AIObservationSource::make(asset.sourceKind, reference->stableID());
        if (!observationSource)
            return;
        out.append(Item{std::move(*reference), server, std::move(*observationSource), asset.sampledAt, asset.health,
                        asset.resource});
    });
    return out;
}

QList<AICatalogReference> AIOpsCachedReadBridge::catalogReferences() const
{
    QList<AICatalogReference> out;
    if (!source_.isDirectoryAuthoritative())
        return out;
    // The items' pairs; their sample times and health are not read here. The
    // observation source's key follows the same identifier rule as the
    // reference, so the reference alone decides whether an item exists.
    // Room for every asset the stores list, so the pairs are not moved as
    // the list grows.
    qsizetype expected = 0;
    for (const ManagedServer& server : source_.servers()) {
        ++expected;
        if (server.kind == ServerKind::linux) {
            if (const QList<LinuxServiceUnit>* units = source_.serviceUnits(server.id))
                expected += units->size();
            if (const DockerServerSnapshot* docker = source_.dockerSnapshot(server.id))
                expected += qsizetype(docker->containers.size());
        } else if (const auto snapshot = source_.pveSnapshot(server.id)) {
            expected += qsizetype(snapshot->nodes.size() + snapshot->instances.size());
        }
    }
    out.reserve(expected);
    walkAssets(source_, false, [&out](const ManagedServer& server, const Asset& asset) {
        if (std::optional<AIAssetReference> reference =
                AIAssetReference::make(asset.kind, asset.stableID, asset.displayName))
            out.append({server, std::move(*reference)});
    });
    return out;
}

std::optional<AIOpsAssetRoute> AIOpsCachedReadBridge::route(AIAssetKind kind, const QString& stableID) const
{
    using Page = AIOpsAssetRoute::Page;
    std::optional<Page> page;
    switch (kind) {
    case AIAssetKind::linuxHost: page = Page::linuxServer; break;
    case AIAssetKind::systemdUnit: page = Page::linuxServices; break;
    case AIAssetKind::dockerContainer: page = Page::linuxDocker; break;
    case AIAssetKind::pveCluster:
    case AIAssetKind::pveNode:
    case AIAssetKind::pveVM:
    case AIAssetKind::pveContainer: page = Page::pveCluster; break;
    case AIAssetKind::configuredEndpoint: break;
    }
    if (!page)
        return std::nullopt;
    for (const AICatalogReference& pair : catalogReferences())
        if (pair.second.kind() == kind && pair.second.stableID() == stableID)
            return AIOpsAssetRoute{*page, pair.first.id};
    return std::nullopt;
}

QString aiServerStableID(const ManagedServer& server)
{
    return (server.kind == ServerKind::linux ? QStringLiteral("linux:") : QStringLiteral("pve:")) +
           lowerUuid(server.id);
}

QString aiResourceStableID(const QString& prefix, const QUuid& serverID, const QString& resource)
{
    return prefix + u':' + lowerUuid(serverID) + u':' + resource;
}

} // namespace tw
