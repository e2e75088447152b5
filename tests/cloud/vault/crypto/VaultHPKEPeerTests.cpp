// HPKE against a second implementation, the npm package @hpke/core on node
// (support/oidc-peer/hpke-peer.mjs, which checks RFC 9180 A.2.1 on its own
// side before it answers): what one seals the other opens, both ways, with
// fresh keys and info, additional data and plaintext of 0, 1, 32 and 1000
// bytes; changed additional data is refused on both sides.

#include "cloud/vault/crypto/VaultCryptoPeer.h"

#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultSecretBytes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

namespace tw::vaultcrypto {
namespace {

using test::fromHexText;
using test::hexText;

// A size of 0 returns an empty array and skips RAND_bytes, so the zero-length rounds use truly
// empty input.
QByteArray randomBytes(int size)
{
    QByteArray out(size, '\0');
    if (size > 0)
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), size);
    return out;
}

// Takes its argument by value, so the caller's bytes stay unchanged for later use. Only the lowest
// bit of the first byte changes: 0x41 becomes 0x40, and the length stays the same.
QByteArray flipped(QByteArray bytes)
{
    // Empty input has no bit to flip, so a single zero byte is returned. It still differs from the
    // empty input by its length, which keeps the rounds with aad length 0 meaningful.
    if (bytes.isEmpty())
        return QByteArray(1, '\0');
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
    return bytes;
}

class VaultHPKEPeer : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts its own peer before its
    // body runs.
    void SetUp() override
    {
        if (auto failure = peer_.startNodeHPKE())
            TW_SKIP_MISSING_PEER(failure->toStdString());
    }

    test::VaultCryptoPeer peer_;
};

// Three nested loops over these give 4 * 4 * 4 = 64 rounds per test. 1000 is no multiple of 64, so
// the longest plaintext ends in a partial ChaCha20 block (15 * 64 + 40).
constexpr int lengths[] = {0, 1, 32, 1000};

TEST_F(VaultHPKEPeer, WhatThisSealsTheLibraryOpens)
{
    for (int infoLength : lengths)
        for (int aadLength : lengths)
            for (int plaintextLength : lengths) {
                SCOPED_TRACE(testing::Message()
                             << "info " << infoLength << " aad " << aadLength << " plaintext " << plaintextLength);
                // The peer makes the key pair and hands over both halves; the private one goes
                // back to it in the open request below.
                const QJsonObject recipient = peer_.request({{"op", "generate"}});
                const QByteArray info = randomBytes(infoLength), aad = randomBytes(aadLength),
                                 plaintext = randomBytes(plaintextLength);
                const hpke::Sealed sealed = hpke::seal(fromHexText(recipient["publicKey"]), info, aad, plaintext);
                ASSERT_EQ(sealed.encapsulatedKey.size(), 32);
                // The ciphertext carries a 16-byte tag after the data: an empty plaintext gives 16
                // bytes, 1000 give 1016.
                ASSERT_EQ(sealed.ciphertext.size(), plaintextLength + 16);
                // Not const: the same request is sent again below with only "aad" replaced, so a
                // refusal can come from nothing else.
                QJsonObject open{{"op", "open"},
                                 {"recipientPrivateKey", recipient["privateKey"]},
                                 {"enc", hexText(sealed.encapsulatedKey)},
                                 {"info", hexText(info)},
                                 {"aad", hexText(aad)},
                                 {"ciphertext", hexText(sealed.ciphertext)}};
                const QJsonObject opened = peer_.request(open);
                ASSERT_FALSE(opened.contains("error")) << opened["detail"].toString().toStdString();
                EXPECT_EQ(fromHexText(opened["plaintext"]), plaintext);

                open["aad"] = hexText(flipped(aad));
                // The error must be exactly "open"; a peer that failed for another reason would
                // not pass as a refusal.
                EXPECT_EQ(peer_.request(open)["error"].toString(), "open");
            }
}

TEST_F(VaultHPKEPeer, WhatTheLibrarySealsThisOpens)
{
    for (int infoLength : lengths)
        for (int aadLength : lengths)
            for (int plaintextLength : lengths) {
                SCOPED_TRACE(testing::Message()
                             << "info " << infoLength << " aad " << aadLength << " plaintext " << plaintextLength);
                // The roles are swapped here: the key pair is made on this side and only its
                // public half goes to the peer.
                const X25519KeyPair recipient = X25519KeyPair::generate();
                const QByteArray info = randomBytes(infoLength), aad = randomBytes(aadLength),
                                 plaintext = randomBytes(plaintextLength);
                const QJsonObject sealed = peer_.request({{"op", "seal"},
                                                          {"recipientPublicKey", hexText(recipient.publicKey)},
                                                          {"info", hexText(info)},
                                                          {"aad", hexText(aad)},
                                                          {"plaintext", hexText(plaintext)}});
                ASSERT_FALSE(sealed.contains("error")) << sealed["error"].toString().toStdString();
                const QByteArray enc = fromHexText(sealed["enc"]), ciphertext = fromHexText(sealed["ciphertext"]);
                EXPECT_TRUE(hpke::open(recipient.privateKey, enc, info, aad, ciphertext).equals(plaintext));
                try {
                    hpke::open(recipient.privateKey, enc, info, flipped(aad), ciphertext);
                    // Reached only when open() returns without throwing. ADD_FAILURE is not fatal,
                    // so the remaining lengths are still tried.
                    ADD_FAILURE() << "changed additional data opened";
                } catch (const VaultKeyError& error) {
                    EXPECT_EQ(error, VaultKeyError::authenticationFailed());
                }
            }
}

} // namespace
} // namespace tw::vaultcrypto
