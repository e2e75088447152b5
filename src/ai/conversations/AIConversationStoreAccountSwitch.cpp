// The withdrawal of the local workspace's authority before an account
// change: the stores of the assistant, the terminals and Docker in one
// ordered pass on the main thread.

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/scope/AIReadGrant.h"
#include "cloud/DesktopAccountLifecycleError.h"
#include "docker/DockerStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <set>

namespace tw {

void AIConversationStore::suspendForAccountSwitch(AIOpsConversationStore& assistant, TerminalWorkspaceStore& terminals,
                                                  const ServerDirectoryStore& directory, DockerStore& docker,
                                                  AIReadGrantStore& grants, AIActionRepository& actions,
                                                  AIActionExecutor& executor)
{
    // The action repository's state before this cleanup. An older failure
    // (a save that blocked it earlier in this run of the program) is not
    // this cleanup's and must not hold every later account change back: a
    // blocked repository refuses every approval and ticket already, and its
    // refused saves below only reword its message.
    const std::optional<QString> errorBefore = actions.lastError();
    const bool blockedBefore = actions.isBlocked();

    // The assistant's running turn ends (its task is cancelled, not awaited).
    assistant.stop();

    // No terminal connects from now on, and every open one is cut.
    terminals.setConnectionsAllowed(false);
    terminals.revokeConnections();

    for (const ManagedServer& server : directory.servers())
        docker.stopPolling(server.id);

    // Every conversation that may hold a grant, a proposal or a remembered
    // password, each once.
    std::set<QUuid> sessionIDs;
    for (const AIOpsConversationSession& session : assistant.sessions())
        sessionIDs.insert(session.id);
    for (const AIActionRecord& record : actions.activeRecords())
        sessionIDs.insert(record.proposal.sessionID);
    for (const AIActionRecord& record : actions.recentHistory())
        sessionIDs.insert(record.proposal.sessionID);
    for (const QUuid& sessionID : sessionIDs) {
        grants.revoke(sessionID);
        actions.rejectPendingProposals(sessionID);
        executor.forgetAuthentication(sessionID);
    }

    // A rejection whose save failed blocked the repository here: the
    // proposal may still read as pending on disk.
    const bool raisedNow =
        !blockedBefore && (actions.isBlocked() || (actions.lastError() && actions.lastError() != errorBefore));
    if (raisedNow)
        throw DesktopAccountLifecycleError(DesktopAccountLifecycleError::Case::localCleanupFailed);
}

} // namespace tw
