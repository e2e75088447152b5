/*
 * Answers one question about an action whose outcome is unknown, and answers it with a receipt.
 * The time is read once, the record is looked up in the repository, and its proposal is matched
 * against a fresh catalog snapshot. If everything still fits, a new single-target grant goes to
 * the injected verification, whose receipt is returned unchanged. Earlier exits build their
 * receipt locally and leave the stored record as it was.
 */
#include "ai/actions/AIActionReconciler.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"

namespace tw {

namespace {

// Leaves verification, exit code and outputs absent, so such a receipt claims no evidence from the
// target.
AIActionReceipt plainReceipt(const QUuid& proposalID, AIActionState state, const char* detail, Date now)
{
    AIActionReceipt receipt;
    receipt.proposalID = proposalID;
    receipt.state = state;
    receipt.recordedAt = now;
    receipt.detail = localized(detail);
    return receipt;
}

} // namespace

AIActionReconciler::AIActionReconciler(AIActionRepository& repository, AIDeviceCatalog& catalog, Verify verify,
                                       Clock clock)
    : repository_(repository), catalog_(catalog), verify_(std::move(verify)), clock_(std::move(clock))
{
}

AIReadGrant AIActionReconciler::recheckGrant(const AIActionProposal& proposal, const AIDeviceCatalogEntry& entry)
{
    AIReadGrant grant;
    grant.id = makeUuid();
    grant.sessionID = makeUuid();
    grant.revision = proposal.scopeRevision;
    grant.entries = {entry};
    grant.modelFingerprint = proposal.modelFingerprint;
    grant.categories = {readCategory(proposal.action)};
    return grant;
}

QCoro::Task<AIActionReceipt> AIActionReconciler::reconcile(QUuid proposalID)
{
    const Date now = clock_ ? clock_() : Date::now();
    const auto record = repository_.findRecord(proposalID);
    // An unknown id and a record in another state get the same answer: a record still executing
    // yields a commandFailed receipt while its stored state stays executing.
    if (!record || record->state != AIActionState::outcomeUnknown)
        co_return plainReceipt(proposalID, AIActionState::commandFailed, TW_TEXT("此记录不允许复核。"), now);
    const AIActionProposal proposal = record->proposal;
    if (proposal.action == AIAction::executeSSHCommand)
        co_return plainReceipt(
            proposalID, AIActionState::outcomeUnknown,
            TW_TEXT("任意命令不能用主机在线状态替代结果验证；请发起新的只读检查，禁止重试原命令。"), now);

    std::optional<AIDeviceCatalogEntry> target;
    try {
        const auto snapshot = catalog_.snapshot();
        for (const auto& entry : snapshot.entries())
            if (entry.assetID() == proposal.target) {
                // Copied, because the snapshot ends with the try block and a pointer into it would
                // dangle.
                target = entry;
                break;
            }
    } catch (...) {
        // A failed snapshot counts as a missing target and ends in the identity receipt below.
        target.reset();
    }
    // The same entry as when proposed: identity, owner, connection and name.
    if (!target || target->ownerServerID != proposal.ownerServerID
        || target->connectionFingerprint != proposal.connectionFingerprint
        || target->reference.displayName() != proposal.targetName)
        co_return plainReceipt(proposalID, AIActionState::outcomeUnknown, TW_TEXT("设备身份已变化，无法读取复核。"),
                               now);

    co_return co_await verify_(proposal, recheckGrant(proposal, *target), true);
}

} // namespace tw
