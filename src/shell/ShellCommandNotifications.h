#pragma once

// The three requests the "服务器" menu posts when no Linux server page is
// focused; only the main window observes them. They carry nothing (an
// observer must not expect a server).

#include <QObject>

namespace tw {

class ShellCommandNotifications : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void postAddServer() { Q_EMIT addServerRequested(); }
    void postSearch() { Q_EMIT searchRequested(); }
    void postOpenTerminal() { Q_EMIT openTerminalRequested(); }

Q_SIGNALS:
    void addServerRequested();
    void searchRequested();
    void openTerminalRequested();
};

} // namespace tw
