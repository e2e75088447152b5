// The replica's local edits: sealing an edit made on this computer into the
// object's pending snapshot with its next local version, and reading an
// object's current payload (the pending edit's, else the server copy's).

#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"

#include "foundation/WipeableSecret.h"
#include <openssl/crypto.h>

#include <limits>

namespace tw {

namespace {

using Value = SQLiteReplicaConnection::Value;

[[noreturn]] void fail(CloudReplicaError::Case value)
{
    throw CloudReplicaError(value);
}

// The held root key of `epoch`; missingRoot when none is held.
const VaultRootKey& rootOfEpoch(const VaultRootKeys& roots, std::uint64_t epoch)
{
    for (const VaultRootKey& root : roots)
        if (root.keyEpoch() == epoch)
            return root;
    fail(CloudReplicaError::Case::missingRoot);
}

} // namespace

void SQLiteCloudReplicaStore::apply(const CloudLocalEdit& edit)
{
    inTransaction([&] { saveLocalEdit(edit); });
}

void SQLiteCloudReplicaStore::saveLocalEdit(const CloudLocalEdit& edit)
{
    const VaultObjectKind kind = edit.kind();
    const QString id = edit.objectID();
    if (!vaultwire::isUUIDText(id))
        fail(CloudReplicaError::Case::corrupt);
    // The minimum epoch, the row and the prepared upload in one read, judged
    // in this order.
    const LocalEditBase base = localEditBase(kind, id, edit.root().keyEpoch());

    const std::optional<ObjectState>& row = base.object;
    std::int64_t previousVersion = 0;
    if (row) {
        if (row->deleted)
            fail(CloudReplicaError::Case::deleted);
        if (row->localVersion == std::numeric_limits<std::int64_t>::max())
            fail(CloudReplicaError::Case::corrupt);
        previousVersion = row->localVersion;
    }

    // The server revision the edit builds on: the one a prepared upload
    // will create, else the server copy's.
    std::optional<std::uint64_t> causalBase = row ? row->revision : std::nullopt;
    if (base.prepared) {
        const CloudPreparedMutation pending =
            CloudPreparedMutation::make(scope(), kind, id, base.prepared->first, base.prepared->second);
        causalBase = pending.expectedRevision() + 1;
    }

    const CloudLocalSnapshot snapshot = CloudLocalSnapshot::seal(edit, scope(), previousVersion + 1, causalBase);
    connection().run("INSERT INTO replica_objects(kind,id,local_version,local_snapshot,local_pending) "
                     "VALUES(?,?,?,?,1) "
                     "ON CONFLICT(kind,id) DO UPDATE SET local_version=excluded.local_version,"
                     "local_snapshot=excluded.local_snapshot,local_pending=1",
                     {vaultwire::kindText(kind), id, std::int64_t{previousVersion + 1}, snapshot.encoded()});
}

std::optional<VaultPayload> SQLiteCloudReplicaStore::currentPayload(VaultObjectKind kind, const QString& id,
                                                                    const VaultRootKeys& roots)
{
    if (!vaultwire::isUUIDText(id))
        fail(CloudReplicaError::Case::corrupt);
    const QString objectID = id.toLower();
    return underLease([&]() -> std::optional<VaultPayload> {
        const std::optional<ObjectRow> row = objectRow(kind, objectID);
        if (!row)
            return std::nullopt;

        if (row->snapshot) {
            // The pending edit is what this computer holds; the server copy
            // is not consulted.
            const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
            if (snapshot.localVersion != row->localVersion)
                fail(CloudReplicaError::Case::corrupt);
            const VaultRootKey& root = rootOfEpoch(roots, snapshot.keyEpoch);
            return snapshot.open(scope(), kind, objectID, root);
        }

        if (row->deleted || !row->record)
            return std::nullopt;
        const CloudVaultRecord record = CloudVaultRecord::decode(readStrictJSON(*row->record));
        if (record.receipt().kind != kind || record.receipt().id != objectID
            || record.envelope().vaultID() != scope().vaultID)
            throw CloudError::invalidResponse();
        const VaultRootKey& root = rootOfEpoch(roots, record.receipt().keyEpoch);
        QByteArray plaintext = VaultCrypto::open(record.envelope(), root, scope());
        try {
            VaultPayload payload = VaultPayload::validating(plaintext, record.envelope().kind());
            wipeBytes(plaintext);
            return payload;
        } catch (...) {
            wipeBytes(plaintext);
            throw;
        }
    });
}

} // namespace tw
