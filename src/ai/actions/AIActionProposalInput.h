#pragma once

// The checked request of an action tool call, from which the tool gateway
// builds a proposal. The parsers are strict (exactly the expected keys, every
// limit checked before anything is built) and keep what they accept exactly
// as the model sent it: nothing is trimmed, rewritten or masked here.
//
// Failures: malformed JSON is the parser's DecodingError; a target that does
// not decode is the asset identity's DecodingError; every other refusal is
// AIDeviceScopeError::invalidSelection, for the command's text the
// AICommandTextRefusal that says why. Checks run in a fixed order and the
// first failing one decides. Pure functions: no clock, catalog or grant.

#include "ai/actions/AIAction.h"
#include "ai/scope/AIAssetID.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tw {

struct AIActionProposalInput {
    // Limits in UTF-8 bytes of the text as sent.
    static constexpr qsizetype kMaximumArgumentBytes = 4096;
    static constexpr qsizetype kMaximumReasonBytes = 1024;
    static constexpr qsizetype kMaximumImpactBytes = 1024;
    static constexpr qsizetype kMaximumCommandBytes = 2048;

    AIAction action;
    AIAssetID target;
    QString reason;
    // executeSSHCommand only, both present; absent for a restart.
    std::optional<QString> command;
    std::optional<QString> commandImpact;

    // "propose_action": {"action", "target", "reason"}; the action is one of
    // the two restarts.
    static AIActionProposalInput fromRestartArguments(const QByteArray& arguments);
    // "propose_ssh_command" and "ssh_exec": {"target", "command", "reason",
    // "impact"}; the target is a Linux host. Arguments over 4096 bytes whose
    // command is over 2048 are refused as a command too long, with its
    // length.
    static AIActionProposalInput fromCommandArguments(const QByteArray& arguments);

    // Refuses a command that is blank, over 2048 bytes, holds a character
    // that cannot be shown for approval as it is (a default-ignorable code
    // point, a control other than tab and line feed, a format character, a
    // private-use, surrogate or unassigned code point: Unicode's tables
    // decide), or holds anything the shared redaction pattern rules would
    // mask. The refusal is an AICommandTextRefusal (an invalidSelection that
    // names its reason). Run when the arguments are parsed, when the
    // proposal is built and just before the command is sent.
    static void validateCommandText(const QString& command);
};

} // namespace tw
