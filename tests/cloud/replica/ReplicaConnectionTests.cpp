// The replica's connection: what values bind as, the typed reading of a
// row with its caps, statements that do not fit their values, and a closed
// connection.

#include "cloud/replica/ReplicaTestKit.h"

namespace tw {
namespace {

using test::ReplicaFolder;
using Value = SQLiteReplicaConnection::Value;
using Row = SQLiteReplicaConnection::Row;

// Runs SQL through the connection of a freshly opened store against a one-column scratch table,
// and sorts failures into three groups. Input or results the connection will not accept are
// corrupt, a statement that prepares but fails while running is unavailable, and use after closing
// is stopped. Several tests follow a refusal with a count on the same table, which shows both that
// nothing was written and that the connection still works. The blob reader is tested on the same
// table, with rows addressed by rowid.
class ReplicaConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = folder_.open();
        // The column has no declared type, so SQLite applies no conversion and typeof() reports
        // what was really bound.
        store_->connection().run("CREATE TABLE probe(value)");
    }
    SQLiteReplicaConnection& connection() { return store_->connection(); }

    // Declared before the store so that it is destroyed after it: the database closes while its
    // folder still exists.
    ReplicaFolder folder_;
    std::unique_ptr<SQLiteCloudReplicaStore> store_;
};

TEST_F(ReplicaConnection, ValuesBindAndReadBackAsTheirOwnType)
{
    // Twelve characters but 19 bytes in UTF-8, so the length of the cast blob shows that bytes are
    // counted, not characters.
    const QString text = QStringLiteral("übergröße-标识");
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 fits no
    // signed literal. The blob gets an explicit length since its first byte is zero.
    connection().run("INSERT INTO probe VALUES(?),(?),(?),(?),(?)",
                     {text, std::int64_t(-9223372036854775807 - 1), QByteArray("\x00\x01", 2), QByteArray(),
                      SQLiteReplicaConnection::Null{}});
    const auto rows = connection().query("SELECT value,typeof(value),length(CAST(value AS BLOB)) FROM probe ORDER BY rowid");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (Row{text, QStringLiteral("text"), std::int64_t(text.toUtf8().size())}));
    EXPECT_EQ(rows[1][0], Value(std::int64_t(-9223372036854775807 - 1)));
    EXPECT_EQ(rows[2][0], Value(QByteArray("\x00\x01", 2)));
    // An empty blob is a zero-length blob, never NULL, and reads back so.
    EXPECT_EQ(rows[3], (Row{QByteArray(), QStringLiteral("blob"), std::int64_t(0)}));
    EXPECT_TRUE(std::holds_alternative<QByteArray>(rows[3][0]));
    EXPECT_EQ(rows[4][0], Value(SQLiteReplicaConnection::Null{}));
    // An empty text binds as an empty text.
    EXPECT_EQ(connection().query("SELECT typeof(?),length(?)", {QString(), QString()}),
              (std::vector<Row>{{QStringLiteral("text"), std::int64_t(0)}}));
}

TEST_F(ReplicaConnection, ATextHoldingANulIsRefusedBeforeBinding)
{
    const QString withNul = QStringLiteral("2b9e1f0c") + QChar(u'\0') + QStringLiteral("-tail");
    EXPECT_REPLICA_ERROR(connection().run("INSERT INTO probe VALUES(?)", {withNul}), corrupt);
    EXPECT_REPLICA_ERROR(connection().query("SELECT ?", {withNul}), corrupt);
    // A text cut at the NUL would have left a row holding just the first eight characters.
    EXPECT_EQ(connection().query("SELECT count(*) FROM probe"), (std::vector<Row>{{std::int64_t(0)}}));
    // A text is matched whole: the bytes after a prefix count.
    connection().run("INSERT INTO probe VALUES(?)", {QStringLiteral("abc-tail")});
    EXPECT_EQ(connection().query("SELECT count(*) FROM probe WHERE value=?", {QStringLiteral("abc")}),
              (std::vector<Row>{{std::int64_t(0)}}));
}

TEST_F(ReplicaConnection, ColumnsOutsideTheirCapsOrTypesFailTheWholeQuery)
{
    struct Case {
        const char* name;
        const char* sql;
        std::optional<CloudReplicaError::Case> expected;
    };
    // The leading 1 is a good column, so a bad second one must fail the row as a whole. hex()
    // doubles the size: 2048 zero bytes give 4096 characters, and 2049 give 4098, cut to 4097. The
    // byte FF occurs in no UTF-8 text.
    const Case cases[] = {
        {"text of 4096 bytes", "SELECT 1,substr(hex(zeroblob(2048)),1,4096)", std::nullopt},
        {"text of 4097 bytes", "SELECT 1,substr(hex(zeroblob(2049)),1,4097)", CloudReplicaError::Case::corrupt},
        {"real", "SELECT 1,1.5", CloudReplicaError::Case::corrupt},
        {"text that is no UTF-8", "SELECT 1,CAST(X'41FF42' AS TEXT)", CloudReplicaError::Case::corrupt},
        {"blob at the cap", "SELECT 1,zeroblob(25169920)", std::nullopt},
        {"blob over the cap", "SELECT 1,zeroblob(25169921)", CloudReplicaError::Case::corrupt},
        {"no statement", "", CloudReplicaError::Case::corrupt},
        {"does not prepare", "SELECT FROM nowhere", CloudReplicaError::Case::corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::replicaErrorOf([&] { connection().query(c.sql); }), c.expected);
    }
}

TEST_F(ReplicaConnection, ValuesThatDoNotMatchThePlaceholdersAreCorrupt)
{
    // SQLite reads an unbound placeholder as NULL, so without the count check this would insert a
    // row.
    EXPECT_REPLICA_ERROR(connection().run("INSERT INTO probe VALUES(?)"), corrupt);
    EXPECT_REPLICA_ERROR(connection().run("INSERT INTO probe VALUES(?)", {std::int64_t(1), std::int64_t(2)}), corrupt);
    EXPECT_REPLICA_ERROR(connection().query("SELECT ?,?", {std::int64_t(1)}), corrupt);
    EXPECT_EQ(connection().query("SELECT count(*) FROM probe"), (std::vector<Row>{{std::int64_t(0)}}));
    // No statement was left behind: the database closes and opens cleanly.
    store_.reset();
    EXPECT_NO_THROW(folder_.open());
}

TEST_F(ReplicaConnection, AStatementThatDoesNotFinishIsUnavailable)
{
    connection().run("CREATE TABLE unique_probe(value UNIQUE)");
    connection().run("INSERT INTO unique_probe VALUES(1)");
    // The statement prepares well and breaks the UNIQUE constraint only when it runs, hence
    // unavailable and not corrupt.
    EXPECT_REPLICA_ERROR(connection().run("INSERT INTO unique_probe VALUES(1)"), unavailable);
}

// Bytes handed back are read into again, whatever the next cell's size,
// but never bytes someone else still holds.
TEST_F(ReplicaConnection, ABlobReaderReadsIntoBytesHandedBackOnlyWhenNobodyElseHoldsThem)
{
    // The largest cell is read first, so its bytes have room for the ten of the next one.
    const QByteArray large(5000, 'L');
    const QByteArray small("small cell");
    const QByteArray middle(3000, 'M');
    connection().run("INSERT INTO probe(rowid,value) VALUES(1,?),(2,?),(3,?),(4,?)",
                     {large, small, middle, QStringLiteral("text cell")});
    SQLiteReplicaConnection::BlobReader reader(connection(), "probe", "value");

    std::optional<QByteArray> first = reader.read(1);
    ASSERT_EQ(first, std::optional(large));
    // Kept for comparing addresses only; it is not read through after the bytes move away.
    const char* reused = first->constData();
    reader.recycle(std::move(*first));
    const std::optional<QByteArray> second = reader.read(2);
    EXPECT_EQ(second, std::optional(small));
    EXPECT_EQ(second->constData(), reused) << "the bytes handed back are read into";

    // QByteArray copies share their bytes until one is written to, so held and second both still
    // point at the block being handed back.
    QByteArray held = *second;
    reader.recycle(*second);
    EXPECT_EQ(reader.read(3), std::optional(middle));
    EXPECT_EQ(held, small) << "bytes still held elsewhere are not written over";
    EXPECT_EQ(reader.read(4), std::optional(QByteArray("text cell")));
    // No row has this rowid, which gives nothing instead of an error.
    EXPECT_EQ(reader.read(9), std::nullopt);
}

TEST_F(ReplicaConnection, AClosedConnectionIsStopped)
{
    connection().close();
    EXPECT_FALSE(connection().isOpen());
    EXPECT_REPLICA_ERROR(connection().query("SELECT 1"), stopped);
    EXPECT_REPLICA_ERROR(connection().run("SELECT 1"), stopped);
    EXPECT_REPLICA_ERROR(connection().files().verifyFiles(), stopped);
    // Closing a second time is allowed.
    EXPECT_NO_THROW(connection().close());
}

} // namespace
} // namespace tw
