// A cluster series composed from the rrddata answers of two nodes and their
// guests as they arrive: the input's parts (split at NUL bytes) are the
// answers' bodies, in the plan's order. The only failure is the one a node's
// own answer that does not decode gives; the series has one point per time,
// in time order, and a CPU figure only with the cores that weigh it.

#include "pve/PVEError.h"
#include "pve/PVERRDReadPlan.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QList<QByteArray> parts =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0');
    PVERRDReadPlan plan;
    plan.nodes = {{QStringLiteral("pve-a"), 8}, {QStringLiteral("pve-b"), std::nullopt}};
    const RRDTimeframe hour = RRDTimeframe::hour;
    plan.reads = {
        {PVEEndpoint::nodeRRDData(QStringLiteral("pve-a"), hour), 0, true},
        {PVEEndpoint::guestRRDData(PVEGuestKind::qemu, QStringLiteral("pve-a"), 100, hour), 0, false},
        {PVEEndpoint::guestRRDData(PVEGuestKind::lxc, QStringLiteral("pve-a"), 101, hour), 0, false},
        {PVEEndpoint::nodeRRDData(QStringLiteral("pve-b"), hour), 1, true},
        {PVEEndpoint::guestRRDData(PVEGuestKind::qemu, QStringLiteral("pve-b"), 200, hour), 1, false},
    };
    std::vector<std::optional<QByteArray>> bodies(plan.reads.size());
    for (qsizetype index = 0; index < parts.size() && std::size_t(index) < bodies.size(); ++index)
        bodies[std::size_t(index)] = QByteArray(parts.at(index).constData(), parts.at(index).size());
    try {
        const std::vector<RRDDataPoint> series = plan.decodeAndCompose(std::move(bodies));
        for (std::size_t index = 0; index < series.size(); ++index) {
            if (index > 0 && series[index].time <= series[index - 1].time)
                std::abort();
            if (series[index].cpu.has_value() != series[index].maxcpu.has_value())
                std::abort();
            if (series[index].maxcpu && !(*series[index].maxcpu >= 1))
                std::abort();
        }
    } catch (const PVEConnectionValidationError&) {
    }
    return 0;
}
