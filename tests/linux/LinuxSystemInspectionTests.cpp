// The inspection script byte for byte and under this machine's own shell, the
// parser of its sectioned output, the port grouping, risk labels and
// schedule descriptions, and the service over a scripted host.

#include "linux/LinuxSystemInspectionService.h"

#include "foundation/Async.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxScripts.h"

#include "linux/ScriptedExecutor.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw {
namespace {

namespace Parser = LinuxSystemInspectionParser;
using Proto = LinuxListeningPort::Proto;

// Puts line feeds between the entries and none after the last one, so the script compared below
// must end without a line break.
QString lines(const QStringList& list)
{
    return list.join(QLatin1Char('\n'));
}

TEST(InspectionScript, ByteExactAndBoundedDf)
{
    // LC_ALL=C keeps the tools' wording and number format independent of the host's language. ss
    // is tried with process names first and again without -p if that exits with an error. With
    // timeout present, df is ended after 5 seconds and killed 1 second later, and tail -n +2 drops
    // its header line. The markers split the output into sections, and the UNAVAILABLE line tells
    // a missing tool from one that had nothing to report.
    const QStringList expected = {
        QStringLiteral("export LC_ALL=C"),
        QStringLiteral("echo '@@TW-PORTS'"),
        QStringLiteral("if command -v ss >/dev/null 2>&1; then"),
        QStringLiteral("  ss -H -tulnp 2>/dev/null || ss -H -tuln 2>/dev/null"),
        QStringLiteral("else"),
        QStringLiteral("  echo '@@TW-UNAVAILABLE'"),
        QStringLiteral("fi"),
        QStringLiteral("echo '@@TW-MOUNTS'"),
        QStringLiteral("if command -v timeout >/dev/null 2>&1; then"),
        QStringLiteral("  timeout -k 1 5 df -PT -x tmpfs -x devtmpfs -x squashfs -x overlay -x efivarfs 2>/dev/null | "
                       "tail -n +2"),
        QStringLiteral("else"),
        QStringLiteral("  df -PT -x tmpfs -x devtmpfs -x squashfs -x overlay -x efivarfs 2>/dev/null | tail -n +2"),
        QStringLiteral("fi"),
        QStringLiteral("echo '@@TW-TIMERS'"),
        QStringLiteral("if command -v systemctl >/dev/null 2>&1; then"),
        QStringLiteral("  systemctl show '*.timer' --no-pager -p Id -p Unit -p NextElapseUSecRealtime -p LastTriggerUSec "
                       "-p Description 2>/dev/null"),
        QStringLiteral("else"),
        QStringLiteral("  echo '@@TW-UNAVAILABLE'"),
        QStringLiteral("fi"),
        QStringLiteral("echo '@@TW-CRON'"),
        QStringLiteral("if command -v crontab >/dev/null 2>&1; then"),
        QStringLiteral("  crontab -l 2>/dev/null"),
        QStringLiteral("else"),
        QStringLiteral("  echo '@@TW-UNAVAILABLE'"),
        QStringLiteral("fi"),
        QStringLiteral("echo '@@TW-SESSIONS'"),
        QStringLiteral("who 2>/dev/null"),
        QStringLiteral("echo '@@TW-END'"),
    };
    // Compares the complete text, so any edit of the script, even of its spacing, has to be
    // repeated in the list above.
    EXPECT_EQ(systemInspectionScript(), lines(expected));
}

// A df that hangs like one stuck on a dead network mount: the other
// sections still arrive, within the bound.
TEST(InspectionScript, HungDfDoesNotHoldTheOtherSections)
{
    // Holds the fake df and is deleted with everything in it when the test ends.
    QTemporaryDir bin;
    QFile fake(bin.filePath(QStringLiteral("df")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    // exec replaces the shell with sleep, so the process that timeout ends is the sleeping one
    // itself and no child remains to hold the pipe to tail open. Sixty seconds is far beyond the
    // wait below.
    fake.write("#!/bin/sh\nexec sleep 60\n");
    // Closing writes the buffered text out, and Linux refuses to execute a file that is still open
    // for writing.
    fake.close();
    // A newly created file has no execute permission, and without it the shell would pass over
    // this df and find the real one.
    fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    QProcess shell;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The first match on PATH wins, so the fake hides the real df while the system directories
    // still supply timeout, tail and the other tools.
    environment.insert(QStringLiteral("PATH"), bin.path() + QStringLiteral(":/usr/sbin:/usr/bin:/sbin:/bin"));
    shell.setProcessEnvironment(environment);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), systemInspectionScript()});
    // The limit is in milliseconds. With timeout the df step ends after about 5 to 6 seconds, well
    // within 15; without it the script would wait the full 60. The test therefore needs a timeout
    // command on the machine.
    ASSERT_TRUE(shell.waitForFinished(15000)) << "df held the inspection";
    const LinuxSystemInspection inspection =
        Parser::parse(QString::fromUtf8(shell.readAllStandardOutput()), Date::fromUnixSeconds(0));
    // The section has a value although df printed nothing, because its marker was written before
    // df started. Sessions come after the mounts, so finding them shows that the script went on
    // past the hung command.
    EXPECT_TRUE(inspection.mounts.has_value());
    EXPECT_TRUE(inspection.sessions.has_value());
}

// Uses the real tools and environment, so it checks only what holds on an ordinary host and no
// exact values.
TEST(InspectionScript, RunsOnThisMachine)
{
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), systemInspectionScript()});
    ASSERT_TRUE(shell.waitForFinished(20000));
    const LinuxSystemInspection inspection =
        Parser::parse(QString::fromUtf8(shell.readAllStandardOutput()), Date::fromUnixSeconds(0));
    // ASSERT, because the next statement dereferences the optional.
    ASSERT_TRUE(inspection.mounts.has_value());
    // Needs at least one file system with a size above zero whose type is not among those the df
    // command excludes, such as tmpfs or overlay.
    EXPECT_TRUE(std::any_of(inspection.mounts->cbegin(), inspection.mounts->cend(),
                            [](const LinuxMountUsage& mount) { return mount.totalBytes > 0; }));
    // Holds even when nobody is logged in: an empty section is present, just without entries.
    EXPECT_TRUE(inspection.sessions.has_value());
}

TEST(InspectionParser, Sections)
{
    const Date at = Date::fromUnixSeconds(5);
    // Without any marker, no line belongs to a section. All five parts stay nullopt, which is
    // different from an empty list.
    const LinuxSystemInspection nothing = Parser::parse(QStringLiteral("motd noise\n"), at);
    EXPECT_FALSE(nothing.ports || nothing.mounts || nothing.timers || nothing.cronJobs || nothing.sessions);

    // Output that breaks off early. PORTS reports its tool as unavailable and has no value, MOUNTS
    // is used although no end marker follows it, and the three sections that were never reached
    // have no value either.
    const LinuxSystemInspection cut = Parser::parse(
        lines({QStringLiteral("noise"), QStringLiteral("@@TW-PORTS"), QStringLiteral("@@TW-UNAVAILABLE"),
               QStringLiteral("@@TW-MOUNTS"), QStringLiteral("/dev/vda1 ext4 100 50 50 50% /")}),
        at);
    EXPECT_FALSE(cut.ports.has_value());
    ASSERT_TRUE(cut.mounts.has_value());
    EXPECT_EQ(cut.mounts->size(), 1);
    EXPECT_FALSE(cut.timers || cut.cronJobs || cut.sessions);
    // The time is the one passed in by the caller; the parser does not read it from the output.
    EXPECT_EQ(cut.collectedAt, at);

    // Blanks after a marker are ignored, but its case counts, so the lower-case line is ordinary
    // text of the CRON section. END closes the current section, so the line after it is dropped,
    // and a later marker opens one again.
    const auto sections = Parser::sections(lines({
        QStringLiteral("@@TW-PORTS"), QStringLiteral("@@TW-MOUNTS"), QStringLiteral("@@TW-CRON   "),
        QStringLiteral("@@tw-SESSIONS"), QStringLiteral("@@TW-END"), QStringLiteral("dropped"),
        QStringLiteral("@@TW-MOUNTS"), QStringLiteral("again"),
    }));
    EXPECT_TRUE(sections.value(QStringLiteral("PORTS")).lines.isEmpty());
    EXPECT_EQ(sections.value(QStringLiteral("CRON")).lines, QStringList{QStringLiteral("@@tw-SESSIONS")});
    // The first MOUNTS section had no lines, so only the line after the second marker is found.
    EXPECT_EQ(sections.value(QStringLiteral("MOUNTS")).lines, QStringList{QStringLiteral("again")});
}

TEST(InspectionParser, Ports)
{
    const QList<LinuxListeningPort> ports = Parser::parsePorts({
        QStringLiteral("tcp LISTEN 0 4096 [::]:443 [::]:* users:((\"nginx\",pid=1201,fd=6),(\"nginx\",pid=1200,fd=6))"),
        QStringLiteral("tcp   LISTEN 0 128 0.0.0.0:22 0.0.0.0:*"),
        QStringLiteral("tcp\tLISTEN 0 128 [::]:22 [::]:*"),
        QStringLiteral("udp UNCONN 0 0 0.0.0.0:22 0.0.0.0:*"),
        QStringLiteral("udp UNCONN 0 0 127.0.0.53%lo:53 0.0.0.0:*"),
        QStringLiteral("tcp LISTEN 0 5 *:25 *:* users:((\"exim"),
        QStringLiteral("tcp LISTEN 0 5 0.0.0.0:22 0.0.0.0:* users:((\"second\",pid=9))"),
        QStringLiteral("tcp ESTAB 0 0 10.0.0.1:22 10.0.0.2:5555"),
        QStringLiteral("tcp LISTEN 0 5 0.0.0.0:0 0.0.0.0:*"),
        QStringLiteral("tcp LISTEN 0 5 0.0.0.0:65535 0.0.0.0:*"),
        QStringLiteral("tcp LISTEN 0 5 0.0.0.0:65536 0.0.0.0:*"),
        QStringLiteral("tcp LISTEN 0 5 0.0.0.0:http 0.0.0.0:*"),
        QStringLiteral("tcp LISTEN 0 5 nocolon 0.0.0.0:*"),
        QStringLiteral("tcp LISTEN 0"),
    });
    QStringList identifiers;
    for (const LinuxListeningPort& port : ports)
        identifiers.append(port.identifier());
    EXPECT_EQ(identifiers, (QStringList{QStringLiteral("tcp|0.0.0.0|22"), QStringLiteral("tcp|[::]|22"),
                                        QStringLiteral("udp|0.0.0.0|22"), QStringLiteral("tcp|0.0.0.0|25"),
                                        QStringLiteral("udp|127.0.0.53|53"), QStringLiteral("tcp|[::]|443"),
                                        QStringLiteral("tcp|0.0.0.0|65535")}));
    EXPECT_EQ(ports.at(0).process, std::nullopt) << "the first line of a socket wins";
    EXPECT_EQ(ports.at(3).process, std::nullopt) << "no closing quote: no name";
    // Index 4 is the udp socket on port 53, whose line has no users part.
    EXPECT_EQ(ports.at(4).pid, std::nullopt);
    EXPECT_EQ(ports.at(5).process, QStringLiteral("nginx"));
    // Two processes share this socket; name and pid both come from the first one listed, so it is
    // 1201 and not 1200.
    EXPECT_EQ(ports.at(5).pid, 1201);
}

TEST(InspectionParser, MountsTimersCronAndSessions)
{
    // One output with ordinary and odd lines in four sections. Timer records are blocks of
    // key=value lines that end at a blank line, and a line of spaces counts as blank. PORTS is
    // left out, since it has its own test.
    const LinuxSystemInspection inspection = Parser::parse(lines({
        QStringLiteral("@@TW-MOUNTS"),
        QStringLiteral("/dev/vda1 ext4 1000 100 900 10% /"),
        QStringLiteral("/dev/vdb1 ext4 1000 900 100 90% /data/my   disk"),
        QStringLiteral("/dev/vda1 ext4 1000 500 500 50% /"),
        QStringLiteral("empty zero 0 0 0 - /empty"),
        QStringLiteral("bad ext4 lots 1 1 1% /bad"),
        // Sizes that do not fit in bytes, or negative ones, are no file system.
        QStringLiteral("huge ext4 9223372036854775807 1 1 1% /huge"),
        QStringLiteral("neg ext4 -5 1 1 1% /neg"),
        QStringLiteral("@@TW-TIMERS"),
        QStringLiteral("Id=b.timer"), QStringLiteral("Unit=b.service"), QStringLiteral("LastTriggerUSec=n/a"),
        QStringLiteral("NextElapseUSecRealtime=Thu 2026-12-17 00:00:00 UTC"), QString(),
        QStringLiteral("Id=x.service"), QStringLiteral("  "),
        QStringLiteral("Id=a.timer"), QStringLiteral("Description=  first  "), QString(),
        QStringLiteral("Id=a.timer"), QStringLiteral("Description=second"),
        QStringLiteral("@@TW-CRON"),
        QStringLiteral("MAILTO=ops@example.com"),
        QStringLiteral("# comment"),
        QStringLiteral("@reboot /usr/local/bin/start"),
        QStringLiteral("0 4 * * *"),
        QStringLiteral("*/15 * * * *\t/usr/bin/backup  --quick"),
        QStringLiteral("\t5 2 * * * run job"),
        QStringLiteral("@@TW-SESSIONS"),
        QStringLiteral("root     pts/0        2026-12-16 10:22 (10.0.0.5)"),
        QStringLiteral("ops tty1 May 1 10:22"),
        QStringLiteral("ops pts/1 May 1 10:22 ()"),
        QStringLiteral("short line x"),
        QStringLiteral("x y"),
        QStringLiteral("@@TW-END"),
    }), Date::fromUnixSeconds(0));

    ASSERT_TRUE(inspection.mounts.has_value());
    QStringList points;
    for (const LinuxMountUsage& mount : *inspection.mounts)
        points.append(mount.mountPoint);
    // The fullest mount comes first: 90 percent, then 10, then the empty one, which is kept
    // despite its zero size and the dash for a percentage. Repeated blanks in a mount point become
    // one. The line with a word for its size is dropped like the huge and the negative one:
    // 9223372036854775807 is the largest 64-bit value, so multiplying it by 1024 would overflow.
    EXPECT_EQ(points, (QStringList{QStringLiteral("/data/my disk"), QStringLiteral("/"), QStringLiteral("/empty")}));
    // df counts in blocks of 1024 bytes, so 100 becomes 102400. It also shows that the first line
    // for a mount point wins, because the second one for / says 500.
    EXPECT_EQ(inspection.mounts->at(1).usedBytes, 100 * 1024);

    ASSERT_TRUE(inspection.timers.has_value());
    // Four blocks give two timers: x.service is not a timer unit, and the second a.timer repeats a
    // name already seen.
    ASSERT_EQ(inspection.timers->size(), 2);
    // a.timer comes before b.timer although the output listed b.timer first.
    EXPECT_EQ(inspection.timers->at(0).unit, QStringLiteral("a.timer"));
    // The text is trimmed, and the later block with the description second does not overwrite it.
    EXPECT_EQ(inspection.timers->at(0).description, QStringLiteral("first"));
    EXPECT_EQ(inspection.timers->at(1).activates, QStringLiteral("b.service"));
    // systemd writes n/a for a timer that has not run yet, and this becomes nullopt instead of a
    // date.
    EXPECT_EQ(inspection.timers->at(1).last, std::nullopt);

    ASSERT_TRUE(inspection.cronJobs.has_value());
    // Six lines give three jobs. The variable assignment, the comment and the schedule without a
    // command are skipped.
    ASSERT_EQ(inspection.cronJobs->size(), 3);
    // An @ schedule is a single field, so the command starts right after it. The first member
    // counts the accepted jobs from zero, so the two skipped lines before this one leave no gap.
    EXPECT_EQ(inspection.cronJobs->at(0), (LinuxCronEntry{0, QStringLiteral("@reboot"), QStringLiteral("/usr/local/bin/start")}));
    // A tab separates fields as it does for cron.
    EXPECT_EQ(inspection.cronJobs->at(1),
              (LinuxCronEntry{1, QStringLiteral("*/15 * * * *"), QStringLiteral("/usr/bin/backup --quick")}));
    // The tab at the start of the line is skipped and does not shift the five schedule fields.
    EXPECT_EQ(inspection.cronJobs->at(2), (LinuxCronEntry{2, QStringLiteral("5 2 * * *"), QStringLiteral("run job")}));

    ASSERT_TRUE(inspection.sessions.has_value());
    ASSERT_EQ(inspection.sessions->size(), 3) << "lines of fewer than four fields are skipped";
    // User and terminal are the first two fields, the text in parentheses at the end is the origin
    // without its brackets, and what lies between them is the login time, kept as text.
    EXPECT_EQ(inspection.sessions->at(0), (LinuxLoginSession{QStringLiteral("root"), QStringLiteral("pts/0"),
                                                             QStringLiteral("2026-12-16 10:22"),
                                                             QStringLiteral("10.0.0.5")}));
    EXPECT_EQ(inspection.sessions->at(1).origin, std::nullopt);
    // The time may be two fields or three, depending on how who prints dates. The empty
    // parentheses are neither part of the time nor an origin.
    EXPECT_EQ(inspection.sessions->at(2).since, QStringLiteral("May 1 10:22"));
    EXPECT_EQ(inspection.sessions->at(2).origin, std::nullopt);
}

TEST(InspectionRules, GroupsAndRisks)
{
    // Process and pid default to nullopt, so a case below names them only where they matter.
    const auto port = [](Proto proto, const char* address, std::int64_t number, std::optional<QString> process = {},
                         std::optional<std::int64_t> pid = {}) {
        return LinuxListeningPort{proto, QString::fromLatin1(address), number, process, pid};
    };
    const QList<LinuxListeningPortGroup> groups = Parser::groupPorts({
        port(Proto::tcp, "0.0.0.0", 53),
        port(Proto::tcp, "127.0.0.1", 53),
        port(Proto::tcp, "::1", 53, QStringLiteral("dns"), 7),
        port(Proto::udp, "[::]", 445, std::nullopt, 3),
        port(Proto::udp, "0.0.0.0", 445, QStringLiteral("smbd"), 4),
    });
    ASSERT_EQ(groups.size(), 3);
    // The last part of the identifier is the loopback flag, so a service reachable from outside
    // and one bound to the same port locally stay apart.
    EXPECT_EQ(groups.at(0).identifier(), QStringLiteral("tcp|53|false"));
    EXPECT_EQ(groups.at(1).identifier(), QStringLiteral("tcp|53|true"));
    EXPECT_EQ(groups.at(1).addresses, (QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("::1")}));
    // The first port of the group has no process name, so the name comes from the first port that
    // does.
    EXPECT_EQ(groups.at(1).process, QStringLiteral("dns"));
    EXPECT_EQ(groups.at(2).process, QStringLiteral("smbd"));
    // The pid is taken from the port that supplied the name. The first port has pid 3 but no name,
    // and pairing 3 with smbd would describe the wrong process.
    EXPECT_EQ(groups.at(2).pid, 4);
    EXPECT_TRUE(Parser::groupPorts({}).isEmpty());

    EXPECT_TRUE(Parser::isLoopbackAddress(QStringLiteral("localhost")));
    // Loopback is recognised with and without the brackets that ss prints. The unspecified address
    // [::] listens on all interfaces and so is not loopback.
    EXPECT_TRUE(Parser::isLoopbackAddress(QStringLiteral("[::1]")));
    EXPECT_FALSE(Parser::isLoopbackAddress(QStringLiteral("[::]")));
    EXPECT_EQ(Parser::riskLabel(445), QStringLiteral("SMB 文件共享"));
    EXPECT_EQ(Parser::riskLabel(11211), QStringLiteral("Memcached"));
    // A port without an entry has no label at all, rather than an empty one.
    EXPECT_EQ(Parser::riskLabel(8080), std::nullopt);
}

TEST(InspectionRules, ScheduleDescriptions)
{
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {QStringLiteral("@daily"), QStringLiteral("每天 0 点")},
        {QStringLiteral("@sometimes"), std::nullopt},
        {QStringLiteral("*/15 * * * *"), QStringLiteral("每 15 分钟")},
        {QStringLiteral("*/05 * * * *"), QStringLiteral("每 05 分钟")},
        {QStringLiteral("*/5 1 * * *"), std::nullopt},
        {QStringLiteral("30 * * * *"), QStringLiteral("每小时第 30 分")},
        {QStringLiteral("0 */6 * * *"), QStringLiteral("每 6 小时（第 0 分）")},
        {QStringLiteral("5 2 * * *"), QStringLiteral("每天 02:05")},
        {QStringLiteral("0 3 * * 0"), QStringLiteral("每周日 03:00")},
        {QStringLiteral("0 3 * * 7"), QStringLiteral("每周日 03:00")},
        {QStringLiteral("0 3 * * 8"), std::nullopt},
        {QStringLiteral("0 3 * * -1"), std::nullopt},
        {QStringLiteral("0 3 * * 1-5"), std::nullopt},
        {QStringLiteral("0 4 1 * *"), QStringLiteral("每月 1 日 04:00")},
        {QStringLiteral("0 4 1 2 *"), std::nullopt},
        {QStringLiteral("0 4 1 * 1"), std::nullopt},
        {QStringLiteral("* 4 * * *"), std::nullopt},
        {QStringLiteral("05 1,2 * * *"), std::nullopt},
        {QStringLiteral("0 4 * *"), std::nullopt},
        {QStringLiteral("0 4 * * * *"), std::nullopt},
        {QStringLiteral("75 30 * * *"), QStringLiteral("每天 30:75")},
    };
    for (const auto& [schedule, description] : cases) {
        SCOPED_TRACE(schedule.toStdString());
        // The description depends on the schedule alone; the index and the command are fillers.
        EXPECT_EQ((LinuxCronEntry{0, schedule, QStringLiteral("x")}).scheduleDescription(), description);
    }
}

TEST(InspectionService, RunsOnceAndMapsFailures)
{
    // Shared with the service, so the test can queue answers and read the recorded runs
    // afterwards.
    auto executor = std::make_shared<test::ScriptedExecutor>();
    // The clock is passed in as a function, which makes the collection time an exact value to
    // compare with.
    LinuxSystemInspectionService service(executor, [] { return Date::fromUnixSeconds(42); });
    executor->answer(QStringLiteral("@@TW-CRON\n@@TW-END\n"));
    const LinuxSystemInspection inspection = waitFor(service.inspect(test::testConnection()));
    // The CRON marker is there but no lines follow, so the result is an empty list and not
    // nullopt.
    EXPECT_EQ(inspection.cronJobs, QList<LinuxCronEntry>());
    EXPECT_EQ(inspection.collectedAt, Date::fromUnixSeconds(42));
    EXPECT_EQ(executor->runs.at(0).script, systemInspectionScript());
    EXPECT_EQ(executor->runs.at(0).timeout, 20);

    // The executor now throws an SSH timeout. The service has to turn it into its own error type,
    // with the name of the step and a readable message.
    executor->fail(std::make_exception_ptr(NativeSSHClient::Error::timeout()));
    try {
        waitFor(service.inspect(test::testConnection()));
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "no failure";
    } catch (const LinuxManagementError& error) {
        EXPECT_EQ(error, LinuxManagementError::commandFailed(QStringLiteral("读取系统信息"),
                                                             QStringLiteral("SSH 连接或命令执行超时，请稍后重试。")));
    }
    // Declared before the call because the executor is given a pointer to it and requests the stop
    // while the run is in progress.
    std::stop_source stop;
    executor->stopDuringRun(&stop);
    // Cancellation must reach the caller as CancellationError. Turned into a commandFailed error
    // like the timeout above, it would look like a fault of the server.
    EXPECT_THROW(waitFor(service.inspect(test::testConnection(), stop.get_token())), CancellationError);
}

} // namespace
} // namespace tw
