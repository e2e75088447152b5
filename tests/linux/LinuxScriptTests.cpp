#include "linux/LinuxManagementError.h"
#include "linux/LinuxScripts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(LinuxScripts, ProcessDetailScriptIsByteExact)
{
    const QString expected = QStringLiteral(
        "LC_ALL=C; export LC_ALL\n"
        "pid=1\n"
        "if [ ! -d \"/proc/$pid\" ]; then\n"
        "  printf '\\n__TARNWICK_PROCESS_%s__\\n' 'NOT_FOUND'\n"
        "  exit 0\n"
        "fi\n"
        "cwd=$(readlink \"/proc/$pid/cwd\" 2>/dev/null || true)\n"
        "command=$(tr '\\000' ' ' < \"/proc/$pid/cmdline\" 2>/dev/null || true)\n"
        "parent=$(sed -n 's/^PPid:[[:space:]]*//p' \"/proc/$pid/status\" 2>/dev/null | head -1)\n"
        "parent_name=''\n"
        "if [ -n \"$parent\" ] && [ -r \"/proc/$parent/comm\" ]; then parent_name=$(cat \"/proc/$parent/comm\" "
        "2>/dev/null || true); fi\n"
        "open_files=''\n"
        "if [ -r \"/proc/$pid/fd\" ]; then open_files=$(find \"/proc/$pid/fd\" -mindepth 1 -maxdepth 1 "
        "2>/dev/null | wc -l | tr -d ' '); fi\n"
        "printf '%s\\037%s\\037%s\\037%s\\037%s' \"$pid\" \"$command\" \"$cwd\" \"$open_files\" \"$parent_name\"");
    EXPECT_EQ(processDetailScript(1), expected);
    EXPECT_EQ(processDetailScript(1).split(QLatin1Char('\n')).size(), 14);
    EXPECT_EQ(processDetailScript(2147483647).split(QLatin1Char('\n')).at(1), QStringLiteral("pid=2147483647"));
}

TEST(LinuxScripts, SignalCommands)
{
    EXPECT_EQ(killCommand(42, false), QStringLiteral("LC_ALL=C; export LC_ALL; kill -TERM 42"));
    EXPECT_EQ(killCommand(42, true), QStringLiteral("LC_ALL=C; export LC_ALL; kill -KILL 42"));
}

TEST(LinuxScripts, PidsBelowOneAreRefused)
{
    for (const std::int32_t pid : {0, -5, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(pid);
        const auto expected = LinuxManagementError::invalidIdentifier(QStringLiteral("PID 必须是正整数。"));
        try {
            processDetailScript(pid);
            ADD_FAILURE() << "no error for the detail script";
        } catch (const LinuxManagementError& error) {
            EXPECT_EQ(error, expected);
        }
        try {
            killCommand(pid, true);
            ADD_FAILURE() << "no error for the signal command";
        } catch (const LinuxManagementError& error) {
            EXPECT_EQ(error, expected);
        }
    }
}

TEST(LinuxScripts, UnitNameRule)
{
    struct Case {
        QString name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("sshd.service"), true},
        {QStringLiteral("getty@tty1.service"), true},
        {QStringLiteral("user-runtime-dir@1000:x.service"), true},
        {QStringLiteral("systemd-fsck@dev-disk-by\\x2duuid.service"), true},
        {QStringLiteral("服务_1.service"), true},
        {QStringLiteral("café.service"), true},
        {QStringLiteral(".service"), true},
        {QString(), false},
        {QStringLiteral("sshd"), false},
        {QStringLiteral("sshd.socket"), false},
        {QStringLiteral("sshd.service.bak"), false},
        {QStringLiteral("my unit.service"), false},
        {QStringLiteral("../etc.service"), false},
        {QStringLiteral("a'b.service"), false},
        {QStringLiteral("a\"b.service"), false},
        {QStringLiteral("$(id).service"), false},
        {QStringLiteral("a\nb.service"), false},
        {QStringLiteral("a%b.service"), false},
        {QStringLiteral("a;b.service"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(isValidSystemdUnitName(c.name), c.valid);
        if (c.valid) {
            EXPECT_NO_THROW(validatedSystemdUnitName(c.name));
            continue;
        }
        const auto expected =
            LinuxManagementError::invalidIdentifier(QStringLiteral("systemd unit 名称不受支持：") + c.name);
        for (const auto& call : {std::function<void()>([&] { validatedSystemdUnitName(c.name); }),
                                 std::function<void()>([&] { systemdShowScript(c.name); })}) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const LinuxManagementError& error) {
                EXPECT_EQ(error, expected);
            }
        }
    }
}

TEST(LinuxScripts, SystemdShowScriptIsByteExact)
{
    const QString expected = QStringLiteral(
        "LC_ALL=C; export LC_ALL\n"
        "if ! command -v systemctl >/dev/null 2>&1; then\n"
        "  printf '\\n__TARNWICK_%s_UNAVAILABLE__\\n' 'SYSTEMD'\n"
        "  exit 0\n"
        "fi\n"
        "if [ ! -d /run/systemd/system ]; then\n"
        "  printf '\\n__TARNWICK_%s_UNAVAILABLE__\\n' 'SYSTEMD'\n"
        "  exit 0\n"
        "fi\n"
        "details=$(systemctl show --no-pager "
        "--property=Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,ActiveEnterTimestamp "
        "-- 'nginx.service')\n"
        "status=$?\n"
        "if [ \"$status\" -ne 0 ]; then exit \"$status\"; fi\n"
        "printf '%s\\n' \"$details\" | awk 'BEGIN { RS=\"\"; ORS=\"\\036\" } NF { print $0 }'");
    EXPECT_EQ(systemdShowScript(QStringLiteral("nginx.service")), expected);
    EXPECT_EQ(expected.split(QLatin1Char('\n')).size(), 13);
    EXPECT_TRUE(systemdShowScript(QStringLiteral("getty@tty1.service")).contains(QLatin1String("-- 'getty@tty1.service')")));
    // A name that begins with a dash stays a unit name, after "--"; a quote
    // in a name (refused by the name rule) could never leave its word.
    EXPECT_TRUE(systemdShowScript(QStringLiteral("-H.service")).contains(QLatin1String(" -- '-H.service')")));
}

// The scripts as the machine's own shell runs them: the process detail of
// this test process and of a PID that cannot exist, the unit script where
// systemd is missing or present.
TEST(LinuxScripts, ScriptsRunUnderTheLocalShell)
{
    const auto run = [](const QString& script) {
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        shell.waitForFinished(10000);
        EXPECT_EQ(shell.exitCode(), 0);
        return QString::fromUtf8(shell.readAllStandardOutput());
    };
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList fields = run(processDetailScript(std::int32_t(self))).split(QChar(0x1F));
    ASSERT_EQ(fields.size(), 5) << fields.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(fields.at(0), QString::number(self));
    EXPECT_TRUE(fields.at(1).contains(QLatin1String("tw_linux_tests")));
    EXPECT_FALSE(fields.at(1).contains(QChar(0)));
    EXPECT_FALSE(fields.at(2).isEmpty());
    EXPECT_GT(fields.at(3).toInt(), 2);
    EXPECT_FALSE(fields.at(4).isEmpty());

    EXPECT_EQ(run(processDetailScript(2147483647)), QStringLiteral("\n__TARNWICK_PROCESS_NOT_FOUND__\n"));

    const QString unit = run(systemdShowScript(QStringLiteral("tw-no-such-unit.service")));
    if (!QFileInfo(QStringLiteral("/run/systemd/system")).isDir())
        EXPECT_EQ(unit, QStringLiteral("\n__TARNWICK_SYSTEMD_UNAVAILABLE__\n"));
    else
        EXPECT_TRUE(unit.endsWith(QChar(0x1E))) << unit.toStdString();
}

} // namespace
} // namespace tw
