// The program killed in the middle of a sign-out. Child processes of this
// executable run the program as it starts (its account pointed at the fake
// cloud service with the OpenID peer behind it, its secrets in a real GNOME
// keyring on a private session bus that the parent owns): one signs in, one
// restores the session and signs out until the parent kills it at a random
// moment, and one starts afresh and judges what it finds. Whatever the
// moment, the next start shows either the finished sign-out or the blocked
// cleanup with its retry, and never a signed-in account whose tokens are
// gone.
#include "account/DesktopPersonalAccountStore.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopAccountCoordinator.h"
#include "cloud/DesktopCloudSession.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "support/FakeCloudFixture.h"
#include "support/KeyringFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace tw {
namespace {

// Set in a child: its role, and where the fake cloud service listens.
constexpr const char* kRoleVariable = "TW_ACCOUNT_KILL_ROLE";
constexpr const char* kOriginVariable = "TW_ACCOUNT_KILL_ORIGIN";
constexpr const char* kIssuerVariable = "TW_ACCOUNT_KILL_ISSUER";
constexpr const char* kAuthorityVariable = "TW_ACCOUNT_KILL_AUTHORITY";

bool isChild()
{
    return qEnvironmentVariableIsSet(kRoleVariable);
}

// The parent owns the keyring; a child uses the parent's bus.
[[maybe_unused]] auto* const keyringEnvironment = isChild() ? nullptr : test::addKeyringEnvironment();

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The program of one child, on the parent's keyring and fake service.
class ChildProgram {
public:
    ChildProgram()
    {
        QFile pem(qEnvironmentVariable(kAuthorityVariable));
        if (pem.open(QIODevice::ReadOnly))
            authorities = QSslCertificate::fromData(pem.readAll(), QSsl::Pem);
        stub = std::make_unique<test::StubBrowser>(authorities);
    }
    ~ChildProgram()
    {
        operations.clear();
        app.reset();
        test::turnEventLoop();
    }

    void start()
    {
        operations.clear();
        app.reset();
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        options.refreshProxmoxClusters = false;
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        options.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        // The launch task runs when the test calls launch() (no window is shown).
        options.prepareAccountAtLaunch = true;
        AppAccountService::Deployment deployment;
        const QUrl issuer(qEnvironmentVariable(kIssuerVariable));
        deployment.endpoints = OfficialCloudEndpoints{QUrl(qEnvironmentVariable(kOriginVariable)), issuer, issuer};
        deployment.extraCertificateAuthorities = authorities;
        deployment.openURL = stub->opener();
        deployment.logoutRedirectLimit = std::chrono::milliseconds(30000);
        options.account = deployment;
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<SecretServiceStore>(), std::move(options));
    }

    // The launch task as the main window's first show runs it.
    void launch()
    {
        app->startAtLaunch();
        QElapsedTimer clock;
        clock.start();
        while (!app->launchTaskFinished() && clock.elapsed() < 90000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_TRUE(app->launchTaskFinished()) << "the launch task did not end within 90 s";
    }

    void run(QCoro::Task<void> task)
    {
        const auto ended = operations.start(std::move(task));
        ASSERT_TRUE(test::waitUntilDone(ended, 120000)) << stub->failure().toStdString();
    }

    DesktopPersonalAccountStore& account() const { return app->personalAccount(); }
    DesktopAccountPhase phase() const { return account().authentication().phase(); }

    QList<QSslCertificate> authorities;
    std::unique_ptr<test::StubBrowser> stub;
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::unique_ptr<TarnwickApp> app;
    test::Operations operations;
};

// Child: signs in from the account card's path (service prepared, then the
// browser sign-in), then ends normally.
TEST(AccountKillChild, SignsIn)
{
    if (qEnvironmentVariable(kRoleVariable) != QLatin1StringView("sign-in"))
        GTEST_SKIP() << "runs only as a child of the killed sign-out test";
    ChildProgram program;
    program.start();
    program.run(program.account().prepareService());
    program.run(program.account().signIn(false));
    ASSERT_EQ(program.phase(), DesktopAccountPhase::authenticatedLocked) << program.stub->failure().toStdString();
    say("signed-in");
}

// Child: restores the remembered session at launch, then signs out; the
// parent kills it somewhere after "signing-out".
TEST(AccountKillChild, SignsOutUntilKilled)
{
    if (qEnvironmentVariable(kRoleVariable) != QLatin1StringView("sign-out"))
        GTEST_SKIP() << "runs only as a child of the killed sign-out test";
    ChildProgram program;
    program.start();
    program.launch();
    ASSERT_EQ(program.phase(), DesktopAccountPhase::authenticatedLocked) << "the remembered session was not restored";
    say("signing-out");
    program.run(program.account().signOut());
    EXPECT_EQ(program.phase(), DesktopAccountPhase::guest);
    say("signed-out");
}

// Child: a fresh start after the kill. Prints what it found ("guest",
// "blocked" or "signed-in") once the invariant held.
TEST(AccountKillChild, JudgesTheNextStart)
{
    if (qEnvironmentVariable(kRoleVariable) != QLatin1StringView("check"))
        GTEST_SKIP() << "runs only as a child of the killed sign-out test";
    ChildProgram program;
    program.start();
    program.launch();
    const char* verdict = "guest";
    switch (program.phase()) {
    case DesktopAccountPhase::authenticatedLocked: {
        // A signed-in look must stand on working tokens: the account's
        // devices are read with them.
        ASSERT_TRUE(program.account().authentication().session().has_value());
        DesktopCloudSession* session = program.app->accountSession();
        ASSERT_NE(session, nullptr);
        const auto devices = program.operations.start(session->devices());
        ASSERT_TRUE(test::waitUntilDone(devices, 120000));
        ASSERT_TRUE(devices->value) << "signed in without working tokens: " << devices->failure();
        say("signed-in");
        return;
    }
    case DesktopAccountPhase::cleanupBlocked:
        EXPECT_TRUE(program.account().authentication().notice().has_value());
        EXPECT_FALSE(program.account().authentication().session().has_value());
        // The retry the page offers finishes the sign-out.
        program.run(program.account().signOut());
        ASSERT_EQ(program.phase(), DesktopAccountPhase::guest) << "the retried cleanup did not end signed out";
        verdict = "blocked";
        break;
    case DesktopAccountPhase::guest:
        break;
    default:
        FAIL() << "the launch ended in phase " << int(program.phase());
    }
    // Signed out stays signed out at the start after that.
    program.start();
    program.launch();
    ASSERT_EQ(program.phase(), DesktopAccountPhase::guest) << "a signed-out account came back";
    say(verdict);
}

class AccountSignOutKill : public test::KeyringTest {
protected:
    void SetUp() override
    {
        test::KeyringTest::SetUp();
        if (IsSkipped())
            return;
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
        QFile pem(folder.filePath(QStringLiteral("authority.pem")));
        ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
        pem.write(cloud.authority().toPem());
        pem.close();
        authorityFile = pem.fileName();
    }

    void startChild(QProcess& child, const char* role)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kRoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(kOriginVariable), cloud.origin());
        environment.insert(QString::fromLatin1(kIssuerVariable), cloud.issuer());
        environment.insert(QString::fromLatin1(kAuthorityVariable), authorityFile);
        child.setProcessEnvironment(environment);
        // Its standard error straight into ours: a warning of the program
        // shows in a passing run too, and next to a failure.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=AccountKillChild.*")});
        ASSERT_TRUE(child.waitForStarted(30000));
    }

    // Runs a child to its end; its last line.
    QByteArray runChild(const char* role)
    {
        QProcess child;
        startChild(child, role);
        if (!child.waitForFinished(300000)) {
            child.kill();
            child.waitForFinished(30000);
            ADD_FAILURE() << role << " did not end within 300 s";
            return {};
        }
        const QByteArray output = child.readAllStandardOutput();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << role;
        EXPECT_EQ(child.exitCode(), 0) << role << ":\n" << output.toStdString();
        return lastMarker(output);
    }

    static QByteArray lastMarker(const QByteArray& output)
    {
        QByteArray found;
        for (const QByteArray& line : output.split('\n')) {
            const QByteArray word = line.trimmed();
            if (word == "signed-in" || word == "signed-out" || word == "guest" || word == "blocked")
                found = word;
        }
        return found;
    }

    // Waits until the child's output holds `marker`; false when it ended first.
    static bool waitForMarker(QProcess& child, const QByteArray& marker, QByteArray& output)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 300000) {
            output += child.readAllStandardOutput();
            if (output.contains(marker))
                return true;
            if (child.state() == QProcess::NotRunning)
                return false;
            child.waitForReadyRead(200);
        }
        return false;
    }

    test::FakeCloudFixture cloud;
    QTemporaryDir folder;
    QString authorityFile;
};

TEST_F(AccountSignOutKill, TheNextStartShowsTheFinishedSignOutOrTheBlockedCleanup)
{
    // A sign-out that is not killed sets the range of the random moments.
    ASSERT_EQ(runChild("sign-in"), QByteArray("signed-in"));
    qint64 signOutMs = 0;
    {
        QProcess child;
        startChild(child, "sign-out");
        QByteArray output;
        ASSERT_TRUE(waitForMarker(child, "signing-out", output)) << output.toStdString();
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(waitForMarker(child, "signed-out", output)) << output.toStdString();
        signOutMs = clock.elapsed();
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitCode(), 0);
    }
    EXPECT_EQ(runChild("check"), QByteArray("guest"));

    constexpr int rounds = 8;
    int killedWhileRunning = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(runChild("sign-in"), QByteArray("signed-in"));
        QProcess child;
        startChild(child, "sign-out");
        QByteArray output;
        ASSERT_TRUE(waitForMarker(child, "signing-out", output)) << output.toStdString();
        // Anywhere from at once to a little past the measured sign-out.
        const qint64 delayMs = QRandomGenerator::global()->bounded(qint64(signOutMs + signOutMs / 4 + 1));
        QThread::msleep(quint64(delayMs));
        if (child.state() == QProcess::Running) {
            ::kill(pid_t(child.processId()), SIGKILL);
            ++killedWhileRunning;
        }
        ASSERT_TRUE(child.waitForFinished(120000));

        const QByteArray found = runChild("check");
        std::printf("round %d: killed %lld ms into a %lld ms sign-out; the next start: %s\n", round,
                    static_cast<long long>(delayMs), static_cast<long long>(signOutMs), found.constData());
        EXPECT_TRUE(found == "guest" || found == "blocked" || found == "signed-in")
            << "after a kill " << delayMs << " ms into the sign-out the next start found '" << found.toStdString()
            << "'";
        if (found == "signed-in") {
            // Killed before anything of the sign-out was kept: a working
            // session, signed out now so the next round starts clean.
            QProcess again;
            startChild(again, "sign-out");
            QByteArray more;
            ASSERT_TRUE(waitForMarker(again, "signed-out", more)) << more.toStdString();
            ASSERT_TRUE(again.waitForFinished(120000));
        }
    }
    EXPECT_GT(killedWhileRunning, 0) << "no round killed a running sign-out";
}

} // namespace
} // namespace tw
