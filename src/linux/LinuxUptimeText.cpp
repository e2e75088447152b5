#include "linux/LinuxUptimeText.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString formatUptime(std::int64_t seconds)
{
    if (seconds < 1)
        return QStringLiteral("—");
    if (seconds >= 86400)
        return localized("%lld 天", {static_cast<long long>(seconds / 86400)});
    const long long hours = seconds < 7200 ? 1 : seconds / 3600;
    return localized("%lld 小时", {hours});
}

} // namespace tw
