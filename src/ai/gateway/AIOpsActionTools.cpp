/*
 * Turns one action tool call into a stored proposal and then into the result the model sees.
 * executeAction finds the target in the catalog, reads its live state, checks the input and that
 * reading, and registers the proposal. From there the repository's record, looked up by proposal
 * ID, is the shared state. An automatic run, or a call that has to return its outcome, goes on to
 * waitForOutcome, which polls the record until it settles. The static builders shape the three
 * answers: still proposed, run, or declined.
 */
#include "ai/gateway/AIOpsActionTools.h"

#include "ai/actions/AIActionProposalInput.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/StoppableSleep.h"
#include "foundation/Uuid.h"

namespace tw {

namespace {

AIDeviceScopeError scopeError(AIDeviceScopeError::Case c)
{
    return AIDeviceScopeError(c);
}

// The states in which the proposal's deadline still counts. An executing action is not among them,
// so waitForOutcome keeps waiting for a run that began before the expiry time and goes on past it.
bool isWaitingForDecision(AIActionState state)
{
    return state == AIActionState::proposed || state == AIActionState::approved
        || state == AIActionState::requiresLocalElevation;
}

} // namespace

// An empty automaticExecute is allowed: executeAction then never submits a proposal by itself, and
// each one waits for a decision.
AIOpsActionTools::AIOpsActionTools(AIDeviceCatalog& catalog, AIDeviceReadServing& reader,
                                   AIActionRepository& repository, AutomaticExecute automaticExecute)
    : catalog_(catalog), reader_(reader), repository_(repository), automaticExecute_(std::move(automaticExecute))
{
}

AIDeviceReadResult AIOpsActionTools::proposedResult(const AIActionProposal& proposal)
{
    AIDeviceReadResult result;
    result.assetID = proposal.target;
    result.source = AIReadSource::local;
    result.sampledAt = Date::now();
    result.collection = AIReadCollection::observed;
    result.payload = AIJSONValue::object(
        {{QStringLiteral("proposalID"), AIJSONValue::string(uuidText(proposal.id))},
         {QStringLiteral("state"), AIJSONValue::string(QStringLiteral("proposed"))},
         {QStringLiteral("detail"),
          AIJSONValue::string(QStringLiteral("Requires local per-target approval; no command executed."))}});
    return result;
}

AIDeviceReadResult AIOpsActionTools::runResult(const AIActionProposal& proposal, const AIActionReceipt& receipt)
{
    AIDeviceReadResult result;
    result.assetID = proposal.target;
    // The source follows the evidence in the receipt. A verification reading names its own source;
    // without one, a receipt with neither exit code nor standard output counts as local, and
    // either of them makes it ssh. For example, exit code 1 with no verification gives ssh, while
    // a receipt holding only a detail text gives local.
    if (receipt.verification)
        result.source = receipt.verification->source;
    else if (!receipt.exitCode && !receipt.standardOutput)
        result.source = AIReadSource::local;
    else
        result.source = AIReadSource::ssh;
    result.sampledAt = receipt.recordedAt;
    // Only these two states count as observed; a receipt in any other state reaches the model as a
    // source error, with its output still attached.
    result.collection = receipt.state == AIActionState::commandCompleted || receipt.state == AIActionState::verified
                          ? AIReadCollection::observed
                          : AIReadCollection::sourceError;
    result.payload = AIJSONValue::object({
        {QStringLiteral("proposalID"), AIJSONValue::string(uuidText(proposal.id))},
        {QStringLiteral("state"), AIJSONValue::string(rawValue(receipt.state))},
        {QStringLiteral("command"), AIJSONValue::string(proposal.command.value_or(QString()))},
        {QStringLiteral("detail"), AIJSONValue::string(receipt.detail)},
        {QStringLiteral("exitCode"),
         receipt.exitCode ? AIJSONValue::number(double(*receipt.exitCode)) : AIJSONValue::null()},
        {QStringLiteral("stdout"), AIJSONValue::string(receipt.standardOutput.value_or(QString()))},
        {QStringLiteral("stderr"), AIJSONValue::string(receipt.errorOutput.value_or(QString()))},
        {QStringLiteral("outputTruncated"), AIJSONValue::boolean(receipt.outputTruncated.value_or(false))},
        {QStringLiteral("goalVerified"), AIJSONValue::boolean(false)},
        {QStringLiteral("verification"),
         receipt.verification ? receipt.verification->payload : AIJSONValue::null()},
    });
    // Standard output and error can be long, so this payload goes through modelJSON with the
    // gateway's result budget. The proposed and declined payloads hold only short fixed texts and
    // an ID, and skip that step.
    return result.modelJSON(AIOpsToolGateway::resultBudget, {});
}

AIDeviceReadResult AIOpsActionTools::declinedResult(const AIActionProposal& proposal, const AIActionRecord& record)
{
    // A receipt on a declined record means an attempt was already made before local elevation was
    // asked for. The model must then not be told that nothing ran, so both "executed" and the
    // detail text depend on this flag.
    const bool ranBefore = record.receipt.has_value();
    AIDeviceReadResult result;
    result.assetID = proposal.target;
    result.source = AIReadSource::local;
    result.sampledAt = Date::now();
    result.collection = AIReadCollection::cancelled;
    // Any state but rejected is reported as expired. That covers a record still marked as waiting,
    // because waitForOutcome passes the copy it read before it asked the repository to expire it.
    result.payload = AIJSONValue::object({
        {QStringLiteral("proposalID"), AIJSONValue::string(uuidText(proposal.id))},
        {QStringLiteral("state"),
         AIJSONValue::string(record.state == AIActionState::rejected ? QStringLiteral("rejected")
                                                                      : QStringLiteral("expired"))},
        {QStringLiteral("executed"), AIJSONValue::boolean(ranBefore)},
        {QStringLiteral("detail"),
         AIJSONValue::string(ranBefore ? QStringLiteral("Local elevation was rejected or expired. The earlier attempt "
                                                        "may have partially executed; no further command was "
                                                        "submitted. Do not retry.")
                                       : QStringLiteral("Local approval was rejected or expired. No command was "
                                                        "executed; do not retry."))},
    });
    return result;
}

QCoro::Task<AIOpsToolResult> AIOpsActionTools::executeAction(AIOpsToolCall call, AIOpsToolContext context,
                                                            std::stop_token stop)
{
    // Only ssh_exec holds the call open until the action settles; the other two tools may answer
    // while the proposal is still waiting.
    const bool returnsToCall = call.name == QLatin1String("ssh_exec");
    const AIActionProposalInput input = call.name == QLatin1String("propose_action")
                                          ? AIActionProposalInput::fromRestartArguments(call.arguments)
                                          : AIActionProposalInput::fromCommandArguments(call.arguments);
    const AIReadGrant& grant = context.grant;

    std::optional<AIDeviceCatalogEntry> found;
    {
        const AIDeviceCatalogSnapshot snapshot = catalog_.snapshot();
        for (const AIDeviceCatalogEntry& entry : snapshot.entries())
            if (entry.assetID() == input.target) {
                // The entry is copied out, so it outlives the snapshot, whose scope ends before
                // the coroutine suspends for the live read.
                found = entry;
                break;
            }
    }
    if (!found)
        throw scopeError(AIDeviceScopeError::Case::unavailableTarget);
    const AIDeviceCatalogEntry entry = *found;

    // The target's state, read live before anything is proposed; a failed
    // read fails the call.
    AIDeviceReadRequest precheckRequest;
    precheckRequest.tool = precheckTool(input.action);
    precheckRequest.assetID = entry.assetID();
    QCoro::Task<AIDeviceReadResult> reading = reader_.read(precheckRequest, grant, stop);
    const AIDeviceReadResult precheck = co_await std::move(reading);

    // The read may have suspended for a while. Checking the stop token here keeps a cancelled turn
    // from leaving a proposal behind, and taking the time afterwards makes the reading's age
    // include the wait.
    throwIfCancelled(stop);
    const Date now = Date::now();
    // The reason is measured in UTF-8 bytes, not characters, so an accented letter such as "é"
    // counts as two.
    if (repository_.isBlocked() || input.reason.toUtf8().size() > AIActionProposalInput::kMaximumReasonBytes)
        throw scopeError(AIDeviceScopeError::Case::invalidSelection);
    // A full repository gets its own error, which tells this apart from a bad request.
    if (qsizetype(repository_.activeRecords().size()) >= AIActionRepository::kActiveCapacity)
        throw AIActionRepositoryError(AIActionRepositoryError::Case::activeCapacity);
    // A shell command needs both its text and a non-blank impact statement; a restart must carry
    // neither, so no command text can ride along with it.
    if (input.action == AIAction::executeSSHCommand) {
        if (!input.command || !input.commandImpact || input.commandImpact->trimmed().isEmpty()
            || input.commandImpact->toUtf8().size() > AIActionProposalInput::kMaximumImpactBytes)
            throw scopeError(AIDeviceScopeError::Case::invalidSelection);
        AIActionProposalInput::validateCommandText(*input.command);
    } else if (input.command || input.commandImpact) {
        throw scopeError(AIDeviceScopeError::Case::invalidSelection);
    }
    // A reading without a sample time gets age -1 and fails. With the limit of 10 s, a sample 10 s
    // old still passes, one 10.5 s old fails, and one dated after the local clock gives a negative
    // age and fails too.
    const double age = precheck.sampledAt ? now.secondsSince(*precheck.sampledAt) : -1;
    if (precheck.assetID != entry.assetID() || precheck.source != AIReadSource::ssh
        || precheck.collection != AIReadCollection::observed || precheck.truncated || !precheck.sampledAt
        || age < 0 || age > precheckFreshnessSeconds)
        throw scopeError(AIDeviceScopeError::Case::unavailableTarget);

    const AIDataRedactor redactor;
    // Names, reason and impact are redacted before they are stored. The command is kept exactly as
    // validated, since a redacted text would be a different command from the one checked.
    AIActionProposal proposal{
        .id = QUuid::createUuid(),
        .sessionID = grant.sessionID,
        .turnID = context.turnID,
        .scopeRevision = grant.revision,
        .modelFingerprint = grant.modelFingerprint,
        .target = entry.assetID(),
        .ownerServerID = entry.ownerServerID,
        .targetName = redactor.redact(entry.reference.displayName()),
        .ownerName = redactor.redact(entry.ownerName),
        .connectionFingerprint = entry.connectionFingerprint,
        .action = input.action,
        .reason = redactor.redact(input.reason),
        .precheck = precheck.modelJSON(AIOpsToolGateway::resultBudget, {}),
        .createdAt = now,
        .expiresAt = now.addingSeconds(proposalLifetimeSeconds),
        .command = input.command,
        .commandImpact = input.commandImpact ? std::optional(redactor.redact(*input.commandImpact)) : std::nullopt,
        .returnsToToolCall = returnsToCall ? std::optional(true) : std::nullopt,
    };

    // Validates the grant and the target, appends the record (saved) and
    // binds it to the grant.
    repository_.registerProposal(proposal, grant, entry);

    const AIAssetID attributed = AIOpsToolGateway::deviceID(entry, grant);
    // Without a ticket from submit the proposal simply stays registered and the code below handles
    // it. With one, the receipt of the run is not used directly: the outcome is read back from the
    // record, so propose_action also returns a run result here.
    if (automaticExecute_) {
        if (const std::optional<AIActionExecutionTicket> ticket = repository_.submit(proposal)) {
            QCoro::Task<AIActionReceipt> running = automaticExecute_(*ticket);
            co_await std::move(running);
            QCoro::Task<AIOpsToolResult> waiting = waitForOutcome(proposal, call.id, entry, grant, stop);
            co_return co_await std::move(waiting);
        }
    }
    if (!returnsToCall)
        co_return AIOpsToolResult{call.id, proposedResult(proposal), attributed};
    QCoro::Task<AIOpsToolResult> waiting = waitForOutcome(proposal, call.id, entry, grant, stop);
    co_return co_await std::move(waiting);
}

// The parameters are taken by value because the coroutine suspends between polls; references could
// outlive what they refer to.
QCoro::Task<AIOpsToolResult> AIOpsActionTools::waitForOutcome(AIActionProposal proposal, QString callID,
                                                             AIDeviceCatalogEntry entry, AIReadGrant grant,
                                                             std::stop_token stop)
{
    const AIAssetID attributed = AIOpsToolGateway::deviceID(entry, grant);
    for (;;) {
        throwIfCancelled(stop);
        const std::optional<AIActionRecord> record = repository_.findRecord(proposal.id);
        if (!record)
            throw scopeError(AIDeviceScopeError::Case::unavailableTarget);
        const AIActionState state = record->state;
        // The receipt must belong to the current state. A receipt left from an earlier attempt
        // while the record waits for elevation or executes again does not end the wait.
        if (record->receipt && record->receipt->state == state && !isWaitingForDecision(state)
            && state != AIActionState::executing)
            co_return AIOpsToolResult{callID, runResult(proposal, *record->receipt), attributed};
        const Date now = Date::now();
        // Decides whether to poll again. A proposal created at 0 s and still undecided is polled
        // at 299.9 s and falls through at 300 s; one that is executing at 310 s is polled further,
        // until a matching receipt appears or the call is stopped.
        if (state != AIActionState::rejected && state != AIActionState::expired
            && (now < proposal.expiresAt || !isWaitingForDecision(state))) {
            co_await sleepUnlessStopped(pollInterval, stop);
            throwIfCancelled(stop);
            continue;
        }
        // Expiry is asked for only when the deadline passed without a decision. An exception from
        // it is swallowed, so the model still gets the declined answer.
        if (isWaitingForDecision(state)) {
            try {
                repository_.expireIfNeeded(proposal.id, now);
            } catch (...) {
            }
        }
        co_return AIOpsToolResult{callID, declinedResult(proposal, *record), attributed};
    }
}

} // namespace tw
