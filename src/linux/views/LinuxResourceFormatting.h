#pragma once

// The one place the resource page and the history charts take their metric
// texts from (percentage numbers, byte rates, uptime), so that they read
// like every other Linux page.

#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

// A fraction as a percentage number without "%": "—" when not finite, one
// decimal below 9.95, else a whole number.
QString resourcePercentText(double fraction);
// A rate in bytes per second with its unit in steps of 1024; "未采集" when
// absent or not finite.
QString resourceRateText(std::optional<double> bytesPerSecond);
// Seconds since boot: "—" below 1, whole days from one day on, else hours
// (at least 1).
QString resourceUptimeText(std::int64_t seconds);

} // namespace tw
