#pragma once

// Wraps a window's content and, while the local workspace may not be used,
// puts a centred status panel in its place: while an account operation has
// the workspace suspended (or a cleanup left it blocked), or while the
// account is in a state in which the guest workspace must not be touched.
// The panel says what is happening and offers the one action that fits;
// the main window's gate also shows a narrow account column with the
// sidebar's account card on its left.
//
// The content stays where it is under the opaque panel, never destroyed and
// never hidden: a terminal's session view (its screen, scrollback and
// selection) and a page's state come back as they were, and coming back
// costs no rebuilt backdrop or page (a hidden window canvas drops its
// picture). Meanwhile it takes no input: one barrier in front of it refuses
// every keyboard, mouse, touch, drag and shortcut event meant for it or
// for a window it owns, and the keyboard focus cannot move into it. While
// a screen reader is active the content is also disabled, so that the
// reader presents it as unavailable and cannot act on it. (Disabling a
// whole content tree without a reader only costs: each of its widgets gets
// an accessibility interface built for it.) Everything is read from the
// personal account store and its coordinators, and the gate follows their
// changes. Main thread only.

#include "cloud/DesktopAccountCoordinator.h"
#include "design/views/TWWidget.h"
#include "foundation/ScopedWork.h"

#include <QAccessible>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAbstractButton;
class QLabel;
class QStackedLayout;

namespace tw {

class DesktopPersonalAccountStore;

class DesktopAccountWorkspaceGate : public TWWidget, private QAccessible::ActivationObserver {
    Q_OBJECT
public:
    enum class Stage { restoring, signingIn, signingOut, cleanupPending, paused };
    static Stage stage(DesktopAccountPhase phase, bool isRestoring);
    // In the application language.
    static QString title(Stage stage);
    static QString message(Stage stage);

    // The panel's action: a progress indicator (restoring, signing out), a
    // progress indicator with "取消登录" (signing in), or "打开账号设置".
    enum class Action { progress, progressAndCancel, openAccountSettings };
    static Action action(Stage stage);

    struct Options {
        // Makes the card of the account column (the gate owns what it
        // returns); none: no account column, the panel fills the window.
        std::function<QWidget*(QWidget* parent)> makeAccountCard;
        // Selects the account page and opens the window "personal-account".
        std::function<void()> openAccountSettings;
    };

    // Takes `content` over. The store outlives the gate.
    DesktopAccountWorkspaceGate(DesktopPersonalAccountStore& store, QWidget* content, Options options,
                                QWidget* parent = nullptr);
    ~DesktopAccountWorkspaceGate() override;

    // Whether the content may show: the guest workspace is available and its
    // access is ready.
    static bool allowsContent(const DesktopPersonalAccountStore& store);

    bool showsContent() const { return showsContent_; }
    // Whether the barrier in front of the content refuses its input (while
    // the panel shows).
    bool holdsContentInput() const { return inputHeld_; }
    // The panel's stage. The panel comes up with its stage's texts and
    // action; while it stays up, a change of stage reaches them at the end
    // of the turn (the last stage of the turn only).
    Stage shownStage() const { return stage_; }
    QWidget* content() const { return content_; }
    // The panel's side, built the first time it is needed while the gate is
    // on screen (or at the gate's show, when it came due before); none
    // before.
    QWidget* blockedView() const { return blocked_; }
    QWidget* accountColumn() const { return column_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    QAbstractButton* openSettingsButton() const { return openSettings_; }
    QWidget* progressIndicator() const { return spinner_; }
    // The emblem shown: the brand mark, or the shield of a pending cleanup.
    QWidget* brandMark() const { return brandMark_; }
    QWidget* shieldEmblem() const { return shield_; }

Q_SIGNALS:
    // The content came back (true) or the panel took its place (false).
    void contentShownChanged(bool shown);

protected:
    // A gate that is a window itself follows the content's window title and
    // closes when the content closes.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class InputBarrier;

    void refresh();
    void holdInput();
    void releaseInput();
    void disableContentForReader();
    void accessibilityActiveChanged(bool active) override;
    // `object`, or a window or object it belongs to, lies in the content.
    bool isInContent(const QObject* object) const;
    bool refusesInput(QObject* receiver, QEvent* event) const;
    void buildBlockedView();
    void presentBlockedView();
    void applyStage();
    void applyPendingStage();

    DesktopPersonalAccountStore& store_;
    Options options_;
    QPointer<QWidget> content_;
    QStackedLayout* stack_ = nullptr;
    bool showsContent_ = true;
    bool stageApplied_ = false;
    bool stagePending_ = false;
    Stage stage_ = Stage::paused;
    // The stage whose texts and action the panel holds.
    Stage appliedStage_ = Stage::paused;
    InputBarrier* barrier_ = nullptr;
    QMetaObject::Connection focusFollow_;
    bool inputHeld_ = false;
    // Disabled for a screen reader while the panel shows.
    bool contentDisabled_ = false;
    // What the accessibility layer last told (besides QAccessible::isActive()).
    bool readerActive_ = false;
    // The widget that had the focus inside the content when the panel came.
    QPointer<QWidget> contentFocus_;
    QWidget* blocked_ = nullptr;
    QWidget* column_ = nullptr;
    QWidget* brandMark_ = nullptr;
    QWidget* shield_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* spinner_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* openSettings_ = nullptr;
    // "取消登录": runs to its end once begun (the store ends the sign-in
    // whether or not the gate is still there).
    ScopedWork cancelWork_{this};
};

} // namespace tw
