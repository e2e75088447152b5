/*
 * Moves a certificate challenge from pending to confirmed or dropped; the pending slot is emptied
 * before the alert closes, so whatever runs on closing finds nothing left to answer.
 */
#include "pve/views/PVECertificateConfirmation.h"

#include "pve/views/PVESheetControls.h"

#include <QMessageBox>

#include <utility>

namespace tw {

PVECertificateConfirmation::~PVECertificateConfirmation()
{
    if (alert_)
        alert_->deleteLater();
}

void PVECertificateConfirmation::present(QWidget* sheet, const PVECertificateChallenge& challenge,
                                         std::function<void(bool)> answered)
{
    pending_ = challenge;
    alert_ = presentPVECertificateConfirmation(sheet, challenge, std::move(answered));
}

bool PVECertificateConfirmation::confirm()
{
    if (!pending_)
        return false;
    // A plain move would leave pending_ engaged; the exchange empties it, so a second confirm()
    // returns false.
    confirmed_ = std::exchange(pending_, std::nullopt);
    closeAlert();
    return true;
}

bool PVECertificateConfirmation::decline()
{
    if (!pending_)
        return false;
    pending_.reset();
    closeAlert();
    return true;
}

void PVECertificateConfirmation::dismiss()
{
    pending_.reset();
    closeAlert();
}

std::optional<QString> PVECertificateConfirmation::confirmedFingerprint(const ManagedServer& server) const
{
    // Without a confirmation, or once the server names another authority, no fingerprint is handed
    // out.
    if (confirmed_ && confirmed_->authority == server.connectionIdentityWithoutPin().authority())
        return confirmed_->fingerprint;
    return std::nullopt;
}

void PVECertificateConfirmation::closeAlert()
{
    if (alert_)
        alert_->close();
}

} // namespace tw
