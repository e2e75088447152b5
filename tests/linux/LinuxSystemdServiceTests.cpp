// The systemd unit parsers and classifications, the systemd scripts byte for
// byte, and the systemd service's four operations over a scripted host,
// including the sudo retry behind the elevation consent and the journal of a
// user who may not read it.

#include "linux/LinuxSystemdService.h"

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

using Case = LinuxManagementError::Case;
using test::FixedConsent;
using test::ScriptedExecutor;
using test::testConnection;

// The list script ends each unit's block with this character: awk's ORS of octal 036 is
// hexadecimal 1E. The tests join blocks with it to imitate real script output.
const QChar RS(0x1E);

// Runs the action and hands back the LinuxManagementError it throws, so a test can compare the
// whole error or just its value(). An exception of another type passes through. If nothing is
// thrown, the test is marked failed and a filler error is returned, so the caller's comparison
// still has something to work on.
LinuxManagementError errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const LinuxManagementError& error) {
        return error;
    }
    ADD_FAILURE() << "no LinuxManagementError thrown";
    return LinuxManagementError::commandUnavailable(QStringLiteral("none"));
}

// Builds one block of KEY=value lines for an active, enabled unit. The extra text comes after the
// standard keys, so a key repeated there replaces the earlier value when the block is parsed;
// several tests below rely on this to change a single property.
QString block(const QString& id, const QString& extra = {})
{
    return QStringLiteral("Id=%1\nDescription=Unit %1\nLoadState=loaded\nActiveState=active\nSubState=running\n"
                          "UnitFileState=enabled\nMainPID=812\nActiveEnterTimestamp=Wed 2026-12-16 09:00:01 UTC\n")
               .arg(id)
        + extra;
}

// A state key may be present with an empty value. This error is for a key that is absent or an Id
// that is empty once trimmed.
const LinuxManagementError missingKeys = LinuxManagementError::parseFailed(
    QStringLiteral("systemd 服务"), QStringLiteral("缺少 Id、LoadState、ActiveState 或 SubState。"));

TEST(SystemdParser, ShowBlocks)
{
    // The least a block may hold: the Id is trimmed of blanks and the carriage return, the three
    // state keys are present but empty, and a line without an equals sign is skipped. With no
    // Description key the unit name stands in for the description, and with no UnitFileState key
    // the state becomes "unknown".
    const LinuxServiceUnit bare = parseSystemdShowBlock(
        QStringLiteral("Id=  cron.service \r\nLoadState=\nActiveState=\nSubState=\nnoise without equals\n"));
    EXPECT_EQ(bare, (LinuxServiceUnit{QStringLiteral("cron.service"), QStringLiteral("cron.service"), QString(),
                                      QString(), QString(), QStringLiteral("unknown"), std::nullopt, std::nullopt}));
    EXPECT_EQ(linuxServiceRuntimeState(bare), LinuxServiceRuntimeState::unknown);

    // ExecStart is not a property the unit keeps, so it must pass through without disturbing the
    // rest. The second Description line replaces "Unit nginx.service" from the helper.
    const LinuxServiceUnit full = parseSystemdShowBlock(block(QStringLiteral("nginx.service"),
                                                              QStringLiteral("Description=\nExecStart=a=b\n")));
    EXPECT_EQ(full.description, QString()) << "an empty description stays empty";
    EXPECT_EQ(full.mainPID, 812);
    EXPECT_EQ(full.activeSince, QStringLiteral("Wed 2026-12-16 09:00:01 UTC"));
    // A line is split at its first equals sign, so the value itself may contain more of them.
    EXPECT_EQ(parseSystemdShowBlock(block(QStringLiteral("a.service"), QStringLiteral("Description=x=y\n")))
                  .description,
              QStringLiteral("x=y"));

    // A main PID has to be a positive 32-bit integer; 2147483648 is one more than the largest.
    // Each value is appended after the helper's MainPID=812, so an empty result also shows that a
    // bad later value clears the earlier one instead of being skipped.
    for (const QString& pid : {QStringLiteral("0"), QStringLiteral("-4"), QStringLiteral("abc"),
                               QStringLiteral("2147483648"), QString()}) {
        SCOPED_TRACE(pid.toStdString());
        EXPECT_EQ(parseSystemdShowBlock(block(QStringLiteral("a.service"), QStringLiteral("MainPID=") + pid)).mainPID,
                  std::nullopt);
    }
    EXPECT_EQ(parseSystemdShowBlock(block(QStringLiteral("a.service"), QStringLiteral("MainPID=+7"))).mainPID, 7);
    EXPECT_EQ(
        parseSystemdShowBlock(block(QStringLiteral("a.service"), QStringLiteral("ActiveEnterTimestamp="))).activeSince,
        std::nullopt);

    // The first two have every required key but an Id that is empty after trimming. The third has
    // a good Id but lacks SubState.
    for (const QString& bad : {QStringLiteral("Id=\nLoadState=\nActiveState=\nSubState="),
                               QStringLiteral("Id=  \nLoadState=\nActiveState=\nSubState="),
                               QStringLiteral("Id=a.service\nLoadState=\nActiveState=")}) {
        EXPECT_EQ(errorOf([&] { parseSystemdShowBlock(bad); }), missingKeys);
    }
}

TEST(SystemdParser, ListsAndDetails)
{
    // The marker refuses the whole list even after a valid block, and blanks around it on its line
    // do not hide it.
    EXPECT_EQ(errorOf([] { parseSystemdUnitList(block(QStringLiteral("a.service")) + RS
                                                + QStringLiteral("\n  __TARNWICK_SYSTEMD_UNAVAILABLE__ \n")); }),
              LinuxManagementError::systemdUnavailable());
    // The script prints nothing and exits 0 when there are no unit files, so blank output has to
    // mean an empty list and not a parse error.
    EXPECT_TRUE(parseSystemdUnitList(QStringLiteral("\n\n  \n")).isEmpty());
    EXPECT_EQ(parseSystemdUnitList(block(QStringLiteral("a.service"))).size(), 1) << "no separator: one block";

    // Three blocks with b.service twice give two units. They keep the order of first appearance,
    // so b stays ahead of a and no sorting takes place.
    const QList<LinuxServiceUnit> units = parseSystemdUnitList(
        block(QStringLiteral("b.service")) + RS + block(QStringLiteral("a.service")) + RS
        + block(QStringLiteral("b.service"), QStringLiteral("Description=second\n")) + RS);
    ASSERT_EQ(units.size(), 2);
    EXPECT_EQ(units.at(0).name, QStringLiteral("b.service"));
    EXPECT_EQ(units.at(0).description, QStringLiteral("Unit b.service")) << "the first of a name wins";
    EXPECT_EQ(units.at(1).name, QStringLiteral("a.service"));

    // One incomplete block fails the entire list: "Id=x" lacks the three state keys, and the valid
    // block before it is not returned on its own.
    EXPECT_EQ(errorOf([] { parseSystemdUnitList(block(QStringLiteral("a.service")) + RS + QStringLiteral("Id=x") + RS); }),
              missingKeys);

    const LinuxManagementError mismatch =
        LinuxManagementError::parseFailed(QStringLiteral("服务详情"), QStringLiteral("返回的 unit 与请求不匹配。"));
    EXPECT_EQ(checkedSystemdDetail(block(QStringLiteral("a.service")) + RS, QStringLiteral("a.service")).name,
              QStringLiteral("a.service"));
    // The returned Id has to equal the requested name exactly, so sshd.service is no answer to a
    // request for ssh.service.
    EXPECT_EQ(errorOf([] { checkedSystemdDetail(block(QStringLiteral("sshd.service")) + RS,
                                                QStringLiteral("ssh.service")); }),
              mismatch);
    // Unlike the list, a detail read has to return its unit, so empty output counts as a mismatch
    // here.
    EXPECT_EQ(errorOf([] { checkedSystemdDetail(QString(), QStringLiteral("ssh.service")); }), mismatch);
}

TEST(SystemdModels, StatesCategoriesFiltersAndActions)
{
    using R = LinuxServiceRuntimeState;
    // The active state is compared without regard to case and comes before the sub state: ACTIVE
    // with dead is running. An unrecognised active state such as "odd" leaves the choice to the
    // sub state, where exited means running, dead means stopped and waiting stays unknown.
    const std::vector<std::tuple<QString, QString, R>> states = {
        {QStringLiteral("ACTIVE"), QStringLiteral("dead"), R::running},
        {QStringLiteral("odd"), QStringLiteral("exited"), R::running},
        {QStringLiteral("odd"), QStringLiteral("dead"), R::stopped},
        {QStringLiteral("odd"), QStringLiteral("waiting"), R::unknown},
        {QStringLiteral(" active"), QStringLiteral("failed"), R::failed},
    };
    for (const auto& [active, sub, state] : states)
        EXPECT_EQ(linuxServiceRuntimeState(active, sub), state) << active.toStdString() << "/" << sub.toStdString();
    // Raw values outside the known set give no value instead of some default state or action.
    EXPECT_EQ(linuxServiceRuntimeStateFromRawValue(QStringLiteral("dormant")), std::nullopt);
    EXPECT_EQ(linuxServiceActionFromRawValue(QStringLiteral("reload")), std::nullopt);

    // Unit file states are matched without regard to case, and the runtime variant of masked falls
    // in with masked. Text that fits no category becomes other, including the "unknown" that the
    // parser fills in when UnitFileState is absent.
    EXPECT_EQ(linuxUnitFileCategory(QStringLiteral("ENABLED")), LinuxUnitFileCategory::enabled);
    EXPECT_EQ(linuxUnitFileCategory(QStringLiteral("masked-runtime")), LinuxUnitFileCategory::masked);
    EXPECT_EQ(linuxUnitFileCategory(QStringLiteral("unknown")), LinuxUnitFileCategory::other);
    EXPECT_EQ(linuxUnitFileCategoryDisplayName(LinuxUnitFileCategory::other), QStringLiteral("未知"));

    LinuxServiceUnit unit = parseSystemdShowBlock(block(QStringLiteral("a.service")));
    unit.unitFileState = QStringLiteral("Enabled");
    EXPECT_TRUE(linuxServiceFilterMatches(LinuxServiceFilter::enabled, unit));
    unit.unitFileState = QStringLiteral("static");
    EXPECT_FALSE(linuxServiceFilterMatches(LinuxServiceFilter::enabled, unit));
    // The sub state is still "running" at this point, yet the running filter turns the unit away:
    // a unit that is activating does not count as running.
    unit.activeState = QStringLiteral("activating");
    EXPECT_FALSE(linuxServiceFilterMatches(LinuxServiceFilter::running, unit));
    EXPECT_TRUE(linuxServiceFilterMatches(LinuxServiceFilter::all, unit));

    EXPECT_FALSE(linuxServiceActionRequiresConfirmation(LinuxServiceAction::start));
    EXPECT_TRUE(linuxServiceActionRequiresConfirmation(LinuxServiceAction::disable));
    EXPECT_EQ(linuxServiceActionConfirmationMessage(LinuxServiceAction::enable), std::nullopt);
    EXPECT_EQ(linuxServiceActionStepLabel(LinuxServiceAction::enable), QStringLiteral("启用开机启动服务"));
}

TEST(SystemdModels, Summary)
{
    using Phase = ServiceListSummary::Phase;
    // The single unit is active and enabled, which gives the counts of 1 running and 1 enabled
    // further down.
    const QList<LinuxServiceUnit> units = {parseSystemdShowBlock(block(QStringLiteral("a.service")))};
    // No list at all means nothing was read yet, and the summary is a placeholder. The third
    // argument is the loading flag and the fourth comes back as isStale.
    const ServiceListSummary none = ServiceListSummary::make(LinuxCapabilityStatus::unknown(), std::nullopt, false, false);
    EXPECT_EQ(none.phase, Phase::notChecked);
    EXPECT_TRUE(none.isPlaceholder);
    // An empty list is a real result, unlike a missing one: the phase is ready and zero services
    // are a fact to show.
    const ServiceListSummary empty =
        ServiceListSummary::make(LinuxCapabilityStatus::available(), QList<LinuxServiceUnit>(), false, false);
    EXPECT_EQ(empty.phase, Phase::ready);
    EXPECT_FALSE(empty.isPlaceholder);
    // While a reload runs, the counts still come from the list already held.
    const ServiceListSummary counted = ServiceListSummary::make(LinuxCapabilityStatus::available(), units, true, false);
    EXPECT_EQ(counted.phase, Phase::loading);
    EXPECT_EQ(counted.running, 1);
    EXPECT_EQ(counted.enabled, 1);
    // An unavailable capability outranks the list: even with a unit at hand, the phase is
    // unsupported and the summary is a placeholder.
    const ServiceListSummary unsupported =
        ServiceListSummary::make(LinuxCapabilityStatus::unavailable(QStringLiteral("x")), units, false, true);
    EXPECT_EQ(unsupported.phase, Phase::unsupported);
    EXPECT_TRUE(unsupported.isStale);
    EXPECT_TRUE(unsupported.isPlaceholder);
}

TEST(SystemdScripts, ByteExact)
{
    // The common head of the list script. A host without systemd prints the marker and exits 0, so
    // the answer arrives as output for the parser to recognise and not as a failed command. The
    // marker is put together by printf from a format and an argument, so its full text appears in
    // the output but not in the script.
    const QStringList check = {
        QStringLiteral("LC_ALL=C; export LC_ALL"),
        QStringLiteral("if ! command -v systemctl >/dev/null 2>&1; then"),
        QStringLiteral("  printf '\\n__TARNWICK_%s_UNAVAILABLE__\\n' 'SYSTEMD'"),
        QStringLiteral("  exit 0"),
        QStringLiteral("fi"),
        QStringLiteral("if [ ! -d /run/systemd/system ]; then"),
        QStringLiteral("  printf '\\n__TARNWICK_%s_UNAVAILABLE__\\n' 'SYSTEMD'"),
        QStringLiteral("  exit 0"),
        QStringLiteral("fi"),
    };
    // $units is left unquoted so that the shell splits it into one argument per unit, and set -f
    // stops it from expanding wildcard characters in those names. If the batched read fails, units
    // are read singly, with printf adding the blank line that separates blocks; when no unit can
    // be read, the first status is passed on. The last awk takes paragraphs split by blank lines
    // (empty RS) and ends each with the 1E character.
    const QStringList list = check
        + QStringList{
            QStringLiteral("unit_files=$(systemctl list-unit-files --type=service --no-legend --no-pager)"),
            QStringLiteral("status=$?"),
            QStringLiteral("if [ \"$status\" -ne 0 ]; then exit \"$status\"; fi"),
            QStringLiteral("if [ -z \"$unit_files\" ]; then exit 0; fi"),
            QStringLiteral("# 模板单元（如 getty@.service）不是可查询的实例，systemctl show 会拒绝并让整批失败。"),
            QStringLiteral("units=$(printf '%s\\n' \"$unit_files\" | awk '$1 !~ /@\\.service$/ {print $1}')"),
            QStringLiteral("if [ -z \"$units\" ]; then exit 0; fi"),
            QStringLiteral("set -f"),
            QStringLiteral("properties=Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,"
                           "ActiveEnterTimestamp"),
            QStringLiteral("details=$(systemctl show --no-pager --property=$properties -- $units)"),
            QStringLiteral("status=$?"),
            QStringLiteral("if [ \"$status\" -ne 0 ]; then"),
            QStringLiteral("  # 某个 unit 被 systemctl show 拒绝会让整批失败：逐个读取，跳过被拒绝的 unit。"),
            QStringLiteral("  details=$(for unit in $units; do systemctl show --no-pager --property=$properties -- "
                           "\"$unit\" 2>/dev/null && printf '\\n'; done)"),
            QStringLiteral("  if [ -z \"$details\" ]; then exit \"$status\"; fi"),
            QStringLiteral("fi"),
            QStringLiteral("printf '%s\\n' \"$details\" | awk 'BEGIN { RS=\"\"; ORS=\"\\036\" } NF { print $0 }'"),
        };
    // Lines are joined by line feeds with none at the end. The comparison covers the script's own
    // comments too, so changing one of them means changing this list as well.
    EXPECT_EQ(systemdListScript(), list.join(QLatin1Char('\n')));

    EXPECT_EQ(systemdActionScript(LinuxServiceAction::restart, QStringLiteral("nginx.service")),
              QStringLiteral("LC_ALL=C; export LC_ALL; systemctl restart -- 'nginx.service'"));
    // The double dash ends the options, so a name that begins with a dash still reaches systemctl
    // as a unit.
    EXPECT_EQ(systemdActionScript(LinuxServiceAction::disable, QStringLiteral("-x.service")),
              QStringLiteral("LC_ALL=C; export LC_ALL; systemctl disable -- '-x.service'"));

    // A user who is neither root nor in one of the three groups gets the restricted marker first,
    // and journalctl runs all the same, because the user's own entries may still be readable. The
    // blanks around the group list make the pattern match whole names: " adm " does not match a
    // group called admin.
    const QStringList journal = {
        QStringLiteral("LC_ALL=C; export LC_ALL"),
        QStringLiteral("if ! command -v journalctl >/dev/null 2>&1 || [ ! -d /run/systemd/system ]; then"),
        QStringLiteral("  printf '\\n__TARNWICK_%s_UNAVAILABLE__\\n' 'SYSTEMD'"),
        QStringLiteral("  exit 0"),
        QStringLiteral("fi"),
        QStringLiteral("if [ \"$(id -u)\" -ne 0 ]; then"),
        QStringLiteral("  case \" $(id -Gn 2>/dev/null) \" in"),
        QStringLiteral("    *\" systemd-journal \"*|*\" adm \"*|*\" wheel \"*) ;;"),
        QStringLiteral("    *) printf '\\n__TARNWICK_%s__\\n' 'JOURNAL_RESTRICTED' ;;"),
        QStringLiteral("  esac"),
        QStringLiteral("fi"),
        QStringLiteral("journalctl --no-pager --output=short-iso --lines 200 --unit 'nginx.service'"),
    };
    EXPECT_EQ(systemdJournalScript(QStringLiteral("nginx.service"), 200), journal.join(QLatin1Char('\n')));
    // The line count is clamped to 1 through 2000: 0 and -5 are sent as 1, 5000 as 2000, and 2000
    // goes through unchanged.
    for (const auto& [asked, sent] : std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {5000, 2000}, {2000, 2000}}) {
        EXPECT_TRUE(systemdJournalScript(QStringLiteral("a.service"), asked)
                        .endsWith(QStringLiteral("--lines %1 --unit 'a.service'").arg(sent)))
            << asked;
    }
    // A missing .service suffix, a blank, a slash and a quote are each refused. The error comes
    // while the script text is being built, so no script containing such a name exists to be sent.
    for (const QString& bad : {QStringLiteral("nginx"), QStringLiteral("a b.service"), QStringLiteral("a/b.service"),
                               QStringLiteral("it's.service")}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_EQ(errorOf([&] { systemdShowScript(bad); }).value(), Case::invalidIdentifier);
        EXPECT_EQ(errorOf([&] { systemdActionScript(LinuxServiceAction::start, bad); }).value(),
                  Case::invalidIdentifier);
        EXPECT_EQ(errorOf([&] { systemdJournalScript(bad, 10); }).value(), Case::invalidIdentifier);
    }
}

// The batched read fails for one refused unit: the script falls back to one
// read per unit and leaves the refused one out. A stand-in systemctl on
// PATH refuses "bad.service" like systemd refuses a unit it cannot load.
TEST(SystemdScripts, ListFallsBackToPerUnitReadsUnderTheLocalShell)
{
    QTemporaryDir bin;
    QFile fake(bin.filePath(QStringLiteral("systemctl")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    // "shift 4" drops show, --no-pager, the property list and the double dash, which leaves the
    // unit names. The refusal loop runs before anything is printed, so a batch containing
    // bad.service fails with no output at all, and the script has to take its fallback.
    fake.write(R"(#!/bin/sh
case "$1" in
  list-unit-files) printf 'a.service enabled enabled\nbad.service static -\ngetty@.service static -\nb.service disabled enabled\n'; exit 0 ;;
esac
shift 4
for unit in "$@"; do [ "$unit" = bad.service ] && { echo "Failed to get properties: bad" >&2; exit 1; }; done
for unit in "$@"; do printf 'Id=%s\nLoadState=loaded\nActiveState=active\nSubState=running\n\n' "$unit"; done
)");
    // Closing flushes the text to disk, and Linux refuses to execute a file that is still open for
    // writing.
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    // The check for /run/systemd/system is left out: this machine has none.
    QString script = systemdListScript();
    // If the script's wording of this check changes, the replacement matches nothing; the script
    // then prints the marker on a machine without that directory, and the parse below throws.
    script.replace(QStringLiteral("if [ ! -d /run/systemd/system ]; then"), QStringLiteral("if false; then"));
    QProcess shell;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The temporary directory comes first so that its systemctl is the one found; the system
    // directories are still needed for awk.
    environment.insert(QStringLiteral("PATH"), bin.path() + QStringLiteral(":/usr/bin:/bin"));
    shell.setProcessEnvironment(environment);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    ASSERT_TRUE(shell.waitForFinished(10000));
    // The batched read did fail, but the fallback found units, so its status is not passed on.
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    const QList<LinuxServiceUnit> units = parseSystemdUnitList(QString::fromUtf8(shell.readAllStandardOutput()));
    QStringList names;
    for (const LinuxServiceUnit& unit : units)
        names.append(unit.name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("a.service"), QStringLiteral("b.service")}));
}

TEST(SystemdService, ReadsRunTheirScriptsAndLimits)
{
    // The test keeps its own reference to the executor so that it can inspect the recorded runs
    // later. The clock is fixed at 1000 seconds.
    auto executor = std::make_shared<ScriptedExecutor>();
    LinuxSystemdService service(executor, nullptr, [] { return Date::fromUnixSeconds(1000); });

    // Replies are queued before the call that uses them.
    executor->answer(block(QStringLiteral("a.service")) + RS);
    EXPECT_EQ(waitFor(service.listServices(testConnection(), {})).size(), 1);
    EXPECT_EQ(executor->runs.back().script, systemdListScript());
    EXPECT_EQ(executor->runs.back().timeout, 30);

    executor->answer(block(QStringLiteral("a.service")) + RS);
    EXPECT_EQ(waitFor(service.serviceDetail(QStringLiteral("a.service"), testConnection(), {})).name,
              QStringLiteral("a.service"));
    EXPECT_EQ(executor->runs.back().script, systemdShowScript(QStringLiteral("a.service")));
    // Reading one unit gets 15 seconds, half of what the full list is allowed.
    EXPECT_EQ(executor->runs.back().timeout, 15);

    // The text speaks neither of permissions nor of missing systemd, so it stays a plain command
    // failure that carries the label of the read and the host's own words.
    executor->failWith(QStringLiteral("Failed to list unit files: Transport endpoint is not connected"));
    EXPECT_EQ(errorOf([&] { waitFor(service.listServices(testConnection(), {})); }),
              LinuxManagementError::commandFailed(QStringLiteral("读取系统服务"),
                                                  QStringLiteral("Failed to list unit files: Transport endpoint is not "
                                                                 "connected")));

    // The run itself succeeds here; the marker in its output is what turns it into an error.
    executor->answer(QStringLiteral("\n__TARNWICK_SYSTEMD_UNAVAILABLE__\n"));
    EXPECT_EQ(errorOf([&] { waitFor(service.journal(QStringLiteral("a.service"), 200, testConnection(), {})); }),
              LinuxManagementError::systemdUnavailable());

    // The name is checked before the executor is used, so the number of runs must not change.
    const std::size_t before = executor->runs.size();
    EXPECT_EQ(errorOf([&] { waitFor(service.serviceDetail(QStringLiteral("a b.service"), testConnection(), {})); })
                  .value(),
              Case::invalidIdentifier);
    EXPECT_EQ(executor->runs.size(), before);

    // The stop is requested while the command is running. The caller must then see a cancellation
    // and not a management error or a result.
    std::stop_source stop;
    executor->stopDuringRun(&stop);
    EXPECT_THROW(waitFor(service.listServices(testConnection(), stop.get_token())), CancellationError);
}

TEST(SystemdService, JournalWithoutPermissionIsAPermissionFailure)
{
    auto executor = std::make_shared<ScriptedExecutor>();
    LinuxSystemdService service(executor, nullptr, [] { return Date::fromUnixSeconds(1000); });
    const QString restricted = QStringLiteral("\n__TARNWICK_JOURNAL_RESTRICTED__\n");

    // With the marker, an empty journal may just mean that the entries cannot be read, so it is
    // reported as a lack of permission.
    executor->answer(restricted + QStringLiteral("-- No entries --\n"));
    EXPECT_EQ(errorOf([&] { waitFor(service.journal(QStringLiteral("a.service"), 200, testConnection(), {})); })
                  .value(),
              Case::permissionDenied);
    EXPECT_EQ(executor->runs.back().timeout, 30);

    // A member of the journal groups with an empty journal: a real answer.
    executor->answer(QStringLiteral("-- No entries --\n"));
    // The same text without the marker is returned as content, stamped with the time from the
    // fixed clock.
    const LinuxServiceJournal empty =
        waitFor(service.journal(QStringLiteral("a.service"), 200, testConnection(), {}));
    EXPECT_EQ(empty, (LinuxServiceJournal{QStringLiteral("a.service"), QStringLiteral("-- No entries --\n"),
                                          Date::fromUnixSeconds(1000)}));

    // The user's own entries arrive without the marker.
    executor->answer(restricted + QStringLiteral("2026-12-16T09:00:01+0000 host app[1]: hello\n"));
    // The marker line is removed along with the line feeds around it, so the content starts at the
    // first entry.
    EXPECT_EQ(waitFor(service.journal(QStringLiteral("a.service"), 200, testConnection(), {})).content,
              QStringLiteral("2026-12-16T09:00:01+0000 host app[1]: hello\n"));
}

TEST(SystemdService, ActionsRetryThroughSudoOnlyWithConsent)
{
    // The plain script, which the retry has to wrap unchanged.
    const QString script = systemdActionScript(LinuxServiceAction::stop, QStringLiteral("nginx.service"));
    struct Refusal {
        QString text;
        bool permission;
    };
    // The flag says whether the text counts as a permission refusal. All four begin alike and
    // differ in the reason at the end, so the choice rests on the wording, which LC_ALL=C in the
    // script keeps in English.
    const std::vector<Refusal> refusals = {
        {QStringLiteral("Failed to stop nginx.service: Access denied"), true},
        {QStringLiteral("Failed to stop nginx.service: Interactive authentication required."), true},
        {QStringLiteral("Failed to stop nginx.service: Permission denied"), true},
        {QStringLiteral("Failed to stop nginx.service: Unit nginx.service not loaded."), false},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.text.toStdString());
        // A new executor and consent for each case let the run and question counts start at zero.
        auto executor = std::make_shared<ScriptedExecutor>();
        auto consent = std::make_shared<FixedConsent>(true);
        LinuxSystemdService service(executor, consent);
        executor->failWith(refusal.text);
        if (refusal.permission) {
            // The failure answers the plain attempt, and this empty reply answers the sudo retry.
            executor->answer(QString());
            waitFor(service.perform(LinuxServiceAction::stop, QStringLiteral("nginx.service"), testConnection(), {}));
            // Stops the test here if no retry happened, since the checks below read the second
            // run.
            ASSERT_EQ(executor->runs.size(), 2u);
            EXPECT_EQ(executor->runs.at(1).script, sudoScript(script));
            // sudo reads the password from standard input (-S) and prints no prompt (-p ''). The
            // inner exec then points standard input at /dev/null, so the command itself cannot
            // read from it. Each quote of the inner script is written as '"'"': close the quoting,
            // add a quoted quote, open it again.
            EXPECT_EQ(executor->runs.at(1).script,
                      QStringLiteral("sudo -S -p '' -- sh -c 'exec </dev/null\nLC_ALL=C; export LC_ALL; systemctl stop "
                                     "-- '\"'\"'nginx.service'\"'\"''"));
            // The password travels on standard input, ended by the line feed sudo waits for, and
            // is not part of the script text.
            EXPECT_EQ(executor->runs.at(1).standardInput, testConnection().password + QLatin1Char('\n'));
            EXPECT_EQ(executor->runs.at(1).timeout, 30);
        } else {
            const LinuxManagementError error = errorOf([&] {
                waitFor(service.perform(LinuxServiceAction::stop, QStringLiteral("nginx.service"), testConnection(), {}));
            });
            // A failure that is not about permission is final: one run, and the user is not asked.
            EXPECT_EQ(error, LinuxManagementError::commandFailed(QStringLiteral("停止服务"), refusal.text));
            EXPECT_EQ(executor->runs.size(), 1u);
            EXPECT_EQ(consent->questions, 0);
        }
    }

    auto executor = std::make_shared<ScriptedExecutor>();
    auto refusing = std::make_shared<FixedConsent>(false);
    LinuxSystemdService service(executor, refusing);
    executor->failWith(QStringLiteral("Failed to stop nginx.service: Access denied"));
    const LinuxManagementError declined = errorOf([&] {
        waitFor(service.perform(LinuxServiceAction::stop, QStringLiteral("nginx.service"), testConnection(), {}));
    });
    // Still a permission refusal (the inspector's hint), but its message says
    // that sudo was not tried rather than leaving it to look refused too.
    EXPECT_EQ(declined, LinuxManagementError::permissionDeniedWithoutSudo(
                            QStringLiteral("Failed to stop nginx.service: Access denied")));
    EXPECT_EQ(declined.value(), Case::permissionDenied);
    EXPECT_EQ(declined.displayMessage(),
              QStringLiteral("当前 SSH 用户没有执行此操作的权限；未同意使用 SSH 登录密码，因此没有通过 sudo 重试。"
                             "Failed to stop nginx.service: Access denied"));
    // Both errors have the same case and the same host text, but they must not compare equal,
    // because one records that sudo was declined.
    EXPECT_NE(declined, LinuxManagementError::permissionDenied(declined.text()));
    // The user was asked once, and after the no there was no second run.
    EXPECT_EQ(executor->runs.size(), 1u);
    EXPECT_EQ(refusing->questions, 1);

    // A wrong password: sudo's own text comes back under the action's label.
    LinuxSystemdService trusting(executor, std::make_shared<FixedConsent>(true));
    // The first failure triggers the retry and the second is the reply to sudo itself.
    executor->failWith(QStringLiteral("Failed to stop nginx.service: Access denied"));
    executor->failWith(QStringLiteral("Sorry, try again.\nsudo: 1 incorrect password attempt"));
    const LinuxManagementError wrong = errorOf([&] {
        waitFor(trusting.perform(LinuxServiceAction::stop, QStringLiteral("nginx.service"), testConnection(), {}));
    });
    // The refused password is reported as a failed command and not as a missing permission, and
    // since consent was given, the error is not marked as declined.
    EXPECT_EQ(wrong.value(), Case::commandFailed);
    EXPECT_TRUE(wrong.secondText().contains(QStringLiteral("incorrect password")));
    EXPECT_FALSE(wrong.sudoDeclined());
}

// The wording handed to the prompt: what is to be done, and to which unit.
const QString kAction = QStringLiteral("停止服务 nginx.service");

TEST(ElevationConsent, AskedOncePerServerAndKeptForTheRun)
{
    LinuxElevationConsent consent;
    // This no is not remembered. Once a prompt is set, the next call for the same server does ask,
    // which is why the count reaches 1 below.
    EXPECT_FALSE(waitFor(consent.mayElevate(testConnection(), kAction))) << "no one to ask means no";

    int asked = 0;
    bool answer = false;
    // The prompt reads answer by reference, so changing the variable decides what the next
    // question would return. A result that differs from it must therefore come from memory.
    consent.setPrompt([&](LinuxCommandConnection, QString) -> QCoro::Task<bool> {
        ++asked;
        co_return answer;
    });
    EXPECT_FALSE(waitFor(consent.mayElevate(testConnection(), kAction)));
    answer = true;
    EXPECT_FALSE(waitFor(consent.mayElevate(testConnection(), kAction))) << "a no is kept for the run";
    EXPECT_EQ(asked, 1);

    // Another server (host in another case is the same one; another port or
    // user is not) asks for itself, and its yes is kept too.
    LinuxCommandConnection other = testConnection();
    other.endpoint.host = QStringLiteral("other.example");
    EXPECT_TRUE(waitFor(consent.mayElevate(other, kAction)));
    // A new question would now get a no, so the yes that follows can only be the kept one, found
    // although the host is written in capitals.
    answer = false;
    other.endpoint.host = QStringLiteral("OTHER.example");
    EXPECT_TRUE(waitFor(consent.mayElevate(other, kAction)));
    EXPECT_TRUE(consent.hasConsent(other));
    EXPECT_EQ(asked, 2);
    // Copied from the server with a kept yes, so the changed user name alone makes it a new
    // question, which now gets a no.
    LinuxCommandConnection otherUser = other;
    otherUser.username = QStringLiteral("deploy");
    EXPECT_FALSE(waitFor(consent.mayElevate(otherUser, kAction)));
    LinuxCommandConnection otherPort = other;
    otherPort.endpoint.port = 2222;
    EXPECT_FALSE(waitFor(consent.mayElevate(otherPort, kAction)));
    // Two earlier questions, plus one for the other user and one for the other port.
    EXPECT_EQ(asked, 4);
}

// Background work (no action of the user's) never asks: it elevates on a
// yes kept from an earlier question only.
TEST(ElevationConsent, BackgroundWorkNeverAsksAndUsesOnlyAKeptYes)
{
    auto consent = std::make_shared<LinuxElevationConsent>();
    int asked = 0;
    QString askedFor;
    consent->setPrompt([&](LinuxCommandConnection, QString action) -> QCoro::Task<bool> {
        ++asked;
        askedFor = action;
        co_return true;
    });
    // Without an action the call counts as background work. The prompt would have said yes, but it
    // is not reached, and the result is no.
    EXPECT_FALSE(waitFor(mayRetryThroughSudo(consent, testConnection(), std::nullopt, {})));
    EXPECT_EQ(asked, 0);
    // The background refusal was not kept as an answer, so a user's action on the same server
    // still gets its question.
    EXPECT_TRUE(waitFor(mayRetryThroughSudo(consent, testConnection(), kAction, {})));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(askedFor, kAction);
    // The yes given a moment ago now covers background work, with no second question.
    EXPECT_TRUE(waitFor(mayRetryThroughSudo(consent, testConnection(), std::nullopt, {})));
    EXPECT_EQ(asked, 1);
}

} // namespace
} // namespace tw
