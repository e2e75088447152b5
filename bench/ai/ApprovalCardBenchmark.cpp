// The approval card of a proposal whose command is as long as a command may
// be (2,048 bytes of UTF-8) and written in many scripts: Latin shell text,
// Chinese, Japanese and Korean names, Hebrew and Arabic words (laid out
// left to right), no-break and ideographic spaces (markers), look-alike
// letters (warnings), long paths that wrap. One turn is what the program
// does on the UI thread from the tool call's arguments to the card on
// screen: the command check of the proposal input, the card's model, its
// widgets and layout, and the event loop until the command's box has been
// painted in a shown window.
//
// Judged: the UI thread's own CPU time per turn (its work, not the time it
// waited for a processor on a loaded machine), the median over 7 runs of
// each run's median of 15 cards, against 16 ms. The wall time is printed
// beside it, and below it the steps a turn is made of, each the median of
// the same cards in the UI thread's own time and in wall time: the command
// check of the tool call's arguments, the card's model (made once more
// apart, outside the turn, to know its share), the card's widgets (the
// card's construction less its model), showing and laying it out (the
// event loop up to the first paint of the card) and its first paint.
//
// The first card of a session is judged too, against the same 16 ms: in a
// process that has done only what the program does before its first card
// comes (a model's reply, seconds after start-up): its window's texts
// localized, the start-up loads on a worker (ICU's character data, the
// redaction's rules and the crypto library's SHA-256, as
// TarnwickApp::startAtLaunch starts them) and the
// assistant page's fonts (AICommandView::loadFallbackFonts, as the page
// asks when it first shows), awaited here. Their own UI-thread work is
// printed beside it: in all, and the longest turn of the event loop it
// took. Each is a fresh run of this program ("--first-card"), the median
// over 7 of them.
// Prints "met" or "MISSED" and exits 1 on a miss of either.
//
// Under callgrind (valgrind --tool=callgrind --collect-atstart=no), with
// TW_CARD_CALLGRIND=N set, only cards are counted: with "--first-card" the
// first card's turn, else N warm cards after the unjudged first run, and
// the program ends after them.

#include "ai/actions/AIActionProposalInput.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/actions/AIBootTimer.h"
#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/approvals/AIApprovalTimeSources.h"
#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AICommandView.h"
#include "design/DesktopAppearance.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Json.h"
#include "foundation/SecretRedaction.h"
#include "foundation/SettingsStore.h"
#include "foundation/Sha256Hash.h"
#include "foundation/UnicodeCharacters.h"
#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"
#include "../support/BenchFigures.h"
#include "../support/UIStallProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QEvent>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TW_CALLGRIND_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#else
#define TW_CALLGRIND_TOGGLE() ((void)0)
#endif

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace tw;

namespace {

constexpr int runs = 7;
constexpr int cardsPerRun = 15;
constexpr int firstCardRuns = 7;
constexpr double targetMs = 16;

// Lines of many scripts, repeated until the command is 2,048 bytes.
QString mixedCommand()
{
    const QStringList pieces = {
        QStringLiteral("cat /srv/nginx\u914D\u7F6E/sites-enabled/default.conf | grep -n server_name"),
        QStringLiteral("ls -la /data/\u65E5\u672C\u8A9E\u30D5\u30A1\u30A4\u30EB/\uD55C\uAD6D\uC5B4/backup-2024"),
        QStringLiteral("echo \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 > /tmp/greeting.txt"),
        QStringLiteral("curl -s https://g\u0456thub.com/ops/releases/latest\u00A0-o /tmp/x"),
        QStringLiteral("find /var/lib/docker/overlay2/") + QString(48, QLatin1Char('f')) +
            QStringLiteral("/merged/etc -name '*.conf'"),
        QStringLiteral("printf '%s\\n' \u041F\u0440\u0438\u0432\u0435\u0442\u3000\u4E16\u754C"),
    };
    QString command;
    for (int i = 0;; ++i) {
        const QString next = (command.isEmpty() ? QString() : QStringLiteral("\n")) + pieces[i % pieces.size()];
        if (utf8Length(QString(command + next)) > AIActionProposalInput::kMaximumCommandBytes)
            break;
        command += next;
    }
    // Filled to the last byte with ASCII.
    while (utf8Length(command) < AIActionProposalInput::kMaximumCommandBytes)
        command += QLatin1Char('x');
    return command;
}

QByteArray toolArguments(const QString& command)
{
    const Json arguments{
        {"target", {{"kind", "linuxHost"}, {"stableID", "linux:11111111-2222-4333-8444-555555555555"}}},
        {"command", command.toStdString()},
        {"reason", "collect what the operator asked about"},
        {"impact", "reads files and writes one file under /tmp"}};
    return QByteArray::fromStdString(arguments.dump());
}

AIActionRecord recordOf(const AIActionProposalInput& input)
{
    const Date now = Date::now();
    AIActionProposal proposal{
        .id = makeUuid(),
        .sessionID = makeUuid(),
        .turnID = makeUuid(),
        .scopeRevision = QStringLiteral("rev"),
        .modelFingerprint = QStringLiteral("model"),
        .target = input.target,
        .ownerServerID = QUuid(QStringLiteral("11111111-2222-4333-8444-555555555555")),
        .targetName = QStringLiteral("web-01"),
        .ownerName = QStringLiteral("web-01"),
        .connectionFingerprint = QStringLiteral("fp"),
        .action = input.action,
        .reason = input.reason,
        .precheck = {},
        .createdAt = now,
        .expiresAt = now.addingSeconds(300),
        .command = input.command,
        .commandImpact = input.commandImpact,
        .returnsToToolCall = std::nullopt,
    };
    return AIActionRecord{.proposal = proposal, .state = AIActionState::proposed, .receipt = std::nullopt};
}

// Counts the paints of the command box's viewport.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// A moment of a turn: the UI thread's own time and the wall time.
struct Stamp {
    double cpu = 0;
    double wall = 0;
};

// Notes the moment the first paint of the card (or of anything on it)
// begins: where its layout ends and its painting starts.
class FirstPaintWatcher : public QObject {
public:
    explicit FirstPaintWatcher(const QElapsedTimer& clock) : clock_(clock) {}
    void watch(QWidget* card)
    {
        card_ = card;
        stamp.reset();
    }
    std::optional<Stamp> stamp;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && card_ && !stamp && watched->isWidgetType()) {
            const auto* widget = static_cast<QWidget*>(watched);
            if (widget == card_ || card_->isAncestorOf(widget))
                stamp = Stamp{UIStallProbe::threadCpuMs(), double(clock_.nsecsElapsed()) / 1e6};
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer& clock_;
    QWidget* card_ = nullptr;
};

// The steps of a turn, each the median over the cards of a run.
struct Step {
    const char* name;
    std::vector<double> cpu, wall;
    std::vector<double> cpuMedians, wallMedians;
    void add(const Stamp& from, const Stamp& to)
    {
        cpu.push_back(to.cpu - from.cpu);
        wall.push_back(to.wall - from.wall);
    }
    void endRun(bool judged)
    {
        if (judged) {
            cpuMedians.push_back(bench::median(cpu));
            wallMedians.push_back(bench::median(wall));
        }
        cpu.clear();
        wall.clear();
    }
};

} // namespace

// How long a paint is waited for: long enough for a run under an
// instruction counter (callgrind), which is many times slower.
constexpr qint64 waitLimitMs = 120000;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const auto defaults = std::make_shared<SettingsStore>(dir.filePath(QStringLiteral("settings/tarnwick.ini")));
    setAppLanguageSettings(defaults);
    DesktopAppearance appearance(*defaults);
    DesktopAppearance::setCurrent(&appearance);

    // The program's own time sources, as the composition root hands them out.
    AIWallClockWatcher watcher;
    const AIApprovalTimeSources sources = [&watcher] { return std::make_unique<AISystemApprovalTimeSource>(watcher); };
    const QString command = mixedCommand();
    const QByteArray arguments = toolArguments(command);
    QWidget window;
    window.resize(520, 900);
    auto* layout = new QVBoxLayout(&window);
    window.show();
    // Cards counted under callgrind (none unless asked).
    const int counted = qEnvironmentVariableIntValue("TW_CARD_CALLGRIND");
    QElapsedTimer settle;
    settle.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && settle.elapsed() < waitLimitMs)
        QApplication::processEvents(QEventLoop::AllEvents, 5);

    // One first card in this fresh process: its UI-thread work and wall
    // time, printed for the run that started it.
    if (QCoreApplication::arguments().contains(QStringLiteral("--first-card"))) {
        const double loadStart = UIStallProbe::threadCpuMs();
        double longestTurn = 0;
        localized("批准");
        QFuture<void> startUp = QtConcurrent::run(workerPool(), [] {
            loadUnicodeCharacterData();
            loadRedactionRules();
            Sha256Hash::hash({});
        });
        const QFuture<void> fonts = AICommandView::loadFallbackFonts();
        // Awaited without spinning: the watchers' signals wake the loop.
        QFutureWatcher<void> startUpWatcher, fontsWatcher;
        startUpWatcher.setFuture(startUp);
        fontsWatcher.setFuture(fonts);
        QElapsedTimer waited;
        waited.start();
        while (!(startUp.isFinished() && fonts.isFinished()) && waited.elapsed() < waitLimitMs) {
            const double turnStart = UIStallProbe::threadCpuMs();
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
            longestTurn = std::max(longestTurn, UIStallProbe::threadCpuMs() - turnStart);
        }
        if (!startUp.isFinished() || !fonts.isFinished())
            return 2;
        const double loadWork = UIStallProbe::threadCpuMs() - loadStart;
        QElapsedTimer clock;
        clock.start();
        FirstPaintWatcher firstPaint(clock);
        app.installEventFilter(&firstPaint);
        PaintCounter counter;
        if (counted > 0)
            TW_CALLGRIND_TOGGLE();
        const double cpuStart = UIStallProbe::threadCpuMs();
        const AIActionProposalInput input = AIActionProposalInput::fromCommandArguments(arguments);
        auto* card = new AIActionApprovalCard(recordOf(input), true, false, {}, sources, &window);
        if (!card->commandView())
            return 2;
        card->commandView()->textView()->viewport()->installEventFilter(&counter);
        firstPaint.watch(card);
        layout->addWidget(card);
        const double built = UIStallProbe::threadCpuMs();
        while (counter.paints == 0 && clock.elapsed() < waitLimitMs)
            QApplication::processEvents();
        if (counted > 0)
            TW_CALLGRIND_TOGGLE();
        if (counter.paints == 0 || !firstPaint.stamp)
            return 2;
        std::printf("%.3f %.3f %.3f %.3f %.3f %.3f\n", UIStallProbe::threadCpuMs() - cpuStart,
                    double(clock.nsecsElapsed()) / 1e6, built - cpuStart, firstPaint.stamp->cpu - cpuStart, loadWork,
                    longestTurn);
        return 0;
    }

    int warnings = 0;
    qsizetype rows = 0;
    std::vector<double> cpuMedians, wallMedians;
    Step checkStep{"command check of the arguments"}, modelStep{"the card's model"},
        widgetStep{"the card's widgets (less its model)"}, layoutStep{"showing and laying it out"},
        paintStep{"first paint"};
    QElapsedTimer clock;
    FirstPaintWatcher firstPaint(clock);
    app.installEventFilter(&firstPaint);
    for (int run = 0; run < runs + 1; ++run) {
        std::vector<double> cpu, wall;
        for (int i = 0; i < cardsPerRun; ++i) {
            const bool counting = counted > 0 && run == 1;
            if (counting && i == counted)
                return 0;
            if (counting)
                TW_CALLGRIND_TOGGLE();
            PaintCounter counter;
            const auto now = [&clock] { return Stamp{UIStallProbe::threadCpuMs(), double(clock.nsecsElapsed()) / 1e6}; };
            clock.start();
            const Stamp start = now();
            const AIActionProposalInput input = AIActionProposalInput::fromCommandArguments(arguments);
            const Stamp checked = now();
            const AIActionRecord record = recordOf(input);
            auto* card = new AIActionApprovalCard(record, true, false, {}, sources, &window);
            if (!card->commandView())
                return 2;
            card->commandView()->textView()->viewport()->installEventFilter(&counter);
            firstPaint.watch(card);
            layout->addWidget(card);
            const Stamp built = now();
            while (counter.paints == 0 && clock.elapsed() < waitLimitMs)
                QApplication::processEvents();
            const Stamp painted = now();
            if (counting)
                TW_CALLGRIND_TOGGLE();
            if (counter.paints == 0 || !firstPaint.stamp) {
                std::fprintf(stderr, "the card was never painted\n");
                return 2;
            }
            firstPaint.watch(nullptr);
            cpu.push_back(painted.cpu - start.cpu);
            wall.push_back(painted.wall - start.wall);
            // The model once more, apart from the turn: its share of the
            // card's construction.
            const Stamp modelStart = now();
            [[maybe_unused]] const AIActionApprovalCardModel made =
                AIActionApprovalCardModel::make(record, true, false, card->clock().now());
            const Stamp modelEnd = now();
            checkStep.add(start, checked);
            modelStep.add(modelStart, modelEnd);
            widgetStep.add(checked, Stamp{built.cpu - (modelEnd.cpu - modelStart.cpu),
                                       built.wall - (modelEnd.wall - modelStart.wall)});
            layoutStep.add(built, *firstPaint.stamp);
            paintStep.add(*firstPaint.stamp, painted);
            warnings = int(card->model().characterWarnings.size());
            rows = card->commandView()->rows().size();
            delete card;
            QApplication::processEvents();
        }
        // The first run warms the caches (fonts, ICU's data); it is not
        // judged.
        for (Step* step : {&checkStep, &modelStep, &widgetStep, &layoutStep, &paintStep})
            step->endRun(run > 0);
        if (run == 0)
            continue;
        cpuMedians.push_back(bench::median(cpu));
        wallMedians.push_back(bench::median(wall));
    }
    // The first card of each of a few fresh sessions.
    std::vector<double> firstCpu, firstWall, firstBuilt, firstLaidOut, loadWork, loadTurn;
    for (int run = 0; run < firstCardRuns; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--first-card")});
        double cpu = 0, wall = 0, built = 0, laidOut = 0, load = 0, turn = 0;
        if (!child.waitForFinished(int(waitLimitMs)) || child.exitStatus() != QProcess::NormalExit
            || child.exitCode() != 0
            || std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf %lf %lf %lf %lf", &cpu, &wall, &built,
                           &laidOut, &load, &turn)
                   != 6) {
            std::fprintf(stderr, "a first card's run failed\n");
            return 2;
        }
        firstCpu.push_back(cpu);
        firstWall.push_back(wall);
        firstBuilt.push_back(built);
        firstLaidOut.push_back(laidOut);
        loadWork.push_back(load);
        loadTurn.push_back(turn);
    }
    const double firstFigure = bench::median(firstCpu);
    const bool firstMet = firstFigure <= targetMs;

    const double figure = bench::median(cpuMedians);
    const bool met = figure <= targetMs && firstMet;
    std::printf("approval card of a %lld-byte command in mixed scripts (%lld lines, %lld rows, %d warnings; %s "
                "platform)\n",
                static_cast<long long>(utf8Length(command)), static_cast<long long>(command.count(u'\n') + 1),
                static_cast<long long>(rows), warnings, qPrintable(QGuiApplication::platformName()));
    std::printf("  proposal to painted card, UI-thread work (median of %d runs of %d cards): %.2f ms (target %.0f ms) "
                "%s\n",
                runs, cardsPerRun, figure, targetMs, figure <= targetMs ? "met" : "MISSED");
    std::printf("  the same in wall time: %.2f ms\n", bench::median(wallMedians));
    std::printf("  the first card of a session, UI-thread work (median of %d fresh runs): %.2f ms (target %.0f ms) %s\n",
                firstCardRuns, firstFigure, targetMs, firstMet ? "met" : "MISSED");
    std::printf("    its wall time %.2f ms; built %.2f ms, laid out %.2f ms of its work\n", bench::median(firstWall),
                bench::median(firstBuilt), bench::median(firstLaidOut));
    std::printf("    the loads before it: %.2f ms of UI-thread work, its longest turn of the event loop %.2f ms\n",
                bench::median(loadWork), bench::median(loadTurn));
    std::printf("  its steps (UI-thread work / wall time):\n");
    for (const Step* step : {&checkStep, &modelStep, &widgetStep, &layoutStep, &paintStep})
        std::printf("    %-40s %6.2f ms / %6.2f ms\n", step->name, bench::median(step->cpuMedians),
                    bench::median(step->wallMedians));
    return met ? 0 : 1;
}
