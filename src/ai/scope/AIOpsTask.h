#pragma once

// An operations task: one unit of work the user starts from an assistant
// conversation (a general investigation or one of three fixed remediations),
// with its goal as sent to the model, its acceptance policy and criteria,
// the devices in scope, the facts read from them, the outcome of every
// command proposed for it and its status.
//
// Two rules run through every operation. Once the outcome of a remote write
// is unknown the task stays outcomeUnknown: no later receipt, evidence or
// evaluation moves it elsewhere and only read-only rechecks follow. And a
// goal is confirmed only as far as fixed technical criteria reach: a task
// under applicationRecovery, and every investigation, keeps a business
// criterion nothing can pass, so it ends at best partial.
//
// Characters are user-perceived characters (foundation/UnicodeText.h). The
// task is a value; its owner applies the operations on the main thread.

#include "ai/AIOpsTaskStatus.h"
#include "ai/scope/AIAssetID.h"
#include "foundation/Date.h"

#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace tw {

enum class AIOpsTaskKind { investigation, systemdFailure, dockerRestartLoop, diskPressure };
enum class AIOpsTaskAcceptancePolicy { applicationRecovery, technicalStateOnly };
enum class AIOpsCriterionKind { evidenceCollected, serviceRunning, dockerStable, diskUsageBelowLimit, businessHealth };
enum class AIOpsCriterionState { pending, passed, failed, unconfigured };
enum class AIOpsTaskActionState {
    waitingApproval, // waiting for the user's approval, not run
    submitted, // sent to the host, receipt pending
    commandSucceeded, // the command reported success; the goal is still to be verified
    failed,
    unknown, // the command may have run; its outcome is unknown
    rejected, // rejected by the user, not run
    technicalStateVerified,
    expired, // not decided before its time ran out, not run
    stopped, // still waiting for approval when the user stopped the turn, not run
};

inline constexpr json::EnumTable<AIOpsTaskKind, 4> aiOpsTaskKindTable{{
    {AIOpsTaskKind::investigation, "investigation"},
    {AIOpsTaskKind::systemdFailure, "systemdFailure"},
    {AIOpsTaskKind::dockerRestartLoop, "dockerRestartLoop"},
    {AIOpsTaskKind::diskPressure, "diskPressure"},
}};
inline constexpr json::EnumTable<AIOpsTaskAcceptancePolicy, 2> aiOpsTaskAcceptancePolicyTable{{
    {AIOpsTaskAcceptancePolicy::applicationRecovery, "applicationRecovery"},
    {AIOpsTaskAcceptancePolicy::technicalStateOnly, "technicalStateOnly"},
}};
inline constexpr json::EnumTable<AIOpsTaskStatus, 9> aiOpsTaskStatusTable{{
    {AIOpsTaskStatus::investigating, "investigating"},
    {AIOpsTaskStatus::waitingApproval, "waitingApproval"},
    {AIOpsTaskStatus::executing, "executing"},
    {AIOpsTaskStatus::verifying, "verifying"},
    {AIOpsTaskStatus::verified, "verified"},
    {AIOpsTaskStatus::partial, "partial"},
    {AIOpsTaskStatus::failed, "failed"},
    {AIOpsTaskStatus::stopped, "stopped"},
    {AIOpsTaskStatus::outcomeUnknown, "outcomeUnknown"},
}};
inline constexpr json::EnumTable<AIOpsCriterionKind, 5> aiOpsCriterionKindTable{{
    {AIOpsCriterionKind::evidenceCollected, "evidenceCollected"},
    {AIOpsCriterionKind::serviceRunning, "serviceRunning"},
    {AIOpsCriterionKind::dockerStable, "dockerStable"},
    {AIOpsCriterionKind::diskUsageBelowLimit, "diskUsageBelowLimit"},
    {AIOpsCriterionKind::businessHealth, "businessHealth"},
}};
inline constexpr json::EnumTable<AIOpsCriterionState, 4> aiOpsCriterionStateTable{{
    {AIOpsCriterionState::pending, "pending"},
    {AIOpsCriterionState::passed, "passed"},
    {AIOpsCriterionState::failed, "failed"},
    {AIOpsCriterionState::unconfigured, "unconfigured"},
}};
inline constexpr json::EnumTable<AIOpsTaskActionState, 9> aiOpsTaskActionStateTable{{
    {AIOpsTaskActionState::waitingApproval, "waitingApproval"},
    {AIOpsTaskActionState::submitted, "submitted"},
    {AIOpsTaskActionState::commandSucceeded, "commandSucceeded"},
    {AIOpsTaskActionState::failed, "failed"},
    {AIOpsTaskActionState::unknown, "unknown"},
    {AIOpsTaskActionState::rejected, "rejected"},
    {AIOpsTaskActionState::technicalStateVerified, "technicalStateVerified"},
    {AIOpsTaskActionState::expired, "expired"},
    {AIOpsTaskActionState::stopped, "stopped"},
}};

QString rawValue(AIOpsTaskKind kind);
QString rawValue(AIOpsTaskAcceptancePolicy policy);
QString rawValue(AIOpsTaskStatus status);
QString rawValue(AIOpsCriterionKind kind);
QString rawValue(AIOpsCriterionState state);
QString rawValue(AIOpsTaskActionState state);

// A state that marks a command which may have changed the host: submitted,
// commandSucceeded, technicalStateVerified, failed, unknown.
bool isWriteState(AIOpsTaskActionState state);

// The error of the task operations; it has no user text of its own.
class AIOpsTaskValidationError : public std::exception {
public:
    enum class Case {
        invalidEvidence, // evidence that breaks the rules; also the continuation-turn limit
        missingCriterion, // not on the task, or unconfigured
        incompleteObservationWindow, // dockerStable: fewer than 2 samples or under 20 s apart
    };
    explicit AIOpsTaskValidationError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    const char* what() const noexcept override;

private:
    Case case_;
};

struct AIOpsTaskScope {
    AIAssetID assetID;
    QString connectionFingerprint; // how the asset was reached when it entered the scope

    friend bool operator==(const AIOpsTaskScope&, const AIOpsTaskScope&) = default;
};

struct AIOpsTaskCriterion {
    AIOpsCriterionKind kind = AIOpsCriterionKind::evidenceCollected;
    QString title; // localised when the task was made
    AIOpsCriterionState state = AIOpsCriterionState::pending;
    std::vector<QUuid> evidenceIDs; // empty unless passed

    friend bool operator==(const AIOpsTaskCriterion&, const AIOpsTaskCriterion&) = default;
};

struct AIOpsTaskFact {
    static constexpr qsizetype maximumToolCharacters = 100;
    static constexpr qsizetype maximumSummaryCharacters = 1000;

    // The tool name cut to 100 characters, the summary to 1000 (which marks
    // the fact truncated); the rest stored as given.
    static AIOpsTaskFact make(const QUuid& id, AIAssetID assetID, QStringView tool, QString source, QString collection,
                              std::optional<Date> sampledAt, bool truncated, QStringView summary);

    QUuid id;
    AIAssetID assetID;
    QString tool; // the read tool's wire name
    QString source; // "cache", "ssh", "pve" or "local"
    QString collection; // "observed", "stale", "missing", ...
    std::optional<Date> sampledAt;
    bool truncated = false;
    QString summary;

    friend bool operator==(const AIOpsTaskFact&, const AIOpsTaskFact&) = default;
};

struct AIOpsTaskCommandResult {
    QUuid proposalID;
    AIOpsTaskActionState state = AIOpsTaskActionState::waitingApproval;
    std::optional<qint64> exitCode;
    Date recordedAt;

    friend bool operator==(const AIOpsTaskCommandResult&, const AIOpsTaskCommandResult&) = default;
};

struct AIOpsTask {
    static constexpr qsizetype maximumGoalCharacters = 4000;
    static constexpr qsizetype maximumTechnicalGoalCharacters = 3900;
    static constexpr size_t maximumScopeEntries = 128;
    static constexpr size_t maximumContinuationTurns = 256;
    static constexpr size_t maximumFacts = 64;
    static constexpr double evidenceMaximumAge = 60; // seconds
    static constexpr double dockerObservationWindow = 20; // seconds
    static constexpr qsizetype maximumFactSummaryCharacters = 2000;

    // A new task, investigating, with the criteria of its kind and policy.
    // The goal is cut to 4000 characters; under technicalStateOnly to 3900
    // followed by the note on the acceptance scope. The scope keeps its first
    // 128 entries, which are also the original scope.
    static AIOpsTask make(const QUuid& id, const QUuid& sessionID, const QUuid& turnID, QStringView goal,
                          AIOpsTaskKind kind, std::vector<AIOpsTaskScope> scope,
                          AIOpsTaskAcceptancePolicy acceptancePolicy, const Date& createdAt);

    QUuid id;
    QUuid sessionID;
    QUuid turnID;
    QString goal;
    AIOpsTaskKind kind = AIOpsTaskKind::investigation;
    std::optional<AIOpsTaskAcceptancePolicy> acceptancePolicy; // absent in older records: applicationRecovery
    std::vector<AIOpsTaskScope> scope;
    std::optional<std::vector<AIOpsTaskScope>> originalScope;
    std::optional<std::vector<QUuid>> continuationTurnIDs;
    std::optional<Date> readOnlyRecheckStartedAt;
    std::optional<Date> readOnlyRecheckCompletedAt;
    Date createdAt;
    Date updatedAt;
    AIOpsTaskStatus status = AIOpsTaskStatus::investigating;
    std::vector<AIOpsTaskCriterion> criteria;
    std::vector<AIOpsTaskFact> facts;
    std::vector<AIOpsTaskCommandResult> commandResults;
    bool evidenceTruncated = false;
    bool requiresFreshAuthorization = false;
    std::optional<QString> incompleteReason;

    // The turn that created the task or one that continues it.
    bool includesTurn(const QUuid& turn) const;
    // investigating, waitingApproval, executing, verifying or outcomeUnknown.
    bool isActive() const;
    // Passes the goal, the reason and every fact summary through `transform`
    // (the caller's secret redaction) and re-applies their bounds.
    void sanitize(const std::function<QString(const QString&)>& transform);

    // ---- Lifecycle ----
    // Throws invalidEvidence at 256 continuation turns; the task's own turn
    // or a known one changes nothing.
    void addContinuationTurn(const QUuid& turn);
    void beginReadOnlyRecheck(const Date& at);
    // Adds a resource found under `parent` when the scope has 1 to 127
    // entries, does not hold the asset yet, and holds the parent under the
    // same connection fingerprint; otherwise nothing changes.
    void extendScope(const AIOpsTaskScope& entry, const AIAssetID& parent);
    // A fact of an asset in scope with a new id; the oldest beyond 64 go.
    void appendFact(const AIOpsTaskFact& fact, const Date& at);
    void recordCommandResult(const QUuid& proposalID, AIOpsTaskActionState state, std::optional<qint64> exitCode,
                             const Date& at);
    // Throws AIOpsTaskValidationError and leaves the task unchanged when the
    // criterion or its evidence does not qualify.
    void passCriterion(AIOpsCriterionKind kind, const std::vector<QUuid>& evidenceIDs, const Date& at);
    void resetCriterion(AIOpsCriterionKind kind);
    void expireStaleCriteria(const Date& at);
    void finishEvaluation(const Date& at);
    // The user stopped the task's turn. A task executing or verifying is
    // judged by what its commands returned: outcomeUnknown while one of them
    // is still under way (submitted, its receipt not back) or came back
    // unknown, otherwise stopped; verified, failed and outcomeUnknown stay,
    // anything else is stopped. A fresh authorisation is required after.
    void stop(const Date& at);
    // A command of the task was sent and its receipt is not back yet.
    bool hasCommandUnderWay() const;
    // The user stopped the turn: every command result still waiting for
    // approval becomes stopped (its proposal is withdrawn with the stop,
    // never run), and a task that was waiting for approval is stopped.
    void stopPendingCommands(const Date& at);
    // Brings a stored task into a safe state when the application starts.
    // An active task becomes outcomeUnknown only when some held result is
    // unknown or a write's result (submitted, commandSucceeded) has no later
    // verification (a technicalStateVerified result, or a passed criterion
    // whose evidence was all sampled after it); otherwise it ends stopped
    // (investigating, waiting for approval) or partial (executing,
    // verifying), each with its reason.
    void reconcileAfterLaunch(const Date& at);

    // The bounded account of the task for the model: the statement that it
    // grants nothing, the goal, the status and the last 8 facts (within 8192
    // UTF-8 bytes), cut to 2000 characters.
    QString factSummary(const Date& now) const;

    AIOpsTaskAcceptancePolicy effectivePolicy() const
    {
        return acceptancePolicy.value_or(AIOpsTaskAcceptancePolicy::applicationRecovery);
    }

    friend bool operator==(const AIOpsTask&, const AIOpsTask&) = default;

private:
    bool hasUnknownResult() const;
    bool hasUnverifiedWrite() const;
    bool scopeNames(const AIAssetID& asset) const;
    const AIOpsTaskFact* factWithID(const QUuid& id) const;
};

namespace json {

template <>
struct Codec<AIOpsTaskKind> : EnumCodec<AIOpsTaskKind> {
    static constexpr const char* noun = "task kind";
    static constexpr auto& cases = aiOpsTaskKindTable;
};
template <>
struct Codec<AIOpsTaskAcceptancePolicy> : EnumCodec<AIOpsTaskAcceptancePolicy> {
    static constexpr const char* noun = "acceptance policy";
    static constexpr auto& cases = aiOpsTaskAcceptancePolicyTable;
};
template <>
struct Codec<AIOpsTaskStatus> : EnumCodec<AIOpsTaskStatus> {
    static constexpr const char* noun = "task status";
    static constexpr auto& cases = aiOpsTaskStatusTable;
};
template <>
struct Codec<AIOpsCriterionKind> : EnumCodec<AIOpsCriterionKind> {
    static constexpr const char* noun = "criterion kind";
    static constexpr auto& cases = aiOpsCriterionKindTable;
};
template <>
struct Codec<AIOpsCriterionState> : EnumCodec<AIOpsCriterionState> {
    static constexpr const char* noun = "criterion state";
    static constexpr auto& cases = aiOpsCriterionStateTable;
};
template <>
struct Codec<AIOpsTaskActionState> : EnumCodec<AIOpsTaskActionState> {
    static constexpr const char* noun = "task action state";
    static constexpr auto& cases = aiOpsTaskActionStateTable;
};

// The task records are written with their field names as keys; unknown keys
// are ignored, absent optionals left out, timestamps in the default date
// form; no bound is re-applied on reading (a record is taken as stored),
// but each asset identity is read strictly.
template <>
struct Codec<AIOpsTaskScope> {
    static AIOpsTaskScope decode(const Json& j, const std::string& path);
    static Json encode(const AIOpsTaskScope& scope);
};
template <>
struct Codec<AIOpsTaskCriterion> : RecordCodec<AIOpsTaskCriterion> {
    static auto fields()
    {
        return std::tuple{field("kind", &AIOpsTaskCriterion::kind), field("title", &AIOpsTaskCriterion::title),
                          field("state", &AIOpsTaskCriterion::state),
                          field("evidenceIDs", &AIOpsTaskCriterion::evidenceIDs)};
    }
};
template <>
struct Codec<AIOpsTaskFact> {
    static AIOpsTaskFact decode(const Json& j, const std::string& path);
    static Json encode(const AIOpsTaskFact& fact);
};
template <>
struct Codec<AIOpsTaskCommandResult> : RecordCodec<AIOpsTaskCommandResult> {
    static auto fields()
    {
        return std::tuple{field("proposalID", &AIOpsTaskCommandResult::proposalID),
                          field("state", &AIOpsTaskCommandResult::state),
                          field("exitCode", &AIOpsTaskCommandResult::exitCode),
                          field("recordedAt", &AIOpsTaskCommandResult::recordedAt)};
    }
};
template <>
struct Codec<AIOpsTask> {
    static AIOpsTask decode(const Json& j, const std::string& path);
    static Json encode(const AIOpsTask& task);
};

} // namespace json
} // namespace tw
