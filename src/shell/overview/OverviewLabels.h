#pragma once

// The small texts of the fleet overview: when an activity happened, what a
// coverage says, a guest's status, and the number texts of figures that may
// be absent ("—", never 0).

#include "foundation/Date.h"
#include "pve/PVEUsageText.h"

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>

namespace tw {

namespace InfrastructureActivityTimeText {
// "刚刚", "%lld 分钟前", "%lld 小时前", "%lld 天前", then the absolute text
// from seven days on.
QString relative(Date timestamp, Date now);
// "M月d日 HH:mm" in the current year, else "yyyy年M月d日 HH:mm", always with
// Chinese month and day words, in the system's time zone.
QString absolute(Date timestamp);
QString absolute(Date timestamp, Date now, const QTimeZone& zone);
} // namespace InfrastructureActivityTimeText

// The text of a guest status other than exactly "running".
QString pveGuestStatusText(const QString& status);

// The em dash that stands for an absent figure.
QString overviewAbsentText();
// Decimal digits, a leading minus when negative, no grouping.
QString plainDecimal(std::int64_t value);
// "3/5"; "—" when either is absent.
QString overviewRatioText(std::optional<std::int64_t> part, std::optional<std::int64_t> whole);
// A whole percentage in the locale ("26%"); "—" when absent or not finite.
QString overviewPercentText(std::optional<double> fraction, const QLocale& locale = QLocale());

} // namespace tw
