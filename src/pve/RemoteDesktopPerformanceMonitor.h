#pragma once

#include "pve/RemoteDesktopQualityPolicy.h"

#include <QHash>
#include <QString>
#include <optional>
#include <variant>
#include <vector>

namespace tw {

// A summary of one console's timing samples (seconds).
struct RemoteDesktopPerformanceSnapshot {
    double averageFrameInterval = 0;
    double maximumMainThreadLongTask = 0;
    double averageResizeLatency = 0;
    qint64 frameSampleCount = 0;
    qint64 longTaskSampleCount = 0;
    qint64 resizeSampleCount = 0;
    bool isPaused = false;
    friend bool operator==(const RemoteDesktopPerformanceSnapshot&, const RemoteDesktopPerformanceSnapshot&) = default;
};

// An instruction for the console: apply a quality profile, tell the page
// whether it is visible, or ask it for a fresh picture.
struct RemoteDesktopPerformanceAction {
    struct ApplyQuality {
        RemoteDesktopQualityProfile profile;
        friend bool operator==(const ApplyQuality&, const ApplyQuality&) = default;
    };
    struct SetVisibility {
        bool visible;
        friend bool operator==(const SetVisibility&, const SetVisibility&) = default;
    };
    struct RequestRefresh {
        friend bool operator==(RequestRefresh, RequestRefresh) { return true; }
    };
    std::variant<ApplyQuality, SetVisibility, RequestRefresh> value;

    static RemoteDesktopPerformanceAction applyQuality(RemoteDesktopQualityProfile p) { return {ApplyQuality{p}}; }
    static RemoteDesktopPerformanceAction setVisibility(bool visible) { return {SetVisibility{visible}}; }
    static RemoteDesktopPerformanceAction requestRefresh() { return {RequestRefresh{}}; }

    friend bool operator==(const RemoteDesktopPerformanceAction&, const RemoteDesktopPerformanceAction&) = default;
};

// Collects the timing samples of one console (frame intervals, long tasks
// on the page's main thread, resize latencies), classifies each batch for
// the quality policy and turns visibility changes into page instructions.
// Lists keep the newest maximumSampleCount values. Main thread only.
class RemoteDesktopPerformanceMonitor {
public:
    struct Thresholds {
        double healthyFrameInterval = 1.0 / 24;
        double degradedFrameInterval = 1.0 / 12;
        double healthyMainThreadTask = 0.05;
        double degradedMainThreadTask = 0.1;
        double healthyResizeLatency = 0.5;
        double degradedResizeLatency = 1.0;
        friend bool operator==(const Thresholds&, const Thresholds&) = default;
    };

    // 120 samples per list and the thresholds above.
    explicit RemoteDesktopPerformanceMonitor(RemoteDesktopClock now);
    RemoteDesktopPerformanceMonitor(RemoteDesktopClock now, qint64 maximumSampleCount, Thresholds thresholds);

    RemoteDesktopQualityProfile selectProfile(RemoteDesktopQualityProfile profile);
    // A metrics report of the page: "frameIntervalMs", "mainThreadLongTaskMs"
    // and "resizeLatencyMs" in milliseconds.
    std::optional<RemoteDesktopPerformanceAction> record(const QHash<QString, double>& metrics);
    std::optional<RemoteDesktopPerformanceAction> record(std::optional<double> frameInterval,
                                                         std::optional<double> mainThreadLongTask,
                                                         std::optional<double> resizeLatency);
    RemoteDesktopQualityObservation observation(std::optional<double> frameInterval,
                                                std::optional<double> mainThreadLongTask,
                                                std::optional<double> resizeLatency) const;
    std::vector<RemoteDesktopPerformanceAction> setVisible(bool visible);
    RemoteDesktopPerformanceSnapshot snapshot() const;

    const RemoteDesktopQualityPolicy& qualityPolicy() const { return qualityPolicy_; }
    const Thresholds& thresholds() const { return thresholds_; }
    bool isVisible() const { return isVisible_; }
    const std::vector<double>& frameIntervals() const { return frameIntervals_; }
    const std::vector<double>& mainThreadLongTasks() const { return mainThreadLongTasks_; }
    const std::vector<double>& resizeLatencies() const { return resizeLatencies_; }

private:
    void append(std::vector<double>& list, double value) const;

    qint64 maximumSampleCount_;
    Thresholds thresholds_;
    RemoteDesktopQualityPolicy qualityPolicy_;
    std::vector<double> frameIntervals_;
    std::vector<double> mainThreadLongTasks_;
    std::vector<double> resizeLatencies_;
    bool isVisible_ = true;
};

} // namespace tw
