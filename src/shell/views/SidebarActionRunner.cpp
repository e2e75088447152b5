/*
 * Runs each sidebar action as its own task and sorts the failures that come back. perform() enters
 * runAction(), which keeps the task in runs_ and sends an error to fail(). From there the path
 * ends silently, goes to the host-key challenge with a closure that calls runAction() again, or
 * reaches showError(), which stores the text, signals it and raises the alert. The default
 * challenge runs on probe_, separate from runs_, so cancelling has to cover both.
 */
#include "shell/views/SidebarActionRunner.h"

#include "design/views/SingleAlert.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SidebarActionHandling.h"
#include "shell/SidebarNavigation.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/views/DesktopSSHHostConfirmationView.h"

#include <QMessageBox>

namespace tw {

SidebarActionRunner::SidebarActionRunner(NavigationCoordinator& navigation, ServerDirectoryStore& directory,
                                         HandlerFactory makeHandler, std::shared_ptr<DesktopSSHHostTrust> trust,
                                         QWidget* parent, Collaborators collaborators)
    : QObject(parent)
    , navigation_(navigation)
    , directory_(directory)
    , makeHandler_(std::move(makeHandler))
    , trust_(std::move(trust))
    , parent_(parent)
    , collaborators_(std::move(collaborators))
{
    // fail() and showError() call the collaborators without testing them, and calling an empty
    // std::function throws, so each gap is filled here. The two are tested separately: a caller
    // may replace one and keep the default of the other.
    if (!collaborators_.presentHostKeyChallenge) {
        collaborators_.presentHostKeyChallenge = [this](QWidget* over, const ManagedServer& server,
                                                        std::function<void()> onTrusted) {
            presentDefaultHostKeyChallenge(over, server, std::move(onTrusted));
        };
    }
    if (!collaborators_.presentAlert) {
        collaborators_.presentAlert = [this](QWidget* over, const QString& text) { presentAlertBox(over, text); };
    }
}

SidebarActionRunner::~SidebarActionRunner()
{
    // The task callbacks use this runner, so the tasks go first, while every other member is still
    // alive.
    runs_.clear();
}

void SidebarActionRunner::cancelAll()
{
    for (const auto& run : runs_)
        run->cancel();
    probe_.cancel();
}

int SidebarActionRunner::runningCount() const
{
    int count = 0;
    // Ended tasks stay in the list until the next runAction(), so its size would overcount: three
    // entries with one ended give 2.
    for (const auto& run : runs_)
        count += run->isRunning();
    return count;
}

void SidebarActionRunner::perform(const SidebarAction& action)
{
    runAction(action, false);
}

void SidebarActionRunner::runAction(const SidebarAction& action, bool afterTrustStep)
{
    // Ended tasks are swept only here, when another action starts; erasing from the list leaves
    // the running entries where they are.
    runs_.remove_if([](const std::unique_ptr<ScopedWork>& run) { return !run->isRunning(); });
    std::shared_ptr<SidebarActionHandling> handler = makeHandler_();
    // A factory that yields no handler drops the request: no task starts and no error is shown.
    if (!handler)
        return;
    auto& run = runs_.emplace_back(std::make_unique<ScopedWork>(this));
    NavigationCoordinator* navigation = &navigation_;
    // The action and the handler are captured by value because perform() returns while the task
    // may still be running.
    run->start(
        [navigation, action, handler](std::stop_token stop) -> QCoro::Task<void> {
            // The handler lives in this frame until the action has ended.
            QCoro::Task<void> performing = performSidebarAction(*navigation, action, *handler, stop);
            co_await std::move(performing);
        },
        [] {}, [this, action, afterTrustStep](const std::exception& error) { fail(action, error, afterTrustStep); });
}

void SidebarActionRunner::fail(const SidebarAction& action, const std::exception& error, bool afterTrustStep)
{
    // A withdrawn action reports nothing (ScopedWork drops CancellationError
    // already; this covers a cancellation wrapped by nobody else).
    if (dynamic_cast<const CancellationError*>(&error))
        return;
    // The trust step comes once per request: a run that follows it and is
    // refused for the host key again (a stored credential bound to a key the
    // host no longer presents, while the host shows its pin) is reported,
    // not sent back to a trust that has nothing left to ask.
    if (const auto* routing = dynamic_cast<const SidebarActionRoutingError*>(&error);
        routing && routing->value() == SidebarActionRoutingError::Case::hostKeyNotTrusted && !afterTrustStep) {
        // The error carries only the server's id, so the server is looked up now. If the directory
        // no longer has it, the failure falls through to the alert.
        const std::optional<ManagedServer> server = directory_.server(routing->serverID());
        if (server) {
            // Approval may come after the runner is gone; the guard then turns the retry into
            // nothing.
            const QPointer<SidebarActionRunner> guard(this);
            collaborators_.presentHostKeyChallenge(parent_.data(), *server, [guard, action] {
                if (guard)
                    guard->runAction(action, true);
            });
            return;
        }
    }
    showError(userMessageOf(error));
}

void SidebarActionRunner::showError(const QString& text)
{
    // Stored before the signal, so a slot that reads errorMessage() sees the new text.
    errorMessage_ = text;
    Q_EMIT errorMessageChanged();
    collaborators_.presentAlert(parent_.data(), text);
}

void SidebarActionRunner::clearErrorMessage()
{
    // With no message set there is no change to announce, so repeated clearing emits nothing.
    if (!errorMessage_)
        return;
    errorMessage_.reset();
    Q_EMIT errorMessageChanged();
}

void SidebarActionRunner::presentDefaultHostKeyChallenge(QWidget* parent, const ManagedServer& server,
                                                         std::function<void()> onTrusted)
{
    if (!trust_)
        return;
    const std::shared_ptr<DesktopSSHHostTrust> trust = trust_;
    // `server` refers to a local of fail(), which returns before the probe ends, so the endpoint
    // is copied for the task.
    const ServerEndpoint endpoint = server.endpoint();
    const QPointer<QWidget> over(parent);
    probe_.start(
        [trust, endpoint](std::stop_token stop) -> QCoro::Task<std::optional<DesktopSSHHostChallenge>> {
            QCoro::Task<std::optional<DesktopSSHHostChallenge>> evaluating =
                trust->evaluateHostKey(endpoint.host, endpoint.port, stop);
            co_return co_await std::move(evaluating);
        },
        [this, over, trust, onTrusted](std::optional<DesktopSSHHostChallenge> challenge) {
            // No challenge means there is nothing to confirm, so the action is retried directly.
            if (!challenge) {
                onTrusted();
                return;
            }
            // The parent widget may have been destroyed during the probe; without it no sheet
            // opens and the action is not retried.
            if (!over)
                return;
            DesktopSSHHostConfirmationView::present(over, std::move(*challenge), trust, onTrusted, [] {});
        },
        [this](const std::exception& error) { showError(userMessageOf(error)); });
}

void SidebarActionRunner::presentAlertBox(QWidget* parent, const QString& text)
{
    presentSingleAlert(this, alert_, parent, localized("无法打开终端"), text, QMessageBox::AcceptRole,
                       [this] { clearErrorMessage(); });
}

} // namespace tw
