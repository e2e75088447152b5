// The Docker output parser on any text a host prints: the live snapshot
// (sectioned JSON lines), the engine facts and the byte counts of the stats
// columns. The only failure it may report is DockerError; what it accepts
// must be records the views can use.

#include "docker/DockerOutputParser.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const DockerOutputParser::Snapshot snapshot = DockerOutputParser::snapshot(text);
        for (const DockerContainer& container : snapshot.containers)
            if (container.id.isEmpty())
                std::abort();
        for (const DockerContainerStats& stats : snapshot.stats)
            if (stats.containerID.isEmpty() || stats.memoryUsage < 0 || stats.memoryLimit < 0 || stats.networkRx < 0
                || stats.networkTx < 0 || stats.blockRead < 0 || stats.blockWrite < 0)
                std::abort();
    } catch (const DockerError&) {
    }
    try {
        (void)DockerOutputParser::engineInfo(text);
    } catch (const DockerError&) {
    }
    try {
        const auto [first, second] = DockerOutputParser::ioPair(text);
        if (first < 0 || second < 0)
            std::abort();
    } catch (const DockerError&) {
    }
    return 0;
}
