#pragma once

// The cryptographic primitives of sign-in and device enrolment, on
// OpenSSL 3: secure random bytes, Base64url without padding (RFC 4648
// section 5), the PKCE S256 challenge (RFC 7636), RSASSA-PKCS1-v1_5 with
// SHA-256 over a public JSON Web Key's modulus and exponent (RS256, RFC
// 7518), and Ed25519 with raw 32-byte keys (RFC 8032). Keys print redacted.

#include "foundation/Logging.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <exception>
#include <memory>
#include <optional>
#include <string>

struct evp_pkey_st;
struct evp_md_ctx_st;

namespace tw {

// `count` bytes from the system's secure random generator; throws
// CloudError::invalidRequest when the generator reports failure.
QByteArray secureRandomBytes(int count);

// Base64url of the bytes, without padding.
QString base64URLEncode(QByteArrayView bytes);
// True at the first character outside "A-Z a-z 0-9 - _" (padding, "+",
// "/" and white space among them).
bool hasNonBase64URLCharacter(QStringView text);
// The bytes of a Base64url text without padding; none for a character
// outside the alphabet or a length of one more than a multiple of 4. The
// empty text is no bytes.
std::optional<QByteArray> decodeBase64URL(QStringView text);
// The same over ASCII bytes (a token's segments), without a text copy.
std::optional<QByteArray> decodeBase64URL(QByteArrayView text);
// The same rules, decoding into `out` (replacing what it held, its capacity
// kept for the next call); false, with `out` unspecified, where the text is
// refused.
bool decodeBase64URLInto(QByteArrayView text, std::string& out);

QByteArray sha256(QByteArrayView bytes);
// The PKCE S256 challenge of a code verifier: Base64url of the SHA-256 of
// its UTF-8 bytes (43 characters).
QString pkceS256Challenge(const QString& codeVerifier);

namespace detail {
struct PKeyDeleter {
    void operator()(evp_pkey_st* key) const;
};
using PKey = std::unique_ptr<evp_pkey_st, PKeyDeleter>;
} // namespace detail

// An RSA public key made from a JSON Web Key's "n" and "e" (unsigned
// big-endian bytes). Immutable once made; verification may run on any
// thread at once.
class RSAPublicKey {
public:
    // None when OpenSSL refuses the numbers.
    static std::optional<RSAPublicKey> fromModulus(QByteArrayView modulus, QByteArrayView exponent);
    // Whether `signature` is an RS256 signature of `message` by this key.
    bool verifyRS256(QByteArrayView message, QByteArrayView signature) const;
    int bits() const;

private:
    friend class RS256Verifier;
    explicit RSAPublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

// RS256 checks by one key, over and over: the key's verification context is
// set up once (the digest and the key bound) and each check starts from a
// copy of it, instead of setting up a context per check. Not thread-safe:
// one owner on one thread.
class RS256Verifier {
public:
    explicit RS256Verifier(const RSAPublicKey& key);
    ~RS256Verifier();
    RS256Verifier(const RS256Verifier&) = delete;
    RS256Verifier& operator=(const RS256Verifier&) = delete;

    // Whether `signature` is an RS256 signature of `message` by the key.
    bool verify(QByteArrayView message, QByteArrayView signature);

private:
    std::shared_ptr<evp_pkey_st> key_;
    // The set-up context each check copies; none when OpenSSL refused it.
    evp_md_ctx_st* prepared_ = nullptr;
    evp_md_ctx_st* work_ = nullptr;
};

// Bytes that do not restore as a raw Ed25519 private key; kept apart from
// CloudError so that a damaged stored key is told from a refused input.
class Ed25519KeyError : public std::exception {
public:
    const char* what() const noexcept override { return "not a raw Ed25519 private key"; }
};

// An Ed25519 signing key: its 32 raw private bytes, never shown.
class Ed25519PrivateKey {
public:
    static Ed25519PrivateKey generate();
    // None unless exactly 32 bytes.
    static std::optional<Ed25519PrivateKey> fromRaw(QByteArrayView raw);
    QByteArray rawRepresentation() const { return raw_.bytes; }
    // The 32 raw bytes of the public key.
    QByteArray publicKey() const;
    // The 64-byte signature of `message`.
    QByteArray sign(QByteArrayView message) const;

private:
    // The raw bytes, overwritten when the last key holding them goes.
    struct RawBytes {
        QByteArray bytes;
        ~RawBytes();
    };
    // A signing context set up once for the key (OpenSSL's look-up of the
    // algorithm is a good part of a signature's cost); each signature starts
    // from a copy of it. Shared by the copies of the key, under its lock.
    struct PreparedSigning;
    Ed25519PrivateKey(QByteArray raw, std::shared_ptr<evp_pkey_st> key);
    RawBytes raw_;
    std::shared_ptr<evp_pkey_st> key_;
    std::shared_ptr<PreparedSigning> prepared_;
};

// Whether `signature` is an Ed25519 signature of `message` by the raw
// 32-byte public key.
bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// One raw Ed25519 public key checked against many signatures: the key is
// read and the verification context set up once, each check starts from a
// copy of it (the same answers as verifyEd25519). Safe to use from several
// threads at once.
class Ed25519Verifier {
public:
    // None unless `publicKey` is 32 bytes OpenSSL takes as a key.
    static std::optional<Ed25519Verifier> make(QByteArrayView publicKey);
    bool verifies(QByteArrayView message, QByteArrayView signature) const;

private:
    struct Prepared;
    explicit Ed25519Verifier(std::shared_ptr<Prepared> prepared) : prepared_(std::move(prepared)) {}
    std::shared_ptr<Prepared> prepared_;
};

} // namespace tw

TW_REDACTED_DEBUG(tw::Ed25519PrivateKey)
