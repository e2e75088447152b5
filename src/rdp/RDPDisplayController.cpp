/*
 * Turns canvas sizes and the requested mode into resize requests and tracks how each one ends.
 * Viewports are stored and, in dynamic mode, fed to the policy; tick() asks the policy for an
 * action and sends a request through the callback; remoteSizeDidChange() lets the policy match the
 * reported size against the pending request. Setting the mode or a change in dynamic-resolution
 * support drops that request and starts a fresh policy.
 */
#include "rdp/RDPDisplayController.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString RDPDisplayStatus::text() const
{
    if (const auto* n = std::get_if<Negotiating>(&value))
        return localized("正在协商 %lld×%lld", {n->requested.width, n->requested.height});
    if (const auto* r = std::get_if<Remote>(&value))
        return localized("远端 %lld×%lld", {r->reported.width, r->reported.height});
    if (std::holds_alternative<Failed>(value))
        return localized("远端调整失败·本地适配");
    return localized("本地适配");
}

// The policy is built from now_, not from the parameter, which has been moved from by then; this
// relies on now_ being declared before policy_.
RDPDisplayController::RDPDisplayController(RemoteDesktopResolutionPolicy::Configuration configuration,
                                           RemoteDesktopClock now, SendResolution sendResolution, QObject* parent)
    : QObject(parent), configuration_(configuration), now_(std::move(now)), sendResolution_(std::move(sendResolution)),
      policy_(configuration_, now_)
{
}

bool RDPDisplayController::requestsResolution() const
{
    return requestedMode_.is(RemoteDesktopResolutionMode::Kind::fixed)
        || requestedMode_.is(RemoteDesktopResolutionMode::Kind::dynamic);
}

void RDPDisplayController::setStatus(RDPDisplayStatus status)
{
    if (status_ == status)
        return;
    status_ = std::move(status);
    Q_EMIT statusChanged();
}

void RDPDisplayController::resetPolicy()
{
    // A new policy forgets earlier requests, so callers drop pendingRequest_ first: its id belongs
    // to the old one. Without support the policy runs in fit mode while requestedMode_ keeps the
    // user's choice.
    policy_ = RemoteDesktopResolutionPolicy(configuration_, now_);
    policy_.setMode(isSupported() ? requestedMode_ : RemoteDesktopResolutionMode::fit());
}

void RDPDisplayController::feedViewport()
{
    if (isSupported() && requestedMode_.is(RemoteDesktopResolutionMode::Kind::dynamic) && latestViewport_)
        policy_.updateViewport(latestViewport_->size.width(), latestViewport_->size.height(),
                               latestViewport_->backingScale);
}

void RDPDisplayController::updateViewport(QSizeF size, double backingScale)
{
    // Stored even when it cannot be used yet, so that feedViewport() can replay it once support or
    // dynamic mode arrives.
    latestViewport_ = Viewport{size, backingScale};
    if (!isViewportTransitioning_)
        feedViewport();
}

void RDPDisplayController::updateCapabilities(const RemoteDesktopCapabilities& capabilities)
{
    // Read before the overwrite; a change in other capabilities must not cancel a running request.
    const bool wasSupported = isSupported();
    capabilities_ = capabilities;
    if (wasSupported == isSupported())
        return;
    pendingRequest_.reset();
    resetPolicy();
    if (isSupported())
        feedViewport();
    else
        setStatus(RDPDisplayStatus::localAdaptation());
}

void RDPDisplayController::setRequestedMode(const RemoteDesktopResolutionMode& mode)
{
    const bool changed = !(requestedMode_ == mode);
    requestedMode_ = mode;
    pendingRequest_.reset();
    resetPolicy();
    if (!isSupported() || !requestsResolution())
        setStatus(RDPDisplayStatus::localAdaptation());
    else
        feedViewport();
    if (changed)
        Q_EMIT requestedModeChanged();
}

void RDPDisplayController::tick()
{
    if (isSupported() && requestsResolution() && !isViewportTransitioning_) {
        const auto action = policy_.nextAction();
        if (!action)
            return;
        if (const auto* failure = action->fallback()) {
            pendingRequest_.reset();
            setStatus(RDPDisplayStatus::failed(*failure));
            return;
        }
        const auto request = *action->request();
        // An empty callback counts as a failed send, just like a false answer.
        if (sendResolution_ && sendResolution_(RDPDesktopSize{request.target.width, request.target.height})) {
            pendingRequest_ = request;
            setStatus(RDPDisplayStatus::negotiating(request.target));
        } else {
            pendingRequest_.reset();
            if (const auto fallback = policy_.resizeRequestFailed(request.id, std::nullopt))
                setStatus(RDPDisplayStatus::failed(*fallback->fallback()));
        }
        return;
    }
    if (!isSupported())
        setStatus(RDPDisplayStatus::localAdaptation());
}

void RDPDisplayController::remoteSizeDidChange(qint64 width, qint64 height)
{
    const RemoteDesktopPixelSize size{width, height};
    if (actualSize_ != size) {
        actualSize_ = size;
        Q_EMIT actualSizeChanged();
    }
    if (!pendingRequest_) {
        if (!requestsResolution() || !isSupported())
            setStatus(RDPDisplayStatus::localAdaptation());
        return;
    }
    // When the policy does not accept the size for this id, the request stays pending for a later
    // frame or for a fallback from tick().
    if (policy_.remoteSizeDidChange(pendingRequest_->id, width, height)) {
        pendingRequest_.reset();
        setStatus(RDPDisplayStatus::remote(size));
    }
}

} // namespace tw
