#pragma once

#include "ai/scope/AIDeviceCatalogSnapshot.h"
#include "ai/scope/AIReadGrant.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tw {

class AIDeviceSelection;

// The assistant's list of everything it may be pointed at. Configured
// entries come from the loader on every use (the application's loader lists
// the saved servers and what the live stores know of them); discovered
// entries are the units and containers the read tools found on Linux hosts,
// kept for the catalog's lifetime. A complete listing of one kind on one host
// replaces the loader's entries of that kind under that host for as long as
// the host's connection fingerprint is the one the listing saw.
//
// Main thread only; no lock. Nothing is stored: a restart forgets what was
// discovered.
class AIDeviceCatalog {
public:
    // Lists the configured entries; may throw (the application's loader
    // throws AIDeviceScopeError::directoryUnavailable).
    using Loader = std::function<QList<AIDeviceCatalogEntry>()>;

    explicit AIDeviceCatalog(Loader loadEntries);

    // The lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
    static QString connectionFingerprint(const QString& text);

    // The loader's entries and the discovered ones still attached to their
    // host, de-duplicated by asset identity (a later entry wins, discovered
    // after loaded), sorted. Passes the loader's failure on; changes nothing.
    AIDeviceCatalogSnapshot snapshot() const;

    // Records what a listing of `host` found. Throws AIDeviceScopeError
    // before changing anything: unavailableTarget when the host is no Linux
    // host, is not in the current snapshot with all six fields equal, or an
    // entry is not a unit or container of that host (parent, owner,
    // fingerprint); invalidSelection when `kind` is given but is neither
    // unit nor container, or an entry is of another kind. With a kind and
    // `complete`, the host's earlier discoveries of that kind are dropped and
    // the host's fingerprint is recorded for the kind.
    void recordDiscovered(const QList<AIDeviceCatalogEntry>& entries, const AIDeviceCatalogEntry& host,
                          std::optional<AIAssetKind> kind, bool complete);

    // The current entries of a selection's assets, in the selection's order
    // (no loader call for a selection without assets). Throws
    // AIDeviceScopeError::unavailableTarget when an asset is missing or its
    // recorded owner server is missing or differs; passes the loader's
    // failure on.
    QList<AIDeviceCatalogEntry> resolve(const AIDeviceSelection& selection) const;

    // A new grant for the session over the selection's resolved entries.
    // Throws what resolve() throws, and AIDeviceScopeError::invalidSelection
    // when the selection resolves to nothing.
    AIReadGrant issueGrant(const QUuid& sessionID, const AIDeviceSelection& selection,
                           const QString& modelFingerprint, const std::set<AIReadCategory>& categories) const;

private:
    // What snapshot() sorts: the loader's entries and the attached
    // discovered ones, one per identity, unsorted; with `positions`, each
    // identity's index in the list.
    QList<AIDeviceCatalogEntry> currentEntries(QHash<AIAssetID, qsizetype>* positions) const;

    Loader loadEntries_;
    // By the discovered entry's own identity, in insertion order.
    std::vector<std::pair<AIAssetID, AIDeviceCatalogEntry>> discovered_;
    // Host identity -> resource kind -> the host's fingerprint at the last
    // complete listing of that kind.
    std::vector<std::pair<AIAssetID, std::map<AIAssetKind, QString>>> resourceRevisions_;
};

} // namespace tw
