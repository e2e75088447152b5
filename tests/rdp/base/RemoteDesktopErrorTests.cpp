#include "rdp/base/RemoteDesktopError.h"

#include <gtest/gtest.h>

using namespace tw;
using Code = RemoteDesktopError::Code;

TEST(RemoteDesktopError, RedactsParameterValuesAndUrlCredentials)
{
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"wss://h/?vncticket=PVEVNC:abc%2Fd&port=5900", "wss://h/?vncticket=<redacted>&port=5900"},
        {"PASSWORD=hunter2 next", "PASSWORD=<redacted> next"},
        {"myPassword=hunter2", "myPassword=<redacted>"},
        {"PVEAuthCookie=PVE:root@pam:1234 cookie=x secret=y", "PVEAuthCookie=<redacted> cookie=<redacted> secret=<redacted>"},
        {"password= later", "password= later"},
        {"ends with password=", "ends with password="},
        {"wss://root:pa55@pve.example:8006/api2/json", "wss://<redacted>@pve.example:8006/api2/json"},
        {"wss://root@pve.example:8006/", "wss://root@pve.example:8006/"},
        {"no secrets here", "no secrets here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoteDesktopError::redact(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(RemoteDesktopError, ConstructionScrubsEveryText)
{
    const RemoteDesktopError error(Code::connectionFailed, QStringLiteral("login with password=abc failed"),
                                   QStringLiteral("check ticket=t1"),
                                   QUrl(QStringLiteral("wss://root:pw@pve.example:8006/path?vncticket=x#frag")));
    EXPECT_EQ(error.message(), QStringLiteral("login with password=<redacted> failed"));
    EXPECT_EQ(error.recoverySuggestion(), QStringLiteral("check ticket=<redacted>"));
    ASSERT_TRUE(error.endpoint());
    EXPECT_EQ(error.endpoint()->toString(), QStringLiteral("wss://pve.example:8006/path"));
    EXPECT_EQ(error.summary(), QStringLiteral("login with password=<redacted> failed check ticket=<redacted> "
                                              "wss://pve.example:8006/path"));
    EXPECT_FALSE(error.userMessage().contains(QStringLiteral("pw")));
}

TEST(RemoteDesktopError, SummaryAndDescriptions)
{
    const RemoteDesktopError plain(Code::connectionFailed, QStringLiteral("refused"));
    EXPECT_EQ(plain.debugDescription(), QStringLiteral("RemoteDesktopError(connectionFailed): refused"));
    EXPECT_EQ(QString::fromUtf8(plain.what()), QStringLiteral("refused"));

    const RemoteDesktopError emptySuggestion(Code::timedOut, QStringLiteral("slow"), QString());
    EXPECT_EQ(emptySuggestion.summary(), QStringLiteral("slow"));

    const RemoteDesktopError emptyMessage(Code::timedOut, QString(), std::nullopt,
                                          QUrl(QStringLiteral("https://h:8006")));
    EXPECT_EQ(emptyMessage.summary(), QStringLiteral(" https://h:8006"));
}

TEST(RemoteDesktopError, EqualityCoversTheEndpoint)
{
    const RemoteDesktopError a(Code::protocolFailure, QStringLiteral("x"), std::nullopt, QUrl(QStringLiteral("https://a")));
    const RemoteDesktopError b(Code::protocolFailure, QStringLiteral("x"), std::nullopt, QUrl(QStringLiteral("https://b")));
    const RemoteDesktopError c(Code::protocolFailure, QStringLiteral("x"), std::nullopt, QUrl(QStringLiteral("https://a")));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_NE(a, RemoteDesktopError(Code::cancelled, QStringLiteral("x"), std::nullopt, QUrl(QStringLiteral("https://a"))));
}

TEST(RemoteDesktopError, CodeTextsMatchExactly)
{
    for (const auto& [code, text] : RemoteDesktopError::codeTexts) {
        EXPECT_EQ(rawValue(code), QString::fromLatin1(text));
        EXPECT_EQ(remoteDesktopErrorCode(QString::fromLatin1(text)), code);
    }
    EXPECT_EQ(remoteDesktopErrorCode(u"ConnectionFailed"), std::nullopt);
    EXPECT_EQ(remoteDesktopErrorCode(u"timedout"), std::nullopt);
}
