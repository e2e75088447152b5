// The process-list and process-detail parsers on any text a host prints.
// The only failure they may report is LinuxManagementError; every process
// kept has a PID of 1 or more, a parent PID not negative, figures that are
// finite and not negative, and no separator inside its texts; the list
// keeps, in order, exactly the records that read on their own; a detail
// names the PID asked for.

#include "linux/LinuxManagementError.h"
#include "linux/LinuxProcessService.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace tw;

namespace {

bool hasSeparator(const QString& text)
{
    return text.contains(QChar(0x1E)) || text.contains(QChar(0x1F));
}

void check(const LinuxProcess& process)
{
    if (process.pid < 1 || process.ppid < 0 || process.memoryBytes < 0 || process.threads < 0)
        std::abort();
    for (const double figure : {process.cpuPercent, process.memoryPercent, process.elapsedTime})
        if (!std::isfinite(figure) || figure < 0)
            std::abort();
    for (const QString* text : {&process.user, &process.name, &process.command, &process.rawState})
        if (hasSeparator(*text))
            std::abort();
    if (process.startTime && (process.startTime->isEmpty() || hasSeparator(*process.startTime)))
        std::abort();
    if (process.state != linuxProcessState(process.rawState))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // Each record on its own, in order: the list keeps exactly those that read.
    QList<LinuxProcess> readable;
    for (const QString& record : text.split(QChar(0x1E), Qt::SkipEmptyParts)) {
        try {
            readable.append(LinuxProcessService::parseProcessRecord(record));
            check(readable.constLast());
        } catch (const LinuxManagementError&) {
        }
    }
    try {
        const QList<LinuxProcess> processes = LinuxProcessService::parseProcessList(text);
        if (processes.isEmpty() != text.trimmed().isEmpty())
            std::abort();
        if (!processes.isEmpty() && processes != readable)
            std::abort();
    } catch (const LinuxManagementError&) {
    }
    try {
        const LinuxProcessDetail detail = LinuxProcessService::parseProcessDetail(text, 4242);
        if (detail.pid != 4242)
            std::abort();
    } catch (const LinuxManagementError&) {
    }
    return 0;
}
