/*
 * Supplies signed tokens and canned HTTP answers for sign-in tests. A generated RSA key publishes
 * its public half as a JSON Web Key and signs compact tokens that verify against it, while the
 * transport looks up each request's URL in a table and records what was asked.
 */
#include "cloud/CloudTestTokens.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <QDebug>

#include <stdexcept>

namespace tw::test {

// Freeing a null key is allowed, so this also cleans up after a failed generation.
struct TestRSAKey::State {
    EVP_PKEY* key = nullptr;
    ~State() { EVP_PKEY_free(key); }
};

TestRSAKey::TestRSAKey(int bits) : state_(std::make_unique<State>())
{
    state_->key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!state_->key)
        throw std::runtime_error("RSA key generation failed");
}

TestRSAKey::~TestRSAKey() = default;

Json TestRSAKey::jwk(const QString& kid) const
{
    // OpenSSL allocates the number, so it is freed here. Its bytes are big-endian without leading
    // zeros, as the key format wants: exponent 65537 is 01 00 01, encoded "AQAB".
    const auto number = [this](const char* name) {
        BIGNUM* value = nullptr;
        EVP_PKEY_get_bn_param(state_->key, name, &value);
        QByteArray bytes(BN_num_bytes(value), Qt::Uninitialized);
        BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(value);
        return base64URLEncode(bytes).toStdString();
    };
    return Json{{"kty", "RSA"}, {"kid", kid.toStdString()}, {"n", number(OSSL_PKEY_PARAM_RSA_N)},
                {"e", number(OSSL_PKEY_PARAM_RSA_E)}};
}

QString TestRSAKey::signSegments(const QString& header, const QString& payload) const
{
    const QByteArray input = (header + QLatin1Char('.') + payload).toLatin1();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, state_->key);
    // The first call has no output buffer and just reports the size needed, 256 bytes for a
    // 2048-bit key; the second one signs.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   static_cast<size_t>(input.size()));
    QByteArray signature(static_cast<qsizetype>(length), Qt::Uninitialized);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), static_cast<size_t>(input.size()));
    EVP_MD_CTX_free(context);
    signature.resize(static_cast<qsizetype>(length));
    return QString::fromLatin1(input) + QLatin1Char('.') + base64URLEncode(signature);
}

QString TestRSAKey::sign(const Json& header, const Json& claims) const
{
    return signSegments(base64URLEncode(json::serialize(header)), base64URLEncode(json::serialize(claims)));
}

// Requests are counted and recorded before the lookup, so failed ones count too. Errors thrown
// here reach whoever awaits the task.
QCoro::Task<CloudHTTPResponse> TableTransport::send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                                    std::stop_token)
{
    const QString url = request.url.toString(QUrl::FullyEncoded);
    ++total_;
    counts_[url] += 1;
    requests_.push_back(request);
    const auto found = table_.constFind(url);
    if (found == table_.constEnd()) {
        qWarning("no answer for %s", qPrintable(url));
        throw CloudError::networkUnavailable();
    }
    // A body of exactly the permitted size is still returned.
    if (found->body.size() > maxResponseBytes)
        throw CloudError::responseTooLarge();
    co_return *found;
}

} // namespace tw::test
