#pragma once

// The window "account-vault" (titled "加密资料", 620 x 740 by default, at
// least 500 x 560): while the account is signed in and the personal account
// store holds a vault coordinator, the vault window's content for that
// coordinator, built anew whenever the coordinator object changes (so a new
// coordinator gets fresh view state); otherwise the placeholder "请先登录账号".
// Open while the account signs in, it asks the store for that session's
// vault coordinator itself. It holds one content at a time.

#include "account/DesktopVaultCoordinator.h"
#include "account/views/DesktopVaultUnlockView.h"
#include "cloud/CloudAccountRecords.h"
#include "design/views/ContentUnavailableView.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace tw {

class DesktopPersonalAccountStore;

class DesktopVaultWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* windowID = "account-vault";

    explicit DesktopVaultWindow(DesktopPersonalAccountStore& store, QWidget* parent = nullptr);
    ~DesktopVaultWindow() override;

    // The content now: the vault view, or the placeholder (one is null).
    DesktopVaultUnlockView* unlockView() const { return unlock_; }
    ContentUnavailableView* placeholder() const { return placeholder_; }

private:
    void follow();
    void showCurrent();

    DesktopPersonalAccountStore& store_;
    QPointer<DesktopVaultCoordinator> shownFor_;
    QPointer<DesktopVaultUnlockView> unlock_;
    QPointer<ContentUnavailableView> placeholder_;
    // The session whose vault the window last asked the store for.
    std::optional<TarnwickAccountSession> askedFor_;
    bool following_ = false;
    bool followAgain_ = false;
};

} // namespace tw
