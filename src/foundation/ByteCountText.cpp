#include "foundation/ByteCountText.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tw {

QString byteCountText(std::int64_t bytes, bool powersOf1024)
{
    if (bytes <= 999)
        return QStringLiteral("%1 B").arg(bytes < 0 ? 0 : bytes);

    const bool binary = powersOf1024;
    const double base = binary ? 1024.0 : 1000.0;
    static const char* const decimalUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const char* const binaryUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const char* const* units = binary ? binaryUnits : decimalUnits;
    constexpr int unitCount = 6;

    const auto digitsFor = [](int unit) { return unit == 0 ? 0 : (unit == 1 ? 1 : 2); };
    const auto rounded = [](double value, int digits) {
        const double scale = std::pow(10.0, digits);
        return std::round(value * scale) / scale;
    };

    int unit = 0;
    double value = static_cast<double>(bytes) / base;
    while (unit < unitCount - 1 && value >= 1000) {
        value /= base;
        ++unit;
    }
    double shown = rounded(value, digitsFor(unit));
    if (shown >= 1000 && unit < unitCount - 1) {
        ++unit;
        value /= base;
        shown = rounded(value, digitsFor(unit));
    }

    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString number = locale.toString(shown, 'f', digitsFor(unit));
    const QString point = locale.decimalPoint();
    if (number.contains(point)) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(point))
            number.chop(point.size());
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString byteRateCountText(double bytesPerSecond, bool powersOf1024)
{
    constexpr double largest = double(std::numeric_limits<std::int64_t>::max() / 2);
    const double rate = std::isfinite(bytesPerSecond) ? std::clamp(bytesPerSecond, 0.0, largest) : 0.0;
    return byteCountText(static_cast<std::int64_t>(std::llround(rate)), powersOf1024) + QStringLiteral("/s");
}

} // namespace tw
