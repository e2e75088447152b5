#pragma once

// A real replica store in a private folder with the pieces the conflict
// tests build their states from: records sealed under a root key of the
// test's own, server copies put in through the feed's batches, local edits
// through apply(), and a raw view of the tables to see what a call wrote.

#include "cloud/replica/ReplicaEditsTestKit.h"
#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRootKey.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace tw::test {

class ConflictReplica {
public:
    ConflictReplica();
    // Whatever the test did through the store, the pending marks hold.
    virtual ~ConflictReplica();

    ReplicaFolder folder;
    VaultScope scope = replicaScope();
    std::shared_ptr<CloudReplicaLease> lease = std::make_shared<CloudReplicaLease>(replicaScope());
    std::unique_ptr<SQLiteCloudReplicaStore> store;
    VaultRootKey root{2};
    // The replica's feed cursor as the helpers moved it.
    std::int64_t cursor = 0;

    VaultRootKeys roots() const;

    // `payload` sealed under `root` as revision `revision` of the service,
    // its change at the cursor after the replica's.
    CloudVaultRecord record(const VaultPayload& payload, std::uint64_t revision) const;
    CloudVaultReceipt deletionReceipt(VaultObjectKind kind, const QString& id, std::uint64_t revision) const;
    CloudDownloadedObject downloaded(const CloudVaultRecord& record) const;

    // The record (or deletion) applied as the next change of the feed.
    void applyServerCopy(const CloudVaultRecord& record);
    void applyServerDeletion(const CloudVaultReceipt& receipt);
    void edit(const VaultPayload& payload);
    void editDeletion(VaultObjectKind kind, const QString& id);

    // Every row of the objects, outbox and conflict tables as text.
    QStringList tables();
    std::int64_t integer(const std::string& sql);
    QStringList column(const std::string& sql);

    // The fork of the payload documents' conversation.
    std::optional<CloudConflictCopy> forkConversation(const CloudConflictRemote& remote, std::int64_t localVersion = 1);
    // One column of the conversation's row as text ("NULL" for none).
    std::string conversationColumn(const char* column);
};

class ConflictStoreTest : public ::testing::Test, public ConflictReplica {};

// A second payload equal to `payload` (payloads are move-only).
VaultPayload clone(const VaultPayload& payload);
// The conversation of the payload documents with its title replaced.
VaultPayload conversationTitled(const std::string& title);
// The credential of the payload documents with its secret replaced.
VaultPayload credentialWithSecret(const QByteArray& secret);
QString conversationObjectID();
QString credentialObjectID();

} // namespace tw::test
