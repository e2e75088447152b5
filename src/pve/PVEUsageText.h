#pragma once

// The usage-percent text of the Proxmox pages (guest table, node tiles),
// which the fleet overview shows as well.

#include <QLocale>
#include <QString>

#include <optional>

namespace tw {

// A whole percentage in the locale, not clamped (1.25 reads 125%); "未知"
// when absent or not finite.
QString formatUsagePercent(std::optional<double> fraction, const QLocale& locale = QLocale());
// The same text, or none when absent or not finite.
std::optional<QString> usagePercentText(std::optional<double> fraction, const QLocale& locale = QLocale());

} // namespace tw
