/*
 * Checks the additional data, the envelope document and the mutation around it against golden
 * bytes, limits and error names. Most decoding cases start from one golden envelope and change
 * single members with editedDocument. The calls that may fail run inside outcome, which gives "ok"
 * or the name of the error, so the tables also settle which error wins when a document has several
 * defects. Nothing is decrypted here: many ciphertexts are filler, and an accepted envelope is
 * well formed but not thereby authentic. The tests share constants and no changing state, so their
 * order does not matter.
 */
#include "cloud/vault/envelope/EnvelopeTestKit.h"

#include "cloud/vault/VaultEnvelope.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test::envelope;

// The golden envelope: the preferences payload of the test kit sealed with
// the fixed root key, context (kind preferences) and nonce.
const QByteArray goldenEnvelope =
    R"({"ciphertext":"38aOTU15Wtd0qEPqk8K/UZiodQXwD1bnphckNGy1TPfVQ6KIC13t9jg+aD1Jtle3A6LA/TSWA9mU1gRPRVX0HS8k/AWtqIXEz/CmbD8Cq5mV3aANZYM2dNzed8kpahDIXWwxLO2/",)"
    R"("cryptoVersion":1,"id":"0f0e0d0c-0b0a-4908-8706-050403020100","keyEpoch":3,"kind":"preferences",)"
    R"("mutationID":"99999999-8888-4777-8666-555555555555","nonce":"oKGio6Slpqeoqaqr","payloadSchemaVersion":2,)"
    R"("revision":7,"vaultID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})";

// Additional data of fixedContext(), whose kind is connection, so these are not the bytes that
// goldenEnvelope, of kind preferences, was sealed with. Each line is one framed part: a four-byte
// big-endian length, then that many bytes. The ninth, 0000000400000002, is length 4 and the value
// 2; epoch and revision take eight bytes each.
const char* const goldenAAD =
    "0000001c7461726e7769636b2d7661756c742d6f626a6563742d6161642d7631"
    "0000002668747470733a2f2f69642e6578616d706c652e636f6d2f7265616c6d732f7461726e7769636b"
    "00000009757365722d37663361"
    "0000002431313131313131312d323232322d343333332d383434342d353535353535353535353535"
    "0000002461616161616161612d626262622d346363632d386464642d656565656565656565656565"
    "0000000a636f6e6e656374696f6e"
    "0000002430663065306430632d306230612d343930382d383730362d303530343033303230313030"
    "000000080000000000000003"
    "0000000400000002"
    "000000080000000000000007"
    "0000002439393939393939392d383838382d343737372d383636362d353535353535353535353535";

// The parts of a framed input: each length prefix and its bytes.
std::vector<QByteArray> framedParts(const QByteArray& framed)
{
    // Walks the input from prefix to prefix. A length that runs past the end makes mid() return
    // fewer bytes but still moves the position by the full length, so the check after the loop
    // notices it: 10 bytes with a first prefix of 7 end at 11, not 10. One to three bytes left
    // over end the loop early and are noticed too.
    std::vector<QByteArray> parts;
    qsizetype at = 0;
    while (at + 4 <= framed.size()) {
        // Read as unsigned, because plain char may be signed and a byte from 0x80 up would then
        // become a negative number in the shifts. The prefix 0000001c gives 28, the length of the
        // first part.
        const auto* p = reinterpret_cast<const unsigned char*>(framed.constData() + at);
        const qsizetype length = (qsizetype(p[0]) << 24) | (qsizetype(p[1]) << 16) | (qsizetype(p[2]) << 8) | p[3];
        parts.push_back(framed.mid(at + 4, length));
        at += 4 + length;
    }
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(at, framed.size());
    return parts;
}

TEST(VaultSealContextTest, AdditionalDataGoldenAndLayout)
{
    const VaultSealContext context = fixedContext();
    EXPECT_EQ(hex(context.additionalData()), QString::fromLatin1(goldenAAD));

    // Identifiers given in capitals are bound lower-case: the same bytes.
    const VaultSealContext upper = VaultSealContext::make(fixedScope(), VaultObjectKind::connection,
                                                          objectID.toUpper(), 3, 7, mutationID.toUpper());
    EXPECT_EQ(upper.id(), objectID);
    EXPECT_EQ(upper.additionalData(), context.additionalData());

    const std::vector<QByteArray> parts = framedParts(context.additionalData());
    // Fatal on purpose: the lines below index the parts up to 8.
    ASSERT_EQ(parts.size(), 11u);
    EXPECT_EQ(parts[0], "tarnwick-vault-object-aad-v1");
    EXPECT_EQ(parts[8], QByteArray::fromHex("00000002"));

    // Every field of the context enters the additional data.
    const QByteArray base = context.additionalData();
    const VaultScope scope = fixedScope();
    // Each variant differs from the base context in exactly one argument, so equal bytes would
    // point to the field that was left out. The first four change the scope, the others an
    // argument of make, such as epoch 4 in place of 3.
    const std::vector<std::pair<const char*, VaultSealContext>> changed = {
        {"issuer", VaultSealContext::make(VaultScope::validated("https://id.example.com/realms/other", subject,
                                                                accountID, vaultID),
                                          VaultObjectKind::connection, objectID, 3, 7, mutationID)},
        {"subject", VaultSealContext::make(VaultScope::validated(issuerText, "user-other", accountID, vaultID),
                                           VaultObjectKind::connection, objectID, 3, 7, mutationID)},
        {"account", VaultSealContext::make(VaultScope::validated(issuerText, subject, otherUUID, vaultID),
                                           VaultObjectKind::connection, objectID, 3, 7, mutationID)},
        {"vault", VaultSealContext::make(VaultScope::validated(issuerText, subject, accountID, otherUUID),
                                         VaultObjectKind::connection, objectID, 3, 7, mutationID)},
        {"kind", VaultSealContext::make(scope, VaultObjectKind::preferences, objectID, 3, 7, mutationID)},
        {"id", VaultSealContext::make(scope, VaultObjectKind::connection, otherUUID, 3, 7, mutationID)},
        {"epoch", VaultSealContext::make(scope, VaultObjectKind::connection, objectID, 4, 7, mutationID)},
        {"revision", VaultSealContext::make(scope, VaultObjectKind::connection, objectID, 3, 8, mutationID)},
        {"mutation", VaultSealContext::make(scope, VaultObjectKind::connection, objectID, 3, 7, otherUUID)},
    };
    for (const auto& [name, other] : changed) {
        EXPECT_NE(other.additionalData(), base) << name;
        // A changed value may have another length, as the other issuer does, yet it must stay
        // within its own frame and leave the number of parts at 11.
        EXPECT_EQ(framedParts(other.additionalData()).size(), 11u) << name;
    }
}

TEST(VaultSealContextTest, Rules)
{
    // The largest signed 64-bit number, 2^63-1. It is held unsigned so that top + 1 is a
    // well-defined 2^63 and the cases can go beyond the limit.
    constexpr std::uint64_t top = 9223372036854775807ull;
    struct Case {
        const char* name;
        QString id;
        std::uint64_t epoch;
        std::uint64_t revision;
        QString mutation;
        std::string expected;
    };
    // Epoch and revision follow the same range, 1 to 2^63-1, and are broken one at a time while
    // the other is 1. The value ~0ull is 2^64-1, which would turn into -1 if it were read as
    // signed. Identifiers that are not UUIDs, the empty one included, give the same error as
    // numbers out of range.
    const std::vector<Case> cases = {
        {"smallest", objectID, 1, 1, mutationID, "ok"},
        {"largest", objectID, top, top, mutationID, "ok"},
        {"epoch 0", objectID, 0, 1, mutationID, "VaultError.invalidEnvelope"},
        {"epoch 2^63", objectID, top + 1, 1, mutationID, "VaultError.invalidEnvelope"},
        {"revision 0", objectID, 1, 0, mutationID, "VaultError.invalidEnvelope"},
        {"revision 2^64-1", objectID, 1, ~0ull, mutationID, "VaultError.invalidEnvelope"},
        {"id no UUID", "object-1", 1, 1, mutationID, "VaultError.invalidEnvelope"},
        {"mutation no UUID", objectID, 1, 1, "", "VaultError.invalidEnvelope"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] {
                      VaultSealContext::make(fixedScope(), VaultObjectKind::connection, c.id, c.epoch, c.revision,
                                             c.mutation);
                  }),
                  c.expected)
            << c.name;
}

TEST(VaultEnvelopeTest, MakeChecksNonceAndCiphertextSize)
{
    struct Case {
        VaultObjectKind kind;
        qsizetype nonce;
        qsizetype ciphertext;
        std::string expected;
    };
    // The nonce has exactly 12 bytes. The ciphertext has at least 16, the tag of an empty
    // plaintext, and at most the plaintext limit of its kind plus 16: 262'144 + 16 = 262'160 for a
    // connection. Each limit is tried at the last accepted size and one byte beyond it.
    const std::vector<Case> cases = {
        {VaultObjectKind::connection, 12, 16, "ok"},
        {VaultObjectKind::connection, 11, 16, "VaultError.invalidEnvelope"},
        {VaultObjectKind::connection, 13, 16, "VaultError.invalidEnvelope"},
        {VaultObjectKind::connection, 12, 15, "VaultError.invalidEnvelope"},
        {VaultObjectKind::connection, 12, 262'160, "ok"},
        {VaultObjectKind::connection, 12, 262'161, "VaultError.invalidEnvelope"},
        {VaultObjectKind::credential, 12, 65'552, "ok"},
        {VaultObjectKind::credential, 12, 65'553, "VaultError.invalidEnvelope"},
        {VaultObjectKind::conversation, 12, 16'777'232, "ok"},
        {VaultObjectKind::conversation, 12, 16'777'233, "VaultError.invalidEnvelope"},
    };
    // The kind goes in through the context, since the upper limit depends on it. The filler bytes
    // pass because make looks at sizes and does not authenticate.
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] {
                      VaultEnvelope::make(fixedContext(c.kind), QByteArray(c.nonce, 'n'), QByteArray(c.ciphertext, 'c'));
                  }),
                  c.expected)
            << rawValue(c.kind) << " nonce " << c.nonce << " ciphertext " << c.ciphertext;

    // The caller gives no versions: make sets crypto version 1 and payload schema version 2
    // itself. The other values are carried over from the context.
    const VaultEnvelope envelope = VaultEnvelope::make(fixedContext(), fixedNonce(), QByteArray(20, 'c'));
    EXPECT_EQ(envelope.cryptoVersion(), 1);
    EXPECT_EQ(envelope.payloadSchemaVersion(), 2);
    EXPECT_EQ(envelope.vaultID(), vaultID);
    EXPECT_EQ(envelope.keyEpoch(), 3u);
    EXPECT_EQ(envelope.kind(), VaultObjectKind::connection);
    EXPECT_EQ(envelope.id(), objectID);
    EXPECT_EQ(envelope.revision(), 7u);
    EXPECT_EQ(envelope.mutationID(), mutationID);
}

TEST(VaultEnvelopeTest, EncodingIsCanonicalAndReadsBack)
{
    const VaultEnvelope golden = VaultEnvelope::decodeStrict(goldenEnvelope);
    // Byte equality fixes the written form as well as the values: sorted members, no white space,
    // and the slashes of the Base64 text left unescaped.
    EXPECT_EQ(golden.encoded(), goldenEnvelope);
    EXPECT_EQ(golden.nonce(), fixedNonce());
    EXPECT_EQ(VaultEnvelope::decodeStrict(golden.encoded()), golden);
    // The same members in another order and with white space are the same
    // envelope.
    const sjson::Value tree = sjson::parse(goldenEnvelope);
    QByteArray reordered = "{ ";
    // This is a reference into tree, which therefore has to stay alive until the loop is done.
    const sjson::Object& members = *tree.asObject();
    // The golden members run from ciphertext to vaultID, so walking backwards gives an order that
    // the encoder itself does not write.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it != members.rbegin())
            reordered += ",\r\n\t";
        sjson::appendString(reordered, it->first, sjson::Slash::escaped);
        reordered += " : ";
        // Escaped slashes turn each / of the ciphertext into \/, unlike the golden text. The
        // decoder has to take both spellings for the same string, or the comparison with golden
        // fails.
        sjson::appendCanonical(reordered, it->second, sjson::Slash::escaped);
    }
    reordered += " }";
    EXPECT_EQ(VaultEnvelope::decodeStrict(reordered), golden);
}

TEST(VaultEnvelopeTest, StrictDecoderErrorChoice)
{
    struct Case {
        const char* name;
        // Each edit is a member name and its new value as raw JSON text, so a string brings its
        // own quotation marks. A name the document lacks is added, and nullopt removes the member.
        std::vector<std::pair<std::string, std::optional<std::string>>> edits;
        std::string expected;
    };
    const std::string n16 = jsonString(sjson::encodeBase64(QByteArray(16, 'c')));
    // The cases fix an order of checks. An unknown member is refused even beside a bad version; a
    // missing member or one of the wrong type is a DecodingError; an unsupported version wins over
    // a bad value, as with version 2 and epoch 0. Bad Base64 is a DecodingError, while good Base64
    // of the wrong length is invalidEnvelope: 16 characters with one = hold 11 bytes, 20 with two
    // hold 13.
    const std::vector<Case> cases = {
        {"unchanged", {}, "ok"},
        {"extra member", {{"extra", "1"}}, "VaultError.invalidEnvelope"},
        {"extra member beside a bad version", {{"extra", "1"}, {"cryptoVersion", "2"}}, "VaultError.invalidEnvelope"},
        {"missing ciphertext", {{"ciphertext", std::nullopt}}, "DecodingError"},
        {"missing nonce", {{"nonce", std::nullopt}}, "DecodingError"},
        {"kind unknown", {{"kind", R"("Connection")"}}, "DecodingError"},
        {"kind of another type", {{"kind", "1"}}, "DecodingError"},
        {"vault ID of another type", {{"vaultID", "null"}}, "DecodingError"},
        {"nonce not Base64", {{"nonce", R"("oKGio6Slpqeoqaq*")"}}, "DecodingError"},
        {"nonce without padding", {{"nonce", R"("oKGio6Slpqeoqao")"}}, "DecodingError"},
        {"nonce with URL-safe letters", {{"nonce", R"("oKGio6Slpqeo-_qr")"}}, "DecodingError"},
        {"crypto version 2", {{"cryptoVersion", "2"}}, "VaultError.unsupportedVersion"},
        {"crypto version 0", {{"cryptoVersion", "0"}}, "VaultError.unsupportedVersion"},
        {"payload schema 1", {{"payloadSchemaVersion", "1"}}, "VaultError.unsupportedVersion"},
        {"crypto version 2 and epoch 0", {{"cryptoVersion", "2"}, {"keyEpoch", "0"}}, "VaultError.unsupportedVersion"},
        {"crypto version 1.0", {{"cryptoVersion", "1.0"}}, "DecodingError"},
        {"vault ID no UUID", {{"vaultID", R"("vault-1")"}}, "VaultError.invalidEnvelope"},
        {"id no UUID", {{"id", R"("0f0e0d0c0b0a49088706050403020100")"}}, "VaultError.invalidEnvelope"},
        {"mutation ID no UUID", {{"mutationID", R"("")"}}, "VaultError.invalidEnvelope"},
        {"nonce of 11 bytes", {{"nonce", R"("oKGio6Slpqeoqao=")"}}, "VaultError.invalidEnvelope"},
        {"nonce of 13 bytes", {{"nonce", R"("oKGio6SlpqeoqaqrrA==")"}}, "VaultError.invalidEnvelope"},
        {"ciphertext of 15 bytes", {{"ciphertext", R"("Y2NjY2NjY2NjY2NjY2Nj")"}}, "VaultError.invalidEnvelope"},
        {"ciphertext of 16 bytes", {{"ciphertext", n16}}, "ok"},
        {"identifiers in capitals",
         {{"vaultID", R"("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")"}, {"id", R"("0F0E0D0C-0B0A-4908-8706-050403020100")"}},
         "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { VaultEnvelope::decodeStrict(editedDocument(goldenEnvelope, c.edits)); }), c.expected)
            << c.name;

    // Identifiers stay as written.
    const VaultEnvelope upper = VaultEnvelope::decodeStrict(
        editedDocument(goldenEnvelope, {{"vaultID", R"("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")"}}));
    // The envelope keeps the capitals, whereas VaultSealContext::make lower-cases its identifiers.
    // Code that compares the two must not expect the same spelling.
    EXPECT_EQ(upper.vaultID(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
}

TEST(VaultEnvelopeTest, IntegerFieldsAreExact)
{
    // keyEpoch and revision: 64-bit unsigned integer literals, 1 to 2^63 - 1.
    const std::vector<std::pair<std::string, std::string>> numbers = {
        {"9223372036854775807", "ok"},
        {"9223372036854775808", "VaultError.invalidEnvelope"},
        {"18446744073709551615", "VaultError.invalidEnvelope"},
        {"18446744073709551616", "DecodingError"},
        {"0", "VaultError.invalidEnvelope"},
        {"-1", "DecodingError"},
        {"1e3", "DecodingError"},
        {"1.0", "DecodingError"},
        {"\"7\"", "DecodingError"},
    };
    for (const char* field : {"keyEpoch", "revision"})
        for (const auto& [number, expected] : numbers)
            EXPECT_EQ(outcome([&] { VaultEnvelope::decodeStrict(editedDocument(goldenEnvelope, {{field, number}})); }),
                      expected)
                << field << " = " << number;
    // The two values differ by one and would both become 2^63 if they passed through a double, so
    // this catches lost precision and also fields that were exchanged.
    const VaultEnvelope top = VaultEnvelope::decodeStrict(
        editedDocument(goldenEnvelope, {{"keyEpoch", "9223372036854775807"}, {"revision", "9223372036854775806"}}));
    EXPECT_EQ(top.keyEpoch(), 9223372036854775807ull);
    EXPECT_EQ(top.revision(), 9223372036854775806ull);
}

TEST(VaultEnvelopeTest, DocumentSizeAndStrictJSON)
{
    // A document one byte over 24 MiB is refused before it is read, even
    // though it is valid JSON; at 24 MiB the reader runs (and the content
    // decides).
    auto padded = [](qsizetype total) {
        // White space after the object is legal JSON, so the padded documents differ in size alone
        // and the limit is tested by itself: 24 * 1024 * 1024 = 25'165'824.
        QByteArray document = goldenEnvelope;
        document.append(QByteArray(total - document.size(), ' '));
        return document;
    };
    EXPECT_EQ(outcome([&] { VaultEnvelope::decodeStrict(padded(25'165'825)); }), "VaultError.oversized");
    EXPECT_EQ(outcome([&] { VaultEnvelope::decodeStrict(padded(25'165'824)); }), "ok");

    const QByteArray duplicated = QByteArray(goldenEnvelope).replace("\"revision\":7", "\"revision\":7,\"revision\":7");
    const QByteArray escapedDuplicate =
        QByteArray(goldenEnvelope).replace("\"revision\":7", "\"revision\":7,\"r\\u0065vision\":7");
    // The first two entries are checked by index and the loop starts at 2, so new cases belong at
    // the end. In the last one 0xC3 opens a two-byte sequence that 0x28 cannot continue.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty", ""},
        {"an array", "[]"},
        {"trailing object", goldenEnvelope + "{}"},
        {"a member twice", duplicated},
        {"a member twice, once escaped", escapedDuplicate},
        {"byte-order mark", "\xEF\xBB\xBF" + goldenEnvelope},
        {"invalid UTF-8", QByteArray(goldenEnvelope).replace("preferences\"", "pref\xC3\x28rences\"")},
    };
    EXPECT_EQ(outcome([&] { VaultEnvelope::decodeStrict(cases[0].second); }), "VaultError.invalidPayload");
    // An array is valid JSON of the wrong shape and so gives a DecodingError; text that strict
    // parsing refuses, the empty text included, gives invalidPayload.
    EXPECT_EQ(outcome([&] { VaultEnvelope::decodeStrict(cases[1].second); }), "DecodingError");
    for (std::size_t i = 2; i < cases.size(); ++i)
        EXPECT_EQ(outcome([&] { VaultEnvelope::decodeStrict(cases[i].second); }), "VaultError.invalidPayload")
            << cases[i].first;
}

TEST(VaultMutationTest, RevisionRule)
{
    constexpr std::uint64_t top = 9223372036854775807ull;
    auto envelopeAt = [](std::uint64_t revision) {
        return VaultEnvelope::make(
            VaultSealContext::make(fixedScope(), VaultObjectKind::connection, objectID, 3, revision, mutationID),
            fixedNonce(), QByteArray(16, 'c'));
    };
    struct Case {
        std::uint64_t expected;
        std::uint64_t revision;
        std::string outcome;
    };
    // The envelope must carry exactly the expected revision plus one: 0 allows 1, the first
    // revision, and 5 allows 6 but neither 5 nor 7. An expected revision of 2^63-1 has no
    // successor in range. The envelope at that revision is itself valid, so the refusal in the
    // last case comes from the mutation.
    const std::vector<Case> cases = {
        {0, 1, "ok"},
        {5, 6, "ok"},
        {5, 5, "VaultError.invalidEnvelope"},
        {5, 7, "VaultError.invalidEnvelope"},
        {top - 1, top, "ok"},
        {top, top, "VaultError.invalidEnvelope"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { VaultMutation::make(c.expected, envelopeAt(c.revision)); }), c.outcome)
            << c.expected << " then " << c.revision;
}

TEST(VaultMutationTest, DocumentAndStorageEncoding)
{
    const VaultEnvelope envelope = VaultEnvelope::decodeStrict(goldenEnvelope);
    // The golden envelope has revision 7, so 6 is the one expected revision that fits it.
    const VaultMutation mutation = VaultMutation::make(6, envelope);
    const QByteArray encoded = mutation.storageEncoding();
    // The envelope comes first because the member names are sorted, and it stands inside the
    // mutation byte for byte as in its own encoding.
    EXPECT_EQ(encoded, "{\"envelope\":" + goldenEnvelope + ",\"expectedRevision\":6}");
    EXPECT_EQ(VaultMutation::decodeStrict(encoded), mutation);
    EXPECT_EQ(sjson::writeCanonical(sjson::parse(encoded), sjson::Slash::raw), encoded);

    // Writes expectedRevision before the envelope, the reverse of the storage order, so the
    // accepted case also shows that member order is free. The extra text goes in before the
    // closing brace and brings its own comma.
    auto document = [&](const std::string& expected, const QByteArray& inner = goldenEnvelope,
                        const char* extra = "") -> QByteArray {
        return "{\"expectedRevision\":" + QByteArray::fromStdString(expected) + ",\"envelope\":" + inner + extra + "}";
    };
    struct Case {
        const char* name;
        QByteArray document;
        std::string expected;
    };
    // Numbers that fit 64 unsigned bits but do not lead to revision 7 are invalidEnvelope; 2^64,
    // 1e3 and 6.0 already fail as integers. Errors of the inner envelope come out under their own
    // names, so an unsupported version is not hidden behind an error of the mutation.
    const std::vector<Case> cases = {
        {"follows", document("6"), "ok"},
        {"does not follow", document("5"), "VaultError.invalidEnvelope"},
        {"2^63-1", document("9223372036854775807"), "VaultError.invalidEnvelope"},
        {"2^63", document("9223372036854775808"), "VaultError.invalidEnvelope"},
        {"2^64-1", document("18446744073709551615"), "VaultError.invalidEnvelope"},
        {"2^64", document("18446744073709551616"), "DecodingError"},
        {"1e3", document("1e3"), "DecodingError"},
        {"6.0", document("6.0"), "DecodingError"},
        {"extra member", document("6", goldenEnvelope, ",\"x\":1"), "VaultError.invalidEnvelope"},
        {"envelope's version",
         document("6", editedDocument(goldenEnvelope, {{"cryptoVersion", "3"}})), "VaultError.unsupportedVersion"},
        {"envelope's extra member", document("6", editedDocument(goldenEnvelope, {{"x", "1"}})),
         "VaultError.invalidEnvelope"},
        {"no envelope", "{\"expectedRevision\":6}", "DecodingError"},
        {"a member twice", "{\"expectedRevision\":6,\"expectedRevision\":6,\"envelope\":" + goldenEnvelope + "}",
         "VaultError.invalidPayload"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { VaultMutation::decodeStrict(c.document); }), c.expected) << c.name;
}

TEST(VaultMemberStatusTest, RawValues)
{
    // Goes from status to text and back, so each status needs a text of its own that is read again
    // as the same status.
    for (VaultMemberStatus status : {VaultMemberStatus::pending, VaultMemberStatus::approved, VaultMemberStatus::revoked})
        EXPECT_EQ(vaultMemberStatus(rawValue(status)), status);
    EXPECT_EQ(rawValue(VaultMemberStatus::approved), "approved");
    // Matching is case-sensitive, and an unknown or empty text gives no status instead of a
    // default one.
    EXPECT_FALSE(vaultMemberStatus("Approved"));
    EXPECT_FALSE(vaultMemberStatus(""));
}

} // namespace
} // namespace tw
