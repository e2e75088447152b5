#pragma once

#include <QMainWindow>

#include <functional>

class QAction;
class QStackedWidget;

namespace tw {

class LinuxMonitoringStore;
class ServerDirectoryPage;
class ServerDirectoryStore;
class TerminalWindowController;
class TerminalWorkspaceStore;
class TerminalWorkspaceView;
class TWSegmented;

// The main window: 1440 x 900 by default, content never smaller than
// 780 x 640. A picker at the top switches between the saved servers and the
// terminal workspace. "退出" (Ctrl+Q, and Ctrl+Shift+Q inside a terminal,
// where Ctrl+Q belongs to the remote program) quits the program.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize defaultSize{1440, 900};
    static constexpr QSize minimumContentSize{780, 640};

    enum class Page { servers, terminal };

    MainWindow(ServerDirectoryStore& directory, TerminalWorkspaceStore& terminals,
               TerminalWindowController& terminalWindows, const LinuxMonitoringStore* monitoring = nullptr,
               QWidget* parent = nullptr);

    ServerDirectoryPage* directoryPage() const { return directoryPage_; }
    TerminalWorkspaceView* terminalPage() const { return terminalPage_; }
    Page page() const { return page_; }
    void showPage(Page page);

    QAction* quitAction() const { return quit_; }
    // What "退出" does; QCoreApplication::quit by default.
    void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }

private:
    void updateTitle();

    ServerDirectoryPage* directoryPage_;
    TerminalWorkspaceView* terminalPage_;
    QStackedWidget* stack_;
    TWSegmented* picker_;
    Page page_ = Page::servers;
    QAction* quit_ = nullptr;
    std::function<void()> quitHandler_;
};

} // namespace tw
