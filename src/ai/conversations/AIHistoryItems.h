#pragma once

// What the conversation history panel lists: one AIHistoryItem per saved
// conversation (and one, read-only, per earlier agent investigation), the
// items that pass the title search, newest first, their division into the
// day groups "今天", "昨天" and "更早", and the date text of a row.
//
// Days are the calendar days of the time zone of `now`: the panel passes
// the local time from its clock, tests pass a time in a zone of their
// choosing. Pure values and functions, no state.

#include "foundation/Date.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace tw {

struct AIHistoryItem {
    QUuid id;
    QString title; // shown, searched and shown in full as the tooltip
    std::optional<QString> subtitle; // absent: no line; empty: an empty line
    Date date;
    bool isReadOnly = false; // no rename or delete; a document icon

    friend bool operator==(const AIHistoryItem&, const AIHistoryItem&) = default;
};

enum class AIHistoryDayGroup { today = 0, yesterday = 1, earlier = 2 };

// "今天", "昨天", "更早" in the application language.
QString label(AIHistoryDayGroup group);

// The local time now; the panel's default clock.
using AIHistoryClock = std::function<QDateTime()>;
QDateTime aiHistoryLocalNow();

// Whether the title contains the search text, case-insensitively, with
// accents and widths kept apart; the search is taken as typed (no trimming,
// no splitting into words). An empty search matches every title.
bool aiHistoryTitleMatches(const QString& title, const QString& search);

// The items whose title matches, sorted by date, newest first; items with
// equal dates keep their order.
std::vector<AIHistoryItem> aiHistoryVisibleItems(const std::vector<AIHistoryItem>& items, const QString& search);

// today within the calendar day of `now` (in now's time zone), yesterday
// within the day before, earlier otherwise (a date after today included).
AIHistoryDayGroup aiHistoryDayGroup(const Date& date, const QDateTime& now);

struct AIHistoryGroup {
    AIHistoryDayGroup group = AIHistoryDayGroup::today;
    std::vector<AIHistoryItem> items;
};
// The visible items in their groups, today, yesterday, earlier; a group
// without items is left out.
std::vector<AIHistoryGroup> aiHistoryGroups(const std::vector<AIHistoryItem>& visibleItems, const QDateTime& now);

// The abbreviated month, the day, the hour (with the AM/PM marker where the
// locale uses a 12-hour clock) and the minute of `date` in `zone`; never a
// year or a second.
QString aiHistoryDateText(const Date& date, const QTimeZone& zone, const QLocale& locale = QLocale());

} // namespace tw
