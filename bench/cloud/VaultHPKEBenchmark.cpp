// HPKE seal and open of an approval-sized message (a 32-byte root key, info
// and additional data of 200 bytes each) against two references:
// - the raw calls HPKE cannot avoid, made straight on OpenSSL: for a seal an
//   ephemeral X25519 key, the key agreement with the recipient and one
//   ChaCha20-Poly1305 seal; for an open the recipient's key from its raw
//   bytes, the key agreement with the encapsulated key and one
//   ChaCha20-Poly1305 open. Target: at most 1.3x, each.
// - @hpke/core on node doing the same seals and opens from raw keys
//   (support/oidc-peer/hpke-peer.mjs, timed inside node, so the pipe is not
//   in its figure). Target: at most 0.25x, each.
// 15 turns, each of 2,000 operations per kind for ours and the raw calls
// (interleaved in rounds of 200) and then 100 seals and opens on node;
// figures are medians of the turns per operation with min and max. Prints every figure beside its target with met or MISSED;
// exits with status 1 when one is missed.

#include "cloud/vault/crypto/VaultCryptoPeer.h"

#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultSecretBytes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "../support/BenchFigures.h"

namespace {

using namespace tw;
using namespace tw::vaultcrypto;

using bench::Figures;

QByteArray randomBytes(int size)
{
    QByteArray out(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), size);
    return out;
}

const unsigned char* u8(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

// The raw work, on OpenSSL directly, with the cipher fetched once like the
// vault's code does.
class RawCalls {
public:
    RawCalls() : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)) {}
    ~RawCalls() { EVP_CIPHER_free(cipher_); }

    // Ephemeral key, agreement, seal; false on a failure.
    bool seal(const QByteArray& recipientPublic, const QByteArray& key, const QByteArray& nonce,
              const QByteArray& aad, const QByteArray& plaintext, QByteArray& out)
    {
        unsigned char ephemeral[32];
        unsigned char ephemeralPublic[32];
        size_t publicLength = 32;
        RAND_bytes(ephemeral, 32);
        EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral, 32);
        const bool keyed = own && EVP_PKEY_get_raw_public_key(own, ephemeralPublic, &publicLength) == 1;
        const bool agreed = keyed && agree(own, recipientPublic);
        EVP_PKEY_free(own);
        return agreed && aead(true, key, nonce, aad, plaintext, out);
    }

    bool open(const QByteArray& recipientPrivate, const QByteArray& enc, const QByteArray& key,
              const QByteArray& nonce, const QByteArray& aad, const QByteArray& sealed, QByteArray& out)
    {
        EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(recipientPrivate), 32);
        const bool agreed = own && agree(own, enc);
        EVP_PKEY_free(own);
        return agreed && aead(false, key, nonce, aad, sealed, out);
    }

private:
    bool agree(EVP_PKEY* own, const QByteArray& peerPublic)
    {
        EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peerPublic), 32);
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
        unsigned char shared[32];
        size_t length = 32;
        const bool ok = peer && context && EVP_PKEY_derive_init(context) == 1
            && EVP_PKEY_derive_set_peer(context, peer) == 1 && EVP_PKEY_derive(context, shared, &length) == 1;
        EVP_PKEY_CTX_free(context);
        EVP_PKEY_free(peer);
        return ok;
    }

    bool aead(bool encrypt, const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
              const QByteArray& input, QByteArray& out)
    {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        bool ok = false;
        if (encrypt) {
            out.resize(input.size() + 16);
            ok = EVP_EncryptInit_ex2(context, cipher_, u8(key), u8(nonce), nullptr) == 1
                && EVP_EncryptUpdate(context, nullptr, &length, u8(aad), static_cast<int>(aad.size())) == 1
                && EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length, u8(input),
                                     static_cast<int>(input.size()))
                       == 1
                && EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length, &length) == 1
                && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + input.size()) == 1;
        } else {
            const int body = static_cast<int>(input.size()) - 16;
            out.resize(body);
            QByteArray tag = input.right(16);
            ok = EVP_DecryptInit_ex2(context, cipher_, u8(key), u8(nonce), nullptr) == 1
                && EVP_DecryptUpdate(context, nullptr, &length, u8(aad), static_cast<int>(aad.size())) == 1
                && EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length, u8(input), body)
                       == 1
                && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1
                && EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length, &length) == 1;
        }
        EVP_CIPHER_CTX_free(context);
        return ok;
    }

    EVP_CIPHER* cipher_;
};

void print(const char* what, const Figures& ours, const Figures& reference, const char* referenceName,
           double target, bool& allMet)
{
    const double ratio = ours.median() / reference.median();
    const bool met = ratio <= target;
    allMet = allMet && met;
    std::printf("%s: %.1f us (min %.1f, max %.1f), %s %.1f us (min %.1f, max %.1f): %.2fx, target %.2fx: %s\n", what,
                ours.median(), ours.min(), ours.max(), referenceName, reference.median(), reference.min(),
                reference.max(), ratio, target, met ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    test::VaultCryptoPeer node;
    if (auto failure = node.startNodeHPKE()) {
        std::printf("the HPKE peer on node cannot run (%s): MISSED\n", qPrintable(*failure));
        return 1;
    }

    const X25519KeyPair recipient = X25519KeyPair::generate();
    const QByteArray recipientPrivate = recipient.privateKey.view().toByteArray();
    const QByteArray info = randomBytes(200), aad = randomBytes(200), rootKey = randomBytes(32);
    const QByteArray rawKey = randomBytes(32), rawNonce = randomBytes(12);

    // Each turn runs ten rounds of 200 operations per kind, the four kinds
    // interleaved, so that a load that comes and goes meets ours and the raw
    // calls alike; then node's share of the turn.
    constexpr int rounds = 10;
    constexpr int perRound = 200;
    constexpr int perTurn = rounds * perRound;
    constexpr int nodePerTurn = 100;
    constexpr int turns = 15;
    Figures oursSeal, oursOpen, rawSeal, rawOpen, nodeSeal, nodeOpen;
    RawCalls raw;
    QByteArray rawSealed, rawOpened;
    hpke::Sealed sealed;
    bool allOK = true;
    for (int turn = 0; turn < turns; ++turn) {
        qint64 oursSealTime = 0, oursOpenTime = 0, rawSealTime = 0, rawOpenTime = 0;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < perRound; ++i)
                sealed = hpke::seal(recipient.publicKey, info, aad, rootKey);
            oursSealTime += clock.nsecsElapsed();
            clock.restart();
            for (int i = 0; i < perRound; ++i)
                allOK = raw.seal(recipient.publicKey, rawKey, rawNonce, aad, rootKey, rawSealed) && allOK;
            rawSealTime += clock.nsecsElapsed();
            clock.restart();
            for (int i = 0; i < perRound; ++i)
                allOK = hpke::open(recipient.privateKey, sealed.encapsulatedKey, info, aad, sealed.ciphertext)
                            .equals(rootKey)
                    && allOK;
            oursOpenTime += clock.nsecsElapsed();
            clock.restart();
            for (int i = 0; i < perRound; ++i)
                allOK = raw.open(recipientPrivate, sealed.encapsulatedKey, rawKey, rawNonce, aad, rawSealed,
                                 rawOpened)
                    && allOK;
            rawOpenTime += clock.nsecsElapsed();
        }
        const auto perOperation = [](qint64 nanoseconds, int count) {
            return static_cast<double>(nanoseconds) / count / 1000.0;
        };
        oursSeal.add(perOperation(oursSealTime, perTurn));
        rawSeal.add(perOperation(rawSealTime, perTurn));
        oursOpen.add(perOperation(oursOpenTime, perTurn));
        rawOpen.add(perOperation(rawOpenTime, perTurn));

        const QJsonObject timed = node.request({{"op", "time"},
                                                {"recipientPublicKey", test::hexText(recipient.publicKey)},
                                                {"recipientPrivateKey", test::hexText(recipientPrivate)},
                                                {"info", test::hexText(info)},
                                                {"aad", test::hexText(aad)},
                                                {"plaintext", test::hexText(rootKey)},
                                                {"rounds", nodePerTurn}});
        if (!allOK || rawOpened != rootKey || timed.contains("error")) {
            std::printf("a seal or open failed (node: %s): MISSED\n", qPrintable(timed["error"].toString()));
            return 1;
        }
        nodeSeal.add(timed["sealNanoseconds"].toDouble() / nodePerTurn / 1000.0);
        nodeOpen.add(timed["openNanoseconds"].toDouble() / nodePerTurn / 1000.0);
    }

    bool allMet = true;
    std::printf("HPKE of a 32-byte root key with 200-byte info and additional data, medians of %d alternating turns "
                "(%d operations a turn, node %d):\n",
                turns, perTurn, nodePerTurn);
    print("  seal beside the raw X25519 and ChaCha20-Poly1305 calls", oursSeal, rawSeal, "raw", 1.3, allMet);
    print("  open beside the raw X25519 and ChaCha20-Poly1305 calls", oursOpen, rawOpen, "raw", 1.3, allMet);
    print("  seal beside @hpke/core on node", oursSeal, nodeSeal, "node", 0.25, allMet);
    print("  open beside @hpke/core on node", oursOpen, nodeOpen, "node", 0.25, allMet);
    return allMet ? 0 : 1;
}
