#pragma once

// The account page: the settings window's "account" route. It does no
// account work itself; it shows the personal account store's state (and
// that of the coordinators the store holds) and starts the store's
// operations. Top to bottom:
//
// 1. the account card (always): avatar, title and subtitle, the row of the
//    phase (sign-in and registration with the consent caption, the browser
//    wait with "取消登录", the cleaning progress, or the blocked cleanup's
//    retry), the notice line, the retry of the account service's
//    connection, and "正在处理账号操作…" while an operation runs;
// 2. the cleanup banner, while the local workspace is blocked; and while
//    signed out from an account the service named deleted (in this run or
//    an earlier one), what this computer keeps of it (its vault, and the
//    edits never sent, by kind) with "从此电脑移除" and "保留" for the
//    user's decision; once kept, the removal is still offered, with a line
//    that says so, until the data goes or a sign-in completes;
// 3. while signed in: the account details (with the vault row, whose
//    "打开…" prepares the vault and opens the window "account-vault") and
//    the devices;
// 4. cross-device sync (always; DesktopAccountSyncSection): the sync
//    coordinator's state with "立即同步" while signed in, and the data
//    catalogue's preview;
// 5. while signed in: sign-out and the account's deletion.
//
// The buttons' operations are not tied to the page: closing it leaves a
// started sign-in or deletion running in the store. What is tied to the
// page runs while it is shown: the service's preparation (again on each
// "重试连接账号服务") and, for each session, the reload of the devices and of
// the identity summary.
//
// The page lays its sections into the window's grouped form through
// DesktopAccountPageForm (the window owns the form's look).

#include "cloud/CloudAccountRecords.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/TarnwickDeviceClient.h"
#include "foundation/KeyedTask.h"

#include <QDateTime>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QLineEdit;

namespace tw {

class DesktopAccountAvatar;
class DesktopAccountDevicesSection;
class DesktopAccountSyncSection;
class DesktopPersonalAccountStore;
class StyledLabel;
class TWPillButton;
class TWProgressSpinner;

// The settings window's grouped form, as the account page uses it.
class DesktopAccountPageForm {
public:
    virtual ~DesktopAccountPageForm() = default;
    // A section under `header` (empty: none), with `headerContent` in the
    // header's place when given; returns the section (hidden and shown as a
    // whole).
    virtual QWidget* addSection(const QString& header, QWidget* headerContent = nullptr) = 0;
    // A row with `label` at the leading edge and `control` at the trailing
    // edge; returns the row.
    virtual QWidget* addRow(QWidget* section, const QString& label, QWidget* control) = 0;
    // A row of one widget across the section's width; returns the row.
    virtual QWidget* addWidget(QWidget* section, QWidget* content) = 0;
};

class DesktopPersonalAccountView : public QObject {
    Q_OBJECT
public:
    struct Options {
        // "Now" for the devices' last-seen times (the system clock when
        // empty).
        std::function<QDateTime()> clock;
        // Opens the window "account-vault" (the vault row's "打开…", after
        // the store prepared the vault); none: the row's button does nothing
        // beyond the preparation.
        std::function<void()> openVaultWindow;
    };

    // Lays the sections into `form` (used only here); `page` (the window's
    // page) parents the view, and its showing starts the page's own work.
    DesktopPersonalAccountView(DesktopPersonalAccountStore& store, DesktopAccountPageForm& form, QWidget* page,
                               Options options = {});
    ~DesktopPersonalAccountView() override;

    DesktopPersonalAccountStore& store() const { return store_; }

    // --- the page's own state ----------------------------------------------
    const QUuid& preparationAttempt() const { return preparationAttempt_; }
    const std::optional<CloudDevice>& renamingDevice() const { return renamingDevice_; }
    const QString& deviceName() const { return deviceName_; }
    const std::optional<QString>& revokingDeviceID() const { return revokingDeviceID_; }
    bool confirmsDeletion() const { return confirmsDeletion_; }

    // The rows' actions (the devices' menus call them).
    void beginRename(const CloudDevice& device);
    void beginRevoke(const QString& id);
    // The rename sheet's field, as typed.
    void setDeviceName(const QString& name);
    // The sheets' buttons.
    void saveRename();
    void dismissRename();
    void confirmRevoke();
    void dismissRevoke();
    void beginDeletion();
    void confirmDeletion();
    void dismissDeletion();

    // --- texts the page computes -------------------------------------------
    QString cardTitle() const;
    QString cardSubtitle() const;
    // The notice line: the coordinator's notice as the page shows it, else
    // the store's operation notice; none when both are empty.
    std::optional<QString> noticeLine() const;
    bool showsRetryConnection() const;

    // --- parts, for tests and the benchmark -------------------------------
    QWidget* cardSection() const { return cardSection_; }
    QWidget* bannerSection() const { return bannerSection_; }
    QWidget* foundDeletedSection() const { return foundDeletedSection_; }
    StyledLabel* foundDeletedText() const { return foundDeletedText_; }
    TWPillButton* removeFoundDeletedButton() const { return removeFoundDeleted_; }
    TWPillButton* keepFoundDeletedButton() const { return keepFoundDeleted_; }
    // What the section says of the account found deleted: its vault here
    // and the edits never sent (named by kind), or that none is kept.
    static QString foundDeletedDescription(const std::optional<DesktopDeletedAccountData>& data);
    QWidget* detailsSection() const { return detailsSection_; }
    QWidget* devicesSection() const { return devicesSection_; }
    QWidget* syncSection() const { return syncSection_; }
    DesktopAccountSyncSection* sync() const { return sync_; }
    QWidget* signOutSection() const { return signOutSection_; }
    DesktopAccountAvatar* avatar() const { return avatar_; }
    StyledLabel* titleLabel() const { return title_; }
    StyledLabel* subtitleLabel() const { return subtitle_; }
    QWidget* signInRow() const { return signInRow_; }
    TWPillButton* signInButton() const { return signIn_; }
    TWPillButton* registerButton() const { return register_; }
    TWProgressSpinner* preparingSpinner() const { return preparingSpinner_; }
    StyledLabel* consentCaption() const { return consent_; }
    QWidget* authenticatingRow() const { return authenticatingRow_; }
    StyledLabel* authenticatingText() const { return authenticatingText_; }
    QAbstractButton* cancelSignInButton() const { return cancelSignIn_; }
    QWidget* cleaningRow() const { return cleaningRow_; }
    QWidget* cleanupBlockedRow() const { return cleanupBlockedRow_; }
    QAbstractButton* retrySignOutButton() const { return retrySignOut_; }
    StyledLabel* noticeLabel() const { return notice_; }
    QAbstractButton* retryConnectionButton() const { return retryConnection_; }
    QWidget* mutatingRow() const { return mutatingRow_; }
    QAbstractButton* retryCleanupButton() const { return retryCleanup_; }
    QWidget* userNameRow() const { return userNameRow_; }
    StyledLabel* userNameValue() const { return userName_; }
    QWidget* accountIDRow() const { return accountIDRow_; }
    StyledLabel* accountIDValue() const { return accountID_; }
    QWidget* currentDeviceRow() const { return currentDeviceRow_; }
    TWPillButton* vaultButton() const { return vault_; }
    DesktopAccountDevicesSection* devices() const { return devices_; }
    TWPillButton* signOutButton() const { return signOut_; }
    TWPillButton* deleteAccountButton() const { return deleteAccount_; }
    // The open sheet of each dialog (none while it is not shown).
    QDialog* renameSheet() const { return renameSheet_; }
    QLineEdit* renameField() const { return renameField_; }
    QDialog* revokeSheet() const { return revokeSheet_; }
    QDialog* deletionSheet() const { return deletionSheet_; }

    // Whether the page's own work runs (the page is shown).
    bool isActive() const { return active_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build(DesktopAccountPageForm& form);
    void refresh();
    void refreshTasks();
    void activate();
    void deactivate();
    void startPrimaryAction(bool registering);
    void retryConnection();
    void openVault();
    void presentRename();
    void presentRevoke();
    void presentDeletion();

    DesktopPersonalAccountStore& store_;
    QPointer<QWidget> page_;
    Options options_;
    bool active_ = false;

    QUuid preparationAttempt_ = QUuid::createUuid();
    std::optional<CloudDevice> renamingDevice_;
    QString deviceName_;
    std::optional<QString> revokingDeviceID_;
    bool confirmsDeletion_ = false;

    QWidget* cardSection_ = nullptr;
    QWidget* bannerSection_ = nullptr;
    QWidget* detailsSection_ = nullptr;
    QWidget* devicesSection_ = nullptr;
    QWidget* syncSection_ = nullptr;
    DesktopAccountSyncSection* sync_ = nullptr;
    QWidget* signOutSection_ = nullptr;
    DesktopAccountAvatar* avatar_ = nullptr;
    StyledLabel* title_ = nullptr;
    StyledLabel* subtitle_ = nullptr;
    QWidget* signInRow_ = nullptr;
    TWPillButton* signIn_ = nullptr;
    TWPillButton* register_ = nullptr;
    TWProgressSpinner* preparingSpinner_ = nullptr;
    StyledLabel* consent_ = nullptr;
    QWidget* authenticatingRow_ = nullptr;
    StyledLabel* authenticatingText_ = nullptr;
    QAbstractButton* cancelSignIn_ = nullptr;
    QWidget* cleaningRow_ = nullptr;
    QWidget* cleanupBlockedRow_ = nullptr;
    QAbstractButton* retrySignOut_ = nullptr;
    StyledLabel* notice_ = nullptr;
    QAbstractButton* retryConnection_ = nullptr;
    QWidget* mutatingRow_ = nullptr;
    QAbstractButton* retryCleanup_ = nullptr;
    QWidget* userNameRow_ = nullptr;
    StyledLabel* userName_ = nullptr;
    QWidget* accountIDRow_ = nullptr;
    StyledLabel* accountID_ = nullptr;
    QWidget* currentDeviceRow_ = nullptr;
    TWPillButton* vault_ = nullptr;
    DesktopAccountDevicesSection* devices_ = nullptr;
    TWPillButton* signOut_ = nullptr;
    TWPillButton* deleteAccount_ = nullptr;
    QWidget* foundDeletedSection_ = nullptr;
    StyledLabel* foundDeletedText_ = nullptr;
    TWPillButton* removeFoundDeleted_ = nullptr;
    TWPillButton* keepFoundDeleted_ = nullptr;
    // What the account found deleted left here, once read (none before).
    std::optional<DesktopDeletedAccountData> foundDeletedData_;
    bool foundDeletedDataRead_ = false;
    QPointer<QDialog> renameSheet_;
    QLineEdit* renameField_ = nullptr;
    QPointer<QDialog> revokeSheet_;
    QPointer<QDialog> deletionSheet_;

    // Declared last: destroyed first, so no run reports to a half-gone page.
    KeyedTask<QUuid> preparation_;
    KeyedTask<std::optional<TarnwickAccountSession>> deviceReload_;
    KeyedTask<std::optional<TarnwickAccountSession>> identityReload_;
    // Found deleted (signed out), and the coordinator it was read from.
    KeyedTask<std::pair<bool, quintptr>> foundDeletedRead_;
};

} // namespace tw
