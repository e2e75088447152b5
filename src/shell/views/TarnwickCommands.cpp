/*
 * Builds a menu of five actions and decides, at the moment one is triggered, whether it goes to
 * the focused page's record, to the directory or out as a notification. Texts and enabled states
 * are set in update() alone, from focused_, workspaceAllowed_ and the directory's refreshing
 * state. Whatever changes one of these has to end in a call to update(), as both setters and the
 * refreshingChanged signal do.
 */
#include "shell/views/TarnwickCommands.h"

#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/ShellCommandNotifications.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

namespace tw {

namespace {

QAction* makeAction(QWidget* window, QMenu* menu, const char* name, QList<QKeySequence> shortcuts)
{
    // The menu owns the action, and the window gets it as well: a window shortcut needs a widget
    // of the active window to belong to, which a closed menu is not.
    auto* action = new QAction(menu);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcuts(shortcuts);
    action->setShortcutContext(Qt::WindowShortcut);
    menu->addAction(action);
    window->addAction(action);
    return action;
}

QList<QKeySequence> ctrlAndCtrlShift(Qt::Key key)
{
    return {QKeySequence(Qt::CTRL | key), QKeySequence(Qt::CTRL | Qt::SHIFT | key)};
}

} // namespace

TarnwickCommands::TarnwickCommands(ServerDirectoryStore& directory, ShellCommandNotifications& notifications,
                                   QWidget* window)
    : QObject(window), directory_(directory), notifications_(notifications), menu_(new QMenu(window))
{
    menu_->setObjectName(QStringLiteral("serverMenu"));
    refresh_ = makeAction(window, menu_, "refresh", ctrlAndCtrlShift(Qt::Key_R));
    menu_->addSeparator();
    addServer_ = makeAction(window, menu_, "addServer", ctrlAndCtrlShift(Qt::Key_N));
    search_ = makeAction(window, menu_, "search", ctrlAndCtrlShift(Qt::Key_F));
    openTerminal_ = makeAction(window, menu_, "openTerminal", ctrlAndCtrlShift(Qt::Key_T));
    menu_->addSeparator();
    toggleInspector_ = makeAction(window, menu_, "toggleInspector", {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I)});

    // Each command takes the record the menu was last updated with.
    connect(refresh_, &QAction::triggered, this, [this] {
        if (focused_) {
            focused_->refresh();
            return;
        }
        // Asked for by the user: failures held until the user acts go, so the
        // monitoring's next round builds every server's connection anew. A
        // refresh already running makes this one return at once.
        for (const ManagedServer& server : directory_.linuxServers())
            directory_.runtime().noteUserAction(server.id);
        directory_.refresh();
    });
    connect(addServer_, &QAction::triggered, this, [this] { notifications_.postAddServer(); });
    connect(search_, &QAction::triggered, this, [this] {
        if (focused_)
            focused_->focusSearch();
        else
            notifications_.postSearch();
    });
    connect(openTerminal_, &QAction::triggered, this, [this] {
        if (focused_)
            focused_->openTerminal();
        else
            notifications_.postOpenTerminal();
    });
    connect(toggleInspector_, &QAction::triggered, this, [this] {
        // Checks the record again, not just the action's enabled state, because the record is
        // optional and may not offer an inspector.
        if (focused_ && focused_->canToggleInspector)
            focused_->toggleInspector();
    });
    connect(&directory_, &ServerDirectoryStore::refreshingChanged, this, &TarnwickCommands::update);
    // The actions are made without text, so this first call gives them their names and states.
    update();
}

TarnwickCommands::~TarnwickCommands() = default;

void TarnwickCommands::setFocusedCommands(std::optional<LinuxWorkspaceCommandActions> commands)
{
    // Replaces the whole record. The handlers read focused_ when triggered, so the next command
    // already goes to the new page, or to the directory after nullopt.
    focused_ = std::move(commands);
    update();
}

void TarnwickCommands::setWorkspaceAllowed(bool allowed)
{
    // Told on every account change; the commands change only with the
    // answer.
    if (allowed == workspaceAllowed_)
        return;
    workspaceAllowed_ = allowed;
    update();
}

void TarnwickCommands::update()
{
    const bool page = focused_.has_value();
    menu_->setTitle(localized("服务器"));
    refresh_->setText(page ? localized("刷新当前工作区") : localized("刷新所有服务器"));
    addServer_->setText(localized("添加服务器…"));
    search_->setText(page ? localized("搜索当前工作区") : localized("搜索…"));
    openTerminal_->setText(localized("打开当前服务器终端"));
    toggleInspector_->setText(localized("显示或隐藏检查器"));

    // With a page that has no inspector and a directory refresh under way, refresh and the
    // inspector are disabled while the other three stay enabled.
    refresh_->setEnabled(workspaceAllowed_ && !directory_.isRefreshing());
    addServer_->setEnabled(workspaceAllowed_);
    search_->setEnabled(workspaceAllowed_);
    openTerminal_->setEnabled(workspaceAllowed_);
    // The test of page has to come before the dereference, since focused_ may be empty.
    toggleInspector_->setEnabled(workspaceAllowed_ && page && focused_->canToggleInspector);
    menu_->setEnabled(workspaceAllowed_);
}

} // namespace tw
