#pragma once

// The fleet status in the desktop's tray: an icon whose menu is
// menuBarStatusItems over the server directory, rebuilt whenever the saved
// servers or their reachability change. It exists only where the desktop
// has a tray (a StatusNotifier host or a system tray); without one the
// program runs as it would without it.

#include <QObject>

#include <functional>

class QMenu;
class QSystemTrayIcon;

namespace tw {

class ServerDirectoryStore;

class MenuBarStatusTray : public QObject {
    Q_OBJECT
public:
    struct Actions {
        // "打开 Tarnwick": shows and raises the main window.
        std::function<void()> openMainWindow;
        // "退出 Tarnwick": the normal quit.
        std::function<void()> quit;
        // "个人账户": opens the account settings; none while that page does
        // not exist (the item is then disabled).
        std::function<void()> openPersonalAccount;
    };

    MenuBarStatusTray(ServerDirectoryStore& directory, Actions actions, QObject* parent = nullptr);
    ~MenuBarStatusTray() override;

    // Whether the desktop offers a tray to show the icon in.
    static bool isAvailable();

    // The menu as it stands (tests read its actions).
    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return icon_; }

    // Whether the local workspace is open (always, until accounts exist).
    void setWorkspaceAllowed(bool allowed);

private:
    void rebuild();

    ServerDirectoryStore& directory_;
    Actions actions_;
    bool workspaceAllowed_ = true;
    QMenu* menu_;
    QSystemTrayIcon* icon_;
};

} // namespace tw
