#include "foundation/Sha256Hash.h"

#include <openssl/evp.h>

#include <new>

namespace tw {

Sha256Hash::Sha256Hash() : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256Hash::~Sha256Hash()
{
    EVP_MD_CTX_free(context_);
}

void Sha256Hash::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty() && EVP_DigestUpdate(context_, bytes.data(), std::size_t(bytes.size())) != 1)
        throw std::bad_alloc();
}

QByteArray Sha256Hash::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1)
        throw std::bad_alloc();
    return QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length));
}

QByteArray Sha256Hash::hash(QByteArrayView bytes)
{
    Sha256Hash hash;
    hash.addData(bytes);
    return hash.result();
}

} // namespace tw
