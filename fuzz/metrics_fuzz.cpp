// The Linux monitoring parsers on any text a host prints: two outputs of
// the sampling script (the previous snapshot, a NUL byte, the current one)
// finished against each other, and the background monitor's read and
// install outputs. The parsers never fail; the shares they give lie in
// 0...1 and the rates are finite and not negative.

#include "linux/LinuxBackgroundMonitorError.h"
#include "linux/LinuxBackgroundMonitorScript.h"
#include "linux/LinuxMetrics.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tw;

namespace {

bool isShare(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }
bool isRate(double value) { return std::isfinite(value) && value >= 0; }

void checkSnapshot(const LinuxMetrics& metrics)
{
    if (!isShare(metrics.cpuUsage) || metrics.memoryUsed < 0 || metrics.memoryUsed > metrics.memoryTotal)
        std::abort();
    if (const auto disk = metrics.diskUsage(); disk && !isShare(*disk))
        std::abort();
    if (metrics.parsedFields.contains(LinuxMetricField::storage)
        && (metrics.diskTotal <= 0 || metrics.diskUsed < 0 || metrics.diskAvailable < 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    // An empty input comes as a null pointer, which memchr may not be given.
    const void* nul = size ? std::memchr(bytes, 0, size) : nullptr;
    const std::size_t split = nul ? std::size_t(static_cast<const char*>(nul) - bytes) : size;
    const QString previousText = QString::fromUtf8(bytes, qsizetype(split));
    const QString currentText = split < size ? QString::fromUtf8(bytes + split + 1, qsizetype(size - split - 1)) : QString();

    const Date start = Date::fromUnixSeconds(1'700'000'000);
    const LinuxMetrics previous = LinuxMetrics::parse(previousText, start);
    LinuxMetrics current = LinuxMetrics::parse(currentText, start.addingSeconds(5));
    checkSnapshot(previous);
    checkSnapshot(current);
    current.finish(previous);
    checkSnapshot(current);
    if (!isRate(current.networkDownload) || !isRate(current.networkUpload))
        std::abort();
    (void)current.isUsable();

    const QString whole = QString::fromUtf8(bytes, qsizetype(size));
    const LinuxBackgroundMonitorScript::ReadResult read = LinuxBackgroundMonitorScript::parse(whole);
    if (!read.installed && !read.records.isEmpty())
        std::abort();
    for (const auto& record : read.records) {
        if (!isShare(record.cpu) || !isShare(record.memory) || !isShare(record.disk) || record.download < 0
            || record.upload < 0 || record.download > 1'000'000'000'000'000 || record.upload > 1'000'000'000'000'000)
            std::abort();
    }
    try {
        LinuxBackgroundMonitorScript::validateInstallOutput(whole);
    } catch (const LinuxBackgroundMonitorError&) {
    }
    try {
        LinuxBackgroundMonitorScript::validateRemoveOutput(whole);
    } catch (const LinuxBackgroundMonitorError&) {
    }
    return 0;
}
