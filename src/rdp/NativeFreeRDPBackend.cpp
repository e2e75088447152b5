/*
 * Connects the C callbacks of the bridge to the C++ event handler, and the backend's calls to the
 * bridge handle. Incoming data is turned into an RDPBackendEvent by a callback and passed through
 * deliverFromBridge to the current handler. Outgoing calls load the atomic handle and do nothing,
 * or report failure, when it is null. The handle is created in the constructor and taken out
 * exactly once, by shutdown or the destructor, before it is destroyed; after that the backend
 * cannot connect again. The lock guards the handler and the taking of the handle, and is not held
 * while a handler runs or the bridge is destroyed.
 */
#include "rdp/NativeFreeRDPBackend.h"

#include <cstring>

namespace tw {

namespace {

// Valid because the constructor registers `this` as a NativeFreeRDPBackend pointer, the same type
// the void pointer is cast back to.
NativeFreeRDPBackend* backendOf(void* user)
{
    return static_cast<NativeFreeRDPBackend*>(user);
}

QString textOrEmpty(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

quint32 policyPosition(RDPCertificatePolicy policy)
{
    switch (policy) {
    case RDPCertificatePolicy::systemTrust:
        return 0;
    case RDPCertificatePolicy::askForUnknownCertificate:
        return 1;
    case RDPCertificatePolicy::allowUntrustedForCurrentSession:
        return 2;
    }
    // Reached only by a value outside the enumeration, which is then treated like
    // askForUnknownCertificate.
    return 1;
}

} // namespace

namespace {

// The bridge holds the backend unretained as its user pointer; the backend
// destroys the bridge (waiting for its thread) before it goes away.
struct NativeFreeRDPBackendCallbacks {
    static void deliver(void* user, const RDPBackendEvent& event) { backendOf(user)->deliverFromBridge(event); }
};

void stateCallback(void* user, uint32_t state)
{
    if (!user)
        return;
    switch (state) {
    case RDP_BRIDGE_STATE_CONNECTING:
        NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::Negotiating{}});
        break;
    case RDP_BRIDGE_STATE_CONNECTED:
        NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::Connected{}});
        break;
    case RDP_BRIDGE_STATE_DISCONNECTED:
        NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::Disconnected{}});
        break;
    case RDP_BRIDGE_STATE_AUTHENTICATION_REQUESTED:
        NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::AuthenticationRequired{}});
        break;
    // States without an event of their own are ignored, so the handler sees no change.
    default:
        break;
    }
}

void displayCapsCallback(void* user, uint32_t flags)
{
    if (!user)
        return;
    NativeFreeRDPBackendCallbacks::deliver(
        user, {RDPBackendEvent::Capabilities{RemoteDesktopCapabilities::fromDisplayFlags(flags)}});
}

void frameCallback(void* user, const RdpBridgeFrame* frame)
{
    if (!user)
        return;
    // A frame that frameUpdate drops produces no event at all.
    if (auto update = NativeFreeRDPBackend::frameUpdate(frame))
        NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::Frame{std::move(*update)}});
}

void cursorCallback(void* user, const uint8_t* pixels, uint64_t byteCount, uint32_t width, uint32_t height,
                    uint32_t hotspotX, uint32_t hotspotY)
{
    if (!user)
        return;
    // An empty picture is still reported, as a cursor without an image, whereas one over the size
    // limit below is skipped without an event.
    if (!pixels || width == 0 || height == 0 || byteCount == 0) {
        NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::Cursor{std::nullopt}});
        return;
    }
    if (byteCount > NativeFreeRDPBackend::maximumCursorBytes)
        return;
    RDPCursorUpdate update;
    // This constructor copies the bytes, so the event does not depend on the bridge's buffer after
    // the callback returns.
    update.pixels = QByteArray(reinterpret_cast<const char*>(pixels), qsizetype(byteCount));
    update.width = width;
    update.height = height;
    update.hotspotX = hotspotX;
    update.hotspotY = hotspotY;
    NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::Cursor{std::move(update)}});
}

void clipboardTextCallback(void* user, const char* text)
{
    // Null text is ignored, but an empty string is delivered as an empty clipboard text.
    if (!user || !text)
        return;
    NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::ClipboardText{QString::fromUtf8(text)}});
}

void certificateCallback(void* user, const char* host, uint16_t port, const char* commonName, const char* fingerprint,
                         uint32_t changed)
{
    if (!user)
        return;
    RDPCertificateChallenge challenge{textOrEmpty(host), port, textOrEmpty(commonName), textOrEmpty(fingerprint),
                                      (changed & 1) != 0};
    // Read before the challenge is moved into the event. A changed certificate yields two events
    // in this order: the challenge with its details, then the failure. Only the lowest bit of
    // `changed` counts, so 3 means changed and 2 does not.
    const bool isChanged = challenge.isChanged;
    NativeFreeRDPBackendCallbacks::deliver(user, {RDPBackendEvent::CertificateVerificationRequired{std::move(challenge)}});
    if (isChanged)
        NativeFreeRDPBackendCallbacks::deliver(
            user, {RDPBackendEvent::Failed{0, QStringLiteral("The RDP certificate changed and was rejected.")}});
}

void errorCallback(void* user, uint32_t code, const char* text)
{
    if (!user)
        return;
    NativeFreeRDPBackendCallbacks::deliver(
        user, {RDPBackendEvent::Failed{code, text ? QString::fromUtf8(text) : QStringLiteral("FreeRDP connection failed.")}});
}

void trafficCallback(void* user, const RdpBridgeTraffic* traffic)
{
    if (!user || !traffic)
        return;
    NativeFreeRDPBackendCallbacks::deliver(
        user, {RDPBackendEvent::Metrics{
                  {traffic->round_trip_milliseconds, traffic->frames_per_second, traffic->bytes_received}}});
}

// Filled by position, so the order must match the fields of RdpBridgeCallbacks. stateCallback and
// displayCapsCallback have the same signature: swapping them would compile and misroute both.
const RdpBridgeCallbacks callbackTable{stateCallback,         displayCapsCallback, frameCallback,
                                       cursorCallback,        clipboardTextCallback, certificateCallback,
                                       errorCallback,         trafficCallback};

} // namespace

const RdpBridgeCallbacks& NativeFreeRDPBackend::bridgeCallbacks()
{
    return callbackTable;
}

NativeFreeRDPBackend::NativeFreeRDPBackend()
{
    // A null result is stored as it is and surfaces later, when connect reports the failed
    // allocation.
    connection_.store(rdp_bridge_create(&callbackTable, this), std::memory_order_release);
}

NativeFreeRDPBackend::~NativeFreeRDPBackend()
{
    // The handle is destroyed after takeConnection has released the lock. Destruction waits for
    // the session thread, which may itself be in deliverFromBridge waiting for that lock, so
    // holding it here could deadlock. The handler is cleared only afterwards, so events raised
    // during the wait still reach it.
    if (RdpBridge* bridge = takeConnection())
        rdp_bridge_destroy(bridge);
    std::lock_guard lock(lock_);
    handler_.reset();
}

void NativeFreeRDPBackend::setEventHandler(EventHandler handler)
{
    // An empty function is stored as a null pointer, which makes deliverFromBridge drop events.
    auto stored = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(lock_);
    handler_ = std::move(stored);
}

void NativeFreeRDPBackend::deliverFromBridge(const RDPBackendEvent& event)
{
    std::shared_ptr<const EventHandler> handler;
    {
        std::lock_guard lock(lock_);
        // The copied shared pointer keeps the handler alive for the whole call even if
        // setEventHandler replaces it meanwhile. A replaced handler can therefore still be
        // finishing an event after setEventHandler has returned. Calling it without the lock also
        // lets a handler set a new one.
        handler = handler_;
    }
    if (handler)
        (*handler)(event);
}

RdpBridge* NativeFreeRDPBackend::takeConnection()
{
    std::lock_guard lock(lock_);
    // The exchange leaves null behind, so of two callers only one receives the handle and destroys
    // it; the other gets null.
    return connection_.exchange(nullptr, std::memory_order_acq_rel);
}

// The config holds raw pointers into the byte arrays beside it, which is why they are built first
// and kept together on the heap. The password is not copied: its pointer borrows from `password`,
// which must outlive each use of the configuration. A missing domain or fingerprint becomes an
// empty C string, not a null pointer.
std::unique_ptr<NativeFreeRDPBackend::BridgeConfiguration>
NativeFreeRDPBackend::bridgeConfiguration(const RDPConnectionProfile& profile, const WipeableSecret& password)
{
    auto configuration = std::make_unique<BridgeConfiguration>();
    configuration->host = profile.host.toUtf8();
    configuration->username = profile.username.toUtf8();
    configuration->domain = profile.domain.value_or(QString()).toUtf8();
    configuration->pinnedFingerprint = profile.trustedCertificateFingerprint.value_or(QString()).toUtf8();
    RdpBridgeConfig& config = configuration->config;
    config.host = configuration->host.constData();
    config.port = profile.port;
    config.username = configuration->username.constData();
    config.password = password.c_str();
    config.domain = configuration->domain.constData();
    // The profile keeps each side within 200 to 8192.
    config.width = quint32(profile.initialResolution.width);
    config.height = quint32(profile.initialResolution.height);
    config.certificate_policy = policyPosition(profile.certificatePolicy);
    const RDPTransportQualitySettings& quality = profile.transportQuality;
    config.enable_graphics_pipeline = quality.enableGraphicsPipeline;
    // Both codec flags depend on the graphics pipeline. With it on, avc444 sets both flags, bitmap
    // sets neither and another codec sets only H.264; with it off, even avc444 leaves both clear.
    config.enable_h264 = quality.enableGraphicsPipeline && quality.codec != RDPGraphicsCodec::bitmap;
    config.enable_avc444 = quality.enableGraphicsPipeline && quality.codec == RDPGraphicsCodec::avc444;
    config.thin_client = quality.thinClient;
    config.network_auto_detect = quality.networkAutoDetect;
    config.frame_acknowledge = quality.enableFrameAcknowledgement ? 2 : 0;
    config.pinned_fingerprint = configuration->pinnedFingerprint.constData();
    return configuration;
}

void NativeFreeRDPBackend::connect(const RDPConnectionProfile& profile, const WipeableSecret& password)
{
    RdpBridge* bridge = connection_.load(std::memory_order_acquire);
    if (!bridge) {
        deliverFromBridge({RDPBackendEvent::Failed{0, QStringLiteral("FreeRDP bridge allocation failed.")}});
        return;
    }
    // Lives only until this function returns, so its pointers are valid just for the call below.
    const auto configuration = bridgeConfiguration(profile, password);
    if (!rdp_bridge_connect(bridge, &configuration->config))
        deliverFromBridge({RDPBackendEvent::Failed{0, QStringLiteral("FreeRDP rejected the connection configuration.")}});
}

// Ends the session but keeps the handle, unlike shutdown, which also destroys the bridge.
void NativeFreeRDPBackend::disconnect()
{
    if (RdpBridge* bridge = connection_.load(std::memory_order_acquire))
        rdp_bridge_disconnect(bridge);
}

void NativeFreeRDPBackend::shutdown()
{
    disconnect();
    // A second shutdown, or the destructor after it, finds null here and does nothing.
    if (RdpBridge* bridge = takeConnection())
        rdp_bridge_destroy(bridge);
}

bool NativeFreeRDPBackend::requestResize(qint64 width, qint64 height)
{
    RdpBridge* bridge = connection_.load(std::memory_order_acquire);
    // The range is checked before narrowing to 32 bits: -1 would otherwise become 4294967295, and
    // 4294967296 would become 0.
    if (!bridge || width < 0 || height < 0 || width > 0xFFFFFFFFLL || height > 0xFFFFFFFFLL)
        return false;
    return rdp_bridge_request_resize(bridge, quint32(width), quint32(height));
}

void NativeFreeRDPBackend::sendScancode(quint16 scanCode, bool isPressed)
{
    // Input without a bridge is dropped silently; the same holds for the other send methods.
    if (RdpBridge* bridge = connection_.load(std::memory_order_acquire))
        rdp_bridge_send_scancode(bridge, scanCode, isPressed);
}

void NativeFreeRDPBackend::sendUnicode(quint16 codeUnit, bool isPressed)
{
    if (RdpBridge* bridge = connection_.load(std::memory_order_acquire))
        rdp_bridge_send_unicode(bridge, codeUnit, isPressed);
}

void NativeFreeRDPBackend::sendMouse(quint16 buttons, quint16 x, quint16 y)
{
    if (RdpBridge* bridge = connection_.load(std::memory_order_acquire))
        rdp_bridge_send_mouse(bridge, buttons, x, y);
}

void NativeFreeRDPBackend::requestFullFrame()
{
    if (RdpBridge* bridge = connection_.load(std::memory_order_acquire))
        rdp_bridge_request_full_frame(bridge);
}

std::optional<RDPFrameUpdate> NativeFreeRDPBackend::frameUpdate(const RdpBridgeFrame* frame)
{
    if (!frame || !frame->pixels)
        return std::nullopt;
    const quint64 width = frame->width;
    const quint64 height = frame->height;
    const quint64 stride = frame->stride;
    if (frame->byte_count < 1 || frame->byte_count > maximumFrameBytes)
        return std::nullopt;
    if (width < 1 || width > maximumFrameSide || height < 1 || height > maximumFrameSide)
        return std::nullopt;
    // Pixels take four bytes. The stride is at least 4 here, so the division is defined, and
    // dividing avoids a product that could overflow. For 1920 by 1080 with stride 7680, 8294400
    // bytes give exactly 1080 rows and pass; one byte fewer gives 1079 and the frame is dropped.
    if (stride < 4 * width || frame->byte_count / stride < height)
        return std::nullopt;

    // Clamps the changed rectangle to the desktop. On a width of 1920, dirty_x 1900 with
    // dirty_width 50 gives x0 1900 and x1 1920, so 20 columns remain. A start of 2000 gives x0 and
    // x1 both 1920, an empty area, and the frame is dropped.
    const quint64 x0 = std::min<quint64>(frame->dirty_x, width);
    const quint64 y0 = std::min<quint64>(frame->dirty_y, height);
    const quint64 x1 = std::min<quint64>(x0 + frame->dirty_width, width);
    const quint64 y1 = std::min<quint64>(y0 + frame->dirty_height, height);
    if (x1 <= x0 || y1 <= y0)
        return std::nullopt;
    const quint64 rowLength = (x1 - x0) * 4;
    const quint64 rows = y1 - y0;
    // rowLength is not zero, since empty areas have returned above. A full 8192 by 8192 desktop
    // has rows of 32768 bytes and needs exactly the limit, so it still passes.
    if (maximumCopiedFrameBytes / rowLength < rows)
        return std::nullopt;

    RDPFrameUpdate update;
    // Left uninitialized because the loop below writes every byte.
    update.pixels = QByteArray(qsizetype(rowLength * rows), Qt::Uninitialized);
    char* target = update.pixels.data();
    // Source rows advance by the bridge's stride and target rows by rowLength, which leaves out
    // padding and unchanged columns. The earlier checks keep the last read within byte_count: y1
    // is at most height, and x1 * 4 at most stride.
    for (quint64 r = 0; r < rows; ++r)
        std::memcpy(target + r * rowLength, frame->pixels + (y0 + r) * stride + x0 * 4, rowLength);
    // The stride describes the copied rectangle, not the desktop: 20 changed columns give 80, and
    // the first byte belongs to the pixel at dirtyX, dirtyY.
    update.stride = qint64(rowLength);
    update.desktopSize = {qint64(width), qint64(height)};
    update.dirtyX = qint64(x0);
    update.dirtyY = qint64(y0);
    update.dirtyWidth = qint64(x1 - x0);
    update.dirtyHeight = qint64(rows);
    return update;
}

} // namespace tw
