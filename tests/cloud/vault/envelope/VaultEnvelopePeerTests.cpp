// The envelope against its second implementation (tests/support/vaultpeer/
// envelope.py, python3-cryptography): the peer opens what this program
// sealed and seals what this program must open, and both derive the same
// scope digest, object key and additional data.

#include "cloud/vault/envelope/EnvelopeTestKit.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultEnvelopeSteps.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test::envelope;

// The generator is seeded with the size alone, so two calls for the same size return the same
// bytes and a failing run can be repeated. Size 0 gives an empty array.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(static_cast<quint32>(size));
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator.generate() & 0xff);
    return bytes;
}

// A macro and not a function, because ASSERT_EQ returns from the function it stands in and has to
// end the test itself. It declares the run variable in the test body for the lines after it. The
// size check must come before any result is indexed, since the tests pair results with requests by
// position.
#define RUN_PEER(run, requests)                   \
    const PeerRun run = runEnvelopePeer(requests); \
    if (run.missing)                               \
        TW_SKIP_MISSING_PEER(run.missing->toStdString()); \
    ASSERT_EQ(run.results.size(), (requests).size())

TEST(VaultEnvelopePeerTest, DerivationsAgree)
{
    // The second context takes spellings that both sides must normalise alike: capitals in host
    // and identifiers, a percent escape, a non-ASCII subject with a tab. It has the largest epoch,
    // 2^63-1, with revision 1; the third has epoch 1 with the largest revision, so each number is
    // tried at both ends of its range.
    const std::vector<VaultSealContext> contexts = {
        fixedContext(),
        VaultSealContext::make(VaultScope::validated(QStringLiteral("https://ID.Example.com:8443/r%7e/"),
                                                     QStringLiteral("sübject\t1"), accountID.toUpper(),
                                                     vaultID.toUpper()),
                               VaultObjectKind::credential, objectID.toUpper(), 9223372036854775807ull, 1,
                               mutationID.toUpper()),
        VaultSealContext::make(fixedScope(), VaultObjectKind::conversation, otherUUID, 1, 9223372036854775807ull,
                               otherUUID),
    };
    QJsonArray requests;
    for (const VaultSealContext& context : contexts) {
        const QJsonObject common{{"scope", scopeJSON(context.scope())},
                                 {"root", rootJSON(context.keyEpoch())},
                                 {"context", contextJSON(context)}};
        // The order of these three operations fixes where the answers are found below: context i
        // has its additional data at 3 * i, its digest at 3 * i + 1 and its key at 3 * i + 2. For
        // i = 1 these are results 3, 4 and 5.
        for (const char* op : {"aad", "scopeDigest", "objectKey"}) {
            QJsonObject request = common;
            request["op"] = op;
            requests.append(request);
        }
    }
    RUN_PEER(run, requests);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        const VaultSealContext& context = contexts[i];
        // The root is chosen by the epoch of the context, as in the request; with another epoch
        // here the object keys could not be expected to agree.
        const VaultRootKey root = fixedRoot(context.keyEpoch());
        EXPECT_EQ(run.results[int(3 * i)].toObject().value("aad").toString(), hex(context.additionalData())) << i;
        EXPECT_EQ(run.results[int(3 * i + 1)].toObject().value("digest").toString(),
                  hex(VaultCrypto::scopeDigest(context.scope())))
            << i;
        const VaultSecretBytes derived = VaultCrypto::objectKey(root, context.scope(), context.kind(), context.id(),
                                                                context.keyEpoch());
        EXPECT_EQ(run.results[int(3 * i + 2)].toObject().value("key").toString(), hex(derived.view().toByteArray()))
            << i;
    }
}

TEST(VaultEnvelopePeerTest, PeerOpensWhatThisProgramSealed)
{
    // Payload-level seals of a preferences payload, and envelope-level seals
    // of random bytes up to a full conversation.
    struct Sealed {
        VaultEnvelope envelope;
        QByteArray plaintext;
    };
    std::vector<Sealed> sealed;
    // This entry has to stay first: the request with the changed revision is made from sealed[0].
    sealed.push_back({VaultCrypto::seal(preferencesPayload(), fixedContext(VaultObjectKind::preferences), fixedRoot()),
                      preferencesPayload()});
    // Size 0 leaves a ciphertext that is nothing but the 16-byte tag. The credential of 65'536
    // bytes and the conversation of 16 MiB are the largest plaintexts of their kinds: with the tag
    // they come to 65'552 and 16'777'232 bytes, the highest ciphertext sizes VaultEnvelope::make
    // accepts.
    const std::vector<std::pair<VaultObjectKind, qsizetype>> sizes = {
        {VaultObjectKind::credential, 0},
        {VaultObjectKind::credential, 65'536},
        {VaultObjectKind::taskReceipt, 1000},
        {VaultObjectKind::conversation, 16 * 1024 * 1024},
    };
    for (const auto& [kind, size] : sizes) {
        const QByteArray bytes = randomBytes(size);
        // Random bytes are not a payload document, so they are sealed by the envelope-level step
        // and not by VaultCrypto::seal.
        sealed.push_back({VaultCrypto::steps::sealBytes(bytes, fixedContext(kind), fixedRoot()), bytes});
    }
    QJsonArray requests;
    for (const Sealed& s : sealed)
        requests.append(QJsonObject{{"op", "open"},
                                    {"scope", scopeJSON(fixedScope())},
                                    {"root", rootJSON(3)},
                                    {"envelope", QString::fromUtf8(s.envelope.encoded())}});
    // The peer, too, refuses an envelope whose revision was changed.
    requests.append(QJsonObject{{"op", "open"},
                                {"scope", scopeJSON(fixedScope())},
                                {"root", rootJSON(3)},
                                {"envelope", QString::fromUtf8(editedDocument(sealed[0].envelope.encoded(),
                                                                              {{"revision", "8"}}))}});
    RUN_PEER(run, requests);
    for (std::size_t i = 0; i < sealed.size(); ++i)
        EXPECT_EQ(run.results[int(i)].toObject().value("plaintext").toString(), hex(sealed[i].plaintext)) << i;
    // The changed envelope was the last request, after the five sealed ones, so its answer is at
    // index 5. Revision 8 is a legal value and the document stays well formed; what fails is
    // authentication, because the revision is part of the additional data.
    EXPECT_EQ(run.results[int(sealed.size())].toObject().value("error").toString(), "authenticationFailed");
}

TEST(VaultEnvelopePeerTest, ThisProgramOpensWhatThePeerSealed)
{
    const VaultScope otherSubject = VaultScope::validated(issuerText, QStringLiteral("user-other"), accountID, vaultID);
    // The peer seals under sealingScope, while the test opens each document under fixedScope().
    // The two differ in the one case that must fail authentication.
    struct Request {
        const char* name;
        VaultScope sealingScope;
        VaultSealContext context;
        QByteArray plaintext;
        std::string expected;
    };
    const VaultSealContext preferences = fixedContext(VaultObjectKind::preferences);
    // The two failing cases stop at different stages. With another subject, the scope that enters
    // the key and the additional data is not the one used for opening, so authentication fails.
    // With a payload of another id the seal itself is good, and only the comparison of the
    // decrypted payload with its envelope refuses it.
    const std::vector<Request> cases = {
        {"preferences", fixedScope(), preferences, preferencesPayload(), "ok"},
        {"a scope with another subject", otherSubject, preferences, preferencesPayload(),
         "VaultKeyError.authenticationFailed"},
        {"a payload of another id", fixedScope(), preferences, preferencesPayload(otherUUID),
         "VaultError.invalidPayload"},
        {"epoch 2^63-1", fixedScope(),
         VaultSealContext::make(fixedScope(), VaultObjectKind::preferences, objectID, 9223372036854775807ull,
                                9223372036854775807ull, mutationID),
         preferencesPayload(), "ok"},
    };
    QJsonArray requests;
    for (const Request& c : cases)
        requests.append(QJsonObject{{"op", "seal"},
                                    {"scope", scopeJSON(c.sealingScope)},
                                    {"root", rootJSON(c.context.keyEpoch())},
                                    {"context", contextJSON(c.context)},
                                    {"nonce", hex(randomBytes(12))},
                                    {"plaintext", hex(c.plaintext)}});
    RUN_PEER(run, requests);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Request& c = cases[i];
        const QByteArray document = run.results[int(i)].toObject().value("envelope").toString().toUtf8();
        QByteArray opened;
        EXPECT_EQ(outcome([&] {
                      opened = VaultCrypto::open(VaultEnvelope::decodeStrict(document), fixedRoot(c.context.keyEpoch()),
                                                 fixedScope());
                  }),
                  c.expected)
            << c.name;
        // When opening throws, opened is still empty, so the plaintext is compared only for the
        // cases that succeed.
        if (c.expected == "ok") {
            EXPECT_EQ(opened, c.plaintext) << c.name;
        }
        // The peer writes the same canonical document this program does.
        EXPECT_EQ(VaultEnvelope::decodeStrict(document).encoded(), document) << c.name;
    }
}

} // namespace
} // namespace tw
