/*
 * Keeps secret bytes in a heap buffer whose wiping runs through reset(), which the destructor and
 * move assignment both call. A move hands over the pointer and zeroes the source's size, so a null
 * data_ goes with a size_ of 0.
 */
#include "cloud/vault/VaultSecretBytes.h"

#include "cloud/vault/VaultErrors.h"

#include <QDebug>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>

namespace tw {

VaultSecretBytes::VaultSecretBytes(std::size_t size)
    : data_(size ? std::make_unique<unsigned char[]>(size) : nullptr), size_(size)
{
}

VaultSecretBytes VaultSecretBytes::copyOf(QByteArrayView bytes)
{
    VaultSecretBytes out(static_cast<std::size_t>(bytes.size()));
    if (!bytes.isEmpty())
        std::memcpy(out.data_.get(), bytes.data(), out.size_);
    return out;
}

VaultSecretBytes VaultSecretBytes::random(std::size_t size)
{
    VaultSecretBytes out(size);
    // RAND_bytes takes an int count, so a larger size is refused before the cast could change it.
    // Size 0 skips the generator and gives an empty buffer.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())
        || (size && RAND_bytes(out.data_.get(), static_cast<int>(size)) != 1))
        throw VaultKeyError::invalidKey();
    return out;
}

VaultSecretBytes::~VaultSecretBytes()
{
    reset();
}

VaultSecretBytes::VaultSecretBytes(VaultSecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_)
{
    other.size_ = 0;
}

VaultSecretBytes& VaultSecretBytes::operator=(VaultSecretBytes&& other) noexcept
{
    // Without this test a self-move would wipe the bytes it is meant to keep.
    if (this != &other) {
        reset();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

VaultSecretBytes VaultSecretBytes::duplicate() const
{
    return copyOf(view());
}

bool VaultSecretBytes::equals(QByteArrayView other) const
{
    if (static_cast<std::size_t>(other.size()) != size_)
        return false;
    return size_ == 0 || CRYPTO_memcmp(data_.get(), other.data(), size_) == 0;
}

void VaultSecretBytes::reset()
{
    // The wipe must come before the buffer is freed and while size_ still tells its length.
    if (data_)
        OPENSSL_cleanse(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

QDebug operator<<(QDebug debug, const VaultSecretBytes&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "<redacted>";
    return debug;
}

} // namespace tw
