#pragma once

// The home of the terminal workspace page, shown while no tab is selected: a
// header with the counts of live and active tabs and "新建终端", the recent
// connections (the four newest, each reopened with a click) with a button
// that selects the first tab, and a grid of quick-connect cards (a list view,
// TerminalQuickConnectGrid): one for every saved Linux server, and for a
// Proxmox server a card that asks for a refresh of its cluster.
// Everything follows the stores: tabs, recents and servers appear and
// disappear without an action of the page. Connecting goes through the
// page's TerminalConnectFlow, so a card shows its connecting look while its
// quick connect runs and other cards wait.

#include "inventory/ManagedServer.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>

class QLabel;
class QMenu;
class QToolButton;
class QPushButton;
class QVBoxLayout;

class QScrollArea;

namespace tw {

class ServerDirectoryStore;
class TerminalConnectFlow;
class TerminalQuickConnectGrid;
class TerminalWorkspaceStore;

class TerminalHomeView : public QWidget {
    Q_OBJECT
public:
    // The directory may be null (no server cards then).
    TerminalHomeView(TerminalWorkspaceStore& workspace, ServerDirectoryStore* directory, TerminalConnectFlow& flow,
                     QWidget* parent = nullptr);

    // For tests and the views around it.
    QString countsText() const;
    bool showsRecentPanel() const;
    QList<QPushButton*> recentButtons() const;
    QPushButton* showSessionsButton() const
    {
        ensureBuilt();
        return showSessions_;
    }
    // The quick-connect cards: one for each Linux server in the directory's
    // order, then one for each Proxmox server (changes applied).
    TerminalQuickConnectGrid* quickConnectGrid() const;

    // The items of the new-terminal menu: a "Linux SSH" section with one
    // quick connect per Linux server (no reachability test), or
    // "请先添加服务器" when no server is saved. The menu is cleared first.
    static void fillNewTerminalMenu(QMenu* menu, ServerDirectoryStore* directory, TerminalConnectFlow& flow,
                                    QWidget* dialogParent);
    QToolButton* newTerminalButton() const { return newTerminal_; }
    // Opens the new-terminal menu below `anchor` (the full button when
    // none) without waiting for it to close.
    void popUpNewTerminalMenu(QWidget* anchor = nullptr);
    // What "打开 SFTP" of a Linux server's card does (the file browser
    // installs it); without one the cards show no overflow menu.
    using SFTPOpener = std::function<void(const ManagedServer& server)>;
    void setSFTPOpener(SFTPOpener opener);

    // "查看活动标签": selects the first tab of the strip.
    void showFirstSession();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void styleNewTerminalButton();
    // Rebuild the recent panel and update the cards now while shown; a
    // hidden home does it when it is shown or its content is asked for, so
    // that changes of a large directory cost nothing while the page is
    // elsewhere.
    void rebuild();
    void refreshCards();
    void ensureBuilt() const;
    void build();
    void updateCards();
    void updateCounts();
    QWidget* makeRecentPanel();

    TerminalWorkspaceStore& workspace_;
    QPointer<ServerDirectoryStore> directory_;
    TerminalConnectFlow& flow_;
    QLabel* counts_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* recentPanel_ = nullptr;
    QPushButton* showSessions_ = nullptr;
    SFTPOpener openSFTP_;
    QToolButton* newTerminal_ = nullptr;
    TerminalQuickConnectGrid* grid_ = nullptr;
    bool stale_ = true;
    bool cardsStale_ = true;
};

} // namespace tw
