#pragma once

// The small card at the foot of the main window's sidebar (and of the
// workspace gate's account column): who is signed in, or that nobody is,
// and what the account is doing (a sign-in in the browser, a restore, a
// sign-out's cleanup). While signed out it offers "登录" and "注册"; its
// profile button opens the account window on the account page, its gear on
// the general page, both through the one settings router.
//
// Everything it shows is read from the personal account store; the card
// keeps no account state and redraws only when what it shows changed. The
// buttons start the store's operations; guarding against a second sign-in
// is the store's. Main thread only.

#include "cloud/DesktopAccountCoordinator.h"
#include "design/views/TWSurfaces.h"
#include "foundation/ScopedWork.h"

#include <QString>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QWidget;

namespace tw {

class DesktopAccountAvatar;
class DesktopPersonalAccountStore;
class DesktopSettingsRouter;
class TWPillButton;
class TWProgressSpinner;

class DesktopSidebarAccountCard : public TWSurface {
    Q_OBJECT
public:
    // What the card reads of the store.
    struct Inputs {
        DesktopAccountPhase phase = DesktopAccountPhase::unavailable;
        bool isPreparingService = false;
        bool isRestoring = false;
        QString statusText;
        QString subtitle;
        bool canStartPrimaryAction = false;
        // The remembered session waits for the account service.
        bool restoreDeferred = false;
        bool offersAccountService = true;
        bool operator==(const Inputs&) const = default;
    };
    static Inputs inputsOf(const DesktopPersonalAccountStore& store);

    enum class StateRow { none, signIn, progress };
    // What the card shows for its inputs.
    struct Presentation {
        QString title;
        QString subtitle;
        // The avatar's name; none shows the symbol.
        std::optional<QString> avatarName;
        QString profileToolTip;
        StateRow row = StateRow::none;
        // The progress row's text and whether it offers "取消".
        QString progressText;
        bool offersCancel = false;
        // Whether "登录" and "注册" can be clicked.
        bool signInEnabled = false;
        // The primary button's title: "登录", or "重试" while the remembered
        // session waits for the account service (then without "注册").
        QString primaryTitle;
        bool offersRegister = true;
        bool operator==(const Presentation&) const = default;
    };
    static Presentation presentation(const Inputs& inputs);

    // The store and the router outlive the card; `openPersonalAccount`
    // opens (or raises) the window "personal-account".
    DesktopSidebarAccountCard(DesktopPersonalAccountStore& store, DesktopSettingsRouter& router,
                              std::function<void()> openPersonalAccount, QWidget* parent = nullptr);
    ~DesktopSidebarAccountCard() override;

    // A card not on screen (the main window before its first show) reads
    // the store when it is shown, or when it is asked what it shows.
    const Presentation& shown() const { return current().shown_; }
    // How many times the card took a new presentation (a store signal that
    // changed nothing it shows does not count).
    int presentationChanges() const { return current().presentationChanges_; }

    QAbstractButton* profileButton() const { return current().profile_; }
    QAbstractButton* settingsButton() const { return current().settings_; }
    QAbstractButton* signInButton() const;
    QAbstractButton* registerButton() const;
    QAbstractButton* cancelButton() const;
    DesktopAccountAvatar* avatar() const { return current().avatar_; }
    QLabel* titleLabel() const { return current().title_; }
    QLabel* subtitleLabel() const { return current().subtitle_; }
    QLabel* progressLabel() const { return current().progressText_; }
    QWidget* signInRow() const { return current().signInRow_; }
    QWidget* progressRow() const { return current().progressRow_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void refreshNow();
    // The card, brought up to date with the store first.
    const DesktopSidebarAccountCard& current() const;
    void apply();
    void startPrimary(bool registering);
    void startCancel();
    void open(bool accountPage);

    DesktopPersonalAccountStore& store_;
    DesktopSettingsRouter& router_;
    std::function<void()> openPersonalAccount_;
    Presentation shown_;
    int presentationChanges_ = 0;
    // A store change came while the card was not on screen.
    bool stale_ = false;
    QAbstractButton* profile_ = nullptr;
    QAbstractButton* settings_ = nullptr;
    DesktopAccountAvatar* avatar_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* signInRow_ = nullptr;
    TWPillButton* signIn_ = nullptr;
    TWPillButton* register_ = nullptr;
    QWidget* progressRow_ = nullptr;
    TWProgressSpinner* spinner_ = nullptr;
    QLabel* progressText_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    // The buttons' store operations: each runs to its end once begun (the
    // store and the account coordinator guard against a second one); a
    // card that goes away only drops their outcome, which it never reads.
    ScopedWork primaryWork_{this};
    ScopedWork cancelWork_{this};
};

} // namespace tw
