// Docker refreshes: what one costs the UI thread, and how long one takes
// against a real Docker Engine.
//
//  (a) A snapshot of 300 containers with a statistics line each, written as
//      Docker 20.10 writes it (full IDs in the list, 12-character IDs in the
//      statistics): the time to parse it, pair the statistics with the
//      containers, compute the rates against the previous fetch and append
//      the history samples. Target: at most 20 ms, median of 9 runs.
//  (b) The container table shown with those 300 rows taking the next
//      snapshot: the largest gap of a 1 ms timer while the update is applied
//      and painted. Target: at most 16 ms, median of 5 runs.
//  (c) A private Docker Engine with 20 containers behind the loopback sshd:
//      one refresh of the Docker store (the snapshot command over the pooled
//      SSH session, parsed and merged) beside the same command run by
//      OpenSSH's client (sshpass, then ssh, a process per run as a user
//      would), turns alternating after a warm-up, medians of 7 with min and
//      max. Target: a ratio of at most 1.0. Needs root, docker.io,
//      busybox-static and sshpass.
//      Each run starts with the engine's statistics sampling at rest, as a
//      refresh of the program finds it (it polls every 5 s): `docker stats
//      --no-stream` subscribes to the engine's sampler, which reads every
//      container about once a second while anyone listens and stops when,
//      after its pause, no one does; the command answers with the second
//      reading after it subscribed. A run that starts while the sampler of
//      the run before still goes ends on one of its readings, whatever the
//      client did before, so back-to-back runs each last two sampler
//      periods minus the gap before them and compare the engine's clock,
//      not the clients (measured here: a pause of d before a lone `docker
//      stats --no-stream` gave 2.11 - d s for d up to 0.3 s, 2.65 s from 0.5
//      s on). That back-to-back figure is printed beside the target, not
//      judged.
// Prints every figure beside its target with met or MISSED; exits with
// status 1 when one is missed.

#include "../support/UIStallProbe.h"
#include "docker/DockerOutputParser.h"
#include "docker/DockerStore.h"
#include "docker/views/DockerContainerTable.h"
#include "foundation/Async.h"
#include "linux/LinuxCommandExecutor.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QString snapshotOutput(int count, int round)
{
    QString out = QStringLiteral("__TARNWICK_CONTAINERS__\n");
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        const QString id = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
        ids.append(id);
        out += QStringLiteral(
                   R"({"Command":"\"nginx -g 'daemon off;'\"","CreatedAt":"2026-12-16 16:33:56 +0000 UTC","ID":"%1","Image":"nginx:1.25","Labels":"com.docker.compose.project=shop,com.docker.compose.service=web%2,maintainer=ops","LocalVolumes":"1","Mounts":"/srv/data%2,shop_cache","Names":"shop-web-%2","Networks":"shop_default,bridge","Platform":null,"Ports":"0.0.0.0:%3->80/tcp","RunningFor":"3 hours ago","Size":"0B","State":"%4","Status":"Up 3 hours"})")
                   .arg(id)
                   .arg(i)
                   .arg(8000 + i)
                   .arg(i % 10 == 0 ? QStringLiteral("exited") : QStringLiteral("running")) +
               QLatin1Char('\n');
    }
    out += QStringLiteral("__TARNWICK_STATS__\n");
    for (int i = 0; i < count; ++i) {
        out += QStringLiteral(
                   R"({"BlockIO":"%1MB / 2.5GB","CPUPerc":"%2%","Container":"%3","ID":"%3","MemPerc":"1.25%","MemUsage":"%4MiB / 23.54GiB","Name":"shop-web-%5","NetIO":"%6kB / 1.2MB","PIDs":"%7"})")
                   .arg(12.5 + round)
                   .arg(0.5 * (i % 20))
                   .arg(ids.at(i).left(12))
                   .arg(100 + i % 50)
                   .arg(i)
                   .arg(100 * (round + 1) + i)
                   .arg(1 + i % 9) +
               QLatin1Char('\n');
    }
    return out;
}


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

// (a) Parse and merge on the UI thread.
bool parseAndMerge()
{
    const QString first = snapshotOutput(300, 0);
    const QString second = snapshotOutput(300, 1);
    std::vector<double> runs;
    qsizetype paired = 0;
    for (int run = 0; run < 9; ++run) {
        tw::DockerServerSnapshot snapshot;
        const auto before = tw::DockerOutputParser::snapshot(first);
        snapshot.stats = tw::DockerStore::mergeStats(before.containers, before.stats, {}, 1);
        snapshot.containers = before.containers;
        tw::DockerStore::appendMetricSamples(snapshot, tw::Date::fromReferenceSeconds(0));

        QElapsedTimer clock;
        clock.start();
        const auto fetched = tw::DockerOutputParser::snapshot(second);
        snapshot.stats = tw::DockerStore::mergeStats(fetched.containers, fetched.stats, snapshot.stats, 5);
        snapshot.containers = fetched.containers;
        tw::DockerStore::appendMetricSamples(snapshot, tw::Date::fromReferenceSeconds(5));
        runs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        paired = snapshot.stats.size();
    }
    const Figures f = figures(runs);
    const double target = 20;
    const bool met = f.median <= target && paired == 300;
    std::printf("(a) docker snapshot: %lld characters, 300 containers, %lld paired; parse and merge median %.2f ms "
                "(min %.2f, max %.2f), target %.0f ms: %s (median of %zu runs)\n",
                static_cast<long long>(second.size()), static_cast<long long>(paired), f.median, f.min, f.max, target,
                met ? "met" : "MISSED", runs.size());
    std::fflush(stdout);
    return met;
}

// Runs the event loop for a while.
void settle(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// (b) The table taking the next 300-row snapshot.
bool tableUpdate()
{
    const auto first = tw::DockerOutputParser::snapshot(snapshotOutput(300, 0));
    const auto second = tw::DockerOutputParser::snapshot(snapshotOutput(300, 1));
    const auto firstStats = tw::DockerStore::mergeStats(first.containers, first.stats, {}, 1);
    const auto secondStats = tw::DockerStore::mergeStats(second.containers, second.stats, firstStats, 5);
    tw::DockerContainerTable table;
    table.resize(1300, 800);
    table.show();
    table.setContents(first.containers, firstStats, {});
    settle(300);
    std::vector<double> stalls;
    for (int run = 0; run < 5; ++run) {
        tw::UIStallProbe probe;
        probe.start();
        settle(30);
        QElapsedTimer updateClock;
        updateClock.start();
        table.setContents(run % 2 == 0 ? second.containers : first.containers,
                          run % 2 == 0 ? secondStats : firstStats, {});
        const double update = double(updateClock.nsecsElapsed()) / 1e6;
        // TW_BENCH_DETAIL=1: the update and one paint apart (on stderr).
        if (qEnvironmentVariableIsSet("TW_BENCH_DETAIL")) {
            QElapsedTimer paintClock;
            paintClock.start();
            table.tableView()->viewport()->repaint();
            std::fprintf(stderr, "update %.2f ms, paint %.2f ms\n", update, double(paintClock.nsecsElapsed()) / 1e6);
        }
        settle(150);
        stalls.push_back(probe.stop());
    }
    const Figures f = figures(stalls);
    const double target = 16;
    const bool met = f.median <= target && table.countBadge() == 300;
    std::printf("(b) container table, 300 rows take a new snapshot: largest UI stall median %.2f ms (min %.2f, max "
                "%.2f), target %.0f ms: %s (median of %zu runs)\n",
                f.median, f.min, f.max, target, met ? "met" : "MISSED", stalls.size());
    std::fflush(stdout);
    return met;
}

// Runs OpenSSH's client through sshpass (the password in the environment,
// never on the command line); seconds from start to exit, or a negative
// number when it failed.
double runOpenSSH(const tw::test::SshdFixture& sshd, const QString& knownHosts, const QString& command)
{
    QProcess ssh;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SSHPASS"), sshd.password());
    ssh.setProcessEnvironment(environment);
    ssh.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    ssh.start(QStringLiteral("/usr/bin/sshpass"),
              {QStringLiteral("-e"), QStringLiteral("/usr/bin/ssh"), QStringLiteral("-F"), QStringLiteral("/dev/null"),
               QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHosts, QStringLiteral("-o"),
               QStringLiteral("GlobalKnownHostsFile=/dev/null"), QStringLiteral("-o"),
               QStringLiteral("StrictHostKeyChecking=yes"), QStringLiteral("-o"),
               QStringLiteral("PubkeyAuthentication=no"), QStringLiteral("-o"),
               QStringLiteral("PreferredAuthentications=password"), QStringLiteral("-p"), QString::number(sshd.port()),
               QStringLiteral("--"), sshd.username() + QLatin1Char('@') + sshd.host(), command});
    if (!ssh.waitForFinished(60000))
        return -1;
    ssh.readAllStandardOutput();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    return ssh.exitStatus() == QProcess::NormalExit && ssh.exitCode() == 0 ? seconds : -1;
}

// (c) One refresh against the real engine beside OpenSSH running the same command.
bool realDaemon()
{
    const auto notMeasured = [](const std::string& reason) {
        std::printf("(c) docker refresh against the real engine: not measured (%s): MISSED\n", reason.c_str());
        std::fflush(stdout);
        return false;
    };
    if (!tw::test::SshdFixture::runningAsRoot())
        return notMeasured("needs root for the sshd fixture and dockerd");
    if (!QFile::exists(QStringLiteral("/usr/bin/sshpass")))
        return notMeasured("sshpass is not installed");
    tw::test::DockerPeerFixture* peer = tw::test::DockerPeerFixture::shared();
    if (!peer)
        return notMeasured(tw::test::DockerPeerFixture::sharedMissingReason());
    tw::test::SshdFixture::Options options;
    options.extraConfig = {peer->sshdSetEnvLine()};
    std::unique_ptr<tw::test::SshdFixture> sshd;
    try {
        sshd = std::make_unique<tw::test::SshdFixture>(options);
    } catch (const std::exception& error) {
        return notMeasured(error.what());
    }
    if (!sshd->hasLoginUser())
        return notMeasured("no login user on the loopback sshd");
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-gn"), sshd->username()});
    id.waitForFinished();
    peer->grantSocketAccess(QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed());

    // The fixture's four containers and sixteen more.
    QStringList added;
    try {
        for (int i = 0; i < 16; ++i) {
            const QString name = QStringLiteral("tw-bench-%1").arg(i);
            peer->docker({QStringLiteral("run"), QStringLiteral("-d"), QStringLiteral("--network"),
                          QStringLiteral("none"), QStringLiteral("--name"), name, QStringLiteral("twbox:latest"),
                          QStringLiteral("sleep"), QStringLiteral("1000")});
            added.append(name);
        }
    } catch (const std::exception& error) {
        return notMeasured(error.what());
    }
    const auto removeAdded = [&] {
        for (const QString& name : added) {
            try {
                peer->docker({QStringLiteral("rm"), QStringLiteral("-f"), name});
            } catch (...) {
            }
        }
    };

    const QString host = sshd->host();
    const qint64 port = sshd->port();
    const QString key = sshd->hostKey();
    tw::setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
        if (h == host && p == port)
            return key;
        return std::nullopt;
    });
    QTemporaryDir folder;
    const QString knownHosts = folder.filePath(QStringLiteral("known_hosts"));
    {
        QFile file(knownHosts);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[%1]:%2 %3\n").arg(host).arg(port).arg(key).toUtf8());
    }

    auto sessions = std::make_shared<tw::SSHSessionPool>();
    auto service = std::make_shared<tw::DockerService>(std::make_shared<tw::NativeLinuxCommandExecutor>(sessions), nullptr);
    const tw::DockerConnection connection{{host, port}, sshd->username(), sshd->password(), key};
    tw::DockerStore store(service, [connection](tw::ManagedServer, std::stop_token) -> QCoro::Task<tw::DockerConnection> {
        co_return connection;
    });
    tw::ManagedServer server;
    server.id = QUuid::createUuid();
    server.name = QStringLiteral("bench");

    const auto ours = [&]() -> double {
        QElapsedTimer clock;
        clock.start();
        tw::waitFor(store.refresh(server));
        return double(clock.nsecsElapsed()) / 1e9;
    };
    // Warm-up: the first refresh probes and reads the engine facts too.
    ours();
    const double warm = runOpenSSH(*sshd, knownHosts, tw::dockerSnapshotCommand());
    const tw::DockerServerSnapshot first = store.snapshot(server.id);
    if (first.error || warm < 0 || first.containers.size() < 20) {
        removeAdded();
        tw::setHostKeyPinLookup({});
        return notMeasured(first.error ? first.error->displayMessage().toStdString()
                                       : warm < 0 ? std::string("OpenSSH's run failed")
                                                  : std::string("fewer than 20 containers"));
    }
    const auto theirs = [&] { return runOpenSSH(*sshd, knownHosts, tw::dockerSnapshotCommand()); };
    // Alternating turns; with a rest before every run, each starts with the
    // engine's sampler stopped (it stops within a second of a run's end).
    const auto alternate = [&](int turns, int restMilliseconds, std::vector<double>& mine,
                               std::vector<double>& other) {
        const auto rest = [&] {
            if (restMilliseconds > 0)
                settle(restMilliseconds);
        };
        for (int turn = 0; turn < turns; ++turn) {
            if (turn % 2 == 0) {
                rest();
                mine.push_back(ours());
                rest();
                other.push_back(theirs());
            } else {
                rest();
                other.push_back(theirs());
                rest();
                mine.push_back(ours());
            }
        }
    };
    constexpr int restMilliseconds = 1500;
    std::vector<double> oursRuns;
    std::vector<double> theirRuns;
    alternate(7, restMilliseconds, oursRuns, theirRuns);
    std::vector<double> oursBackToBack;
    std::vector<double> theirBackToBack;
    alternate(3, 0, oursBackToBack, theirBackToBack);
    const int containers = int(store.snapshot(server.id).containers.size());
    const auto anyFailed = [](const std::vector<double>& runs) {
        return std::any_of(runs.begin(), runs.end(), [](double s) { return s < 0; });
    };
    const bool failed = anyFailed(theirRuns) || anyFailed(theirBackToBack) || store.snapshot(server.id).error.has_value();
    sessions->closeAll();
    removeAdded();
    tw::setHostKeyPinLookup({});
    if (failed)
        return notMeasured("a run failed");
    const Figures a = figures(oursRuns);
    const Figures b = figures(theirRuns);
    const double ratio = a.median / b.median;
    const bool met = ratio <= 1.0;
    std::printf("(c) docker refresh, %d containers: Tarnwick median %.1f ms (min %.1f, max %.1f); OpenSSH ssh "
                "`docker ps` + `docker stats --no-stream` median %.1f ms (min %.1f, max %.1f); ratio %.2f, target "
                "at most 1.0: %s (medians of %zu alternating turns, each run after %d ms with the engine's "
                "statistics sampler at rest)\n",
                containers, a.median * 1000, a.min * 1000, a.max * 1000, b.median * 1000, b.min * 1000, b.max * 1000,
                ratio, met ? "met" : "MISSED", oursRuns.size(), restMilliseconds);
    const Figures c = figures(oursBackToBack);
    const Figures d = figures(theirBackToBack);
    std::printf("    back to back (each run ends on a reading of the sampler that the run before kept going): "
                "Tarnwick median %.1f ms, OpenSSH ssh median %.1f ms, ratio %.2f (reported, medians of %zu)\n",
                c.median * 1000, d.median * 1000, c.median / d.median, oursBackToBack.size());
    std::fflush(stdout);
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const bool a = parseAndMerge();
    const bool b = tableUpdate();
    const bool c = realDaemon();
    return a && b && c ? 0 : 1;
}
