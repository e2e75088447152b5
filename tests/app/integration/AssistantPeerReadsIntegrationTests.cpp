// The assistant's reads through the program's own objects against real
// peers: a Docker sample taken by the program's sampler from a container of
// the Docker peer behind the loopback sshd (its state as the daemon reports
// it, pinned to the saved server), and the Proxmox reads of the program's
// catalog entries through the cluster store against the fake Proxmox VE
// server (row limits, kept members, the figures the server answers).

#include "app/integration/AppIntegrationSupport.h"

#include "ai/context/AIOpsStoreReadSource.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AIDockerLiveSample.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "docker/DockerStore.h"
#include "foundation/MemorySecretStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETestSupport.h"
#include "support/DockerPeerFixture.h"
#include "support/FakePVEServer.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// With launch refresh, Linux monitoring and Proxmox refreshing turned off, the tests start their
// refreshes themselves and in their own order. Both history files land in the caller's temporary
// folder, so the folder has to outlive the app; the tests declare it first for that reason.
TarnwickApp::Options quietOptions(const QTemporaryDir& folder)
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    options.monitorLinuxServers = false;
    options.refreshProxmoxClusters = false;
    options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
    options.pveHistoryFile = folder.filePath(QStringLiteral("pve-history-v1.json"));
    return options;
}

using SampleCase = DockerAISampleError::Case;

// Runs a capture that is expected to fail and hands back the case of its error. Another kind of
// exception is not caught here: it leaves the helper and fails the test with its own message.
SampleCase failureOfSample(TarnwickApp& app, const AIAssetReference& asset)
{
    try {
        waitFor(app.aiDockerSampler().capture(asset));
    } catch (const DockerAISampleError& error) {
        return error.value();
    }
    // ADD_FAILURE marks the test failed but does not return, so a value is still needed.
    // readFailed is none of the cases the callers expect, so their comparison fails as well.
    ADD_FAILURE() << "the sample did not fail";
    return SampleCase::readFailed;
}

TEST(AssistantPeerReads, TheProgramsDockerSampleIsTheDaemonsStateAndStaysPinnedToTheServer)
{
    // An empty reason means the peers are there. The check comes before the fixture pointers are
    // fetched, since they are used below without a null test.
    if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    DockerPeerFixture* docker = DockerPeerFixture::shared();
    const SshdFixture* sshd = DockerPeerFixture::sharedSshd();
    // Socket access is granted to the login's primary group. The test takes it away near its end
    // to provoke a denial, then gives it back.
    const QString group = primaryGroupOf(sshd->username());
    docker->grantSocketAccess(group);

    QTemporaryDir folder;
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), quietOptions(folder));
    const ManagedServer server = saveLoopbackLinuxServer(app, *sshd, QStringLiteral("docker-host"));
    waitFor(app.docker().refresh(server, {}));
    // Builds the reference as the program would name the container: the saved server's ID joined
    // with the full container ID, which is asked of the peer by name.
    const auto assetOf = [&](const QString& name) {
        const QString id = docker->containerID(name);
        return *AIAssetReference::make(AIAssetKind::dockerContainer, AIDockerTarget::stableIDOf(server.id, id),
                                       QString(QStringLiteral("docker-host / ") + name));
    };

    // A build without an account service starts on no model (the official
    // one cannot be used there): with no key to keep out, the capture runs.
    EXPECT_FALSE(app.services().modelSettings().officialModelUsable());
    EXPECT_NO_THROW(waitFor(app.aiDockerSampler().capture(assetOf(QStringLiteral("tw-run")))));
    // An own profile whose key is a word of the talking container's lines:
    // the word never leaves in a sample.
    const AIModelConfiguration own{.id = makeUuid(),
                                   .provider = QStringLiteral("deepseek"),
                                   .endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.deepseek.com/v1")),
                                   .model = QStringLiteral("deepseek-chat")};
    waitFor(app.services().modelSettings().save(own, QStringLiteral("line")));
    app.services().modelSettings().selectProfile(own.id);
    // Fatal on purpose: the redaction checks in the loop mean something only when this key is the
    // active one. A profile that was saved but not selected would otherwise show up later as a
    // puzzling log mismatch.
    ASSERT_EQ(waitFor(app.services().modelSettings().activeCredentials()), QStringLiteral("line"));

    for (const char* name : {"tw-log", "tw-exit"}) {
        const QString container = QString::fromLatin1(name);
        const AIDockerLiveSample sample = waitFor(app.aiDockerSampler().capture(assetOf(container)));
        // The daemon is asked after the sample was taken, so the comparison relies on the
        // container not changing state in between. The format yields four fields without a bar
        // inside them; a container still running for the first time gives "running|0|", its start
        // time, and Docker's year 0001 time as the end.
        const QStringList state = docker
                                      ->docker({QStringLiteral("inspect"), QStringLiteral("--format"),
                                                QStringLiteral("{{.State.Status}}|{{.State.ExitCode}}|"
                                                               "{{.State.StartedAt}}|{{.State.FinishedAt}}"),
                                                container})
                                      .trimmed()
                                      .split(QLatin1Char('|'));
        ASSERT_EQ(state.size(), 4);
        EXPECT_EQ(sample.containerID, docker->containerID(container));
        EXPECT_EQ(sample.serverID, server.id);
        const QStringList lines = sample.text.split(QLatin1Char('\n'));
        // Stops the test here because the header lines are read by index below.
        ASSERT_GE(lines.size(), 4) << sample.text.toStdString();
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("Docker 容器 ") + sample.containerID));
        // The two-value form of arg fills both places in one pass, so a percent sign in a value
        // would not be taken for a place marker.
        EXPECT_EQ(lines.at(1), QStringLiteral("状态：%1；退出码：%2").arg(state.at(0), state.at(1)));
        EXPECT_EQ(lines.at(2), QStringLiteral("启动：%1；结束：%2").arg(state.at(2), state.at(3)));
        EXPECT_LE(sample.text.size(), AIDockerLiveSample::textLimit);
        // The baseline for the rename further down: with the server untouched, a sample counts as
        // current.
        EXPECT_TRUE(app.aiDockerSampler().current(sample));
        if (container == QLatin1String("tw-log")) {
            // The talking container's lines, with Docker's time stamps.
            EXPECT_GE(lines.size(), 6) << sample.text.toStdString();
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\S+ \\[REDACTED\\] \\d+$"))
                            .match(lines.at(4))
                            .hasMatch())
                << sample.text.toStdString();
            // The pattern above sees a single line; this covers the whole text, header included.
            EXPECT_FALSE(sample.text.contains(QStringLiteral("line"))) << sample.text.toStdString();
        }
    }

    // The saved server renamed: the sample no longer describes it.
    const AIDockerLiveSample sample = waitFor(app.aiDockerSampler().capture(assetOf(QStringLiteral("tw-run"))));
    // The copy keeps the server's ID and changes only the name, so what is tested is a changed
    // record, not a different server.
    ManagedServer renamed = server;
    renamed.name = QStringLiteral("docker-host-2");
    app.directory().updateServer(renamed);
    EXPECT_FALSE(app.aiDockerSampler().current(sample));
    // Putting the old record back makes the same sample current again. The answer therefore
    // depends on what the directory holds now, not on whether the server was ever edited.
    app.directory().updateServer(server);
    EXPECT_TRUE(app.aiDockerSampler().current(sample));

    // A short container ID never resolves; a socket the login may not use is
    // a permission denial, not retried with sudo.
    EXPECT_EQ(failureOfSample(app, *AIAssetReference::make(
                                       AIAssetKind::dockerContainer,
                                       AIDockerTarget::stableIDOf(server.id, docker->containerID(QStringLiteral("tw-run")).left(12)),
                                       QStringLiteral("short"))),
              SampleCase::targetUnavailable);
    docker->revokeSocketAccess();
    EXPECT_EQ(failureOfSample(app, assetOf(QStringLiteral("tw-run"))), SampleCase::permissionDenied);
    // The fixture is shared, so access is restored for later users. The checks above are EXPECTs,
    // so a mismatch there still reaches this line.
    docker->grantSocketAccess(group);
}

// The ID and secret are used three times and must agree: in the fake's token table, in the token
// saved through the cluster store, and in the header curl sends.
const char* const kTokenID = "root@pam!ci";
const char* const kTokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";

// What the fake answers a path, read directly with curl and the token.
QJsonValue fakeData(const FakePVEServer& fake, const QString& path)
{
    QProcess curl;
    // The -k switch lets curl accept the fake's certificate without a known authority, and -s
    // keeps progress output away.
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sk"), QStringLiteral("-H"),
                QStringLiteral("Authorization: PVEAPIToken=%1=%2")
                    .arg(QString::fromLatin1(kTokenID), QString::fromLatin1(kTokenSecret)),
                fake.authority() + QStringLiteral("/api2/json") + path});
    curl.waitForFinished(15000);
    return QJsonDocument::fromJson(curl.readAllStandardOutput()).object().value(QStringLiteral("data"));
}

// Parses the value again with Qt so that it compares with the fake's answers member by member,
// whatever the key order. A value that is not an object becomes an empty one.
QJsonObject asJsonObject(const AIJSONValue& value)
{
    return QJsonDocument::fromJson(value.serialized()).object();
}

TEST(AssistantPeerReads, ProxmoxReadsOfTheProgramsCatalogKeepTheirRowLimitsAndMembers)
{
    FakePVEServer fake;
    if (auto failure = fake.start())
        TW_SKIP_MISSING_PEER(failure->toStdString());
    // A cluster of 40 guests, and a task list of 30 with members the tools
    // do not show.
    QJsonArray tasks;
    // Start times rise with the index, so row 0 is the oldest task. The user, pid and saved
    // members are there to be dropped by the tool; the array is used again below as the expected
    // answer.
    for (int i = 0; i < 30; ++i)
        tasks.append(QJsonObject{{QStringLiteral("upid"), QStringLiteral("UPID:node1:%1:qmstart:").arg(i)},
                                 {QStringLiteral("node"), QStringLiteral("node1")},
                                 {QStringLiteral("type"), QStringLiteral("qmstart")},
                                 {QStringLiteral("status"), i % 2 ? QStringLiteral("OK") : QStringLiteral("failed")},
                                 {QStringLiteral("starttime"), 1700000000 + i},
                                 {QStringLiteral("endtime"), 1700000005 + i},
                                 {QStringLiteral("user"), QStringLiteral("root@pam")},
                                 {QStringLiteral("pid"), 4000 + i},
                                 {QStringLiteral("saved"), QStringLiteral("1")}});
    const std::string tasksBody =
        QJsonDocument(QJsonObject{{QStringLiteral("data"), tasks}}).toJson(QJsonDocument::Compact).toStdString();
    // The control is set before the program connects. The task path gets a fixed body, while the
    // resource rows follow from the cluster figures: 2 nodes and 40 guests make 42.
    fake.setControl({{"users", {{"root@pam", "secret"}}},
                     {"tokens", {{kTokenID, kTokenSecret}}},
                     {"ticketGeneration", 0},
                     {"certificate", "primary"},
                     {"cluster", {{"nodes", 2}, {"guests", 40}}},
                     {"responses", {{"GET /api2/json/cluster/tasks", {{"status", 200}, {"body", tasksBody}}}}}});

    QTemporaryDir folder;
    TarnwickApp app(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), quietOptions(folder));
    // The fingerprint is pinned for this authority before the first request, so the token and
    // refresh calls below already meet a known certificate.
    app.services().pvePins().pin(fake.primaryFingerprint(), fake.authority());
    const ManagedServer lab = pveServer(fake.host(), fake.port());
    app.directory().updateServer(lab);
    waitFor(app.pveClusters().saveToken(QString::fromLatin1(kTokenID), QString::fromLatin1(kTokenSecret), lab));
    waitFor(app.pveClusters().refresh(lab, true));

    // The program's own read service, whose Proxmox reader goes through its
    // cluster store and directory.
    AIDeviceReadService& service = app.aiReadService();

    // Taken after the refresh, because the node and guest entries looked up below come from the
    // cluster's loaded data. The list is a local copy and does not follow later catalog changes.
    const QList<AIDeviceCatalogEntry> entries = app.aiCatalog().snapshot().entries();
    // Matches on kind plus the end of the stable ID and returns the first hit. The slash in
    // "/1001" matters: a guest numbered 11001 would not match.
    const auto entryOf = [&](AIAssetKind kind, const QString& suffix) -> std::optional<AIDeviceCatalogEntry> {
        for (const AIDeviceCatalogEntry& entry : entries)
            if (entry.assetID().kind() == kind && entry.assetID().stableID().endsWith(suffix))
                return entry;
        return std::nullopt;
    };
    const auto cluster = entryOf(AIAssetKind::pveCluster, QStringLiteral("pve:") + uuidText(lab.id).toLower());
    const auto node = entryOf(AIAssetKind::pveNode, QStringLiteral(":node/node1"));
    const auto guest = entryOf(AIAssetKind::pveVM, QStringLiteral("/1001"));
    ASSERT_TRUE(cluster && node && guest) << entries.size();
    // The grant holds the whole catalog and the pve category, so the reads below are not held back
    // by scope and their limits come from the tools.
    const AIReadGrant grant{makeUuid(),
                            makeUuid(),
                            QStringLiteral("rev"),
                            std::vector<AIDeviceCatalogEntry>(entries.begin(), entries.end()),
                            QStringLiteral("model"),
                            {AIReadCategory::context, AIReadCategory::pve}};
    // Goes in the way a tool call arrives: wire name and JSON arguments are decoded first, then
    // read under the grant, so decoding is tested too.
    const auto read = [&](AIDeviceReadTool tool, const AIDeviceCatalogEntry& entry) {
        const QByteArray arguments = "{\"assetID\":" + assetJSONObject(entry.assetID()).serialized() + "}";
        return waitFor(service.read(AIDeviceReadRequest::decode(wireName(tool), arguments), grant));
    };

    // Cluster resources: 42 rows, the first 25 shown with their own figures
    // and only the members the tools show.
    const QJsonArray resources = fakeData(fake, QStringLiteral("/cluster/resources")).toArray();
    ASSERT_EQ(resources.size(), 42);
    const AIDeviceReadResult status = read(AIDeviceReadTool::getPVEStatus, *cluster);
    EXPECT_EQ(status.collection, AIReadCollection::observed);
    EXPECT_TRUE(status.truncated);
    // 42 rows less the 25 shown.
    EXPECT_EQ(status.omittedCount, 17);
    EXPECT_EQ(status.continuationHint, AIDeviceReadService::pveRowsHint());
    const AIJSONValue::Array* rows = status.payload.asArray();
    // The array pointer is null for a payload of another shape, so this precedes its first use.
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 25u);
    const QSet<QString> resourceKeys{QStringLiteral("id"),     QStringLiteral("node"),   QStringLiteral("vmid"),
                                     QStringLiteral("type"),   QStringLiteral("name"),   QStringLiteral("status"),
                                     QStringLiteral("cpu"),    QStringLiteral("maxcpu"), QStringLiteral("mem"),
                                     QStringLiteral("maxmem"), QStringLiteral("disk"),   QStringLiteral("maxdisk"),
                                     QStringLiteral("uptime")};
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const QJsonObject shown = asJsonObject(rows->at(i));
        QJsonObject expected = resources.at(qsizetype(i)).toObject();
        // keys() returns a separate list, so members can be removed during the loop. A listed
        // member the server did not send stays absent on both sides: the tool may not fill it in.
        for (const QString& key : expected.keys())
            if (!resourceKeys.contains(key))
                expected.remove(key);
        // Whole objects are compared at the same index, which catches an extra member, a lost one,
        // a changed figure and a changed row order.
        EXPECT_EQ(shown, expected) << i;
    }

    // Tasks: 20 of 30, without the members the tools do not show.
    const AIDeviceReadResult recent = read(AIDeviceReadTool::getRecentPVETasks, *cluster);
    EXPECT_TRUE(recent.truncated);
    EXPECT_EQ(recent.omittedCount, 10);
    EXPECT_EQ(recent.continuationHint, AIDeviceReadService::pveTasksHint());
    ASSERT_EQ(recent.payload.asArray()->size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        // Rows 0 to 19 are expected in the server's order. The ten left out are the ones with the
        // latest start times, so sorting by time before cutting would fail here.
        QJsonObject expected = tasks.at(qsizetype(i)).toObject();
        for (const char* dropped : {"user", "pid", "saved"})
            expected.remove(QString::fromLatin1(dropped));
        EXPECT_EQ(asJsonObject(recent.payload.asArray()->at(i)), expected) << i;
    }

    // A node's status: its usage object keeps only used, total and free.
    const AIDeviceReadResult nodeStatus = read(AIDeviceReadTool::getPVEStatus, *node);
    QJsonObject nodeExpected = fakeData(fake, QStringLiteral("/nodes/node1/status")).toObject();
    // Nothing is removed from the expected answer, so this holds only while the fake's node status
    // has no member that the tool drops.
    EXPECT_EQ(asJsonObject(nodeStatus.payload), nodeExpected);
    EXPECT_FALSE(nodeStatus.truncated);

    // A guest's current status, as the server answers it.
    const AIDeviceReadResult guestStatus = read(AIDeviceReadTool::getPVEStatus, *guest);
    const QJsonObject guestAnswer = fakeData(fake, QStringLiteral("/nodes/node2/qemu/1001/status/current")).toObject();
    const QJsonObject guestShown = asJsonObject(guestStatus.payload);
    // An empty answer would mean the direct read failed, and there would be nothing to compare
    // with.
    ASSERT_FALSE(guestAnswer.isEmpty());
    // Checked in one direction: each member shown must equal the server's, but members the tool
    // leaves out are no failure.
    for (const QString& key : guestShown.keys())
        EXPECT_EQ(guestShown.value(key), guestAnswer.value(key)) << key.toStdString();
    // An empty payload would pass the loop without a single comparison; this makes sure the status
    // itself came through.
    EXPECT_EQ(guestShown.value(QStringLiteral("status")), guestAnswer.value(QStringLiteral("status")));
}

} // namespace
} // namespace tw::test
