#pragma once

// The workspace coordinator's lifecycle hooks over the program's stores,
// built once by the composition root:
//
// - invalidateAuthority: the conversation store's account-switch cleanup
//   (the assistant's turn, terminal connections, Docker polling, read
//   grants, pending proposals, remembered sudo passwords); throws
//   DesktopAccountLifecycleError(localCleanupFailed) when that cleanup
//   could not be completed;
// - finishSuspension: the agent workspace's reset, awaited;
// - resumeGuest: terminal connections allowed again (nothing else restarts).
//
// The hooks hold the stores by reference: the stores outlive the
// coordinator that runs them. Main thread only.

#include "account/DesktopAccountWorkspaceCoordinator.h"

namespace tw {

class AIActionExecutor;
class AIActionRepository;
class AIConversationStore;
class AIOpsAgentWorkspaceStore;
class AIOpsConversationStore;
class AIReadGrantStore;
class DockerStore;
class ServerDirectoryStore;
class TerminalWorkspaceStore;

struct DesktopAccountLifecycleStores {
    AIConversationStore& conversations;
    AIOpsConversationStore& assistant;
    TerminalWorkspaceStore& terminals;
    ServerDirectoryStore& directory;
    DockerStore& docker;
    AIReadGrantStore& grants;
    AIActionRepository& actions;
    AIActionExecutor& executor;
    AIOpsAgentWorkspaceStore& agentWorkspace;
};

DesktopAccountLifecycleHooks makeDesktopAccountLifecycleHooks(const DesktopAccountLifecycleStores& stores);

} // namespace tw
