// Start-up with a remembered account session, in this process on the
// offscreen platform, against the fake cloud service and the OpenID peer on
// loopback (tests/support/FakeCloudFixture). One earlier run signs in and
// leaves the session in a memory keyring; then, nine times each:
//   restore    the main thread's CPU time inside event handlers (the
//              outermost QApplication::notify calls) from the start of the
//              program's launch task until it ended with the session
//              restored, the window not shown, less what the handlers of a start without an
//              account service take over the same time; and, in a run of its
//              own, the longest stall of the event loop meanwhile
//              (UIStallProbe)
//   paint      construction to the main window's first paint, with the
//              remembered session and with no account service at all, in
//              turns that alternate which of the two starts first (the one
//              started second finds caches the first warmed), after one
//              unmeasured start of each with its window shown
// Before each measured start what the earlier starts left behind as they
// went is handled first (settleEarlierStarts).
// Beside the figure, where the restore's handler time went: the outermost
// handlers summed by receiver class and event type over all the runs, per
// run, the restore's and the start without an account's, the largest
// differences first. Under callgrind the restore's handlers are the calls of
// restoreHandler (--toggle-collect='*restoreHandler*').
// Targets: at most 2 ms of UI-thread work for the restore (median); first
// paint at most 1.05x the start without, as the median of each turn's ratio
// of the two. This machine's speed moves between two levels about a third
// apart from one start to the next, so the medians of the two kinds, each
// taken alone, depend on how many starts of each fell on the slower level;
// the turn's two starts run back to back and mostly share one. The medians
// of both kinds are printed beside it. Prints each figure beside its target
// with met or MISSED; exits with status 1 when one is missed.

#include "account/DesktopPersonalAccountStore.h"
#include "app/TarnwickApp.h"
#include "cloud/DesktopCloudSession.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "shell/views/MainWindow.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "../support/UIStallProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QEventLoop>
#include <QMetaEnum>
#include <QThread>
#include <QTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace tw;

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool waitUntil(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// What the starts before left behind as they went (their objects' deferred
// deletions, answers to their requests still under way) is handled before a
// measured start: a program starts once, and none of it is the restore's.
void settleEarlierStarts()
{
    for (int round = 0; round < 2; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 150)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class PaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// What the outermost handlers of one kind took: receiver class and event
// type, summed.
struct HandlerShare {
    double ms = 0;
    int count = 0;
};
using HandlerShares = std::map<std::string, HandlerShare>;

std::string handlerKind(QObject* receiver, QEvent* event)
{
    std::string kind = receiver ? receiver->metaObject()->className() : "(none)";
    kind += " / ";
    const char* type = QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type());
    kind += type ? type : std::to_string(static_cast<int>(event->type()));
    return kind;
}

// Times the outermost event handlers of the main thread: the UI thread's
// own work, without the event loop's waiting and polling.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    enum class Measure { off, restore, baseline };
    Measure measuring = Measure::off;
    double handlerMs = 0;
    HandlerShares restoreShares, baselineShares;

    bool notify(QObject* receiver, QEvent* event) override
    {
        // Other threads (the pool's workers, Qt's network thread) deliver
        // their own events through here too: they neither count nor touch
        // the main thread's nesting depth.
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        if (measuring == Measure::off || depth_ > 0)
            return countedNotify(receiver, event);
        // The kind is named before the handler runs: a handler may delete
        // its receiver.
        const std::string kind = handlerKind(receiver, event);
        const double start = threadCpuMs();
        const bool handled = measuring == Measure::restore ? restoreHandler(receiver, event)
                                                           : baselineHandler(receiver, event);
        const double spent = threadCpuMs() - start;
        handlerMs += spent;
        HandlerShare& share = (measuring == Measure::restore ? restoreShares : baselineShares)[kind];
        share.ms += spent;
        ++share.count;
        return handled;
    }

private:
    // Apart, so that callgrind can collect inside each alone.
    [[gnu::noinline]] bool restoreHandler(QObject* receiver, QEvent* event) { return countedNotify(receiver, event); }
    [[gnu::noinline]] bool baselineHandler(QObject* receiver, QEvent* event)
    {
        return countedNotify(receiver, event);
    }

    bool countedNotify(QObject* receiver, QEvent* event)
    {
        struct Depth {
            int& depth;
            explicit Depth(int& d) : depth(d) { ++depth; }
            ~Depth() { --depth; }
        } inHandler(depth_);
        return QApplication::notify(receiver, event);
    }
    int depth_ = 0;
};

struct Bench {
    test::FakeCloudFixture cloud;
    std::unique_ptr<test::StubBrowser> stub;
    QTemporaryDir folder;
    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> defaults;

    TarnwickApp::Options options(bool withAccount)
    {
        TarnwickApp::Options out;
        out.refreshAtLaunch = false;
        out.monitorLinuxServers = false;
        out.refreshProxmoxClusters = false;
        out.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        out.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        if (withAccount) {
            AppAccountService::Deployment deployment;
            deployment.endpoints =
                OfficialCloudEndpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
            deployment.openURL = stub->opener();
            // The account transport (libcurl) reads the system's store,
            // not Qt's default configuration: the fake's authority is the
            // deployment's, as in the program's own tests.
            deployment.extraCertificateAuthorities = {cloud.authority()};
            out.account = deployment;
        }
        return out;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication application(argc, argv);
    Bench bench;
    if (auto missing = bench.cloud.start()) {
        std::fprintf(stderr, "the fake cloud service did not start: %s\n", qPrintable(*missing));
        return 1;
    }
    bench.cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200,
                           R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true})");
    bench.stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{bench.cloud.authority()});
    bench.defaults = std::make_shared<SettingsStore>(bench.folder.filePath(QStringLiteral("defaults.ini")));
    setAppLanguageSettings(bench.defaults);

    // The earlier run: a sign-in that leaves the session remembered.
    const auto signedIn = [](TarnwickApp& app) {
        return app.personalAccount().authentication().phase() == DesktopAccountPhase::authenticatedLocked;
    };
    {
        TarnwickApp app(bench.defaults, bench.secrets, bench.options(true));
        app.startAtLaunch();
        if (!waitUntil([&] { return app.launchTaskFinished(); }, 60000)) {
            std::fprintf(stderr, "the account service was not prepared\n");
            return 1;
        }
        auto signingIn = app.personalAccount().signIn(false);
        if (!waitUntil([&] { return signedIn(app); }, 60000)) {
            std::fprintf(stderr, "the sign-in failed (account phase %d)\n",
                         static_cast<int>(app.personalAccount().authentication().phase()));
            return 1;
        }
    }

    // One start of each kind with its window shown and painted, not
    // measured: the process's first shown window pays for what every later
    // one finds ready (fonts and their glyphs, the style's and the
    // symbols' pictures), and the earlier runs above never show one. Without
    // it that cost would fall on the first start with the remembered
    // session, always measured first.
    for (const bool withAccount : {true, false}) {
        TarnwickApp app(bench.defaults, bench.secrets, bench.options(withAccount));
        PaintWatch watch;
        app.mainWindow().installEventFilter(&watch);
        app.showMainWindow();
        waitUntil([&] { return watch.painted; }, 30000);
        app.mainWindow().removeEventFilter(&watch);
        waitUntil([&] { return app.launchTaskFinished(); }, 60000);
    }

    constexpr int runs = 9;
    std::vector<double> restoreCpu, rawRestore, restoreStall, paintWith, paintWithout;
    for (int run = 0; run < runs; ++run) {
        double wallMs = 0;
        {
            // The restore's own work, the thread blocked in the event loop
            // otherwise (no probe ticking, no polling).
            settleEarlierStarts();
            TarnwickApp app(bench.defaults, bench.secrets, bench.options(true));
            QElapsedTimer clock;
            clock.start();
            application.handlerMs = 0;
            application.measuring = TimedApplication::Measure::restore;
            app.startAtLaunch();
            if (!app.launchTaskFinished()) {
                QEventLoop loop;
                QTimer guard;
                guard.setSingleShot(true);
                QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
                QObject::connect(&app, &TarnwickApp::launchTaskEnded, &loop, &QEventLoop::quit);
                guard.start(60000);
                loop.exec();
            }
            application.measuring = TimedApplication::Measure::off;
            restoreCpu.push_back(application.handlerMs);
            wallMs = double(clock.nsecsElapsed()) / 1e6;
            if (!signedIn(app)) {
                std::fprintf(stderr, "the restore failed\n");
                return 1;
            }
        }
        {
            // What the program's own first turns take in handlers over the
            // same time without an account service, taken off the figure.
            settleEarlierStarts();
            TarnwickApp app(bench.defaults, bench.secrets, bench.options(false));
            application.handlerMs = 0;
            application.measuring = TimedApplication::Measure::baseline;
            QEventLoop loop;
            QTimer end;
            end.setSingleShot(true);
            QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
            end.start(std::max(1, int(wallMs)));
            loop.exec();
            application.measuring = TimedApplication::Measure::off;
            rawRestore.push_back(restoreCpu.back());
            restoreCpu.back() -= application.handlerMs;
        }
        {
            TarnwickApp app(bench.defaults, bench.secrets, bench.options(true));
            UIStallProbe probe;
            probe.start();
            app.startAtLaunch();
            waitUntil([&] { return app.launchTaskFinished(); }, 60000);
            restoreStall.push_back(probe.stop());
        }
        const bool accountFirst = run % 2 == 0;
        for (const bool withAccount : {accountFirst, !accountFirst}) {
            QElapsedTimer clock;
            clock.start();
            TarnwickApp app(bench.defaults, bench.secrets, bench.options(withAccount));
            PaintWatch watch;
            app.mainWindow().installEventFilter(&watch);
            app.showMainWindow();
            waitUntil([&] { return watch.painted; }, 30000);
            (withAccount ? paintWith : paintWithout).push_back(double(clock.nsecsElapsed()) / 1e6);
            app.mainWindow().removeEventFilter(&watch);
            waitUntil([&] { return app.launchTaskFinished(); }, 60000);
        }
    }

    const double cpu = median(restoreCpu);
    const double stall = median(restoreStall);
    const double with = median(paintWith);
    const double without = median(paintWithout);
    std::vector<double> paintRatios;
    for (std::size_t i = 0; i < paintWith.size() && i < paintWithout.size(); ++i)
        if (paintWithout[i] > 0)
            paintRatios.push_back(paintWith[i] / paintWithout[i]);
    const double paintRatio = median(paintRatios);
    const bool restoreMet = cpu <= 2.0;
    const bool paintMet = paintRatios.size() == std::size_t(runs) && paintRatio <= 1.05;
    std::printf("restore with a remembered session: UI-thread event handlers %.2f ms (median of %d, %.2f ms before "
                "taking off a start without an account over the same time; target at most 2 ms): %s, longest stall "
                "%.2f ms\n",
                cpu, runs, median(rawRestore), restoreMet ? "met" : "MISSED", stall);
    std::printf("first paint with the remembered session against a start without an account service: %.3fx "
                "(median of %d turns' ratios, from %.3fx to %.3fx; target at most 1.05x): %s; medians %.1f ms with, "
                "%.1f ms without (%.3fx)\n",
                paintRatio, runs, paintRatios.empty() ? 0.0 : *std::min_element(paintRatios.begin(), paintRatios.end()),
                paintRatios.empty() ? 0.0 : *std::max_element(paintRatios.begin(), paintRatios.end()),
                paintMet ? "met" : "MISSED", with, without, without > 0 ? with / without : 0.0);
    // Where the restore's handler time went, per run, beside the same kinds
    // in the start without an account.
    struct Row {
        std::string kind;
        HandlerShare restore, baseline;
    };
    std::vector<Row> rows;
    for (const auto& [kind, share] : application.restoreShares) {
        const auto other = application.baselineShares.find(kind);
        rows.push_back({kind, share, other == application.baselineShares.end() ? HandlerShare{} : other->second});
    }
    for (const auto& [kind, share] : application.baselineShares)
        if (!application.restoreShares.count(kind))
            rows.push_back({kind, HandlerShare{}, share});
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.restore.ms - a.baseline.ms > b.restore.ms - b.baseline.ms;
    });
    std::printf("restore handlers by receiver / event type, per run: ms (count) with the account, without\n");
    for (std::size_t i = 0; i < rows.size() && i < 16; ++i)
        std::printf("  %-58s %6.3f (%5.1f)  %6.3f (%5.1f)\n", rows[i].kind.c_str(), rows[i].restore.ms / runs,
                    double(rows[i].restore.count) / runs, rows[i].baseline.ms / runs,
                    double(rows[i].baseline.count) / runs);
    const bool met = restoreMet && paintMet;
    std::printf("%s\n", met ? "targets met" : "targets missed");
    return met ? 0 : 1;
}
