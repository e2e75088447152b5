/*
 * Tracks the profile the policy reports as effective and the set of proven gates, and derives
 * transport settings from both on request. Nothing is pushed to a session: the signals report
 * changes, and a caller asks for the settings again.
 */
#include "rdp/RDPQualityController.h"

namespace tw {

RDPQualityController::RDPQualityController(RemoteDesktopClock now, QObject* parent)
    : QObject(parent), policy_(std::move(now), 5.0, 2.0, 10.0)
{
}

void RDPQualityController::selectProfile(RemoteDesktopQualityProfile profile)
{
    policy_.select(profile);
    // The policy decides what takes effect, which need not be the profile just selected, so its
    // result is compared rather than the argument.
    if (effectiveProfile_ != policy_.effectiveProfile()) {
        effectiveProfile_ = policy_.effectiveProfile();
        Q_EMIT effectiveProfileChanged();
    }
}

void RDPQualityController::setValidatedGates(QSet<RDPQualityValidationGate> gates)
{
    if (validatedGates_ == gates)
        return;
    validatedGates_ = std::move(gates);
    Q_EMIT validatedGatesChanged();
}

RDPTransportQualitySettings RDPQualityController::transportSettings() const
{
    using Gate = RDPQualityValidationGate;
    // Both gates are required; one alone still gives the defaults.
    if (!validatedGates_.contains(Gate::softwareDecode) || !validatedGates_.contains(Gate::graphicsPipeline))
        return RDPTransportQualitySettings::defaults();
    const bool hardware = validatedGates_.contains(Gate::hardwareDecode);
    RDPTransportQualitySettings settings;
    settings.enableGraphicsPipeline = true;
    // AVC444 needs the sharp profile and both further gates. Sharp with hardware decoding but no
    // avc444 gate gets AVC420.
    settings.codec = effectiveProfile_ == RemoteDesktopQualityProfile::sharp && hardware
            && validatedGates_.contains(Gate::avc444)
        ? RDPGraphicsCodec::avc444
        : RDPGraphicsCodec::avc420;
    settings.preferHardwareDecode = hardware;
    settings.thinClient = effectiveProfile_ == RemoteDesktopQualityProfile::lowBandwidth;
    settings.networkAutoDetect = true;
    settings.enableFrameAcknowledgement = true;
    return settings;
}

} // namespace tw
