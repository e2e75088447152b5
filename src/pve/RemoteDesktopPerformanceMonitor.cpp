#include "pve/RemoteDesktopPerformanceMonitor.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tw {

namespace {

std::optional<double> usable(std::optional<double> value)
{
    if (value && std::isfinite(*value) && *value >= 0)
        return value;
    return std::nullopt;
}

double mean(const std::vector<double>& values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

} // namespace

RemoteDesktopPerformanceMonitor::RemoteDesktopPerformanceMonitor(RemoteDesktopClock now)
    : RemoteDesktopPerformanceMonitor(std::move(now), 120, Thresholds{})
{
}

RemoteDesktopPerformanceMonitor::RemoteDesktopPerformanceMonitor(RemoteDesktopClock now, qint64 maximumSampleCount,
                                                                 Thresholds thresholds)
    : maximumSampleCount_(maximumSampleCount), thresholds_(thresholds), qualityPolicy_(std::move(now))
{
}

RemoteDesktopQualityProfile RemoteDesktopPerformanceMonitor::selectProfile(RemoteDesktopQualityProfile profile)
{
    qualityPolicy_.select(profile);
    return qualityPolicy_.effectiveProfile();
}

RemoteDesktopQualityObservation RemoteDesktopPerformanceMonitor::observation(std::optional<double> frameInterval,
                                                                             std::optional<double> mainThreadLongTask,
                                                                             std::optional<double> resizeLatency) const
{
    const std::pair<std::optional<double>, std::pair<double, double>> values[] = {
        {frameInterval, {thresholds_.healthyFrameInterval, thresholds_.degradedFrameInterval}},
        {mainThreadLongTask, {thresholds_.healthyMainThreadTask, thresholds_.degradedMainThreadTask}},
        {resizeLatency, {thresholds_.healthyResizeLatency, thresholds_.degradedResizeLatency}},
    };
    bool any = false;
    bool aboveHealthy = false;
    for (const auto& [value, limits] : values) {
        if (!value)
            continue;
        any = true;
        if (*value >= limits.second)
            return RemoteDesktopQualityObservation::degraded;
        if (*value > limits.first)
            aboveHealthy = true;
    }
    if (!any || aboveHealthy)
        return RemoteDesktopQualityObservation::neutral;
    return RemoteDesktopQualityObservation::healthy;
}

void RemoteDesktopPerformanceMonitor::append(std::vector<double>& list, double value) const
{
    list.push_back(value);
    const auto limit = size_t(std::max<qint64>(maximumSampleCount_, 0));
    if (list.size() > limit)
        list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - limit));
}

std::optional<RemoteDesktopPerformanceAction>
RemoteDesktopPerformanceMonitor::record(std::optional<double> frameInterval, std::optional<double> mainThreadLongTask,
                                        std::optional<double> resizeLatency)
{
    if (!isVisible_)
        return std::nullopt;
    frameInterval = usable(frameInterval);
    mainThreadLongTask = usable(mainThreadLongTask);
    resizeLatency = usable(resizeLatency);
    if (frameInterval)
        append(frameIntervals_, *frameInterval);
    if (mainThreadLongTask)
        append(mainThreadLongTasks_, *mainThreadLongTask);
    if (resizeLatency)
        append(resizeLatencies_, *resizeLatency);
    if (const auto profile = qualityPolicy_.observe(observation(frameInterval, mainThreadLongTask, resizeLatency)))
        return RemoteDesktopPerformanceAction::applyQuality(*profile);
    return std::nullopt;
}

std::optional<RemoteDesktopPerformanceAction> RemoteDesktopPerformanceMonitor::record(const QHash<QString, double>& metrics)
{
    const auto seconds = [&](const char* key) -> std::optional<double> {
        const auto it = metrics.constFind(QLatin1String(key));
        if (it == metrics.constEnd())
            return std::nullopt;
        if (const auto value = usable(*it))
            return *value / 1000;
        return std::nullopt;
    };
    return record(seconds("frameIntervalMs"), seconds("mainThreadLongTaskMs"), seconds("resizeLatencyMs"));
}

std::vector<RemoteDesktopPerformanceAction> RemoteDesktopPerformanceMonitor::setVisible(bool visible)
{
    if (visible == isVisible_)
        return {};
    isVisible_ = visible;
    frameIntervals_.clear();
    mainThreadLongTasks_.clear();
    if (visible)
        return {RemoteDesktopPerformanceAction::setVisibility(true), RemoteDesktopPerformanceAction::requestRefresh()};
    return {RemoteDesktopPerformanceAction::setVisibility(false)};
}

RemoteDesktopPerformanceSnapshot RemoteDesktopPerformanceMonitor::snapshot() const
{
    RemoteDesktopPerformanceSnapshot s;
    s.averageFrameInterval = mean(frameIntervals_);
    s.maximumMainThreadLongTask =
        mainThreadLongTasks_.empty() ? 0 : *std::max_element(mainThreadLongTasks_.begin(), mainThreadLongTasks_.end());
    s.averageResizeLatency = mean(resizeLatencies_);
    s.frameSampleCount = qint64(frameIntervals_.size());
    s.longTaskSampleCount = qint64(mainThreadLongTasks_.size());
    s.resizeSampleCount = qint64(resizeLatencies_.size());
    s.isPaused = !isVisible_;
    return s;
}

} // namespace tw
