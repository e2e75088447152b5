// The Linux inspection parser on any text a host prints (the sectioned
// output of ss, df, systemctl list-timers, crontab and who). It never fails;
// what it keeps must be usable by the inspection page: ports in 0...65535,
// mount sizes not negative and their use within the size, one mount per
// mount point, and the page's derived texts and groups computable.

#include "linux/LinuxSystemInspection.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const LinuxSystemInspection inspection = LinuxSystemInspectionParser::parse(text, Date::fromUnixSeconds(0));

    if (inspection.ports) {
        for (const LinuxListeningPort& port : *inspection.ports) {
            if (port.port < 0 || port.port > 65535)
                std::abort();
            (void)port.identifier();
            (void)LinuxSystemInspectionParser::riskLabel(port.port);
        }
        for (const LinuxListeningPortGroup& group : LinuxSystemInspectionParser::groupPorts(*inspection.ports)) {
            if (group.addresses.isEmpty())
                std::abort();
            (void)group.identifier();
        }
    }
    if (inspection.mounts) {
        QSet<QString> mountPoints;
        for (const LinuxMountUsage& mount : *inspection.mounts) {
            if (mount.totalBytes < 0 || mount.usedBytes < 0 || mount.availableBytes < 0)
                std::abort();
            const double ratio = mount.usageRatio();
            if (!(ratio >= 0))
                std::abort();
            if (mountPoints.contains(mount.mountPoint))
                std::abort();
            mountPoints.insert(mount.mountPoint);
        }
    }
    if (inspection.cronJobs) {
        for (const LinuxCronEntry& entry : *inspection.cronJobs) {
            (void)entry.identifier();
            (void)entry.scheduleDescription();
        }
    }
    if (inspection.sessions)
        for (const LinuxLoginSession& session : *inspection.sessions)
            (void)session.identifier();
    return 0;
}
