#pragma once

// The workspace's short-lived lookup of device catalog entries by asset.
// The composer asks for the title and status line of every resource on every
// redraw, and building the catalog walks all the live stores; the index
// keeps the entries of one load for `lifetime` seconds while the server
// directory's signature (ids and names in order) stays the same, and builds
// anew at once when the signature changes. Main thread only.

#include "ai/scope/AIDeviceCatalogEntry.h"
#include "foundation/Date.h"
#include "inventory/ManagedServer.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tw {

class AIDeviceCatalogIndex {
public:
    // The entries of the catalog, or none when it cannot be read.
    using Loader = std::function<std::optional<QList<AIDeviceCatalogEntry>>()>;
    using Clock = std::function<Date()>;

    static constexpr double defaultLifetime = 5;

    // `now` reads the wall clock unless given.
    explicit AIDeviceCatalogIndex(Clock now = {}, double lifetime = defaultLifetime);

    // The entry of `id`. Rebuilds first when `signature` differs from the
    // one the map was built for or more than `lifetime` seconds passed since
    // it was built (exactly `lifetime` still uses it): the loader's entries
    // keyed by asset in load order, the first of two with the same asset
    // kept; a loader that gives none leaves the map empty until the next
    // rebuild.
    std::optional<AIDeviceCatalogEntry> entry(const AIAssetID& id, const QString& signature, const Loader& load);

    const QString& signature() const { return signature_; }
    Date builtAt() const { return builtAt_; }
    const QHash<AIAssetID, AIDeviceCatalogEntry>& entries() const { return entries_; }
    double lifetime() const { return lifetime_; }

    // Each server's upper-case UUID, "|" and its name, joined with ",", in
    // directory order: it changes when a server comes, goes, is renamed or
    // moves, and not when its other fields change.
    static QString directorySignature(const QList<ManagedServer>& servers);

private:
    Clock now_;
    QString signature_;
    // The distant past: the first lookup always builds.
    Date builtAt_ = Date::fromReferenceSeconds(-63113904000.0);
    QHash<AIAssetID, AIDeviceCatalogEntry> entries_;
    double lifetime_;
};

} // namespace tw
