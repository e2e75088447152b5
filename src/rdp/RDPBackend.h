#pragma once

#include "foundation/WipeableSecret.h"
#include "rdp/RDPBackendEvent.h"
#include "inventory/RDPConnectionProfile.h"

#include <functional>

namespace tw {

// One RDP engine connection as the session controller drives it. Events come
// through the event handler on the engine's threads; the handler may be
// replaced (or removed) at any time, also from inside a handler.
class RDPBackend {
public:
    using EventHandler = std::function<void(const RDPBackendEvent&)>;

    virtual ~RDPBackend() = default;

    virtual void setEventHandler(EventHandler handler) = 0;
    // Starts a connection attempt; a failure to start arrives as a failed
    // event. The password is read during the call only.
    virtual void connect(const RDPConnectionProfile& profile, const WipeableSecret& password) = 0;
    // Asks the engine to stop; does not wait.
    virtual void disconnect() = 0;
    // Stops, takes the engine out and destroys it; waits for the engine's
    // thread, so it runs on the teardown thread, never on the UI thread.
    virtual void shutdown() = 0;
    virtual bool requestResize(qint64 width, qint64 height) = 0;
    virtual void sendScancode(quint16 scanCode, bool isPressed) = 0;
    virtual void sendUnicode(quint16 codeUnit, bool isPressed) = 0;
    virtual void sendMouse(quint16 buttons, quint16 x, quint16 y) = 0;
    // After frames had to be dropped: the next frame covers the whole
    // desktop. Callable from any thread.
    virtual void requestFullFrame() = 0;
};

} // namespace tw
