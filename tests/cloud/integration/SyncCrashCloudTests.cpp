// A computer killed in the middle of its sync passes. The computer is a
// child process (this executable again, SyncCrashChild) that restores the
// account's remembered session and its vault keys from a GNOME keyring the
// parent owns, opens the replica and, in a loop, queues local edits of a
// few task receipts (each the next numbered edit of its object) and runs
// passes until they are sent (every other round frozen into the outbox
// first); the parent SIGKILLs it at random points.
// After every kill the replica opens, "PRAGMA quick_check" is ok, every
// outbox row belongs to an object with a pending edit, and the cursor is
// not beyond the service's. In the end one more pass settles everything:
// the service holds each object once, at the revision of its last edit's
// number, so no upload was applied twice and none was lost.

#include "cloud/integration/SyncCloudKit.h"

#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/SecretServiceStore.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <signal.h>

namespace tw {
namespace {

using test::SyncCloud;
using test::SyncDevice;

constexpr char kBaseVariable[] = "TW_SYNC_CRASH_CHILD_BASE";
constexpr char kOriginVariable[] = "TW_SYNC_CRASH_CHILD_ORIGIN";
constexpr char kIssuerVariable[] = "TW_SYNC_CRASH_CHILD_ISSUER";
constexpr char kAuthorityVariable[] = "TW_SYNC_CRASH_CHILD_AUTHORITY";
constexpr char kInstallationVariable[] = "TW_SYNC_CRASH_CHILD_INSTALLATION";
constexpr char kVaultVariable[] = "TW_SYNC_CRASH_CHILD_VAULT";
constexpr int kObjects = 6;
constexpr int kEditsPerPass = 3;

QString objectOf(int n) { return test::syncObjectID(0x700 + n); }

// The summary of edit `number` of object `n`; the number is read back from
// it.
std::string editSummary(int n, int number) { return "object " + std::to_string(n) + " edit " + std::to_string(number); }

int editNumber(const std::optional<VaultPayload>& payload)
{
    const std::string summary = test::summaryOf(payload);
    const auto at = summary.rfind(' ');
    return payload && at != std::string::npos ? std::stoi(summary.substr(at + 1)) : 0;
}

std::shared_ptr<KeychainItemAccess> keyringAccess()
{
    return std::make_shared<SecretStoreKeychainAccess>(std::make_shared<SecretServiceStore>());
}

void say(const std::string& line)
{
    std::fputs(("@@" + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Child: "@@ready" once the replica is open and what an earlier run left is
// settled; then, per round, edits of kEditsPerPass objects ("@@e<round>")
// and passes until they are sent ("@@s<round>").
TEST(SyncCrashChild, PassesUntilKilled)
{
    const QString base = qEnvironmentVariable(kBaseVariable);
    if (base.isEmpty())
        GTEST_SKIP() << "runs only as the computer of the crash test";
    QFile authority(qEnvironmentVariable(kAuthorityVariable));
    ASSERT_TRUE(authority.open(QIODevice::ReadOnly));
    SyncCloud kit;
    kit.attach(qEnvironmentVariable(kOriginVariable), qEnvironmentVariable(kIssuerVariable), authority.readAll());
    test::SyncDeviceOptions options;
    options.secrets = std::make_shared<SecretServiceStore>();
    options.keyStore = std::make_shared<DesktopVaultKeyStore>(keyringAccess());
    options.restore = true;
    options.replicaBase = base;
    options.installationPublicKey = QByteArray::fromBase64(qgetenv(kInstallationVariable));
    try {
        SyncDevice& device = kit.install(options);
        const VaultScope scope = VaultScope::validated(device.session.issuer, device.session.subject,
                                                       device.session.accountID.toLower(),
                                                       qEnvironmentVariable(kVaultVariable));
        kit.openSync(device, scope);
        const CloudSyncReport first = kit.syncUntilSettled(device);
        if (first.phase != CloudSyncPhase::synced) {
            say("fail " + test::describe(first));
            return;
        }
        say("ready");
        for (int round = 0;; ++round) {
            for (int i = 0; i < kEditsPerPass; ++i) {
                const int n = (round * kEditsPerPass + i) % kObjects;
                const int next = editNumber(kit.payload(device, VaultObjectKind::taskReceipt, objectOf(n))) + 1;
                kit.put(device, test::taskReceipt(objectOf(n), editSummary(n, next)));
            }
            // Every other round the edits are frozen into the outbox first,
            // so the pass sends them from there (the next one going out
            // while the last receipt is committed).
            if (round % 2 == 1) {
                auto root = std::make_shared<VaultRootKey>(device.keys->currentRootKey());
                kit.onReplica(device, [root, round](SQLiteCloudReplicaStore& store) {
                    for (int i = 0; i < kEditsPerPass; ++i) {
                        const QString id = objectOf((round * kEditsPerPass + i) % kObjects);
                        const std::optional<CloudReplicaEntry> known = store.entry(VaultObjectKind::taskReceipt, id);
                        if (known && !known->serverRevision)
                            store.markRemoteMissing(VaultObjectKind::taskReceipt, id);
                        store.prepareMutation(VaultObjectKind::taskReceipt, id, *root);
                    }
                });
            }
            say(std::string("e").append(std::to_string(round)));
            const CloudSyncReport report = kit.syncUntilSettled(device);
            if (report.phase != CloudSyncPhase::synced) {
                say("fail " + test::describe(report));
                return;
            }
            say(std::string("s").append(std::to_string(round)));
        }
    } catch (const std::exception& error) {
        say(std::string("fail ") + error.what());
    }
}

class SyncCrashCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = keyring.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        if (auto missing = kit.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        authorityPath = folder.filePath(QStringLiteral("authority.pem"));
        QFile file(authorityPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kit.authorityPem());
        replicaBase = folder.filePath(QStringLiteral("replicas"));
    }
    void TearDown() override
    {
        kit.shutDown();
        keyring.stop();
    }

    test::SyncDeviceOptions keyringDevice(bool restore)
    {
        test::SyncDeviceOptions options;
        options.secrets = std::make_shared<SecretServiceStore>();
        options.keyStore = std::make_shared<DesktopVaultKeyStore>(keyringAccess());
        options.restore = restore;
        options.replicaBase = replicaBase;
        options.installationPublicKey = installationKey;
        return options;
    }

    // What a killed run left: a whole database, outbox rows only for
    // objects with pending edits, the cursor not beyond the service's.
    void expectWholeReplica(const VaultScope& scope)
    {
        SQLiteCloudReplicaStore store(scope, replicaBase, std::make_shared<CloudReplicaLease>(scope));
        using Row = SQLiteReplicaConnection::Row;
        EXPECT_EQ(store.connection().query("PRAGMA quick_check"), (std::vector<Row>{{QStringLiteral("ok")}}));
        const auto orphans = store.connection().query(
            "SELECT o.kind,o.id FROM replica_outbox o LEFT JOIN replica_objects r ON r.kind=o.kind AND r.id=o.id "
            "LEFT JOIN replica_records held ON held.record_row=r.record_row "
            "WHERE r.id IS NULL OR held.local_snapshot IS NULL OR o.local_version>r.local_version");
        EXPECT_TRUE(orphans.empty()) << orphans.size() << " outbox rows without their pending edit";
        const auto foreign = store.connection().query("SELECT id FROM replica_objects WHERE kind<>'taskReceipt'");
        EXPECT_TRUE(foreign.empty()) << "objects the child never edited";
        const CloudReplicaStatus status = store.status();
        EXPECT_LE(status.cursor, kit.vaultObjects().value("cursor").toInteger());
        EXPECT_EQ(status.preparedMutations,
                  std::int64_t(store.connection().query("SELECT id FROM replica_outbox").size()));
        store.close();
    }

    test::KeyringFixture keyring;
    SyncCloud kit;
    QTemporaryDir folder;
    QString authorityPath;
    QString replicaBase;
    QByteArray installationKey;
};

TEST_F(SyncCrashCloud, AComputerKilledDuringItsPassesLeavesAWholeReplicaAndSendsEachEditOnce)
{
    // The computer signs in once (its session and installation go to the
    // keyring), creates the vault and lets go: every later run restores.
    VaultScope scope;
    {
        SyncDevice& device = kit.install(keyringDevice(false));
        for (const QJsonValue& entry : kit.cloud().account().value("devices").toArray())
            if (entry.toObject().value("id").toString() == device.session.deviceID)
                installationKey = QByteArray::fromBase64(entry.toObject().value("publicKey").toString().toLatin1());
        ASSERT_FALSE(installationKey.isEmpty());
        scope = kit.newScope(device);
        kit.create(device, scope);
        kit.openSync(device, scope);
        ASSERT_EQ(kit.sync(device).phase, CloudSyncPhase::synced);
        kit.shutDown();
    }

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(0, 1500);
    int roundsThatSent = 0;
    constexpr int rounds = 14;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kBaseVariable), replicaBase);
        environment.insert(QString::fromLatin1(kOriginVariable), kit.origin());
        environment.insert(QString::fromLatin1(kIssuerVariable), kit.issuer());
        environment.insert(QString::fromLatin1(kAuthorityVariable), authorityPath);
        environment.insert(QString::fromLatin1(kInstallationVariable), QString::fromLatin1(installationKey.toBase64()));
        environment.insert(QString::fromLatin1(kVaultVariable), scope.vaultID);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SyncCrashChild.PassesUntilKilled")});
        ASSERT_TRUE(child.waitForStarted(30000));
        // A third of the rounds kill at a random point after the replica
        // opened, a third once the first edits are queued (so the kill lands
        // inside a pass with edits under way), a third once they were sent
        // (so every run's flush of what the last one left is exercised, on
        // a loaded machine too).
        const QByteArray awaited = round % 3 == 0 ? "@@ready\n" : round % 3 == 1 ? "@@e0\n" : "@@s0\n";
        QByteArray output;
        while (!output.contains(awaited)) {
            ASSERT_FALSE(output.contains("@@fail")) << output.toStdString();
            ASSERT_TRUE(child.waitForReadyRead(120000))
                << "the child did not get going: " << child.readAllStandardError().right(3000).toStdString();
            output += child.readAllStandardOutput();
        }
        QThread::msleep(unsigned(delayMs(random)));
        output += child.readAllStandardOutput();
        ASSERT_FALSE(output.contains("@@fail")) << output.toStdString();
        ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardError().right(3000).toStdString();
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(30000));
        output += child.readAllStandardOutput();
        if (output.contains("@@s0"))
            ++roundsThatSent;

        expectWholeReplica(scope);
        if (HasFatalFailure() || HasFailure())
            return;
    }
    EXPECT_GE(roundsThatSent, rounds / 3) << "runs that got as far as sending their edits";

    // One more run settles what the last one left.
    SyncDevice& device = kit.install(keyringDevice(true));
    kit.openSync(device, scope);
    const CloudSyncReport report = kit.syncUntilSettled(device);
    ASSERT_EQ(report.phase, CloudSyncPhase::synced) << test::describe(report);
    EXPECT_EQ(kit.status(device), (CloudReplicaStatus{kit.vaultObjects().value("cursor").toInteger(), 0, 0}));

    // Each edit became exactly one revision of its object: edit k of an
    // object is its revision k on the service.
    const QJsonObject held = kit.vaultObjects();
    std::map<QString, int> revisions;
    for (const QJsonValue& object : held.value("objects").toArray()) {
        const QJsonObject fields = object.toObject();
        EXPECT_EQ(fields.value("kind").toString(), QStringLiteral("taskReceipt"));
        EXPECT_FALSE(fields.value("deleted").toBool());
        EXPECT_TRUE(revisions.emplace(fields.value("id").toString(), fields.value("revision").toInt()).second)
            << "an object twice";
    }
    int total = 0;
    for (int n = 0; n < kObjects; ++n) {
        SCOPED_TRACE(n);
        const int number = editNumber(kit.payload(device, VaultObjectKind::taskReceipt, objectOf(n)));
        const auto found = revisions.find(objectOf(n));
        if (number == 0) {
            EXPECT_EQ(found, revisions.end());
            continue;
        }
        ASSERT_NE(found, revisions.end());
        EXPECT_EQ(found->second, number) << "revisions on the service against edits made";
        total += found->second;
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(held.value("mutations").toInt(), total) << "one accepted mutation per revision";
    EXPECT_EQ(static_cast<std::size_t>(held.value("live").toInt()), revisions.size());
}

} // namespace
} // namespace tw
