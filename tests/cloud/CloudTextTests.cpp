/*
 * Checks which language the account texts come out in and which table they are read from. The
 * fixture writes small cloud.json tables to a temporary directory, points the lookup at it, and
 * varies two inputs: the stored "language" setting and an override of the desktop's language list.
 * Both overrides are set through free functions and not held by the fixture, so TearDown has to
 * clear them for later tests. The last test sets no directory override and reads the tables the
 * program itself uses.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudText.h"
#include "foundation/SettingsStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw {
namespace {

class CloudTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = test::installPrivateLanguageSettings();
        ASSERT_TRUE(tables.isValid());
        setLocalizationDirectoryOverride(tables.path());
        // English has both texts, while Brazilian Portuguese and German have just the account
        // prefix. Japanese gets no table, which is what the source-text case below depends on.
        addTable(QStringLiteral("en"), R"({"账号 ": "Account ", "请求失败（%lld），请稍后重试。": "Request failed (%lld)."})");
        addTable(QStringLiteral("pt-BR"), R"({"账号 ": "Conta "})");
        addTable(QStringLiteral("de"), R"({"账号 ": "Konto "})");
    }

    void TearDown() override
    {
        setLocalizationDirectoryOverride(std::nullopt);
        setSystemPreferredLanguagesOverride(std::nullopt);
        test::installPrivateLanguageSettings();
    }

    // The JSON goes out as the literal's raw bytes, so this source has to be compiled as UTF-8 for
    // the keys to match. The local QFile closes on return, which flushes the table before a lookup
    // can read it.
    void addTable(const QString& code, const char* json)
    {
        ASSERT_TRUE(QDir(tables.path()).mkpath(code));
        QFile file(tables.path() + u'/' + code + QStringLiteral("/cloud.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }

    // An empty choice removes the key, which is a different state from storing "system"; the cases
    // below expect both to defer to the desktop.
    void choose(std::optional<QString> choice, QStringList system)
    {
        if (choice)
            settings->setString(QStringLiteral("language"), *choice);
        else
            settings->remove(QStringLiteral("language"));
        setSystemPreferredLanguagesOverride(system);
    }

    std::shared_ptr<SettingsStore> settings;
    QTemporaryDir tables;
};

TEST_F(CloudTextTest, TheChoiceOrTheFirstExactlySupportedDesktopLanguageDecides)
{
    // Matching is exact, not by prefix. A stored "pt" is passed over, so the desktop's "de" wins,
    // and "en-US" does not count as "en", so the list goes on to "ko". English is the end of the
    // line when nothing matches.
    const struct {
        std::optional<const char*> choice;
        QStringList system;
        const char* expected;
    } cases[] = {
        {"ja", {"de"}, "ja"},
        {"pt-BR", {"de"}, "pt-BR"},
        {"pt", {"de"}, "de"},
        {"system", {"fr-CA", "de"}, "de"},
        {std::nullopt, {"fr-CA", "de"}, "de"},
        {"system", {"en-US", "ko"}, "ko"},
        {"system", {"nb-NO", "fr-CA"}, "en"},
        {"system", {}, "en"},
        {"system", {"pt_BR"}, "pt-BR"},
        // Chinese desktops are told by their script.
        {"system", {"zh-CN"}, "zh-Hans"},
        {"system", {"zh_CN"}, "zh-Hans"},
        {"system", {"zh-Hans-CN"}, "zh-Hans"},
        {"system", {"zh_CN.UTF-8"}, "zh-Hans"},
        {"system", {"zh"}, "zh-Hans"},
        {"system", {"zh-SG"}, "zh-Hans"},
        {"system", {"zh-TW"}, "zh-Hant"},
        {"system", {"zh_HK"}, "zh-Hant"},
        {"system", {"zh-Hant-CN"}, "zh-Hant"},
        {"system", {"zh-Hans-HK"}, "zh-Hans"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.choice.value_or("(none)")) + " / " + c.system.join(u',').toStdString());
        choose(c.choice ? std::optional<QString>(QString::fromLatin1(*c.choice)) : std::nullopt, c.system);
        EXPECT_EQ(cloudTextLanguageCode(), QString::fromLatin1(c.expected));
    }
}

TEST_F(CloudTextTest, TextsComeFromTheChosenLanguagesTableOrStayInTheSourceLanguage)
{
    // The Chinese source text doubles as the lookup key, trailing space included.
    const QString source = QStringLiteral("账号 ");
    const struct {
        const char* choice;
        QStringList system;
        QString expected;
    } cases[] = {
        {"system", {"zh-CN"}, source},
        {"system", {"zh-Hans-CN", "en"}, source},
        {"system", {"en-US", "de"}, QStringLiteral("Konto ")},
        {"system", {"nb-NO"}, QStringLiteral("Account ")},
        {"pt-BR", {"en"}, QStringLiteral("Conta ")},
        // No table of its own: the source text.
        {"ja", {"en"}, source},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.choice) + " / " + c.system.join(u',').toStdString());
        choose(QString::fromLatin1(c.choice), c.system);
        EXPECT_EQ(cloudLocalized(TW_TEXT("账号 ")), c.expected);
    }
}

TEST_F(CloudTextTest, ErrorMessagesFollowTheSettingAtEveryLookup)
{
    choose(QStringLiteral("system"), {QStringLiteral("zh-CN")});
    EXPECT_EQ(CloudError::httpStatus(404).userMessage(), QStringLiteral("请求失败（404），请稍后重试。"));
    EXPECT_EQ(CloudError::notAuthenticated().userMessage(), QStringLiteral("账号登录已失效，请重新登录。"));
    // No error object is rebuilt by hand here, just the setting changed: the template "Request
    // failed (%lld)." is picked at lookup and 404 is filled in afterwards.
    settings->setString(QStringLiteral("language"), QStringLiteral("en"));
    EXPECT_EQ(CloudError::httpStatus(404).userMessage(), QStringLiteral("Request failed (404)."));
}

TEST(CloudTextShippedTables, EveryAccountTextHasItsEnglishTranslation)
{
    auto settings = test::installPrivateLanguageSettings();
    settings->setString(QStringLiteral("language"), QStringLiteral("en"));
    EXPECT_EQ(cloudLocalized(TW_TEXT("账号 ")), QStringLiteral("Account "));
    EXPECT_EQ(CloudError::sessionChanged().userMessage(), QStringLiteral("Your account status just changed. Please try again."));
    test::installPrivateLanguageSettings();
}

} // namespace
} // namespace tw
