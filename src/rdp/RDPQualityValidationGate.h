#pragma once

#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tw {

// A capability of the graphics path that the quality controller has proven to
// work; the controller keeps a set of them (never stored).
enum class RDPQualityValidationGate { softwareDecode, graphicsPipeline, hardwareDecode, avc444 };

inline constexpr std::array<RDPQualityValidationGate, 4> allRDPQualityValidationGates{
    RDPQualityValidationGate::softwareDecode, RDPQualityValidationGate::graphicsPipeline,
    RDPQualityValidationGate::hardwareDecode, RDPQualityValidationGate::avc444};

QString rawValue(RDPQualityValidationGate gate);
std::optional<RDPQualityValidationGate> rdpQualityValidationGate(QStringView rawValue);

namespace json {
template <>
struct Codec<RDPQualityValidationGate> : EnumCodec<RDPQualityValidationGate> {
    static constexpr const char* noun = "quality validation gate";
    static constexpr EnumTable<RDPQualityValidationGate, 4> cases{{
        {RDPQualityValidationGate::softwareDecode, "softwareDecode"},
        {RDPQualityValidationGate::graphicsPipeline, "graphicsPipeline"},
        {RDPQualityValidationGate::hardwareDecode, "hardwareDecode"},
        {RDPQualityValidationGate::avc444, "avc444"},
    }};
};
} // namespace json

} // namespace tw
