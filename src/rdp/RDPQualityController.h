#pragma once

#include "rdp/RDPQualityValidationGate.h"
#include "inventory/RDPTransportQualitySettings.h"
#include "pve/RemoteDesktopQualityPolicy.h"

#include <QObject>
#include <QSet>

namespace tw {

// Turns the picture quality chosen for a desktop into the transport settings
// its session connects with. The graphics pipeline and the video codecs are
// asked for only once their decoding gates are proven; until then every
// session uses plain bitmaps. Main thread only.
class RDPQualityController : public QObject {
    Q_OBJECT
public:
    explicit RDPQualityController(RemoteDesktopClock now, QObject* parent = nullptr);

    void selectProfile(RemoteDesktopQualityProfile profile);
    RDPTransportQualitySettings transportSettings() const;

    RemoteDesktopQualityProfile effectiveProfile() const { return effectiveProfile_; }
    const QSet<RDPQualityValidationGate>& validatedGates() const { return validatedGates_; }
    void setValidatedGates(QSet<RDPQualityValidationGate> gates);
    const RemoteDesktopQualityPolicy& policy() const { return policy_; }

Q_SIGNALS:
    void effectiveProfileChanged();
    void validatedGatesChanged();

private:
    RemoteDesktopQualityPolicy policy_;
    QSet<RDPQualityValidationGate> validatedGates_;
    RemoteDesktopQualityProfile effectiveProfile_ = RemoteDesktopQualityProfile::balanced;
};

} // namespace tw
