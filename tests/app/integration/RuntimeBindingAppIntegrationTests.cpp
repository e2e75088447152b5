// Credential bindings through the program's own objects: the program as it
// starts (TarnwickApp, its account pointed at the fake cloud service, its
// data folder a private one, its keyring the private GNOME keyring of this
// executable) signs in and makes and unlocks its vault.
//
// - Publication from synced records: another computer of the account sends
//   a model profile and a connection with their credentials; the program's
//   data session syncs them into its replica and publishes them; the keyring
//   then holds the manifest and one staged item per credential, and the
//   publication in force is found again.
// - Hand-out: a connection to a private sshd with its password, saved as
//   synced records, is published once the user approved the server's key;
//   the test as consumer gets the password only with a proof carrying the
//   key pinned for that sshd and the pin's generation; once the server has
//   new host keys nothing is released; and the password is in no log line,
//   argument, environment variable or file the program left.

#include "account/DesktopPersonalAccountStore.h"
#include "app/AppCloudHostKeyPins.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/integration/SyncCloudKit.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudRuntimeBinding.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKeyProbe.h"
#include "ssh/SSHLoginTest.h"
#include "app/integration/FakeCloudDeployment.h"
#include "support/FakeCloudFixture.h"
#include "support/KeyringFixture.h"
#include "support/SshdFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace tw {
namespace {

using test::FakeCloudFixture;
using test::StubBrowser;

[[maybe_unused]] auto* const keyringEnvironment = test::addKeyringEnvironment();

constexpr int kLimitMs = test::FakeCloudApp::limitMs;

// Every message the program logs while the test runs.
QMutex logMutex;
QStringList* logLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void keepLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker locker(&logMutex);
        if (logLines)
            logLines->push_back(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

bool fileHolds(const QString& path, const QByteArray& needle)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(needle);
}

// The files under `root` that hold `needle`.
QStringList filesHolding(const QString& root, const QByteArray& needle)
{
    QStringList found;
    QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (fileHolds(path, needle))
            found.push_back(path);
    }
    return found;
}

class RuntimeBindingAppTest : public ::testing::Test, protected test::FakeCloudApp {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (auto missing = startCloud())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        kit.attach(cloud);
        {
            QMutexLocker locker(&logMutex);
            logLines = &lines;
        }
        previousHandler = qInstallMessageHandler(keepLogLine);
    }

    void TearDown() override
    {
        qInstallMessageHandler(previousHandler);
        {
            QMutexLocker locker(&logMutex);
            logLines = nullptr;
        }
        kit.shutDown();
        stopApp();
    }

    // What the consumer ended with: the secret it received, or what failed
    // (never the secret: failure messages print only `outcome`).
    struct HandOut {
        std::string secret;
        std::string outcome;
    };

    // The test as the consumer: an attempt on the binding, a proof of the
    // host key the server presented with the generation of the program's
    // pin, the input read and consumed.
    HandOut handOut(DesktopCloudRuntimeBinding& binding, const QString& presentedKey)
    {
        const QUuid channel = QUuid::createUuid();
        const auto attempt = binding.beginAttempt(channel);
        DesktopCloudRuntimeAttemptGuard guard(attempt);
        const std::shared_ptr<AppCloudHostKeyPins> pins = app->services().cloudHostKeyPins();
        const QString host = sshd->host();
        const qint64 port = sshd->port();
        auto read = [pins, host, port] { return pins->pinnedHostKey(host, port); };
        const auto pin = run(runOnWorker(std::move(read)));
        if (!pin->value || !*pin->value)
            return {{}, "no pin"};
        const auto proof = DesktopCloudRuntimePeerProof::ssh(attempt, channel, host, port, sshd->username(),
                                                             presentedKey, (*pin->value)->generation);
        const auto input = run(binding.readInput(attempt, proof));
        if (!input->value) {
            try {
                std::rethrow_exception(input->other);
            } catch (const DesktopCloudRuntimeError& error) {
                return {{}, std::string("runtime.") + error.caseName()};
            } catch (...) {
                return {{}, "failed: " + input->failure()};
            }
        }
        std::array<char, 512> buffer{};
        const std::size_t length = (*input->value)->consumeInto(*attempt, buffer);
        HandOut out{std::string(buffer.data(), length), "released"};
        buffer.fill(0);
        return out;
    }

    QString presentedKey()
    {
        const auto probed = run(SSHHostKeyProbe::fetch(sshd->host(), sshd->port()));
        return probed->value ? probed->value->publicKey : QString();
    }

    std::unique_ptr<test::SshdFixture> sshd;
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    test::SyncCloud kit;
    QStringList lines;
    std::shared_ptr<DesktopVaultSessionServing> vault;
    std::shared_ptr<DesktopCloudDataSessionServing> data;

    // The program started, signed in, its vault made and unlocked and its
    // data session opened.
    void startUnlocked()
    {
        app = std::make_unique<TarnwickApp>(defaults, secrets, options());
        app->showMainWindow();
        ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, 90000));
        DesktopPersonalAccountStore& store = app->personalAccount();
        run(store.signIn(false));
        ASSERT_EQ(store.authentication().phase(), DesktopAccountPhase::authenticatedLocked)
            << stub->failure().toStdString();
        const auto handed = run(store.authentication().vaultSession());
        ASSERT_TRUE(handed->value) << handed->failure();
        vault = *handed->value;
        ASSERT_TRUE(run(vault->createVault())->value);
        ASSERT_TRUE(run(vault->pendingRecoveryKit())->value);
        ASSERT_TRUE(run(vault->confirmRecoveryBackup(true))->value);
        DesktopCloudSession* account = app->accountSession();
        ASSERT_NE(account, nullptr);
        const auto opened = run(account->dataSession());
        ASSERT_TRUE(opened->value) << opened->failure();
        data = *opened->value;
    }
};

const std::set<VaultModelProtocol> kEveryProtocol{allVaultModelProtocols.begin(), allVaultModelProtocols.end()};

TEST_F(RuntimeBindingAppTest, SyncedCredentialsArePublishedIntoTheKeyring)
{
    ASSERT_NO_FATAL_FAILURE(startUnlocked());
    const auto first = run(data->sync());
    ASSERT_TRUE(first->value) << first->failure();
    auto* session = dynamic_cast<DesktopVaultSession*>(vault.get());
    ASSERT_NE(session, nullptr);
    const VaultScope scope = session->manager()->validatedState(session->session()).scope;

    // Another computer of the account joins and sends a model profile and a
    // connection with their credentials.
    test::SyncDevice& other = kit.install();
    const VaultUnlockRequest request = kit.value(other.keys->requestUnlock(scope));
    // The program opens the request, the other computer shows its code
    // (its value revealed), the program takes that value.
    run(vault->openRequest(request));
    const std::optional<QString> shown = kit.value(other.keys->unlockCode());
    EXPECT_TRUE(shown.has_value());
    EXPECT_TRUE(run(vault->openRequest(request))->value.value_or(std::nullopt).has_value());
    const QString code = shown.value_or(QString());
    ASSERT_TRUE(run(vault->approve(request, code))->value);
    const VaultApproval package = kit.value(other.control->keyPackage(scope));
    kit.done(other.keys->completeUnlock(package, code));
    kit.openSync(other, scope);
    VaultModelProfilePayload model;
    model.id = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
    model.name = "team model";
    model.provider = "openai";
    model.endpoint = "https://models.example/v1";
    model.model = "gpt";
    model.protocolName = "openAIChatCompletions";
    model.credentialID = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
    VaultConnectionPayload connection;
    connection.id = "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23";
    connection.type = VaultConnectionType::ssh;
    connection.displayName = "db-02";
    connection.host = "db-02.example";
    connection.port = 22;
    connection.username = "ops";
    connection.authMethod = VaultConnectionAuthMethod::password;
    connection.credentialIDs = {"5e6f7081-92a3-44b5-86c7-e8f90a1b2c34"};
    kit.put(other, VaultPayload(model));
    kit.put(other, VaultPayload(VaultCredentialPayload::make(*model.credentialID, model.id, VaultCredentialType::apiKey,
                                                             model.bindingFingerprint(),
                                                             VaultSecretBytes::copyOf(QByteArray("sk-team-key")))));
    kit.put(other, VaultPayload(connection));
    kit.put(other, VaultPayload(VaultCredentialPayload::make(
                       connection.credentialIDs.front(), connection.id, VaultCredentialType::password,
                       connection.bindingFingerprint(VaultCredentialType::password),
                       VaultSecretBytes::copyOf(QByteArray("db-02-password")))));
    ASSERT_EQ(kit.syncUntilSettled(other).phase, CloudSyncPhase::synced);

    const auto taken = run(data->sync());
    ASSERT_TRUE(taken->value) << taken->failure();
    EXPECT_GE(taken->value->downloaded, 4);
    EXPECT_FALSE(run(data->publishedBindings(kEveryProtocol))->value->has_value()) << "nothing published yet";

    const auto published = run(data->publishBindings(kEveryProtocol));
    ASSERT_TRUE(published->value) << published->failure();
    ASSERT_EQ(published->value->models().size(), 1u);
    ASSERT_EQ(published->value->connections().size(), 1u);
    EXPECT_EQ(published->value->models()[0], model);
    EXPECT_EQ(published->value->connections()[0], connection);

    // The keyring: the manifest of this publication and a staged item per
    // credential, under the binding store's service and this scope's key.
    const auto dataSession = std::dynamic_pointer_cast<DesktopCloudDataSession>(data);
    ASSERT_NE(dataSession, nullptr);
    const QString service = QString::fromLatin1(DesktopCloudBindingStore::service);
    const QString scopeKey = dataSession->bindingScopeKey();
    const QStringList accounts = secrets->accounts(service).accounts;
    EXPECT_TRUE(accounts.contains(scopeKey + QStringLiteral(":active")));
    EXPECT_FALSE(accounts.contains(scopeKey + QStringLiteral(":pending"))) << "the journal is finished";
    const QString batch = published->value->id().toString(QUuid::WithoutBraces).toLower();
    EXPECT_EQ(accounts.filter(scopeKey + QStringLiteral(":stage:") + batch + QLatin1Char(':')).size(), 2);
    auto readActive = [secrets = secrets, service, scopeKey] {
        return secrets->read(service, scopeKey + QStringLiteral(":active"), false);
    };
    const auto active = run(runOnWorker(std::move(readActive)));
    ASSERT_TRUE(active->value);
    ASSERT_TRUE(active->value->data.has_value());
    EXPECT_TRUE(active->value->data->contains(published->value->id().toString(QUuid::WithoutBraces).toUtf8()) ||
                active->value->data->contains(published->value->id().toString(QUuid::WithoutBraces).toUpper().toUtf8()));

    const auto again = run(data->publishedBindings(kEveryProtocol));
    ASSERT_TRUE(again->value && again->value->has_value()) << again->failure();
    EXPECT_EQ((*again->value)->id(), published->value->id());
}

TEST_F(RuntimeBindingAppTest, ThePasswordReachesOnlyAProofOfThePinnedHostKey)
{
    if (const std::string missing = test::SshdFixture::sharedMissingReason(true); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    // A server of this test's own: it gets new host keys below.
    sshd = std::make_unique<test::SshdFixture>();
    ASSERT_NO_FATAL_FAILURE(startUnlocked());

    // The connection to the test's sshd and its password, as synced records.
    const QByteArray password = sshd->password().toUtf8();
    VaultConnectionPayload connection;
    connection.id = "6f1d2c3b-4a5e-4f60-8172-839405a6b7c8";
    connection.type = VaultConnectionType::ssh;
    connection.displayName = "fixture sshd";
    connection.host = sshd->host().toStdString();
    connection.port = sshd->port();
    connection.username = sshd->username().toStdString();
    connection.authMethod = VaultConnectionAuthMethod::password;
    connection.credentialIDs = {"0c4e5d6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f"};
    auto credential = VaultCredentialPayload::make(
        connection.credentialIDs.front(), connection.id, VaultCredentialType::password,
        connection.bindingFingerprint(VaultCredentialType::password), VaultSecretBytes::copyOf(password));
    ASSERT_TRUE(run(data->saveLocalPayload(VaultPayload(connection)))->value);
    ASSERT_TRUE(run(data->saveLocalPayload(VaultPayload(std::move(credential))))->value);
    const auto synced = run(data->sync());
    ASSERT_TRUE(synced->value) << synced->failure();
    EXPECT_EQ(synced->value->uploaded, 2);

    // The user approves the server's key, as the login sheet does.
    DesktopSSHHostTrust& trust = *app->services().sshHostTrust();
    const auto challenge = run(trust.evaluateHostKey(sshd->host(), sshd->port()));
    ASSERT_TRUE(challenge->value && challenge->value->has_value()) << challenge->failure();
    ASSERT_TRUE(run(trust.approve(**challenge->value, false, std::nullopt))->value);

    const auto published = run(data->publishBindings({}));
    ASSERT_TRUE(published->value) << published->failure();
    ASSERT_EQ(published->value->connections().size(), 1u);
    const auto bound = run(data->runtimeBinding(published->value->id(), DesktopCloudRuntimeBindingKind::ssh,
                                                QString::fromStdString(connection.id), {}));
    ASSERT_TRUE(bound->value) << bound->failure();
    DesktopCloudRuntimeBinding& binding = **bound->value;

    // The key the server presents is the pinned one: the password arrives
    // and logs in.
    const QString key = presentedKey();
    ASSERT_FALSE(key.isEmpty());
    const HandOut received = handOut(binding, key);
    ASSERT_EQ(received.outcome, "released");
    ASSERT_TRUE(received.secret == password.toStdString()) << "the consumer got another secret";
    const auto login = run(testSSHLogin(
        ServerEndpoint{sshd->host(), sshd->port()},
        NativeSSHClient::Credentials{sshd->username(), QString::fromStdString(received.secret), key}));
    EXPECT_TRUE(login->value) << login->failure();

    // The server now presents other keys: a consumer reporting what it is
    // shown gets nothing.
    sshd->regenerateHostKeys();
    const QString replaced = presentedKey();
    ASSERT_FALSE(replaced.isEmpty());
    ASSERT_NE(replaced, key);
    const HandOut refused = handOut(binding, replaced);
    EXPECT_EQ(refused.outcome, "runtime.invalidAttempt");
    EXPECT_TRUE(refused.secret.empty()) << "a secret was released";

    // The password is nowhere the program wrote or was started with.
    {
        QMutexLocker locker(&logMutex);
        for (const QString& line : lines)
            EXPECT_FALSE(line.toUtf8().contains(password)) << "a log line holds the password";
    }
    EXPECT_FALSE(fileHolds(QStringLiteral("/proc/self/cmdline"), password));
    EXPECT_FALSE(fileHolds(QStringLiteral("/proc/self/environ"), password));
    EXPECT_TRUE(filesHolding(dataHome.path(), password).isEmpty()) << "a file of the data folder holds it";
    EXPECT_TRUE(filesHolding(folder.path(), password).isEmpty()) << "a file of the test folder holds it";
}

} // namespace
} // namespace tw
