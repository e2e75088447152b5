#pragma once

// The sheet over the vault window that comes before a key rotation: who
// gets the next key and who does not, as this computer judges it from the
// vault's own membership log rather than from the service's list. The user
// decides: any member but this computer may be left out.
//
// - "新密钥接收设备": the recipients (device name, a short fingerprint of the
//   wrapping key the new key is sealed to, who let it in and when; this
//   computer marked), each with the switch that leaves it out;
// - "未经本保险库确认": members the service lists as approved that the log
//   does not vouch for, and members let in by a computer revoked since
//   ("由已撤销的设备加入"), each with the code field and "核对并确认" (the
//   code that computer shows in its vault window) and the switch that
//   leaves it out; none of them ever gets the key unconfirmed;
// - "不接收新密钥的设备": revoked members (by the log, by what this computer
//   saw, not only by what the service says), members not yet admitted, and
//   the ones the user left out.
//
// "准备新一轮密钥及恢复包" is enabled only once every member that needs a
// decision is confirmed or left out; it works whether or not the service
// asks for a rotation. With `rotating` false the sheet only confirms
// members. Covered while its window is not active; typed codes are
// forgotten when it closes.

#include "account/DesktopVaultCoordinator.h"
#include "design/views/DesktopScenePhase.h"
#include "design/views/SheetControls.h"
#include "foundation/ScopedWork.h"

#include <QMap>
#include <QPointer>
#include <QString>

#include <set>

class QLineEdit;
class QVBoxLayout;

namespace tw {

class StyledLabel;
class TWPillButton;

class DesktopVaultRotationSheet : public SheetDialog {
    Q_OBJECT
public:
    DesktopVaultRotationSheet(DesktopVaultCoordinator& model, bool rotating, QWidget* parent);

    void setScenePhase(DesktopScenePhase phase);
    bool isCovered() const;
    const std::set<QString>& excluded() const { return excluded_; }

    // Leaves the unconfirmed member out of the next epoch (or takes it back).
    void setExcluded(const QString& deviceID, bool excluded);
    // "核对并确认" of one unconfirmed member with the code typed for it.
    void confirm(const QString& deviceID);
    // "准备新一轮密钥及恢复包".
    void prepare();
    TWPillButton* prepareButton() const { return prepare_; }
    QLineEdit* codeField(const QString& deviceID) const { return codeFields_.value(deviceID); }

protected:
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void refresh();
    bool allResolved() const;

    QPointer<DesktopVaultCoordinator> model_;
    bool rotating_ = true;
    DesktopScenePhase phase_ = DesktopScenePhase::active;
    std::set<QString> excluded_;
    QMap<QString, QString> typed_;
    QMap<QString, QLineEdit*> codeFields_;
    std::optional<DesktopVaultSnapshot> shown_;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    StyledLabel* notice_ = nullptr;
    TWPillButton* prepare_ = nullptr;
    TWPillButton* cancel_ = nullptr;
    QWidget* cover_ = nullptr;
    ScopedWork work_{this};
};

} // namespace tw
