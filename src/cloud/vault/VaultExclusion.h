#pragma once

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

} // namespace tw
