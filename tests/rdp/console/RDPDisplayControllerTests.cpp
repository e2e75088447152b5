#include "rdp/RDPDisplayController.h"
#include "rdp/RDPQualityController.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tw;
using Mode = RemoteDesktopResolutionMode;
using Gate = RDPQualityValidationGate;

namespace {

struct DisplayFixture {
    std::shared_ptr<double> time = std::make_shared<double>(50);
    std::vector<RDPDesktopSize> sent;
    bool accept = true;
    RDPDisplayController display{RemoteDesktopResolutionPolicy::Configuration::forConsoles(), [t = time] { return *t; },
                                 [this](RDPDesktopSize size) {
                                     sent.push_back(size);
                                     return accept;
                                 }};

    DisplayFixture()
    {
        display.setRequestedMode(Mode::dynamic());
        display.updateCapabilities(RemoteDesktopCapabilities{{RemoteDesktopCapability::dynamicResolution}});
    }
    void at(double seconds) { *time = 50 + seconds; }
};

} // namespace

TEST(RDPDisplayController, RequestsTheSettledViewportAndCompletesWithTheNextFrame)
{
    DisplayFixture f;
    f.display.updateViewport({1180, 780}, 2);
    f.at(0.1);
    f.display.tick();
    EXPECT_TRUE(f.sent.empty()) << "not settled for 0.14 s";
    f.at(0.15);
    f.display.tick();
    ASSERT_EQ(f.sent, (std::vector<RDPDesktopSize>{{2360, 1560}}));
    EXPECT_EQ(f.display.statusText(), "正在协商 2360×1560");

    // A frame still of the old size completes the request.
    f.display.remoteSizeDidChange(1280, 720);
    EXPECT_EQ(f.display.status(), RDPDisplayStatus::remote({1280, 720}));
    EXPECT_EQ(f.display.pendingRequest(), std::nullopt);
    EXPECT_EQ(f.display.actualSize(), (RemoteDesktopPixelSize{1280, 720}));
}

TEST(RDPDisplayController, ViewportSizesBecomeBoundedEvenPixelSizes)
{
    struct Case {
        double width, height, scale;
        RDPDesktopSize expected;
    } cases[] = {
        {2560, 1600, 2, {2560, 1600}},
        {1001, 701, 1, {1000, 700}},
        {150, 100, 1, {200, 200}},
    };
    for (const auto& c : cases) {
        DisplayFixture f;
        f.display.updateViewport({c.width, c.height}, c.scale);
        f.at(1);
        f.display.tick();
        ASSERT_EQ(f.sent.size(), 1u);
        EXPECT_EQ(f.sent[0], c.expected) << c.width << "x" << c.height << "@" << c.scale;
    }
}

TEST(RDPDisplayController, QuickViewportChangesMakeOneRequestForTheLast)
{
    DisplayFixture f;
    f.display.updateViewport({800, 600}, 1);
    f.at(0.05);
    f.display.updateViewport({1000, 600}, 1);
    for (double t = 0.1; t < 0.5; t += 0.1) {
        f.at(t);
        f.display.tick();
    }
    EXPECT_EQ(f.sent, (std::vector<RDPDesktopSize>{{1000, 600}}));
}

TEST(RDPDisplayController, RefusalAndTimeoutFallBackUntilTheModeIsChosenAgain)
{
    DisplayFixture f;
    f.accept = false;
    f.display.updateViewport({800, 600}, 1);
    f.at(1);
    f.display.tick();
    EXPECT_EQ(f.display.status(), RDPDisplayStatus::failed(RemoteDesktopResizeFailure::rejected(std::nullopt)));
    EXPECT_EQ(f.display.statusText(), "远端调整失败·本地适配");
    f.accept = true;
    f.display.updateViewport({900, 600}, 1);
    f.at(2);
    f.display.tick();
    EXPECT_EQ(f.sent.size(), 1u) << "nothing more after a failure";

    f.display.setRequestedMode(Mode::dynamic());
    f.at(3);
    f.display.tick();
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[1], (RDPDesktopSize{900, 600}));
    f.at(5);
    f.display.tick();
    EXPECT_EQ(f.display.status(), RDPDisplayStatus::failed(RemoteDesktopResizeFailure::timeout({900, 600})));
}

TEST(RDPDisplayController, LocalModesAndMissingSupportSendNothing)
{
    for (const auto& mode : {Mode::fit(), Mode::actualPixels()}) {
        DisplayFixture f;
        f.display.setRequestedMode(mode);
        f.display.updateViewport({1000, 700}, 1);
        f.at(1);
        f.display.tick();
        EXPECT_TRUE(f.sent.empty());
        EXPECT_EQ(f.display.status(), RDPDisplayStatus::localAdaptation());
    }

    DisplayFixture unsupported;
    unsupported.display.updateCapabilities({});
    unsupported.display.updateViewport({1000, 700}, 1);
    for (double t : {1.0, 2.0}) {
        unsupported.at(t);
        unsupported.display.tick();
        EXPECT_EQ(unsupported.display.statusText(), "本地适配");
    }
    EXPECT_TRUE(unsupported.sent.empty());
    // Support arriving feeds the last viewport: a request follows.
    unsupported.display.updateCapabilities(RemoteDesktopCapabilities{{RemoteDesktopCapability::dynamicResolution}});
    unsupported.at(3);
    unsupported.display.tick();
    EXPECT_EQ(unsupported.sent, (std::vector<RDPDesktopSize>{{1000, 700}}));
}

TEST(RDPDisplayController, FixedSizeIsRequestedAtTheNextTick)
{
    DisplayFixture f;
    f.display.setRequestedMode(Mode::fixed({1920, 1080}));
    f.display.tick();
    EXPECT_EQ(f.sent, (std::vector<RDPDesktopSize>{{1920, 1080}}));
}

TEST(RDPQualityController, TransportSettingsFollowGatesAndProfile)
{
    using P = RemoteDesktopQualityProfile;
    struct Case {
        const char* label;
        QSet<Gate> gates;
        P profile;
        bool pipeline;
        RDPGraphicsCodec codec;
        bool hardware, thin, acknowledge;
    } cases[] = {
        {"no gates, sharp", {}, P::sharp, false, RDPGraphicsCodec::bitmap, false, false, false},
        {"pipeline without software decode", {Gate::graphicsPipeline, Gate::hardwareDecode}, P::sharp, false,
         RDPGraphicsCodec::bitmap, false, false, false},
        {"software pipeline, low bandwidth", {Gate::softwareDecode, Gate::graphicsPipeline}, P::lowBandwidth, true,
         RDPGraphicsCodec::avc420, false, true, true},
        {"software pipeline, balanced", {Gate::softwareDecode, Gate::graphicsPipeline}, P::balanced, true,
         RDPGraphicsCodec::avc420, false, false, true},
        {"all gates, sharp", {Gate::softwareDecode, Gate::graphicsPipeline, Gate::hardwareDecode, Gate::avc444},
         P::sharp, true, RDPGraphicsCodec::avc444, true, false, true},
        {"all gates, automatic", {Gate::softwareDecode, Gate::graphicsPipeline, Gate::hardwareDecode, Gate::avc444},
         P::automatic, true, RDPGraphicsCodec::avc420, true, false, true},
        {"avc444 without hardware", {Gate::softwareDecode, Gate::graphicsPipeline, Gate::avc444}, P::sharp, true,
         RDPGraphicsCodec::avc420, false, false, true},
    };
    for (const auto& c : cases) {
        RDPQualityController quality([] { return 0.0; });
        quality.setValidatedGates(c.gates);
        quality.selectProfile(c.profile);
        const auto s = quality.transportSettings();
        EXPECT_EQ(s.enableGraphicsPipeline, c.pipeline) << c.label;
        EXPECT_EQ(s.codec, c.codec) << c.label;
        EXPECT_EQ(s.preferHardwareDecode, c.hardware) << c.label;
        EXPECT_EQ(s.thinClient, c.thin) << c.label;
        EXPECT_TRUE(s.networkAutoDetect) << c.label;
        EXPECT_EQ(s.enableFrameAcknowledgement, c.acknowledge) << c.label;
    }
    RDPQualityController quality([] { return 0.0; });
    quality.selectProfile(P::automatic);
    EXPECT_EQ(quality.effectiveProfile(), P::balanced);
    quality.selectProfile(P::lowBandwidth);
    EXPECT_EQ(quality.effectiveProfile(), P::lowBandwidth);
}
