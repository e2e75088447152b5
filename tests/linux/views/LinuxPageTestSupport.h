/*
 * Lets a test drive monitoring and workspace stores from scripted text. Output built by
 * samplingOutput is queued in the sampling fake, and collect() refreshes the monitoring store
 * against it, then advances a hand-driven clock. The stores and the coordinator share that clock,
 * the saved server, the credential broker and the directory through raw pointers, references or
 * captures of the fixture, so construction and teardown order matter. The coordinator gets its
 * connections through a separate, counted path.
 */
#pragma once

// The stores of a Linux server's page over fakes: a fixture-run monitoring
// store whose sampling script answers with scripted output, a workspace
// store over fake process, systemd and file services, and a coordinator
// whose connections are made up (and counted). One saved Linux server.

#include "foundation/Async.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/WorkspaceStoreTestSupport.h"
#include "runtime/ServerRuntimeStore.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <stdexcept>

namespace tw::test {

// Answers the sampling script with the next scripted output.
class ScriptedSampling final : public LinuxCommandExecuting {
public:
    // Ignores its arguments. As this is a coroutine, the throw for an empty queue is kept in the
    // task and reaches whoever awaits it, not the plain call.
    QCoro::Task<QString> run(QString, LinuxCommandConnection, double, std::optional<QString>, std::stop_token) override
    {
        // Counted before the queue is checked, so a run that fails for lack of output counts too.
        ++runs;
        if (outputs.empty())
            throw std::runtime_error("no sampling output scripted");
        QString output = outputs.front();
        outputs.pop_front();
        co_return output;
    }
    std::deque<QString> outputs;
    int runs = 0;
};

// A sampling run's output: CPU counters of the script's two reads, memory in
// kB, the disk of "/" in 1K blocks and one interface's counters.
inline QString samplingOutput(double busyBegin, double idleBegin, double busyEnd, double idleEnd,
                              qint64 received = 1000, qint64 sent = 2000)
{
    auto cpuLine = [](double busy, double idle) {
        // Busy time goes into the first counter and idle into the fourth. Format 'f' with
        // precision 0 keeps large counters as plain digits, where the default format could write
        // an exponent; fractions are rounded away.
        return QStringLiteral("cpu  %1 0 0 %2 0 0 0 0 0 0").arg(busy, 0, 'f', 0).arg(idle, 0, 'f', 0);
    };
    // The two-string arg() fills %1 and %2 together, then each later arg() takes the lowest marker
    // left: received is %3, sent is %4. With (100, 100, 150, 250) the reads differ by 50 busy and
    // 150 idle, a quarter busy. Memory has 262144 of 1048576 kB available, so three quarters are
    // in use.
    return QStringLiteral("HOST=web-01\nKERNEL=Linux 6.1.0\nCORES=2\nLOAD=0.10 0.20 0.30\nUPTIME=200000\n"
                          "MEMTOTAL=1048576\nMEMAVAILABLE=262144\n"
                          "DISK=/dev/sda1 1000 400 600 40% /\n"
                          "CPUSTAT_BEGIN=%1\nCPUSTAT=%2\n"
                          "NET=Inter-|   Receive                            |  Transmit\n"
                          " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                          "    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
                          "  eth0: %3 10 0 0 0 0 0 0 %4 10 0 0 0 0 0 0\n")
        .arg(cpuLine(busyBegin, idleBegin), cpuLine(busyEnd, idleEnd))
        .arg(received)
        .arg(sent);
}

// Takes the server by value, so the coroutine frame holds its own copy. The password is the same
// one connection() uses.
inline QCoro::Task<SSHCredentialInfo> madeUpCredential(ManagedServer server, std::stop_token)
{
    SSHCredentialInfo info;
    info.host = server.host;
    info.port = server.port;
    info.username = server.username;
    info.password = QStringLiteral("secret");
    co_return info;
}

// The callbacks below capture this, so the fixture has to stay at one address; its unique_ptr
// members and declared destructor rule out copying and moving.
struct LinuxPageFixture {
    LinuxPageFixture()
        : settings(makeTemporarySettings()),
          directory(*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }),
          broker(&madeUpCredential, nullptr), sampling(std::make_shared<ScriptedSampling>()),
          processes(std::make_shared<FakeProcessService>()), systemd(std::make_shared<FakeSystemdService>()),
          files(std::make_shared<FakeFileService>())
    {
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("web");
        server.kind = ServerKind::linux;
        server.host = QStringLiteral("web.example");
        server.port = 22;
        server.username = QStringLiteral("ops");
        directory.updateServer(server);

        LinuxMonitoringStore::Services services;
        services.executor = sampling;
        // The history file lives in the temporary folder. The scheduler drops the function it is
        // given and returns only a non-null handle, so work handed to it never runs.
        services.historyStore = std::make_unique<LinuxMonitoringHistoryStore>(
            folder.filePath(QStringLiteral("linux-history-v1.json")), LinuxMonitoringHistoryPolicy{},
            [this] { return now; },
            [](std::chrono::milliseconds, std::function<void()>) { return std::make_shared<int>(0); });
        services.broker = &broker;
        LinuxMonitoringStore::Options options;
        options.fixtureRun = true;
        options.now = [this] { return now; };
        monitoring = std::make_unique<LinuxMonitoringStore>(std::move(services), options);
        // Hold the rest of the setup until the history has loaded, so that no test starts
        // collecting before then.
        waitUntil([&] { return monitoring->historyStore().isLoaded(); });

        workspace = std::make_unique<LinuxServerWorkspaceStore>(LinuxServerWorkspaceCollaborators{
            .monitoring = monitoring.get(),
            .processService = processes,
            .systemdService = systemd,
            .fileService = files,
            .fileDefaults = settings,
            .activityRecorder = nullptr,
            .now = [this] { return now; },
        });
        targets = std::make_unique<LinuxStoreRefreshTargets>(*monitoring, *workspace, directory);
        LinuxMonitoringCoordinator::Collaborators collaborators;
        collaborators.broker = &broker;
        collaborators.directory = &directory;
        collaborators.targets = targets.get();
        collaborators.connectionProvider = [this](ManagedServer, std::stop_token) -> QCoro::Task<LinuxCommandConnection> {
            // Only connections requested through this provider are counted; collect() calls
            // connection() directly and leaves the count alone.
            ++connections;
            co_return connection();
        };
        coordinator = std::make_unique<LinuxMonitoringCoordinator>(std::move(collaborators));
    }

    ~LinuxPageFixture()
    {
        // Users go before what they use: the coordinator points at the targets, which were built
        // from both stores, and the workspace points at monitoring. Resetting here also means the
        // directory is flushed after they are gone, while settings and server are still alive.
        coordinator.reset();
        targets.reset();
        workspace.reset();
        monitoring.reset();
        directory.flushWrites();
    }

    LinuxCommandConnection connection() const
    {
        return LinuxCommandConnection{ServerEndpoint{server.host, server.port}, server.username,
                                      QStringLiteral("secret"), std::nullopt};
    }

    // One collection with the output; the clock moves on by `step` seconds.
    void collect(const QString& output, double step = 5)
    {
        // Queued before the refresh, which would otherwise find no output. An output that a
        // refresh does not take stays at the front for the next run.
        sampling->outputs.push_back(output);
        waitFor(monitoring->refresh(server, connection(), directory));
        // Moved only after the refresh ends, so the sample is taken at the old time. Two calls
        // with received 1000 and then 6000 lie 5 seconds apart by default, which makes 5000 bytes
        // in 5 seconds.
        now = now.addingSeconds(step);
    }

    // Members are built in this order and destroyed in reverse: the folder outlasts everything
    // that writes into it, and settings and runtime exist before the directory that receives them.
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> settings;
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory;
    LinuxCredentialBroker broker;
    std::shared_ptr<ScriptedSampling> sampling;
    std::shared_ptr<FakeProcessService> processes;
    std::shared_ptr<FakeSystemdService> systemd;
    std::shared_ptr<FakeFileService> files;
    Date now = Date::fromUnixSeconds(1765000000);
    std::unique_ptr<LinuxMonitoringStore> monitoring;
    std::unique_ptr<LinuxServerWorkspaceStore> workspace;
    std::unique_ptr<LinuxStoreRefreshTargets> targets;
    std::unique_ptr<LinuxMonitoringCoordinator> coordinator;
    ManagedServer server;
    int connections = 0;
};

} // namespace tw::test
