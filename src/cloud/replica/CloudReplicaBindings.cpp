// The replica's side of credential binding: the snapshot of every live
// model profile, connection and credential, and the credentials that open
// conflicts keep from being bound.

#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include <variant>

namespace tw {

namespace {

constexpr int snapshotPageSize = 100;

bool offeredForBinding(VaultObjectKind kind)
{
    return kind == VaultObjectKind::modelProfile || kind == VaultObjectKind::connection
        || kind == VaultObjectKind::credential;
}

} // namespace

std::set<QString> SQLiteCloudReplicaStore::blockedCredentialIDs()
{
    const auto rows =
        connection().query("SELECT original_id,copy_id FROM replica_conflicts WHERE kind='credential' AND resolved=0 "
                           "AND intent<>'replacedValue'");
    std::set<QString> blocked;
    for (const SQLiteReplicaConnection::Row& row : rows) {
        if (row.size() != 2)
            throw CloudReplicaError::corrupt();
        const auto* original = std::get_if<QString>(&row[0]);
        const auto* copy = std::get_if<QString>(&row[1]);
        if (!original || !copy)
            throw CloudReplicaError::corrupt();
        blocked.insert(*original);
        blocked.insert(*copy);
    }
    return blocked;
}

CloudBindingSnapshot SQLiteCloudReplicaStore::bindingSnapshot(const VaultRootKeys& roots)
{
    std::set<QString> blocked = underLease([&] { return blockedCredentialIDs(); });
    // A version a pass replaced is kept for the user, never bound.
    const std::set<std::pair<QString, QString>> replaced = underLease([&] { return replacedCopyKeys(); });

    // entries() and currentPayloads() take the lease's lock for each read,
    // so a release between two reads ends the walk at the next.
    std::vector<CloudBindingInput> inputs;
    std::optional<QString> after;
    for (;;) {
        const std::vector<CloudReplicaEntry> page = entries(after, snapshotPageSize);
        // The page's payloads opened on several threads at once, taken in
        // order (the first that fails raises its error, as one read after
        // the other would).
        std::vector<const CloudReplicaEntry*> offered;
        std::vector<std::pair<VaultObjectKind, QString>> objects;
        for (const CloudReplicaEntry& entry : page) {
            if (entry.isDeleted || !offeredForBinding(entry.kind)
                || replaced.contains({QString::fromStdString(std::string(rawValue(entry.kind))), entry.id}))
                continue;
            offered.push_back(&entry);
            objects.emplace_back(entry.kind, entry.id);
        }
        std::vector<OpenedPayload> payloads = currentPayloads(objects, roots);
        for (std::size_t index = 0; index < offered.size(); ++index) {
            const CloudReplicaEntry& entry = *offered[index];
            std::optional<VaultPayload> payload = payloads[index].take();
            // A pending deletion.
            if (!payload)
                continue;
            std::optional<CloudBindingVersion> version;
            if (entry.hasLocalEdit) {
                version = CloudBindingVersion::local(entry.localVersion);
            } else {
                if (!entry.serverRevision || *entry.serverRevision == 0)
                    throw CloudReplicaError::corrupt();
                version = CloudBindingVersion::server(*entry.serverRevision);
            }
            inputs.push_back(CloudBindingInput{scope_, std::move(*payload), *version});
        }
        if (!page.empty())
            after = cloudObjectKey(page.back().kind, page.back().id);
        if (static_cast<int>(page.size()) < snapshotPageSize)
            break;
    }

    return underLease([&] { return CloudBindingSnapshot{scope_, std::move(inputs), std::move(blocked)}; });
}

} // namespace tw
