#pragma once

// The strip at the top of the main window's detail column that says the
// keyring collection holding the saved server credentials is locked, with a
// button that asks the keyring to unlock it (the desktop's own prompt) and
// one that opens the credential check, which reads each saved credential in
// turn.

#include "design/views/TWWidget.h"

namespace tw {

class TWPillButton;

class CredentialAuthorizationBanner : public TWWidget {
    Q_OBJECT
public:
    explicit CredentialAuthorizationBanner(QWidget* parent = nullptr);

    TWPillButton* unlockButton() const { return button_; }
    TWPillButton* recoveryButton() const { return recovery_; }
    // While an unlock is under way the button is disabled (one prompt at a
    // time).
    void setUnlocking(bool unlocking);
    bool isUnlocking() const { return unlocking_; }

Q_SIGNALS:
    // "立即解锁".
    void unlockRequested();
    // "逐项检查…".
    void recoveryRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TWPillButton* button_;
    TWPillButton* recovery_;
    bool unlocking_ = false;
};

} // namespace tw
