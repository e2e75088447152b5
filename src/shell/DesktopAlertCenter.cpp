/*
 * Compares each server reading with the CPU and memory thresholds and posts a desktop notification
 * when one is reached. evaluate applies the per-server throttle first, then takes the text from
 * alertMessage, records the time and posts. Thresholds are loaded from the settings once, at
 * construction, and written back by the setters.
 */
#include "shell/DesktopAlertCenter.h"

#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "shell/DesktopNotifications.h"

#include <cmath>
#include <limits>

namespace tw {

namespace {

double storedThreshold(const SettingsStore& defaults, const char* key)
{
    return defaults.number(QString::fromLatin1(key)).value_or(DesktopAlertCenter::defaultThreshold);
}

// The ratio as a whole percentage, truncated toward zero. A value that is no
// finite number within 64 bits (only from a hand-edited setting) reads as 0.
long long percent(double ratio)
{
    // Truncation can show one less than expected: 0.29 * 100 is 28.999999999999996 in a double and
    // reads as 28.
    const double value = std::trunc(ratio * 100);
    // The bounds lie just inside the 64-bit limit of about 9.223e18, because converting a double
    // beyond it is undefined.
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18)
        return 0;
    return static_cast<long long>(value);
}

// NaN on either side counts as a change, so setting NaN twice signals twice.
bool differs(double a, double b)
{
    return std::isnan(a) || std::isnan(b) || a != b;
}

} // namespace

DesktopAlertCenter::DesktopAlertCenter(SettingsStore& defaults, DesktopNotificationPosting& notifications,
                                       std::function<Date()> now, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      notifications_(notifications),
      now_(std::move(now)),
      cpuThreshold_(storedThreshold(defaults, cpuThresholdKey)),
      memoryThreshold_(storedThreshold(defaults, memoryThresholdKey))
{
}

Date DesktopAlertCenter::now() const
{
    return now_ ? now_() : Date::now();
}

void DesktopAlertCenter::setCpuThreshold(double value)
{
    const bool changed = differs(cpuThreshold_, value);
    cpuThreshold_ = value;
    defaults_.setNumber(QString::fromLatin1(cpuThresholdKey), value);
    // Signalled last, so a slot already finds the new value in both the member and the settings.
    if (changed)
        Q_EMIT cpuThresholdChanged();
}

void DesktopAlertCenter::setMemoryThreshold(double value)
{
    const bool changed = differs(memoryThreshold_, value);
    memoryThreshold_ = value;
    defaults_.setNumber(QString::fromLatin1(memoryThresholdKey), value);
    if (changed)
        Q_EMIT memoryThresholdChanged();
}

void DesktopAlertCenter::requestNotificationPermission() { notifications_.requestPermission(); }

void DesktopAlertCenter::setLastNotification(const QHash<QUuid, Date>& value)
{
    if (value == lastNotification_)
        return;
    lastNotification_ = value;
    Q_EMIT lastNotificationChanged();
}

std::optional<QString> DesktopAlertCenter::alertMessage(const ResourceAlertReading& reading, double cpuThreshold,
                                                        double memoryThreshold)
{
    // Compares the raw ratios; percentages serve the text only. A reading of 0.905 against 0.9
    // alerts and shows 90 for both.
    if (reading.cpuUsage && std::isfinite(*reading.cpuUsage) && *reading.cpuUsage >= cpuThreshold)
        return localized("CPU 使用率 %lld%% 超过阈值 %lld%%。", {percent(*reading.cpuUsage), percent(cpuThreshold)});
    if (reading.memoryUsage && *reading.memoryUsage >= memoryThreshold)
        return localized("内存使用率 %lld%% 超过阈值 %lld%%。",
                         {percent(*reading.memoryUsage), percent(memoryThreshold)});
    return std::nullopt;
}

void DesktopAlertCenter::evaluate(const ResourceAlertReading& reading)
{
    const Date at = now();
    if (const auto last = lastNotification_.constFind(reading.serverID); last != lastNotification_.constEnd()) {
        // Exactly 300 seconds is still silent. A clock set back gives a negative difference and
        // also stays silent.
        if (!(at.secondsSince(*last) > throttleSeconds))
            return;
    }
    const std::optional<QString> message = alertMessage(reading, cpuThreshold_, memoryThreshold_);
    // A quiet reading records no time, so it does not start the throttle.
    if (!message)
        return;
    // Changed as a copy, because the setter compares with the current map and would not signal
    // after an edit in place.
    QHash<QUuid, Date> updated = lastNotification_;
    updated.insert(reading.serverID, at);
    setLastNotification(updated);
    notifications_.post(DesktopNotification{
        QStringLiteral("metric-") + uuidText(reading.serverID) + u'-' + uuidText(makeUuid()),
        QStringLiteral("Tarnwick · ") + reading.serverName,
        *message,
    });
}

} // namespace tw
