/*
 * Gives the replica tests two ways into one database file: a store opened over a temporary folder,
 * and a plain SQLite handle on the file that store writes. SQL builders make text for the plain
 * handle, and query results come back as strings. Trouble on the plain handle is thrown as
 * std::runtime_error, which replicaErrorOf lets through, so a broken fixture cannot pass for an
 * expected replica error.
 */
#include "cloud/replica/ReplicaTestKit.h"

#include "cloud/replica/SQLiteReplicaConnection.h"

#include <QFile>

#include <sqlite3.h>

#include <stdexcept>

namespace tw::test {

VaultScope replicaScope(int variant)
{
    // The variant is padded to 12 decimal digits, so 2 ends the ID in 000000000002 and its last
    // group keeps its length.
    const QString vault = QStringLiteral("6f1c2f0e-2b7a-4c1e-9d3b-%1").arg(variant, 12, 10, QLatin1Char('0'));
    return VaultScope::validated(QStringLiteral("https://auth.example.test/realms/tarnwick"), QStringLiteral("user-1"),
                                 QStringLiteral("0e9a7c52-4f11-4b55-8a6e-3c2d1b0a9f87"), vault);
}

std::optional<CloudReplicaError::Case> replicaErrorOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const CloudReplicaError& error) {
        return error.value();
    }
    return std::nullopt;
}

RawDatabase::RawDatabase(const QString& path, bool create)
{
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &handle_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the destructor does not
        // run after a constructor throws, so it is closed here.
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw std::runtime_error("cannot open the test database");
    }
    sqlite3_busy_timeout(handle_, 30000);
}

RawDatabase::~RawDatabase()
{
    sqlite3_close_v2(handle_);
}

void RawDatabase::exec(const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied before sqlite3_free releases SQLite's own buffer.
        const std::string text = message ? message : "unknown";
        sqlite3_free(message);
        throw std::runtime_error("test SQL failed: " + text);
    }
}

QStringList RawDatabase::column(const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in the text is compiled; exec, by contrast, runs several separated
    // by semicolons.
    if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("test SQL failed: ") + sqlite3_errmsg(handle_));
    QStringList values;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) == SQLITE_NULL)
            values.append(QStringLiteral("NULL"));
        else
            values.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
    }
    // Finalizing before the result is checked keeps a failed step from leaving the statement, and
    // its read, open when this throws.
    sqlite3_finalize(statement);
    if (stepped != SQLITE_DONE)
        throw std::runtime_error("test SQL did not finish");
    return values;
}

std::int64_t RawDatabase::integer(const std::string& sql)
{
    const QStringList values = column(sql);
    // No rows and several rows are both refused; a single NULL arrives as the text "NULL" and
    // converts to 0.
    if (values.size() != 1)
        throw std::runtime_error("test SQL gave no single value");
    return values.front().toLongLong();
}

ReplicaFolder::ReplicaFolder()
{
    if (!dir_.isValid())
        throw std::runtime_error("no temporary folder");
    // Only the path is composed here. The temporary folder goes away with this object, so a store
    // opened in it should be destroyed first.
    base_ = dir_.path() + QStringLiteral("/replicas");
}

QString ReplicaFolder::scopeDirectory(const VaultScope& scope) const
{
    return base_ + u'/' + SQLiteReplicaFiles::directoryName(scope);
}

QString ReplicaFolder::file(const char* name, const VaultScope& scope) const
{
    return scopeDirectory(scope) + u'/' + QLatin1StringView(name);
}

std::unique_ptr<SQLiteCloudReplicaStore> ReplicaFolder::open(const VaultScope& scope,
                                                             std::shared_ptr<CloudReplicaLease> lease) const
{
    if (!lease)
        lease = std::make_shared<CloudReplicaLease>(scope);
    return std::make_unique<SQLiteCloudReplicaStore>(scope, base_, std::move(lease));
}

QString kindText(VaultObjectKind kind)
{
    const std::string_view raw = rawValue(kind);
    return QString::fromLatin1(raw.data(), qsizetype(raw.size()));
}

void expectPendingMarksHeld(const QString& databasePath)
{
    RawDatabase database(databasePath);
    // Lists the offenders by kind and id, so a failure names them. An object with no records row
    // joins to a NULL snapshot, so its mark must be 0.
    EXPECT_EQ(database.column("SELECT kind||'/'||id FROM replica_objects LEFT JOIN replica_records AS held "
                              "USING(record_row) WHERE (record_row IS NOT NULL AND held.record_row IS NULL) OR "
                              "local_pending<>(local_snapshot IS NOT NULL)"),
              QStringList{});
}

std::string insertObjectSQL(const std::string& columns, const std::string& values, const std::string& record,
                            const std::string& snapshot)
{
    // The records row goes in first because last_insert_rowid() in the second insert has to name
    // it.
    std::string sql = "INSERT INTO replica_records(server_record,local_snapshot) VALUES(";
    sql.append(record).append(",").append(snapshot).append(");INSERT INTO replica_objects(");
    sql.append(columns).append(",record_row) VALUES(").append(values).append(",last_insert_rowid());");
    return sql;
}

std::string updateRecordsSQL(const std::string& where, const std::string& assignments)
{
    // Inserting NULL lets SQLite choose the row number. If the object already has a records row,
    // this insert and the next update both touch nothing, and only the last update acts. The
    // parentheses keep an OR inside the condition from escaping the AND.
    std::string sql = "INSERT INTO replica_records(record_row) SELECT NULL WHERE EXISTS(SELECT 1 FROM "
                      "replica_objects WHERE (";
    sql.append(where).append(") AND record_row IS NULL);");
    sql.append("UPDATE replica_objects SET record_row=last_insert_rowid() WHERE (").append(where);
    sql.append(") AND record_row IS NULL;UPDATE replica_records SET ").append(assignments);
    sql.append(" WHERE record_row=(SELECT record_row FROM replica_objects WHERE ").append(where).append(");");
    return sql;
}

} // namespace tw::test
