/*
 * Supplies the text a user sees for the store's failures: each error case has its own localized
 * line, and pveLoadFailureMessage picks a line for an arbitrary exception, trying the most
 * specific source first.
 */
#include "pve/PVEClusterStoreError.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString PVEClusterStoreError::userMessage() const
{
    switch (case_) {
    case Case::missingCredentials:
        return localized("请先在此 PVE 服务器详情中配置 API Token 或账号密码。");
    case Case::keychainAuthenticationRequired:
        return localized("已保存的 PVE 凭据需要你授权读取。请点击‘重新连接’授权一次，后台刷新不会再弹出钥匙串密码窗口。");
    case Case::unsupportedConsoleType:
        return localized("直连图形控制台目前仅支持 PVE QEMU 虚拟机。");
    case Case::unsupportedGuestAgent:
        return localized("Guest Agent 地址发现仅支持 PVE QEMU 虚拟机。");
    case Case::missingTerminalProxy:
        return localized("PVE 未返回可用的终端代理信息。");
    case Case::invalidTerminalURL:
        return localized("无法构建 PVE Shell 连接地址。");
    case Case::resourceScopeUnavailable:
        return localized("所选 PVE 节点当前不可用。");
    case Case::taskStillRunning:
        return localized("PVE 任务仍在运行，已不再等待它的结果。");
    }
    // The switch has no default label, so the compiler can warn when a new case lacks its text.
    return {};
}

QString pveLoadFailureMessage(const std::exception_ptr& failure)
{
    try {
        // A null pointer must not be rethrown; it skips the handlers and gets the general text.
        if (failure)
            std::rethrow_exception(failure);
    } catch (const PVEClusterStoreError& error) {
        return error.userMessage();
    } catch (const std::exception& error) {
        const QString text = userMessageOf(error);
        if (!text.isEmpty())
            return text;
    } catch (...) {
    }
    return localized("无法读取 PVE 数据，请检查连接与权限。");
}

} // namespace tw
