#pragma once

// The card of one action record: what the user needs to decide on a
// proposed restart or SSH command, the proposal's identity before the run
// and the receipt after it, and the buttons that fit the record's status at
// the approval clock's time (approve or reject, confirm the sudo
// elevation, recheck an unknown outcome read-only). It decides nothing: it
// shows what AIActionApprovalCardModel derives and calls the creator's
// actions, once per click. The command shows every character, wrapped, and
// approving waits until all of it has been in view and, when words of it
// may deceive (named below it), until the user ticked that they checked
// them. The card follows its own approval clock over its one record, so a
// pending card turns expired at the deadline by itself.

#include "ai/actions/AIActionRecord.h"
#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AICommandView.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QVBoxLayout;

namespace tw {


class AIActionApprovalCard : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onApprove;
        std::function<void()> onReject;
        std::function<void()> onElevation;
        std::function<void()> onReconcile;
    };

    // The card's approval clock takes its time source from `sources`.
    AIActionApprovalCard(AIActionRecord record, bool approvalEnabled, bool reconciliationEnabled, Actions actions,
                         const AIApprovalTimeSources& sources, QWidget* parent = nullptr);
    ~AIActionApprovalCard() override;

    // Its layout's preferred size; the window lays the card out at its own
    // width (heightForWidth), so the texts are not laid out again at this
    // width.
    QSize sizeHint() const override;

    const AIActionRecord& record() const { return record_; }
    const AIActionApprovalCardModel& model() const { return model_; }
    const AIApprovalClock& clock() const { return *clock_; }
    // The window became active: the clock reads the time again.
    void refresh();

    // The controls shown now (null when the row has none), for tests and
    // accessibility.
    QAbstractButton* approveButton() const { return approve_; }
    QAbstractButton* rejectButton() const { return reject_; }
    QAbstractButton* elevationButton() const { return elevation_; }
    QAbstractButton* reconcileButton() const { return reconcile_; }
    // Every text shown now, top to bottom (disclosed ones included; the
    // command as drawn, white space as its markers).
    QStringList shownTexts() const;
    AIDisclosureSection* identitySection() const { return identity_; }
    AIDisclosureSection* outputSection() const { return output_; }
    // The command's text box and the view around it with its overflow note
    // (null without a command).
    QWidget* commandBox() const;
    AICommandView* commandView() const { return commandView_; }
    // Every row of the command has been in view on this card; until then
    // the approve and elevation buttons stay disabled (and, with character
    // warnings, until their box is ticked).
    bool wholeCommandSeen() const;
    bool charactersConfirmed() const { return charactersConfirmed_; }

private:
    void rebuild();
    void updatePrimaryButton();

    AIActionRecord record_;
    bool approvalEnabled_;
    bool reconciliationEnabled_;
    Actions actions_;
    std::unique_ptr<AIApprovalClock> clock_;
    AIActionApprovalCardModel model_;
    AICardSurface* surface_;
    QPointer<QWidget> body_;
    QPointer<QAbstractButton> approve_;
    QPointer<QAbstractButton> reject_;
    QPointer<QAbstractButton> elevation_;
    QPointer<QAbstractButton> reconcile_;
    QPointer<AIDisclosureSection> identity_;
    QPointer<AIDisclosureSection> output_;
    QPointer<AICommandView> commandView_;
    // Kept across rebuilds: the record and so its command do not change.
    bool commandSeen_ = false;
    bool charactersConfirmed_ = false;
    bool identityOpen_ = false;
    bool outputOpen_ = false;
};

} // namespace tw
