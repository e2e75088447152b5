// The device read service against real hosts: a systemd host booted in
// systemd-nspawn (units, their status and journal, processes, the probe's
// figures) and Debian's dockerd behind the loopback sshd (containers, their
// state and logs, a socket the login may not use). Every read goes the
// whole way: the grant, the fixed command over SSH through the runner with
// the approved host key, the judgement of its output and the payload. The
// parsed results are compared with what the host itself reports.

#include "ai/reads/AIDeviceReadService.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHConnectGate.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"
#include "support/SystemdPeerFixture.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>

namespace tw::test {
namespace {

using T = AIDeviceReadTool;

// One saved Linux server (its host key approved as the user would, its
// login in an in-memory keyring), a catalog that lists it, and the read
// service over the real SSH runner.
struct PeerReader {
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    std::shared_ptr<DesktopSSHHostKeyStore> pins =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    DesktopSSHHostTrust trust{pins, DesktopSSHHostTrust::sshProbe()};
    std::shared_ptr<SSHSessionPool> pool = std::make_shared<SSHSessionPool>();
    ManagedServer server;
    QList<AIDeviceCatalogEntry> loaded;
    AIDeviceCatalog catalog{[this] { return loaded; }};
    AISSHCommandRunner runner{[this](const QUuid& id) -> std::optional<ManagedServer> {
                                  if (id == server.id)
                                      return server;
                                  return std::nullopt;
                              },
                              [this](ManagedServer record, std::stop_token stop) {
                                  return trustedSSHCredential(std::move(record), false, trust, keychain, stop);
                              },
                              pool};
    std::unique_ptr<AIDeviceReadService> service;

    PeerReader(const QString& host, int port, const QString& user, const QString& password)
    {
        setHostKeyPinLookup(hostKeyPinLookup(pins));
        server.id = makeUuid();
        server.name = QStringLiteral("peer");
        server.kind = ServerKind::linux;
        server.host = host;
        server.port = port;
        server.username = user;
        const auto challenge = waitFor(trust.evaluateHostKey(host, port));
        if (challenge)
            waitFor(trust.approve(*challenge, false, std::nullopt));
        waitFor(keychain.saveSSHCredential({host, port, user, password, std::nullopt, Date::now()},
                                           uuidText(server.id)));
        const QString stableID = QStringLiteral("linux:") + uuidText(server.id).toLower();
        loaded = {AIDeviceCatalogEntry{*AIAssetReference::make(AIAssetKind::linuxHost, stableID, server.name),
                                       server.id, server.name, QString(64, QLatin1Char('a')),
                                       AIDeviceTransport::ssh, std::nullopt}};
        AIDeviceReadService::Operations operations;
        operations.server = [this](const QUuid& id) -> std::optional<AIDeviceOwner> {
            if (id != server.id)
                return std::nullopt;
            return AIDeviceOwner::fromServer(server);
        };
        operations.remote = [this](QString command, AIDeviceOwner owner, double seconds, qint64 bytes,
                                   std::stop_token stop) {
            return runner.readRemote(std::move(command), std::move(owner), seconds, bytes, stop);
        };
        service = std::make_unique<AIDeviceReadService>(catalog, operations);
    }
    ~PeerReader()
    {
        pool->closeAll();
        setHostKeyPinLookup({});
    }

    AIReadGrant grant() const
    {
        return AIReadGrant{makeUuid(),
                           makeUuid(),
                           QStringLiteral("rev"),
                           std::vector<AIDeviceCatalogEntry>(loaded.begin(), loaded.end()),
                           QStringLiteral("model"),
                           {AIReadCategory::context, AIReadCategory::metrics, AIReadCategory::processes,
                            AIReadCategory::services, AIReadCategory::docker, AIReadCategory::logs,
                            AIReadCategory::pve}};
    }

    AIDeviceReadResult read(T tool, const AIAssetID& asset, const QString& unit = {})
    {
        QByteArray arguments = "{\"assetID\":" + assetJSONObject(asset).serialized();
        if (!unit.isEmpty())
            arguments += ",\"unit\":\"" + unit.toUtf8() + "\"";
        arguments += "}";
        return waitFor(service->read(AIDeviceReadRequest::decode(wireName(tool), arguments), grant()));
    }
    AIAssetID host() const { return loaded.at(0).assetID(); }
};

QString member(const AIJSONValue& row, const char* name)
{
    const AIJSONValue* value = row.member(QString::fromLatin1(name));
    return value ? value->asString().value_or(QString()) : QString();
}

// "name load active sub ..." lines as systemctl prints them to root.
std::map<QString, QStringList> unitStates(const QString& listing)
{
    std::map<QString, QStringList> states;
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() >= 4)
            states[fields.at(0)] = {fields.at(1), fields.at(2), fields.at(3)};
    }
    return states;
}

class SystemdPeerReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        peer = SystemdPeerFixture::shared();
    }
    SystemdPeerFixture* peer = nullptr;
};

TEST_F(SystemdPeerReads, UnitsListedAndReadAreTheHostsOwn)
{
    // The sleeper is not enabled: started here, it is loaded and running.
    peer->runAsRoot(QStringLiteral("systemctl start tw-sleep.service"));
    PeerReader reader(peer->host(), peer->port(), peer->adminUser(), peer->adminPassword());
    const AIDeviceReadResult listing = reader.read(T::listServices, reader.host());
    ASSERT_EQ(listing.collection, AIReadCollection::observed);
    std::map<QString, QStringList> listed;
    for (const AIJSONValue& row : *listing.payload.asArray())
        listed[member(row, "unit")] = {member(row, "loadState"), member(row, "activeState"), member(row, "subState")};
    const std::map<QString, QStringList> host = unitStates(
        peer->runAsRoot(QStringLiteral("systemctl list-units --all --type=service --no-pager --no-legend --plain")));
    EXPECT_EQ(listed.size(), host.size());
    for (const char* unit : {"tw-sleep.service", "tw-echo@one.service", "ssh.service", "cron.service"}) {
        ASSERT_TRUE(listed.count(QString::fromLatin1(unit))) << unit;
        EXPECT_EQ(listed.at(QString::fromLatin1(unit)), host.at(QString::fromLatin1(unit))) << unit;
    }
    EXPECT_EQ(listed.at(QStringLiteral("tw-sleep.service")),
              (QStringList{QStringLiteral("loaded"), QStringLiteral("active"), QStringLiteral("running")}));
    EXPECT_EQ(listed.at(QStringLiteral("tw-echo@one.service")),
              (QStringList{QStringLiteral("loaded"), QStringLiteral("inactive"), QStringLiteral("dead")}));

    // The listing taught the catalog the unit: its status carries the
    // host's main PID, its journal the template's line.
    const AIDeviceReadResult status = reader.read(T::getServiceStatus, reader.host(), QStringLiteral("tw-sleep.service"));
    ASSERT_EQ(status.collection, AIReadCollection::observed);
    ASSERT_TRUE(status.assetID);
    EXPECT_EQ(status.assetID->kind(), AIAssetKind::systemdUnit);
    const QString mainPID =
        peer->runAsRoot(QStringLiteral("systemctl show -p MainPID --value tw-sleep.service")).trimmed();
    EXPECT_TRUE(status.payload.asString().value_or(QString()).contains(QStringLiteral("MainPID=") + mainPID + QLatin1Char('\n')))
        << status.payload.asString().value_or(QString()).toStdString();
    EXPECT_TRUE(status.payload.asString().value_or(QString()).contains(QStringLiteral("ActiveState=active")));

    const AIDeviceReadResult journal =
        reader.read(T::getServiceJournal, reader.host(), QStringLiteral("tw-echo@one.service"));
    ASSERT_EQ(journal.collection, AIReadCollection::observed);
    EXPECT_TRUE(journal.payload.asString().value_or(QString()).contains(QStringLiteral("echo[")))
        << journal.payload.asString().value_or(QString()).toStdString();

    // The process list holds the unit's sleeper under the host's PID.
    const AIDeviceReadResult processes = reader.read(T::listProcesses, reader.host());
    ASSERT_EQ(processes.collection, AIReadCollection::observed);
    bool found = false;
    for (const AIJSONValue& row : *processes.payload.asArray())
        if (member(row, "pid") == mainPID) {
            found = true;
            EXPECT_EQ(member(row, "name"), QStringLiteral("sleep"));
            EXPECT_EQ(member(row, "user"), QStringLiteral("root"));
        }
    EXPECT_TRUE(found) << mainPID.toStdString();
}

TEST_F(SystemdPeerReads, JournalsAreJudgedByStatusNotByWhatTheyPrint)
{
    // One unit that logs a refusal of its own, one that logs far more than
    // a journal read keeps (200 lines of 600 characters: the pipe fills,
    // head stops reading and journalctl dies of SIGPIPE).
    peer->runAsRoot(QStringLiteral(
        "systemd-run --quiet --unit=tw-denied --remain-after-exit sh -c 'echo \"open /srv/x: Permission denied\"'"));
    peer->runAsRoot(QStringLiteral(
        "systemd-run --quiet --unit=tw-noisy --remain-after-exit sh -c "
        "'l=$(printf %600s | tr \" \" x); i=0; while [ $i -lt 200 ]; do i=$((i+1)); echo \"$i $l\"; done'"));
    PeerReader reader(peer->host(), peer->port(), peer->adminUser(), peer->adminPassword());
    ASSERT_EQ(reader.read(T::listServices, reader.host()).collection, AIReadCollection::observed);

    const AIDeviceReadResult denied = reader.read(T::getServiceJournal, reader.host(), QStringLiteral("tw-denied.service"));
    EXPECT_EQ(denied.collection, AIReadCollection::observed);
    EXPECT_TRUE(denied.payload.asString().value_or(QString()).contains(QStringLiteral("Permission denied")));

    const AIDeviceReadResult noisy = reader.read(T::getServiceJournal, reader.host(), QStringLiteral("tw-noisy.service"));
    EXPECT_EQ(noisy.collection, AIReadCollection::observed);
    EXPECT_TRUE(noisy.truncated);
    const QString kept = noisy.payload.asString().value_or(QString());
    EXPECT_LE(kept.toUtf8().size(), 16384);
    EXPECT_TRUE(kept.contains(QStringLiteral(" 1 ") + QString(600, QLatin1Char('x')))) << kept.left(300).toStdString();
}

TEST_F(SystemdPeerReads, ProbeFiguresAreTheHosts)
{
    PeerReader reader(peer->host(), peer->port(), peer->adminUser(), peer->adminPassword());
    const AIDeviceReadResult metrics = reader.read(T::getDeviceSystemInfo, reader.host());
    ASSERT_EQ(metrics.collection, AIReadCollection::observed);
    EXPECT_EQ(member(metrics.payload, "hostname"), peer->runAsRoot(QStringLiteral("hostname")).trimmed());
    EXPECT_EQ(member(metrics.payload, "kernel"), peer->runAsRoot(QStringLiteral("uname -sr")).trimmed());
    const AIJSONValue* cores = metrics.payload.member(QStringLiteral("cpuCores"));
    ASSERT_TRUE(cores && cores->asNumber());
    // The host's online processors, as the probe counts them; nproc would
    // count only those the test's own CPU affinity allows.
    EXPECT_EQ(qint64(*cores->asNumber()),
              peer->runAsRoot(QStringLiteral("getconf _NPROCESSORS_ONLN")).trimmed().toLongLong());
}

TEST_F(SystemdPeerReads, TheSystemJournalWithoutJournalRightsIsRefused)
{
    PeerReader plain(peer->host(), peer->port(), peer->plainUser(), peer->plainPassword());
    EXPECT_EQ(plain.read(T::getSystemJournal, plain.host()).collection, AIReadCollection::permissionDenied);
    PeerReader admin(peer->host(), peer->port(), peer->adminUser(), peer->adminPassword());
    const AIDeviceReadResult journal = admin.read(T::getSystemJournal, admin.host());
    EXPECT_EQ(journal.collection, AIReadCollection::observed);
    EXPECT_FALSE(journal.payload.asString().value_or(QString()).isEmpty());
}

QString primaryGroupOf(const QString& user)
{
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-gn"), user});
    id.waitForFinished();
    return QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed();
}

class DockerPeerReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        docker = DockerPeerFixture::shared();
        sshd = DockerPeerFixture::sharedSshd();
        docker->grantSocketAccess(primaryGroupOf(sshd->username()));
    }
    void TearDown() override
    {
        if (docker && sshd)
            docker->grantSocketAccess(primaryGroupOf(sshd->username()));
    }
    DockerPeerFixture* docker = nullptr;
    SshdFixture* sshd = nullptr;
};

TEST_F(DockerPeerReads, ContainersListedInspectedAndLoggedAreTheDaemonsOwn)
{
    PeerReader reader(sshd->host(), sshd->port(), sshd->username(), sshd->password());
    const AIDeviceReadResult listing = reader.read(T::listDockerContainers, reader.host());
    ASSERT_EQ(listing.collection, AIReadCollection::observed);
    std::map<QString, std::pair<QString, AIAssetID>> byName;
    for (const AIJSONValue& row : *listing.payload.asArray()) {
        const AIAssetID id = json::decode<AIAssetID>(row.member(QStringLiteral("assetID"))->toJson(), "assetID");
        byName.insert({member(row, "name"), {member(row, "state"), id}});
    }
    const QStringList daemon = docker->docker({QStringLiteral("ps"), QStringLiteral("-a"), QStringLiteral("--no-trunc"),
                                               QStringLiteral("--format"), QStringLiteral("{{.ID}}|{{.Names}}|{{.State}}")})
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(byName.size(), std::size_t(daemon.size()));
    for (const QString& line : daemon) {
        const QStringList fields = line.split(QLatin1Char('|'));
        ASSERT_TRUE(byName.count(fields.at(1))) << line.toStdString();
        const auto& [state, asset] = byName.at(fields.at(1));
        EXPECT_EQ(state, fields.at(2));
        EXPECT_EQ(asset.kind(), AIAssetKind::dockerContainer);
        EXPECT_EQ(asset.stableID(), QStringLiteral("docker:") + uuidText(reader.server.id).toLower() + QLatin1Char(':')
                                        + fields.at(0));
    }
    EXPECT_EQ(byName.at(QStringLiteral("tw-pause")).first, QStringLiteral("paused"));

    // The exited container's state as the daemon has it.
    const AIDeviceReadResult status = reader.read(T::getDockerStatus, byName.at(QStringLiteral("tw-exit")).second);
    ASSERT_EQ(status.collection, AIReadCollection::observed);
    const QJsonObject inspected = QJsonDocument::fromJson(status.payload.asString().value_or(QString()).toUtf8()).object();
    EXPECT_EQ(inspected.value(QStringLiteral("Id")).toString(), docker->containerID(QStringLiteral("tw-exit")));
    EXPECT_EQ(inspected.value(QStringLiteral("State")).toObject().value(QStringLiteral("Status")).toString(),
              QStringLiteral("exited"));
    EXPECT_EQ(inspected.value(QStringLiteral("State")).toObject().value(QStringLiteral("ExitCode")).toInt(),
              docker->docker({QStringLiteral("inspect"), QStringLiteral("--format"), QStringLiteral("{{.State.ExitCode}}"),
                              QStringLiteral("tw-exit")})
                  .trimmed()
                  .toInt());

    // The talking container's recent lines, with Docker's time stamps.
    const AIDeviceReadResult logs = reader.read(T::getDockerLogs, byName.at(QStringLiteral("tw-log")).second);
    ASSERT_EQ(logs.collection, AIReadCollection::observed);
    const QStringList lines = logs.payload.asString().value_or(QString()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_LE(lines.size(), 200);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT")).match(lines.last()).hasMatch())
        << lines.last().toStdString();
}

TEST_F(DockerPeerReads, ASocketTheLoginMayNotUseIsAPermissionDenial)
{
    PeerReader reader(sshd->host(), sshd->port(), sshd->username(), sshd->password());
    const AIDeviceReadResult listing = reader.read(T::listDockerContainers, reader.host());
    ASSERT_EQ(listing.collection, AIReadCollection::observed);
    std::optional<AIAssetID> logger;
    for (const AIJSONValue& row : *listing.payload.asArray())
        if (member(row, "name") == QLatin1String("tw-log"))
            logger = json::decode<AIAssetID>(row.member(QStringLiteral("assetID"))->toJson(), "assetID");
    ASSERT_TRUE(logger);

    docker->revokeSocketAccess();
    // The listing's refusal is on standard error; the logs' (2>&1) in the
    // output with a failed status.
    EXPECT_EQ(reader.read(T::listDockerContainers, reader.host()).collection, AIReadCollection::permissionDenied);
    EXPECT_EQ(reader.read(T::getDockerLogs, *logger).collection, AIReadCollection::permissionDenied);
}

} // namespace
} // namespace tw::test
