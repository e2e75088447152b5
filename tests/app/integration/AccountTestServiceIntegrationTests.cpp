// The README's way of trying the personal account: the test account service
// started by scripts/account-test-service.sh, the build options it prints,
// and a sign-in through the program as it starts (TarnwickApp) against it.
// A restart of the script keeps its address and its authority, so a build
// made for it keeps working.
#include "account/DesktopPersonalAccountStore.h"
#include "app/AppAccountService.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/OfficialCloudEndpoints.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

#include <unistd.h>

namespace tw {
namespace {

using test::Operations;
using test::turnEventLoop;
using test::StubBrowser;

// The path is glued together at compile time from TW_SOURCE_DIR, so the tests run the script out
// of the source tree, not an installed copy.
const QString kScript = QStringLiteral(TW_SOURCE_DIR "/scripts/account-test-service.sh");
// Two minutes, counted anew for each wait that uses it. A whole test may take longer.
constexpr int kLimitMs = 120000;

// What `--options` prints, taken apart.
struct BuildOptions {
    // A field stays empty when its option was not printed. buildOptions() does not report that
    // itself; the test's checks on the values do.
    QString baseURL;
    QString issuer;
    QString authorityFile;
};

// The steps build on each other: buildOptions() gives the address and the authority file,
// startService() brings up the service there, startApp() reads that file, and signIn() needs both
// running. The state folder belongs to the fixture, so it outlives a stop and start of the service
// within one test.
class AccountTestServiceScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stateHome.isValid() && dataHome.isValid() && folder.isValid());
        if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
            TW_SKIP_MISSING_PEER("node is not installed");
        if (!QFile::exists(QStringLiteral(TW_SOURCE_DIR "/tests/support/oidc-peer/node_modules/oidc-provider/package.json")))
            TW_SKIP_MISSING_PEER("the OpenID peer's npm packages are missing");
        previousDataHome = qgetenv("XDG_DATA_HOME");
        // Set for the whole test process, because the program under test runs inside it.
        // scriptEnvironment() copies the process environment, so the script inherits this value
        // too.
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    }

    void TearDown() override
    {
        // Pending operations go before the app they work on, and the event loop turns once more so
        // that deferred clean-up can run. The service stops last, so the app never outlives its
        // peer here.
        operations.clear();
        app.reset();
        turnEventLoop();
        stopService();
        // An unset variable and an empty one both read as empty here, and both end up unset.
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    }

    QProcessEnvironment scriptEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Only the child process gets this value. The `--options` run and the service run must
        // share it, or they would not find the same address and authority.
        environment.insert(QStringLiteral("XDG_STATE_HOME"), stateHome.path());
        return environment;
    }

    QString stateFolder() const { return stateHome.filePath(QStringLiteral("tarnwick-account-test-service")); }

    // `account-test-service.sh --options`, as `make account-build` runs it.
    std::optional<BuildOptions> buildOptions()
    {
        QProcess script;
        script.setProcessEnvironment(scriptEnvironment());
        script.start(QStringLiteral("bash"), {kScript, QStringLiteral("--options")});
        // waitForFinished() is also false when bash could not be started or the time ran out, so
        // the exit code is looked at only after a real end.
        if (!script.waitForFinished(kLimitMs) || script.exitCode() != 0) {
            ADD_FAILURE() << "--options failed: " << script.readAllStandardError().toStdString();
            return std::nullopt;
        }
        // The output channels stay separate here, unlike in startService(), so a message on
        // standard error cannot slip in among the options.
        const QString printed = QString::fromUtf8(script.readAllStandardOutput()).trimmed();
        BuildOptions options;
        for (const QString& word : printed.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString base = QStringLiteral("-DTARNWICK_CLOUD_BASE_URL=");
            const QString issuer = QStringLiteral("-DTARNWICK_CLOUD_API_ISSUER=");
            const QString authority = QStringLiteral("-DTARNWICK_CLOUD_TEST_AUTHORITY=");
            if (word.startsWith(base))
                options.baseURL = word.mid(base.size());
            else if (word.startsWith(issuer))
                options.issuer = word.mid(issuer.size());
            else if (word.startsWith(authority))
                options.authorityFile = word.mid(authority.size());
            else
                ADD_FAILURE() << "an option the build does not know: " << word.toStdString();
        }
        return options;
    }

    // Starts the script as the README says and waits for it to say where
    // the service listens.
    QString startService()
    {
        // This assignment destroys any earlier QProcess, which would end only bash and not the
        // rest of its group. Call stopService() before starting again.
        service = std::make_unique<QProcess>();
        service->setProcessEnvironment(scriptEnvironment());
        service->setProcessChannelMode(QProcess::MergedChannels);
        // A process group of its own: the service and its peer end with it.
        service->setChildProcessModifier([] { ::setpgid(0, 0); });
        service->start(QStringLiteral("bash"), {kScript});
        if (!service->waitForStarted(kLimitMs))
            return {};
        static const QRegularExpression listening(QStringLiteral("listens on (https://127\\.0\\.0\\.1:[0-9]+)"));
        QByteArray output;
        const QDeadlineTimer deadline(kLimitMs);
        while (!deadline.hasExpired()) {
            // Output arrives in pieces, so it is collected and the whole text is searched each
            // time. Reading comes before the check for an ended process, so the last words of a
            // script that stopped still count and appear in the failure message.
            output += service->readAll();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                printed = QString::fromUtf8(output);
                return match.captured(1);
            }
            if (service->state() == QProcess::NotRunning)
                break;
            // The result does not matter: a quiet 200 ms just leads to another round, until the
            // deadline passes or the script ends.
            service->waitForReadyRead(200);
        }
        ADD_FAILURE() << "the script did not start the service: " << output.toStdString();
        return {};
    }

    // Ctrl+C, as the README says.
    void stopService()
    {
        // Makes a second call harmless: the restart test stops the service itself, and TearDown()
        // calls this again.
        if (!service)
            return;
        // The negative number addresses the process group, whose id equals bash's process id
        // because of the setpgid() call in startService(). The state check is essential: once the
        // process has ended its id is 0, and kill() with 0 would signal the test's own group.
        if (service->state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(service->processId()), SIGINT);
            // The group gets a minute to shut down after SIGINT; only then is it killed outright.
            if (!service->waitForFinished(60000)) {
                ::kill(-static_cast<pid_t>(service->processId()), SIGKILL);
                service->waitForFinished(10000);
            }
        }
        service.reset();
    }

    // The program as a build with those options makes it: the base URL and
    // issuer as its deployment, the build's test authority as the only one
    // trusted besides the system's.
    void startApp(const BuildOptions& options)
    {
        QFile authorityFile(options.authorityFile);
        ASSERT_TRUE(authorityFile.open(QIODevice::ReadOnly));
        const QByteArray pem = authorityFile.readAll();
        const QList<QSslCertificate> trusted = OfficialCloudEndpoints::testAuthoritiesFor(pem, QUrl(options.baseURL));
        // Checked here so that an unusable authority shows up as such, and not later as a failed
        // connection during sign-in.
        ASSERT_EQ(trusted.size(), 1);
        // The stub browser trusts the same certificate as the app, since both sides of the sign-in
        // talk to the service over TLS.
        stub = std::make_unique<StubBrowser>(trusted);

        AppAccountService::Deployment deployment;
        deployment.endpoints = OfficialCloudEndpoints{QUrl(options.baseURL), QUrl(options.issuer), QUrl(options.issuer)};
        deployment.extraCertificateAuthorities = trusted;
        deployment.openURL = stub->opener();

        TarnwickApp::Options appOptions;
        // Background work at launch is switched off, and the files below all lie in the temporary
        // folder, so a run does not touch the user's own data.
        appOptions.refreshAtLaunch = false;
        appOptions.monitorLinuxServers = false;
        appOptions.refreshProxmoxClusters = false;
        appOptions.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        appOptions.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        appOptions.conversationHistoryFile = folder.filePath(QStringLiteral("ai-operations-v2/history.json"));
        appOptions.legacyConversationsFile = folder.filePath(QStringLiteral("ai-conversations-v1.json"));
        appOptions.actionsFile = folder.filePath(QStringLiteral("actions.json"));
        appOptions.associationsFile = folder.filePath(QStringLiteral("associations.json"));
        appOptions.investigationsDirectory = folder.filePath(QStringLiteral("ai-agent-events-v1"));
        appOptions.account = deployment;

        operations.clear();
        // The old app is destroyed explicitly first. The assignment alone would construct the new
        // one while the old one still existed.
        app.reset();
        // Settings and secret store are new at each start, so the second sign-in cannot lean on
        // what the first one stored there.
        app = std::make_unique<TarnwickApp>(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(),
                                            appOptions);
        app->showMainWindow();
        ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, kLimitMs));
    }

    void signIn()
    {
        DesktopPersonalAccountStore& store = app->personalAccount();
        ASSERT_TRUE(store.canSignIn());
        // The operation moves forward only while the event loop turns, which waitUntilDone() sees
        // to.
        auto ended = operations.start(test::asValue(store.signIn(false)));
        ASSERT_TRUE(test::waitUntilDone(ended, kLimitMs)) << stub->failure().toStdString();
        // Sign-in alone ends in the locked phase; this test does not go on to unlock anything.
        EXPECT_EQ(store.authentication().phase(), DesktopAccountPhase::authenticatedLocked)
            << stub->failure().toStdString() << " / "
            << store.authentication().notice().value_or(QString()).toStdString();
        EXPECT_EQ(stub->callbackStatus(), 200);
    }

    QTemporaryDir stateHome;
    QTemporaryDir dataHome;
    QTemporaryDir folder;
    QByteArray previousDataHome;
    std::unique_ptr<QProcess> service;
    QString printed;
    std::unique_ptr<StubBrowser> stub;
    std::unique_ptr<TarnwickApp> app;
    // Declared last and so destroyed first, ahead of the app its operations use.
    Operations operations;
};

TEST_F(AccountTestServiceScriptTest, ASignInGoesThroughAndARestartKeepsTheAddressAndTheAuthority)
{
    // Asked for before the service has ever run: the options must be available by then, since a
    // build needs them first.
    const std::optional<BuildOptions> options = buildOptions();
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->baseURL.startsWith(QStringLiteral("https://127.0.0.1:"))) << options->baseURL.toStdString();
    EXPECT_EQ(options->issuer, options->baseURL + QStringLiteral("/tarnwick-auth/realms/tarnwick"));
    EXPECT_EQ(options->authorityFile, stateFolder() + QStringLiteral("/authority.pem"));

    // The address the script listens on is the one the options gave.
    ASSERT_EQ(startService(), options->baseURL) << printed.toStdString();
    EXPECT_TRUE(printed.contains(QStringLiteral("make account-build")));
    startApp(*options);
    signIn();

    // Stopped and started again: the same options still fit, so the build
    // made with them signs in again (the service itself starts empty).
    QFile first(options->authorityFile);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    // The contents are kept, not just the path: the path is the same both times and would not
    // reveal a newly made authority.
    const QByteArray authority = first.readAll();
    operations.clear();
    app.reset();
    stopService();
    // Run while the service is down, so the address has to come from what the script kept in its
    // state folder.
    const std::optional<BuildOptions> again = buildOptions();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->baseURL, options->baseURL);
    QFile second(again->authorityFile);
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.readAll(), authority);
    ASSERT_EQ(startService(), options->baseURL) << printed.toStdString();
    startApp(*again);
    signIn();
}

// Stands outside the fixture because `--options` is enough to obtain a real certificate; no
// service is started.
TEST(OfficialCloudTestAuthority, TrustedOnlyForOneCertificateOnALoopbackService)
{
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    QProcess script;
    script.setProcessEnvironment(environment);
    script.start(QStringLiteral("bash"), {kScript, QStringLiteral("--options")});
    ASSERT_TRUE(script.waitForFinished(kLimitMs));
    ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    QFile file(state.filePath(QStringLiteral("tarnwick-account-test-service/authority.pem")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray pem = file.readAll();

    struct Case {
        const char* name;
        QByteArray pem;
        QString base;
        qsizetype trusted;
    };
    // Nothing connects to these addresses; only the URL and the PEM text are judged.
    // "127.0.0.1.example" guards against matching the host by its beginning. The doubled PEM must
    // give 0, not 1 or 2, and the last row has the right markers around a body that is no
    // certificate.
    const Case cases[] = {
        {"loopback address", pem, QStringLiteral("https://127.0.0.1:4443"), 1},
        {"loopback IPv6", pem, QStringLiteral("https://[::1]:4443"), 1},
        {"localhost", pem, QStringLiteral("https://localhost:4443"), 1},
        {"a real host", pem, QStringLiteral("https://accounts.example"), 0},
        {"a host that starts like loopback", pem, QStringLiteral("https://127.0.0.1.example"), 0},
        {"no authority", QByteArray(), QStringLiteral("https://127.0.0.1:4443"), 0},
        {"two certificates", pem + pem, QStringLiteral("https://127.0.0.1:4443"), 0},
        {"no certificate", QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
         QStringLiteral("https://127.0.0.1:4443"), 0},
    };
    for (const Case& item : cases) {
        // Names the row in a failure message. The check below does not stop the loop, so the
        // remaining rows still run.
        SCOPED_TRACE(item.name);
        EXPECT_EQ(OfficialCloudEndpoints::testAuthoritiesFor(item.pem, QUrl(item.base)).size(), item.trusted);
    }
    // This build was made without one: it trusts the system alone.
    EXPECT_TRUE(CloudConfiguration::testAuthorityPEM().isEmpty());
    EXPECT_TRUE(OfficialCloudEndpoints::testAuthoritiesOfThisBuild().isEmpty());
}

} // namespace
} // namespace tw
