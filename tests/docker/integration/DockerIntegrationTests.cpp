// Against a private Docker Engine (support/DockerPeerFixture) reached over the
// loopback sshd, whose sshd_config points every login's docker at it: the
// probe and the engine facts, a snapshot with statistics, each action, logs
// with each tail size, an exec terminal that runs echo in a container, a user
// without access to the socket (refused, then through sudo after consent),
// and a host without docker.

#include "docker/DockerExecTerminalTransport.h"
#include "docker/DockerService.h"
#include "docker/DockerStore.h"
#include "foundation/Async.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxElevationConsent.h"
#include "ssh/SSHHostKeyPins.h"
#include "ssh/SSHSessionPool.h"
#include "support/DockerPeerFixture.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"
#include "terminal/TerminalTransportFactory.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Answers each consent question with a preset value and counts it. The count tells a refusal by
// the user apart from a request that was turned down without asking.
class CountingConsent final : public LinuxElevationConsenting {
public:
    explicit CountingConsent(bool answer) : answer(answer) {}
    QCoro::Task<bool> mayElevate(LinuxCommandConnection, QString) override
    {
        // Counted before the answer is returned, so a "no" counts as well.
        ++questions;
        co_return answer;
    }
    // Public and mutable: the service keeps a pointer to this same object, so a test changes the
    // answer between two calls without building a new service.
    bool answer;
    int questions = 0;
};

// Runs the call and returns the DockerError it throws, so that a test can compare it with the
// expected one. Other exception types are not caught here and fail the test by themselves.
DockerError dockerFailure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const DockerError& error) {
        return error;
    }
    ADD_FAILURE() << "no DockerError";
    // ADD_FAILURE records the failure but does not leave the function, so a value is still needed
    // for the caller's comparison.
    return DockerError::commandFailed(QStringLiteral("none"));
}

// Asks the system's id command and trims the newline from its answer. If id fails or does not
// start, its standard output is empty and so is the result.
QString primaryGroup(const QString& user)
{
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-gn"), user});
    id.waitForFinished();
    return QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed();
}

// Every test gets its own session pool, consent and service, but borrows the sshd and the engine
// through raw pointers and does not free them. What a test does to a container therefore lasts
// into the next one, so a test has to leave the containers as the others expect them.
class DockerOverSsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked before the pointers are set. GoogleTest still calls TearDown after a skipped
        // SetUp, with both pointers null.
        if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd_ = DockerPeerFixture::sharedSshd();
        peer_ = DockerPeerFixture::shared();
        // Access goes to the login user's primary group, and is granted again for each test so
        // that none depends on what the one before it left.
        peer_->grantSocketAccess(primaryGroup(sshd_->username()));
        const QString host = sshd_->host();
        const qint64 port = sshd_->port();
        const QString key = sshd_->hostKey();
        // The lookup is installed through a free function and outlasts this object until it is
        // replaced. It captures copies instead of the fixture, and gives no pin for an endpoint
        // other than this sshd.
        setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
            if (h == host && p == port)
                return key;
            return std::nullopt;
        });
    }
    void TearDown() override
    {
        sessions_->closeAll();
        setHostKeyPinLookup({});
        // Gives back the access that the consent test revokes, even if that test fails halfway.
        // The check covers a skipped SetUp, where sshd_ is null too.
        if (peer_)
            peer_->grantSocketAccess(primaryGroup(sshd_->username()));
    }

    // Builds a new value on each call. The service has to recognise a connection by its contents,
    // as usesSudo does below when it is given a fresh copy.
    DockerConnection connection() const
    {
        return {{sshd_->host(), sshd_->port()}, sshd_->username(), sshd_->password(), sshd_->hostKey()};
    }
    // Asks the engine through the peer and not through the service under test, so a wrong result
    // from the service cannot confirm itself.
    QString state(const QString& name) const
    {
        return peer_->docker({QStringLiteral("inspect"), QStringLiteral("--format"), QStringLiteral("{{.State.Status}}"),
                              name})
            .trimmed();
    }

    SshdFixture* sshd_ = nullptr;
    DockerPeerFixture* peer_ = nullptr;
    std::shared_ptr<SSHSessionPool> sessions_ = std::make_shared<SSHSessionPool>();
    std::shared_ptr<CountingConsent> consent_ = std::make_shared<CountingConsent>(false);
    // Declared after sessions_ and consent_, because members are initialised in declaration order
    // and this one copies both pointers.
    DockerService service_{std::make_shared<NativeLinuxCommandExecutor>(sessions_), consent_};
};

TEST_F(DockerOverSsh, ProbeEngineFactsAndSnapshotWithStatistics)
{
    EXPECT_TRUE(waitFor(service_.isDockerAvailable(connection())));
    const DockerEngineInfo info = waitFor(service_.engineInfo(connection()));
    EXPECT_TRUE(info.serverVersion.startsWith(QStringLiteral("20.10"))) << info.serverVersion.toStdString();
    EXPECT_EQ(info.storageDriver, QStringLiteral("vfs"));
    // Lower bounds only, as the engine is shared and may hold more than the four containers these
    // tests use.
    EXPECT_GE(info.containers, 4);
    EXPECT_GE(info.images, 1);
    EXPECT_GT(info.totalMemory, 0);

    const DockerOutputParser::Snapshot snapshot = waitFor(service_.snapshot(connection()));
    QHash<QString, DockerContainer> byName;
    for (const DockerContainer& c : snapshot.containers)
        byName.insert(c.name, c);
    // QHash::value returns a default container for a missing name, so the names are checked first;
    // otherwise the state checks below could fail for a misleading reason.
    ASSERT_TRUE(byName.contains("tw-run") && byName.contains("tw-exit") && byName.contains("tw-pause"));
    EXPECT_EQ(byName.value("tw-exit").state, DockerContainerState::exited);
    EXPECT_EQ(byName.value("tw-pause").state, DockerContainerState::paused);
    EXPECT_EQ(byName.value("tw-log").composeProject(), std::optional<QString>("demo"));
    // The login user has access to the socket here, so no elevation question may come up.
    EXPECT_EQ(consent_->questions, 0);

    // Statistics carry short IDs; pairing keys them by the full ones.
    const auto stats = DockerStore::mergeStats(snapshot.containers, snapshot.stats, {}, 1);
    const QString running = peer_->containerID("tw-run");
    ASSERT_TRUE(stats.contains(running));
    EXPECT_GT(stats.value(running).memoryUsage, 0);
    // An exited container uses no resources, so it must have no entry at all, not one filled with
    // zeros.
    EXPECT_FALSE(stats.contains(peer_->containerID("tw-exit")));
}

TEST_F(DockerOverSsh, EachActionChangesTheContainer)
{
    // The steps form a chain in which each action needs the state the previous one left: pause,
    // unpause, stop, start, restart. The chain ends with tw-run running, which the snapshot and
    // exec tests rely on.
    const QString id = peer_->containerID("tw-run");
    waitFor(service_.perform(DockerContainerAction::pause, id, connection()));
    // Read straight after perform without polling, so perform may finish only once the engine has
    // made the change.
    EXPECT_EQ(state("tw-run"), "paused");
    waitFor(service_.perform(DockerContainerAction::unpause, id, connection()));
    EXPECT_EQ(state("tw-run"), "running");
    waitFor(service_.perform(DockerContainerAction::stop, id, connection()));
    EXPECT_EQ(state("tw-run"), "exited");
    waitFor(service_.perform(DockerContainerAction::start, id, connection()));
    EXPECT_EQ(state("tw-run"), "running");
    waitFor(service_.perform(DockerContainerAction::restart, id, connection()));
    EXPECT_EQ(state("tw-run"), "running");
    // The engine's complaint about an unknown name must become the specific error, not a general
    // command failure.
    EXPECT_EQ(dockerFailure([&] {
                  waitFor(service_.perform(DockerContainerAction::stop, QStringLiteral("no-such-box"), connection()));
              }),
              DockerError::containerNotFound());
}

TEST_F(DockerOverSsh, LogsWithEachTailSize)
{
    const QString id = peer_->containerID("tw-log");
    // Enough lines for the small tails.
    ASSERT_TRUE(waitUntil(
        [&] { return waitFor(service_.logs(id, 5000, connection())).count(QLatin1Char('\n')) >= 12; }, 10000));
    // With at least 12 lines written, the bounds meet for small tails: a tail of 1 must give
    // exactly 1 line and a tail of 10 exactly 10. A tail of 200 may give anything from 10 to 200.
    for (int tail : {1, 10, 200, 500, 1000, 5000}) {
        const QString text = waitFor(service_.logs(id, tail, connection()));
        // The text ends with a newline, which would otherwise add an empty last entry and push the
        // count over the tail.
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_LE(lines.size(), tail);
        EXPECT_GE(lines.size(), std::min(tail, 10));
        // --timestamps: each line starts with the time, then the text.
        EXPECT_TRUE(lines.last().contains(QStringLiteral("Z line "))) << lines.last().toStdString();
    }
}

TEST_F(DockerOverSsh, UserWithoutSocketAccessIsRefusedThenElevatedAfterConsent)
{
    // Revoked before the first connection of this test, so its whole session runs without access
    // to the socket.
    peer_->revokeSocketAccess();
    // Passing this text marks a read as asked for by the user. Calls that leave it out count as
    // background reads and may not raise a question.
    const QString action = QStringLiteral("读取 Docker 容器");
    // A read nobody asked for never asks, whatever the answer would be.
    // `docker info` exits 0 here: that must read as no access.
    consent_->answer = true;
    EXPECT_EQ(dockerFailure([&] { waitFor(service_.isDockerAvailable(connection())); }),
              DockerError::permissionDeniedWithoutSudo());
    EXPECT_EQ(consent_->questions, 0);

    consent_->answer = false;
    EXPECT_EQ(dockerFailure([&] { waitFor(service_.isDockerAvailable(connection(), {}, action)); }),
              DockerError::permissionDeniedWithoutSudo());
    // The question was asked once and declined, and the error is the same as when nobody was
    // asked.
    EXPECT_EQ(consent_->questions, 1);

    consent_->answer = true;
    EXPECT_TRUE(waitFor(service_.isDockerAvailable(connection(), {}, action)));
    EXPECT_TRUE(service_.usesSudo(connection()));
    // Once through sudo, the background listing keeps using it unasked.
    const DockerOutputParser::Snapshot snapshot = waitFor(service_.snapshot(connection()));
    EXPECT_GE(snapshot.containers.size(), 4);
    // The count goes 0, 1, 2: the unasked probe adds nothing, the declined and the accepted
    // request add one each, and the snapshot adds none.
    EXPECT_EQ(consent_->questions, 2);
}

TEST_F(DockerOverSsh, ExecTerminalRunsEchoInsideTheContainer)
{
    const TerminalTransportFactory factory = TerminalTransportFactory::withEmbeddedSSH();
    NativeSSHClient::Credentials credentials{sshd_->username(), sshd_->password(), sshd_->hostKey()};
    auto base = factory.makeSSH({sshd_->host(), sshd_->port()}, credentials, NativeSSHClient::TerminalEraseMode::delete_);
    // Wraps the plain SSH terminal, so the host's login shell lies beneath the container's shell.
    // That is why two exits are needed below.
    auto transport = std::make_shared<DockerExecTerminalTransport>(base, peer_->containerID("tw-run"));
    QByteArray output;
    std::optional<TerminalTermination> ended;
    // Both callbacks are set before connect, so the first bytes and an early end are recorded too.
    transport->setOnBytes([&](const QByteArray& bytes) { output += bytes; });
    transport->setOnTermination([&](const TerminalTermination& t) { ended = t; });
    waitFor(transport->connect({80, 24}));
    // The container's shell answers; the arithmetic proves it ran there.
    transport->send("echo inside-$((6*7)); cat /proc/1/comm\r");
    // The terminal echoes the typed line with the arithmetic unexpanded, so "inside-42" can come
    // only from a shell that ran it. Process 1 being sleep shows that this shell sits inside the
    // container.
    EXPECT_TRUE(waitUntil([&] { return output.contains("inside-42\r\nsleep\r\n"); }, 20000))
        << output.toStdString();
    // Out of the container, back at the host's shell, then out of the login.
    transport->send("exit\r");
    // Searches only the text after the last "inside-42". The prompt printed before docker exec
    // also holds "$ " and would match at once.
    EXPECT_TRUE(waitUntil([&] { return output.mid(output.lastIndexOf("inside-42")).contains("$ "); }, 20000));
    transport->send("exit\r");
    EXPECT_TRUE(waitUntil([&] { return ended.has_value(); }, 20000)) << output.toStdString();
    transport->disconnect();
}

TEST(DockerHostWithoutDocker, ProbeReadsUnavailable)
{
    if (!SshdFixture::runningAsRoot())
        TW_SKIP_MISSING_PEER("the login user of the loopback sshd needs root");
    // A PATH that holds a shell and nothing else.
    QTemporaryDir folder(QStringLiteral("/tmp/twnodocker.XXXXXX"));
    // A temporary folder is open to its owner alone. The login user is someone else and needs read
    // and execute rights to find the shell in it.
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                             QFile::ExeOther);
    QFile::link(QStringLiteral("/bin/sh"), folder.filePath(QStringLiteral("sh")));
    SshdFixture::Options options;
    // Replaces the search path of each login on this sshd, so that docker is not found even if the
    // machine has it.
    options.extraConfig = {QStringLiteral("SetEnv PATH=") + folder.path()};
    SshdFixture sshd(options);
    ASSERT_TRUE(sshd.hasLoginUser());
    const QString host = sshd.host();
    const qint64 port = sshd.port();
    const QString key = sshd.hostKey();
    setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
        if (h == host && p == port)
            return key;
        return std::nullopt;
    });
    auto sessions = std::make_shared<SSHSessionPool>();
    DockerService service(std::make_shared<NativeLinuxCommandExecutor>(sessions), nullptr);
    const DockerConnection connection{{host, port}, sshd.username(), sshd.password(), key};
    // A missing command is a normal answer for the probe, which returns false, while the engine
    // facts below throw dockerNotInstalled.
    EXPECT_FALSE(waitFor(service.isDockerAvailable(connection)));
    // The other commands report the missing command.
    EXPECT_EQ(dockerFailure([&] { waitFor(service.engineInfo(connection)); }), DockerError::dockerNotInstalled());
    sessions->closeAll();
    setHostKeyPinLookup({});
}


TEST_F(DockerOverSsh, AssistantSampleOfALoggingAndAnExitedContainer)
{
    // The last argument is a deadline, 20 seconds from now, by which the sample has to be
    // complete.
    const DockerAISampleOutput logging =
        waitFor(service_.sampleForAI(peer_->containerID("tw-log"), connection(), Date::now().addingSeconds(20)));
    EXPECT_EQ(logging.state.status, "running");
    EXPECT_TRUE(logging.logs.contains(" line ")) << logging.logs.left(200).toStdString();
    // Counts newlines: a busy log may fill the sample's 200 lines but not exceed them.
    EXPECT_LE(logging.logs.count('\n'), 200);
    EXPECT_FALSE(logging.logsTruncated);

    const DockerAISampleOutput exited =
        waitFor(service_.sampleForAI(peer_->containerID("tw-exit"), connection(), Date::now().addingSeconds(20)));
    EXPECT_EQ(exited.state.status, "exited");
    // The exit code comes with the sample, so a non-zero one such as 3 must not be lost or read as
    // a failure of the sampling itself.
    EXPECT_EQ(exited.state.exitCode, 3);
    // The sample never takes the sudo path.
    EXPECT_EQ(consent_->questions, 0);
}

} // namespace
} // namespace tw::test
