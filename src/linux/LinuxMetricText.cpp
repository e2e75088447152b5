#include "linux/LinuxMetricText.h"

#include "foundation/AppLanguage.h"
#include "foundation/ByteCountText.h"

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

const QString kDash = QStringLiteral("\u2014");

// "%.<decimals>f" in the C locale, whatever the user's locale.
QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString wholeNumber(double value)
{
    const double capped = std::clamp(value, -1'000'000.0, 1'000'000.0);
    // std::round rounds halves away from zero.
    return QString::number(static_cast<long long>(std::round(capped)));
}

} // namespace

QString percentText(double fraction)
{
    const double percent = fraction * 100;
    if (!std::isfinite(percent))
        return kDash;
    if (percent < 9.95)
        return fixed(percent, 1);
    return wholeNumber(percent);
}

QString byteRateText(std::optional<double> bytesPerSecond)
{
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond))
        return localized("未采集");
    return byteRateCountText(*bytesPerSecond, true);
}

QString wholePercentText(std::optional<double> fraction)
{
    if (!fraction || !std::isfinite(*fraction))
        return kDash;
    return wholeNumber(*fraction * 100);
}

} // namespace tw
