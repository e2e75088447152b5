#include "cloud/replica/SQLiteReplicaConnection.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultFraming.h"

#include <QFile>
#include <QStringDecoder>

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

using Case = CloudReplicaError::Case;

// The replica's files in the order every check walks them.
constexpr const char* replicaFileNames[] = {"replica.sqlite", "replica.sqlite-wal", "replica.sqlite-shm",
                                            "replica.sqlite-journal", "replica.lock"};

// Largest text and blob a query copies out of a row.
constexpr int maximumTextBytes = 4096;
constexpr int maximumBlobBytes = 25169920;

void closeDescriptor(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Owner and mode rule of one directory of the walk.
bool acceptableDirectory(const struct stat& status, bool isScopeDirectory)
{
    const uid_t user = ::geteuid();
    if (status.st_uid != 0 && status.st_uid != user)
        return false;
    if ((status.st_mode & 022) != 0 && !(status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0))
        return false;
    if (isScopeDirectory && (status.st_uid != user || (status.st_mode & 07777) != 0700))
        return false;
    return true;
}

// A regular file of this user with one link and mode 0600.
bool acceptableFile(const struct stat& status, uid_t user)
{
    return S_ISREG(status.st_mode) && status.st_uid == user && status.st_nlink == 1
        && (status.st_mode & 07777) == 0600;
}

// The status of the replica file `name` in `directory`, read without
// following a symbolic link: only its type, permission bits, link count
// and owner are filled in. ENOENT and any other failure come back in
// errno with false.
//
// statx is asked for just those fields, never the file's times (fstatat
// always reads them). Writes within one clock tick normally leave a file's
// times as they are; once the times were read, the next write must stamp
// a newer, finer time, which changes the inode. The log is written by
// every commit and checked before every commit, so reading its times would
// add an inode update, and the journal's work in the commit's sync, to
// each commit. fstatat serves where statx is missing or refused, or leaves
// a field out.
bool replicaFileStatus(int directory, const char* name, struct stat& status)
{
    constexpr unsigned int wanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID;
    struct statx extended {};
    if (::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, wanted, &extended) == 0) {
        if ((extended.stx_mask & wanted) == wanted) {
            status = {};
            status.st_mode = extended.stx_mode;
            status.st_nlink = extended.stx_nlink;
            status.st_uid = extended.stx_uid;
            return true;
        }
    } else if (errno != ENOSYS && errno != EPERM) {
        // (A sandbox that filters statx out answers ENOSYS or EPERM; a
        // lookup itself never fails with EPERM.)
        return false;
    }
    return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The statement of one query or run: a cached one is reset and its
// bindings cleared when the call ends (so it holds no read transaction and
// no bound value past the call), one outside the cache is finalized.
class BorrowedStatement {
public:
    BorrowedStatement(sqlite3_stmt* statement, bool cached) : statement_(statement), cached_(cached) {}
    ~BorrowedStatement()
    {
        if (cached_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        } else {
            sqlite3_finalize(statement_);
        }
    }
    BorrowedStatement(const BorrowedStatement&) = delete;
    BorrowedStatement& operator=(const BorrowedStatement&) = delete;
    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3_stmt* statement_;
    bool cached_;
};

void bindValues(sqlite3_stmt* raw, const std::vector<SQLiteReplicaConnection::Value>& values)
{
    if (sqlite3_bind_parameter_count(raw) != int(values.size()))
        throw CloudReplicaError::corrupt();
    int position = 1;
    for (const SQLiteReplicaConnection::Value& value : values) {
        int bound = SQLITE_OK;
        if (const QString* text = std::get_if<QString>(&value)) {
            // Every text of the replica is an identifier: one holding a NUL
            // is refused rather than cut short at it.
            const QByteArray bytes = text->toUtf8();
            if (bytes.contains('\0'))
                throw CloudReplicaError::corrupt();
            bound = sqlite3_bind_text(raw, position, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&value)) {
            bound = sqlite3_bind_int64(raw, position, sqlite3_int64(*integer));
        } else if (const QByteArray* blob = std::get_if<QByteArray>(&value)) {
            // The caller's values outlive the statement's use (the bindings
            // are cleared before query or run returns), so a blob is not
            // copied on binding.
            if (blob->isEmpty())
                bound = sqlite3_bind_zeroblob(raw, position, 0);
            else
                bound = sqlite3_bind_blob64(raw, position, blob->constData(), sqlite3_uint64(blob->size()),
                                            SQLITE_STATIC);
        } else {
            bound = sqlite3_bind_null(raw, position);
        }
        if (bound != SQLITE_OK)
            throw CloudReplicaError(Case::unavailable);
        ++position;
    }
}

SQLiteReplicaConnection::Value columnValue(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return std::int64_t(sqlite3_column_int64(statement, column));
    case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(statement, column);
        const int length = sqlite3_column_bytes(statement, column);
        if (!text || length < 0 || length > maximumTextBytes)
            throw CloudReplicaError::corrupt();
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        QString decoded = decoder.decode(QByteArrayView(reinterpret_cast<const char*>(text), length));
        if (decoder.hasError())
            throw CloudReplicaError::corrupt();
        return decoded;
    }
    case SQLITE_BLOB: {
        const int length = sqlite3_column_bytes(statement, column);
        if (length < 0 || length > maximumBlobBytes)
            throw CloudReplicaError::corrupt();
        if (length == 0)
            return QByteArray("", 0);
        const void* bytes = sqlite3_column_blob(statement, column);
        if (!bytes)
            throw CloudReplicaError::corrupt();
        return QByteArray(static_cast<const char*>(bytes), length);
    }
    case SQLITE_NULL:
        return SQLiteReplicaConnection::Null{};
    default:
        throw CloudReplicaError::corrupt();
    }
}

} // namespace

// ---- prepared statements ---------------------------------------------------

class SQLiteReplicaConnection::StatementCache {
public:
    StatementCache() = default;
    ~StatementCache() { finalizeAll(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The statement of `sql`: the kept one when it is idle, else a new one,
    // kept in place of the statement unused the longest once the cache is
    // full. One-off statements (a migration's, a pragma) thus give way to
    // the ones run again and again, whatever came first.
    BorrowedStatement borrow(sqlite3* handle, const char* sql)
    {
        if (!handle)
            throw CloudReplicaError::stopped();
        const std::string_view text(sql);
        const auto found = statements_.find(text);
        if (found != statements_.end() && !sqlite3_stmt_busy(found->second.statement)) {
            found->second.lastUse = ++uses_;
            return BorrowedStatement(found->second.statement, true);
        }
        sqlite3_stmt* raw = nullptr;
        const int prepared = sqlite3_prepare_v2(handle, sql, -1, &raw, nullptr);
        if (prepared != SQLITE_OK || !raw) {
            sqlite3_finalize(raw);
            throw CloudReplicaError::corrupt();
        }
        ++prepared_;
        // A kept statement of the same text that is still running stays
        // with its caller; this one goes when its use ends.
        if (found != statements_.end())
            return BorrowedStatement(raw, false);
        if (statements_.size() >= SQLiteReplicaConnection::statementCacheLimit && !evictLeastRecentlyUsed())
            return BorrowedStatement(raw, false);
        try {
            statements_.emplace(std::string(text), Kept{raw, ++uses_});
        } catch (...) {
            sqlite3_finalize(raw);
            throw;
        }
        return BorrowedStatement(raw, true);
    }

    std::uint64_t prepared() const { return prepared_; }

    void finalizeAll()
    {
        for (auto& [sql, kept] : statements_)
            sqlite3_finalize(kept.statement);
        statements_.clear();
    }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    struct Kept {
        sqlite3_stmt* statement;
        // The borrow that last took it: the smallest was unused the longest.
        std::uint64_t lastUse;
    };

    // Finalizes the idle statement unused the longest; false when every
    // kept statement is running.
    bool evictLeastRecentlyUsed()
    {
        auto oldest = statements_.end();
        for (auto it = statements_.begin(); it != statements_.end(); ++it)
            if (!sqlite3_stmt_busy(it->second.statement)
                && (oldest == statements_.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        if (oldest == statements_.end())
            return false;
        sqlite3_finalize(oldest->second.statement);
        statements_.erase(oldest);
        return true;
    }

    std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> statements_;
    std::uint64_t uses_ = 0;
    std::uint64_t prepared_ = 0;
};

// ---- files -----------------------------------------------------------------

QString SQLiteReplicaFiles::normalizedBasePath(const QString& path)
{
    if (!path.startsWith(u'/'))
        throw CloudReplicaError(Case::unsafeFile);
    if (path.contains(QChar(u'\0')))
        throw CloudReplicaError(Case::unsafeFile);
    for (const QStringView segment : QStringView(path).split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u"..")
            throw CloudReplicaError(Case::unsafeFile);
    }
    return path;
}

QString SQLiteReplicaFiles::directoryName(const VaultScope& scope)
{
    return QString::fromLatin1(sha256(labelledParts(cloudlabels::replica::path, scope.canonicalParts())).toHex());
}

SQLiteReplicaFiles::SQLiteReplicaFiles(const QString& baseDirectory, const VaultScope& scope) : user_(::geteuid())
{
    const QString base = normalizedBasePath(baseDirectory);
    const QString name = directoryName(scope);
    QStringList components;
    for (const QStringView segment : QStringView(base).split(u'/', Qt::SkipEmptyParts))
        components.append(segment.toString());
    components.append(name);
    QString directory = base;
    if (!directory.endsWith(u'/'))
        directory += u'/';
    directoryPath_ = directory + name;

    int parent = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        throw CloudReplicaError(Case::unavailable);
    for (qsizetype index = 0; index < components.size(); ++index) {
        const QString& component = components[index];
        if (component == u"." || component == u".." || component.contains(QChar(u'\0'))) {
            closeDescriptor(parent);
            throw CloudReplicaError(Case::unsafeFile);
        }
        const QByteArray encoded = QFile::encodeName(component);
        if (::mkdirat(parent, encoded.constData(), 0700) != 0 && errno != EEXIST) {
            closeDescriptor(parent);
            throw CloudReplicaError(Case::unavailable);
        }
        int child = ::openat(parent, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            closeDescriptor(parent);
            throw CloudReplicaError(Case::unsafeFile);
        }
        struct stat status {};
        if (::fstat(child, &status) != 0) {
            closeDescriptor(child);
            closeDescriptor(parent);
            throw CloudReplicaError(Case::unavailable);
        }
        if (!acceptableDirectory(status, index == components.size() - 1)) {
            closeDescriptor(child);
            closeDescriptor(parent);
            throw CloudReplicaError(Case::unsafeFile);
        }
        closeDescriptor(parent);
        parent = child;
    }
    directoryFD_ = parent;

    try {
        lockFD_ = openFile("replica.lock");
        if (::flock(lockFD_, LOCK_EX | LOCK_NB) != 0)
            throw CloudReplicaError(Case::alreadyOpen);
        verifyFiles();
        int database = openFile("replica.sqlite");
        closeDescriptor(database);
    } catch (...) {
        close();
        throw;
    }
}

SQLiteReplicaFiles::~SQLiteReplicaFiles()
{
    close();
}

int SQLiteReplicaFiles::openFile(const char* name) const
{
    if (directoryFD_ < 0)
        throw CloudReplicaError::stopped();
    int fd = ::openat(directoryFD_, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw CloudReplicaError(Case::unsafeFile);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !acceptableFile(status, user_)) {
        closeDescriptor(fd);
        throw CloudReplicaError(Case::unsafeFile);
    }
    return fd;
}

void SQLiteReplicaFiles::verifyFiles() const
{
    if (directoryFD_ < 0)
        throw CloudReplicaError::stopped();
    for (const char* name : replicaFileNames) {
        struct stat status {};
        if (!replicaFileStatus(directoryFD_, name, status)) {
            if (errno == ENOENT)
                continue;
            throw CloudReplicaError(Case::unavailable);
        }
        if (!acceptableFile(status, user_))
            throw CloudReplicaError(Case::unsafeFile);
    }
}

void SQLiteReplicaFiles::close()
{
    closeDescriptor(lockFD_);
    closeDescriptor(directoryFD_);
}

// ---- connection ------------------------------------------------------------

SQLiteReplicaConnection::SQLiteReplicaConnection(std::unique_ptr<SQLiteReplicaFiles> files)
    : files_(std::move(files)), statements_(std::make_unique<StatementCache>())
{
    const QByteArray path = QFile::encodeName(files_->directoryPath() + QStringLiteral("/replica.sqlite"));
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(path.constData(), &handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
        if (handle)
            sqlite3_close_v2(handle);
        files_->close();
        throw CloudReplicaError(Case::unavailable);
    }
    handle_ = handle;
    try {
        sqlite3_busy_timeout(handle_, 5000);
        for (const char* pragma : {"PRAGMA trusted_schema=OFF", "PRAGMA foreign_keys=ON", "PRAGMA temp_store=MEMORY",
                                   "PRAGMA secure_delete=ON", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"})
            run(pragma);
        files_->verifyFiles();
    } catch (...) {
        close();
        throw;
    }
}

SQLiteReplicaConnection::~SQLiteReplicaConnection()
{
    close();
}

std::vector<SQLiteReplicaConnection::Row> SQLiteReplicaConnection::query(const char* sql,
                                                                        const std::vector<Value>& values)
{
    const BorrowedStatement statement = statements_->borrow(handle_, sql);
    bindValues(statement.get(), values);
    std::vector<Row> rows;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement.get());
        Row row;
        row.reserve(std::size_t(columns));
        for (int column = 0; column < columns; ++column)
            row.push_back(columnValue(statement.get(), column));
        rows.push_back(std::move(row));
    }
    if (stepped != SQLITE_DONE)
        throw CloudReplicaError::corrupt();
    return rows;
}

std::uint64_t SQLiteReplicaConnection::statementsPrepared() const
{
    return statements_->prepared();
}

std::pair<std::int64_t, std::int64_t> SQLiteReplicaConnection::changeToken()
{
    const std::vector<Row> rows = query("PRAGMA data_version");
    const std::int64_t* version =
        rows.size() == 1 && rows.front().size() == 1 ? std::get_if<std::int64_t>(&rows.front().front()) : nullptr;
    if (!version)
        throw CloudReplicaError::corrupt();
    return {std::int64_t(sqlite3_total_changes64(handle_)), *version};
}

SQLiteReplicaConnection::BlobReader::BlobReader(SQLiteReplicaConnection& connection, const char* table,
                                                const char* column)
    : connection_(connection), table_(table), column_(column)
{
}

SQLiteReplicaConnection::BlobReader::~BlobReader()
{
    if (blob_)
        sqlite3_blob_close(blob_);
}

std::optional<QByteArray> SQLiteReplicaConnection::BlobReader::read(std::int64_t rowid)
{
    if (!connection_.handle_)
        return std::nullopt;
    int opened = SQLITE_OK;
    if (blob_) {
        opened = sqlite3_blob_reopen(blob_, rowid);
        if (opened != SQLITE_OK) {
            // A failed move leaves the handle unusable.
            sqlite3_blob_close(blob_);
            blob_ = nullptr;
            return std::nullopt;
        }
    } else {
        opened = sqlite3_blob_open(connection_.handle_, "main", table_, column_, rowid, 0, &blob_);
        if (opened != SQLITE_OK) {
            if (blob_)
                sqlite3_blob_close(blob_);
            blob_ = nullptr;
            return std::nullopt;
        }
    }
    const int length = sqlite3_blob_bytes(blob_);
    if (length < 0 || length > maximumBlobBytes)
        throw CloudReplicaError::corrupt();
    QByteArray bytes;
    if (spare_.capacity() >= length && spare_.isDetached()) {
        bytes = std::move(spare_);
        spare_ = QByteArray();
        bytes.resize(length);
    } else {
        bytes = QByteArray(length, Qt::Uninitialized);
    }
    if (length > 0 && sqlite3_blob_read(blob_, bytes.data(), length, 0) != SQLITE_OK) {
        sqlite3_blob_close(blob_);
        blob_ = nullptr;
        return std::nullopt;
    }
    return bytes;
}

SQLiteReplicaConnection::BlobWriter::BlobWriter(SQLiteReplicaConnection& connection, const char* table,
                                                const char* column)
    : connection_(connection), table_(table), column_(column)
{
}

SQLiteReplicaConnection::BlobWriter::~BlobWriter()
{
    if (blob_)
        sqlite3_blob_close(blob_);
}

bool SQLiteReplicaConnection::BlobWriter::overwrite(std::int64_t rowid, const QByteArray& bytes)
{
    if (!connection_.handle_)
        throw CloudReplicaError::stopped();
    if (bytes.isEmpty() || bytes.size() > maximumBlobBytes)
        return false;
    const auto forget = [&] {
        sqlite3_blob_close(blob_);
        blob_ = nullptr;
    };
    if (blob_) {
        if (sqlite3_blob_reopen(blob_, rowid) != SQLITE_OK) {
            // A failed move leaves the handle unusable.
            forget();
            return false;
        }
    } else if (sqlite3_blob_open(connection_.handle_, "main", table_, column_, rowid, 1, &blob_) != SQLITE_OK) {
        if (blob_)
            forget();
        return false;
    }
    // Only a cell of the same length is overwritten, so it keeps its size.
    // The handle is let go first: the row the caller then updates must not
    // be the one an open handle points at.
    if (sqlite3_blob_bytes(blob_) != int(bytes.size())) {
        forget();
        return false;
    }
    if (sqlite3_blob_write(blob_, bytes.constData(), int(bytes.size()), 0) != SQLITE_OK) {
        forget();
        throw CloudReplicaError(Case::unavailable);
    }
    return true;
}

void SQLiteReplicaConnection::BlobReader::recycle(QByteArray bytes)
{
    if (bytes.isDetached() && bytes.capacity() > spare_.capacity())
        spare_ = std::move(bytes);
}

void SQLiteReplicaConnection::run(const char* sql, const std::vector<Value>& values)
{
    const BorrowedStatement statement = statements_->borrow(handle_, sql);
    bindValues(statement.get(), values);
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (stepped != SQLITE_DONE)
        throw CloudReplicaError(Case::unavailable);
}

std::int64_t SQLiteReplicaConnection::runChanging(const char* sql, const std::vector<Value>& values)
{
    run(sql, values);
    return std::int64_t(sqlite3_changes64(handle_));
}

bool SQLiteReplicaConnection::inTransaction() const
{
    return handle_ && sqlite3_get_autocommit(handle_) == 0;
}

void SQLiteReplicaConnection::close()
{
    statements_->finalizeAll();
    if (handle_) {
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
    if (files_)
        files_->close();
}

} // namespace tw
