#pragma once

#include "pve/RemoteDesktopClock.h"
#include "inventory/RemoteDesktopQualityProfile.h"

#include <optional>

namespace tw {

// How smoothly a console ran over one batch of timing samples.
enum class RemoteDesktopQualityObservation { healthy, neutral, degraded };

// The automatic choice of picture quality: with automatic selected, the
// effective profile steps down after downgradeInterval of unbroken degraded
// observations and up after upgradeInterval of healthy ones, at most once per
// switchCooldown. Any other selection is taken as it is. A plain value with
// an injected clock, used on the main thread.
class RemoteDesktopQualityPolicy {
public:
    explicit RemoteDesktopQualityPolicy(RemoteDesktopClock now, double upgradeInterval = 5,
                                        double downgradeInterval = 2, double switchCooldown = 10);

    // The user's choice; automatic starts at balanced. Forgets all timing.
    void select(RemoteDesktopQualityProfile profile);
    // The new effective profile when this observation changed it.
    std::optional<RemoteDesktopQualityProfile> observe(RemoteDesktopQualityObservation observation);

    RemoteDesktopQualityProfile selectedProfile() const { return selectedProfile_; }
    RemoteDesktopQualityProfile effectiveProfile() const { return effectiveProfile_; }
    const std::optional<RemoteDesktopQualityObservation>& observation() const { return observation_; }
    const std::optional<double>& observationSince() const { return observationSince_; }
    const std::optional<double>& lastSwitchAt() const { return lastSwitchAt_; }
    double upgradeInterval() const { return upgradeInterval_; }
    double downgradeInterval() const { return downgradeInterval_; }
    double switchCooldown() const { return switchCooldown_; }

private:
    RemoteDesktopClock now_;
    double upgradeInterval_;
    double downgradeInterval_;
    double switchCooldown_;
    std::optional<RemoteDesktopQualityObservation> observation_;
    std::optional<double> observationSince_;
    std::optional<double> lastSwitchAt_;
    RemoteDesktopQualityProfile selectedProfile_ = RemoteDesktopQualityProfile::balanced;
    RemoteDesktopQualityProfile effectiveProfile_ = RemoteDesktopQualityProfile::balanced;
};

} // namespace tw
