#pragma once

// The three action tools of the tool gateway. "propose_action" asks for a
// restart of a systemd service or a Docker container, "propose_ssh_command"
// and "ssh_exec" for one shell command on a Linux host. Nothing runs on the
// model's word: the target's state is read first (a live SSH reading no
// older than 10 s), the request, the grant and the target are checked, and
// the proposal is stored as a proposed action record that expires after
// 300 s. Only the tier bound to the turn (in the repository, fixed for the
// whole turn) may approve it by itself; otherwise it waits for the user.
//
// "propose_action" and "propose_ssh_command" answer "proposed" at once
// unless the tier ran them; "ssh_exec" and every automatic run wait,
// polling the record every 0.1 s, for the run's result or for rejection or
// expiry.
//
// Main thread only; keeps nothing: the repository holds every proposal.

#include "ai/actions/AIActionExecutionTicket.h"
#include "ai/actions/AIActionRecord.h"
#include "ai/gateway/AIOpsToolGateway.h"

#include <functional>

namespace tw {

class AIActionRepository;

class AIOpsActionTools final : public AIOpsActionToolRunning {
public:
    // Runs an automatically approved action and gives its receipt.
    using AutomaticExecute = std::function<QCoro::Task<AIActionReceipt>(AIActionExecutionTicket)>;

    static constexpr double proposalLifetimeSeconds = 300;
    static constexpr double precheckFreshnessSeconds = 10;
    static constexpr std::chrono::milliseconds pollInterval{100};

    // All three outlive the tools' calls.
    AIOpsActionTools(AIDeviceCatalog& catalog, AIDeviceReadServing& reader, AIActionRepository& repository,
                     AutomaticExecute automaticExecute = {});

    QCoro::Task<AIOpsToolResult> executeAction(AIOpsToolCall call, AIOpsToolContext context,
                                               std::stop_token stop) override;

    // The run result or the declined result once the record has settled.
    QCoro::Task<AIOpsToolResult> waitForOutcome(AIActionProposal proposal, QString callID,
                                                AIDeviceCatalogEntry entry, AIReadGrant grant, std::stop_token stop);

    // The result payloads.
    static AIDeviceReadResult proposedResult(const AIActionProposal& proposal);
    static AIDeviceReadResult runResult(const AIActionProposal& proposal, const AIActionReceipt& receipt);
    static AIDeviceReadResult declinedResult(const AIActionProposal& proposal, const AIActionRecord& record);

private:
    AIDeviceCatalog& catalog_;
    AIDeviceReadServing& reader_;
    AIActionRepository& repository_;
    AutomaticExecute automaticExecute_;
};

} // namespace tw
