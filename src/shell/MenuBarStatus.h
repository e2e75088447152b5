#pragma once

// The content of the tray menu: the fleet's reachability in a few items, the
// first servers with their last probe result, and the application's entries.

#include "inventory/ManagedServer.h"
#include "runtime/ServerRuntimeStore.h"

#include <QList>
#include <QString>

namespace tw {

struct MenuBarStatusItem {
    enum class Kind {
        // A line of text that does nothing.
        label,
        // A saved server: its name, shown as it is, and its probe symbol.
        server,
        separator,
        refresh,
        personalAccount,
        openMainWindow,
        quit,
    };
    Kind kind = Kind::label;
    QString title;
    // A symbol name ("checkmark.circle.fill"); empty for none.
    QString symbol;

    friend bool operator==(const MenuBarStatusItem&, const MenuBarStatusItem&) = default;
};

// The items, top to bottom. With the workspace open: the reachable count,
// the first six servers (a seventh and more as one "另有 %lld 台服务器" line)
// and "刷新状态"; with it closed, one "工作区已暂停" line instead. Then the
// personal account, the main window and quitting. Texts are in the
// application language. A server's reachability is its last outcome in
// `statuses` (the runtime store's), none without an entry.
QList<MenuBarStatusItem> menuBarStatusItems(const QList<ManagedServer>& servers,
                                            const ServerRuntimeStore::Statuses& statuses, bool workspaceAllowed);

} // namespace tw
