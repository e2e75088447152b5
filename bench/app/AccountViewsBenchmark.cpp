// The account on screen, in this process, against the fake cloud service
// and the OpenID peer on loopback (tests/support/FakeCloudFixture):
//   card       the sidebar's account card in a shown window over a real
//              store and coordinator (the service scripted, the browser
//              never answering), taking a state change (signed out to the
//              browser's progress and back, twenty times a run): from the
//              store's change to the end of the card's next paint; target
//              16 ms for the largest (median of five runs)
//   login      a click on the card's "登录" in the program while the account
//              service is not prepared yet, to the call that opens the
//              browser, beside curl reading the discovery document of the
//              same peer (a fresh connection each, as the service's); five
//              alternating turns, medians; target at most curl's + 30 ms
//   gate       the main window with 20 terminal tabs open, unconnected
//              (their servers on a closed loopback port whose host key was
//              never approved: the connect gate refuses each before any
//              connection, and each tab shows its failure), put behind the
//              workspace gate and back ten times a run: the largest UI stall
//              (UIStallProbe), with the steps of its rounds and the window's
//              paint passes after covering and after showing again (their
//              processor time and the widgets that took most of it); target
//              16 ms on the median of five runs. The tabs' expected
//              connection failures are counted rather than logged one by one.

#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountWorkspaceGate.h"
#include "app/TarnwickApp.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "shell/NavigationCoordinator.h"
#include "shell/SettingsRouter.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "support/FakeCloudFixture.h"
#include "support/HeldAccountService.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "../support/UIStallProbe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace tw;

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

// Times the end of a widget's paint after a mark: the filter paints the
// widget itself, then reads the clock.
class PaintClock : public QObject {
public:
    explicit PaintClock(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    void mark() { marked_.emplace(); marked_->start(); }
    bool hasMark() const { return marked_.has_value(); }
    std::vector<double> figures;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != widget_ || event->type() != QEvent::Paint || inside_)
            return false;
        inside_ = true;
        QCoreApplication::sendEvent(widget_, event);
        inside_ = false;
        if (marked_) {
            figures.push_back(double(marked_->nsecsElapsed()) / 1e6);
            marked_.reset();
        }
        return true;
    }

private:
    QWidget* widget_;
    std::optional<QElapsedTimer> marked_;
    bool inside_ = false;
};

// The program's paints as they are delivered: while timing, each widget's
// paint event is timed on its own in the thread's processor time (a paint
// drawn inside another's, as under a graphics effect, counts for itself
// only; a loaded machine's waits count for none), summed by widget class,
// and each paint pass of a window (its update request, flush included) is
// timed whole, in processor time as well.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    struct Pass {
        double ms = 0;
        // Widget classes by the time their paints took in the pass, largest
        // first.
        std::vector<std::pair<QString, double>> widgets;
    };

    void startTiming()
    {
        timing_ = true;
        largest_ = {};
    }
    // The largest pass since startTiming().
    Pass stopTiming()
    {
        timing_ = false;
        return largest_;
    }

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!timing_ || !receiver->isWidgetType()
            || (event->type() != QEvent::Paint && event->type() != QEvent::UpdateRequest))
            return QApplication::notify(receiver, event);
        const bool pass = event->type() == QEvent::UpdateRequest;
        if (pass && inPass_)
            return QApplication::notify(receiver, event);
        if (pass) {
            inPass_ = true;
            byClass_.clear();
        }
        const double started = UIStallProbe::threadCpuMs();
        const double nestedBefore = nested_;
        nested_ = 0;
        const bool handled = QApplication::notify(receiver, event);
        const double ms = UIStallProbe::threadCpuMs() - started;
        if (pass) {
            inPass_ = false;
            if (ms > largest_.ms) {
                largest_.ms = ms;
                largest_.widgets.assign(byClass_.begin(), byClass_.end());
                std::sort(largest_.widgets.begin(), largest_.widgets.end(),
                          [](const auto& a, const auto& b) { return a.second > b.second; });
            }
        } else {
            byClass_[widgetClass(receiver)] += ms - nested_;
        }
        nested_ = nestedBefore + (pass ? 0 : ms);
        return handled;
    }

private:
    static QString widgetClass(QObject* widget)
    {
        // Classes of an anonymous namespace are named by their object name.
        QString name = QString::fromLatin1(widget->metaObject()->className());
        if (!widget->objectName().isEmpty())
            name += QLatin1Char('#') + widget->objectName();
        return name;
    }

    bool timing_ = false;
    bool inPass_ = false;
    double nested_ = 0;
    std::map<QString, double> byClass_;
    Pass largest_;
};

// Counts the log lines of the gate runs' tabs failing as they are set up to
// (refused by the host-key check) instead of printing each of them; every
// other line passes to the handler before.
class ExpectedTerminalFailures {
public:
    ExpectedTerminalFailures() { previous_ = qInstallMessageHandler(&ExpectedTerminalFailures::handle); }
    ~ExpectedTerminalFailures() { qInstallMessageHandler(previous_); }
    static int count() { return count_; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg && qstrcmp(context.category, "tw.terminal") == 0
            && message.startsWith(QStringLiteral("Terminal connection failed:"))
            && message.contains(localized("请在 SSH 配置中核对并确认服务器主机指纹，然后重试。"))) {
            ++count_;
            return;
        }
        if (previous_)
            previous_(type, context, message);
    }

    static inline QtMessageHandler previous_ = nullptr;
    static inline std::atomic<int> count_ = 0;
};

QCoro::Task<bool> nothingRemembered()
{
    co_return false;
}

// One run of the card: 40 changes, the largest time to the painted card.
std::optional<double> cardRun()
{
    auto service = std::make_shared<test::HeldAccountService>();
    DesktopAccountLifecycleHooks hooks;
    hooks.invalidateAuthority = [] {};
    hooks.finishSuspension = []() -> QCoro::Task<void> { co_return; };
    hooks.resumeGuest = [] {};
    DesktopAccountWorkspaceCoordinator workspace(std::move(hooks));
    DesktopPersonalAccountStore::Options options;
    options.makeService = [service] { return test::handOver(service); };
    options.hasRememberedAccountSession = [] { return nothingRemembered(); };
    DesktopPersonalAccountStore store(workspace, std::move(options));
    DesktopSettingsRouter router;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* card = new DesktopSidebarAccountCard(store, router, {}, &window);
    layout->addWidget(card);
    layout->addStretch(1);
    window.resize(250, 400);
    window.show();
    if (!waitUntil([&] { return window.isVisible() && card->isVisible(); }, 10000))
        return std::nullopt;
    {
        auto preparing = store.prepareService();
        waitUntil([&] { return store.authentication().phase() == DesktopAccountPhase::guest; }, 10000);
    }
    PaintClock clock(card);
    int seen = card->presentationChanges();
    QObject::connect(&store, &DesktopPersonalAccountStore::changed, card, [&] {
        // The first change the card has not painted yet starts the clock.
        if (card->presentationChanges() != seen) {
            seen = card->presentationChanges();
            if (!clock.hasMark())
                clock.mark();
        }
    });
    waitUntil([] { return false; }, 100);
    for (int change = 0; change < 20; ++change) {
        service->hold(QStringLiteral("signIn"));
        auto signingIn = store.signIn(false);
        waitUntil([&] { return !clock.hasMark() && service->isWaiting(QStringLiteral("signIn")); }, 10000);
        auto cancelling = store.cancelSignIn();
        waitUntil([&] { return store.authentication().phase() == DesktopAccountPhase::guest && !clock.hasMark(); },
                  10000);
        service->releaseAll();
        waitUntil([] { return false; }, 20);
    }
    if (clock.figures.size() < 40)
        std::fprintf(stderr, "the card painted %zu of its changes apart\n", clock.figures.size());
    if (clock.figures.size() < 20)
        return std::nullopt;
    return *std::max_element(clock.figures.begin(), clock.figures.end());
}

struct Bench {
    test::FakeCloudFixture cloud;
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> defaults;
    QString authorityFile;

    TarnwickApp::Options options(std::function<bool(const QUrl&)> open)
    {
        TarnwickApp::Options out;
        out.refreshAtLaunch = false;
        out.monitorLinuxServers = false;
        out.refreshProxmoxClusters = false;
        out.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        out.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        out.prepareAccountAtLaunch = false;
        if (open) {
            AppAccountService::Deployment deployment;
            deployment.endpoints =
                OfficialCloudEndpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
            deployment.extraCertificateAuthorities = {cloud.authority()};
            deployment.openURL = std::move(open);
            out.account = deployment;
        }
        return out;
    }

    // curl reading the discovery document over a fresh connection.
    std::optional<double> curlDiscovery()
    {
        QProcess curl;
        const QString url = cloud.issuer() + QStringLiteral("/.well-known/openid-configuration");
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-w"), QStringLiteral("%{http_code} %{time_total}"),
                                            QStringLiteral("--cacert"), authorityFile, url});
        if (!curl.waitForFinished(30000))
            return std::nullopt;
        const QStringList out = QString::fromUtf8(curl.readAllStandardOutput()).split(u' ');
        if (out.size() != 2 || out[0] != QStringLiteral("200"))
            return std::nullopt;
        return out[1].toDouble() * 1000.0;
    }
};

// One click on "登录" with the service not prepared: click to browser.
std::optional<double> loginRun(Bench& bench)
{
    std::optional<QElapsedTimer> clicked;
    std::optional<double> opened;
    const std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    TarnwickApp app(bench.defaults, secrets, bench.options([&](const QUrl&) {
        if (clicked && !opened)
            opened = double(clicked->nsecsElapsed()) / 1e6;
        return true;
    }));
    app.showMainWindow();
    if (!waitUntil([&] { return app.launchTaskFinished(); }, 30000))
        return std::nullopt;
    auto* card = qobject_cast<DesktopSidebarAccountCard*>(app.mainWindow().sidebar()->accountCard());
    if (!card || app.personalAccount().authentication().phase() != DesktopAccountPhase::unavailable)
        return std::nullopt;
    waitUntil([] { return false; }, 50);
    clicked.emplace();
    clicked->start();
    card->signInButton()->click();
    waitUntil([&] { return opened.has_value(); }, 30000);
    auto cancelling = app.personalAccount().cancelSignIn();
    waitUntil([&] { return app.personalAccount().authentication().phase() == DesktopAccountPhase::guest; }, 30000);
    return opened;
}

// One run of the gate: its largest stall with where it went, and the
// steps of its rounds (the largest of each over the run).
struct GateRun {
    double stallMs = 0;
    UIStallProbe::Stall stall;
    double suspendCallMs = 0; // suspendForAuthentication() until it returns
    double coverMs = 0;       // from the call until the content is covered
    double resumeCallMs = 0;  // resumeFromSuspension() until it returns
    double uncoverMs = 0;     // from the call until the content shows again
    // The window's largest paint pass after covering and after showing
    // again, with the widget classes that took the most of it.
    TimedApplication::Pass coverPaint;
    TimedApplication::Pass uncoverPaint;
};

// One run of the gate with 20 tabs: the largest stall over ten rounds.
std::optional<GateRun> gateRun(Bench& bench, int run)
{
    const std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    // Defaults of this run alone: the terminal workspace keeps its tabs there.
    const auto defaults =
        std::make_shared<SettingsStore>(bench.folder.filePath(QStringLiteral("gate-%1.ini").arg(run)));
    TarnwickApp app(defaults, secrets, bench.options({}));
    app.showMainWindow();
    app.navigation().navigate(NavigationRoute::terminalWorkspace());
    TerminalWorkspaceStore& terminals = app.terminalWorkspace();
    std::vector<QCoro::Task<void>> opening;
    for (int tab = 0; tab < 20; ++tab) {
        ManagedServer server;
        server.id = makeUuid();
        server.name = QStringLiteral("tab-%1").arg(tab);
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("127.0.0.1");
        server.port = 1;
        server.username = QStringLiteral("ops");
        const KeychainManager::SSHCredentialInfo login{server.host, server.port, server.username,
                                                       QStringLiteral("unused"), std::nullopt, Date::now()};
        opening.push_back(terminals.openSSHSession(server, login, terminals.takeLease()));
    }
    if (!waitUntil([&] { return terminals.sessions().size() == 20; }, 30000))
        return std::nullopt;
    waitUntil([] { return false; }, 500);
    DesktopAccountWorkspaceCoordinator& workspace = app.accountWorkspace();
    DesktopAccountWorkspaceGate& gate = app.mainWindowGate();
    UIStallProbe probe(UIStallProbe::Breakdown::on);
    GateRun out;
    QElapsedTimer step;
    probe.start();
    auto* timed = static_cast<TimedApplication*>(QCoreApplication::instance());
    const auto keepLarger = [](TimedApplication::Pass& kept, TimedApplication::Pass pass) {
        if (pass.ms > kept.ms)
            kept = std::move(pass);
    };
    for (int round = 0; round < 10; ++round) {
        timed->startTiming();
        step.start();
        auto suspending = workspace.suspendForAuthentication();
        out.suspendCallMs = std::max(out.suspendCallMs, double(step.nsecsElapsed()) / 1e6);
        if (!waitUntil([&] { return !gate.showsContent(); }, 10000))
            return std::nullopt;
        out.coverMs = std::max(out.coverMs, double(step.nsecsElapsed()) / 1e6);
        waitUntil([] { return false; }, 50);
        keepLarger(out.coverPaint, timed->stopTiming());
        timed->startTiming();
        step.start();
        workspace.resumeFromSuspension();
        out.resumeCallMs = std::max(out.resumeCallMs, double(step.nsecsElapsed()) / 1e6);
        if (!waitUntil([&] { return gate.showsContent(); }, 10000))
            return std::nullopt;
        out.uncoverMs = std::max(out.uncoverMs, double(step.nsecsElapsed()) / 1e6);
        waitUntil([] { return false; }, 50);
        keepLarger(out.uncoverPaint, timed->stopTiming());
    }
    out.stallMs = probe.stop();
    out.stall = probe.largestStall();
    return out;
}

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
    bench.defaults = std::make_shared<SettingsStore>(bench.folder.filePath(QStringLiteral("defaults.ini")));
    setAppLanguageSettings(bench.defaults);
    bench.authorityFile = bench.folder.filePath(QStringLiteral("authority.pem"));
    {
        QFile pem(bench.authorityFile);
        if (!pem.open(QIODevice::WriteOnly) || pem.write(bench.cloud.authority().toPem()) <= 0) {
            std::fprintf(stderr, "the authority could not be written\n");
            return 1;
        }
    }

    const ExpectedTerminalFailures expectedFailures;
    constexpr int runs = 5;
    std::vector<double> card, login, curl, gate;
    std::vector<GateRun> gateRuns;
    for (int run = 0; run < runs; ++run) {
        const auto cardFigure = cardRun();
        const auto curlFigure = bench.curlDiscovery();
        const auto loginFigure = loginRun(bench);
        const auto gateFigure = gateRun(bench, run);
        if (!cardFigure || !curlFigure || !loginFigure || !gateFigure) {
            std::fprintf(stderr, "run %d did not complete (card %d, curl %d, login %d, gate %d)\n", run,
                         cardFigure.has_value(), curlFigure.has_value(), loginFigure.has_value(),
                         gateFigure.has_value());
            return 1;
        }
        const auto widgets = [](const TimedApplication::Pass& pass) {
            double painted = 0;
            for (const auto& widget : pass.widgets)
                painted += widget.second;
            QStringList named{QStringLiteral("widgets %1 ms, the window's own passes and flush %2 ms")
                                  .arg(painted, 0, 'f', 2)
                                  .arg(pass.ms - painted, 0, 'f', 2)};
            for (std::size_t i = 0; i < pass.widgets.size() && i < 5; ++i)
                named << QStringLiteral("%1 %2 ms").arg(pass.widgets[i].first).arg(pass.widgets[i].second, 0, 'f', 2);
            return named.join(QStringLiteral(", "));
        };
        std::printf("run %d: card %.2f ms, curl %.1f ms, login %.1f ms, gate %.2f ms (its largest stall: own cpu %.2f "
                    "ms, waiting for a processor %.2f ms; steps, largest of the run: suspend call %.2f ms, covered "
                    "%.2f ms, its paint %.2f ms cpu; resume call %.2f ms, shown again %.2f ms, its paint %.2f ms cpu: %s)\n",
                    run, *cardFigure, *curlFigure, *loginFigure, gateFigure->stallMs, gateFigure->stall.ownCpuMs,
                    gateFigure->stall.runDelayMs, gateFigure->suspendCallMs, gateFigure->coverMs,
                    gateFigure->coverPaint.ms, gateFigure->resumeCallMs, gateFigure->uncoverMs,
                    gateFigure->uncoverPaint.ms, qPrintable(widgets(gateFigure->uncoverPaint)));
        card.push_back(*cardFigure);
        curl.push_back(*curlFigure);
        login.push_back(*loginFigure);
        gate.push_back(gateFigure->stallMs);
        gateRuns.push_back(*gateFigure);
    }
    std::printf("the gate runs' terminal tabs, unconnected as set up: %d connection failures of the host-key "
                "check (not logged one by one)\n",
                ExpectedTerminalFailures::count());
    const double cardMs = median(card);
    const double loginMs = median(login);
    const double curlMs = median(curl);
    const double gateMs = median(gate);
    const bool cardMet = cardMs <= 16.0;
    const bool loginMet = loginMs <= curlMs + 30.0;
    const bool gateMet = gateMs <= 16.0;
    std::printf("account card: a state change to its painted card, largest of a run %.2f ms (median of %d runs; "
                "target 16 ms) %s\n",
                cardMs, runs, cardMet ? "met" : "MISSED");
    std::printf("登录 to the browser-open call %.1f ms, curl's discovery round trip %.1f ms (medians of %d; target "
                "at most curl + 30 ms) %s\n",
                loginMs, curlMs, runs, loginMet ? "met" : "MISSED");
    std::printf("workspace gate on and off with 20 terminal tabs: largest UI stall %.2f ms (median of %d runs; "
                "target 16 ms) %s\n",
                gateMs, runs, gateMet ? "met" : "MISSED");
    return cardMet && loginMet && gateMet ? 0 : 1;
}
