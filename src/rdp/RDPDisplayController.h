#pragma once

#include "inventory/RDPDesktopSize.h"
#include "rdp/RemoteDesktopCapabilities.h"
#include "pve/RemoteDesktopResolutionPolicy.h"

#include <QObject>
#include <QSizeF>
#include <functional>
#include <optional>
#include <variant>

namespace tw {

// What the console's status line says about the remote resolution.
struct RDPDisplayStatus {
    struct Negotiating {
        RemoteDesktopPixelSize requested;
        friend bool operator==(const Negotiating&, const Negotiating&) = default;
    };
    struct Remote {
        RemoteDesktopPixelSize reported;
        friend bool operator==(const Remote&, const Remote&) = default;
    };
    struct Failed {
        RemoteDesktopResizeFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct LocalAdaptation {
        friend bool operator==(LocalAdaptation, LocalAdaptation) { return true; }
    };
    std::variant<Negotiating, Remote, Failed, LocalAdaptation> value = LocalAdaptation{};

    static RDPDisplayStatus negotiating(RemoteDesktopPixelSize size) { return {Negotiating{size}}; }
    static RDPDisplayStatus remote(RemoteDesktopPixelSize size) { return {Remote{size}}; }
    static RDPDisplayStatus failed(RemoteDesktopResizeFailure failure) { return {Failed{std::move(failure)}}; }
    static RDPDisplayStatus localAdaptation() { return {LocalAdaptation{}}; }

    // "正在协商 W×H", "远端 W×H", "远端调整失败·本地适配" or "本地适配".
    QString text() const;

    friend bool operator==(const RDPDisplayStatus&, const RDPDisplayStatus&) = default;
};

// Keeps the remote desktop's resolution matched to the console window: the
// canvas size becomes a pixel size through the resolution policy, the
// session is asked to resize through sendResolution, the next frame's
// desktop size completes the request, and a refusal or a time-out falls back
// to scaling the picture locally. Requests are made only while the remote
// offers dynamic resolution and the requested mode is dynamic or fixed. The
// console ticks it every 100 ms. Main thread only.
class RDPDisplayController : public QObject {
    Q_OBJECT
public:
    // Asks the session for a desktop size; true when the request was passed on.
    using SendResolution = std::function<bool(RDPDesktopSize)>;

    struct Viewport {
        QSizeF size;
        double backingScale = 1;
        friend bool operator==(const Viewport&, const Viewport&) = default;
    };

    RDPDisplayController(RemoteDesktopResolutionPolicy::Configuration configuration, RemoteDesktopClock now,
                         SendResolution sendResolution, QObject* parent = nullptr);

    void updateViewport(QSizeF size, double backingScale);
    void updateCapabilities(const RemoteDesktopCapabilities& capabilities);
    void setRequestedMode(const RemoteDesktopResolutionMode& mode);
    void tick();
    // The desktop size of a presented frame (every frame, changed or not).
    void remoteSizeDidChange(qint64 width, qint64 height);

    const RemoteDesktopResolutionMode& requestedMode() const { return requestedMode_; }
    const RDPDisplayStatus& status() const { return status_; }
    QString statusText() const { return status_.text(); }
    const std::optional<RemoteDesktopPixelSize>& actualSize() const { return actualSize_; }
    const std::optional<RemoteDesktopResizeRequest>& pendingRequest() const { return pendingRequest_; }
    const std::optional<Viewport>& latestViewport() const { return latestViewport_; }
    const RemoteDesktopResolutionPolicy& policy() const { return policy_; }
    bool isSupported() const { return capabilities_.contains(RemoteDesktopCapability::dynamicResolution); }

Q_SIGNALS:
    void requestedModeChanged();
    void statusChanged();
    void actualSizeChanged();

private:
    void resetPolicy();
    void feedViewport();
    void setStatus(RDPDisplayStatus status);
    bool requestsResolution() const;

    RemoteDesktopResolutionPolicy::Configuration configuration_;
    RemoteDesktopClock now_;
    SendResolution sendResolution_;
    RemoteDesktopResolutionPolicy policy_;
    RemoteDesktopCapabilities capabilities_;
    std::optional<Viewport> latestViewport_;
    std::optional<RemoteDesktopResizeRequest> pendingRequest_;
    // Nothing sets it; while true viewports are only stored and ticks rest.
    bool isViewportTransitioning_ = false;
    RemoteDesktopResolutionMode requestedMode_ = RemoteDesktopResolutionMode::fit();
    RDPDisplayStatus status_;
    std::optional<RemoteDesktopPixelSize> actualSize_;
};

} // namespace tw
