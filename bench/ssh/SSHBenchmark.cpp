// The SSH engine beside OpenSSH's own client, on a private loopback sshd,
// both logging in with a password and both using the same algorithms: the
// key exchange, host-key algorithm, cipher and MAC that Tarnwick negotiates
// are read from the server's log, and OpenSSH is forced to them. OpenSSH with
// its own defaults is measured too and reported beside them.
//
//  (a) connect, authenticate, run `true`, close. OpenSSH runs as a process
//      (sshpass, then ssh); the start of those two processes (`ssh -V`) is
//      measured on its own and reported, and the comparison takes it out.
//      Target: Tarnwick takes no longer than OpenSSH.
//  (b) 1 GiB of command output, timed without the connection set-up, both
//      into a sink that counts the bytes and drops them: for Tarnwick, the
//      engine's connection (the command channel's data callback, as the
//      streamed command runs it, with the bytes counted instead of kept);
//      for OpenSSH, what it writes to a pipe that this program drains; on
//      both sides from the first to the last byte. Neither side keeps the bytes, so neither pays for memory
//      that grows by a gigabyte. Target: at least OpenSSH's throughput.
//      Beside the ratio, both ends' CPU per MB of each side: the client's
//      (this process for Tarnwick, sshpass and ssh for OpenSSH) and sshd's
//      (the processes serving the connection), connection set-up included.
//
// After one warm-up run of each, the clients take turns, the first of each
// turn alternating, so a busy machine slows both alike; the figures are
// medians of 15 turns, with the smallest and largest. Exits with status 1
// when a target is missed.

#include "foundation/Async.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHChannelCommand.h"
#include "ssh/SSHClientConnection.h"
#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "../support/ProcessCPU.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tw {
namespace {

constexpr qint64 streamBytes = 1LL << 30;
constexpr int turns = 15;
const QString streamCommand = QStringLiteral("head -c %1 /dev/zero").arg(streamBytes);

test::SshdFixture* sshd = nullptr;
QString knownHostsFile;

// What Tarnwick negotiated, as OpenSSH options.
struct Algorithms {
    QString kex;
    QString hostKey;
    QString cipher;
    QString mac; // empty for AEAD ciphers

    QString describe() const
    {
        return QStringLiteral("%1, %2, %3%4").arg(kex, hostKey, cipher, mac.isEmpty() ? QString() : QStringLiteral(", ") + mac);
    }
    std::vector<std::string> options() const
    {
        std::vector<std::string> out = {"-o", "KexAlgorithms=" + kex.toStdString(),
                                        "-o", "HostKeyAlgorithms=" + hostKey.toStdString(),
                                        "-o", "Ciphers=" + cipher.toStdString()};
        if (!mac.isEmpty()) {
            out.push_back("-o");
            out.push_back("MACs=" + mac.toStdString());
        }
        return out;
    }
    friend bool operator==(const Algorithms&, const Algorithms&) = default;
};
std::optional<Algorithms> tarnwickAlgorithms;

// Reads the algorithms of the last key exchange from the server's log.
std::optional<Algorithms> algorithmsInLog(const QString& log)
{
    const auto last = [&log](const QString& pattern) -> QString {
        QString found;
        auto matches = QRegularExpression(pattern).globalMatch(log);
        while (matches.hasNext())
            found = matches.next().captured(1);
        return found;
    };
    Algorithms a;
    a.kex = last(QStringLiteral("kex: algorithm: (\\S+)"));
    a.hostKey = last(QStringLiteral("kex: host key algorithm: (\\S+)"));
    a.cipher = last(QStringLiteral("kex: server->client cipher: (\\S+)"));
    const QString mac = last(QStringLiteral("kex: server->client cipher: \\S+ MAC: (\\S+)"));
    a.mac = mac == QLatin1String("<implicit>") ? QString() : mac;
    if (a.kex.isEmpty() || a.hostKey.isEmpty() || a.cipher.isEmpty())
        return std::nullopt;
    return a;
}

struct Figures {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    double median() const
    {
        if (values.empty())
            return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const size_t middle = v.size() / 2;
        return v.size() % 2 ? v[middle] : (v[middle - 1] + v[middle]) / 2;
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

// Seconds of one-shot runs; MB/s of streams.
Figures processStart;
Figures oneShotOurs, oneShotForced, oneShotDefault;
Figures streamOurs, streamForced, streamDefault;
// CPU milliseconds per MB of the streams, client and server.
Figures clientCostOurs, clientCostForced, serverCostOurs, serverCostForced;

struct OpenSSHRun {
    bool ok = false;
    double seconds = 0;  // spawn to exit
    double transfer = 0; // first to last byte of its output
    qint64 bytes = 0;
    double cpu = 0; // user and system seconds of the client's processes
};

// Runs OpenSSH's client through sshpass (the password comes from the
// environment, never the command line), reading and dropping its output.
OpenSSHRun runProgram(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "SSHPASS=", 8) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back("SSHPASS=" + sshd->password().toStdString());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return {};
    }
    OpenSSHRun run;
    std::vector<char> buffer(1 << 20);
    qint64 first = -1;
    qint64 last = 0;
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        last = timer.nsecsElapsed();
        if (first < 0)
            first = last;
        run.bytes += n;
    }
    ::close(pipeFds[0]);
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.cpu = bench::seconds(usage);
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.transfer = first >= 0 ? double(last - first) / 1e9 : 0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

OpenSSHRun runOpenSSH(const QString& command, const std::optional<Algorithms>& forced)
{
    std::vector<std::string> arguments = {
        "/usr/bin/sshpass", "-e", "/usr/bin/ssh", "-F", "/dev/null",
        "-o", "UserKnownHostsFile=" + knownHostsFile.toStdString(),
        "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
        "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
        "-o", "NumberOfPasswordPrompts=1", "-o", "Compression=no",
        "-p", std::to_string(sshd->port())};
    if (forced) {
        const auto options = forced->options();
        arguments.insert(arguments.end(), options.begin(), options.end());
    }
    arguments.insert(arguments.end(), {"--", QString(sshd->username() + QStringLiteral("@") + sshd->host()).toStdString(),
                                       command.toStdString()});
    return runProgram(std::move(arguments));
}

ServerEndpoint endpoint()
{
    return ServerEndpoint{sshd->host(), sshd->port()};
}

NativeSSHClient::Credentials credentials()
{
    return NativeSSHClient::Credentials{sshd->username(), sshd->password(), sshd->hostKey()};
}

// Seconds of Tarnwick's one-shot `true`.
double runOursOnce()
{
    QElapsedTimer timer;
    timer.start();
    waitFor(NativeSSHClient::run(QStringLiteral("true"), endpoint(), credentials(), 30));
    return double(timer.nsecsElapsed()) / 1e9;
}

// Seconds from the first to the last byte of the stream, which a sink
// counts and drops (the same span as OpenSSH's).
double streamOursOnce()
{
    auto validator = verifyPinnedHostKey(sshd->host(), sshd->port(), sshd->hostKey());
    SSHClientConnection connection(connectionSettings(endpoint(), credentials(), std::move(validator)));
    const SSHDeadline deadline = SSHClock::now() + std::chrono::minutes(5);
    connection.start(deadline);
    QElapsedTimer clock;
    clock.start();
    qint64 received = 0;
    qint64 first = -1;
    qint64 last = 0;
    std::optional<int> exitStatus;
    SSHClientConnection::ChannelEvents events;
    events.data = [&](const char*, std::size_t length, bool isStderr) {
        if (isStderr)
            return;
        received += qint64(length);
        last = clock.nsecsElapsed();
        if (first < 0)
            first = last;
    };
    events.exitStatus = [&](int status) { exitStatus = status; };
    if (!connection.openSession(deadline, std::move(events)) || !connection.requestExec(streamCommand.toUtf8(), deadline))
        throw std::runtime_error("the server refused the command");
    connection.enterEventMode();
    while (!connection.channelClosed()) {
        if (!connection.pump(deadline))
            throw std::runtime_error("the stream timed out");
    }
    connection.close();
    if (received != streamBytes || !exitStatus || *exitStatus != 0)
        throw std::runtime_error("incomplete transfer");
    return double(last - first) / 1e9;
}

void OneShotTrue(benchmark::State& state)
{
    try {
        // Warm-up: caches, the server's first fork, the page cache.
        runOursOnce();
        if (!runOpenSSH(QStringLiteral("true"), tarnwickAlgorithms).ok || !runOpenSSH(QStringLiteral("true"), {}).ok) {
            state.SkipWithError("OpenSSH's ssh failed");
            return;
        }
        int turn = 0;
        for (auto _ : state) {
            const OpenSSHRun start = runProgram({"/usr/bin/sshpass", "-e", "/usr/bin/ssh", "-V"});
            processStart.add(start.seconds);
            double ours = 0;
            OpenSSHRun forced;
            OpenSSHRun defaults;
            for (int step = 0; step < 3; ++step) {
                switch ((turn + step) % 3) {
                case 0: ours = runOursOnce(); break;
                case 1: forced = runOpenSSH(QStringLiteral("true"), tarnwickAlgorithms); break;
                case 2: defaults = runOpenSSH(QStringLiteral("true"), {}); break;
                }
            }
            ++turn;
            if (!forced.ok || !defaults.ok) {
                state.SkipWithError("OpenSSH's ssh failed");
                return;
            }
            oneShotOurs.add(ours);
            oneShotForced.add(forced.seconds);
            oneShotDefault.add(defaults.seconds);
            state.SetIterationTime(ours);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(userMessageOf(error).toStdString().c_str());
        return;
    }
    state.counters["openssh_ms"] = oneShotForced.median() * 1000;
    state.counters["tarnwick_ms"] = oneShotOurs.median() * 1000;
}

void Stream1GiB(benchmark::State& state)
{
    try {
        streamOursOnce();
        if (!runOpenSSH(streamCommand, tarnwickAlgorithms).ok) {
            state.SkipWithError("OpenSSH's ssh failed");
            return;
        }
        int turn = 0;
        for (auto _ : state) {
            double ours = 0;
            OpenSSHRun forced;
            OpenSSHRun defaults;
            const double megabytes = double(streamBytes) / 1e6;
            for (int step = 0; step < 3; ++step) {
                switch ((turn + step) % 3) {
                case 0: {
                    bench::ServerUsage server(sshd->serverProcessID());
                    const double before = bench::ownCPUSeconds();
                    ours = streamOursOnce();
                    const double serverSeconds = server.stop();
                    // The sampling of sshd runs in this process: not Tarnwick's work.
                    clientCostOurs.add((bench::ownCPUSeconds() - before - server.samplerSeconds()) * 1000 / megabytes);
                    serverCostOurs.add(serverSeconds * 1000 / megabytes);
                    break;
                }
                case 1: {
                    bench::ServerUsage server(sshd->serverProcessID());
                    forced = runOpenSSH(streamCommand, tarnwickAlgorithms);
                    clientCostForced.add(forced.cpu * 1000 / megabytes);
                    serverCostForced.add(server.stop() * 1000 / megabytes);
                    break;
                }
                case 2: defaults = runOpenSSH(streamCommand, {}); break;
                }
            }
            ++turn;
            if (!forced.ok || !defaults.ok || forced.bytes != streamBytes || defaults.bytes != streamBytes) {
                state.SkipWithError("OpenSSH's transfer failed");
                return;
            }
            streamOurs.add(streamBytes / 1e6 / ours);
            streamForced.add(streamBytes / 1e6 / forced.transfer);
            streamDefault.add(streamBytes / 1e6 / defaults.transfer);
            state.SetIterationTime(ours);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(userMessageOf(error).toStdString().c_str());
        return;
    }
    state.SetBytesProcessed(state.iterations() * streamBytes);
    state.counters["openssh_MBps"] = streamForced.median();
    state.counters["tarnwick_MBps"] = streamOurs.median();
}

BENCHMARK(OneShotTrue)->Iterations(turns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Stream1GiB)->Iterations(turns)->UseManualTime()->Unit(benchmark::kMillisecond);

void printMs(const char* label, const Figures& f)
{
    std::printf("    %-34s median %7.1f ms  (min %7.1f, max %7.1f)\n", label, f.median() * 1000, f.min() * 1000,
                f.max() * 1000);
}

void printMBps(const char* label, const Figures& f)
{
    std::printf("    %-34s median %7.1f MB/s (min %7.1f, max %7.1f)\n", label, f.median(), f.min(), f.max());
}

} // namespace
} // namespace tw

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    using namespace tw;
    sshd = test::SshdFixture::shared();
    if (!sshd || !sshd->hasLoginUser()) {
        std::printf("SSH benchmark skipped: %s\n",
                    sshd ? "it needs root to create a login user on the loopback sshd"
                         : test::SshdFixture::sharedUnavailableReason().toLocal8Bit().constData());
        return 0;
    }
    setHostKeyPinLookup([](const QString& host, qint64 port) -> std::optional<QString> {
        if (host == sshd->host() && port == sshd->port())
            return sshd->hostKey();
        return std::nullopt;
    });
    knownHostsFile = sshd->directory() + QStringLiteral("/bench_known_hosts");
    QFile knownHosts(knownHostsFile);
    if (!knownHosts.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    knownHosts.write(QStringLiteral("[%1]:%2 %3\n").arg(sshd->host()).arg(sshd->port()).arg(sshd->hostKey()).toUtf8());
    knownHosts.close();

    // What Tarnwick negotiates with this server, and proof that OpenSSH,
    // forced to it, negotiates the same.
    try {
        const qint64 mark = sshd->logMark();
        runOursOnce();
        QThread::msleep(200);
        tarnwickAlgorithms = algorithmsInLog(sshd->logSince(mark));
    } catch (const std::exception& error) {
        std::printf("Tarnwick could not connect: %s\n", userMessageOf(error).toLocal8Bit().constData());
        return 1;
    }
    if (!tarnwickAlgorithms) {
        std::printf("the server's log does not name the negotiated algorithms\n");
        return 1;
    }
    {
        const qint64 mark = sshd->logMark();
        const bool ran = runOpenSSH(QStringLiteral("true"), tarnwickAlgorithms).ok;
        QThread::msleep(200);
        const std::optional<Algorithms> theirs = algorithmsInLog(sshd->logSince(mark));
        if (!ran || !theirs || !(*theirs == *tarnwickAlgorithms)) {
            std::printf("OpenSSH did not negotiate Tarnwick's algorithms (%s)\n",
                        theirs ? theirs->describe().toLocal8Bit().constData() : "nothing");
            return 1;
        }
        const qint64 defaultsMark = sshd->logMark();
        runOpenSSH(QStringLiteral("true"), {});
        QThread::msleep(200);
        const std::optional<Algorithms> defaults = algorithmsInLog(sshd->logSince(defaultsMark));
        std::printf("algorithms: Tarnwick and OpenSSH (forced): %s\n",
                    tarnwickAlgorithms->describe().toLocal8Bit().constData());
        std::printf("            OpenSSH with its defaults:   %s\n\n",
                    defaults ? defaults->describe().toLocal8Bit().constData() : "(not in the log)");
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool met = true;
    if (!oneShotOurs.values.empty()) {
        const double start = processStart.median();
        const double ours = oneShotOurs.median();
        const double theirs = oneShotForced.median() - start;
        std::printf("\n(a) connect, authenticate, `true`, close (%zu turns):\n", oneShotOurs.values.size());
        printMs("Tarnwick", oneShotOurs);
        printMs("OpenSSH, same algorithms", oneShotForced);
        printMs("OpenSSH, its defaults", oneShotDefault);
        printMs("OpenSSH process start (ssh -V)", processStart);
        const double ratio = ours / theirs;
        const bool ok = ratio <= 1.0;
        met = met && ok;
        std::printf("    Tarnwick / OpenSSH without its process start: %.1f / %.1f ms = %.2f (target at most 1.00) %s\n",
                    ours * 1000, theirs * 1000, ratio, ok ? "met" : "MISSED");
    }
    if (!streamOurs.values.empty()) {
        const double ours = streamOurs.median();
        const double theirs = streamForced.median();
        const double ratio = ours / theirs;
        const bool ok = ratio >= 1.0;
        met = met && ok;
        std::printf("\n(b) 1 GiB of command output, without the connection set-up (%zu turns):\n",
                    streamOurs.values.size());
        printMBps("Tarnwick", streamOurs);
        printMBps("OpenSSH, same algorithms", streamForced);
        printMBps("OpenSSH, its defaults", streamDefault);
        std::printf("    throughput Tarnwick / OpenSSH (same algorithms): %.2f (target at least 1.00) %s; CPU per MB: "
                    "Tarnwick client %.2f ms, sshd %.2f ms; OpenSSH client %.2f ms, sshd %.2f ms\n",
                    ratio, ok ? "met" : "MISSED", clientCostOurs.median(), serverCostOurs.median(),
                    clientCostForced.median(), serverCostForced.median());
    } else {
        met = false;
    }
    return met ? 0 : 1;
}
