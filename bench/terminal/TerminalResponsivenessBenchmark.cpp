// Responsiveness of a connected terminal under a flood of output, in a window
// on an X server (scripts/bench.sh starts Xvfb): a terminal view connected to
// the loopback sshd runs `cat` of a 200 MB file of varied coloured lines
// (random text of varying length in 8, 256 and bold colours), while a 2 ms
// timer on the UI thread records the largest delay of the event loop and the
// resident memory is sampled. Then `cat` runs again and is interrupted with
// Ctrl-C while the output pours in, several times; the time from the key to
// the shell's next prompt on the screen is measured, and each of these runs
// has its own largest stall.
// Targets: largest stall at most 50 ms, memory growth under 32 MiB, Ctrl-C to
// prompt under 300 ms. One run's stall or key-to-prompt time depends on what
// else the machine does at that moment, so both are judged on the median of
// the runs (the full cat and each interrupted one: eight stall figures, seven
// Ctrl-C figures), with min and max printed. Exits with status 1 when a
// target is missed.

#include "foundation/Async.h"
#include "ssh/DesktopEmbeddedSSHTransport.h"
#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "terminal/TerminalScreen.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/views/TerminalView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kFileBytes = 200LL * 1000 * 1000;
constexpr double kMaximumStallMs = 50;
constexpr double kMaximumGrowthMiB = 32;
constexpr double kMaximumInterruptMs = 300;
constexpr int kInterrupts = 7;
// The shell's prompt: the arithmetic is expanded only when the prompt is
// printed, so the command that sets it never matches.
const QString kPrompt = QStringLiteral("TW42>");

void type(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        const bool enter = c == QLatin1Char('\n');
        QKeyEvent press(QEvent::KeyPress, enter ? int(Qt::Key_Return) : int(Qt::Key_unknown), Qt::NoModifier,
                        enter ? QStringLiteral("\r") : QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

void pressControlC(QWidget* widget)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
    QApplication::sendEvent(widget, &press);
}

// Whether a line of the visible screen holds the text (cheap: the screen
// only, never the whole scroll-back).
bool screenShows(const tw::TerminalScreen& screen, const QString& text)
{
    for (qint64 line = screen.screenTopLine(); line < screen.endLine(); ++line)
        if (screen.lineText(line).contains(text))
            return true;
    return false;
}

double residentMiB()
{
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    long pages = 0;
    long resident = 0;
    const int read = std::fscanf(file, "%ld %ld", &pages, &resident);
    std::fclose(file);
    return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::printf("terminal responsiveness benchmark: needs an X display (scripts/bench.sh starts Xvfb)\n");
        return 1;
    }
    QApplication app(argc, argv);
    using namespace tw;
    std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));

    test::SshdFixture* sshd = test::SshdFixture::shared();
    if (!sshd || !sshd->hasLoginUser()) {
        std::printf("terminal responsiveness benchmark skipped: %s\n",
                    sshd ? "it needs root to create a login user on the loopback sshd"
                         : test::SshdFixture::sharedUnavailableReason().toLocal8Bit().constData());
        return 0;
    }
    setHostKeyPinLookup([sshd](const QString& host, qint64 port) -> std::optional<QString> {
        if (host == sshd->host() && port == sshd->port())
            return sshd->hostKey();
        return std::nullopt;
    });

    TerminalSessionController controller(QStringLiteral("loopback"));
    TerminalView view(&controller);
    view.resize(1100, 700);
    view.show();
    auto transport = std::make_shared<DesktopEmbeddedSSHTransport>(
        ServerEndpoint{sshd->host(), sshd->port()},
        NativeSSHClient::Credentials{sshd->username(), sshd->password(), sshd->hostKey()},
        NativeSSHClient::TerminalEraseMode::delete_);
    waitFor(controller.connect(transport));
    if (controller.state().kind() != TerminalConnectionState::Kind::connected) {
        std::printf("could not connect: %s\n", controller.state().message().toLocal8Bit().constData());
        return 1;
    }

    const auto waitUntil = [&](const QString& text, int milliseconds) {
        QElapsedTimer deadline;
        deadline.start();
        while (!screenShows(view.screen(), text) && deadline.elapsed() < milliseconds)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        return screenShows(view.screen(), text);
    };

    // A 200 MB file of varied coloured lines on the remote side, written
    // before the measurement starts.
    type(&view, QStringLiteral(
                    "PS1='TW$((40+2))> '; f=$(mktemp) && head -c 160000000 /dev/urandom | base64 -w 0 | fold -w 97 | "
                    "awk '{n=NR%61+8; printf \"\\033[%d;%dm%s\\033[0m %s \\033[38;5;%dm%d\\033[0m\\n\", NR%3, "
                    "31+NR%7, substr($0,1,n), substr($0,n+1,NR%89), NR%256, NR}' | head -c %1 > \"$f\" && "
                    "echo TW-$((2+3))-READY\n")
                    .arg(kFileBytes));
    if (!waitUntil(QStringLiteral("TW-5-READY"), 180000)) {
        std::printf("the remote file was not written in time\n");
        return 1;
    }

    // The event loop's largest delay and the resident memory, sampled by a
    // 2 ms timer on the UI thread from the first `cat` to the end.
    double maximumStallMs = 0;
    double peakMiB = 0;
    int ticks = 0;
    QElapsedTimer tick;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(2);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double gap = double(tick.nsecsElapsed()) / 1e6;
        maximumStallMs = std::max(maximumStallMs, gap - 2.0);
        tick.restart();
        if (++ticks % 10 == 0)
            peakMiB = std::max(peakMiB, residentMiB());
    });

    // Settle first: what the file's generation printed is drawn.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    const double baselineMiB = residentMiB();
    peakMiB = baselineMiB;

    QElapsedTimer run;
    run.start();
    tick.start();
    probe.start();
    type(&view, QStringLiteral("cat \"$f\"; echo TW-$((3+4))-DONE\n"));
    if (!waitUntil(QStringLiteral("TW-7-DONE"), 600000)) {
        std::printf("cat did not finish within 10 minutes\n");
        return 1;
    }
    const double seconds = double(run.nsecsElapsed()) / 1e9;
    peakMiB = std::max(peakMiB, residentMiB());
    const double catStallMs = maximumStallMs;
    std::printf("cat of %.0f MB of varied coloured lines in a connected terminal: %.1f s (%.1f MB/s), "
                "largest stall %.1f ms\n",
                double(kFileBytes) / 1e6, seconds, double(kFileBytes) / 1e6 / seconds, catStallMs);
    std::fflush(stdout);

    // Ctrl-C while the output pours in.
    std::vector<double> interrupts;
    std::vector<double> stalls{catStallMs};
    for (int i = 0; i < kInterrupts; ++i) {
        maximumStallMs = 0;
        type(&view, QStringLiteral("clear; cat \"$f\"\n"));
        QElapsedTimer flood;
        flood.start();
        while (flood.elapsed() < 1500)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (screenShows(view.screen(), kPrompt)) {
            std::printf("cat ended before Ctrl-C\n");
            return 1;
        }
        QElapsedTimer answer;
        answer.start();
        pressControlC(&view);
        if (!waitUntil(kPrompt, 60000)) {
            std::printf("no prompt after Ctrl-C; the screen shows:\n");
            for (qint64 line = view.screen().screenTopLine(); line < view.screen().endLine(); ++line)
                std::printf("  %s\n", qPrintable(view.screen().lineText(line)));
            return 1;
        }
        interrupts.push_back(double(answer.nsecsElapsed()) / 1e6);
        stalls.push_back(maximumStallMs);
        std::printf("  Ctrl-C to prompt: %.0f ms; largest stall of this run %.1f ms\n", interrupts.back(),
                    maximumStallMs);
        std::fflush(stdout);
    }
    probe.stop();
    type(&view, QStringLiteral("rm -f \"$f\"\n"));
    peakMiB = std::max(peakMiB, residentMiB());
    controller.disconnect();

    const double growthMiB = peakMiB - baselineMiB;
    const double stallMedian = median(stalls);
    const double interruptMedian = median(interrupts);
    const bool stallMet = stallMedian <= kMaximumStallMs;
    const bool growthMet = growthMiB < kMaximumGrowthMiB;
    const bool interruptMet = interruptMedian < kMaximumInterruptMs;
    std::printf("largest UI-thread stall per run (%zu runs: the full cat, then each interrupted one): median %.1f ms, "
                "min %.1f, max %.1f (target: median at most %.0f ms) %s\n",
                stalls.size(), stallMedian, *std::min_element(stalls.begin(), stalls.end()),
                *std::max_element(stalls.begin(), stalls.end()), kMaximumStallMs, stallMet ? "met" : "MISSED");
    std::printf("resident memory: %.1f MiB before, peak %.1f MiB, growth %.1f MiB (target under %.0f MiB) %s\n",
                baselineMiB, peakMiB, growthMiB, kMaximumGrowthMiB, growthMet ? "met" : "MISSED");
    std::printf("Ctrl-C to prompt during the flood (%d runs): median %.0f ms, min %.0f, max %.0f "
                "(target: median under %.0f ms) %s\n",
                kInterrupts, interruptMedian, *std::min_element(interrupts.begin(), interrupts.end()),
                *std::max_element(interrupts.begin(), interrupts.end()), kMaximumInterruptMs,
                interruptMet ? "met" : "MISSED");
    return stallMet && growthMet && interruptMet ? 0 : 1;
}
