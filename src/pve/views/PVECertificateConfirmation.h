#pragma once

// The certificate confirmation of a sheet that verifies a Proxmox
// credential (the server editor, the credential sheet of a saved cluster):
// the challenge waiting for the operator's answer, the alert that asks
// (presentPVECertificateConfirmation), and the certificate the operator
// confirmed in this sheet. A confirmed certificate is accepted by the
// sheet's next verification of the same address only; the sheet pins it
// once its save succeeded.

#include "inventory/ManagedServer.h"
#include "pve/PVECertificateProbe.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace tw {

class PVECertificateConfirmation {
public:
    PVECertificateConfirmation() = default;
    PVECertificateConfirmation(const PVECertificateConfirmation&) = delete;
    PVECertificateConfirmation& operator=(const PVECertificateConfirmation&) = delete;
    // An alert still open goes with the sheet.
    ~PVECertificateConfirmation();

    // Keeps `challenge` as the pending one and opens the alert over `sheet`;
    // `answered(true)` runs when the operator confirmed the fingerprint,
    // `answered(false)` for any other way the alert closed.
    void present(QWidget* sheet, const PVECertificateChallenge& challenge, std::function<void(bool)> answered);
    // The pending challenge becomes the confirmed certificate and the alert
    // closes. False (nothing changes) when no challenge is pending.
    bool confirm();
    // The pending challenge is dropped and the alert closes. False when no
    // challenge is pending.
    bool decline();
    // Drops the pending challenge and closes the alert (the sheet closed);
    // the confirmed certificate stays.
    void dismiss();

    const std::optional<PVECertificateChallenge>& pending() const { return pending_; }
    QMessageBox* alert() const { return alert_; }
    // The fingerprint confirmed in this sheet when it is for the address
    // `server` names now; none otherwise.
    std::optional<QString> confirmedFingerprint(const ManagedServer& server) const;

private:
    void closeAlert();

    std::optional<PVECertificateChallenge> pending_;
    std::optional<PVECertificateChallenge> confirmed_;
    QPointer<QMessageBox> alert_;
};

} // namespace tw
