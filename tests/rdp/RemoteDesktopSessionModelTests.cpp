#include "rdp/RemoteDesktopCapabilities.h"
#include "pve/RemoteDesktopConnectionState.h"
#include "pve/RemoteDesktopError.h"
#include "pve/RemoteDesktopPixelSize.h"
#include "pve/RemoteDesktopWindowRoute.h"
#include "support/JsonRecordChecks.h"

#include <gtest/gtest.h>

using namespace tw;
using State = RemoteDesktopConnectionState;
using ErrorCode = RemoteDesktopError::Code;

TEST(RemoteDesktopConnectionState, EqualityComparesCaseAndPayload)
{
    const RemoteDesktopError refused(ErrorCode::connectionFailed, "refused", QStringLiteral("check the port"));
    const RemoteDesktopError otherAdvice(ErrorCode::connectionFailed, "refused", QStringLiteral("check the host"));
    EXPECT_EQ(State::failed(refused), State::failed(refused));
    EXPECT_NE(State::failed(refused), State::failed(otherAdvice));
    EXPECT_NE(State::reconnecting(1), State::reconnecting(2));
    EXPECT_EQ(State::reconnecting(1), State::reconnecting(1));
    EXPECT_EQ(State(), State::idle());
    EXPECT_NE(State::streaming(), State::closed());
    EXPECT_TRUE(State::failed(refused).is(State::Kind::failed));
    ASSERT_NE(State::failed(refused).error(), nullptr);
    EXPECT_EQ(State::failed(refused).error()->message(), "refused");
    EXPECT_EQ(State::streaming().error(), nullptr);
}

TEST(RemoteDesktopPixelSize, JsonFormNeedsBothIntegers)
{
    EXPECT_EQ(json::decode<RemoteDesktopPixelSize>(json::parse(std::string_view(R"({"width":1920,"height":1080,"x":1})"))),
              (RemoteDesktopPixelSize{1920, 1080}));
    for (const char* text : {R"({"width":1920})", R"({"width":1920,"height":"1080"})", R"({"width":1.5,"height":2})"})
        EXPECT_THROW(json::decode<RemoteDesktopPixelSize>(json::parse(std::string_view(text))), DecodingError) << text;
    test::expectRecordCoding(RemoteDesktopPixelSize{2560, 1600});
}

TEST(RemoteDesktopCapability, RawValuesAreCaseSensitiveAndSetsCompareByContent)
{
    EXPECT_EQ(json::decode<RemoteDesktopCapability>(Json("clipboard")), RemoteDesktopCapability::clipboard);
    EXPECT_THROW(json::decode<RemoteDesktopCapability>(Json("Clipboard")), DecodingError);
    EXPECT_EQ(remoteDesktopCapability(u"Clipboard"), std::nullopt);
    for (auto capability : allRemoteDesktopCapabilities)
        EXPECT_EQ(json::decode<RemoteDesktopCapability>(json::encode(capability)), capability);
    EXPECT_NE(RemoteDesktopCapabilities{}, RemoteDesktopCapabilities{{RemoteDesktopCapability::audio}});
    EXPECT_EQ(qHash(RemoteDesktopCapability::audio, 7), qHash(QStringLiteral("audio"), 7));

    const auto reported = RemoteDesktopCapabilities::fromDisplayFlags(0b1101);
    EXPECT_EQ(reported.supported,
              (QSet{RemoteDesktopCapability::dynamicResolution, RemoteDesktopCapability::remoteCursor,
                    RemoteDesktopCapability::graphicsPipeline}));
}

TEST(RemoteDesktopError, RedactionMasksSecretValuesAndUrlPasswords)
{
    struct Case {
        const char* label;
        QString input;
        QString expected;
    } cases[] = {
        {"ticket beside port", "path?vncticket=PVEVNC:abc&port=5900", "path?vncticket=<redacted>&port=5900"},
        {"capitals kept", "PASSWORD=hunter2 next", "PASSWORD=<redacted> next"},
        {"longer name", "myPassword=hunter2", "myPassword=<redacted>"},
        {"cookie", "PVEAuthCookie=PVE:root@pam:1234", "PVEAuthCookie=<redacted>"},
        {"empty value", "password= and secret=", "password= and secret="},
        {"url with password", "wss://root:pw@pve.lan:8006/ws", "wss://<redacted>@pve.lan:8006/ws"},
        {"url with user only", "wss://root@pve.lan:8006/ws", "wss://root@pve.lan:8006/ws"},
        {"nothing secret", "connection refused", "connection refused"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoteDesktopError::redact(c.input), c.expected) << c.label;
}

TEST(RemoteDesktopError, ConstructionScrubsAndSummaryJoinsParts)
{
    const RemoteDesktopError error(ErrorCode::protocolFailure, "failed password=abc", QStringLiteral(""),
                                   QUrl("https://root:pw@pve.lan:8006/api?ticket=x#frag"));
    EXPECT_EQ(error.message(), "failed password=<redacted>");
    ASSERT_TRUE(error.endpoint());
    EXPECT_EQ(error.endpoint()->toString(), "https://pve.lan:8006/api");
    // An empty suggestion is left out; the endpoint is always added.
    EXPECT_EQ(error.summary(), "failed password=<redacted> https://pve.lan:8006/api");

    const RemoteDesktopError plain(ErrorCode::connectionFailed, "refused");
    EXPECT_EQ(plain.debugDescription(), "RemoteDesktopError(connectionFailed): refused");
    EXPECT_NE(plain, RemoteDesktopError(ErrorCode::connectionFailed, "refused", std::nullopt, QUrl("rdp://a:1")));
    EXPECT_EQ(remoteDesktopErrorCode(u"ConnectionFailed"), std::nullopt);
    EXPECT_EQ(remoteDesktopErrorCode(u"timedOut"), ErrorCode::timedOut);
    EXPECT_EQ(RemoteDesktopError(ErrorCode::cancelled, "", QStringLiteral("retry")).summary(), " retry");
}

TEST(RemoteDesktopWindowRoute, KeyedFormDecodesExactlyOneCase)
{
    const QUuid id = QUuid::createUuid();
    const QString idText = uuidText(id);
    const auto withExtraKey = json::parse(
        QStringLiteral(R"({"rdp":{"connectionID":"%1"},"window":{"x":1}})").arg(idText).toUtf8());
    EXPECT_EQ(json::decode<RemoteDesktopWindowRoute>(withExtraKey), RemoteDesktopWindowRoute::rdp(id));

    for (const QString& text : {QStringLiteral("{}"),
                                QStringLiteral(R"({"rdp":{"connectionID":"%1"},"pveConsole":{"serverID":"%1","instanceID":"qemu/100"}})")
                                    .arg(idText)}) {
        try {
            json::decode<RemoteDesktopWindowRoute>(json::parse(text.toUtf8()));
            ADD_FAILURE() << text.toStdString();
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.problem(), "Invalid number of keys found, expected one.");
        }
    }
    try {
        json::decode<RemoteDesktopWindowRoute>(
            json::parse(QStringLiteral(R"({"pveConsole":{"serverID":"%1"}})").arg(idText).toUtf8()));
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.path(), "pveConsole.instanceID");
    }
    EXPECT_THROW(json::decode<RemoteDesktopWindowRoute>(json::parse(std::string_view(R"({"rdp":{"connectionID":"nope"}})"))),
                 DecodingError);
}

TEST(RemoteDesktopWindowRoute, CasesStayDistinctThroughCodingAndHashing)
{
    const QUuid id = QUuid::createUuid();
    const auto console = RemoteDesktopWindowRoute::pveConsole(id, "qemu/101");
    const auto desktop = RemoteDesktopWindowRoute::rdp(id);
    EXPECT_NE(console, desktop);
    EXPECT_NE(qHash(console), qHash(desktop));
    for (const auto& route : {console, desktop}) {
        EXPECT_EQ(json::decode<RemoteDesktopWindowRoute>(json::encode(route)), route);
        EXPECT_EQ(qHash(route), qHash(RemoteDesktopWindowRoute(route)));
    }
    EXPECT_EQ(json::encode(desktop), json::parse(QStringLiteral(R"({"rdp":{"connectionID":"%1"}})").arg(uuidText(id)).toUtf8()));
}
