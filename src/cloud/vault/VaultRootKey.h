#pragma once

// The vault root key of one key epoch: the epoch (1 to 2^63 - 1) and 32
// bytes of secret material. Neither copyable nor comparable; it prints as
// "VaultRootKey(<redacted>)", and its material leaves only inside
// withMaterialBytes(), never through a getter, so no caller keeps a loose
// copy of it.

#include "cloud/vault/VaultSecretBytes.h"

#include <QByteArrayView>

#include <cstdint>
#include <utility>

class QDebug;

namespace tw {

class VaultRootKey {
public:
    static constexpr std::size_t materialLength = 32;

    // VaultKeyError::invalidKey unless the material is exactly 32 bytes and
    // the epoch lies in 1 to 2^63 - 1.
    VaultRootKey(std::uint64_t keyEpoch, QByteArrayView material);
    VaultRootKey(std::uint64_t keyEpoch, VaultSecretBytes material);
    // Fresh random material; the same epoch rule.
    explicit VaultRootKey(std::uint64_t keyEpoch);

    VaultRootKey(VaultRootKey&&) noexcept = default;
    VaultRootKey& operator=(VaultRootKey&&) noexcept = default;
    VaultRootKey(const VaultRootKey&) = delete;
    VaultRootKey& operator=(const VaultRootKey&) = delete;

    // An explicit second root key of the same epoch and material (a key
    // that two holders each keep).
    VaultRootKey duplicate() const;

    std::uint64_t keyEpoch() const { return keyEpoch_; }

    // Calls `body` with a view of the 32 raw bytes, valid only during the
    // call, and returns what it returns; its exceptions pass through.
    template <typename Body>
    decltype(auto) withMaterialBytes(Body&& body) const
    {
        return std::forward<Body>(body)(material_.view());
    }

private:
    std::uint64_t keyEpoch_;
    VaultSecretBytes material_;
};

QDebug operator<<(QDebug debug, const VaultRootKey&);

} // namespace tw
