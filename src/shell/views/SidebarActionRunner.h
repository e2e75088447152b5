#pragma once

// The one callback through which the sidebar, the overview and the Linux
// server page ask the main window to carry out a sidebar action (open a
// server's terminal). Each action gets a fresh handler from the factory and
// runs through performSidebarAction, which shows the terminal workspace once
// the terminal is open. Actions are not cancelled by later ones; several may
// run at once, and the last failure to arrive is the one shown. cancelAll()
// (the window closes) and the runner's destruction stop every running
// action, its host-key probe and its connection attempt included.
//
// How a failure is shown:
// - a host whose key is unknown or changed: the host-key confirmation sheet
//   for that server; once the key is trusted the action runs again, once: a
//   second refusal for the host key (the host shows its pin but the stored
//   credential names another key) goes to the alert with its own text;
// - a cancellation (terminal connections withdrawn meanwhile): nothing;
// - any other failure: the alert "无法打开终端" with the error's text
//   (errorMessage until the alert is dismissed).
// Main thread only.

#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "shell/NavigationRoute.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace tw {

class DesktopSSHHostTrust;
class NavigationCoordinator;
class ServerDirectoryStore;
class SidebarActionHandling;

class SidebarActionRunner : public QObject {
    Q_OBJECT
public:
    using HandlerFactory = std::function<std::shared_ptr<SidebarActionHandling>()>;

    struct Collaborators {
        // Shows the host-key challenge of the server over the parent and
        // calls onTrusted once the user approved the key (default: the host
        // is probed through the trust; a challenge opens the confirmation
        // sheet, a key that meanwhile matches its pin calls onTrusted at
        // once, a failed probe shows its text in the alert).
        std::function<void(QWidget* parent, const ManagedServer& server, std::function<void()> onTrusted)>
            presentHostKeyChallenge;
        // Shows the alert text (default: one window-modal box "无法打开终端"
        // at a time; dismissing it clears errorMessage).
        std::function<void(QWidget* parent, const QString& text)> presentAlert;
    };

    // The coordinator, the directory and the parent widget must outlive the
    // runner (it is normally a child of the main window). `trust` serves the
    // default host-key challenge.
    SidebarActionRunner(NavigationCoordinator& navigation, ServerDirectoryStore& directory, HandlerFactory makeHandler,
                        std::shared_ptr<DesktopSSHHostTrust> trust, QWidget* parent,
                        Collaborators collaborators = {});
    ~SidebarActionRunner() override;

    // Starts the action and returns at once.
    void perform(const SidebarAction& action);
    // Stops every running action; none of them reports anything.
    void cancelAll();

    // The text of the last failure, until its alert is dismissed.
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    void clearErrorMessage();
    // How many actions are running (tests).
    int runningCount() const;

Q_SIGNALS:
    void errorMessageChanged();

private:
    // afterTrustStep: the run follows a host-key challenge (approved, or
    // none was needed).
    void runAction(const SidebarAction& action, bool afterTrustStep);
    void fail(const SidebarAction& action, const std::exception& error, bool afterTrustStep);
    void showError(const QString& text);
    void presentDefaultHostKeyChallenge(QWidget* parent, const ManagedServer& server, std::function<void()> onTrusted);
    void presentAlertBox(QWidget* parent, const QString& text);

    NavigationCoordinator& navigation_;
    ServerDirectoryStore& directory_;
    HandlerFactory makeHandler_;
    std::shared_ptr<DesktopSSHHostTrust> trust_;
    QPointer<QWidget> parent_;
    Collaborators collaborators_;
    std::optional<QString> errorMessage_;
    QPointer<QMessageBox> alert_;
    ScopedWork probe_{this};
    std::list<std::unique_ptr<ScopedWork>> runs_;
};

} // namespace tw
