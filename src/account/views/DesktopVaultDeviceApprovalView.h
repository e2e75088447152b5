#pragma once

// The sheet over the vault window that lets another device of the account
// into the vault: it opens the request (this computer's fresh value goes
// out) and looks again every second until the new computer has revealed
// its own value, saying meanwhile what it waits for; only then does it
// take the code the new computer shows, and hand the typed text to the
// coordinator, which compares it with the request's code as worked out
// here and approves. That expected code is never shown (so it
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
class QTimer;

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

    DesktopVaultCoordinator::RequestOpening opening() const { return opening_; }
    StyledLabel* waitingLabel() const { return waiting_; }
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
    // One look at how far the request's exchange has come.
    void lookAtOpening();

    VaultUnlockRequest request_;
    QPointer<DesktopVaultCoordinator> model_;
    QString fingerprint_;
    DesktopScenePhase phase_ = DesktopScenePhase::active;
    DesktopVaultCoordinator::RequestOpening opening_ = DesktopVaultCoordinator::RequestOpening::waiting;
    StyledLabel* waiting_ = nullptr;
    QTimer* openingTimer_ = nullptr;
    ScopedWork looking_{this};
    QLineEdit* field_ = nullptr;
    StyledLabel* notice_ = nullptr;
    TWPillButton* approve_ = nullptr;
    TWPillButton* cancel_ = nullptr;
    QWidget* cover_ = nullptr;
    ScopedWork approval_{this};
};

} // namespace tw
