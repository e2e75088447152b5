/*
 * Builds the one command text of a proposal, checking the part that varies before it is placed in
 * the text. A failed check throws, which the display variant turns into an empty text.
 */
#include "ai/actions/AIActionCommand.h"

#include "ai/actions/AIActionProposalInput.h"
#include "ai/reads/AIRemoteReadCommand.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/ShellQuoting.h"
#include "linux/LinuxScripts.h"

#include <QStringList>

namespace tw {

namespace {

[[noreturn]] void refuse()
{
    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
}

QString containerIdentifier(const QString& stableID)
{
    // Empty parts are skipped, so "a:b::c" and "a:b:c:" both give "c"; a text of colons alone
    // gives the empty text, which the identifier check then judges.
    const QStringList parts = stableID.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

} // namespace

QString shellCommand(const AIActionProposal& proposal)
{
    switch (proposal.action) {
    case AIAction::restartSystemdService:
        if (!isValidSystemdUnitName(proposal.targetName))
            refuse();
        // The name is quoted even after its check, so the shell sees it as one word.
        return QStringLiteral("LC_ALL=C; export LC_ALL; systemctl restart ") + shellQuoted(proposal.targetName);
    case AIAction::restartDockerContainer: {
        const QString identifier = containerIdentifier(proposal.target.stableID());
        if (!isFullContainerIdentifier(identifier))
            refuse();
        return QStringLiteral("LC_ALL=C docker restart -- ") + shellQuoted(identifier);
    }
    case AIAction::executeSSHCommand:
        if (!proposal.command)
            refuse();
        // Throws by itself when the text is not acceptable; the command is then returned
        // unchanged.
        AIActionProposalInput::validateCommandText(*proposal.command);
        return *proposal.command;
    }
    // Reached only by an action outside the enumeration.
    refuse();
}

QString displayedShellCommand(const AIActionProposal& proposal)
{
    try {
        return shellCommand(proposal);
    } catch (const AIDeviceScopeError&) {
        return {};
    }
}

} // namespace tw
