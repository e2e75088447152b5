// The wrapper that makes a command end with its channel, run by a local
// shell in both of its forms: as a login shell that leads its own process
// group (how OpenSSH's server starts a session; setsid makes one here) and
// as one that does not (the setsid form); and in both of its kinds: the
// read's, whose shell becomes the command, and the action's, whose shell
// runs the script itself. Standard input stands for the channel's: closing
// it must kill the command, and a command that ends first passes its output
// and status on.

#include "ai/reads/AISSHCommandRunner.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace tw {
namespace {

struct ShellForm {
    const char* name;
    bool leadsGroup;
    bool inShell;
    // Tells this form's sleeping processes from the others' (pgrep -f).
    const char* sleepFraction;
};

QProcess* startWrapped(QProcess& process, const QString& command, const ShellForm& form)
{
    const bool leadsGroup = form.leadsGroup;
    const QString wrapped = form.inShell ? AISSHCommandRunner::endingWithChannelInShell(command)
                                         : AISSHCommandRunner::endingWithChannel(command);
    if (leadsGroup)
        process.start(QStringLiteral("setsid"), {QStringLiteral("-w"), QStringLiteral("sh"), QStringLiteral("-c"), wrapped});
    else
        process.start(QStringLiteral("sh"), {QStringLiteral("-c"), wrapped});
    return process.waitForStarted(5000) ? &process : nullptr;
}

bool processRuns(const QString& pattern)
{
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), pattern});
    pgrep.waitForFinished(5000);
    return pgrep.exitCode() == 0;
}

class AICommandEndingTest : public ::testing::TestWithParam<ShellForm> {};

TEST_P(AICommandEndingTest, PassesOutputAndStatusOfACommandThatEndsFirst)
{
    QProcess process;
    ASSERT_TRUE(startWrapped(process, QStringLiteral("echo 'out'; echo err >&2; exit 3"), GetParam()));
    // Input stays open: the command ends on its own.
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 3);
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("out\n"));
    EXPECT_EQ(process.readAllStandardError(), QByteArray("err\n"));
}

TEST_P(AICommandEndingTest, ACommandThatDoesNotExitItselfRunsOnce)
{
    QProcess process;
    ASSERT_TRUE(startWrapped(process, QStringLiteral("echo once; false"), GetParam()));
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("once\n"));
    EXPECT_EQ(process.exitCode(), 1);
}

TEST_P(AICommandEndingTest, ClosingTheInputKillsTheCommandAndWhatItStarted)
{
    const QString marker = QStringLiteral("sleep 43.") + QLatin1String(GetParam().sleepFraction);
    ASSERT_FALSE(processRuns(marker));
    QProcess process;
    ASSERT_TRUE(startWrapped(process, QStringLiteral("sh -c '") + marker + QStringLiteral("; echo done'"),
                             GetParam()));
    QElapsedTimer waited;
    waited.start();
    while (!processRuns(marker) && waited.elapsed() < 5000)
        QThread::msleep(20);
    ASSERT_TRUE(processRuns(marker));
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray());
    waited.restart();
    while (processRuns(marker) && waited.elapsed() < 5000)
        QThread::msleep(50);
    EXPECT_FALSE(processRuns(marker)) << "the command still runs after its input closed";
}

TEST_P(AICommandEndingTest, WhatAFinishedCommandLeftRunningStays)
{
    const QString marker = QStringLiteral("sleep 44.") + QLatin1String(GetParam().sleepFraction);
    ASSERT_FALSE(processRuns(marker));
    QProcess process;
    ASSERT_TRUE(startWrapped(process, marker + QStringLiteral(" >/dev/null 2>&1 & echo started"), GetParam()));
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("started\n"));
    process.closeWriteChannel();
    QThread::msleep(300);
    EXPECT_TRUE(processRuns(marker)) << "the watcher killed what the finished command started";
    // Clean up by process id.
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), marker});
    pgrep.waitForFinished(5000);
    for (const QByteArray& pid : pgrep.readAllStandardOutput().split('\n'))
        if (!pid.trimmed().isEmpty())
            QProcess::execute(QStringLiteral("kill"), {QString::fromLatin1(pid.trimmed())});
}

INSTANTIATE_TEST_SUITE_P(Forms, AICommandEndingTest,
                         ::testing::Values(ShellForm{"groupLeader", true, false, "125"},
                                           ShellForm{"inCallersGroup", false, false, "375"},
                                           ShellForm{"groupLeaderInShell", true, true, "625"},
                                           ShellForm{"inCallersGroupInShell", false, true, "875"}),
                         [](const auto& form) { return std::string(form.param.name); });

} // namespace
} // namespace tw
