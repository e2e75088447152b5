#pragma once

// The content of the vault window ("account-vault"): where this computer
// stands with the account's encrypted vault and the steps of the current
// phase. It does no vault work itself: it shows the coordinator's state,
// starts its operations and keeps a little transient state of its own (the
// backup acknowledgement, the open confirmation, approval
// sheet, open dialog and running export). Top to bottom, in a grouped form
// titled "加密保险库":
//
// 1. the status: the title of the state, the line on what unlocking means,
//    the progress while the coordinator is busy, and its notice;
// 2. while the coordinator holds a snapshot, the sections of its phase
//    (sectionsFor), disabled as a whole while busy;
// 3. the actions: refresh, and with a snapshot the removal of this
//    computer's unlock material; disabled while busy.
//
// Secrets on screen follow the window's phase: whenever the window is not
// active an opaque cover hides everything, and leaving the active phase
// drops the coordinator's recovery file and every transient state
// (dialogs, sheets, the export); going to the background, or the
// window closing, also suspends the coordinator. Showing the window resumes
// and refreshes it.

#include "account/DesktopVaultCoordinator.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopVaultDeviceApprovalView.h"
#include "account/views/DesktopVaultFormSection.h"
#include "account/views/DesktopVaultRotationSheet.h"
#include "account/views/DesktopVaultRecoveryExporter.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "design/views/DesktopScenePhase.h"
#include "design/views/TWWidget.h"
#include "foundation/ScopedWork.h"

#include <QFileDialog>
#include <QList>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QAbstractButton;
class QLineEdit;
class QTimer;
class QScrollArea;
class QVBoxLayout;

namespace tw {

class DesktopVaultFormSection;
class StyledLabel;
class TWPillButton;
class TWSwitch;
class TWSymbolLabel;

// The steps that ask first: saving the recovery file, removing this
// computer's unlock material, abandoning an uncommitted creation, and,
// while excluded, removing all this computer keeps of the vault.
enum class VaultConfirmation { exportRecoveryFile, remove, abandon, removeVaultMaterial };

// The content of one state section.
enum class DesktopVaultSectionKind {
    creation,
    approvalRequest,
    pendingRequest,
    recovery,
    backup,
    recoveryContinuation,
    deviceApprovals,
    rotation,
    keyUpdateNotice,
    exclusion,
    historySplit,
};

struct DesktopVaultSectionLayout {
    QString header;
    DesktopVaultSectionKind kind;
    friend bool operator==(const DesktopVaultSectionLayout&, const DesktopVaultSectionLayout&) = default;
};

class DesktopVaultUnlockView : public TWWidget {
    Q_OBJECT
public:
    explicit DesktopVaultUnlockView(DesktopVaultCoordinator& model, QWidget* parent = nullptr);
    ~DesktopVaultUnlockView() override;

    DesktopVaultCoordinator* model() const { return model_; }

    // --- what the window computes --------------------------------------------------------------
    static QString statusTitle(const DesktopVaultCoordinator& model);
    static std::vector<DesktopVaultSectionLayout> sectionsFor(DesktopVaultPhase phase);
    // The hint under this computer's request code: expired from its
    // expiresAt second on.
    static QString expiryHint(std::int64_t expiresAt, std::int64_t now);
    static QString confirmationTitle(VaultConfirmation confirmation);

    // --- transient state ------------------------------------------------------------------------
    bool acknowledged() const { return acknowledged_; }
    const std::optional<VaultConfirmation>& confirmation() const { return confirmation_; }
    // The request whose approval sheet is open.
    const std::optional<VaultUnlockRequest>& approving() const { return approving_; }
    bool importing() const { return importing_; }
    std::optional<QUuid> recoveryExportID() const;
    DesktopScenePhase scenePhase() const { return phase_; }

    // --- reactions and actions ----------------------------------------------------------------
    // The window's phase changed (the watcher reports it; not for the value
    // at appearance).
    void applyScenePhase(DesktopScenePhase phase);
    void setAcknowledged(bool acknowledged);
    void openConfirmation(VaultConfirmation confirmation);
    // The open dialog's action button.
    void confirm();
    void dismissConfirmation();
    void beginApproval(const VaultUnlockRequest& request);
    void openImporter();
    // The export dialog's answer for an attempt (the exporter reports it).
    void finishExport(QUuid id);
    // The open file dialog's result, as it arrives.
    void importChosen(const QString& path);

    // --- parts, for tests and the benchmark ---------------------------------------------------
    TWSymbolLabel* statusLabel() const { return status_; }
    QWidget* progressRow() const { return progressRow_; }
    StyledLabel* noticeLabel() const { return notice_; }
    QWidget* noticeRow() const { return noticeRow_; }
    TWPillButton* refreshButton() const { return refresh_; }
    QWidget* removeRow() const { return removeRow_; }
    QWidget* stateSectionsHost() const { return stateHost_; }
    QWidget* actionsSection() const { return actionsSection_; }
    const QList<DesktopVaultFormSection*>& stateSections() const { return sections_; }
    QWidget* cover() const { return cover_; }
    DesktopAccountConfirmSheet* confirmationSheet() const { return confirmationSheet_; }
    DesktopVaultDeviceApprovalView* approvalSheet() const { return approvalSheet_; }
    // The sheet that lists who gets the next key (or, while unlocked, the
    // members to confirm).
    DesktopVaultRotationSheet* rotationSheet() const { return rotationSheet_; }
    void openRotationSheet(bool rotating);
    QFileDialog* importPanel() const { return importPanel_; }
    DesktopVaultRecoveryExporter* exporter() const { return exporter_; }
    TWSwitch* acknowledgeSwitch() const { return acknowledge_; }
    TWPillButton* confirmBackupButton() const { return confirmBackup_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void build();
    void refreshState();
    void rebuildSections();
    DesktopVaultFormSection* makeSection(const DesktopVaultSectionLayout& layout, const DesktopVaultSnapshot& snapshot);
    void resetTransientState();
    void startRecoveryExport();
    void perform(VaultConfirmation confirmed);
    void closeConfirmation();
    void closeApproval();
    void addMemberRows(DesktopVaultFormSection* section, const DesktopVaultSnapshot& snapshot, bool rotating);
    // While the membership log has split: where, what this computer no
    // longer does, its history code and the user's verdict on the codes.
    void addSplitRows(DesktopVaultFormSection* section, const DesktopVaultSnapshot& snapshot);
    void addHistoryCodeRow(DesktopVaultFormSection* section, const DesktopVaultSnapshot& snapshot);
    static QString splitEntryText(const VaultHistoryFork::Entry& entry, const DesktopVaultCoordinator* model);
    void closeImporter();
    void dropExporter();
    void leavePresentationIfInactive(DesktopScenePhase phase);
    // The quiet look at the vault while the window is in front and nothing
    // is being typed or confirmed: another device's request shows within one
    // presence heartbeat.
    void pollVault();

    QPointer<DesktopVaultCoordinator> model_;
    DesktopScenePhase phase_ = DesktopScenePhase::background;
    DesktopScenePhaseWatcher* watcher_ = nullptr;

    bool acknowledged_ = false;
    std::optional<VaultConfirmation> confirmation_;
    std::optional<VaultUnlockRequest> approving_;
    bool importing_ = false;
    bool lastBackupExported_ = false;
    // The snapshot the state sections were built for.
    std::optional<DesktopVaultSnapshot> shown_;

    QScrollArea* scroll_ = nullptr;
    TWSymbolLabel* status_ = nullptr;
    QWidget* progressRow_ = nullptr;
    StyledLabel* notice_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QWidget* stateHost_ = nullptr;
    QVBoxLayout* stateLayout_ = nullptr;
    QList<DesktopVaultFormSection*> sections_;
    DesktopVaultFormSection* actionsSection_ = nullptr;
    TWPillButton* refresh_ = nullptr;
    QWidget* removeRow_ = nullptr;
    QWidget* cover_ = nullptr;
    TWSwitch* acknowledge_ = nullptr;
    TWPillButton* confirmBackup_ = nullptr;
    QPointer<DesktopAccountConfirmSheet> confirmationSheet_;
    QPointer<DesktopVaultDeviceApprovalView> approvalSheet_;
    QPointer<DesktopVaultRotationSheet> rotationSheet_;
    QPointer<QFileDialog> importPanel_;
    QPointer<DesktopVaultRecoveryExporter> exporter_;
    QTimer* pollTimer_ = nullptr;

    // Declared last: destroyed first, so no run reports to a half-gone view.
    ScopedWork appearance_{this};
    ScopedWork exportPreparation_{this};
    ScopedWork polling_{this};
};

} // namespace tw
