// The executor's runs against a loopback OpenSSH server whose login user has
// three sudo rules: no password for /usr/bin/id, the password for the
// POSIX shell (every elevated run is "sudo -S -p '' -- sh -c ..."), and none
// for anything else. Runs go through the real action runner and the real
// repository; the status read runs "uname -a" over the same login.
//
// The sudo password must never reach a command line, an environment, the
// sshd log or a file the program writes.

#include "ai/actions/integration/ActionHostSupport.h"
#include "support/SshdFixture.h"

#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionRunners.h"
#include "ai/actions/AIRememberedElevation.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHConnectGate.h"
#include "support/SshdFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

using namespace tw;
using namespace tw::test;

namespace {

using Privilege = AIActionExecutor::Privilege;

SshdFixture* sudoHost()
{
    static std::unique_ptr<SshdFixture> fixture = []() -> std::unique_ptr<SshdFixture> {
        if (!SshdFixture::runningAsRoot() || !QFile::exists(QStringLiteral("/usr/bin/sudo")))
            return nullptr;
        SshdFixture::Options options;
        options.sudoRules = {QStringLiteral("%u ALL=(root) NOPASSWD: /usr/bin/id"),
                             QStringLiteral("%u ALL=(root) /usr/bin/sh, /bin/sh")};
        try {
            return std::make_unique<SshdFixture>(options);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return fixture.get();
}

#define TW_REQUIRE_SUDO_HOST()                                                                  \
    if (!sudoHost())                                                                            \
        TW_SKIP_MISSING_PEER("loopback sshd with a sudo login user (needs root, sshd and sudo)"); \
    SshdFixture& sshd = *sudoHost()

// Every process's command line and environment, read while a run is on.
QStringList processTexts()
{
    QStringList texts;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        for (const char* name : {"/cmdline", "/environ"}) {
            QFile file(dir + QLatin1String(name));
            if (file.open(QIODevice::ReadOnly))
                texts << QString::fromUtf8(file.readAll().replace('\0', ' '));
        }
    }
    return texts;
}

// Every file under a folder, as text.
QStringList filesUnder(const QString& root)
{
    QStringList texts;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            texts << QString::fromUtf8(file.readAll());
    }
    return texts;
}

TEST(AIActionSudoIntegration, PasswordRunsWrongPasswordAndTheRules)
{
    TW_REQUIRE_SUDO_HOST();
    setAppLanguage(QStringLiteral("zh-Hans"));
    HostWorld s(sshd.host(), sshd.port(), sshd.username(), sshd.password());

    // No password needed for the one rule: a standard run does it alone.
    const AIActionProposal nopasswd = s.world.command(QStringLiteral("sudo -n /usr/bin/id -u"));
    const AIActionReceipt direct =
        waitFor(s.executor->execute(s.world.repository->approveProposal(s.world.registered(nopasswd))));
    EXPECT_EQ(direct.state, AIActionState::commandCompleted);
    EXPECT_EQ(direct.standardOutput, QStringLiteral("0\n"));

    // No rule for cat: sudo wants a password it cannot get.
    const AIActionProposal p = s.needingElevation(QStringLiteral("sudo -n cat /etc/hostname"));

    // The password run: the whole command as root, once. While it runs, no
    // process on the host shows the password in its command line or
    // environment.
    const AIActionProposal slow = s.needingElevation(QStringLiteral("sudo -n true; sleep 1; id -u"));
    QStringList seenDuringRun;
    const QObject frame; // the timer ends with this frame, also when the run ends early
    QTimer::singleShot(500, &frame, [&] { seenDuringRun = processTexts(); });
    const qint64 mark = sshd.logMark();
    const AIActionReceipt ran = s.elevated(slow, sshd.password(), false);
    EXPECT_EQ(ran.state, AIActionState::commandCompleted) << ran.errorOutput.value_or(QString()).toStdString();
    EXPECT_EQ(ran.standardOutput, QStringLiteral("0\n"));
    ASSERT_FALSE(seenDuringRun.isEmpty());
    EXPECT_FALSE(seenDuringRun.join(QLatin1Char('\n')).contains(sshd.password()));
    EXPECT_FALSE(sshd.logSince(mark).contains(sshd.password()));

    // A wrong password: sudo says so; the run failed, nothing remembered.
    const AIActionReceipt wrong = s.elevated(p, QStringLiteral("not the password"), true);
    EXPECT_EQ(wrong.state, AIActionState::commandFailed);
    EXPECT_TRUE(AIActionExecutor::sudoAuthenticationRejected(wrong.standardOutput.value_or(QString()),
                                                             wrong.errorOutput.value_or(QString())))
        << wrong.errorOutput.value_or(QString()).toStdString();
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_EQ(s.elevation.count(), 0u);

    // Nothing the program wrote holds the password.
    EXPECT_FALSE(filesUnder(s.world.dir.path()).join(QLatin1Char('\n')).contains(sshd.password()));
    EXPECT_FALSE(sshd.logText().contains(sshd.password()));
}

TEST(AIActionSudoIntegration, ARememberedPasswordIsReusedAndForgotten)
{
    TW_REQUIRE_SUDO_HOST();
    HostWorld s(sshd.host(), sshd.port(), sshd.username(), sshd.password());
    const AIActionProposal p = s.needingElevation(QStringLiteral("sudo -n true; id -u"));
    const AIActionReceipt first = s.elevated(p, sshd.password(), true);
    EXPECT_EQ(first.state, AIActionState::commandCompleted);
    const AIActionAuthenticationScope scope = AIActionAuthenticationScope::of(p);
    EXPECT_TRUE(s.elevation.contains(scope));

    // The sheet's "use the remembered password": an elevated ticket without
    // a typed password runs as root with the remembered one.
    const AIActionProposal q = s.needingElevation(QStringLiteral("sudo -n true; id -un"));
    ASSERT_EQ(AIActionAuthenticationScope::of(q), scope);
    const AIActionReceipt reused = s.elevated(q, std::nullopt, false);
    EXPECT_EQ(reused.state, AIActionState::commandCompleted) << reused.errorOutput.value_or(QString()).toStdString();
    EXPECT_EQ(reused.standardOutput, QStringLiteral("root\n"));

    // Forgetting the conversation empties it; the next elevated command
    // without a password is refused before anything is sent.
    s.executor->forgetAuthentication(s.world.session);
    EXPECT_FALSE(s.elevation.contains(scope));
    const AIActionProposal r = s.needingElevation(QStringLiteral("sudo -n true; id -u"));
    const qint64 mark = sshd.logMark();
    const AIActionReceipt refused = s.elevated(r, std::nullopt, false);
    EXPECT_EQ(refused.state, AIActionState::commandFailed);
    EXPECT_EQ(refused.detail, localized("身份、授权或执行前状态已变化，未发送命令。"));
    QThread::msleep(200);
    EXPECT_FALSE(sshd.logSince(mark).contains(QLatin1String("Connection from")));
}

// Actions run on new channels of the host's reused login, the one the status
// reads use: a standard run, a typed-password run and a read are one login.
// The channel still asks for LC_ALL=C, the password still goes only to
// sudo's standard input, and a session the server dropped is replaced by one
// new login while the command runs exactly once.
TEST(AIActionSudoIntegration, ActionsShareTheHostsLoginAndADroppedOneIsReplaced)
{
    TW_REQUIRE_SUDO_HOST();
    HostWorld s(sshd.host(), sshd.port(), sshd.username(), sshd.password());
    const qint64 mark = sshd.logMark();
    const auto logins = [&] {
        return int(sshd.logSince(mark).count(QStringLiteral("Accepted password for ") + sshd.username()
                                             + QLatin1Char(' ')));
    };

    // The environment asked for, and the sshd process that serves the login
    // (the first sshd above the command's shell).
    const AIActionProposal locale = s.world.command(QStringLiteral(
        "p=$$; while [ \"$(cat /proc/$p/comm)\" != sshd ] && [ $p -gt 1 ]; do p=$(cut -d' ' -f4 /proc/$p/stat); "
        "done; echo \"$LC_ALL\" $p"));
    const AIActionReceipt first =
        waitFor(s.executor->execute(s.world.repository->approveProposal(s.world.registered(locale))));
    ASSERT_EQ(first.state, AIActionState::commandCompleted) << first.errorOutput.value_or(QString()).toStdString();
    const QStringList fields = first.standardOutput.value_or(QString()).trimmed().split(QLatin1Char(' '));
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields.at(0), QStringLiteral("C"));

    const AIActionProposal p = s.needingElevation(QStringLiteral("sudo -n true; id -u"));
    const AIActionReceipt elevated = s.elevated(p, sshd.password(), false);
    EXPECT_EQ(elevated.state, AIActionState::commandCompleted)
        << elevated.errorOutput.value_or(QString()).toStdString();
    EXPECT_EQ(elevated.standardOutput, QStringLiteral("0\n"));
    EXPECT_EQ(s.pool->connectionsStarted(), 1u);
    EXPECT_EQ(logins(), 1);

    // The server ends the session process: the next action logs in once more and runs once.
    const qint64 session = fields.at(1).toLongLong();
    ASSERT_GT(session, 1);
    ::kill(pid_t(session), SIGTERM);
    for (int waited = 0; QDir(QStringLiteral("/proc/%1").arg(session)).exists() && waited < 200; ++waited)
        QThread::msleep(10);
    const QString marker = QStringLiteral("%1/tw-action-runs-%2").arg(QDir::tempPath()).arg(session);
    QFile::remove(marker);
    const AIActionProposal again =
        s.world.command(QStringLiteral("echo ran >> %1; echo \"$LC_ALL\"").arg(marker));
    const AIActionReceipt second =
        waitFor(s.executor->execute(s.world.repository->approveProposal(s.world.registered(again))));
    EXPECT_EQ(second.state, AIActionState::commandCompleted) << second.errorOutput.value_or(QString()).toStdString();
    EXPECT_EQ(second.standardOutput, QStringLiteral("C\n"));
    QFile runs(marker);
    ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
    EXPECT_EQ(runs.readAll(), QByteArray("ran\n"));
    runs.close();
    runs.remove();
    EXPECT_EQ(s.pool->connectionsStarted(), 2u);
    EXPECT_EQ(logins(), 2);
    EXPECT_FALSE(sshd.logText().contains(sshd.password()));
}

} // namespace
