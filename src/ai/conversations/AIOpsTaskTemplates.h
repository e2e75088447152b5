#pragma once

// The investigation task templates of the assistant's toolbar (the submenu
// "开始排查任务"): three investigations judged by the recovery of the
// application, then two checks that accept the technical state of one
// concrete service or container only. Starting one sends nothing and writes
// nothing to a device: it puts the goal text into the draft of the store's
// selected conversation and records the kind and policy with which that
// conversation's next prompt starts a task (AIOpsConversationStore::
// prepareTask). The two checks first require that the conversation's device
// selection holds only assets of the kind they check.

#include "ai/scope/AIAssetID.h"
#include "ai/scope/AIOpsTask.h"

#include <QString>

#include <optional>
#include <vector>

namespace tw {

class AIOpsConversationStore;

struct AIOpsTaskTemplate {
    const char* entry; // menu text key
    AIOpsTaskKind kind;
    AIOpsTaskAcceptancePolicy acceptancePolicy;
    const char* goal; // the goal text key written into the draft
    const char* toolTip; // key, or nullptr
    // The asset kind every selected asset must have, with the refusal text
    // key; only the technical checks require one.
    std::optional<AIAssetKind> requiredAssetKind;
    const char* refusal; // key, or nullptr
    bool dividerBefore = false; // a divider goes before this entry
};

// The five entries in menu order.
const std::vector<AIOpsTaskTemplate>& aiOpsTaskTemplates();

// What the workspace shows besides the store's selected conversation.
struct AIOpsTaskTemplateContext {
    bool viewingLegacy = false; // an earlier agent investigation is on screen
    bool viewingOldText = false; // a legacy text conversation is on screen
};

// Starts the template on the store's selected conversation (a new one is
// made when none is selected). Returns the refusal text for the workspace's
// error alert when a technical check finds no fitting target; nothing is
// recorded then and the draft stays as it was.
std::optional<QString> startTaskTemplate(AIOpsConversationStore& store, const AIOpsTaskTemplate& entry,
                                         const AIOpsTaskTemplateContext& context);

} // namespace tw
