#include "pve/PVEUsageText.h"

#include "foundation/AppLanguage.h"

#include <algorithm>
#include <cmath>

namespace tw {

std::optional<QString> usagePercentText(std::optional<double> fraction, const QLocale& locale)
{
    if (!fraction || !std::isfinite(*fraction))
        return std::nullopt;
    // Far beyond any usage; keeps the rounding inside 64 bits.
    const double percent = std::clamp(*fraction * 100.0, -1e15, 1e15);
    QLocale plain = locale;
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    return plain.toString(static_cast<qlonglong>(std::llround(percent))) + plain.percent();
}

QString formatUsagePercent(std::optional<double> fraction, const QLocale& locale)
{
    return usagePercentText(fraction, locale).value_or(localized("未知"));
}

} // namespace tw
