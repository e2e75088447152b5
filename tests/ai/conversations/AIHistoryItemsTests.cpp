// The history panel's list logic: title search, newest-first order, day
// groups at local midnight (also across a change of the clocks) and the
// date text of a row.

#include "ai/conversations/AIHistoryItems.h"

#include "foundation/AppLanguage.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

AIHistoryItem item(int n, const QString& title, Date date, std::optional<QString> subtitle = std::nullopt)
{
    return AIHistoryItem{QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'))), title,
                         std::move(subtitle), date, false};
}

QStringList titles(const std::vector<AIHistoryItem>& items)
{
    QStringList out;
    for (const AIHistoryItem& i : items)
        out << i.title;
    return out;
}

Date at(const QTimeZone& zone, int y, int m, int d, int h, int min)
{
    return Date::fromDateTime(QDateTime(QDate(y, m, d), QTime(h, min), zone));
}

TEST(AIHistoryItems, TitleSearch)
{
    const Date t = Date::fromReferenceSeconds(800000000);
    const std::vector<AIHistoryItem> items{
        item(1, QStringLiteral("Nginx 502 on WEB-1"), t),
        item(2, QStringLiteral("disk"), t, QStringLiteral("nginx in the subtitle only")),
        item(3, QStringLiteral("检查磁盘空间"), t),
        item(4, QStringLiteral("café logs"), t),
        item(5, QStringLiteral("ｎｇｉｎｘ full width"), t),
        item(6, QStringLiteral("nginx"), t),
    };
    struct Case {
        const char* search;
        QStringList expected;
    };
    const Case cases[] = {
        {"", {"Nginx 502 on WEB-1", "disk", "检查磁盘空间", "café logs", "ｎｇｉｎｘ full width", "nginx"}},
        {"nginx", {"Nginx 502 on WEB-1", "nginx"}},
        {"NGINX", {"Nginx 502 on WEB-1", "nginx"}},
        {"web-1", {"Nginx 502 on WEB-1"}},
        {"磁盘", {"检查磁盘空间"}},
        {"磁 盘", {}},
        {" ", {"Nginx 502 on WEB-1", "café logs", "ｎｇｉｎｘ full width"}},
        {"nginx ", {"Nginx 502 on WEB-1"}},
        {"cafe", {}},
        {"CAFÉ", {"café logs"}},
        {"subtitle", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(titles(aiHistoryVisibleItems(items, QString::fromUtf8(c.search))), c.expected) << c.search;
}

TEST(AIHistoryItems, NewestFirstAndEqualDatesKeepTheirOrder)
{
    const Date t = Date::fromReferenceSeconds(800000000);
    const std::vector<AIHistoryItem> items{item(1, QStringLiteral("a"), t), item(2, QStringLiteral("b"), t.addingSeconds(5)),
                                           item(3, QStringLiteral("c"), t), item(4, QStringLiteral("d"), t.addingSeconds(-5)),
                                           item(5, QStringLiteral("e"), t)};
    EXPECT_EQ(titles(aiHistoryVisibleItems(items, {})),
              (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("e"),
                           QStringLiteral("d")}));
}

TEST(AIHistoryItems, DayGroupsFollowLocalMidnight)
{
    using G = AIHistoryDayGroup;
    // Berlin changed to summer time on 2026-03-29 (02:00 -> 03:00), so that day
    // has 23 hours, and back on 2026-10-25 (25 hours).
    const QTimeZone berlin("Europe/Berlin");
    const QTimeZone tokyo("Asia/Tokyo");
    ASSERT_TRUE(berlin.isValid());
    ASSERT_TRUE(tokyo.isValid());
    struct Case {
        const char* name;
        QDateTime now;
        Date date;
        G expected;
    };
    const QDateTime noon(QDate(2026, 12, 19), QTime(12, 0), berlin);
    const QDateTime afterSpring(QDate(2026, 3, 30), QTime(0, 30), berlin);
    const QDateTime afterAutumn(QDate(2026, 10, 26), QTime(0, 30), berlin);
    const Case cases[] = {
        {"00:01 today", noon, at(berlin, 2026, 12, 19, 0, 1), G::today},
        {"23:59 yesterday", noon, at(berlin, 2026, 12, 18, 23, 59), G::yesterday},
        {"00:00 yesterday", noon, at(berlin, 2026, 12, 18, 0, 0), G::yesterday},
        {"23:59 two days ago", noon, at(berlin, 2026, 12, 17, 23, 59), G::earlier},
        {"tomorrow", noon, at(berlin, 2026, 12, 20, 0, 0), G::earlier},
        {"later today", noon, at(berlin, 2026, 12, 19, 23, 59), G::today},
        {"a year ago", noon, at(berlin, 2025, 12, 19, 12, 0), G::earlier},
        // Just after midnight: an hour ago is yesterday.
        {"just past midnight", QDateTime(QDate(2026, 12, 19), QTime(0, 5), berlin), at(berlin, 2026, 12, 18, 23, 5),
         G::yesterday},
        // The short spring day: 00:10 on the day of the change is yesterday
        // (24 h before now would be the day before it).
        {"short day start", afterSpring, at(berlin, 2026, 3, 29, 0, 10), G::yesterday},
        {"before the short day", afterSpring, at(berlin, 2026, 3, 28, 23, 50), G::earlier},
        {"long day start", afterAutumn, at(berlin, 2026, 10, 25, 0, 10), G::yesterday},
        {"long day end", afterAutumn, at(berlin, 2026, 10, 25, 23, 59), G::yesterday},
        {"before the long day", afterAutumn, at(berlin, 2026, 10, 24, 23, 59), G::earlier},
        // The same instant falls on another calendar day in another zone.
        {"Tokyo today", QDateTime(QDate(2026, 12, 19), QTime(8, 0), tokyo), at(berlin, 2026, 12, 18, 17, 0),
         G::today},
        {"Berlin yesterday", QDateTime(QDate(2026, 12, 19), QTime(0, 30), berlin), at(berlin, 2026, 12, 18, 17, 0),
         G::yesterday},
    };
    for (const Case& c : cases)
        EXPECT_EQ(aiHistoryDayGroup(c.date, c.now), c.expected) << c.name;
}

TEST(AIHistoryItems, GroupsLeaveOutEmptyOnesAndKeepTheListOrder)
{
    const QTimeZone zone("Europe/Berlin");
    const QDateTime now(QDate(2026, 12, 19), QTime(12, 0), zone);
    const std::vector<AIHistoryItem> todayOnly{item(1, QStringLiteral("a"), at(zone, 2026, 12, 19, 9, 0)),
                                               item(2, QStringLiteral("b"), at(zone, 2026, 12, 19, 10, 0))};
    const auto groups = aiHistoryGroups(aiHistoryVisibleItems(todayOnly, {}), now);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].group, AIHistoryDayGroup::today);
    EXPECT_EQ(titles(groups[0].items), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));

    const std::vector<AIHistoryItem> spread{item(1, QStringLiteral("old"), at(zone, 2026, 11, 1, 9, 0)),
                                            item(2, QStringLiteral("now"), at(zone, 2026, 12, 19, 10, 0))};
    const auto two = aiHistoryGroups(aiHistoryVisibleItems(spread, {}), now);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].group, AIHistoryDayGroup::today);
    EXPECT_EQ(two[1].group, AIHistoryDayGroup::earlier);
    EXPECT_EQ(label(AIHistoryDayGroup::today), QStringLiteral("今天"));
    EXPECT_EQ(label(AIHistoryDayGroup::yesterday), QStringLiteral("昨天"));
    EXPECT_EQ(label(AIHistoryDayGroup::earlier), QStringLiteral("更早"));
}

TEST(AIHistoryItems, TheDateTextHasNoYearOrSeconds)
{
    const QTimeZone zone("Europe/Berlin");
    const Date old = Date::fromDateTime(QDateTime(QDate(2019, 3, 7), QTime(15, 4, 59), zone));
    const QString english = aiHistoryDateText(old, zone, QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(english, QStringLiteral("Mar 7, 3:04 PM"));
    const QString chinese = aiHistoryDateText(old, zone, QLocale(QLocale::Chinese, QLocale::China));
    EXPECT_FALSE(chinese.contains(QStringLiteral("2019")));
    EXPECT_TRUE(chinese.contains(QStringLiteral("3月7日"))) << chinese.toStdString();
    EXPECT_TRUE(chinese.contains(QStringLiteral("15:04"))) << chinese.toStdString();
    EXPECT_FALSE(chinese.contains(QStringLiteral(":59")));
    const QString german = aiHistoryDateText(old, zone, QLocale(QLocale::German, QLocale::Germany));
    EXPECT_TRUE(german.contains(QStringLiteral("15:04"))) << german.toStdString();
    EXPECT_FALSE(german.contains(QStringLiteral("PM")));
    // The zone decides the day and the hour.
    EXPECT_TRUE(aiHistoryDateText(old, QTimeZone("Asia/Tokyo"), QLocale(QLocale::English, QLocale::UnitedStates))
                    .startsWith(QStringLiteral("Mar 7, 11:04 PM")));
}

} // namespace
} // namespace tw
