#pragma once

// The sheet in which the user decides whether to trust the host key a server
// presents: a host seen for the first time, or a host whose key differs from
// its pin. It shows the endpoint and the fingerprints, makes the user state
// that the fingerprint was compared through an independent channel and, for a
// changed key, confirm the replacement and type the new fingerprint in full.
// Approval probes the host again and writes the pin through the trust; the
// view itself stores nothing.
//
// Main thread only. Closing or hiding the view while an approval runs cancels
// it; onApproved is then not called and no message is shown.

#include "ssh/DesktopSSHHostChallenge.h"
#include "foundation/ScopedWork.h"
#include "ssh/DesktopSSHHostTrust.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace tw {

class TWPillButton;

class DesktopSSHHostConfirmationView : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    DesktopSSHHostConfirmationView(DesktopSSHHostChallenge challenge, std::shared_ptr<DesktopSSHHostTrust> trust,
                                   Action onApproved, Action onCancel, QWidget* parent = nullptr);
    ~DesktopSSHHostConfirmationView() override;

    // The view in a window-modal sheet over `parent`, opened at once. The
    // sheet closes itself after onApproved or onCancel (and Escape or the
    // window's close button count as cancel). Neither action runs once the
    // parent is being destroyed. Returns the sheet, deleted on close.
    static QDialog* present(QWidget* parent, DesktopSSHHostChallenge challenge,
                            std::shared_ptr<DesktopSSHHostTrust> trust, Action onApproved, Action onCancel);

    const DesktopSSHHostChallenge& challenge() const { return challenge_; }
    bool isChangedKey() const { return challenge_.previousFingerprint.has_value(); }
    bool isBusy() const { return busy_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    // Whether the approve button can be pressed now.
    bool canApprove() const;

    // The actions of the two buttons.
    void approve();
    void cancel();

protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void finishApproval(bool approved, std::optional<QString> failure);
    void cancelWork();
    void refresh();

    DesktopSSHHostChallenge challenge_;
    std::shared_ptr<DesktopSSHHostTrust> trust_;
    Action onApproved_;
    Action onCancel_;

    bool busy_ = false;
    std::optional<QString> errorMessage_;
    ScopedWork work_{this};

    QCheckBox* verifiedToggle_ = nullptr;
    QCheckBox* replacementToggle_ = nullptr;
    QLineEdit* fingerprintField_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    TWPillButton* cancelButton_ = nullptr;
    TWPillButton* approveButton_ = nullptr;
};

} // namespace tw
