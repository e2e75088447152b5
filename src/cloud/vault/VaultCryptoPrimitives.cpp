/*
 * Wraps OpenSSL's SHA-256, HKDF, AES-256-GCM, ChaCha20-Poly1305 and X25519, and builds single-shot
 * HPKE on top of them. The public functions check sizes and hand over to shared helpers: one HKDF
 * runner, one seal and one decrypting core for both ciphers, and one key agreement. HPKE goes from
 * the key agreement through extractAndExpand to keySchedule, whose key and base nonce feed a
 * single ChaCha20-Poly1305 call. Sealed input that does not check out is thrown as
 * authenticationFailed, other refusals as invalidKey. Calls share only constants and algorithm
 * objects set up on first use.
 */
#include "cloud/vault/VaultCryptoPrimitives.h"

#include "cloud/vault/VaultHPKESchedule.h"

#include "cloud/vault/VaultErrors.h"

#include <QDebug>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace tw::vaultcrypto {

namespace {

// The size of a SHA-256 digest, and so of a pseudorandom key and of the HPKE shared secret.
constexpr std::size_t hashLength = 32;
// Both AEAD ciphers take a key of this size, which lets one set of helpers serve the two.
constexpr std::size_t keyLength = 32;
constexpr std::size_t nonceLength = 12;
// The tag follows the ciphertext, so sealed data is 16 bytes longer than its plaintext: 5 bytes
// become 21.
constexpr std::size_t tagLength = 16;
constexpr std::size_t x25519Length = 32;

const unsigned char* bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

// The pointer holds only until the array is resized or reassigned; callers size the array first.
unsigned char* mutableBytes(QByteArray& array)
{
    return reinterpret_cast<unsigned char*>(array.data());
}

// The algorithm objects are fetched once per process: an implicit fetch on
// every call costs more than the work on an approval-sized message.
EVP_KDF* hkdfAlgorithm()
{
    // A function-local static is initialised once even when threads race to the first call. A
    // failed fetch stays null for the rest of the process, so users of these four getters test the
    // result.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    return kdf;
}

const EVP_CIPHER* aes256GCMCipher()
{
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

const EVP_CIPHER* chacha20Poly1305Cipher()
{
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

const EVP_MD* sha256Digest()
{
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest;
}

// These deleters let the unique_ptr aliases below release OpenSSL objects on every way out,
// including the throws between creation and use.
struct KdfContextDeleter {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KdfContext = std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, PKeyContextDeleter>;

// A byte string handed to OpenSSL as an octet-string parameter; OpenSSL
// copies it into its own (cleansed) buffers.
OSSL_PARAM octets(const char* name, QByteArrayView value)
{
    // An empty octet string needs a valid pointer.
    static const unsigned char none = 0;
    const void* data = value.isEmpty() ? &none : static_cast<const void*>(value.data());
    // The const_cast only satisfies OSSL_PARAM's pointer type; the derivation reads through it.
    // The parameter borrows the bytes, so the viewed data must live until the derive call returns.
    return OSSL_PARAM_construct_octet_string(name, const_cast<void*>(data), static_cast<std::size_t>(value.size()));
}

// One HKDF run in the given mode into `out`; invalidKey on any failure.
// (OpenSSL 3.0 cannot copy an HKDF context, so each run sets one up.)
void hkdf(int mode, QByteArrayView key, QByteArrayView salt, QByteArrayView info, unsigned char* out,
          std::size_t length)
{
    EVP_KDF* kdf = hkdfAlgorithm();
    if (!kdf)
        throw VaultKeyError::invalidKey();
    KdfContext context(EVP_KDF_CTX_new(kdf));
    if (!context)
        throw VaultKeyError::invalidKey();
    char digestName[] = "SHA256";
    // The fullest run has mode, digest, key, salt and info, five entries, plus the end marker. One
    // more parameter needs a larger array.
    std::array<OSSL_PARAM, 6> params{};
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[count++] = octets(OSSL_KDF_PARAM_KEY, key);
    // No salt is the RFC's string of HashLen zeros, which HMAC reads alike.
    if (!salt.isEmpty())
        params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
    // The extract step has no info input. An expand-only run in turn gets no salt, because
    // hkdfExpand passes an empty one.
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[count] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(context.get(), out, length, params.data()) != 1) {
        // A failed run may have written part of its output, and the buffer belongs to the caller,
        // so it is wiped before the throw.
        OPENSSL_cleanse(out, length);
        throw VaultKeyError::invalidKey();
    }
}

// The salt comes first here, as in the RFC's Extract(salt, IKM), while hkdf takes the key first.
// Both are byte views, so the compiler would not notice a swap.
VaultSecretBytes hkdfExtract(QByteArrayView salt, QByteArrayView inputKeyMaterial)
{
    VaultSecretBytes out(hashLength);
    // An extract-only run yields exactly one hash, and OpenSSL refuses another output length,
    // hence the fixed 32 bytes.
    hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyMaterial, salt, {}, out.data(), out.size());
    return out;
}

// In expand-only mode OpenSSL takes the pseudorandom key through the ordinary key parameter. The
// length is not checked here: hkdfSHA256Expand does that for outside callers, and the HPKE code
// asks for 12 or 32 bytes.
VaultSecretBytes hkdfExpand(const VaultSecretBytes& pseudorandomKey, QByteArrayView info, std::size_t length)
{
    VaultSecretBytes out(length);
    hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, pseudorandomKey.view(), {}, info, out.data(), out.size());
    return out;
}

bool fitsInt(std::size_t size)
{
    // OpenSSL's update calls take int lengths, so sizes are bounded before the casts. With a
    // 32-bit int the limit is 2147483583, which leaves more than enough room for the 16-byte tag.
    return size <= static_cast<std::size_t>(std::numeric_limits<int>::max() - 64);
}

// Encrypts `plaintext` into `out` (ciphertext then tag) with an AEAD cipher
// taking a 32-byte key and a 12-byte nonce.
QByteArray aeadSeal(const EVP_CIPHER* cipher, const VaultSecretBytes& key, QByteArrayView nonce,
                    QByteArrayView plaintext, QByteArrayView additionalData)
{
    // The init call gets the key and nonce as bare pointers and reads 32 and 12 bytes through
    // them, so their sizes must be checked first. The cipher is null when its fetch failed.
    if (!cipher || key.size() != keyLength || static_cast<std::size_t>(nonce.size()) != nonceLength
        || !fitsInt(static_cast<std::size_t>(plaintext.size()))
        || !fitsInt(static_cast<std::size_t>(additionalData.size())))
        throw VaultKeyError::invalidKey();
    CipherContext context(EVP_CIPHER_CTX_new());
    QByteArray out(plaintext.size() + static_cast<qsizetype>(tagLength), Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    // The order is OpenSSL's: key and nonce, additional data (marked by a null output), plaintext,
    // final, and then the tag, which exists only after final. The plaintext update overwrites the
    // count left by the additional data, so the sum covers ciphertext only. With 5 bytes of
    // plaintext, written is 5, finalWritten is 0 and the tag lands at offsets 5 to 20.
    const bool sealed =
        context && EVP_EncryptInit_ex2(context.get(), cipher, key.data(), bytes(nonce), nullptr) == 1
        && (additionalData.isEmpty()
            || EVP_EncryptUpdate(context.get(), nullptr, &written, bytes(additionalData),
                                 static_cast<int>(additionalData.size()))
                   == 1)
        && EVP_EncryptUpdate(context.get(), mutableBytes(out), &written, bytes(plaintext),
                             static_cast<int>(plaintext.size()))
               == 1
        && EVP_EncryptFinal_ex(context.get(), mutableBytes(out) + written, &finalWritten) == 1
        && written + finalWritten == plaintext.size()
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength),
                               mutableBytes(out) + plaintext.size())
               == 1;
    if (!sealed)
        throw VaultKeyError::invalidKey();
    return out;
}

// Decrypts ciphertext-with-tag into `out`, which holds room for the
// plaintext; false on any mismatch (the caller cleanses `out`).
bool aeadOpenInto(const EVP_CIPHER* cipher, const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView sealed,
                  QByteArrayView additionalData, unsigned char* out)
{
    // Relies on checkOpenInputs having refused anything shorter than a tag; otherwise this
    // unsigned subtraction would wrap. A sealed size of 21 gives a body of 5, and 16 gives 0.
    const std::size_t bodyLength = static_cast<std::size_t>(sealed.size()) - tagLength;
    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // OpenSSL takes the expected tag through a non-const pointer; copy it.
    std::array<unsigned char, tagLength> tag{};
    std::memcpy(tag.data(), sealed.data() + bodyLength, tagLength);
    // OpenSSL takes a null output pointer to mean additional data. For an empty body this byte
    // supplies a non-null pointer, whatever `out` is.
    unsigned char spare = 0;
    // The expected tag must be set before the final call, which does the comparison. Until that
    // call succeeds, `out` holds unauthenticated plaintext, so a false result means its contents
    // must be dropped.
    return context && EVP_DecryptInit_ex2(context.get(), cipher, key.data(), bytes(nonce), nullptr) == 1
        && (additionalData.isEmpty()
            || EVP_DecryptUpdate(context.get(), nullptr, &written, bytes(additionalData),
                                 static_cast<int>(additionalData.size()))
                   == 1)
        && EVP_DecryptUpdate(context.get(), bodyLength ? out : &spare, &written, bytes(sealed),
                             static_cast<int>(bodyLength))
               == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength), tag.data()) == 1
        && EVP_DecryptFinal_ex(context.get(), (bodyLength ? out : &spare) + written, &finalWritten) == 1
        && static_cast<std::size_t>(written + finalWritten) == bodyLength;
}

// The checks every open makes before decrypting: a wrong key size is a
// refused key; anything else that cannot be the output of a seal fails
// authentication.
void checkOpenInputs(const EVP_CIPHER* cipher, const VaultSecretBytes& key, QByteArrayView nonce,
                     QByteArrayView sealed, QByteArrayView additionalData)
{
    if (!cipher || key.size() != keyLength)
        throw VaultKeyError::invalidKey();
    // The lower bound on the sealed size is what lets the callers subtract the tag length without
    // wrapping. Exactly 16 bytes is allowed: it is the seal of an empty plaintext.
    if (static_cast<std::size_t>(nonce.size()) != nonceLength || static_cast<std::size_t>(sealed.size()) < tagLength
        || !fitsInt(static_cast<std::size_t>(sealed.size())) || !fitsInt(static_cast<std::size_t>(additionalData.size())))
        throw VaultKeyError::authenticationFailed();
}

QByteArray aeadOpen(const EVP_CIPHER* cipher, const VaultSecretBytes& key, QByteArrayView nonce,
                    QByteArrayView sealed, QByteArrayView additionalData)
{
    checkOpenInputs(cipher, key, nonce, sealed, additionalData);
    // Runs after the input check, so the size is never negative.
    QByteArray out(sealed.size() - static_cast<qsizetype>(tagLength), Qt::Uninitialized);
    if (!aeadOpenInto(cipher, key, nonce, sealed, additionalData, mutableBytes(out))) {
        // The bytes decrypted before the tag check never leave.
        if (!out.isEmpty())
            OPENSSL_cleanse(out.data(), static_cast<std::size_t>(out.size()));
        throw VaultKeyError::authenticationFailed();
    }
    return out;
}

// Differs from aeadOpen in where the plaintext lands: straight in a buffer that cleanses itself,
// with no QByteArray copy on the way. It fits contents that are themselves keys.
VaultSecretBytes aeadOpenSecret(const EVP_CIPHER* cipher, const VaultSecretBytes& key, QByteArrayView nonce,
                                QByteArrayView sealed, QByteArrayView additionalData)
{
    checkOpenInputs(cipher, key, nonce, sealed, additionalData);
    VaultSecretBytes out(static_cast<std::size_t>(sealed.size()) - tagLength);
    if (!aeadOpenInto(cipher, key, nonce, sealed, additionalData, out.data()))
        throw VaultKeyError::authenticationFailed(); // `out` cleanses itself
    return out;
}

PKey x25519PrivateKey(const VaultSecretBytes& privateKey)
{
    if (privateKey.size() != x25519Length)
        throw VaultKeyError::invalidKey();
    // OpenSSL copies the raw bytes into its own key object, so the result does not depend on
    // privateKey staying alive. Callers move the private bytes away afterwards and rely on this.
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), x25519Length));
    if (!key)
        throw VaultKeyError::invalidKey();
    return key;
}

QByteArray x25519PublicKeyOf(EVP_PKEY* key)
{
    QByteArray out(static_cast<qsizetype>(x25519Length), Qt::Uninitialized);
    std::size_t length = x25519Length;
    // length goes in as the room in the buffer and comes back as the bytes written, so both the
    // status and the count are checked.
    if (EVP_PKEY_get_raw_public_key(key, mutableBytes(out), &length) != 1 || length != x25519Length)
        throw VaultKeyError::invalidKey();
    return out;
}

VaultSecretBytes x25519Derive(EVP_PKEY* privateKey, QByteArrayView peerPublicKey)
{
    // The raw import below is told 32 bytes whatever the view holds, so a shorter view would be
    // read past its end.
    if (static_cast<std::size_t>(peerPublicKey.size()) != x25519Length)
        throw VaultKeyError::invalidKey();
    PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), x25519Length));
    if (!peer)
        throw VaultKeyError::invalidKey();
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
    VaultSecretBytes shared(x25519Length);
    std::size_t length = x25519Length;
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1
        || EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != x25519Length)
        throw VaultKeyError::invalidKey();
    // A low-order peer point gives the all-zero secret (RFC 7748 section 6.1,
    // RFC 9180 section 7.1.4): refused, whatever the library did with it.
    static const std::array<unsigned char, x25519Length> zeros{};
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the check does not reveal
    // through timing how the secret begins.
    if (CRYPTO_memcmp(shared.data(), zeros.data(), x25519Length) == 0)
        throw VaultKeyError::invalidKey();
    return shared;
}

} // namespace

// An empty input is allowed and gives the digest of zero bytes. The one-shot EVP_Digest manages
// its own context, so there is nothing to free on failure.
QByteArray sha256(QByteArrayView input)
{
    QByteArray out(static_cast<qsizetype>(hashLength), Qt::Uninitialized);
    unsigned int length = 0;
    const EVP_MD* digest = sha256Digest();
    if (!digest || EVP_Digest(input.data(), static_cast<std::size_t>(input.size()), mutableBytes(out), &length, digest,
                              nullptr)
                       != 1
        || length != hashLength)
        throw VaultKeyError::invalidKey();
    return out;
}

VaultSecretBytes hkdfSHA256(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info,
                            std::size_t length)
{
    // HKDF numbers its output blocks with one byte, 1 to 255, so the most it can give is 255 * 32
    // = 8160 bytes.
    if (length == 0 || length > 255 * hashLength)
        throw VaultKeyError::invalidKey();
    VaultSecretBytes out(length);
    hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, inputKeyMaterial, salt, info, out.data(), out.size());
    return out;
}

// This step followed by hkdfSHA256Expand gives the same bytes as hkdfSHA256 for equal inputs. A
// caller with many infos under one salt can therefore keep the pseudorandom key and repeat only
// the expand.
VaultSecretBytes hkdfSHA256Extract(QByteArrayView salt, QByteArrayView inputKeyMaterial)
{
    return hkdfExtract(salt, inputKeyMaterial);
}

VaultSecretBytes hkdfSHA256Expand(const VaultSecretBytes& pseudorandomKey, QByteArrayView info, std::size_t length)
{
    // The key must be one full hash, as the extract step leaves it; raw key material of another
    // size is refused rather than expanded.
    if (length == 0 || length > 255 * hashLength || pseudorandomKey.size() != hashLength)
        throw VaultKeyError::invalidKey();
    return hkdfExpand(pseudorandomKey, info, length);
}

// The nonce is the caller's and is not part of the result, so it has to be kept or derivable for
// the open. It must not repeat under one key: in GCM a repeat exposes relations between plaintexts
// and lets tags be forged.
QByteArray aes256GCMSeal(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView plaintext,
                         QByteArrayView additionalData)
{
    return aeadSeal(aes256GCMCipher(), key, nonce, plaintext, additionalData);
}

QByteArray aes256GCMOpen(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView sealed,
                         QByteArrayView additionalData)
{
    return aeadOpen(aes256GCMCipher(), key, nonce, sealed, additionalData);
}

// The caller chooses by what is inside: this form for key material, aes256GCMOpen for contents
// that may live in an ordinary byte array. Both accept the same sealed bytes.
VaultSecretBytes aes256GCMOpenSecret(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView sealed,
                                     QByteArrayView additionalData)
{
    return aeadOpenSecret(aes256GCMCipher(), key, nonce, sealed, additionalData);
}

// Shares layout, size limits and errors with the AES functions; only the cipher differs, so data
// sealed by one will not open with the other.
QByteArray chacha20Poly1305Seal(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView plaintext,
                                QByteArrayView additionalData)
{
    return aeadSeal(chacha20Poly1305Cipher(), key, nonce, plaintext, additionalData);
}

QByteArray chacha20Poly1305Open(const VaultSecretBytes& key, QByteArrayView nonce, QByteArrayView sealed,
                                QByteArrayView additionalData)
{
    return aeadOpen(chacha20Poly1305Cipher(), key, nonce, sealed, additionalData);
}

VaultSecretBytes chacha20Poly1305OpenSecret(const VaultSecretBytes& key, QByteArrayView nonce,
                                            QByteArrayView sealed, QByteArrayView additionalData)
{
    return aeadOpenSecret(chacha20Poly1305Cipher(), key, nonce, sealed, additionalData);
}

X25519KeyPair X25519KeyPair::generate()
{
    // Any 32 bytes serve as an X25519 private key, since the fixed bits are set during the scalar
    // multiplication. No retry loop is needed.
    VaultSecretBytes privateKey = VaultSecretBytes::random(x25519Length);
    const PKey key = x25519PrivateKey(privateKey);
    // Braces evaluate left to right, so the private bytes are moved before the public key is
    // computed. That works because `key` holds its own copy.
    return X25519KeyPair{std::move(privateKey), x25519PublicKeyOf(key.get())};
}

X25519KeyPair X25519KeyPair::fromPrivate(QByteArrayView privateKey)
{
    // Checked before the copy, so input of the wrong size is never duplicated.
    if (static_cast<std::size_t>(privateKey.size()) != x25519Length)
        throw VaultKeyError::invalidKey();
    VaultSecretBytes owned = VaultSecretBytes::copyOf(privateKey);
    const PKey key = x25519PrivateKey(owned);
    return X25519KeyPair{std::move(owned), x25519PublicKeyOf(key.get())};
}

// The pair is an unnamed parameter, so no key byte can reach the output. The saver puts back the
// caller's quoting and spacing.
QDebug operator<<(QDebug debug, const X25519KeyPair&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "X25519KeyPair(<redacted>)";
    return debug;
}

// Returns the raw shared secret, which is not evenly distributed; it should go through a KDF
// before use as a key, as extractAndExpand does for HPKE.
VaultSecretBytes x25519(const VaultSecretBytes& privateKey, QByteArrayView peerPublicKey)
{
    const PKey key = x25519PrivateKey(privateKey);
    return x25519Derive(key.get(), peerPublicKey);
}

// --- HPKE (RFC 9180), base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305 ---------------------------------------------------------

namespace hpke {

namespace {

constexpr char versionLabel[] = "HPKE-v1";
// "KEM" || I2OSP(0x0020, 2)
constexpr char kemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
// "HPKE" || I2OSP(kem, 2) || I2OSP(kdf, 2) || I2OSP(aead, 2)
constexpr char hpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
// The suite IDs contain zero bytes and are measured with sizeof. The strlen in view() would stop
// at 3 of these 5 bytes, and at 4 of the 10 in hpkeSuite. This ID labels the steps inside the KEM,
// the other one the key schedule, which keeps their derivations apart.
constexpr QByteArrayView kemSuiteID{kemSuite, sizeof(kemSuite)};
constexpr QByteArrayView hpkeSuiteID{hpkeSuite, sizeof(hpkeSuite)};
constexpr char modeBase = 0x00;

// The labelled inputs hold secrets (a shared secret, a key); they are built
// in a buffer of their own that is cleansed afterwards.
VaultSecretBytes concatenated(std::initializer_list<QByteArrayView> parts)
{
    // The size is summed first so that the buffer is allocated once. A growing buffer could leave
    // outgrown copies of a secret behind.
    std::size_t total = 0;
    for (QByteArrayView part : parts)
        total += static_cast<std::size_t>(part.size());
    VaultSecretBytes out(total);
    std::size_t at = 0;
    for (QByteArrayView part : parts) {
        // An empty view may carry a null pointer, which memcpy must not be given even for a length
        // of zero.
        if (!part.isEmpty())
            std::memcpy(out.data() + at, part.data(), static_cast<std::size_t>(part.size()));
        at += static_cast<std::size_t>(part.size());
    }
    return out;
}

// Leaves out the terminating zero, so it suits plain labels and not the suite IDs.
QByteArrayView view(const char* text)
{
    return {text, static_cast<qsizetype>(std::strlen(text))};
}

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite || label || ikm)
VaultSecretBytes labeledExtract(QByteArrayView suite, QByteArrayView salt, const char* label, QByteArrayView ikm)
{
    // For the "info_hash" label and 5 bytes of info the input is 7 + 10 + 9 + 5 = 31 bytes.
    const VaultSecretBytes labeledIKM = concatenated({view(versionLabel), suite, view(label), ikm});
    return hkdfExtract(salt, labeledIKM.view());
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label || info, L)
VaultSecretBytes labeledExpand(QByteArrayView suite, const VaultSecretBytes& prk, const char* label,
                               QByteArrayView info, std::size_t length)
{
    // The length as two bytes, high byte first: 32 becomes 00 20 and 12 becomes 00 0c. Binding it
    // in makes outputs of different lengths unrelated instead of one being a prefix of the other.
    const char lengthBytes[2] = {static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
    const VaultSecretBytes labeledInfo =
        concatenated({QByteArrayView(lengthBytes, 2), view(versionLabel), suite, view(label), info});
    return hkdfExpand(prk, labeledInfo.view(), length);
}

// DHKEM's ExtractAndExpand(dh, enc || pkR): LabeledExtract("", "eae_prk", dh)
// and then LabeledExpand(eae_prk, "shared_secret", kem_context, 32), run as
// one HKDF extract-and-expand (the pseudorandom key serves nothing else).
VaultSecretBytes extractAndExpand(const VaultSecretBytes& dh, QByteArrayView encapsulatedKey,
                                  QByteArrayView recipientPublicKey)
{
    const VaultSecretBytes labeledIKM = concatenated({view(versionLabel), kemSuiteID, view("eae_prk"), dh.view()});
    const char lengthBytes[2] = {0, static_cast<char>(hashLength)};
    // Labels and public keys only, so an ordinary byte array will do: 2 + 7 + 5 + 13 + 32 + 32 =
    // 91 bytes. Sender and recipient must both append the encapsulated key first and the
    // recipient's key second, or their secrets differ.
    const QByteArray labeledInfo = QByteArrayView(lengthBytes, 2).toByteArray() + versionLabel
        + kemSuiteID.toByteArray() + "shared_secret" + encapsulatedKey.toByteArray() + recipientPublicKey.toByteArray();
    VaultSecretBytes sharedSecret(hashLength);
    // The empty salt stands for the RFC's LabeledExtract with salt "". It must stay empty for the
    // merged run to equal the two separate steps.
    hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, labeledIKM.view(), {}, labeledInfo, sharedSecret.data(),
         sharedSecret.size());
    return sharedSecret;
}

// KeySchedule(mode_base, shared_secret, info, "", ""). A single-shot
// context exports nothing, so the exporter secret is derived only on demand.
BaseSchedule keySchedule(VaultSecretBytes sharedSecret, QByteArrayView info, bool withExporter)
{
    // Base mode has no PSK: its ID hash is the same for every message.
    static const QByteArray pskIDHash = labeledExtract(hpkeSuiteID, {}, "psk_id_hash", {}).view().toByteArray();
    const VaultSecretBytes infoHash = labeledExtract(hpkeSuiteID, {}, "info_hash", info);
    QByteArray scheduleContext;
    // The context is the mode byte, the PSK ID hash and the info hash in that fixed order: 1 + 32
    // + 32 = 65 bytes. Through the last of these the caller's info reaches each value expanded
    // below.
    scheduleContext.reserve(1 + 2 * static_cast<qsizetype>(hashLength));
    scheduleContext.append(modeBase);
    scheduleContext.append(pskIDHash);
    scheduleContext.append(infoHash.view().data(), infoHash.view().size());
    BaseSchedule schedule;
    // The shared secret goes in as the salt and the empty PSK as the key material, which is how
    // RFC 9180 defines this step.
    schedule.secret = labeledExtract(hpkeSuiteID, sharedSecret.view(), "secret", {});
    schedule.key = labeledExpand(hpkeSuiteID, schedule.secret, "key", scheduleContext, keyLength);
    // HPKE XORs the base nonce with the message's sequence number. The first message has number 0,
    // so seal and open use the base nonce unchanged, and one schedule must therefore encrypt only
    // one message.
    schedule.baseNonce =
        labeledExpand(hpkeSuiteID, schedule.secret, "base_nonce", scheduleContext, nonceLength).view().toByteArray();
    if (withExporter)
        schedule.exporterSecret = labeledExpand(hpkeSuiteID, schedule.secret, "exp", scheduleContext, hashLength);
    // Moved last because the "secret" extract above still reads it.
    schedule.sharedSecret = std::move(sharedSecret);
    return schedule;
}

// The sender's side with its ephemeral key already made into an OpenSSL key.
BaseSchedule senderSetup(EVP_PKEY* ephemeral, QByteArrayView ephemeralPublicKey, QByteArrayView recipientPublicKey,
                         QByteArrayView info, bool withExporter)
{
    // The sender combines its ephemeral private key with the recipient's public key;
    // recipientSetup gets the same value from the opposite halves. A recipient key of the wrong
    // size or of low order is refused here.
    const VaultSecretBytes dh = x25519Derive(ephemeral, recipientPublicKey);
    return keySchedule(extractAndExpand(dh, ephemeralPublicKey, recipientPublicKey), info, withExporter);
}

BaseSchedule senderSetup(const X25519KeyPair& ephemeral, QByteArrayView recipientPublicKey, QByteArrayView info,
                         bool withExporter)
{
    const PKey key = x25519PrivateKey(ephemeral.privateKey);
    // The pair's public half is what goes out as enc: it must be the key's.
    if (ephemeral.publicKey != x25519PublicKeyOf(key.get()))
        throw VaultKeyError::invalidKey();
    return senderSetup(key.get(), ephemeral.publicKey, recipientPublicKey, info, withExporter);
}

BaseSchedule recipientSetup(const VaultSecretBytes& recipientPrivateKey, QByteArrayView encapsulatedKey,
                            QByteArrayView info, bool withExporter)
{
    const PKey key = x25519PrivateKey(recipientPrivateKey);
    const VaultSecretBytes dh = x25519Derive(key.get(), encapsulatedKey);
    // The recipient's public key is computed from the private key rather than taken as an
    // argument, so it cannot disagree with it. If the sender sealed to another key, the schedules
    // differ and the open fails authentication.
    const QByteArray recipientPublicKey = x25519PublicKeyOf(key.get());
    return keySchedule(extractAndExpand(dh, encapsulatedKey, recipientPublicKey), info, withExporter);
}

} // namespace

// Deterministic: the same input key material gives the same pair each time, so the input needs the
// secrecy and randomness of a private key.
X25519KeyPair deriveKeyPair(QByteArrayView inputKeyMaterial)
{
    // Uses the KEM suite ID, since RFC 9180 makes DeriveKeyPair part of the KEM; the HPKE suite ID
    // would give a different pair.
    const VaultSecretBytes prk = labeledExtract(kemSuiteID, {}, "dkp_prk", inputKeyMaterial);
    VaultSecretBytes privateKey = labeledExpand(kemSuiteID, prk, "sk", {}, x25519Length);
    const PKey key = x25519PrivateKey(privateKey);
    return X25519KeyPair{std::move(privateKey), x25519PublicKeyOf(key.get())};
}

QDebug operator<<(QDebug debug, const BaseSchedule&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "BaseSchedule(<redacted>)";
    return debug;
}

// Returns the whole schedule, exporter secret included, where the seal and open calls skip that
// extra derivation. recipientSchedule gives equal values when it gets the matching private key,
// this pair's public key and the same info.
BaseSchedule senderSchedule(const X25519KeyPair& ephemeral, QByteArrayView recipientPublicKey, QByteArrayView info)
{
    return senderSetup(ephemeral, recipientPublicKey, info, true);
}

BaseSchedule recipientSchedule(const VaultSecretBytes& recipientPrivateKey, QByteArrayView encapsulatedKey,
                               QByteArrayView info)
{
    return recipientSetup(recipientPrivateKey, encapsulatedKey, info, true);
}

// The pair must serve one message only. The same ephemeral, recipient and info lead to the same
// key and nonce, so a second plaintext would reuse both. seal() avoids this by making a new key
// each time.
Sealed sealWithEphemeral(const X25519KeyPair& ephemeral, QByteArrayView recipientPublicKey, QByteArrayView info,
                         QByteArrayView additionalData, QByteArrayView plaintext)
{
    const BaseSchedule schedule = senderSetup(ephemeral, recipientPublicKey, info, false);
    return Sealed{ephemeral.publicKey,
                  chacha20Poly1305Seal(schedule.key, schedule.baseNonce, plaintext, additionalData)};
}

Sealed seal(QByteArrayView recipientPublicKey, QByteArrayView info, QByteArrayView additionalData,
            QByteArrayView plaintext)
{
    // Refuse a malformed recipient before spending a key generation on it.
    if (static_cast<std::size_t>(recipientPublicKey.size()) != x25519Length)
        throw VaultKeyError::invalidKey();
    // A fresh ephemeral key, made into an OpenSSL key once (each import
    // computes the public key, a scalar multiplication).
    const VaultSecretBytes ephemeralPrivate = VaultSecretBytes::random(x25519Length);
    const PKey ephemeral = x25519PrivateKey(ephemeralPrivate);
    const QByteArray ephemeralPublic = x25519PublicKeyOf(ephemeral.get());
    // Takes the overload without the check that the public half matches, because that half was
    // computed from this very key two lines up.
    const BaseSchedule schedule = senderSetup(ephemeral.get(), ephemeralPublic, recipientPublicKey, info, false);
    // The ephemeral public key travels with the ciphertext; without it the recipient cannot
    // rebuild the schedule. The private half is dropped when this function returns.
    return Sealed{ephemeralPublic, chacha20Poly1305Seal(schedule.key, schedule.baseNonce, plaintext, additionalData)};
}

VaultSecretBytes open(const VaultSecretBytes& recipientPrivateKey, QByteArrayView encapsulatedKey,
                      QByteArrayView info, QByteArrayView additionalData, QByteArrayView ciphertext)
{
    // The info must be the sender's byte for byte. A different one is not noticed here but gives
    // another key, so it shows up as authenticationFailed in the next step. An encapsulated key
    // that is not 32 bytes long is refused at once as invalidKey.
    const BaseSchedule schedule = recipientSetup(recipientPrivateKey, encapsulatedKey, info, false);
    // The plaintext goes straight into a cleansing buffer, so an opened key is never held in a
    // QByteArray on the way.
    return chacha20Poly1305OpenSecret(schedule.key, schedule.baseNonce, ciphertext, additionalData);
}

} // namespace hpke

} // namespace tw::vaultcrypto
