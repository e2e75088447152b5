/*
 * Drives one console connection as a state machine: connect() fetches a session from the provider,
 * takeSession() stores it under a new identifier, and sendConnectIfReady() passes it to the page.
 * The page's answers enter through handle(), which moves the state from connecting to negotiating
 * to streaming or ends in fail(). Outgoing commands all pass through send(), which stamps them
 * with activeSessionID_, so that field must be set before a command and cleared only after the
 * last one. Quality and visibility decisions come from the performance monitor, size decisions
 * from the resolution policy; both are carried out here and published through changed().
 */
#include "pve/PVENoVNCSessionController.h"

#include "foundation/AppLanguage.h"

#include <QPointer>

#include <algorithm>

namespace tw {

namespace {

// Kept as the source text; fail() translates it at the moment of use, so it follows the language
// in force then.
const char* const recoverySuggestion = TW_TEXT("可以重试，或切换回 PVE 官方控制台。");

// An absent code equals none of these strings, so an error without a code gets no ticket retry.
bool isTicketFailure(const std::optional<QString>& code)
{
    return code == QLatin1String("credentialsRequired") || code == QLatin1String("securityFailure")
        || code == QLatin1String("ticketExpired");
}

// Reached for the errors that handle() does not answer with a retry, including a second ticket
// failure. Unknown and absent codes share the general text.
QString connectionFailureMessage(const std::optional<QString>& code)
{
    if (code == QLatin1String("credentialsRequired") || code == QLatin1String("ticketExpired"))
        return localized("PVE 控制台票据已过期。");
    if (code == QLatin1String("securityFailure"))
        return localized("PVE 控制台拒绝了安全协商。");
    return localized("PVE 控制台连接失败。");
}

QString newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Both dimensions must be present and at least 1; a payload of 0 x 768, or one with only a width,
// is refused.
bool validSize(const PVEConsoleBridgePayload& payload)
{
    return payload.width && payload.height && *payload.width >= 1 && *payload.height >= 1;
}

} // namespace

// In noVNC a higher first number means a better picture and a higher second one stronger
// compression, so lowBandwidth {4, 7} gives up picture quality for less traffic. The automatic
// profile gets the same {6, 4} as balanced.
std::pair<qint64, qint64> pveConsoleQualityLevels(RemoteDesktopQualityProfile profile)
{
    switch (profile) {
    case RemoteDesktopQualityProfile::sharp:
        return {8, 2};
    case RemoteDesktopQualityProfile::lowBandwidth:
        return {4, 7};
    case RemoteDesktopQualityProfile::automatic:
    case RemoteDesktopQualityProfile::balanced:
        break;
    }
    return {6, 4};
}

// performanceNow_ is declared before the policy and the monitor in the class, so it is already set
// when both take their copy; moving it below them would hand over an uninitialised clock.
PVENoVNCSessionController::PVENoVNCSessionController(SessionProvider sessionProvider, CommandSink commandSink,
                                                     Options options, QObject* parent)
    : QObject(parent),
      sessionProvider_(std::move(sessionProvider)),
      commandSink_(std::move(commandSink)),
      connectionTimeout_(options.connectionTimeout),
      performanceNow_(options.performanceNow ? std::move(options.performanceNow) : RemoteDesktopClock(remoteDesktopUptime)),
      scheduler_(options.scheduler ? std::move(options.scheduler) : BackgroundDocumentFile::timerScheduler()),
      resolutionPolicy_(RemoteDesktopResolutionPolicy::Configuration{}, performanceNow_),
      performanceMonitor_(performanceNow_),
      sessionWork_(this)
{
    // Gives performanceSnapshot_ the monitor's starting values, since markBridgeSessionReady()
    // reads isPaused from it. Nobody can be connected to the signals yet, so none is sent.
    performanceSnapshot_ = performanceMonitor_.snapshot();
}

PVENoVNCSessionController::~PVENoVNCSessionController()
{
    sessionWork_.cancel();
}

// Every write through here sends changed() only when the value differs. T is deduced from both
// arguments, so callers must pass exactly the field's type, which is why they spell out
// std::optional<QString>(...).
template <class T>
void PVENoVNCSessionController::assign(T& field, T value)
{
    if (field == value)
        return;
    field = std::move(value);
    Q_EMIT changed();
}

void PVENoVNCSessionController::setState(RemoteDesktopConnectionState state)
{
    if (state_ == state)
        return;
    // Stored before the signals go out, so that a slot reading state() sees the new value.
    state_ = std::move(state);
    Q_EMIT changed();
    Q_EMIT stateChanged();
}

// Callable again after a failure; it gives the new attempt its own ticket retry. The state must be
// ticketing before requestSession(false), whose results are accepted only in that state.
void PVENoVNCSessionController::connect()
{
    if (state_.is(RemoteDesktopConnectionState::Kind::closed))
        return;
    assign(ticketRetryUsed_, false);
    assign(framebufferSize_, std::optional<RemoteDesktopPixelSize>());
    assign(remoteResizeSupported_, false);
    setState(RemoteDesktopConnectionState::ticketing());
    armConnectionTimeout();
    requestSession(false);
}

void PVENoVNCSessionController::requestSession(bool isRetry)
{
    // A copy, so that the work started below holds its own provider and does not reach into the
    // controller.
    auto provider = sessionProvider_;
    // A result that arrives after the state has moved on, for instance after the timeout failed
    // the attempt, is dropped. First requests belong to ticketing, retries to reconnecting.
    const auto stillCurrent = [this, isRetry] {
        return isRetry ? state_.is(RemoteDesktopConnectionState::Kind::reconnecting)
                       : state_.is(RemoteDesktopConnectionState::Kind::ticketing);
    };
    sessionWork_.start(
        [provider](std::stop_token stop) -> QCoro::Task<PVEDirectConsoleSession> { return provider(stop); },
        [this, isRetry, stillCurrent](PVEDirectConsoleSession session) {
            if (stillCurrent())
                takeSession(isRetry, std::move(session));
        },
        [this, stillCurrent](const std::exception& error) {
            if (!stillCurrent())
                return;
            // The application's own errors carry a text meant for users; for others the plain
            // what() text has to do.
            const auto* known = dynamic_cast<const Error*>(&error);
            fail(RemoteDesktopError::Code::authenticationRequired,
                 known ? known->userMessage() : QString::fromLocal8Bit(error.what()));
        });
}

// The new identifier makes handle() ignore whatever the page still reports for an earlier session.
// The page's new session knows no quality setting yet, so that is marked for sending again.
void PVENoVNCSessionController::takeSession(bool isRetry, PVEDirectConsoleSession session)
{
    activeDirectSession_ = std::move(session);
    assign(activeSessionID_, std::optional<QString>(newIdentifier()));
    assign(bridgeSessionReady_, false);
    assign(qualityNeedsApply_, true);
    if (isRetry)
        assign(remoteResizeSupported_, false);
    setState(RemoteDesktopConnectionState::connecting());
    sendConnectIfReady();
}

// The session and the page's shellReady can come in either order. Both paths call this, and the
// one that completes the set sends the connect command; the earlier call returns without effect.
void PVENoVNCSessionController::sendConnectIfReady()
{
    if (!shellReady_ || !activeDirectSession_ || !activeSessionID_
        || !state_.is(RemoteDesktopConnectionState::Kind::connecting))
        return;
    PVEConsoleBridgePayload payload;
    payload.url = QString::fromUtf8(activeDirectSession_->webSocketURL.toEncoded(QUrl::FullyEncoded));
    payload.credentials = std::map<QString, QString>{{QStringLiteral("password"), activeDirectSession_->rfbPassword}};
    send(PVEConsoleBridgeCommandName::connect, std::move(payload));
}

void PVENoVNCSessionController::send(PVEConsoleBridgeCommandName command, PVEConsoleBridgePayload payload)
{
    send(command, newIdentifier(), std::move(payload));
}

void PVENoVNCSessionController::send(PVEConsoleBridgeCommandName command, const QString& requestID,
                                     PVEConsoleBridgePayload payload)
{
    // With no session identifier the message could not be matched to a session, so it is dropped,
    // not queued. Settings that must survive this are sent again by markBridgeSessionReady().
    if (!activeSessionID_ || state_.is(RemoteDesktopConnectionState::Kind::closed) || !commandSink_)
        return;
    PVEConsoleBridgeMessage message;
    message.sessionID = activeSessionID_;
    message.requestID = requestID;
    message.command = command;
    message.payload = std::move(payload);
    commandSink_(message);
}

void PVENoVNCSessionController::handle(const PVEConsoleBridgeMessage& message)
{
    using Kind = RemoteDesktopConnectionState::Kind;
    // Messages with a command are of the outgoing kind; only pure events are taken in.
    if (state_.is(Kind::closed) || message.command || !message.event)
        return;
    const PVEConsoleBridgeEventName event = *message.event;
    // Handled before the session check because the page may report ready while no session exists
    // yet.
    if (event == PVEConsoleBridgeEventName::shellReady) {
        assign(shellReady_, true);
        sendConnectIfReady();
        return;
    }
    if (!activeSessionID_ || message.sessionID != activeSessionID_)
        return;
    const PVEConsoleBridgePayload& payload = message.payload;
    switch (event) {
    // Already dealt with above; the case only keeps the switch complete.
    case PVEConsoleBridgeEventName::shellReady:
        break;
    case PVEConsoleBridgeEventName::connecting:
        markBridgeSessionReady();
        break;
    case PVEConsoleBridgeEventName::connected:
        markBridgeSessionReady();
        if (state_.is(Kind::connecting) || state_.is(Kind::reconnecting))
            setState(RemoteDesktopConnectionState::negotiating());
        break;
    case PVEConsoleBridgeEventName::firstFrame:
        // A first frame counts only after connected and with a usable size. Otherwise it is
        // ignored and the connection timeout keeps running.
        if (state_.is(Kind::negotiating) && validSize(payload)) {
            assign(framebufferSize_, std::optional(RemoteDesktopPixelSize{*payload.width, *payload.height}));
            // The picture has arrived, so the attempt can no longer time out.
            connectionTimeoutTask_.reset();
            setState(RemoteDesktopConnectionState::streaming());
        }
        break;
    case PVEConsoleBridgeEventName::capabilities:
    case PVEConsoleBridgeEventName::remoteResizeCapability:
        assign(remoteResizeSupported_, payload.supported.value_or(false));
        break;
    case PVEConsoleBridgeEventName::framebufferResize:
        if (validSize(payload))
            assign(framebufferSize_, std::optional(RemoteDesktopPixelSize{*payload.width, *payload.height}));
        break;
    case PVEConsoleBridgeEventName::resizeResult:
        handleResizeResult(message);
        break;
    case PVEConsoleBridgeEventName::clipboard:
    case PVEConsoleBridgeEventName::bell:
        break;
    case PVEConsoleBridgeEventName::metrics:
        if (payload.metrics) {
            QHash<QString, double> metrics;
            for (const auto& [key, value] : *payload.metrics)
                metrics.insert(key, value);
            if (const auto action = performanceMonitor_.record(metrics))
                apply(*action);
        }
        publishSnapshot();
        break;
    case PVEConsoleBridgeEventName::error:
        // The flag is set before retrying and cleared only by connect(), so one attempt renews its
        // ticket at most once; the next ticket error ends in fail().
        if (isTicketFailure(payload.code) && !ticketRetryUsed_) {
            assign(ticketRetryUsed_, true);
            retryWithFreshTicket();
        } else {
            fail(RemoteDesktopError::Code::connectionFailed, connectionFailureMessage(payload.code));
        }
        break;
    case PVEConsoleBridgeEventName::disconnected:
        fail(RemoteDesktopError::Code::connectionFailed, localized("PVE 控制台连接已断开。"));
        break;
    }
}

// Runs its steps once per session, at the first connecting or connected event. The flag must be
// set first, because apply() sends nothing to a page that is not ready.
void PVENoVNCSessionController::markBridgeSessionReady()
{
    if (bridgeSessionReady_)
        return;
    assign(bridgeSessionReady_, true);
    if (qualityNeedsApply_)
        apply(RemoteDesktopPerformanceAction::applyQuality(effectiveQualityProfile_));
    // A visibility change made before the page was ready was not sent, so a paused console is told
    // to hide now.
    if (performanceSnapshot_.isPaused)
        apply(RemoteDesktopPerformanceAction::setVisibility(false));
}

void PVENoVNCSessionController::retryWithFreshTicket()
{
    // Must precede the clearing of the identifier, or send() would drop it. Once that is cleared,
    // a late disconnected event of the old session no longer matches and cannot fail the retry.
    if (activeSessionID_)
        send(PVEConsoleBridgeCommandName::disconnect);
    activeDirectSession_.reset();
    assign(activeSessionID_, std::optional<QString>());
    assign(framebufferSize_, std::optional<RemoteDesktopPixelSize>());
    pendingResizeMeasurement_.reset();
    assign(bridgeSessionReady_, false);
    // Set before the request, whose result is accepted only while reconnecting.
    setState(RemoteDesktopConnectionState::reconnecting(1));
    requestSession(true);
}

// One timer covers the whole way to the first picture. A retry does not arm a new one: with 20
// seconds allowed and a ticket renewed after 12, 8 seconds remain.
void PVENoVNCSessionController::armConnectionTimeout()
{
    connectionTimeoutTask_ = scheduler_(connectionTimeout_, [this] {
        using Kind = RemoteDesktopConnectionState::Kind;
        if (state_.is(Kind::reconnecting) || state_.is(Kind::ticketing) || state_.is(Kind::connecting)
            || state_.is(Kind::negotiating))
            fail(RemoteDesktopError::Code::timedOut, localized("PVE noVNC 直连超时，将切换至 PVE 官方控制台。"));
    });
}

// Drops the timers, the measurement and the session's credentials before announcing the failure.
// Unlike close(), it sends no disconnect and is not final: connect() may start again.
void PVENoVNCSessionController::fail(RemoteDesktopError::Code code, const QString& message)
{
    resizeDebounceTask_.reset();
    resizeTimeoutTask_.reset();
    connectionTimeoutTask_.reset();
    pendingResizeMeasurement_.reset();
    assign(bridgeSessionReady_, false);
    activeDirectSession_.reset();
    setState(RemoteDesktopConnectionState::failed(
        RemoteDesktopError(code, message, localized(recoverySuggestion), std::nullopt)));
}

// The order matters: disconnect goes out while the identifier is still set and the state is not
// yet closed, as send() refuses in either case.
void PVENoVNCSessionController::close()
{
    if (state_.is(RemoteDesktopConnectionState::Kind::closed))
        return;
    sessionWork_.cancel();
    if (activeSessionID_)
        send(PVEConsoleBridgeCommandName::disconnect);
    activeDirectSession_.reset();
    assign(activeSessionID_, std::optional<QString>());
    pendingResizeMeasurement_.reset();
    assign(bridgeSessionReady_, false);
    resizeDebounceTask_.reset();
    resizeTimeoutTask_.reset();
    connectionTimeoutTask_.reset();
    setState(RemoteDesktopConnectionState::closed());
}

// The effective profile is recorded even before the page is ready, with qualityNeedsApply_ as the
// reminder to send it later. A refresh request is simply dropped unless a picture is streaming.
void PVENoVNCSessionController::apply(const RemoteDesktopPerformanceAction& action)
{
    if (const auto* quality = std::get_if<RemoteDesktopPerformanceAction::ApplyQuality>(&action.value)) {
        assign(effectiveQualityProfile_, quality->profile);
        if (bridgeSessionReady_) {
            assign(qualityNeedsApply_, false);
            const auto [qualityLevel, compressionLevel] = pveConsoleQualityLevels(quality->profile);
            PVEConsoleBridgePayload payload;
            payload.qualityLevel = qualityLevel;
            payload.compressionLevel = compressionLevel;
            send(PVEConsoleBridgeCommandName::setQuality, std::move(payload));
        } else {
            assign(qualityNeedsApply_, true);
        }
    } else if (const auto* visibility = std::get_if<RemoteDesktopPerformanceAction::SetVisibility>(&action.value)) {
        if (bridgeSessionReady_) {
            PVEConsoleBridgePayload payload;
            payload.mode = visibility->visible ? QStringLiteral("visible") : QStringLiteral("hidden");
            send(PVEConsoleBridgeCommandName::setVisibility, std::move(payload));
        }
    } else if (bridgeSessionReady_ && state_.is(RemoteDesktopConnectionState::Kind::streaming)) {
        send(PVEConsoleBridgeCommandName::requestRefresh);
    }
}

void PVENoVNCSessionController::publishSnapshot()
{
    assign(performanceSnapshot_, performanceMonitor_.snapshot());
}

// The selected profile is the user's choice; the effective one is what the monitor answers with,
// and only that is sent to the page.
void PVENoVNCSessionController::setQualityProfile(RemoteDesktopQualityProfile profile)
{
    assign(selectedQualityProfile_, profile);
    const RemoteDesktopQualityProfile effective = performanceMonitor_.selectProfile(profile);
    apply(RemoteDesktopPerformanceAction::applyQuality(effective));
    publishSnapshot();
}

void PVENoVNCSessionController::setVisible(bool visible)
{
    // The monitor is told only of real changes, so repeated calls with the same value send no
    // commands.
    if (performanceMonitor_.isVisible() != visible) {
        for (const RemoteDesktopPerformanceAction& action : performanceMonitor_.setVisible(visible))
            apply(action);
    }
    publishSnapshot();
}

void PVENoVNCSessionController::setResolutionMode(const RemoteDesktopResolutionMode& mode)
{
    assign(resolutionMode_, mode);
    assign(resizeFailureMessage_, std::optional<QString>());
    resolutionPolicy_.setMode(mode);
    // The policy is readable from outside but is not written through assign(), so its change has
    // to be announced by hand.
    Q_EMIT changed();
    PVEConsoleBridgePayload payload;
    switch (mode.kind()) {
    case RemoteDesktopResolutionMode::Kind::fixed:
        payload.mode = QStringLiteral("fixed");
        break;
    // For the page, dynamic looks like fit: the picture is scaled to the window while the size
    // requests are made from updateViewport().
    case RemoteDesktopResolutionMode::Kind::fit:
    case RemoteDesktopResolutionMode::Kind::dynamic:
        payload.mode = QStringLiteral("fit");
        break;
    case RemoteDesktopResolutionMode::Kind::actualPixels:
        payload.mode = QStringLiteral("actualPixels");
        break;
    }
    send(PVEConsoleBridgeCommandName::setResolutionMode, std::move(payload));
    if (mode.is(RemoteDesktopResolutionMode::Kind::fixed))
        processResolutionAction();
}

void PVENoVNCSessionController::updateViewport(double width, double height, double scale)
{
    resolutionPolicy_.updateViewport(width, height, scale);
    Q_EMIT changed();
    if (!resolutionMode_.is(RemoteDesktopResolutionMode::Kind::dynamic))
        return;
    // Replacing the handle gives up the earlier timer, so a window being dragged causes one
    // request: updates at 0, 100 and 200 ms lead to a single action at 350 ms.
    resizeDebounceTask_ = scheduler_(resizeDebounce, [this] { processResolutionAction(); });
}

// Asks the policy what to do next, after a fixed mode is chosen, after the debounce and after a
// resize timeout. An action without a fallback is taken to hold a request.
void PVENoVNCSessionController::processResolutionAction()
{
    const auto action = resolutionPolicy_.nextAction();
    Q_EMIT changed();
    if (!action)
        return;
    if (const RemoteDesktopResizeFailure* failure = action->fallback()) {
        fallBackToFit(*failure);
        return;
    }
    const RemoteDesktopResizeRequest* request = action->request();
    pendingResizeMeasurement_ = ResizeMeasurement{request->id, performanceNow_()};
    PVEConsoleBridgePayload payload;
    payload.width = request->target.width;
    payload.height = request->target.height;
    // The policy's request identifier travels as the message's request ID, which lets
    // handleResizeResult() match the page's answer to it.
    send(PVEConsoleBridgeCommandName::requestSize, request->id.toString(QUuid::WithoutBraces).toUpper(),
         std::move(payload));
    armResizeTimeout();
}

void PVENoVNCSessionController::armResizeTimeout()
{
    resizeTimeoutTask_ = scheduler_(resizeTimeout, [this] { processResolutionAction(); });
}

void PVENoVNCSessionController::handleResizeResult(const PVEConsoleBridgeMessage& message)
{
    // A missing or malformed identifier becomes the null UUID; such an answer is ignored and the
    // resize timer stays armed.
    const QUuid requestID = message.requestID ? QUuid::fromString(*message.requestID) : QUuid();
    if (requestID.isNull())
        return;
    resizeTimeoutTask_.reset();
    completeResizeMeasurement(requestID);
    const PVEConsoleBridgePayload& payload = message.payload;
    // Success needs accepted to be present and true as well as a positive size; an answer lacking
    // any of these is treated as a refusal.
    if (payload.accepted == true && payload.width && payload.height && *payload.width > 0 && *payload.height > 0) {
        resolutionPolicy_.remoteSizeDidChange(requestID, *payload.width, *payload.height);
        assign(resizeFailureMessage_, std::optional<QString>());
        Q_EMIT changed();
        return;
    }
    const auto action = resolutionPolicy_.resizeRequestFailed(requestID, payload.reason);
    Q_EMIT changed();
    if (action && action->fallback())
        fallBackToFit(*action->fallback());
}

void PVENoVNCSessionController::completeResizeMeasurement(const QUuid& requestID)
{
    if (!pendingResizeMeasurement_ || pendingResizeMeasurement_->requestID != requestID)
        return;
    const double latency = std::max(0.0, performanceNow_() - pendingResizeMeasurement_->startedAt);
    pendingResizeMeasurement_.reset();
    if (const auto action = performanceMonitor_.record(std::nullopt, std::nullopt, latency))
        apply(*action);
    publishSnapshot();
}

void PVENoVNCSessionController::fallBackToFit(const RemoteDesktopResizeFailure& failure)
{
    // A request given up without an answer still counts, with the time waited so far as its
    // latency.
    if (pendingResizeMeasurement_)
        completeResizeMeasurement(pendingResizeMeasurement_->requestID);
    assign(resolutionMode_, RemoteDesktopResolutionMode::fit());
    if (const auto* rejected = std::get_if<RemoteDesktopResizeFailure::Rejected>(&failure.value)) {
        const QString reason = rejected->message.value_or(localized("未知原因"));
        assign(resizeFailureMessage_,
               std::optional<QString>(localized("远端不接受该分辨率（%@），已改为适应窗口。", {reason})));
    } else {
        assign(resizeFailureMessage_, std::optional<QString>(localized("远端分辨率调整超时，已改为适应窗口。")));
    }
    // The page is switched too, so that its scaling agrees with resolutionMode_.
    PVEConsoleBridgePayload payload;
    payload.mode = QStringLiteral("fit");
    send(PVEConsoleBridgeCommandName::setResolutionMode, std::move(payload));
}

} // namespace tw
