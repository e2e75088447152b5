#pragma once

// Where the monitoring hands each new host sample to be checked against the
// user's alert thresholds. The desktop alert center implements it; the Linux
// monitoring store holds one and calls it on the main thread after every
// successful collection (never with fixture data).

#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

// The figures of one new sample that alerts look at.
struct ResourceAlertReading {
    QUuid serverID;
    // The server's name, for the notification's title.
    QString serverName;
    // Busy share of all processors, 0 to 1; absent when the sample did not
    // read the CPU.
    std::optional<double> cpuUsage;
    // Memory in use of the total, 0 to 1; absent when the sample did not read
    // the memory or the total is 0.
    std::optional<double> memoryUsage;

    friend bool operator==(const ResourceAlertReading&, const ResourceAlertReading&) = default;
};

class ResourceAlertSink {
public:
    virtual ~ResourceAlertSink() = default;

    // Decides whether the reading raises an alert (thresholds, one alert per
    // server at most every few minutes) and raises it. Main thread.
    virtual void evaluate(const ResourceAlertReading& reading) = 0;
};

} // namespace tw
