// The background collector on a real host: the loopback sshd's login user
// with Debian's crontab. Scripts run through the command executor over the
// pooled SSH session, exactly as the program runs them.

#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "linux/CronLineTestSupport.h"
#include "linux/LinuxBackgroundCollector.h"
#include "linux/LinuxBackgroundMonitorScript.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxScripts.h"
#include "ssh/SSHSessionPool.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

namespace Script = LinuxBackgroundMonitorScript;
using State = LinuxBackgroundMonitorState;

// The task holds the fixture as a plain pointer and reads it when it runs, so the fixture must
// outlive the task. The host key comes straight from the fixture; no trust decision is taken here.
QCoro::Task<SSHCredentialInfo> fixtureCredential(SshdFixture* sshd)
{
    SSHCredentialInfo info;
    info.host = sshd->host();
    info.port = sshd->port();
    info.username = sshd->username();
    info.password = sshd->password();
    info.hostPublicKey = sshd->hostKey();
    co_return info;
}

// Empty parts are dropped, so size() counts records: "a\nb\n" gives 2 entries, not 3, and empty
// text gives none.
QStringList lines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class BackgroundCollectorIntegration : public SshdLoginTest {
protected:
    void SetUp() override
    {
        SshdLoginTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before the fixture's login data is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The lookup searches this machine's PATH, which is enough because the sshd under test
        // runs on the same machine.
        if (QStandardPaths::findExecutable(QStringLiteral("crontab")).isEmpty())
            TW_SKIP_MISSING_PEER("crontab (Debian's cron package) is not installed");
        // One pool is handed to both the broker and the executor, so they work on the same
        // sessions.
        sessions_ = std::make_shared<SSHSessionPool>();
        // The local copy lets the lambda capture the pointer alone instead of the whole test
        // object.
        SshdFixture* sshd = sshd_;
        broker_.emplace([sshd](ManagedServer, std::stop_token) { return fixtureCredential(sshd); }, sessions_);
        collector_.emplace(*broker_, std::make_shared<NativeLinuxCommandExecutor>(sessions_));
        // The collector's states, errors and samples are looked up by this id, so a fresh one
        // keeps each test's entries apart.
        server_.id = QUuid::createUuid();
        server_.name = QStringLiteral("loopback");
        server_.host = sshd_->host();
        server_.port = sshd_->port();
        server_.username = sshd_->username();
        // Each test starts without a crontab and without the monitor folder; the login user's
        // whole table goes, not just the tagged line. crontab -r fails when there is no table, and
        // the closing true keeps that from becoming the command's status.
        shell(QStringLiteral("crontab -r 2>/dev/null; rm -rf \"$HOME/.tarnwick\"; true"));
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when sessions_ may still be null and there is
        // nothing to clean up. The asterisk stands outside the quotes so that the shell expands it
        // and catches the folder "tw home %d'x".
        if (sshd_ && sessions_)
            shell(QStringLiteral("crontab -r 2>/dev/null; rm -rf \"$HOME/.tarnwick\" \"$HOME/tw home\"*; true"));
        // Reverse order of construction: the collector was built from the broker, and the broker
        // from the pool.
        collector_.reset();
        broker_.reset();
        sessions_.reset();
        SshdLoginTest::TearDown();
    }

    // A command as the login user.
    QString shell(const QString& command)
    {
        // This runs through the SSH client directly, not through the collector's executor and
        // pool, so what it reports is independent of the path being tested.
        return waitFor(NativeSSHClient::run(command, endpointOf(*sshd_), credentialsOf(*sshd_), 30));
    }
    // Error text and exit status become part of the result, so a missing table can be compared
    // like any other output: a one-line table reads "line\nstatus=0\n", no table ends in
    // "status=1\n".
    QString crontab() { return shell(QStringLiteral("crontab -l 2>&1; echo \"status=$?\"")); }
    // The line is spelled out here instead of being taken from the scripts, so a change in the
    // installed format shows up. The home is inserted without escaping, which fits only a path
    // free of percent signs and apostrophes.
    QString tagLine() const
    {
        return QStringLiteral("* * * * * /bin/sh '%1/.tarnwick/monitor/collect.sh' >/dev/null 2>&1 # tarnwick-monitor")
            .arg(sshd_->homeDirectory());
    }

    void change(bool enable) { waitFor(collector_->setBackgroundMonitoring(enable, server_)); }
    // The collector's error map is checked for this server; the stored text is printed only when
    // the check fails.
    void expectNoError()
    {
        EXPECT_FALSE(collector_->backgroundErrors().contains(server_.id))
            << collector_->backgroundErrors().value(server_.id).toStdString();
    }

    std::shared_ptr<SSHSessionPool> sessions_;
    std::optional<LinuxCredentialBroker> broker_;
    std::optional<LinuxBackgroundCollector> collector_;
    ManagedServer server_;
};

TEST_F(BackgroundCollectorIntegration, InstallTwiceReadRemoveKeepsTheUsersOwnLines)
{
    // Lines that careless rewriting would damage: an escaped percent sign, a trailing comment and
    // a variable with an empty value.
    const QString foreign = QStringLiteral("30 2 * * * date +\\%s >/dev/null # backup\nMAILTO=\"\"\n");
    // With '%s' as the format, printf passes the backslash and percent sign through as data;
    // shellQuoted does the same for the quotes.
    shell(QStringLiteral("printf '%s' ") + shellQuoted(foreign) + QStringLiteral(" | crontab -"));

    change(true);
    expectNoError();
    change(true);
    expectNoError();
    // The exact comparison shows three things at once: the user's lines come first and unchanged,
    // the second install added no second tagged line, and the table ends in a newline.
    EXPECT_EQ(crontab(), foreign + tagLine() + QStringLiteral("\nstatus=0\n"));
    EXPECT_EQ(collector_->backgroundState(server_.id).value(), State::Case::installed);

    // Folders and script private to the user; the script arrives unchanged.
    EXPECT_EQ(shell(QStringLiteral("cd \"$HOME/.tarnwick\" && stat -c '%a %n' . monitor monitor/collect.sh")),
              QStringLiteral("700 .\n700 monitor\n700 monitor/collect.sh\n"));
    EXPECT_EQ(shell(QStringLiteral("cat \"$HOME/.tarnwick/monitor/collect.sh\"")), Script::collector() + QLatin1Char('\n'));

    // The collector run by hand, as cron would run it, adds records that the
    // read script returns and the reader takes in.
    const QString before = shell(QStringLiteral("cat \"$HOME/.tarnwick/monitor/samples.csv\""));
    // Installing must already have left a record, before the script is run by hand.
    ASSERT_GE(lines(before).size(), 1) << before.toStdString();
    shell(QStringLiteral("/bin/sh \"$HOME/.tarnwick/monitor/collect.sh\"; sleep 1; /bin/sh \"$HOME/.tarnwick/monitor/collect.sh\""));
    const QStringList records = lines(shell(QStringLiteral("cat \"$HOME/.tarnwick/monitor/samples.csv\"")));
    // Only growth is required, not an exact count, since a running cron daemon may add a record of
    // its own in the meantime.
    ASSERT_GT(records.size(), lines(before).size());

    const QString output = shell(Script::read());
    const QStringList outputLines = lines(output);
    ASSERT_GE(outputLines.size(), 2) << output.toStdString();
    EXPECT_EQ(outputLines.first(), QStringLiteral("STATE=installed"));
    // The first CSV field is the time in Unix seconds. A record "100,..." must come back from the
    // read script as the last line "S=100,...".
    const QString lastTime = records.last().section(QLatin1Char(','), 0, 0);
    EXPECT_TRUE(outputLines.last().startsWith(QStringLiteral("S=") + lastTime + QLatin1Char(',')))
        << output.toStdString();
    const Script::ReadResult read = Script::parse(output);
    EXPECT_TRUE(read.installed);
    ASSERT_FALSE(read.records.isEmpty());
    const Script::Record& newest = read.records.last();
    EXPECT_EQ(newest.date, Date::fromUnixSeconds(lastTime.toDouble()));
    EXPECT_NEAR(newest.date.unixSeconds(), QDateTime::currentSecsSinceEpoch(), 300);
    // All three values are shares from 0 to 1. An idle processor may give 0, but memory and disk
    // in use must be above it.
    EXPECT_GE(newest.cpu, 0);
    EXPECT_LE(newest.cpu, 1);
    EXPECT_GT(newest.memory, 0);
    EXPECT_LE(newest.memory, 1);
    EXPECT_GT(newest.disk, 0);
    EXPECT_LE(newest.disk, 1);

    // The same records now take the collector's own way through broker and executor, and must
    // match what was parsed by hand above, down to the exact cpu value.
    waitFor(collector_->loadBackgroundMonitor(server_, true));
    const QList<LinuxMetricSample> samples = collector_->backgroundSamples().value(server_.id);
    ASSERT_EQ(samples.size(), read.records.size());
    EXPECT_EQ(samples.last().date, newest.date);
    EXPECT_EQ(samples.last().cpu, newest.cpu);
    // The installed state carries the time of the oldest record, not of the newest.
    EXPECT_EQ(collector_->backgroundState(server_.id), State::installed(read.records.first().date));

    change(false);
    expectNoError();
    // The status stays 0 because the user's own lines still form a table.
    EXPECT_EQ(crontab(), foreign + QStringLiteral("status=0\n"));
    EXPECT_EQ(shell(QStringLiteral("[ -e \"$HOME/.tarnwick\" ] && echo left || echo gone")), QStringLiteral("gone\n"));
    EXPECT_EQ(collector_->backgroundState(server_.id), State::notInstalled());
    EXPECT_TRUE(collector_->backgroundSamples().value(server_.id).isEmpty());
}

TEST_F(BackgroundCollectorIntegration, RemovingTheLastLineRemovesTheCrontab)
{
    change(true);
    expectNoError();
    EXPECT_EQ(crontab(), tagLine() + QStringLiteral("\nstatus=0\n"));

    change(false);
    expectNoError();
    // An empty table left behind would list nothing and exit with 0; this message and status 1
    // show that the table itself is gone.
    EXPECT_TRUE(crontab().startsWith(QStringLiteral("no crontab for "))) << crontab().toStdString();
    EXPECT_TRUE(crontab().endsWith(QStringLiteral("status=1\n")));
    EXPECT_EQ(collector_->backgroundState(server_.id), State::notInstalled());

    // Removing again finds nothing to remove and still reports success.
    EXPECT_EQ(shell(Script::remove()), QStringLiteral("TARNWICK_REMOVED\n"));
}

TEST_F(BackgroundCollectorIntegration, CronLineRunsTheCollectorFromAHomeWithABlankAndPercent)
{
    // The scripts take the home from $HOME; here it names a folder whose path
    // has a blank, a percent sign and an apostrophe.
    const QString useHome = QStringLiteral("h=\"$HOME/tw home %d'x\"; mkdir -p \"$h\" && HOME=\"$h\" && export HOME\n");

    // The prefix ends in a newline, so the script starts on its own line in the same shell with
    // HOME already changed. Each shell() call is a new command, so every later step repeats the
    // prefix.
    EXPECT_EQ(shell(useHome + Script::install()), QStringLiteral("TARNWICK_INSTALLED\n"));
    const QStringList table = lines(shell(QStringLiteral("crontab -l")));
    ASSERT_EQ(table.size(), 1);
    const QString line = table.first();
    // Single quotes cover the blank. The percent sign becomes \% because cron turns a bare one
    // into a newline. The apostrophe closes the quotes, stands in double quotes and opens them
    // again: d'x is written d'"'"'x.
    EXPECT_EQ(line, QStringLiteral("* * * * * /bin/sh '%1/tw home \\%d'\"'\"'x/.tarnwick/monitor/collect.sh' "
                                   ">/dev/null 2>&1 # tarnwick-monitor")
                        .arg(sshd_->homeDirectory()));

    // The job, as cron hands it to the shell (cron sets HOME to the home it
    // runs for), adds a record to that home's file: from counters at zero
    // every run has a share.
    const QString command = cronCommand(line, true);
    // Both modes of cronCommand must give the same command, so running it once below covers both.
    ASSERT_EQ(command, cronCommand(line, false));
    const QString samples = QStringLiteral("\"$HOME/.tarnwick/monitor/samples.csv\"");
    const qsizetype before = lines(shell(useHome + QStringLiteral("cat ") + samples)).size();
    // The counters are reset first so that this single run is sure to add a record, which allows
    // the exact count of one more below.
    shell(useHome + QStringLiteral("echo '0 0' > \"$HOME/.tarnwick/monitor/cpu.state\"\n") + command);
    EXPECT_EQ(lines(shell(useHome + QStringLiteral("cat ") + samples)).size(), before + 1);

    EXPECT_EQ(shell(useHome + Script::read()).section(QLatin1Char('\n'), 0, 0), QStringLiteral("STATE=installed"));
    EXPECT_EQ(shell(useHome + Script::remove()), QStringLiteral("TARNWICK_REMOVED\n"));
    EXPECT_TRUE(shell(QStringLiteral("crontab -l 2>&1; true")).startsWith(QStringLiteral("no crontab for ")));
    EXPECT_EQ(shell(useHome + QStringLiteral("[ -e \"$HOME/.tarnwick\" ] && echo left || echo gone")),
              QStringLiteral("gone\n"));
}

} // namespace
} // namespace tw::test
