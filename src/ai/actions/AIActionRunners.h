#pragma once

// The executor's collaborators as the program makes them: its status read
// through the device read service (the action's state-reading tool on the
// proposal's target; before the command, on the command's own channel) and
// its two runs through the assistant's SSH runner
// (the login's own rights or `sudo -n`; a typed sudo password on sudo's
// standard input). The composition root and the tests that drive the real
// path use these same functions.

#include "ai/actions/AIActionExecutor.h"

#include <memory>

namespace tw {

class AIDeviceReadService;
class AIDeviceReadServing;
class AISSHCommandRunner;

// The read service outlives the function.
AIActionExecutor::Read actionTargetRead(AIDeviceReadServing& reads);
// The same read made ready to run on the command's own channel (the tool's
// fixed command, checked by the read service before and after it runs).
AIActionExecutor::PrepareRead actionTargetPreparedRead(AIDeviceReadService& reads);
// The runner is held by every run for as long as it runs.
AIActionExecutor::Remote actionRemote(std::shared_ptr<const AISSHCommandRunner> runner);
AIActionExecutor::ElevatedRemote elevatedActionRemote(std::shared_ptr<const AISSHCommandRunner> runner);

// A run through `run` with the same arguments, bracketed by the guard (the
// executor's pre-send check, the last-but-two argument) on the UI thread:
// - a guard failing before the run fails with its error; nothing is sent;
// - the run's own failure passes on unchanged (the guard is not called
//   again by this wrapper);
// - a guard failing right after a completed run throws
//   AIActionExecutor::ResultWithheld (the guard's error inside): the
//   command ran, so this is never reported as a failed run that could be
//   sent again; the output is dropped.
// Otherwise the run's output unchanged. Cancellation is the run's.
QCoro::Task<AIRemoteReadOutput> runCheckedRemoteCommand(AIActionExecutor::Remote run, QString command,
                                                        AIDeviceOwner owner, AIActionExecutor::Privilege privilege,
                                                        double timeoutSeconds, qint64 maxBytes,
                                                        AIActionExecutor::PreSendCheck guard,
                                                        std::optional<AIActionExecutor::SendGate> gate,
                                                        std::stop_token stop);
QCoro::Task<AIRemoteReadOutput> runCheckedElevatedRemoteCommand(AIActionExecutor::ElevatedRemote run, QString command,
                                                                AIDeviceOwner owner, QString password,
                                                                double timeoutSeconds, qint64 maxBytes,
                                                                AIActionExecutor::PreSendCheck guard,
                                                                std::optional<AIActionExecutor::SendGate> gate,
                                                                std::stop_token stop);
// The executor's `remote` and `elevatedRemote` through those runners.
AIActionExecutor::Remote checkedActionRemote(AIActionExecutor::Remote run);
AIActionExecutor::ElevatedRemote checkedElevatedActionRemote(AIActionExecutor::ElevatedRemote run);
// The executor's checksBeforeCommand under the checked runners over the SSH
// runner: the guard before the run, then the SSH runner's four.
inline constexpr int checkedSSHRunnerChecksBeforeCommand = 5;

} // namespace tw
