/*
 * Routes one tool call either to the action tools or to read(), and answers with a result that
 * carries the call's id. A call that names a device passes the catalog lookup and the grant check
 * before the reader is awaited. Failures up to that point leave as exceptions, while those of the
 * reader become error payloads unless the call was cancelled. Device lists are paged from a
 * snapshot stored per grant id, so a call with a cursor needs an earlier one without a cursor
 * under the same grant.
 */
#include "ai/gateway/AIOpsToolGateway.h"

#include "ai/gateway/AIOpsToolErrorCode.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Date.h"

#include <QCoreApplication>
#include <QThread>

namespace tw {

// The match is exact and case-sensitive. Any other name goes on to read(), where decoding the
// request has to deal with it.
bool isActionToolName(const QString& name)
{
    return name == QLatin1String("propose_action") || name == QLatin1String("propose_ssh_command")
        || name == QLatin1String("ssh_exec");
}

AIOpsToolGateway::AIOpsToolGateway(AIDeviceCatalog& catalog, AIDeviceReadServing& reader)
    : catalog_(catalog), reader_(reader)
{
}

AIAssetID AIOpsToolGateway::deviceID(const AIDeviceCatalogEntry& entry, const AIReadGrant& grant)
{
    // A direct grant wins over the parent: a container that the grant itself lists is attributed
    // to the container, even when its host is listed too.
    for (const AIDeviceCatalogEntry& granted : grant.entries)
        if (granted.assetID() == entry.assetID())
            return entry.assetID();
    // Example: container C with parent host H, where the grant lists only H, gives H. Whether H is
    // granted is not tested here; read() calls this only after permits() has accepted the entry.
    const AIAssetKind kind = entry.assetID().kind();
    if ((kind == AIAssetKind::systemdUnit || kind == AIAssetKind::dockerContainer
         || kind == AIAssetKind::configuredEndpoint)
        && entry.parentID)
        return *entry.parentID;
    return entry.assetID();
}

AIDeviceReadResult AIOpsToolGateway::errorResult(const AIAssetID& assetID, const std::exception_ptr& failure)
{
    // The collection and the payload are both derived from the same failure, so the two describe
    // one cause.
    const AIOpsToolErrorCode mapped = errorCode(failure);
    AIDeviceReadResult result;
    result.assetID = assetID;
    result.source = AIReadSource::local;
    result.sampledAt = Date::now();
    result.collection = mapped.collection;
    result.payload = toolErrorPayload(failure);
    return result;
}

QCoro::Task<AIOpsToolResult> AIOpsToolGateway::execute(AIOpsToolCall call, AIOpsToolContext context,
                                                      std::stop_token stop)
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    throwIfCancelled(stop);
    if (isActionToolName(call.name)) {
        if (!actions_)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
        QCoro::Task<AIOpsToolResult> acting = actions_->executeAction(std::move(call), std::move(context), stop);
        co_return co_await std::move(acting);
    }
    QCoro::Task<AIOpsToolResult> reading = read(std::move(call), std::move(context), stop);
    co_return co_await std::move(reading);
}

QCoro::Task<AIOpsToolResult> AIOpsToolGateway::read(AIOpsToolCall call, AIOpsToolContext context,
                                                   std::stop_token stop)
{
    // Decoding stands outside the try block below, so a malformed call fails as an exception
    // instead of becoming an error result.
    const AIDeviceReadRequest request = AIDeviceReadRequest::decode(call.name, call.arguments);
    // Listing comes before the assetID check because it concerns no single device.
    if (request.tool == AIDeviceReadTool::listDevices)
        co_return listDevices(call, request, context.grant);
    if (!request.assetID)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);

    const AIDeviceCatalogSnapshot snapshot = catalog_.snapshot();
    const AIDeviceCatalogEntry* found = nullptr;
    for (const AIDeviceCatalogEntry& entry : snapshot.entries())
        if (entry.assetID() == *request.assetID) {
            found = &entry;
            break;
        }
    // An unknown device and one outside the grant end in the same invalidSelection, so the failure
    // does not tell the two apart.
    if (!found)
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
    const AIDeviceCatalogEntry entry = *found;
    if (!context.grant.permits(entry, readCategory(request.tool)))
        throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);

    const AIAssetID attributed = deviceID(entry, context.grant);
    std::exception_ptr failure;
    // Encoding within the budget happens inside the try as well, so a failure of modelJSON() is
    // also answered with an error result.
    try {
        QCoro::Task<AIDeviceReadResult> reading = reader_.read(request, context.grant, stop);
        AIDeviceReadResult result = co_await std::move(reading);
        co_return AIOpsToolResult{call.id, result.modelJSON(resultBudget, {}), attributed};
    } catch (...) {
        failure = std::current_exception();
    }
    // Once a stop was requested, whatever error the read ended with counts as cancellation. A read
    // that succeeds despite the stop has already returned its result above.
    if (isCancellation(failure) || stop.stop_requested())
        throw CancellationError();
    // The result names the requested asset while the attribution may name its parent: a failed
    // read of container C under granted host H carries C inside and H as deviceID.
    co_return AIOpsToolResult{call.id, errorResult(*request.assetID, failure), attributed};
}

AIOpsToolResult AIOpsToolGateway::listDevices(const AIOpsToolCall& call, const AIDeviceReadRequest& request,
                                              const AIReadGrant& grant)
{
    QList<AIDeviceCatalogEntry> kept;
    // The snapshot needs a name of its own: a temporary inside the range expression could be
    // destroyed before the loop walks its entries.
    const AIDeviceCatalogSnapshot current = catalog_.snapshot();
    for (const AIDeviceCatalogEntry& entry : current.entries())
        if (grant.permits(entry, AIReadCategory::context))
            kept.push_back(entry);

    const AIDeviceCatalogSnapshot* snapshot = nullptr;
    if (request.cursor) {
        const auto stored = pages_.find(grant.id);
        if (stored == pages_.end())
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidCursor);
        // The list as the grant permits it now must still have the stored revision. Otherwise the
        // cursor is refused, so that one listing is not put together from two different states.
        if (AIDeviceCatalogSnapshot(kept).revision() != stored->second.revision())
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidCursor);
        snapshot = &stored->second;
    } else {
        // Starting without a cursor replaces the grant's earlier snapshot, and later cursors are
        // judged against the new one. The pointer stays good because std::map does not move its
        // elements.
        snapshot = &(pages_.insert_or_assign(grant.id, AIDeviceCatalogSnapshot(kept)).first->second);
    }
    const AIDeviceCatalogPage page = snapshot->page(request.cursor);

    AIJSONValue::Array devices;
    for (const AIDeviceCatalogEntry& entry : page.entries)
        devices.push_back(AIJSONValue::object({{QStringLiteral("assetID"), assetJSONObject(entry.assetID())},
                                               {QStringLiteral("name"), AIJSONValue::string(entry.reference.displayName())}}));
    AIDeviceReadResult result;
    result.source = AIReadSource::local;
    result.sampledAt = Date::now();
    result.collection = AIReadCollection::observed;
    result.payload = AIJSONValue::object(
        {{QStringLiteral("devices"), AIJSONValue::array(std::move(devices))},
         {QStringLiteral("total"), AIJSONValue::number(double(page.total))},
         {QStringLiteral("nextCursor"), page.nextCursor ? AIJSONValue::string(*page.nextCursor) : AIJSONValue::null()}});
    return AIOpsToolResult{call.id, result.modelJSON(resultBudget, {}), std::nullopt};
}

} // namespace tw
