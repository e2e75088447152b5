#pragma once

// The strip at the top of the main window's detail column that says stored
// server credentials need the user's authorisation once (their keyring is
// locked), with a button that starts the credential recovery.

#include "design/views/TWWidget.h"

namespace tw {

class TWPillButton;

class CredentialAuthorizationBanner : public TWWidget {
    Q_OBJECT
public:
    explicit CredentialAuthorizationBanner(QWidget* parent = nullptr);

    TWPillButton* authorizeButton() const { return button_; }

Q_SIGNALS:
    // "立即授权".
    void authorizeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TWPillButton* button_;
};

} // namespace tw
