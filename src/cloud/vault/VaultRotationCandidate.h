#pragma once

#include <QByteArray>
#include <QString>

namespace tw {

// How this computer sees one member the service lists when the vault moves
// to a new epoch:
// - recipient: this computer, or an approved member whose device ID and
//   keys a membership statement of the pinned anchor confirms;
// - unconfirmed: approved by the service's word alone (no statement, a
//   statement that does not hold, or one that names other keys); never a
//   recipient until the user excludes it or confirms it by the code
//   comparison;
// - revoked: revoked by the service, or seen revoked by this computer
//   before, whatever the service lists now;
// - pending: not yet admitted.
struct VaultRotationCandidate {
    enum class Standing { recipient, unconfirmed, revoked, pending };
    QString deviceID;
    QByteArray wrappingPublicKey;
    Standing standing = Standing::unconfirmed;
    bool thisDevice = false;

    friend bool operator==(const VaultRotationCandidate&, const VaultRotationCandidate&) = default;
};

} // namespace tw
