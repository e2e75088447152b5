#pragma once

#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tw {

// The codec asked of the RDP graphics pipeline: plain bitmaps (no video
// codec), H.264 in 4:2:0 or in 4:4:4 (AVC444). Its JSON form is its text
// value, which equals the case name.
enum class RDPGraphicsCodec { bitmap, avc420, avc444 };

inline constexpr std::array<RDPGraphicsCodec, 3> allRDPGraphicsCodecs{
    RDPGraphicsCodec::bitmap, RDPGraphicsCodec::avc420, RDPGraphicsCodec::avc444};

QString rawValue(RDPGraphicsCodec codec);
std::optional<RDPGraphicsCodec> rdpGraphicsCodec(QStringView rawValue);

namespace json {
template <>
struct Codec<RDPGraphicsCodec> : EnumCodec<RDPGraphicsCodec> {
    static constexpr const char* noun = "graphics codec";
    static constexpr EnumTable<RDPGraphicsCodec, 3> cases{{
        {RDPGraphicsCodec::bitmap, "bitmap"},
        {RDPGraphicsCodec::avc420, "avc420"},
        {RDPGraphicsCodec::avc444, "avc444"},
    }};
};
} // namespace json

} // namespace tw
