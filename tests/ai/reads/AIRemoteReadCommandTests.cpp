/*
 * Pins down, without a connection or a shell, the exact command text that a tool and a target turn
 * into, and the parsers and validators used around that text. remoteReadCommand answers with one
 * fixed string or with no command at all, and one case table covers each of the two results. The
 * commands end by writing an exit marker to standard error, which is the format the status parser
 * is tested on here.
 */
#include "ai/reads/AIRemoteReadCommand.h"
#include "linux/LinuxScripts.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

const QString kContainer = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

AIRemoteReadTarget host()
{
    return {AIRemoteReadTargetKind::linuxHost, QStringLiteral("linux:4f1c0000-0000-0000-0000-000000000001"),
            QStringLiteral("web")};
}

AIRemoteReadTarget unit(const QString& name)
{
    return {AIRemoteReadTargetKind::systemdUnit,
            QStringLiteral("linux:4f1c0000-0000-0000-0000-000000000001:") + name, name};
}

// The display name is "db", yet the expected docker command carries the 64-digit id, so the id has
// to come from the end of the stable identifier.
AIRemoteReadTarget container(const QString& id)
{
    return {AIRemoteReadTargetKind::dockerContainer,
            QStringLiteral("docker:4f1c0000-0000-0000-0000-000000000001:") + id, QStringLiteral("db")};
}

// The complete texts that run on the host.
TEST(AIRemoteReadCommand, commandsAreTheFixedTextsInTheQuotedWrapper)
{
    struct Case {
        AIDeviceReadTool tool;
        AIRemoteReadTarget target;
        const char* expected;
    };
    // The body sits in single quotes, so each quote inside it is closed, written as a quoted quote
    // and reopened. The status is saved in rc before printf can replace it, and the marker goes to
    // standard error, where head cannot cut it off. The caps are one byte above the limits (20481
    // for 20480, 16385 for 16384), which tells a full output from a cut one. For processes, (exit
    // $rc) brings the status of ps back after the rows were printed and counted.
    const Case cases[] = {
        {AIDeviceReadTool::listProcesses, host(),
         "LC_ALL=C sh -c '{ out=$(LC_ALL=C ps -eo pid,ppid,user,stat,pcpu,pmem,comm --sort=-pcpu --no-headers); "
         "rc=$?; printf '\"'\"'%s\\n'\"'\"' \"$out\" | sed -n '\"'\"'1,50p'\"'\"'; "
         "printf '\"'\"'\\n__TW_AI_PROCESSES__:%s\\n'\"'\"' \"$(printf '\"'\"'%s\\n'\"'\"' \"$out\" | grep -c .)\" >&2; "
         "(exit $rc); rc=$?; printf '\"'\"'\\n__TW_AI_EXIT__:%s\\n'\"'\"' \"$rc\" >&2; } | head -c 20481'"},
        {AIDeviceReadTool::getSystemJournal, host(),
         "LC_ALL=C sh -c '{ LC_ALL=C journalctl --no-pager --output=short-iso --since '\"'\"'-15 minutes'\"'\"' "
         "--lines 200; rc=$?; printf '\"'\"'\\n__TW_AI_EXIT__:%s\\n'\"'\"' \"$rc\" >&2; } | head -c 16385'"},
        {AIDeviceReadTool::getServiceStatus, unit(QStringLiteral("getty@tty1.service")),
         "LC_ALL=C sh -c '{ LC_ALL=C systemctl show --no-pager "
         "--property=Id,LoadState,ActiveState,SubState,MainPID,ActiveEnterTimestamp -- '\"'\"'getty@tty1.service'\"'\"'; "
         "rc=$?; printf '\"'\"'\\n__TW_AI_EXIT__:%s\\n'\"'\"' \"$rc\" >&2; } | head -c 20481'"},
        {AIDeviceReadTool::getDockerLogs, container(kContainer),
         "LC_ALL=C sh -c '{ LC_ALL=C docker logs --since 15m --tail 200 --timestamps -- '\"'\"'"
         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'\"'\"' 2>&1; rc=$?; "
         "printf '\"'\"'\\n__TW_AI_EXIT__:%s\\n'\"'\"' \"$rc\" >&2; } | head -c 16385'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wireName(c.tool).toStdString());
        const std::optional<QString> command = remoteReadCommand(c.tool, c.target);
        // Fatal on purpose: the next line dereferences the optional.
        ASSERT_TRUE(command);
        EXPECT_EQ(command->toStdString(), std::string(c.expected));
    }
}

TEST(AIRemoteReadCommand, refusedToolsTargetsAndValuesProduceNoCommand)
{
    struct Case {
        const char* name;
        AIDeviceReadTool tool;
        AIRemoteReadTarget target;
    };
    // A refusal has one of three causes: the tool has no command, the target is of the wrong kind,
    // or the value fails validation. The last row joins 60 digits and the four characters ;id; to
    // a length of 64, so a length check alone would let it into the shell text.
    const Case cases[] = {
        {"tool without a command", AIDeviceReadTool::getPVEStatus, host()},
        {"context has no command", AIDeviceReadTool::getDeviceContext, host()},
        {"processes of a unit", AIDeviceReadTool::listProcesses, unit(QStringLiteral("a.service"))},
        {"processes of a container", AIDeviceReadTool::listProcesses, container(kContainer)},
        {"unit status of a host", AIDeviceReadTool::getServiceStatus, host()},
        {"unit name with a quote", AIDeviceReadTool::getServiceJournal, unit(QStringLiteral("a'b.service"))},
        {"unit name without suffix", AIDeviceReadTool::getServiceStatus, unit(QStringLiteral("a.socket"))},
        {"short container id", AIDeviceReadTool::getDockerStatus, container(kContainer.left(12))},
        {"upper-case container id", AIDeviceReadTool::getDockerLogs, container(kContainer.toUpper())},
        {"container id with a command", AIDeviceReadTool::getDockerLogs,
         container(kContainer.left(60) + QStringLiteral(";id;"))},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(remoteReadCommand(c.tool, c.target)) << c.name;
}

TEST(AIRemoteReadCommand, probeScriptIsTheFixedNineteenLines)
{
    const QString script = linuxProbeScript();
    // The size counts UTF-16 units. Eighteen line breaks make nineteen lines because the script
    // does not end with one.
    EXPECT_EQ(script.size(), 962);
    EXPECT_EQ(script.count(QLatin1Char('\n')), 18);
    EXPECT_TRUE(script.startsWith(QStringLiteral("LC_ALL=C sh -c '\nprintf \"HOST=\"; hostname\n")));
    const std::optional<QString> command =
        remoteReadCommand(AIDeviceReadTool::getDeviceSystemInfo, host());
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->endsWith(QStringLiteral("| head -c 20481'")));
}

TEST(AIRemoteReadCommand, exitStatusComesFromTheLastMarker)
{
    struct Case {
        const char* errorOutput;
        std::optional<qint64> expected;
    };
    // An unreadable status must stay distinct from 0, or a failed read would pass as a success.
    // Blanks around the number and a sign are accepted, trailing letters are not, and twenty nines
    // exceed a 64-bit integer and give no value.
    const Case cases[] = {
        {"warning: something\n\n__TW_AI_EXIT__:0\n", 0},
        {"\n__TW_AI_EXIT__:1\n\n__TW_AI_EXIT__:127\n", 127},
        {"\n__TW_AI_EXIT__:\n", std::nullopt},
        {"__TW_AI_EXIT__: 3 ", 3},
        {"__TW_AI_EXIT__:3a", std::nullopt},
        {"no marker here", std::nullopt},
        {"__TW_AI_EXIT__:-1", -1},
        {"__TW_AI_EXIT__:+4", 4},
        {"__TW_AI_EXIT__:-", std::nullopt},
        {"__TW_AI_EXIT__:99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseRemoteExitStatus(QString::fromUtf8(c.errorOutput)), c.expected) << c.errorOutput;
}

TEST(AIRemoteReadCommand, unitNamesAndContainerIdentifiers)
{
    struct Case {
        const char* name;
        bool accepted;
    };
    // The name must end in .service, and what precedes it may be empty. Backslashes are allowed
    // because systemd escapes with them, as in \x2d, while blanks, slashes, control characters and
    // shell characters such as ; ' and $ are refused.
    const Case units[] = {
        {"nginx-1.service", true},
        {"getty@tty1.service", true},
        {"systemd-fsck@dev-disk-by\\x2duuid-0a.service", true},
        {"\xe6\x9c\x8d\xe5\x8a\xa1.service", true}, // letters of another script
        {".service", true},
        {"nginx", false},
        {"nginx.socket", false},
        {"a b.service", false},
        {"a/b.service", false},
        {"a;b.service", false},
        {"a'b.service", false},
        {"a$b.service", false},
        {"a\x01.service", false},
        {"a\xe2\x80\x8b.service", false}, // a format character
    };
    for (const Case& c : units)
        EXPECT_EQ(isValidSystemdUnitName(QString::fromUtf8(c.name)), c.accepted) << c.name;

    EXPECT_TRUE(isFullContainerIdentifier(kContainer));
    EXPECT_FALSE(isFullContainerIdentifier(kContainer.left(63)));
    EXPECT_FALSE(isFullContainerIdentifier(kContainer + QLatin1Char('0')));
    // Still 64 characters long, so here only the check of the digits can refuse it, as with the
    // capital A below.
    EXPECT_FALSE(isFullContainerIdentifier(kContainer.left(63) + QLatin1Char('g')));
    EXPECT_FALSE(isFullContainerIdentifier(kContainer.left(63) + QLatin1Char('A')));
}

TEST(AIRemoteReadCommand, prefixCharactersCountsUserPerceivedCharacters)
{
    // The number is how many characters to drop from the end: 13 less the 8 of ".service" leaves
    // "nginx". Dropping more than there are gives an empty string.
    EXPECT_EQ(prefixCharacters(8, QStringLiteral("nginx.service")), QStringLiteral("nginx"));
    EXPECT_EQ(prefixCharacters(0, QStringLiteral("abc")), QStringLiteral("abc"));
    EXPECT_EQ(prefixCharacters(5, QStringLiteral("abc")), QString());
    // One flag (two scalars, four code units) is one character.
    EXPECT_EQ(prefixCharacters(1, QStringLiteral("a\U0001F1E8\U0001F1F3")), QStringLiteral("a"));
    EXPECT_EQ(prefixCharacters(1, QStringLiteral("e\u0301x")), QStringLiteral("e\u0301"));
}

TEST(AIRemoteReadCommand, toolNamesRoundTripAndAreExact)
{
    EXPECT_EQ(allDeviceReadTools().size(), 14);
    for (AIDeviceReadTool tool : allDeviceReadTools()) {
        // The round trip also proves the names distinct: if two tools shared one, the lookup would
        // return the wrong tool for one of them.
        EXPECT_EQ(deviceReadToolFromWireName(wireName(tool)), tool);
        EXPECT_FALSE(toolDescription(tool).isEmpty());
    }
    EXPECT_FALSE(deviceReadToolFromWireName(QStringLiteral("LIST_DEVICES")));
    EXPECT_FALSE(deviceReadToolFromWireName(QStringLiteral("list_devices ")));
}

} // namespace
} // namespace tw
