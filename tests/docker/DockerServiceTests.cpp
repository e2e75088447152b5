// The command texts byte for byte, quoting, clamps and time limits, and the
// sudo path: asked once through the consent, the password on standard input
// only, remembered per connection until a sudo run fails.

#include "docker/DockerService.h"
#include "foundation/Async.h"
#include "linux/ScriptedExecutor.h"

#include <gtest/gtest.h>

using namespace tw;
using tw::test::FixedConsent;
using tw::test::ScriptedExecutor;

namespace {

const QString kEngineJSON = QStringLiteral(R"({"ServerVersion":"20.10.24","NCPU":4})");
// What `docker info --format "{{json .}}"` prints, with status 0, for a user
// without access to the socket (captured from Docker 20.10).
const QString kNoAccessJSON = QStringLiteral(
    R"({"ServerErrors":["permission denied while trying to connect to the Docker daemon socket at unix:///run/docker.sock: Get \"http://%2Frun%2Fdocker.sock/v1.24/info\": dial unix /run/docker.sock: connect: permission denied"],"ClientInfo":{"Debug":false}})");

struct Fixture {
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    std::shared_ptr<FixedConsent> consent;
    std::unique_ptr<DockerService> service;

    explicit Fixture(bool consentAnswer = true)
        : consent(std::make_shared<FixedConsent>(consentAnswer)),
          service(std::make_unique<DockerService>(executor, consent))
    {
    }
};

DockerError dockerFailure(QCoro::Task<void> task)
{
    try {
        waitFor(std::move(task));
    } catch (const DockerError& error) {
        return error;
    }
    ADD_FAILURE() << "no DockerError";
    return DockerError::commandFailed("none");
}

TEST(DockerServiceTests, CommandTextsAreExact)
{
    EXPECT_EQ(dockerAvailabilityProbeCommand(),
              R"(LC_ALL=C sh -c 'if ! command -v docker >/dev/null 2>&1; then printf "__TARNWICK_DOCKER_NOT_INSTALLED__\n"; exit 0; fi; docker info --format "{{json .}}"')");
    EXPECT_EQ(dockerEngineFactsCommand(),
              R"(LC_ALL=C sh -c 'docker info --format "{{json .}}"; printf "\n__TARNWICK_VOLUMES__="; docker volume ls -q | wc -l')");
    EXPECT_EQ(dockerSnapshotCommand(),
              R"(LC_ALL=C sh -c 'printf "__TARNWICK_CONTAINERS__\n"; docker ps -a --no-trunc --format "{{json .}}"; printf "__TARNWICK_STATS__\n"; docker stats --no-stream --format "{{json .}}"')");
    EXPECT_EQ(dockerActionCommand(DockerContainerAction::stop, "a'b"), R"(docker stop -- 'a'"'"'b')");
    EXPECT_EQ(dockerActionCommand(DockerContainerAction::unpause, "web"), "docker unpause -- 'web'");
    struct Tail {
        int requested;
        const char* sent;
    };
    for (const Tail t : {Tail{0, "1"}, Tail{-5, "1"}, Tail{9000, "5000"}, Tail{500, "500"}})
        EXPECT_EQ(dockerLogsCommand("web", t.requested),
                  QStringLiteral("docker logs --tail %1 --timestamps 'web' 2>&1").arg(QLatin1String(t.sent)));
    EXPECT_EQ(dockerActionTimeout(DockerContainerAction::restart), 45);
    for (auto action : {DockerContainerAction::start, DockerContainerAction::stop, DockerContainerAction::pause,
                        DockerContainerAction::unpause})
        EXPECT_EQ(dockerActionTimeout(action), 30);
}

TEST(DockerServiceTests, ProbeReadsMissingDockerAndRefusedDaemonAccess)
{
    Fixture missing;
    missing.executor->answer("__TARNWICK_DOCKER_NOT_INSTALLED__\n");
    EXPECT_FALSE(waitFor(missing.service->isDockerAvailable(test::testConnection())));

    Fixture present;
    present.executor->answer(kEngineJSON + "\n");
    EXPECT_TRUE(waitFor(present.service->isDockerAvailable(test::testConnection())));

    // `docker info` exits 0 without access: that is no access, not an empty
    // engine. With consent refused, or no consent to ask, the caller sees a
    // refusal whose sudo retry never ran.
    Fixture refused(false);
    refused.executor->answer(kNoAccessJSON + "\n");
    auto probing = [&]() -> QCoro::Task<void> {
        co_await refused.service->isDockerAvailable(test::testConnection(), {}, QStringLiteral("读取 Docker 容器"));
    };
    EXPECT_EQ(dockerFailure(probing()), DockerError::permissionDeniedWithoutSudo());
    EXPECT_EQ(refused.consent->questions, 1);
    EXPECT_EQ(refused.executor->runs.size(), 1u);
    // A probe nobody asked for (a poll) never asks, whatever the answer
    // would have been.
    Fixture polled(true);
    polled.executor->answer(kNoAccessJSON + "\n");
    auto polling = [&]() -> QCoro::Task<void> { co_await polled.service->isDockerAvailable(test::testConnection()); };
    EXPECT_EQ(dockerFailure(polling()), DockerError::permissionDeniedWithoutSudo());
    EXPECT_EQ(polled.consent->questions, 0);
    EXPECT_EQ(polled.executor->runs.size(), 1u);
    Fixture unasked;
    unasked.service = std::make_unique<DockerService>(unasked.executor, nullptr);
    unasked.executor->answer(kNoAccessJSON + "\n");
    auto probingUnasked = [&]() -> QCoro::Task<void> {
        co_await unasked.service->isDockerAvailable(test::testConnection());
    };
    EXPECT_EQ(dockerFailure(probingUnasked()), DockerError::permissionDeniedWithoutSudo());
    EXPECT_EQ(unasked.executor->runs.size(), 1u);

    // A stopped daemon reads as offline.
    Fixture offline;
    offline.executor->answer(
        R"({"ServerErrors":["Cannot connect to the Docker daemon at unix:///run/docker.sock. Is the docker daemon running?"]})");
    auto probingOffline = [&]() -> QCoro::Task<void> {
        co_await offline.service->isDockerAvailable(test::testConnection());
    };
    EXPECT_EQ(dockerFailure(probingOffline()), DockerError::daemonUnavailable());
}

TEST(DockerServiceTests, RefusedCommandRetriesThroughSudoAfterConsentAndRemembersIt)
{
    Fixture f;
    const LinuxCommandConnection connection = test::testConnection();
    f.executor->answer(kNoAccessJSON);
    f.executor->answer(kEngineJSON + "\n__TARNWICK_VOLUMES__=2\n");
    const DockerEngineInfo info = waitFor(f.service->engineInfo(connection, {}, QStringLiteral("读取 Docker 容器")));
    EXPECT_EQ(info.volumes, 2);
    ASSERT_EQ(f.executor->runs.size(), 2u);
    const test::ScriptRun& elevated = f.executor->runs.at(1);
    EXPECT_EQ(elevated.script, "sudo -S -p '' -- sh -c " + shellQuoted("exec </dev/null\n" + dockerEngineFactsCommand()));
    // The password (with a quote, a blank) travels on standard input only.
    EXPECT_EQ(elevated.standardInput, connection.password + "\n");
    EXPECT_FALSE(elevated.script.contains(connection.password));
    EXPECT_EQ(elevated.timeout, 20);
    EXPECT_TRUE(f.service->usesSudo(connection));

    // The next command goes straight through sudo, without asking again.
    f.executor->answer("");
    waitFor(f.service->perform(DockerContainerAction::restart, "web", connection));
    ASSERT_EQ(f.executor->runs.size(), 3u);
    EXPECT_TRUE(f.executor->runs.at(2).script.startsWith("sudo -S -p '' -- sh -c "));
    EXPECT_EQ(f.executor->runs.at(2).timeout, 45);
    EXPECT_EQ(f.consent->questions, 1);

    // Another user on the same host is handled on its own.
    LinuxCommandConnection other = connection;
    other.username = "deploy";
    EXPECT_FALSE(f.service->usesSudo(other));

    // A failed sudo run forgets the connection: the next try is plain.
    f.executor->failWith("Error: No such container: gone");
    EXPECT_EQ(dockerFailure(f.service->perform(DockerContainerAction::stop, "gone", connection)),
              DockerError::containerNotFound());
    EXPECT_FALSE(f.service->usesSudo(connection));
    f.executor->answer("ok");
    EXPECT_EQ(waitFor(f.service->logs("web", 200, connection)), "ok");
    EXPECT_EQ(f.executor->runs.back().script, dockerLogsCommand("web", 200));
}

TEST(DockerServiceTests, SudoRefusedReadsAsPermissionDeniedAndOtherFailuresAreNotRetried)
{
    Fixture f;
    f.executor->failWith("permission denied while trying to connect");
    f.executor->failWith("sudo: 1 incorrect password attempt");
    EXPECT_EQ(dockerFailure(f.service->perform(DockerContainerAction::start, "web", test::testConnection())),
              DockerError::permissionDenied());
    EXPECT_EQ(DockerError::permissionDenied().displayMessage(),
              QStringLiteral("Docker 权限不足，当前 SSH 用户无法直接访问 Docker daemon，sudo 授权也未通过。"));
    EXPECT_EQ(DockerError::permissionDeniedWithoutSudo().displayMessage(),
              QStringLiteral("Docker 权限不足，当前 SSH 用户无法直接访问 Docker daemon；未同意使用 SSH 登录密码，"
                             "因此没有通过 sudo 重试。可在 Docker 页点「重新检测」授权 sudo。"));

    Fixture daemon;
    daemon.executor->failWith("Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
    EXPECT_EQ(dockerFailure(daemon.service->perform(DockerContainerAction::start, "web", test::testConnection())),
              DockerError::daemonUnavailable());
    EXPECT_EQ(daemon.executor->runs.size(), 1u);
    EXPECT_EQ(daemon.consent->questions, 0);
}

TEST(DockerServiceTests, ContainerIDsThatDockerCouldNotHaveMadeNeverReachACommand)
{
    Fixture f;
    for (const char* id : {"-rf", "a b", "$(reboot)", "", "a'b"})
        EXPECT_EQ(dockerFailure(f.service->perform(DockerContainerAction::stop, QString::fromUtf8(id),
                                                   test::testConnection())),
                  DockerError::containerNotFound())
            << id;
    EXPECT_TRUE(f.executor->runs.empty());
}

TEST(DockerServiceTests, CancellationStaysCancellationDuringTheSudoAttempt)
{
    Fixture f;
    std::stop_source stop;
    f.executor->failWith("permission denied");
    f.executor->stopDuringRun(&stop);
    EXPECT_THROW(waitFor(f.service->perform(DockerContainerAction::start, "web", test::testConnection(),
                                            stop.get_token())),
                 CancellationError);
    EXPECT_FALSE(f.service->usesSudo(test::testConnection()));
}

} // namespace
