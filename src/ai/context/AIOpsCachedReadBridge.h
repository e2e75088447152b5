#pragma once

// Every addressable asset the live stores hold, as one flat ordered list:
// each saved server (a Linux host or a Proxmox server) and, under it, the
// systemd units, Docker containers, Proxmox nodes and guests the stores last
// sampled, each with its stable identifier, owning server, source, sample
// time and coarse health. Nothing contacts a device and nothing is cached:
// every call walks the read source afresh. Main thread only, like the stores.
//
// Stable identifiers: "linux:<server>" for a Linux host, "pve:<server>" for
// a Proxmox server, and "<prefix>:<server>:<resource>" for what is on them
// ("linux" + unit name, "docker" + container id, "pve" + node or guest id),
// <server> being the server's UUID in lower case without braces.

#include "ai/context/AIOpsAssetRoute.h"
#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/scope/AIAssetID.h"
#include "ai/scope/AIObservation.h"

#include <QList>

#include <optional>
#include <utility>

namespace tw {

// One listed asset with the server that owns it.
using AICatalogReference = std::pair<ManagedServer, AIAssetReference>;

class AIOpsCachedReadBridge {
public:
    enum class Resource { pve, linux, systemdUnit, dockerContainer };

    struct Item {
        AIAssetReference reference;
        // A copy of the directory's record.
        ManagedServer server;
        // Kind pve, linux or docker; the key is the stable identifier.
        AIObservationSource source;
        // When the store last sampled the asset.
        std::optional<Date> sampledAt;
        // Never degraded.
        AIObservationStatus health = AIObservationStatus::unknown;
        Resource resource = Resource::linux;

        friend bool operator==(const Item&, const Item&) = default;
    };

    // The source outlives the bridge.
    explicit AIOpsCachedReadBridge(const AIOpsCachedReadSource& source) : source_(source) {}

    const AIOpsCachedReadSource& source() const { return source_; }

    // Whether the source's directory can be trusted; every listing is empty
    // while it cannot.
    bool isDirectoryAuthoritative() const { return source_.isDirectoryAuthoritative(); }

    // Servers by the text of their UUID; a Linux server's host, then its
    // units (when it has a unit list) and its containers (when Docker has a
    // snapshot); a Proxmox server, then its nodes and guests (when there is
    // a snapshot), each in the store's order. An asset whose identifier or
    // name the reference rules refuse (empty, over 256 characters, control
    // characters) is left out. Empty while the directory is not
    // authoritative: the bridge answers only from a directory it can trust.
    QList<Item> items() const;

    // The (server, reference) pair of every item, in item order; empty while
    // the directory is not authoritative.
    QList<AICatalogReference> catalogReferences() const;

    // The page of the first item with exactly this kind and stable
    // identifier (no trimming, no case folding); none while the directory is
    // not authoritative, for an unlisted asset and for a configured
    // endpoint.
    std::optional<AIOpsAssetRoute> route(AIAssetKind kind, const QString& stableID) const;

private:
    const AIOpsCachedReadSource& source_;
};

// The stable identifier of a saved server ("linux:<uuid>" or "pve:<uuid>")
// and of a resource on it ("<prefix>:<uuid>:<resource>").
QString aiServerStableID(const ManagedServer& server);
QString aiResourceStableID(const QString& prefix, const QUuid& serverID, const QString& resource);

} // namespace tw
