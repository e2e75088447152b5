// The vault's primitives against published vectors: RFC 5869 (HKDF), RFC
// 7748 (X25519), RFC 8439 (ChaCha20-Poly1305), the GCM specification's
// AES-256 cases with 96-bit IVs, RFC 9180 A.2.1 (HPKE), and what each must
// refuse.

#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultHPKESchedule.h"

#include <QDebug>

#include <gtest/gtest.h>

#include <functional>

namespace tw::vaultcrypto {
namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

QByteArray hexOf(const VaultSecretBytes& secret)
{
    // Lower-case hex, the same form as the expected texts, so a mismatch prints readably.
    return secret.view().toByteArray().toHex();
}

VaultSecretBytes secretHex(const char* text)
{
    return VaultSecretBytes::copyOf(hex(text));
}

// Consecutive byte values, as the RFCs write their longer inputs: counting(0xb0, 80) runs from
// 0xb0 to 0xff, because 176 + 79 = 255.
QByteArray counting(int from, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(static_cast<char>(from + i));
    return out;
}

// The case a call throws, or none when it returns.
std::optional<VaultKeyError::Case> keyErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const VaultKeyError& error) {
        // Only VaultKeyError is caught. Another exception type leaves the helper and fails the
        // test, and a call that returns gives nullopt, which equals none of the expected cases.
        return error.value();
    }
    return std::nullopt;
}

TEST(VaultCryptoPrimitives, SHA256MatchesTheFIPSExamples)
{
    EXPECT_EQ(sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(VaultCryptoPrimitives, HKDFMatchesRFC5869Cases1To3)
{
    struct Case {
        QByteArray ikm, salt, info;
        std::size_t length;
        const char* okm;
    };
    // The lengths make the expansion join blocks and cut the last one: 42 bytes are 32 + 10, and
    // 82 are 32 + 32 + 18. The 80-byte salt is longer than SHA-256's 64-byte block, so HMAC has to
    // hash it first, and the third case leaves salt and info empty.
    const Case cases[] = {
        {QByteArray(22, '\x0b'), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
         "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {QByteArray(22, '\x0b'), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hexOf(hkdfSHA256(c.ikm, c.salt, c.info, c.length)), c.okm) << c.okm;
}

TEST(VaultCryptoPrimitives, HKDFInTwoStepsMatchesRFC5869)
{
    // The pseudorandom keys and outputs of RFC 5869's cases 1 and 3.
    struct Case {
        QByteArray ikm, salt, info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    const Case cases[] = {
        {QByteArray(22, '\x0b'), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {QByteArray(22, '\x0b'), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        // Extraction takes the salt first, while the one-step hkdfSHA256 takes the input key
        // first. Both are plain byte arrays, so a swap would compile and show only as a wrong key.
        const VaultSecretBytes prk = hkdfSHA256Extract(c.salt, c.ikm);
        EXPECT_EQ(hexOf(prk), c.prk);
        EXPECT_EQ(hexOf(hkdfSHA256Expand(prk, c.info, c.length)), c.okm);
    }
    // Expansion takes only a whole pseudorandom key and a possible length.
    const VaultSecretBytes prk = hkdfSHA256Extract("salt", "key");
    // Five bytes, where a SHA-256 pseudorandom key has 32. The two checks after it use a whole
    // key, so that only the length can be the reason for the refusal.
    EXPECT_EQ(keyErrorOf([&] { hkdfSHA256Expand(VaultSecretBytes::copyOf("short"), "info", 32); }),
              VaultKeyError::Case::invalidKey);
    EXPECT_EQ(keyErrorOf([&] { hkdfSHA256Expand(prk, "info", 0); }), VaultKeyError::Case::invalidKey);
    // HKDF numbers its output blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all,
    // are the most it can give; this asks for 8161.
    EXPECT_EQ(keyErrorOf([&] { hkdfSHA256Expand(prk, "info", 255 * 32 + 1); }), VaultKeyError::Case::invalidKey);
}

TEST(VaultCryptoPrimitives, HKDFTakesAnEmptyInputKeyAndRefusesImpossibleLengths)
{
    // RFC 5869 allows an empty IKM; it must derive, and differ from a one-byte IKM.
    const VaultSecretBytes empty = hkdfSHA256({}, "salt", "info", 32);
    EXPECT_EQ(empty.size(), 32u);
    // The input key is the message of the extracting HMAC, so one zero byte must count. Code that
    // replaced an empty input by a zero byte would give equal outputs here.
    EXPECT_FALSE(empty.equals(hkdfSHA256(QByteArray(1, '\0'), "salt", "info", 32).view()));
    // The longest possible output must still work, which together with the next line fixes the
    // limit to the byte.
    EXPECT_EQ(hkdfSHA256("k", {}, {}, 255 * 32).size(), 255u * 32);
    EXPECT_EQ(keyErrorOf([] { hkdfSHA256("k", {}, {}, 255 * 32 + 1); }), VaultKeyError::Case::invalidKey);
    EXPECT_EQ(keyErrorOf([] { hkdfSHA256("k", {}, {}, 0); }), VaultKeyError::Case::invalidKey);
}

TEST(VaultCryptoPrimitives, X25519MatchesRFC7748)
{
    // Section 5.2: scalar and u-coordinate in, u-coordinate out (the second
    // input has its top bit set, which the function must ignore).
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    // Coordinates are little-endian, so the top bit sits in the last byte: the second input's 0x93
    // has to be read as 0x13.
    for (const Case& c : cases)
        EXPECT_EQ(hexOf(x25519(secretHex(c.scalar), hex(c.u))), c.out);

    // Section 5.2, iterated: k and u start at 9; k becomes X25519(k, u), u the old k.
    QByteArray k = hex("0900000000000000000000000000000000000000000000000000000000000000");
    QByteArray u = k;
    for (int round = 1; round <= 1000; ++round) {
        // The result is held in next because u must take the old k before k is overwritten;
        // assigning k first would make both equal.
        QByteArray next = x25519(VaultSecretBytes::copyOf(k), u).view().toByteArray();
        u = k;
        k = next;
        // The value after one round is checked as well, which tells a function that is wrong from
        // the start from one that goes wrong only for some later input.
        if (round == 1) {
            EXPECT_EQ(k.toHex(), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(k.toHex(), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    // Section 6.1: both key pairs and the one shared secret.
    const X25519KeyPair alice =
        X25519KeyPair::fromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const X25519KeyPair bob =
        X25519KeyPair::fromPrivate(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(alice.publicKey.toHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(bob.publicKey.toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both have to arrive
    // at the same secret.
    EXPECT_EQ(hexOf(x25519(alice.privateKey, bob.publicKey)), shared);
    EXPECT_EQ(hexOf(x25519(bob.privateKey, alice.publicKey)), shared);
}

TEST(VaultCryptoPrimitives, X25519RefusesLowOrderPointsAndMalformedKeys)
{
    // A random scalar is enough: X25519 clears the three lowest bits of each scalar, which makes
    // it a multiple of 8 and so cancels points whose order divides 8.
    const X25519KeyPair key = X25519KeyPair::generate();
    // Points of small order (0, 1, and an order-8 point, also in its
    // non-canonical form p + 1): every scalar maps them to the all-zero secret.
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    // With p = 2^255 - 19, which starts with the byte ed in little-endian form, the last two
    // entries are p - 1 and p + 1. The latter reduces to 1, so a comparison with the plain
    // encodings of 0 and 1 alone would miss it.
    for (const char* point : lowOrder) {
        EXPECT_EQ(keyErrorOf([&] { x25519(key.privateKey, hex(point)); }), VaultKeyError::Case::invalidKey) << point;
        // And HPKE refuses them as a recipient and as an encapsulated key.
        EXPECT_EQ(keyErrorOf([&] { hpke::seal(hex(point), "info", "aad", "secret"); }),
                  VaultKeyError::Case::invalidKey)
            << point;
        // 48 bytes leave room for a 16-byte tag and 32 bytes of content, so the ciphertext's
        // length is no ground for refusal. The expected case is invalidKey, not
        // authenticationFailed: the point has to be refused at the key agreement, before a tag is
        // looked at.
        EXPECT_EQ(keyErrorOf([&] { hpke::open(key.privateKey, hex(point), "info", "aad", QByteArray(48, 'x')); }),
                  VaultKeyError::Case::invalidKey)
            << point;
    }
    // One byte less and one byte more than the 32 a public key has; neither may be padded or cut
    // to fit.
    EXPECT_EQ(keyErrorOf([&] { x25519(key.privateKey, QByteArray(31, '\x09')); }), VaultKeyError::Case::invalidKey);
    EXPECT_EQ(keyErrorOf([&] { x25519(key.privateKey, QByteArray(33, '\x09')); }), VaultKeyError::Case::invalidKey);
    // The private key is the short one here and the public key is valid, so the check on the
    // scalar is what has to refuse.
    EXPECT_EQ(keyErrorOf([&] { x25519(VaultSecretBytes(31), key.publicKey); }), VaultKeyError::Case::invalidKey);
    EXPECT_EQ(keyErrorOf([] { X25519KeyPair::fromPrivate(QByteArray(33, 'a')); }), VaultKeyError::Case::invalidKey);
    EXPECT_EQ(keyErrorOf([] { X25519KeyPair::fromPrivate({}); }), VaultKeyError::Case::invalidKey);
}

// One vector in a form that fits both ciphers. The field sealed is 16 bytes longer than plaintext,
// because the tag follows the ciphertext directly.
struct AEADCase {
    const char* name;
    QByteArray key, nonce, aad, plaintext;
    QByteArray sealed; // ciphertext and tag
};

// The ciphers come in as function pointers, so that AES-GCM and ChaCha20-Poly1305 pass the same
// checks. In each signature the data comes before the additional data; both have the same type, so
// the compiler would not notice a swap.
void expectVectors(const std::vector<AEADCase>& cases,
                   QByteArray (*seal)(const VaultSecretBytes&, QByteArrayView, QByteArrayView, QByteArrayView),
                   QByteArray (*open)(const VaultSecretBytes&, QByteArrayView, QByteArrayView, QByteArrayView),
                   VaultSecretBytes (*openSecret)(const VaultSecretBytes&, QByteArrayView, QByteArrayView,
                                                  QByteArrayView))
{
    for (const AEADCase& c : cases) {
        const VaultSecretBytes key = VaultSecretBytes::copyOf(c.key);
        // With key and nonce given, sealing is deterministic, so the output can be compared byte
        // for byte with the published one.
        EXPECT_EQ(seal(key, c.nonce, c.plaintext, c.aad).toHex(), c.sealed.toHex()) << c.name;
        EXPECT_EQ(open(key, c.nonce, c.sealed, c.aad), c.plaintext) << c.name;
        // The second opener returns its plaintext as VaultSecretBytes and must agree with the
        // first on each vector.
        EXPECT_TRUE(openSecret(key, c.nonce, c.sealed, c.aad).equals(c.plaintext)) << c.name;
    }
}

// Every single-bit change of ciphertext, tag, nonce or additional data, a
// truncation and another key: authenticationFailed, never a plaintext.
void expectTamperingRefused(const AEADCase& c,
                            QByteArray (*open)(const VaultSecretBytes&, QByteArrayView, QByteArrayView, QByteArrayView),
                            VaultSecretBytes (*openSecret)(const VaultSecretBytes&, QByteArrayView, QByteArrayView,
                                                           QByteArrayView))
{
    const VaultSecretBytes key = VaultSecretBytes::copyOf(c.key);
    // True only when both openers throw and both report authenticationFailed. A plaintext returned
    // by either, or another error case, makes it false.
    auto refused = [&](const VaultSecretBytes& k, const QByteArray& nonce, const QByteArray& sealed,
                       const QByteArray& aad) {
        return keyErrorOf([&] { open(k, nonce, sealed, aad); }) == VaultKeyError::Case::authenticationFailed
            && keyErrorOf([&] { openSecret(k, nonce, sealed, aad); }) == VaultKeyError::Case::authenticationFailed;
    };
    // Flips the lowest bit of each byte in turn. As the tag is the last 16 bytes of sealed, this
    // loop covers ciphertext and tag together; for a vector with an empty plaintext it covers the
    // tag alone.
    for (qsizetype i = 0; i < c.sealed.size(); ++i) {
        QByteArray changed = c.sealed;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_TRUE(refused(key, c.nonce, changed, c.aad)) << c.name << " sealed byte " << i;
    }
    for (qsizetype i = 0; i < c.nonce.size(); ++i) {
        QByteArray changed = c.nonce;
        // Here the highest bit is flipped, again in one byte at a time, and the nonce keeps its
        // valid length of 12.
        changed[i] = static_cast<char>(changed[i] ^ 0x80);
        EXPECT_TRUE(refused(key, changed, c.sealed, c.aad)) << c.name << " nonce byte " << i;
    }
    // Does nothing for vectors without additional data. For those, the appended byte after this
    // loop is what shows that additional data is authenticated.
    for (qsizetype i = 0; i < c.aad.size(); ++i) {
        QByteArray changed = c.aad;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_TRUE(refused(key, c.nonce, c.sealed, changed)) << c.name << " aad byte " << i;
    }
    EXPECT_TRUE(refused(key, c.nonce, c.sealed, c.aad + "x")) << c.name;
    EXPECT_TRUE(refused(key, c.nonce, c.sealed.left(c.sealed.size() - 1), c.aad)) << c.name;
    // Fifteen bytes cannot hold even the tag, so the length has to be checked before a tag is
    // split off; otherwise the ciphertext's length would come out as -1.
    EXPECT_TRUE(refused(key, c.nonce, c.sealed.left(15), c.aad)) << c.name;
    // Nonces of 11 and 13 bytes. When opening, a wrong nonce length counts as failed
    // authentication, while sealing reports it as invalidKey.
    EXPECT_TRUE(refused(key, c.nonce.left(11), c.sealed, c.aad)) << c.name;
    EXPECT_TRUE(refused(key, c.nonce + '\0', c.sealed, c.aad)) << c.name;
    QByteArray otherKey = c.key;
    // The changed key keeps its 32 bytes, so it is accepted as a key and the failure has to come
    // from the tag.
    otherKey[0] = static_cast<char>(otherKey[0] ^ 0x01);
    EXPECT_TRUE(refused(VaultSecretBytes::copyOf(otherKey), c.nonce, c.sealed, c.aad)) << c.name;
    // A key of the wrong size is refused as a key, on both sides.
    EXPECT_EQ(keyErrorOf([&] { open(VaultSecretBytes(16), c.nonce, c.sealed, c.aad); }),
              VaultKeyError::Case::invalidKey);
}

std::vector<AEADCase> gcmCases()
{
    const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const QByteArray iv = hex("cafebabefacedbaddecaf888");
    const QByteArray plaintext =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
            "0de657ba637b391aafd255");
    // The ciphertext without its tag, shared by cases 15 and 16. GCM encrypts in counter mode, so
    // a plaintext cut to 60 bytes gives the first 60 bytes of the same ciphertext, and only the
    // tag is different.
    const QByteArray ciphertext =
        hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
            "ba7a0abcc9f662898015ad");
    // The cases step through the lengths that matter: no plaintext at all, where sealed is just
    // the tag; one full block of 16 bytes; four full blocks; and 60 bytes, whose last block holds
    // only 12, with 20 bytes of additional data.
    return {
        {"GCM test case 13", QByteArray(32, '\0'), QByteArray(12, '\0'), {}, {}, hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {"GCM test case 14", QByteArray(32, '\0'), QByteArray(12, '\0'), {}, QByteArray(16, '\0'),
         hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
        {"GCM test case 15", key, iv, {}, plaintext, ciphertext + hex("b094dac5d93471bdec1a502270e3cc6c")},
        {"GCM test case 16", key, iv, hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), plaintext.left(60),
         ciphertext.left(60) + hex("76fc6ece0f4e1768cddf8853bb2d551b")},
    };
}

AEADCase chachaCase()
{
    // The plaintext has 114 bytes, one full 64-byte keystream block and 50 bytes of a second, so
    // the block counter has to advance. The last piece of the hex text is the tag.
    return {"RFC 8439 2.8.2", counting(0x80, 32), hex("070000004041424344454647"), hex("50515253c0c1c2c3c4c5c6c7"),
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
            "would be it.",
            hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de"
                "0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b"
                "7a9de576d26586cec64b6116"
                "1ae10b594f09e26a7e902ecbd0600691")};
}

TEST(VaultCryptoPrimitives, AES256GCMMatchesTheSpecificationsCasesAndRefusesTampering)
{
    expectVectors(gcmCases(), aes256GCMSeal, aes256GCMOpen, aes256GCMOpenSecret);
    // The vectors run first: the refusals mean something only if the unchanged input opens.
    for (const AEADCase& c : gcmCases())
        expectTamperingRefused(c, aes256GCMOpen, aes256GCMOpenSecret);
}

TEST(VaultCryptoPrimitives, ChaCha20Poly1305MatchesRFC8439AndRefusesTampering)
{
    expectVectors({chachaCase()}, chacha20Poly1305Seal, chacha20Poly1305Open, chacha20Poly1305OpenSecret);
    expectTamperingRefused(chachaCase(), chacha20Poly1305Open, chacha20Poly1305OpenSecret);
}

TEST(VaultCryptoPrimitives, AEADSealRefusesAWrongKeyOrNonceSize)
{
    const VaultSecretBytes key = VaultSecretBytes::random(32);
    // Both functions have the same signature, so the list holds plain function pointers and the
    // loop body serves both ciphers.
    for (auto seal : {aes256GCMSeal, chacha20Poly1305Seal}) {
        // One byte short of the 32-byte key. The next two checks use a valid key with nonces of 11
        // and 16 bytes, where only 12 is allowed, and a wrong nonce is reported as invalidKey too.
        EXPECT_EQ(keyErrorOf([&] { seal(VaultSecretBytes(31), QByteArray(12, 'n'), "p", "a"); }),
                  VaultKeyError::Case::invalidKey);
        EXPECT_EQ(keyErrorOf([&] { seal(key, QByteArray(11, 'n'), "p", "a"); }), VaultKeyError::Case::invalidKey);
        EXPECT_EQ(keyErrorOf([&] { seal(key, QByteArray(16, 'n'), "p", "a"); }), VaultKeyError::Case::invalidKey);
    }
}

// RFC 9180 A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305, base mode.
namespace a21 {
// These constants are hex text under the RFC's own names: E belongs to the sender's ephemeral pair
// and R to the recipient. As inputs they go through hex(), while as expected values they are
// compared directly with lower-case hex output.
const char* ikmE = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
const char* pkEm = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
const char* skEm = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
const char* ikmR = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
const char* pkRm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
const char* skRm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
const char* info = "4f6465206f6e2061204772656369616e2055726e";
const char* sharedSecret = "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda";
const char* secret = "5b91a9d7700eb95d3494d6050e41a1c799f041d1610f40f2c4b5d7f4fb1e67b4";
const char* key = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
const char* baseNonce = "5c4d98150661b848853b547f";
const char* exporterSecret = "a3b191af09f9883c5e9c636b55b6a1e038ec9e5ff6a8d290d9e4e875da01443a";
const char* plaintext = "4265617574792069732074727574682c20747275746820626561757479";
// One message under the shared key schedule. The plaintext is the same for each, so only the
// sequence number and the additional data vary.
struct Encryption {
    std::uint64_t sequence;
    const char* aad;
    const char* ciphertext;
};
// The sequence numbers are not consecutive. The step from 255 to 256 matters most, because there
// the number first needs a second byte of the nonce.
const Encryption encryptions[] = {
    {0, "436f756e742d30",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
    {1, "436f756e742d31",
     "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
    {2, "436f756e742d32",
     "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02b4f10ecac6f48c32f878fae86b"},
    {4, "436f756e742d34",
     "63357a2aa291f5a4e5f27db6baa2af8cf77427c7c1a909e0b37214dd47db122bb153495ff0b02e9e54a50dbe16"},
    {255, "436f756e742d323535",
     "18ab939d63ddec9f6ac2b60d61d36a7375d2070c9b683861110757062c52b8880a5f6b3936da9cd6c23ef2a95c"},
    {256, "436f756e742d323536",
     "7a4a13e9ef23978e2c520fd4d2e757514ae160cd0cd05e556ef692370ca53076214c0c40d4c728d6ed9e727a5b"},
};

// The nonce of message `sequence`: the base nonce XOR the sequence number,
// big-endian in the last bytes.
QByteArray nonceFor(const QByteArray& base, std::uint64_t sequence)
{
    QByteArray nonce = base;
    // Byte i of the number, counted from the lowest, goes to nonce byte 11 - i, so bytes 4 to 11
    // can change and bytes 0 to 3 stay. For 256 only i = 1 has a bit set: byte 10 of the base
    // nonce turns from 54 into 55, and the last byte stays 7f. The base must have 12 bytes, or the
    // indexes run past its end.
    for (int i = 0; i < 8; ++i)
        nonce[11 - i] = static_cast<char>(nonce[11 - i] ^ static_cast<char>((sequence >> (8 * i)) & 0xff));
    return nonce;
}
} // namespace a21

TEST(VaultHPKE, DeriveKeyPairMatchesRFC9180A21)
{
    // Derivation is deterministic, so the published key material has to give exactly the published
    // pair. Later tests rely on this to get the RFC's ephemeral key.
    const X25519KeyPair ephemeral = hpke::deriveKeyPair(hex(a21::ikmE));
    EXPECT_EQ(hexOf(ephemeral.privateKey), a21::skEm);
    EXPECT_EQ(ephemeral.publicKey.toHex(), a21::pkEm);
    const X25519KeyPair recipient = hpke::deriveKeyPair(hex(a21::ikmR));
    EXPECT_EQ(hexOf(recipient.privateKey), a21::skRm);
    EXPECT_EQ(recipient.publicKey.toHex(), a21::pkRm);
}

TEST(VaultHPKE, KeyScheduleMatchesRFC9180A21FromBothSides)
{
    const X25519KeyPair ephemeral = hpke::deriveKeyPair(hex(a21::ikmE));
    // The sender combines the ephemeral private key with the recipient's public key, and the
    // recipient its own private key with the ephemeral public key. Both must reach the same shared
    // secret and, with the same info, the same schedule.
    const hpke::BaseSchedule sender = hpke::senderSchedule(ephemeral, hex(a21::pkRm), hex(a21::info));
    const hpke::BaseSchedule recipient =
        hpke::recipientSchedule(secretHex(a21::skRm), hex(a21::pkEm), hex(a21::info));
    // Goes over pointers, since a braced list of the schedules themselves would copy them.
    // Checking each intermediate value shows at which step of the schedule a mismatch begins.
    for (const hpke::BaseSchedule* schedule : {&sender, &recipient}) {
        EXPECT_EQ(hexOf(schedule->sharedSecret), a21::sharedSecret);
        EXPECT_EQ(hexOf(schedule->secret), a21::secret);
        EXPECT_EQ(hexOf(schedule->key), a21::key);
        EXPECT_EQ(schedule->baseNonce.toHex(), a21::baseNonce);
        EXPECT_EQ(hexOf(schedule->exporterSecret), a21::exporterSecret);
    }
    // Every published encryption under the schedule's key and nonces.
    for (const auto& encryption : a21::encryptions) {
        // The nonce is built here from the base nonce, because the schedule holds only the
        // starting value and not one for each message.
        const QByteArray nonce = a21::nonceFor(sender.baseNonce, encryption.sequence);
        EXPECT_EQ(chacha20Poly1305Seal(sender.key, nonce, hex(a21::plaintext), hex(encryption.aad)).toHex(),
                  encryption.ciphertext)
            << encryption.sequence;
        // Opens with the recipient's key what the sender's key sealed, so the two schedules are
        // also shown to work together and not only to match the constants.
        EXPECT_EQ(chacha20Poly1305Open(recipient.key, nonce, hex(encryption.ciphertext), hex(encryption.aad)),
                  hex(a21::plaintext))
            << encryption.sequence;
    }
}

TEST(VaultHPKE, SingleShotSealAndOpenMatchRFC9180A21)
{
    const X25519KeyPair ephemeral = hpke::deriveKeyPair(hex(a21::ikmE));
    // A single-shot seal sends one message, number 0. XOR with 0 leaves the base nonce as it is,
    // so the first published encryption is the one to compare with.
    const auto& first = a21::encryptions[0];
    // Takes the ephemeral pair as an argument, which makes the output repeatable; hpke::seal gives
    // a different result on each call and could not be held against a vector.
    const hpke::Sealed sealed =
        hpke::sealWithEphemeral(ephemeral, hex(a21::pkRm), hex(a21::info), hex(first.aad), hex(a21::plaintext));
    EXPECT_EQ(sealed.encapsulatedKey.toHex(), a21::pkEm);
    EXPECT_EQ(sealed.ciphertext.toHex(), first.ciphertext);
    const VaultSecretBytes opened =
        hpke::open(secretHex(a21::skRm), hex(a21::pkEm), hex(a21::info), hex(first.aad), hex(first.ciphertext));
    EXPECT_TRUE(opened.equals(hex(a21::plaintext)));
}

TEST(VaultHPKE, OpenRefusesEveryChangedInput)
{
    const X25519KeyPair recipient = X25519KeyPair::generate();
    const QByteArray info = "member info", aad = "the transcript";
    const hpke::Sealed sealed = hpke::seal(recipient.publicKey, info, aad, QByteArray(32, 'k'));
    // The untouched message has to open first. Without this, each refusal below could pass simply
    // because nothing opens at all, so a failure here ends the test.
    ASSERT_TRUE(hpke::open(recipient.privateKey, sealed.encapsulatedKey, info, aad, sealed.ciphertext)
                    .equals(QByteArray(32, 'k')));

    // Takes the bytes by value, so the sealed message stays intact for the cases that follow. The
    // position must lie inside the array.
    auto flipped = [](QByteArray bytes, qsizetype at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    struct Case {
        const char* name;
        QByteArray enc, info, aad, ciphertext;
    };
    // Each row changes one input and leaves the other three as they were sealed. A changed enc or
    // info leads the recipient to a different key, while a changed aad or ciphertext fails under
    // the right key. The flipped enc still has 32 bytes and is usable as a public key, so it too
    // is noticed only at the tag.
    const Case cases[] = {
        {"enc", flipped(sealed.encapsulatedKey, 5), info, aad, sealed.ciphertext},
        {"info", sealed.encapsulatedKey, flipped(info, 0), aad, sealed.ciphertext},
        {"info longer", sealed.encapsulatedKey, info + '\0', aad, sealed.ciphertext},
        {"aad", sealed.encapsulatedKey, info, flipped(aad, 3), sealed.ciphertext},
        {"aad empty", sealed.encapsulatedKey, info, {}, sealed.ciphertext},
        {"ciphertext", sealed.encapsulatedKey, info, aad, flipped(sealed.ciphertext, 0)},
        {"tag", sealed.encapsulatedKey, info, aad, flipped(sealed.ciphertext, sealed.ciphertext.size() - 1)},
        {"truncated", sealed.encapsulatedKey, info, aad, sealed.ciphertext.left(15)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyErrorOf([&] { hpke::open(recipient.privateKey, c.enc, c.info, c.aad, c.ciphertext); }),
                  VaultKeyError::Case::authenticationFailed)
            << c.name;

    const X25519KeyPair other = X25519KeyPair::generate();
    // The wrong recipient gets no error of its own: a different private key gives a different
    // shared secret, and the tag then fails.
    EXPECT_EQ(keyErrorOf([&] { hpke::open(other.privateKey, sealed.encapsulatedKey, info, aad, sealed.ciphertext); }),
              VaultKeyError::Case::authenticationFailed);
    // An enc of 31 bytes cannot be a public key, so it is reported as invalidKey, unlike the
    // flipped enc above, which has the right length.
    EXPECT_EQ(keyErrorOf([&] { hpke::open(recipient.privateKey, sealed.encapsulatedKey.left(31), info, aad,
                                          sealed.ciphertext); }),
              VaultKeyError::Case::invalidKey);
    EXPECT_EQ(keyErrorOf([&] { hpke::seal(recipient.publicKey.left(31), info, aad, "x"); }),
              VaultKeyError::Case::invalidKey);

    // An ephemeral pair whose public half is not its private key's would
    // send an enc that no recipient can open: refused before sealing.
    X25519KeyPair mismatched = X25519KeyPair::generate();
    // Each half is valid by itself, so length checks cannot notice this; the public key has to be
    // compared with the one that belongs to the private key.
    mismatched.publicKey = X25519KeyPair::generate().publicKey;
    EXPECT_EQ(keyErrorOf([&] { hpke::sealWithEphemeral(mismatched, recipient.publicKey, info, aad, "x"); }),
              VaultKeyError::Case::invalidKey);
}

TEST(VaultHPKE, KeyBearingValuesPrintRedacted)
{
    const X25519KeyPair pair = hpke::deriveKeyPair(hex(a21::ikmR));
    const hpke::BaseSchedule schedule = hpke::recipientSchedule(pair.privateKey, hex(a21::pkEm), hex(a21::info));
    QString printed;
    // The temporary QDebug writes into the string and is finished at the end of this statement, so
    // printed is complete on the next line. The private key is also printed by itself, because it
    // can reach a log without the pair around it.
    QDebug(&printed) << pair << schedule << pair.privateKey;
    // simplified() removes the trailing space QDebug leaves and joins runs of white space. The
    // comparison covers the whole text, so a single field printed next to the markers would fail
    // it.
    EXPECT_EQ(printed.simplified(), "X25519KeyPair(<redacted>) BaseSchedule(<redacted>) <redacted>");
}

TEST(VaultHPKE, EachSealTakesAFreshEphemeralKey)
{
    const X25519KeyPair recipient = X25519KeyPair::generate();
    // Both calls get identical arguments, so a difference can come only from the ephemeral key
    // drawn inside seal.
    const hpke::Sealed a = hpke::seal(recipient.publicKey, "i", "a", "same");
    const hpke::Sealed b = hpke::seal(recipient.publicKey, "i", "a", "same");
    EXPECT_NE(a.encapsulatedKey, b.encapsulatedKey);
    // Key and nonce both follow from the ephemeral key. If it were reused, the same message would
    // give the same ciphertext, and different messages would be sealed under one key and nonce.
    EXPECT_NE(a.ciphertext, b.ciphertext);
}

} // namespace
} // namespace tw::vaultcrypto
