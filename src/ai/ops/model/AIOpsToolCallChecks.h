#pragma once

// Two checks the turn coordinator applies to the tool calls of a model
// reply. Both compare call names as exact text (no trimming, no case
// folding) and are pure: any thread.

#include "ai/ops/model/AIOpsModelValues.h"

#include <vector>

namespace tw {

// Whether one of the offered tools has the call's name; false when nothing
// was offered. A reply whose call names no offered tool fails its turn
// (LLMError::unsupportedTools) before any call runs.
bool callNamesOfferedTool(const AIOpsToolCall& call, const std::vector<AIOpsToolSchema>& tools);

// Whether some call names a tool other than "list_devices" and
// "get_device_context", the two that only look at what the program already
// knows; false for no calls.
bool callsBeyondDeviceContext(const std::vector<AIOpsToolCall>& calls);

} // namespace tw
