/*
 * Lets a test put the account store into a chosen state and hold it there. A harness builds the
 * store and its workspace coordinator with injected hooks, and the store reaches the scripted
 * service through a factory function. Tests set the service's gates, failures and answers before
 * they start an operation, which records its name, waits at its gate if it has one, then throws or
 * answers. Everything runs on the test's event loop, so the harness pumps events until an
 * operation ends. Its destructor opens the gates first, so that held operations can end.
 */
#pragma once

// The account screens' tests drive the real personal account store (with
// the real account and workspace coordinators) over a scripted account
// service: each operation is recorded, may be held at a gate until the test
// opens it, and answers with the scripted value or failure. The harness
// brings the store into the states the screens show.

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QDateTime>
#include <QStringList>

#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tw::test {

// Holds every operation that waits at it until it is opened.
class PageGate {
public:
    // The flag is set first, so an operation that comes to the gate while others are being resumed
    // passes straight through. The waiters are swapped out because resumed code may use the gate
    // again while the loop runs. Each handle is resumed once, inside this call; opening a second
    // time resumes nothing.
    void open()
    {
        opened_ = true;
        std::vector<std::coroutine_handle<>> waiting;
        waiting.swap(waiters_);
        for (std::coroutine_handle<> handle : waiting)
            handle.resume();
    }
    bool isOpen() const { return opened_; }
    // The number of operations suspended here at this moment; it is 0 again once the gate has
    // opened.
    int waiting() const { return int(waiters_.size()); }

    // What an operation awaits: it names the gate, never a copy of it.
    struct Awaiter {
        // Not owned: the gate must outlive the operations waiting at it. The service keeps its
        // gates in shared pointers for that.
        PageGate* gate;
        // At an open gate the operation does not suspend at all and continues at once.
        bool await_ready() const noexcept { return gate->opened_; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }

private:
    bool opened_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// The default device ID is the one a listed device must carry, letter for letter, to be marked as
// this computer.
inline TarnwickAccountSession pageSession(QString deviceID = QStringLiteral("device-1"))
{
    return TarnwickAccountSession{QUrl(QStringLiteral("https://id.example.invalid/")), QStringLiteral("subject-1"),
                                  QStringLiteral("5f1c2e9a-0b7d-4d7e-8a40-3c0f6b2d9e11"), std::move(deviceID)};
}

// Operations note their name before they wait or throw, so count() also sees those that are still
// held or have failed. Gates and failures are null by default, and then each operation simply
// succeeds.
class PageAccountService : public DesktopCloudSessionServing {
public:
    TarnwickAccountSession session = pageSession();
    // Without a name, loadIdentitySummary() answers with the fallback summary for the session.
    std::optional<QString> userName;
    // devices() answers from this list and updateDevice() writes to it, so a rename shows up at
    // the next reload.
    QList<CloudDevice> deviceList;
    // Held operations wait at their gate; failures are thrown after it.
    std::shared_ptr<PageGate> signInGate;
    std::shared_ptr<PageGate> signOutGate;
    std::shared_ptr<PageGate> updateGate;
    std::exception_ptr signInFailure;
    std::exception_ptr signOutFailure;
    std::exception_ptr deleteFailure;
    std::exception_ptr devicesFailure;

    QStringList calls;
    // The device ID and name as they reached the service, noted before the gate and before the
    // device is looked up. A held rename or one for an unknown ID is therefore here too.
    std::vector<std::pair<QString, std::optional<QString>>> renames;
    QStringList revoked;

    int count(const QString& operation) const { return int(calls.count(operation)); }
    void openAll()
    {
        // The braced list copies the pointers, so a gate stays alive through its own open() even
        // if a resumed operation replaces the member.
        for (const std::shared_ptr<PageGate>& gate : {signInGate, signOutGate, updateGate})
            if (gate)
                gate->open();
    }

    QCoro::Task<TarnwickAccountSession> signIn() override
    {
        calls << QStringLiteral("signIn");
        // Both ways of entering an account go through browser() and so share signInGate and
        // signInFailure.
        co_return co_await browser();
    }
    QCoro::Task<TarnwickAccountSession> registerAccount() override
    {
        calls << QStringLiteral("registerAccount");
        co_return co_await browser();
    }
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override
    {
        calls << QStringLiteral("restore");
        // There is no earlier session to bring back, so a harness starts signed out.
        co_return std::nullopt;
    }
    QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() override
    {
        calls << QStringLiteral("loadIdentitySummary");
        // Copies: QCoro moves from what a co_return names.
        const TarnwickAccountSession bound = session;
        if (!userName)
            co_return DesktopCloudIdentitySummary::fallback(bound);
        co_return DesktopCloudIdentitySummary(*userName, false, bound);
    }
    void invalidate() override
    {
        calls << QStringLiteral("invalidate");
        // Cancels a held sign-in. The failure must be set before the gate opens, because open()
        // resumes browser() at once and it looks at signInFailure straight away. With no gate, or
        // one already open, the call is only recorded.
        if (signInGate && !signInGate->isOpen()) {
            signInFailure = std::make_exception_ptr(CancellationError());
            signInGate->open();
        }
    }
    QCoro::Task<void> signOut() override
    {
        calls << QStringLiteral("signOut");
        if (signOutGate)
            co_await signOutGate->wait();
        // This failure stays set, so a later signOut throws it again, unlike signInFailure, which
        // is used up by one attempt.
        if (signOutFailure)
            std::rethrow_exception(signOutFailure);
    }
    QCoro::Task<QList<CloudDevice>> devices() override
    {
        calls << QStringLiteral("devices");
        if (devicesFailure)
            std::rethrow_exception(devicesFailure);
        // The local copy is what gets moved from; deviceList keeps its entries for the next
        // reload.
        QList<CloudDevice> copy = deviceList;
        co_return copy;
    }
    QCoro::Task<void> revokeDevice(QString id) override
    {
        calls << QStringLiteral("revokeDevice");
        // The ID is only noted. The device stays in deviceList, so a reload after a revocation
        // still lists it.
        revoked << id;
        co_return;
    }
    QCoro::Task<void> sendHeartbeat() override
    {
        calls << QStringLiteral("sendHeartbeat");
        co_return;
    }
    QCoro::Task<void> deleteAccount() override
    {
        calls << QStringLiteral("deleteAccount");
        if (deleteFailure)
            std::rethrow_exception(deleteFailure);
        co_return;
    }
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform) override
    {
        calls << QStringLiteral("updateDevice");
        renames.emplace_back(id, displayName);
        if (updateGate)
            co_await updateGate->wait();
        // The search comes after the gate, so it sees the list as it is when the operation is
        // released. IDs are compared exactly: "DEVICE-1" does not find "device-1". A field passed
        // as nullopt keeps its old value.
        for (CloudDevice& device : deviceList) {
            if (device.id == id) {
                if (displayName)
                    device.displayName = *displayName;
                if (platform)
                    device.platform = *platform;
                CloudDevice copy = device;
                co_return copy;
            }
        }
        // An ID that is not in the list is answered like a missing resource, with HTTP status 404.
        throw CloudError(CloudError::Case::httpStatus, 404);
    }
    QCoro::Task<QString> officialAIAccessToken(QUrl) override
    {
        calls << QStringLiteral("officialAIAccessToken");
        co_return QStringLiteral("token");
    }

private:
    QCoro::Task<TarnwickAccountSession> browser()
    {
        if (signInGate)
            co_await signInGate->wait();
        if (signInFailure) {
            std::exception_ptr failure = signInFailure;
            // Cleared before it is thrown, so the failure hits one attempt and the next sign-in
            // gets the session. The local copy keeps the exception alive for the throw.
            signInFailure = nullptr;
            std::rethrow_exception(failure);
        }
        TarnwickAccountSession copy = session;
        co_return copy;
    }
};

// A device of the account's list.
inline CloudDevice pageDevice(QString id, QString name, QString platform, bool online,
                              std::optional<QDateTime> lastSeen = std::nullopt)
{
    CloudDevice device;
    device.id = std::move(id);
    device.displayName = std::move(name);
    device.platform = std::move(platform);
    device.online = online;
    device.lastSeenAt = std::move(lastSeen);
    return device;
}

// The real store over a scripted service and a workspace whose hooks do
// nothing (or fail the suspension, for the blocked workspace). With
// `lockedVault`, the account's vault session is one that holds no keys
// here (its revocations are owed).
class AccountPageHarness {
public:
    // What the store gets for making its service: the scripted one, a factory that counts its call
    // and then throws, or no factory at all.
    enum class Factory { service, failing, none };

    explicit AccountPageHarness(Factory factory = Factory::service, bool lockedVault = false)
    {
        DesktopAccountLifecycleHooks hooks;
        hooks.invalidateAuthority = [] {};
        // The flag is read each time the hook runs, so a test can block the workspace first and
        // let a later retry succeed.
        hooks.finishSuspension = [this]() -> QCoro::Task<void> {
            if (failSuspension)
                throw std::runtime_error("cleanup failed");
            co_return;
        };
        hooks.resumeGuest = [] {};
        workspace = std::make_unique<DesktopAccountWorkspaceCoordinator>(std::move(hooks));
        DesktopPersonalAccountStore::Options options;
        // Default member initialisers run before this body, so the service already exists although
        // it is declared further down.
        std::shared_ptr<PageAccountService> scripted = service;
        if (factory == Factory::service) {
            options.makeService = [this, scripted]() -> QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> {
                ++factoryCalls;
                co_return scripted;
            };
        } else if (factory == Factory::failing) {
            options.makeService = [this]() -> QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> {
                ++factoryCalls;
                // Fails once it runs, as a factory that reached the network.
                co_await std::suspend_never{};
                // The co_await above makes this lambda a coroutine without suspending it. The
                // error therefore ends up in the task and reaches whoever awaits it, instead of
                // leaving the call itself.
                throw CloudError(CloudError::Case::networkUnavailable);
            };
        }
        options.hasRememberedAccountSession = []() -> QCoro::Task<bool> { co_return false; };
        if (lockedVault)
            options.vaultSession =
                [](DesktopAccountCoordinator&) -> QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> {
                co_await std::suspend_never{};
                throw VaultKeyError::locked();
            };
        // No pause ever ends: the tests run in the background, where no
        // heartbeat runs.
        options.sleep = [](double, std::stop_token) -> QCoro::Task<void> { throw CancellationError(); };
        // The store refers to the workspace, which is why the workspace is built first and
        // declared before it.
        store = std::make_unique<DesktopPersonalAccountStore>(*workspace, std::move(options));
    }

    ~AccountPageHarness()
    {
        // Order matters: opening the gates lets held operations run on, the events let them
        // finish, and only then are the tasks dropped. All of this happens while the store and the
        // service still exist.
        service->openAll();
        test::processPendingEvents();
        operations.clear();
    }

    // Runs an operation of the store to its end.
    void finish(QCoro::Task<void> task)
    {
        // The returned record says when the task is done, and waitUntil keeps the event loop
        // running meanwhile. After 30 seconds the test is marked as failed but goes on.
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(test::waitUntil([&] { return ended->done; }, 30000)) << "the operation did not end";
    }
    void prepare() { finish(store->prepareService()); }
    void signIn()
    {
        // A page that has been shown has already prepared the service; without one, the phase is
        // still unavailable and it is done here.
        if (store->authentication().phase() == DesktopAccountPhase::unavailable)
            prepare();
        finish(store->signIn(false));
        EXPECT_EQ(store->authentication().phase(), DesktopAccountPhase::authenticatedLocked);
    }
    void startSignIn()
    {
        if (store->authentication().phase() == DesktopAccountPhase::unavailable)
            prepare();
        // A new gate has to be in place before the sign-in starts, or browser() would run straight
        // through. The operation is left running on return, and ends when the gate opens, by a
        // cancellation or in the destructor.
        service->signInGate = std::make_shared<PageGate>();
        operations.start(store->signIn(false));
        EXPECT_TRUE(test::waitUntil(
            [&] { return store->authentication().phase() == DesktopAccountPhase::authenticating; }, 30000));
    }
    void reloadDevices() { finish(store->authentication().refreshDevices()); }
    void reloadIdentity() { finish(store->authentication().refreshIdentity()); }

    bool failSuspension = false;
    // Counts the runs of either factory, failed ones included; it stays 0 with Factory::none.
    int factoryCalls = 0;
    std::shared_ptr<PageAccountService> service = std::make_shared<PageAccountService>();
    std::unique_ptr<DesktopAccountWorkspaceCoordinator> workspace;
    std::unique_ptr<DesktopPersonalAccountStore> store;
    // Declared last and so destroyed first, before the store whose operations it holds.
    Operations operations;
};

} // namespace tw::test
