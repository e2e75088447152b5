/*
 * Fills a real replica for tests by two routes. Local edits go through the store as steps run on
 * the actor, while bulk rows, sealed server copies and conflicts are written as SQL over a second
 * connection to the same replica.sqlite. Both routes finish before the call returns, so a test can
 * read the result straight away. Sealing uses the scope and root key that the object holds, and
 * roots() hands out that same key for opening the copies.
 */
#include "cloud/data/DataReplicaKit.h"

#include "cloud/CloudError.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"

#include <stdexcept>

namespace tw::test {

// The number becomes eight zero-padded hex digits: 26 gives
// "0000001a-5eed-4a11-8000-000000000000".
QString dataUUID(int n)
{
    return QStringLiteral("%1-5eed-4a11-8000-000000000000").arg(n, 8, 16, QLatin1Char('0'));
}

DataReplica::DataReplica() : scope_(replicaScope())
{
    auto lease = std::make_shared<CloudReplicaLease>(scope_);
    actor_ = tw::waitFor(CloudReplicaActor::open(scope_, folder_.base(), std::move(lease)));
}

// The actor is closed before any member is destroyed; folder_ is declared first and so goes last,
// after the actor's pointer.
DataReplica::~DataReplica()
{
    tw::waitFor(actor_->close());
}

std::shared_ptr<const VaultRootKeys> DataReplica::roots() const
{
    auto roots = std::make_shared<VaultRootKeys>();
    roots->push_back(root_.duplicate());
    return roots;
}

void DataReplica::sql(const std::string& statement)
{
    RawDatabase database(folder_.file("replica.sqlite"));
    // IMMEDIATE takes SQLite's write lock up front, not at the first write. SQLite does not nest
    // transactions, so the statement must not begin its own.
    database.exec("BEGIN IMMEDIATE");
    database.exec(statement);
    database.exec("COMMIT");
}

// A separate connection sees committed state only, so edits still inside a transaction elsewhere
// do not count.
std::int64_t DataReplica::integer(const std::string& query)
{
    RawDatabase database(folder_.file("replica.sqlite"));
    return database.integer(query);
}

void DataReplica::insertBare(const std::vector<BareRow>& rows)
{
    // VALUES with no tuple after it is a syntax error in SQL.
    if (rows.empty())
        return;
    std::string statement = "INSERT INTO replica_objects(kind,id,server_revision,server_deleted,local_version) VALUES";
    bool first = true;
    for (const BareRow& row : rows) {
        statement += first ? "(" : ",(";
        first = false;
        // One append per part: GCC 12 at -O3 misreads a chain of
        // temporaries here as an overlapping copy.
        statement.append("'").append(rawValue(row.kind)).append("','").append(row.id.toStdString()).append("',");
        // An absent revision is stored as NULL, which stays distinct from revision 0.
        statement.append(row.serverRevision ? std::to_string(*row.serverRevision) : std::string("NULL"));
        statement.append(",").append(row.deleted ? "1" : "0").append(",");
        statement.append(std::to_string(row.localVersion)).append(")");
    }
    sql(statement);
}

// Everything is sealed before sql() opens its transaction, so a payload that fails to seal leaves
// no row behind.
void DataReplica::putServer(const std::vector<const VaultPayload*>& payloads, std::uint64_t revision)
{
    std::string statement;
    int mutation = 0;
    for (const VaultPayload* payload : payloads) {
        // The seal context, the receipt and the row must carry the same ID, so it is lower-cased
        // once for all three.
        const QString id = payload->id().toLower();
        // Mutation IDs are numbered from 1 within a call: two payloads get editsUUID(900, 1) and
        // editsUUID(900, 2), and the next call starts over.
        const VaultSealContext context = VaultSealContext::make(scope_, payload->kind(), id, root_.keyEpoch(),
                                                                revision, editsUUID(900, ++mutation));
        VaultEnvelope envelope = VaultCrypto::sealPayload(*payload, context, root_);
        const CloudVaultRecord record = CloudVaultRecord::make(
            receiptFor(payload->kind(), id, revision, root_.keyEpoch(), std::int64_t(revision)), std::move(envelope));
        statement += test::insertObjectSQL("kind,id,server_revision",
                                           "'" + std::string(rawValue(payload->kind())) + "','" + id.toStdString()
                                               + "'," + std::to_string(revision),
                                           "X'" + hexOf(record.storageEncoding()).toStdString() + "'", "NULL");
    }
    sql(statement);
}

void DataReplica::saveLocal(const VaultPayload& payload)
{
    // The payload is only borrowed, so the edit gets its own, rebuilt from the canonical JSON.
    // Holding the edit by shared pointer lets the closure own it until the step has run.
    auto edit = std::make_shared<CloudLocalEdit>(CloudLocalEdit::put(
        VaultPayload::validating(payload.canonicalJSON(), payload.kind()), root_.duplicate()));
    auto step = [edit](SQLiteCloudReplicaStore& store) { store.apply(*edit); };
    tw::waitFor(actor_->run(std::move(step)));
}

void DataReplica::deleteLocal(VaultObjectKind kind, const QString& id)
{
    auto edit = std::make_shared<CloudLocalEdit>(CloudLocalEdit::remove(kind, id, root_.duplicate()));
    auto step = [edit](SQLiteCloudReplicaStore& store) { store.apply(*edit); };
    tw::waitFor(actor_->run(std::move(step)));
}

void DataReplica::injectEdit()
{
    // Counting up gives each call a fresh row: the first uses 0x7e000001, far from the small
    // numbers fixtures tend to pass.
    sql(test::insertObjectSQL("kind,id,local_version,local_pending",
                              "'credential','" + dataUUID(0x7e000000 + ++injected_).toStdString() + "',1,1", "NULL",
                              "X'00'"));
}

void DataReplica::insertConflicts(int first, int count, const std::vector<std::int64_t>& localVersions)
{
    std::string statement =
        "INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent) VALUES";
    for (int i = 0; i < count; ++i) {
        const int n = first + i;
        // Versions are matched by position in the batch, not by row number. With first 2, count 2
        // and localVersions {5}, row 2 gets version 5 and row 3 falls back to 1.
        statement += std::string(i ? "," : "") + "('connection','" + dataUUID(0x0c000000 + n).toStdString() + "','"
            + dataUUID(0x0d000000 + n).toStdString() + "',"
            + std::to_string(std::size_t(i) < localVersions.size() ? localVersions[std::size_t(i)] : 1)
            + ",'concurrentChange','preservedValue')";
    }
    sql(statement);
}

std::string dataOutcomeOf(const std::function<void()>& call)
{
    try {
        call();
        return "ok";
    } catch (const DesktopCloudBusinessReadError& error) {
        return std::string("BusinessReadError.") + error.caseName();
    } catch (const DesktopCloudRuntimeError& error) {
        return std::string("RuntimeError.") + error.caseName();
    } catch (...) {
        // The bare throw raises the exception still being handled, so outcomeOf can name the
        // remaining types. It works only because the lambda runs inside this handler.
        return outcomeOf([] { throw; });
    }
}

// The text is plain ASCII that JSON need not escape, so each extra byte asked for adds one to the
// encoded size; the fixed fields come on top.
VaultPayload conversationPayload(const QString& id, std::size_t textBytes)
{
    VaultConversationPayload payload;
    payload.id = id.toStdString();
    payload.title = "Disk alerts";
    payload.updatedAt = "2026-03-01T09:16:30Z";
    payload.messages.push_back(VaultMessagePayload{dataUUID(0x0f000000).toStdString(), "user",
                                                   std::string(textBytes, 'm'), std::string("2026-03-01T09:16:00Z"),
                                                   VaultMessageTimeSource::provided, "completed", std::nullopt,
                                                   std::nullopt, std::nullopt});
    return VaultPayload(std::move(payload));
}

VaultPayload receipt(const QString& id, std::size_t summaryBytes)
{
    return receiptPayload(id, std::string(summaryBytes, 's'));
}

} // namespace tw::test
