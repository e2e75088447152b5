/*
 * Holds the root key material of one epoch and derives from it, per scope, the pseudorandom key
 * that object keys are expanded from. Each constructor that takes an epoch passes it through
 * checkedEpoch() and ends with exactly 32 bytes of material and an empty Derived store.
 * scopePseudorandomKey() fills that store under its mutex and hands out separate buffers, so
 * callers never hold a reference into it.
 */
#include "cloud/vault/VaultRootKey.h"

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"

#include <QDebug>

#include <array>
#include <limits>
#include <mutex>
#include <vector>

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

// A root key serves the one scope of its vault; a few kept are plenty.
constexpr std::size_t keptScopes = 4;

} // namespace

struct VaultRootKey::Derived {
    struct Entry {
        // The scope's four texts, as its digest reads them.
        std::array<QString, 4> scope;
        VaultSecretBytes pseudorandomKey;
    };
    std::mutex lock;
    std::vector<Entry> entries;
};

// Defined here, where Derived is complete, since unique_ptr needs the full type to destroy it. A
// move takes over the pointer, not the mutex behind it, and leaves the source with a null
// derived_.
VaultRootKey::~VaultRootKey() = default;
VaultRootKey::VaultRootKey(VaultRootKey&&) noexcept = default;
VaultRootKey& VaultRootKey::operator=(VaultRootKey&&) noexcept = default;

VaultRootKey::VaultRootKey(std::uint64_t keyEpoch, QByteArrayView material)
    : keyEpoch_(checkedEpoch(keyEpoch)), derived_(std::make_unique<Derived>())
{
    if (static_cast<std::size_t>(material.size()) != materialLength)
        throw VaultKeyError::invalidKey();
    material_ = VaultSecretBytes::copyOf(material);
}

VaultRootKey::VaultRootKey(std::uint64_t keyEpoch, VaultSecretBytes material)
    : keyEpoch_(checkedEpoch(keyEpoch)), material_(checkedMaterial(std::move(material))),
      derived_(std::make_unique<Derived>())
{
}

VaultRootKey::VaultRootKey(std::uint64_t keyEpoch)
    : keyEpoch_(checkedEpoch(keyEpoch)), material_(VaultSecretBytes::random(materialLength)),
      derived_(std::make_unique<Derived>())
{
}

VaultSecretBytes VaultRootKey::scopePseudorandomKey(const VaultScope& scope) const
{
    std::array<QString, 4> texts{scope.absoluteIssuerText(), scope.subject, scope.accountID, scope.vaultID};
    // A moved-from key holds nothing to keep things with.
    if (!derived_)
        throw VaultKeyError::invalidKey();
    {
        const std::lock_guard held(derived_->lock);
        for (const Derived::Entry& entry : derived_->entries) {
            if (entry.scope == texts)
                return entry.pseudorandomKey.duplicate();
        }
    }
    // The derivation runs without the lock, so a first call for one scope does not hold up threads
    // whose scope is already kept.
    VaultSecretBytes made = vaultcrypto::hkdfSHA256Extract(VaultCrypto::scopeDigest(scope), material_.view());
    const std::lock_guard held(derived_->lock);
    // Two first calls at once work out the same bytes; one is kept.
    for (const Derived::Entry& entry : derived_->entries) {
        if (entry.scope == texts)
            return made;
    }
    // The oldest entry goes first, and a hit does not renew it: with scopes A, B, C and D kept,
    // adding E leaves B, C, D and E.
    if (derived_->entries.size() >= keptScopes)
        derived_->entries.erase(derived_->entries.begin());
    derived_->entries.push_back(Derived::Entry{std::move(texts), made.duplicate()});
    return made;
}

VaultRootKey VaultRootKey::duplicate() const
{
    // The second key starts with an empty store of its own and derives again at its first call for
    // a scope.
    return VaultRootKey(keyEpoch_, material_.duplicate());
}

QDebug operator<<(QDebug debug, const VaultRootKey&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "VaultRootKey(<redacted>)";
    return debug;
}

} // namespace tw
