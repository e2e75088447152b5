/*
 * Picks one conversation's open actions for the inline reminder, puts them in display order and
 * writes its text lines. make filters and counts, then sorts; the reminder state compares the
 * first record of each result it is shown with the previous one to decide whether opened details
 * stay open. Because that front record matters, the same input has to give the same order each
 * time.
 */
#include "ai/approvals/AIInlineApprovalPresentation.h"

#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/approvals/AIApprovalRunning.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"
#include "foundation/VisibleText.h"

#include <algorithm>

namespace tw {

namespace {

// Sort rank by state alone, without the time. That is enough because make has already dropped
// lapsed records, so an expired proposal never reaches rank 0.
int group(AIActionState state)
{
    switch (state) {
    case AIActionState::proposed:
    case AIActionState::requiresLocalElevation:
        return 0;
    case AIActionState::approved:
    case AIActionState::executing:
    case AIActionState::commandSucceeded:
        return 1;
    default:
        return 2;
    }
}

} // namespace

AIInlineApprovalPresentation AIInlineApprovalPresentation::make(const QList<AIActionRecord>& records,
                                                               const std::optional<QUuid>& sessionID,
                                                               const Date& now)
{
    AIInlineApprovalPresentation presentation;
    if (!sessionID)
        return presentation;
    for (const AIActionRecord& record : records) {
        if (record.proposal.sessionID != *sessionID)
            continue;
        // At most one of the three flags holds for a record, since they rest on different states,
        // so the counts add up to the size of the list. A proposed record past its expiry is
        // settled and not running, and is left out.
        const bool pending = approvalStatus(record, now).stage != AIApprovalStage::settled;
        const bool running = isRunning(record, now);
        const bool unknown = record.state == AIActionState::outcomeUnknown;
        if (!pending && !running && !unknown)
            continue;
        presentation.records.append(record);
        presentation.pendingCount += pending ? 1 : 0;
        presentation.runningCount += running ? 1 : 0;
        presentation.unknownCount += unknown ? 1 : 0;
    }
    std::sort(presentation.records.begin(), presentation.records.end(),
              [](const AIActionRecord& a, const AIActionRecord& b) {
                  const int ga = group(a.state), gb = group(b.state);
                  if (ga != gb)
                      return ga < gb;
                  if (a.proposal.createdAt != b.proposal.createdAt)
                      return a.proposal.createdAt < b.proposal.createdAt;
                  // std::sort does not keep equal elements in place, so records created at the
                  // same time are ordered by identifier. Otherwise the front record could swap
                  // between calls and close the open details.
                  return uuidText(a.proposal.id) < uuidText(b.proposal.id);
              });
    return presentation;
}

QString AIInlineApprovalPresentation::summaryText() const
{
    QStringList parts;
    const std::pair<const char*, int> groups[] = {
        {TW_TEXT("待审批"), pendingCount}, {TW_TEXT("进行中"), runningCount}, {TW_TEXT("结果未知"), unknownCount}};
    for (const auto& [name, count] : groups)
        if (count > 0)
            parts.append(localized(name) + QLatin1Char(' ') + QString::number(count));
    return parts.join(QStringLiteral(" · "));
}

QString AIInlineApprovalPresentation::targetLine(const AIActionProposal& proposal)
{
    return AIActionApprovalCardModel::shownDeviceName(proposal) + QStringLiteral(" · ") +
           visibleText(proposal.target.stableID(), {.markLineFeeds = true});
}

QString AIInlineApprovalPresentation::impactOf(const AIActionProposal& proposal)
{
    return proposal.commandImpact ? AIActionApprovalCardModel::shownModelText(*proposal.commandImpact)
                                  : impactText(proposal.action);
}

QString AIInlineApprovalPresentation::impactLine(const AIActionProposal& proposal)
{
    return localized("影响：") + impactOf(proposal);
}

void AIInlineApprovalReminderState::setExpanded(const QUuid& firstProposalID, bool expanded)
{
    if (expanded)
        expanded_ = firstProposalID;
    else
        expanded_.reset();
}

void AIInlineApprovalReminderState::show(const AIInlineApprovalPresentation& presentation)
{
    std::optional<QUuid> first;
    if (!presentation.records.isEmpty())
        first = presentation.records.first().proposal.id;
    // With A open, another result led by A keeps it open; one led by B, or an empty one, closes
    // it, and A coming back later starts closed.
    if (first != first_)
        expanded_.reset();
    first_ = first;
}

} // namespace tw
