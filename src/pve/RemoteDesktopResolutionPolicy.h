#pragma once

#include "pve/RemoteDesktopClock.h"
#include "pve/RemoteDesktopPixelSize.h"

#include <QString>
#include <QUuid>
#include <optional>
#include <utility>
#include <variant>

namespace tw {

// How the remote screen relates to the window: a fixed size, scaled to fit,
// following the window (dynamic), or one remote pixel per device pixel.
class RemoteDesktopResolutionMode {
public:
    struct Fixed {
        RemoteDesktopPixelSize size;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    enum class Kind { fixed, fit, dynamic, actualPixels };

    static RemoteDesktopResolutionMode fixed(RemoteDesktopPixelSize size) { return {Kind::fixed, size}; }
    static RemoteDesktopResolutionMode fit() { return {Kind::fit, {}}; }
    static RemoteDesktopResolutionMode dynamic() { return {Kind::dynamic, {}}; }
    static RemoteDesktopResolutionMode actualPixels() { return {Kind::actualPixels, {}}; }

    Kind kind() const { return kind_; }
    bool is(Kind kind) const { return kind_ == kind; }
    // The size of a fixed mode; none for the others.
    std::optional<RemoteDesktopPixelSize> fixedSize() const
    {
        return kind_ == Kind::fixed ? std::optional(size_) : std::nullopt;
    }

    friend bool operator==(const RemoteDesktopResolutionMode& a, const RemoteDesktopResolutionMode& b)
    {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::fixed || a.size_ == b.size_);
    }

private:
    RemoteDesktopResolutionMode(Kind kind, RemoteDesktopPixelSize size) : kind_(kind), size_(size) {}
    Kind kind_ = Kind::fit;
    RemoteDesktopPixelSize size_;
};

// One resize request handed to the owner to send.
struct RemoteDesktopResizeRequest {
    QUuid id;
    RemoteDesktopPixelSize target;
    double sentAt = 0;
    friend bool operator==(const RemoteDesktopResizeRequest&, const RemoteDesktopResizeRequest&) = default;
};

// Why a resize request ended without the remote following: no answer in
// time (with the requested size), or a refusal (with its redacted message).
struct RemoteDesktopResizeFailure {
    struct Timeout {
        RemoteDesktopPixelSize requested;
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    struct Rejected {
        std::optional<QString> message;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    std::variant<Timeout, Rejected> value;

    static RemoteDesktopResizeFailure timeout(RemoteDesktopPixelSize requested) { return {Timeout{requested}}; }
    static RemoteDesktopResizeFailure rejected(std::optional<QString> message) { return {Rejected{std::move(message)}}; }
    bool isTimeout() const { return std::holds_alternative<Timeout>(value); }

    friend bool operator==(const RemoteDesktopResizeFailure&, const RemoteDesktopResizeFailure&) = default;
};

// What the owner is to do next: send a request, or fall back to local
// scaling after a failure.
struct RemoteDesktopResolutionAction {
    std::variant<RemoteDesktopResizeRequest, RemoteDesktopResizeFailure> value;

    const RemoteDesktopResizeRequest* request() const { return std::get_if<RemoteDesktopResizeRequest>(&value); }
    const RemoteDesktopResizeFailure* fallback() const { return std::get_if<RemoteDesktopResizeFailure>(&value); }

    friend bool operator==(const RemoteDesktopResolutionAction&, const RemoteDesktopResolutionAction&) = default;
};

// Decides when, and to which size, a remote screen is resized to follow its
// window: a candidate inside the size bounds and the pixel budget, settled
// for a debounce interval, requests spaced apart and one at a time, a bounded
// wait for the answer, and a fall back to fitting on a refusal or time-out.
// It never talks to the remote: its owner sends each request and reports the
// answer. A plain value used on the main thread.
class RemoteDesktopResolutionPolicy {
public:
    struct Configuration {
        double debounceInterval = 0.14;
        double minimumRequestInterval = 0.1;
        double requestTimeout = 2.0;
        qint64 minimumDimension = 200;
        qint64 maximumDimension = 8192;
        qint64 maximumPixelCount = 4'096'000;

        // The configuration both consoles use (the values above).
        static Configuration forConsoles() { return {}; }
        // 0 < minimum ≤ maximum and minimum² ≤ the pixel budget.
        bool isValid() const;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    RemoteDesktopResolutionPolicy(Configuration configuration, RemoteDesktopClock now);

    void setMode(const RemoteDesktopResolutionMode& mode);
    // Width and height in points and the backing scale; only dynamic mode
    // takes them.
    void updateViewport(double width, double height, double scale);
    std::optional<RemoteDesktopResolutionAction> nextAction();
    // The remote's answer to a request: (requested target, normalised actual
    // size) when the identifier is the pending request's, else none.
    std::optional<std::pair<RemoteDesktopPixelSize, RemoteDesktopPixelSize>>
    remoteSizeDidChange(const QUuid& requestID, qint64 width, qint64 height);
    // A refusal: the fallback when the identifier is the pending request's.
    std::optional<RemoteDesktopResolutionAction> resizeRequestFailed(const QUuid& requestID,
                                                                     const std::optional<QString>& message);

    // Clamped into the dimension bounds, scaled into the pixel budget, made
    // even (never below the minimum), then shrunk by 2 on the larger side
    // while still above the budget.
    RemoteDesktopPixelSize normalizedSize(qint64 width, qint64 height) const;

    const Configuration& configuration() const { return configuration_; }
    const RemoteDesktopClock& clock() const { return now_; }
    const RemoteDesktopResolutionMode& mode() const { return mode_; }
    const std::optional<RemoteDesktopPixelSize>& candidate() const { return candidate_; }
    const std::optional<double>& candidateChangedAt() const { return candidateChangedAt_; }
    const std::optional<RemoteDesktopResizeRequest>& pendingRequest() const { return pendingRequest_; }
    const std::optional<double>& lastRequestAt() const { return lastRequestAt_; }
    const std::optional<RemoteDesktopPixelSize>& lastRequestedTarget() const { return lastRequestedTarget_; }
    const std::optional<RemoteDesktopPixelSize>& actualSize() const { return actualSize_; }
    const std::optional<RemoteDesktopResizeFailure>& lastFailure() const { return lastFailure_; }

private:
    Configuration configuration_;
    RemoteDesktopClock now_;
    std::optional<RemoteDesktopPixelSize> candidate_;
    std::optional<double> candidateChangedAt_;
    std::optional<RemoteDesktopResizeRequest> pendingRequest_;
    std::optional<double> lastRequestAt_;
    std::optional<RemoteDesktopPixelSize> lastRequestedTarget_;
    RemoteDesktopResolutionMode mode_ = RemoteDesktopResolutionMode::fit();
    std::optional<RemoteDesktopPixelSize> actualSize_;
    std::optional<RemoteDesktopResizeFailure> lastFailure_;
};

} // namespace tw
