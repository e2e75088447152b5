#include "linux/LinuxRuntimeIssue.h"

#include "inventory/KeychainError.h"
#include "linux/LinuxManagementError.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHHostKey.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tw {
namespace {

using Kind = ServerRuntimeIssueKind;
using Recovery = ServerRuntimeRecovery;
using Trust = DesktopSSHHostTrustError;

struct Case {
    const char* name;
    std::exception_ptr error;
    Kind kind;
    Recovery recovery;
    QString message;
    std::optional<QString> detail;
};

template <class E>
std::exception_ptr thrown(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// Each family of failure the Linux paths raise, and what the server's status
// shows for it.
TEST(LinuxRuntimeIssue, FailuresMapToTheirIssues)
{
    const QString refused = QStringLiteral("连接被拒绝。");
    const std::vector<Case> cases{
        {"changed host key", thrown(Trust(Trust::Case::changed)), Kind::credentialsRejected,
         Recovery::configureCredentials, Trust(Trust::Case::changed).userMessage(), std::nullopt},
        {"unapproved host key", thrown(Trust(Trust::Case::unapproved)), Kind::credentialsRejected,
         Recovery::configureCredentials, Trust(Trust::Case::unapproved).userMessage(), std::nullopt},
        {"pin store locked", thrown(Trust(Trust::Case::storageUnavailable)), Kind::authorizationRequired,
         Recovery::authorizeCredentials, Trust(Trust::Case::storageUnavailable).userMessage(), std::nullopt},
        {"bad endpoint", thrown(Trust(Trust::Case::invalidEndpoint)), Kind::failed, Recovery::retry,
         Trust(Trust::Case::invalidEndpoint).userMessage(), std::nullopt},
        {"no credential", thrown(KeychainError::notFound()), Kind::credentialsMissing, Recovery::configureCredentials,
         QStringLiteral("尚未保存此服务器的连接凭据。"), std::nullopt},
        {"locked keyring", thrown(KeychainError::authenticationRequired()), Kind::authorizationRequired,
         Recovery::authorizeCredentials, QStringLiteral("已保存的凭据需要你授权读取。"), std::nullopt},
        {"keyring read", thrown(KeychainError::readFailed(-25300)), Kind::failed, Recovery::retry,
         QStringLiteral("无法访问钥匙串中的服务器凭据。"), KeychainError::readFailed(-25300).userMessage()},
        {"disconnected", thrown(LinuxManagementError::sshDisconnected(QStringLiteral("reset by peer"))),
         Kind::offline, Recovery::retry, QStringLiteral("SSH 连接不可用，请检查服务器和网络。"),
         QStringLiteral("reset by peer")},
        {"not allowed", thrown(LinuxManagementError::permissionDenied(QString())), Kind::permissionDenied,
         Recovery::reviewPermissions, QStringLiteral("当前 SSH 用户没有执行此操作的权限。"), std::nullopt},
        {"unparsable", thrown(LinuxManagementError::parseFailed(QStringLiteral("监控数据"), QStringLiteral("x"))),
         Kind::failed, Recovery::retry, QStringLiteral("无法解析监控数据返回的数据。"), QStringLiteral("x")},
        {"timeout", thrown(NativeSSHClient::Error::timeout()), Kind::offline, Recovery::retry,
         NativeSSHClient::Error::timeout().userMessage(), std::nullopt},
        {"not connected", thrown(NativeSSHClient::Error::notConnected()), Kind::offline, Recovery::retry,
         NativeSSHClient::Error::notConnected().userMessage(), std::nullopt},
        {"refused", thrown(NativeSSHClient::Error::connectionFailed(refused)), Kind::failed, Recovery::retry, refused,
         std::nullopt},
        {"anything else", thrown(std::runtime_error("disk on fire")), Kind::failed, Recovery::retry,
         QStringLiteral("disk on fire"), std::nullopt},
        {"empty text", thrown(std::runtime_error("  ")), Kind::failed, Recovery::retry,
         QStringLiteral("读取服务器数据失败。"), std::nullopt},
        {"no exception type", thrown(42), Kind::failed, Recovery::retry, QStringLiteral("读取服务器数据失败。"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerRuntimeIssue issue = linuxRuntimeIssue(c.error);
        EXPECT_EQ(issue.kind, c.kind);
        EXPECT_EQ(issue.recovery, c.recovery);
        EXPECT_EQ(issue.message, c.message);
        EXPECT_EQ(issue.technicalDetail, c.detail);
    }
}

// Secrets in a message or detail never reach the status.
TEST(LinuxRuntimeIssue, MasksSecretsInMessagesAndDetails)
{
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"login failed: Password: hunter2, retry", "login failed: Password=[REDACTED], retry"},
        {"token=abc;secret =x y", "token=[REDACTED];secret=[REDACTED] y"},
        {"GET https://ops:pw@host.example/x failed", "GET https://[REDACTED]@host.example/x failed"},
        {"nothing to hide", "nothing to hide"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskedRuntimeText(QString::fromUtf8(c.text)), QString::fromUtf8(c.masked)) << c.text;
    }
    const ServerRuntimeIssue issue = linuxRuntimeIssue(
        thrown(LinuxManagementError::sshDisconnected(QStringLiteral("auth with passwd=hunter2 refused"))));
    EXPECT_EQ(issue.technicalDetail, QStringLiteral("auth with passwd=[REDACTED] refused"));
    EXPECT_EQ(linuxRuntimeIssue(thrown(std::runtime_error("authorization: Bearer"))).message,
              QStringLiteral("authorization=[REDACTED]"));
}

} // namespace
} // namespace tw
