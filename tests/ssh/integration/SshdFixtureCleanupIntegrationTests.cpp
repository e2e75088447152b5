// The loopback sshd's host changes (login users, their home folders, sudoers
// entries) do not outlive the test process that made them: what a crashed
// process left is removed by the next start.
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

using namespace tw::test;

namespace {

// A pid that no process has any more: a child that has ended and been reaped.
qint64 endedProcessID()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

QString userName(qint64 ownerPid)
{
    return QStringLiteral("tws%1x%2").arg(ownerPid).arg(QRandomGenerator::global()->bounded(0x100000, 0xffffff), 6, 16,
                                                          QLatin1Char('0'));
}

bool userExists(const QString& name)
{
    QFile passwd(QStringLiteral("/etc/passwd"));
    if (!passwd.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = QString::fromUtf8(passwd.readAll()).split(QLatin1Char('\n'));
    return std::any_of(lines.begin(), lines.end(),
                       [&name](const QString& line) { return line.startsWith(name + QLatin1Char(':')); });
}

QString sudoersPath(const QString& name)
{
    return QStringLiteral("/etc/sudoers.d/") + name;
}

QString homePath(const QString& name)
{
    return QStringLiteral("/home/") + name;
}

// What the fixture creates for a login user, as if by the process ownerPid
// started at ownerStart.
void createTestUser(const QString& name, qint64 ownerPid, const QString& ownerStart)
{
    const QString comment = QStringLiteral("tarnwick sshd test user %1 %2").arg(ownerPid).arg(ownerStart);
    ASSERT_EQ(QProcess::execute(QStringLiteral("/usr/sbin/useradd"),
                                {QStringLiteral("-m"), QStringLiteral("-c"), comment, name}),
              0);
    QFile sudoers(sudoersPath(name));
    ASSERT_TRUE(sudoers.open(QIODevice::WriteOnly));
    sudoers.write((name + QStringLiteral(" ALL=(ALL:ALL) ALL\n")).toUtf8());
}

void removeTestUser(const QString& name)
{
    QProcess::execute(QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("-r"), QStringLiteral("-f"), name});
    QFile::remove(sudoersPath(name));
    QDir(homePath(name)).removeRecursively();
}

class SshdFixtureCleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdFixture::runningAsRoot())
            TW_SKIP_MISSING_PEER("test users of the loopback sshd need root");
    }
    void TearDown() override
    {
        for (const QString& name : made_)
            removeTestUser(name);
    }
    QString make(qint64 ownerPid, const QString& ownerStart)
    {
        const QString name = userName(ownerPid);
        made_ << name;
        createTestUser(name, ownerPid, ownerStart);
        return name;
    }

    QStringList made_;
};

TEST_F(SshdFixtureCleanup, UsersOfEndedOrReusedProcessesGoAndThoseOfRunningOnesStay)
{
    const qint64 ended = endedProcessID();
    const QString ofEndedProcess = make(ended, QStringLiteral("12345"));
    // pid 1 runs, but it is not the process that made this user: the
    // recorded start time differs, so the pid has been reused.
    const QString ofReusedPid = make(1, QStringLiteral("999999999"));
    // A running child with its true start time: a test process still at work.
    QProcess sleeper;
    sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted());
    const QString ofRunningProcess = make(sleeper.processId(), processStartTime(sleeper.processId()));
    ASSERT_FALSE(processStartTime(sleeper.processId()).isEmpty());

    removeStaleSshdTestUsers();

    for (const QString& name : {ofEndedProcess, ofReusedPid}) {
        EXPECT_FALSE(userExists(name)) << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(sudoersPath(name))) << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(homePath(name))) << name.toStdString();
    }
    EXPECT_TRUE(userExists(ofRunningProcess));
    EXPECT_TRUE(QFileInfo::exists(sudoersPath(ofRunningProcess)));
    EXPECT_TRUE(QFileInfo::exists(homePath(ofRunningProcess)));
    sleeper.kill();
    sleeper.waitForFinished();
}

TEST_F(SshdFixtureCleanup, SudoersEntriesAndHomesWithoutTheirUserGo)
{
    // A crash between the steps of creating or removing a user leaves parts.
    const qint64 ended = endedProcessID();
    const QString name = userName(ended);
    made_ << name;
    QFile sudoers(sudoersPath(name));
    ASSERT_TRUE(sudoers.open(QIODevice::WriteOnly));
    sudoers.write((name + QStringLiteral(" ALL=(ALL:ALL) ALL\n")).toUtf8());
    sudoers.close();
    ASSERT_TRUE(QDir().mkpath(homePath(name) + QStringLiteral("/.cache")));

    removeStaleSshdTestUsers();

    EXPECT_FALSE(QFileInfo::exists(sudoersPath(name)));
    EXPECT_FALSE(QFileInfo::exists(homePath(name)));
}

} // namespace
