#include "pve/base/PVECertificateTrustStore.h"
#include "pve/views/DesktopKeepAwake.h"
#include "pve/views/PVEConsoleWindowView.h"
#include "pve/views/PVERemoteDesktopConsoleView.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tw;
using Kind = RemoteDesktopConnectionState::Kind;
using Name = PVEConsoleBridgeCommandName;
using Event = PVEConsoleBridgeEventName;

namespace {

PVEInstanceSummary guest(PVEGuestKind kind, qint64 vmid)
{
    PVEInstanceSummary instance;
    instance.kind = kind;
    instance.vmid = vmid;
    instance.node = QStringLiteral("pve1");
    instance.name = QStringLiteral("web");
    instance.id = QStringLiteral("%1/%2").arg(kind == PVEGuestKind::qemu ? "qemu" : "lxc").arg(vmid);
    return instance;
}

// A direct console window over a controller whose commands are recorded
// (the page never sees them) and whose events the test posts.
struct ConsoleWindow {
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::vector<PVEConsoleBridgeMessage> sent;
    int officialRequests = 0;
    bool fallbackEnabled = true;
    PVENoVNCSessionController* controller = nullptr;
    std::unique_ptr<PVERemoteDesktopConsoleView> view;

    ConsoleWindow()
    {
        auto owned = std::make_unique<PVENoVNCSessionController>(
            [](std::stop_token) -> QCoro::Task<PVEDirectConsoleSession> {
                PVEDirectConsoleSession session;
                session.webSocketURL = QUrl(QStringLiteral("wss://pve.test/x?vncticket=t"));
                session.rfbPassword = QStringLiteral("t");
                co_return session;
            },
            [this](const PVEConsoleBridgeMessage& message) { sent.push_back(message); },
            PVENoVNCSessionController::Options{});
        controller = owned.get();
        view = std::make_unique<PVERemoteDesktopConsoleView>(
            QStringLiteral("web"), QStringLiteral("pve1 · PVE noVNC · VM 101"), [this] { ++officialRequests; },
            std::move(owned), std::make_shared<PVENoVNCBridgeRelay>(), pins, [this] { return fallbackEnabled; });
    }

    void event(Event name, PVEConsoleBridgePayload payload = {})
    {
        PVEConsoleBridgeMessage message;
        message.event = name;
        message.sessionID = controller->activeSessionID();
        message.payload = std::move(payload);
        controller->handle(message);
    }

    void stream()
    {
        if (controller->state().is(Kind::idle))
            controller->connect();
        event(Event::shellReady);
        event(Event::connected);
        PVEConsoleBridgePayload size;
        size.width = 1280;
        size.height = 720;
        event(Event::firstFrame, size);
        ASSERT_TRUE(controller->state().is(Kind::streaming));
    }

    std::vector<Name> namesSince(size_t start) const
    {
        std::vector<Name> names;
        for (size_t i = start; i < sent.size(); ++i)
            names.push_back(*sent[i].command);
        return names;
    }
};

} // namespace

TEST(PVEConsoleWindowTests, streamingReappliesTheWindowsChoicesInOrder)
{
    ConsoleWindow w;
    w.view->applyCursorMode(QStringLiteral("compatibility"));
    w.view->selectQuality(RemoteDesktopQualityProfile::sharp);
    w.controller->connect();
    w.event(Event::shellReady);
    const size_t before = w.sent.size();
    w.stream();
    // The bridge became ready on "connected": the pending quality first.
    const auto names = w.namesSince(before);
    ASSERT_GE(names.size(), 4u);
    const std::vector<Name> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<Name>{Name::setResolutionMode, Name::setQuality, Name::setCursorMode, Name::focus}));
    const auto& quality = w.sent[w.sent.size() - 3];
    EXPECT_EQ(quality.payload.qualityLevel, 8);
    EXPECT_EQ(w.sent[w.sent.size() - 2].payload.mode, "compatibility");
    EXPECT_EQ(w.view->statusText(), "已连接");
    EXPECT_TRUE(w.view->overlayTitle().isEmpty());
}

TEST(PVEConsoleWindowTests, firstFailureAsksForTheOfficialConsoleOnce)
{
    for (const bool fallback : {true, false}) {
        ConsoleWindow w;
        w.fallbackEnabled = fallback;
        w.controller->connect();
        w.controller->fail(RemoteDesktopError::Code::protocolFailure, QStringLiteral("broken"));
        w.controller->connect();
        w.controller->fail(RemoteDesktopError::Code::connectionFailed, QStringLiteral("again"));
        EXPECT_EQ(w.officialRequests, 1);
        EXPECT_EQ(w.view->statusText(), "连接失败");
        EXPECT_EQ(w.view->overlayTitle(), "无法打开 PVE 控制台");
        EXPECT_EQ(w.view->overlayDetail(), "again 可以重试，或切换回 PVE 官方控制台。");
        EXPECT_EQ(w.view->offersOfficialConsole(), fallback);
    }
}

TEST(PVEConsoleWindowTests, menuTitlesAndDynamicResolution)
{
    ConsoleWindow w;
    EXPECT_EQ(w.view->resolutionMenuTitle(), "适应");
    EXPECT_EQ(w.view->qualityMenuTitle(), "均衡");
    EXPECT_TRUE(w.view->isDynamicResolutionEnabled());
    w.view->show();
    ASSERT_TRUE(test::waitUntil([&] { return w.controller->state().is(Kind::connecting); }));
    w.stream();
    EXPECT_FALSE(w.view->isDynamicResolutionEnabled());
    PVEConsoleBridgePayload supported;
    supported.supported = true;
    w.event(Event::capabilities, supported);
    EXPECT_TRUE(w.view->isDynamicResolutionEnabled());

    w.controller->setResolutionMode(RemoteDesktopResolutionMode::fixed({1280, 720}));
    EXPECT_EQ(w.view->resolutionMenuTitle(), "1280×720");
    w.view->selectQuality(RemoteDesktopQualityProfile::automatic);
    EXPECT_EQ(w.view->qualityMenuTitle(), "自动·均衡");
    PVEConsoleBridgePayload metrics;
    metrics.metrics = std::map<QString, double>{{QStringLiteral("frameIntervalMs"), 1000.0 / 60}};
    w.event(Event::metrics, metrics);
    EXPECT_EQ(w.view->qualityMenuTitle(), "自动·均衡 60 fps");
    w.view->selectQuality(RemoteDesktopQualityProfile::sharp);
    EXPECT_EQ(w.view->qualityMenuTitle(), "清晰");
}

TEST(PVEConsoleWindowTests, pasteAndKeys)
{
    ConsoleWindow w;
    w.stream();
    w.sent.clear();
    w.view->pasteText(QString());
    EXPECT_TRUE(w.sent.empty());
    w.view->pasteText(QString(1'000'001, u'x'));
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].payload.text->size(), 1'000'000);
    // A letter with a combining accent counts once.
    QString combined;
    for (int i = 0; i < 1'000'001; ++i)
        combined += QStringLiteral("e\u0301");
    w.view->pasteText(combined);
    EXPECT_EQ(w.sent[1].payload.text->size(), 2'000'000);

    w.view->sendCtrlAltDelete();
    EXPECT_EQ(w.sent[2].command, Name::sendKeys);
    EXPECT_EQ(*w.sent[2].payload.keys, pveConsoleCtrlAltDeleteKeyStrokes());
}

TEST(PVEConsoleWindowTests, shownWindowConnectsKeepsAwakeAndClosesWhenHidden)
{
    ConsoleWindow w;
    const int begun = DesktopKeepAwake::begunCount();
    const int ended = DesktopKeepAwake::endedCount();
    w.view->show();
    ASSERT_TRUE(test::waitUntil([&] { return w.controller->state().is(Kind::connecting); }));
    EXPECT_TRUE(w.view->isKeepingAwake());
    EXPECT_EQ(DesktopKeepAwake::begunCount(), begun + 1);
    w.view->hide();
    EXPECT_TRUE(w.controller->state().is(Kind::closed));
    EXPECT_FALSE(w.view->isKeepingAwake());
    EXPECT_EQ(DesktopKeepAwake::endedCount(), ended + 1);
    EXPECT_EQ(w.view->statusText(), "已关闭");
    EXPECT_EQ(w.view->overlayTitle(), "已关闭");
}

TEST(PVEConsoleWindowTests, launchDecisionAndOneFallback)
{
    EXPECT_EQ(pveConsoleLaunchMode(guest(PVEGuestKind::qemu, 101), true), PVEConsoleLaunchMode::directNoVNC);
    EXPECT_EQ(pveConsoleLaunchMode(guest(PVEGuestKind::qemu, 101), false), PVEConsoleLaunchMode::officialNoVNC);
    EXPECT_EQ(pveConsoleLaunchMode(guest(PVEGuestKind::lxc, 105), true), PVEConsoleLaunchMode::officialNoVNC);

    PVEConsoleLaunchPolicy policy;
    EXPECT_TRUE(policy.consumeOfficialFallback());
    EXPECT_FALSE(policy.consumeOfficialFallback());
    PVEConsoleLaunchPolicy off{false, false};
    EXPECT_FALSE(off.consumeOfficialFallback());
    EXPECT_FALSE(off.didUseOfficialFallback);

    EXPECT_EQ(pveDirectConsoleSubtitle(guest(PVEGuestKind::qemu, 101)), "pve1 · PVE noVNC · VM 101");
    EXPECT_EQ(pveOfficialConsoleSubtitle(guest(PVEGuestKind::lxc, 105)), "pve1 · PVE xterm.js · CT 105");
    EXPECT_EQ(pveOfficialConsoleSubtitle(guest(PVEGuestKind::qemu, 101)), "pve1 · PVE noVNC · VM 101");

    PVEConsoleInstanceLease lease;
    lease.remember(guest(PVEGuestKind::qemu, 101));
    lease.remember(std::nullopt);
    ASSERT_TRUE(lease.instance);
    EXPECT_EQ(lease.instance->vmid, 101);
}
