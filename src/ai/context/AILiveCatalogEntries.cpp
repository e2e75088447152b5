#include "ai/context/AILiveCatalogEntries.h"

#include "ai/scope/AIDeviceScopeError.h"

#include <QHash>

namespace tw {

namespace {

QString lowerUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces); // lower case
}

// The parent node of a guest of a Proxmox snapshot, by the guest's stable
// identifier: the node whose name the first instance of that identifier
// names, first node of a name winning.
class GuestParents {
public:
    GuestParents(const PVEClusterSnapshot& snapshot, const QUuid& serverID)
    {
        // Each node's identity made once, by node name.
        QHash<QString, std::optional<AIAssetID>> nodes;
        nodes.reserve(qsizetype(snapshot.nodes.size()));
        for (const PVENodeSummary& node : snapshot.nodes) {
            if (!nodes.contains(node.name))
                nodes.insert(node.name, AIAssetID::make(AIAssetKind::pveNode,
                                                        aiResourceStableID(QStringLiteral("pve"), serverID, node.id)));
        }
        parents_.reserve(qsizetype(snapshot.instances.size()));
        for (const PVEInstanceSummary& instance : snapshot.instances) {
            QString stableID = aiResourceStableID(QStringLiteral("pve"), serverID, instance.id);
            if (parents_.contains(stableID))
                continue;
            const auto node = nodes.constFind(instance.node);
            parents_.insert(std::move(stableID), node != nodes.cend() ? *node : std::optional<AIAssetID>());
        }
    }

    std::optional<AIAssetID> parent(const QString& stableID) const { return parents_.value(stableID); }

private:
    QHash<QString, std::optional<AIAssetID>> parents_;
};

AIDeviceCatalogEntry entryFor(const ManagedServer& server, AIAssetReference reference, const QString& fingerprint,
                              std::optional<AIAssetID> parent)
{
    return AIDeviceCatalogEntry{
        .reference = std::move(reference),
        .ownerServerID = server.id,
        .ownerName = server.name,
        .connectionFingerprint = fingerprint,
        .transport = server.kind == ServerKind::linux ? AIDeviceTransport::ssh : AIDeviceTransport::pveHTTPS,
        .parentID = std::move(parent),
    };
}

std::optional<AIAssetID> hostOf(const ManagedServer& server)
{
    return AIAssetID::make(AIAssetKind::linuxHost, QString(QStringLiteral("linux:") + lowerUuid(server.id)));
}

} // namespace

AIDeviceCatalogEntry makeCatalogEntry(const AICatalogReference& pair, const AIOpsCachedReadSource& source)
{
    const auto& [server, reference] = pair;
    std::optional<AIAssetID> parent;
    switch (reference.kind()) {
    case AIAssetKind::systemdUnit:
    case AIAssetKind::dockerContainer:
        parent = hostOf(server);
        break;
    case AIAssetKind::pveVM:
    case AIAssetKind::pveContainer:
        if (const auto snapshot = source.pveSnapshot(server.id))
            parent = GuestParents(*snapshot, server.id).parent(reference.stableID());
        break;
    default:
        break;
    }
    return entryFor(server, reference, source.connectionFingerprint(server), std::move(parent));
}

QList<AIDeviceCatalogEntry> makeAIOpsCachedReadBridge(const AIOpsCachedReadSource& source)
{
    if (!source.isDirectoryAuthoritative())
        throw AIDeviceScopeError(AIDeviceScopeError::Case::directoryUnavailable);
    QList<AICatalogReference> pairs = AIOpsCachedReadBridge(source).catalogReferences();
    QList<AIDeviceCatalogEntry> entries;
    entries.reserve(pairs.size());
    // Per server, computed once: its fingerprint, its host identity and the
    // parents of its guests. Pairs of one server come together.
    QUuid current;
    bool first = true;
    QString fingerprint;
    std::optional<AIAssetID> host;
    std::optional<GuestParents> guests;
    for (AICatalogReference& pair : pairs) {
        const ManagedServer& server = pair.first;
        if (first || server.id != current) {
            first = false;
            current = server.id;
            fingerprint = source.connectionFingerprint(server);
            host = hostOf(server);
            guests.reset();
            if (server.kind == ServerKind::pve) {
                if (const auto snapshot = source.pveSnapshot(server.id))
                    guests.emplace(*snapshot, server.id);
            }
        }
        std::optional<AIAssetID> parent;
        switch (pair.second.kind()) {
        case AIAssetKind::systemdUnit:
        case AIAssetKind::dockerContainer:
            parent = host;
            break;
        case AIAssetKind::pveVM:
        case AIAssetKind::pveContainer:
            if (guests)
                parent = guests->parent(pair.second.stableID());
            break;
        default:
            break;
        }
        entries.append(entryFor(server, std::move(pair.second), fingerprint, std::move(parent)));
    }
    return entries;
}

} // namespace tw
