/*
 * Answers a read request from the items the cached bridge holds, in one synchronous pass. read
 * first refuses what is oversized, unparsable or out of scope, then takes a single copy of the
 * bridge's items and works from it for the rest of the call. A listing is filtered by the scope;
 * any other tool looks up one asset and wraps its last sample, or the reason there is none, in an
 * observation. Answers built from the items leave through fitted, which enforces the size limit.
 */
#include "ai/gateway/AIOpsReadToolGateway.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "runtime/ServerRuntimeStatus.h"

#include <unordered_set>

namespace tw {

namespace {

using Item = AIOpsCachedReadBridge::Item;

[[noreturn]] void refuse()
{
    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
}

// Why an asset of this server has no sample: its last problem, when there is
// one, else what the transport check saw.
AICollectionResult unobservedCollection(const ServerRuntimeStatus& status)
{
    // A recorded issue outranks the transport phase: a server with rejected credentials that is
    // also unreachable gives permissionDenied, not unreachable.
    if (status.issue) {
        switch (status.issue->kind) {
        case ServerRuntimeIssueKind::credentialsMissing: return AICollectionResult::notConfigured;
        case ServerRuntimeIssueKind::credentialsRejected:
        case ServerRuntimeIssueKind::hostKeyUntrusted:
        case ServerRuntimeIssueKind::authorizationRequired:
        case ServerRuntimeIssueKind::permissionDenied:
        case ServerRuntimeIssueKind::tlsFailed: return AICollectionResult::permissionDenied;
        case ServerRuntimeIssueKind::offline: return AICollectionResult::unreachable;
        case ServerRuntimeIssueKind::failed: return AICollectionResult::sourceError;
        }
    }
    if (status.transport == ServerTransportPhase::unreachable)
        return AICollectionResult::unreachable;
    // Reached with no issue and a transport not known to be unreachable, so the missing sample is
    // put down to the source.
    return AICollectionResult::sourceError;
}

// The tools the stores can answer: those that read an asset's state.
bool readsState(AIReadToolName tool)
{
    switch (tool) {
    case AIReadToolName::getAssetStatus:
    case AIReadToolName::getSystemdStatus:
    case AIReadToolName::getDockerStatus:
    case AIReadToolName::probeEndpoint: return true;
    // list_assets also lands here, but read answers it before asking. The journal, log and task
    // tools keep the notConfigured result that read starts from.
    default: return false;
    }
}

} // namespace

AIOpsReadToolGateway::AIOpsReadToolGateway(AIOpsCachedReadBridge bridge, qint64 maximumRequestBytes,
                                           qint64 maximumResultBytes, std::function<Date()> clock)
    : bridge_(std::move(bridge)),
      maximumRequestBytes_(maximumRequestBytes),
      maximumResultBytes_(maximumResultBytes),
      clock_(std::move(clock))
{
}

AIOpsReadToolResult AIOpsReadToolGateway::read(const QByteArray& requestBytes, const AIReadScope& scope,
                                               const QUuid& turnID) const
{
    // The size is checked before parsing, so an oversized request costs no parsing. With the
    // default limit, 4,096 bytes pass and 4,097 are refused.
    if (requestBytes.size() > maximumRequestBytes_ || scope.sessionID.isNull() || turnID.isNull())
        refuse();
    const AIReadRequest request = json::decode<AIReadRequest>(json::parseStrict(requestBytes));
    if (!scope.allows(request))
        refuse();

    AIOpsReadToolResult result;
    result.sessionID = scope.sessionID;
    result.turnID = turnID;
    result.tool = request.tool();
    // Without a directory it can trust the bridge lists nothing, which
    // would read as "no such asset": say the source failed instead.
    if (!bridge_.isDirectoryAuthoritative()) {
        // catalogReadAt is still unset at this point, so this answer claims no catalog time.
        result.collection = AICollectionResult::sourceError;
        return result;
    }
    // This list has to live until the end of the call, because `found` below points into it.
    const QList<Item> items = bridge_.items();
    result.catalogReadAt = internetDateTimeText(clock_());

    if (request.tool() == AIReadToolName::listAssets) {
        std::vector<AIAssetID> ids;
        ids.reserve(size_t(items.size()));
        for (const Item& item : items)
            ids.push_back(item.reference.assetID());
        const std::vector<AIAssetID> kept = scope.filter(ids);
        // The scope decides which IDs stay, but the loop below walks the items, so the output
        // keeps the bridge's order whatever order the filter returns.
        const std::unordered_set<AIAssetID> keptSet(kept.begin(), kept.end());
        std::vector<AIOpsReadToolResult::ListedAsset> assets;
        assets.reserve(kept.size());
        std::unordered_set<AIAssetID> listed;
        for (const Item& item : items) {
            const AIAssetID& id = item.reference.assetID();
            if (keptSet.contains(id)) {
                // The first item with an ID wins. A later duplicate is dropped without marking the
                // result truncated, since no asset is lost.
                if (listed.insert(id).second)
                    assets.push_back({id, item.reference.displayName(), item.source,
                                      item.sampledAt ? std::optional<QString>(internetDateTimeText(*item.sampledAt))
                                                     : std::nullopt});
            } else if (scope.allowedAssetIDs.contains(id) && !listed.contains(id)) {
                // An allowed asset past the scope's limit.
                result.truncated = true;
            }
        }
        result.assets = std::move(assets);
        return fitted(std::move(result), maximumResultBytes_);
    }

    const AIAssetID& target = *request.assetID();
    const Item* found = nullptr;
    for (const Item& item : items) {
        if (item.reference.assetID() == target) {
            found = &item;
            break;
        }
    }
    if (!found) {
        result.collection = AICollectionResult::notConfigured;
        return fitted(std::move(result), maximumResultBytes_);
    }

    // These starting values are the whole answer for tools that do not read state: notConfigured,
    // no time, unknown health.
    AICollectionResult collection = AICollectionResult::notConfigured;
    std::optional<Date> observedAt;
    AIObservationStatus status = AIObservationStatus::unknown;
    if (readsState(request.tool())) {
        // The sample time decides whether anything was observed. Without it the item's health is
        // not passed on and the status stays unknown.
        if (found->sampledAt) {
            collection = AICollectionResult::observed;
            observedAt = found->sampledAt;
            status = found->health;
        } else {
            // Problems are recorded per server, so assets of one server that lack a sample all
            // give the same reason.
            collection = unobservedCollection(bridge_.source().runtimeStatus(found->server.id));
        }
    }
    result.collection = collection;
    result.observation = AIObservation::make(scope.sessionID, turnID, target, found->source, observedAt, status,
                                             collection, std::nullopt);
    return fitted(std::move(result), maximumResultBytes_);
}

// Encodes the whole result again after each dropped asset. With a limit of 1,000 bytes, a listing
// of 1,250 bytes whose entries take about 100 each loses its last three. A result without assets,
// or one still too large with an empty list, is refused, because nothing else may be cut.
AIOpsReadToolResult AIOpsReadToolGateway::fitted(AIOpsReadToolResult result, qint64 maximumBytes)
{
    while (result.encodedJSON().size() > maximumBytes) {
        if (!result.assets || result.assets->empty())
            refuse();
        result.assets->pop_back();
        result.truncated = true;
    }
    return result;
}

} // namespace tw
