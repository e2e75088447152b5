#include "foundation/AppLanguage.h"

#include "foundation/SettingsStore.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

using namespace tw;

namespace {

const QString kLanguage = QStringLiteral("language");
const QString kAppleLanguages = QStringLiteral("AppleLanguages");

class AppLanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_ = test::installPrivateLanguageSettings();
        settings().remove(kLanguage);
        ASSERT_TRUE(tables_.isValid());
        setLocalizationDirectoryOverride(tables_.path());
        setSystemPreferredLanguagesOverride(QStringList{QStringLiteral("en-US")});
    }

    void TearDown() override
    {
        setLocalizationDirectoryOverride(std::nullopt);
        setSystemPreferredLanguagesOverride(std::nullopt);
        test::installPrivateLanguageSettings();
    }

    SettingsStore& settings() { return *settings_; }

    void addTable(const QString& code, const QByteArray& json, const QString& name = QStringLiteral("area.json"))
    {
        ASSERT_TRUE(QDir(tables_.path()).mkpath(code));
        QFile file(tables_.path() + u'/' + code + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }

    static void preferSystem(const QStringList& languages) { setSystemPreferredLanguagesOverride(languages); }

    QTemporaryDir tables_;
    std::shared_ptr<SettingsStore> settings_;
};

} // namespace

TEST_F(AppLanguageTest, SystemIdentifiersMapOntoSupportedCodes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"zh-TW", "zh-Hant"}, {"zh-HK", "zh-Hant"}, {"zh-MO", "zh-Hant"}, {"zh-Hant-CN", "zh-Hant"},
        {"zh_Hant", "zh-Hant"}, {"zh-Hans-HK", "zh-Hant"}, {"zh-CN", "zh-Hans"}, {"zh-Hans-CN", "zh-Hans"},
        {"zh", "zh-Hans"}, {"ZH-HANS", "zh-Hans"}, {"pt-PT", "pt-BR"}, {"pt", "pt-BR"}, {"pt_br", "pt-BR"},
        {"EN", "en"}, {"en-GB", "en"}, {"es-419", "es"}, {"fr_CA", "fr"}, {"th-TH", "th"},
        {"nb-NO", nullptr}, {"", nullptr}, {"C", nullptr}, {"english", nullptr},
    };
    for (const auto& [identifier, expected] : cases) {
        SCOPED_TRACE(identifier);
        const auto code = supportedAppLanguageCode(QString::fromLatin1(identifier));
        if (expected)
            EXPECT_EQ(code, QString::fromLatin1(expected));
        else
            EXPECT_FALSE(code);
    }
}

TEST_F(AppLanguageTest, TheStoredChoiceOrTheSystemDecidesTheLanguage)
{
    preferSystem({QStringLiteral("fr-CA"), QStringLiteral("en-US")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("fr"));

    settings().setString(kLanguage, QStringLiteral("ja"));
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("ja"));

    settings().setString(kLanguage, QStringLiteral("zh-hans")); // wrong case: not a choice
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("fr"));

    settings().setString(kLanguage, QStringLiteral("system"));
    preferSystem({QStringLiteral("nb-NO"), QStringLiteral("zh-Hans-HK")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("zh-Hant"));

    preferSystem({QStringLiteral("nb-NO"), QStringLiteral("fi")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("en"));
    preferSystem(QStringList{});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("en"));

    settings().setData(kLanguage, QByteArray("ko")); // not text: follows the system
    preferSystem({QStringLiteral("de-AT")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("de"));
}

// Before the application installs its defaults no choice is read and none
// is written: the system decides.
TEST_F(AppLanguageTest, WithoutInstalledSettingsTheSystemDecidesAndNothingIsStored)
{
    settings().setString(kLanguage, QStringLiteral("ja"));
    setAppLanguageSettings(nullptr);
    preferSystem({QStringLiteral("fr-CA")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("fr"));
    EXPECT_EQ(startupAppLanguageCode(), QStringLiteral("fr"));
    setAppLanguage(QStringLiteral("ko"));
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("fr"));
    EXPECT_EQ(settings().string(kLanguage), QStringLiteral("ja"));
}

TEST_F(AppLanguageTest, OfferedTranslationsComeBeforeTheSystemOrder)
{
    // Only English is translated: a French-then-English user gets English.
    addTable(QStringLiteral("en"), R"({"你好": "Hello"})");
    preferSystem({QStringLiteral("fr-CA"), QStringLiteral("en-US")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("en"));
    // A language that is not among the preferences is not offered.
    preferSystem({QStringLiteral("fr-CA"), QStringLiteral("de")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("fr"));
}

TEST_F(AppLanguageTest, TextsAreLookedUpInTheLanguagesTablesWithTheKeyAsFallback)
{
    addTable(QStringLiteral("en"), R"({"你好": "Hello", "已删除 %lld 个文件": "Deleted %lld files"})");
    addTable(QStringLiteral("en"), R"({"%@ 在 %@ 上": "%2$@ hosts %1$@"})", QStringLiteral("other.json"));
    addTable(QStringLiteral("en"), R"({"broken": 1})", QStringLiteral("broken.json"));
    settings().setString(kLanguage, QStringLiteral("en"));
    EXPECT_EQ(localized("你好"), QStringLiteral("Hello"));
    EXPECT_EQ(localized("已删除 %lld 个文件", {3LL}), QStringLiteral("Deleted 3 files"));
    EXPECT_EQ(localized("%@ 在 %@ 上", {QStringLiteral("nginx"), QStringLiteral("web-1")}),
              QStringLiteral("web-1 hosts nginx"));
    EXPECT_EQ(localized("没有翻译：%@", {QStringLiteral("x")}), QStringLiteral("没有翻译：x"));
    EXPECT_FALSE(localizationBundle(QStringLiteral("en")).isFallback());

    // Chinese has no table: every key shows itself.
    settings().setString(kLanguage, QStringLiteral("zh-Hans"));
    EXPECT_EQ(localized("你好"), QStringLiteral("你好"));
    EXPECT_EQ(localized(QStringLiteral("已删除 %lld 个文件"), {2LL}), QStringLiteral("已删除 2 个文件"));
}

TEST_F(AppLanguageTest, AMissingFolderIsCachedForTheRun)
{
    const auto& first = localizationBundle(QStringLiteral("de"));
    EXPECT_TRUE(first.isFallback());
    addTable(QStringLiteral("de"), R"({"你好": "Hallo"})");
    const auto& again = localizationBundle(QStringLiteral("de"));
    EXPECT_EQ(&again, &first);
    EXPECT_TRUE(again.isFallback());
    settings().setString(kLanguage, QStringLiteral("de"));
    EXPECT_EQ(localized("你好"), QStringLiteral("你好"));
    EXPECT_TRUE(localizationBundle(QStringLiteral("../de")).isFallback());
}

TEST_F(AppLanguageTest, LookupsFromManyThreadsAgree)
{
    addTable(QStringLiteral("ja"), R"({"你好": "こんにちは"})");
    settings().setString(kLanguage, QStringLiteral("ja"));
    QList<QFuture<int>> futures;
    for (int t = 0; t < 4; ++t) {
        futures.append(QtConcurrent::run([] {
            int good = 0;
            for (int i = 0; i < 500; ++i)
                good += localized("你好") == QStringLiteral("こんにちは") ? 1 : 0;
            return good;
        }));
    }
    for (auto& future : futures)
        EXPECT_EQ(future.result(), 500);
}

TEST_F(AppLanguageTest, SeparatorsAndDisplayNames)
{
    const std::pair<const char*, const char*> separators[] = {
        {"ja", "、"}, {"zh-Hans", "，"}, {"zh-Hant", "，"}, {"en", ", "}, {"de", ", "},
    };
    for (const auto& [code, separator] : separators) {
        settings().setString(kLanguage, QString::fromLatin1(code));
        EXPECT_EQ(localizedListSeparator(), QString::fromUtf8(separator)) << code;
    }
    settings().setString(kLanguage, QStringLiteral("ja"));
    EXPECT_EQ(localizedList({QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("a、b"));

    EXPECT_EQ(appLanguageDisplayName(QStringLiteral("pt-BR")), QStringLiteral("Português (Brasil)"));
    EXPECT_EQ(appLanguageDisplayName(QStringLiteral("zh-Hans")), QStringLiteral("简体中文"));
    EXPECT_EQ(appLanguageDisplayName(QStringLiteral("system")), QStringLiteral("system"));
    EXPECT_EQ(appLanguageDisplayName(QStringLiteral("PT-BR")), QStringLiteral("PT-BR"));
    EXPECT_EQ(supportedAppLanguageCodes().size(), 12);
    EXPECT_EQ(supportedAppLanguageCodes().first(), QStringLiteral("zh-Hans"));
    EXPECT_EQ(supportedAppLanguageCodes().last(), QStringLiteral("th"));
}

TEST_F(AppLanguageTest, SettingTheLanguageStoresTheChoiceAndThePlatformList)
{
    preferSystem({QStringLiteral("it-IT")});

    setAppLanguage(QStringLiteral("ko"));
    EXPECT_EQ(settings().string(kLanguage), QStringLiteral("ko"));
    EXPECT_EQ(settings().stringList(kAppleLanguages), QStringList{QStringLiteral("ko")});
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("ko"));
    EXPECT_EQ(startupAppLanguageCode(), QStringLiteral("ko"));

    setAppLanguage(QStringLiteral("system"));
    EXPECT_EQ(settings().string(kLanguage), QStringLiteral("system"));
    EXPECT_FALSE(settings().contains(kAppleLanguages));
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("it"));

    setAppLanguage(QStringLiteral("ko"));
    setAppLanguage(QStringLiteral("xx"));
    EXPECT_EQ(settings().string(kLanguage), QStringLiteral("xx"));
    EXPECT_FALSE(settings().contains(kAppleLanguages));
    EXPECT_EQ(currentAppLanguageCode(), QStringLiteral("it"));
}

TEST_F(AppLanguageTest, QtsOwnTextsFollowTheLanguageReadAtStartUp)
{
    // The platform list wins over a later "language" value until the next start.
    settings().setString(kLanguage, QStringLiteral("ja"));
    settings().setStringList(kAppleLanguages, {QStringLiteral("de")});
    EXPECT_EQ(startupAppLanguageCode(), QStringLiteral("de"));

    EXPECT_EQ(applyAppLanguageAtStartup(), QStringLiteral("de"));
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
    // Remove what was installed so that other tests see Qt's own English.
    for (auto* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    if (cancel == u"Cancel")
        GTEST_SKIP() << "Qt's German translations are not installed";
    EXPECT_EQ(cancel, QStringLiteral("Abbrechen"));
}

TEST(FormatPlaceholders, ValuesFillTheirPlaceholders)
{
    using Args = std::vector<FormatArgument>;
    const QString name = QStringLiteral("web-1");
    struct Case {
        const char* pattern;
        Args arguments;
        const char* expected;
    };
    const Case cases[] = {
        {"连接 %@ 失败", {name}, "连接 web-1 失败"},
        {"%lld 台服务器", {42LL}, "42 台服务器"},
        {"%ld/%d/%i/%u", {1LL, -2LL, 3LL, 4LL}, "1/-2/3/4"},
        {"%2$@ 上的 %1$@", {QStringLiteral("nginx"), name}, "web-1 上的 nginx"},
        {"%1$@ %1$@", {name}, "web-1 web-1"},
        {"100%% 完成", {}, "100% 完成"},
        {"%.1f%%", {12.345}, "12.3%"},
        {"%.2f", {2LL}, "2.00"},
        {"%f", {0.5}, "0.500000"},
        {"%@", {1.5}, "1.5"},
        {"%@", {0.1}, "0.1"},
        {"%lld", {2.9}, "2"},
        {"%02lld:%02lld", {5LL, 7LL}, "05:07"},
        {"%5d|%-5d|%05d", {42LL, 42LL, -42LL}, "   42|42   |-0042"},
        {"%+d", {3LL}, "+3"},
        {"%x %X %o", {255LL, 255LL, 8LL}, "ff FF 10"},
        {"%.1e", {12345.0}, "1.2e+04"},
        {"%g", {0.0001}, "0.0001"},
        {"%c", {0x4E2DLL}, "中"},
        {"%@ 和 %@", {name}, "web-1 和 %@"}, // a missing value stays visible
        {"%0$@", {name}, "%0$@"},
        {"50% off", {}, "50% off"},
        {"末尾 %", {}, "末尾 %"},
        {"%@%@", {QStringLiteral("%@"), QStringLiteral("b")}, "%@b"}, // values are not re-read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(formatPlaceholders(QString::fromUtf8(c.pattern), c.arguments), QString::fromUtf8(c.expected));
    }
}
