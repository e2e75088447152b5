/*
 * Builds the function objects through which the action executor reaches a device: reads of a
 * proposal's target, and standard or elevated commands over a shared SSH runner. Factories at the
 * end return plain lambdas that forward to coroutines, so what a run needs travels in the
 * coroutine's own parameters. The checked variants wrap another run function and call the guard
 * once before it and once after it, turning a late refusal into ResultWithheld. No state is kept
 * here beyond what the lambdas capture.
 */
#include "ai/actions/AIActionRunners.h"

#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AISSHCommandRunner.h"

namespace tw {

namespace {

// A free coroutine rather than a coroutine lambda: the proposal, grant and stop token are taken by
// value and so live in its frame across the suspension, even if the lambda that called it is gone.
// Only `reads` is a bare pointer, and the service behind it must outlive the read.
QCoro::Task<AIDeviceReadResult> readTarget(AIDeviceReadServing* reads, AIActionProposal proposal, AIReadGrant grant,
                                           std::stop_token stop)
{
    AIDeviceReadRequest request;
    // The action selects the tool, so the model's proposal contributes just its action and its
    // target to the request.
    request.tool = precheckTool(proposal.action);
    request.assetID = proposal.target;
    QCoro::Task<AIDeviceReadResult> reading = reads->read(std::move(request), std::move(grant), stop);
    co_return co_await std::move(reading);
}

// Translates the executor's gate into the runner's own type. An absent gate stays absent, so the
// runner can tell "no gate" from a gate with empty fields. The argument is a by-value copy, which
// is why its members can be moved out.
std::optional<AISSHCommandRunner::ActionGate> runnerGate(std::optional<AIActionExecutor::SendGate> gate)
{
    if (!gate)
        return std::nullopt;
    return AISSHCommandRunner::ActionGate{std::move(gate->readCommand), gate->maxBytes, gate->seconds,
                                          std::move(gate->check)};
}

// Holds its own shared reference to the runner for the whole run, so the runner stays alive while
// the command is in flight even if the function object that started it is destroyed.
QCoro::Task<AIRemoteReadOutput> runAction(std::shared_ptr<const AISSHCommandRunner> runner, QString command,
                                          AIDeviceOwner owner, AIActionExecutor::Privilege privilege, double timeout,
                                          qint64 maxBytes, AIActionExecutor::PreSendCheck preSend,
                                          std::optional<AIActionExecutor::SendGate> gate, std::stop_token stop)
{
    // Anything other than `elevated` maps to `standard`, so a privilege value added later would
    // run with the lower one until it is handled here.
    const AISSHCommandRunner::Privilege runnerPrivilege = privilege == AIActionExecutor::Privilege::elevated
        ? AISSHCommandRunner::Privilege::elevated
        : AISSHCommandRunner::Privilege::standard;
    QCoro::Task<AIRemoteReadOutput> running =
        runner->actionRemote(std::move(command), std::move(owner), runnerPrivilege, timeout, maxBytes,
                             std::move(preSend), stop, runnerGate(std::move(gate)));
    co_return co_await std::move(running);
}

// Takes no privilege argument: a run with a password goes to the runner's separate elevated entry
// point. The password is moved along at each step, not copied.
QCoro::Task<AIRemoteReadOutput> runElevated(std::shared_ptr<const AISSHCommandRunner> runner, QString command,
                                            AIDeviceOwner owner, QString password, double timeout, qint64 maxBytes,
                                            AIActionExecutor::PreSendCheck preSend,
                                            std::optional<AIActionExecutor::SendGate> gate, std::stop_token stop)
{
    QCoro::Task<AIRemoteReadOutput> running =
        runner->elevatedActionRemote(std::move(command), std::move(owner), std::move(password), timeout, maxBytes,
                                     std::move(preSend), stop, runnerGate(std::move(gate)));
    co_return co_await std::move(running);
}

// The guard after a completed run: its failure withholds the output.
void checkAfterRun(const AIActionExecutor::PreSendCheck& guard)
{
    // The guard's own exception is kept inside ResultWithheld, so the caller can still examine the
    // cause. The wrapper tells a refusal after the command ran, when the device may already have
    // changed, from one raised before it.
    try {
        // Must be declared before the guard call, since it has to exist while the guard runs; it
        // is destroyed before the handler below is entered.
        const AIActionExecutor::AfterRunCheck judgingTheResult;
        guard();
    } catch (...) {
        throw AIActionExecutor::ResultWithheld(std::current_exception());
    }
}

} // namespace

QCoro::Task<AIRemoteReadOutput> runCheckedRemoteCommand(AIActionExecutor::Remote run, QString command,
                                                        AIDeviceOwner owner, AIActionExecutor::Privilege privilege,
                                                        double timeoutSeconds, qint64 maxBytes,
                                                        AIActionExecutor::PreSendCheck guard,
                                                        std::optional<AIActionExecutor::SendGate> gate,
                                                        std::stop_token stop)
{
    // A refusal here leaves the coroutine before `run` is called, so nothing is started, and the
    // exception reaches the awaiting caller unwrapped.
    guard();
    // The guard is copied, not moved, because it is needed again after the run. With
    // actionRemote() as `run`, that copy becomes the runner's pre-send check.
    QCoro::Task<AIRemoteReadOutput> running =
        run(std::move(command), std::move(owner), privilege, timeoutSeconds, maxBytes, guard, std::move(gate), stop);
    // If the run itself fails, its error propagates from here as it is and the second check is
    // skipped, there being no output to withhold.
    AIRemoteReadOutput output = co_await std::move(running);
    // Back on the UI thread: the awaited run resumes its caller's thread.
    checkAfterRun(guard);
    co_return output;
}

// Same sequence as runCheckedRemoteCommand. For example, if the guard passes at first but throws
// once the command has finished, `output` is discarded and the caller receives ResultWithheld.
QCoro::Task<AIRemoteReadOutput> runCheckedElevatedRemoteCommand(AIActionExecutor::ElevatedRemote run, QString command,
                                                                AIDeviceOwner owner, QString password,
                                                                double timeoutSeconds, qint64 maxBytes,
                                                                AIActionExecutor::PreSendCheck guard,
                                                                std::optional<AIActionExecutor::SendGate> gate,
                                                                std::stop_token stop)
{
    guard();
    QCoro::Task<AIRemoteReadOutput> running = run(std::move(command), std::move(owner), std::move(password),
                                                  timeoutSeconds, maxBytes, guard, std::move(gate), stop);
    AIRemoteReadOutput output = co_await std::move(running);
    checkAfterRun(guard);
    co_return output;
}

AIActionExecutor::Remote checkedActionRemote(AIActionExecutor::Remote run)
{
    // The lambda is not mutable, so `run` is copied into the coroutine on every call. The function
    // object can therefore be called repeatedly, and a run in progress does not depend on it.
    return [run = std::move(run)](QString command, AIDeviceOwner owner, AIActionExecutor::Privilege privilege,
                                  double timeout, qint64 maxBytes, AIActionExecutor::PreSendCheck guard,
                                  std::optional<AIActionExecutor::SendGate> gate, std::stop_token stop) {
        return runCheckedRemoteCommand(run, std::move(command), std::move(owner), privilege, timeout, maxBytes,
                                       std::move(guard), std::move(gate), stop);
    };
}

AIActionExecutor::ElevatedRemote checkedElevatedActionRemote(AIActionExecutor::ElevatedRemote run)
{
    return [run = std::move(run)](QString command, AIDeviceOwner owner, QString password, double timeout,
                                  qint64 maxBytes, AIActionExecutor::PreSendCheck guard,
                                  std::optional<AIActionExecutor::SendGate> gate, std::stop_token stop) {
        return runCheckedElevatedRemoteCommand(run, std::move(command), std::move(owner), std::move(password),
                                               timeout, maxBytes, std::move(guard), std::move(gate), stop);
    };
}

AIActionExecutor::Read actionTargetRead(AIDeviceReadServing& reads)
{
    // The unnamed double is the timeout the executor passes; it is ignored here, so it does not
    // limit this read.
    return [reads = &reads](AIActionProposal proposal, AIReadGrant grant, double, std::stop_token stop) {
        return readTarget(reads, std::move(proposal), std::move(grant), stop);
    };
}

AIActionExecutor::PrepareRead actionTargetPreparedRead(AIDeviceReadService& reads)
{
    // Runs synchronously and starts no remote work: it returns the command, its byte limit, the
    // authorization and the result conversion for the caller to use. An exception from the
    // preparation goes straight to the caller. The captured service must outlive this function
    // object.
    return [reads = &reads](const AIActionProposal& proposal, const AIReadGrant& grant) {
        AIDeviceReadRequest request;
        request.tool = precheckTool(proposal.action);
        request.assetID = proposal.target;
        AIDeviceReadService::PreparedRemoteRead prepared = reads->prepareRemoteRead(request, grant);
        return AIActionExecutor::PreparedRead{std::move(prepared.command), AIDeviceReadService::remoteByteLimit,
                                              std::move(prepared.authorize), std::move(prepared.result)};
    };
}

AIActionExecutor::Remote actionRemote(std::shared_ptr<const AISSHCommandRunner> runner)
{
    return [runner](QString command, AIDeviceOwner owner, AIActionExecutor::Privilege privilege, double timeout,
                    qint64 maxBytes, AIActionExecutor::PreSendCheck preSend,
                    std::optional<AIActionExecutor::SendGate> gate, std::stop_token stop) {
        return runAction(runner, std::move(command), std::move(owner), privilege, timeout, maxBytes,
                         std::move(preSend), std::move(gate), stop);
    };
}

AIActionExecutor::ElevatedRemote elevatedActionRemote(std::shared_ptr<const AISSHCommandRunner> runner)
{
    return [runner](QString command, AIDeviceOwner owner, QString password, double timeout, qint64 maxBytes,
                    AIActionExecutor::PreSendCheck preSend, std::optional<AIActionExecutor::SendGate> gate,
                    std::stop_token stop) {
        return runElevated(runner, std::move(command), std::move(owner), std::move(password), timeout, maxBytes,
                           std::move(preSend), std::move(gate), stop);
    };
}

} // namespace tw
