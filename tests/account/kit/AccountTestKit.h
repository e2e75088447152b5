#pragma once

// What the account area's tests share: a gate an operation waits at until
// the test opens it, a scripted account service whose every operation is
// counted and can be held open or made to fail, and workspace hooks that
// count their calls.

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/DesktopVaultSessionServing.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw::test {

class Gate {
public:
    // Lets every waiter go, now and later; `failure` is thrown to each.
    void open(std::exception_ptr failure = nullptr);
    bool isOpen() const { return opened_; }
    int waiting() const { return int(waiters_.size()); }

    struct Awaiter {
        std::shared_ptr<Gate> gate;
        bool await_ready() const noexcept { return gate->opened_; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiters_.push_back(handle); }
        void await_resume() const
        {
            if (gate->failure_)
                std::rethrow_exception(gate->failure_);
        }
    };

private:
    bool opened_ = false;
    std::exception_ptr failure_;
    std::vector<std::coroutine_handle<>> waiters_;
};

// The hooks of a workspace coordinator, counted; finishSuspension waits at
// `finishGate` when one is set.
struct CountedHooks {
    int invalidations = 0;
    int finishes = 0;
    int resumes = 0;
    bool invalidationFails = false;
    std::exception_ptr finishFailure;
    std::shared_ptr<Gate> finishGate;

    DesktopAccountLifecycleHooks hooks();
};

TarnwickAccountSession sampleSession(QString accountID = QStringLiteral("0123456789abcdef"),
                                     QString deviceID = QStringLiteral("device-1"));

// The account service of the tests. Every operation counts its call under
// its name, waits at its gate when one is set, then throws its failure or
// answers with the scripted value.
class ScriptedAccountService : public DesktopCloudSessionServing {
public:
    struct Script {
        int calls = 0;
        std::shared_ptr<Gate> gate;
        std::exception_ptr failure;
    };

    Script& operator[](const QString& operation) { return scripts_[operation]; }
    int calls(const QString& operation) const { return scripts_.value(operation).calls; }
    // Holds the operation open at a new gate and returns it.
    std::shared_ptr<Gate> hold(const QString& operation);
    // Opens every gate (the end of a test: nothing stays suspended).
    void openAll();

    TarnwickAccountSession session = sampleSession();
    std::optional<TarnwickAccountSession> remembered;
    std::optional<DesktopCloudIdentitySummary> summary;
    QList<CloudDevice> deviceList;
    int invalidations = 0;
    std::vector<std::optional<QString>> renamedTo;

    QCoro::Task<TarnwickAccountSession> signIn() override;
    QCoro::Task<TarnwickAccountSession> registerAccount() override;
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override;
    QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() override;
    void invalidate() override;
    QCoro::Task<void> signOut() override;
    QCoro::Task<QList<CloudDevice>> devices() override;
    QCoro::Task<void> revokeDevice(QString id) override;
    QCoro::Task<void> sendHeartbeat() override;
    QCoro::Task<void> deleteAccount() override;
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform) override;
    QCoro::Task<QString> officialAIAccessToken(QUrl url) override;
    // Counted as "vaultSession"; `vaultSessionResult` (none by default).
    QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> vaultSession() override;
    std::shared_ptr<DesktopVaultSessionServing> vaultSessionResult;
    // Counted as "dataSession"; the session `dataSessions` makes (none: the
    // service does not offer encrypted sync).
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSession() override;
    std::function<std::shared_ptr<DesktopCloudDataSessionServing>()> dataSessions;

private:
    QCoro::Task<void> step(QString operation);
    QHash<QString, Script> scripts_;
};

// The heartbeat's pause of the tests: no timer; it ends at once as
// cancelled (tests stay in the background, so no heartbeat runs anyway).
QCoro::Task<void> noPause(double seconds, std::stop_token stop);

// A real personal account store over a workspace with counted hooks and a
// scripted service, brought into the states the screens show. Every step
// waits for its operations within a generous limit; the destructor lets
// everything still held go and ends what runs.
class AccountHarness {
public:
    explicit AccountHarness(bool offersService = true, DesktopAccountStorageScope scope = {},
                            bool offersGuestSnapshot = false);
    ~AccountHarness();
    AccountHarness(const AccountHarness&) = delete;
    AccountHarness& operator=(const AccountHarness&) = delete;

    DesktopPersonalAccountStore& store() const { return *store_; }
    DesktopAccountWorkspaceCoordinator& workspace() const { return *workspace_; }

    // Runs an operation to its end (a test failure when it does not end).
    void finish(QCoro::Task<void> task);
    // Phase guest: the service prepared.
    void prepare();
    // Signed in (phase authenticatedLocked, workspace ready).
    void signIn();
    // A sign-in held in the browser step (phase authenticating).
    void startSignIn();
    // A sign-out held at the service (phase cleaning).
    void startSignOut();
    // The workspace's access: a suspension held open (switching), finished
    // (suspended) or failed (blocked).
    void switchWorkspace();
    void suspendWorkspace();
    void blockWorkspace();
    // Signed in, then a deletion whose answer was lost.
    void loseDeletionAnswer();
    // Back to an open guest workspace: whatever was held is let go, then a
    // sign-out (which ends the deletion's unknown outcome) and the resume.
    void reopen();

    CountedHooks counted;
    std::shared_ptr<ScriptedAccountService> service = std::make_shared<ScriptedAccountService>();
    // The vault session the account coordinator hands out (the store's
    // source calls it); empty: the vault is not offered.
    std::function<QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>>()> vaultSession;
    // The data preview's guest snapshot (the store's option calls it);
    // empty: the store is given none and offers no preview.
    DesktopCloudDataCoordinator::Guest guestSnapshot;
    Operations operations;

private:
    std::unique_ptr<DesktopAccountWorkspaceCoordinator> workspace_;
    std::unique_ptr<DesktopPersonalAccountStore> store_;
};

} // namespace tw::test
