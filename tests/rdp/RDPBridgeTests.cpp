#include "rdp/bridge/RDPBridgeInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace tw::rdpbridge;

namespace {

RdpBridgeConfig validConfig()
{
    RdpBridgeConfig config{};
    config.host = "127.0.0.1";
    config.port = 1; // nothing listens: a started session fails quickly
    config.username = "admin";
    config.password = "";
    config.domain = nullptr;
    config.width = 1024;
    config.height = 768;
    config.network_auto_detect = true;
    return config;
}

struct Recorder {
    std::vector<uint32_t> states;
    std::vector<uint32_t> errors;
    std::vector<uint32_t> caps;
    std::mutex mutex;
    static RdpBridgeCallbacks callbacks()
    {
        RdpBridgeCallbacks c{};
        c.on_state = [](void* user, uint32_t state) {
            auto* r = static_cast<Recorder*>(user);
            std::lock_guard lock(r->mutex);
            r->states.push_back(state);
        };
        c.on_error = [](void* user, uint32_t code, const char*) {
            auto* r = static_cast<Recorder*>(user);
            std::lock_guard lock(r->mutex);
            r->errors.push_back(code);
        };
        c.on_display_caps = [](void* user, uint32_t flags) {
            auto* r = static_cast<Recorder*>(user);
            std::lock_guard lock(r->mutex);
            r->caps.push_back(flags);
        };
        return c;
    }
};

void waitUntilIdle(RdpBridge* bridge)
{
    for (int i = 0; i < 1000 && bridge->running.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

TEST(RDPBridgeCertificates, PinsMatchAfterNormalisingAndEverythingElseIsAsked)
{
    struct Case {
        const char* label;
        const char* pin;
        uint32_t policy;
        const char* presented;
        bool changedByEngine;
        CertificateDecision expected;
    } cases[] = {
        {"upper-case pin, lower-case presented", "AB:CD:EF", 1, "ab:cd:ef", false, {2, false, 0}},
        {"spaces around and between pairs", " ab cd\tef \n", 1, "abcdef", false, {2, false, 0}},
        {"colons matter", "abcdef", 1, "ab:cd:ef", false, {0, true, 1}},
        {"no pin, ask", "", 1, "ab:cd", false, {0, true, 0}},
        {"no pin, system trust", "", 0, "ab:cd", false, {0, true, 0}},
        {"no pin, accept any", "", 2, "ab:cd", false, {2, false, 0}},
        {"null presented against a pin", "ab", 1, nullptr, false, {0, true, 1}},
        {"changed, no pin, accept any", "", 2, "ab:cd", true, {0, true, 1}},
        {"changed, pinned new one", "AB:CD", 0, "ab:cd", true, {2, false, 0}},
        {"changed, pinned old one", "11:22", 1, "ab:cd", true, {0, true, 1}},
    };
    for (const auto& c : cases) {
        const CertificateDecision d = c.changedByEngine ? decideChangedCertificate(c.pin, c.presented)
                                                        : decideUnknownCertificate(c.pin, c.policy, c.presented);
        EXPECT_EQ(d.result, c.expected.result) << c.label;
        EXPECT_EQ(d.askUser, c.expected.askUser) << c.label;
        EXPECT_EQ(d.changed, c.expected.changed) << c.label;
    }
}

TEST(RDPBridgePaint, TheChangedAreaIsTheBoundingBoxOfTheInvalidRectangles)
{
    GDI_RGN rects[2]{};
    rects[0].x = 10, rects[0].y = 10, rects[0].w = 5, rects[0].h = 5;
    rects[1].x = 100, rects[1].y = 50, rects[1].w = 20, rects[1].h = 10;
    const DirtyArea area = boundingBox(rects, 2);
    EXPECT_EQ(area.x, 10u);
    EXPECT_EQ(area.y, 10u);
    EXPECT_EQ(area.width, 110u);
    EXPECT_EQ(area.height, 50u);

    GDI_RGN negative{};
    negative.x = -5, negative.y = -3, negative.w = 10, negative.h = 4;
    const DirtyArea clipped = boundingBox(&negative, 1);
    EXPECT_EQ(clipped.x, 0u);
    EXPECT_EQ(clipped.y, 0u);
    EXPECT_EQ(clipped.width, 10u);
    EXPECT_EQ(clipped.height, 4u);
}

TEST(RDPBridgePointer, SidesFromOneTo2048AreConverted)
{
    EXPECT_TRUE(pointerSizeAccepted(2048, 2048));
    EXPECT_TRUE(pointerSizeAccepted(1, 1));
    EXPECT_FALSE(pointerSizeAccepted(2049, 16));
    EXPECT_FALSE(pointerSizeAccepted(16, 0));
}

TEST(RDPBridgeDisplayControl, CapabilitiesSetTheLimitsAndTheReadyFlag)
{
    Recorder recorder;
    const RdpBridgeCallbacks callbacks = Recorder::callbacks();
    RdpBridge* bridge = rdp_bridge_create(&callbacks, &recorder);
    DispClientContext display{};
    display.custom = bridge;
    EXPECT_EQ(onDisplayControlCaps(&display, 16, 8192, 8192), 0u);
    EXPECT_EQ(bridge->maximumMonitorArea.load(), 67108864u);
    EXPECT_TRUE(bridge->displayControlReady.load());
    EXPECT_EQ(onDisplayControlCaps(&display, 0, 1920, 1080), 0u);
    EXPECT_FALSE(bridge->displayControlReady.load());
    EXPECT_EQ(recorder.caps, (std::vector<uint32_t>{1, 0}));
    DispClientContext orphan{};
    EXPECT_EQ(onDisplayControlCaps(&orphan, 1, 1, 1), 87u);
    rdp_bridge_destroy(bridge);
}

TEST(RDPBridgeInterface, ConnectChecksItsConfigurationAndNeverRunsTwice)
{
    Recorder recorder;
    const RdpBridgeCallbacks callbacks = Recorder::callbacks();
    RdpBridge* bridge = rdp_bridge_create(&callbacks, &recorder);

    struct Case {
        const char* label;
        void (*change)(RdpBridgeConfig&);
    } refused[] = {
        {"empty user", [](RdpBridgeConfig& c) { c.username = ""; }},
        {"null host", [](RdpBridgeConfig& c) { c.host = nullptr; }},
        {"port 0", [](RdpBridgeConfig& c) { c.port = 0; }},
        {"width 199", [](RdpBridgeConfig& c) { c.width = 199; }},
        {"null password", [](RdpBridgeConfig& c) { c.password = nullptr; }},
    };
    for (const auto& c : refused) {
        RdpBridgeConfig config = validConfig();
        c.change(config);
        EXPECT_FALSE(rdp_bridge_connect(bridge, &config)) << c.label;
    }
    EXPECT_TRUE(recorder.states.empty());
    EXPECT_FALSE(rdp_bridge_send_scancode(bridge, 0x1E, true)); // idle: nothing queued
    EXPECT_TRUE(bridge->inputQueue.empty());

    // A thread that cannot start leaves the handle idle and usable.
    RdpBridgeConfig config = validConfig();
    config.password = "secret";
    bridge->failNextThreadStart = true;
    EXPECT_FALSE(rdp_bridge_connect(bridge, &config));
    EXPECT_FALSE(bridge->running.load());
    EXPECT_TRUE(bridge->password.empty());

    bridge->running = true; // as while a session runs
    EXPECT_FALSE(rdp_bridge_connect(bridge, &config));
    bridge->running = false;
    ASSERT_TRUE(rdp_bridge_connect(bridge, &config));
    waitUntilIdle(bridge);
    EXPECT_TRUE(bridge->password.empty());
    // After the session ended by itself the handle connects again.
    EXPECT_TRUE(rdp_bridge_connect(bridge, &config));
    waitUntilIdle(bridge);
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.errors.size(), 2u); // the refused connections
        EXPECT_EQ(std::count(recorder.states.begin(), recorder.states.end(), 2u), 0);
    }
    rdp_bridge_destroy(bridge);
}

TEST(RDPBridgeInterface, ResizeChecksAndNullHandles)
{
    Recorder recorder;
    const RdpBridgeCallbacks callbacks = Recorder::callbacks();
    RdpBridge* bridge = rdp_bridge_create(&callbacks, &recorder);
    EXPECT_FALSE(rdp_bridge_request_resize(bridge, 1920, 1080)); // display control not ready
    bridge->displayControlReady = true;
    bridge->running = true; // as while a session runs
    EXPECT_FALSE(rdp_bridge_request_resize(bridge, 1921, 1080));
    EXPECT_FALSE(rdp_bridge_request_resize(bridge, 8194, 1000));
    EXPECT_FALSE(rdp_bridge_request_resize(bridge, 199, 600));
    EXPECT_TRUE(rdp_bridge_request_resize(bridge, 1920, 1080));
    EXPECT_EQ(bridge->inputQueue.size(), 1u);
    bridge->running = false;

    RdpBridgeTraffic traffic{};
    EXPECT_FALSE(rdp_bridge_copy_traffic(bridge, nullptr));
    EXPECT_TRUE(rdp_bridge_copy_traffic(bridge, &traffic));
    EXPECT_EQ(traffic.round_trip_milliseconds, 0.0);
    rdp_bridge_disconnect(bridge);
    rdp_bridge_disconnect(bridge);
    rdp_bridge_disconnect(nullptr);
    rdp_bridge_destroy(nullptr);
    EXPECT_FALSE(rdp_bridge_send_mouse(nullptr, 0, 0, 0));
    EXPECT_NE(std::strlen(rdp_bridge_freerdp_version()), 0u);
    rdp_bridge_destroy(bridge);
}
