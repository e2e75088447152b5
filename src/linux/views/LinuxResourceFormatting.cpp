#include "linux/views/LinuxResourceFormatting.h"

#include "foundation/AppLanguage.h"

#include <algorithm>
#include <cmath>

namespace tw {

QString resourcePercentText(double fraction)
{
    const double p = fraction * 100;
    if (!std::isfinite(p))
        return QStringLiteral("—");
    if (p < 9.95)
        return QString::asprintf("%.1f", p);
    return QString::number(static_cast<long long>(std::round(std::min(p, 1'000'000.0))));
}

QString resourceRateText(std::optional<double> bytesPerSecond)
{
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond))
        return localized("未采集");
    const double r = std::max(0.0, *bytesPerSecond);
    if (r < 1024)
        return QString::number(static_cast<long long>(std::round(r))) + QStringLiteral(" B/s");
    if (r < 1048576.0)
        return QString::asprintf("%.1f KB/s", r / 1024);
    if (r < 1073741824.0)
        return QString::asprintf("%.1f MB/s", r / 1048576.0);
    return QString::asprintf("%.2f GB/s", r / 1073741824.0);
}

QString resourceUptimeText(std::int64_t seconds)
{
    if (seconds < 1)
        return QStringLiteral("—");
    if (seconds >= 86400)
        return localized("%lld 天", {static_cast<long long>(seconds / 86400)});
    return localized("%lld 小时", {static_cast<long long>(seconds < 7200 ? 1 : seconds / 3600)});
}

} // namespace tw
