// The assistant's device reads through the program's composition root
// against the loopback sshd: a saved Linux server whose host key the user
// approved, collected once by monitoring, a conversation's read grant over
// its host, and the read tools run by the one read service the program
// made. The sshd runs on this machine, so the figures read must be this
// host's own. Reads go over the server's login that the Linux credential
// broker holds for monitoring, on the session monitoring opened; a host
// whose key was never approved gets no login at all.
#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/reads/AIDeviceReadRequest.h"
#include "ai/reads/AIDeviceReadResult.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIReadGrant.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringStore.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETestSupport.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHSessionPool.h"
#include "support/FakePVEServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace tw::test {
namespace {

// Some hundred `sleep` processes in a session of their own, all ended when
// the group goes.
class SleeperGroup {
public:
    explicit SleeperGroup(int count)
    {
        process_.setChildProcessModifier([] { ::setsid(); });
        process_.start(QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"), QStringLiteral("i=0; while [ $i -lt %1 ]; do sleep 600 & i=$((i+1)); "
                                                             "done; wait")
                                                  .arg(count)});
        process_.waitForStarted();
    }
    // How many of its sleepers run now: the processes of its own session
    // (the machine's whole count moves with whatever else runs meanwhile).
    int running() const
    {
        const qint64 session = process_.processId();
        int count = 0;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // "pid (comm) state ppid pgrp session …": the name may hold
            // blanks and parentheses, so the fields are read after its end.
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            const qsizetype open = line.indexOf('(');
            if (open < 0 || close < open)
                continue;
            const QList<QByteArray> fields = line.mid(close + 2).split(' ');
            if (fields.size() > 3 && fields[3].toLongLong() == session && line.mid(open + 1, close - open - 1) == "sleep")
                ++count;
        }
        return count;
    }

    ~SleeperGroup()
    {
        if (const qint64 pid = process_.processId(); pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process_.waitForFinished();
    }

private:
    QProcess process_;
};

TarnwickApp::Options offline()
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    return options;
}

qint64 memTotalBytes()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : meminfo.readAll().split('\n'))
        if (line.startsWith("MemTotal:"))
            return line.mid(9).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// A grant of the conversation over the saved server's host.
AIReadGrant grantOverHost(TarnwickApp& app, const ManagedServer& server, std::set<AIReadCategory> categories)
{
    const AIDeviceCatalogSnapshot snapshot = app.aiCatalog().snapshot();
    const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, aiServerStableID(server));
    const AIDeviceSelection selection =
        AIDeviceSelection::make(AIDeviceSelection::Kind::single, {host}, snapshot.revision(), snapshot.entries());
    const AIReadGrant grant =
        app.aiCatalog().issueGrant(makeUuid(), selection, QStringLiteral("model"), std::move(categories));
    app.aiReadGrants().store(grant);
    return grant;
}

AIDeviceReadResult readTool(TarnwickApp& app, AIDeviceReadTool tool, const ManagedServer& server,
                            const AIReadGrant& grant)
{
    // The call as the model makes it, decoded as the gateway decodes it.
    const QByteArray arguments = QByteArrayLiteral(R"({"assetID":{"kind":"linuxHost","stableID":")")
        + aiServerStableID(server).toUtf8() + QByteArrayLiteral(R"("}})");
    return waitFor(app.aiReadService().read(AIDeviceReadRequest::decode(wireName(tool), arguments), grant));
}

TEST(AssistantReadIntegration, ReadToolsRunThroughTheProgramsServiceOnTheServersLogin)
{
    TW_REQUIRE_SSHD(true);
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), offline());
    const ManagedServer server = saveLoopbackLinuxServer(app, *sshd);
    // Monitoring collects the server once over the broker's login.
    const LinuxCommandConnection login = waitFor(app.services().linuxBroker().connection(server));
    waitFor(app.linuxMonitoring().refresh(server, login, app.directory()));
    const std::optional<LinuxMetrics> monitored = app.linuxMonitoring().metrics(server);
    ASSERT_TRUE(monitored && monitored->parsedFields.contains(LinuxMetricField::uptime))
        << app.linuxMonitoring().errors().value(server.id).toStdString();
    const std::uint64_t sessionsBefore = app.services().sshSessions()->connectionsStarted();
    ASSERT_EQ(sessionsBefore, 1u);
    const AIReadGrant grant =
        grantOverHost(app, server, {AIReadCategory::context, AIReadCategory::metrics, AIReadCategory::processes});

    // The metrics probe reports this host's memory and processors.
    const AIDeviceReadResult metrics = readTool(app, AIDeviceReadTool::getDeviceMetrics, server, grant);
    EXPECT_EQ(metrics.source, AIReadSource::ssh);
    ASSERT_EQ(metrics.collection, AIReadCollection::observed) << metrics.encodedJSON().toStdString();
    EXPECT_EQ(metrics.assetID, AIAssetID::make(AIAssetKind::linuxHost, aiServerStableID(server)));
    ASSERT_NE(metrics.payload.member(QStringLiteral("memoryTotalBytes")), nullptr);
    EXPECT_EQ(metrics.payload.member(QStringLiteral("memoryTotalBytes"))->asNumber(), double(memTotalBytes()));
    EXPECT_EQ(metrics.payload.member(QStringLiteral("cpuCores"))->asNumber(), double(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_TRUE(metrics.elapsedMilliseconds.has_value());

    // The process list names processes that run here, every one of them:
    // fifty rows and the rest counted as omitted by the host, as the machine
    // is and with some hundreds more (a busy desktop runs that many).
    const auto readAllProcesses = [&](const char* when) {
        SCOPED_TRACE(when);
        AIDeviceReadResult processes;
        const test::ProcessCountRange running = test::processCountAround(
            [&] { processes = readTool(app, AIDeviceReadTool::listProcesses, server, grant); });
        EXPECT_EQ(processes.collection, AIReadCollection::observed) << processes.encodedJSON().toStdString();
        const AIJSONValue::Array* rows = processes.payload.asArray();
        if (!rows) {
            ADD_FAILURE() << processes.encodedJSON().toStdString();
            return processes;
        }
        const qsizetype listed = rows->size() + qsizetype(processes.omittedCount);
        EXPECT_TRUE(running.contains(listed, 25))
            << listed << " listed, " << running.low << " to " << running.high << " processes here around the read";
        EXPECT_FALSE(processes.continuationHint) << "the count is exact";
        int matched = 0;
        for (const AIJSONValue& row : *rows) {
            const QString pid = row.member(QStringLiteral("pid"))->asString().value_or(QString());
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (comm.open(QIODevice::ReadOnly)
                && QString::fromUtf8(comm.readAll()).trimmed() == row.member(QStringLiteral("name"))->asString())
                ++matched;
        }
        EXPECT_GT(matched, 0) << processes.encodedJSON().toStdString();
        return processes;
    };
    const AIDeviceReadResult processes = readAllProcesses("as the machine is");
    {
        constexpr int sleepers = 600;
        SleeperGroup group(sleepers);
        ASSERT_TRUE(waitUntil([&] { return group.running() >= sleepers; }, 60000))
            << group.running() << " of " << sleepers << " sleepers running";
        const AIDeviceReadResult crowded = readAllProcesses("with some hundred sleepers more");
        EXPECT_EQ(crowded.payload.asArray() ? crowded.payload.asArray()->size() : 0u, 50u);
        EXPECT_GE(crowded.omittedCount, sleepers - 50);
        EXPECT_TRUE(crowded.truncated);
    }

    // Both reads ran on the logged-in session monitoring opened, over the
    // broker's login of the server; the login password is in neither result.
    EXPECT_EQ(app.services().sshSessions()->connectionsStarted(), sessionsBefore);
    EXPECT_TRUE(app.services().linuxBroker().hasCachedConnection(server.id));
    EXPECT_FALSE(metrics.encodedJSON().contains(sshd->password().toUtf8()));
    EXPECT_FALSE(processes.encodedJSON().contains(sshd->password().toUtf8()));

    // The cached context of the host comes from the stores, not the host.
    const AIDeviceReadResult context = readTool(app, AIDeviceReadTool::getDeviceContext, server, grant);
    EXPECT_EQ(context.source, AIReadSource::cache);
    EXPECT_FALSE(context.sampledAt.has_value());
    const AIJSONValue::Array* contexts = context.payload.member(QStringLiteral("contexts"))
        ? context.payload.member(QStringLiteral("contexts"))->asArray()
        : nullptr;
    ASSERT_NE(contexts, nullptr) << context.encodedJSON().toStdString();
    ASSERT_EQ(contexts->size(), 1u);
    EXPECT_EQ(contexts->front().member(QStringLiteral("name"))->asString(), server.name);
    // Its observations are the monitoring store's figures.
    std::optional<double> uptime;
    if (const AIJSONValue* observations = contexts->front().member(QStringLiteral("observations")))
        for (const AIJSONValue& observation : observations->asArray() ? *observations->asArray() : AIJSONValue::Array{})
            if (observation.member(QStringLiteral("name"))->asString() == QStringLiteral("uptime")
                && observation.member(QStringLiteral("value")))
                uptime = observation.member(QStringLiteral("value"))->asNumber();
    EXPECT_EQ(uptime, double(monitored->uptime)) << context.encodedJSON().toStdString();

    // A tool outside the grant's categories is refused before any command.
    try {
        readTool(app, AIDeviceReadTool::getSystemJournal, server, grant);
        ADD_FAILURE() << "a journal was read without the logs category";
    } catch (const AIDeviceScopeError& error) {
        EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::invalidSelection);
    }
}

TEST(AssistantReadIntegration, AHostWhoseKeyWasNeverApprovedGetsNoLogin)
{
    TW_REQUIRE_SSHD(true);
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), offline());
    // The login is saved, the host key never approved.
    ManagedServer server;
    server.id = makeUuid();
    server.name = QStringLiteral("unapproved");
    server.kind = ServerKind::linux;
    server.host = sshd->host();
    server.port = sshd->port();
    server.username = sshd->username();
    waitFor(app.keychain().saveSSHCredential(
        {server.host, server.port, server.username, sshd->password(), std::nullopt, Date::now()}, uuidText(server.id)));
    app.directory().updateServer(server);
    const AIReadGrant grant = grantOverHost(app, server, {AIReadCategory::metrics});

    const qint64 mark = sshd->logMark();
    EXPECT_THROW(readTool(app, AIDeviceReadTool::getDeviceMetrics, server, grant), DesktopSSHHostTrustError);
    QThread::msleep(300);
    const QString log = sshd->logSince(mark);
    EXPECT_FALSE(log.contains(QLatin1String("password for"))) << "a login was attempted";
    EXPECT_FALSE(log.contains(QLatin1String("Accepted"))) << "a login was accepted";
    EXPECT_EQ(app.services().sshSessions()->connectionsStarted(), 0u);
}

TEST(AssistantReadIntegration, ProxmoxReadsGoThroughTheProgramsClusterStore)
{
    FakePVEServer fake;
    if (auto failure = fake.start())
        TW_SKIP_MISSING_PEER(failure->toStdString());
    const char* tokenID = "root@pam!ci";
    const char* tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000002";
    fake.setControl({{"users", {{"root@pam", "secret"}}},
                     {"tokens", {{tokenID, tokenSecret}}},
                     {"ticketGeneration", 0},
                     {"certificate", "primary"},
                     {"cluster", {{"nodes", 2}, {"guests", 3}}}});
    QTemporaryDir folder;
    TarnwickApp::Options options = offline();
    options.pveHistoryFile = folder.filePath(QStringLiteral("pve-history-v1.json"));
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);
    app.services().pvePins().pin(fake.primaryFingerprint(), fake.authority());
    const ManagedServer lab = pveServer(fake.host(), fake.port());
    app.directory().updateServer(lab);
    waitFor(app.pveClusters().saveToken(QString::fromLatin1(tokenID), QString::fromLatin1(tokenSecret), lab));
    waitFor(app.pveClusters().refresh(lab, true));

    // The cluster as the catalog lists it, granted for Proxmox reads.
    const AIDeviceCatalogSnapshot snapshot = app.aiCatalog().snapshot();
    const AIAssetID cluster = *AIAssetID::make(AIAssetKind::pveCluster, aiServerStableID(lab));
    const AIDeviceSelection selection =
        AIDeviceSelection::make(AIDeviceSelection::Kind::single, {cluster}, snapshot.revision(), snapshot.entries());
    const AIReadGrant grant =
        app.aiCatalog().issueGrant(makeUuid(), selection, QStringLiteral("model"), {AIReadCategory::pve});
    const QByteArray arguments = QByteArrayLiteral(R"({"assetID":{"kind":"pveCluster","stableID":")")
        + aiServerStableID(lab).toUtf8() + QByteArrayLiteral(R"("}})");

    // Its resources as the fake lists them: two nodes and three guests,
    // with only the members the tools show.
    const AIDeviceReadResult status =
        waitFor(app.aiReadService().read(AIDeviceReadRequest::decode(QStringLiteral("get_pve_status"), arguments), grant));
    EXPECT_EQ(status.source, AIReadSource::pve);
    EXPECT_EQ(status.collection, AIReadCollection::observed);
    const AIJSONValue::Array* rows = status.payload.asArray();
    ASSERT_NE(rows, nullptr) << status.encodedJSON().toStdString();
    EXPECT_EQ(rows->size(), 5u);
    EXPECT_FALSE(status.truncated);
    const QStringList shown{QStringLiteral("id"),     QStringLiteral("node"),    QStringLiteral("vmid"),
                            QStringLiteral("type"),   QStringLiteral("name"),    QStringLiteral("status"),
                            QStringLiteral("cpu"),    QStringLiteral("maxcpu"),  QStringLiteral("mem"),
                            QStringLiteral("maxmem"), QStringLiteral("disk"),    QStringLiteral("maxdisk"),
                            QStringLiteral("uptime"), QStringLiteral("memory"),  QStringLiteral("rootfs")};
    int guests = 0;
    for (const AIJSONValue& row : *rows) {
        ASSERT_NE(row.asObject(), nullptr);
        for (const auto& [name, value] : *row.asObject())
            EXPECT_TRUE(shown.contains(name)) << name.toStdString();
        const std::optional<QString> type = row.member(QStringLiteral("type"))->asString();
        guests += type == QStringLiteral("qemu") || type == QStringLiteral("lxc");
    }
    EXPECT_EQ(guests, 3);

    // A Linux-only tool on the cluster is refused without a request.
    try {
        waitFor(app.aiReadService().read(AIDeviceReadRequest::decode(QStringLiteral("list_processes"), arguments),
                                         grant));
        ADD_FAILURE() << "a process list was read from a Proxmox server";
    } catch (const AIDeviceScopeError& error) {
        EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::invalidSelection);
    }
}

} // namespace
} // namespace tw::test
