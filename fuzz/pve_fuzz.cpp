// The Proxmox VE records on any answer body. The cluster resource list is
// read two ways, straight from the parser's events and through a document;
// both must accept the same bodies and give the same rows. Every other
// record is decoded as the client decodes it; the only failure a body may
// cause is PVEConnectionValidationError (or DecodingError where the client
// reads the whole body itself).

#include "pve/PVERecords.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tw;

namespace {

template <class T, class Check>
void decode(const QByteArray& body, Check check)
{
    try {
        check(decodePVEResponse<T>(body));
    } catch (const PVEConnectionValidationError&) {
    }
}

template <class T>
void decode(const QByteArray& body)
{
    decode<T>(body, [](const T&) {});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));

    std::optional<std::vector<ClusterResource>> streamed;
    std::optional<std::vector<ClusterResource>> throughDocument;
    try {
        streamed = decodePVEResponse<std::vector<ClusterResource>>(body);
    } catch (const PVEConnectionValidationError&) {
    }
    try {
        throughDocument = decodeClusterResourcesThroughDocument(body);
    } catch (const PVEConnectionValidationError&) {
    }
    if (streamed.has_value() != throughDocument.has_value())
        std::abort();
    if (streamed && *streamed != *throughDocument)
        std::abort();

    decode<VMConfig>(body);
    decode<std::vector<SnapshotInfo>>(body);
    decode<PVETaskStatus>(body, [](const PVETaskStatus& status) { (void)status.succeeded(); });
    decode<PVEAuthenticationTicket>(body);
    decode<QString>(body);
    decode<VNCProxyInfo>(body, [](const VNCProxyInfo& proxy) {
        if (proxy.port && (*proxy.port < 1 || *proxy.port > 65535))
            std::abort();
    });
    decode<QEMUGuestAgentNetworkResult>(body);
    decode<std::vector<RRDDataPoint>>(body, [](const std::vector<RRDDataPoint>& points) {
        const auto ascending = sortedByTimeAscending(points);
        const auto descending = sortedByTimeDescending(points);
        if (ascending.size() != points.size() || descending.size() != points.size())
            std::abort();
        for (std::size_t i = 1; i < ascending.size(); ++i)
            if (ascending[i - 1].time > ascending[i].time || descending[i - 1].time < descending[i].time)
                std::abort();
        (void)timeIntervals(ascending);
    });
    try {
        (void)json::decodeBytes<TaskResponse>(body);
    } catch (const DecodingError&) {
    }
    return 0;
}
