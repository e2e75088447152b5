/*
 * Turns a set of store references into three callbacks: two do their work in a direct call, while
 * the suspension one returns a task that completes once the agent workspace's reset has.
 */
#include "account/DesktopAccountLifecycleHooks.h"

#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/conversations/AIConversationStore.h"
#include "terminal/TerminalWorkspaceStore.h"

namespace tw {

namespace {

// A free coroutine keeps the pointer as a parameter in its own frame, so a suspended reset doesn't
// depend on the lambda that started it.
QCoro::Task<void> resetAgentWorkspace(AIOpsAgentWorkspaceStore* agentWorkspace)
{
    QCoro::Task<> resetting = agentWorkspace->reset();
    co_await std::move(resetting);
}

} // namespace

DesktopAccountLifecycleHooks makeDesktopAccountLifecycleHooks(const DesktopAccountLifecycleStores& stores)
{
    DesktopAccountLifecycleHooks hooks;
    // Captures the address of each store, not of `stores`, so the struct may be a temporary.
    hooks.invalidateAuthority = [conversations = &stores.conversations, assistant = &stores.assistant,
                                 terminals = &stores.terminals, directory = &stores.directory,
                                 docker = &stores.docker, grants = &stores.grants, actions = &stores.actions,
                                 executor = &stores.executor] {
        conversations->suspendForAccountSwitch(*assistant, *terminals, *directory, *docker, *grants, *actions,
                                               *executor);
    };
    hooks.finishSuspension = [agentWorkspace = &stores.agentWorkspace] {
        return resetAgentWorkspace(agentWorkspace);
    };
    hooks.resumeGuest = [terminals = &stores.terminals] { terminals->allowConnections(); };
    return hooks;
}

} // namespace tw
