#include "cloud/vault/VaultRootKey.h"

#include "cloud/vault/VaultErrors.h"

#include <QDebug>

#include <limits>

namespace tw {

namespace {

std::uint64_t checkedEpoch(std::uint64_t keyEpoch)
{
    // Positive when read as a signed 64-bit number.
    if (keyEpoch == 0 || keyEpoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw VaultKeyError::invalidKey();
    return keyEpoch;
}

VaultSecretBytes checkedMaterial(VaultSecretBytes material)
{
    if (material.size() != VaultRootKey::materialLength)
        throw VaultKeyError::invalidKey();
    return material;
}

} // namespace

VaultRootKey::VaultRootKey(std::uint64_t keyEpoch, QByteArrayView material)
    : keyEpoch_(checkedEpoch(keyEpoch))
{
    if (static_cast<std::size_t>(material.size()) != materialLength)
        throw VaultKeyError::invalidKey();
    material_ = VaultSecretBytes::copyOf(material);
}

VaultRootKey::VaultRootKey(std::uint64_t keyEpoch, VaultSecretBytes material)
    : keyEpoch_(checkedEpoch(keyEpoch)), material_(checkedMaterial(std::move(material)))
{
}

VaultRootKey::VaultRootKey(std::uint64_t keyEpoch)
    : keyEpoch_(checkedEpoch(keyEpoch)), material_(VaultSecretBytes::random(materialLength))
{
}

VaultRootKey VaultRootKey::duplicate() const
{
    return VaultRootKey(keyEpoch_, material_.duplicate());
}

QDebug operator<<(QDebug debug, const VaultRootKey&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "VaultRootKey(<redacted>)";
    return debug;
}

} // namespace tw
