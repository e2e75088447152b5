#include "pve/PVERuntimeIssue.h"

#include "foundation/AppLanguage.h"
#include "inventory/KeychainError.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVEError.h"

#include <QRegularExpression>

namespace tw {

namespace {

ServerRuntimeRecovery recoveryFor(ServerRuntimeIssueKind kind)
{
    switch (kind) {
    case ServerRuntimeIssueKind::credentialsMissing:
    case ServerRuntimeIssueKind::credentialsRejected:
        return ServerRuntimeRecovery::configureCredentials;
    case ServerRuntimeIssueKind::authorizationRequired:
        return ServerRuntimeRecovery::authorizeCredentials;
    case ServerRuntimeIssueKind::permissionDenied:
        return ServerRuntimeRecovery::reviewPermissions;
    case ServerRuntimeIssueKind::tlsFailed:
        return ServerRuntimeRecovery::reviewTLS;
    case ServerRuntimeIssueKind::offline:
    case ServerRuntimeIssueKind::failed:
        break;
    }
    return ServerRuntimeRecovery::retry;
}

// Tickets, tokens and passwords never reach a status text.
QString masked(QString text)
{
    static const QRegularExpression secret(
        QStringLiteral(R"((PVEAPIToken=[^\s=]+=|PVEAuthCookie=|password=|secret=|ticket=)[^\s&;,]+)"),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(secret, QStringLiteral("\\1***"));
    return text;
}

ServerRuntimeIssue issue(ServerRuntimeIssueKind kind, QString message, std::optional<QString> detail = std::nullopt)
{
    ServerRuntimeIssue out;
    out.kind = kind;
    out.message = masked(std::move(message));
    if (detail)
        out.technicalDetail = masked(*detail);
    out.recovery = recoveryFor(kind);
    return out;
}

ServerRuntimeIssue fromPVEError(const PVEError& error)
{
    using Case = PVEError::Case;
    switch (error.value()) {
    case Case::unauthorized:
        return issue(ServerRuntimeIssueKind::credentialsRejected,
                     localized("PVE 拒绝了当前凭据，请检查账号、密码或 Token。"));
    case Case::permissionDenied:
        return issue(ServerRuntimeIssueKind::permissionDenied, localized("PVE 账号没有读取所需资源的权限。"));
    case Case::connectionFailed:
    case Case::hostNotFound:
    case Case::timeout:
        return issue(ServerRuntimeIssueKind::offline, localized("无法连接 PVE 服务器，请检查地址、端口和网络。"),
                     error.userMessage());
    case Case::sslCertificateInvalid:
        return issue(ServerRuntimeIssueKind::tlsFailed,
                     localized("PVE TLS 证书校验失败，请检查证书或自签名证书设置。"));
    default:
        return issue(ServerRuntimeIssueKind::failed, error.userMessage());
    }
}

} // namespace

ServerRuntimeIssue pveRuntimeIssue(const std::exception_ptr& failure)
{
    using Validation = PVEConnectionValidationError::Case;
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const PVEClusterStoreError& error) {
        if (error.value() == PVEClusterStoreError::Case::missingCredentials)
            return issue(ServerRuntimeIssueKind::credentialsMissing, localized("请先配置 PVE API Token 或账号密码。"));
        if (error.value() == PVEClusterStoreError::Case::keychainAuthenticationRequired)
            return issue(ServerRuntimeIssueKind::authorizationRequired, localized("PVE 凭据需要你授权读取。"));
        return issue(ServerRuntimeIssueKind::failed, error.userMessage());
    } catch (const PVEConnectionValidationError& error) {
        switch (error.value()) {
        case Validation::credentialRebindingRequired:
            return issue(ServerRuntimeIssueKind::credentialsRejected, error.userMessage());
        case Validation::certificateConfirmationRequired:
        case Validation::certificateChanged:
            return issue(ServerRuntimeIssueKind::tlsFailed, error.userMessage());
        default:
            return issue(ServerRuntimeIssueKind::failed, error.userMessage());
        }
    } catch (const PVEError& error) {
        return fromPVEError(error);
    } catch (const KeychainError&) {
        return issue(ServerRuntimeIssueKind::failed, localized("无法访问钥匙串中的服务器凭据。"));
    } catch (const std::exception& error) {
        const QString message = userMessageOf(error);
        return issue(ServerRuntimeIssueKind::failed, message.isEmpty() ? localized("读取服务器数据失败。") : message);
    } catch (...) {
    }
    return issue(ServerRuntimeIssueKind::failed, localized("读取服务器数据失败。"));
}

} // namespace tw
