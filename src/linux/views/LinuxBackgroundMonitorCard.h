#pragma once

// The overview's card for the host-side background collector: offers to
// install it, shows how long it has recorded while it runs, explains why a
// host without cron cannot have it, and shows the message of a failed
// install or removal. The monitoring store does the remote work; the card
// reads its state, asks it to load once when placed, and asks it to install
// or remove after a confirmation. While nothing is known yet the card draws
// nothing at all (it stays hidden).

#include "design/views/DesktopChrome.h"
#include "foundation/Date.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxBackgroundMonitorState.h"

#include <QPointer>

#include <functional>

class QMessageBox;

namespace tw {

class LinuxMonitoringStore;
class LinuxTextLabel;
class TWPillButton;

class LinuxBackgroundMonitorCard : public DesktopCard {
    Q_OBJECT
public:
    // `now` is the wall clock of the recording age (Date::now when empty).
    LinuxBackgroundMonitorCard(ManagedServer server, LinuxMonitoringStore& monitoring,
                               std::function<Date()> now = {}, QWidget* parent = nullptr);

    LinuxBackgroundMonitorState::Case form() const { return form_; }
    bool isBusy() const;
    // The texts shown now, for tests: title, detail (age or offer), error.
    QString titleText() const;
    QString detailText() const;
    QString errorText() const;
    // The offer's install button, the running form's remove button.
    TWPillButton* installButton() const { return install_; }
    QAbstractButton* removeButton() const { return remove_; }
    // The confirmation open now, if any.
    QMessageBox* confirmation() const;

    // Draws a state with its busy flag and error text (what the store's
    // change shows; tests draw each form with it).
    void showState(const LinuxBackgroundMonitorState& state, bool busy, const QString& error);

    // Open the install or removal confirmation (what the buttons do).
    void confirmInstall();
    void confirmRemoval();

private:
    void refresh();
    void rebuild();
    void confirm(bool install, const QString& title, const QString& message, const QString& confirmTitle);

    ManagedServer server_;
    QPointer<LinuxMonitoringStore> monitoring_;
    std::function<Date()> now_;
    LinuxBackgroundMonitorState::Case form_ = LinuxBackgroundMonitorState::Case::unknown;
    LinuxBackgroundMonitorState shown_ = LinuxBackgroundMonitorState::unknown();
    bool shownBusy_ = false;
    QString shownError_;
    LinuxTextLabel* title_ = nullptr;
    LinuxTextLabel* detail_ = nullptr;
    LinuxTextLabel* error_ = nullptr;
    TWPillButton* install_ = nullptr;
    QAbstractButton* remove_ = nullptr;
    QPointer<QWidget> confirmation_;
    ScopedWork load_{this};
};

} // namespace tw
