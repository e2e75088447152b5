#pragma once

// The account page's cross-device sync section, shown in every account
// phase between the devices and the sign-out. It says what the account syncs
// and how, and, while signed in with the program's sync coordinator present,
// shows the coordinator's state with "立即同步", which runs one pass at once
// (the pass is not tied to the page: it runs to its end in the coordinator).
// Signed out, or before the coordinator exists, two rows say that sync
// begins after sign-in. While signed in the section also holds the
// collapsed group "资料目录预览", whose content the page hands in.
//
// The section keeps no state of its own: it follows the store (the account
// phase and the store's coordinator) and the coordinator (phase and
// counters), and redraws on every change of either.

#include "cloud/DesktopVaultSessionServing.h"
#include "sync/engine/CloudSyncCoordinator.h"

#include <QLocale>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

namespace tw {

class DesktopAccountDisclosureGroup;
class DesktopAccountPageForm;
class DesktopPersonalAccountStore;
class StyledLabel;
class TWPillButton;
class TWProgressSpinner;

class DesktopAccountSyncSection : public QObject {
    Q_OBJECT
public:
    // Adds the section to `form`; `parent` parents the section's widgets
    // that the form does not adopt.
    DesktopAccountSyncSection(DesktopPersonalAccountStore& store, DesktopAccountPageForm& form, QWidget* parent);
    ~DesktopAccountSyncSection() override;

    // The text of the state row for a phase and the last pass's counters:
    // "已同步 · " and the time of the pass (time only, short, in `locale`,
    // local time) followed by "（上传 %lld · 下载 %lld）" when anything moved;
    // the coordinator's message of a waiting or failed phase unchanged;
    // "尚未同步" and "正在同步…".
    // After the counts of a synced pass that found records changed on both
    // sides: "，%lld 条记录在另一台电脑上也改过，被替换的版本已存为冲突副本";
    // that held records back for the locked keyring: "，%lld 条记录的密码或
    // Key 在已锁定的密钥环中，解锁后同步".
    static QString statusText(const CloudSyncCoordinator::Phase& phase, qint64 uploaded, qint64 downloaded,
                              const QLocale& locale = QLocale(), qint64 replaced = 0, qint64 held = 0);

    // Everything the state row's text depends on.
    struct RowState {
        CloudSyncCoordinator::Phase phase;
        qint64 uploaded = 0;
        qint64 downloaded = 0;
        qint64 replaced = 0;
        qint64 held = 0;
        // This computer's vault as its window last found it; none before.
        std::optional<DesktopVaultPhase> vault;
        // The account service did not answer the last presence update.
        bool serviceUnreachable = false;
    };
    // The state row's text from the whole state, so that it never says
    // what another part of the page contradicts: a running pass says so;
    // a vault whose writes are paused (a rotation or a migration due) says
    // that, not an earlier pass's "已同步"; an unreachable service says that
    // no pass ran, with the time of the last one; a pass that found the
    // vault locked while this computer's vault window has it unlocked did
    // not finish (the service did not answer it) rather than waiting for an
    // unlock; otherwise statusText().
    static QString rowText(const RowState& state, const QLocale& locale = QLocale());
    // The row's state as the store and the coordinator have it now.
    RowState rowState() const;
    // The same for any screen that shows the state: the store's coordinator
    // (none: an idle phase) and its vault and presence.
    static RowState rowStateOf(const DesktopPersonalAccountStore& store);
    // The kind of a kept version as its row names it: "服务器", "AI 模型",
    // "AI 对话".
    static QString kindText(VaultObjectKind kind);

    // Redraws from the store and the coordinator (also done on every change
    // they announce).
    void refresh();

    // The coordinator shown now (none while no status row shows).
    CloudSyncCoordinator* shownCoordinator() const { return coordinator_; }

    // --- parts, for tests ---------------------------------------------------
    QWidget* section() const { return section_; }
    QWidget* statusRow() const { return statusRow_; }
    TWProgressSpinner* spinner() const { return spinner_; }
    StyledLabel* statusLabel() const { return status_; }
    TWPillButton* syncNowButton() const { return syncNow_; }
    // "解锁密钥环": shown while the keyring is locked and sync needs it
    // (a pass waiting for it, or one that held records back).
    TWPillButton* unlockKeyringButton() const { return unlock_; }
    QWidget* captionRow() const { return captionRow_; }
    QWidget* serversPlaceholderRow() const { return serversPlaceholder_; }
    QWidget* aiPlaceholderRow() const { return aiPlaceholder_; }
    QWidget* previewRow() const { return previewRow_; }
    // The row of the conflict copies this computer keeps (shown while there
    // are any), one line each with "恢复" and "丢弃".
    QWidget* keptRow() const { return keptRow_; }
    QWidget* keptList() const { return keptList_; }
    DesktopAccountDisclosureGroup* previewGroup() const { return previewGroup_; }
    // The column inside the group that holds the data preview.
    QWidget* previewColumn() const;

private:
    void build(DesktopAccountPageForm& form, QWidget* parent);
    // Follows the store's coordinator: its changes redraw the section.
    void follow(CloudSyncCoordinator* coordinator);
    void syncNow();
    void unlockKeyring();
    // Rebuilds the lines of the kept versions when they changed.
    void showKept(const std::vector<CloudSyncCoordinator::KeptVersion>& kept);
    void settle(const QString& copyID, bool restore);

    DesktopPersonalAccountStore& store_;
    QPointer<CloudSyncCoordinator> coordinator_;
    std::vector<QMetaObject::Connection> coordinatorChanges_;

    QWidget* section_ = nullptr;
    QWidget* statusRow_ = nullptr;
    TWProgressSpinner* spinner_ = nullptr;
    StyledLabel* status_ = nullptr;
    TWPillButton* syncNow_ = nullptr;
    TWPillButton* unlock_ = nullptr;
    bool unlocking_ = false;
    QWidget* captionRow_ = nullptr;
    QWidget* serversPlaceholder_ = nullptr;
    QWidget* aiPlaceholder_ = nullptr;
    QWidget* previewRow_ = nullptr;
    QWidget* keptRow_ = nullptr;
    QWidget* keptList_ = nullptr;
    std::vector<CloudSyncCoordinator::KeptVersion> shownKept_;
    DesktopAccountDisclosureGroup* previewGroup_ = nullptr;
};

} // namespace tw
