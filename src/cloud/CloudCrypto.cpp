/*
 * Wraps OpenSSL and Qt for random bytes, Base64url, SHA-256, RS256 verification, and Ed25519 keys
 * and signatures. Refused keys, malformed text and failed verifications come back as nullopt or
 * false, whereas failing to produce random bytes, a public key or a signature throws
 * invalidRequest. Objects meant for repeated use set up one digest context and copy it for each
 * message, since an operation uses its context up. The Ed25519 classes guard that copy with a
 * mutex; RS256Verifier has no lock, so calls on one instance must not overlap.
 */
#include "cloud/CloudCrypto.h"

#include "cloud/CloudError.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <mutex>

namespace tw {

namespace detail {
void PKeyDeleter::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}
} // namespace detail

namespace {

// Owns a context for one scope, so early returns and exceptions free it. Allocation can fail and
// leave null, which users test before the first call; freeing null does nothing.
struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

// Takes over the caller's reference to the key. A null key gives a pointer that tests false, which
// Ed25519Verifier::make relies on.
std::shared_ptr<evp_pkey_st> shared(EVP_PKEY* key)
{
    return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

// SHA-256 fetched from the default provider once; an implicit fetch on every
// verification looks the algorithm up again under OpenSSL's locks.
const EVP_MD* sha256Digest()
{
    // Initialised once even if several threads arrive together, and kept until the process ends. A
    // failed fetch is remembered as null, and later calls then use EVP_sha256.
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest ? digest : EVP_sha256();
}

const unsigned char* bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

} // namespace

QByteArray secureRandomBytes(int count)
{
    if (count < 0)
        throw CloudError::invalidRequest();
    QByteArray out(count, Qt::Uninitialized);
    // Any result but 1 means the buffer was not filled with random bytes, so it must not be
    // returned. A count of zero skips the call and gives an empty array.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw CloudError::invalidRequest();
    return out;
}

// Without padding, 32 bytes become 43 characters instead of 44.
QString base64URLEncode(QByteArrayView bytes)
{
    return QString::fromLatin1(
        bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The padding sign "=" counts as foreign, so padded text is refused by decodeBase64URL. An empty
// text contains nothing foreign and passes.
bool hasNonBase64URLCharacter(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '_';
        if (!ok)
            return true;
    }
    return false;
}

std::optional<QByteArray> decodeBase64URL(QStringView text)
{
    if (hasNonBase64URLCharacter(text))
        return std::nullopt;
    // One character left over after groups of four carries only 6 bits, less than a byte, so no
    // encoding has such a length.
    if (text.size() % 4 == 1)
        return std::nullopt;
    QByteArray encoded = text.toLatin1();
    // Qt gets the padding back: 43 characters need (4 - 3) % 4 = 1 sign. The outer remainder
    // matters for 44 characters, where 4 - 0 would otherwise add four signs.
    encoded.append(QByteArray((4 - encoded.size() % 4) % 4, '='));
    auto result = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64UrlEncoding |
                                                              QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

namespace {

// The value of each Base64url character; 0xff for every other byte.
constexpr std::array<unsigned char, 256> base64URLValues = [] {
    std::array<unsigned char, 256> table{};
    table.fill(0xff);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (unsigned char i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}();

} // namespace

// Decodes into a string the caller may reuse, saving an allocation for each text. After false the
// content of out must not be used: it may already be resized and partly written when a foreign
// character turns up.
bool decodeBase64URLInto(QByteArrayView text, std::string& out)
{
    const qsizetype length = text.size();
    if (length % 4 == 1)
        return false;
    // The exact decoded size, which the writes below rely on: 43 characters give 10 * 3 + (3 - 1)
    // = 32 bytes, and 6 characters give 3 + (2 - 1) = 4.
    out.resize(static_cast<size_t>(length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1)));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    char* write = out.data();
    qsizetype i = 0;
    for (; i + 4 <= length; i += 4) {
        const unsigned a = base64URLValues[in[i]], b = base64URLValues[in[i + 1]], c = base64URLValues[in[i + 2]],
                       d = base64URLValues[in[i + 3]];
        // Real values are at most 63, so the high bit appears in the combined value only if at
        // least one of the four bytes was foreign.
        if ((a | b | c | d) & 0x80)
            return false;
        // Four 6-bit values make 24 bits, written as three bytes from the top. "TWFu" has the
        // values 19, 22, 5 and 46, which give 0x4D616E, the text "Man".
        const unsigned group = (a << 18) | (b << 12) | (c << 6) | d;
        *write++ = static_cast<char>(group >> 16);
        *write++ = static_cast<char>(group >> 8);
        *write++ = static_cast<char>(group);
    }
    // A last group of two or three characters; its unused low bits are
    // ignored, as a padded decoder ignores them.
    if (i < length) {
        unsigned group = 0;
        const qsizetype rest = length - i;
        for (qsizetype k = 0; k < rest; ++k) {
            const unsigned value = base64URLValues[in[i + k]];
            if (value & 0x80)
                return false;
            // The shifts are 18, 12 and 6, placing the values as in a full group. "TQ" is 19 and
            // 16, so 0x4C0000 | 0x010000 = 0x4D0000, and the top byte is "M".
            group |= value << (18 - 6 * k);
        }
        *write++ = static_cast<char>(group >> 16);
        // Two characters carry 12 bits, enough for one byte; three carry 18, enough for two. A
        // rest of one was refused at the start.
        if (rest == 3)
            *write++ = static_cast<char>(group >> 8);
    }
    return true;
}

std::optional<QByteArray> decodeBase64URL(QByteArrayView text)
{
    std::string decoded;
    if (!decodeBase64URLInto(text, decoded))
        return std::nullopt;
    return QByteArray(decoded.data(), static_cast<qsizetype>(decoded.size()));
}

QByteArray sha256(QByteArrayView input)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(bytes(input), static_cast<size_t>(input.size()), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// The hash covers the verifier's characters as sent, not bytes decoded from them. The 32-byte
// digest makes a challenge of 43 characters.
QString pkceS256Challenge(const QString& codeVerifier)
{
    return base64URLEncode(sha256(codeVerifier.toUtf8()));
}

// --- RSA -------------------------------------------------------------------

std::optional<RSAPublicKey> RSAPublicKey::fromModulus(QByteArrayView modulus, QByteArrayView exponent)
{
    if (modulus.isEmpty() || exponent.isEmpty())
        return std::nullopt;
    // Both numbers are read as unsigned big-endian bytes.
    BIGNUM* n = BN_bin2bn(bytes(modulus), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(bytes(exponent), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // The chain stops at the first failure and leaves later pointers null. The builder refers to n
    // and e until OSSL_PARAM_BLD_to_param copies them, so they are freed only after the chain. The
    // free functions accept null, so the same clean-up serves success and failure.
    const bool made = n && e && builder && context && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
                      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
                      (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
                      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    EVP_PKEY_CTX_free(context);
    BN_free(n);
    BN_free(e);
    if (!made || !key) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return RSAPublicKey(shared(key));
}

// Sets up a new context on each call; RS256Verifier spares that work when many signatures are
// checked against one key. False covers a wrong signature as well as an OpenSSL failure.
bool RSAPublicKey::verifyRS256(QByteArrayView message, QByteArrayView signature) const
{
    if (!key_ || signature.isEmpty())
        return false;
    DigestContext digest;
    if (!digest.context || EVP_DigestVerifyInit(digest.context, nullptr, sha256Digest(), nullptr, key_.get()) != 1)
        return false;
    // OpenSSL can also answer with a negative number on error, which would count as true, so the
    // result is compared with 1.
    return EVP_DigestVerify(digest.context, bytes(signature), static_cast<size_t>(signature.size()), bytes(message),
                            static_cast<size_t>(message.size())) == 1;
}

// Does the costly set-up once and keeps it in prepared_. A failure is not thrown: prepared_
// becomes null, and from then on verify answers false.
RS256Verifier::RS256Verifier(const RSAPublicKey& key) : key_(key.key_)
{
    prepared_ = EVP_MD_CTX_new();
    work_ = EVP_MD_CTX_new();
    if (!key_ || !prepared_ || !work_ ||
        EVP_DigestVerifyInit(prepared_, nullptr, sha256Digest(), nullptr, key_.get()) != 1) {
        EVP_MD_CTX_free(prepared_);
        prepared_ = nullptr;
    }
}

RS256Verifier::~RS256Verifier()
{
    EVP_MD_CTX_free(prepared_);
    EVP_MD_CTX_free(work_);
}

bool RS256Verifier::verify(QByteArrayView message, QByteArrayView signature)
{
    if (!prepared_ || !work_ || signature.isEmpty())
        return false;
    // Verifying uses up work_, never prepared_, so the same set-up serves the next message. The
    // copy also replaces whatever the last call left in work_.
    if (EVP_MD_CTX_copy_ex(work_, prepared_) != 1)
        return false;
    // The copy is used once: its final step may consume it rather than
    // duplicate it first.
    EVP_MD_CTX_set_flags(work_, EVP_MD_CTX_FLAG_FINALISE);
    return EVP_DigestVerify(work_, bytes(signature), static_cast<size_t>(signature.size()), bytes(message),
                            static_cast<size_t>(message.size())) == 1;
}

// Without a key the answer is 0, which fails a test against a minimum key size.
int RSAPublicKey::bits() const
{
    return key_ ? EVP_PKEY_get_bits(key_.get()) : 0;
}

// --- Ed25519 -----------------------------------------------------------------

Ed25519PrivateKey::RawBytes::~RawBytes()
{
    // Wipes the key bytes before their memory is released. Calling data() on an array that shares
    // its buffer would first make a private copy and wipe only that, so a buffer still in use
    // elsewhere is left alone.
    if (!bytes.isEmpty() && bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

Ed25519PrivateKey Ed25519PrivateKey::generate()
{
    // An Ed25519 private key in raw form is simply 32 random bytes, so a new key is a random seed
    // passed through the same path as a restored one.
    QByteArray seed = secureRandomBytes(32);
    auto key = fromRaw(seed);
    // fromRaw has taken its own copy by now. The wipe comes before the check, so it also happens
    // when the key was refused.
    OPENSSL_cleanse(seed.data(), size_t(seed.size()));
    if (!key)
        throw CloudError::invalidRequest();
    return std::move(*key);
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(QByteArrayView raw)
{
    if (raw.size() != 32)
        return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(raw), 32);
    if (!key)
        return std::nullopt;
    // toByteArray makes a deep copy, so the caller may change or wipe its buffer afterwards.
    return Ed25519PrivateKey(raw.toByteArray(), shared(key));
}

QByteArray Ed25519PrivateKey::publicKey() const
{
    QByteArray out(32, Qt::Uninitialized);
    // Goes in as the size of the buffer and comes back as the number of bytes written, hence the
    // second test below.
    size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != 32)
        throw CloudError::invalidRequest();
    return out;
}

// The lock covers the moment in which sign copies the context, not the signing itself, so threads
// that share a key hardly wait for each other.
struct Ed25519PrivateKey::PreparedSigning {
    std::mutex lock;
    // None when OpenSSL refused to set it up; each signature sets up its own then.
    EVP_MD_CTX* context = nullptr;
    ~PreparedSigning() { EVP_MD_CTX_free(context); }
};

Ed25519PrivateKey::Ed25519PrivateKey(QByteArray raw, std::shared_ptr<evp_pkey_st> key)
    : raw_{std::move(raw)}, key_(std::move(key)), prepared_(std::make_shared<PreparedSigning>())
{
    prepared_->context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named. A failed set-up does not fail the
    // constructor, since sign can still do without it.
    if (prepared_->context && EVP_DigestSignInit(prepared_->context, nullptr, nullptr, nullptr, key_.get()) != 1) {
        EVP_MD_CTX_free(prepared_->context);
        prepared_->context = nullptr;
    }
}

// Works on a local copy of the prepared context, because signing finishes the context it is given.
// If there is nothing to copy or the copy fails, a fresh set-up from the key takes its place; only
// if that fails too does the call throw.
QByteArray Ed25519PrivateKey::sign(QByteArrayView message) const
{
    DigestContext digest;
    bool ready = false;
    if (digest.context && prepared_) {
        const std::lock_guard<std::mutex> held(prepared_->lock);
        ready = prepared_->context && EVP_MD_CTX_copy_ex(digest.context, prepared_->context) == 1;
    }
    if (digest.context && !ready)
        ready = EVP_DigestSignInit(digest.context, nullptr, nullptr, nullptr, key_.get()) == 1;
    QByteArray signature(64, Qt::Uninitialized);
    size_t length = 64;
    if (!ready ||
        EVP_DigestSign(digest.context, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(message),
                       static_cast<size_t>(message.size())) != 1 ||
        length != 64)
        throw CloudError::invalidRequest();
    return signature;
}

// Restores the key and sets up a context for this one check; Ed25519Verifier keeps both for
// repeated checks with the same key.
bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    // The calls below pass 32 and 64 as fixed lengths, so a shorter view would be read past its
    // end without this test.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    const detail::PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), 32));
    if (!key)
        return false;
    DigestContext digest;
    if (!digest.context || EVP_DigestVerifyInit(digest.context, nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(digest.context, bytes(signature), 64, bytes(message), static_cast<size_t>(message.size())) ==
           1;
}

// The key is kept beside the context because verifies needs it for a fresh set-up when the context
// is null or cannot be copied.
struct Ed25519Verifier::Prepared {
    std::shared_ptr<evp_pkey_st> key;
    EVP_MD_CTX* context = nullptr;
    std::mutex lock;
    ~Prepared() { EVP_MD_CTX_free(context); }
};

// Only a key of the wrong size or one that OpenSSL refuses gives nullopt. If just the context
// cannot be prepared, the verifier is still returned and works more slowly, with a set-up for each
// signature.
std::optional<Ed25519Verifier> Ed25519Verifier::make(QByteArrayView publicKey)
{
    if (publicKey.size() != 32)
        return std::nullopt;
    auto prepared = std::make_shared<Prepared>();
    prepared->key = shared(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), 32));
    if (!prepared->key)
        return std::nullopt;
    prepared->context = EVP_MD_CTX_new();
    if (prepared->context
        && EVP_DigestVerifyInit(prepared->context, nullptr, nullptr, nullptr, prepared->key.get()) != 1) {
        EVP_MD_CTX_free(prepared->context);
        prepared->context = nullptr;
    }
    return Ed25519Verifier(std::move(prepared));
}

bool Ed25519Verifier::verifies(QByteArrayView message, QByteArrayView signature) const
{
    if (signature.size() != 64)
        return false;
    DigestContext digest;
    if (!digest.context)
        return false;
    bool ready = false;
    {
        // Released before the verification starts, so threads sharing this verifier take turns
        // only for the copy.
        const std::lock_guard<std::mutex> held(prepared_->lock);
        ready = prepared_->context && EVP_MD_CTX_copy_ex(digest.context, prepared_->context) == 1;
    }
    if (!ready && EVP_DigestVerifyInit(digest.context, nullptr, nullptr, nullptr, prepared_->key.get()) != 1)
        return false;
    return EVP_DigestVerify(digest.context, bytes(signature), 64, bytes(message), static_cast<size_t>(message.size())) ==
           1;
}

} // namespace tw
