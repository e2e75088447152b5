#pragma once

// The kinds of remote action the assistant may propose and the states of an
// action's record, with their user texts and the fixed lists of states the
// repository, the store and the executor test against.

#include "ai/reads/AIDeviceReadTool.h"
#include "ai/scope/AIReadGrant.h"
#include "foundation/Json.h"

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace tw {

enum class AIAction {
    restartSystemdService,
    restartDockerContainer,
    executeSSHCommand,
};

inline constexpr json::EnumTable<AIAction, 3> aiActionTable{{
    {AIAction::restartSystemdService, "restart_systemd_service"},
    {AIAction::restartDockerContainer, "restart_docker_container"},
    {AIAction::executeSSHCommand, "execute_ssh_command"},
}};

// The wire name ("restart_systemd_service"), the only stored form.
QString rawValue(AIAction action);
// The action of exactly that wire name (letter case included), else none.
std::optional<AIAction> aiActionFromRawValue(QStringView text);

// "重启 systemd 服务", "重启 Docker 容器", "执行 SSH 命令", in the application
// language at the time of the call.
QString title(AIAction action);
// What the action may do to the target; the two restarts share one text.
QString impactText(AIAction action);
// The category the session's read grant must permit on the target:
// services, docker, metrics.
AIReadCategory readCategory(AIAction action);
// The tool with which the target's state is read before a proposal and after
// a run: getServiceStatus, getDockerStatus, getDeviceSystemInfo.
AIDeviceReadTool precheckTool(AIAction action);

enum class AIActionState {
    proposed,
    approved,
    requiresLocalElevation,
    executing,
    commandCompleted,
    commandSucceeded,
    commandFailed,
    verified,
    verificationFailed,
    outcomeUnknown,
    rejected,
    expired,
};

inline constexpr json::EnumTable<AIActionState, 12> aiActionStateTable{{
    {AIActionState::proposed, "proposed"},
    {AIActionState::approved, "approved"},
    {AIActionState::requiresLocalElevation, "requiresLocalElevation"},
    {AIActionState::executing, "executing"},
    {AIActionState::commandCompleted, "commandCompleted"},
    {AIActionState::commandSucceeded, "commandSucceeded"},
    {AIActionState::commandFailed, "commandFailed"},
    {AIActionState::verified, "verified"},
    {AIActionState::verificationFailed, "verificationFailed"},
    {AIActionState::outcomeUnknown, "outcomeUnknown"},
    {AIActionState::rejected, "rejected"},
    {AIActionState::expired, "expired"},
}};

// The twelve states in their order.
const std::array<AIActionState, 12>& allAIActionStates();

// The stored name, equal to the case name ("requiresLocalElevation").
QString rawValue(AIActionState state);
// The state of exactly that name (letter case included), else none.
std::optional<AIActionState> aiActionStateFromRawValue(QStringView text);

// The user label ("待批准", ...), in the application language at the time of
// the call.
QString label(AIActionState state);

enum class AIActionStateClass {
    pending,        // proposed, approved, requiresLocalElevation
    inFlight,       // executing, commandSucceeded
    unknownOutcome, // outcomeUnknown
    settled,        // commandCompleted, commandFailed, verified, verificationFailed, rejected, expired
};

AIActionStateClass stateClass(AIActionState state);
inline bool isPending(AIActionState state) { return stateClass(state) == AIActionStateClass::pending; }
inline bool isInFlight(AIActionState state) { return stateClass(state) == AIActionStateClass::inFlight; }
inline bool isSettled(AIActionState state) { return stateClass(state) == AIActionStateClass::settled; }

// Whether a receipt may be recorded on a record in this state: executing,
// commandSucceeded, outcomeUnknown.
bool acceptsReceipt(AIActionState state);
// Whether a receipt may carry this state: commandCompleted,
// commandSucceeded, commandFailed, verified, verificationFailed,
// outcomeUnknown, requiresLocalElevation.
bool isReceiptState(AIActionState state);

namespace json {

template <>
struct Codec<AIAction> : EnumCodec<AIAction> {
    static constexpr const char* noun = "action";
    static constexpr auto& cases = aiActionTable;
};

template <>
struct Codec<AIActionState> : EnumCodec<AIActionState> {
    static constexpr const char* noun = "action state";
    static constexpr auto& cases = aiActionStateTable;
};

} // namespace json
} // namespace tw
