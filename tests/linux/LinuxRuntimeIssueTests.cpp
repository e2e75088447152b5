#include "linux/LinuxRuntimeIssue.h"

#include "inventory/KeychainError.h"
#include "linux/LinuxManagementError.h"
#include "ssh/DesktopEmbeddedSSHTransport.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKey.h"
#include "ssh/TrustedHostKeyValidator.h"

#include "runtime/RuntimeIssueTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <stdexcept>
#include <vector>

namespace tw {
namespace {

using Kind = ServerRuntimeIssueKind;
using Recovery = ServerRuntimeRecovery;
using Trust = DesktopSSHHostTrustError;

using test::thrown;

// Each family of failure the Linux paths raise, and what the server's status
// shows for it.
TEST(LinuxRuntimeIssue, FailuresMapToTheirIssues)
{
    const QString refused = QStringLiteral("连接被拒绝。");
    const std::vector<test::RuntimeIssueCase> cases{
        // A host key to confirm is its own issue: the way out is the host-key
        // confirmation, not re-saving the SSH configuration.
        {"changed host key", thrown(Trust(Trust::Case::changed)), Kind::hostKeyUntrusted, Recovery::reviewHostKey,
         Trust(Trust::Case::changed).userMessage(), std::nullopt},
        {"unapproved host key", thrown(Trust(Trust::Case::unapproved)), Kind::hostKeyUntrusted,
         Recovery::reviewHostKey, Trust(Trust::Case::unapproved).userMessage(), std::nullopt},
        {"expired approval", thrown(Trust(Trust::Case::expired)), Kind::hostKeyUntrusted, Recovery::reviewHostKey,
         Trust(Trust::Case::expired).userMessage(), std::nullopt},
        {"terminal key mismatch", thrown(TerminalHostKeyError(TerminalHostKeyError::Kind::mismatch)),
         Kind::hostKeyUntrusted, Recovery::reviewHostKey,
         TerminalHostKeyError(TerminalHostKeyError::Kind::mismatch).userMessage(), std::nullopt},
        {"credential for another endpoint", thrown(Trust(Trust::Case::credentialMismatch)), Kind::credentialsRejected,
         Recovery::configureCredentials, Trust(Trust::Case::credentialMismatch).userMessage(), std::nullopt},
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
        {"connection refused", thrown(SSHConnectionError::network(SSHConnectionError::NetworkCause::refused)),
         Kind::offline, Recovery::retry,
         SSHConnectionError::network(SSHConnectionError::NetworkCause::refused).userMessage(), std::nullopt},
        // An address that does not resolve, or that no connection can go to
        // (0.0.0.1), reads as the network failure it is, not as a key problem.
        {"address that does not resolve",
         thrown(SSHConnectionError::network(SSHConnectionError::NetworkCause::hostNotFound, "0.0.1")), Kind::offline,
         Recovery::retry, SSHConnectionError::network(SSHConnectionError::NetworkCause::hostNotFound).userMessage(),
         std::nullopt},
        {"address no connection goes to", thrown(SSHConnectionError::fromSocketError(EINVAL)), Kind::offline,
         Recovery::retry, SSHConnectionError::network(SSHConnectionError::NetworkCause::unreachable).userMessage(),
         std::nullopt},
        {"password refused", thrown(SSHConnectionError(SSHConnectionError::Kind::passwordRefused)),
         Kind::credentialsRejected, Recovery::configureCredentials,
         SSHConnectionError(SSHConnectionError::Kind::passwordRefused).userMessage(), std::nullopt},
        {"handshake", thrown(SSHConnectionError(SSHConnectionError::Kind::handshakeFailure, "no kex")), Kind::failed,
         Recovery::retry, SSHConnectionError(SSHConnectionError::Kind::handshakeFailure, "no kex").userMessage(),
         std::nullopt},
        {"terminal connection gone", thrown(DesktopEmbeddedSSHError::notConnected()), Kind::offline, Recovery::retry,
         DesktopEmbeddedSSHError::notConnected().userMessage(), std::nullopt},
        {"URL timeout", thrown(URLLoadingError(QNetworkReply::TimeoutError, "timed out")), Kind::offline,
         Recovery::retry, QStringLiteral("网络连接不可用，请检查服务器地址和网络。"), QStringLiteral("timed out")},
        {"URL TLS", thrown(URLLoadingError(QNetworkReply::SslHandshakeFailedError, "bad cert")), Kind::tlsFailed,
         Recovery::reviewTLS, QStringLiteral("TLS 安全连接失败，请检查服务器证书。"), QStringLiteral("bad cert")},
        {"URL other", thrown(URLLoadingError(QNetworkReply::ContentNotFoundError, "404 for https://u:p@h/x")),
         Kind::failed, Recovery::retry, QStringLiteral("网络请求失败。"), QStringLiteral("404 for https://[REDACTED]@h/x")},
        {"anything else", thrown(std::runtime_error("disk on fire")), Kind::failed, Recovery::retry,
         QStringLiteral("disk on fire"), std::nullopt},
        {"empty text", thrown(std::runtime_error("  ")), Kind::failed, Recovery::retry,
         QStringLiteral("读取服务器数据失败。"), std::nullopt},
        {"no exception type", thrown(42), Kind::failed, Recovery::retry, QStringLiteral("读取服务器数据失败。"),
         std::nullopt},
    };
    test::expectRuntimeIssues(cases, [](const std::exception_ptr& error) { return linuxRuntimeIssue(error); });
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
        // The project's redaction rules decide what is hidden: the token,
        // not the scheme word before it.
        {"Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]"},
        {"sent authorization=abc.def", "sent authorization=[REDACTED]"},
        // A quoted value goes whole, blanks inside it included.
        {"login password=\"hunter 2\" refused", "login password=\"[REDACTED]\" refused"},
        {"args {'password': 'hunter 2', 'user': 'root'}", "args {'password': '[REDACTED]', 'user': 'root'}"},
        {"reply {\"password\" : \"x\"}", "reply {\"password\" : \"[REDACTED]\"}"},
        {"reply {\"password\":\"x\",\"user\":\"root\"}", "reply {\"password\":\"[REDACTED]\",\"user\":\"root\"}"},
        {"key sk-abcdefghijklmnop rejected", "key [REDACTED] rejected"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY----- leaked", "[REDACTED] leaked"},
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
