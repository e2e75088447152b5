/*
 * Checks investigation records against their size, identity and scope limits, and converts
 * evidence assets to and from JSON. The record's isValid() first collects the identities in scope,
 * then holds every evidence item against that set, and applies the asset's own isValid() to scope
 * and evidence assets alike. Freshness is worked out from the time passed in and is not stored.
 */
#include "ai/history/AIOpsInvestigationRecord.h"

#include <QSet>

#include <cmath>
#include <unordered_set>

namespace tw {

namespace {

// Counts encoded bytes, not characters: 100 euro signs have a QString size of 100 but take 300
// bytes, which is over a limit of 256.
bool fitsBytes(const QString& text, qsizetype maximum)
{
    return text.toUtf8().size() <= maximum;
}

} // namespace

QString rawValue(AIOpsInvestigationOutcome outcome)
{
    return json::enumText(aiOpsInvestigationOutcomeTable, outcome);
}

std::optional<AIOpsInvestigationOutcome> aiOpsInvestigationOutcomeFromRawValue(QStringView text)
{
    return json::enumFromText(aiOpsInvestigationOutcomeTable, text);
}

QString rawValue(AIOpsToolEvidence::Outcome outcome)
{
    return json::enumText(aiOpsToolEvidenceOutcomeTable, outcome);
}

AIFreshness AIOpsEvidenceAsset::freshness(const Date& now) const
{
    if (collection != AICollectionResult::observed || !sampledAt)
        return AIFreshness::unknown;
    const double age = now.secondsSince(*sampledAt);
    // Without the finite test a NaN age would fail both comparisons and come out as stale. An age
    // of exactly 60 is still fresh, 61 is stale, and -1 is unknown.
    if (!std::isfinite(age) || age < 0)
        return AIFreshness::unknown;
    return age <= freshnessSeconds ? AIFreshness::fresh : AIFreshness::stale;
}

bool AIOpsEvidenceAsset::isValid() const
{
    // Without a status, the sample time is not held against the collection: an observed asset with
    // neither passes, and freshness() reports it as unknown.
    if (status) {
        if (collection == AICollectionResult::observed) {
            if (!sampledAt)
                return false;
        } else if (*status != AIObservationStatus::unknown || sampledAt) {
            return false;
        }
    }
    return fitsBytes(displayName, maximumTextBytes) && fitsBytes(assetID.stableID(), maximumTextBytes)
        && (!source || fitsBytes(source->key(), maximumTextBytes));
}

bool AIOpsInvestigationRecord::isValid() const
{
    if (customTitle && !fitsBytes(*customTitle, maximumTextBytes))
        return false;
    if (version != currentVersion)
        return false;
    if (assets.size() > maximumAssets)
        return false;
    if (!fitsBytes(serverName, maximumTextBytes))
        return false;
    // Serves twice: a failed insert reveals a duplicate asset here, and the evidence loop below
    // looks its assets up in it.
    std::unordered_set<AIAssetID> scope;
    for (const AIOpsEvidenceAsset& asset : assets) {
        if (!scope.insert(asset.assetID).second)
            return false;
    }
    for (const AIOpsEvidenceAsset& asset : assets) {
        if (!asset.isValid())
            return false;
    }
    if (prompts.size() > maximumPrompts)
        return false;
    QSet<QUuid> promptIDs;
    for (const AIOpsHistoryPrompt& prompt : prompts) {
        if (promptIDs.contains(prompt.id))
            return false;
        promptIDs.insert(prompt.id);
    }
    for (const AIOpsHistoryPrompt& prompt : prompts) {
        if (!fitsBytes(prompt.text, AIOpsHistoryPrompt::maximumTextBytes))
            return false;
    }
    if (evidence.size() > maximumEvidence)
        return false;
    QSet<QUuid> evidenceIDs;
    for (const AIOpsToolEvidence& item : evidence) {
        if (evidenceIDs.contains(item.id))
            return false;
        evidenceIDs.insert(item.id);
    }
    for (const AIOpsToolEvidence& item : evidence) {
        if (item.sessionID != id || item.assets.size() > AIOpsToolEvidence::maximumAssets)
            return false;
        for (const AIOpsEvidenceAsset& asset : item.assets) {
            // Scope is matched by identity alone, so evidence may show another name or status than
            // the scope's asset with the same identity.
            if (!scope.contains(asset.assetID) || !asset.isValid())
                return false;
        }
        // A rejected call has nothing to show. The reverse is not required: a returned item may
        // have no assets.
        if (item.outcome == AIOpsToolEvidence::Outcome::rejected && (!item.assets.empty() || item.collection))
            return false;
    }
    return true;
}

namespace json {

AIOpsEvidenceAsset Codec<AIOpsEvidenceAsset>::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    auto assetID = reader.required<AIAssetID>("assetID");
    auto displayName = reader.required<QString>("displayName");
    auto source = reader.optional<AIObservationSource>("source");
    const auto sampledAt = reader.optional<Date>("sampledAt");
    const auto status = reader.optional<AIObservationStatus>("status");
    const auto collection = reader.required<AICollectionResult>("collection");
    // Aggregate initialisation goes by position, so a member added to the struct needs its value
    // at the same place here.
    return AIOpsEvidenceAsset{std::move(assetID), std::move(displayName), std::move(source), sampledAt, status,
                              collection};
}

// The keys must stay the same as in decode(); an optional one renamed on one side only would read
// back as absent.
Json Codec<AIOpsEvidenceAsset>::encode(const AIOpsEvidenceAsset& asset)
{
    return ObjectWriter()
        .set("assetID", asset.assetID)
        .set("displayName", asset.displayName)
        .setOptional("source", asset.source)
        .setOptional("sampledAt", asset.sampledAt)
        .setOptional("status", asset.status)
        .set("collection", asset.collection)
        .take();
}

} // namespace json
} // namespace tw
