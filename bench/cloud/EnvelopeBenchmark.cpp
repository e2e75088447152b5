// Sealing and opening the envelope of a 16 MiB conversation ciphertext (a
// 22 MB JSON document) against the work it cannot avoid: AES-256-GCM of
// the same bytes with OpenSSL's EVP calls plus OpenSSL's Base64
// (EVP_EncodeBlock when sealing, EVP_DecodeBlock when opening).
//
// What the figures cover: the envelope-level steps, without the payload
// validation around them (its cost belongs to the payload decoder).
// Sealing: the per-object key (HKDF), a fresh nonce, AES-256-GCM under the
// seal context's additional data, the envelope and its canonical JSON.
// Opening: the strict JSON read of the document, the envelope's strict
// decoder (its Base64), the open checks, the per-object key and AES-256-GCM.
// Turns alternate the four modes, 3 runs a mode per turn, 15 turns; figures
// are the median of the turns' means. Targets: each at most 1.5x its raw
// reference. Prints every figure beside its target with met or MISSED;
// exits with status 1 when one is missed.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeSteps.h"
#include "cloud/vault/VaultRootKey.h"

#include <QElapsedTimer>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "../support/BenchFigures.h"

namespace {

using namespace tw;

constexpr int runsPerTurn = 3;
constexpr int turns = 15;
constexpr qsizetype plaintextBytes = 16 * 1024 * 1024;

using bench::median;

// Keeps results alive so that no measured work is optimised away.
volatile std::size_t sink = 0;

QByteArray rawSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext, const QByteArray& aad)
{
    QByteArray out(plaintext.size() + 16, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length, &length);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(context);
    return out;
}

bool rawOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed, const QByteArray& aad,
             QByteArray& plaintext)
{
    const qsizetype body = sealed.size() - 16;
    plaintext.resize(body);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
    EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                      reinterpret_cast<const unsigned char*>(sealed.data()), int(body));
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data()) + body);
    const bool ok = EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plaintext.data()) + length, &length) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok;
}

QByteArray encodeBlock(const QByteArray& bytes)
{
    QByteArray out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(written);
    return out;
}

QByteArray decodeBlock(const QByteArray& text)
{
    QByteArray out(3 * (text.size() / 4), '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // EVP_DecodeBlock counts the padding's zero bytes; drop them.
    const int padding = text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0;
    out.resize(written - padding);
    return out;
}

double millisecondsOf(const std::function<void()>& run)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < runsPerTurn; ++i)
        run();
    return double(timer.nsecsElapsed()) / 1e6 / runsPerTurn;
}

bool report(const char* name, double measured, double reference, double factor)
{
    const double limit = reference * factor;
    const bool met = measured <= limit;
    std::printf("%-44s %8.2f ms   raw %8.2f ms   target <= %.1fx (%.2f ms): %s (%.2fx)\n", name, measured, reference,
                factor, limit, met ? "met" : "MISSED", measured / reference);
    return met;
}

} // namespace

int main()
{
    const VaultScope scope = VaultScope::validated(QStringLiteral("https://id.example.com/realms/tarnwick"),
                                                   QStringLiteral("user-bench"),
                                                   QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                                   QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
    const VaultRootKey root(5);
    const VaultSealContext context =
        VaultSealContext::make(scope, VaultObjectKind::conversation, QStringLiteral("0f0e0d0c-0b0a-4908-8706-050403020100"),
                               5, 42, QStringLiteral("99999999-8888-4777-8666-555555555555"));
    QByteArray plaintext(plaintextBytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(plaintext.data()), int(plaintext.size()));
    QByteArray rawKey(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(rawKey.data()), 32);
    const QByteArray aad = context.additionalData();

    // What each mode opens: its own output of the seal, made once.
    const QByteArray document = VaultCrypto::steps::sealBytes(plaintext, context, root).encoded();
    const QByteArray rawNonce(12, '\x07');
    const QByteArray rawSealed = rawSeal(rawKey, rawNonce, plaintext, aad);
    const QByteArray rawText = encodeBlock(rawSealed);
    std::printf("envelope document: %lld bytes for a %lld-byte conversation\n", static_cast<long long>(document.size()),
                static_cast<long long>(plaintext.size()));

    std::vector<double> seal, rawSealTimes, open, rawOpenTimes;
    for (int turn = 0; turn < turns; ++turn) {
        seal.push_back(millisecondsOf([&] {
            sink = sink + std::size_t(VaultCrypto::steps::sealBytes(plaintext, context, root).encoded().size());
        }));
        rawSealTimes.push_back(millisecondsOf([&] {
            QByteArray nonce(12, '\0');
            RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
            sink = sink + std::size_t(encodeBlock(rawSeal(rawKey, nonce, plaintext, aad)).size());
        }));
        open.push_back(millisecondsOf([&] {
            const VaultEnvelope envelope = VaultEnvelope::decodeStrict(document);
            sink = sink + std::size_t(VaultCrypto::steps::openBytes(envelope, root, scope).plaintext.size());
        }));
        rawOpenTimes.push_back(millisecondsOf([&] {
            QByteArray opened;
            if (rawOpen(rawKey, rawNonce, decodeBlock(rawText), aad, opened))
                sink = sink + std::size_t(opened.size());
        }));
    }

    bool met = report("envelope seal (16 MiB conversation)", median(seal), median(rawSealTimes), 1.5);
    met = report("envelope open (16 MiB conversation)", median(open), median(rawOpenTimes), 1.5) && met;
    return met ? 0 : 1;
}
