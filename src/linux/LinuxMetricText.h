#pragma once

// The texts of a usage fraction and of a byte rate on every Linux server
// page: one decimal only for small percentages, a whole number otherwise,
// rates in steps of 1024 by the program's byte rule (foundation/
// ByteCountText.h). Percentages are written in the C locale ("." as the
// decimal separator, no grouping) whatever the user's locale; only the
// "not collected" text follows the application language.

#include <QString>

#include <optional>

namespace tw {

// A fraction (1.0 is 100 %) as a percentage number without the "%" sign:
// "—" when not finite, one decimal below 9.95, else a whole number (halves
// away from zero, capped at 1,000,000).
QString percentText(double fraction);

// A rate in bytes per second in steps of 1024, by the program's one byte
// rule ("512 B/s", "2 KiB/s", "1.5 MiB/s", "1.86 GiB/s"); "未采集" when absent
// or not finite; negative rates read as 0.
QString byteRateText(std::optional<double> bytesPerSecond);

// A fraction as a whole percentage number (halves away from zero, capped at
// ±1,000,000), "—" when absent or not finite: the figure of a ring or meter.
QString wholePercentText(std::optional<double> fraction);

} // namespace tw
