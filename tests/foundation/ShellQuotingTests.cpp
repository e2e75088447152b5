// The quoting rule against this machine's /bin/sh: every hostile value comes
// back as one unchanged word. The sudo form under a stand-in `sudo` on PATH:
// sudo takes the password line, the script reads nothing of it.

#include "foundation/ShellQuoting.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

struct ShellRun {
    QString output;
    int exitCode = -1;
};

ShellRun runShell(const QString& script, const QByteArray& input = {},
                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess shell;
    shell.setProcessEnvironment(environment);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    shell.write(input);
    shell.closeWriteChannel();
    shell.waitForFinished(10000);
    return {QString::fromUtf8(shell.readAllStandardOutput()), shell.exitCode()};
}

// What /bin/sh makes of a word, with the number of words it split into.
ShellRun readBack(const QString& word)
{
    return runShell(QStringLiteral("set -- ") + word + QStringLiteral("; printf '%s|%s' \"$#\" \"$1\""));
}

TEST(ShellQuoting, QuotesAndTheShellReadsTheValueBackAsOneWord)
{
    struct Case {
        QString input;
        QString quoted;
    };
    const std::vector<Case> cases = {
        {QString(), QStringLiteral("''")},
        {QStringLiteral("plain"), QStringLiteral("'plain'")},
        {QStringLiteral("it's"), QStringLiteral("'it'\"'\"'s'")},
        {QStringLiteral("''"), QStringLiteral("''\"'\"''\"'\"''")},
        {QStringLiteral("'"), QStringLiteral("''\"'\"''")},
        {QStringLiteral("a'\\''b"), QStringLiteral("'a'\"'\"'\\'\"'\"''\"'\"'b'")},
        {QStringLiteral("$(touch /tmp/tw-pwned) `id` $HOME ${PATH}"),
         QStringLiteral("'$(touch /tmp/tw-pwned) `id` $HOME ${PATH}'")},
        {QStringLiteral("line1\nline2; rm -rf /"), QStringLiteral("'line1\nline2; rm -rf /'")},
        {QStringLiteral("a && b || c | d > /tmp/x < /etc/passwd &"),
         QStringLiteral("'a && b || c | d > /tmp/x < /etc/passwd &'")},
        {QStringLiteral("100% \\n \"q\" %s \\"), QStringLiteral("'100% \\n \"q\" %s \\'")},
        {QStringLiteral("-rf --help"), QStringLiteral("'-rf --help'")},
        {QStringLiteral("* ?[a] ~ ~root #x"), QStringLiteral("'* ?[a] ~ ~root #x'")},
        {QStringLiteral("tab\there\rcr\x01\x1b[31m"), QStringLiteral("'tab\there\rcr\x01\x1b[31m'")},
        {QStringLiteral("  lead and trail  "), QStringLiteral("'  lead and trail  '")},
        {QStringLiteral("名字 ✓"), QStringLiteral("'名字 ✓'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        const QString quoted = shellQuoted(c.input);
        EXPECT_EQ(quoted, c.quoted);
        const ShellRun run = readBack(quoted);
        EXPECT_EQ(run.output, QStringLiteral("1|") + c.input);
    }
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/tw-pwned")));
}

TEST(ShellQuoting, SudoScriptIsTheFixedForm)
{
    EXPECT_EQ(sudoScript(QStringLiteral("LC_ALL=C; export LC_ALL; kill -TERM 42")),
              QStringLiteral("sudo -S -p '' -- sh -c 'exec </dev/null\nLC_ALL=C; export LC_ALL; kill -TERM 42'"));
    EXPECT_EQ(sudoScript(QStringLiteral("echo 'a'")),
              QStringLiteral("sudo -S -p '' -- sh -c 'exec </dev/null\necho '\"'\"'a'\"'\"''"));
}

// A stand-in sudo that checks its options, takes one line from its standard
// input as the password and runs the command after "--", as `sudo -S` does.
constexpr const char* kStandInSudo = R"(#!/bin/sh
IFS= read -r password
printf 'sudo got:%s\n' "$password"
printf 'options:%s %s [%s] %s\n' "$1" "$2" "$3" "$4"
shift 4
exec "$@"
)";

TEST(ShellQuoting, SudoTakesThePasswordLineAndTheScriptReadsNothing)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile sudo(folder.filePath(QStringLiteral("sudo")));
    ASSERT_TRUE(sudo.open(QIODevice::WriteOnly));
    sudo.write(kStandInSudo);
    sudo.close();
    sudo.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), folder.path() + QLatin1Char(':') + environment.value("PATH"));

    // The script tries to read what follows the password on standard input,
    // and carries a quote and an expansion that must stay literal.
    const QString script = QStringLiteral(
        "if IFS= read -r line; then printf 'script got:%s\\n' \"$line\"; else printf 'script got nothing\\n'; fi\n"
        "printf '%s\\n' 'it'\"'\"'s $HOME'");
    const QString password = QStringLiteral("pa'ss $(id) word");
    const QString command = sudoScript(script);
    EXPECT_FALSE(command.contains(password));
    const ShellRun run =
        runShell(command, (password + QStringLiteral("\nleft over line\n")).toUtf8(), environment);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, QStringLiteral("sudo got:") + password + QStringLiteral("\noptions:-S -p [] --\n")
                              + QStringLiteral("script got nothing\nit's $HOME\n"));
}

} // namespace
} // namespace tw
