#pragma once

// The terminal workspace page of the main window: a tab strip (the home tab,
// one tab per open session, the "+" of the new-terminal menu) above the
// selected session's terminal, or the home while no session is selected.
// Tabs follow the workspace store: selecting or closing a tab selects or
// closes the session there, and sessions opened elsewhere appear as tabs.
// The page starts on the home (the tab selected at the last run is not
// restored), and the home tab clears the selection. A tab's context menu and
// its session's action menu move it into a terminal window of its own. The
// page's title (windowTitle) is the selected session's title, "终端" on the
// home. Behind the page a faint accent glow spreads from the top-leading
// corner; switching between tabs and the home fades the new content in on
// the workspace spring.

#include "design/AnimatedValue.h"
#include "design/ColorScheme.h"
#include "terminal/AICommandCandidateTracker.h"

#include <QHash>
#include <QPointer>
#include <QRadialGradient>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QStackedWidget;
class QTabBar;
class QToolButton;
class QAction;
class QMenu;

namespace tw {

class TerminalSession;
class TerminalHomeTab;
class TerminalSessionView;
class TerminalTabStrip;
class TerminalWindowController;
class TerminalWorkspaceStore;

// The page's background: the accent colour at 0.075 (dark) or 0.035 (light)
// opacity held for 20 points around the top-leading corner, fading to clear
// at 760 points.
QRadialGradient terminalWorkspaceBackground(ColorScheme scheme, const QColor& accent);

class TerminalWorkspaceView : public QWidget {
    Q_OBJECT
public:
    // windows may be null: then sessions cannot move into windows.
    TerminalWorkspaceView(TerminalWorkspaceStore& workspace, TerminalWindowController* windows,
                          QWidget* parent = nullptr);

    QTabBar* tabBar() const;
    TerminalSessionView* currentSessionView() const;
    bool showsEmptyState() const;
    // Shows `home` (the terminal home) instead of the built-in empty state
    // while no tab is selected; the page takes ownership.
    void setHomeView(QWidget* home);
    // What "重新连接" of a tab does (TerminalConnectFlow::reconnect over the
    // page); without a handler tabs show no reconnect button.
    using ReconnectHandler = std::function<void(const std::shared_ptr<TerminalSession>& session)>;
    void setReconnectHandler(ReconnectHandler handler);
    // "新建终端": Ctrl+T anywhere on the page, Ctrl+Shift+T also inside a
    // terminal (where Ctrl+T belongs to the remote program); it opens the
    // home's new-terminal menu at the tab strip, or at the home's own
    // button while the home is shown.
    QAction* newTerminalAction() const { return newTerminal_; }
    // The "+" at the end of the tab strip that opens the same menu.
    QToolButton* newTerminalButton() const { return newTerminalButton_; }
    // The home tab at the head of the strip and "终端主页": Ctrl+1 anywhere
    // on the page, Ctrl+Shift+1 also inside a terminal. It clears the
    // selection (and the stored selected tab); sessions stay open, and
    // choosing a tab (or a newly selected session) leaves the home.
    TerminalHomeTab* homeTab() const { return homeTab_; }
    QAction* showHomeAction() const { return showHome_; }
    void showHome();
    // The context menu of a tab: "在独立窗口中打开" (when windows are
    // available), "关闭其他标签页", "关闭会话". The caller owns the menu.
    QMenu* makeTabMenu(int index);
    // "命令助手" at the trailing end of the tab strip, shown once an opener
    // is set: the opener gets the selected terminal's context (its title,
    // never its selection), or none on the home.
    using CommandAssistantOpener = std::function<void(std::optional<AITerminalContext> context)>;
    void setCommandAssistantOpener(CommandAssistantOpener opener);
    QToolButton* commandAssistantButton() const { return commandAssistantButton_; }
    std::optional<AITerminalContext> selectedTerminalContext() const;
    void openCommandAssistant();
    // "AI 运维" beside it, shown once an opener is set: the opener gets the
    // server of the selected terminal (a Linux server, or the cluster of a
    // node's shell), or none on the home.
    using AssistantOpener = std::function<void(std::optional<QUuid> serverID)>;
    void setAssistantOpener(AssistantOpener opener);
    QToolButton* assistantButton() const { return assistantButton_; }
    std::optional<QUuid> selectedServerID() const;
    void openAssistant();
    // How far the fade of newly shown content has come (1 at rest).
    double pageFade() const { return pageFade_.value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fadeInPage(QWidget* page);
    void rebuildTabs();
    void installHandlers(TerminalSessionView* view);
    void showSelected();
    void updateTabState(const QUuid& id);
    void dropVanishedSelection();

    TerminalWorkspaceStore& workspace_;
    TerminalWindowController* windows_;
    TerminalTabStrip* tabs_;
    QToolButton* newTerminalButton_ = nullptr;
    QStackedWidget* pages_;
    QWidget* empty_;
    QHash<QUuid, TerminalSessionView*> views_;
    QAction* newTerminal_ = nullptr;
    QAction* showHome_ = nullptr;
    TerminalHomeTab* homeTab_ = nullptr;
    AnimatedValue pageFade_{1};
    QPointer<QWidget> fadingPage_;
    bool syncing_ = false;
    ReconnectHandler reconnect_;
    QToolButton* commandAssistantButton_ = nullptr;
    CommandAssistantOpener openCommandAssistant_;
    QToolButton* assistantButton_ = nullptr;
    AssistantOpener openAssistant_;
};

} // namespace tw
