#pragma once

// Fixed inputs for the control records' tests: one scope, root keys of
// fixed material, unlock requests, approvals and recovery packages built
// field by field and signed with the keys derived from those roots, and
// the run of the second implementation (tests/support/vaultpeer/control.py)
// as a child process.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultApproval.h"
#include "cloud/vault/VaultControlState.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRootKey.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::test::control {

inline constexpr std::uint64_t twoTo63 = 9'223'372'036'854'775'808ULL;

VaultScope fixedScope();
// The same account, another vault.
VaultScope otherVaultScope();

// `byte` repeated `count` times.
QByteArray filled(char byte, qsizetype count);
QString hex(const QByteArray& bytes);

// A root key of `epoch` whose material is 32 times `fill`.
VaultRootKey fixedRoot(std::uint64_t epoch, char fill);
QByteArray anchorOf(const VaultRootKey& root, const VaultScope& scope = fixedScope());

// One member as the plan's packages name them.
struct MemberFixture {
    QString deviceID;
    char fill; // installation key, wrapping key, challenge, encapsulated key and ciphertext bytes
    QString requestID;
};
QList<MemberFixture> fixedMembers();

// The member's request for `root`'s epoch, approved with `root` (signed by
// its authorization key) over fixed HPKE bytes.
VaultApproval signedPackage(const MemberFixture& member, const VaultRootKey& root, std::int64_t expiresAt,
                            const VaultScope& scope = fixedScope());

// The recovery package of `root` at `version`, sealed under the fixed
// secret's recovery key with a fixed nonce and signed by the root's
// authorization key.
QByteArray fixedRecoverySecretBytes();
QByteArray fixedRecoveryNonce();
VaultRecoveryPackage signedRecoveryPackage(const VaultRootKey& root, std::uint64_t version,
                                           const VaultScope& scope = fixedScope());

// A complete plan from epoch 3 (root fill 0x01) to 4 (fill 0x02) at
// expected version 5, the fixed members' packages expiring at `expiresAt`,
// signed with the epoch-3 root.
inline constexpr std::int64_t fixedExpiry = 1'700'000'300;
VaultEpochPlan fixedPlan(std::int64_t expiresAt = fixedExpiry);

// A valid control state with `memberCount` members.
VaultControlState fixedState(int memberCount = 2);

// The labelled parts of `framed`, label first; none when the bytes are not
// one whole framing.
std::optional<QList<QByteArray>> splitFraming(const QByteArray& framed);

// Why the second implementation cannot run on this machine (Debian's
// python3 or its python3-cryptography missing), or none.
std::optional<std::string> controlPeerMissing();
// Runs the second implementation's `command` with `request` on its input
// and reads its answer strictly; a run that fails or answers nothing
// readable fails the calling test and gives none.
std::optional<sjson::Value> runControlPeer(const QString& command, const sjson::Value& request);

// Object building for the peer's requests.
sjson::Value object(sjson::Object members);
sjson::Value text(const QString& value);
sjson::Value hexValue(const QByteArray& bytes);
sjson::Value number(std::uint64_t value);
// A member of a peer answer: text, hex bytes, Boolean.
QString textOf(const sjson::Value& answer, std::string_view key);
QByteArray hexOf(const sjson::Value& answer, std::string_view key);
bool boolOf(const sjson::Value& answer, std::string_view key);

} // namespace tw::test::control
