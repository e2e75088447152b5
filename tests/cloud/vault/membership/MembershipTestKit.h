#pragma once

// Fixed inputs of the membership tests and their small helpers: a scope, a
// root key, wrapping keys and requests built from fixed bytes, the name of
// the error a call ends with, approvals put together by hand (to sign what
// approve() would refuse to make), and the second implementation run as a
// child process.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultApproval.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tw {
class Ed25519PrivateKey;
}

namespace tw::test {

inline constexpr std::int64_t kNow = 1000;
inline constexpr std::uint64_t kEpoch = 7;

VaultScope fixedScope();
// The same account, another vault.
VaultScope otherVaultScope();
// Material of `fill` bytes.
VaultRootKey fixedRoot(std::uint64_t epoch = kEpoch, char fill = 0x44);
VaultDeviceWrappingKey fixedWrappingKey(char fill = 0x22);
QByteArray filled(char fill, qsizetype size = 32);

// The request of the golden vectors: the fixed scope and root key's anchor,
// device "mac-studio-7", installation key 0x11..., the wrapping key
// 0x22..., an upper-case request ID, challenge 00 01 .. 1f, expiring at 1300.
VaultUnlockRequest fixedRequest();
// A request of `wrappingKey` with its own ID and challenge (by `variant`).
VaultUnlockRequest requestOf(const VaultDeviceWrappingKey& wrappingKey, int variant = 0,
                             std::int64_t expiresAt = kNow + 300);

// "ok", or the case name of the VaultKeyError or VaultError the call threw,
// or "DecodingError", or "other".
std::string errorOf(const std::function<void()>& call);

// An approval of `request` sealing `sealed` to its wrapping key and signed by
// `signer`, whose public key it names; no check of the request or keys.
VaultApproval handMadeApproval(const VaultUnlockRequest& request, const Ed25519PrivateKey& signer,
                               QByteArrayView sealed);

QString hexText(QByteArrayView bytes);
sjson::Value jsonText(const QString& text);
sjson::Value jsonHex(QByteArrayView bytes);

// The second implementation (tests/support/vaultpeer/membership.py): one run
// of the operations given, answering one result object each. None when
// Debian's python3 or its cryptography package is missing (`missing` says
// which); a failed run fails the calling test.
class MembershipPeer {
public:
    static std::optional<std::string> missing();
    static sjson::Array run(const sjson::Array& operations);
    // One operation alone.
    static sjson::Value runOne(sjson::Object operation);
};

// A member of a peer result as text / bytes; empty when absent.
QString resultText(const sjson::Value& result, std::string_view name);
QByteArray resultHex(const sjson::Value& result, std::string_view name);

} // namespace tw::test
