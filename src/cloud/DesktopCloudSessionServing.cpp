/*
 * Supplies the user texts for unavailable features and the default behaviour of services that have
 * no vault or encrypted data session. Defaults that would have to deliver or change something
 * throw DesktopCloudFeatureUnavailable, while those that only report findings answer with nothing
 * found. An implementation overrides just the operations it supports.
 */
#include "cloud/DesktopCloudSessionServing.h"

#include "cloud/CloudText.h"
#include "cloud/DesktopCloudDataSessionServing.h"

namespace tw {

QString DesktopCloudFeatureUnavailable::userMessage() const
{
    // Without a default label, a compiler that checks switches can point out an enumerator added
    // later and left without a text.
    switch (case_) {
    case Case::restore:
        return cloudLocalized(TW_TEXT("暂时无法自动恢复账号，请重新登录。"));
    case Case::accountDeletion:
        return cloudLocalized(TW_TEXT("当前版本暂不支持在此删除账号。"));
    case Case::deviceUpdate:
        return cloudLocalized(TW_TEXT("当前版本暂不支持修改设备名称。"));
    case Case::vaultKeys:
    case Case::encryptedSync:
        return cloudLocalized(TW_TEXT("加密同步尚未开放。"));
    case Case::officialAI:
        return cloudLocalized(TW_TEXT("暂时无法使用官方 AI，请重新登录后再试。"));
    }
    // Reached only by a value outside the enumerators; it gives the function a result on every
    // path.
    return cloudLocalized(TW_TEXT("加密同步尚未开放。"));
}

QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> DesktopCloudSessionServing::vaultSession()
{
    throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys);
    // Never reached, but the co_return makes this function a coroutine. The exception is therefore
    // kept in the task and thrown at the caller's co_await, not out of the call itself.
    co_return std::shared_ptr<DesktopVaultSessionServing>();
}

QCoro::Task<std::optional<DesktopDeletedAccountData>> DesktopCloudSessionServing::accountFoundDeleted()
{
    co_return std::nullopt;
}

QCoro::Task<void> DesktopCloudSessionServing::removeAccountFoundDeleted()
{
    co_return;
}

QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> DesktopCloudSessionServing::dataSession()
{
    throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    co_return std::shared_ptr<DesktopCloudDataSessionServing>();
}

QCoro::Task<CloudConflictCopy> DesktopCloudDataSessionServing::keepReplacedVersion(VaultPayload,
                                                                                 std::optional<VaultPayload>,
                                                                                 std::stop_token)
{
    throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    co_return CloudConflictCopy{};
}

QCoro::Task<std::vector<CloudReplacedVersion>> DesktopCloudDataSessionServing::replacedVersions(std::stop_token)
{
    // An empty list matches the default keepReplacedVersion(), which keeps nothing.
    co_return std::vector<CloudReplacedVersion>{};
}

QCoro::Task<void> DesktopCloudDataSessionServing::settleReplacedVersion(QString, bool, std::stop_token)
{
    throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    co_return;
}

} // namespace tw
