#pragma once

// The permission tier a conversation runs under and the one pure rule that
// decides which proposals a tier approves by itself. Everything the rule
// does not approve waits for the user.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>

namespace tw {

// Least to most permissive; the order tells when a tier is lowered.
enum class AIOperationPermission {
    ask,
    assist,
    full,
};

inline constexpr json::EnumTable<AIOperationPermission, 3> aiOperationPermissionTable{{
    {AIOperationPermission::ask, "ask"},
    {AIOperationPermission::assist, "assist"},
    {AIOperationPermission::full, "full"},
}};

// ask, assist, full.
const std::array<AIOperationPermission, 3>& allAIOperationPermissions();
QString rawValue(AIOperationPermission permission);
std::optional<AIOperationPermission> aiOperationPermissionFromRawValue(QStringView text);

// The tier's title and summary for the composer's menu and the turn's
// instructions, in the application language at the time of the call.
QString title(AIOperationPermission permission);
QString summary(AIOperationPermission permission);

// The twenty read-only commands approved by themselves from `assist` up,
// exactly as written (built once, thread-safe, never changed).
const QSet<QString>& autoApprovedReadOnlyCommands();
// The four package-index updates approved by themselves under `full` only,
// in their order.
const QStringList& packageIndexUpdateCommands();

// Whether `permission` approves `proposal` without a click. Looks only at
// the proposal's own fields (action, target, target name, command): never
// the catalog, the grant or the clock; matching of commands is whole and
// exact (nothing trimmed or normalised). Never fails: a failing identity
// check answers no.
bool aiActionAutoApproves(const AIActionProposal& proposal, AIOperationPermission permission);

namespace json {

template <>
struct Codec<AIOperationPermission> : EnumCodec<AIOperationPermission> {
    static constexpr const char* noun = "operation permission";
    static constexpr auto& cases = aiOperationPermissionTable;
};

} // namespace json
} // namespace tw
