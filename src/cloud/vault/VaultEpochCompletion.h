#pragma once

// The signed statement that completes a rotated key epoch: the device's
// replica reached `expectedCursor` under the new epoch, based on control
// state `expectedVersion`. Signed with the new epoch's authorization key;
// the service checks it against the authorization public key its state
// holds for that epoch.

#include "cloud/VaultScope.h"
#include "foundation/StrictJson.h"

#include <QByteArray>

#include <cstdint>

namespace tw {

struct VaultEpochCompletion {
    static constexpr qsizetype signatureBytes = 64;

    VaultScope scope;
    std::uint64_t keyEpoch = 0;
    std::uint64_t expectedVersion = 0;
    std::int64_t expectedCursor = 0;
    QByteArray signature;

    // L(epoch-completion label; issuer, subject, accountID, vaultID,
    // keyEpoch u64, expectedVersion u64, expectedCursor i64).
    QByteArray signedMessage() const;

    // {"expectedCursor","expectedVersion","keyEpoch","scope","signature"}.
    sjson::Value toJson() const;
    static VaultEpochCompletion fromJson(const sjson::Value& value);

    friend bool operator==(const VaultEpochCompletion&, const VaultEpochCompletion&) = default;
};

} // namespace tw
