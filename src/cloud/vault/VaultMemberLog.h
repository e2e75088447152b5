#pragma once

// The vault's membership as this computer verified it from the signed log
// (VaultMemberRecord): the chain read so far (its length and the digest of
// each entry), the members it admits with their keys and who let each in,
// and the devices it revokes. Extending it checks only the new entries, so
// a refresh costs what is new.
//
// Rules, in the chain's order:
// - each entry continues the chain (its sequence the length so far, its
//   previous digest the last entry's) and is of this vault; its epoch is
//   the last entry's, or one more in a rotation entry (the only kind that
//   moves the epoch); its authorization key is the anchor of its epoch
//   wherever this computer knows that anchor (an entry of an older epoch
//   it no longer knows is bound by the later entries that sign the chain);
//   both signatures hold. An entry that breaks any of these refuses the
//   whole extension (VaultKeyError::memberRecordsRefused); nothing of it
//   is taken.
// - entries of an epoch beyond the one this computer holds wait (they are
//   read again once it caught up).
// - an entry counts only when its signer is a member at that place (its
//   admitted installation key, not revoked before it); the first entry is
//   its creator's own admission. Anything else is kept in the chain and
//   counts for nothing: what a revoked computer signed after its
//   revocation changes nothing.
// - revocations are final: a revoked device is never admitted again.
// - a member is vouched for when the vault's first member, not revoked,
//   let it in through a chain of admissions by vouched members that are
//   not revoked now (a member may set a new wrapping key for itself). A
//   member only let in by a computer revoked since is "admitted by a
//   revoked device": it needs the code comparison again.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultExclusion.h"
#include "cloud/vault/VaultMemberRecord.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tw {

class VaultMemberLog {
public:
    struct Member {
        QString deviceID;
        QByteArray installationPublicKey;
        QByteArray wrappingPublicKey;
        // Who let it in last (another member; the device itself only for
        // the vault's first entry), and when by that member's clock.
        QString admittedBy;
        std::int64_t admittedAt = 0;
        // Who set its current keys (the device itself for a new wrapping
        // key it signed).
        QString keysSetBy;
    };
    enum class Trust { vouched, admittedByRevoked, unvouched };

    // The anchor of an epoch as this computer knows it; none when it does
    // not.
    using Anchors = std::function<std::optional<QByteArray>(std::uint64_t epoch)>;

    explicit VaultMemberLog(VaultScope scope);

    const VaultScope& scope() const { return scope_; }
    std::uint64_t length() const { return static_cast<std::uint64_t>(digests_.size()); }
    // The last entry's digest (the first previous digest when empty).
    QByteArray head() const;
    // The digest of the entry at `sequence` (below length()).
    const QByteArray& digestAt(std::uint64_t sequence) const { return digests_[sequence]; }
    // The last entry's epoch; 0 when empty.
    std::uint64_t epoch() const { return epoch_; }
    // What the entry at `sequence` (below length()) says, for the user.
    struct Said {
        VaultMemberRecord::Kind kind = VaultMemberRecord::Kind::admission;
        QString signerDeviceID;
        QString subjectDeviceID;
        std::int64_t madeAt = 0;

        friend bool operator==(const Said&, const Said&) = default;
    };
    const Said& saidAt(std::uint64_t sequence) const { return said_[sequence]; }

    // Where the chain stands, copied out of a log: what checking entries
    // that continue it needs, so that a worker checks them while the log
    // itself stays with its owner's thread.
    struct Place {
        VaultScope scope;
        std::uint64_t length = 0;
        std::uint64_t epoch = 0;
        QByteArray head;
    };
    // Entries checked against a place (check()), for take().
    struct Checked {
        Place from;
        // The digests of the entries that passed, in order; the entries
        // after them wait for their epoch.
        std::vector<QByteArray> digests;
    };

    Place place() const;
    // Checks `records`, which continue the chain at `from`, up to the first
    // of an epoch above `highestEpoch`, by the rules above: everything but
    // who may sign there, which take() applies. Touches no log, so it may
    // run on any thread (`anchors` is called there). The signatures of
    // entries below `checkedFrom` are not checked again: the caller
    // verified those very entries before and holds the digest that proves
    // it (it must compare it before it relies on them).
    // VaultKeyError::memberRecordsRefused for a broken entry.
    static Checked check(const Place& from, const std::vector<VaultMemberRecord>& records,
                         std::uint64_t highestEpoch, const Anchors& anchors, std::uint64_t checkedFrom = 0);
    // Takes the entries of `records` that `checked` passed; answers how
    // many. memberRecordsRefused (nothing taken) when the log is no longer
    // at the place they were checked against.
    std::size_t take(const std::vector<VaultMemberRecord>& records, Checked checked);
    // check() from here, then take(), on the caller's thread.
    std::size_t extend(const std::vector<VaultMemberRecord>& records, std::uint64_t highestEpoch,
                       const Anchors& anchors, std::uint64_t checkedFrom = 0);

    const std::map<QString, Member>& members() const { return members_; }
    const Member* member(const QString& deviceID) const;
    bool isRevoked(const QString& deviceID) const { return revoked_.contains(deviceID); }
    const std::set<QString>& revoked() const { return revoked_; }
    // The entry that revoked `deviceID` (the first that counted); none for a
    // device not revoked.
    std::optional<VaultRevocationEntry> revocation(const QString& deviceID) const;
    // A member's standing in the vault's own records (unvouched for a
    // device that is no member).
    Trust trust(const QString& deviceID) const;
    // Whether the records name exactly these keys for a vouched member.
    bool vouchesFor(const QString& deviceID, const QByteArray& installationPublicKey,
                    const QByteArray& wrappingPublicKey) const;
    // Entries that counted for nothing (their signer no member there).
    std::uint64_t voidEntries() const { return void_; }

private:
    struct Admission {
        QString signer;
        QByteArray installationPublicKey;
    };
    void apply(const VaultMemberRecord& record);
    void computeTrust() const;

    VaultScope scope_;
    std::vector<QByteArray> digests_;
    std::vector<Said> said_;
    std::uint64_t epoch_ = 0;
    QString first_;
    QByteArray firstInstallationKey_;
    std::map<QString, Member> members_;
    std::set<QString> revoked_;
    std::map<QString, VaultRevocationEntry> revocations_;
    // Per device: the members that let it in (under the installation key
    // they named), in order.
    std::map<QString, std::vector<Admission>> admissions_;
    std::uint64_t void_ = 0;
    mutable std::optional<std::map<QString, Trust>> trust_;
};

} // namespace tw
