#pragma once

#include <QtGlobal>

namespace tw {

// A traffic report of an RDP session. The bridge measures neither the round
// trip nor the frame rate: both arrive as 0.
struct RDPMetricsSnapshot {
    double roundTripMilliseconds = 0;
    double framesPerSecond = 0;
    quint64 receivedBytes = 0;

    friend bool operator==(const RDPMetricsSnapshot&, const RDPMetricsSnapshot&) = default;
};

} // namespace tw
