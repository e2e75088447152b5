#pragma once

#include "inventory/RDPGraphicsCodec.h"

namespace tw {

// The graphics and transport options of one RDP connection.
struct RDPTransportQualitySettings {
    bool enableGraphicsPipeline = false;
    RDPGraphicsCodec codec = RDPGraphicsCodec::bitmap;
    bool preferHardwareDecode = false;
    bool thinClient = false;
    bool networkAutoDetect = true;
    bool enableFrameAcknowledgement = false;

    // Pipeline off, bitmap codec, hardware decode off, thin client off,
    // network auto-detection on, frame acknowledgement off: used when a
    // profile carries no transport settings and before the graphics pipeline
    // has been proven to work.
    static RDPTransportQualitySettings defaults() { return {}; }

    friend bool operator==(const RDPTransportQualitySettings&, const RDPTransportQualitySettings&) = default;
};

namespace json {
// All six keys are required.
template <>
struct Codec<RDPTransportQualitySettings> : RecordCodec<RDPTransportQualitySettings> {
    static auto fields()
    {
        using R = RDPTransportQualitySettings;
        return std::tuple{field("enableGraphicsPipeline", &R::enableGraphicsPipeline),
                          field("codec", &R::codec),
                          field("preferHardwareDecode", &R::preferHardwareDecode),
                          field("thinClient", &R::thinClient),
                          field("networkAutoDetect", &R::networkAutoDetect),
                          field("enableFrameAcknowledgement", &R::enableFrameAcknowledgement)};
    }
};
} // namespace json

} // namespace tw
