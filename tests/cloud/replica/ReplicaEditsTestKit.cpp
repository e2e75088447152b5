/*
 * Builds edits, payloads and server records with fixed ids and timestamps, and turns the outcome
 * of a call into a text that tests can compare. The fixture opens a store on a folder of its own,
 * while its SQL helpers reach the same replica.sqlite through a separate connection made for each
 * call. A test usually acts through the store, then reads single columns or compares table dumps
 * taken before and after. The lease is shared between fixture and store, so a test that releases
 * it stops the store it is working with.
 */
#include "cloud/replica/ReplicaEditsTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

namespace tw::test {

// Both numbers are padded hex, so editsUUID(10) begins with "0000000a" and editsUUID(900, 2) is
// "00000384-abcd-4ef0-8000-000000000002".
QString editsUUID(int n, int k)
{
    return QStringLiteral("%1-abcd-4ef0-8000-%2")
        .arg(n, 8, 16, QLatin1Char('0'))
        .arg(k, 12, 16, QLatin1Char('0'))
        .toLower();
}

VaultPayload receiptPayload(const QString& id, const std::string& summary)
{
    return VaultPayload(
        VaultTaskReceiptPayload{id.toStdString(), "assistant", "completed", summary, "2026-03-01T09:20:00Z"});
}

CloudLocalEdit putEdit(const QString& id, const std::string& summary, const VaultRootKey& root)
{
    return CloudLocalEdit::put(receiptPayload(id, summary), root.duplicate());
}

CloudLocalEdit deleteEdit(const QString& id, const VaultRootKey& root, VaultObjectKind kind)
{
    return CloudLocalEdit::remove(kind, id, root.duplicate());
}

VaultPayload credentialPayload(const QString& id, VaultCredentialType type, std::size_t secretBytes)
{
    VaultSecretBytes secret(secretBytes);
    // The bytes run 1, 8, 15 and so on modulo 256, a pattern that repeats only after 256 bytes, so
    // a shifted or shortened secret does not compare equal by chance.
    for (std::size_t i = 0; i < secretBytes; ++i)
        secret.data()[i] = static_cast<unsigned char>(i * 7 + 1);
    return VaultPayload(VaultCredentialPayload::make(id.toStdString(), editsUUID(99).toStdString(), type,
                                                     QByteArray(32, '\x5a'), std::move(secret)));
}

std::string summaryOf(const std::optional<VaultPayload>& payload)
{
    if (!payload)
        return "<none>";
    const auto* receipt = payload->get<VaultTaskReceiptPayload>();
    return receipt ? receipt->summary : "<other kind>";
}

// The handlers are tried from top to bottom, so the one for std::exception has to stay last:
// placed higher, it would take every error derived from it and the case name would be lost.
// Something thrown that is not a std::exception passes through to the caller.
std::string outcomeOf(const std::function<void()>& call)
{
    try {
        call();
        return "ok";
    } catch (const CloudReplicaError& error) {
        return std::string("CloudReplicaError.") + error.caseName();
    } catch (const VaultError& error) {
        return std::string("VaultError.") + error.caseName();
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const DecodingError&) {
        return "DecodingError";
    } catch (const StrictJsonError&) {
        return "StrictJsonError";
    } catch (const std::exception&) {
        // The text of an unknown error is left out: it might carry data.
        return "other error";
    }
}

QString hexOf(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

CloudVaultReceipt receiptFor(VaultObjectKind kind, const QString& id, std::uint64_t revision, std::uint64_t keyEpoch,
                             std::int64_t cursor, bool deleted)
{
    CloudVaultReceipt receipt;
    receipt.kind = kind;
    receipt.id = id;
    receipt.revision = revision;
    receipt.keyEpoch = keyEpoch;
    receipt.changeCursor = cursor;
    receipt.committedAt = QStringLiteral("2026-03-01T09:20:00Z");
    if (deleted)
        receipt.deletedAt = QStringLiteral("2026-03-01T09:21:00Z");
    return receipt;
}

CloudVaultRecord serverRecordFor(const VaultScope& scope, const QString& id, const std::string& summary,
                                 std::uint64_t revision, std::int64_t cursor, const VaultRootKey& root)
{
    // Kind, id, revision and key epoch go into the seal context here and into the receipt below
    // with the same values, so envelope and receipt agree. The last id is derived from the
    // revision, which gives each revision of an object its own.
    const VaultSealContext context = VaultSealContext::make(scope, VaultObjectKind::taskReceipt, id, root.keyEpoch(),
                                                            revision, editsUUID(900, static_cast<int>(revision)));
    VaultEnvelope envelope = VaultCrypto::sealPayload(receiptPayload(id, summary), context, root);
    return CloudVaultRecord::make(receiptFor(VaultObjectKind::taskReceipt, id, revision, root.keyEpoch(), cursor),
                                  std::move(envelope));
}

// Members are initialised in the order the class declares them: folder and lease must come before
// the store, which is opened from both. Destruction runs the other way, so the store goes before
// its folder.
EditsFixture::EditsFixture()
    : lease_(std::make_shared<CloudReplicaLease>(replicaScope())), store_(folder_.open(replicaScope(), lease_))
{
}

void EditsFixture::TearDown()
{
    expectPendingMarksHeld(folder_.file("replica.sqlite"));
}

void EditsFixture::sql(const std::string& statement)
{
    RawDatabase database(folder_.file("replica.sqlite"));
    database.exec(statement);
}

QStringList EditsFixture::column(const std::string& query)
{
    RawDatabase database(folder_.file("replica.sqlite"));
    return database.column(query);
}

std::int64_t EditsFixture::integer(const std::string& query)
{
    RawDatabase database(folder_.file("replica.sqlite"));
    return database.integer(query);
}

// In SQL, joining text with NULL gives NULL and would lose the whole line, hence ifnull() for the
// revision and hex() for the blobs. The LEFT JOIN keeps objects that have no records row, and the
// sorting makes two dumps of equal tables equal texts.
QString EditsFixture::snapshotOfTables()
{
    RawDatabase database(folder_.file("replica.sqlite"));
    QStringList parts;
    parts += database.column("SELECT kind||'|'||id||'|'||ifnull(server_revision,'-')||'|'||hex(server_record)||'|'"
                             "||server_deleted||'|'||local_version||'|'||hex(local_snapshot) "
                             "FROM replica_objects LEFT JOIN replica_records USING(record_row) ORDER BY kind,id");
    parts += database.column("SELECT kind||'|'||id||'|'||method||'|'||hex(body)||'|'||local_version||'|'||mutation_id "
                             "FROM replica_outbox ORDER BY kind,id");
    parts += database.column("SELECT cursor||'|'||minimum_epoch FROM replica_meta");
    return parts.join(u'\n');
}

// An existing row is kept and only its server side is rewritten, so a pending local edit survives.
// Nothing compares `id` with the id inside `record`; a test can store another object's record on
// purpose.
void EditsFixture::putServerCopy(const QString& id, const CloudVaultRecord& record)
{
    const std::string where = "kind='taskReceipt' AND id='" + id.toStdString() + "'";
    sql("INSERT INTO replica_objects(kind,id) VALUES('taskReceipt','" + id.toStdString()
        + "') ON CONFLICT(kind,id) DO NOTHING;UPDATE replica_objects SET server_revision="
        + std::to_string(record.receipt().revision) + ",server_deleted=0 WHERE " + where + ";"
        + test::updateRecordsSQL(where, "server_record=X'" + hexOf(record.storageEncoding()).toStdString() + "'"));
}

CloudPreparedMutation EditsFixture::preparedNewObject(const QString& id, const std::string& summary)
{
    store().apply(putEdit(id, summary, root_));
    store().markRemoteMissing(VaultObjectKind::taskReceipt, id);
    std::optional<CloudPreparedMutation> mutation = store().prepareMutation(VaultObjectKind::taskReceipt, id, root_);
    // A gtest ASSERT cannot be used in a function that returns a value, so a missing mutation is
    // thrown and fails the test that way.
    if (!mutation)
        throw std::runtime_error("the new object was not prepared");
    return std::move(*mutation);
}

} // namespace tw::test
