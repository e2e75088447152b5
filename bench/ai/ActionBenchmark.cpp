// Approving an action to its command starting on the host: the approval of
// a registered command proposal in the real repository (temporary actions
// file, its save flushed before anything is sent), the executor's run
// (ticket redeemed, grant and catalog checked, the host's state read by the
// device read service with the action's state-reading tool, on the
// command's own channel of the server's reused session, then the checks
// before sending and the word that starts the command), until the command
// prints the time it started. This is the program's own path: the
// composition root wires the same read service functions. Beside it, like
// with like: OpenSSH's client over a multiplexed connection (a ControlMaster
// started once) running, in one run, the same state-reading script the
// program sends before the command (taken from the program's own run) and
// then the same command, timed from the client's start to the same printed
// time, with the client's own process start (`ssh -V`) taken out. Both log
// in with a password to a private loopback sshd; clocks are the same
// machine's real-time clock.
//
// The state read of a command proposal is the host's system information,
// whose fixed probe samples the processor for a quarter of a second; the
// same read made by itself through the read service is timed in each turn
// and printed beside the figures, for where the time goes. Printed too: the
// time from the approval to the state read leaving for the host, the work
// done on the UI thread before anything is sent (target: at most 16 ms).
//
// After a warm-up run of each, the two take turns, the first of each turn
// alternating, for 15 turns; the figures are medians with the smallest and
// largest. Targets: at most 1.2 times OpenSSH's time, and at most 16 ms
// from the approval to the state read's start. Needs root (the
// fixture's login user) and sshpass. Exits with status 1 when the target is
// missed or nothing could be measured.

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRunners.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/actions/repository/ActionTestSupport.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "linux/LinuxCredentialBroker.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace tw;

struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const size_t middle = v.size() / 2;
        return v.empty() ? 0 : (v.size() % 2 ? v[middle] : (v[middle - 1] + v[middle]) / 2);
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

double nowSeconds()
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count())
        / 1e9;
}

// The start time the command printed ("date +%s%N") on the output's last
// line, in seconds.
double printedStart(const QString& output)
{
    const QStringList lines = output.trimmed().split(u'\n');
    bool ok = false;
    const double ns = lines.isEmpty() ? 0 : lines.last().trimmed().toDouble(&ok);
    return ok ? ns / 1e9 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto notMeasured = [](const char* reason) {
        std::printf("approve to command start vs OpenSSH (multiplexed): not measured (%s): MISSED\n", reason);
        return 1;
    };
    if (!test::SshdFixture::runningAsRoot())
        return notMeasured("needs root for the sshd fixture's login user");
    if (!QFile::exists(QStringLiteral("/usr/bin/sshpass")))
        return notMeasured("needs sshpass");
    test::SshdFixture* sshd = test::SshdFixture::shared();
    if (!sshd || !sshd->hasLoginUser())
        return notMeasured("the loopback sshd did not start");

    // The application's wiring of the login: pins and credential in one
    // keyring, the trust, the credential broker, the session pool.
    auto secrets = std::make_shared<MemorySecretStore>();
    auto settings = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    auto pins = std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    auto trust = std::make_shared<DesktopSSHHostTrust>(pins, DesktopSSHHostTrust::sshProbe());
    setHostKeyPinLookup(hostKeyPinLookup(pins));
    try {
        const auto challenge = waitFor(trust->evaluateHostKey(sshd->host(), sshd->port()));
        if (challenge)
            waitFor(trust->approve(*challenge, false, std::nullopt));
    } catch (const std::exception&) {
        return notMeasured("the host key could not be approved");
    }
    test::ActionWorld world;
    ManagedServer server;
    server.id = world.owner;
    server.name = QStringLiteral("web-01");
    server.kind = ServerKind::linux;
    server.host = sshd->host();
    server.port = sshd->port();
    server.username = sshd->username();
    waitFor(keychain.saveSSHCredential({sshd->host(), sshd->port(), sshd->username(), sshd->password(), std::nullopt,
                                        Date::now()},
                                       uuidText(server.id)));
    auto pool = std::make_shared<SSHSessionPool>();
    LinuxCredentialBroker broker(LinuxCredentialBroker::trustedCredentialSource(trust, keychain), pool);
    auto runner = std::make_shared<AISSHCommandRunner>(
        [&](const QUuid& id) -> std::optional<ManagedServer> {
            return id == server.id ? std::optional<ManagedServer>(server) : std::nullopt;
        },
        AISSHCommandRunner::brokerGate(broker), pool);

    // The device read service over the world's catalog, its remote reads
    // through the same runner, as the composition root makes it.
    AIDeviceReadService::Operations reads;
    reads.server = [&](const QUuid& id) -> std::optional<AIDeviceOwner> {
        return id == server.id ? std::optional(AIDeviceOwner::fromServer(server)) : std::nullopt;
    };
    reads.remote = [runner](QString command, AIDeviceOwner owner, double seconds, qint64 maxBytes,
                            std::stop_token stop) {
        return runner->readRemote(std::move(command), std::move(owner), seconds, maxBytes, stop);
    };
    AIDeviceReadService readService(world.catalog, std::move(reads));

    AIRememberedElevationStore elevation;
    AIActionExecutor::Collaborators c;
    c.server = [&](const QUuid& id) -> std::optional<AIDeviceOwner> {
        return id == server.id ? std::optional(AIDeviceOwner::fromServer(server)) : std::nullopt;
    };
    c.read = actionTargetRead(readService);
    c.prepareRead = actionTargetPreparedRead(readService);
    // The program's remote run, as the composition root wires it; the
    // moment it is called (the state read leaves for the host) and the
    // state-reading script it sends first are noted.
    double remoteCalledAt = 0;
    QString gateScript;
    c.remote = [&remoteCalledAt, &gateScript, remote = actionRemote(runner)](
                   QString command, AIDeviceOwner owner, AIActionExecutor::Privilege privilege, double timeout,
                   qint64 maxBytes, AIActionExecutor::PreSendCheck preSend,
                   std::optional<AIActionExecutor::SendGate> gate, std::stop_token stop) {
        remoteCalledAt = nowSeconds();
        if (gate)
            gateScript = gate->readCommand;
        return remote(std::move(command), std::move(owner), privilege, timeout, maxBytes, std::move(preSend),
                      std::move(gate), std::move(stop));
    };
    c.elevatedRemote = elevatedActionRemote(runner);
    c.now = [] { return Date::now(); };
    AIActionExecutor executor(*world.repository, elevation, std::move(c));

    const QString command = QStringLiteral("date +%s%N");
    // The approval itself (checks, proposed to executing in one flushed
    // save), on the UI thread before anything is sent.
    Figures saves, toPrecheck;
    const auto approveOnce = [&]() -> double {
        world.now = Date::now();
        const AIActionProposal p = world.registered(world.command(command));
        remoteCalledAt = 0;
        const double approvedAt = nowSeconds();
        AIActionExecutionTicket ticket = world.repository->approveProposal(p);
        saves.add(nowSeconds() - approvedAt);
        const AIActionReceipt receipt = waitFor(executor.execute(std::move(ticket)));
        if (receipt.state != AIActionState::commandCompleted || remoteCalledAt <= 0)
            return -1;
        toPrecheck.add(remoteCalledAt - approvedAt);
        const double started = printedStart(receipt.standardOutput.value_or(QString()));
        return started > 0 ? started - approvedAt : -1;
    };

    // OpenSSH: one master on a control socket, then a client per run.
    const QString knownHosts = sshd->directory() + QStringLiteral("/action_bench_known_hosts");
    QFile known(knownHosts);
    if (!known.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return notMeasured("no known-hosts file");
    known.write(QStringLiteral("[%1]:%2 %3\n").arg(sshd->host()).arg(sshd->port()).arg(sshd->hostKey()).toUtf8());
    known.close();
    const QString control = sshd->directory() + QStringLiteral("/action_bench_control");
    const QStringList common{QStringLiteral("-F"), QStringLiteral("/dev/null"),
                             QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHosts,
                             QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
                             QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes"),
                             QStringLiteral("-o"), QStringLiteral("PubkeyAuthentication=no"),
                             QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=password"),
                             QStringLiteral("-o"), QStringLiteral("ControlPath=") + control,
                             QStringLiteral("-p"), QString::number(sshd->port())};
    const QString target = sshd->username() + QLatin1Char('@') + sshd->host();
    QProcess master;
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSHPASS"), sshd->password());
        master.setProcessEnvironment(environment);
        master.setStandardInputFile(QProcess::nullDevice());
        master.start(QStringLiteral("/usr/bin/sshpass"),
                     QStringList{QStringLiteral("-e"), QStringLiteral("/usr/bin/ssh")} + common
                         + QStringList{QStringLiteral("-o"), QStringLiteral("ControlMaster=yes"), QStringLiteral("-N"),
                                       target});
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(control) && waited.elapsed() < 15000 && master.state() != QProcess::NotRunning)
            master.waitForFinished(50);
        if (!QFile::exists(control))
            return notMeasured("OpenSSH's control master did not start");
    }
    const auto runSSH = [&](const QStringList& arguments, QString* output) -> double {
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        const double startedAt = nowSeconds();
        process.start(QStringLiteral("/usr/bin/ssh"), arguments);
        process.waitForFinished(30000);
        if (output)
            *output = QString::fromUtf8(process.readAllStandardOutput());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? startedAt : -1;
    };
    // The same state-reading script, then the command, in one run.
    const auto openSSHOnce = [&]() -> double {
        if (gateScript.isEmpty())
            return -1;
        QString output;
        const double startedAt = runSSH(common + QStringList{QStringLiteral("-o"), QStringLiteral("ControlMaster=no"),
                                                             QStringLiteral("--"), target,
                                                             gateScript + QLatin1Char('\n') + command},
                                        &output);
        const double started = printedStart(output);
        return startedAt > 0 && started > 0 ? started - startedAt : -1;
    };
    const auto stateReadOnce = [&]() -> double {
        AIDeviceReadRequest request;
        request.tool = precheckTool(AIAction::executeSSHCommand);
        request.assetID = world.host.assetID();
        QElapsedTimer timer;
        timer.start();
        try {
            waitFor(readService.read(request, world.grant));
        } catch (const std::exception&) {
            return -1;
        }
        return double(timer.nsecsElapsed()) / 1e9;
    };
    const auto clientStartOnce = [&]() -> double {
        QElapsedTimer timer;
        timer.start();
        QProcess process;
        process.start(QStringLiteral("/usr/bin/ssh"), {QStringLiteral("-V")});
        process.waitForFinished(10000);
        return double(timer.nsecsElapsed()) / 1e9;
    };

    constexpr int turns = 15;
    Figures ours, theirs, start, theirsNet, stateRead;
    if (approveOnce() < 0)
        return notMeasured("the executor's warm-up run failed");
    if (openSSHOnce() < 0)
        return notMeasured("OpenSSH's warm-up run failed");
    for (int turn = 0; turn < turns; ++turn) {
        double a = 0;
        double b = 0;
        if (turn % 2 == 0) {
            a = approveOnce();
            b = openSSHOnce();
        } else {
            b = openSSHOnce();
            a = approveOnce();
        }
        const double s = clientStartOnce();
        const double r = stateReadOnce();
        if (a < 0 || b < 0 || r < 0)
            return notMeasured("a run failed");
        stateRead.add(r);
        ours.add(a);
        theirs.add(b);
        start.add(s);
        theirsNet.add(std::max(1e-6, b - s));
    }
    runSSH(common + QStringList{QStringLiteral("-O"), QStringLiteral("exit"), target}, nullptr);
    master.waitForFinished(5000);

    const auto ms = [](double seconds) { return seconds * 1000; };
    std::printf("approve to command start (executor):      median %.2f ms (min %.2f, max %.2f)\n",
                ms(ours.median()), ms(ours.min()), ms(ours.max()));
    std::printf("OpenSSH, state script then command:       median %.2f ms (min %.2f, max %.2f)\n",
                ms(theirs.median()), ms(theirs.min()), ms(theirs.max()));
    std::printf("the state read by itself (system info):   median %.2f ms (min %.2f, max %.2f)\n",
                ms(stateRead.median()), ms(stateRead.min()), ms(stateRead.max()));
    std::printf("of it the approval's flushed save:        median %.2f ms (min %.2f, max %.2f)\n",
                ms(saves.median()), ms(saves.min()), ms(saves.max()));
    std::printf("OpenSSH client start (ssh -V):            median %.2f ms\n", ms(start.median()));
    std::printf("OpenSSH without its process start:        median %.2f ms\n", ms(theirsNet.median()));
    const double ratio = ours.median() / theirsNet.median();
    const bool ratioMet = ratio <= 1.2;
    std::printf("approve to command start / OpenSSH multiplexed (same state script): %.2fx (target <= 1.20x): %s\n",
                ratio, ratioMet ? "met" : "MISSED");
    const bool uiMet = ms(toPrecheck.median()) <= 16;
    std::printf("approve to state read start (UI work):    median %.2f ms (min %.2f, max %.2f) (target <= 16 ms): %s\n",
                ms(toPrecheck.median()), ms(toPrecheck.min()), ms(toPrecheck.max()), uiMet ? "met" : "MISSED");
    setHostKeyPinLookup({});
    return ratioMet && uiMet ? 0 : 1;
}
