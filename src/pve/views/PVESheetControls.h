#pragma once

// What the sheets that take a Proxmox credential share (the server editor
// and the credential sheet of a saved cluster): titled form sections,
// secondary captions, the error row, and the alert in which the operator
// confirms a server's certificate fingerprint before it is pinned.

#include "pve/PVECertificateProbe.h"

#include <QString>

#include <functional>

class QFormLayout;
class QVBoxLayout;
class QGroupBox;
class QMessageBox;
class QWidget;

namespace tw {

class SheetDialog;
class StyledLabel;
class TWPillButton;

// A titled group with a form layout (fields grow to the width).
QGroupBox* sheetSection(const QString& title);
QFormLayout* sheetForm(QGroupBox* section);
// Secondary caption text, wrapped.
StyledLabel* sheetCaption(const QString& text);
// A section without a title holding the warning symbol and `label` (named
// "error"), both in the critical colour; hidden until the caller shows it.
QGroupBox* sheetErrorSection(QWidget* sheet, StyledLabel*& label);

// Adds the divider and the button bar under the sheet's content: "取消"
// (named "cancel") on the left, the primary button (named "primary", the
// sheet's Return button, its title set by the caller) on the right.
TWPillButton* addSheetFooter(SheetDialog* sheet, QVBoxLayout* outer, std::function<void()> cancel,
                             std::function<void()> primary);

// Opens the window-modal alert "核对 PVE 证书指纹" over `parent` with the
// challenge's message, "确认此指纹并继续" and "取消" (the default and Escape
// button). `finished(true)` runs when the fingerprint was confirmed,
// `finished(false)` for any other way the alert closed. The alert deletes
// itself when closed.
QMessageBox* presentPVECertificateConfirmation(QWidget* parent, const PVECertificateChallenge& challenge,
                                               std::function<void(bool confirmed)> finished);

} // namespace tw
