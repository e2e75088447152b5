// The classifier's order of rules, the source of a text (a failed remote
// command or anything else), and the display message with its one blank.

#include "docker/DockerError.h"
#include "ssh/NativeSSHClient.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tw::DockerError;
using tw::NativeSSHClient;

namespace {

// Runs DockerError::classify on errors built in place, so no connection or Docker daemon is
// involved. The first test wraps each table text in NativeSSHClient::Error::commandFailed; the
// others pass different exceptions and check which text survives into the result and into
// displayMessage. The tests share no state and can run in any order.
struct TextCase {
    const char* text;
    DockerError expected;
};

TEST(DockerErrorTests, FailedRemoteCommandTextsClassifyByTheFirstMatchingGroup)
{
    // Mixed case such as "Permission Denied" shows that matching ignores case. A text that no
    // group matches, even an empty one, must come back unchanged inside commandFailed.
    const TextCase cases[] = {
        {"Got Permission Denied while trying to connect", DockerError::permissionDenied()},
        {"sudo: a password is required", DockerError::permissionDenied()},
        {"ops is not in the sudoers file.", DockerError::permissionDenied()},
        {"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?",
         DockerError::daemonUnavailable()},
        {"Error: No Such Container: abc", DockerError::containerNotFound()},
        {"sh: docker: not found", DockerError::dockerNotInstalled()},
        {"bash: docker: command not found", DockerError::dockerNotInstalled()},
        // The earlier group wins.
        {"permission denied; no such container", DockerError::permissionDenied()},
        // "ssh" means nothing for a command that ran.
        {"ssh-agent said something", DockerError::commandFailed("ssh-agent said something")},
        {"", DockerError::commandFailed("")},
    };
    for (const TextCase& c : cases) {
        // One EXPECT serves all rows, so the trace is what names the failing text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DockerError::classify(NativeSSHClient::Error::commandFailed(QString::fromUtf8(c.text))), c.expected);
    }
}

TEST(DockerErrorTests, OtherFailuresUseTheConnectionWordsAndKeepTheirText)
{
    // "timeout" counts as a connection word here because the error did not come from a command
    // that ran; "disk full" below has none and falls to commandFailed.
    EXPECT_EQ(DockerError::classify(std::runtime_error("socket timeout")), DockerError::sshDisconnected("socket timeout"));
    EXPECT_EQ(DockerError::classify(std::runtime_error("SSH 连接中断")), DockerError::sshDisconnected("SSH 连接中断"));
    EXPECT_EQ(DockerError::classify(std::runtime_error("disk full")), DockerError::commandFailed("disk full"));
    EXPECT_EQ(DockerError::classify(std::runtime_error("no such container x")), DockerError::containerNotFound());
    // A marker of the probe, lower-cased, is recognised.
    EXPECT_EQ(DockerError::classify(std::runtime_error("__TARNWICK_DOCKER_NOT_INSTALLED__")),
              DockerError::dockerNotInstalled());
    // An error that is already classified passes through as it is, not rewrapped by its text.
    EXPECT_EQ(DockerError::classify(DockerError::parseFailed("x")), DockerError::parseFailed("x"));
    // Only the case is compared, which leaves the carried text open.
    EXPECT_EQ(DockerError::classify(NativeSSHClient::Error::notConnected()).value(),
              DockerError::Case::sshDisconnected);
}

TEST(DockerErrorTests, TimeoutAndDisplayMessages)
{
    // The client's own timeout becomes commandFailed, unlike the "socket timeout" text above,
    // which gives sshDisconnected.
    const DockerError timeout = DockerError::classify(NativeSSHClient::Error::timeout());
    EXPECT_EQ(timeout, DockerError::commandFailed(QStringLiteral("SSH 连接或命令执行超时，请重试。")));
    EXPECT_EQ(timeout.displayMessage(), QStringLiteral("Docker 命令执行失败。 SSH 连接或命令执行超时，请重试。"));
    EXPECT_EQ(DockerError::parseFailed(QStringLiteral("实时快照缺少分段标记")).displayMessage(),
              QStringLiteral("Docker 返回了无法识别的数据。 实时快照缺少分段标记"));
    EXPECT_EQ(DockerError::daemonUnavailable().displayMessage(),
              QStringLiteral("Docker Engine 离线，请确认 Docker 服务正在运行。"));
    // With an empty detail the blank is dropped too, so the message ends at its full stop.
    EXPECT_EQ(DockerError::commandFailed({}).displayMessage(), QStringLiteral("Docker 命令执行失败。"));
    // Equality includes the detail, so the EXPECT_EQ checks above compare texts as well as cases.
    EXPECT_NE(DockerError::commandFailed("a"), DockerError::commandFailed("b"));
}

} // namespace
