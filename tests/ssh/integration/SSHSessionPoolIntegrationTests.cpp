// The pooled SSH sessions against the loopback sshd. Each command is a new
// channel (its own shell process) of one login session (the same sshd session
// process as parent, one "Accepted password" in the server's log); a changed
// identity, a lost connection, a removed pin, a timeout and the idle time end
// the session's process on the server.

#include "ssh/integration/SshdTestSupport.h"

#include "foundation/Async.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHSessionPool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <thread>

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using Error = NativeSSHClient::Error;

int loginsIn(const QString& log, const QString& user)
{
    return int(log.count(QStringLiteral("Accepted password for ") + user + QLatin1Char(' ')));
}

bool processRuns(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1").arg(pid)).exists();
}

// True when a process runs whose parent is `pid`.
bool hasChild(qint64 pid)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == pid)
            return true;
    }
    return false;
}

class SSHSessionPoolIntegration : public SshdLoginTest {
protected:
    QCoro::Task<QString> run(SSHSessionPool& pool, const QString& command,
                             std::optional<QString> input = std::nullopt, double timeout = 20,
                             std::stop_token stop = {})
    {
        return pool.run(command, endpointOf(*sshd_), credentialsOf(*sshd_), timeout, std::move(input), stop);
    }

    // The pid of the sshd process that serves the session a command ran on.
    qint64 sessionProcess(SSHSessionPool& pool, NativeSSHClient::Credentials credentials)
    {
        const QString text = waitFor(pool.run(QStringLiteral("echo $PPID"), endpointOf(*sshd_), credentials, 20));
        return text.trimmed().toLongLong();
    }
    qint64 sessionProcess(SSHSessionPool& pool) { return sessionProcess(pool, credentialsOf(*sshd_)); }

    template <class E>
    static E errorOf(QCoro::Task<QString>&& task)
    {
        try {
            waitFor(std::move(task));
        } catch (const E& error) {
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "another error: " << other.what();
            throw;
        }
        ADD_FAILURE() << "the command did not fail";
        throw std::runtime_error("no failure");
    }
};

TEST_F(SSHSessionPoolIntegration, CommandsShareOneLoginEachOnItsOwnChannel)
{
    SSHSessionPool pool;
    const qint64 mark = sshd_->logMark();

    QStringList shells;
    QSet<QString> sessions;
    for (int i = 0; i < 3; ++i) {
        const QStringList fields = waitFor(run(pool, QStringLiteral("echo $PPID $$"))).trimmed().split(QLatin1Char(' '));
        ASSERT_EQ(fields.size(), 2);
        sessions.insert(fields.at(0));
        shells.append(fields.at(1));
    }
    // A command with an input line and a failing command use the same session.
    EXPECT_EQ(waitFor(run(pool, QStringLiteral("read line; echo \"got $line\""), QStringLiteral("hi"))),
              QStringLiteral("got [REDACTED]\n"));
    EXPECT_EQ(errorOf<Error>(run(pool, QStringLiteral("echo bad >&2; exit 3"))),
              Error::commandFailed(QStringLiteral("bad")));
    sessions.insert(QString::number(sessionProcess(pool)));

    EXPECT_EQ(sessions.size(), 1);
    EXPECT_EQ(QSet<QString>(shells.begin(), shells.end()).size(), 3);
    EXPECT_EQ(pool.connectionsStarted(), 1u);
    EXPECT_EQ(pool.openConnectionCount(), 1);
    EXPECT_EQ(loginsIn(sshd_->logSince(mark), sshd_->username()), 1);
}

TEST_F(SSHSessionPoolIntegration, ReusedSessionServesCommandAfterCommandWithTheDefaultIdleTime)
{
    // Each command waits for the one before, so the session goes idle (and
    // waits in its event loop) between any two of them.
    SSHSessionPool pool;
    const qint64 mark = sshd_->logMark();
    for (int i = 0; i < 4; ++i) {
        const QString word = QStringLiteral("w%1").arg(i);
        EXPECT_EQ(waitFor(run(pool, QStringLiteral("echo ") + word)), word + QLatin1Char('\n')) << "command " << i;
    }
    // A command with an input line on the same session.
    EXPECT_EQ(waitFor(run(pool, QStringLiteral("read line; echo \"got $line\""), QStringLiteral("x"))),
              QStringLiteral("got [REDACTED]\n"));
    EXPECT_EQ(pool.connectionsStarted(), 1u);
    EXPECT_EQ(loginsIn(sshd_->logSince(mark), sshd_->username()), 1);
}

TEST_F(SSHSessionPoolIntegration, ChangedPasswordOrKeyClosesTheReusedSession)
{
    SSHSessionPool pool;
    const qint64 first = sessionProcess(pool);

    // Another password for the same host and user: the open session goes.
    NativeSSHClient::Credentials wrong = credentialsOf(*sshd_);
    wrong.password += QStringLiteral("x");
    const Error refused =
        errorOf<Error>(pool.run(QStringLiteral("true"), endpointOf(*sshd_), wrong, 20));
    EXPECT_EQ(refused.value(), Error::Case::commandFailed);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(first); }));

    const qint64 second = sessionProcess(pool);
    EXPECT_NE(second, first);
    EXPECT_EQ(pool.connectionsStarted(), 3u);

    // Another expected key (the pin moved to it): the session goes as well,
    // and the new key is refused by the server's real key.
    ScopedPins otherPin(*sshd_, foreignHostKey());
    NativeSSHClient::Credentials otherKey = credentialsOf(*sshd_);
    otherKey.hostPublicKey = foreignHostKey();
    const Error mismatch = errorOf<Error>(pool.run(QStringLiteral("true"), endpointOf(*sshd_), otherKey, 20));
    EXPECT_EQ(mismatch.value(), Error::Case::commandFailed);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(second) && pool.openConnectionCount() == 0; }));
}

TEST_F(SSHSessionPoolIntegration, NoCommandWithoutAPinAndARemovedPinClosesTheSession)
{
    // The pool's own pin reader (not the process's): the fixture's key until
    // the test removes the pin.
    auto removed = std::make_shared<std::atomic<bool>>(false);
    SSHSessionPool::Options options;
    const QString key = sshd_->hostKey();
    options.pins = [removed, key](const QString&, qint64) -> std::optional<QString> {
        if (removed->load())
            return std::nullopt;
        return key;
    };
    setHostKeyPinLookup([](const QString&, qint64) -> std::optional<QString> { return std::nullopt; });
    SSHSessionPool pool(options);
    const qint64 mark = sshd_->logMark();
    NativeSSHClient::Credentials unpinned = credentialsOf(*sshd_);
    unpinned.hostPublicKey.reset();
    EXPECT_EQ(errorOf<DesktopSSHHostTrustError>(pool.run(QStringLiteral("true"), endpointOf(*sshd_), unpinned, 20)),
              DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::unapproved));
    EXPECT_EQ(pool.connectionsStarted(), 0u);
    EXPECT_FALSE(sshd_->logSince(mark).contains(QLatin1String("Connection from")));

    const qint64 session = sessionProcess(pool);
    removed->store(true);
    EXPECT_EQ(errorOf<DesktopSSHHostTrustError>(run(pool, QStringLiteral("true"))),
              DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::unapproved));
    EXPECT_TRUE(waitUntil([&] { return !processRuns(session) && pool.openConnectionCount() == 0; }));
}

TEST_F(SSHSessionPoolIntegration, PinChangedWhileTheChannelOpensRunsNothing)
{
    // On an open connection the pin is read while the server answers the
    // channel's open request. The reader here waits until the server has
    // seen that request, then names another key: nothing may be asked of the
    // channel, for each kind of command.
    auto openSeenAfter = std::make_shared<std::atomic<qint64>>(-1);
    SSHSessionPool::Options options;
    const QString key = sshd_->hostKey();
    const SshdFixture* server = sshd_;
    options.pins = [openSeenAfter, key, server](const QString&, qint64) -> std::optional<QString> {
        const qint64 mark = openSeenAfter->exchange(-1);
        if (mark < 0)
            return key;
        waitForLog(*server, mark, [](const QString& log) {
            return log.contains(QLatin1String("server_input_channel_open: ctype session"));
        });
        return foreignHostKey();
    };
    SSHSessionPool pool(options);
    const QString name = QStringLiteral("pool-pin-runs-%1").arg(QCoreApplication::applicationPid());
    const QString appendRun = QStringLiteral("echo ran >> \"$HOME/%1\"").arg(name);
    QFile runs(sshd_->homeDirectory() + QLatin1Char('/') + name);

    const std::vector<std::pair<const char*, std::function<void()>>> commands{
        {"run", [&] { waitFor(run(pool, appendRun)); }},
        {"stream",
         [&] { waitFor(pool.stream(appendRun, endpointOf(*sshd_), credentialsOf(*sshd_), 20, 1000)); }},
        {"action",
         [&] { waitFor(pool.runAction(appendRun, endpointOf(*sshd_), credentialsOf(*sshd_), 20, 1000)); }},
    };
    for (const auto& [kind, command] : commands) {
        const qint64 session = sessionProcess(pool);
        const qint64 mark = sshd_->logMark();
        openSeenAfter->store(mark);
        try {
            command();
            ADD_FAILURE() << kind << ": the command ran";
        } catch (const DesktopSSHHostTrustError& error) {
            EXPECT_EQ(error, DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::changed)) << kind;
        }
        EXPECT_TRUE(waitUntil([&] { return !processRuns(session) && pool.openConnectionCount() == 0; })) << kind;
        const QString log = sshd_->logSince(mark);
        EXPECT_TRUE(log.contains(QLatin1String("server_input_channel_open: ctype session"))) << kind;
        EXPECT_FALSE(log.contains(QLatin1String("server_input_channel_req"))) << kind << ": " << log.toStdString();
        EXPECT_FALSE(runs.exists()) << kind;
    }
    EXPECT_EQ(pool.connectionsStarted(), 3u);
    runs.remove();
}

TEST_F(SSHSessionPoolIntegration, LostConnectionIsReplacedAndIdleSessionsClose)
{
    SSHSessionPool::Options options;
    options.idleTime = 1500ms;
    SSHSessionPool pool(options);
    const qint64 first = sessionProcess(pool);
    ::kill(pid_t(first), SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(first); }));

    const qint64 second = sessionProcess(pool);
    EXPECT_NE(second, first);
    EXPECT_EQ(pool.connectionsStarted(), 2u);
    // No command for the idle time: the session ends on both sides.
    EXPECT_TRUE(waitUntil([&] { return !processRuns(second) && pool.openConnectionCount() == 0; }, 10000));
}

TEST_F(SSHSessionPoolIntegration, DroppedSessionIsReplacedOnceOnlyBeforeTheCommandStarts)
{
    // The pool's pin reader runs on the session's thread after the idle
    // wait and before the channel opens: ending the server's session process
    // there drops a connection the pool still takes for open.
    auto dropBeforeChannel = std::make_shared<std::atomic<qint64>>(0);
    SSHSessionPool::Options options;
    const QString key = sshd_->hostKey();
    options.pins = [dropBeforeChannel, key](const QString&, qint64) -> std::optional<QString> {
        if (const qint64 pid = dropBeforeChannel->exchange(0)) {
            ::kill(pid_t(pid), SIGTERM);
            for (int waited = 0; processRuns(pid) && waited < 1000; ++waited)
                std::this_thread::sleep_for(5ms);
        }
        return key;
    };
    SSHSessionPool pool(options);
    // Each run of a command appends a line to a file in the login's home.
    const QString name = QStringLiteral("pool-runs-%1").arg(QCoreApplication::applicationPid());
    const QString appendRun = QStringLiteral("echo ran >> \"$HOME/%1\"").arg(name);
    QFile runs(sshd_->homeDirectory() + QLatin1Char('/') + name);
    const auto runCount = [&runs] {
        if (!runs.open(QIODevice::ReadOnly))
            return qsizetype(0);
        const qsizetype lines = runs.readAll().count('\n');
        runs.close();
        return lines;
    };
    const qint64 mark = sshd_->logMark();

    const qint64 first = sessionProcess(pool);
    dropBeforeChannel->store(first);
    EXPECT_EQ(waitFor(run(pool, appendRun + QStringLiteral("; echo done"))), QStringLiteral("done\n"));
    EXPECT_FALSE(processRuns(first));
    EXPECT_EQ(runCount(), 1);
    EXPECT_EQ(pool.connectionsStarted(), 2u);
    const QString log =
        waitForLog(*sshd_, mark, [&](const QString& text) { return loginsIn(text, sshd_->username()) >= 2; });
    EXPECT_EQ(loginsIn(log, sshd_->username()), 2);

    // Dropped while its command runs: the command fails and is not run again.
    const qint64 second = sessionProcess(pool);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (runCount() == 2)
            ::kill(pid_t(second), SIGKILL);
    });
    poll.start(20);
    const Error lost = errorOf<Error>(run(pool, appendRun + QStringLiteral("; sleep 30")));
    poll.stop();
    EXPECT_EQ(lost.value(), Error::Case::commandFailed) << lost.userMessage().toStdString();
    EXPECT_EQ(runCount(), 2);
    EXPECT_EQ(pool.connectionsStarted(), 2u);
    runs.remove();
}

TEST_F(SSHSessionPoolIntegration, TimeoutAndCancellationEndTheSessionUnderTheCommand)
{
    SSHSessionPool pool;
    const qint64 first = sessionProcess(pool);
    EXPECT_EQ(errorOf<Error>(run(pool, QStringLiteral("sleep 30"), std::nullopt, 1.0)), Error::timeout());
    EXPECT_TRUE(waitUntil([&] { return !processRuns(first); }));

    const qint64 second = sessionProcess(pool);
    // Cancelled while its command runs on the session.
    std::stop_source stop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (hasChild(second))
            stop.request_stop();
    });
    poll.start(20);
    EXPECT_THROW(waitFor(run(pool, QStringLiteral("sleep 30"), std::nullopt, 20, stop.get_token())),
                 CancellationError);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(second); }));

    EXPECT_EQ(waitFor(run(pool, QStringLiteral("echo again"))), QStringLiteral("again\n"));
    EXPECT_EQ(pool.connectionsStarted(), 3u);
}

TEST_F(SSHSessionPoolIntegration, ActionsRunOnTheReusedSessionWithTheirLocaleInputAndChecks)
{
    // As in the test above: the pin reader can drop the connection after the
    // pool took it for open and before the action's channel opens.
    auto dropBeforeChannel = std::make_shared<std::atomic<qint64>>(0);
    SSHSessionPool::Options options;
    const QString key = sshd_->hostKey();
    options.pins = [dropBeforeChannel, key](const QString&, qint64) -> std::optional<QString> {
        if (const qint64 pid = dropBeforeChannel->exchange(0)) {
            ::kill(pid_t(pid), SIGTERM);
            for (int waited = 0; processRuns(pid) && waited < 1000; ++waited)
                std::this_thread::sleep_for(5ms);
        }
        return key;
    };
    SSHSessionPool pool(options);
    const QString name = QStringLiteral("pool-action-runs-%1").arg(QCoreApplication::applicationPid());
    QFile runs(sshd_->homeDirectory() + QLatin1Char('/') + name);
    const auto runCount = [&runs] {
        if (!runs.open(QIODevice::ReadOnly))
            return qsizetype(0);
        const qsizetype lines = runs.readAll().count('\n');
        runs.close();
        return lines;
    };
    int checks = 0;
    const auto action = [&](const QString& command, std::optional<QString> input, NativeSSHClient::Checkpoint check) {
        return waitFor(pool.runAction(QStringLiteral("echo ran >> \"$HOME/%1\"; ").arg(name) + command,
                                      endpointOf(*sshd_), credentialsOf(*sshd_), 20, 4096, std::move(input),
                                      std::move(check)));
    };
    const auto counted = [&checks] { ++checks; };
    const qint64 mark = sshd_->logMark();

    const qint64 session = sessionProcess(pool);
    // The channel's locale, the input line on standard input, both streams
    // apart; the exit status is the command's own business.
    const NativeSSHClient::BoundedOutput first =
        action(QStringLiteral("read l; echo \"$LC_ALL $l\"; echo err >&2; exit 4"), QStringLiteral("s3cret"), counted);
    EXPECT_EQ(first.standardOutput, QByteArray("C s3cret\n"));
    EXPECT_EQ(first.errorOutput, QByteArray("err\n"));
    EXPECT_FALSE(first.truncated);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(runCount(), 1);

    // A check that refuses on the open channel: its error as it is, nothing
    // sent, the session kept.
    int calls = 0;
    EXPECT_THROW(action(QStringLiteral("true"), std::nullopt,
                        [&calls] {
                            if (++calls == 2)
                                throw CancellationError();
                        }),
                 CancellationError);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(runCount(), 1);
    // An input line with a control character is refused before anything.
    EXPECT_THROW(action(QStringLiteral("true"), QStringLiteral("a\nb"), counted), Error);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(pool.connectionsStarted(), 1u);
    EXPECT_EQ(sessionProcess(pool), session);

    // The output bound cuts the command off and marks it.
    const NativeSSHClient::BoundedOutput cut = waitFor(pool.runAction(
        QStringLiteral("head -c 100000 /dev/zero"), endpointOf(*sshd_), credentialsOf(*sshd_), 20, 1000));
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.combinedOutput.size(), 1000);

    // Dropped after the pool took it for open: one new login, the command
    // run once, both checks passed once.
    dropBeforeChannel->store(sessionProcess(pool));
    checks = 0;
    EXPECT_EQ(action(QStringLiteral("echo again"), std::nullopt, counted).standardOutput, QByteArray("again\n"));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(runCount(), 2);
    EXPECT_EQ(pool.connectionsStarted(), 2u);
    const QString log =
        waitForLog(*sshd_, mark, [&](const QString& text) { return loginsIn(text, sshd_->username()) >= 2; });
    EXPECT_EQ(loginsIn(log, sshd_->username()), 2);
    EXPECT_FALSE(log.contains(QLatin1String("s3cret")));
    runs.remove();
}

// A gated action: the read runs first on the action's channel, its output
// goes to the check (on the main thread), and only after the check returned
// does the command get "go" and the input line after it. A refusing check, a
// read past its time or its bound start nothing and keep the session.
TEST_F(SSHSessionPoolIntegration, aGatedActionStartsOnlyAfterItsReadPassedTheCheck)
{
    SSHSessionPool pool;
    const QString name = QStringLiteral("pool-gated-runs-%1").arg(QCoreApplication::applicationPid());
    QFile runs(sshd_->homeDirectory() + QLatin1Char('/') + name);
    runs.remove();
    const auto runCount = [&runs] {
        if (!runs.open(QIODevice::ReadOnly))
            return qsizetype(0);
        const qsizetype lines = runs.readAll().count('\n');
        runs.close();
        return lines;
    };
    const QByteArray sentinel = QByteArrayLiteral("__TW_AI_GATE_POOLTEST__");
    const auto script = [&](const QString& read) -> QString {
        const QString mark = QString::fromLatin1(sentinel);
        return QStringLiteral("{ ") + read + QStringLiteral("; } </dev/null; printf '\\n%s\\n' ") + mark
            + QStringLiteral("; printf '\\n%s\\n' ") + mark
            + QStringLiteral(" >&2; IFS= read -r g || exit 125; [ \"$g\" = go ] || exit 125; "
                             "echo ran >> \"$HOME/%1\"; read l; echo \"ran $l\"")
                  .arg(name);
    };
    QByteArray seenOut;
    QByteArray seenErr;
    const auto gated = [&](const QString& read, double seconds, qint64 bound,
                           std::function<void()> verdict) -> NativeSSHClient::BoundedOutput {
        SSHCommandGate gate;
        gate.sentinel = sentinel;
        gate.maxBytes = bound;
        gate.deadline = deadlineAfter(SSHClock::now(), seconds);
        gate.check = [&seenOut, &seenErr, verdict](const QByteArray& out, const QByteArray& err) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            seenOut = out;
            seenErr = err;
            if (verdict)
                verdict();
        };
        return waitFor(pool.runAction(script(read), endpointOf(*sshd_), credentialsOf(*sshd_), 20, 4096,
                                      QStringLiteral("line"), {}, {}, std::move(gate)));
    };
    const auto refusal = [&](const std::function<void()>& run) -> std::exception_ptr {
        try {
            run();
        } catch (const SSHGateRefused& refused) {
            return refused.error;
        } catch (...) {
            ADD_FAILURE() << "not refused at the gate";
        }
        return nullptr;
    };

    const NativeSSHClient::BoundedOutput passed = gated(QStringLiteral("echo state; echo warn >&2"), 5, 1000, {});
    EXPECT_EQ(seenOut, QByteArray("state\n"));
    EXPECT_EQ(seenErr, QByteArray("warn\n"));
    EXPECT_EQ(passed.standardOutput, QByteArray("ran line\n"));
    EXPECT_EQ(passed.errorOutput, QByteArray());
    EXPECT_EQ(runCount(), 1);

    // The check's own error, nothing started.
    std::exception_ptr error = refusal([&] {
        gated(QStringLiteral("echo changed"), 5, 1000, [] { throw CancellationError(); });
    });
    EXPECT_EQ(seenOut, QByteArray("changed\n"));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
    // A read that does not end in its time, or prints past its bound.
    seenOut.clear();
    error = refusal([&] { gated(QStringLiteral("sleep 3"), 0.3, 1000, {}); });
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        EXPECT_EQ(failure.value(), Error::Case::timeout);
    } catch (...) {
        ADD_FAILURE() << "not a time-out";
    }
    error = refusal([&] { gated(QStringLiteral("head -c 5000 /dev/zero"), 5, 1000, {}); });
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), Error);
    EXPECT_EQ(seenOut, QByteArray());
    QThread::msleep(300);
    EXPECT_EQ(runCount(), 1);
    EXPECT_EQ(pool.connectionsStarted(), 1u);
    runs.remove();
}

} // namespace
} // namespace tw::test
