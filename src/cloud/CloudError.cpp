/*
 * Gives cloud failures their names, user texts and a common form. caseName feeds both stream
 * operators, so logs show the precise case, while userMessage folds several cases into one
 * localized sentence. rethrowNormalizedCloudError sits at the end of an operation's error path and
 * narrows whatever was caught to a few known exception types.
 */
#include "cloud/CloudError.h"

#include "cloud/CloudText.h"
#include "cloud/vault/VaultErrors.h"

#include <QDebug>

#include <ostream>

namespace tw {

// The status is part of the name, as in "httpStatus(404)". With no default label, a compiler can
// warn when a new case is left out; the last return covers a value outside the enumerators.
QString CloudError::caseName() const
{
    switch (case_) {
    case Case::httpStatus:
        return QStringLiteral("httpStatus(%1)").arg(statusCode_);
    case Case::invalidConfiguration:
        return QStringLiteral("invalidConfiguration");
    case Case::invalidRequest:
        return QStringLiteral("invalidRequest");
    case Case::invalidCallback:
        return QStringLiteral("invalidCallback");
    case Case::authorizationDenied:
        return QStringLiteral("authorizationDenied");
    case Case::callbackConsumed:
        return QStringLiteral("callbackConsumed");
    case Case::notAuthenticated:
        return QStringLiteral("notAuthenticated");
    case Case::sessionChanged:
        return QStringLiteral("sessionChanged");
    case Case::operationInProgress:
        return QStringLiteral("operationInProgress");
    case Case::invalidIdentity:
        return QStringLiteral("invalidIdentity");
    case Case::reauthenticationRequired:
        return QStringLiteral("reauthenticationRequired");
    case Case::deviceQuotaExceeded:
        return QStringLiteral("deviceQuotaExceeded");
    case Case::identityUnavailable:
        return QStringLiteral("identityUnavailable");
    case Case::vaultUnavailable:
        return QStringLiteral("vaultUnavailable");
    case Case::networkUnavailable:
        return QStringLiteral("networkUnavailable");
    case Case::responseTooLarge:
        return QStringLiteral("responseTooLarge");
    case Case::invalidResponse:
        return QStringLiteral("invalidResponse");
    case Case::accountDeleted:
        return QStringLiteral("accountDeleted");
    }
    return QStringLiteral("unknown");
}

QString CloudError::userMessage() const
{
    switch (case_) {
    case Case::authorizationDenied:
        return cloudLocalized(TW_TEXT("登录已取消或未获授权。"));
    case Case::notAuthenticated:
    case Case::reauthenticationRequired:
        return cloudLocalized(TW_TEXT("账号登录已失效，请重新登录。"));
    case Case::accountDeleted:
        return cloudLocalized(TW_TEXT("账号服务表示此账号已被删除。"));
    case Case::sessionChanged:
        return cloudLocalized(TW_TEXT("账号状态刚刚发生变化，请重试。"));
    case Case::operationInProgress:
        return cloudLocalized(TW_TEXT("账号操作正在进行，请稍后重试。"));
    case Case::deviceQuotaExceeded:
        return cloudLocalized(TW_TEXT("此账号登记的设备数量已达上限，请先在其他设备上撤销。"));
    case Case::identityUnavailable:
    case Case::vaultUnavailable:
        return cloudLocalized(TW_TEXT("账号服务暂时不可用，请稍后重试。"));
    case Case::networkUnavailable:
        return cloudLocalized(TW_TEXT("网络连接不可用，请检查网络后重试。"));
    // These share one sentence, although invalidRequest is also thrown locally, before anything is
    // sent; caseName still tells them apart.
    case Case::invalidConfiguration:
    case Case::invalidRequest:
    case Case::invalidCallback:
    case Case::callbackConsumed:
    case Case::invalidIdentity:
    case Case::responseTooLarge:
    case Case::invalidResponse:
        return cloudLocalized(TW_TEXT("账号服务返回了无法识别的结果，请稍后重试。"));
    case Case::httpStatus:
        // 401, 403 and 429 must be tested before the range below 500, which would otherwise take
        // them. A 404 then shows its number in the request text, and a 503 in the service text.
        if (statusCode_ == 401 || statusCode_ == 403)
            return cloudLocalized(TW_TEXT("账号登录已失效，请重新登录。"));
        if (statusCode_ == 429)
            return cloudLocalized(TW_TEXT("请求过于频繁，请稍后重试。"));
        if (statusCode_ < 500)
            return cloudLocalized(TW_TEXT("请求失败（%lld），请稍后重试。"), {static_cast<long long>(statusCode_)});
        return cloudLocalized(TW_TEXT("服务暂时不可用（%lld），请稍后重试。"), {static_cast<long long>(statusCode_)});
    }
    return cloudLocalized(TW_TEXT("账号服务暂时不可用，请稍后重试。"));
}

QDebug operator<<(QDebug debug, const CloudError& error)
{
    // Restores the caller's quoting and spacing on return, so the settings below affect this
    // output only.
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "CloudError." << error.caseName();
    return debug;
}

std::ostream& operator<<(std::ostream& stream, const CloudError& error)
{
    return stream << "CloudError." << error.caseName().toStdString();
}

// Leaves only by throwing. The pointer must hold an exception, because rethrowing a null one is
// undefined; the rethrow is what lets the handlers sort it by type.
void rethrowNormalizedCloudError(const std::exception_ptr& failure, bool cancelled)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CloudError&) {
        throw;
    } catch (const VaultKeyError&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Cancellation decides only for failures of other types: a CloudError or VaultKeyError
        // passes unchanged above even when `cancelled` is true.
        if (cancelled)
            throw CancellationError();
        throw CloudError::identityUnavailable();
    }
}

} // namespace tw
