#pragma once

#include "foundation/Date.h"
#include "runtime/ResourceAlertSink.h"

#include <QHash>
#include <QObject>
#include <QUuid>

#include <functional>
#include <optional>

namespace tw {

class DesktopNotificationPosting;
class SettingsStore;

// Warns through a desktop notification when a Linux server's CPU or memory
// use reaches its threshold, at most once per server every
// `throttleSeconds`. Thresholds are ratios (0.9 is 90 %), kept in the user
// defaults ("com.tarnwick.macos.alert.cpu", "com.tarnwick.macos.alert.memory",
// 0.9 when absent or not a number); the throttle is kept in memory only.
// Main thread.
class DesktopAlertCenter : public QObject, public ResourceAlertSink {
    Q_OBJECT
public:
    static constexpr auto cpuThresholdKey = "com.tarnwick.macos.alert.cpu";
    static constexpr auto memoryThresholdKey = "com.tarnwick.macos.alert.memory";
    static constexpr double defaultThreshold = 0.9;
    static constexpr double throttleSeconds = 300;

    // An empty clock reads Date::now().
    DesktopAlertCenter(SettingsStore& defaults, DesktopNotificationPosting& notifications,
                       std::function<Date()> now = {}, QObject* parent = nullptr);

    double cpuThreshold() const { return cpuThreshold_; }
    double memoryThreshold() const { return memoryThreshold_; }
    // Stored on every call; signalled only when the value changes.
    void setCpuThreshold(double value);
    void setMemoryThreshold(double value);
    const QHash<QUuid, Date>& lastNotification() const { return lastNotification_; }
    void setLastNotification(const QHash<QUuid, Date>& value);

    // Asks the desktop for permission to show notifications; nothing waits
    // for the answer and nothing here changes with it.
    void requestNotificationPermission();

    // Posts at most one notification for the reading (CPU before memory).
    void evaluate(const ResourceAlertReading& reading) override;

    // The body of the alert of a reading, or none when neither share reaches
    // its threshold. CPU is tested first.
    static std::optional<QString> alertMessage(const ResourceAlertReading& reading, double cpuThreshold,
                                               double memoryThreshold);

Q_SIGNALS:
    void cpuThresholdChanged();
    void memoryThresholdChanged();
    void lastNotificationChanged();

private:
    Date now() const;

    SettingsStore& defaults_;
    DesktopNotificationPosting& notifications_;
    std::function<Date()> now_;
    double cpuThreshold_;
    double memoryThreshold_;
    QHash<QUuid, Date> lastNotification_;
};

} // namespace tw
