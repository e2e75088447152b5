#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace tw {

// How this computer sees one member the service lists when the vault moves
// to a new epoch, judged from the vault's own membership log:
// - recipient: this computer, or an approved member the log vouches for
//   with exactly the keys the service lists; the user may still leave it
//   out;
// - unconfirmed: approved by the service's word alone (not in the log, or
//   listed with other keys than the log's); never a recipient until the
//   user confirms it by the code comparison, or leaves it out;
// - admittedByRevoked: in the log, but let in by a computer revoked since;
//   like an unconfirmed one, it gets the key only once confirmed by code;
// - revoked: revoked in the log, by the service, or seen revoked by this
//   computer before, whatever the service lists now;
// - pending: not yet admitted.
struct VaultRotationCandidate {
    enum class Standing { recipient, unconfirmed, revoked, pending, admittedByRevoked };
    QString deviceID;
    QByteArray wrappingPublicKey;
    Standing standing = Standing::unconfirmed;
    bool thisDevice = false;
    // Who let it in by the log, and when by that computer's clock (seconds
    // since 1970); empty and 0 for a device the log does not admit.
    QString admittedBy;
    std::int64_t admittedAt = 0;

    // Whether the user must confirm or leave it out before a rotation.
    bool needsDecision() const { return standing == Standing::unconfirmed || standing == Standing::admittedByRevoked; }

    friend bool operator==(const VaultRotationCandidate&, const VaultRotationCandidate&) = default;
};

} // namespace tw
