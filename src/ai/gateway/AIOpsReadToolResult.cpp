/*
 * Writes a read result as JSON: encodedJSON runs the codec for the result, which in turn uses the
 * one for listed assets.
 */
#include "ai/gateway/AIOpsReadToolResult.h"

namespace tw {

QByteArray AIOpsReadToolResult::encodedJSON() const
{
    // Sorting happens here, so the order of the set calls in the codecs does not affect the bytes.
    return json::canonicalSerialize(json::encode(*this));
}

namespace json {

Json Codec<AIOpsReadToolResult::ListedAsset>::encode(const AIOpsReadToolResult::ListedAsset& asset)
{
    return ObjectWriter()
        .set("assetID", asset.assetID)
        .set("displayName", asset.displayName)
        .set("source", asset.source)
        .setOptional("sampledAt", asset.sampledAt)
        .take();
}

Json Codec<AIOpsReadToolResult>::encode(const AIOpsReadToolResult& result)
{
    ObjectWriter writer;
    writer.set("sessionID", result.sessionID)
        .set("turnID", result.turnID)
        .set("tool", result.tool)
        .set("collection", result.collection);
    // A listing that found nothing is written as an empty array, which keeps it distinct from a
    // single-asset read, where the member is absent.
    if (result.assets) {
        Json assets = Json::array();
        for (const AIOpsReadToolResult::ListedAsset& asset : *result.assets)
            assets.push_back(json::encode(asset));
        writer.setJson("assets", std::move(assets));
    }
    writer.setOptional("observation", result.observation)
        .set("truncated", result.truncated)
        .setOptional("catalogReadAt", result.catalogReadAt);
    return writer.take();
}

} // namespace json
} // namespace tw
