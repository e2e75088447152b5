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

} // namespace tw
