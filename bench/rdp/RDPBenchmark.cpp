// The RDP engine's presentation path against FreeRDP's shadow server sharing
// a 1920x1080 Xvfb on which a small X client repaints the whole screen every
// 16 ms, beside FreeRDP's own client, xfreerdp, against the same server with
// the same codec settings (graphics pipeline, AVC420, frame acknowledgement
// 2).
//
// Both clients connect through a loopback relay in this program that counts
// the bytes the server sends: the server paces its encoder by the client's
// acknowledgements and the socket's back-pressure, so the server's sending
// rate is measured the same way for both. Turns alternate (ours, theirs) with
// medians and min/max; process start and connection set-up are outside the
// measured window (2 s of warm-up first).
//
// Figures and targets:
//   (a) server-to-client bytes per second, ours ÷ xfreerdp's: at least 0.9
//   (b) UI-thread CPU time per presented 1080p frame (the controller's frame
//       delivery and the copy of each frame's changed rectangle into the
//       window's QImage), measured without the stall probe: at most 4 ms
//   (c) largest UI stall while streaming (1 ms timer): at most 50 ms, on the
//       median of the runs; beside it, where the largest stall of each turn
//       went: the UI thread's own CPU time in it, its wait for a processor
//       and the frames it presented in it (a loaded machine stalls a thread
//       that has nothing to do). The server's processes run in a session of
//       their own (RDPShadowPeerFixture), so their encoder competes with the
//       client as another program would.
// Frames presented per second by ours are printed beside them. Needs an X
// display for xfreerdp (run under xvfb-run -a or scripts/bench.sh).

#include "../support/UIStallProbe.h"
#include "rdp/NativeFreeRDPBackend.h"
#include "rdp/RDPSessionController.h"
#include "support/RDPShadowPeerFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tw;
using test::RDPShadowPeerFixture;

namespace {

constexpr int warmUpMs = 2000;
constexpr int measureMs = 10000;
constexpr int turns = 3;

// A loopback TCP relay to the server that counts server-to-client bytes.
class CountingRelay {
public:
    explicit CountingRelay(quint16 target) : target_(target)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    quint64 serverBytes() const { return serverBytes_.load(); }

private:
    void run()
    {
        std::vector<std::pair<int, int>> pairs; // client, server
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto [c, s] : pairs) {
                fds.push_back({c, POLLIN, 0});
                fds.push_back({s, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(listener_, nullptr, nullptr);
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(target_);
                int yes = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    pairs.push_back({client, server});
                else {
                    ::close(client);
                    ::close(server);
                }
            }
            std::vector<size_t> closed;
            for (size_t i = 0; i < pairs.size(); ++i) {
                const auto [c, s] = pairs[i];
                const pollfd& fc = fds[1 + 2 * i];
                const pollfd& fs = fds[2 + 2 * i];
                bool done = false;
                if (fc.revents & (POLLIN | POLLHUP | POLLERR))
                    done |= !forward(c, s, false);
                if (fs.revents & (POLLIN | POLLHUP | POLLERR))
                    done |= !forward(s, c, true);
                if (done)
                    closed.push_back(i);
            }
            for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
                ::close(pairs[*it].first);
                ::close(pairs[*it].second);
                pairs.erase(pairs.begin() + long(*it));
            }
        }
        for (auto [c, s] : pairs) {
            ::close(c);
            ::close(s);
        }
    }
    bool forward(int from, int to, bool count)
    {
        char buffer[65536];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        if (count)
            serverBytes_ += quint64(n);
        ssize_t sent = 0;
        while (sent < n) {
            const ssize_t w = ::write(to, buffer + sent, size_t(n - sent));
            if (w <= 0)
                return false;
            sent += w;
        }
        return true;
    }

    quint16 target_;
    quint16 port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<quint64> serverBytes_{0};
    std::thread thread_;
};

struct Figures {
    double median = 0, min = 0, max = 0;
};

Figures figures(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values[values.size() / 2], values.front(), values.back()};
}

// Runs the event loop (waiting for events, never spinning) for a while.
void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct OursTurn {
    double bytesPerSecond = 0;
    double framesPerSecond = 0;
    double uiMsPerFrame = 0;
    double copyMsPerFrame = 0;
    double largestStallMs = 0;
    UIStallProbe::Stall stall; // where the largest stall went
    double longestCopyMs = 0;  // the longest single frame copy while probing
    bool ok = false;
};

RDPTransportQualitySettings codecSettings()
{
    return {true, RDPGraphicsCodec::avc420, false, false, true, true};
}

OursTurn runOurs(CountingRelay& relay, const std::shared_ptr<RDPBackendTeardownQueue>& teardown)
{
    OursTurn turn;
    RDPSessionController controller([] { return std::make_shared<NativeFreeRDPBackend>(); }, teardown);
    // The presentation path: each frame's changed rectangle into the
    // window's picture, which starts as the desktop's first (whole) frame.
    QImage picture;
    quint64 presented = 0;
    double copyMs = 0;
    double longestCopyMs = 0;
    UIStallProbe probe(UIStallProbe::Breakdown::on);
    controller.setOnFrame([&](const RDPFrameUpdate& frame) {
        QElapsedTimer copyClock;
        copyClock.start();
        const QSize size(int(frame.desktopSize.width), int(frame.desktopSize.height));
        if (picture.size() != size) {
            picture = QImage(size, QImage::Format_RGB32);
            picture.fill(Qt::black);
        }
        for (qint64 row = 0; row < frame.dirtyHeight; ++row)
            std::memcpy(picture.scanLine(int(frame.dirtyY + row)) + frame.dirtyX * 4,
                        frame.pixels.constData() + row * frame.stride, size_t(frame.stride));
        ++presented;
        const double took = copyClock.nsecsElapsed() / 1e6;
        copyMs += took;
        longestCopyMs = std::max(longestCopyMs, took);
        probe.countItem();
    });
    const auto profile = RDPConnectionProfile::make(QStringLiteral("127.0.0.1"), relay.port(), QStringLiteral("alice"),
                                                    std::nullopt, {1920, 1080},
                                                    RDPCertificatePolicy::allowUntrustedForCurrentSession,
                                                    std::nullopt, codecSettings());
    controller.connect(profile, QStringLiteral("x"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && presented == 0
           && !controller.state().is(RemoteDesktopConnectionState::Kind::failed))
        runEventLoopFor(20);
    if (presented == 0) {
        if (const RemoteDesktopError* error = controller.state().error())
            std::printf("  connection failed: %s\n", qPrintable(error->message()));
        controller.disconnect();
        return turn;
    }
    runEventLoopFor(warmUpMs);

    // First the cost and the rates, then the stalls (the probe's own timer
    // would count as UI work).
    const quint64 frames0 = presented;
    const double copy0 = copyMs;
    const quint64 bytes0 = relay.serverBytes();
    const double cpu0 = UIStallProbe::threadCpuMs();
    clock.restart();
    runEventLoopFor(measureMs);
    const double elapsedS = clock.elapsed() / 1000.0;
    const double cpu = UIStallProbe::threadCpuMs() - cpu0;
    const quint64 frames = presented - frames0;
    const quint64 bytes = relay.serverBytes() - bytes0;
    const double copied = copyMs - copy0;
    longestCopyMs = 0;
    probe.start();
    runEventLoopFor(measureMs);
    turn.largestStallMs = probe.stop();
    turn.stall = probe.largestStall();
    turn.longestCopyMs = longestCopyMs;
    turn.bytesPerSecond = double(bytes) / elapsedS;
    turn.framesPerSecond = double(frames) / elapsedS;
    turn.uiMsPerFrame = frames ? cpu / double(frames) : 1e9;
    turn.copyMsPerFrame = frames ? copied / double(frames) : 0;
    turn.ok = frames > 0 && controller.state().is(RemoteDesktopConnectionState::Kind::streaming);
    controller.disconnect();
    teardown->waitUntilIdle();
    return turn;
}

double runXfreerdp(CountingRelay& relay, const QString& display)
{
    QTemporaryDir home;
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.setStandardOutputFile(QProcess::nullDevice());
    const quint64 before = relay.serverBytes();
    client.start(QStringLiteral("xfreerdp"),
                 {QStringLiteral("/v:127.0.0.1:%1").arg(relay.port()), QStringLiteral("/u:alice"),
                  QStringLiteral("/p:x"), QStringLiteral("/cert:ignore"), QStringLiteral("/size:1920x1080"),
                  QStringLiteral("/gfx:AVC420"), QStringLiteral("/frame-ack:2"), QStringLiteral("/log-level:ERROR"),
                  QStringLiteral("-clipboard"), QStringLiteral("/audio-mode:2")});
    if (!client.waitForStarted(10000))
        return -1;
    // Connected once the server sends more than the handshake.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && relay.serverBytes() - before < 200000 && client.state() == QProcess::Running)
        QThread::msleep(20);
    QThread::msleep(warmUpMs);
    const quint64 bytes0 = relay.serverBytes();
    clock.restart();
    QThread::msleep(measureMs);
    const double result = double(relay.serverBytes() - bytes0) / (clock.elapsed() / 1000.0);
    const bool running = client.state() == QProcess::Running;
    client.terminate();
    if (!client.waitForFinished(5000)) {
        client.kill();
        client.waitForFinished(5000);
    }
    return running ? result : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QString display = qEnvironmentVariable("DISPLAY");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("WLOG_LEVEL", "ERROR");

    RDPShadowPeerFixture::Options options;
    options.width = 1920;
    options.height = 1080;
    RDPShadowPeerFixture peer(options);
    if (auto missing = peer.start()) {
        std::printf("RDP benchmark: the shadow server did not start (%s): MISSED\n", qPrintable(*missing));
        return 1;
    }
    if (!peer.startProbe(QStringLiteral("animate"))) {
        std::printf("RDP benchmark: the animation did not start: MISSED\n");
        return 1;
    }
    if (display.isEmpty()) {
        std::printf("RDP benchmark: no DISPLAY for xfreerdp (run under xvfb-run -a): MISSED\n");
        return 1;
    }

    CountingRelay relay(peer.port());
    auto teardown = std::make_shared<RDPBackendTeardownQueue>();
    std::vector<double> oursBytes, theirsBytes, fps, uiCost, stalls;
    for (int turn = 0; turn < turns; ++turn) {
        const OursTurn ours = runOurs(relay, teardown);
        if (ours.ok) {
            oursBytes.push_back(ours.bytesPerSecond);
            fps.push_back(ours.framesPerSecond);
            uiCost.push_back(ours.uiMsPerFrame);
            stalls.push_back(ours.largestStallMs);
        }
        const double theirs = runXfreerdp(relay, display);
        if (theirs > 0)
            theirsBytes.push_back(theirs);
        std::printf("  turn %d: ours %.0f KB/s, %.1f fps, %.3f ms UI per frame (%.3f ms of it the copy into the "
                    "picture), stall %.1f ms; xfreerdp %.0f KB/s\n",
                    turn + 1, ours.bytesPerSecond / 1024, ours.framesPerSecond, ours.uiMsPerFrame,
                    ours.copyMsPerFrame, ours.largestStallMs, theirs / 1024);
        std::printf("          largest stall: %.1f ms of UI-thread CPU, %.1f ms waiting for a processor, %llu frames "
                    "presented in it; longest frame copy %.1f ms\n",
                    ours.stall.ownCpuMs, ours.stall.runDelayMs, static_cast<unsigned long long>(ours.stall.items),
                    ours.longestCopyMs);
    }
    const bool complete = int(oursBytes.size()) == turns && int(theirsBytes.size()) == turns;
    const Figures ob = figures(oursBytes), tb = figures(theirsBytes), f = figures(fps), ui = figures(uiCost),
                  st = figures(stalls);
    const double ratio = tb.median > 0 ? ob.median / tb.median : 0;
    const bool ratioMet = complete && ratio >= 0.9;
    const bool uiMet = complete && ui.median <= 4.0;
    const bool stallMet = complete && st.median <= 50.0;
    std::printf("(a) server bytes per second, ours %.0f KB/s (min %.0f, max %.0f) vs xfreerdp %.0f KB/s "
                "(min %.0f, max %.0f): ratio %.2f, target >= 0.90: %s (%d turns each)\n",
                ob.median / 1024, ob.min / 1024, ob.max / 1024, tb.median / 1024, tb.min / 1024, tb.max / 1024, ratio,
                ratioMet ? "met" : "MISSED", turns);
    std::printf("    frames presented per second by ours: %.1f (min %.1f, max %.1f)\n", f.median, f.min, f.max);
    std::printf("(b) UI-thread time per presented 1080p frame: %.3f ms (min %.3f, max %.3f), target <= 4 ms: %s\n",
                ui.median, ui.min, ui.max, uiMet ? "met" : "MISSED");
    std::printf("(c) largest UI stall while streaming: %.1f ms on the median of %zu runs (min %.1f, max %.1f), "
                "target <= 50 ms: %s\n",
                st.median, stalls.size(), st.min, st.max, stallMet ? "met" : "MISSED");
    peer.stop();
    return ratioMet && uiMet && stallMet ? 0 : 1;
}
