#include "ai/conversations/AIHistoryItems.h"

#include "foundation/AppLanguage.h"

#include <algorithm>

namespace tw {

QString label(AIHistoryDayGroup group)
{
    switch (group) {
    case AIHistoryDayGroup::today: return localized("今天");
    case AIHistoryDayGroup::yesterday: return localized("昨天");
    case AIHistoryDayGroup::earlier: return localized("更早");
    }
    return {};
}

QDateTime aiHistoryLocalNow()
{
    return QDateTime::currentDateTime();
}

bool aiHistoryTitleMatches(const QString& title, const QString& search)
{
    // Qt's case-insensitive search folds case only: accents and full-width
    // forms stay distinct, as the search promises.
    return search.isEmpty() || title.contains(search, Qt::CaseInsensitive);
}

std::vector<AIHistoryItem> aiHistoryVisibleItems(const std::vector<AIHistoryItem>& items, const QString& search)
{
    std::vector<AIHistoryItem> visible;
    visible.reserve(items.size());
    for (const AIHistoryItem& item : items)
        if (aiHistoryTitleMatches(item.title, search))
            visible.push_back(item);
    std::stable_sort(visible.begin(), visible.end(),
                     [](const AIHistoryItem& a, const AIHistoryItem& b) { return a.date > b.date; });
    return visible;
}

AIHistoryDayGroup aiHistoryDayGroup(const Date& date, const QDateTime& now)
{
    // The calendar day of the date in now's zone, against today and the day
    // before: a day is a calendar date, whatever its length across a change
    // of the clocks.
    const QDate day = date.toDateTime().toTimeZone(now.timeZone()).date();
    const QDate today = now.date();
    if (day == today)
        return AIHistoryDayGroup::today;
    if (day == today.addDays(-1))
        return AIHistoryDayGroup::yesterday;
    return AIHistoryDayGroup::earlier;
}

std::vector<AIHistoryGroup> aiHistoryGroups(const std::vector<AIHistoryItem>& visibleItems, const QDateTime& now)
{
    std::vector<AIHistoryGroup> groups{{AIHistoryDayGroup::today, {}},
                                       {AIHistoryDayGroup::yesterday, {}},
                                       {AIHistoryDayGroup::earlier, {}}};
    for (const AIHistoryItem& item : visibleItems)
        groups[size_t(aiHistoryDayGroup(item.date, now))].items.push_back(item);
    std::erase_if(groups, [](const AIHistoryGroup& group) { return group.items.empty(); });
    return groups;
}

QString aiHistoryDateText(const Date& date, const QTimeZone& zone, const QLocale& locale)
{
    const QDateTime local = date.toDateTime().toTimeZone(zone);
    // The locale's own order of month and day, and its clock: "AP" only where
    // its time format carries an AM/PM marker.
    const QString shortTime = locale.timeFormat(QLocale::ShortFormat);
    const bool twelveHour = shortTime.contains(QLatin1Char('a'), Qt::CaseInsensitive);
    QString dayPart = locale.dateFormat(QLocale::ShortFormat);
    const bool dayFirst = dayPart.indexOf(QLatin1Char('d')) < dayPart.indexOf(QLatin1Char('M'));
    const bool cjk = locale.language() == QLocale::Chinese || locale.language() == QLocale::Japanese
                     || locale.language() == QLocale::Korean;
    QString format;
    if (cjk)
        format = QStringLiteral("MMMd'日'");
    else
        format = dayFirst ? QStringLiteral("d MMM") : QStringLiteral("MMM d");
    const QString time = twelveHour ? (cjk ? QStringLiteral("AP h:mm") : QStringLiteral("h:mm AP")) : QStringLiteral("HH:mm");
    const QString separator = cjk ? QStringLiteral(" ") : QStringLiteral(", ");
    return locale.toString(local, format + separator + time);
}

} // namespace tw
