#pragma once

// The replica's directory, lock file and its one SQLite connection.
//
// SQLiteReplicaFiles walks the base path from "/" with openat/mkdirat
// without following links, checks owner and mode of every component, holds
// an exclusive flock on "replica.lock" and checks the replica files (owner,
// regular, one link, 0600) at opening and around every write transaction.
// SQLiteReplicaConnection opens "replica.sqlite" in serialized mode with the
// pragmas of the replica (WAL, synchronous=FULL, secure_delete=ON, ...) and
// runs statements with bound values. Texts are bound with their byte length
// and a NUL inside an identifier is refused before binding. Every failure
// is a CloudReplicaError. One thread at a time (the replica's worker).
//
// Statements are prepared once per connection and kept by their SQL text
// (at most statementCacheLimit of them; when full, the one unused the
// longest gives way); each use ends with the statement reset and its
// bindings cleared, whatever happened, and close() finalizes them before
// the database closes.

#include "cloud/CloudReplicaError.h"
#include "cloud/VaultScope.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_blob;

namespace tw {

class SQLiteReplicaFiles {
public:
    SQLiteReplicaFiles(const QString& baseDirectory, const VaultScope& scope);
    ~SQLiteReplicaFiles();
    SQLiteReplicaFiles(const SQLiteReplicaFiles&) = delete;
    SQLiteReplicaFiles& operator=(const SQLiteReplicaFiles&) = delete;

    static QString normalizedBasePath(const QString& path);
    // The 64 lower-case hex characters naming the scope's directory.
    static QString directoryName(const VaultScope& scope);

    const QString& directoryPath() const { return directoryPath_; }
    int openFile(const char* name) const;
    void verifyFiles() const;
    void close();

private:
    QString directoryPath_;
    // The user the files must belong to: this process's effective user when
    // the replica was opened.
    uid_t user_;
    int directoryFD_ = -1;
    int lockFD_ = -1;
};

class SQLiteReplicaConnection {
public:
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };
    using Value = std::variant<QString, std::int64_t, QByteArray, Null>;
    using Row = std::vector<Value>;

    explicit SQLiteReplicaConnection(std::unique_ptr<SQLiteReplicaFiles> files);
    ~SQLiteReplicaConnection();
    SQLiteReplicaConnection(const SQLiteReplicaConnection&) = delete;
    SQLiteReplicaConnection& operator=(const SQLiteReplicaConnection&) = delete;

    std::vector<Row> query(const char* sql, const std::vector<Value>& values = {});
    void run(const char* sql, const std::vector<Value>& values = {});
    // run() for one INSERT, UPDATE or DELETE: the number of rows it
    // changed.
    std::int64_t runChanging(const char* sql, const std::vector<Value>& values = {});
    // Differs between two calls whenever the content may have changed in
    // between: rows this connection inserted, updated or deleted (rolled
    // back or not), or a commit by any other connection to the database.
    std::pair<std::int64_t, std::int64_t> changeToken();

    // Reads BLOB cells of one column straight from their pages into the
    // bytes returned (one copy, where a query makes two). Moves from row to
    // row on one handle, which holds a read of the database open until the
    // reader goes: keep it for one run of reads of a store step.
    class BlobReader {
    public:
        BlobReader(SQLiteReplicaConnection& connection, const char* table, const char* column);
        ~BlobReader();
        BlobReader(const BlobReader&) = delete;
        BlobReader& operator=(const BlobReader&) = delete;
        // The cell of row `rowid`; none when it is not a BLOB or TEXT or the
        // row is gone (the caller then reads it the usual way).
        std::optional<QByteArray> read(std::int64_t rowid);
        // Bytes a caller is done with: the next read goes into them when
        // they are large enough, instead of new ones.
        void recycle(QByteArray bytes);

    private:
        SQLiteReplicaConnection& connection_;
        const char* table_;
        const char* column_;
        sqlite3_blob* blob_ = nullptr;
        QByteArray spare_;
    };

    // Overwrites BLOB cells of one column in place, byte for byte, moving
    // from row to row on one handle: no statement runs, so neither the
    // row's other columns nor its indexes are rewritten and no trigger
    // fires. Only for a column no index, key or trigger condition reads,
    // and only inside a write transaction; keep it for one run of writes of
    // a store step.
    class BlobWriter {
    public:
        BlobWriter(SQLiteReplicaConnection& connection, const char* table, const char* column);
        ~BlobWriter();
        BlobWriter(const BlobWriter&) = delete;
        BlobWriter& operator=(const BlobWriter&) = delete;
        // Writes `bytes` over the cell of row `rowid`, which the caller read
        // as a BLOB in this transaction, when it is exactly that long; false,
        // with nothing written, when it is not (or the row is gone): the
        // caller then writes the row the usual way. A failed write is
        // CloudReplicaError::unavailable.
        bool overwrite(std::int64_t rowid, const QByteArray& bytes);

    private:
        SQLiteReplicaConnection& connection_;
        const char* table_;
        const char* column_;
        sqlite3_blob* blob_ = nullptr;
    };

    SQLiteReplicaFiles& files() { return *files_; }
    bool isOpen() const { return handle_ != nullptr; }
    // Whether a transaction begun with "BEGIN" is open on the connection
    // (a statement outside one commits on its own).
    bool inTransaction() const;
    void close();

    static constexpr std::size_t statementCacheLimit = 64;
    // How many statements this connection has prepared since it opened.
    std::uint64_t statementsPrepared() const;

private:
    class StatementCache;

    sqlite3* handle_ = nullptr;
    std::unique_ptr<SQLiteReplicaFiles> files_;
    std::unique_ptr<StatementCache> statements_;
};

} // namespace tw
