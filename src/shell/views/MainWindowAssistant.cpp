// The main window's routes into the assistant: the task launch composed
// from the page the user leaves, a launch composed elsewhere, an existing
// task's conversation, what the assistant's page is handed; and the
// assistant's pending work that the overview shows.

#include "shell/views/MainWindow.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "shell/AssistantTaskLaunches.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/overview/OverviewView.h"

#include <QStackedWidget>
#include <QTimer>

#include <algorithm>

namespace tw {

// Each way into the assistant settles assistantTaskLaunch_ first and opens the route second, so a
// page built or updated during the navigation already gets the right launch through
// assistantRequest. If the route was already current, updateAssistantPage hands the launch to the
// page on show instead. Routes without a server leave a held launch untouched. Apart from this,
// updatePendingWork gathers tasks and unexpired approvals for the overview and arms a timer for
// the next expiry.
void MainWindow::handleNavigation(const NavigationRoute& route)
{
    const std::optional<QUuid> serverID =
        route.kind() == NavigationRoute::Kind::assistant ? route.assistantServerID() : std::nullopt;
    if (!serverID) {
        openRoute(route);
        return;
    }
    AssistantLaunchSources sources;
    sources.isLinuxServer = [directory = context_.directory](const QUuid& id) {
        // A server no longer in the directory counts as not Linux.
        const std::optional<ManagedServer> server = directory->server(id);
        return server && server->kind == ServerKind::linux;
    };
    if (LinuxServerWorkspaceStore* workspace = context_.linuxWorkspace)
        sources.inspectorSelection = [workspace](const QUuid& id) {
            return workspace->inspectorStore().inspectorSelection(id);
        };
    // Must run before openRoute: the launch is composed from the route being left, which
    // navigation replaces.
    assistantTaskLaunch_ = tw::assistantTaskLaunch(context_.navigation->route(), *serverID, sources);
    const bool sameRoute = context_.navigation->route() == route;
    openRoute(route);
    // Already on that route (nothing changes the page): the page takes the
    // new launch up in place.
    if (sameRoute)
        updateAssistantPage();
}

void MainWindow::openAssistant(const QUuid& serverID)
{
    handleNavigation(NavigationRoute::assistant(serverID));
}

// Bypasses handleNavigation, which would overwrite the caller's launch with one composed from the
// current route.
void MainWindow::startAssistantTask(const QUuid& serverID, AIOpsTaskLaunch launch)
{
    assistantTaskLaunch_ = std::move(launch);
    const NavigationRoute route = NavigationRoute::assistant(serverID);
    const bool sameRoute = context_.navigation->route() == route;
    openRoute(route);
    if (sameRoute)
        updateAssistantPage();
}

void MainWindow::openOperationsTask(const QUuid& sessionID)
{
    // Without the reset, the page would get an earlier launch along with the reopened
    // conversation.
    assistantTaskLaunch_.reset();
    if (context_.aiConversations)
        context_.aiConversations->select(sessionID);
    // Compared before openRoute, since afterwards the current route no longer tells where the user
    // came from.
    const bool sameRoute = context_.navigation->route() == NavigationRoute::assistant();
    openRoute(NavigationRoute::assistant());
    if (sameRoute)
        updateAssistantPage();
}

AssistantPageRequest MainWindow::assistantRequest(const NavigationRoute& route) const
{
    return AssistantPageRequest{route.assistantServerID(), assistantTaskLaunch_};
}

void MainWindow::updateAssistantPage()
{
    const NavigationRoute& route = context_.navigation->route();
    QWidget* shown = stack_->currentWidget();
    // transientPage_ is null while a permanent page such as the overview is settled on show, so
    // that page is not handed an assistant request.
    if (route.kind() != NavigationRoute::Kind::assistant || !shown || shown != transientPage_
        || !context_.updateAssistantPage)
        return;
    context_.updateAssistantPage(shown, assistantRequest(route));
}

void MainWindow::updatePendingWork()
{
    QList<AIOpsTaskSummary> tasks;
    if (const AIOpsConversationStore* conversations = context_.aiConversations)
        for (const AIOpsConversationSession& session : conversations->sessions())
            if (session.tasks)
                for (const AIOpsTask& task : *session.tasks)
                    tasks.append(AIOpsTaskSummary{task.sessionID, task.goal, task.status, task.updatedAt});
    int waiting = 0;
    std::optional<Date> nextExpiry;
    if (const AIActionRepository* actions = context_.aiActions) {
        const Date now = Date::now();
        auto count = [&](const std::vector<AIActionRecord>& records) {
            for (const AIActionRecord& record : records) {
                const bool pending = record.state == AIActionState::proposed
                    || record.state == AIActionState::requiresLocalElevation;
                // A proposal expiring exactly now is already out: only a strictly later expiry
                // counts.
                if (!pending || !(now < record.proposal.expiresAt))
                    continue;
                ++waiting;
                if (!nextExpiry || record.proposal.expiresAt < *nextExpiry)
                    nextExpiry = record.proposal.expiresAt;
            }
        };
        count(actions->activeRecords());
        count(actions->recentHistory());
        if (nextExpiry) {
            // Just after the earliest expiry; the timer's interval is an int.
            const double seconds = std::min(nextExpiry->secondsSince(now), 86400.0);
            // The one-day cap keeps the product within int: at most 86,400,050 ms, while an
            // uncapped expiry 25 days off would overflow. An expiry 1.5 s away gives 1550 ms.
            approvalExpiry_->start(int(seconds * 1000) + 50);
        } else {
            // Nothing waits any more, so a timer armed by an earlier call must not fire.
            approvalExpiry_->stop();
        }
    }
    overviewPage_->setPendingWork(std::move(tasks), waiting);
}

} // namespace tw
