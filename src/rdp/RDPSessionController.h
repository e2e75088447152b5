#pragma once

#include "foundation/WeakFactory.h"
#include "foundation/WipeableSecret.h"
#include "rdp/RDPBackend.h"
#include "rdp/RDPBackendTeardownQueue.h"
#include "rdp/RDPCertificateChallenge.h"
#include "rdp/RDPConnectionFailure.h"
#include "rdp/RDPFrameUpdate.h"
#include "rdp/RDPInputEvent.h"
#include "rdp/RDPMetricsSnapshot.h"
#include "rdp/RemoteDesktopCapabilities.h"
#include "pve/RemoteDesktopConnectionState.h"

#include <QList>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace tw {

class PendingRDPFrameMailbox;

// One RDP session as the application sees it, on the UI thread. It owns at
// most one backend at a time (one per connection attempt), forwards input and
// resize requests to it and turns the backend's events into observable state.
// Every event carries its attempt's generation: events of an older attempt,
// after disconnect() or without a backend are dropped. Frames travel through
// a bounded mailbox (one UI task per batch, in order; on overflow the queued
// frames are dropped and the next frame covers the whole desktop). A backend
// the controller lets go of, also when the controller itself goes, is stopped
// and destroyed on the teardown queue. Engine texts reach the failed state
// only after the password is masked.
class RDPSessionController : public QObject {
    Q_OBJECT

public:
    using BackendFactory = std::function<std::shared_ptr<RDPBackend>()>;
    using StateCallback = std::function<void(const RemoteDesktopConnectionState&)>;
    using FrameCallback = std::function<void(const RDPFrameUpdate&)>;

    // Frames waiting for the UI thread beyond this many bytes are dropped
    // (one frame is always taken, whatever its size).
    static constexpr qint64 defaultMailboxByteLimit = 128LL * 1024 * 1024;

    RDPSessionController(BackendFactory backendFactory, std::shared_ptr<RDPBackendTeardownQueue> teardownQueue,
                         QObject* parent = nullptr, qint64 mailboxByteLimit = defaultMailboxByteLimit);
    ~RDPSessionController() override;

    // Starts a new attempt, replacing any earlier one: the earlier backend
    // goes to the teardown queue, a pending question is cleared, the state
    // becomes connecting. Progress and failure arrive as state changes.
    void connect(const RDPConnectionProfile& profile, const QString& password);
    // Ends the session: state closed, backend torn down, question cleared.
    // Does nothing while already closed.
    void disconnect();
    // False outside 200 to 8192 per side, while closed, without a backend,
    // or when the engine refuses (odd sizes, display control not ready).
    bool requestResize(qint64 width, qint64 height);
    // Key, Unicode and mouse events in order; wheel events reach nothing.
    void send(const QList<RDPInputEvent>& events);

    const RemoteDesktopConnectionState& state() const { return state_; }
    const RemoteDesktopCapabilities& capabilities() const { return capabilities_; }
    const RDPMetricsSnapshot& metrics() const { return metrics_; }
    const std::optional<RDPFrameUpdate>& latestFrame() const { return latestFrame_; }
    const std::optional<RDPCursorUpdate>& cursor() const { return cursor_; }
    quint64 frameRevision() const { return frameRevision_; }
    quint64 cursorRevision() const { return cursorRevision_; }
    const std::optional<QString>& receivedClipboardText() const { return receivedClipboardText_; }
    const std::optional<RDPPendingInteraction>& pendingInteraction() const { return pendingInteraction_; }
    // The owner clears the question once the user answered it.
    void setPendingInteraction(std::optional<RDPPendingInteraction> interaction);
    qint64 interactionRequestCount() const { return interactionRequestCount_; }
    quint64 generation() const { return generation_; }

    // Called with the new state after every state change the controller
    // makes (also when it equals the old one).
    void setOnStateChange(StateCallback callback);
    // Called with every frame applied, after latestFrame and frameRevision.
    void setOnFrame(FrameCallback callback);

Q_SIGNALS:
    // Observable fields; not emitted for an assignment of an equal value.
    void stateChanged();
    void capabilitiesChanged();
    void metricsChanged();
    void latestFrameChanged();
    void cursorChanged();
    void frameRevisionChanged();
    void cursorRevisionChanged();
    void receivedClipboardTextChanged();
    void pendingInteractionChanged();
    void interactionRequestCountChanged();

private:
    void handle(const RDPBackendEvent& event, quint64 generation);
    void tearDownBackend();
    void requestInteraction(RDPPendingInteraction interaction);
    void setState(RemoteDesktopConnectionState state);
    // The failure in the program's words; the engine's own text (secrets
    // masked) goes only to the log.
    RemoteDesktopError engineError(quint32 code, const QString& message) const;

    BackendFactory backendFactory_;
    std::shared_ptr<RDPBackendTeardownQueue> teardownQueue_;
    qint64 mailboxByteLimit_;
    std::shared_ptr<RDPBackend> backend_;
    std::shared_ptr<PendingRDPFrameMailbox> frameMailbox_;
    quint64 generation_ = 0;
    WipeableSecret redactionSecret_;
    // The question the engine raised in this attempt, whatever became of it.
    RDPConnectionFailure::Question attemptQuestion_ = RDPConnectionFailure::Question::none;

    RemoteDesktopConnectionState state_;
    RemoteDesktopCapabilities capabilities_;
    RDPMetricsSnapshot metrics_;
    std::optional<RDPFrameUpdate> latestFrame_;
    std::optional<RDPCursorUpdate> cursor_;
    quint64 frameRevision_ = 0;
    quint64 cursorRevision_ = 0;
    std::optional<QString> receivedClipboardText_;
    std::optional<RDPPendingInteraction> pendingInteraction_;
    qint64 interactionRequestCount_ = 0;
    StateCallback onStateChange_;
    FrameCallback onFrame_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<RDPSessionController> weak_{this};
};

} // namespace tw
