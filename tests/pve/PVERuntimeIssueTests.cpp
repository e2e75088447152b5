// What a failed Proxmox refresh shows as the server's issue.
#include "pve/PVERuntimeIssue.h"

#include "foundation/SecretStore.h"
#include "inventory/KeychainError.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVEError.h"

#include "runtime/RuntimeIssueTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tw {
namespace {

using Kind = ServerRuntimeIssueKind;
using Recovery = ServerRuntimeRecovery;
using Validation = PVEConnectionValidationError;
using StoreError = PVEClusterStoreError;

using test::thrown;

// Errors of several unrelated types arrive as an exception_ptr, so the mapping has to tell them
// apart by their thrown type and then by their code. Kind and recovery go together in the table:
// TLS trouble leads to reviewTLS, missing or rejected credentials to configureCredentials, a
// locked or refused keyring to authorizeCredentials, missing rights to reviewPermissions, and both
// offline and failed to retry. A new error that needs different handling by the user belongs in
// the table with both values.
TEST(PVERuntimeIssue, FailuresMapToTheirIssues)
{
    // Used for the client's own timeout. Errors reported by the transport take the next text
    // instead, although both end as offline with retry.
    const QString unreachable = QStringLiteral("无法连接 PVE 服务器，请检查地址、端口和网络。");
    const QString network = QStringLiteral("网络连接不可用，请检查服务器地址和网络。");
    // Shared by the keyring's notFound and the store's missingCredentials: the user sees the same
    // issue whichever layer noticed the absence. The locked text below is shared in the same way,
    // but a refused unlock has wording of its own under the same kind.
    const QString missing = QStringLiteral("请先配置 PVE API Token 或账号密码。");
    const QString locked = QStringLiteral("PVE 凭据需要你授权读取。");
    // Held in a variable because the row expects this error's own userMessage() back. With an
    // empty server text, as in the 502 row, the message consists of the status alone.
    const PVEError serverError =
        PVEError::httpStatus(500, QStringLiteral("VM 100 not running"));
    // A row holds the name, the error, then the expected kind, recovery, message and optional
    // detail. The network code decides the outcome: SslHandshakeFailedError is tlsFailed,
    // TimeoutError and ConnectionRefusedError are offline, UnknownNetworkError is failed. In these
    // rows the transport's text goes to the detail and a fixed sentence becomes the message.
    // Redaction therefore has to cover both fields: the cookie row checks the message, the token
    // row the detail, where the token and the user part of the URL are replaced but the host
    // stays. A thrown int carries no text, so it gets the generic sentence.
    const std::vector<test::RuntimeIssueCase> cases{
        // A certificate the system refused is reviewed, not retried.
        {"certificate refused", thrown(PVEError::networkError(QNetworkReply::SslHandshakeFailedError, "self-signed")),
         Kind::tlsFailed, Recovery::reviewTLS, QStringLiteral("TLS 安全连接失败，请检查服务器证书。"),
         QStringLiteral("self-signed")},
        {"certificate not confirmed yet", thrown(Validation(Validation::Case::certificateConfirmationRequired)),
         Kind::tlsFailed, Recovery::reviewTLS, Validation(Validation::Case::certificateConfirmationRequired).userMessage(),
         std::nullopt},
        {"certificate changed", thrown(Validation(Validation::Case::certificateChanged)), Kind::tlsFailed,
         Recovery::reviewTLS, Validation(Validation::Case::certificateChanged).userMessage(), std::nullopt},
        {"no certificate shown", thrown(PVEError::sslCertificateInvalid()), Kind::tlsFailed, Recovery::reviewTLS,
         QStringLiteral("PVE TLS 证书校验失败，请检查证书或自签名证书设置。"), std::nullopt},
        // Every way the keyring fails is a row of its own.
        {"keyring: nothing saved", thrown(KeychainError::notFound()), Kind::credentialsMissing,
         Recovery::configureCredentials, missing, std::nullopt},
        {"store: nothing saved", thrown(StoreError(StoreError::Case::missingCredentials)), Kind::credentialsMissing,
         Recovery::configureCredentials, missing, std::nullopt},
        {"keyring: locked", thrown(KeychainError::authenticationRequired()), Kind::authorizationRequired,
         Recovery::authorizeCredentials, locked, std::nullopt},
        {"store: locked", thrown(StoreError(StoreError::Case::keychainAuthenticationRequired)),
         Kind::authorizationRequired, Recovery::authorizeCredentials, locked, std::nullopt},
        {"keyring: unlock refused", thrown(KeychainError::readFailed(SecretStatus::authFailed)),
         Kind::authorizationRequired, Recovery::authorizeCredentials,
         QStringLiteral("读取 PVE 凭据的钥匙串授权被拒绝，请重新授权。"), std::nullopt},
        {"keyring: no Secret Service", thrown(KeychainError::secretServiceUnavailable()), Kind::failed,
         Recovery::retry, secretServiceUnavailableMessage(), std::nullopt},
        {"keyring: other failure", thrown(KeychainError::readFailed(SecretStatus::ioFailure)), Kind::failed,
         Recovery::retry, QStringLiteral("无法访问钥匙串中的服务器凭据。"),
         KeychainError::readFailed(SecretStatus::ioFailure).userMessage()},
        {"unauthorised", thrown(PVEError::unauthorized()), Kind::credentialsRejected, Recovery::configureCredentials,
         QStringLiteral("PVE 拒绝了当前凭据，请检查账号、密码或 Token。"), std::nullopt},
        {"credential bound elsewhere", thrown(Validation(Validation::Case::credentialRebindingRequired)),
         Kind::credentialsRejected, Recovery::configureCredentials,
         Validation(Validation::Case::credentialRebindingRequired).userMessage(), std::nullopt},
        {"permission", thrown(PVEError::permissionDenied()), Kind::permissionDenied, Recovery::reviewPermissions,
         QStringLiteral("PVE 账号没有读取所需资源的权限。"), std::nullopt},
        // Timeouts: the client's own limit, the server's 408 and the
        // transport's.
        {"request timed out", thrown(PVEError::timeout()), Kind::offline, Recovery::retry, unreachable,
         PVEError::timeout().userMessage()},
        {"transport timed out", thrown(PVEError::networkError(QNetworkReply::TimeoutError, "timed out")),
         Kind::offline, Recovery::retry, network, QStringLiteral("timed out")},
        {"connection refused", thrown(PVEError::networkError(QNetworkReply::ConnectionRefusedError, "refused")),
         Kind::offline, Recovery::retry, network, QStringLiteral("refused")},
        // A server that answered says so, with its status and words.
        {"HTTP error", thrown(serverError), Kind::failed, Recovery::retry, serverError.userMessage(), std::nullopt},
        {"HTTP error without words", thrown(PVEError::httpStatus(502, {})), Kind::failed, Recovery::retry,
         QStringLiteral("PVE 服务器返回了错误（HTTP 502）。"), std::nullopt},
        {"parsing", thrown(Validation(Validation::Case::parsingFailed)), Kind::failed, Recovery::retry,
         QStringLiteral("PVE 返回的数据无法解析。"), std::nullopt},
        {"terminal proxy missing", thrown(StoreError(StoreError::Case::missingTerminalProxy)), Kind::failed,
         Recovery::retry, StoreError(StoreError::Case::missingTerminalProxy).userMessage(), std::nullopt},
        // Secrets never reach the status, whatever carried them.
        {"cookie in a message", thrown(PVEError::httpStatus(500, "bad PVEAuthCookie=PVE:root@pam:65F0::c2ln")),
         Kind::failed, Recovery::retry,
         QStringLiteral("PVE 服务器返回了错误（HTTP 500）：bad PVEAuthCookie=[REDACTED]"), std::nullopt},
        {"token in a transport text",
         thrown(PVEError::networkError(QNetworkReply::UnknownNetworkError,
                                       "sent Authorization: PVEAPIToken=root@pam!ci=5f0c3a5e to https://u:p@h")),
         Kind::failed, Recovery::retry, QStringLiteral("网络请求失败。"),
         QStringLiteral("sent Authorization=[REDACTED] to https://[REDACTED]@h")},
        {"anything else", thrown(std::runtime_error("disk on fire")), Kind::failed, Recovery::retry,
         QStringLiteral("disk on fire"), std::nullopt},
        {"no exception type", thrown(42), Kind::failed, Recovery::retry, QStringLiteral("读取服务器数据失败。"),
         std::nullopt},
    };
    // The lambda passes the exception on untouched, so the classification under test is wholly
    // that of pveRuntimeIssue, and the comparison of rows stays in the shared helper.
    test::expectRuntimeIssues(cases, [](const std::exception_ptr& error) { return pveRuntimeIssue(error); });
}

} // namespace
} // namespace tw
