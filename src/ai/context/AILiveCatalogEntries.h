#pragma once

// The application's catalog loader: every saved server and the resources the
// live stores know for it (units, containers, Proxmox nodes and guests),
// each as a catalog entry with its owner, connection fingerprint, transport
// and parent.

#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/scope/AIDeviceCatalogEntry.h"

#include <QList>

namespace tw {

// The catalog entries of the bridge's catalog references
// (AIOpsCachedReadBridge::catalogReferences), in their order. Throws
// AIDeviceScopeError::directoryUnavailable while the directory is not
// authoritative.
QList<AIDeviceCatalogEntry> makeAIOpsCachedReadBridge(const AIOpsCachedReadSource& source);

// The entry of one pair: the owner, its name and connection fingerprint, ssh
// or pveHTTPS by the server's kind, and the parent: the Linux host of a unit
// or container; the node of a Proxmox guest when the server's snapshot lists
// the guest and its node.
AIDeviceCatalogEntry makeCatalogEntry(const AICatalogReference& pair, const AIOpsCachedReadSource& source);

} // namespace tw
