#pragma once

// The lasting trace of one agent investigation (one agent session scoped to
// one server): the assets it may look at, the user's prompts and the
// evidence of every read-tool call made during it. One record is stored per
// investigation as "<id>.history.json" (see AIOpsInvestigationRepository).
//
// Every record passes isValid() before it is read or written: at most 100
// assets in scope (pairwise different identities), 64 prompts, 64 evidence
// items of at most 100 assets each, every evidence asset inside the scope,
// and texts bounded in UTF-8 bytes (server name, title, display names,
// stable identifiers and source keys 256, a prompt 4096).
//
// File form: compact JSON, keys the field names, UUIDs upper case (read in
// either case), dates seconds since 2001-01-01, absent optionals left out
// (null reads as absent), unknown keys ignored; the nested asset identities
// and observation sources are read strictly.

#include "ai/gateway/AIOpsReadToolResult.h"
#include "ai/scope/AIAssetID.h"
#include "ai/scope/AIObservation.h"
#include "ai/scope/AIReadRequest.h"
#include "foundation/Date.h"
#include "foundation/Json.h"

#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace tw {

// One read-tool call as the agent workspace hands it over: the session and
// turn it belongs to, the tool, and its result (none: the call was refused
// and is recorded as rejected). Not stored.
struct AIOpsHostReadReceipt {
    QUuid sessionID;
    QUuid turnID;
    AIReadToolName tool = AIReadToolName::listAssets;
    std::optional<AIOpsReadToolResult> result;
};

// One asset as a read saw it.
struct AIOpsEvidenceAsset {
    static constexpr qsizetype maximumTextBytes = 256;
    // A value is fresh for 60 seconds after it was sampled.
    static constexpr double freshnessSeconds = 60;

    AIAssetID assetID;
    QString displayName;
    std::optional<AIObservationSource> source;
    std::optional<Date> sampledAt;
    std::optional<AIObservationStatus> status;
    AICollectionResult collection = AICollectionResult::observed;

    // unknown unless observed with a sample time at most 60 s before `now`
    // (fresh) or earlier (stale); a sample time after `now` is unknown.
    AIFreshness freshness(const Date& now) const;

    // A status, when present, agrees with the collection (observed: a sample
    // time; otherwise status unknown and no time); the display name, the
    // stable identifier and the source key fit 256 UTF-8 bytes.
    bool isValid() const;

    friend bool operator==(const AIOpsEvidenceAsset&, const AIOpsEvidenceAsset&) = default;
};

enum class AIOpsInvestigationOutcome { running, completed, unknown, notStarted };

inline constexpr json::EnumTable<AIOpsInvestigationOutcome, 4> aiOpsInvestigationOutcomeTable{{
    {AIOpsInvestigationOutcome::running, "running"},
    {AIOpsInvestigationOutcome::completed, "completed"},
    {AIOpsInvestigationOutcome::unknown, "unknown"},
    {AIOpsInvestigationOutcome::notStarted, "notStarted"},
}};

QString rawValue(AIOpsInvestigationOutcome outcome);
std::optional<AIOpsInvestigationOutcome> aiOpsInvestigationOutcomeFromRawValue(QStringView text);

// One row of the investigation history list (built by the agent workspace
// from the repository's listing and the records). Not stored.
struct AIOpsInvestigationSummary {
    QUuid id;
    QString title;
    QString serverName;
    Date updatedAt;
    AIOpsInvestigationOutcome outcome = AIOpsInvestigationOutcome::unknown;
    qsizetype assetCount = 0;

    friend bool operator==(const AIOpsInvestigationSummary&, const AIOpsInvestigationSummary&) = default;
};

// The evidence of one read-tool call.
struct AIOpsToolEvidence {
    enum class Outcome { returned, rejected };

    static constexpr size_t maximumAssets = 100;

    QUuid id;
    QUuid sessionID; // the record's id
    QUuid turnID;
    AIReadToolName tool = AIReadToolName::listAssets;
    Date recordedAt;
    Outcome outcome = Outcome::returned;
    std::optional<AICollectionResult> collection; // none for a rejected call
    std::vector<AIOpsEvidenceAsset> assets;
    bool truncated = false;

    friend bool operator==(const AIOpsToolEvidence&, const AIOpsToolEvidence&) = default;
};

inline constexpr json::EnumTable<AIOpsToolEvidence::Outcome, 2> aiOpsToolEvidenceOutcomeTable{{
    {AIOpsToolEvidence::Outcome::returned, "returned"},
    {AIOpsToolEvidence::Outcome::rejected, "rejected"},
}};

QString rawValue(AIOpsToolEvidence::Outcome outcome);

// One prompt the user gave in the investigation.
struct AIOpsHistoryPrompt {
    static constexpr qsizetype maximumTextBytes = 4096;

    QUuid id;
    std::optional<QUuid> turnID;
    QString text;
    Date createdAt;

    friend bool operator==(const AIOpsHistoryPrompt&, const AIOpsHistoryPrompt&) = default;
};

// The whole content of one record file.
struct AIOpsInvestigationRecord {
    static constexpr int currentVersion = 1;
    static constexpr size_t maximumAssets = 100;
    static constexpr size_t maximumPrompts = 64;
    static constexpr size_t maximumEvidence = 64;
    static constexpr qsizetype maximumTextBytes = 256; // server name, custom title

    int version = currentVersion;
    QUuid id;
    QUuid serverID;
    QString serverName;
    Date createdAt;
    Date updatedAt;
    std::vector<AIOpsEvidenceAsset> assets; // the scope evidence may refer to
    std::vector<AIOpsHistoryPrompt> prompts; // oldest first
    std::vector<AIOpsToolEvidence> evidence; // oldest first
    bool evidenceTruncated = false;
    bool promptsTruncated = false;
    std::optional<QString> customTitle;

    bool isValid() const;

    friend bool operator==(const AIOpsInvestigationRecord&, const AIOpsInvestigationRecord&) = default;
};

namespace json {

template <>
struct Codec<AIOpsInvestigationOutcome> : EnumCodec<AIOpsInvestigationOutcome> {
    static constexpr const char* noun = "investigation outcome";
    static constexpr auto& cases = aiOpsInvestigationOutcomeTable;
};
template <>
struct Codec<AIOpsToolEvidence::Outcome> : EnumCodec<AIOpsToolEvidence::Outcome> {
    static constexpr const char* noun = "evidence outcome";
    static constexpr auto& cases = aiOpsToolEvidenceOutcomeTable;
};

// {"assetID", "displayName", "source"?, "sampledAt"?, "status"?, "collection"}.
template <>
struct Codec<AIOpsEvidenceAsset> {
    static AIOpsEvidenceAsset decode(const Json& j, const std::string& path);
    static Json encode(const AIOpsEvidenceAsset& asset);
};

// {"id", "sessionID", "turnID", "tool", "recordedAt", "outcome",
// "collection"?, "assets", "truncated"}.
template <>
struct Codec<AIOpsToolEvidence> : RecordCodec<AIOpsToolEvidence> {
    static auto fields()
    {
        return std::tuple{field("id", &AIOpsToolEvidence::id),
                          field("sessionID", &AIOpsToolEvidence::sessionID),
                          field("turnID", &AIOpsToolEvidence::turnID),
                          field("tool", &AIOpsToolEvidence::tool),
                          field("recordedAt", &AIOpsToolEvidence::recordedAt),
                          field("outcome", &AIOpsToolEvidence::outcome),
                          field("collection", &AIOpsToolEvidence::collection),
                          field("assets", &AIOpsToolEvidence::assets),
                          field("truncated", &AIOpsToolEvidence::truncated)};
    }
};

// {"id", "turnID"?, "text", "createdAt"}.
template <>
struct Codec<AIOpsHistoryPrompt> : RecordCodec<AIOpsHistoryPrompt> {
    static auto fields()
    {
        return std::tuple{field("id", &AIOpsHistoryPrompt::id), field("turnID", &AIOpsHistoryPrompt::turnID),
                          field("text", &AIOpsHistoryPrompt::text),
                          field("createdAt", &AIOpsHistoryPrompt::createdAt)};
    }
};

// The record's twelve keys, "customTitle" the only optional one. Decoding
// does not apply isValid(); the repository does.
template <>
struct Codec<AIOpsInvestigationRecord> : RecordCodec<AIOpsInvestigationRecord> {
    static auto fields()
    {
        using R = AIOpsInvestigationRecord;
        return std::tuple{field("version", &R::version),
                          field("id", &R::id),
                          field("serverID", &R::serverID),
                          field("serverName", &R::serverName),
                          field("createdAt", &R::createdAt),
                          field("updatedAt", &R::updatedAt),
                          field("assets", &R::assets),
                          field("prompts", &R::prompts),
                          field("evidence", &R::evidence),
                          field("evidenceTruncated", &R::evidenceTruncated),
                          field("promptsTruncated", &R::promptsTruncated),
                          field("customTitle", &R::customTitle)};
    }
};

} // namespace json
} // namespace tw
