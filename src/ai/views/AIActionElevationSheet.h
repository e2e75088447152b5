#pragma once

// The modal sheet in which the user confirms locally that a proposal
// refused for lack of privileges runs once more as root through sudo: the
// exact command (every character, wrapped; confirming waits until all of it
// has been in view and, when words of it may deceive, until the user ticked
// that they checked the characters named below it), the impact, the sudo password (or the authentication the
// executor remembers for this conversation and device) and whether to
// remember it for 15 minutes. What it shows and enables lives in
// AIActionElevationSheetState. The typed password is cleared from the field
// and the state whenever the sheet closes (confirm, cancel, Escape, the
// window closing); confirming hands it to the creator after the sheet is
// gone. Return confirms nothing.

#include "ai/approvals/AIActionElevationSheetState.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AICommandView.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"

#include <QLineEdit>
#include <QScrollArea>

#include <QPointer>

#include <functional>
#include <memory>

class QAbstractButton;

namespace tw {


class AIActionElevationSheet : public SheetDialog {
    Q_OBJECT
public:
    using OnApprove = std::function<void(std::optional<WipeableSecret> password, bool remember)>;

    // The confirm button is judged at the time of a source from `sources`.
    AIActionElevationSheet(AIActionProposal proposal, bool hasRememberedAuthentication, OnApprove onApprove,
                           const AIApprovalTimeSources& sources, QWidget* parent = nullptr);
    ~AIActionElevationSheet() override;

    const AIActionElevationSheetState& state() const { return state_; }

    QLineEdit* passwordField() const { return password_; }
    TWSwitch* rememberedSwitch() const { return useRemembered_; }
    TWSwitch* rememberSwitch() const { return remember_; }
    QAbstractButton* confirmButton() const { return confirm_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    AICommandView* commandView() const { return commandView_; }
    // Re-reads the time and the controls' states (the sheet has no timer).
    void refresh();

protected:
    void done(int result) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void confirm();
    void clearPassword();

    AIActionElevationSheetState state_;
    OnApprove onApprove_;
    std::unique_ptr<AIApprovalTimeSource> time_;
    QPointer<QLineEdit> password_;
    QPointer<QWidget> passwordControls_;
    QPointer<TWSwitch> useRemembered_;
    QPointer<TWSwitch> remember_;
    QPointer<QAbstractButton> confirm_;
    QPointer<QAbstractButton> cancel_;
    QPointer<AICommandView> commandView_;
};

} // namespace tw
