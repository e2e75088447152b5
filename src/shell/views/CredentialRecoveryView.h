#pragma once

// The credential-recovery sheet: the saved credentials listed in the order
// given (see credentialRecoveryTargets), each with what reading it came to.
// "开始检查" reads every credential not yet readable again, one after the
// other, allowing the keyring to ask the user to unlock the collection that
// holds it (the desktop's own prompt); the reads run off the UI thread and
// each row follows its answer. "完成" (or closing the window) closes the
// sheet; a check still running then stops.

#include "design/views/SheetControls.h"
#include "shell/CredentialRecovery.h"

#include <QList>

#include <memory>
#include <optional>


namespace tw {

class ScopedWork;
class TWPillButton;

class DesktopCredentialRecoveryView : public SheetDialog {
    Q_OBJECT
public:
    DesktopCredentialRecoveryView(QList<DesktopCredentialRecoveryTarget> targets, CredentialRecoveryStores stores,
                                  QWidget* parent = nullptr);
    ~DesktopCredentialRecoveryView() override;

    const QList<DesktopCredentialRecoveryTarget>& targets() const { return targets_; }
    // What the last check of each target came to (none: not checked yet).
    std::optional<CredentialRecoveryOutcome> outcome(int index) const { return outcomes_.value(index); }
    // The status text of a target's row.
    QString statusText(int index) const;
    TWPillButton* checkButton() const { return checkButton_; }
    TWPillButton* doneButton() const { return doneButton_; }

    bool isBusy() const override;
    // Checks every target not yet readable, in order.
    void checkAll();
    void done(int result) override;

    static QString statusText(std::optional<CredentialRecoveryOutcome> outcome, bool checking);

Q_SIGNALS:
    // Every target of a check has its answer.
    void checkFinished();

private:
    void setChecking(int index);
    void setOutcome(int index, CredentialRecoveryOutcome outcome);
    void checkNext();
    void finishCheck();

    QList<DesktopCredentialRecoveryTarget> targets_;
    CredentialRecoveryStores stores_;
    QList<std::optional<CredentialRecoveryOutcome>> outcomes_;
    QList<StyledLabel*> statusLabels_;
    int checking_ = -1;
    // The targets of the running check still to be read.
    QList<int> pending_;
    TWPillButton* checkButton_ = nullptr;
    TWPillButton* doneButton_ = nullptr;
    std::unique_ptr<ScopedWork> work_;
};

} // namespace tw
