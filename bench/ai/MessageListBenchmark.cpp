// The assistant's message list as the screen shows it, in a window of its
// own (font faces in use, the desktop appearance installed):
//
// - streaming: a 200 KB Markdown reply (prose, lists, tables, code) arrives
//   at 100 events a second, each event the whole reply so far, as the
//   conversation store hands it over. Figures: the largest UI-thread stall
//   of the run (target 16 ms) and, for every event, the time until a paint
//   of the list shows at least that much of the reply (target one frame,
//   16.7 ms, for the largest).
// - a session of 2,000 messages: opened into the shown list until its end
//   is painted with the replies typeset (target 200 ms), then scrolled up
//   a screen-sized step at a time, each step timed until repainted (target
//   16 ms for the largest).
//
// The largest figures of one run depend on the machine's load, so each is
// judged on the median of five runs; every run's figure is printed. Exits
// with status 1 when a target is missed.

#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIConversationMessageView.h"
#include "ai/views/AIMessageListView.h"
#include "design/DesktopAppearance.h"
#include "design/TWFont.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "../support/UIStallProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tw {
namespace {

constexpr double stallTarget = 16;
constexpr double frameTarget = 1000.0 / 60;
constexpr double openTarget = 200;
constexpr double scrollTarget = 16;
constexpr int runs = 5;
constexpr qsizetype replyBytes = 200 * 1024;
constexpr int eventsPerSecond = 100;

double elapsedMs(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1e6; }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void waitUntilExposed(QWidget& window)
{
    QElapsedTimer waited;
    waited.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

QString section(int n)
{
    QString s;
    s += QStringLiteral("### 第 %1 步：检查 nginx\n\n").arg(n);
    s += QStringLiteral("服务器 web-%1 的 nginx 在过去一小时内重启了 **3 次**；单元 `nginx.service` 以 *exit code 1* 退出，"
                        "详见 [日志](https://example.invalid/%1)。配置语法检查通过，但端口 80 被占用。\n\n")
             .arg(n);
    s += QStringLiteral("- 查看进程 `ss -ltnp`\n  - 确认占用者\n- [x] 备份配置\n\n");
    s += QStringLiteral("```bash\nsudo systemctl status nginx --no-pager\njournalctl -u nginx -n 50 | grep -i error\n```\n\n");
    s += QStringLiteral("| 主机 | 状态 | 磁盘 |\n|---|---|---|\n| web-%1 | 运行中 | 81%% |\n| db-%1 | 正常 | 42%% |\n\n").arg(n);
    s += QStringLiteral("> 只读检查，未做任何更改。\n\n");
    return s;
}

QString longReply()
{
    QString text;
    for (int n = 0; text.toUtf8().size() < replyBytes; ++n)
        text += section(n);
    return text;
}

// Records when the list's viewport paints and how much of the reply the
// last row showed then.
class PaintWatch : public QObject {
public:
    PaintWatch(AIMessageListView& view, QString replyID) : view_(view), replyID_(std::move(replyID))
    {
        view_.viewport()->installEventFilter(this);
    }
    std::function<void(qsizetype shown)> onPaint;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && onPaint) {
            AIConversationMessageView* row = view_.messageView(replyID_);
            onPaint(row && row->presentation() ? row->presentation()->source.size() : 0);
        }
        return false;
    }

private:
    AIMessageListView& view_;
    QString replyID_;
};

struct StreamFigures {
    double stall = 0;
    double stallOwnCpu = 0;  // the UI thread's own processor time in the largest stall
    double stallRunDelay = 0; // its wait for a processor in that stall
    double largestLatency = 0;
    double medianLatency = 0;
    int events = 0;
};

StreamFigures streamOnce(const QString& reply)
{
    AIAssistantMessageList list;
    list.resize(960, 760);
    list.show();
    waitUntilExposed(list);
    std::vector<LLMMessage> messages;
    for (int i = 0; i < 6; ++i) {
        messages.push_back({QStringLiteral("u%1").arg(i), LLMRole::user, QStringLiteral("问题 %1").arg(i), {}});
        messages.push_back({QStringLiteral("a%1").arg(i), LLMRole::assistant, section(i), {}});
    }
    messages.push_back({QStringLiteral("u-last"), LLMRole::user, QStringLiteral("把所有主机都检查一遍"), {}});
    messages.push_back({QStringLiteral("a-last"), LLMRole::assistant, QString(), {}});
    list.setMessages(messages);
    list.setStreaming(true);
    for (int i = 0; i < 50; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);

    const int events = int(reply.size() / 1000) + 1;
    std::vector<qsizetype> lengths;
    for (int i = 1; i <= events; ++i)
        lengths.push_back(std::min<qsizetype>(reply.size(), reply.size() * i / events));
    std::vector<double> sentAt(size_t(events), -1);
    std::vector<double> latency(size_t(events), -1);
    QElapsedTimer clock;
    clock.start();
    PaintWatch watch(*list.listView(), QStringLiteral("a-last"));
    watch.onPaint = [&](qsizetype shown) {
        const double now = elapsedMs(clock);
        for (int i = 0; i < events; ++i)
            if (sentAt[size_t(i)] >= 0 && latency[size_t(i)] < 0 && shown >= lengths[size_t(i)])
                latency[size_t(i)] = now - sentAt[size_t(i)];
    };

    UIStallProbe probe(UIStallProbe::Breakdown::on);
    probe.start();
    int next = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1000 / eventsPerSecond);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (next >= events) {
            tick.stop();
            return;
        }
        messages.back().text = reply.left(lengths[size_t(next)]);
        sentAt[size_t(next)] = elapsedMs(clock);
        list.setMessages(messages);
        ++next;
    });
    tick.start();
    QElapsedTimer limit;
    limit.start();
    while ((next < events || latency.back() < 0) && limit.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    StreamFigures figures;
    figures.stall = probe.stop();
    figures.stallOwnCpu = probe.largestStall().ownCpuMs;
    figures.stallRunDelay = probe.largestStall().runDelayMs;
    figures.events = events;
    std::vector<double> measured;
    for (double l : latency)
        measured.push_back(l < 0 ? 1e9 : l);
    figures.largestLatency = *std::max_element(measured.begin(), measured.end());
    figures.medianLatency = median(measured);
    return figures;
}

struct SessionFigures {
    double open = 0;
    double largestScroll = 0;
    double largestScrollCpu = 0; // the UI thread's processor time in its most expensive step
    double medianScroll = 0;
    int steps = 0;
};

SessionFigures sessionOnce()
{
    AIAssistantMessageList list;
    list.resize(960, 760);
    list.show();
    waitUntilExposed(list);
    list.repaint();
    std::vector<LLMMessage> messages;
    for (int i = 0; i < 1000; ++i) {
        messages.push_back({QStringLiteral("u%1").arg(i), LLMRole::user,
                            QStringLiteral("第 %1 个问题：web-%1 的磁盘和 nginx 状态怎么样？").arg(i), {}});
        messages.push_back({QStringLiteral("a%1").arg(i), LLMRole::assistant, section(i), {}});
    }
    AIMessageListView& view = *list.listView();
    bool endPainted = false;
    PaintWatch watch(view, QStringLiteral("a999"));
    watch.onPaint = [&](qsizetype shown) { endPainted = endPainted || shown > 0; };

    QElapsedTimer clock;
    clock.start();
    list.setSessionKey(QStringLiteral("S"));
    list.setMessages(messages);
    while (!endPainted && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    SessionFigures figures;
    figures.open = elapsedMs(clock);
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);

    // Upwards a screen at a time, as a reader pages back through history.
    std::vector<double> steps;
    QScrollBar* bar = view.verticalScrollBar();
    const int page = view.viewport()->height() - 40;
    for (int step = 0; step < 120 && bar->value() > 0; ++step) {
        QElapsedTimer frame;
        frame.start();
        const double cpuBefore = UIStallProbe::threadCpuMs();
        bar->setValue(std::max(0, bar->value() - page));
        QApplication::sendPostedEvents();
        view.viewport()->repaint();
        steps.push_back(elapsedMs(frame));
        figures.largestScrollCpu = std::max(figures.largestScrollCpu, UIStallProbe::threadCpuMs() - cpuBefore);
        // Between steps the event loop runs as it would between frames.
        QElapsedTimer between;
        between.start();
        while (between.elapsed() < 16)
            QApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    figures.steps = int(steps.size());
    figures.largestScroll = steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end());
    figures.medianScroll = steps.empty() ? 0 : median(steps);
    return figures;
}

bool report(const char* what, double value, double target)
{
    const bool met = value <= target;
    std::printf("%-58s %8.2f ms  (target %.1f ms)  %s\n", what, value, target, met ? "met" : "MISSED");
    return met;
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    using namespace tw;
    QTemporaryDir dir;
    auto settings = std::make_shared<SettingsStore>(dir.path() + QStringLiteral("/settings.ini"));
    setAppLanguageSettings(settings);
    QApplication::setFont(TWFont::style(TextStyle::body));
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    DesktopAppearance::setCurrent(&appearance);

    const QString reply = longReply();
    std::printf("streaming a %lld-byte reply at %d events/s; medians of %d runs\n",
                qlonglong(reply.toUtf8().size()), eventsPerSecond, runs);
    std::vector<double> stalls, latencies, medianLatencies;
    for (int run = 0; run < runs; ++run) {
        const StreamFigures f = streamOnce(reply);
        std::printf("  run %d: %d events, largest stall %.2f ms (own CPU %.2f ms, waiting for a processor %.2f ms), "
                    "event to paint largest %.2f ms, median %.2f ms\n",
                    run + 1, f.events, f.stall, f.stallOwnCpu, f.stallRunDelay, f.largestLatency, f.medianLatency);
        stalls.push_back(f.stall);
        latencies.push_back(f.largestLatency);
        medianLatencies.push_back(f.medianLatency);
    }
    std::vector<double> opens, scrolls, medianScrolls;
    std::printf("a session of 2,000 messages; medians of %d runs\n", runs);
    for (int run = 0; run < runs; ++run) {
        const SessionFigures f = sessionOnce();
        std::printf("  run %d: opened %.2f ms, %d scroll steps, largest %.2f ms, median %.2f ms, "
                    "largest UI-thread CPU in a step %.2f ms\n",
                    run + 1, f.open, f.steps, f.largestScroll, f.medianScroll, f.largestScrollCpu);
        opens.push_back(f.open);
        scrolls.push_back(f.largestScroll);
        medianScrolls.push_back(f.medianScroll);
    }
    bool met = true;
    met &= report("streaming: largest UI stall (median of runs)", median(stalls), stallTarget);
    met &= report("streaming: event to text on screen, largest (median)", median(latencies), frameTarget);
    std::printf("%-58s %8.2f ms\n", "streaming: event to text on screen, median", median(medianLatencies));
    met &= report("2,000 messages: opened until the end is painted (median)", median(opens), openTarget);
    met &= report("2,000 messages: largest scrolling frame (median of runs)", median(scrolls), scrollTarget);
    std::printf("%-58s %8.2f ms\n", "2,000 messages: scrolling frame, median", median(medianScrolls));
    setAppLanguageSettings(nullptr);
    return met ? 0 : 1;
}
