#pragma once

// The application side of one direct console window: asks for a one-time
// console session, waits until the console page is ready, tells it to
// connect, follows its progress until the first picture, renews the ticket
// once when the page reports a ticket problem, gives up after the
// connection timeout, and adapts the picture while it streams (resolution
// requests, quality, visibility, the page's performance figures).
// Commands go out through the command sink as bridge messages; the page's
// events come in through handle(). Main thread only.

#include "foundation/BackgroundDocumentFile.h"
#include "foundation/ScopedWork.h"
#include "pve/PVEConsoleBridgeMessage.h"
#include "pve/PVEConsoleSession.h"
#include "pve/RemoteDesktopClock.h"
#include "pve/RemoteDesktopConnectionState.h"
#include "pve/RemoteDesktopError.h"
#include "pve/RemoteDesktopPerformanceMonitor.h"
#include "pve/RemoteDesktopPixelSize.h"
#include "inventory/RemoteDesktopQualityProfile.h"
#include "pve/RemoteDesktopResolutionPolicy.h"

#include <QCoroTask>
#include <QObject>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

// The levels a quality profile is sent with: {qualityLevel, compressionLevel}.
std::pair<qint64, qint64> pveConsoleQualityLevels(RemoteDesktopQualityProfile profile);

class PVENoVNCSessionController : public QObject {
    Q_OBJECT
public:
    using SessionProvider = std::function<QCoro::Task<PVEDirectConsoleSession>(std::stop_token)>;
    using CommandSink = std::function<void(const PVEConsoleBridgeMessage&)>;
    using Scheduler = BackgroundDocumentFile::Scheduler;

    static constexpr std::chrono::milliseconds resizeDebounce{150};
    static constexpr std::chrono::milliseconds resizeTimeout{2050};
    static constexpr std::chrono::seconds standardConnectionTimeout{20};

    struct Options {
        std::chrono::milliseconds connectionTimeout = standardConnectionTimeout;
        // Seconds for resize latencies and the policies; the system uptime
        // unless a test passes its own.
        RemoteDesktopClock performanceNow;
        // The sleeps (connection timeout, resize debounce and timeout).
        Scheduler scheduler;
    };

    PVENoVNCSessionController(SessionProvider sessionProvider, CommandSink commandSink, Options options,
                              QObject* parent = nullptr);
    ~PVENoVNCSessionController() override;

    // Starts a connection attempt (again); nothing once closed.
    void connect();
    // Ends the console for good.
    void close();
    // One message the page posted.
    void handle(const PVEConsoleBridgeMessage& message);
    void fail(RemoteDesktopError::Code code, const QString& message);
    // Drops the command while no session is active or once closed.
    void send(PVEConsoleBridgeCommandName command, PVEConsoleBridgePayload payload = {});
    void send(PVEConsoleBridgeCommandName command, const QString& requestID, PVEConsoleBridgePayload payload);
    void setResolutionMode(const RemoteDesktopResolutionMode& mode);
    void setQualityProfile(RemoteDesktopQualityProfile profile);
    // The console view's size in points and its backing scale.
    void updateViewport(double width, double height, double scale);
    void setVisible(bool visible);

    const RemoteDesktopConnectionState& state() const { return state_; }
    const std::optional<PVEDirectConsoleSession>& activeDirectSession() const { return activeDirectSession_; }
    const std::optional<QString>& activeSessionID() const { return activeSessionID_; }
    bool shellReady() const { return shellReady_; }
    bool ticketRetryUsed() const { return ticketRetryUsed_; }
    bool bridgeSessionReady() const { return bridgeSessionReady_; }
    const std::optional<RemoteDesktopPixelSize>& framebufferSize() const { return framebufferSize_; }
    bool remoteResizeSupported() const { return remoteResizeSupported_; }
    const RemoteDesktopResolutionMode& resolutionMode() const { return resolutionMode_; }
    const std::optional<QString>& resizeFailureMessage() const { return resizeFailureMessage_; }
    RemoteDesktopQualityProfile selectedQualityProfile() const { return selectedQualityProfile_; }
    RemoteDesktopQualityProfile effectiveQualityProfile() const { return effectiveQualityProfile_; }
    const RemoteDesktopPerformanceSnapshot& performanceSnapshot() const { return performanceSnapshot_; }
    const RemoteDesktopResolutionPolicy& resolutionPolicy() const { return resolutionPolicy_; }

Q_SIGNALS:
    // Any observed value changed.
    void changed();
    // The connection state changed (after changed()).
    void stateChanged();

private:
    void requestSession(bool isRetry);
    void takeSession(bool isRetry, PVEDirectConsoleSession session);
    void sendConnectIfReady();
    void markBridgeSessionReady();
    void retryWithFreshTicket();
    void armConnectionTimeout();
    void apply(const RemoteDesktopPerformanceAction& action);
    void processResolutionAction();
    void armResizeTimeout();
    void handleResizeResult(const PVEConsoleBridgeMessage& message);
    void completeResizeMeasurement(const QUuid& requestID);
    void fallBackToFit(const RemoteDesktopResizeFailure& failure);
    void publishSnapshot();
    void setState(RemoteDesktopConnectionState state);
    template <class T>
    void assign(T& field, T value);

    SessionProvider sessionProvider_;
    CommandSink commandSink_;
    std::chrono::milliseconds connectionTimeout_;
    RemoteDesktopClock performanceNow_;
    Scheduler scheduler_;

    bool shellReady_ = false;
    bool ticketRetryUsed_ = false;
    bool bridgeSessionReady_ = false;
    bool qualityNeedsApply_ = false;
    RemoteDesktopResolutionPolicy resolutionPolicy_;
    RemoteDesktopPerformanceMonitor performanceMonitor_;
    struct ResizeMeasurement {
        QUuid requestID;
        double startedAt = 0;
    };
    std::optional<ResizeMeasurement> pendingResizeMeasurement_;
    std::shared_ptr<void> resizeDebounceTask_;
    std::shared_ptr<void> resizeTimeoutTask_;
    std::shared_ptr<void> connectionTimeoutTask_;
    std::optional<PVEDirectConsoleSession> activeDirectSession_;
    RemoteDesktopConnectionState state_;
    std::optional<QString> activeSessionID_;
    std::optional<RemoteDesktopPixelSize> framebufferSize_;
    bool remoteResizeSupported_ = false;
    RemoteDesktopResolutionMode resolutionMode_ = RemoteDesktopResolutionMode::fit();
    std::optional<QString> resizeFailureMessage_;
    RemoteDesktopQualityProfile selectedQualityProfile_ = RemoteDesktopQualityProfile::balanced;
    RemoteDesktopQualityProfile effectiveQualityProfile_ = RemoteDesktopQualityProfile::balanced;
    RemoteDesktopPerformanceSnapshot performanceSnapshot_;
    // Declared last: its callbacks use everything above.
    ScopedWork sessionWork_;
};

} // namespace tw
