/*
 * Answers asset lookups from a map that entry() rebuilds by itself, so callers hand in the current
 * signature and a loader each time and have no separate refresh to call.
 */
#include "ai/workspace/AIDeviceCatalogIndex.h"

#include "foundation/Uuid.h"

#include <QStringList>

namespace tw {

AIDeviceCatalogIndex::AIDeviceCatalogIndex(Clock now, double lifetime)
    : now_(now ? std::move(now) : Clock([] { return Date::now(); })), lifetime_(lifetime)
{
}

std::optional<AIDeviceCatalogEntry> AIDeviceCatalogIndex::entry(const AIAssetID& id, const QString& signature,
                                                                const Loader& load)
{
    const Date now = now_();
    if (signature != signature_ || now.secondsSince(builtAt_) > lifetime_) {
        QHash<AIAssetID, AIDeviceCatalogEntry> map;
        if (std::optional<QList<AIDeviceCatalogEntry>> loaded = load ? load() : std::nullopt) {
            map.reserve(loaded->size());
            for (const AIDeviceCatalogEntry& e : *loaded)
                if (!map.contains(e.assetID()))
                    map.insert(e.assetID(), e);
        }
        // Stored even when the load gave nothing, so an unreadable catalog is not walked again on
        // every lookup: the same signature waits out the lifetime, a changed one loads at once.
        entries_ = std::move(map);
        signature_ = signature;
        builtAt_ = now;
    }
    const auto found = entries_.constFind(id);
    if (found == entries_.cend())
        return std::nullopt;
    return *found;
}

QString AIDeviceCatalogIndex::directorySignature(const QList<ManagedServer>& servers)
{
    QStringList parts;
    parts.reserve(servers.size());
    for (const ManagedServer& server : servers)
        parts.append(uuidText(server.id) + u'|' + server.name);
    return parts.join(u',');
}

} // namespace tw
