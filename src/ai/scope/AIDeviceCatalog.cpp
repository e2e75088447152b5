#include "ai/scope/AIDeviceCatalog.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "ai/scope/AIDeviceSelection.h"
#include "foundation/Sha256Hash.h"
#include "foundation/Uuid.h"

#include <QHash>
#include <QMultiHash>
#include <QSet>

#include <utility>

namespace tw {

namespace {

[[noreturn]] void fail(AIDeviceScopeError::Case c)
{
    throw AIDeviceScopeError(c);
}

bool isResourceKind(AIAssetKind kind)
{
    return kind == AIAssetKind::systemdUnit || kind == AIAssetKind::dockerContainer;
}

} // namespace

AIDeviceCatalog::AIDeviceCatalog(Loader loadEntries) : loadEntries_(std::move(loadEntries)) {}

QString AIDeviceCatalog::connectionFingerprint(const QString& text)
{
    return sha256HexOfText(text);
}

AIDeviceCatalogSnapshot AIDeviceCatalog::snapshot() const
{
    return AIDeviceCatalogSnapshot(currentEntries(nullptr));
}

QList<AIDeviceCatalogEntry> AIDeviceCatalog::currentEntries(QHash<AIAssetID, qsizetype>* positions) const
{
    QList<AIDeviceCatalogEntry> loaded = loadEntries_ ? loadEntries_() : QList<AIDeviceCatalogEntry>{};

    // The rules below look for "some entry of the list" with a parent's
    // identity; a parent that discovered entries and recorded listings name
    // is always a Linux host, so only the loaded Linux hosts those name are
    // indexed.
    QMultiHash<AIAssetID, const AIDeviceCatalogEntry*> hosts;
    if (!discovered_.empty() || !resourceRevisions_.empty()) {
        QSet<AIAssetID> named;
        for (const auto& [hostID, kinds] : resourceRevisions_)
            named.insert(hostID);
        for (const auto& [id, entry] : discovered_) {
            if (entry.parentID)
                named.insert(*entry.parentID);
        }
        for (const AIDeviceCatalogEntry& entry : std::as_const(loaded)) {
            if (entry.reference.kind() == AIAssetKind::linuxHost && named.contains(entry.assetID()))
                hosts.insert(entry.assetID(), &entry);
        }
    }
    const auto hasHost = [&](const AIAssetID& id, auto&& matches) {
        for (auto it = hosts.constFind(id); it != hosts.cend() && it.key() == id; ++it) {
            if (matches(**it))
                return true;
        }
        return false;
    };

    // Loaded entries, unless a complete discovery on their host (whose
    // connection is still the one it saw) supersedes them.
    std::vector<bool> kept(std::size_t(loaded.size()), true);
    if (!resourceRevisions_.empty()) {
        for (qsizetype i = 0; i < loaded.size(); ++i) {
            const AIDeviceCatalogEntry& entry = loaded.at(i);
            if (!entry.parentID)
                continue;
            for (const auto& [hostID, kinds] : resourceRevisions_) {
                if (!(hostID == *entry.parentID))
                    continue;
                const auto revision = kinds.find(entry.reference.kind());
                if (revision != kinds.end()) {
                    kept[std::size_t(i)] = !hasHost(*entry.parentID, [&](const AIDeviceCatalogEntry& host) {
                        return host.connectionFingerprint == revision->second &&
                               host.ownerServerID == entry.ownerServerID;
                    });
                }
                break;
            }
        }
    }

    // Discovered entries whose Linux host is listed with the same owner and
    // connection; the others stay recorded for when the host comes back.
    QList<const AIDeviceCatalogEntry*> attached;
    for (const auto& item : discovered_) {
        const AIDeviceCatalogEntry& entry = item.second;
        if (!entry.parentID)
            continue;
        const bool found = hasHost(*entry.parentID, [&](const AIDeviceCatalogEntry& host) {
            return host.connectionFingerprint == entry.connectionFingerprint &&
                   host.ownerServerID == entry.ownerServerID;
        });
        if (found)
            attached.append(&entry);
    }

    // One entry per identity in the order loaded-then-discovered, a later
    // entry replacing an earlier one.
    QHash<AIAssetID, qsizetype> position;
    position.reserve(loaded.size() + attached.size());
    QList<AIDeviceCatalogEntry> unique;
    unique.reserve(loaded.size() + attached.size());
    const auto take = [&](AIDeviceCatalogEntry&& entry) {
        const auto it = position.constFind(entry.assetID());
        if (it != position.cend()) {
            unique[*it] = std::move(entry);
        } else {
            position.insert(entry.assetID(), unique.size());
            unique.append(std::move(entry));
        }
    };
    for (qsizetype i = 0; i < loaded.size(); ++i) {
        if (kept[std::size_t(i)])
            take(std::move(loaded[i]));
    }
    for (const AIDeviceCatalogEntry* entry : attached)
        take(AIDeviceCatalogEntry(*entry));
    if (positions)
        *positions = std::move(position);
    return unique;
}

void AIDeviceCatalog::recordDiscovered(const QList<AIDeviceCatalogEntry>& entries, const AIDeviceCatalogEntry& host,
                                       std::optional<AIAssetKind> kind, bool complete)
{
    if (host.reference.kind() != AIAssetKind::linuxHost)
        fail(AIDeviceScopeError::Case::unavailableTarget);
    if (!currentEntries(nullptr).contains(host))
        fail(AIDeviceScopeError::Case::unavailableTarget);
    const AIAssetID& hostID = host.assetID();
    for (const AIDeviceCatalogEntry& entry : entries) {
        if (!entry.parentID || !(*entry.parentID == hostID) || entry.ownerServerID != host.ownerServerID ||
            entry.connectionFingerprint != host.connectionFingerprint || !isResourceKind(entry.reference.kind()))
            fail(AIDeviceScopeError::Case::unavailableTarget);
    }
    if (kind) {
        if (!isResourceKind(*kind))
            fail(AIDeviceScopeError::Case::invalidSelection);
        for (const AIDeviceCatalogEntry& entry : entries) {
            if (entry.reference.kind() != *kind)
                fail(AIDeviceScopeError::Case::invalidSelection);
        }
        if (complete) {
            auto revisions = std::find_if(resourceRevisions_.begin(), resourceRevisions_.end(),
                                          [&](const auto& item) { return item.first == hostID; });
            if (revisions == resourceRevisions_.end()) {
                resourceRevisions_.emplace_back(hostID, std::map<AIAssetKind, QString>{});
                revisions = std::prev(resourceRevisions_.end());
            }
            revisions->second[*kind] = host.connectionFingerprint;
            std::erase_if(discovered_, [&](const auto& item) {
                return item.second.parentID && *item.second.parentID == hostID &&
                       item.second.reference.kind() == *kind;
            });
        }
    }
    for (const AIDeviceCatalogEntry& entry : entries) {
        const AIAssetID& id = entry.assetID();
        const auto existing =
            std::find_if(discovered_.begin(), discovered_.end(), [&](const auto& item) { return item.first == id; });
        if (existing != discovered_.end())
            existing->second = entry;
        else
            discovered_.emplace_back(id, entry);
    }
}

QList<AIDeviceCatalogEntry> AIDeviceCatalog::resolve(const AIDeviceSelection& selection) const
{
    if (selection.assets().isEmpty())
        return {};
    // The snapshot's entries without its order, revision and cursors: each
    // identity is there once, so its entry is the one a snapshot holds.
    QHash<AIAssetID, qsizetype> positions;
    QList<AIDeviceCatalogEntry> current = currentEntries(&positions);
    // The owners by identifier text, hashed once instead of a tree search
    // per asset.
    const std::map<QString, QUuid>& ownerMap = selection.ownerServerIDs();
    QHash<QStringView, QUuid> owners;
    owners.reserve(qsizetype(ownerMap.size()));
    for (const auto& [stableID, owner] : ownerMap)
        owners.insert(QStringView(stableID), owner);
    QList<AIDeviceCatalogEntry> resolved;
    resolved.reserve(selection.assets().size());
    // An entry moves into the result the first time it is named; a repeated
    // asset copies what it moved to.
    std::vector<qsizetype> movedTo(std::size_t(current.size()), -1);
    for (const AIAssetID& asset : selection.assets()) {
        const auto it = positions.constFind(asset);
        if (it == positions.cend())
            fail(AIDeviceScopeError::Case::unavailableTarget);
        const qsizetype moved = movedTo[std::size_t(*it)];
        const AIDeviceCatalogEntry& entry = moved < 0 ? current.at(*it) : resolved.at(moved);
        const auto owner = owners.constFind(QStringView(asset.stableID()));
        if (owner == owners.cend() || *owner != entry.ownerServerID)
            fail(AIDeviceScopeError::Case::unavailableTarget);
        if (moved < 0) {
            movedTo[std::size_t(*it)] = resolved.size();
            resolved.append(std::move(current[*it]));
        } else {
            resolved.append(AIDeviceCatalogEntry(resolved.at(moved)));
        }
    }
    return resolved;
}

AIReadGrant AIDeviceCatalog::issueGrant(const QUuid& sessionID, const AIDeviceSelection& selection,
                                        const QString& modelFingerprint,
                                        const std::set<AIReadCategory>& categories) const
{
    const QList<AIDeviceCatalogEntry> entries = resolve(selection);
    if (entries.isEmpty())
        fail(AIDeviceScopeError::Case::invalidSelection);
    AIReadGrant grant;
    grant.id = makeUuid();
    grant.sessionID = sessionID;
    grant.revision = selection.catalogRevision();
    grant.entries.assign(entries.begin(), entries.end());
    grant.modelFingerprint = modelFingerprint;
    grant.categories = categories;
    return grant;
}

} // namespace tw
