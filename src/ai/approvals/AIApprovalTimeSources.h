#pragma once

// Where the approval views' clocks take their time: a factory of time
// sources, one per clock (the composition root's over the program's
// wall-clock watcher); tests hand in sources they move by hand.

#include <functional>
#include <memory>

namespace tw {

class AIApprovalTimeSource;

using AIApprovalTimeSources = std::function<std::unique_ptr<AIApprovalTimeSource>()>;

} // namespace tw
