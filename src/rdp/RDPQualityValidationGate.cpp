/*
 * Converts gates to text and back through the codec's one case table, so both directions use the
 * same names.
 */
#include "rdp/RDPQualityValidationGate.h"

namespace tw {

QString rawValue(RDPQualityValidationGate gate)
{
    return json::enumText(json::Codec<RDPQualityValidationGate>::cases, gate);
}

std::optional<RDPQualityValidationGate> rdpQualityValidationGate(QStringView rawValue)
{
    return json::enumFromText(json::Codec<RDPQualityValidationGate>::cases, rawValue);
}

} // namespace tw
