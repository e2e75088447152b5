#pragma once

// The vault root key of one key epoch: the epoch (1 to 2^63 - 1) and 32
// bytes of secret material. Neither copyable nor comparable; it prints as
// "VaultRootKey(<redacted>)", and its material leaves only inside
// withMaterialBytes(), never through a getter, so no caller keeps a loose
// copy of it.
//
// A root key derives the object keys of a scope by HKDF; the extract step
// of that (the pseudorandom key of the material under the scope's digest)
// depends on nothing else, so the key works it out once per scope and keeps
// it beside the material (scopePseudorandomKey()).

#include "cloud/vault/VaultSecretBytes.h"

#include <QByteArrayView>

#include <cstdint>
#include <memory>
#include <utility>

class QDebug;

namespace tw {

struct VaultScope;

class VaultRootKey {
public:
    static constexpr std::size_t materialLength = 32;

    // VaultKeyError::invalidKey unless the material is exactly 32 bytes and
    // the epoch lies in 1 to 2^63 - 1.
    VaultRootKey(std::uint64_t keyEpoch, QByteArrayView material);
    VaultRootKey(std::uint64_t keyEpoch, VaultSecretBytes material);
    // Fresh random material; the same epoch rule.
    explicit VaultRootKey(std::uint64_t keyEpoch);

    ~VaultRootKey();
    VaultRootKey(VaultRootKey&&) noexcept;
    VaultRootKey& operator=(VaultRootKey&&) noexcept;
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

    // HKDF-SHA256's extract step of the material with the scope's digest
    // (VaultCrypto::scopeDigest) as salt: the pseudorandom key every object
    // key of the scope at this epoch is expanded from. Worked out at the
    // first call for a scope and kept with the key (secret bytes, wiped
    // with it; a few scopes at most); safe from several threads at once.
    VaultSecretBytes scopePseudorandomKey(const VaultScope& scope) const;

private:
    struct Derived;

    std::uint64_t keyEpoch_;
    VaultSecretBytes material_;
    // What the key worked out for its scopes; shared by nobody else.
    std::unique_ptr<Derived> derived_;
};

QDebug operator<<(QDebug debug, const VaultRootKey&);

} // namespace tw
