/*
 * Drives a real account store through sign-in, sign-out, deletion and workspace suspension while
 * the test decides when each scripted step ends and how. The service's coroutines go through
 * step(), which counts the call, waits at a gate and throws a scripted failure before the answer
 * is read; finishing() does the same for the workspace's suspension hook. AccountHarness wires
 * both into the store and shares `service` and `counted` with the test. A gate must be set before
 * the operation that should wait at it starts, and held operations are let go before the store is
 * taken down.
 */
#include "account/kit/AccountTestKit.h"

#include "cloud/CloudAccountRecords.h"
#include "support/TestSupport.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"

#include <gtest/gtest.h>

#include <utility>

namespace tw::test {

// The first call decides the outcome: a later one returns at once and its failure is dropped.
void Gate::open(std::exception_ptr failure)
{
    if (opened_)
        return;
    opened_ = true;
    failure_ = std::move(failure);
    // Resuming runs the waiter's code inside this call. The flag and failure are set first and the
    // list is moved out, so a waiter that awaits the gate again passes straight through and cannot
    // change the vector being walked.
    const std::vector<std::coroutine_handle<>> handles = std::exchange(waiters_, {});
    for (const std::coroutine_handle<> handle : handles)
        handle.resume();
}

namespace {

// Counts before waiting, so `finishes` is already 1 while the first suspension is still held.
QCoro::Task<void> finishing(CountedHooks* counted)
{
    ++counted->finishes;
    // The local copy keeps the gate alive while waiting, even when reopen() resets `finishGate`
    // meanwhile.
    if (const std::shared_ptr<Gate> gate = counted->finishGate) {
        Gate::Awaiter waiting{gate};
        co_await waiting;
    }
    // Read after the gate, so a failure set while the suspension is held still takes effect.
    if (counted->finishFailure)
        std::rethrow_exception(counted->finishFailure);
}

} // namespace

// The hooks keep a pointer to this object, so it must stay in place and outlive the coordinator
// that holds them.
DesktopAccountLifecycleHooks CountedHooks::hooks()
{
    DesktopAccountLifecycleHooks made;
    made.invalidateAuthority = [this] {
        ++invalidations;
        if (invalidationFails)
            throw DesktopAccountLifecycleError(DesktopAccountLifecycleError::Case::localCleanupFailed);
    };
    made.finishSuspension = [this] { return finishing(this); };
    made.resumeGuest = [this] { ++resumes; };
    return made;
}

TarnwickAccountSession sampleSession(QString accountID, QString deviceID)
{
    return TarnwickAccountSession{QUrl(QStringLiteral("https://id.example.test")), QStringLiteral("subject-1"),
                                  std::move(accountID), std::move(deviceID)};
}

// Puts a new closed gate in the script; calls already waiting at an earlier gate stay with that
// one.
std::shared_ptr<Gate> ScriptedAccountService::hold(const QString& operation)
{
    auto gate = std::make_shared<Gate>();
    scripts_[operation].gate = gate;
    return gate;
}

// Opened gates stay in their scripts, and later calls pass them without suspending.
void ScriptedAccountService::openAll()
{
    for (Script& script : scripts_) {
        if (script.gate)
            script.gate->open();
    }
}

// Takes the name by value because it is needed again after the suspension. The script is looked up
// anew each time: another operation may add an entry to the hash while this one waits, which can
// invalidate references into it.
QCoro::Task<void> ScriptedAccountService::step(QString operation)
{
    ++scripts_[operation].calls;
    if (const std::shared_ptr<Gate> gate = scripts_[operation].gate) {
        Gate::Awaiter waiting{gate};
        co_await waiting;
    }
    if (const std::exception_ptr failure = scripts_[operation].failure)
        std::rethrow_exception(failure);
}

QCoro::Task<TarnwickAccountSession> ScriptedAccountService::signIn()
{
    co_await step(QStringLiteral("signIn"));
    // Copies: QCoro moves from a named value it returns, a member too.
    TarnwickAccountSession copy = session;
    co_return copy;
}

QCoro::Task<TarnwickAccountSession> ScriptedAccountService::registerAccount()
{
    co_await step(QStringLiteral("registerAccount"));
    TarnwickAccountSession copy = session;
    co_return copy;
}

QCoro::Task<std::optional<TarnwickAccountSession>> ScriptedAccountService::restore()
{
    co_await step(QStringLiteral("restore"));
    std::optional<TarnwickAccountSession> copy = remembered;
    co_return copy;
}

QCoro::Task<DesktopCloudIdentitySummary> ScriptedAccountService::loadIdentitySummary()
{
    co_await step(QStringLiteral("loadIdentitySummary"));
    // The fallback is built from `session` as it stands after the step, so a session changed while
    // the call is held shows in the summary.
    co_return summary.value_or(DesktopCloudIdentitySummary::fallback(session));
}

void ScriptedAccountService::invalidate()
{
    ++invalidations;
}

QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> ScriptedAccountService::vaultSession()
{
    co_await step(QStringLiteral("vaultSession"));
    co_return vaultSessionResult;
}

QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> ScriptedAccountService::dataSession()
{
    co_await step(QStringLiteral("dataSession"));
    // Checked after the step, so a call is counted and can be held even when no data session is
    // offered.
    if (!dataSessions)
        throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    co_return dataSessions();
}

QCoro::Task<void> ScriptedAccountService::signOut()
{
    co_await step(QStringLiteral("signOut"));
}

QCoro::Task<QList<CloudDevice>> ScriptedAccountService::devices()
{
    co_await step(QStringLiteral("devices"));
    QList<CloudDevice> copy = deviceList;
    co_return copy;
}

QCoro::Task<void> ScriptedAccountService::revokeDevice(QString id)
{
    Q_UNUSED(id);
    co_await step(QStringLiteral("revokeDevice"));
}

QCoro::Task<void> ScriptedAccountService::sendHeartbeat()
{
    co_await step(QStringLiteral("sendHeartbeat"));
}

QCoro::Task<void> ScriptedAccountService::deleteAccount()
{
    co_await step(QStringLiteral("deleteAccount"));
}

QCoro::Task<CloudDevice> ScriptedAccountService::updateDevice(QString id, std::optional<QString> displayName,
                                                              std::optional<QString> platform)
{
    Q_UNUSED(platform);
    // Recorded before the step, so held and failed renames are listed too. A missing name is kept
    // as nullopt here, while the returned device carries an empty string.
    renamedTo.push_back(displayName);
    co_await step(QStringLiteral("updateDevice"));
    CloudDevice device;
    device.id = id;
    device.displayName = displayName.value_or(QString());
    co_return device;
}

QCoro::Task<QString> ScriptedAccountService::officialAIAccessToken(QUrl url)
{
    Q_UNUSED(url);
    co_await step(QStringLiteral("officialAIAccessToken"));
    co_return QStringLiteral("token");
}

QCoro::Task<void> noPause(double seconds, std::stop_token stop)
{
    Q_UNUSED(seconds);
    Q_UNUSED(stop);
    throw CancellationError();
    // Never reached, but it makes the function a coroutine: the cancellation is then stored in the
    // task and thrown to whoever awaits it, not out of the call itself.
    co_return;
}

namespace {

QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> handOut(std::shared_ptr<ScriptedAccountService> service)
{
    co_return std::shared_ptr<DesktopCloudSessionServing>(std::move(service));
}

} // namespace

// Builds the workspace first because the store is given a reference to it. The two flags decide
// for good which options the store gets; the functions behind them are looked up at each call, so
// a test can set them later.
AccountHarness::AccountHarness(bool offersService, DesktopAccountStorageScope scope, bool offersGuestSnapshot)
{
    workspace_ = std::make_unique<DesktopAccountWorkspaceCoordinator>(counted.hooks(), std::move(scope));
    DesktopPersonalAccountStore::Options options;
    if (offersService)
        options.makeService = [this] { return handOut(service); };
    options.hasRememberedAccountSession = []() -> QCoro::Task<bool> { co_return false; };
    options.sleep = noPause;
    options.vaultSession =
        [this](DesktopAccountCoordinator&) -> QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> {
        if (!vaultSession)
            throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys);
        // The copy lives in the coroutine's frame, so the function survives until its task ends
        // even if the test assigns another to `vaultSession` meanwhile.
        const auto source = vaultSession;
        QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> handing = source();
        co_return co_await std::move(handing);
    };
    if (offersGuestSnapshot) {
        // With the option offered but `guestSnapshot` empty, a read fails as unavailable; without
        // the flag the store gets no option at all.
        options.guestSnapshot = [this](std::stop_token stop) -> QCoro::Task<DesktopCloudGuestSnapshot> {
            if (!guestSnapshot)
                throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
            const auto source = guestSnapshot;
            QCoro::Task<DesktopCloudGuestSnapshot> reading = source(std::move(stop));
            co_return co_await std::move(reading);
        };
    }
    store_ = std::make_unique<DesktopPersonalAccountStore>(*workspace_, std::move(options));
}

// Held operations are let go and given a turn of the event loop while the store still exists. The
// store goes before the workspace it refers to, and `service` and `counted` outlive both as
// members.
AccountHarness::~AccountHarness()
{
    service->openAll();
    if (counted.finishGate)
        counted.finishGate->open();
    turnEventLoop();
    operations.clear();
    store_.reset();
    workspace_.reset();
    turnEventLoop();
}

// For operations expected to succeed: one that throws is a test failure too. A failed ASSERT
// leaves just this helper, so the calling step carries on.
void AccountHarness::finish(QCoro::Task<void> task)
{
    auto ended = operations.start(std::move(task));
    ASSERT_TRUE(waitUntilDone(ended));
    EXPECT_TRUE(ended->value) << ended->failure();
}

// Prepares the service just when the phase is unavailable, so steps can call it again on a
// prepared store.
void AccountHarness::prepare()
{
    if (store_->authentication().phase() == DesktopAccountPhase::unavailable)
        finish(store_->prepareService());
    ASSERT_EQ(store_->authentication().phase(), DesktopAccountPhase::guest);
}

void AccountHarness::signIn()
{
    prepare();
    finish(store_->signIn(false));
    ASSERT_EQ(store_->authentication().phase(), DesktopAccountPhase::authenticatedLocked);
}

void AccountHarness::startSignIn()
{
    prepare();
    service->hold(QStringLiteral("signIn"));
    operations.start(store_->signIn(false));
    // step() counts and then reaches the gate without suspending in between, so once the count is
    // seen the sign-in is already held.
    ASSERT_TRUE(waitUntil([this] { return service->calls(QStringLiteral("signIn")) > 0; }, 60000));
    ASSERT_EQ(store_->authentication().phase(), DesktopAccountPhase::authenticating);
}

void AccountHarness::startSignOut()
{
    signIn();
    // Set after signIn() has run to its end, so that the sign-out alone is held.
    service->hold(QStringLiteral("signOut"));
    operations.start(store_->signOut());
    ASSERT_TRUE(waitUntil([this] { return service->calls(QStringLiteral("signOut")) > 0; }, 60000));
    ASSERT_EQ(store_->authentication().phase(), DesktopAccountPhase::cleaning);
}

// Needs no wait before the check: QCoro tasks start running when called, so the suspension has
// already got as far as the closed gate.
void AccountHarness::switchWorkspace()
{
    counted.finishGate = std::make_shared<Gate>();
    operations.start(workspace_->suspendForAuthentication());
    ASSERT_EQ(workspace_->access(), DesktopAccountStorageAccess::switching);
}

void AccountHarness::suspendWorkspace()
{
    finish(workspace_->suspendForAuthentication());
    ASSERT_EQ(workspace_->access(), DesktopAccountStorageAccess::suspended);
}

void AccountHarness::blockWorkspace()
{
    counted.finishFailure = std::make_exception_ptr(std::runtime_error("stuck"));
    // Waits without finish(), which would report a failed suspension as a test failure; the access
    // state is what counts here.
    auto ended = operations.start(workspace_->suspendForAuthentication());
    ASSERT_TRUE(waitUntilDone(ended));
    // Cleared after the operation has ended, so that a later suspension can succeed.
    counted.finishFailure = nullptr;
    ASSERT_EQ(workspace_->access(), DesktopAccountStorageAccess::blocked);
}

void AccountHarness::loseDeletionAnswer()
{
    signIn();
    (*service)[QStringLiteral("deleteAccount")].failure =
        std::make_exception_ptr(CloudAccountDeletionError::outcomeUnknown());
    // The service's error must not come out of the store's task, since finish() expects success;
    // the lost answer shows in deletionOutcomeUnknown().
    finish(store_->deleteAccount());
    ASSERT_TRUE(store_->deletionOutcomeUnknown());
}

// Lets the held operations end before the service is reset, as they still read its scripts.
// Assigning into `*service` keeps the object the store already holds, while clearing its counts,
// gates, failures and answers. The counters in `counted` carry on.
void AccountHarness::reopen()
{
    service->openAll();
    if (counted.finishGate)
        counted.finishGate->open();
    counted.finishGate.reset();
    counted.finishFailure = nullptr;
    turnEventLoop();
    operations.clear();
    *service = ScriptedAccountService{};
    finish(store_->signOut());
    ASSERT_TRUE(store_->workspaceOpen());
}

} // namespace tw::test
