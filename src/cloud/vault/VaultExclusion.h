#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

// Why the vault no longer vouches for this computer's keys, so that it
// holds a vault it may not use:
// - notVouched: the service lists other keys for this computer, or no
//   longer lists it as a member with its keys (swapped, left out of a
//   rotation, dropped);
// - revoked: the vault's records or the service revoked this computer.
// Either way the keys held here are not used again; the way forward is a
// new request with fresh keys or the removal of this computer's vault
// material. A revoked computer is never let in again under its ID.
enum class VaultExclusion { notVouched, revoked };

// A revocation as the vault's log holds it: the member that signed it, and
// when by that member's clock (shown, never used as an order).
struct VaultRevocationEntry {
    QString by;
    std::int64_t at = 0;

    friend bool operator==(const VaultRevocationEntry&, const VaultRevocationEntry&) = default;
};

// What became of a revocation this computer made (the key manager's
// recordRevocation):
// - written: the vault's log holds it (now or already before);
// - notInVault: the vault never knew the device (neither its log nor the
//   service's listing): there is nothing to write, and it stays out of
//   every epoch this computer makes;
// - kept: kept on this computer, which writes it itself as soon as it may
//   (once a pending operation ends, once it caught up with the vault's
//   epoch, once the log admits it);
// - thisComputerRevoked: the log revoked this computer first (`revokedBy`),
//   so it can never write it: another member must.
struct VaultRevocationOutcome {
    enum class Case { written, notInVault, kept, thisComputerRevoked };
    Case result = Case::written;
    std::optional<VaultRevocationEntry> revokedBy;

    friend bool operator==(const VaultRevocationOutcome&, const VaultRevocationOutcome&) = default;
};

} // namespace tw
