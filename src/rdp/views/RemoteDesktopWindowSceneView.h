#pragma once

// The content of one remote-desktop window. It follows the route and the
// stores: an RDP route shows the console of the first saved desktop with the
// route's id (made once and kept while that desktop stays saved; the window
// title follows its display name), or "RDP 连接不再可用" when no saved
// desktop has the id; a Proxmox route always goes to the guest console's
// resolver, which decides everything else of such a window.

#include "pve/RemoteDesktopWindowRoute.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>

class QStackedLayout;

namespace tw {

class ContentUnavailableView;
class PVEClusterStore;
class ServerDirectoryStore;
struct ManagedRDPConnection;

// What the remote-desktop windows are built with: the application's stores
// and the makers of the two console contents. The RDP console maker gets the
// saved desktop as it was when the window found it; the Proxmox maker the
// server and guest of the route. A maker left empty shows a page saying that
// the console is not available in this build.
struct RemoteDesktopWindowServices {
    ServerDirectoryStore* directory = nullptr;
    PVEClusterStore* clusters = nullptr;
    std::function<QWidget*(const ManagedRDPConnection&, QWidget* parent)> makeRDPConsole;
    std::function<QWidget*(const QUuid& serverID, const QString& instanceID, QWidget* parent)> makePVEConsole;
};

class RemoteDesktopWindowSceneView : public QWidget {
    Q_OBJECT
public:
    // The size a new remote-desktop window opens with.
    static constexpr QSize defaultSize{1180, 780};

    RemoteDesktopWindowSceneView(RemoteDesktopWindowRoute route, RemoteDesktopWindowServices services,
                                 QWidget* parent = nullptr);

    const RemoteDesktopWindowRoute& route() const { return route_; }
    // The console shown, or null while a page stands in for it.
    QWidget* console() const { return console_; }
    // The unavailable page of an RDP route whose desktop is gone (null when
    // not shown).
    ContentUnavailableView* unavailablePage() const;

private:
    void evaluate();
    void showConsole(QWidget* console);
    void showPage(ContentUnavailableView* page);

    RemoteDesktopWindowRoute route_;
    RemoteDesktopWindowServices services_;
    QStackedLayout* stack_;
    QPointer<QWidget> console_;
    QPointer<ContentUnavailableView> page_;
};

} // namespace tw
