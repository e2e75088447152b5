// Statements the connection keeps prepared between calls, and the snapshot
// keys derived once for many objects: what reuse must not change.

#include "cloud/CloudLabels.h"
#include "cloud/replica/CloudLocalSnapshot.h"
#include "cloud/replica/ReplicaTestKit.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultFraming.h"
#include "foundation/StrictJson.h"

#include <QSet>

#include <cstring>

namespace tw {
namespace {

using test::RawDatabase;
using test::ReplicaFolder;
using Row = SQLiteReplicaConnection::Row;

class ReplicaStatementReuse : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = folder_.open();
        connection().run("CREATE TABLE probe(value)");
    }
    SQLiteReplicaConnection& connection() { return store_->connection(); }
    std::int64_t count() { return std::get<std::int64_t>(connection().query("SELECT count(*) FROM probe")[0][0]); }

    ReplicaFolder folder_;
    std::unique_ptr<SQLiteCloudReplicaStore> store_;
};

// The cache is keyed by the statement's text, not by where the text lies:
// a buffer reused for another statement runs that statement.
TEST_F(ReplicaStatementReuse, AStatementIsFoundByItsTextNotItsAddress)
{
    char sql[64];
    std::strcpy(sql, "INSERT INTO probe VALUES(1)");
    connection().run(sql);
    std::strcpy(sql, "INSERT INTO probe VALUES(2)");
    connection().run(sql);
    std::strcpy(sql, "SELECT sum(value) FROM probe");
    EXPECT_EQ(connection().query(sql), (std::vector<Row>{{std::int64_t(3)}}));
}

// A query that fails on its second row leaves no read transaction behind:
// a row written meanwhile by another connection is seen by the next read,
// and the same statement runs again from its first row.
TEST_F(ReplicaStatementReuse, AFailedQueryLeavesNoReadOpen)
{
    connection().run("INSERT INTO probe VALUES(1),(1.5)");
    const char* bothRows = "SELECT value FROM probe ORDER BY rowid";
    EXPECT_REPLICA_ERROR(connection().query(bothRows), corrupt);

    RawDatabase other(folder_.file("replica.sqlite"));
    other.exec("INSERT INTO probe VALUES(3)");
    EXPECT_EQ(count(), 3);
    connection().run("DELETE FROM probe WHERE typeof(value)='real'");
    EXPECT_EQ(connection().query(bothRows), (std::vector<Row>{{std::int64_t(1)}, {std::int64_t(3)}}));
}

// Bindings never carry over: a call that fails while binding leaves
// nothing that a later call with other values could pick up, and a
// statement refused for its value count stays refused.
TEST_F(ReplicaStatementReuse, BindingsDoNotOutliveTheirCall)
{
    const char* insert = "INSERT INTO probe VALUES(?),(?)";
    const QString withNul = QStringLiteral("a") + QChar(u'\0');
    EXPECT_REPLICA_ERROR(connection().run(insert, {std::int64_t(7), withNul}), corrupt);
    EXPECT_EQ(count(), 0);
    EXPECT_REPLICA_ERROR(connection().run(insert, {std::int64_t(8)}), corrupt);
    EXPECT_EQ(count(), 0);
    connection().run(insert, {QByteArray("blob", 4), SQLiteReplicaConnection::Null{}});
    EXPECT_EQ(connection().query("SELECT typeof(value) FROM probe ORDER BY rowid"),
              (std::vector<Row>{{QStringLiteral("blob")}, {QStringLiteral("null")}}));
}

// A table changed by another connection after a statement was kept: the
// kept statement reads the new shape.
TEST_F(ReplicaStatementReuse, AKeptStatementFollowsASchemaChange)
{
    connection().run("INSERT INTO probe VALUES(1)");
    const char* everything = "SELECT * FROM probe";
    EXPECT_EQ(connection().query(everything), (std::vector<Row>{{std::int64_t(1)}}));
    {
        RawDatabase other(folder_.file("replica.sqlite"));
        other.exec("ALTER TABLE probe ADD COLUMN extra DEFAULT 'x'");
    }
    EXPECT_EQ(connection().query(everything), (std::vector<Row>{{std::int64_t(1), QStringLiteral("x")}}));
}

// More distinct statements than the cache keeps all run, repeatedly, and
// the store closes and opens again cleanly afterwards.
TEST_F(ReplicaStatementReuse, StatementsBeyondTheCacheRunAndCloseCleanly)
{
    const int distinct = int(SQLiteReplicaConnection::statementCacheLimit) + 20;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < distinct; ++i) {
            const std::string sql = "INSERT INTO probe VALUES(" + std::to_string(i) + ")";
            connection().run(sql.c_str());
        }
    EXPECT_EQ(count(), 2 * distinct);
    store_->close();
    store_.reset();
    const auto reopened = folder_.open();
    EXPECT_EQ(std::get<std::int64_t>(reopened->connection().query("SELECT count(*) FROM probe")[0][0]),
              2 * distinct);
}

// Once one-off statements have filled the cache, a statement run again and
// again is still prepared once: the one unused the longest gives way to it,
// and a statement that gave way runs again when asked.
TEST_F(ReplicaStatementReuse, AStatementRunAgainIsKeptAfterOneOffStatementsFilledTheCache)
{
    const int oneOff = int(SQLiteReplicaConnection::statementCacheLimit) + 20;
    for (int i = 0; i < oneOff; ++i)
        connection().run(("INSERT INTO probe VALUES(" + std::to_string(i) + ")").c_str());
    const std::uint64_t before = connection().statementsPrepared();
    const int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(count(), oneOff + round);
        connection().run(("INSERT INTO probe VALUES(" + std::to_string(1000 + round) + ")").c_str());
    }
    EXPECT_EQ(connection().statementsPrepared() - before, std::uint64_t(1 + rounds));
    connection().run("INSERT INTO probe VALUES(0)");
    EXPECT_EQ(count(), oneOff + rounds + 1);
}

// Re-keying walks the snapshots a page at a time: with more than two
// pages of them, every one is sealed again (under the new epoch, opening to
// its payload, version kept) and a second pass finds nothing left.
TEST(ReplicaResealPages, EverySnapshotOfSeveralPagesIsSealedAgain)
{
    ReplicaFolder folder;
    const auto store = folder.open();
    VaultRootKeys roots;
    roots.emplace_back(2);
    roots.emplace_back(3);
    const int count = 75;
    const auto idOf = [](int n) { return QStringLiteral("%1-abcd-4ef0-8000-000000000000").arg(n, 8, 16, QLatin1Char('0')); };
    const auto payloadOf = [&](int n) {
        return VaultPayload(VaultTaskReceiptPayload{idOf(n).toStdString(), "assistant", "completed",
                                                    "summary " + std::to_string(n), "2026-03-01T09:20:00Z"});
    };
    store->inTransaction([&] {
        for (int n = 0; n < count; ++n)
            store->saveLocalEdit(CloudLocalEdit::put(payloadOf(n), roots[0].duplicate()));
    });
    store->inTransaction([&] { store->resealLocalSnapshots(roots[1], roots); });

    VaultRootKeys onlyNew;
    onlyNew.emplace_back(roots[1].duplicate());
    // The random bytes are drawn a page at a time: each snapshot still has
    // an edit ID and a nonce of its own.
    QSet<QString> editIDs;
    QSet<QByteArray> nonces;
    for (int n = 0; n < count; ++n) {
        SCOPED_TRACE(n);
        const auto row = store->underLease([&] { return store->objectRow(VaultObjectKind::taskReceipt, idOf(n)); });
        ASSERT_TRUE(row && row->snapshot);
        const CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(*row->snapshot);
        EXPECT_EQ(snapshot.keyEpoch, 3u);
        EXPECT_EQ(snapshot.localVersion, 1);
        editIDs.insert(snapshot.editID);
        nonces.insert(snapshot.nonce);
        const auto payload = store->currentPayload(VaultObjectKind::taskReceipt, idOf(n), onlyNew);
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->canonicalJSON(), payloadOf(n).canonicalJSON());
    }
    EXPECT_EQ(editIDs.size(), count);
    EXPECT_EQ(nonces.size(), count);
    const auto before = folder.file("replica.sqlite");
    test::RawDatabase raw(before);
    const QStringList snapshots = raw.column("SELECT hex(local_snapshot) FROM replica_objects LEFT JOIN replica_records USING(record_row) ORDER BY kind,id");
    store->inTransaction([&] { store->resealLocalSnapshots(roots[1], onlyNew); });
    EXPECT_EQ(raw.column("SELECT hex(local_snapshot) FROM replica_objects LEFT JOIN replica_records USING(record_row) ORDER BY kind,id"), snapshots);
}

// The keys derived once for a root and scope are the object keys of HKDF
// in one call, for every kind, id and epoch.
TEST(CloudLocalSnapshotObjectKeys, EqualTheOneCallDerivation)
{
    struct Case {
        VaultObjectKind kind;
        const char* id;
        std::uint64_t epoch;
        int scopeVariant;
    };
    const Case cases[] = {
        {VaultObjectKind::conversation, "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9", 1, 0},
        {VaultObjectKind::credential, "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9", 1, 0},
        {VaultObjectKind::credential, "ffffffff-ffff-4fff-bfff-ffffffffffff", 9, 0},
        {VaultObjectKind::preferences, "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9", 1, 1},
        {VaultObjectKind::taskReceipt, "00000000-0000-4000-8000-000000000000", 9223372036854775807ull, 2},
        // Back to the first scope after others: its own salt again.
        {VaultObjectKind::connection, "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + " " + c.id + " epoch " + std::to_string(c.epoch));
        const VaultScope scope = test::replicaScope(c.scopeVariant);
        const VaultRootKey root(c.epoch);
        const QString id = QString::fromLatin1(c.id);
        const std::string_view kind = rawValue(c.kind);
        const QByteArray info =
            labelledParts(cloudlabels::replica::snapshotObjectKey,
                          {QByteArrayView(kind.data(), qsizetype(kind.size())), id.toUtf8(), bigEndian64(c.epoch)});
        const VaultSecretBytes expected = root.withMaterialBytes([&](QByteArrayView material) {
            return vaultcrypto::hkdfSHA256(material, VaultCrypto::scopeDigest(scope), info, 32);
        });
        const CloudLocalSnapshot::ObjectKeys keys(root, scope);
        EXPECT_EQ(keys.keyEpoch(), c.epoch);
        // Twice from the same keys: deriving one key leaves the others as
        // they were.
        EXPECT_TRUE(keys.keyFor(c.kind, id).equals(expected.view()));
        EXPECT_TRUE(keys.keyFor(c.kind, id).equals(expected.view()));
        EXPECT_TRUE(CloudLocalSnapshot::objectKey(root, scope, c.kind, id).equals(expected.view()));
    }
}

// The stored form as the canonical writer makes it from a tree of the
// same members.
QByteArray canonicalTreeOf(const CloudLocalSnapshot& snapshot)
{
    sjson::Object members;
    members.emplace_back("formatVersion", sjson::Value::signedInteger(snapshot.formatVersion));
    members.emplace_back("editID", sjson::Value::string(snapshot.editID.toStdString()));
    members.emplace_back("keyEpoch", sjson::Value::unsignedInteger(snapshot.keyEpoch));
    members.emplace_back("localVersion", sjson::Value::signedInteger(snapshot.localVersion));
    members.emplace_back("action", sjson::Value::string(snapshot.action.toStdString()));
    if (snapshot.causalBase)
        members.emplace_back("causalBase", sjson::Value::unsignedInteger(*snapshot.causalBase));
    members.emplace_back("nonce", sjson::Value::string(sjson::encodeBase64(snapshot.nonce).toStdString()));
    members.emplace_back("ciphertext", sjson::Value::string(sjson::encodeBase64(snapshot.ciphertext).toStdString()));
    return sjson::writeCanonical(sjson::Value::object(std::move(members)), sjson::Slash::raw);
}

// The member-by-member writer gives the canonical writer's bytes for every
// header, the ones the rules refuse included (they are stored as read).
TEST(CloudLocalSnapshotEncoding, EqualsTheCanonicalWriter)
{
    const auto snapshot = [](QString editID, QString action, std::int64_t format, std::uint64_t epoch,
                             std::int64_t version, std::optional<std::uint64_t> base, QByteArray nonce,
                             QByteArray ciphertext) {
        CloudLocalSnapshot value;
        value.formatVersion = format;
        value.editID = std::move(editID);
        value.keyEpoch = epoch;
        value.localVersion = version;
        value.action = std::move(action);
        value.causalBase = base;
        value.nonce = std::move(nonce);
        value.ciphertext = std::move(ciphertext);
        return value;
    };
    const QString id = QStringLiteral("0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9");
    const CloudLocalSnapshot cases[] = {
        snapshot(id, "PUT", 1, 3, 7, 41, QByteArray(12, '\x5a'), QByteArray(300, '\xfe')),
        snapshot(id, "DELETE", 1, 1, 1, std::nullopt, QByteArray(12, '\0'), QByteArray(16, '\x01')),
        snapshot(id, "PUT", 1, 18446744073709551615ull, 9223372036854775807, 0, QByteArray("ab"), QByteArray()),
        snapshot(QStringLiteral("q\"b\\s/ü\t") + QChar(u'\x01'), QStringLiteral("DEL\u00e9"), 0, 0,
                 -9223372036854775807 - 1, 18446744073709551615ull, QByteArray(), QByteArray("x")),
        snapshot(QString(), QString(), -5, 2, 0, std::nullopt, QByteArray(1, '\xff'), QByteArray(2, '\xff')),
    };
    for (const CloudLocalSnapshot& c : cases) {
        SCOPED_TRACE(canonicalTreeOf(c).toStdString());
        EXPECT_EQ(c.encoded(), canonicalTreeOf(c));
        EXPECT_EQ(CloudLocalSnapshot::decode(c.encoded()), c);
    }
}

} // namespace
} // namespace tw
