// SFTP throughput and listing against the loopback sshd of the tests
// (internal-sftp, the throwaway login user), beside OpenSSH's `sftp` client
// (password through sshpass, in the environment) doing the same work with
// the cipher and MAC Tarnwick's connection negotiated (forced with -o and
// checked in the server's log):
//   (a) download of a 200 MB file; (b) upload of it as a new file into an
//       empty folder (the files page's upload: frozen local copy, staging
//       write read back as it goes, checks of single entries, rename),
//       directly on loopback;
//   (c), (d) the same through a TCP proxy in this program that delays each
//       direction by 25 ms;
//   (e) listing a folder of 10,000 entries;
//   (f) the upload of (b) into that folder of 10,000 entries.
// Targets: downloads at least 1.0x OpenSSH's throughput (shown beside, for
// information, `get` with its copy then flushed to disk by `sync FILE`, as
// Tarnwick flushes every download before it names it); uploads at least
// 0.85x a plain `put` and at least 1.0x OpenSSH doing the same verification
// by hand (`put`, `get` of the file back, `sha256sum` of what came back);
// the listing at most 1.0x `sftp ls`'s time. Like with like: Tarnwick's
// session is open before its clock starts, and OpenSSH's time is its run
// minus the median of a run that only logs in (`pwd`), so process start and
// login are left out on both sides. Turns alternate (the order rotates);
// medians of 7 turns with min and max. The 200 MB file lives in the build
// folder. Needs root (the login user) and sshpass. Prints every figure
// beside its target with met or MISSED, and beside every ratio both ends'
// CPU per MB of each side: the client's (this process for Tarnwick, less its
// sampling of sshd; sshpass, sftp and ssh, with sha256sum by hand, for
// OpenSSH) and sshd's (the processes serving the connections). Exits with
// status 1 when a target is missed.

#include "foundation/Async.h"
#include "linux/LinuxCommandConnection.h"
#include "linux/files/LinuxFileReplacementEngine.h"
#include "linux/files/LinuxFileService.h"
#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "../support/DelayProxy.h"
#include "../support/ProcessCPU.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 fileSize = 200LL * 1000 * 1000;
constexpr int transferRuns = 7;
constexpr int listingRuns = 7;
constexpr int listingEntries = 10000;
constexpr int listingsPerRun = 5;
constexpr auto proxyDelay = std::chrono::milliseconds(25);

struct Figures {
    double median = 0;
    double min = 0;
    double max = 0;
};

Figures figures(std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    if (runs.empty())
        return {};
    return {runs[runs.size() / 2], runs.front(), runs.back()};
}

using tw::DelayProxy;

struct Bench {
    tw::test::SshdFixture* sshd = nullptr;
    QString dataFolder;
    QString localFile;
    QString remoteFile;
    QString listingFolder;
    // An empty folder the uploads of (b) and (d) go into.
    QString uploadFolder;
    QString knownHosts;
    // The algorithms OpenSSH is held to: those of Tarnwick's connection.
    QStringList forcedOptions;

    // OpenSSH's sftp reading the commands from its standard input; seconds
    // from start to exit, negative when it failed.
    double runSftp(quint16 port, const QString& commands) const
    {
        const QString script = dataFolder + QStringLiteral("/commands.txt");
        {
            QFile file(script);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(commands.toUtf8());
        }
        QProcess sftp;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSHPASS"), sshd->password());
        sftp.setProcessEnvironment(environment);
        sftp.setStandardInputFile(script);
        sftp.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        QStringList arguments{QStringLiteral("-e"), QStringLiteral("/usr/bin/sftp"), QStringLiteral("-F"),
                              QStringLiteral("/dev/null"), QStringLiteral("-o"),
                              QStringLiteral("UserKnownHostsFile=") + knownHosts, QStringLiteral("-o"),
                              QStringLiteral("GlobalKnownHostsFile=/dev/null"), QStringLiteral("-o"),
                              QStringLiteral("StrictHostKeyChecking=yes"), QStringLiteral("-o"),
                              QStringLiteral("PubkeyAuthentication=no"), QStringLiteral("-o"),
                              QStringLiteral("PreferredAuthentications=password"), QStringLiteral("-P"),
                              QString::number(port)};
        arguments << forcedOptions << sshd->username() + QLatin1Char('@') + sshd->host();
        sftp.start(QStringLiteral("/usr/bin/sshpass"), arguments);
        if (!sftp.waitForFinished(600000))
            return -1;
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        return sftp.exitStatus() == QProcess::NormalExit && sftp.exitCode() == 0 ? seconds : -1;
    }

    std::shared_ptr<tw::LinuxFileService> openService(quint16 port) const
    {
        const tw::LinuxCommandConnection target{{sshd->host(), port}, sshd->username(), sshd->password(), sshd->hostKey()};
        auto service = std::make_shared<tw::LinuxFileService>(
            [target](tw::ManagedServer, std::stop_token) -> QCoro::Task<tw::LinuxCommandConnection> { co_return target; });
        tw::ManagedServer server;
        server.id = QUuid::createUuid();
        server.host = sshd->host();
        server.port = port;
        server.username = sshd->username();
        tw::waitFor(service->connect(server));
        return service;
    }
};

// The cipher and MAC sshd agreed on for the connections logged since
// `mark` ("cipher/MAC" texts, each once); the MAC is "<implicit>" for the
// AEAD ciphers.
QStringList negotiatedAlgorithms(const tw::test::SshdFixture& sshd, qint64 mark)
{
    QStringList found;
    for (const QString& line : sshd.logSince(mark).split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QStringLiteral("kex: client->server cipher: "));
        if (at < 0)
            continue;
        const QStringList words = line.mid(at + 28).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString cipher = words.value(0);
        const qsizetype mac = words.indexOf(QStringLiteral("MAC:"));
        const QString pair = cipher + QLatin1Char('/') + (mac >= 0 ? words.value(mac + 1) : QStringLiteral("?"));
        if (!found.contains(pair))
            found << pair;
    }
    return found;
}

// OpenSSH options that hold it to one "cipher/MAC" pair.
QStringList optionsFor(const QString& pair)
{
    const QString cipher = pair.section(QLatin1Char('/'), 0, 0);
    const QString mac = pair.section(QLatin1Char('/'), 1);
    QStringList options{QStringLiteral("-o"), QStringLiteral("Ciphers=") + cipher};
    if (!mac.isEmpty() && mac != QStringLiteral("<implicit>") && mac != QStringLiteral("?"))
        options << QStringLiteral("-o") << QStringLiteral("MACs=") + mac;
    return options;
}

// Seconds a program takes over a file (`sha256sum`, `sync`), negative when
// it failed.
double toolSeconds(const QString& program, const QString& path)
{
    QProcess hashing;
    hashing.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    hashing.start(program, {path});
    if (!hashing.waitForFinished(600000) || hashing.exitStatus() != QProcess::NormalExit || hashing.exitCode() != 0)
        return -1;
    return double(clock.nsecsElapsed()) / 1e9;
}

QString uniqueName(const QString& stem)
{
    return stem + QString::number(QRandomGenerator::global()->generate(), 16);
}

qint64 sizeOf(const QString& path)
{
    return QFileInfo(path).size();
}

// One transfer figure: throughput in MB/s for each side over alternating
// turns. A download is judged against OpenSSH's `get` (at least 1.0x); an
// upload (the verified path, into `folder`) against a plain `put` (at least
// 0.85x) and against `put`, `get` back and `sha256sum` of the copy (at
// least 1.0x).
bool transfers(Bench& bench, quint16 port, const char* label, const char* route, bool upload, const QString& folder)
{
    std::shared_ptr<tw::LinuxFileService> service;
    const qint64 ourMark = bench.sshd->logMark();
    try {
        service = bench.openService(port);
    } catch (const std::exception& error) {
        std::printf("%s: not measured (%s): MISSED\n", label, error.what());
        return false;
    }
    // The log line of the key exchange may follow the login by a moment.
    QThread::msleep(200);
    const QStringList ours = negotiatedAlgorithms(*bench.sshd, ourMark);
    bench.forcedOptions = ours.size() == 1 ? optionsFor(ours.first()) : QStringList();
    const qint64 theirMark = bench.sshd->logMark();
    std::vector<double> login;
    for (int i = 0; i < 3; ++i)
        login.push_back(bench.runSftp(port, QStringLiteral("pwd\n")));
    const double loginTime = figures(login).median;
    QThread::msleep(200);
    const QStringList theirs = negotiatedAlgorithms(*bench.sshd, theirMark);
    if (ours.size() != 1 || theirs != ours) {
        std::printf("%s: not measured (not like with like: Tarnwick negotiated %s, OpenSSH %s): MISSED\n", label,
                    qPrintable(ours.join(QLatin1Char(' '))), qPrintable(theirs.join(QLatin1Char(' '))));
        tw::waitFor(service->disconnect(std::nullopt));
        return false;
    }

    // byHand: for a download, `get` and then `sync` of the copy.
    enum Side { tarnwick, plain, byHand };
    const int sideCount = 3;
    std::vector<double> speeds[3];
    // CPU milliseconds per MB moved, each side: sshd's (the processes
    // serving the connections) and the client's (this process for
    // Tarnwick; sshpass, sftp and ssh, with sha256sum by hand, for
    // OpenSSH). Processor time, which waiting for a processor on a loaded
    // machine does not inflate.
    std::vector<double> serverCost[3];
    std::vector<double> clientCost[3];
    const int listener = bench.sshd->serverProcessID();
    // Where our transfer's time goes: each step's milliseconds, per run, in
    // the order the steps end.
    std::vector<std::pair<std::string, std::vector<double>>> steps;
    const auto stepTimer = [&steps](QElapsedTimer& clock, qint64& last) {
        return [&steps, &clock, &last](const char* step) {
            const qint64 now = clock.nsecsElapsed();
            auto found =
                std::find_if(steps.begin(), steps.end(), [step](const auto& entry) { return entry.first == step; });
            if (found == steps.end())
                found = steps.insert(steps.end(), {step, {}});
            found->second.push_back(double(now - last) / 1e6);
            last = now;
        };
    };
    bool failed = loginTime < 0;
    for (int run = 0; run < transferRuns && !failed; ++run) {
        for (int turn = 0; turn < sideCount && !failed; ++turn) {
            const auto side = Side((run + turn) % sideCount);
            const QString name = uniqueName(QStringLiteral("bench-"));
            const QString local = bench.dataFolder + QLatin1Char('/') + name;
            const QString copy = local + QStringLiteral("-back");
            const QString remote = folder + QLatin1Char('/') + name;
            QElapsedTimer clock;
            double seconds = -1;
            tw::bench::ServerUsage serverUsage(listener);
            const double clientBefore =
                side == tarnwick ? tw::bench::ownCPUSeconds() : tw::bench::childrenCPUSeconds();
            try {
                if (side == tarnwick) {
                    clock.start();
                    if (upload) {
                        const auto engine = std::static_pointer_cast<tw::LinuxFileReplacementEngine>(
                            tw::waitFor(service->requireSafeTransfer()));
                        qint64 last = clock.nsecsElapsed();
                        engine->observeSteps(stepTimer(clock, last));
                        tw::waitFor(engine->uploadNew(bench.localFile, remote));
                        engine->observeSteps({});
                    } else {
                        qint64 last = clock.nsecsElapsed();
                        service->observeDownloadSteps(stepTimer(clock, last));
                        tw::waitFor(service->download(bench.remoteFile, local));
                        service->observeDownloadSteps({});
                    }
                    seconds = double(clock.nsecsElapsed()) / 1e9;
                } else if (!upload) {
                    const double total = bench.runSftp(port, QStringLiteral("get %1 %2\n").arg(bench.remoteFile, local));
                    const double flushing =
                        side == plain || total < 0 ? 0 : toolSeconds(QStringLiteral("/usr/bin/sync"), local);
                    seconds = total < 0 || flushing < 0 ? -1 : std::max(0.001, total - loginTime) + flushing;
                } else if (side == plain) {
                    const double total = bench.runSftp(port, QStringLiteral("put %1 %2\n").arg(bench.localFile, remote));
                    seconds = total < 0 ? -1 : std::max(0.001, total - loginTime);
                } else {
                    const double total = bench.runSftp(
                        port, QStringLiteral("put %1 %2\nget %2 %3\n").arg(bench.localFile, remote, copy));
                    const double hashing =
                        total < 0 || sizeOf(copy) != fileSize ? -1 : toolSeconds(QStringLiteral("/usr/bin/sha256sum"), copy);
                    seconds = total < 0 || hashing < 0 ? -1 : std::max(0.001, total - loginTime) + hashing;
                }
            } catch (const std::exception& error) {
                std::printf("%s: Tarnwick's run failed: %s\n", label, error.what());
            }
            const double megabytes = double(fileSize) / 1e6;
            serverCost[side].push_back(serverUsage.stop() * 1000 / megabytes);
            const double clientAfter =
                side == tarnwick ? tw::bench::ownCPUSeconds() : tw::bench::childrenCPUSeconds();
            // The sampling of sshd runs in this process: not Tarnwick's work.
            const double sampling = side == tarnwick ? serverUsage.samplerSeconds() : 0;
            clientCost[side].push_back((clientAfter - clientBefore - sampling) * 1000 / megabytes);
            const qint64 arrived = upload ? sizeOf(remote) : sizeOf(local);
            QFile::remove(local);
            QFile::remove(copy);
            QFile::remove(remote);
            if (seconds < 0 || arrived != fileSize) {
                failed = true;
                break;
            }
            speeds[side].push_back(double(fileSize) / 1e6 / seconds);
        }
    }
    tw::waitFor(service->disconnect(std::nullopt));
    if (failed) {
        std::printf("%s: not measured (a run failed or the file did not arrive whole): MISSED\n", label);
        return false;
    }
    const QString algorithms = ours.first();
    // Both ends' CPU per MB of one side, for the line of its ratio.
    const auto cost = [&](Side side) {
        return QStringLiteral("client %1 ms, sshd %2 ms")
            .arg(figures(clientCost[side]).median, 0, 'f', 2)
            .arg(figures(serverCost[side]).median, 0, 'f', 2);
    };
    const Figures a = figures(speeds[tarnwick]);
    const Figures b = figures(speeds[plain]);
    const double ratio = a.median / b.median;
    const double plainTarget = upload ? 0.85 : 1.0;
    bool met = ratio >= plainTarget;
    std::printf("%s: %s of 200 MB %s (%s): Tarnwick median %.1f MB/s (min %.1f, max %.1f); OpenSSH sftp %s median "
                "%.1f MB/s (min %.1f, max %.1f; login %.0f ms left out); ratio %.2f, target at least %.2f: %s "
                "(medians of %d alternating turns); CPU per MB: Tarnwick %s; OpenSSH %s\n",
                label, upload ? "verified upload" : "download", route, qPrintable(algorithms), a.median, a.min, a.max,
                upload ? "`put`" : "`get`", b.median, b.min, b.max, loginTime * 1000, ratio, plainTarget,
                ratio >= plainTarget ? "met" : "MISSED", transferRuns, qPrintable(cost(tarnwick)),
                qPrintable(cost(plain)));
    if (!upload) {
        const Figures c = figures(speeds[byHand]);
        std::printf("%s: for information, beside OpenSSH's `get` with its copy then flushed to disk (`sync FILE`, as "
                    "Tarnwick flushes every download before it names it): median %.1f MB/s (min %.1f, max %.1f); "
                    "ratio %.2f; CPU per MB: OpenSSH with the flush %s\n",
                    label, c.median, c.min, c.max, a.median / c.median, qPrintable(cost(byHand)));
    }
    if (upload) {
        const Figures c = figures(speeds[byHand]);
        const double handRatio = a.median / c.median;
        met = met && handRatio >= 1.0;
        std::printf("%s: beside OpenSSH verifying by hand (`put`, `get` back, `sha256sum`): median %.1f MB/s (min "
                    "%.1f, max %.1f); ratio %.2f, target at least 1.00: %s; CPU per MB: Tarnwick %s; OpenSSH by "
                    "hand %s\n",
                    label, c.median, c.min, c.max, handRatio, handRatio >= 1.0 ? "met" : "MISSED",
                    qPrintable(cost(tarnwick)), qPrintable(cost(byHand)));
    }
    if (!steps.empty()) {
        std::printf("%s: Tarnwick's steps (median ms, min in brackets):", label);
        for (const auto& [step, times] : steps)
            std::printf(" %s %.0f (%.0f);", step.c_str(), figures(times).median, figures(times).min);
        std::printf("\n");
    }
    std::printf("%s: CPU per MB is processor time over the 200 MB (sshd sampled every 20 ms; OpenSSH's client and "
                "sshd include its login)\n",
                label);
    std::fflush(stdout);
    return met;
}

bool listing(Bench& bench, quint16 port)
{
    const char* label = "(e)";
    std::shared_ptr<tw::LinuxFileService> service;
    try {
        service = bench.openService(port);
    } catch (const std::exception& error) {
        std::printf("%s: not measured (%s): MISSED\n", label, error.what());
        return false;
    }
    std::vector<double> login;
    for (int i = 0; i < 3; ++i)
        login.push_back(bench.runSftp(port, QStringLiteral("pwd\n")));
    const double loginTime = figures(login).median;
    std::vector<double> ours;
    std::vector<double> theirs;
    qsizetype entries = 0;
    for (int run = 0; run < listingRuns; ++run) {
        for (int side = 0; side < 2; ++side) {
            const bool isOurs = (side == 0) == (run % 2 == 0);
            if (isOurs) {
                QElapsedTimer clock;
                clock.start();
                entries = tw::waitFor(service->listDirectory(bench.listingFolder)).size();
                ours.push_back(double(clock.nsecsElapsed()) / 1e9);
            } else {
                // Several listings in one run, so login time varying between
                // runs does not swamp the figure.
                const double total =
                    bench.runSftp(port, QStringLiteral("ls %1\n").arg(bench.listingFolder).repeated(listingsPerRun));
                theirs.push_back(total < 0 ? -1 : std::max(0.0001, total - loginTime) / listingsPerRun);
            }
        }
    }
    tw::waitFor(service->disconnect(std::nullopt));
    const Figures a = figures(ours);
    const Figures b = figures(theirs);
    if (entries != listingEntries || b.min < 0) {
        std::printf("%s: not measured (%lld entries listed, OpenSSH %s): MISSED\n", label,
                    static_cast<long long>(entries), b.min < 0 ? "failed" : "ran");
        return false;
    }
    const double ratio = a.median / b.median;
    const bool met = ratio <= 1.0;
    std::printf("%s: listing of %d entries: Tarnwick median %.1f ms (min %.1f, max %.1f); OpenSSH `sftp ls` median "
                "%.1f ms (min %.1f, max %.1f; login %.0f ms left out); ratio %.2f, target at most 1.0: %s (medians of "
                "%d alternating turns)\n",
                label, listingEntries, a.median * 1000, a.min * 1000, a.max * 1000, b.median * 1000, b.min * 1000,
                b.max * 1000, loginTime * 1000, ratio, met ? "met" : "MISSED", listingRuns);
    std::fflush(stdout);
    return met;
}

bool makeFile(const QString& path, qint64 size)
{
    if (sizeOf(path) == size)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator random(16);
    for (qint64 written = 0; written < size;) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 part = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), part) != part)
            return false;
        written += part;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto notMeasured = [](const char* reason) {
        for (const char* label : {"(a)", "(b)", "(c)", "(d)", "(e)", "(f)"})
            std::printf("%s: not measured (%s): MISSED\n", label, reason);
        return 1;
    };
    if (!tw::test::SshdFixture::runningAsRoot())
        return notMeasured("needs root for the sshd fixture's login user");
    if (!QFile::exists(QStringLiteral("/usr/bin/sshpass")) || !QFile::exists(QStringLiteral("/usr/bin/sftp")))
        return notMeasured("needs sshpass and OpenSSH's sftp");

    tw::test::SshdFixture::Options options;
    options.sftpSubsystem = QStringLiteral("internal-sftp");
    std::unique_ptr<tw::test::SshdFixture> sshd;
    try {
        sshd = std::make_unique<tw::test::SshdFixture>(options);
    } catch (const std::exception& error) {
        return notMeasured(error.what());
    }
    Bench bench;
    bench.sshd = sshd.get();
    // The build folder (the program sits in <build>/bench/linux).
    bench.dataFolder = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../..")).absolutePath()
                       + QStringLiteral("/sftp-bench");
    QDir().mkpath(bench.dataFolder);
    bench.localFile = bench.dataFolder + QStringLiteral("/source-200MB");
    if (!makeFile(bench.localFile, fileSize))
        return notMeasured("cannot write the 200 MB file in the build folder");
    // Frozen copies of uploads go beside it rather than into a small tmpfs.
    const QString runtime = bench.dataFolder + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    const QString home = sshd->homeDirectory();
    const QString owner = sshd->username() + QLatin1Char(':');
    bench.remoteFile = home + QStringLiteral("/source-200MB");
    QFile::copy(bench.localFile, bench.remoteFile);
    bench.uploadFolder = home + QStringLiteral("/uploads");
    QDir().mkpath(bench.uploadFolder);
    bench.listingFolder = home + QStringLiteral("/listing");
    QDir().mkpath(bench.listingFolder);
    for (int i = 0; i < listingEntries; ++i) {
        QFile entry(bench.listingFolder + QStringLiteral("/entry-%1.log").arg(i, 5, 10, QLatin1Char('0')));
        entry.open(QIODevice::WriteOnly);
    }
    QProcess::execute(QStringLiteral("chown"),
                      {QStringLiteral("-R"), owner, bench.remoteFile, bench.listingFolder, bench.uploadFolder});

    DelayProxy proxy(quint16(sshd->port()), proxyDelay);
    const QString key = sshd->hostKey();
    const QString host = sshd->host();
    const quint16 direct = quint16(sshd->port());
    const quint16 delayed = proxy.port();
    tw::setHostKeyPinLookup([host, direct, delayed, key](const QString& h, qint64 p) -> std::optional<QString> {
        if (h == host && (p == direct || p == delayed))
            return key;
        return std::nullopt;
    });
    QTemporaryDir keys;
    bench.knownHosts = keys.filePath(QStringLiteral("known_hosts"));
    {
        QFile file(bench.knownHosts);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[%1]:%2 %3\n[%1]:%4 %3\n").arg(host).arg(direct).arg(key).arg(delayed).toUtf8());
    }

    // Letters on the command line run only those figures ("ac").
    const QString only = QCoreApplication::arguments().size() > 1 ? QCoreApplication::arguments().at(1) : QString();
    const auto wanted = [&only](char letter) { return only.isEmpty() || only.contains(QLatin1Char(letter)); };
    const bool a = !wanted('a') || transfers(bench, direct, "(a)", "on loopback", false, bench.uploadFolder);
    const bool b = !wanted('b') || transfers(bench, direct, "(b)", "on loopback", true, bench.uploadFolder);
    const bool c = !wanted('c') || transfers(bench, delayed, "(c)", "through the 25 ms proxy", false, bench.uploadFolder);
    const bool d = !wanted('d') || transfers(bench, delayed, "(d)", "through the 25 ms proxy", true, bench.uploadFolder);
    const bool e = !wanted('e') || listing(bench, direct);
    const bool f = !wanted('f')
                   || transfers(bench, direct, "(f)", "on loopback into the folder of 10,000 entries", true,
                                bench.listingFolder);

    QFile::remove(bench.remoteFile);
    QDir(bench.listingFolder).removeRecursively();
    QDir(bench.uploadFolder).removeRecursively();
    QDir(runtime).removeRecursively();
    tw::setHostKeyPinLookup({});
    return a && b && c && d && e && f ? 0 : 1;
}
