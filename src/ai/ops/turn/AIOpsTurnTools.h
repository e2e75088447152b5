#pragma once

// The tools a turn offers the model and the runtime tool list appended to the
// turn's instructions, both computed from the turn snapshot alone. Every
// object schema is closed ("additionalProperties" false, "required" listed).

#include "ai/ops/turn/AIOpsTurnValues.h"
#include "ai/reads/AIDeviceReadTool.h"

#include <vector>

namespace tw {

AIOpsToolSchema readToolSchema(AIDeviceReadTool tool);
// The fourteen read tools, then "propose_action", "propose_ssh_command",
// "ssh_exec".
const std::vector<AIOpsToolSchema>& masterToolList();
AIOpsToolSchema requestDeviceSelectionSchema();
AIOpsToolSchema requestReadAccessSchema();

// What the turn offers, in the master list's order. A turn without actions
// is offered no action tool, whatever its grant.
std::vector<AIOpsToolSchema> offeredTools(const AIOpsTurnSnapshot& snapshot);
// The same tools as one shared, immutable list. A choice of the master list
// that turns make again and again is made once and kept (the lists are few:
// they differ only by the grant's categories and device kinds and the
// turn's switches), so a turn neither copies nor frees a schema. Any thread.
AIOpsToolList offeredToolList(const AIOpsTurnSnapshot& snapshot);

// Appended directly to the snapshot's instructions.
QString runtimeToolListText(const AIOpsTurnSnapshot& snapshot, const std::vector<AIOpsToolSchema>& tools);

// Whether the profile's tool verification is current and says "supported".
bool toolsVerifiedSupported(const AIModelConfiguration& profile);

} // namespace tw
