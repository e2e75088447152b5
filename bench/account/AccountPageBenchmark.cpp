// The settings window opened on the account page over the real personal
// account store, signed in (with an account service that answers from
// memory) and listing eight devices: the time from making the window to its
// first painted frame, offscreen or under the benchmark script's X server
// (target 150 ms for the slowest of the runs). Exits with status 1 when the
// target is missed.

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "design/DesktopAppearance.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/TarnwickSettingsView.h"

#include <QApplication>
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

// Limit in milliseconds for the slowest run, not the average: nine runs at 90 ms and one at 151 ms
// still miss it. main compares it with the figures the benchmark function collected and turns the
// result into the exit status.
constexpr double targetMilliseconds = 150;

TarnwickAccountSession benchSession()
{
    return TarnwickAccountSession{QUrl(QStringLiteral("https://id.example.invalid/")), QStringLiteral("subject"),
                                  QStringLiteral("5f1c2e9a-0b7d-4d7e-8a40-3c0f6b2d9e11"), QStringLiteral("device-0")};
}

// The account service of the benchmark: every answer from memory.
class MemoryAccountService : public DesktopCloudSessionServing {
public:
    QCoro::Task<TarnwickAccountSession> signIn() override { co_return benchSession(); }
    QCoro::Task<TarnwickAccountSession> registerAccount() override { co_return benchSession(); }
    // No session is remembered, so the signed-in state comes only from main's explicit signIn
    // call.
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override { co_return std::nullopt; }
    QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() override
    {
        co_return DesktopCloudIdentitySummary(QStringLiteral("lin.chen"), false, benchSession());
    }
    void invalidate() override {}
    QCoro::Task<void> signOut() override { co_return; }
    QCoro::Task<QList<CloudDevice>> devices() override
    {
        QList<CloudDevice> list;
        // Mixes the rows: devices 0, 3 and 6 are ios and the rest linux, the even ones are online,
        // and each was last seen ten minutes before the one above it, so device-3 is 1800 seconds
        // back. device-0 carries the device id of benchSession. main checks for exactly eight
        // entries, so a change to this bound must be made there too.
        for (int i = 0; i < 8; ++i) {
            CloudDevice device;
            device.id = QStringLiteral("device-%1").arg(i);
            device.displayName = QStringLiteral("工作站 %1").arg(i);
            device.platform = i % 3 == 0 ? QStringLiteral("ios") : QStringLiteral("linux");
            device.online = i % 2 == 0;
            device.lastSeenAt = QDateTime::currentDateTimeUtc().addSecs(-600 * i);
            list.append(device);
        }
        co_return list;
    }
    QCoro::Task<void> revokeDevice(QString) override { co_return; }
    QCoro::Task<void> sendHeartbeat() override { co_return; }
    QCoro::Task<void> deleteAccount() override { co_return; }
    QCoro::Task<CloudDevice> updateDevice(QString, std::optional<QString>, std::optional<QString>) override
    {
        co_return CloudDevice{};
    }
    QCoro::Task<QString> officialAIAccessToken(QUrl) override { co_return QString(); }
};

// What main lends to the benchmark function, and where the function leaves its timings. The raw
// pointers refer to locals of main, which must outlive the runs.
struct Bench {
    std::shared_ptr<SettingsStore> settings;
    DesktopAppearance* appearance = nullptr;
    DesktopPersonalAccountStore* account = nullptr;
    DesktopSettingsRouter* router = nullptr;
    std::vector<double> figures;
};
// A registered benchmark function receives only its State, so the rest reaches it through this
// pointer. main sets it before the runs and clears it afterwards.
Bench* bench = nullptr;

// Spins the event loop until the window system reports the window exposed. The handle is null
// until the native window exists, hence the test before the call. After 5 seconds it returns
// regardless; the wait is inside the timed span, so such a run lands far above the target.
void waitUntilExposed(QWidget& window)
{
    QElapsedTimer waited;
    waited.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void AccountPageFirstPaint(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer clock;
        // Started before the context is filled, so building the view counts as well as showing it.
        clock.start();
        SettingsPageContext context;
        context.defaults = bench->settings;
        context.appearance = bench->appearance;
        context.account = bench->account;
        auto window = std::make_unique<TarnwickSettingsView>(std::move(context), *bench->router);
        window->show();
        waitUntilExposed(*window);
        // Exposure alone does not prove that the widgets have drawn. repaint() paints
        // synchronously, so a complete paint has ended when the clock is read.
        window->repaint();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        bench->figures.push_back(ms);
        state.SetIterationTime(ms / 1000);
        // Teardown comes after the clock is read and is not counted. Handling the events it leaves
        // behind here keeps them out of the next run's time.
        window.reset();
        QApplication::processEvents();
    }
}

// Manual time makes the library report the value given to SetIterationTime, without the teardown
// in the loop.
BENCHMARK(AccountPageFirstPaint)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Drives a coroutine to its end from ordinary code by pumping the event loop, dropping its result.
// If the task throws, done stays false and the loop runs to its 30 second limit. Neither case is
// reported here, which is why main checks the account's state afterwards.
template <typename T>
void run(QCoro::Task<T> task)
{
    bool done = false;
    auto wrap = [](QCoro::Task<T> inner, bool& flag) -> QCoro::Task<void> {
        co_await std::move(inner);
        flag = true;
    };
    QCoro::Task<void> running = wrap(std::move(task), done);
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    using namespace tw;
    QTemporaryDir dir;
    // The settings file lives in a temporary directory, so the user's own settings neither affect
    // the figures nor change.
    auto settings = std::make_shared<SettingsStore>(dir.path() + QStringLiteral("/settings.ini"));
    setAppLanguageSettings(settings);
    QApplication::setFont(TWFont::style(TextStyle::body));
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    DesktopAppearance::setCurrent(&appearance);
    DesktopAccountLifecycleHooks hooks;
    hooks.invalidateAuthority = [] {};
    hooks.finishSuspension = []() -> QCoro::Task<void> { co_return; };
    hooks.resumeGuest = [] {};
    DesktopAccountWorkspaceCoordinator workspace(std::move(hooks));
    auto service = std::make_shared<MemoryAccountService>();
    DesktopPersonalAccountStore::Options options;
    // Every call hands out the same service object.
    options.makeService = [service]() -> QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> { co_return service; };
    options.hasRememberedAccountSession = []() -> QCoro::Task<bool> { co_return false; };
    // Never waits: whoever awaits it gets a CancellationError at once.
    options.sleep = [](double, std::stop_token) -> QCoro::Task<void> { throw CancellationError(); };
    DesktopPersonalAccountStore account(workspace, std::move(options));
    // Sign-in and both refreshes are finished before any timing starts, so the runs measure
    // opening the page and not loading the account.
    run(account.prepareService());
    run(account.signIn(false));
    run(account.authentication().refreshDevices());
    run(account.authentication().refreshIdentity());
    // Without this check a failed sign-in or a short device list would be timed as if it were the
    // full page.
    if (account.authentication().phase() != DesktopAccountPhase::authenticatedLocked
        || account.authentication().devices().size() != 8) {
        std::printf("the account did not reach the signed-in state with its devices\n");
        return 1;
    }
    DesktopSettingsRouter router;
    Bench state{settings, &appearance, &account, &router, {}};
    bench = &state;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Sorted, the last figure is the slowest and the one at size / 2 the median; with ten runs
    // that is index 5, the upper of the two middle values. When no benchmark ran, for instance
    // because a filter excluded it, the list is empty and the target counts as missed.
    std::sort(state.figures.begin(), state.figures.end());
    const double slowest = state.figures.empty() ? 0 : state.figures.back();
    const double median = state.figures.empty() ? 0 : state.figures[state.figures.size() / 2];
    const bool met = !state.figures.empty() && slowest <= targetMilliseconds;
    std::printf("%-52s median %6.2f ms, slowest %6.2f ms  (target %.0f ms)  %s\n",
                "account page in the settings window to first paint", median, slowest, targetMilliseconds,
                met ? "met" : "MISSED");
    // The global pointers are cleared while the locals they refer to still exist.
    bench = nullptr;
    DesktopAppearance::setCurrent(nullptr);
    setAppLanguageSettings(nullptr);
    return met ? 0 : 1;
}
