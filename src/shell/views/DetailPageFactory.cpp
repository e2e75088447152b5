#include "shell/views/DetailPageFactory.h"

#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEInstanceDetailView.h"
#include "pve/views/PVEResourceDetailView.h"
#include "rdp/views/RemoteDesktopHubView.h"
#include "shell/InfrastructureActivityStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarNavigation.h"
#include "ssh/SSHServices.h"

#include <QPointer>

namespace tw {

DetailPageFactory::DetailPageFactory(const MainWindowContext& context, Actions actions, QObject* receiver)
    : context_(context), actions_(std::move(actions)), receiver_(receiver)
{
}

QWidget* DetailPageFactory::makePage(const DetailPage& page, const NavigationRoute& route, QWidget* parent) const
{
    QWidget* made = nullptr;
    switch (page.kind) {
    case DetailPage::Kind::linuxWorkspace:
        made = makeLinuxPage(page, parent);
        break;
    case DetailPage::Kind::pveInstance:
        made = makePVEInstancePage(route, parent);
        break;
    case DetailPage::Kind::remoteDesktopHub:
        made = makeRemoteDesktopHub(parent);
        break;
    case DetailPage::Kind::pveCluster:
    case DetailPage::Kind::pveResource:
        made = makeProxmoxPage(page, parent);
        break;
    case DetailPage::Kind::unavailable:
        // The assistant's page, as far as the composition root builds it.
        if (route.kind() == NavigationRoute::Kind::assistant && context_.makeAssistantPage)
            made = context_.makeAssistantPage(
                parent, actions_.assistantRequest ? actions_.assistantRequest(route)
                                                  : AssistantPageRequest{route.assistantServerID(), std::nullopt});
        break;
    case DetailPage::Kind::overview:
    case DetailPage::Kind::terminalWorkspace:
    case DetailPage::Kind::missingServer:
        break;
    }
    return made ? made : makeUnavailablePage(page, parent);
}

QWidget* DetailPageFactory::makeUnavailablePage(const DetailPage& page, QWidget* parent) const
{
    // A page not available here, or the empty state of a missing server.
    const bool missing = page.kind == DetailPage::Kind::missingServer;
    auto* view = new ContentUnavailableView(missing ? page.title : localized("%@ 尚未提供", {page.title}), page.symbol,
                                            QString(), parent);
    view->setObjectName(QStringLiteral("unavailablePage"));
    return view;
}

QWidget* DetailPageFactory::makeRemoteDesktopHub(QWidget* parent) const
{
    if (!context_.rdpCredentials)
        return nullptr;
    return new RemoteDesktopHubView(
        {context_.directory, context_.rdpCredentials, context_.pveClusters, context_.remoteDesktopWindows}, parent);
}

QWidget* DetailPageFactory::makePVEInstancePage(const NavigationRoute& route, QWidget* parent) const
{
    if (!context_.pveClusters)
        return nullptr;
    const QUuid clusterID = route.id();
    auto* view = new PVEInstanceDetailView(
        clusterID, route.instanceID(),
        PVEInstanceViewContext{*context_.directory, *context_.pveClusters, context_.remoteDesktopWindows,
                               context_.rdpEditor},
        [openRoute = actions_.openRoute, clusterID] { openRoute(NavigationRoute::pveCluster(clusterID)); }, parent);
    QObject::connect(view, &PVEInstanceDetailView::pageTitleChanged, receiver_, actions_.pageTitleChanged);
    return view;
}

QWidget* DetailPageFactory::makeLinuxPage(const DetailPage& page, QWidget* parent) const
{
    if (!page.server || !context_.linuxWorkspace || !context_.linuxCoordinator)
        return nullptr;
    const QUuid serverID = page.server->id;
    LinuxServerWorkspaceContext pageContext{*page.server, page.module.value_or(LinuxServerModule::overview),
                                            *context_.directory, *context_.linuxWorkspace,
                                            *context_.linuxCoordinator, context_.linuxModuleViews};
    pageContext.terminals = context_.terminals;
    pageContext.activity = context_.activity;
    pageContext.dockerAvailable = context_.dockerAvailable;
    pageContext.restartDockerPolling = context_.restartDockerPolling;
    pageContext.makeSFTPBrowserService = context_.makeSFTPBrowserService;
    if (context_.hostTrust && context_.keychain)
        pageContext.ssh = std::make_shared<SSHServices>(context_.hostTrust, *context_.keychain);
    QPointer<ServerDirectoryStore> directory = context_.directory;
    NavigationCoordinator* navigation = context_.navigation;
    pageContext.navigate = [navigation, serverID, directory](LinuxServerModule module) {
        auto isPVE = [directory](const QUuid& id) -> std::optional<bool> {
            const auto server = directory ? directory->server(id) : std::nullopt;
            return server ? std::optional(server->kind == ServerKind::pve) : std::nullopt;
        };
        navigation->navigate(navigationRoute(ServerDestination::linuxServer(serverID, module), isPVE));
    };
    pageContext.openTerminal = [perform = actions_.performSidebarAction, serverID] {
        perform(SidebarAction::openLinuxTerminal(serverID));
    };
    pageContext.askAssistant = [navigate = actions_.handleNavigation, serverID] {
        navigate(NavigationRoute::assistant(serverID));
    };
    auto* view = new LinuxServerWorkspaceView(std::move(pageContext), parent);
    QObject::connect(view, &LinuxServerWorkspaceView::commandsChanged, receiver_,
                     [changed = actions_.linuxCommandsChanged, view] { changed(view); });
    return view;
}

QWidget* DetailPageFactory::makeProxmoxPage(const DetailPage& page, QWidget* parent) const
{
    if (!page.server || !context_.pveClusters)
        return nullptr;
    const QUuid serverID = page.server->id;
    NavigationCoordinator* navigation = context_.navigation;
    if (page.kind == DetailPage::Kind::pveCluster) {
        PVEClusterPageActions actions;
        actions.openInstance = [navigation, serverID](const QString& instanceID) {
            navigation->navigate(NavigationRoute::pveInstance(serverID, instanceID));
        };
        actions.openResource = [navigation, serverID](InfrastructureResource resource) {
            navigation->navigate(NavigationRoute::pveResource(serverID, resource));
        };
        actions.askAssistant = [navigate = actions_.handleNavigation, serverID] {
            navigate(NavigationRoute::assistant(serverID));
        };
        actions.editCredentials = [edit = actions_.editPVECredentials, serverID] { edit(serverID); };
        actions.showTerminals = [navigation] { navigation->navigate(NavigationRoute::terminalWorkspace()); };
        return new PVEClusterDetailView(*page.server, *context_.directory, *context_.pveClusters, context_.terminals,
                                        std::move(actions), parent);
    }
    PVEResourcePageActions actions;
    actions.backToOverview = [navigation] { navigation->navigate(NavigationRoute::overview()); };
    actions.openCluster = [navigation, serverID] { navigation->navigate(NavigationRoute::pveCluster(serverID)); };
    actions.editCredentials = [edit = actions_.editPVECredentials, serverID] { edit(serverID); };
    return new PVEResourceDetailView(*page.server, page.resource.value_or(InfrastructureResource::cpu),
                                     *context_.directory, *context_.pveClusters, std::move(actions), parent);
}

} // namespace tw
