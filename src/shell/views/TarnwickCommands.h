#pragma once

// The main window's "服务器" menu: refresh, add a server, search, open a
// terminal, show or hide the inspector. With a focused Linux server page
// (its LinuxWorkspaceCommandActions) the commands act on that page;
// without one they refresh the directory or post one of the three requests
// of ShellCommandNotifications. Shortcuts are Ctrl+R, Ctrl+N, Ctrl+F,
// Ctrl+T and Ctrl+Alt+I; inside a terminal, where Ctrl+letter belongs to the
// remote program, the same letters with Ctrl+Shift (the terminal keeps
// Ctrl+Shift+F for its own find).

#include "shell/LinuxWorkspaceCommandActions.h"

#include <QObject>

#include <optional>

class QAction;
class QMenu;
class QWidget;

namespace tw {

class ServerDirectoryStore;
class ShellCommandNotifications;

class TarnwickCommands : public QObject {
    Q_OBJECT
public:
    // The actions are added to `window` so that their shortcuts work
    // wherever the focus is inside it.
    TarnwickCommands(ServerDirectoryStore& directory, ShellCommandNotifications& notifications, QWidget* window);
    ~TarnwickCommands() override;

    QMenu* menu() const { return menu_; }
    QAction* refreshAction() const { return refresh_; }
    QAction* addServerAction() const { return addServer_; }
    QAction* searchAction() const { return search_; }
    QAction* openTerminalAction() const { return openTerminal_; }
    QAction* toggleInspectorAction() const { return toggleInspector_; }

    // The focused Linux page's record, or none.
    void setFocusedCommands(std::optional<LinuxWorkspaceCommandActions> commands);
    const std::optional<LinuxWorkspaceCommandActions>& focusedCommands() const { return focused_; }
    // While false the whole menu is disabled, shortcuts included.
    void setWorkspaceAllowed(bool allowed);

private:
    void update();

    ServerDirectoryStore& directory_;
    ShellCommandNotifications& notifications_;
    std::optional<LinuxWorkspaceCommandActions> focused_;
    bool workspaceAllowed_ = true;
    QMenu* menu_;
    QAction* refresh_;
    QAction* addServer_;
    QAction* search_;
    QAction* openTerminal_;
    QAction* toggleInspector_;
};

} // namespace tw
