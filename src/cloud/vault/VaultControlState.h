#pragma once

// The vault service's control record of one account vault, as a device
// reads it: the version counter, the key epoch with its authorization
// public key (the anchor the device pins), the version of the stored
// recovery package, the rotation that is outstanding or last ran, and the
// member devices with their keys and standing. It carries no signature: a
// device trusts it because its authorization public key is the anchor it
// pinned and because validate() passes.
//
// JSON form: one object with exactly the listed keys (others ignored on
// reading, none missing or null), byte strings in padded standard Base64,
// unsigned integers exact from 0 to 2^64 - 1, the scope in its own strict
// form. Reading checks only the form; validate() checks the rules.
//
// Beside the members the service lists the membership statements it keeps
// ("memberStatements", an array that may be left out when it holds none).
// They are what vaults made before the membership log said of their
// members, read once to start the log.
//
// "memberRecords" ({ "count", "head" }, left out while there are none) is
// where the service's membership log (VaultMemberRecord) stands: how many
// entries it holds and the digest of the last. The log itself, not the
// member list, is what a computer trusts about another member: the list is
// the service's word.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>

class QDebug;

namespace tw {

struct VaultControlMember {
    // The device's identifier in the account (1 to 128 UTF-8 bytes).
    QString deviceID;
    // The Ed25519 key the device signs its account and vault requests with.
    QByteArray installationPublicKey;
    // The X25519 key root keys are sealed to.
    QByteArray wrappingPublicKey;
    VaultMemberStatus status = VaultMemberStatus::pending;

    sjson::Value toJson() const;
    // DecodingError for a missing or null member, a value of another type,
    // Base64 that is not padded standard, or a status other than the three
    // texts.
    static VaultControlMember fromJson(const sjson::Value& value);

    friend bool operator==(const VaultControlMember&, const VaultControlMember&) = default;
};

struct VaultControlState {
    static constexpr qsizetype maximumMembers = 100;
    // Room for a statement per member of this epoch and of the one before.
    static constexpr qsizetype maximumStatements = 2 * maximumMembers;
    static constexpr qsizetype authorizationPublicKeyBytes = 32;
    static constexpr qsizetype memberKeyBytes = 32;
    static constexpr qsizetype maximumDeviceIDBytes = 128;
    // Versions and epochs a state may carry: 1 to 2^63 - 2, so that a
    // successor still fits.
    static constexpr std::uint64_t maximumCounter = 9'223'372'036'854'775'806ULL;

    VaultScope scope;
    std::uint64_t version = 0;
    std::uint64_t keyEpoch = 0;
    // The version of the recovery package the service stores; never above
    // `version`.
    std::uint64_t recoveryVersion = 0;
    QByteArray authorizationPublicKey;
    // Where the outstanding (rotationRequired) or last rotation starts.
    std::uint64_t rotationFromEpoch = 0;
    bool rotationRequired = false;
    // In the order the service sent them; order takes part in equality.
    QList<VaultControlMember> members;
    // As the service sent them; each is checked where it is used.
    QList<VaultMemberStatement> memberStatements;
    // The membership log's length and last digest, as the service says.
    std::uint64_t memberRecordCount = 0;
    QByteArray memberRecordHead;

    // VaultKeyError::invalidMembership unless: version and key epoch in
    // 1..2^63-2; recovery version in 1..version; rotationFromEpoch at most
    // keyEpoch, and equal to it only while rotationRequired; a 32-byte
    // authorization key; at most 100 members with distinct device IDs, each
    // ID 1 to 128 UTF-8 bytes and both member keys 32 bytes. A member's
    // status is not checked. At most 200 statements. A log of no entries
    // names no head, any other a 32-byte one.
    void validate() const;

    sjson::Value toJson() const;
    // The request body form: members sorted, "/" written raw.
    QByteArray encoded() const;
    // The errors of VaultControlMember::fromJson (an unsigned integer must be
    // an exact literal up to 2^64 - 1); the scope's own reading errors pass
    // through.
    static VaultControlState fromJson(const sjson::Value& value);
    // A whole document, read strictly first (a document that breaks the
    // strict rules is VaultError::invalidPayload).
    static VaultControlState decode(QByteArrayView document);

    friend bool operator==(const VaultControlState&, const VaultControlState&) = default;
};

// Nothing secret: both print their fields (keys as Base64), for test output.
QDebug operator<<(QDebug debug, const VaultControlMember& member);
QDebug operator<<(QDebug debug, const VaultControlState& state);

} // namespace tw
