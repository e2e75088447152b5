// The vault window over the real personal account store, signed in (with an
// account service that answers from memory) and its vault session answering
// from memory with the vault unlocked and three devices waiting for
// approval: the time from making the window to its first painted frame of
// that state (the window's own refresh included), offscreen or under the
// benchmark script's X server (target 150 ms for the slowest of the runs).
// Exits with status 1 when the target is missed.

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/DesktopVaultCoordinator.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultRootKey.h"
#include "design/DesktopAppearance.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "shell/views/DesktopVaultWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace tw {
namespace {

// Limit in milliseconds for the slowest run. The figures gathered in VaultWindowFirstPaint are
// held against it in main, so one run of 151 ms among faster ones is enough for exit status 1.
constexpr double targetMilliseconds = 150;

// The address, subject and account id here are repeated in the scope that MemoryVaultSession
// builds its requests for; change them together so that the account and its vault requests keep
// naming the same identity.
TarnwickAccountSession benchSession()
{
    return TarnwickAccountSession{QUrl(QStringLiteral("https://id.example.invalid/")), QStringLiteral("subject"),
                                  QStringLiteral("5f1c2e9a-0b7d-4d7e-8a40-3c0f6b2d9e11"), QStringLiteral("device-0")};
}

class MemoryAccountService : public DesktopCloudSessionServing {
public:
    QCoro::Task<TarnwickAccountSession> signIn() override { co_return benchSession(); }
    QCoro::Task<TarnwickAccountSession> registerAccount() override { co_return benchSession(); }
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override { co_return std::nullopt; }
    QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() override
    {
        co_return DesktopCloudIdentitySummary(QStringLiteral("lin.chen"), false, benchSession());
    }
    void invalidate() override {}
    QCoro::Task<void> signOut() override { co_return; }
    // No devices are listed for the account. The three waiting devices of the vault window come
    // from the vault session's snapshot instead.
    QCoro::Task<QList<CloudDevice>> devices() override { co_return QList<CloudDevice>{}; }
    QCoro::Task<void> revokeDevice(QString) override { co_return; }
    QCoro::Task<void> sendHeartbeat() override { co_return; }
    QCoro::Task<void> deleteAccount() override { co_return; }
    QCoro::Task<CloudDevice> updateDevice(QString, std::optional<QString>, std::optional<QString>) override
    {
        co_return CloudDevice{};
    }
    QCoro::Task<QString> officialAIAccessToken(QUrl) override { co_return QString(); }
};

// The vault of the benchmark: unlocked, three other devices waiting.
class MemoryVaultSession : public DesktopVaultSessionServing {
public:
    // Builds the unlocked state once, so that refresh() only has to copy it. The anchor is derived
    // from the same root key and scope that the requests belong to, which keeps the snapshot
    // consistent in itself.
    MemoryVaultSession()
    {
        const VaultScope scope = VaultScope::validated(
            QStringLiteral("https://id.example.invalid/"), QStringLiteral("subject"),
            QStringLiteral("5f1c2e9a-0b7d-4d7e-8a40-3c0f6b2d9e11"), QStringLiteral("7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8"));
        // Fixed bytes are enough for the root key, as nothing here is stored or sent. Its first
        // argument, 1, is the same number that each request below is made with.
        const VaultRootKey root(1, QByteArray(32, char(0x42)));
        const QByteArray anchor = VaultCrypto::authorizationPublicKey(root, scope);
        snapshot_.phase = DesktopVaultPhase::unlocked;
        for (int i = 0; i < 3; ++i) {
            // Each request gets a newly generated wrapping key and its own name, laptop-0 to
            // laptop-2, so the three are distinct entries. They are stamped with the current time,
            // taken when the session is made.
            const VaultDeviceWrappingKey key = VaultDeviceWrappingKey::generate();
            snapshot_.requests.push_back(VaultUnlockRequest::fresh(scope, 1, QStringLiteral("laptop-%1").arg(i),
                                                                   QByteArray(32, char(0x11)), key, anchor,
                                                                   QDateTime::currentSecsSinceEpoch()));
        }
    }
    // Returns a copy, so the stored snapshot stays intact for later refreshes. It completes
    // without suspending.
    QCoro::Task<DesktopVaultSnapshot> refresh() override { co_return DesktopVaultSnapshot(snapshot_); }
    QCoro::Task<void> createVault() override { co_return; }
    QCoro::Task<std::optional<VaultRecoveryKit>> pendingRecoveryKit() override { co_return std::nullopt; }
    QCoro::Task<void> confirmRecoveryBackup(bool) override { co_return; }
    QCoro::Task<void> requestUnlock() override { co_return; }
    QCoro::Task<void> completeUnlock(QString) override { co_return; }
    QCoro::Task<std::optional<VaultUnlockExchange>> openRequest(VaultUnlockRequest) override
    {
        co_return std::nullopt;
    }
    // Like the other operations that would alter the vault, this does nothing: the three requests
    // are still in the snapshot afterwards.
    QCoro::Task<void> approve(VaultUnlockRequest, QString) override { co_return; }
    QCoro::Task<void> recover(VaultRecoveryKit) override { co_return; }
    QCoro::Task<void> continueRecovery() override { co_return; }
    QCoro::Task<void> rotate(std::set<QString>) override { co_return; }
    QCoro::Task<std::vector<QString>> rotateWithout(QString) override { co_return std::vector<QString>(); }
    QCoro::Task<VaultRevocationOutcome> recordRevocation(QString) override { co_return VaultRevocationOutcome{}; }
    QCoro::Task<void> confirmMember(QString, QString) override { co_return; }
    QCoro::Task<void> confirmHistory(bool) override { co_return; }
    QCoro::Task<void> abandonCreation() override { co_return; }
    QCoro::Task<void> removeLocalKeys() override { co_return; }
    QCoro::Task<void> removeLocalMaterial() override { co_return; }
    void stop() override {}

private:
    // Filled by the constructor and not changed after it, so each refresh reports the same state.
    DesktopVaultSnapshot snapshot_;
};

// The benchmark function takes only its State, so main passes the store and the list for the
// timings through these two pointers. Both refer to locals of main and are valid only during the
// runs.
DesktopPersonalAccountStore* account = nullptr;
std::vector<double>* figures = nullptr;

// Pumps the event loop until the condition holds or the limit passes. The condition is tested
// first, so one that already holds returns without handling any event. A timeout is not reported;
// callers have to look at the state themselves.
void processUntil(const std::function<bool()>& done, int limitMs = 5000)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < limitMs)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void VaultWindowFirstPaint(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh coordinator each time: no snapshot is carried over.
        account->discardAccountViews();
        // Done before the clock starts, so replacing the coordinator is not part of the figure.
        account->prepareVault();
        QElapsedTimer clock;
        clock.start();
        auto window = std::make_unique<DesktopVaultWindow>(*account);
        window->show();
        window->activateWindow();
        // The handle is null until the native window has been created, so it is tested before
        // isExposed() is called.
        processUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
        // An exposed window may still lack the vault's state. This second wait lasts until the
        // coordinator holds a snapshot, and passes at once if that arrived during the first wait.
        // Each wait has its own 5 second limit, and both count towards the figure.
        processUntil([&] { return account->vault() && account->vault()->snapshot().has_value(); });
        // Paints synchronously, so the frame that ends the timing is drawn after the snapshot
        // arrived. Reading the clock before this line would leave that paint out.
        window->repaint();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        figures->push_back(ms);
        state.SetIterationTime(ms / 1000);
        // The window is destroyed, and the events left behind are handled, before the next round
        // discards the coordinator. None of this is in the measured time.
        window.reset();
        QApplication::processEvents();
    }
}

// Ten rounds, reported with the time handed to SetIterationTime; the library's own clock would
// also count the coordinator's replacement and the window's teardown.
BENCHMARK(VaultWindowFirstPaint)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Lets main wait for a coroutine: the wrapper awaits the task, drops its result and sets the flag
// that processUntil watches. A task that throws never sets it, so the call returns after 30
// seconds and the failure shows only in the store's phase.
template <typename T>
void run(QCoro::Task<T> task)
{
    bool done = false;
    auto wrap = [](QCoro::Task<T> inner, bool& flag) -> QCoro::Task<void> {
        co_await std::move(inner);
        flag = true;
    };
    QCoro::Task<void> running = wrap(std::move(task), done);
    processUntil([&] { return done; }, 30000);
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    using namespace tw;
    QTemporaryDir dir;
    auto settings = std::make_shared<SettingsStore>(dir.path() + QStringLiteral("/settings.ini"));
    setAppLanguageSettings(settings);
    QApplication::setFont(TWFont::style(TextStyle::body));
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    DesktopAppearance::setCurrent(&appearance);
    DesktopAccountLifecycleHooks hooks;
    // The lifecycle hooks do nothing, since no workspace is open beside the account here.
    hooks.invalidateAuthority = [] {};
    hooks.finishSuspension = []() -> QCoro::Task<void> { co_return; };
    hooks.resumeGuest = [] {};
    DesktopAccountWorkspaceCoordinator workspace(std::move(hooks));
    auto service = std::make_shared<MemoryAccountService>();
    DesktopPersonalAccountStore::Options options;
    options.makeService = [service]() -> QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> { co_return service; };
    options.hasRememberedAccountSession = []() -> QCoro::Task<bool> { co_return false; };
    options.sleep = [](double, std::stop_token) -> QCoro::Task<void> { throw CancellationError(); };
    // Makes a new session on each call, with newly generated request keys and times, unlike
    // makeService, which shares one service.
    options.vaultSession = [](DesktopAccountCoordinator&) -> QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> {
        co_return std::make_shared<MemoryVaultSession>();
    };
    DesktopPersonalAccountStore store(workspace, std::move(options));
    run(store.prepareService());
    run(store.signIn(false));
    // Stops before timing if sign-in did not take effect, as the window would then be measured in
    // another state.
    if (store.authentication().phase() != DesktopAccountPhase::authenticatedLocked) {
        std::printf("the account did not reach the signed-in state\n");
        return 1;
    }
    std::vector<double> runs;
    account = &store;
    figures = &runs;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::sort(runs.begin(), runs.end());
    const double slowest = runs.empty() ? 0 : runs.back();
    // The upper middle value for an even count: with ten sorted runs, index 5. An empty list gives
    // 0 here, but met also requires at least one run, so that 0 cannot pass as a fast result.
    const double median = runs.empty() ? 0 : runs[runs.size() / 2];
    const bool met = !runs.empty() && slowest <= targetMilliseconds;
    std::printf("%-52s median %6.2f ms, slowest %6.2f ms  (target %.0f ms)  %s\n",
                "vault window, unlocked with requests, to first paint", median, slowest, targetMilliseconds,
                met ? "met" : "MISSED");
    account = nullptr;
    figures = nullptr;
    // Drops the last round's coordinator and handles the events this posts while the appearance
    // and the language settings are still in place; those are detached only afterwards.
    store.discardAccountViews();
    QApplication::processEvents();
    DesktopAppearance::setCurrent(nullptr);
    setAppLanguageSettings(nullptr);
    return met ? 0 : 1;
}
