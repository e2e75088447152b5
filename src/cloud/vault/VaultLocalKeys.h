#pragma once

// Everything one device holds about the keys of one account vault: the
// vault and this device's ID, its wrapping key, the root keys it obtained
// (one per epoch, oldest first), the anchor it pinned (the authorization
// public key of its highest epoch), the highest epoch and control-state
// version it accepted, its unfinished key operation, and the unlock
// requests it already approved (request ID -> expiry), the devices it knows
// as revoked and how far it verified the vault's membership log (the
// entries' count and the last one's digest). A plain record: the
// key manager is its only writer and the key store persists it whole.
//
// Keys are held once: the record moves and is never copied implicitly
// (duplicate() makes an explicit second record of the same keys). It
// prints as "VaultLocalKeys(<redacted>)".

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultHistoryFork.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultUnlockRequest.h"
#include "foundation/Logging.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace tw {

struct TarnwickAccountSession;

// The key operation a device started and the service has not confirmed.
// The case order is the case index.
class VaultPendingOperation {
public:
    // This device created the vault; the statement is not yet accepted. The
    // kit stays until the user confirms it was saved.
    struct Creation {
        VaultCreateStatement statement;
        VaultRecoveryKit recoveryKit;
    };
    // This device asked to be let in and waits for an approval. A
    // committed request keeps this device's own value (given from the
    // start) and the trusted computer's first value once seen: the code
    // is fixed from then on, whatever the service shows later.
    struct Unlock {
        VaultUnlockRequest request;
        VaultUnlockExchange exchange;
    };
    // This device recovered the root key; the statement is not yet accepted.
    struct Recovery {
        VaultRecoveryStatement statement;
    };
    // This device prepared the next epoch; the plan is not yet completed.
    struct Rotation {
        VaultEpochPlan plan;
        VaultRecoveryKit recoveryKit;
    };
    enum class Case { creation, unlock, recovery, rotation };

    static VaultPendingOperation creation(VaultCreateStatement statement, VaultRecoveryKit recoveryKit);
    static VaultPendingOperation unlock(VaultUnlockRequest request, VaultUnlockExchange exchange = {});
    static VaultPendingOperation recovery(VaultRecoveryStatement statement);
    static VaultPendingOperation rotation(VaultEpochPlan plan, VaultRecoveryKit recoveryKit);

    VaultPendingOperation(VaultPendingOperation&&) noexcept = default;
    VaultPendingOperation& operator=(VaultPendingOperation&&) noexcept = default;
    VaultPendingOperation(const VaultPendingOperation&) = delete;
    VaultPendingOperation& operator=(const VaultPendingOperation&) = delete;
    VaultPendingOperation duplicate() const;

    Case kind() const { return static_cast<Case>(value_.index()); }
    const std::variant<Creation, Unlock, Recovery, Rotation>& value() const { return value_; }

    // The kit a creation or rotation keeps to show again; none otherwise.
    const VaultRecoveryKit* recoveryKit() const;
    // The request an unlock waits on; none otherwise.
    const VaultUnlockRequest* unlockRequest() const;
    // The values of that request's exchange; none otherwise.
    const VaultUnlockExchange* unlockExchange() const;

private:
    explicit VaultPendingOperation(std::variant<Creation, Unlock, Recovery, Rotation> value)
        : value_(std::move(value))
    {
    }
    std::variant<Creation, Unlock, Recovery, Rotation> value_;
};

struct VaultLocalKeys {
    static constexpr std::size_t maximumRoots = 64;
    static constexpr std::size_t maximumUsedRequests = 1024;
    static constexpr std::uint64_t maximumCounter = 9'223'372'036'854'775'807ULL; // 2^63 - 1
    static constexpr qsizetype anchorBytes = 32;

    VaultLocalKeys(VaultScope scope, QString deviceID, VaultDeviceWrappingKey wrappingKey,
                   std::vector<VaultRootKey> roots, std::optional<QByteArray> pinnedAnchor,
                   std::uint64_t highestEpoch, std::uint64_t highestVersion,
                   std::optional<VaultPendingOperation> pending, std::map<QString, std::int64_t> usedRequests);
    // The keys a device starts from for `scope`: a new wrapping key and
    // nothing else.
    static VaultLocalKeys fresh(VaultScope scope, QString deviceID);

    VaultLocalKeys(VaultLocalKeys&&) noexcept = default;
    VaultLocalKeys& operator=(VaultLocalKeys&&) noexcept = default;
    VaultLocalKeys(const VaultLocalKeys&) = delete;
    VaultLocalKeys& operator=(const VaultLocalKeys&) = delete;
    // An independent second record of the same keys (for the key store).
    VaultLocalKeys duplicate() const;

    // Never change during the life of the record.
    VaultScope scope;
    QString deviceID;
    VaultDeviceWrappingKey wrappingKey;

    std::vector<VaultRootKey> roots;
    std::optional<QByteArray> pinnedAnchor;
    std::uint64_t highestEpoch = 0;
    std::uint64_t highestVersion = 0;
    std::optional<VaultPendingOperation> pending;
    std::map<QString, std::int64_t> usedRequests;
    // Devices this computer's user revoked: they stay out of every later
    // epoch whatever the service lists, and this computer writes their
    // revocations into the vault's log. What the service lists as revoked
    // alone is not kept here (it keeps a device out of a rotation only
    // while the service lists it so, and is never signed as a revocation).
    // Records written before kept the service's listing here as well.
    std::set<QString> revokedDevices;
    // How far this computer verified the membership log: the count of
    // entries and the last one's digest (empty while the count is 0). The
    // service's log must reach it and hold that very entry there.
    std::uint64_t memberRecordCount = 0;
    QByteArray memberRecordHead;
    // The split in the membership log this computer met last (none while
    // it met none); while it stands this computer seals nothing.
    std::optional<VaultHistoryFork> fork;
    // Whether a plan that names its log head was made or taken here: from
    // then on every plan must name one (plans made before did not).
    bool plansNameHeads = false;

    // The held root of `keyEpoch`; none when there is none.
    const VaultRootKey* root(std::uint64_t keyEpoch) const;

    // The checks of a stored record before the key manager starts from it
    // for `session`; VaultKeyError::checkpointRejected unless:
    //  1. the scope's issuer and subject are the session's and its account
    //     ID the session's in lower case, and the device ID is the
    //     session's (the vault ID is not compared);
    //  2. at most 64 roots with distinct epochs;
    //  3. highestEpoch and highestVersion at most 2^63 - 1;
    //  4. at most 1024 used requests;
    //  5. either no anchor and no roots, or a 32-byte anchor, a root of
    //     highestEpoch, and that root's authorization public key equal to
    //     the anchor.
    void checkStored(const TarnwickAccountSession& session) const;

    // What every save keeps: at most 64 roots, no epoch twice;
    // VaultKeyError::storageUnavailable otherwise.
    void checkRoots() const;

    // Enters an approved request in the ledger: first every entry whose
    // expiry is not later than `now` is dropped (one expiring now too), then
    // the request's ID (lower-case) with its expiry. An ID still in the
    // ledger is VaultKeyError::invalidMembership and changes nothing.
    void recordApprovedRequest(const QString& requestID, std::int64_t expiresAt, std::int64_t now);
    // Whether an ID (compared lower-case) is in the ledger.
    bool hasApprovedRequest(const QString& requestID) const;
};

} // namespace tw

TW_REDACTED_DEBUG(tw::VaultLocalKeys)
