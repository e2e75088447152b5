/*
 * Shows where local data and secrets are kept, a live line on sync, and the buttons for the
 * credential check and the privacy policy. Most of the text is fixed when the page is built. The
 * sync value and the credential button instead follow the account store's signals, each setting
 * its state once at the start and again on a change. A click calls a callback copied from the
 * context, so the context need not outlive the build.
 */
#include "shell/views/settings/SecuritySettingsPage.h"

#include "design/TW.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountSyncSection.h"
#include "shell/LegalDocument.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "sync/engine/CloudSyncCoordinator.h"

#include <QPointer>

namespace tw {

namespace {

StyledLabel* fixedValue(const char* text)
{
    auto* label = new StyledLabel(localized(text), TextStyle::body, TW::inkSecondary());
    label->setObjectName(QStringLiteral("settingsValue"));
    return label;
}

// The accessible name is the button's own title; addRow would fill an empty one with the row's
// label, which does not say what the button does.
TWPillButton* pageButton(const QString& title, const QString& identifier)
{
    auto* button = new TWPillButton(title, {.role = TWPillRole::secondary, .compact = true});
    button->setObjectName(identifier);
    button->setAccessibleName(title);
    return button;
}

// The sync row: what the account page's sync section says of the sync now,
// following the store and its coordinator; "登录后同步" while no account is
// signed in or no sync runs for it.
class SyncStateValue : public QObject {
public:
    // The label is the parent, so this object lives exactly as long as the text it writes and
    // `label_` needs no guard. The store may be null; the first refresh then leaves the signed-out
    // text.
    SyncStateValue(DesktopPersonalAccountStore* store, StyledLabel* label) : QObject(label), store_(store), label_(label)
    {
        if (store_) {
            for (auto signal : {&DesktopPersonalAccountStore::changed, &DesktopPersonalAccountStore::authenticationChanged,
                                &DesktopPersonalAccountStore::vaultChanged,
                                &DesktopPersonalAccountStore::cloudSyncChanged})
                connect(store_, signal, this, &SyncStateValue::refresh);
        }
        refresh();
    }

private:
    // Runs on a signal from the store or the coordinator, and first brings the coordinator
    // connections up to date, since the store can hand out another coordinator or none.
    void refresh()
    {
        CloudSyncCoordinator* coordinator = store_ ? store_->cloudSync() : nullptr;
        // Connects only when the coordinator differs from the one followed; otherwise each refresh
        // would add the same connections again and one signal would refresh several times.
        if (coordinator != followed_) {
            // Cuts every connection from the old coordinator to this object. If it was destroyed,
            // the guarded pointer is null and Qt has already dropped them.
            if (followed_)
                disconnect(followed_, nullptr, this, nullptr);
            followed_ = coordinator;
            if (coordinator) {
                for (auto signal : {&CloudSyncCoordinator::phaseChanged, &CloudSyncCoordinator::lastUploadedChanged,
                                    &CloudSyncCoordinator::lastDownloadedChanged,
                                    &CloudSyncCoordinator::lastReplacedChanged})
                    connect(coordinator, signal, this, &SyncStateValue::refresh);
            }
        }
        const bool signedIn = store_ && store_->authentication().phase() == DesktopAccountPhase::authenticatedLocked;
        // Both conditions are needed: a signed-in account whose store returns no coordinator still
        // reads "登录后同步".
        label_->setText(signedIn && coordinator
                            ? DesktopAccountSyncSection::rowText(DesktopAccountSyncSection::rowStateOf(*store_))
                            : localized("登录后同步"));
    }

    QPointer<DesktopPersonalAccountStore> store_;
    StyledLabel* label_;
    QPointer<CloudSyncCoordinator> followed_;
};

} // namespace

void buildSecurityPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    SettingsFormSection* local = page.addSection(localized("本机资料"));
    local->addRow(localized("服务器与 AI 配置"), fixedValue(TW_TEXT("保存在此电脑")));
    local->addRow(localized("服务器密码与模型密钥"), fixedValue(TW_TEXT("系统密钥环（Secret Service）")));
    StyledLabel* sync = fixedValue(TW_TEXT("登录后同步"));
    // Not kept in a variable: the label owns it, and its constructor replaces the label's starting
    // text at once.
    new SyncStateValue(context.account, sync);
    local->addRow(localized("跨设备同步"), sync);

    // The empty header leaves out the caption, so the explanation stands alone as the note below
    // the card.
    SettingsFormSection* recovery = page.addSection(
        {}, localized("密钥环锁定后，逐项检查并重新授权读取原有凭据。连接地址保留，SSH 身份需重新核对。"));
    TWPillButton* check = pageButton(localized("检查本机凭据…"), QStringLiteral("settings.credential-recovery"));
    recovery->addRow(localized("升级后的凭据读取"), check);
    // Enabled only while the local workspace is open, following the account
    // state as it changes.
    DesktopPersonalAccountStore* account = context.account;
    // Without a store the button stays disabled, as nothing is connected that could call this
    // again.
    const auto follow = [check, account] { check->setEnabled(account && account->workspaceOpen()); };
    follow();
    if (account)
        QObject::connect(account, &DesktopPersonalAccountStore::changed, check, follow);
    // The callback is captured by value; if it is empty, the click does nothing.
    QObject::connect(check, &QAbstractButton::clicked, check, [show = context.showCredentialRecovery] {
        if (show)
            show();
    });

    SettingsFormSection* privacy = page.addSection(
        {}, localized("AI 运维会把你的问题、所需的历史消息和本轮授权范围内的检查结果发送给所选模型；不会主动发送 SSH、sudo "
                      "密码或模型密钥。自行粘贴的日志请先检查。"));
    TWPillButton* policy = pageButton(localized("隐私政策"), QStringLiteral("settings.privacy"));
    privacy->addRow(localized("发送给 AI 的数据"), policy);
    QObject::connect(policy, &QAbstractButton::clicked, policy, [show = context.showLegalDocument] {
        if (show)
            show(DesktopLegalDocument::privacy);
    });
}

} // namespace tw
