#include "cloud/CloudCrypto.h"

#include "cloud/CloudError.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tw {

namespace detail {
void PKeyDeleter::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}
} // namespace detail

namespace {

struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

std::shared_ptr<evp_pkey_st> shared(EVP_PKEY* key)
{
    return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

// SHA-256 fetched from the default provider once; an implicit fetch on every
// verification looks the algorithm up again under OpenSSL's locks.
const EVP_MD* sha256Digest()
{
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
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw CloudError::invalidRequest();
    return out;
}

QString base64URLEncode(QByteArrayView bytes)
{
    return QString::fromLatin1(
        bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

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
    if (text.size() % 4 == 1)
        return std::nullopt;
    QByteArray encoded = text.toLatin1();
    encoded.append(QByteArray((4 - encoded.size() % 4) % 4, '='));
    auto result = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64UrlEncoding |
                                                              QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

std::optional<QByteArray> decodeBase64URL(QByteArrayView text)
{
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok)
            return std::nullopt;
    }
    if (text.size() % 4 == 1)
        return std::nullopt;
    QByteArray encoded;
    encoded.reserve(text.size() + 3);
    encoded.append(text);
    encoded.append((4 - text.size() % 4) % 4, '=');
    auto result = QByteArray::fromBase64Encoding(std::move(encoded), QByteArray::Base64UrlEncoding |
                                                                         QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

QByteArray sha256(QByteArrayView input)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(bytes(input), static_cast<size_t>(input.size()), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

QString pkceS256Challenge(const QString& codeVerifier)
{
    return base64URLEncode(sha256(codeVerifier.toUtf8()));
}

// --- RSA -------------------------------------------------------------------

std::optional<RSAPublicKey> RSAPublicKey::fromModulus(QByteArrayView modulus, QByteArrayView exponent)
{
    if (modulus.isEmpty() || exponent.isEmpty())
        return std::nullopt;
    BIGNUM* n = BN_bin2bn(bytes(modulus), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(bytes(exponent), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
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

bool RSAPublicKey::verifyRS256(QByteArrayView message, QByteArrayView signature) const
{
    if (!key_ || signature.isEmpty())
        return false;
    DigestContext digest;
    if (!digest.context || EVP_DigestVerifyInit(digest.context, nullptr, sha256Digest(), nullptr, key_.get()) != 1)
        return false;
    return EVP_DigestVerify(digest.context, bytes(signature), static_cast<size_t>(signature.size()), bytes(message),
                            static_cast<size_t>(message.size())) == 1;
}

int RSAPublicKey::bits() const
{
    return key_ ? EVP_PKEY_get_bits(key_.get()) : 0;
}

// --- Ed25519 -----------------------------------------------------------------

Ed25519PrivateKey Ed25519PrivateKey::generate()
{
    auto key = fromRaw(secureRandomBytes(32));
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
    return Ed25519PrivateKey(raw.toByteArray(), shared(key));
}

QByteArray Ed25519PrivateKey::publicKey() const
{
    QByteArray out(32, Qt::Uninitialized);
    size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != 32)
        throw CloudError::invalidRequest();
    return out;
}

QByteArray Ed25519PrivateKey::sign(QByteArrayView message) const
{
    DigestContext digest;
    QByteArray signature(64, Qt::Uninitialized);
    size_t length = 64;
    if (!digest.context || EVP_DigestSignInit(digest.context, nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(digest.context, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(message),
                       static_cast<size_t>(message.size())) != 1 ||
        length != 64)
        throw CloudError::invalidRequest();
    return signature;
}

bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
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

} // namespace tw
