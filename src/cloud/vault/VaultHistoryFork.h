#pragma once

// A split in the vault's membership log as this computer met it: another
// computer made a plan under a log head that is not on this computer's own
// chain, or the service handed out a log that does not hold the entry this
// computer pinned. From then on this computer seals nothing (no rotation,
// no approval, no new sealed object) until the user has compared the
// history code of both computers (historyCode) and found them equal.
//
// Stored with the local keys as { "ownCount", "ownHead", "otherCount",
// "otherHead", "otherDeviceID", "epoch", "foundAt", "confirmation",
// "ownEntries" }: bytes in padded standard Base64, the confirmation as
// "none", "matched" or "mismatched", each own entry as { "sequence",
// "kind", "signerDeviceID", "subjectDeviceID", "madeAt" }.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultMemberRecord.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace tw {

struct VaultHistoryFork {
    enum class Confirmation { none, matched, mismatched };
    // An entry of this computer's chain that the other head does not hold
    // (as far as this computer can tell: the entries after the place where
    // the other head was made).
    struct Entry {
        std::uint64_t sequence = 0;
        VaultMemberRecord::Kind kind = VaultMemberRecord::Kind::admission;
        QString signerDeviceID;
        QString subjectDeviceID;
        std::int64_t madeAt = 0;

        friend bool operator==(const Entry&, const Entry&) = default;
    };
    // At most this many are kept.
    static constexpr std::size_t maximumEntries = 16;

    // The log as this computer held it when it met the other head.
    std::uint64_t ownCount = 0;
    QByteArray ownHead;
    // The head it met, and who named it (empty when only the service's log
    // showed it).
    std::uint64_t otherCount = 0;
    QByteArray otherHead;
    QString otherDeviceID;
    // The epoch of the plan that named the other head; 0 for a log.
    std::uint64_t epoch = 0;
    // Seconds since 1970 by this computer's clock.
    std::int64_t foundAt = 0;
    Confirmation confirmation = Confirmation::none;
    std::vector<Entry> ownEntries;

    // Whether this computer must not seal while the split stands.
    bool stopsSealing() const { return confirmation != Confirmation::matched; }
    // Whether `other` is the very split this record describes (the same
    // heads met again).
    bool sameSplit(const VaultHistoryFork& other) const
    {
        return ownCount == other.ownCount && ownHead == other.ownHead && otherCount == other.otherCount
            && otherHead == other.otherHead && epoch == other.epoch;
    }
    // For a plan made under a head on this chain's past: the sequence (from
    // 0) of this computer's first entry the plan's maker did not see.
    std::uint64_t firstDisagreeing() const { return ownCount < otherCount ? ownCount : otherCount; }

    sjson::Value toJson() const;
    // DecodingError for a missing member or one of another type.
    static VaultHistoryFork fromJson(const sjson::Value& value);
    // Sizes and counters as the key record requires them.
    bool wellFormed() const;

    friend bool operator==(const VaultHistoryFork&, const VaultHistoryFork&) = default;
};

// The code two computers compare to see whether they hold one history of
// the vault's members: 32 lower-case hex digits (the first 16 bytes of
// SHA-256 over the history-code label, the scope's parts, the count of
// entries as 8 bytes big-endian and the last one's digest), in groups of
// four joined by "-". 128 bits, so that a service which builds two
// branches of its own still needs about 2^64 tries to make them agree.
QString vaultHistoryCode(const VaultScope& scope, std::uint64_t count, const QByteArray& head);

} // namespace tw
