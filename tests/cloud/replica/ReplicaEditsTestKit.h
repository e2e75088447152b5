#pragma once

// What the local-edit, snapshot and outbox tests share: fixed object ids,
// payloads and edits, the outcome of a call as a short text
// ("ok", "CloudReplicaError.corrupt", "VaultError.invalidEnvelope", ...),
// and a store over a private folder with a second SQLite connection that
// sets up or reads rows behind the store's back. Failure messages name
// cases and summaries only, never a payload's secret or a key.

#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRootKey.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::test {

// The lower-case UUID "0000000n-abcd-4ef0-8000-00000000000k" (n, k in hex).
QString editsUUID(int n, int k = 0);

// A task receipt payload whose own id is `id` and whose summary tells
// versions apart.
VaultPayload receiptPayload(const QString& id, const std::string& summary);
CloudLocalEdit putEdit(const QString& id, const std::string& summary, const VaultRootKey& root);
CloudLocalEdit deleteEdit(const QString& id, const VaultRootKey& root,
                          VaultObjectKind kind = VaultObjectKind::taskReceipt);
// A credential payload with a secret of `secretBytes` bytes.
VaultPayload credentialPayload(const QString& id, VaultCredentialType type, std::size_t secretBytes);

// The summary of a task receipt payload; "<none>" without a payload,
// "<other kind>" for another kind.
std::string summaryOf(const std::optional<VaultPayload>& payload);

// "ok" when `call` returns, else the error's type and case.
std::string outcomeOf(const std::function<void()>& call);

QString hexOf(const QByteArray& bytes);

// A receipt for kind/id at `revision` (cursor and epoch given; a deletion
// when `deleted`), with valid timestamps.
CloudVaultReceipt receiptFor(VaultObjectKind kind, const QString& id, std::uint64_t revision, std::uint64_t keyEpoch,
                             std::int64_t cursor, bool deleted = false);

// A live server record of a task receipt payload at `revision`, sealed
// under `root` for `scope`.
CloudVaultRecord serverRecordFor(const VaultScope& scope, const QString& id, const std::string& summary,
                                 std::uint64_t revision, std::int64_t cursor, const VaultRootKey& root);

// The store of replicaScope() in a private folder, its root keys and a
// raw connection to the same database.
class EditsFixture : public ::testing::Test {
protected:
    EditsFixture();
    // Whatever the test did through the store, the pending marks hold.
    void TearDown() override;

    SQLiteCloudReplicaStore& store() { return *store_; }
    const std::shared_ptr<CloudReplicaLease>& lease() { return lease_; }

    // Runs SQL on a second connection.
    void sql(const std::string& statement);
    QStringList column(const std::string& query);
    std::int64_t integer(const std::string& query);
    // Everything of the database the operations here change, as one text,
    // to show that a refused call changed nothing.
    QString snapshotOfTables();

    // Stores a live server copy of the task receipt `id` at `revision`.
    void putServerCopy(const QString& id, const CloudVaultRecord& record);
    // The task receipt `id`, made here and prepared up to its first upload
    // (server revision 0, a PUT expecting 0).
    CloudPreparedMutation preparedNewObject(const QString& id, const std::string& summary);

    ReplicaFolder folder_;
    std::shared_ptr<CloudReplicaLease> lease_;
    std::unique_ptr<SQLiteCloudReplicaStore> store_;
    VaultRootKey root_{3};
};

} // namespace tw::test
