// The devices of the workspace's conversations: the catalog index read
// through the stores, a device's title and status line as the composer, the
// consent sheet and the message list show them, and the conversation's
// device scope (the incoming server taken up, a selection applied, cleared
// or narrowed, a record's source opened).

#include "ai/workspace/AIAssistantWorkspaceModel.h"

#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

#include <QSet>

#include <algorithm>

namespace tw {

// ---- Catalog index, titles and status lines ----

std::optional<QList<AIDeviceCatalogEntry>> AIAssistantWorkspaceModel::loadCatalogEntries() const
{
    // A failed catalog read turns into "no entries" here, which the index takes as an empty map,
    // so titles and status lines show the device as removed instead of throwing into a redraw.
    try {
        return storeCatalogEntries();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString AIAssistantWorkspaceModel::directorySignature() const
{
    return in_.stores ? AIDeviceCatalogIndex::directorySignature(in_.stores->servers()) : QString();
}

// Titles and status lines get their entry here. The signature is worked out anew for each lookup,
// so a renamed server shows at once, while the loader runs only when the index decides to rebuild.
std::optional<AIDeviceCatalogEntry> AIAssistantWorkspaceModel::catalogEntry(const AIAssetID& id)
{
    return catalogIndex_.entry(id, directorySignature(), [this] { return loadCatalogEntries(); });
}

QString AIAssistantWorkspaceModel::resourceTitle(const AIAssetReference& reference)
{
    const std::optional<AIDeviceCatalogEntry> entry = catalogEntry(reference.assetID());
    if (!entry)
        return reference.displayName() + localized(" · 已移除");
    if (reference.kind() == AIAssetKind::pveVM || reference.kind() == AIAssetKind::pveContainer) {
        // The last non-empty part of the stable ID serves as the guest's number: an ID ending in
        // "/101" gives "owner / name · VM 101". An ID without a slash is shown whole, and "?"
        // stands in when no part is left.
        const QStringList parts = reference.stableID().split(u'/', Qt::SkipEmptyParts);
        const QString number = parts.isEmpty() ? QStringLiteral("?") : parts.last();
        return entry->ownerName + QStringLiteral(" / ") + reference.displayName() + QStringLiteral(" · ")
            + (reference.kind() == AIAssetKind::pveVM ? QStringLiteral("VM ") : QStringLiteral("CT ")) + number;
    }
    // An entry named like its owner shows the name once, not "web · web".
    if (entry->ownerName == reference.displayName())
        return reference.displayName();
    return reference.displayName() + QStringLiteral(" · ") + entry->ownerName;
}

// Joins the parts with " · " in a fixed order: connection, issue, guest state, access. A reachable
// Linux host with no issue and available access reads just "SSH 可达".
QString AIAssistantWorkspaceModel::resourceStatus(const AIAssetID& id)
{
    const std::optional<AIDeviceCatalogEntry> entry = catalogEntry(id);
    if (!entry || !in_.stores)
        return localized("设备已移除，工具不可用");
    const QList<ManagedServer>& servers = in_.stores->servers();
    // The catalog entry carries only the owner's ID; the connection kind comes from the live
    // server record, so the owner must still be in the directory.
    const auto owner = std::find_if(servers.begin(), servers.end(),
                                    [&](const ManagedServer& s) { return s.id == entry->ownerServerID; });
    if (owner == servers.end())
        return localized("设备已移除，工具不可用");
    const ServerRuntimeStatus status = in_.stores->runtimeStatus(owner->id);
    QString line = owner->kind == ServerKind::linux ? QStringLiteral("SSH ") : QStringLiteral("PVE API ");
    switch (status.transport) {
    case ServerTransportPhase::reachable:
        line += localized("可达");
        break;
    case ServerTransportPhase::unreachable:
        line += localized("不可达");
        break;
    default:
        line += localized("未验证");
        break;
    }
    if (status.issue)
        line += QStringLiteral(" · ") + status.issue->message;
    if (id.kind() == AIAssetKind::pveVM || id.kind() == AIAssetKind::pveContainer) {
        if (std::shared_ptr<const PVEClusterSnapshot> snapshot = in_.stores->pveSnapshot(owner->id)) {
            // A guest's stable ID is "pve:", the owner's UUID in lower case without braces, ":"
            // and the snapshot's guest ID. The comparison below is exact, so the case and the
            // separators must match that form.
            const QString prefix = QStringLiteral("pve:") + owner->id.toString(QUuid::WithoutBraces).toLower() + u':';
            for (const PVEInstanceSummary& guest : snapshot->instances) {
                if (prefix + guest.id == id.stableID()) {
                    // Any status but "running" reads as stopped. A guest that the snapshot does
                    // not hold adds nothing to the line.
                    line += QStringLiteral(" · ")
                        + (guest.status == QStringLiteral("running") ? localized("实例运行中") : localized("实例已停止"));
                    break;
                }
            }
        }
        // Added for every guest, with or without a snapshot.
        line += localized(" · 本助手未接入实例 SSH（仅 PVE 工具）");
    }
    // Access is judged apart from the transport, so a reachable server can still carry this note.
    if (status.access != ServerAccessPhase::available)
        line += localized(" · 访问权限未就绪");
    return line;
}

// The title is built from the catalog's own reference, so it shows the catalog's name for the
// device. An ID that cannot be formed or is not in the catalog falls back to the bare stable ID.
QString AIAssistantWorkspaceModel::messageTargetTitle(AIAssetKind kind, const QString& stableID)
{
    const std::optional<AIAssetID> id = AIAssetID::make(kind, stableID);
    const std::optional<AIDeviceCatalogEntry> entry = id ? catalogEntry(*id) : std::nullopt;
    if (!entry)
        return stableID;
    return resourceTitle(entry->reference) + QStringLiteral(" · ") + stableID;
}

// Narrowing builds a new selection from the assets that stay: of three devices two remain as a
// multiple selection, of two one remains as a single one.
void AIAssistantWorkspaceModel::removeResource(const AIAssetID& id)
{
    const std::vector<AIAssetReference> resources = currentResources();
    // Clearing needs no catalog read, so the last device can be dropped even while the catalog is
    // unavailable.
    if (resources.size() == 1) {
        clearDeviceSelection();
        return;
    }
    // Unlike loadCatalogEntries() this loader lets exceptions through, so a failed read reaches
    // the user as an error. It also goes past the index and reads the stores themselves.
    const auto loader = [this] { return storeCatalogEntries(); };
    AIDeviceCatalogSnapshot snapshot;
    try {
        snapshot = AIDeviceCatalog(loader).snapshot();
    } catch (const std::exception&) {
        setUIError(localized("设备目录不可用"));
        return;
    }
    // A set, so a repeated asset counts once and the kind chosen below agrees with the number of
    // IDs.
    QSet<AIAssetID> kept;
    for (const AIAssetReference& reference : resources)
        if (!(reference.assetID() == id))
            kept.insert(reference.assetID());
    const AIDeviceSelection::Kind kind = kept.isEmpty()       ? AIDeviceSelection::Kind::none
                                         : kept.size() == 1 ? AIDeviceSelection::Kind::single
                                                            : AIDeviceSelection::Kind::multiple;
    // If making or resolving the selection throws, updateSelection() is not reached and the
    // conversation keeps its devices.
    try {
        const AIDeviceSelection selection =
            AIDeviceSelection::make(kind, kept, snapshot.revision(), snapshot.entries());
        const QList<AIDeviceCatalogEntry> resolved = AIDeviceCatalog(loader).resolve(selection);
        in_.operations->updateSelection(selection, {resolved.begin(), resolved.end()});
    } catch (const std::exception& error) {
        setUIError(userMessageOf(error));
    }
}

// ---- Device scope ----

void AIAssistantWorkspaceModel::takeUpIncomingServer()
{
    if (!incomingServerID_ || !in_.operations)
        return;
    const QUuid serverID = *incomingServerID_;
    AIDeviceCatalogSnapshot snapshot;
    try {
        snapshot = AIDeviceCatalog([this] { return storeCatalogEntries(); }).snapshot();
    } catch (const std::exception&) {
        return;
    }
    const std::optional<QString> target = incomingTask_ ? incomingTask_->targetStableID : std::nullopt;
    const auto& entries = snapshot.entries();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const AIDeviceCatalogEntry& entry) {
        if (entry.ownerServerID != serverID)
            return false;
        // A named target must match exactly on this server; there is no falling back to the host
        // or cluster entry.
        if (target)
            return entry.reference.stableID() == *target;
        return entry.reference.kind() == AIAssetKind::linuxHost || entry.reference.kind() == AIAssetKind::pveCluster;
    });
    if (found == entries.end())
        return;
    const AIDeviceCatalogEntry entry = *found;
    AIDeviceSelection selection;
    try {
        selection = AIDeviceSelection::make(AIDeviceSelection::Kind::single, {entry.assetID()}, snapshot.revision(),
                                            snapshot.entries());
    } catch (const std::exception&) {
        return;
    }
    if (!in_.operations->newSession()) {
        setUIError(in_.operations->creationError());
        return;
    }
    // Leaves any older chat or investigation on view, but only once the session exists; a failed
    // creation keeps the current view.
    viewingLegacy_ = false;
    viewingOldText_.reset();
    // Follows newSession(), so that the devices are set with the new session in place, and
    // precedes the task prepared for them.
    in_.operations->updateSelection(selection, {entry});
    if (incomingTask_)
        in_.operations->prepareTask(incomingTask_->kind, incomingTask_->goal,
                                    AIOpsTaskAcceptancePolicy::applicationRecovery);
    Q_EMIT messagesChanged();
    notify();
}

// The selection is resolved against a freshly read catalog, not the index. A failure there is
// shown and leaves the current scope unchanged.
void AIAssistantWorkspaceModel::applyDeviceSelection(const AIDeviceSelection& selection)
{
    try {
        const QList<AIDeviceCatalogEntry> resolved =
            AIDeviceCatalog([this] { return storeCatalogEntries(); }).resolve(selection);
        in_.operations->updateSelection(selection, {resolved.begin(), resolved.end()});
    } catch (const std::exception& error) {
        setUIError(userMessageOf(error));
    }
}

void AIAssistantWorkspaceModel::clearDeviceSelection()
{
    if (!in_.operations)
        return;
    // A default snapshot supplies the revision and the empty entry list, so the stores are not
    // read.
    const AIDeviceCatalogSnapshot empty;
    try {
        const AIDeviceSelection selection =
            AIDeviceSelection::make(AIDeviceSelection::Kind::none, {}, empty.revision(), empty.entries());
        in_.operations->updateSelection(selection, {});
    } catch (const std::exception&) {
    }
}

// True means that a route was found, even when no handler is set to open it.
bool AIAssistantWorkspaceModel::openSource(AIAssetKind kind, const QString& stableID)
{
    std::optional<AIOpsAssetRoute> route;
    if (in_.stores)
        route = AIOpsCachedReadBridge(*in_.stores).route(kind, stableID);
    if (!route) {
        setUIError(localized("来源已移除或当前目录不可用。"));
        return false;
    }
    if (in_.onOpenSource)
        in_.onOpenSource(*route);
    return true;
}

} // namespace tw
