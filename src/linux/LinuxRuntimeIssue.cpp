#include "linux/LinuxRuntimeIssue.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "inventory/KeychainError.h"
#include "linux/LinuxManagementError.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHHostKey.h"

#include <QRegularExpression>

namespace tw {

namespace {

using Kind = ServerRuntimeIssueKind;
using Recovery = ServerRuntimeRecovery;

ServerRuntimeIssue issue(Kind kind, Recovery recovery, const QString& message,
                         const std::optional<QString>& detail = std::nullopt)
{
    ServerRuntimeIssue result;
    result.kind = kind;
    result.recovery = recovery;
    result.message = maskedRuntimeText(message);
    if (detail)
        result.technicalDetail = maskedRuntimeText(*detail);
    return result;
}

ServerRuntimeIssue trustIssue(const DesktopSSHHostTrustError& error)
{
    using Case = DesktopSSHHostTrustError::Case;
    switch (error.value()) {
    case Case::unapproved:
    case Case::changed:
    case Case::expired:
    case Case::invalidPublicKey:
    case Case::credentialMismatch:
        return issue(Kind::credentialsRejected, Recovery::configureCredentials, error.userMessage());
    case Case::storageUnavailable:
        return issue(Kind::authorizationRequired, Recovery::authorizeCredentials, error.userMessage());
    case Case::invalidEndpoint:
        break;
    }
    return issue(Kind::failed, Recovery::retry, error.userMessage());
}

ServerRuntimeIssue keychainIssue(const KeychainError& error)
{
    using Case = KeychainError::Case;
    switch (error.value()) {
    case Case::notFound:
        return issue(Kind::credentialsMissing, Recovery::configureCredentials,
                     localized("尚未保存此服务器的连接凭据。"));
    case Case::authenticationRequired:
        return issue(Kind::authorizationRequired, Recovery::authorizeCredentials,
                     localized("已保存的凭据需要你授权读取。"));
    case Case::readFailed:
    case Case::saveFailed:
    case Case::deleteFailed:
    case Case::secretServiceUnavailable:
        break;
    }
    return issue(Kind::failed, Recovery::retry, localized("无法访问钥匙串中的服务器凭据。"), error.userMessage());
}

ServerRuntimeIssue linuxIssue(const LinuxManagementError& error)
{
    using Case = LinuxManagementError::Case;
    switch (error.value()) {
    case Case::sshDisconnected:
        return issue(Kind::offline, Recovery::retry, localized("SSH 连接不可用，请检查服务器和网络。"),
                     error.detail());
    case Case::permissionDenied:
        return issue(Kind::permissionDenied, Recovery::reviewPermissions,
                     localized("当前 SSH 用户没有执行此操作的权限。"), error.detail());
    default:
        return issue(Kind::failed, Recovery::retry, error.userMessage(), error.detail());
    }
}

ServerRuntimeIssue runnerIssue(const NativeSSHClient::Error& error)
{
    using Case = NativeSSHClient::Error::Case;
    switch (error.value()) {
    case Case::timeout:
    case Case::notConnected:
        return issue(Kind::offline, Recovery::retry, error.userMessage());
    case Case::launchFailed:
    case Case::commandFailed:
    case Case::invalidEndpoint:
        break;
    }
    return issue(Kind::failed, Recovery::retry, error.userMessage());
}

ServerRuntimeIssue otherIssue(const QString& ownMessage)
{
    ServerRuntimeIssue result = issue(Kind::failed, Recovery::retry, ownMessage);
    if (result.message.trimmed().isEmpty())
        result.message = localized("读取服务器数据失败。");
    return result;
}

} // namespace

QString maskedRuntimeText(const QString& text)
{
    static const QRegularExpression secretValue(
        QStringLiteral("(password|passwd|token|secret|authorization)\\s*[:=]\\s*[^\\s,;]+"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression urlCredentials(QStringLiteral("(https?://)[^/@\\s]+:[^/@\\s]+@"),
                                                   QRegularExpression::CaseInsensitiveOption);
    QString masked = text;
    masked.replace(secretValue, QStringLiteral("\\1=[REDACTED]"));
    masked.replace(urlCredentials, QStringLiteral("\\1[REDACTED]@"));
    return masked;
}

ServerRuntimeIssue linuxRuntimeIssue(const std::exception& failure)
{
    if (const auto* trust = dynamic_cast<const DesktopSSHHostTrustError*>(&failure))
        return trustIssue(*trust);
    if (const auto* keychain = dynamic_cast<const KeychainError*>(&failure))
        return keychainIssue(*keychain);
    if (const auto* management = dynamic_cast<const LinuxManagementError*>(&failure))
        return linuxIssue(*management);
    if (const auto* runner = dynamic_cast<const NativeSSHClient::Error*>(&failure))
        return runnerIssue(*runner);
    return otherIssue(userMessageOf(failure));
}

ServerRuntimeIssue linuxRuntimeIssue(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return linuxRuntimeIssue(error);
    } catch (...) {
        return otherIssue(QString());
    }
}

} // namespace tw
