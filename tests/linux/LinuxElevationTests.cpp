// The one elevated run of the command layer over a scripted executor: the
// plain run first, sudo only after a yes, the password on standard input
// only, a refusal without consent, a stop while the question is up, and the
// run's consent asked once per server however many actions elevate.

#include "foundation/Async.h"
#include "foundation/Error.h"
#include "linux/LinuxElevation.h"
#include "linux/ScriptedExecutor.h"

#include <QStringList>

#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::FixedConsent;
using test::ScriptedExecutor;
using test::testConnection;
using Path = LinuxElevatedRun::Path;

// Several statements and a quoted name with a blank: a wrapper that split or requoted the text
// carelessly would change what runs.
const QString kScript = QStringLiteral("LC_ALL=C; export LC_ALL; systemctl stop -- 'a b.service'");

// The message and remote text of a failure.
QString failureText(const std::exception_ptr& failure)
{
    // An exception_ptr can only be looked into by rethrowing it. The pointer must not be null, so
    // callers pass a failure only after a run that did not succeed.
    try {
        std::rethrow_exception(failure);
    } catch (const NativeSSHClient::Error& error) {
        return error.userMessage() + QLatin1Char('\n') + error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
}

// The case is ignored because the scripted servers write both "Permission denied" and "permission
// denied". "Unit a b.service not loaded." does not match and so counts as an ordinary failure.
bool refusedForPermission(const std::exception_ptr& failure)
{
    return failureText(failure).contains(QLatin1String("permission denied"), Qt::CaseInsensitive);
}

// A request that may be elevated: it has a rule that recognises a refusal and an action text to
// show in the question. Tests take one of these away, or change the connection, to reach the other
// paths.
LinuxElevationRequest requestFor(const QString& script)
{
    LinuxElevationRequest request;
    request.script = script;
    request.connection = testConnection();
    request.timeoutSeconds = 30;
    request.isPermissionRefusal = refusedForPermission;
    request.action = QStringLiteral("停止服务 nginx.service");
    return request;
}

TEST(LinuxElevation, PlainFirstThenSudoOnlyAfterAYes)
{
    enum class Reply { output, refused, otherFailure, refusalInOutput };
    struct Case {
        const char* name;
        // One reply for each run expected, in order, so the length of this list is also the number
        // of runs the test demands.
        std::vector<Reply> replies;
        std::optional<bool> consent; // none: no consent at all
        bool elevateAtOnce;
        Path path;
        bool succeeded;
        int questions;
    };
    // In "refused, yes, sudo runs" the plain run takes the refusal, the consent is asked once and
    // says yes, and the sudo run takes "done": path elevated, two runs, one question. With
    // elevateAtOnce the first reply already belongs to sudo and no question is put.
    const std::vector<Case> cases = {
        {"plain success", {Reply::output}, true, false, Path::plain, true, 0},
        {"other failure is not elevated", {Reply::otherFailure}, true, false, Path::plain, false, 0},
        {"refused, yes, sudo runs", {Reply::refused, Reply::output}, true, false, Path::elevated, true, 1},
        {"refused, yes, sudo refused too", {Reply::refused, Reply::refused}, true, false, Path::elevated, false, 1},
        {"refused, no", {Reply::refused}, false, false, Path::declined, false, 1},
        {"refused, nobody to ask", {Reply::refused}, std::nullopt, false, Path::declined, false, 0},
        {"refusal printed by a command that exited 0", {Reply::refusalInOutput, Reply::output}, true, false,
         Path::elevated, true, 1},
        {"known to need sudo", {Reply::output}, true, true, Path::elevated, true, 0},
        {"known to need sudo, sudo fails", {Reply::otherFailure}, true, true, Path::elevated, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto executor = std::make_shared<ScriptedExecutor>();
        for (const Reply reply : c.replies) {
            switch (reply) {
            case Reply::output: executor->answer(QStringLiteral("done\n")); break;
            case Reply::refused: executor->failWith(QStringLiteral("Failed to stop: Permission denied")); break;
            case Reply::otherFailure: executor->failWith(QStringLiteral("Unit a b.service not loaded.")); break;
            // Exit status 0 with a refusal in the text: only the failureInOutput rule set below
            // can turn this into a failure that leads to sudo.
            case Reply::refusalInOutput: executor->answer(QStringLiteral("REFUSED: permission denied\n")); break;
            }
        }
        // No consent object at all differs from one that says no: both end as declined, but here
        // there is nobody to count a question.
        std::shared_ptr<FixedConsent> consent = c.consent ? std::make_shared<FixedConsent>(*c.consent) : nullptr;
        LinuxElevationRequest request = requestFor(kScript);
        request.elevateAtOnce = c.elevateAtOnce;
        // Cuts the nine characters of "REFUSED: " and hands the rest, "permission denied", on as a
        // command failure, which the permission rule then recognises. A null result lets the
        // output stand as a success.
        request.failureInOutput = [](const QString& output) -> std::exception_ptr {
            if (output.startsWith(QLatin1String("REFUSED: ")))
                return std::make_exception_ptr(NativeSSHClient::Error::commandFailed(output.mid(9).trimmed()));
            return nullptr;
        };
        const LinuxElevatedRun run = waitFor(runWithElevation(executor, consent, request));

        EXPECT_EQ(run.path, c.path);
        EXPECT_EQ(run.succeeded(), c.succeeded);
        if (run.succeeded()) {
            EXPECT_EQ(*run.outcome.value, QStringLiteral("done\n"));
        }
        EXPECT_EQ(consent ? consent->questions : 0, c.questions);
        // Fatal, because the loop below works out from the number of runs which of them went
        // through sudo.
        ASSERT_EQ(executor->runs.size(), c.replies.size());
        EXPECT_TRUE(executor->replies.empty());
        for (std::size_t i = 0; i < executor->runs.size(); ++i) {
            const test::ScriptRun& ran = executor->runs.at(i);
            EXPECT_EQ(ran.timeout, 30);
            // Sudo is the last run of an elevated case: the second after a refusal, the first and
            // only one when elevateAtOnce is set. In the other cases no run qualifies.
            const bool throughSudo = c.path == Path::elevated && i + 1 == executor->runs.size();
            // The password (with a quote and a blank) is on standard input
            // of the sudo run only, and never in a command text.
            EXPECT_FALSE(ran.script.contains(testConnection().password));
            if (throughSudo) {
                EXPECT_EQ(ran.script, sudoScript(kScript));
                EXPECT_EQ(ran.standardInput, testConnection().password + QLatin1Char('\n'));
            } else {
                EXPECT_EQ(ran.script, kScript);
                EXPECT_EQ(ran.standardInput, std::nullopt);
            }
        }
        // Looked at only after a failure, since a successful run has no exception to rethrow.
        if (!run.succeeded()) {
            EXPECT_FALSE(failureText(run.outcome.failure).contains(testConnection().password));
        }
    }
}

TEST(LinuxElevation, WithoutARefusalRuleNothingIsElevated)
{
    auto executor = std::make_shared<ScriptedExecutor>();
    executor->failWith(QStringLiteral("Permission denied"));
    auto consent = std::make_shared<FixedConsent>(true);
    LinuxElevationRequest request = requestFor(kScript);
    // The server's text reads like a refusal and a yes stands ready, so the absent rule is the one
    // thing that keeps this run plain.
    request.isPermissionRefusal = nullptr;
    const LinuxElevatedRun run = waitFor(runWithElevation(executor, consent, request));
    EXPECT_EQ(run.path, Path::plain);
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(consent->questions, 0);
    EXPECT_EQ(executor->runs.size(), 1u);
}

// Requests the stop while the question is up, then answers yes.
class StoppingConsent final : public LinuxElevationConsenting {
public:
    // The source is borrowed and has to outlive this object. The test declares it before the
    // consent, so it is destroyed after it.
    explicit StoppingConsent(std::stop_source* source) : source_(source) {}
    QCoro::Task<bool> mayElevate(LinuxCommandConnection, QString) override
    {
        // The stop is set before the answer is returned, so the yes always reaches a run that has
        // already been stopped.
        source_->request_stop();
        co_return true;
    }

private:
    std::stop_source* source_;
};

TEST(LinuxElevation, AStopEndsTheRunAndNothingRunsAfterIt)
{
    // Stopped while the question was up: a yes that comes late runs nothing.
    {
        auto executor = std::make_shared<ScriptedExecutor>();
        executor->failWith(QStringLiteral("Permission denied"));
        std::stop_source source;
        auto consent = std::make_shared<StoppingConsent>(&source);
        // The stop surfaces as an exception and not as a declined or failed LinuxElevatedRun. The
        // single run counted below is the plain one.
        EXPECT_THROW(waitFor(runWithElevation(executor, consent, requestFor(kScript), source.get_token())),
                     CancellationError);
        EXPECT_EQ(executor->runs.size(), 1u);
    }
    // Stopped during the plain run: no question, no sudo.
    {
        auto executor = std::make_shared<ScriptedExecutor>();
        std::stop_source source;
        executor->stopDuringRun(&source);
        auto consent = std::make_shared<FixedConsent>(true);
        EXPECT_THROW(waitFor(runWithElevation(executor, consent, requestFor(kScript), source.get_token())),
                     CancellationError);
        EXPECT_EQ(consent->questions, 0);
        EXPECT_EQ(executor->runs.size(), 1u);
    }
    // A cancelled sudo run is a cancellation, not a failure to classify.
    {
        auto executor = std::make_shared<ScriptedExecutor>();
        executor->failWith(QStringLiteral("Permission denied"));
        // The second reply makes the sudo run itself throw. No stop token is passed here, so the
        // cancellation has to travel through on its own.
        executor->fail(std::make_exception_ptr(CancellationError()));
        auto consent = std::make_shared<FixedConsent>(true);
        EXPECT_THROW(waitFor(runWithElevation(executor, consent, requestFor(kScript))), CancellationError);
        EXPECT_EQ(executor->runs.size(), 2u);
    }
}

TEST(LinuxElevation, TheRunsConsentAsksOncePerServer)
{
    auto asked = std::make_shared<QStringList>();
    auto answers = std::make_shared<QHash<QString, bool>>();
    answers->insert(QStringLiteral("ops"), true);
    answers->insert(QStringLiteral("deploy"), false);
    auto consent = std::make_shared<LinuxElevationConsent>();
    // The lists are shared and captured by value, so they live as long as the prompt that the
    // consent keeps. Each call notes the user, which makes a repeated question visible.
    consent->setPrompt([asked, answers](LinuxCommandConnection connection, QString) -> QCoro::Task<bool> {
        asked->append(connection.username);
        co_return answers->value(connection.username);
    });

    // Every action gets a fresh executor that refuses the plain run and would let sudo succeed.
    // The consent is the only thing carried from one action to the next, so any question saved is
    // due to its memory.
    const auto elevate = [&](const QString& user, const QString& host) {
        auto executor = std::make_shared<ScriptedExecutor>();
        executor->failWith(QStringLiteral("Permission denied"));
        executor->answer(QStringLiteral("done\n"));
        LinuxElevationRequest request = requestFor(kScript);
        request.connection.username = user;
        request.connection.endpoint.host = host;
        return waitFor(runWithElevation(executor, consent, request)).path;
    };
    // Three actions on one server (the host's case does not matter), two on
    // a user who said no: each is asked once, and the no is kept too.
    EXPECT_EQ(elevate(QStringLiteral("ops"), QStringLiteral("host.example")), Path::elevated);
    EXPECT_EQ(elevate(QStringLiteral("ops"), QStringLiteral("HOST.example")), Path::elevated);
    // The same host with another user is a question of its own: the yes given for "ops" does not
    // cover "deploy".
    EXPECT_EQ(elevate(QStringLiteral("deploy"), QStringLiteral("host.example")), Path::declined);
    EXPECT_EQ(elevate(QStringLiteral("ops"), QStringLiteral("host.example")), Path::elevated);
    EXPECT_EQ(elevate(QStringLiteral("deploy"), QStringLiteral("host.example")), Path::declined);
    // Five actions, two questions, in the order in which each user first needed one.
    EXPECT_EQ(*asked, (QStringList{QStringLiteral("ops"), QStringLiteral("deploy")}));
}

// Work nobody asked for (a poll) never asks: refused for permission, it
// stays unelevated, unless the server's yes was given before.
TEST(LinuxElevation, BackgroundWorkIsNeverAskedAndUsesAKeptYes)
{
    auto consent = std::make_shared<LinuxElevationConsent>();
    int asked = 0;
    consent->setPrompt([&asked](LinuxCommandConnection, QString) -> QCoro::Task<bool> {
        ++asked;
        co_return true;
    });
    // Gives the path and the number of runs: one run means that the refusal was left as it was,
    // two that sudo followed it. An empty action marks work that nobody asked for.
    const auto run = [&](std::optional<QString> action) {
        auto executor = std::make_shared<ScriptedExecutor>();
        executor->failWith(QStringLiteral("Permission denied"));
        executor->answer(QStringLiteral("done\n"));
        LinuxElevationRequest request = requestFor(kScript);
        request.action = std::move(action);
        const LinuxElevatedRun ran = waitFor(runWithElevation(executor, consent, request));
        return std::make_pair(ran.path, executor->runs.size());
    };
    // No answer is kept yet, so the refusal stands after the plain run and the prompt is not
    // called.
    EXPECT_EQ(run(std::nullopt), std::make_pair(Path::declined, std::size_t(1)));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(run(QStringLiteral("停止服务 nginx.service")), std::make_pair(Path::elevated, std::size_t(2)));
    EXPECT_EQ(asked, 1);
    // The same background request as the first, now elevated by the yes given in between. The
    // counter stays at 1 because nothing new was asked.
    EXPECT_EQ(run(std::nullopt), std::make_pair(Path::elevated, std::size_t(2)));
    EXPECT_EQ(asked, 1);
}

} // namespace
} // namespace tw
