// Start-up with many saved servers. The real program (the build's tarnwick)
// runs under Xvfb with fixture settings in a temporary XDG config and data
// home holding 0, 100, 1000 and 5000 servers; every server points at a
// loopback address of this machine (127.0.0.x) on a closed port, so the
// reachability check at launch runs against refusals. Reported per size:
//   mapped     the X server shows the main window viewable (polled from here)
//   answering  the program handled the window's first expose and its event
//              loop turned within 50 ms afterwards (its own probe)
//   max stall  the longest the event loop did not run in the first 10 s
//   RSS        resident memory at 10 s, and its peak
// Each size runs five times (TW_STARTUP_RUNS); the figures, and the targets,
// are the medians, with min and max of the stall.
// Then, in this process on the offscreen platform, the UI-thread time of
// adding a server to a directory of 5000 (until the turn has applied it).
// Then, in process, selecting sidebar rows with 1000 saved servers: the
// UI-thread time of each selection until the turn has applied and painted
// it and the window has flushed it, every selection of five rounds judged
// (the largest of all, with its steps).
// Beside the selection figure, by kind of row, the medians of each step's
// UI-thread time (the selection call, layout, polish, painting, timers,
// queued calls, the rest) and of the widgets painted. For profiling:
// TW_STARTUP_SELECTION_ONLY runs only the selections, TW_SELECTION_ROUNDS
// fewer rounds; TW_SELECTION_SHOTS=<folder> takes a picture of the screen
// after each of the first eight, once settled, and TW_SELECTION_APPEARANCE
// (light or dark) fixes the appearance for them; TW_SELECTION_TRACE=1 lists
// each selection's steps and painted widgets, 2 also its handlers and
// paints in order, 3 also those of the turns after it (a page's
// animations), 4 also each paint's region and the C++ type of a widget
// class without a meta-object of its own, 5 every event the loop delivered,
// however short.
// Targets: 1000 servers mapped within 1 s, answering (the first painted
// window) within 1 s and at most 1.5 times the empty directory's time, no
// stall over 50 ms, RSS under 200 MiB; 5000 mapped and answering within
// 2 s; adding under 50 ms; no selection over 16 ms.

#include "app/TarnwickApp.h"
#include "design/AppearanceMode.h"
#include "foundation/Json.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "../support/BenchFigures.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPaintEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TW_CALLGRIND_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#else
#define TW_CALLGRIND_TOGGLE() ((void)0)
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>
#include <ctime>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tw;

struct Run {
    int servers = 0;
    std::optional<qint64> mapped;
    std::optional<qint64> answering;
    std::optional<qint64> maxStall;
    qint64 maxStallAt = 0;
    qint64 rssKiB = 0;
    qint64 peakKiB = 0;
};

std::vector<ManagedServer> fixtureServers(int count)
{
    std::vector<ManagedServer> out;
    out.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        ManagedServer server;
        server.id = makeUuid();
        server.name = QStringLiteral("node-%1").arg(i, 5, 10, QLatin1Char('0'));
        server.kind = i % 10 == 9 ? ServerKind::pve : ServerKind::linux;
        // Loopback addresses of this machine only; ports below 8 are closed.
        server.host = QStringLiteral("127.0.0.%1").arg(2 + i % 200);
        server.port = 1 + i % 7;
        server.username = QStringLiteral("root");
        out.push_back(std::move(server));
    }
    return out;
}

void writeFixture(const QString& iniPath, int count)
{
    SettingsStore settings(iniPath);
    settings.setData(ServerDirectoryStore::serverDirectoryKey, json::serialize(json::encode(fixtureServers(count))));
    settings.sync();
}

// VmRSS and VmHWM of a process, in KiB.
std::pair<qint64, qint64> memoryOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {0, 0};
    qint64 rss = 0, peak = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const auto value = [&] { return line.mid(6).trimmed().split(' ').value(0).toLongLong(); };
        if (line.startsWith("VmRSS:"))
            rss = value();
        else if (line.startsWith("VmHWM:"))
            peak = value();
    }
    return {rss, peak};
}

// Whether the main window (its title ends in "Tarnwick", after the page's
// title) is viewable.
bool isViewable(const QString& display)
{
    QProcess tree;
    tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display, QStringLiteral("-root"),
                                            QStringLiteral("-tree")});
    if (!tree.waitForFinished(2000))
        return false;
    QByteArray id;
    for (const QByteArray& line : tree.readAllStandardOutput().split('\n')) {
        // The main window carries the program's class; helper windows of
        // the toolkit carry none.
        if (line.contains("Tarnwick\":") && line.contains("(\"tarnwick\"")) {
            id = line.trimmed().split(' ').value(0);
            break;
        }
    }
    if (id.isEmpty())
        return false;
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display, QStringLiteral("-id"),
                                                QString::fromLatin1(id)});
    if (!xwininfo.waitForFinished(2000))
        return false;
    return xwininfo.readAllStandardOutput().contains("IsViewable");
}

Run startProgram(const QString& display, int count)
{
    Run run;
    run.servers = count;
    QTemporaryDir home;
    const QString config = home.path() + QStringLiteral("/config");
    const QString data = home.path() + QStringLiteral("/data");
    const QString runtime = home.path() + QStringLiteral("/runtime");
    for (const QString& dir : {QString(config + QStringLiteral("/Tarnwick")), data, runtime})
        QDir().mkpath(dir);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFixture(config + QStringLiteral("/Tarnwick/Tarnwick.ini"), count);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("TARNWICK_STALL_PROBE"), QString::number(QDateTime::currentMSecsSinceEpoch()));

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(TW_PROGRAM_PATH), {});
    if (!program.waitForStarted(5000)) {
        std::printf("could not start %s\n", TW_PROGRAM_PATH);
        return run;
    }
    QByteArray errors;
    bool summarised = false;
    while (!summarised && clock.elapsed() < 20000 && program.state() == QProcess::Running) {
        const qint64 pollStart = clock.elapsed();
        if (!run.mapped && isViewable(display))
            run.mapped = pollStart;
        program.waitForReadyRead(10);
        errors += program.readAllStandardError();
        for (const QByteArray& line : errors.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.value(0) != "tarnwick-probe")
                continue;
            if (words.value(1) == "answering")
                run.answering = words.value(2).toLongLong();
            if (words.value(1) == "summary") {
                run.maxStall = words.value(4).toLongLong();
                run.maxStallAt = words.value(6).toLongLong();
                summarised = true;
            }
        }
        const auto [rss, peak] = memoryOf(program.processId());
        if (rss > 0) {
            run.rssKiB = rss;
            run.peakKiB = std::max(run.peakKiB, peak);
        }
    }
    if (!summarised || !run.mapped || !run.answering) {
        // What the program said before it stopped or stalled.
        errors += program.readAllStandardError();
        std::printf("%d servers: %s (%s); its last output:\n%s\n", count,
                    !summarised     ? "no summary from the program"
                    : !run.mapped   ? "the window was never seen mapped"
                                    : "the program never said it answered",
                    program.state() == QProcess::Running ? "still running" : "it exited",
                    errors.right(2000).constData());
    }
    // For profiling: the program's own output (with
    // TARNWICK_STALL_PROBE_TURNS, the events of every long stall).
    if (const QString log = qEnvironmentVariable("TW_STARTUP_PROGRAM_LOG"); !log.isEmpty()) {
        errors += program.readAllStandardError();
        QFile file(log);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(QByteArray::number(count) + " servers:\n" + errors);
    }
    program.terminate();
    if (!program.waitForFinished(3000)) {
        program.kill();
        program.waitForFinished(3000);
    }
    return run;
}

// The CPU time of the calling thread, in milliseconds: beside the wall clock
// it tells the UI thread's own work from waiting for a processor on a busy
// machine.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Where a selection's UI-thread time goes. The application times its
// outermost event handlers while a selection is measured and files each
// under a step: the selection call itself ("route"), layout requests,
// polish and style changes, painting (the window's update requests and
// exposes, with every widget's own paint event counted and timed by
// class), timers, queued calls and the rest.
class StepTimingApplication : public QApplication {
public:
    using QApplication::QApplication;

    enum Step { route, layout, polish, paint, timers, queued, other, stepCount };
    static constexpr const char* stepNames[stepCount] = {"route", "layout", "polish", "paint",
                                                         "timers", "queued", "other"};

    struct Selection {
        double steps[stepCount] = {};
        // Paint events of single widgets, by class: count and CPU time.
        std::map<std::string, std::pair<int, double>> painted;
        // Outermost handlers by event type and receiver class.
        std::map<std::string, double> handlers;
        // In order: each outermost handler over 0.3 ms, and within a paint
        // pass every widget painted with the area it painted.
        std::string sequence;
    };

    void begin() { current_ = Selection{}; measuring_ = true; }
    Selection end()
    {
        measuring_ = false;
        return current_;
    }
    // Runs `call` outside any event and files its time as the route step.
    template <typename F>
    void timeCall(F&& call)
    {
        const double start = threadCpuMs();
        ++depth_;
        call();
        --depth_;
        if (measuring_)
            current_.steps[route] += threadCpuMs() - start;
    }

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!measuring_ || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        const QEvent::Type type = event->type();
        const bool outermost = depth_ == 0;
        const bool widgetPaint = type == QEvent::Paint;
        if (!outermost && !widgetPaint)
            return nestedNotify(receiver, event);
        // The receiver may be gone once its handler returns.
        const char* className = receiver->metaObject()->className();
        // A widget class without a meta-object of its own shows as its
        // base in the trace: name its C++ type as well.
        std::string cppType;
        if (widgetPaint && std::strcmp(className, "QWidget") == 0 &&
            qEnvironmentVariableIntValue("TW_SELECTION_TRACE") > 3) {
            int status = 0;
            char* name = abi::__cxa_demangle(typeid(*receiver).name(), nullptr, nullptr, &status);
            if (status == 0 && name && std::strcmp(name, "QWidget") != 0)
                cppType = name;
            std::free(name);
        }
        const double start = threadCpuMs();
        const bool handled = nestedNotify(receiver, event);
        const double spent = threadCpuMs() - start;
        if (widgetPaint) {
            auto& entry = current_.painted[className];
            ++entry.first;
            entry.second += spent;
            const QRect area = static_cast<QPaintEvent*>(event)->rect();
            current_.sequence += std::string("    ") + className + " " + std::to_string(area.width()) + "x" +
                std::to_string(area.height()) + " " + std::to_string(spent).substr(0, 5);
            if (qEnvironmentVariableIntValue("TW_SELECTION_TRACE") > 3) {
                if (!cppType.empty())
                    current_.sequence += " (" + cppType + ")";
                for (const QRect& r : static_cast<QPaintEvent*>(event)->region())
                    current_.sequence += " [" + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
                        std::to_string(r.width()) + "x" + std::to_string(r.height()) + "]";
            }
            current_.sequence += "\n";
        }
        if (outermost) {
            current_.steps[stepOf(type)] += spent;
            current_.handlers[std::to_string(int(type)) + " " + className] += spent;
            if (spent >= 0.3 || widgetPaint || qEnvironmentVariableIntValue("TW_SELECTION_TRACE") > 4)
                current_.sequence += std::string("  event ") + std::to_string(int(type)) + " " + className + " " +
                    std::to_string(spent).substr(0, 5) + "\n";
        }
        return handled;
    }

private:
    static Step stepOf(QEvent::Type type)
    {
        switch (type) {
        case QEvent::LayoutRequest:
            return layout;
        case QEvent::Polish:
        case QEvent::PolishRequest:
        case QEvent::StyleChange:
            return polish;
        case QEvent::UpdateRequest:
        case QEvent::UpdateLater:
        case QEvent::Paint:
        case QEvent::Expose:
            return paint;
        case QEvent::Timer:
            return timers;
        case QEvent::MetaCall:
            return queued;
        default:
            return other;
        }
    }
    bool nestedNotify(QObject* receiver, QEvent* event)
    {
        ++depth_;
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        return handled;
    }

    bool measuring_ = false;
    int depth_ = 0;
    Selection current_;
};

StepTimingApplication* stepTiming()
{
    return dynamic_cast<StepTimingApplication*>(QCoreApplication::instance());
}

// The UI-thread time of adding one server to a directory of `count`, with
// the main window shown: the call itself plus the turn that applies it.
std::vector<double> addServerTimes(int count, int additions, std::vector<double>* cpuTimes)
{
    auto settings = std::make_shared<SettingsStore>(QDir::tempPath() + QStringLiteral("/tw-startup-bench-%1.ini")
                                                                           .arg(QCoreApplication::applicationPid()));
    settings->remove(ServerDirectoryStore::serverDirectoryKey);
    settings->setData(ServerDirectoryStore::serverDirectoryKey, json::serialize(json::encode(fixtureServers(count))));
    auto secrets = std::make_shared<MemorySecretStore>();
    std::vector<double> times;
    {
        TarnwickApp app(settings, secrets, {.refreshAtLaunch = false});
        app.showMainWindow();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        const auto added = fixtureServers(additions);
        for (int i = 0; i < additions; ++i) {
            ManagedServer server = added[size_t(i)];
            server.name = QStringLiteral("added-%1").arg(i);
            QElapsedTimer clock;
            clock.start();
            const double cpuStart = threadCpuMs();
            app.directory().updateServer(server);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
            cpuTimes->push_back(threadCpuMs() - cpuStart);
            // Let the writer finish before the next addition.
            while (app.directory().hasPendingWrites()) {
                QThread::msleep(2);
                QCoreApplication::processEvents();
            }
        }
        app.directory().flushWrites();
    }
    QFile::remove(settings->filePath());
    return times;
}

// The UI-thread time of selecting sidebar rows with `count` saved servers
// and the window shown: the selection plus the turns that apply and paint
// it. Rows alternate between servers, their module rows and the fixed rows.
// Each selection's steps go to `steps` with the destination's kind.
struct SelectionSteps {
    SidebarDestination::Kind kind;
    StepTimingApplication::Selection steps;
};

const char* kindName(SidebarDestination::Kind kind)
{
    using K = SidebarDestination::Kind;
    switch (kind) {
    case K::linuxServer:
        return "server";
    case K::linuxProcesses:
        return "processes";
    case K::terminalWorkspace:
        return "terminals";
    case K::pveCluster:
        return "cluster";
    default:
        return "other";
    }
}

std::vector<double> selectionTimes(int count, int selections, std::vector<double>* cpuTimes,
                                   std::vector<SelectionSteps>* steps)
{
    auto settings = std::make_shared<SettingsStore>(QDir::tempPath() + QStringLiteral("/tw-select-bench-%1.ini")
                                                                           .arg(QCoreApplication::applicationPid()));
    settings->remove(ServerDirectoryStore::serverDirectoryKey);
    const auto servers = fixtureServers(count);
    settings->setData(ServerDirectoryStore::serverDirectoryKey, json::serialize(json::encode(servers)));
    if (const auto mode = appearanceMode(qEnvironmentVariable("TW_SELECTION_APPEARANCE")))
        storeAppearanceMode(*settings, *mode);
    auto secrets = std::make_shared<MemorySecretStore>();
    std::vector<double> times;
    StepTimingApplication* timing = stepTiming();
    const bool trace = qEnvironmentVariableIsSet("TW_SELECTION_TRACE");
    const int collect = qEnvironmentVariableIntValue("TW_SELECTION_CALLGRIND");
    {
        TarnwickApp app(settings, secrets, {.refreshAtLaunch = false});
        app.showMainWindow();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        std::vector<SidebarDestination> destinations;
        for (int i = 0; i < selections; ++i) {
            const ManagedServer& server = servers[size_t((i * 97) % count)];
            if (server.kind == ServerKind::pve)
                destinations.push_back(SidebarDestination::pveCluster(server.id));
            else if (i % 3 == 1)
                destinations.push_back(SidebarDestination::linuxProcesses(server.id));
            else if (i % 5 == 2)
                destinations.push_back(SidebarDestination::terminalWorkspace());
            else
                destinations.push_back(SidebarDestination::linuxServer(server.id));
        }
        for (const SidebarDestination& destination : destinations) {
            QElapsedTimer clock;
            clock.start();
            const double cpuStart = threadCpuMs();
            if (collect > 0)
                TW_CALLGRIND_TOGGLE();
            timing->begin();
            timing->timeCall([&] { app.navigation().select(destination); });
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            const StepTimingApplication::Selection one = timing->end();
            if (collect == 1)
                TW_CALLGRIND_TOGGLE();
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
            cpuTimes->push_back(threadCpuMs() - cpuStart);
            steps->push_back({destination.kind(), one});
            if (trace) {
                std::fprintf(stderr, "selection %s: %.2f ms wall, %.2f ms CPU;", kindName(destination.kind()),
                             times.back(), cpuTimes->back());
                for (int s = 0; s < StepTimingApplication::stepCount; ++s)
                    std::fprintf(stderr, " %s %.2f", StepTimingApplication::stepNames[s], one.steps[s]);
                std::fprintf(stderr, "\n  painted:");
                for (const auto& [name, entry] : one.painted)
                    std::fprintf(stderr, " %s %dx %.2f ms;", name.c_str(), entry.first, entry.second);
                std::fprintf(stderr, "\n  handlers over 0.5 ms (event type, receiver):");
                for (const auto& [name, spent] : one.handlers) {
                    if (spent >= 0.5)
                        std::fprintf(stderr, " %s %.2f;", name.c_str(), spent);
                }
                std::fprintf(stderr, "\n");
                if (qEnvironmentVariableIntValue("TW_SELECTION_TRACE") > 1)
                    std::fprintf(stderr, "%s", one.sequence.c_str());
            }
            // TW_SELECTION_SHOTS=<folder>: a picture of the screen once the
            // first selections' pages have settled, to compare builds.
            const QString shots = qEnvironmentVariable("TW_SELECTION_SHOTS");
            if (!shots.isEmpty() && times.size() <= 8) {
                QElapsedTimer settle;
                settle.start();
                while (settle.elapsed() < 1500)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                QProcess::execute(QStringLiteral("import"),
                                  {QStringLiteral("-window"), QStringLiteral("root"),
                                   QStringLiteral("%1/selection-%2.png").arg(shots).arg(times.size())});
            }
            // Leave the next turn's timers their time, as a user would.
            QElapsedTimer idle;
            idle.start();
            if (qEnvironmentVariableIntValue("TW_SELECTION_TRACE") > 2) {
                // The turns after it as well (the page's animations).
                timing->begin();
                while (idle.elapsed() < 20)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                std::fprintf(stderr, " after it:\n%s", timing->end().sequence.c_str());
            }
            while (idle.elapsed() < 20)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (collect > 1)
                TW_CALLGRIND_TOGGLE();
        }
    }
    QFile::remove(settings->filePath());
    return times;
}

QString findFreeDisplay()
{
    for (int n = 91; n < 160; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return QStringLiteral(":%1").arg(n);
    }
    return {};
}

QString figure(const std::optional<qint64>& value)
{
    return value ? QString::number(*value) : QStringLiteral("-");
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    StepTimingApplication app(argc, argv);
    std::vector<QString> missed;

    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString display = findFreeDisplay();
    QProcess server;
    // TW_STARTUP_SELECTION_ONLY: only the in-process selection rounds (for
    // profiling them without the start-up runs).
    const bool selectionOnly = qEnvironmentVariableIsSet("TW_STARTUP_SELECTION_ONLY");
    if (selectionOnly) {
    } else if (xvfb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty() || display.isEmpty()) {
        std::printf("start-up benchmark needs Xvfb and xwininfo (scripts/setup.sh installs them)\n");
        missed.push_back(QStringLiteral("Xvfb"));
    } else {
        server.start(xvfb, {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        // Ready when it answers a client.
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 10000) {
            QProcess probe;
            probe.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display, QStringLiteral("-root")});
            if (probe.waitForFinished(2000) && probe.exitCode() == 0)
                break;
            QThread::msleep(50);
        }

        const int runs = qEnvironmentVariableIsSet("TW_STARTUP_RUNS") ? qEnvironmentVariableIntValue("TW_STARTUP_RUNS")
                                                                         : 5;
        std::printf("medians of %d runs per size (the targets are judged on the medians)\n", std::max(1, runs));
        std::printf("%8s %11s %14s %14s %9s %10s\n", "servers", "mapped ms", "answering ms", "max stall ms",
                    "RSS MiB", "peak MiB");
        QList<int> counts{0, 100, 1000, 5000};
        if (qEnvironmentVariableIsSet("TW_STARTUP_COUNTS")) {
            counts.clear();
            for (const QString& part : qEnvironmentVariable("TW_STARTUP_COUNTS").split(u','))
                counts.append(part.toInt());
        }
        // Each size runs a few times (the machine may be busy); the figures
        // are the medians, the stalls of every run are listed.
        const auto median = [](std::vector<qint64> values) -> std::optional<qint64> {
            if (values.empty())
                return std::nullopt;
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        std::optional<qint64> emptyAnswering;
        for (const int count : counts) {
            std::vector<qint64> mapped, answering, stalls, rss, peak;
            QStringList stallList;
            int incomplete = 0;
            for (int i = 0; i < std::max(1, runs); ++i) {
                const Run one = startProgram(display, count);
                if (!one.mapped || !one.answering || !one.maxStall) {
                    ++incomplete;
                    continue;
                }
                mapped.push_back(*one.mapped);
                answering.push_back(*one.answering);
                stalls.push_back(*one.maxStall);
                rss.push_back(one.rssKiB);
                peak.push_back(one.peakKiB);
                stallList << QStringLiteral("%1 (at %2)").arg(*one.maxStall).arg(one.maxStallAt);
            }
            Run run;
            run.servers = count;
            if (incomplete == 0) {
                run.mapped = median(mapped);
                run.answering = median(answering);
                run.maxStall = median(stalls);
                run.rssKiB = median(rss).value_or(0);
                run.peakKiB = median(peak).value_or(0);
            }
            std::printf("%8d %11s %14s %14s %9.1f %10.1f   stalls: %s\n", count, qPrintable(figure(run.mapped)),
                        qPrintable(figure(run.answering)), qPrintable(figure(run.maxStall)), run.rssKiB / 1024.0,
                        run.peakKiB / 1024.0, qPrintable(stallList.join(QStringLiteral(", "))));
            std::fflush(stdout);
            const auto judge = [&](const char* what, const std::optional<qint64>& value, qint64 limit,
                                   const char* unit) {
                const bool met = value && *value <= limit;
                std::printf("  %d servers: %s %s %s (target at most %lld %s) %s\n", count, what,
                            qPrintable(figure(value)), unit, static_cast<long long>(limit), unit,
                            met ? "met" : "MISSED");
                if (!met)
                    missed.push_back(QStringLiteral("%1 servers: %2").arg(count).arg(QString::fromUtf8(what)));
            };
            if (!stalls.empty()) {
                std::printf("  %d servers: largest stall per run min %lld, median %s, max %lld ms\n", count,
                            static_cast<long long>(*std::min_element(stalls.begin(), stalls.end())),
                            qPrintable(figure(run.maxStall)),
                            static_cast<long long>(*std::max_element(stalls.begin(), stalls.end())));
            }
            if (count == 0)
                emptyAnswering = run.answering;
            if (count == 1000) {
                judge("window mapped", run.mapped, 1000, "ms");
                judge("first painted window (answering)", run.answering, 999, "ms");
                if (emptyAnswering && run.answering) {
                    const qint64 limit = *emptyAnswering * 3 / 2;
                    const bool met = *run.answering <= limit;
                    std::printf("  1000 servers: first painted %lld ms against %lld ms with none: %.2fx (target at "
                                "most 1.5x, %lld ms) %s\n",
                                static_cast<long long>(*run.answering), static_cast<long long>(*emptyAnswering),
                                double(*run.answering) / double(std::max<qint64>(1, *emptyAnswering)),
                                static_cast<long long>(limit), met ? "met" : "MISSED");
                    if (!met)
                        missed.push_back(QStringLiteral("1000 servers: first painted within 1.5x of none"));
                }
                judge("largest stall in the first 10 s", run.maxStall, 50, "ms");
                judge("resident memory at 10 s", run.rssKiB ? std::optional<qint64>(run.rssKiB / 1024) : std::nullopt,
                      199, "MiB");
            }
            if (count == 5000) {
                judge("window mapped", run.mapped, 2000, "ms");
                judge("answering", run.answering, 2000, "ms");
            }
            std::fflush(stdout);
        }
        server.terminate();
        server.waitForFinished(3000);
    }

    if (!selectionOnly) {
        std::vector<double> addCpu;
        std::vector<double> times = addServerTimes(5000, 15, &addCpu);
        std::sort(times.begin(), times.end());
        std::sort(addCpu.begin(), addCpu.end());
        const double median = times[times.size() / 2];
        const double worst = times.back();
        std::printf("adding a server at 5000 (UI thread, %zu additions): median %.2f ms, min %.2f ms, max %.2f ms "
                    "(target: every one under 50 ms) %s\n",
                    times.size(), median, times.front(), worst, worst < 50 ? "met" : "MISSED");
        std::printf("  the same additions' UI-thread CPU time: median %.2f ms, max %.2f ms\n",
                    addCpu[addCpu.size() / 2], addCpu.back());
        if (worst >= 50)
            missed.push_back(QStringLiteral("adding a server at 5000 under 50 ms"));
    }

    // Every selection of every round is held to the target: the figure is
    // the largest of all, with its steps beside it.
    std::vector<double> worstPerRound;
    std::vector<double> all;
    std::vector<double> cpu;
    std::vector<SelectionSteps> steps;
    // TW_SELECTION_ROUNDS: fewer rounds, for profiling one.
    const int rounds = qEnvironmentVariableIsSet("TW_SELECTION_ROUNDS")
        ? std::max(1, qEnvironmentVariableIntValue("TW_SELECTION_ROUNDS"))
        : 5;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> one = selectionTimes(1000, 40, &cpu, &steps);
        worstPerRound.push_back(*std::max_element(one.begin(), one.end()));
        all.insert(all.end(), one.begin(), one.end());
    }
    // all, cpu and steps hold the selections in the same order.
    const std::size_t worstAt = std::size_t(std::max_element(all.begin(), all.end()) - all.begin());
    const double worst = all[worstAt];
    const double worstCpu = cpu[worstAt];
    const SelectionSteps worstSteps = steps[worstAt];
    std::sort(worstPerRound.begin(), worstPerRound.end());
    std::sort(all.begin(), all.end());
    std::printf("selecting a sidebar row at 1000 (UI thread, %d rounds of 40): median %.2f ms, largest of all %.2f "
                "ms (target: every one under 16 ms) %s\n",
                rounds, all[all.size() / 2], worst, worst < 16 ? "met" : "MISSED");
    std::printf("  the largest: selection %zu of round %zu, %s, UI-thread cpu %.2f ms:", worstAt % 40 + 1,
                worstAt / 40 + 1, kindName(worstSteps.kind), worstCpu);
    for (int s = 0; s < StepTimingApplication::stepCount; ++s)
        std::printf(" %s %.2f", StepTimingApplication::stepNames[s], worstSteps.steps.steps[s]);
    std::printf("\n  largest per round min %.2f / median %.2f / max %.2f ms\n", worstPerRound.front(),
                worstPerRound[worstPerRound.size() / 2], worstPerRound.back());
    std::sort(cpu.begin(), cpu.end());
    std::printf("  the same selections' UI-thread CPU time: median %.2f ms, 90th percentile %.2f ms, max %.2f ms\n",
                cpu[cpu.size() / 2], cpu[cpu.size() * 9 / 10], cpu.back());
    // Where it went, per kind of row: the median CPU time of each step and
    // of the widgets painted.
    std::printf("  their steps' UI-thread CPU time by row kind (medians, ms):\n");
    for (const SidebarDestination::Kind kind :
         {SidebarDestination::Kind::linuxServer, SidebarDestination::Kind::linuxProcesses,
          SidebarDestination::Kind::pveCluster, SidebarDestination::Kind::terminalWorkspace}) {
        std::vector<double> byStep[StepTimingApplication::stepCount];
        std::vector<double> total, paintedWidgets;
        for (const SelectionSteps& one : steps) {
            if (one.kind != kind)
                continue;
            double sum = 0;
            for (int s = 0; s < StepTimingApplication::stepCount; ++s) {
                byStep[s].push_back(one.steps.steps[s]);
                sum += one.steps.steps[s];
            }
            total.push_back(sum);
            int widgets = 0;
            for (const auto& [name, entry] : one.steps.painted)
                widgets += entry.first;
            paintedWidgets.push_back(widgets);
        }
        if (total.empty())
            continue;
        std::printf("    %-9s (%3zu) total %6.2f:", kindName(kind), total.size(), bench::median(total));
        for (int s = 0; s < StepTimingApplication::stepCount; ++s)
            std::printf(" %s %.2f", StepTimingApplication::stepNames[s], bench::median(byStep[s]));
        std::printf("; widgets painted %.0f\n", bench::median(paintedWidgets));
    }
    if (worst >= 16)
        missed.push_back(QStringLiteral("selecting a sidebar row at 1000 under 16 ms"));

    for (const QString& target : missed)
        std::printf("target missed: %s\n", qPrintable(target));
    return missed.empty() ? 0 : 1;
}
