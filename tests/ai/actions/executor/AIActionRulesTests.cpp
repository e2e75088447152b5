// The executor's fixed rules: the command text of each action, the sudo and
// restart phrase checks, the running check of a status read, the
// classification of a run's output into a receipt, and the time limit.

#include "ai/actions/repository/ActionTestSupport.h"

#include "ai/actions/AIActionCommand.h"
#include "ai/actions/AIActionExecutor.h"
#include "ai/actions/AIActionTimeLimit.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/StoppableSleep.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::test;

namespace {

using Privilege = AIActionExecutor::Privilege;

// Starts from a proposal for the world's unit and replaces only the target and its name, so the
// other fields are still those made for that unit. A container restart gets a Docker identifier;
// any other action gets a systemd one.
AIActionProposal withTarget(ActionWorld& world, AIAction action, const QString& stableID, const QString& name)
{
    AIActionProposal p = world.proposal(action, world.unit);
    const AIAssetKind kind = action == AIAction::restartDockerContainer ? AIAssetKind::dockerContainer
                                                                         : AIAssetKind::systemdUnit;
    // The result is dereferenced without a check, so callers must pass an identifier that make
    // accepts. The upper case and 63-character container identifiers below have to get through
    // here, so that the refusal comes from shellCommand and not from this helper.
    p.target = *AIAssetID::make(kind, stableID);
    p.targetName = name;
    return p;
}

TEST(AIActionCommand, TextOfEachActionAndWhatCannotBeBuilt)
{
    ActionWorld world;
    // The middle part of the stable identifiers built below, as in linux:<owner>:nginx.service and
    // docker:<owner>:<container identifier>.
    const QString owner = world.ownerText();
    struct Row {
        const char* what;
        AIActionProposal proposal;
        std::optional<QString> expected; // none: cannot be built
    };
    AIActionProposal trailingSpace = world.command(QStringLiteral("systemctl status nginx "));
    AIActionProposal missing = world.command(QStringLiteral("x"));
    // Resetting leaves the command absent, which is a different case from a command that is
    // present but empty.
    missing.command.reset();
    AIActionProposal carriageReturn = world.command(QStringLiteral("echo a\rb"));
    AIActionProposal multiLine = world.command(QStringLiteral("echo a\n\techo 'b'"));
    // The identifier ends in a harmless x and only the name holds the semicolon, so this row fails
    // to build only if the displayed name is checked too.
    AIActionProposal badUnit = withTarget(world, AIAction::restartSystemdService,
                                          QStringLiteral("linux:%1:x").arg(owner), QStringLiteral("nginx;reboot"));
    // Both restarts run under LC_ALL=C, which keeps the tools' messages untranslated; the phrase
    // checks in the next test look for English text. The unit is restarted by its name, the
    // container by its 64-character identifier and not by its name "web". A free command gets no
    // locale prefix and no quoting: it must come back character for character, or the user would
    // approve one text and run another.
    const std::vector<Row> rows{
        {"unit", withTarget(world, AIAction::restartSystemdService,
                            QStringLiteral("linux:%1:nginx.service").arg(owner), QStringLiteral("nginx.service")),
         QStringLiteral("LC_ALL=C; export LC_ALL; systemctl restart 'nginx.service'")},
        {"unit name with a shell character", badUnit, std::nullopt},
        {"container", withTarget(world, AIAction::restartDockerContainer,
                                 QStringLiteral("docker:%1:%2").arg(owner, kContainerID), QStringLiteral("web")),
         QStringLiteral("LC_ALL=C docker restart -- '%1'").arg(kContainerID)},
        {"container identifier upper case",
         withTarget(world, AIAction::restartDockerContainer,
                    QStringLiteral("docker:%1:%2").arg(owner, kContainerID.toUpper()), QStringLiteral("web")),
         std::nullopt},
        {"container identifier of 63 characters",
         withTarget(world, AIAction::restartDockerContainer,
                    QStringLiteral("docker:%1:%2").arg(owner, kContainerID.left(63)), QStringLiteral("web")),
         std::nullopt},
        {"command keeps its trailing space", trailingSpace, QStringLiteral("systemctl status nginx ")},
        {"command with line feed and tab, unquoted", multiLine, QStringLiteral("echo a\n\techo 'b'")},
        {"command missing", missing, std::nullopt},
        {"command with a carriage return", carriageReturn, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The two functions must agree on each text that can be built, so that what is shown is
        // what is run. They differ only on failure: shellCommand throws invalidSelection, while
        // displayedShellCommand returns an empty text and does not throw.
        if (row.expected) {
            EXPECT_EQ(shellCommand(row.proposal), *row.expected);
            EXPECT_EQ(displayedShellCommand(row.proposal), *row.expected);
        } else {
            EXPECT_EQ(scopeErrorOf([&] { shellCommand(row.proposal); }), AIDeviceScopeError::Case::invalidSelection);
            EXPECT_EQ(displayedShellCommand(row.proposal), QString());
        }
    }
}

// Three separate questions are put to the same pair of texts: whether sudo wants a terminal or
// password it cannot ask for, whether sudo turned the user down, and whether a restart was refused
// for lack of rights.
TEST(AIActionRules, SudoAndRestartPhrases)
{
    struct Row {
        const char* output;
        const char* errorOutput;
        bool interactive, rejected, restartRefused;
    };
    // Matching ignores case and looks at both outputs. In this table a row that is interactive is
    // also rejected and refused, but not the reverse: "Sorry, try again." is a rejection only. A
    // failed restart needs a reason about rights as well: "Access denied" counts, while "Unit
    // nginx.service not found." does not, because elevation would not help there.
    const std::vector<Row> rows{
        {"", "sudo: a terminal is required to read the password", true, true, true},
        {"", "SUDO: A Password Is Required", true, true, true},
        {"sudo: no tty present", "", true, true, true},
        // A rejection phrase without the word sudo.
        {"", "Sorry, try again.", false, true, false},
        {"", "twuser is not in the sudoers file.", false, true, false},
        // An interactive phrase without sudo is not sudo's.
        {"", "a password is required", false, false, false},
        {"", "Failed to restart nginx.service: Access denied", false, false, true},
        {"", "failed to restart nginx.service: Unit nginx.service not found.", false, false, false},
        {"", "Failed to restart x.service: Interactive authentication required.", false, false, true},
        {"Got permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock",
         "", false, false, true},
        // The restart refusal joins the two texts without a separator.
        {"access denied", "failed to restart", false, false, true},
        {"", "", false, false, false},
    };
    for (const Row& row : rows) {
        const QString output = QString::fromUtf8(row.output);
        const QString errorOutput = QString::fromUtf8(row.errorOutput);
        SCOPED_TRACE(QString(errorOutput + QStringLiteral(" | ") + output).toStdString());
        EXPECT_EQ(AIActionExecutor::sudoNeedsInteractiveAuthentication(output, errorOutput), row.interactive);
        EXPECT_EQ(AIActionExecutor::sudoAuthenticationRejected(output, errorOutput), row.rejected);
        EXPECT_EQ(AIActionExecutor::restartNeedsElevation(output, errorOutput), row.restartRefused);
    }
}

// The answer depends on the action as well as the text: the same "ActiveState=active" is true for
// a systemd restart and false for a free command, which has no target whose state could be read.
TEST(AIActionRules, RunningCheckOfAStatusRead)
{
    struct Row {
        AIAction action;
        AIJSONValue payload;
        bool running;
    };
    // Decodes as UTF-8 because one row holds U+2028, which takes several bytes in a narrow
    // literal.
    const auto text = [](const char* t) { return AIJSONValue::string(QString::fromUtf8(t)); };
    const auto unit = AIAction::restartSystemdService;
    const auto docker = AIAction::restartDockerContainer;
    // For a unit, one whole line must equal ActiveState=active, in that case and with no leading
    // space; "activating" shares the beginning and still fails. For a container, JSON needs
    // Running as a true boolean, Status "running" and, if Health is there, "healthy". The line
    // form needs four fields, the first "running" and the second a whole number: "running|-7|x|y"
    // passes, while an empty second field, "12a" or only three fields fail.
    const std::vector<Row> rows{
        {unit, text("Id=nginx.service\nActiveState=active\nSubState=running\n"), true},
        {unit, text("Id=x\r\nActiveState=active\r\n"), true},
        {unit, text("Id=x\u2028ActiveState=active"), true},
        {unit, text(" ActiveState=active"), false},
        {unit, text("ActiveState=activating"), false},
        {unit, text("activestate=active"), false},
        {unit, text(""), false},
        {unit, AIJSONValue::object({{QStringLiteral("ActiveState"), AIJSONValue::string(QStringLiteral("active"))}}),
         false},
        {AIAction::executeSSHCommand, text("ActiveState=active"), false},
        {docker, text(R"([{"State":{"Running":true,"Status":"running"}}])"), true},
        {docker, text(R"({"State":{"Running":true,"Status":"running","Health":{"Status":"healthy"}}})"), true},
        {docker, text(R"({"State":{"Running":true,"Status":"running","Health":{"Status":"starting"}}})"), false},
        {docker, text(R"({"State":{"Running":false,"Status":"running"}})"), false},
        {docker, text(R"({"State":{"Running":"true","Status":"running"}})"), false},
        {docker, text(R"({"State":{"Running":true,"Status":"restarting"}})"), false},
        {docker, text("running|4242|x|y"), true},
        {docker, text("  running|-7|x|y\n"), true},
        {docker, text("running||x|y"), false},
        {docker, text("running|4242|x"), false},
        {docker, text("exited|0|x|y"), false},
        {docker, text("running|12a|x|y"), false},
        // JSON without a State object falls back to the line form.
        {docker, text(R"({"Name":"web"})"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QString::fromUtf8(row.payload.serialized()).toStdString());
        EXPECT_EQ(AIActionExecutor::targetIsRunning(row.payload, row.action), row.running);
    }
}

// The braces fill the result by position, so output and error output must keep this order;
// swapping them would still compile. The secrets are the texts that classify has to remove from
// what it stores.
AIRemoteReadOutput outputOf(const QString& out, const QString& err, bool truncated = false,
                            QStringList secrets = {})
{
    return AIRemoteReadOutput{out, err, truncated, std::move(secrets)};
}

// The exit code is read from a marker line in the error output. Without a number there the outcome
// stays unknown, however complete the output looks.
TEST(AIActionRules, ClassificationOfACommandRun)
{
    ActionWorld world;
    const AIActionProposal p = world.command(QStringLiteral("apt-get update"));
    const Date at = world.now;
    struct Row {
        const char* what;
        AIRemoteReadOutput output;
        Privilege privilege;
        AIActionState state;
        std::optional<qint64> exitCode;
    };
    const QString sudoTerminal = QStringLiteral("sudo: A terminal is required to read the password\n");
    // The rows fix which rule wins. Truncation comes first: a marker with 0 still gives
    // outcomeUnknown, though the code is kept. Next, for the ordinary user, sudo's request for a
    // terminal turns exit 1 into requiresLocalElevation. For an elevated run the same text is
    // ignored and the exit code alone decides: 1 is commandFailed, 0 is commandCompleted.
    const std::vector<Row> rows{
        {"exit 0", outputOf(QStringLiteral("ok\n"), QStringLiteral("\n__TW_AI_EXIT__:0\n")), Privilege::standard,
         AIActionState::commandCompleted, 0},
        {"exit 3", outputOf(QStringLiteral("ok\n"), QStringLiteral("\n__TW_AI_EXIT__:3\n")), Privilege::standard,
         AIActionState::commandFailed, 3},
        {"no marker, output looks complete", outputOf(QStringLiteral("done\n"), QString()), Privilege::standard,
         AIActionState::outcomeUnknown, std::nullopt},
        {"marker without a number", outputOf(QString(), QStringLiteral("__TW_AI_EXIT__:\n")), Privilege::standard,
         AIActionState::outcomeUnknown, std::nullopt},
        {"truncated with a marker", outputOf(QStringLiteral("x"), QStringLiteral("__TW_AI_EXIT__:0\n"), true),
         Privilege::standard, AIActionState::outcomeUnknown, 0},
        {"standard, sudo wants a terminal",
         outputOf(QString(), sudoTerminal + QStringLiteral("__TW_AI_EXIT__:1\n")), Privilege::standard,
         AIActionState::requiresLocalElevation, 1},
        {"elevated, same text, exit 1", outputOf(QString(), sudoTerminal + QStringLiteral("__TW_AI_EXIT__:1\n")),
         Privilege::elevated, AIActionState::commandFailed, 1},
        {"elevated, same text, exit 0", outputOf(QString(), sudoTerminal + QStringLiteral("__TW_AI_EXIT__:0\n")),
         Privilege::elevated, AIActionState::commandCompleted, 0},
        {"standard, sudo text but truncated",
         outputOf(QString(), sudoTerminal + QStringLiteral("__TW_AI_EXIT__:1\n"), true), Privilege::standard,
         AIActionState::outcomeUnknown, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const AIActionReceipt receipt = AIActionExecutor::classify(p, row.privilege, row.output, std::nullopt, at);
        EXPECT_EQ(receipt.state, row.state);
        EXPECT_EQ(receipt.exitCode, row.exitCode);
        // The receipt's field is optional, and an empty optional does not equal false. A command's
        // receipt must therefore state that nothing was cut, unlike a restart's, which leaves the
        // field empty.
        EXPECT_EQ(receipt.outputTruncated, row.output.truncated);
        // Both texts must be present even when the run printed nothing, as in the sudo rows, whose
        // standard output is a null string.
        EXPECT_TRUE(receipt.standardOutput.has_value());
        EXPECT_TRUE(receipt.errorOutput.has_value());
        // The time is the one passed in, so classify must not read the clock itself.
        EXPECT_EQ(receipt.recordedAt, at);
        EXPECT_FALSE(receipt.verification.has_value());
    }
}

TEST(AIActionRules, ClassificationOfARestartRun)
{
    ActionWorld world;
    const AIActionProposal p = world.proposal(AIAction::restartSystemdService, world.unit);
    struct Row {
        const char* what;
        AIRemoteReadOutput output;
        Privilege privilege;
        AIActionState state;
    };
    const QString denied = QStringLiteral("Failed to restart nginx.service: Access denied\n");
    // A refusal counts only with a marker and for the ordinary user: the same "Access denied" text
    // gives requiresLocalElevation with exit 1, commandFailed under sudo, and outcomeUnknown when
    // the marker is missing. Exit 0 is commandSucceeded here, not the commandCompleted of a free
    // command.
    const std::vector<Row> rows{
        {"exit 0", outputOf(QString(), QStringLiteral("__TW_AI_EXIT__:0\n")), Privilege::standard,
         AIActionState::commandSucceeded},
        {"exit 1", outputOf(QString(), QStringLiteral("Unit x not found.\n__TW_AI_EXIT__:1\n")), Privilege::standard,
         AIActionState::commandFailed},
        {"refused to the ordinary user", outputOf(QString(), denied + QStringLiteral("__TW_AI_EXIT__:1\n")),
         Privilege::standard, AIActionState::requiresLocalElevation},
        {"refused under sudo", outputOf(QString(), denied + QStringLiteral("__TW_AI_EXIT__:1\n")),
         Privilege::elevated, AIActionState::commandFailed},
        {"no marker", outputOf(QString(), denied), Privilege::standard, AIActionState::outcomeUnknown},
        {"truncated", outputOf(QString(), QStringLiteral("__TW_AI_EXIT__:0\n"), true), Privilege::standard,
         AIActionState::outcomeUnknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const AIActionReceipt receipt =
            AIActionExecutor::classify(p, row.privilege, row.output, std::nullopt, world.now);
        EXPECT_EQ(receipt.state, row.state);
        // A restart's receipt tells the exit code in its text only.
        EXPECT_FALSE(receipt.exitCode.has_value());
        EXPECT_FALSE(receipt.standardOutput.has_value());
        EXPECT_FALSE(receipt.errorOutput.has_value());
        EXPECT_FALSE(receipt.outputTruncated.has_value());
    }
    // The detail text is written in the language set when classify runs, so the language has to be
    // chosen before each call.
    setAppLanguage(QStringLiteral("zh-Hans"));
    const AIActionReceipt failed = AIActionExecutor::classify(
        p, Privilege::standard, outputOf(QString(), QStringLiteral("__TW_AI_EXIT__:1\n")), std::nullopt, world.now);
    EXPECT_EQ(failed.detail, QStringLiteral("重启命令失败（退出码 1），没有自动重试。"));
    setAppLanguage(QStringLiteral("en"));
    const AIActionReceipt english = AIActionExecutor::classify(
        p, Privilege::standard, outputOf(QString(), QStringLiteral("__TW_AI_EXIT__:137\n")), std::nullopt, world.now);
    EXPECT_TRUE(english.detail.contains(QLatin1String("exit code 137"))) << english.detail.toStdString();
    // The setting outlives this test, so it is put back for tests that run later in the same
    // process.
    setAppLanguage(QStringLiteral("zh-Hans"));
}

TEST(AIActionRules, StoredOutputDropsMarkerAndEmptyLinesAndRedactsSecrets)
{
    ActionWorld world;
    const AIActionProposal p = world.command(QStringLiteral("cat /etc/app.conf"));
    // The space and the double quote check that the password is matched as plain text, with no
    // splitting or escaping.
    const QString password = QStringLiteral("pa ss\"word");
    const AIRemoteReadOutput output = outputOf(
        QStringLiteral("user=admin\nlogin hunter2 and pa ss\"word\n"),
        QStringLiteral("warning: one\n\n\r\n__TW_AI_EXIT__:0 extra\nwarning: hunter2\u2029\x0b\n__TW_AI_EXIT__:0\n"),
        false, {QStringLiteral("hunter2"), QString()});
    // Secrets come from two places, the password argument and the list inside the output, and both
    // must be removed. The empty entry in the list must be passed over, since an empty search text
    // matches at every position.
    const AIActionReceipt receipt =
        AIActionExecutor::classify(p, Privilege::elevated, output, password, world.now);
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted);
    EXPECT_EQ(receipt.standardOutput, QStringLiteral("user=admin\nlogin [REDACTED] and [REDACTED]\n"));
    // Lines that start with the marker go, even the one followed by "extra", and so do blank ones,
    // including those made by a carriage return, U+2029 or a vertical tab. The remaining two lines
    // are joined without a final line feed, whereas the standard output above keeps its own.
    EXPECT_EQ(receipt.errorOutput, QStringLiteral("warning: one\nwarning: [REDACTED]"));

    // Each output keeps its first 65,536 characters (a character that is two
    // UTF-16 units is not split).
    const QString longOutput = QString(65535, u'a') + QStringLiteral("\U0001F600") + QStringLiteral("tail");
    const AIActionReceipt cut = AIActionExecutor::classify(
        p, Privilege::standard, outputOf(longOutput, QStringLiteral("__TW_AI_EXIT__:0\n")), std::nullopt, world.now);
    // The 65,535 letters and the emoji make 65,536 characters but 65,537 UTF-16 units. A cut
    // counted in units would keep only half of the emoji; this one keeps it whole and drops
    // "tail".
    EXPECT_EQ(cut.standardOutput, QString(65535, u'a') + QStringLiteral("\U0001F600"));
}

// An operation that answers after `after`; one that honours its stop ends
// early with a cancellation.
QCoro::Task<int> answerAfter(std::chrono::milliseconds after, int value, std::stop_token stop, bool honourStop)
{
    // (Named first: GCC 12 mishandles temporaries inside co_await.)
    const std::stop_token watched = honourStop ? stop : std::stop_token{};
    // A default stop token can never be stopped, so an operation that ignores its stop sleeps for
    // its full time.
    QCoro::Task<> sleeping = sleepUnlessStopped(after, watched);
    co_await std::move(sleeping);
    // The sleep returns no value to say whether it ran out or was stopped, so the token is asked
    // again before a value is given.
    if (honourStop && stop.stop_requested())
        throw CancellationError();
    co_return value;
}

TEST(AIActionTimeLimit, FirstToFinishDecides)
{
    QElapsedTimer clock;
    clock.start();
    std::function<QCoro::Task<int>(std::stop_token)> quick = [](std::stop_token stop) {
        return answerAfter(std::chrono::milliseconds(50), 7, stop, true);
    };
    // The answer is ready after 50 ms, well within the limit of 1 s, so the value comes through.
    EXPECT_EQ(waitFor(withTimeout<int>(1.0, quick)), 7);

    // Too slow, honours its stop: the limit's error after about the limit.
    std::function<QCoro::Task<int>(std::stop_token)> slow = [](std::stop_token stop) {
        return answerAfter(std::chrono::milliseconds(3000), 7, stop, true);
    };
    clock.restart();
    EXPECT_THROW(waitFor(withTimeout<int>(0.3, slow)), AIReadTimeout);
    // The operation would need 3 s. Ending in under 2 s shows that the limit passed its stop on to
    // the operation, and the operation's own cancellation must come out as AIReadTimeout.
    EXPECT_LT(clock.elapsed(), 2000);

    // One that ignores its stop delays the answer until it ends, and the
    // limit still decides.
    std::function<QCoro::Task<int>(std::stop_token)> stubborn = [](std::stop_token stop) {
        return answerAfter(std::chrono::milliseconds(800), 7, stop, false);
    };
    clock.restart();
    EXPECT_THROW(waitFor(withTimeout<int>(0.2, stubborn)), AIReadTimeout);
    // The limit passes at 200 ms, but the operation runs on to 800 ms and is waited for, so it
    // never outlives the call. Its value 7 comes too late and is dropped. The bound of 700 leaves
    // some room for timer inaccuracy.
    EXPECT_GE(clock.elapsed(), 700);

    // The operation's own error is passed on.
    std::function<QCoro::Task<int>(std::stop_token)> failing = [](std::stop_token) -> QCoro::Task<int> {
        throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
        // Never reached, but it makes the lambda a coroutine: the error is then kept in the task
        // and thrown when the task is awaited, not at the moment the lambda is called.
        co_return 0;
    };
    EXPECT_THROW(waitFor(withTimeout<int>(1.0, failing)), AIDeviceScopeError);
}

} // namespace
