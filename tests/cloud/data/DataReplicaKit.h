#pragma once

// What the business reader's and the runtime metadata's tests share: a real
// replica on its own thread in a private folder, filled behind the store's
// back through a second SQLite connection (many rows in one transaction,
// sealed server copies, rows without records), a `check` whose calls are
// counted and can act on a chosen call, and the outcome of an operation as
// a short text ("ok", "BusinessReadError.snapshotChanged", ...). Failure
// messages name cases and counts only, never a payload or a key.

#include "cloud/replica/ReplicaEditsTestKit.h"
#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultRootKey.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// One replica_objects row without a server record.
struct BareRow {
    VaultObjectKind kind = VaultObjectKind::credential;
    QString id;
    std::optional<std::uint64_t> serverRevision;
    std::int64_t localVersion = 0;
    bool deleted = true;
};

// The lower-case UUID number `n` of a fixture ("0000000n-5eed-4a11-8000-...").
QString dataUUID(int n);

class DataReplica {
public:
    DataReplica();
    ~DataReplica();
    DataReplica(const DataReplica&) = delete;
    DataReplica& operator=(const DataReplica&) = delete;

    const std::shared_ptr<CloudReplicaActor>& actor() const { return actor_; }
    const VaultScope& scope() const { return scope_; }
    std::shared_ptr<const VaultRootKeys> roots() const;

    // Runs SQL on a second connection, in one transaction.
    void sql(const std::string& statement);
    std::int64_t integer(const std::string& query);
    // Rows without records, all in one transaction.
    void insertBare(const std::vector<BareRow>& rows);
    // Live server copies of the payloads at revision `revision`, sealed
    // under the replica's root key, in one transaction.
    void putServer(const std::vector<const VaultPayload*>& payloads, std::uint64_t revision = 1);
    void putServer(const VaultPayload& payload, std::uint64_t revision = 1) { putServer({&payload}, revision); }
    // A pending local edit through the store.
    void saveLocal(const VaultPayload& payload);
    // A pending local deletion through the store.
    void deleteLocal(VaultObjectKind kind, const QString& id);
    // An edit made elsewhere: one more pending local edit (a new credential
    // row, never opened by these tests), so the replica's status moves.
    void injectEdit();
    // Unresolved conflict rows `first` to `first + count - 1` (their copies
    // need no object row here), local version 1 unless given.
    void insertConflicts(int first, int count, const std::vector<std::int64_t>& localVersions = {});

private:
    ReplicaFolder folder_;
    VaultScope scope_;
    VaultRootKey root_{3};
    std::shared_ptr<CloudReplicaActor> actor_;
    int injected_ = 0;
};

// A `check` that counts its calls and runs `onCall(n)` on its n-th call
// (from 0).
struct CheckProbe {
    int calls = 0;
    std::function<void(int)> onCall;
    std::function<void()> closure(const std::shared_ptr<CheckProbe>& self) const
    {
        return [weak = std::weak_ptr<CheckProbe>(self)] {
            if (auto probe = weak.lock()) {
                const int call = probe->calls++;
                if (probe->onCall)
                    probe->onCall(call);
            }
        };
    }
};

// "ok" when `call` returns, else the error's type and case.
std::string dataOutcomeOf(const std::function<void()>& call);
template <class T>
std::string taskOutcome(QCoro::Task<T> task)
{
    return dataOutcomeOf([&] { tw::waitFor(std::move(task)); });
}

// Payloads of the fixtures.
VaultPayload conversationPayload(const QString& id, std::size_t textBytes);
VaultPayload receipt(const QString& id, std::size_t summaryBytes);

} // namespace tw::test
