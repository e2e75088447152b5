#pragma once

// The sheet the assistant shows over its workspace when the official AI
// needs a signed-in account and none is: it says so (the question stays in
// the input box), lets the user sign in or register in the browser, or
// leads to the settings window's model page where an own API key goes.
//
// It keeps no state of its own: everything it shows follows the personal
// account store. "登录" and "注册" are enabled while the store's
// canStartPrimaryAction() holds; Return presses "登录" only then, Escape
// cancels at any time. A press from phase `unavailable` prepares the
// account service first and then signs in, in one press; the flow is not
// tied to the sheet (closing the sheet leaves it running) and closes the
// sheet when it ends signed in.

#include "design/views/SheetControls.h"

#include <functional>
#include <stop_token>

namespace tw {

class DesktopBrandMark;
class DesktopPersonalAccountStore;
class StyledLabel;
class TWPillButton;
class DesktopAccountLinkButton;

class DesktopOfficialAISignInSheet : public SheetDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 480;

    // `useOwnAPIKey` selects the settings window's model page and opens the
    // window (the composition root's routing).
    DesktopOfficialAISignInSheet(DesktopPersonalAccountStore& account, std::function<void()> useOwnAPIKey,
                                 QWidget* parent = nullptr);

    // "登录" (false) and "注册" (true).
    void authenticate(bool registering);
    // "改用自己的 API Key".
    void useOwnAPIKey();

    // Busy: the coordinator's phase is `authenticating` or the service is
    // being prepared.
    bool isAccountBusy() const;

    DesktopBrandMark* brandMark() const { return mark_; }
    QWidget* progressRow() const { return progress_; }
    TWPillButton* signInButton() const { return signIn_; }
    TWPillButton* registerButton() const { return register_; }
    TWPillButton* cancelButton() const { return cancel_; }
    QAbstractButton* ownKeyButton() const;

private:
    void refresh();

    DesktopPersonalAccountStore& account_;
    std::function<void()> useOwnAPIKey_;
    DesktopBrandMark* mark_;
    QWidget* progress_;
    // The link beside the sign-in buttons, or (in a build without an
    // account service) the sheet's primary button.
    QAbstractButton* ownKey_;
    TWPillButton* cancel_;
    TWPillButton* register_;
    TWPillButton* signIn_;
};

} // namespace tw
