#include "ai/conversations/turn/AIOpsTurnLaunch.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

const QString R = QStringLiteral("[REDACTED]");

// The rules every text of a conversation passes, at their edges.
TEST(AIOpsTurnRedaction, ruleEdges)
{
    struct Case {
        const char* name;
        QString input;
        QString expected;
    };
    const QString block = QStringLiteral("-----BEGIN EC PRIVATE KEY-----\nMHcCAQ\n-----END EC PRIVATE KEY-----");
    const Case cases[] = {
        {"header line with a bearer token", QStringLiteral("Authorization: Bearer eyJhbGci.x-y_z"),
         QStringLiteral("Authorization: Bearer ") + R},
        {"lower-case bearer keeps its case", QStringLiteral("bearer abc"), QStringLiteral("bearer ") + R},
        {"api_key member", QStringLiteral("{\"api_key\": \"v1\"}"), QStringLiteral("{\"api_key\": \"") + R + QStringLiteral("\"}")},
        {"empty Password member", QStringLiteral("{\"Password\":\"\"}"), QStringLiteral("{\"Password\":\"") + R + QStringLiteral("\"}")},
        {"name member untouched", QStringLiteral("{\"name\": \"web\"}"), QStringLiteral("{\"name\": \"web\"}")},
        {"pair after a password stays", QStringLiteral("password=s3;user=root"),
         QStringLiteral("password=") + R + QStringLiteral(";user=root")},
        {"only the first word", QStringLiteral("token: abc def"), QStringLiteral("token: ") + R + QStringLiteral(" def")},
        {"authorization pair without bearer", QStringLiteral("authorization=basic"), QStringLiteral("authorization=") + R},
        {"quoted value after an unquoted name", QStringLiteral("password: \"x y\""),
         QStringLiteral("password: \"") + R + QStringLiteral("\"")},
        {"name ending in secret", QStringLiteral("client_secret=abc"), QStringLiteral("client_secret=") + R},
        {"token then a bearer", QStringLiteral("token: Bearer abc"), QStringLiteral("token: ") + R + QLatin1Char(' ') + R},
        {"key prefix after a letter", QStringLiteral("xsk-abcdefghijklmnop"), QStringLiteral("xsk-abcdefghijklmnop")},
        {"key block with text around", QStringLiteral("a ") + block + QStringLiteral(" b"),
         QStringLiteral("a ") + R + QStringLiteral(" b")},
        // Output cut before the END line: the key runs to the end.
        {"key block without END runs to the end", QStringLiteral("a -----BEGIN PRIVATE KEY-----\nMII"),
         QStringLiteral("a ") + R},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AIDataRedactor().redact(c.input), c.expected) << c.name;
}

TEST(AIOpsTurnRedaction, turnSecretsAreLiteral)
{
    // The model key, a remembered sudo password and a connection secret.
    const AIDataRedactor redactor =
        aiOpsTurnRedactor(QStringLiteral("abcdef"), {QStringLiteral("abc"), QString(), QStringLiteral("Pa55")});
    EXPECT_EQ(redactor.secrets(), (QStringList{QStringLiteral("abcdef"), QStringLiteral("Pa55"), QStringLiteral("abc")}));
    struct Case {
        const char* name;
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {"longer secret wins over its own start", QStringLiteral("k=abcdef."), QStringLiteral("k=") + R + QLatin1Char('.')},
        {"shorter secret alone", QStringLiteral("x abc y"), QStringLiteral("x ") + R + QStringLiteral(" y")},
        {"letter case differs", QStringLiteral("ABCDEF pa55"), QStringLiteral("ABCDEF pa55")},
        {"sudo password in a sentence", QStringLiteral("sudo 用 Pa55 登录"), QStringLiteral("sudo 用 ") + R + QStringLiteral(" 登录")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redactor.redact(c.input), c.expected) << c.name;
    // No key at all: the patterns alone.
    EXPECT_TRUE(aiOpsTurnRedactor(QString()).secrets().isEmpty());
}

} // namespace
} // namespace tw
