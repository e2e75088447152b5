#pragma once

// One terminal session as a page: a header with the session's kind, title,
// state dot, subtitle, the theme menu and a menu of terminal actions (clear,
// copy all, save output, Backspace mode, open in its own window); a status
// banner while the session is not live or reports an error ("正在建立安全连接"
// or "终端会话已断开", the session's message, "重新连接" once it has ended);
// the terminal on its theme's background in a rounded frame, configured from
// the user's terminal settings (theme, font size, Backspace mode, security
// policy); and the alert "打开外部链接？" for a link the remote side asked to
// open. Reconnecting and detaching are the owner's: it installs the handlers.

#include "foundation/ScopedWork.h"
#include "terminal/TerminalSession.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <memory>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QAction;
class QToolButton;
class QMenu;
class QMessageBox;

namespace tw {

class TerminalView;

class TerminalSessionView : public QWidget {
    Q_OBJECT
public:
    // The terminal settings are read from and written to `defaults`, which
    // must outlive the view.
    TerminalSessionView(std::shared_ptr<TerminalSession> session, SettingsStore& defaults, QWidget* parent = nullptr);

    const std::shared_ptr<TerminalSession>& session() const { return session_; }
    TerminalView* terminalView() const { return terminal_; }
    // Reads the terminal settings again (after the settings changed).
    void applySettings();

    using Action = std::function<void()>;
    // "重新连接" (shown for a disconnected, failed or ended session) and
    // "在独立窗口打开"; without a handler the control is hidden.
    void setReconnectHandler(Action handler);
    void setDetachHandler(Action handler);
    QPushButton* reconnectButton() const { return reconnect_; }
    QToolButton* actionsButton() const { return actions_; }
    // The theme menu (one checkable item per terminal theme) and the
    // "退格键" choice of the action menu; both store the user's pick and
    // every view follows the stored value at once.
    QToolButton* themeButton() const { return theme_; }
    QMenu* eraseModeMenu() const { return eraseMenu_; }
    QString headerTitle() const;

    // The actions of the menu: "复制全部" puts the transcript on the
    // clipboard; "保存输出…" asks for a file (proposing the title followed by
    // "-terminal.txt") and writes the transcript to it.
    void copyAll();
    void saveOutput();
    // Writes the transcript in UTF-8, replacing the file atomically. Returns
    // the error text, none on success.
    std::optional<QString> writeOutput(const QString& path) const;
    QString proposedOutputFileName() const;

    // The banner as shown now: empty while hidden, else its headline, and
    // the session's message below it when there is one.
    QString statusText() const;
    QString statusMessage() const;
    // "exclamationmark.triangle.fill" for a failed session, else
    // "network.slash".
    QString statusSymbol() const;
    bool isStatusBannerShown() const;
    // The header's kind badge symbol and status colour (badge and dot) as
    // drawn now.
    QString headerKindSymbol() const;
    QColor headerStatusColor() const;
    // The link alert: up while the controller holds a link to confirm and
    // the view is on screen (a tab in the background or a session also shown
    // in its own window does not raise a second alert; a link still pending
    // when the view appears is asked for then); its message is that link (a
    // newer link replaces it). confirmLink answers
    // it: "打开" opens the link with the desktop's handler, "取消" drops it.
    bool isLinkConfirmationShown() const;
    QString linkConfirmationText() const;
    void confirmLink(bool open);
    // What "打开" uses (default: QDesktopServices::openUrl).
    void setLinkOpener(std::function<void(const QUrl&)> opener) { openLink_ = std::move(opener); }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void updateStatus();
    void updateLinkPrompt();

    void buildHeader(QWidget* header);
    void updateHeader();
    void updateSettingMenus();

    std::shared_ptr<TerminalSession> session_;
    SettingsStore& defaults_;
    Action onReconnect_;
    Action onDetach_;
    QWidget* kindBadge_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* dot_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QToolButton* actions_ = nullptr;
    QToolButton* theme_ = nullptr;
    QMenu* themeMenu_ = nullptr;
    QMenu* eraseMenu_ = nullptr;
    QAction* detachAction_ = nullptr;
    std::vector<std::pair<QAction*, QString>> menuSymbols_;
    QPushButton* reconnect_ = nullptr;
    TerminalView* terminal_;
    QWidget* frame_ = nullptr;
    bool terminalShown_ = false;
    QWidget* statusBar_;
    QLabel* status_;
    QLabel* statusDetail_;
    QWidget* statusSymbol_ = nullptr;
    QPointer<QMessageBox> linkPrompt_;
    std::function<void(const QUrl&)> openLink_;
    // Writing a saved transcript.
    ScopedWork saveWork_{this};
};

} // namespace tw
