#pragma once

// A device's X25519 key pair for receiving the vault's root key: an
// approving member seals the root key to its public half (HPKE), and only
// this device can open it. The private half lives in one VaultSecretBytes
// and is never copied implicitly; the key prints as
// "VaultDeviceWrappingKey(<redacted>)".

#include "cloud/vault/VaultSecretBytes.h"
#include "foundation/Logging.h"

#include <QByteArray>
#include <QByteArrayView>

#include <utility>

namespace tw {

class VaultDeviceWrappingKey {
public:
    // A new random key.
    static VaultDeviceWrappingKey generate();
    // A key restored from its 32 raw private bytes; VaultKeyError::invalidKey
    // for any other length or bytes X25519 refuses.
    static VaultDeviceWrappingKey fromRawRepresentation(QByteArrayView raw);

    VaultDeviceWrappingKey(VaultDeviceWrappingKey&&) noexcept = default;
    VaultDeviceWrappingKey& operator=(VaultDeviceWrappingKey&&) noexcept = default;
    VaultDeviceWrappingKey(const VaultDeviceWrappingKey&) = delete;
    VaultDeviceWrappingKey& operator=(const VaultDeviceWrappingKey&) = delete;

    // The 32-byte raw X25519 public key.
    const QByteArray& publicKeyData() const { return publicKey_; }

    // Hands the 32 raw private bytes to `use` for the time of the call (the
    // key store persists them); the view must not outlive the call.
    template <class Use>
    decltype(auto) withRawRepresentation(Use&& use) const
    {
        return std::forward<Use>(use)(privateKey_.view());
    }

    // The private half, for the HPKE recipient.
    const VaultSecretBytes& privateKey() const { return privateKey_; }

private:
    VaultDeviceWrappingKey(VaultSecretBytes privateKey, QByteArray publicKey)
        : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey))
    {
    }
    VaultSecretBytes privateKey_;
    QByteArray publicKey_;
};

} // namespace tw

TW_REDACTED_DEBUG(tw::VaultDeviceWrappingKey)
