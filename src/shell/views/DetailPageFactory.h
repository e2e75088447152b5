#pragma once

// Builds the detail page of a route for the main window's stack: a Linux
// server's workspace page, a Proxmox cluster's, resource's or guest's page,
// the remote-desktop hub, or the state that stands for a page not available
// here (or for a server that is not saved). The overview and the terminal
// workspace are the window's own pages and are not built here.
//
// The pages' links back to the window (navigation, sidebar actions, the
// credential sheet, the window title and the menu commands of a focused
// Linux page) go through the Actions the window hands in.

#include "shell/DetailRouting.h"
#include "shell/NavigationRoute.h"
#include "shell/views/MainWindowContext.h"

#include <functional>

class QObject;
class QWidget;

namespace tw {

class DetailPageFactory {
public:
    struct Actions {
        // Reveals the route in the sidebar, then navigates to it.
        std::function<void(const NavigationRoute&)> openRoute;
        // The pages' navigation: openRoute, and for the assistant on a
        // server first the task launch of the page the user leaves.
        std::function<void(const NavigationRoute&)> handleNavigation;
        // What the assistant's page is opened with now.
        std::function<AssistantPageRequest(const NavigationRoute&)> assistantRequest;
        // Performs a sidebar action (a Linux server's terminal).
        std::function<void(const SidebarAction&)> performSidebarAction;
        // The credential sheet of a saved Proxmox server is due.
        std::function<void(const QUuid&)> editPVECredentials;
        // A guest page renamed itself (the window's title follows).
        std::function<void()> pageTitleChanged;
        // A Linux page's commands changed (the page is passed).
        std::function<void(QWidget*)> linuxCommandsChanged;
    };

    // `context` must outlive the factory (the window holds both); `receiver`
    // is the object the pages' signals are delivered to (the window).
    DetailPageFactory(const MainWindowContext& context, Actions actions, QObject* receiver);

    // The page of `page` (the route for a guest's page), a child of
    // `parent`: never null; a page not available here, or a server that is
    // not saved, gets its empty state.
    QWidget* makePage(const DetailPage& page, const NavigationRoute& route, QWidget* parent) const;

private:
    // The page of a Linux server route; none without the Linux stores.
    QWidget* makeLinuxPage(const DetailPage& page, QWidget* parent) const;
    // The page of a Proxmox cluster or resource route; none without the
    // cluster store.
    QWidget* makeProxmoxPage(const DetailPage& page, QWidget* parent) const;
    // The page of a guest route; none without the cluster store.
    QWidget* makePVEInstancePage(const NavigationRoute& route, QWidget* parent) const;
    // The remote-desktop hub; none without the RDP credential store.
    QWidget* makeRemoteDesktopHub(QWidget* parent) const;
    QWidget* makeUnavailablePage(const DetailPage& page, QWidget* parent) const;

    const MainWindowContext& context_;
    Actions actions_;
    QObject* receiver_;
};

} // namespace tw
