#pragma once

// Key bytes with one owner: a single heap buffer, never copied implicitly,
// overwritten (OPENSSL_cleanse) when destroyed, moved from or reset. Every
// key, secret, seed and recovery secret of the vault lives in one of these,
// so no copy of it lingers in freed memory. Prints as "<redacted>".

#include <QByteArrayView>

#include <cstddef>
#include <memory>

class QDebug;

namespace tw {

class VaultSecretBytes {
public:
    VaultSecretBytes() = default;
    // A buffer of `size` zero bytes, to be filled through data().
    explicit VaultSecretBytes(std::size_t size);
    // Copies `bytes` in; the caller cleanses its own copy.
    static VaultSecretBytes copyOf(QByteArrayView bytes);
    // `size` bytes from the system's secure random generator; throws
    // VaultKeyError::invalidKey when the generator fails.
    static VaultSecretBytes random(std::size_t size);

    ~VaultSecretBytes();
    VaultSecretBytes(VaultSecretBytes&& other) noexcept;
    VaultSecretBytes& operator=(VaultSecretBytes&& other) noexcept;
    VaultSecretBytes(const VaultSecretBytes&) = delete;
    VaultSecretBytes& operator=(const VaultSecretBytes&) = delete;

    // An explicit second owner of the same bytes (rarely needed: a key that
    // two records must each hold).
    VaultSecretBytes duplicate() const;

    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // A view for the crypto calls; it must not outlive this buffer.
    QByteArrayView view() const { return {reinterpret_cast<const char*>(data_.get()), static_cast<qsizetype>(size_)}; }

    // Constant-time equality of contents (CRYPTO_memcmp); sizes compared first.
    bool equals(QByteArrayView other) const;

    void reset();

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
};

QDebug operator<<(QDebug debug, const VaultSecretBytes&);

} // namespace tw
