#pragma once

// Shared pieces of the replica tests: scopes, a private base folder, a
// store opened over it, and a second SQLite connection of the test's own
// that reads or changes the database behind the store's back.

#include "cloud/CloudReplicaError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/VaultScope.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tw::test {

// A valid scope; `variant` changes the vault ID only.
VaultScope replicaScope(int variant = 0);

// The error case `body` throws, or nullopt when it returns; any other
// exception fails the test.
std::optional<CloudReplicaError::Case> replicaErrorOf(const std::function<void()>& body);

#define EXPECT_REPLICA_ERROR(statement, expected)                                                              \
    EXPECT_EQ(::tw::test::replicaErrorOf([&] { statement; }), std::optional(::tw::CloudReplicaError::Case::expected))

// A database file opened with SQLite alone (no store), for fixtures and
// for reading what the store wrote.
class RawDatabase {
public:
    explicit RawDatabase(const QString& path, bool create = false);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    void exec(const std::string& sql);
    // The first column of every row as text (NULL as "NULL").
    QStringList column(const std::string& sql);
    std::int64_t integer(const std::string& sql);

private:
    sqlite3* handle_ = nullptr;
};

// A private base folder and the scope directory a store makes in it.
class ReplicaFolder {
public:
    ReplicaFolder();
    const QString& base() const { return base_; }
    QString scopeDirectory(const VaultScope& scope = replicaScope()) const;
    QString file(const char* name, const VaultScope& scope = replicaScope()) const;
    std::unique_ptr<SQLiteCloudReplicaStore> open(const VaultScope& scope = replicaScope(),
                                                  std::shared_ptr<CloudReplicaLease> lease = nullptr) const;

private:
    QTemporaryDir dir_;
    QString base_;
};

QString kindText(VaultObjectKind kind);

// Hand-written SQL for an object's row as the store keeps it: its small
// columns in replica_objects, its record and snapshot in a replica_records
// row that the former names.
//
// Whether every object's pending mark says if its records row holds a
// snapshot, and every records row an object names is there: what the
// store's writers keep and its opening checks. Fails the test otherwise.
void expectPendingMarksHeld(const QString& databasePath);

// One new object: `columns` and `values` (SQL text) for replica_objects,
// `record` and `snapshot` SQL values ("NULL", "X'..'", "?" ...) for its
// records row.
std::string insertObjectSQL(const std::string& columns, const std::string& values, const std::string& record,
                            const std::string& snapshot);
// The records of the one object that `where` (a condition on
// replica_objects) picks, set by `assignments`; a records row is made for
// an object without one.
std::string updateRecordsSQL(const std::string& where, const std::string& assignments);

} // namespace tw::test
