/*
 * Turns the items from menuBarStatusItems into the actions of a tray icon's menu. The constructor
 * ties the signals of the directory and its runtime store to rebuild, which clears the menu and
 * fills it from the current state, so there is no partial update to keep in step. Chosen items go
 * back to the directory or to the callbacks in Actions.
 */
#include "shell/views/MenuBarStatusTray.h"

#include "design/SymbolImage.h"
#include "inventory/ServerDirectoryStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "shell/MenuBarStatus.h"

#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace tw {

namespace {

QIcon symbolIcon(const QString& name)
{
    if (name.isEmpty())
        return {};
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    return QIcon(SymbolImage::pixmap(name, 16, QColor(0x6e, 0x75, 0x80), ratio));
}

} // namespace

MenuBarStatusTray::MenuBarStatusTray(ServerDirectoryStore& directory, Actions actions, QObject* parent)
    : QObject(parent), directory_(directory), actions_(std::move(actions)), menu_(new QMenu()),
      icon_(new QSystemTrayIcon(this))
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    icon_->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("server.rack"), 22, QColor(0x6e, 0x75, 0x80), ratio)));
    icon_->setToolTip(QStringLiteral("Tarnwick"));
    icon_->setContextMenu(menu_);
    connect(&directory_, &ServerDirectoryStore::serversChanged, this, &MenuBarStatusTray::rebuild);
    connect(&directory_.runtime(), &ServerRuntimeStore::reachabilityChanged, this, &MenuBarStatusTray::rebuild);
    rebuild();
    icon_->show();
}

MenuBarStatusTray::~MenuBarStatusTray()
{
    // The icon still points at the menu, so it is hidden before the menu goes. As a child of this
    // object it is itself deleted later, by QObject.
    icon_->hide();
    // The menu has no parent and setContextMenu takes no ownership of it.
    delete menu_;
}

bool MenuBarStatusTray::isAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MenuBarStatusTray::setWorkspaceAllowed(bool allowed)
{
    if (workspaceAllowed_ == allowed)
        return;
    workspaceAllowed_ = allowed;
    rebuild();
}

void MenuBarStatusTray::rebuild()
{
    using Kind = MenuBarStatusItem::Kind;
    // clear deletes the actions the menu owns, and their connections go with them, so repeated
    // rebuilds do not stack up handlers.
    menu_->clear();
    for (const MenuBarStatusItem& item : menuBarStatusItems(directory_.servers(), directory_.runtime().statuses(), workspaceAllowed_)) {
        if (item.kind == Kind::separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(symbolIcon(item.symbol), item.title);
        switch (item.kind) {
        case Kind::label:
        case Kind::server:
            action->setEnabled(false);
            break;
        case Kind::refresh:
            connect(action, &QAction::triggered, this, [this] { directory_.refresh(); });
            break;
        case Kind::personalAccount:
            // An empty std::function converts to false. This callback is tested while the menu is
            // built, the other two when their item is chosen.
            action->setEnabled(bool(actions_.openPersonalAccount));
            if (actions_.openPersonalAccount)
                connect(action, &QAction::triggered, this, [this] { actions_.openPersonalAccount(); });
            break;
        case Kind::openMainWindow:
            connect(action, &QAction::triggered, this, [this] {
                if (actions_.openMainWindow)
                    actions_.openMainWindow();
            });
            break;
        case Kind::quit:
            connect(action, &QAction::triggered, this, [this] {
                if (actions_.quit)
                    actions_.quit();
            });
            break;
        case Kind::separator:
            break;
        }
    }
}

} // namespace tw
