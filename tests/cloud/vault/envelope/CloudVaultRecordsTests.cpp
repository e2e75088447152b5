/*
 * Pins how vault receipts, records, change pages and prepared mutations are decoded, checked and
 * written back. Most tests are tables: a row holds an input and the text outcome() must give for
 * it, so it fixes which error is raised as well as whether the call fails. The builders receipt()
 * and envelopeAt() make values directly, while receiptOf() and editedDocument() go through JSON
 * text, so rules on values and rules on the wire are reached separately. Rows mostly change one
 * thing from an accepted baseline, which lets a failing row name the rule that moved. The limits
 * tested sit around 2^63 and 2^64, where signed and unsigned reading part ways.
 */
#include "cloud/vault/envelope/EnvelopeTestKit.h"

#include "cloud/vault/CloudVaultRecords.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test::envelope;

// Members stand in alphabetical order without spaces, because StorageEncoding compares these bytes
// directly with what storageEncoding() writes. The values are those of receipt(7, 12), so the two
// must be changed together.
const QByteArray receiptDocument =
    R"({"changeCursor":12,"committedAt":"2026-12-28T09:42:00Z","deletedAt":null,)"
    R"("id":"0f0e0d0c-0b0a-4908-8706-050403020100","keyEpoch":3,"kind":"connection","revision":7})";

// With allowingEnvelope left false, an "envelope" member counts as an unknown one and is refused.
CloudVaultReceipt receiptOf(const QByteArray& document, bool allowingEnvelope = false)
{
    return CloudVaultReceipt::decode(sjson::parse(document), allowingEnvelope);
}

// Takes the cursor before the epoch, while the braces below take the epoch before the cursor:
// receipt(5, 20, 3) is revision 5 at cursor 20 in epoch 3. No decoding is involved, so pages and
// records can be filled with receipts in combinations that the code under test must refuse.
CloudVaultReceipt receipt(std::uint64_t revision, std::int64_t cursor, std::uint64_t epoch = 3,
                          std::optional<QString> deletedAt = std::nullopt, const QString& id = objectID)
{
    return CloudVaultReceipt{VaultObjectKind::connection, id, revision, epoch, cursor,
                             QStringLiteral("2026-12-28T09:42:00Z"), std::move(deletedAt)};
}

// The ciphertext is sixteen filler bytes and nothing is encrypted. That is enough here, since
// these tests look at the kind, id, epoch and revision an envelope carries and do not open it.
VaultEnvelope envelopeAt(std::uint64_t revision, std::uint64_t epoch = 3, VaultObjectKind kind = VaultObjectKind::connection,
                         const QString& id = objectID)
{
    return VaultEnvelope::make(VaultSealContext::make(fixedScope(), kind, id, epoch, revision, mutationID), fixedNonce(),
                               QByteArray(16, 'c'));
}

TEST(CloudVaultReceiptTest, DecodingRules)
{
    const std::string doc = receiptDocument.toStdString();
    // Replaces or adds one member, or removes it when raw is std::nullopt. The text goes in as it
    // stands, so a string value has to bring its own quotes.
    auto with = [&](const std::string& member, const std::optional<std::string>& raw) {
        return editedDocument(receiptDocument, {{member, raw}});
    };
    struct Case {
        const char* name;
        QByteArray document;
        std::string expected;
    };
    // The error tells how far decoding got. A missing member or one of another type is a
    // DecodingError, a readable value that breaks a rule is CloudError.invalidResponse, and an
    // unknown member is VaultError.invalidEnvelope. An absent deletedAt is the exception, giving
    // invalidResponse: it must be present, and is null for a live object. Revisions are read as
    // unsigned, so 2^63 is read and then refused, while 2^64 cannot be read. The cursor is signed,
    // so reading already fails at 2^63. The 65-byte time is 20 characters, 44 digits and the Z.
    const std::vector<Case> cases = {
        {"valid", receiptDocument, "ok"},
        {"deletion", with("deletedAt", R"("2026-12-28T10:00:00.123+02:00")"), "ok"},
        {"no deletedAt member", with("deletedAt", std::nullopt), "CloudError.invalidResponse"},
        {"deletedAt of another type", with("deletedAt", "5"), "DecodingError"},
        {"deletedAt no time", with("deletedAt", R"("2026-12-28")"), "CloudError.invalidResponse"},
        {"extra member", with("extra", "1"), "VaultError.invalidEnvelope"},
        {"envelope member outside a record", with("envelope", "{}"), "VaultError.invalidEnvelope"},
        {"missing kind", with("kind", std::nullopt), "DecodingError"},
        {"unknown kind", with("kind", R"("folder")"), "DecodingError"},
        {"id in capitals", with("id", R"("0F0E0D0C-0B0A-4908-8706-050403020100")"), "CloudError.invalidResponse"},
        {"id no UUID", with("id", R"("object")"), "CloudError.invalidResponse"},
        {"revision 0", with("revision", "0"), "CloudError.invalidResponse"},
        {"revision 2^63-1", with("revision", "9223372036854775807"), "ok"},
        {"revision 2^63", with("revision", "9223372036854775808"), "CloudError.invalidResponse"},
        {"revision 2^64-1", with("revision", "18446744073709551615"), "CloudError.invalidResponse"},
        {"revision 2^64", with("revision", "18446744073709551616"), "DecodingError"},
        {"revision 1e3", with("revision", "1e3"), "DecodingError"},
        {"revision 1.0", with("revision", "1.0"), "DecodingError"},
        {"key epoch 0", with("keyEpoch", "0"), "CloudError.invalidResponse"},
        {"key epoch 2^63", with("keyEpoch", "9223372036854775808"), "CloudError.invalidResponse"},
        {"cursor 0", with("changeCursor", "0"), "CloudError.invalidResponse"},
        {"cursor -1", with("changeCursor", "-1"), "CloudError.invalidResponse"},
        {"cursor 2^63-1", with("changeCursor", "9223372036854775807"), "ok"},
        {"cursor 2^63", with("changeCursor", "9223372036854775808"), "DecodingError"},
        {"committed without a time", with("committedAt", R"("2026-12-28")"), "CloudError.invalidResponse"},
        {"committed with three fractional digits and an offset",
         with("committedAt", R"("2026-12-28T09:42:00.123+02:00")"), "ok"},
        {"committed in lower case", with("committedAt", R"("2026-12-28t09:42:00z")"), "CloudError.invalidResponse"},
        {"committed 65 bytes", with("committedAt", "\"2026-12-28T09:42:00." + std::string(44, '1') + "Z\""),
         "CloudError.invalidResponse"},
        {"committed of another type", with("committedAt", "1"), "DecodingError"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { receiptOf(c.document); }), c.expected) << c.name;

    // The flag admits the member without looking into it: an empty object is no envelope, yet the
    // receipt decodes. editedDocument() appends the member after "revision", so this also shows
    // that members need not arrive in sorted order.
    EXPECT_EQ(outcome([&] { receiptOf(with("envelope", "{}"), true); }), "ok");
    const CloudVaultReceipt plain = receiptOf(receiptDocument);
    EXPECT_FALSE(plain.isDeletion());
    // Ties the JSON text to the builder, so later tests can use receipt(7, 12) in place of the
    // document.
    EXPECT_EQ(plain, receipt(7, 12));
    // The time is kept as the text that arrived and is not turned into a date value, so it can be
    // written back unchanged.
    EXPECT_EQ(receiptOf(with("deletedAt", R"("2026-12-28T10:00:00Z")")).deletedAt, "2026-12-28T10:00:00Z");
}

TEST(CloudVaultReceiptTest, StorageEncoding)
{
    // A live receipt writes deletedAt as null instead of leaving it out. Decoding refuses a
    // receipt without that member, so omitting it would make stored receipts unreadable.
    EXPECT_EQ(receipt(7, 12).storageEncoding(), receiptDocument);
    const CloudVaultReceipt deletion = receipt(8, 13, 3, QStringLiteral("2026-12-28T10:00:00Z"));
    EXPECT_EQ(deletion.storageEncoding(),
              R"({"changeCursor":13,"committedAt":"2026-12-28T09:42:00Z","deletedAt":"2026-12-28T10:00:00Z",)"
              R"("id":"0f0e0d0c-0b0a-4908-8706-050403020100","keyEpoch":3,"kind":"connection","revision":8})");
    // What is stored must decode to an equal value, here for a deletion, whose deletedAt is a
    // string and not null.
    EXPECT_EQ(receiptOf(deletion.storageEncoding()), deletion);
}

TEST(CloudVaultReceiptTest, Matches)
{
    // The baseline of the table: revision 5, cursor 20, epoch 3. Other receipts are read relative
    // to it, so receipt(6, 19, 3) is one revision newer but one cursor earlier.
    const CloudVaultReceipt a = receipt(5, 20, 3);
    const QString when = QStringLiteral("2026-12-28T10:00:00Z");
    struct Case {
        const char* name;
        CloudVaultReceipt first;
        CloudVaultReceipt second;
        // Lets the second receipt have a lower revision than the first. The ordering of cursors
        // and epochs is still checked, only in the other direction.
        bool admittingOlder;
        std::string expected;
    };
    // Revision, cursor and epoch have to move together. At an equal revision the receipts must be
    // identical. A newer one needs a higher cursor and an epoch that has not fallen, and nothing
    // may follow a deletion: from (5, 20, 3), revision 6 passes at cursor 21 but not at 20 or 19.
    // An older one, when admitted, needs the mirror image, so revision 4 passes at cursor 19 but
    // not at 21 or in epoch 4, and it may not be a deletion, since a newer revision exists.
    const std::vector<Case> cases = {
        {"the same receipt", a, a, false, "ok"},
        {"same revision, another cursor", a, receipt(5, 21, 3), false, "CloudReplicaError.checkpointRejected"},
        {"another object", a, receipt(6, 21, 3, std::nullopt, otherUUID), false, "CloudReplicaError.checkpointRejected"},
        {"newer", a, receipt(6, 21, 3), false, "ok"},
        {"newer at a higher epoch", a, receipt(9, 30, 4), false, "ok"},
        {"newer deletion", a, receipt(6, 21, 3, when), false, "ok"},
        {"newer after a deletion", receipt(5, 20, 3, when), receipt(6, 21, 3), false,
         "CloudReplicaError.checkpointRejected"},
        {"newer at an earlier cursor", a, receipt(6, 19, 3), false, "CloudReplicaError.checkpointRejected"},
        {"newer at the same cursor", a, receipt(6, 20, 3), false, "CloudReplicaError.checkpointRejected"},
        {"newer at a lower epoch", a, receipt(6, 21, 2), false, "CloudReplicaError.checkpointRejected"},
        {"older without the flag", a, receipt(4, 19, 3), false, "CloudReplicaError.checkpointRejected"},
        {"older with the flag", a, receipt(4, 19, 3), true, "ok"},
        {"older deletion", a, receipt(4, 19, 3, when), true, "CloudReplicaError.checkpointRejected"},
        {"older at a later cursor", a, receipt(4, 21, 3), true, "CloudReplicaError.checkpointRejected"},
        {"older at a higher epoch", a, receipt(4, 19, 4), true, "CloudReplicaError.checkpointRejected"},
    };
    // matches() reports a conflict by throwing, so returning at all is the "ok" of the table.
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { c.first.matches(c.second, c.admittingOlder); }), c.expected) << c.name;
}

TEST(CloudVaultRecordTest, PairingDecodingAndEncoding)
{
    // Revision 7, epoch 3, kind and id agree with receipt(7, 12), which is what lets make() accept
    // the pair.
    const VaultEnvelope envelope = envelopeAt(7);
    const CloudVaultRecord record = CloudVaultRecord::make(receipt(7, 12), envelope);
    const QByteArray encoded = record.storageEncoding();
    // A record is one flat object: the envelope sits among the receipt's members at its sorted
    // place, after deletedAt, and does not wrap them.
    EXPECT_TRUE(encoded.startsWith(R"({"changeCursor":12,"committedAt":"2026-12-28T09:42:00Z","deletedAt":null,"envelope":{)"));
    // Parsing and writing canonically gives the same bytes back, so the encoding is already
    // canonical, nested envelope included. Slash::raw matters because Base64 text may contain
    // slashes.
    EXPECT_EQ(sjson::writeCanonical(sjson::parse(encoded), sjson::Slash::raw), encoded);
    EXPECT_EQ(CloudVaultRecord::decode(sjson::parse(encoded)), record);

    struct Case {
        const char* name;
        CloudVaultReceipt receipt;
        VaultEnvelope envelope;
    };
    // Each row breaks one part of the pairing between receipt and envelope. In the last row
    // revision, epoch, kind and id all agree, and the pair is refused because a deletion carries
    // no envelope.
    const std::vector<Case> mismatched = {
        {"revision 5 against 6", receipt(6, 12), envelopeAt(5)},
        {"epoch", receipt(7, 12, 4), envelopeAt(7, 3)},
        {"kind", receipt(7, 12), envelopeAt(7, 3, VaultObjectKind::preferences)},
        {"id", receipt(7, 12), envelopeAt(7, 3, VaultObjectKind::connection, otherUUID)},
        {"a deletion", receipt(7, 12, 3, QStringLiteral("2026-12-28T10:00:00Z")), envelopeAt(7)},
    };
    for (const Case& c : mismatched) {
        // The same mismatch has two names. Joining two values in memory gives
        // CloudReplicaError.corrupt, while reading the pair from a document gives
        // CloudError.invalidResponse, so a caller can tell bad local data from a bad answer.
        EXPECT_EQ(outcome([&] { CloudVaultRecord::make(c.receipt, c.envelope); }), "CloudReplicaError.corrupt") << c.name;
        // The same pair as the service would send it.
        QByteArray document = c.receipt.storageEncoding();
        // Drops the receipt's closing brace so that the envelope can be added as one more member;
        // the next line puts the brace back.
        document.chop(1);
        document += ",\"envelope\":" + c.envelope.encoded() + "}";
        EXPECT_EQ(outcome([&] { CloudVaultRecord::decode(sjson::parse(document)); }), "CloudError.invalidResponse")
            << c.name;
    }

    // The id is compared exactly: an envelope that writes it in capitals is
    // not the receipt's object.
    QByteArray upper = receipt(7, 12).storageEncoding();
    upper.chop(1);
    upper += ",\"envelope\":"
        + editedDocument(envelope.encoded(), {{"id", jsonString(objectID.toUpper())}}) + "}";
    EXPECT_EQ(outcome([&] { CloudVaultRecord::decode(sjson::parse(upper)); }), "CloudError.invalidResponse");
    // A receipt alone is no record. The missing envelope is reported as a missing member, not as a
    // failed pairing.
    EXPECT_EQ(outcome([&] { CloudVaultRecord::decode(sjson::parse(receiptDocument)); }), "DecodingError");

    // record() returns a pointer, which is null when the lookup holds no record. A caller has to
    // test it, or look at value(), before using it.
    EXPECT_EQ(CloudVaultLookup::found(record).record()->receipt(), receipt(7, 12));
    EXPECT_EQ(CloudVaultLookup::missing().record(), nullptr);
    EXPECT_EQ(CloudVaultLookup::deleted().value(), CloudVaultLookup::Case::deleted);
}

TEST(CloudVaultChangePageTest, DecodingAndValidation)
{
    // Builds a page without checking it, so the tables can hold pages with too many changes, a
    // negative cursor or gaps.
    auto page = [](const std::vector<CloudVaultReceipt>& changes, std::int64_t next, bool more) {
        return CloudVaultChangePage{changes, next, more};
    };
    // Cursors 11, 12 and 13, with the first and third change on the same object at revisions 1 and
    // 2. The change to another object between them means revisions have to be followed per object
    // and not from one entry to the next.
    const CloudVaultChangePage three = page({receipt(1, 11), receipt(1, 12, 3, std::nullopt, otherUUID), receipt(2, 13)}, 13, false);
    EXPECT_EQ(CloudVaultChangePage::decode(sjson::parse(three.storageEncoding())), three);
    EXPECT_TRUE(three.storageEncoding().startsWith(R"({"changes":[{"changeCursor":11,)"));

    std::vector<CloudVaultReceipt> many;
    // The index is padded to twelve digits, so 100 becomes 000000000100 and each id is a distinct,
    // well-formed UUID. All receipts have revision 1 and the cursors run from 1 to 101, which
    // leaves the number of changes as what is wrong with the longer page.
    for (int i = 0; i < 101; ++i)
        many.push_back(receipt(1, 1 + i, 3, std::nullopt, QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'))));
    const std::vector<CloudVaultReceipt> hundred(many.begin(), many.begin() + 100);
    struct DecodeCase {
        const char* name;
        QByteArray document;
        std::string expected;
    };
    // Decoding has its own ceiling of 100 changes, apart from the limit a caller gives to
    // validate(). A change is read as a receipt without an envelope, so one that carries an
    // envelope is refused. The number 1e3 is refused although its value is whole, since cursors
    // must be written as plain integers.
    const std::vector<DecodeCase> decoding = {
        {"100 changes", page(hundred, 100, true).storageEncoding(), "ok"},
        {"101 changes", page(many, 101, true).storageEncoding(), "CloudError.invalidResponse"},
        {"negative cursor", page({}, -1, false).storageEncoding(), "CloudError.invalidResponse"},
        {"extra member", R"({"changes":[],"nextCursor":0,"hasMore":false,"x":1})", "VaultError.invalidEnvelope"},
        {"missing hasMore", R"({"changes":[],"nextCursor":0})", "DecodingError"},
        {"changes of another type", R"({"changes":{},"nextCursor":0,"hasMore":false})", "DecodingError"},
        {"a change with an envelope",
         "{\"changes\":[" + editedDocument(receiptDocument, {{"envelope", "{}"}}) + "],\"nextCursor\":12,\"hasMore\":false}",
         "VaultError.invalidEnvelope"},
        {"cursor 1e3", R"({"changes":[],"nextCursor":1e3,"hasMore":false})", "DecodingError"},
    };
    for (const DecodeCase& c : decoding)
        EXPECT_EQ(outcome([&] { CloudVaultChangePage::decode(sjson::parse(c.document)); }), c.expected) << c.name;

    const QString when = QStringLiteral("2026-12-28T10:00:00Z");
    struct ValidateCase {
        const char* name;
        CloudVaultChangePage page;
        // The cursor the request started from. The first change has to be at after + 1.
        std::int64_t after;
        // The number of changes the request asked for; a page may hold fewer but not more.
        std::int64_t limit;
        std::string expected;
    };
    // Cursors must run without a gap from after + 1, and nextCursor must be the last of them:
    // after 10 come 11, 12, 13, ending at 13. An empty page must stay at the request's cursor and
    // not claim more, or a reader would keep asking without moving on. For one object each
    // revision is the one before plus 1, the epoch may rise but not fall, and nothing follows a
    // deletion. The last rows guard the additions: neither a revision nor a cursor of 2^63-1 has a
    // successor, so a wrapped sum must not pass.
    const std::vector<ValidateCase> validation = {
        {"empty at the cursor", page({}, 10, false), 10, 100, "ok"},
        {"empty claiming more", page({}, 10, true), 10, 100, "CloudError.invalidResponse"},
        {"empty elsewhere", page({}, 11, false), 10, 100, "CloudError.invalidResponse"},
        {"negative request cursor", page({}, -1, false), -1, 100, "CloudError.invalidResponse"},
        {"11, 12, 13 ending at 13", three, 10, 100, "ok"},
        {"ending at 14", page(three.changes, 14, false), 10, 100, "CloudError.invalidResponse"},
        {"11 then 13", page({receipt(1, 11), receipt(2, 13)}, 13, false), 10, 100, "CloudError.invalidResponse"},
        {"not from the cursor", page({receipt(1, 12)}, 12, false), 10, 100, "CloudError.invalidResponse"},
        {"over the limit", three, 10, 2, "CloudError.invalidResponse"},
        {"same object, next revision", page({receipt(4, 11), receipt(5, 12)}, 12, false), 10, 100, "ok"},
        {"same object, revision skipped", page({receipt(4, 11), receipt(6, 12)}, 12, false), 10, 100,
         "CloudError.invalidResponse"},
        {"same object, same revision", page({receipt(4, 11), receipt(4, 12)}, 12, false), 10, 100,
         "CloudError.invalidResponse"},
        {"same object after its deletion", page({receipt(4, 11, 3, when), receipt(5, 12)}, 12, false), 10, 100,
         "CloudError.invalidResponse"},
        {"same object, epoch fell", page({receipt(4, 11, 3), receipt(5, 12, 2)}, 12, false), 10, 100,
         "CloudError.invalidResponse"},
        {"same object, epoch rose", page({receipt(4, 11, 3), receipt(5, 12, 4)}, 12, false), 10, 100, "ok"},
        {"same object after 2^63-1",
         page({receipt(9223372036854775807ull, 11), receipt(9223372036854775807ull, 12)}, 12, false), 10, 100,
         "CloudError.invalidResponse"},
        {"a cursor past 2^63-1", page({receipt(1, 9223372036854775807ll)}, 9223372036854775807ll, false),
         9223372036854775807ll, 100, "CloudError.invalidResponse"},
        {"up to 2^63-1", page({receipt(1, 9223372036854775807ll)}, 9223372036854775807ll, false),
         9223372036854775806ll, 100, "ok"},
    };
    for (const ValidateCase& c : validation)
        EXPECT_EQ(outcome([&] { c.page.validate(c.after, c.limit); }), c.expected) << c.name;
    // With no changes the starting cursor comes back as it is. Otherwise the result is the cursor
    // of the last change, here 13.
    EXPECT_EQ(verifyChangeSequence({}, 42), 42);
    EXPECT_EQ(verifyChangeSequence(three.changes, 10), 13);
}

TEST(CloudPreparedMutationTest, Put)
{
    // Revision 1 goes with an expected revision of 0: an envelope's revision must be the expected
    // one plus 1.
    const VaultEnvelope envelope = envelopeAt(1);
    const CloudPreparedMutation put = CloudPreparedMutation::put(fixedScope(), envelope, 0);
    EXPECT_EQ(put.method(), "PUT");
    EXPECT_EQ(put.path(), "/v1/vault/objects/connection/" + objectID);
    EXPECT_EQ(put.kind(), VaultObjectKind::connection);
    EXPECT_EQ(put.id(), objectID);
    EXPECT_EQ(put.keyEpoch(), 3u);
    EXPECT_EQ(put.expectedRevision(), 0u);
    EXPECT_EQ(put.mutationID(), mutationID);
    EXPECT_EQ(put.body(), VaultMutation::make(0, envelope).storageEncoding());
    // Rebuilding from the separate parts must give a mutation equal to the one put() made, so a
    // mutation can be kept as scope, kind, id, method and body and restored through make().
    EXPECT_EQ(CloudPreparedMutation::make(fixedScope(), VaultObjectKind::connection, objectID, "PUT", put.body()), put);

    // Differs from fixedScope() in the vault ID alone, so a refusal can only come from comparing
    // vaults.
    const VaultScope otherVault = VaultScope::validated(issuerText, subject, accountID, otherUUID);
    EXPECT_EQ(outcome([&] { CloudPreparedMutation::put(otherVault, envelope, 0); }), "VaultError.invalidScope");
    // The envelope has revision 1, but after an expected revision of 1 it would have to be 2.
    EXPECT_EQ(outcome([&] { CloudPreparedMutation::put(fixedScope(), envelope, 1); }), "VaultError.invalidEnvelope");

    const QByteArray body = put.body();
    // Uses an id of its own because the shared mutationID contains digits only, and capitals would
    // leave it unchanged.
    const QByteArray upperEnvelope =
        "{\"envelope\":" + editedDocument(envelope.encoded(), {{"mutationID", "\"ABCDEF01-2345-4678-89AB-CDEF01234567\""}})
        + ",\"expectedRevision\":0}";
    struct Case {
        const char* name;
        VaultScope scope;
        VaultObjectKind kind;
        QString id;
        QString method;
        QByteArray body;
        std::string expected;
    };
    const VaultObjectKind connection = VaultObjectKind::connection;
    // make() compares the given parts with the body and refuses a difference as
    // CloudError.invalidRequest. Ids must already be in lower case and the method in capitals, as
    // nothing is converted here. A body that cannot be read as a mutation keeps the error of the
    // step that refused it: invalidPayload for the JSON, DecodingError for a missing member,
    // invalidEnvelope for a revision that does not follow.
    const std::vector<Case> cases = {
        {"valid", fixedScope(), connection, objectID, "PUT", body, "ok"},
        {"another vault", otherVault, connection, objectID, "PUT", body, "CloudError.invalidRequest"},
        {"another kind", fixedScope(), VaultObjectKind::preferences, objectID, "PUT", body, "CloudError.invalidRequest"},
        {"another id", fixedScope(), connection, otherUUID, "PUT", body, "CloudError.invalidRequest"},
        {"id in capitals", fixedScope(), connection, objectID.toUpper(), "PUT", body, "CloudError.invalidRequest"},
        {"mutation ID in capitals", fixedScope(), connection, objectID, "PUT", upperEnvelope, "CloudError.invalidRequest"},
        {"method in lower case", fixedScope(), connection, objectID, "put", body, "CloudError.invalidRequest"},
        {"method POST", fixedScope(), connection, objectID, "POST", body, "CloudError.invalidRequest"},
        {"not strict JSON", fixedScope(), connection, objectID, "PUT", body + " x", "VaultError.invalidPayload"},
        {"not a mutation", fixedScope(), connection, objectID, "PUT", "{\"expectedRevision\":0}", "DecodingError"},
        {"a mutation that does not follow", fixedScope(), connection, objectID, "PUT",
         QByteArray(body).replace("\"expectedRevision\":0", "\"expectedRevision\":1"), "VaultError.invalidEnvelope"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { CloudPreparedMutation::make(c.scope, c.kind, c.id, c.method, c.body); }), c.expected)
            << c.name;

    // The body's size limit comes before its JSON.
    QByteArray atLimit = body;
    // Pads with spaces, which JSON allows after the value, so only the length changes. The body
    // ends at exactly 25,165,824 bytes, which is 24 MiB and still accepted; one more space is
    // refused.
    atLimit.append(QByteArray(25'165'824 - atLimit.size(), ' '));
    EXPECT_EQ(outcome([&] { CloudPreparedMutation::make(fixedScope(), connection, objectID, "PUT", atLimit); }), "ok");
    EXPECT_EQ(outcome([&] { CloudPreparedMutation::make(fixedScope(), connection, objectID, "PUT", atLimit + " "); }),
              "CloudError.invalidRequest");
}

// The upload a mutation hands out is the one its body holds, whether it was
// kept from make() (a small body) or is read again (a large one), and two
// mutations of one body are equal whichever of them read it.
TEST(CloudPreparedMutationTest, TheUploadIsTheBodysWhetherKeptOrReadAgain)
{
    const VaultEnvelope envelope = envelopeAt(1);
    const QByteArray small = VaultMutation::make(0, envelope).storageEncoding();
    QByteArray large = small;
    // Trailing spaces bring the body to exactly keptUploadBytes without changing the JSON value,
    // so both bodies must yield the same upload.
    large.append(QByteArray(CloudPreparedMutation::keptUploadBytes - large.size(), ' '));
    for (const QByteArray& body : {small, large}) {
        const CloudPreparedMutation mutation =
            CloudPreparedMutation::make(fixedScope(), VaultObjectKind::connection, objectID, "PUT", body);
        EXPECT_EQ(mutation.upload(), VaultMutation::decodeStrict(body)) << body.size();
        EXPECT_EQ(mutation.upload().envelope(), envelope) << body.size();
        // A copy has to give the same upload as its source, whose upload() has been called by this
        // point.
        const CloudPreparedMutation copy = mutation;
        EXPECT_EQ(copy.upload(), mutation.upload()) << body.size();
        EXPECT_EQ(CloudPreparedMutation::make(fixedScope(), VaultObjectKind::connection, objectID, "PUT", body), mutation)
            << body.size();
    }
    const CloudPreparedMutation deletion =
        CloudPreparedMutation::deletion(fixedScope(), VaultObjectKind::connection, objectID, 3, 7, mutationID);
    // A deletion has no envelope to hand out, so upload() throws. The test fixes that it fails,
    // not with which error.
    EXPECT_NE(outcome([&] { (void)deletion.upload(); }), "ok");
}

TEST(CloudPreparedMutationTest, Delete)
{
    // Unlike make(), deletion() accepts capitals and brings ids to lower case, so the path and
    // body below hold the lower-case form.
    const CloudPreparedMutation deletion = CloudPreparedMutation::deletion(
        fixedScope(), VaultObjectKind::credential, objectID.toUpper(), 3, 7, mutationID.toUpper());
    EXPECT_EQ(deletion.method(), "DELETE");
    EXPECT_EQ(deletion.id(), objectID);
    EXPECT_EQ(deletion.mutationID(), mutationID);
    EXPECT_EQ(deletion.path(), "/v1/vault/objects/credential/" + objectID);
    // Kind and id are absent from the body: for a deletion they travel in the path alone.
    EXPECT_EQ(deletion.body(), R"({"expectedRevision":7,"keyEpoch":3,"mutationID":"99999999-8888-4777-8666-555555555555"})");
    EXPECT_EQ(VaultDeleteWire::storageEncoding(mutationID, 7, 3), deletion.body());

    // Numbers are passed as text, so that 1e3 or 2^64 can reach the reader, which no std::uint64_t
    // argument could express.
    auto body = [](const std::string& expected, const std::string& epoch, const QString& mutation = mutationID) {
        return QByteArray::fromStdString(R"({"expectedRevision":)" + expected + R"(,"keyEpoch":)" + epoch
                                         + R"(,"mutationID":")" + mutation.toStdString() + "\"}");
    };
    struct Case {
        const char* name;
        QByteArray body;
        std::string expected;
    };
    QByteArray largest = body("7", "3");
    // Trailing spaces bring a valid body to exactly 131,072 bytes, the largest accepted for a
    // deletion and far below the limit for a PUT.
    largest.append(QByteArray(131'072 - largest.size(), ' '));
    // A deletion needs an existing revision, so 0 is refused here although a PUT may expect it.
    // The upper bound is 2^63-2, which leaves room for the next revision, 2^63-1, the highest a
    // receipt accepts. The epoch is not counted up and may be 2^63-1 itself. Bad values are
    // reported as invalidRequest, where the same kind of fault in a receipt is invalidResponse.
    const std::vector<Case> cases = {
        {"valid", body("7", "3"), "ok"},
        {"expected revision 0", body("0", "3"), "CloudError.invalidRequest"},
        {"expected revision 2^63-2", body("9223372036854775806", "3"), "ok"},
        {"expected revision 2^63-1", body("9223372036854775807", "3"), "CloudError.invalidRequest"},
        {"expected revision 2^64-1", body("18446744073709551615", "3"), "CloudError.invalidRequest"},
        {"expected revision 2^64", body("18446744073709551616", "3"), "DecodingError"},
        {"expected revision 1e3", body("1e3", "3"), "DecodingError"},
        {"expected revision 1.0", body("1.0", "3"), "DecodingError"},
        {"epoch 0", body("7", "0"), "CloudError.invalidRequest"},
        {"epoch 2^63-1", body("7", "9223372036854775807"), "ok"},
        {"epoch 2^63", body("7", "9223372036854775808"), "CloudError.invalidRequest"},
        {"mutation ID in capitals", body("7", "3", "ABCDEF01-2345-4678-89AB-CDEF01234567"), "CloudError.invalidRequest"},
        {"mutation ID in lower case", body("7", "3", "abcdef01-2345-4678-89ab-cdef01234567"), "ok"},
        {"mutation ID no UUID", body("7", "3", "m-1"), "CloudError.invalidRequest"},
        {"extra member", R"({"expectedRevision":7,"keyEpoch":3,"mutationID":"99999999-8888-4777-8666-555555555555","x":0})",
         "VaultError.invalidEnvelope"},
        {"missing epoch", R"({"expectedRevision":7,"mutationID":"99999999-8888-4777-8666-555555555555"})", "DecodingError"},
        {"128 KiB", largest, "ok"},
        {"one byte more", largest + " ", "CloudError.invalidRequest"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] {
                      CloudPreparedMutation::make(fixedScope(), VaultObjectKind::credential, objectID, "DELETE", c.body);
                  }),
                  c.expected)
            << c.name;
}

TEST(CloudVaultTimestampTest, Rule)
{
    // Seconds, the capital T and a zone are required, the zone being Z or an offset with a colon.
    // The date must exist: 29 February passes in 2024 and fails in 2026. The length limit is 64
    // bytes, so 20 characters, 43 fractional digits and the Z just fit, while 44 digits do not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2026-12-28T09:42:00Z", true},
        {"2026-12-28T09:42:00.123+02:00", true},
        {"2026-12-28T09:42:00-05:30", true},
        {"2024-02-29T00:00:00Z", true},
        {"2026-02-29T00:00:00Z", false},
        {"2026-12-28", false},
        {"2026-12-28T09:42Z", false},
        {"2026-12-28 09:42:00Z", false},
        {"2026-12-28T09:42:00", false},
        {"2026-12-28T09:42:00+0200", false},
        {"2026-12-28T09:42:00." + std::string(43, '1') + "Z", true},
        {"2026-12-28T09:42:00." + std::string(44, '1') + "Z", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(isValidVaultTimestamp(text), valid) << text;
}

} // namespace
} // namespace tw
