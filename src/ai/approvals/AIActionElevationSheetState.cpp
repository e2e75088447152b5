/*
 * Holds the state behind an elevation confirmation. The constructor settles the command, its
 * warnings and any refusal once from the proposal; later setters record the password, the user's
 * ticks and whether the command was seen. canConfirm combines these, and confirm repeats that test
 * before it moves the secret out.
 */
#include "ai/approvals/AIActionElevationSheetState.h"

#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/approvals/AIVisibleCommandText.h"
#include "foundation/VisibleText.h"

#include <algorithm>

namespace tw {

AIActionElevationSheetState::AIActionElevationSheetState(AIActionProposal proposal, bool hasRememberedAuthentication,
                                                         const AIVisibleCommandText::Coverage& coverage)
    : proposal_(std::move(proposal)), hasRemembered_(hasRememberedAuthentication)
{
    // Empty when it cannot be built; the sheet still works.
    command_ = AIActionApprovalCardModel::commandText(proposal_);
    if (!command_.isEmpty()) {
        const AIVisibleCommandText visible = AIVisibleCommandText::make(command_, coverage);
        characterWarnings_ = visible.warningTexts();
        characterCheckRequired_ = visible.needsCharacterCheck();
        if (visible.undrawnCharacter())
            commandRefusal_ = visible.undrawnCharacter()->userMessage();
    } else {
        commandRefusal_ = AIActionApprovalCardModel::refusalOf(proposal_);
    }
}

QString AIActionElevationSheetState::namesLine() const
{
    // Line feeds are marked too, so a name holding one cannot spill onto a second row; owner ops
    // and target db1 give "ops / db1".
    const VisibleTextOptions oneRow{.markLineFeeds = true};
    return visibleText(proposal_.ownerName, oneRow) + QStringLiteral(" / ") + visibleText(proposal_.targetName, oneRow);
}

QString AIActionElevationSheetState::impactText() const
{
    // The tw:: prefix is needed: inside the class the plain name would find this member and not
    // the free function.
    return proposal_.commandImpact ? AIActionApprovalCardModel::shownModelText(*proposal_.commandImpact)
                                   : tw::impactText(proposal_.action);
}

void AIActionElevationSheetState::setPassword(const QString& text)
{
    password_ = WipeableSecret(text);
}

bool AIActionElevationSheetState::canConfirm(const Date& now) const
{
    // Expiry is strict: a proposal whose expiresAt equals now can no longer be confirmed.
    return hasUsableAuthentication() && !commandRefusal_ && commandSeen_
        && (!characterCheckRequired_ || charactersConfirmed_) && proposal_.expiresAt > now;
}

std::optional<AIActionElevationSheetState::Approval> AIActionElevationSheetState::confirm(const Date& now)
{
    if (!canConfirm(now))
        return std::nullopt;
    Approval approval;
    approval.remember = remember_;
    if (!usesRemembered())
        approval.password = std::move(password_);
    // Wiped on both paths, so a password typed before switching to the remembered authentication
    // does not stay behind.
    password_.wipe();
    return approval;
}

} // namespace tw
