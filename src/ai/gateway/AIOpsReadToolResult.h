#pragma once

// What one read of the bounded read-tool gateway yields: the session and
// turn it was made for, the tool, how the collection went, the assets it
// listed or the observation of one asset, whether it was cut, and when the
// device catalog was read for it. Wrapped in a host read receipt it becomes
// tool evidence of the session's investigation. Only written, never read
// back.

#include "ai/scope/AIAssetID.h"
#include "ai/scope/AIObservation.h"
#include "ai/scope/AIReadRequest.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace tw {

struct AIOpsReadToolResult {
    struct ListedAsset {
        AIAssetID assetID;
        QString displayName;
        AIObservationSource source;
        // Internet date-time text ("2025-03-01T08:15:30Z").
        std::optional<QString> sampledAt;

        friend bool operator==(const ListedAsset&, const ListedAsset&) = default;
    };

    QUuid sessionID;
    QUuid turnID;
    AIReadToolName tool = AIReadToolName::listAssets;
    AICollectionResult collection = AICollectionResult::observed;
    std::optional<std::vector<ListedAsset>> assets;
    std::optional<AIObservation> observation;
    bool truncated = false;
    // Internet date-time text.
    std::optional<QString> catalogReadAt;

    // The canonical JSON (members sorted, compact): the bytes that are
    // counted against a result budget.
    QByteArray encodedJSON() const;

    friend bool operator==(const AIOpsReadToolResult&, const AIOpsReadToolResult&) = default;
};

namespace json {

// {"assetID", "displayName", "source", "sampledAt"?}.
template <>
struct Codec<AIOpsReadToolResult::ListedAsset> {
    static Json encode(const AIOpsReadToolResult::ListedAsset& asset);
};

// {"sessionID", "turnID", "tool", "collection", "assets"?, "observation"?,
// "truncated", "catalogReadAt"?}: UUIDs as text, the tool as its wire name,
// the collection as its case name; absent members are left out.
template <>
struct Codec<AIOpsReadToolResult> {
    static Json encode(const AIOpsReadToolResult& result);
};

} // namespace json
} // namespace tw
