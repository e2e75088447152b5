// The account's keyring vault against a real GNOME keyring on a private
// D-Bus session bus (support/KeyringFixture): the three item kinds, a
// locked collection's prompt answered while the UI thread keeps turning, no
// Secret Service at all, a writer process killed in the middle of its saves,
// and a sign-out clean-up interrupted by the end of the process.
//
// The child processes are this executable again, running one of the
// CloudVaultChild tests on the parent's keyring (its bus address is in the
// inherited environment), so they start no keyring of their own.
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

namespace tw {
namespace {

// Set in a child process: the issuer of the parent test's items.
constexpr const char* kChildIssuerVariable = "TW_CLOUD_VAULT_CHILD_ISSUER";

bool isChild()
{
    return qEnvironmentVariableIsSet(kChildIssuerVariable);
}

[[maybe_unused]] auto* const keyringEnvironment = isChild() ? nullptr : test::addKeyringEnvironment();

const QString kService = QString::fromLatin1(DesktopCloudCredentialVault::serviceName);

QUrl uniqueIssuer()
{
    return QUrl(QStringLiteral("https://id.example.test/realms/") + uuidText(makeUuid()).toLower());
}

TarnwickAccountSession sessionOf(const QUrl& issuer, const QString& deviceID)
{
    return TarnwickAccountSession{issuer, QStringLiteral("user-1"),
                                  QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), deviceID};
}

CloudCredentials credentialsOf(const QString& access, qsizetype padding = 0)
{
    return CloudCredentials{access + QString(padding, u'x'), QStringLiteral("refresh-") + access,
                            QStringLiteral("id-") + access, QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC)};
}

DesktopCloudCredentialVault makeVault(const std::shared_ptr<SecretStore>& store)
{
    return DesktopCloudCredentialVault(kService, std::make_shared<SecretStoreKeychainAccess>(store));
}

void offUIThread(const std::function<void()>& body)
{
    std::thread worker([&] {
        // A failure thrown out of the body fails the test, not the process.
        try {
            body();
        } catch (const CloudError& error) {
            ADD_FAILURE() << "unexpected " << error.caseName().toStdString();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected exception: " << error.what();
        }
    });
    worker.join();
}

bool failsAsVaultUnavailable(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CloudError& error) {
        return error == CloudError::vaultUnavailable();
    } catch (...) {
        return false;
    }
    return false;
}

// How many items the keyring itself holds under the service and account,
// read with libsecret directly.
int itemsInKeyring(const QString& service, const QString& account)
{
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(serviceText.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(accountText.constData()));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        ADD_FAILURE() << "search failed: " << error->message;
        g_error_free(error);
        return -1;
    }
    const int count = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

// The child's writes: the value of each of its saves is numbered, so a
// record read back names the save it came from. Large enough that a save
// spends a while on the bus.
constexpr qsizetype kWriterPadding = 48 * 1024;
const QString kWriterStart = QStringLiteral("start");

QString writtenValue(int save)
{
    return QStringLiteral("w%1").arg(save, 6, 10, QLatin1Char('0'));
}

// Child: saves credentials and the session, a new value each time, as fast
// as it can until it is killed. "ready" before the first save, "saved"
// after the first pair.
TEST(CloudVaultChild, SavesUntilKilled)
{
    if (!isChild() || qEnvironmentVariable("TW_CLOUD_VAULT_CHILD_MODE") != QLatin1StringView("save"))
        GTEST_SKIP() << "runs only as the writer of the killed-save test";
    const QUrl issuer(qEnvironmentVariable(kChildIssuerVariable));
    auto vault = makeVault(std::make_shared<SecretServiceStore>());
    const auto scope = CloudCredentialScope::of(sessionOf(issuer, QStringLiteral("device-1")));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    offUIThread([&] {
        for (int save = 0;; ++save) {
            vault.saveCredentials(credentialsOf(writtenValue(save), kWriterPadding), scope);
            vault.saveSession(sessionOf(issuer, writtenValue(save)));
            if (save == 0) {
                std::fputs("saved\n", stdout);
                std::fflush(stdout);
            }
        }
    });
}

// Child: signs out as far as marking the removal and deleting the tokens,
// then the process dies before the installation and the session go.
TEST(CloudVaultChild, DiesInTheMiddleOfASignOut)
{
    if (!isChild() || qEnvironmentVariable("TW_CLOUD_VAULT_CHILD_MODE") != QLatin1StringView("sign-out"))
        GTEST_SKIP() << "runs only as the process of the interrupted sign-out test";
    const QUrl issuer(qEnvironmentVariable(kChildIssuerVariable));
    auto vault = makeVault(std::make_shared<SecretServiceStore>());
    const auto session = sessionOf(issuer, QStringLiteral("device-1"));
    offUIThread([&] {
        vault.markRemovalPending(CloudSessionRemoval::installation, issuer);
        vault.deleteCredentials(CloudCredentialScope::of(session));
    });
    std::fputs("marked\n", stdout);
    std::fflush(stdout);
    ::raise(SIGKILL);
}

// Starts this executable as a child running `test` in `mode` on `issuer`'s
// items, with the parent's keyring.
void startChild(QProcess& child, const char* test, const char* mode, const QUrl& issuer)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildIssuerVariable), issuer.toString());
    environment.insert(QStringLiteral("TW_CLOUD_VAULT_CHILD_MODE"), QString::fromLatin1(mode));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QLatin1StringView(test)});
}

class DesktopCloudCredentialVaultKeyringTest : public test::KeyringTest {
protected:
    std::shared_ptr<SecretServiceStore> store = std::make_shared<SecretServiceStore>();
    DesktopCloudCredentialVault vault = makeVault(store);
    QUrl issuer = uniqueIssuer();
};

TEST_F(DesktopCloudCredentialVaultKeyringTest, AllThreeItemKindsRoundTripAndDelete)
{
    offUIThread([&] {
        const auto session = sessionOf(issuer, QStringLiteral("device-1"));
        const auto scope = CloudCredentialScope::of(session);
        const DeviceInstallation installation(QStringLiteral("device-1"));

        vault.saveCredentials(credentialsOf("a"), scope);
        vault.saveInstallation(installation, scope.identity);
        vault.saveSession(session);
        // Stored again over the items now there (the update path).
        vault.saveCredentials(credentialsOf("b"), scope);
        vault.markRemovalPending(CloudSessionRemoval::credentials, issuer);

        // A second vault of the process reads the same items.
        auto other = makeVault(std::make_shared<SecretServiceStore>());
        const auto credentials = other.loadCredentials(scope);
        ASSERT_TRUE(credentials);
        EXPECT_EQ(credentials->accessToken, QStringLiteral("b"));
        EXPECT_EQ(credentials->refreshToken, QStringLiteral("refresh-b"));
        EXPECT_EQ(credentials->idToken, QStringLiteral("id-b"));
        EXPECT_EQ(credentials->expiresAt, credentialsOf("b").expiresAt);
        const auto loaded = other.loadInstallation(scope.identity);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->deviceID(), installation.deviceID());
        EXPECT_EQ(loaded->privateKey(), installation.privateKey());
        EXPECT_EQ(other.loadSession(issuer), session);
        EXPECT_EQ(other.pendingRemoval(issuer), CloudSessionRemoval::credentials);

        // In the keyring under the program's service, named by the digests.
        const auto raw = store->read(kService, DesktopCloudCredentialVault::sessionAccount(issuer), false);
        ASSERT_EQ(raw.status, SecretStatus::success);
        EXPECT_TRUE(raw.data->contains("\"pending\":\"credentials\""));

        vault.deleteCredentials(scope);
        vault.deleteInstallation(scope.identity);
        vault.deleteSession(issuer);
        EXPECT_EQ(other.loadCredentials(scope), std::nullopt);
        EXPECT_EQ(other.loadInstallation(scope.identity), std::nullopt);
        EXPECT_EQ(other.loadSession(issuer), std::nullopt);
        EXPECT_EQ(other.pendingRemoval(issuer), std::nullopt);
        EXPECT_NO_THROW(vault.deleteSession(issuer)) << "deleting an absent item succeeds";
    });
}

TEST_F(DesktopCloudCredentialVaultKeyringTest, RacingSavesOfTheInstallationLeaveOneWholeItem)
{
    // The shell's vault and the account service's, each on a connection of
    // its own, four threads each saving a different installation into the
    // absent item: one item in the keyring, holding one of them whole.
    const CloudAccountIdentity identity{issuer, QStringLiteral("user-1")};
    auto other = makeVault(std::make_shared<SecretServiceStore>());
    std::vector<DeviceInstallation> installations;
    for (int i = 0; i < 8; ++i)
        installations.emplace_back(QStringLiteral("device-%1").arg(i));
    std::vector<std::thread> writers;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            try {
                for (int round = 0; round < 3; ++round)
                    (i % 2 ? other : vault).saveInstallation(installations[size_t(i)], identity);
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(itemsInKeyring(kService, DesktopCloudCredentialVault::installationAccount(identity)), 1);
    offUIThread([&] {
        const auto left = vault.loadInstallation(identity);
        ASSERT_TRUE(left);
        const auto written = std::find_if(installations.begin(), installations.end(),
                                          [&](const auto& c) { return c.deviceID() == left->deviceID(); });
        ASSERT_NE(written, installations.end());
        EXPECT_EQ(left->privateKey(), written->privateKey());
    });
}

TEST_F(DesktopCloudCredentialVaultKeyringTest, ALockedCollectionPromptsWhileTheUIThreadKeepsTurning)
{
    using Answer = test::KeyringPrompter::Answer;
    const auto session = sessionOf(issuer, QStringLiteral("device-1"));
    const auto scope = CloudCredentialScope::of(session);
    offUIThread([&] { vault.saveCredentials(credentialsOf("guarded"), scope); });

    struct Case {
        const char* name;
        Answer answer;
        bool unlocked;
    };
    const Case cases[] = {
        {"the user types the password", Answer::loginPassword, true},
        {"the user dismisses the prompt", Answer::dismiss, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
        ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
        test::KeyringPrompter prompter(c.answer);
        ASSERT_EQ(prompter.start(), std::nullopt);

        // The read runs on a worker and waits for the prompt's answer; the
        // UI thread's event loop goes on meanwhile.
        std::atomic<bool> onWorker = false;
        auto read = [&]() -> std::optional<QString> {
            onWorker = QThread::currentThread() != QCoreApplication::instance()->thread();
            try {
                const auto loaded = vault.loadCredentials(scope);
                return loaded ? loaded->accessToken : QStringLiteral("(none)");
            } catch (const CloudError& error) {
                return error.caseName();
            }
        };
        QFuture<std::optional<QString>> future = QtConcurrent::run(workerPool(), read);
        int turnsWhileWaiting = 0;
        QTimer turns;
        QObject::connect(&turns, &QTimer::timeout, [&] {
            if (!future.isFinished())
                ++turnsWhileWaiting;
        });
        turns.start(0);
        const bool finished = test::waitUntil([&] { return future.isFinished(); }, 60000);
        turns.stop();
        // The read holds this frame: it is waited for before any way out,
        // with the events it may need still turning.
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(finished) << "the read never came back";
        EXPECT_TRUE(onWorker.load());
        EXPECT_GT(turnsWhileWaiting, 0);
        EXPECT_EQ(prompter.prompts(), QStringList{QStringLiteral("password")});
        EXPECT_EQ(future.result(), c.unlocked ? QStringLiteral("guarded") : QStringLiteral("vaultUnavailable"));
        EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(!c.unlocked));
    }

    // A write into the locked collection prompts the same way.
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    test::KeyringPrompter prompter(Answer::loginPassword);
    ASSERT_EQ(prompter.start(), std::nullopt);
    offUIThread([&] { EXPECT_NO_THROW(vault.saveSession(session)); });
    EXPECT_FALSE(prompter.prompts().isEmpty());
    offUIThread([&] { EXPECT_EQ(vault.loadSession(issuer), session); });
}

TEST_F(DesktopCloudCredentialVaultKeyringTest, NoSecretServiceIsVaultUnavailableAndNothingIsKeptElsewhere)
{
    const auto session = sessionOf(issuer, QStringLiteral("device-1"));
    const auto scope = CloudCredentialScope::of(session);
    offUIThread([&] { vault.saveCredentials(credentialsOf("kept"), scope); });
    test::keyring().stopDaemon();

    offUIThread([&] {
        auto fresh = makeVault(std::make_shared<SecretServiceStore>());
        for (DesktopCloudCredentialVault* candidate : {&vault, &fresh}) {
            EXPECT_TRUE(failsAsVaultUnavailable([&] { candidate->loadCredentials(scope); }));
            EXPECT_TRUE(failsAsVaultUnavailable([&] { candidate->saveCredentials(credentialsOf("lost"), scope); }));
            EXPECT_TRUE(failsAsVaultUnavailable([&] { candidate->saveSession(session); }));
            EXPECT_TRUE(
                failsAsVaultUnavailable([&] { candidate->markRemovalPending(CloudSessionRemoval::credentials, issuer); }));
            EXPECT_TRUE(failsAsVaultUnavailable([&] { candidate->deleteCredentials(scope); }));
        }
    });

    ASSERT_EQ(test::keyring().startDaemon(), std::nullopt);
    offUIThread([&] {
        EXPECT_EQ(vault.loadCredentials(scope)->accessToken, QStringLiteral("kept"));
        EXPECT_EQ(vault.loadSession(issuer), std::nullopt);
        EXPECT_EQ(vault.pendingRemoval(issuer), std::nullopt);
    });
}

TEST_F(DesktopCloudCredentialVaultKeyringTest, AWriterKilledInItsSavesLeavesTheOldOrTheNewRecord)
{
    const auto scope = CloudCredentialScope::of(sessionOf(issuer, QStringLiteral("device-1")));
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMillis(0, 150);
    // A value read back is the start value or one save's, whole: its
    // refresh token and padding belong to the same save.
    auto wholeCredentials = [](const CloudCredentials& c) {
        const QString value = c.accessToken.left(c.accessToken.size() - kWriterPadding);
        return (value == kWriterStart || (value.size() == 7 && value.startsWith(u'w')))
            && c.accessToken == credentialsOf(value, kWriterPadding).accessToken
            && c.refreshToken == QStringLiteral("refresh-") + value && c.idToken == QStringLiteral("id-") + value;
    };
    int roundsWithWrites = 0;
    for (int round = 0; round < 36; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        // Even rounds start from both items there (the update path), odd
        // ones from none (the add path).
        const bool fromAbsent = round % 2 == 1;
        offUIThread([&] {
            if (fromAbsent) {
                vault.deleteCredentials(scope);
                vault.deleteSession(issuer);
            } else {
                vault.saveCredentials(credentialsOf(kWriterStart, kWriterPadding), scope);
                vault.saveSession(sessionOf(issuer, kWriterStart));
            }
        });

        QProcess writer;
        startChild(writer, "CloudVaultChild.SavesUntilKilled", "save", issuer);
        ASSERT_TRUE(writer.waitForStarted(30000));
        // Every fourth round kills only after the first pair of saves, so
        // that some rounds surely read what the writer wrote.
        const QByteArray awaited = round % 4 == 3 ? "saved" : "ready";
        QByteArray output;
        while (!output.contains(awaited)) {
            ASSERT_TRUE(writer.waitForReadyRead(30000)) << "the writer did not start: "
                                                        << writer.readAllStandardError().toStdString();
            output += writer.readAllStandardOutput();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMillis(random)));
        ASSERT_EQ(writer.state(), QProcess::Running) << writer.readAllStandardError().toStdString();
        ::kill(pid_t(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(30000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);

        offUIThread([&] {
            std::optional<CloudCredentials> credentials;
            std::optional<TarnwickAccountSession> session;
            ASSERT_NO_THROW(credentials = vault.loadCredentials(scope)) << "a broken credentials record";
            ASSERT_NO_THROW(session = vault.loadSession(issuer)) << "a broken session record";
            if (credentials) {
                EXPECT_TRUE(wholeCredentials(*credentials));
                if (credentials->accessToken.startsWith(u'w'))
                    ++roundsWithWrites;
            } else {
                EXPECT_TRUE(fromAbsent) << "credentials that were there are gone";
            }
            if (session) {
                EXPECT_TRUE(session->deviceID == kWriterStart || session->deviceID.startsWith(u'w'));
            } else {
                EXPECT_TRUE(fromAbsent) << "a session that was there is gone";
            }
        });
    }
    RecordProperty("roundsWithWrites", roundsWithWrites);
    EXPECT_GT(roundsWithWrites, 0) << "no round read a value the writer saved";
}

TEST_F(DesktopCloudCredentialVaultKeyringTest, ARemovalMarkedBeforeTheProcessDiedIsFoundByTheNextCleanUp)
{
    const auto session = sessionOf(issuer, QStringLiteral("device-1"));
    const auto scope = CloudCredentialScope::of(session);
    offUIThread([&] {
        vault.saveSession(session);
        vault.saveCredentials(credentialsOf("a"), scope);
        vault.saveInstallation(DeviceInstallation(QStringLiteral("device-1")), scope.identity);
    });

    QProcess child;
    startChild(child, "CloudVaultChild.DiesInTheMiddleOfASignOut", "sign-out", issuer);
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(child.waitForFinished(60000));
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAllStandardError().toStdString();
    ASSERT_TRUE(child.readAllStandardOutput().contains("marked"));

    // The next start: the marker names what is left to remove, and the
    // remembered session names whose items they are.
    offUIThread([&] {
        auto next = makeVault(std::make_shared<SecretServiceStore>());
        ASSERT_EQ(next.pendingRemoval(issuer), CloudSessionRemoval::installation);
        const auto remembered = next.loadSession(issuer);
        ASSERT_EQ(remembered, session);
        EXPECT_EQ(next.loadCredentials(CloudCredentialScope::of(*remembered)), std::nullopt);
        EXPECT_TRUE(next.loadInstallation(scope.identity));

        next.deleteCredentials(CloudCredentialScope::of(*remembered));
        next.deleteInstallation(CloudCredentialScope::of(*remembered).identity);
        next.deleteSession(issuer);
        EXPECT_EQ(next.pendingRemoval(issuer), std::nullopt);
        EXPECT_EQ(next.loadInstallation(scope.identity), std::nullopt);
    });
}

} // namespace
} // namespace tw
