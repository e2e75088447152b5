// The settings pages, the search that narrows them, the page a search
// leaves visible, the router's selection and its show-page request, and the
// account state the settings window reads (workspace test, headline).
#include "foundation/AppLanguage.h"
#include "shell/SettingsRouter.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tw;

namespace {

using D = DesktopSettingsDestination;

QString rawList(const QList<D>& destinations)
{
    QStringList raw;
    for (const D destination : destinations)
        raw << rawValue(destination);
    return raw.join(QLatin1Char(','));
}

} // namespace

TEST(SettingsRouter, SearchNarrowsThePagesInTheirOrder)
{
    // The interface language of the tests is Simplified Chinese.
    const struct {
        const char* query;
        const char* expected;
    } cases[] = {
        {"", "account,general,notifications,models,terminal,security,about"},
        {" \n\t\u3000 ", "account,general,notifications,models,terminal,security,about"},
        {"osc", "terminal"},
        {"  OSC\n", "terminal"},
        {"阈值", "notifications"},
        {"隐私", "security,about"},
        {"API", "models"},
        {"api", "models"},
        {"ai", "models,security"},
        // A title matches as well as a keyword, in part too.
        {"关于", "about"},
        {"tarnwick", "about"},
        // The description and the group title are not searched.
        {"提醒", ""},
        {"工作区", ""},
        // Title and keywords are joined with one space: a query spanning
        // the two matches, a query spanning two keywords' gap differently
        // does not.
        {"通知 cpu", "notifications"},
        {"通知cpu", ""},
        {"无此设置", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(rawList(search(QString::fromUtf8(c.query))), QString::fromLatin1(c.expected));
    }
}

// In English the pages are found by their English titles and the English
// words of the settings on them, and no longer by the Chinese ones.
TEST(SettingsRouter, SearchFollowsTheInterfaceLanguage)
{
    test::installPrivateLanguageSettings();
    setAppLanguage(QStringLiteral("en"));
    const struct {
        const char* query;
        const char* expected;
    } cases[] = {
        {"Terminal", "terminal"},
        {"font", "terminal"},
        {"threshold", "notifications"},
        {"PRIVACY", "security,about"},
        {"licence", "about"},
        {"appearance", "general"},
        {"阈值", ""},
        {"终端", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(rawList(search(QString::fromUtf8(c.query))), QString::fromLatin1(c.expected));
    }
    EXPECT_EQ(title(D::security), QStringLiteral("Data & Security"));
    test::installPrivateLanguageSettings();
    EXPECT_EQ(rawList(search(QStringLiteral("阈值"))), QStringLiteral("notifications"));
}

TEST(SettingsRouter, MatchingIgnoresCaseAndDiacritics)
{
    EXPECT_TRUE(containsIgnoringCaseAndDiacritics(QStringLiteral("Café Crème"), QStringLiteral("cafe creme")));
    EXPECT_TRUE(containsIgnoringCaseAndDiacritics(QStringLiteral("résumé"), QStringLiteral("RÉSUMÉ")));
    EXPECT_FALSE(containsIgnoringCaseAndDiacritics(QStringLiteral("cafe"), QStringLiteral("cafes")));
    // matches() takes the query as given: an untrimmed one is searched as is
    // ("OSC" ends the terminal page's text).
    EXPECT_TRUE(matches(D::terminal, QStringLiteral("osc")));
    EXPECT_FALSE(matches(D::terminal, QStringLiteral("osc ")));
    EXPECT_TRUE(matches(D::terminal, QString()));
}

TEST(SettingsRouter, VisibleSelectionKeepsTheChoiceWhileItMatches)
{
    const struct {
        std::optional<D> selection;
        const char* query;
        std::optional<D> expected;
    } cases[] = {
        {D::models, "隐私", D::security},
        {D::models, "模型", D::models},
        {D::general, "osc", D::terminal},
        {std::nullopt, "osc", D::terminal},
        {std::nullopt, "", D::account},
        {D::about, "  ", D::about},
        {D::account, "无此设置", std::nullopt},
        {D::terminal, "提醒", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(visibleSelection(c.selection, QString::fromUtf8(c.query)), c.expected);
    }
}

TEST(SettingsRouter, PagesReadTheirTextsAndRawValues)
{
    EXPECT_EQ(allSettingsDestinations().size(), 7u);
    for (const D destination : allSettingsDestinations())
        EXPECT_EQ(settingsDestination(rawValue(destination)), destination);
    EXPECT_EQ(settingsDestination(u"Terminal"), std::nullopt);
    EXPECT_EQ(settingsDestination(u""), std::nullopt);
    EXPECT_EQ(settingsDestination(u"terminal "), std::nullopt);

    EXPECT_EQ(title(D::about), QStringLiteral("关于 Tarnwick"));
    EXPECT_EQ(groupTitle(D::models), QStringLiteral("工作区"));
    EXPECT_EQ(subtitle(D::notifications), QStringLiteral("服务器资源超过阈值时提醒你。"));
    const QList<D> needWorkspace{D::notifications, D::models, D::terminal};
    for (const D destination : allSettingsDestinations())
        EXPECT_EQ(requiresLocalWorkspace(destination), needWorkspace.contains(destination)) << rawValue(destination).toStdString();
}

TEST(SettingsRouter, SelectNotifiesOnlyAChangeButAlwaysPostsThePage)
{
    DesktopSettingsRouter router;
    EXPECT_EQ(router.selection(), D::account);
    QSignalSpy changed(&router, &DesktopSettingsRouter::selectionChanged);
    QList<std::pair<QVariant, D>> posts;
    QObject::connect(&router, &DesktopSettingsRouter::showSettingsPageRequested, &router,
                     [&](const QVariant& object) { posts.append({object, router.selection()}); });

    router.select(D::account);
    EXPECT_EQ(changed.count(), 0);
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].first, QVariant(QStringLiteral("account")));

    router.select(D::terminal);
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(posts.size(), 2);
    // Posted after the selection was set.
    EXPECT_EQ(posts[1].first, QVariant(QStringLiteral("terminal")));
    EXPECT_EQ(posts[1].second, D::terminal);

    // The window's own writes post nothing.
    router.setSelection(D::general);
    router.setSelection(D::general);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(posts.size(), 2);
}
