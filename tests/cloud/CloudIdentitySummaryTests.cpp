/*
 * Checks how an account's display name is derived from a userinfo reply, when a label built from
 * the account ID stands in for it, and which replies are refused. Two helpers build matching
 * input, an account session and a reply body whose subject is that session's user, so a test
 * varies just the part it is about. The fixture installs private language settings before each
 * test, because the fallback label depends on the language.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudIdentitySummary.h"
#include "cloud/CloudTestPrinting.h"
#include "support/TestSupport.h"

#include <QDebug>

#include <gtest/gtest.h>

#include <sstream>

namespace tw {
namespace {

// The default account ID has ten characters, more than the eight the fallback shows, so a missing
// cut would be noticed.
TarnwickAccountSession session(const QString& accountID = QStringLiteral("0123456789"),
                               const QString& deviceID = QStringLiteral("device-1"))
{
    return TarnwickAccountSession{QUrl(QStringLiteral("https://id.example.test/realm")), QStringLiteral("user-1"),
                                  accountID, deviceID};
}

// The subject is set after the names are copied in, so it matches the user of session() whatever a
// case supplies. The e-mail address must not turn up as a display name.
QByteArray userinfo(const Json& names)
{
    Json body = names;
    body["sub"] = "user-1";
    body["email"] = "ignored@example.test";
    return json::serialize(body);
}

class IdentitySummaryTest : public ::testing::Test {
protected:
    // The source language: the fallback is "账号 " itself.
    void SetUp() override { settings = test::installPrivateLanguageSettings(); }
    std::shared_ptr<SettingsStore> settings;
};

TEST_F(IdentitySummaryTest, ThePreferredNameThenTheFullNameThenTheFallback)
{
    const QString fallback = QStringLiteral("账号 01234567");
    // The limits count UTF-8 bytes, not characters: 171 characters of three bytes make 513, one
    // over the 512 a full name may have. A name that is too long or badly spaced is passed over as
    // a whole, neither shortened nor trimmed.
    const struct {
        const char* name;
        Json names;
        QString expected;
        bool isFallback;
    } cases[] = {
        {"preferred name", {{"preferred_username", "ops-lead"}, {"name", "Full Name"}}, QStringLiteral("ops-lead"), false},
        {"preferred name of 320 bytes", {{"preferred_username", std::string(320, 'p')}}, QString(320, u'p'), false},
        {"preferred name of 321 bytes: the full name",
         {{"preferred_username", std::string(321, 'p')}, {"name", "Full Name"}}, QStringLiteral("Full Name"), false},
        {"full name of 512 bytes", {{"name", std::string(512, 'n')}}, QString(512, u'n'), false},
        {"full name of 171 three-byte characters",
         {{"name", QString(171, QChar(0x4E2D)).toStdString()}}, fallback, true},
        {"inner spaces are fine", {{"name", "Ada  Lovelace"}}, QStringLiteral("Ada  Lovelace"), false},
        {"leading space", {{"preferred_username", " ops"}}, fallback, true},
        {"trailing space", {{"preferred_username", "ops "}}, fallback, true},
        {"trailing line break", {{"preferred_username", "ops\n"}}, fallback, true},
        {"trailing no-break space", {{"name", "ops\u00A0"}}, fallback, true},
        {"inner tab", {{"preferred_username", "o\tps"}}, fallback, true},
        {"inner zero-width joiner", {{"name", "o\u200Dps"}}, fallback, true},
        {"empty names", {{"preferred_username", ""}, {"name", ""}}, fallback, true},
        {"null names", {{"preferred_username", nullptr}, {"name", nullptr}}, fallback, true},
        {"no names", Json::object(), fallback, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = DesktopCloudIdentitySummary::fromUserinfo(userinfo(c.names), session());
        EXPECT_EQ(summary.displayName(), c.expected);
        EXPECT_EQ(summary.isFallback(), c.isFallback);
        // The session must be carried along even when the name is the fallback.
        EXPECT_EQ(summary.boundSession(), session());
    }
}

TEST_F(IdentitySummaryTest, TheFallbackNamesTheFirstEightCharactersOfTheAccount)
{
    EXPECT_EQ(DesktopCloudIdentitySummary::fallback(session(QStringLiteral("abc"))).displayName(),
              QStringLiteral("账号 abc"));
    EXPECT_EQ(DesktopCloudIdentitySummary::fallback(session(QStringLiteral("0123456789"))).displayName(),
              QStringLiteral("账号 01234567"));
    // Characters, not code units: eight flags of two code points each.
    const QString flags = QString::fromUtf8("🇨🇳🇩🇪🇫🇷🇯🇵🇰🇷🇧🇷🇮🇹🇹🇭🇪🇸");
    // Nine flags go in and eight must come back. Each flag takes four UTF-16 units, so a cut at
    // eight units would leave just two of them.
    EXPECT_EQ(DesktopCloudIdentitySummary::fallback(session(flags)).displayName(),
              QStringLiteral("账号 ") + QString::fromUtf8("🇨🇳🇩🇪🇫🇷🇯🇵🇰🇷🇧🇷🇮🇹🇹🇭"));
    settings->setString(QStringLiteral("language"), QStringLiteral("en"));
    EXPECT_EQ(DesktopCloudIdentitySummary::fallback(session(QStringLiteral("abc"))).displayName(),
              QStringLiteral("Account abc"));
}

TEST_F(IdentitySummaryTest, UnreadableBodiesAndAnotherSubjectAreRefused)
{
    // Each body has one defect. In the last one the second subject is the right one, so a parser
    // that lets the later duplicate win would accept it; the refusal shows that duplicates
    // themselves are an error.
    const std::pair<const char*, QByteArray> undecodable[] = {
        {"not JSON", "<html>"},
        {"no sub", R"({"name":"x"})"},
        {"sub not text", R"({"sub":5})"},
        {"name not text", R"({"sub":"user-1","name":5})"},
        {"an array", "[]"},
        {"sub named twice", R"({"sub":"someone-else","sub":"user-1"})"},
    };
    for (const auto& [name, body] : undecodable) {
        SCOPED_TRACE(name);
        EXPECT_THROW(DesktopCloudIdentitySummary::fromUserinfo(body, session()), DecodingError);
    }
    // Caught by hand because the value of the error matters, not just its type: a readable reply
    // about another user is an identity error, not a decoding error.
    try {
        DesktopCloudIdentitySummary::fromUserinfo(R"({"sub":"USER-1","name":"x"})", session());
        ADD_FAILURE() << "a subject differing in case was accepted";
    } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::invalidIdentity());
    }
}

TEST_F(IdentitySummaryTest, SummariesOfOtherDevicesDifferAndNoneShowsWhatItHolds)
{
    // The two summaries have the same name and account and differ in the device ID alone, so
    // equality has to include the bound session.
    const auto here = DesktopCloudIdentitySummary::fromUserinfo(userinfo({{"name", "Ada"}}), session());
    const auto there = DesktopCloudIdentitySummary::fromUserinfo(
        userinfo({{"name", "Ada"}}), session(QStringLiteral("0123456789"), QStringLiteral("device-2")));
    EXPECT_EQ(here, DesktopCloudIdentitySummary::fromUserinfo(userinfo({{"name", "Ada"}}), session()));
    EXPECT_FALSE(here == there);

    QString logged;
    // The temporary QDebug writes into the string and is finished at the end of this statement,
    // before the text is examined.
    QDebug(&logged) << here;
    std::ostringstream printed;
    printed << here;
    for (const QString& text : {logged, QString::fromStdString(printed.str())}) {
        EXPECT_TRUE(text.contains(QStringLiteral("identity: <redacted>"))) << text.toStdString();
        for (const char* secret : {"Ada", "user-1", "0123456789", "device-1"})
            EXPECT_FALSE(text.contains(QString::fromLatin1(secret))) << text.toStdString();
    }
}

} // namespace
} // namespace tw
