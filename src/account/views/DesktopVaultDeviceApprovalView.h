#pragma once

// The sheet over the vault window that lets another device of the account
// into the vault: it asks for the code the new computer shows and hands the
// typed text to the coordinator, which compares it with the request's code
// as worked out here and approves. That expected code is never shown (so it
// cannot be copied instead of compared), nor filled in. 500 x 360; covered while its window is not active; the typed
// code is forgotten when it closes and when the window goes to the
// background (it closes then too).

#include "account/DesktopVaultCoordinator.h"
#include "cloud/vault/VaultUnlockRequest.h"
#include "design/views/DesktopScenePhase.h"
#include "design/views/SheetControls.h"
#include "foundation/ScopedWork.h"

#include <QPointer>
#include <QString>

class QLineEdit;

namespace tw {

class StyledLabel;
class TWPillButton;

class DesktopVaultDeviceApprovalView : public SheetDialog {
    Q_OBJECT
public:
    DesktopVaultDeviceApprovalView(VaultUnlockRequest request, DesktopVaultCoordinator& model, QWidget* parent);

    const VaultUnlockRequest& request() const { return request_; }
    const QString& fingerprint() const { return fingerprint_; }
    // The phase of the window below; the window hands each change on.
    void setScenePhase(DesktopScenePhase phase);
    bool isCovered() const;

    QLineEdit* codeField() const { return field_; }
    StyledLabel* noticeLabel() const { return notice_; }
    TWPillButton* approveButton() const { return approve_; }
    TWPillButton* cancelButton() const { return cancel_; }

    // "核对并批准此设备".
    void startApproval();

protected:
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    VaultUnlockRequest request_;
    QPointer<DesktopVaultCoordinator> model_;
    QString fingerprint_;
    DesktopScenePhase phase_ = DesktopScenePhase::active;
    QLineEdit* field_ = nullptr;
    StyledLabel* notice_ = nullptr;
    TWPillButton* approve_ = nullptr;
    TWPillButton* cancel_ = nullptr;
    QWidget* cover_ = nullptr;
    ScopedWork approval_{this};
};

} // namespace tw
