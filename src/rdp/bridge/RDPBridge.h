#pragma once

// The RDP bridge: one RDP session of the FreeRDP engine on a thread of its
// own, behind a small C interface of plain records, eight plain callbacks and
// a handful of entry points. Strings are NUL-terminated UTF-8; every pointer
// handed to a callback is valid only during that call. Callbacks arrive on the
// session thread or on the engine's worker threads, never on the caller's.
//
// Calling order: rdp_bridge_create once; rdp_bridge_connect per attempt; input
// and resize while the session is up; rdp_bridge_disconnect to stop (does not
// wait); rdp_bridge_destroy once, off the UI thread (it waits for the session
// thread) and never from inside a callback.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RdpBridge RdpBridge;

// Input of rdp_bridge_connect; the caller owns it and its strings, which need
// to live only until the call returns.
typedef struct RdpBridgeConfig {
    const char* host;           // non-null, non-empty
    uint16_t port;              // not 0
    const char* username;       // non-null, non-empty
    const char* password;       // non-null, may be empty
    const char* domain;         // may be null
    uint32_t width;             // at least 200
    uint32_t height;            // at least 200
    uint32_t certificate_policy; // 0 system trust, 1 ask, 2 accept an unknown certificate for this session
    bool enable_graphics_pipeline;
    bool enable_h264;
    bool enable_avc444;
    bool thin_client;
    bool network_auto_detect;
    uint32_t frame_acknowledge; // 0: no frame or quality-of-experience acknowledgement
    const char* pinned_fingerprint; // may be null
} RdpBridgeConfig;

// The engine's whole desktop picture (BGRA, 4 bytes a pixel) and the
// bounding box of what changed since the last frame; not clipped.
typedef struct RdpBridgeFrame {
    const uint8_t* pixels;
    uint64_t byte_count;
    uint32_t stride;
    uint32_t width;
    uint32_t height;
    uint32_t dirty_x;
    uint32_t dirty_y;
    uint32_t dirty_width;
    uint32_t dirty_height;
} RdpBridgeFrame;

typedef struct RdpBridgeTraffic {
    double round_trip_milliseconds; // never measured: 0
    double frames_per_second;       // never measured: 0
    uint64_t bytes_received;
    uint64_t bytes_sent;
} RdpBridgeTraffic;

// Values of on_state.
enum {
    RDP_BRIDGE_STATE_CONNECTING = 1,
    RDP_BRIDGE_STATE_CONNECTED = 2,
    RDP_BRIDGE_STATE_DISCONNECTED = 3,
    RDP_BRIDGE_STATE_AUTHENTICATION_REQUESTED = 4,
};

// Flags of on_display_caps.
enum {
    RDP_BRIDGE_CAPS_DISPLAY_CONTROL = 1,
    RDP_BRIDGE_CAPS_CLIPBOARD = 2,
    RDP_BRIDGE_CAPS_REMOTE_CURSOR = 4,
    RDP_BRIDGE_CAPS_GRAPHICS_PIPELINE = 8,
};

// Any slot may be null. Each takes the user pointer first.
typedef struct RdpBridgeCallbacks {
    void (*on_state)(void* user, uint32_t state);
    void (*on_display_caps)(void* user, uint32_t flags);
    void (*on_frame)(void* user, const RdpBridgeFrame* frame);
    // Null pixels and zeros: the default or hidden pointer.
    void (*on_cursor)(void* user, const uint8_t* pixels, uint64_t byte_count, uint32_t width, uint32_t height,
                      uint32_t hotspot_x, uint32_t hotspot_y);
    void (*on_clipboard_text)(void* user, const char* text); // never called
    void (*on_certificate)(void* user, const char* host, uint16_t port, const char* common_name,
                           const char* fingerprint, uint32_t changed);
    void (*on_error)(void* user, uint32_t code, const char* text);
    void (*on_traffic)(void* user, const RdpBridgeTraffic* traffic);
} RdpBridgeCallbacks;

RdpBridge* rdp_bridge_create(const RdpBridgeCallbacks* callbacks, void* user);
void rdp_bridge_destroy(RdpBridge* bridge);
bool rdp_bridge_connect(RdpBridge* bridge, const RdpBridgeConfig* config);
void rdp_bridge_disconnect(RdpBridge* bridge);
bool rdp_bridge_request_resize(RdpBridge* bridge, uint32_t width, uint32_t height);
bool rdp_bridge_send_scancode(RdpBridge* bridge, uint32_t scancode, bool pressed);
bool rdp_bridge_send_unicode(RdpBridge* bridge, uint16_t code_unit, bool pressed);
bool rdp_bridge_send_mouse(RdpBridge* bridge, uint16_t flags, uint16_t x, uint16_t y);
// The next frame of the running session covers the whole desktop, and the
// server is asked to send the whole desktop again; for a receiver that had to
// drop frames. False for a null handle or without a running session.
bool rdp_bridge_request_full_frame(RdpBridge* bridge);
bool rdp_bridge_copy_traffic(RdpBridge* bridge, RdpBridgeTraffic* traffic);
const char* rdp_bridge_freerdp_version(void);

#ifdef __cplusplus
}
#endif
