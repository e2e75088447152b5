// The wrapper that makes a command end with its channel, run by a local
// shell in both of its forms: as a login shell that leads its own process
// group (how OpenSSH's server starts a session; setsid makes one here) and
// as one that does not (the setsid form); and in both of its kinds: the
// read's, whose login shell becomes the POSIX shell that runs the command,
// and the action's, whose shell runs the script itself. Standard input
// stands for the channel's: closing it must kill the command, and a command
// that ends first passes its output and status on. Then the read's own form:
// the script of a plain `sh -c` runs in the login shell's own process; and
// the gated form of an action, whose command waits for the word after the
// read.

#include "ai/reads/AIRemoteReadCommand.h"
#include "ai/reads/AISSHCommandRunner.h"
#include "foundation/ShellQuoting.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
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

// A sleep of this form's own and this test process's own: the same test run
// by another process on the machine meanwhile sleeps under another, and a
// fixed width keeps one from being the start of another.
QString sleepMarker(int seconds, const ShellForm& form)
{
    return QStringLiteral("sleep %1.%2%3")
        .arg(seconds)
        .arg(QLatin1String(form.sleepFraction))
        .arg(QCoreApplication::applicationPid(), 7, 10, QLatin1Char('0'));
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
    const QString marker = sleepMarker(43, GetParam());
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
    const QString marker = sleepMarker(44, GetParam());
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

namespace tw {
namespace {

// The gated action script, run by a local shell that leads its group as
// OpenSSH's server starts it: the read runs first and prints its sentinel on
// both outputs; the command starts only after the line "go", and anything
// else on the input (nothing, another line, "go" without its line end)
// ends the script without it. Standard input stands for the channel's.
struct GateInput {
    const char* name;
    QByteArray input;
    int runs;
};

class AIGatedScriptTest : public ::testing::TestWithParam<GateInput> {};

TEST_P(AIGatedScriptTest, TheCommandRunsOnlyAfterGoAndThenOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ran = dir.filePath(QStringLiteral("ran"));
    const QString sentinel = QStringLiteral("__TW_AI_GATE_0123456789ABCDEF__");
    // The read may try to take the channel's input: it must find none.
    const QString read = QStringLiteral("echo state; echo warn >&2; cat");
    const QString command = QStringLiteral("echo ran >> '") + ran + QStringLiteral("'; echo done; exit 4");
    const QString script = AISSHCommandRunner::gatedScript(
        read, sentinel, AISSHCommandRunner::endingWithChannelInShell(AISSHCommandRunner::actionWrapper(command)));
    QProcess process;
    process.start(QStringLiteral("setsid"), {QStringLiteral("-w"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    ASSERT_TRUE(process.waitForStarted(5000));
    process.write(GetParam().input);
    // A refusal needs no end of input, but gets one; a started command
    // keeps its input open, as a channel that stays open (closing it would
    // kill the command).
    if (GetParam().runs == 0)
        process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(10000));

    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    const QByteArray end = "\n" + sentinel.toLatin1() + "\n";
    const QByteArray readOut = QByteArray("state\n") + end;
    const QByteArray readErr = QByteArray("warn\n") + end;
    EXPECT_TRUE(out.startsWith(readOut)) << out.toStdString();
    EXPECT_TRUE(err.startsWith(readErr)) << err.toStdString();
    QFile file(ran);
    const QByteArray lines = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    EXPECT_EQ(lines.count('\n'), GetParam().runs);
    if (GetParam().runs == 0) {
        EXPECT_EQ(process.exitCode(), 125);
        EXPECT_EQ(out, readOut);
        EXPECT_EQ(err, readErr);
    } else {
        EXPECT_EQ(out, readOut + QByteArray("done\n"));
        EXPECT_TRUE(err.endsWith("__TW_AI_EXIT__:4\n")) << err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, AIGatedScriptTest,
                         ::testing::Values(GateInput{"endOfInput", QByteArray(), 0},
                                           GateInput{"otherLine", QByteArray("no\n"), 0},
                                           GateInput{"goWithMore", QByteArray("go now\n"), 0},
                                           GateInput{"goWithoutLineEnd", QByteArray("go"), 0},
                                           GateInput{"go", QByteArray("go\n"), 1}),
                         [](const auto& input) { return std::string(input.param.name); });

// The script inside the login shell's `exec sh -c '<script>'`, unquoted
// (shellQuoted's form: single-quoted runs and "'" between them); empty when
// the text has another form.
QString scriptRunBySh(const QString& wrapped)
{
    const QString prefix = QStringLiteral("exec sh -c ");
    if (!wrapped.startsWith(prefix))
        return {};
    QString script;
    for (qsizetype i = prefix.size(); i < wrapped.size();) {
        if (wrapped.at(i) == QLatin1Char('\'')) {
            const qsizetype end = wrapped.indexOf(QLatin1Char('\''), i + 1);
            if (end < 0)
                return {};
            script += wrapped.mid(i + 1, end - i - 1);
            i = end + 1;
        } else if (wrapped.mid(i, 3) == QLatin1String("\"'\"")) {
            script += QLatin1Char('\'');
            i += 3;
        } else {
            return {};
        }
    }
    return script;
}

// What the POSIX shell that leads its group does with a command: a plain
// `sh -c '<script>'` (plain words and single quotes, as shellQuoted writes
// them) has its script evaluated there, its locale assignments exported; a
// plain command whose program is `sh` or an absolute path is exec'd; anything
// a shell could expand, any operator and any built-in is evaluated as
// written, as `sh -c` would run it.
TEST(AICommandEndingText, TheLoginShellBecomesTheShellThatRunsTheCommand)
{
    struct Case {
        const char* command;
        const char* leader; // nullptr: eval of the command as written
    };
    const Case cases[] = {
        {"LC_ALL=C sh -c 'ps -e | head'", "export LC_ALL=C; eval 'ps -e | head'; exit"},
        {"sh -c 'it'\"'\"'s'", "eval 'it'\"'\"'s'; exit"},
        {"LANG=C TZ='x y' /bin/echo  --a=b", "export LANG=C TZ='x y'; exec /bin/echo --a=b"},
        {"sh /tmp/script 'a b'", "exec sh /tmp/script 'a b'"},
        {"sh -c 'x' name", "exec sh -c 'x' name"},
        {"SHELLOPTS=x sh -c 'x'", nullptr},
        {"LC_=x sh -c 'x'", nullptr},
        {"echo 'out'; exit 3", nullptr},
        {"exit 3", nullptr},
        {"LC_ALL=C ps -e", nullptr},
        {"LC_ALL=C", nullptr},
        {"sh -c $HOME", nullptr},
        {"sh -c 'x' | cat", nullptr},
        {"sh -c 'x' >/tmp/out", nullptr},
        {"sh -c 'unterminated", nullptr},
        {"sh ~/script", nullptr},
        {"sh /tmp/*", nullptr},
        {"sh =ls", nullptr},
        {"A==ls sh", nullptr},
        {"sh -c \"$x\"", nullptr},
        {"sh -c 'a'\nrm x", nullptr},
        {"/bin/echo {a,b}", nullptr},
    };
    for (const Case& c : cases) {
        const QString command = QString::fromUtf8(c.command);
        const QString wrapped = AISSHCommandRunner::endingWithChannel(command);
        const QString script = scriptRunBySh(wrapped);
        ASSERT_FALSE(script.isEmpty()) << c.command << " -> " << wrapped.toStdString();
        const QString expected = c.leader ? QString::fromUtf8(c.leader)
                                          : QStringLiteral("eval ") + shellQuoted(command) + QStringLiteral("; exit");
        EXPECT_TRUE(script.contains(QStringLiteral("exec 3<&-; ") + expected + QStringLiteral("; fi; ")))
            << c.command << " -> " << script.toStdString();
        // The other branch is unchanged: the command under setsid's `sh -c`.
        EXPECT_TRUE(script.contains(QStringLiteral("setsid sh -c ") + shellQuoted(command)));
    }
}

// A read tool's command under the login shells a host may have: the login
// shell becomes the read's own `sh` (same process), the assignment reaches
// it, and its output and status come through.
TEST(AICommandEndingText, TheReadsShellIsTheLoginShellItself)
{
    const QString command =
        QStringLiteral("LC_ALL=C sh -c ") + shellQuoted(QStringLiteral("echo \"$$ $LC_ALL\"; echo err >&2; exit 7"));
    for (const char* login : {"sh", "bash"}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("LC_ALL"));
        process.setProcessEnvironment(environment);
        // Not a group leader itself, setsid makes the shell one without a
        // fork: the shell's process id is the started process's.
        process.start(QStringLiteral("setsid"), {QString::fromLatin1(login), QStringLiteral("-c"),
                                                 AISSHCommandRunner::endingWithChannel(command)});
        ASSERT_TRUE(process.waitForStarted(5000));
        const qint64 pid = process.processId();
        ASSERT_TRUE(process.waitForFinished(10000)) << login;
        EXPECT_EQ(process.exitCode(), 7) << login;
        EXPECT_EQ(process.readAllStandardOutput(), QByteArray::number(pid) + " C\n") << login;
        EXPECT_EQ(process.readAllStandardError(), QByteArray("err\n")) << login;
    }
}

// The fixed command of a read tool takes that form.
TEST(AICommandEndingText, AReadToolsCommandIsRunByTheLoginShell)
{
    const std::optional<QString> command = remoteReadCommand(
        AIDeviceReadTool::listProcesses, {AIRemoteReadTargetKind::linuxHost, QStringLiteral("linux:x"), {}});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->startsWith(QStringLiteral("LC_ALL=C sh -c '")));
    const QString script = scriptRunBySh(AISSHCommandRunner::endingWithChannel(*command));
    EXPECT_TRUE(script.contains(QStringLiteral("exec 3<&-; export LC_ALL=C; eval '{ out=$(LC_ALL=C ps ")))
        << script.toStdString();
}

} // namespace
} // namespace tw
