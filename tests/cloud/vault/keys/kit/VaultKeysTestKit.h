#pragma once

// This computer's vault keys as the key manager leaves them, for the tests
// of the key record, the key store and the vault session: a scope of the
// test account, a device with a fresh wrapping key, roots with their
// anchor, and each kind of pending operation built the way the key
// operations build it (real kits, approvals and plans), so that every value
// passes the stored record's rules until a test spoils one field.

#include "cloud/CloudAccountRecords.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultLocalKeys.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace tw::test::vaultkeys {

inline constexpr std::int64_t fixedNow = 1'800'000'000;

QUrl testIssuer();
QString testSubject();
// Lower-case, as a scope holds it.
QString testAccountID();
QString testDeviceID();

VaultScope testScope(const QString& vaultID = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"),
                     const QUrl& issuer = testIssuer(), const QString& subject = testSubject());
TarnwickAccountSession testSession(const QUrl& issuer = testIssuer(), const QString& subject = testSubject(),
                                   const QString& deviceID = testDeviceID());

// A device that joined no vault: no roots, no anchor, counters 0.
VaultLocalKeys emptyKeys(const VaultScope& scope = testScope(), const QString& deviceID = testDeviceID());
// A member of epoch `epoch` (roots 1 to `epoch`, anchor of the last, the
// highest version `epoch`).
VaultLocalKeys unlockedKeys(std::uint64_t epoch = 1, const VaultScope& scope = testScope(),
                            const QString& deviceID = testDeviceID());

// This device's own request for `keys`' vault (canonical).
VaultUnlockRequest ownRequest(const VaultLocalKeys& keys, std::uint64_t epoch = 1);

// The keys with each kind of pending operation.
VaultLocalKeys withPendingUnlock(VaultLocalKeys keys);
// The same with a committed request and this computer's value (and the
// trusted computer's once `trustedSeen`).
VaultLocalKeys withCommittedUnlock(VaultLocalKeys keys, bool trustedSeen);
VaultLocalKeys withPendingCreation(VaultLocalKeys keys);
VaultLocalKeys withPendingRecovery(VaultLocalKeys keys);
// Adds the root of the next epoch and a plan to it with `packages`
// approvals of other devices.
VaultLocalKeys withPendingRotation(VaultLocalKeys keys, int packages = 1);

} // namespace tw::test::vaultkeys
