/*
 * Runs connection attempts one after another and publishes what their backends report. Backend
 * events take two routes to the UI thread: frames through the mailbox, everything else as single
 * queued tasks. Both end in handle(), which drops whatever belongs to an older attempt and then
 * updates the fields, signals and callbacks. connect() and disconnect() both raise the generation
 * and pass the old backend to the teardown queue, so work already queued for it has no effect when
 * it runs.
 */
#include "rdp/RDPSessionController.h"

#include "foundation/Logging.h"
#include "rdp/PendingRDPFrameMailbox.h"

#include <QCoreApplication>
#include <QPointer>

namespace tw {

namespace {

// Posts a task to the UI thread (the application object's thread).
void postToUIThread(std::function<void()> task)
{
    // Queued even when called on the UI thread, so a task never runs inside the caller. Without an
    // application object the task is dropped.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

// Stores a value and emits its signal only when it differs. The field is set before the signal, so
// a slot that reads the getter sees the new value.
template <class T, class Signal>
void assign(RDPSessionController* owner, T& field, T value, Signal signal)
{
    if (field == value)
        return;
    field = std::move(value);
    Q_EMIT(owner->*signal)();
}

} // namespace

RDPSessionController::RDPSessionController(BackendFactory backendFactory,
                                           std::shared_ptr<RDPBackendTeardownQueue> teardownQueue, QObject* parent,
                                           qint64 mailboxByteLimit)
    : QObject(parent), backendFactory_(std::move(backendFactory)), teardownQueue_(std::move(teardownQueue)),
      mailboxByteLimit_(mailboxByteLimit)
{
    Q_ASSERT(backendFactory_);
    Q_ASSERT(teardownQueue_);
}

RDPSessionController::~RDPSessionController()
{
    // Never destroy a backend here: that waits for its engine thread.
    tearDownBackend();
}

void RDPSessionController::connect(const RDPConnectionProfile& profile, const QString& password)
{
    tearDownBackend();
    // Events still queued from the earlier attempt carry the old number. If that was 1,
    // generation_ is now 2 and handle() ignores them.
    const quint64 attempt = ++generation_;
    redactionSecret_ = WipeableSecret(password);
    attemptQuestion_ = RDPConnectionFailure::Question::none;
    // A question of an earlier attempt would hide this attempt's questions.
    setPendingInteraction(std::nullopt);

    std::shared_ptr<RDPBackend> backend = backendFactory_();
    if (!backend)
        return;
    // The callbacks below can outlive the controller in the event queue, so they hold a weak
    // reference and test it on the UI thread before use.
    const WeakRef<RDPSessionController> self = weak_.ref();
    // The mailbox must not own the backend: a strong reference could keep it alive past its
    // teardown, or make the mailbox the place where it is destroyed.
    std::weak_ptr<RDPBackend> weakBackend = backend;
    auto mailbox = std::make_shared<PendingRDPFrameMailbox>(
        [self, attempt](const RDPFrameUpdate& frame) {
            if (self)
                self->handle({RDPBackendEvent::Frame{frame}}, attempt);
        },
        postToUIThread,
        [weakBackend] {
            if (auto strong = weakBackend.lock())
                strong->requestFullFrame();
        },
        mailboxByteLimit_);
    frameMailbox_ = mailbox;
    std::weak_ptr<PendingRDPFrameMailbox> weakMailbox = mailbox;
    // Frames go straight to the mailbox, which bounds the waiting bytes. Other events are captured
    // by value, because the reference is only good during this call.
    backend->setEventHandler([self, weakMailbox, attempt](const RDPBackendEvent& event) {
        if (const auto* frame = event.as<RDPBackendEvent::Frame>()) {
            if (auto strong = weakMailbox.lock())
                strong->enqueue(frame->update);
            return;
        }
        postToUIThread([self, event, attempt] {
            if (self)
                self->handle(event, attempt);
        });
    });
    // The backend is stored and its handler set before connect() starts the engine: handle() drops
    // events while backend_ is empty, so early ones would be lost.
    backend_ = backend;
    setState(RemoteDesktopConnectionState::connecting());
    backend->connect(profile, redactionSecret_);
}

void RDPSessionController::disconnect()
{
    if (state_.is(RemoteDesktopConnectionState::Kind::closed))
        return;
    // Raised without a new attempt, so events already queued from this session no longer match.
    ++generation_;
    tearDownBackend();
    redactionSecret_.wipe();
    setPendingInteraction(std::nullopt);
    setState(RemoteDesktopConnectionState::closed());
}

bool RDPSessionController::requestResize(qint64 width, qint64 height)
{
    if (width < 200 || width > 8192 || height < 200 || height > 8192)
        return false;
    if (state_.is(RemoteDesktopConnectionState::Kind::closed) || !backend_)
        return false;
    return backend_->requestResize(width, height);
}

void RDPSessionController::send(const QList<RDPInputEvent>& events)
{
    for (const RDPInputEvent& event : events) {
        // Tested for each event rather than once, so if the session closes partway through the
        // list, the rest is dropped.
        if (state_.is(RemoteDesktopConnectionState::Kind::closed) || !backend_)
            continue;
        if (const auto* key = std::get_if<RDPInputEvent::Key>(&event.value))
            backend_->sendScancode(key->scanCode, key->isPressed);
        else if (const auto* unicode = std::get_if<RDPInputEvent::Unicode>(&event.value))
            backend_->sendUnicode(unicode->codeUnit, unicode->isPressed);
        else if (const auto* mouse = std::get_if<RDPInputEvent::Mouse>(&event.value))
            backend_->sendMouse(mouse->buttons, mouse->x, mouse->y);
    }
}

void RDPSessionController::setPendingInteraction(std::optional<RDPPendingInteraction> interaction)
{
    // Clearing a question that is already cleared emits nothing.
    assign(this, pendingInteraction_, std::move(interaction), &RDPSessionController::pendingInteractionChanged);
}

void RDPSessionController::setOnStateChange(StateCallback callback)
{
    onStateChange_ = std::move(callback);
}

void RDPSessionController::setOnFrame(FrameCallback callback)
{
    onFrame_ = std::move(callback);
}

void RDPSessionController::setState(RemoteDesktopConnectionState state)
{
    // The signal comes first and only for a different state; the callback follows in every case
    // and is given the stored state.
    assign(this, state_, std::move(state), &RDPSessionController::stateChanged);
    if (onStateChange_)
        onStateChange_(state_);
}

// Lets go of the current backend without waiting for it. Calling it again without a backend does
// nothing, so connect(), disconnect() and the destructor can all call it freely.
void RDPSessionController::tearDownBackend()
{
    if (!backend_)
        return;
    if (frameMailbox_) {
        // The mailbox is cancelled and the handler removed before the backend is handed over, so
        // that the stopping backend has no route back to this controller.
        frameMailbox_->cancel();
        frameMailbox_.reset();
    }
    backend_->setEventHandler(nullptr);
    teardownQueue_->schedule(std::move(backend_));
    // Leaves backend_ empty whatever schedule() did with its argument; the other methods take an
    // empty pointer to mean there is no backend.
    backend_.reset();
}

// Raises a question for the user and counts it, so an observer can notice a new request even when
// its content matches an earlier one.
void RDPSessionController::requestInteraction(RDPPendingInteraction interaction)
{
    // One question at a time: while one is open, a further one is dropped and not counted.
    if (pendingInteraction_)
        return;
    pendingInteraction_ = std::move(interaction);
    Q_EMIT pendingInteractionChanged();
    ++interactionRequestCount_;
    Q_EMIT interactionRequestCountChanged();
}

RemoteDesktopError RDPSessionController::engineError(quint32 code, const QString& message) const
{
    QString text = message;
    // An empty search text would match at every position and fill the message with masks, so the
    // replacement runs only with a password.
    if (!redactionSecret_.isEmpty()) {
        QString secret = redactionSecret_.text();
        text.replace(secret, QStringLiteral("<redacted>"), Qt::CaseSensitive);
        wipeText(secret);
    }
    // The returned error is built from the code and the attempt's question alone; the engine's
    // message isn't passed on, only logged in its masked form.
    const RDPConnectionFailure failure = RDPConnectionFailure::fromEngine(code, attemptQuestion_);
    // The code is logged in hexadecimal, so 255 appears as 0xff.
    qCWarning(lcRdp).noquote() << QStringLiteral("RDP connection failed (0x%1): %2")
                                      .arg(QString::number(code, 16), RemoteDesktopError::redact(text));
    return failure.error();
}

void RDPSessionController::handle(const RDPBackendEvent& event, quint64 generation)
{
    // Runs on the UI thread, where generation_ and state_ also change, so the test can't go stale
    // before the event is applied.
    if (generation != generation_ || state_.is(RemoteDesktopConnectionState::Kind::closed) || !backend_)
        return;
    // With Failed followed by Disconnected, the first sets the state with its cause and the second
    // finds this true and changes nothing.
    const bool alreadyFailed = state_.is(RemoteDesktopConnectionState::Kind::failed);
    std::visit(
        [&](const auto& payload) {
            using Case = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Case, RDPBackendEvent::Capabilities>) {
                assign(this, capabilities_, payload.capabilities, &RDPSessionController::capabilitiesChanged);
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::CertificateVerificationRequired>) {
                // Recorded even if requestInteraction() then drops the question, because
                // engineError() needs it to explain a later failure. It replaces an earlier
                // credentials question.
                attemptQuestion_ = payload.challenge.isChanged ? RDPConnectionFailure::Question::changedCertificate
                                                               : RDPConnectionFailure::Question::unknownCertificate;
                requestInteraction(RDPPendingInteraction::certificate(payload.challenge));
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::Metrics>) {
                assign(this, metrics_, payload.snapshot, &RDPSessionController::metricsChanged);
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::Frame>) {
                // The frame is stored before the revision rises and the callback runs, so both
                // kinds of observer find it in latestFrame().
                latestFrame_ = payload.update;
                Q_EMIT latestFrameChanged();
                ++frameRevision_;
                Q_EMIT frameRevisionChanged();
                if (onFrame_)
                    onFrame_(payload.update);
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::Cursor>) {
                assign(this, cursor_, payload.update, &RDPSessionController::cursorChanged);
                // Counted for every cursor event, also when the shape equals the last one and
                // cursorChanged stays silent.
                ++cursorRevision_;
                Q_EMIT cursorRevisionChanged();
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::ClipboardText>) {
                // The same text received twice in a row emits no second signal.
                assign(this, receivedClipboardText_, std::optional<QString>(payload.text),
                       &RDPSessionController::receivedClipboardTextChanged);
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::Failed>) {
                // The first failure of an attempt is its cause; what follows
                // (the engine's own error after a refused certificate, the
                // end of the connection) only repeats it.
                if (!alreadyFailed)
                    setState(RemoteDesktopConnectionState::failed(engineError(payload.code, payload.message)));
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::Negotiating>) {
                setState(RemoteDesktopConnectionState::negotiating());
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::Connected>) {
                setState(RemoteDesktopConnectionState::streaming());
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::AuthenticationRequired>) {
                // Credentials count only when nothing was asked before: after a certificate
                // question, a later failure is still explained by the certificate.
                if (attemptQuestion_ == RDPConnectionFailure::Question::none)
                    attemptQuestion_ = RDPConnectionFailure::Question::credentials;
                requestInteraction(RDPPendingInteraction::authentication());
            } else if constexpr (std::is_same_v<Case, RDPBackendEvent::Disconnected>) {
                // An end without an earlier failure is reported as a lost connection. An end the
                // user asked for doesn't get here, since disconnect() has already closed the
                // state.
                if (!alreadyFailed)
                    setState(RemoteDesktopConnectionState::failed(RDPConnectionFailure::connectionLost().error()));
            }
        },
        event.value);
}

} // namespace tw
