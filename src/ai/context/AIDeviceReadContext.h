#pragma once

// The cached device context the read tool "get_device_context" answers: the
// envelope of a selection of that one asset, resolved against the catalog
// as it is now, with observations, within 48 KiB, as a JSON value. Main
// thread, like the builder.

#include "ai/context/AIDeviceContextBuilder.h"
#include "foundation/AIJSONValue.h"

namespace tw {

// Throws what the catalog, the selection, the builder and the context maker
// throw (AIDeviceScopeError::invalidSelection for an asset the catalog no
// longer lists, unavailableTarget for an owner gone from the directory).
AIJSONValue deviceReadContext(const AIDeviceContextBuilder& builder, const AIDeviceCatalogEntry& entry);

} // namespace tw
