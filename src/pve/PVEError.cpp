#include "pve/PVEError.h"

#include "foundation/AppLanguage.h"

namespace tw {

PVEError PVEError::forStatus(int status)
{
    switch (status) {
    case 401:
        return unauthorized();
    case 403:
        return permissionDenied();
    case 404:
        return hostNotFound();
    case 408:
        return timeout();
    default:
        return connectionFailed(QStringLiteral("HTTP ") + QString::number(status));
    }
}

QString PVEError::userMessage() const
{
    switch (case_) {
    case Case::connectionFailed:
    case Case::networkError:
        return text_;
    case Case::taskFailed:
        return localized("PVE 任务失败：%@", {text_});
    case Case::versionIncompatible:
        return localized("PVE 版本不兼容：%@", {text_});
    case Case::unauthorized:
        return localized("PVE 认证失败，请检查账号、密码或 Token。");
    case Case::permissionDenied:
        return localized("PVE 账号没有执行此操作的权限。");
    case Case::hostNotFound:
        return localized("PVE 服务器上找不到请求的资源，请检查地址和网络。");
    case Case::invalidResponse:
        return localized("PVE 返回了无法识别的响应。");
    case Case::sslCertificateInvalid:
        return localized("PVE TLS 证书校验失败。");
    case Case::timeout:
        return localized("PVE 请求超时，请稍后重试。");
    case Case::consoleRequiresPasswordAuthentication:
        return localized("PVE 官方控制台需要账号密码会话。请将此 PVE 连接改为账号密码认证后重试。");
    case Case::invalidConsoleURL:
        return localized("无法构建 PVE 控制台地址。请检查服务器地址、节点和实例信息。");
    }
    return {};
}

QString PVEConnectionValidationError::userMessage() const
{
    switch (case_) {
    case Case::credentialRebindingRequired:
        return localized("PVE 凭据尚未绑定此地址或连接设置已变化。请在认证设置中重新输入并绑定凭据；旧凭据仍保留在钥匙串。");
    case Case::targetChanged:
        return localized("PVE 目标、认证或连接设置已变化，请重新选择目标并重试。");
    case Case::responseTooLarge:
        return localized("PVE 响应超过本次读取大小限制，结果未作为完整数据使用。");
    case Case::certificateConfirmationRequired:
        return localized("请在 PVE 认证设置中核对并确认此地址的证书 SHA-256 指纹。");
    case Case::certificateChanged:
        return localized("PVE 证书指纹已变化，连接已阻止。请在认证设置中重新核验证书。");
    case Case::parsingFailed:
        return localized("PVE 返回的数据无法解析。");
    }
    return {};
}

bool isPVEError(const std::exception_ptr& failure, PVEError::Case value)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const PVEError& error) {
        return error.value() == value;
    } catch (...) {
        return false;
    }
}

bool isPVEValidationError(const std::exception_ptr& failure, PVEConnectionValidationError::Case value)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const PVEConnectionValidationError& error) {
        return error.value() == value;
    } catch (...) {
        return false;
    }
}

} // namespace tw
