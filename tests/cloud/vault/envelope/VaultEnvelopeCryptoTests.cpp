/*
 * Pins sealing and opening of vault envelopes: the exact document for a fixed nonce, a new nonce
 * for each ordinary sealing, and the error each altered input leads to. Most tests seal one
 * preferences payload, change a single thing in the document, the root key or the reader's scope,
 * and open the result. seal() and open() check the payload as well as the encryption, while the
 * functions in steps work on bare bytes, which lets a test build an envelope that authenticates
 * and yet holds a bad payload.
 */
#include "cloud/vault/envelope/EnvelopeTestKit.h"

#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultEnvelopeSteps.h"
#include "cloud/vault/VaultPayload.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

namespace tw::VaultCrypto {
// The sealing seam of the envelope's own tests (VaultEnvelopeCrypto.cpp).
VaultEnvelope sealBytesWithNonceForTesting(QByteArrayView bytes, const VaultSealContext& context,
                                           const VaultRootKey& root, QByteArray nonce);
} // namespace tw::VaultCrypto

namespace tw {
namespace {

using namespace test::envelope;

// Sealing and opening could change together and still agree with each other; this stored document
// shows such a change, because its bytes depend on the key derivation, the bound fields and the
// encoding.
const QByteArray goldenEnvelope =
    R"({"ciphertext":"38aOTU15Wtd0qEPqk8K/UZiodQXwD1bnphckNGy1TPfVQ6KIC13t9jg+aD1Jtle3A6LA/TSWA9mU1gRPRVX0HS8k/AWtqIXEz/CmbD8Cq5mV3aANZYM2dNzed8kpahDIXWwxLO2/",)"
    R"("cryptoVersion":1,"id":"0f0e0d0c-0b0a-4908-8706-050403020100","keyEpoch":3,"kind":"preferences",)"
    R"("mutationID":"99999999-8888-4777-8666-555555555555","nonce":"oKGio6Slpqeoqaqr","payloadSchemaVersion":2,)"
    R"("revision":7,"vaultID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})";

// Each call draws a new nonce, so two results differ. A test that compares or edits an envelope
// must hold on to one value.
VaultEnvelope sealedPreferences()
{
    return VaultCrypto::seal(preferencesPayload(), fixedContext(VaultObjectKind::preferences), fixedRoot());
}

// The envelope's document with one Base64 member's byte flipped.
QByteArray flipped(const VaultEnvelope& envelope, const char* member, qsizetype index)
{
    // The comparison goes through std::string, since comparing two char pointers would compare
    // addresses. Any name other than "nonce" selects the ciphertext.
    QByteArray bytes = member == std::string("nonce") ? envelope.nonce() : envelope.ciphertext();
    // A negative index counts from the end, where the 16-byte tag sits. For the 102-byte
    // ciphertext of the default payload, -17 becomes 85, the last encrypted byte, and -16 becomes
    // 86, the first of the tag.
    if (index < 0)
        index += bytes.size();
    // Flipping one bit changes the byte whatever its value was, which writing a fixed value could
    // not promise.
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return editedDocument(envelope.encoded(), {{member, jsonString(sjson::encodeBase64(bytes))}});
}

TEST(VaultEnvelopeCryptoTest, GoldenEnvelopeWithAFixedNonce)
{
    const VaultEnvelope sealed = VaultCrypto::sealBytesWithNonceForTesting(
        preferencesPayload(), fixedContext(VaultObjectKind::preferences), fixedRoot(), fixedNonce());
    EXPECT_EQ(sealed.encoded(), goldenEnvelope);
    // Opening starts from the stored text, so documents already written in this form must stay
    // readable.
    EXPECT_EQ(VaultCrypto::open(VaultEnvelope::decodeStrict(goldenEnvelope), fixedRoot(), fixedScope()),
              preferencesPayload());
}

TEST(VaultEnvelopeCryptoTest, SealsWithAFreshNonceAndOpens)
{
    const VaultEnvelope first = sealedPreferences();
    const VaultEnvelope second = sealedPreferences();
    // Payload, context and key are the same both times, so the difference can only come from the
    // nonce drawn for each sealing.
    EXPECT_NE(first.nonce(), second.nonce());
    EXPECT_NE(first.ciphertext(), second.ciphertext());
    // The ciphertext is as long as the payload plus a 16-byte tag; there is no padding.
    EXPECT_EQ(first.ciphertext().size(), preferencesPayload().size() + 16);
    for (const VaultEnvelope* envelope : {&first, &second})
        EXPECT_EQ(VaultCrypto::open(*envelope, fixedRoot(), fixedScope()), preferencesPayload());
    // Through the document, as another device reads it.
    EXPECT_EQ(VaultCrypto::open(VaultEnvelope::decodeStrict(first.encoded()), fixedRoot(), fixedScope()),
              preferencesPayload());
}

TEST(VaultEnvelopeCryptoTest, EveryBoundFieldChangedFailsAuthentication)
{
    const VaultEnvelope envelope = sealedPreferences();
    const QByteArray document = envelope.encoded();
    struct Case {
        const char* name;
        QByteArray document;
    };
    // The documents stay well formed, so decodeStrict() accepts them and the failure comes from
    // open(). That includes the epoch row: epoch 4 against a root key of epoch 3 is an
    // authentication failure when opening, whereas sealing with such a key reports invalidKey.
    const std::vector<Case> cases = {
        {"first ciphertext byte", flipped(envelope, "ciphertext", 0)},
        {"last encrypted byte", flipped(envelope, "ciphertext", -17)},
        {"first tag byte", flipped(envelope, "ciphertext", -16)},
        {"last tag byte", flipped(envelope, "ciphertext", -1)},
        {"nonce", flipped(envelope, "nonce", 5)},
        {"revision", editedDocument(document, {{"revision", "8"}})},
        {"mutation ID", editedDocument(document, {{"mutationID", jsonString(otherUUID)}})},
        {"id", editedDocument(document, {{"id", jsonString(otherUUID)}})},
        {"kind (its limit still holds)", editedDocument(document, {{"kind", "\"connection\""}})},
        {"vault ID", editedDocument(document, {{"vaultID", jsonString(otherUUID)}})},
        {"epoch", editedDocument(document, {{"keyEpoch", "4"}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { VaultCrypto::open(VaultEnvelope::decodeStrict(c.document), fixedRoot(), fixedScope()); }),
                  "VaultKeyError.authenticationFailed")
            << c.name;

    // An epoch changed together with a root key of that epoch (the same
    // material) derives another object key and other additional data.
    EXPECT_EQ(outcome([&] {
                  VaultCrypto::open(VaultEnvelope::decodeStrict(editedDocument(document, {{"keyEpoch", "4"}})),
                                    fixedRoot(4), fixedScope());
              }),
              "VaultKeyError.authenticationFailed");

    // The reader's own scope is bound too, part by part.
    const std::vector<std::pair<const char*, VaultScope>> scopes = {
        {"issuer", VaultScope::validated("https://id.example.com/realms/tarnwick/", subject, accountID, vaultID)},
        {"issuer's host case", VaultScope::validated("https://ID.example.com/realms/tarnwick", subject, accountID, vaultID)},
        {"subject", VaultScope::validated(issuerText, "user-7f3b", accountID, vaultID)},
        {"account", VaultScope::validated(issuerText, subject, otherUUID, vaultID)},
        {"vault", VaultScope::validated(issuerText, subject, accountID, otherUUID)},
    };
    for (const auto& [name, scope] : scopes)
        EXPECT_EQ(outcome([&] { VaultCrypto::open(envelope, fixedRoot(), scope); }), "VaultKeyError.authenticationFailed")
            << name;

    // Another root key of the same epoch.
    const VaultRootKey other(3, QByteArray(32, '\x42'));
    // Both keys say epoch 3, so the epoch cannot be the cause; the material alone makes opening
    // fail.
    EXPECT_EQ(outcome([&] { VaultCrypto::open(envelope, other, fixedScope()); }), "VaultKeyError.authenticationFailed");
}

TEST(VaultEnvelopeCryptoTest, IdentifiersOpenInEitherCase)
{
    const QByteArray document = sealedPreferences().encoded();
    // These fields are bound, yet capitals do not break authentication, so identifiers must be
    // brought to one case before they enter it. Without that, an envelope rewritten in capitals
    // would no longer open.
    const QByteArray upper = editedDocument(document, {{"vaultID", jsonString(vaultID.toUpper())},
                                                       {"id", jsonString(objectID.toUpper())},
                                                       {"mutationID", jsonString(mutationID.toUpper())}});
    EXPECT_EQ(VaultCrypto::open(VaultEnvelope::decodeStrict(upper), fixedRoot(), fixedScope()), preferencesPayload());
}

TEST(VaultEnvelopeCryptoTest, SealingRules)
{
    const VaultSealContext context = fixedContext(VaultObjectKind::preferences);
    struct Case {
        const char* name;
        QByteArray payload;
        // The context has epoch 3, so any other value here is a mismatch.
        std::uint64_t rootEpoch;
        std::string expected;
    };
    // Two rows pin the order of checks. A bad payload with a key of epoch 4 reports invalidKey, so
    // the epoch is compared first. The payload of 262,145 spaces, one byte over 256 KiB, is no
    // JSON either but reports oversized, so its size is checked before it is parsed. The payload's
    // id must be the context's, with capitals ignored.
    const std::vector<Case> cases = {
        {"valid", preferencesPayload(), 3, "ok"},
        {"payload id in capitals", preferencesPayload(objectID.toUpper()), 3, "ok"},
        {"root key of another epoch", preferencesPayload(), 4, "VaultKeyError.invalidKey"},
        {"root key of another epoch and a bad payload", "{}", 4, "VaultKeyError.invalidKey"},
        {"payload of another id", preferencesPayload(otherUUID), 3, "VaultError.invalidPayload"},
        {"not a preferences payload", R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})", 3, "VaultError.invalidPayload"},
        {"not strict JSON", preferencesPayload() + "x", 3, "VaultError.invalidPayload"},
        {"over the kind's limit", QByteArray(262'145, ' '), 3, "VaultError.oversized"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { VaultCrypto::seal(c.payload, context, fixedRoot(c.rootEpoch)); }), c.expected) << c.name;
}

TEST(VaultEnvelopeCryptoTest, OpeningChecksThePayload)
{
    // Envelopes sealed around the payload checks: what a faulty or hostile
    // device could upload.
    const VaultSealContext context = fixedContext(VaultObjectKind::preferences);
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"payload of another id", preferencesPayload(otherUUID)},
        {"no payload of the kind", R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"},
        {"not JSON", "preferences"},
    };
    for (const auto& [name, plaintext] : cases) {
        // Seals the bytes without looking at them; seal() would refuse these payloads.
        const VaultEnvelope envelope = VaultCrypto::steps::sealBytes(plaintext, context, fixedRoot());
        // Shows that the envelope authenticates and gives its bytes back, so the invalidPayload
        // expected next must come from the payload check in open().
        EXPECT_EQ(VaultCrypto::steps::openBytes(envelope, fixedRoot(), fixedScope()).plaintext, plaintext) << name;
        EXPECT_EQ(outcome([&] { VaultCrypto::open(envelope, fixedRoot(), fixedScope()); }), "VaultError.invalidPayload")
            << name;
    }
}

TEST(VaultEnvelopeCryptoTest, PayloadValues)
{
    // The payload is validated for one kind and carries it along, which sealPayload() later
    // compares with the context.
    const VaultPayload payload = VaultPayload::validating(preferencesPayload(), VaultObjectKind::preferences);
    const VaultEnvelope envelope =
        VaultCrypto::sealPayload(payload, fixedContext(VaultObjectKind::preferences), fixedRoot());
    const VaultPayload opened = VaultCrypto::openPayload(envelope, fixedRoot(), fixedScope());
    EXPECT_EQ(opened.kind(), VaultObjectKind::preferences);
    EXPECT_EQ(opened.id(), objectID);
    // Compares canonical forms, so the check does not depend on how the first text was laid out.
    EXPECT_EQ(opened.canonicalJSON(), payload.canonicalJSON());
    // A payload validated as preferences cannot be sealed under a connection context, even though
    // the id matches.
    EXPECT_EQ(outcome([&] { VaultCrypto::sealPayload(payload, fixedContext(VaultObjectKind::connection), fixedRoot()); }),
              "VaultError.invalidPayload");
    EXPECT_EQ(outcome([&] {
                  // Epoch 5 against the context's 3 gives the same error as seal() does for raw
                  // bytes.
                  VaultCrypto::sealPayload(payload, fixedContext(VaultObjectKind::preferences), fixedRoot(5));
              }),
              "VaultKeyError.invalidKey");
}

} // namespace
} // namespace tw
