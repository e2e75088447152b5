#pragma once

// The consents that stand between a user's (or a permission tier's) yes and a
// run, and the single-use right to run one proposal. They live only in the
// action repository's memory; none is ever written to disk, so nothing
// approved survives a restart.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Date.h"

#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace tw {

// The consent to run one proposal: issued when a `proposed` record moves to
// `approved`, spent by AIActionRepository::approve.
struct AIActionApproval {
    QUuid proposalID;
    QString digest; // AIActionProposal::digest() of the stored proposal when approved
    Date expiresAt; // the proposal's own expiresAt; an approval has no lifetime of its own
    QUuid nonce; // random; the repository remembers it under proposalID

    friend bool operator==(const AIActionApproval&, const AIActionApproval&) = default;
};

// The consent to run a proposal with sudo, for a record in
// `requiresLocalElevation`; spent by AIActionRepository::approveElevation.
struct AIActionElevationApproval {
    QUuid proposalID;
    QString digest;
    Date expiresAt;
    QUuid nonce;

    friend bool operator==(const AIActionElevationApproval&, const AIActionElevationApproval&) = default;
};

// The right to run one proposal once. The executor presents it to
// AIActionRepository::redeem right before it runs the action.
struct AIActionExecutionTicket {
    enum class Privilege {
        standard, // "standard": the login's own rights
        elevated, // "elevated": the command runs under sudo
    };

    AIActionProposal proposal; // a full copy, as validated when the ticket was issued
    Privilege privilege = Privilege::standard;
    QUuid nonce; // random; the ticket's key in the repository
    std::uint64_t permissionGeneration = 0; // the conversation's generation when issued

    static QString rawValue(Privilege privilege);
    static std::optional<Privilege> privilegeFromRawValue(QStringView text);
};

} // namespace tw
