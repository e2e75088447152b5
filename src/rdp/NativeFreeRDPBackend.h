#pragma once

#include "rdp/RDPBackend.h"
#include "rdp/bridge/RDPBridge.h"

#include <QByteArray>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tw {

// The RDP backend over the FreeRDP bridge: one bridge handle, its eight
// callbacks turned into RDPBackendEvents. Frames are checked and clamped and
// only their changed rectangle is copied. Releasing the backend destroys the
// bridge, which waits for the session thread: the controller does that on its
// teardown thread.
class NativeFreeRDPBackend final : public RDPBackend {
public:
    // Limits on what the bridge reports.
    static constexpr quint64 maximumFrameBytes = 536870912;      // 512 MiB, the engine's picture
    static constexpr quint64 maximumFrameSide = 8192;
    static constexpr quint64 maximumCopiedFrameBytes = 268435456; // 256 MiB, one update
    static constexpr quint64 maximumCursorBytes = 16777216;       // 16 MiB

    NativeFreeRDPBackend();
    ~NativeFreeRDPBackend() override;
    NativeFreeRDPBackend(const NativeFreeRDPBackend&) = delete;
    NativeFreeRDPBackend& operator=(const NativeFreeRDPBackend&) = delete;

    void setEventHandler(EventHandler handler) override;
    void connect(const RDPConnectionProfile& profile, const WipeableSecret& password) override;
    void disconnect() override;
    void shutdown() override;
    bool requestResize(qint64 width, qint64 height) override;
    void sendScancode(quint16 scanCode, bool isPressed) override;
    void sendUnicode(quint16 codeUnit, bool isPressed) override;
    void sendMouse(quint16 buttons, quint16 x, quint16 y) override;
    void requestFullFrame() override;

    // The bridge configuration of a profile; its strings live in the struct.
    struct BridgeConfiguration {
        QByteArray host;
        QByteArray username;
        QByteArray domain;
        QByteArray pinnedFingerprint;
        RdpBridgeConfig config{};
    };
    static std::unique_ptr<BridgeConfiguration> bridgeConfiguration(const RDPConnectionProfile& profile,
                                                                    const WipeableSecret& password);
    // The update of a bridge frame: checked against the limits, its changed
    // area clamped to the desktop and copied in tight rows; none when dropped.
    static std::optional<RDPFrameUpdate> frameUpdate(const RdpBridgeFrame* frame);
    // The callback table handed to the bridge (the backend is the user pointer).
    static const RdpBridgeCallbacks& bridgeCallbacks();

    // Hands an event to the current handler outside the lock (the bridge's
    // callbacks call it on the engine's threads); dropped without a handler.
    void deliverFromBridge(const RDPBackendEvent& event);

private:
    RdpBridge* takeConnection();

    std::mutex lock_;
    std::shared_ptr<const EventHandler> handler_;
    std::atomic<RdpBridge*> connection_{nullptr};
};

} // namespace tw
