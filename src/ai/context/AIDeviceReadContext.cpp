#include "ai/context/AIDeviceReadContext.h"

namespace tw {

AIJSONValue deviceReadContext(const AIDeviceContextBuilder& builder, const AIDeviceCatalogEntry& entry)
{
    const AIDeviceCatalogSnapshot snapshot = builder.catalog().snapshot();
    const AIDeviceSelection selection = AIDeviceSelection::make(AIDeviceSelection::Kind::single, {entry.assetID()},
                                                                snapshot.revision(), snapshot.entries());
    const AIContextEnvelope envelope =
        builder.makeEnvelope(selection, AIDeviceContextBuilder::assetContextBudget, true);
    return AIJSONValue::parse(envelope.encodedJSON());
}

} // namespace tw
