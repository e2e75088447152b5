#pragma once

// The stored form of this computer's vault keys (VaultLocalKeys): the
// record the vault key store keeps as the data of one keyring item, and the
// rules every value meets before it is written and after it is read.
//
// Stored as one JSON document of the project's strict JSON (foundation/
// StrictJson.h, canonical writer, "/" raw):
//   "version" 1, "scope" (the scope's own JSON form), "deviceID",
//   "wrapping" (the 32 raw bytes of the wrapping key), "roots" (an array of
//   { "epoch", "material" }, in the keys' order), "pinnedAnchor" (left out
//   when there is none), "highestEpoch", "highestVersion", "pending" (left
//   out when nothing is pending), "usedRequests" (request ID -> time),
//   "revokedDevices" (device IDs, left out when there are none),
//   "memberRecords" ({ "count", "head" }: how far the membership log was
//   verified, left out before any entry), "historyFork" (the split in the
//   log this computer met, VaultHistoryFork's form, left out without one),
//   "plansNameHeads" (true, left out while false).
// Bytes are padded standard Base64. "pending" holds exactly one of the case
// keys "creation", "unlock", "recovery" and "rotation", whose value holds
// the case's payload under "_0" (the statement, request or plan in its own
// JSON form) and, for a creation or rotation, "_1" (the kit: { "package",
// "secret" }, the secret as its recovery code); for an unlock of a
// committed request "_1" holds the exchange's values ("newcomerValue", this
// device's own, and "trustedValue" once seen), left out before. The record's own objects
// ignore members they do not know; the core values decode by their own
// rules. A missing member or a value of the wrong type is a DecodingError.
//
// The record holds key material: it moves only, lives for one read or one
// write, and prints as "DesktopVaultKeyRecord(<redacted>)".

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultLocalKeys.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultSecretBytes.h"
#include "cloud/vault/VaultUnlockRequest.h"
#include "foundation/Logging.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace tw {

// Whether `text` may be an account subject or a device identifier: 1 to
// 128 bytes of UTF-8, no NUL and no line break (U+000A to U+000D, U+0085,
// U+2028, U+2029). Each of those characters is a grapheme of its own, so
// looking at the code points alone decides it exactly.
bool isValidScopeComponent(QStringView text);

struct DesktopVaultKeyRecord {
    static constexpr std::int64_t currentVersion = 1;

    struct RootRecord {
        std::uint64_t epoch = 0;
        VaultSecretBytes material;
    };

    // A recovery kit as stored: its package and the recovery code of its
    // secret, exactly as the user is shown it.
    struct KitRecord {
        VaultRecoveryPackage package;
        QString secret;
    };

    class PendingRecord {
    public:
        struct Creation {
            VaultCreateStatement statement;
            KitRecord kit;
        };
        struct Unlock {
            VaultUnlockRequest request;
            // The exchange's values as kept: empty while not given.
            QByteArray newcomerValue;
            QByteArray trustedValue;
        };
        struct Recovery {
            VaultRecoveryStatement statement;
        };
        struct Rotation {
            VaultEpochPlan plan;
            KitRecord kit;
        };
        using Value = std::variant<Creation, Unlock, Recovery, Rotation>;

        explicit PendingRecord(Value value) : value_(std::move(value)) {}
        // The stored form of a pending operation: a kit keeps its package
        // and the code of its secret.
        explicit PendingRecord(const VaultPendingOperation& operation);

        // The pending operation again: a kit's code parsed
        // (VaultRecoverySecret::fromCode) and the kit proven
        // (VaultRecoveryKit's check); their errors pass through.
        VaultPendingOperation operation() const;

        const Value& value() const { return value_; }

    private:
        Value value_;
    };

    std::int64_t version = currentVersion;
    VaultScope scope;
    QString deviceID;
    VaultSecretBytes wrapping;
    std::vector<RootRecord> roots;
    std::optional<QByteArray> pinnedAnchor;
    std::uint64_t highestEpoch = 0;
    std::uint64_t highestVersion = 0;
    std::optional<PendingRecord> pending;
    std::map<QString, std::int64_t> usedRequests;
    std::set<QString> revokedDevices;
    std::uint64_t memberRecordCount = 0;
    QByteArray memberRecordHead;
    std::optional<VaultHistoryFork> fork;
    bool plansNameHeads = false;

    // The record of `keys`, after validate(keys) (its error passes through).
    static DesktopVaultKeyRecord fromKeys(const VaultLocalKeys& keys);

    // The keys of this record. VaultKeyError::storageUnavailable unless the
    // version is 1, there are at most 64 roots and at most 1024 used
    // requests; then the wrapping key, the roots and the pending operation
    // are restored (their errors, VaultKeyError::invalidKey or the kit's,
    // pass through) and the keys checked with validate().
    VaultLocalKeys toKeys() const;

    // The rules, in order; each broken one is VaultKeyError::storageUnavailable
    // unless another error is named:
    //  1. the device ID passes isValidScopeComponent;
    //  2. at most 64 roots, 3. no epoch twice;
    //  4. highestEpoch and highestVersion at most 2^63 - 1;
    //  5. at most 1024 used requests, 6. each keyed by a UUID text with a
    //     value of at least 1; every revoked device ID passes
    //     isValidScopeComponent; a verified log of no entries has no head,
    //     any other a 32-byte one;
    //  7. an anchor is 32 bytes and the authorization public key of the
    //     root of highestEpoch (derivation errors pass through); without an
    //     anchor, no roots and both counters 0;
    //  8. the pending operation fits the keys: its requests canonical
    //     (requireCanonicalRequest), of the keys' scope, and for this
    //     device's own requests addressed to its device ID and wrapping key;
    //     a creation at expected version 0 with its kit's package; a
    //     rotation with 1 to 100 packages, of the keys' scope, with its
    //     kit's package and a held root of its next epoch.
    static void validate(const VaultLocalKeys& keys);

    // VaultKeyError::storageUnavailable unless `request` is already in the
    // form VaultUnlockRequest::make gives it (request ID lower-case,
    // verification version 2); make()'s own errors pass through.
    static void requireCanonicalRequest(const VaultUnlockRequest& request);

    // The stored document.
    QByteArray encoded() const;
    // The record of a stored document: StrictJsonError for a document the
    // strict reader refuses, DecodingError for a missing member or a value of
    // the wrong type (a "pending" object without exactly one case key:
    // "Invalid number of keys found, expected one."), the core values'
    // reading errors otherwise.
    static DesktopVaultKeyRecord decode(QByteArrayView document);
};

} // namespace tw

TW_REDACTED_DEBUG(tw::DesktopVaultKeyRecord)
