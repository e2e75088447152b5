/*
 * Drives a PVENoVNCSessionController through its public calls and simulated page events, then
 * checks its state and the commands it sends. The Harness stands in for the surroundings: queued
 * outcomes answer the session provider, a vector records the commands, and clock and timers move
 * only when a test moves them. Nothing here waits for real time or a network, so each check can
 * directly follow the call that causes it. Tests that need a running picture start from stream(),
 * which plays the page events in order and then empties the recorded commands.
 */
#include "pve/PVENoVNCSessionController.h"

#include "support/ManualTimers.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

#include <deque>
#include <variant>

using namespace tw;
using Kind = RemoteDesktopConnectionState::Kind;
using Name = PVEConsoleBridgeCommandName;
using Event = PVEConsoleBridgeEventName;

namespace {

// Each call gives a new random id but the same URL for the same ticket, so a test can compare URLs
// across two calls but not ids. The ticket serves twice: encoded in the URL and plain as the RFB
// password.
PVEDirectConsoleSession makeSession(const QString& ticket = QStringLiteral("PVEVNC:ticket+1"))
{
    PVEDirectConsoleSession session;
    session.id = QUuid::createUuid();
    QUrl url(QStringLiteral("wss://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("port"), QStringLiteral("5900"));
    // Encoded by hand because the ticket holds reserved characters: "PVEVNC:ticket+1" becomes
    // "PVEVNC%3Aticket%2B1". A bare "+" in a query is often read as a space, which would change
    // the ticket.
    query.addQueryItem(QStringLiteral("vncticket"), QString::fromLatin1(QUrl::toPercentEncoding(ticket)));
    url.setQuery(query);
    session.webSocketURL = url;
    session.rfbPassword = ticket;
    session.cookieValue = QStringLiteral("PVE:root@pam:65F0::sig");
    session.expectedHost = QStringLiteral("pve.test");
    session.node = QStringLiteral("n1");
    session.vmid = 101;
    return session;
}

// A controller over a scripted session provider, a recording command sink,
// a clock the test moves and timers the test fires.
struct Harness {
    // Answers for the provider, used from the front, one per call: a session is returned, an error
    // case is thrown. Queue them before the action that triggers the call.
    std::deque<std::variant<PVEDirectConsoleSession, PVEDirectConsoleSessionError::Case>> outcomes;
    int providerCalls = 0;
    std::vector<PVEConsoleBridgeMessage> sent;
    // In seconds, while timer delays are in milliseconds: a test adds 0.2 to get past a 150 ms
    // delay. Moving it fires no timer by itself.
    double now = 100;
    test::ManualTimers timers;
    // Declared last so that it is destroyed first, while the clock, the timers and the sent list
    // that its callbacks use still exist.
    std::unique_ptr<PVENoVNCSessionController> controller;

    Harness()
    {
        PVENoVNCSessionController::Options options;
        // The callbacks capture the address of this Harness, so it must stay where it was built
        // and not be moved.
        options.performanceNow = [this] { return now; };
        options.scheduler = timers.scheduler();
        controller = std::make_unique<PVENoVNCSessionController>(
            [this](std::stop_token) -> QCoro::Task<PVEDirectConsoleSession> {
                ++providerCalls;
                // An unplanned provider call becomes a provider failure, not a crash on an empty
                // queue.
                if (outcomes.empty())
                    throw PVEDirectConsoleSessionError(PVEDirectConsoleSessionError::Case::invalidProxy);
                // Copied before pop_front(), which destroys the queued element.
                auto outcome = outcomes.front();
                outcomes.pop_front();
                if (const auto* failure = std::get_if<PVEDirectConsoleSessionError::Case>(&outcome))
                    throw PVEDirectConsoleSessionError(*failure);
                co_return std::get<PVEDirectConsoleSession>(outcome);
            },
            [this](const PVEConsoleBridgeMessage& message) { sent.push_back(message); }, options);
    }

    PVENoVNCSessionController& c() { return *controller; }

    void event(Event name, PVEConsoleBridgePayload payload = {}, std::optional<QString> session = std::nullopt,
               std::optional<QString> requestID = std::nullopt)
    {
        PVEConsoleBridgeMessage message;
        message.event = name;
        // Without an explicit session the event belongs to the active one. An event with no
        // session at all therefore can't be sent this way while a session is active; such a
        // message has to be built by hand.
        message.sessionID = session ? session : c().activeSessionID();
        message.requestID = requestID;
        message.payload = std::move(payload);
        c().handle(message);
    }

    std::vector<Name> names() const
    {
        std::vector<Name> result;
        // Reads the command unchecked, so every recorded message must carry one.
        for (const auto& message : sent)
            result.push_back(*message.command);
        return result;
    }

    // Connected and streaming at 1024 x 768; the sent list emptied.
    void stream()
    {
        outcomes.push_back(makeSession());
        // The page reports ready before connect(), so the connect command goes out as soon as the
        // provider answers. This uses one outcome and one provider call, which later call counts
        // must include.
        event(Event::shellReady);
        c().connect();
        event(Event::connecting);
        event(Event::connected);
        PVEConsoleBridgePayload size;
        size.width = 1024;
        size.height = 768;
        event(Event::firstFrame, size);
        // A fatal assertion leaves only this helper, not the calling test, and then the sent list
        // keeps its commands.
        ASSERT_TRUE(c().state().is(Kind::streaming));
        sent.clear();
    }
};

PVEConsoleBridgePayload sizePayload(std::optional<qint64> width, std::optional<qint64> height)
{
    PVEConsoleBridgePayload payload;
    payload.width = width;
    payload.height = height;
    return payload;
}

PVEConsoleBridgePayload codePayload(const QString& code)
{
    PVEConsoleBridgePayload payload;
    payload.code = code;
    return payload;
}

} // namespace

TEST(PVENoVNCSessionControllerTests, connectGoesOutOnceWhicheverOfPageAndSessionComesLast)
{
    for (const bool pageFirst : {true, false}) {
        SCOPED_TRACE(pageFirst ? "page first" : "session first");
        Harness h;
        h.outcomes.push_back(makeSession());
        // The made-up session id shows that shellReady is accepted whatever session it names, as
        // no session exists yet.
        if (pageFirst)
            h.event(Event::shellReady, {}, QStringLiteral("anything"));
        h.c().connect();
        ASSERT_TRUE(h.c().state().is(Kind::connecting));
        if (!pageFirst) {
            // The session is there but the page is not, so the command has to wait.
            EXPECT_TRUE(h.sent.empty());
            h.event(Event::shellReady, {}, std::nullopt);
        }
        ASSERT_EQ(h.names(), std::vector<Name>{Name::connect});
        const PVEConsoleBridgeMessage& connect = h.sent.front();
        EXPECT_EQ(connect.sessionID, h.c().activeSessionID());
        EXPECT_EQ(connect.payload.url, QString::fromUtf8(makeSession().webSocketURL.toEncoded()));
        // The password is the plain ticket; only the URL carries the encoded form.
        EXPECT_EQ(connect.payload.credentials->at("password"), "PVEVNC:ticket+1");
        EXPECT_FALSE(connect.payload.text);
        // The id must survive a round trip through QUuid, which proves it is an upper-case UUID
        // without braces. Text that doesn't parse would come back as the null UUID and differ.
        EXPECT_EQ(QUuid::fromString(*connect.requestID).toString(QUuid::WithoutBraces).toUpper(), *connect.requestID);
    }
}

TEST(PVENoVNCSessionControllerTests, progressToStreamingAndForeignSessionsIgnored)
{
    Harness h;
    h.outcomes.push_back(makeSession());
    h.c().connect();
    h.c().setVisible(false);
    h.event(Event::shellReady);
    // Drops the connect command, so that the next check sees only what the connecting event
    // triggers.
    h.sent.clear();

    h.event(Event::connected, {}, QStringLiteral("someone else"));
    EXPECT_TRUE(h.c().state().is(Kind::connecting));
    PVEConsoleBridgeMessage anonymous;
    anonymous.event = Event::connected;
    h.c().handle(anonymous);
    EXPECT_TRUE(h.c().state().is(Kind::connecting));

    // Hidden when the page starts: quality first, then "hidden".
    h.event(Event::connecting);
    ASSERT_EQ(h.names(), (std::vector<Name>{Name::setQuality, Name::setVisibility}));
    EXPECT_EQ(h.sent[0].payload.qualityLevel, 6);
    EXPECT_EQ(h.sent[0].payload.compressionLevel, 4);
    EXPECT_EQ(h.sent[1].payload.mode, "hidden");

    h.event(Event::connected);
    EXPECT_TRUE(h.c().state().is(Kind::negotiating));
    // A zero width or a missing height is no usable picture, so the state stays at negotiating.
    h.event(Event::firstFrame, sizePayload(0, 768));
    h.event(Event::firstFrame, sizePayload(1024, std::nullopt));
    EXPECT_TRUE(h.c().state().is(Kind::negotiating));
    h.event(Event::firstFrame, sizePayload(1024, 768));
    EXPECT_TRUE(h.c().state().is(Kind::streaming));
    EXPECT_EQ(h.c().framebufferSize(), (RemoteDesktopPixelSize{1024, 768}));
    // The connection timeout ended with the first picture.
    EXPECT_EQ(h.timers.fire(), 0);
    EXPECT_TRUE(h.c().state().is(Kind::streaming));

    PVEConsoleBridgePayload capabilities;
    // Here the supported flag is unset, which counts as not supported.
    h.event(Event::capabilities, capabilities);
    EXPECT_FALSE(h.c().remoteResizeSupported());
    capabilities.supported = true;
    h.event(Event::remoteResizeCapability, capabilities);
    EXPECT_TRUE(h.c().remoteResizeSupported());
}

TEST(PVENoVNCSessionControllerTests, firstFrameThatNeverComesTimesOut)
{
    Harness h;
    h.outcomes.push_back(makeSession());
    h.event(Event::shellReady);
    h.c().connect();
    h.event(Event::connected);
    // A 0 x 0 frame doesn't count as the first picture and so leaves the connection timeout
    // running.
    h.event(Event::firstFrame, sizePayload(0, 0));
    EXPECT_EQ(h.timers.lastDelay(), std::chrono::milliseconds(20000));
    EXPECT_EQ(h.timers.fire(), 1);
    ASSERT_TRUE(h.c().state().is(Kind::failed));
    const RemoteDesktopError* error = h.c().state().error();
    EXPECT_EQ(error->code(), RemoteDesktopError::Code::timedOut);
    EXPECT_EQ(error->message(), "PVE noVNC 直连超时，将切换至 PVE 官方控制台。");
    EXPECT_EQ(error->recoverySuggestion(), "可以重试，或切换回 PVE 官方控制台。");
    EXPECT_FALSE(error->endpoint());
}

TEST(PVENoVNCSessionControllerTests, oneTicketRenewalThenFailure)
{
    struct Case {
        const char* first;
        const char* second;
        const char* message;
    };
    // Each first code triggers the single renewal; the second code then decides the message.
    // "other" has no text of its own and gets the general one.
    const Case cases[] = {
        {"ticketExpired", "ticketExpired", "PVE 控制台票据已过期。"},
        {"securityFailure", "securityFailure", "PVE 控制台拒绝了安全协商。"},
        {"credentialsRequired", "other", "PVE 控制台连接失败。"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.first);
        Harness h;
        h.stream();
        // Kept as a copy, since the renewal replaces the active id.
        const QString oldSession = *h.c().activeSessionID();
        h.outcomes.push_back(makeSession(QStringLiteral("PVEVNC:second")));
        h.event(Event::error, codePayload(test.first));
        // The old session is told to go, the new one connects at once (the
        // page is ready).
        ASSERT_EQ(h.names(), (std::vector<Name>{Name::disconnect, Name::connect}));
        EXPECT_EQ(h.sent[0].sessionID, oldSession);
        EXPECT_NE(h.sent[1].sessionID, oldSession);
        EXPECT_EQ(h.sent[1].payload.credentials->at("password"), "PVEVNC:second");
        EXPECT_TRUE(h.c().state().is(Kind::connecting));
        EXPECT_EQ(h.providerCalls, 2);
        // Events of the old session no longer count.
        h.event(Event::disconnected, {}, oldSession);
        EXPECT_TRUE(h.c().state().is(Kind::connecting));

        h.event(Event::error, codePayload(test.second));
        ASSERT_TRUE(h.c().state().is(Kind::failed));
        EXPECT_EQ(h.c().state().error()->code(), RemoteDesktopError::Code::connectionFailed);
        EXPECT_EQ(h.c().state().error()->message(), test.message);
        // Still two calls: one from stream() and one for the renewal. The second error asks for no
        // third session.
        EXPECT_EQ(h.providerCalls, 2);
    }
}

TEST(PVENoVNCSessionControllerTests, errorCodesAreCaseSensitiveAndFailuresKeepTheSession)
{
    Harness h;
    h.stream();
    // With a lower-case "s" this code would fetch a new ticket. Written like this it matches no
    // known code, so the controller fails at once with the general message.
    h.event(Event::error, codePayload("SecurityFailure"));
    ASSERT_TRUE(h.c().state().is(Kind::failed));
    EXPECT_EQ(h.c().state().error()->message(), "PVE 控制台连接失败。");
    EXPECT_TRUE(h.sent.empty()) << "a failure sends no disconnect";
    // Events of the same session still arrive: a disconnection replaces
    // the failure.
    h.event(Event::disconnected);
    EXPECT_EQ(h.c().state().error()->message(), "PVE 控制台连接已断开。");
}

TEST(PVENoVNCSessionControllerTests, providerFailureAndRestart)
{
    Harness h;
    h.outcomes.push_back(PVEDirectConsoleSessionError::Case::requiresPasswordAuthentication);
    // The page was never ready: a provider failure is reported without waiting for it.
    h.c().connect();
    ASSERT_TRUE(h.c().state().is(Kind::failed));
    EXPECT_EQ(h.c().state().error()->code(), RemoteDesktopError::Code::authenticationRequired);
    EXPECT_EQ(h.c().state().error()->message(),
              PVEDirectConsoleSessionError(PVEDirectConsoleSessionError::Case::requiresPasswordAuthentication)
                  .userMessage());

    // connect() after a failure starts over, the renewal available again.
    h.outcomes.push_back(makeSession());
    h.c().connect();
    EXPECT_TRUE(h.c().state().is(Kind::connecting));
    EXPECT_FALSE(h.c().ticketRetryUsed());
}

TEST(PVENoVNCSessionControllerTests, closeIsFinal)
{
    Harness h;
    h.c().close();
    EXPECT_TRUE(h.c().state().is(Kind::closed));
    EXPECT_TRUE(h.sent.empty());
    h.c().connect();
    EXPECT_TRUE(h.c().state().is(Kind::closed));
    EXPECT_EQ(h.providerCalls, 0);

    Harness streaming;
    streaming.stream();
    // Read before close() so that the late event below names the session that was just closed.
    const auto session = streaming.c().activeSessionID();
    streaming.c().close();
    ASSERT_EQ(streaming.names(), std::vector<Name>{Name::disconnect});
    EXPECT_EQ(streaming.sent[0].sessionID, session);
    // Neither a command nor a late event has any effect after close(): the disconnect stays the
    // only message.
    streaming.c().send(Name::focus);
    streaming.event(Event::disconnected, {}, session);
    EXPECT_EQ(streaming.sent.size(), 1u);
    EXPECT_TRUE(streaming.c().state().is(Kind::closed));
}

TEST(PVENoVNCSessionControllerTests, qualityProfilesSendTheirLevels)
{
    // Each pair is quality level, then compression level. Automatic resolves to balanced, hence
    // the same 6 and 4.
    const std::pair<RemoteDesktopQualityProfile, std::pair<qint64, qint64>> cases[] = {
        {RemoteDesktopQualityProfile::automatic, {6, 4}},
        {RemoteDesktopQualityProfile::sharp, {8, 2}},
        {RemoteDesktopQualityProfile::balanced, {6, 4}},
        {RemoteDesktopQualityProfile::lowBandwidth, {4, 7}},
    };
    for (const auto& [profile, levels] : cases) {
        Harness h;
        h.stream();
        h.c().setQualityProfile(profile);
        ASSERT_EQ(h.names(), std::vector<Name>{Name::setQuality});
        EXPECT_EQ(h.sent[0].payload.qualityLevel, levels.first);
        EXPECT_EQ(h.sent[0].payload.compressionLevel, levels.second);
        EXPECT_EQ(h.c().effectiveQualityProfile(),
                  profile == RemoteDesktopQualityProfile::automatic ? RemoteDesktopQualityProfile::balanced : profile);
    }
}

TEST(PVENoVNCSessionControllerTests, fixedSizeIsRequestedAtOnceAndFallsBackToFit)
{
    Harness h;
    h.stream();
    h.c().setResolutionMode(RemoteDesktopResolutionMode::fixed({1920, 1080}));
    ASSERT_EQ(h.names(), (std::vector<Name>{Name::setResolutionMode, Name::requestSize}));
    EXPECT_EQ(h.sent[0].payload.mode, "fixed");
    EXPECT_EQ(h.sent[1].payload.width, 1920);
    EXPECT_EQ(h.sent[1].payload.height, 1080);
    // Copied because the sent list is cleared before the answer that must quote this id.
    const QString requestID = *h.sent[1].requestID;
    EXPECT_FALSE(QUuid::fromString(requestID).isNull());

    // An answer that is no UUID changes nothing; a refusal without reason
    // falls back to fitting with the notice.
    h.event(Event::resizeResult, {}, std::nullopt, QStringLiteral("not-a-uuid"));
    EXPECT_TRUE(h.c().resolutionMode().is(RemoteDesktopResolutionMode::Kind::fixed));
    h.sent.clear();
    PVEConsoleBridgePayload refused;
    refused.accepted = false;
    h.event(Event::resizeResult, refused, std::nullopt, requestID);
    EXPECT_TRUE(h.c().resolutionMode().is(RemoteDesktopResolutionMode::Kind::fit));
    EXPECT_EQ(h.c().resizeFailureMessage(), "远端不接受该分辨率（未知原因），已改为适应窗口。");
    ASSERT_EQ(h.names(), std::vector<Name>{Name::setResolutionMode});
    EXPECT_EQ(h.sent[0].payload.mode, "fit");

    // No answer at all: after the resize timeout the same fallback.
    h.now += 1;
    h.c().setResolutionMode(RemoteDesktopResolutionMode::fixed({1280, 720}));
    // Choosing a new mode clears the notice left by the refusal.
    EXPECT_FALSE(h.c().resizeFailureMessage());
    // 2.1 s is just past the 2050 ms delay, so the clock agrees that the time is up when the timer
    // fires.
    h.now += 2.1;
    EXPECT_EQ(h.timers.lastDelay(), std::chrono::milliseconds(2050));
    h.timers.fire();
    EXPECT_TRUE(h.c().resolutionMode().is(RemoteDesktopResolutionMode::Kind::fit));
    EXPECT_EQ(h.c().resizeFailureMessage(), "远端分辨率调整超时，已改为适应窗口。");
    // The refused and the timed-out request each count as a sample.
    EXPECT_EQ(h.c().performanceSnapshot().resizeSampleCount, 2);
}

TEST(PVENoVNCSessionControllerTests, dynamicModeRequestsOnlyAfterLayoutSettles)
{
    Harness h;
    h.stream();
    h.c().setResolutionMode(RemoteDesktopResolutionMode::dynamic());
    ASSERT_EQ(h.names(), std::vector<Name>{Name::setResolutionMode});
    // The page has no dynamic mode to be told about: it gets "fit", and the sizes follow as
    // separate requests.
    EXPECT_EQ(h.sent[0].payload.mode, "fit");
    h.sent.clear();
    h.c().updateViewport(800, 600, 2);
    // Replaces the first size before it was requested. Only this one goes out, in device pixels:
    // 900 x 2 = 1800 and 700 x 2 = 1400.
    h.c().updateViewport(900, 700, 2);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.timers.lastDelay(), std::chrono::milliseconds(150));
    h.now += 0.2;
    h.timers.fire();
    ASSERT_EQ(h.names(), std::vector<Name>{Name::requestSize});
    EXPECT_EQ(h.sent[0].payload.width, 1800);
    EXPECT_EQ(h.sent[0].payload.height, 1400);

    PVEConsoleBridgePayload accepted = sizePayload(1800, 1400);
    accepted.accepted = true;
    // The latency runs from the request to its answer, so only this 0.05 s counts and not the 0.2
    // s of settling before it. The sums are floating point, hence the tolerance in the check.
    h.now += 0.05;
    h.event(Event::resizeResult, accepted, std::nullopt, *h.sent[0].requestID);
    EXPECT_TRUE(h.c().resolutionMode().is(RemoteDesktopResolutionMode::Kind::dynamic));
    EXPECT_EQ(h.c().resolutionPolicy().actualSize(), (RemoteDesktopPixelSize{1800, 1400}));
    EXPECT_NEAR(h.c().performanceSnapshot().averageResizeLatency, 0.05, 1e-9);
}
