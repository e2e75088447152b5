#include "ai/reads/AIDeviceReadService.h"

#include "ai/reads/AIDataRedactor.h"
#include "ai/reads/AILinuxProbeMetrics.h"
#include "ai/reads/AIRemoteReadCommand.h"
#include "linux/LinuxScripts.h"
#include "foundation/Error.h"

#include <QTimer>

#include <chrono>
#include <cmath>

namespace tw {

namespace {

using ScopeCase = AIDeviceScopeError::Case;

// The read gets a stop token that both the caller's token and the time limit
// request; a read that ends after the limit has passed (usually because the
// limit stopped it) fails with AIReadTimeout.
template <class T>
QCoro::Task<T> withReadTimeLimit(std::function<QCoro::Task<T>(std::stop_token)> read, double seconds,
                                 std::stop_token stop)
{
    throwIfCancelled(stop);
    std::stop_source readStop;
    std::stop_callback forward(stop, [&readStop] { readStop.request_stop(); });
    auto timedOut = std::make_shared<bool>(false);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [timedOut, &readStop] {
        *timedOut = true;
        readStop.request_stop();
    });
    timer.start(std::chrono::milliseconds(qint64(seconds * 1000)));
    std::exception_ptr failure;
    std::optional<T> value;
    try {
        QCoro::Task<T> running = read(readStop.get_token());
        value.emplace(co_await std::move(running));
    } catch (...) {
        failure = std::current_exception();
    }
    timer.stop();
    if (*timedOut && !stop.stop_requested())
        throw AIReadTimeout();
    if (stop.stop_requested())
        throw CancellationError();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*value);
}

qint64 elapsedSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

QString lowerUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}

AIJSONValue textOrNull(const std::optional<QString>& text)
{
    return text ? AIJSONValue::string(*text) : AIJSONValue::null();
}

AIJSONValue finiteOrNull(double value, bool read)
{
    return read && std::isfinite(value) ? AIJSONValue::number(value) : AIJSONValue::null();
}

AIReadCollection collectionOf(AIRemoteReadOutcome outcome)
{
    switch (outcome) {
    case AIRemoteReadOutcome::observed: return AIReadCollection::observed;
    case AIRemoteReadOutcome::permissionDenied: return AIReadCollection::permissionDenied;
    case AIRemoteReadOutcome::sourceError: return AIReadCollection::sourceError;
    }
    return AIReadCollection::sourceError;
}

AIRemoteReadTarget remoteTarget(const AIDeviceCatalogEntry& entry)
{
    AIRemoteReadTargetKind kind = AIRemoteReadTargetKind::other;
    switch (entry.reference.kind()) {
    case AIAssetKind::linuxHost: kind = AIRemoteReadTargetKind::linuxHost; break;
    case AIAssetKind::systemdUnit: kind = AIRemoteReadTargetKind::systemdUnit; break;
    case AIAssetKind::dockerContainer: kind = AIRemoteReadTargetKind::dockerContainer; break;
    default: break;
    }
    return {kind, entry.reference.stableID(), entry.reference.displayName()};
}

std::optional<AIDeviceCatalogEntry> discoveredEntry(const AIDeviceCatalogEntry& host, AIAssetKind kind,
                                                   const QString& stableID, const QString& displayName)
{
    const std::optional<AIAssetReference> reference = AIAssetReference::make(kind, stableID, displayName);
    if (!reference)
        return std::nullopt;
    AIDeviceCatalogEntry entry{*reference,          host.ownerServerID,     host.ownerName,
                               host.connectionFingerprint, AIDeviceTransport::ssh, host.assetID()};
    return entry;
}

} // namespace

AIJSONValue probeMetricsPayload(const QString& probeOutput)
{
    using F = AILinuxMetricField;
    const AILinuxProbeMetrics m(probeOutput);
    const bool memory = m.parsedFields.contains(F::memory) && m.memoryTotal > 0;
    const bool storage = m.parsedFields.contains(F::storage) && m.diskTotal > 0;
    const bool network = m.parsedFields.contains(F::network);
    return AIJSONValue::object({
        {QStringLiteral("hostname"),
         m.hostname == QStringLiteral("\u2014") ? AIJSONValue::null() : AIJSONValue::string(m.hostname)},
        {QStringLiteral("operatingSystem"), textOrNull(m.operatingSystem)},
        {QStringLiteral("kernel"), textOrNull(m.kernelText())},
        {QStringLiteral("cpuModel"), textOrNull(m.cpuModel)},
        {QStringLiteral("cpuCores"), m.cpuCores > 0 ? AIJSONValue::number(double(m.cpuCores)) : AIJSONValue::null()},
        {QStringLiteral("memoryTotalBytes"),
         m.memoryTotal > 0 ? AIJSONValue::number(double(m.memoryTotal)) : AIJSONValue::null()},
        {QStringLiteral("rootFilesystemTotalBytes"),
         m.diskTotal > 0 ? AIJSONValue::number(double(m.diskTotal)) : AIJSONValue::null()},
        {QStringLiteral("networkInterface"), textOrNull(m.networkInterface)},
        {QStringLiteral("ipv4Address"), textOrNull(m.ipv4Address)},
        {QStringLiteral("ipv6Address"), textOrNull(m.ipv6Address)},
        {QStringLiteral("cpuUsage"), finiteOrNull(m.cpuUsage, m.parsedFields.contains(F::cpu))},
        {QStringLiteral("memoryUsage"),
         memory ? AIJSONValue::number(double(m.memoryUsed) / double(m.memoryTotal)) : AIJSONValue::null()},
        {QStringLiteral("diskUsage"),
         storage ? AIJSONValue::number(double(m.diskUsed) / double(m.diskTotal)) : AIJSONValue::null()},
        {QStringLiteral("uptime"),
         m.parsedFields.contains(F::uptime) ? AIJSONValue::number(double(m.uptime)) : AIJSONValue::null()},
        {QStringLiteral("networkDownload"), finiteOrNull(m.networkDownload, network)},
        {QStringLiteral("networkUpload"), finiteOrNull(m.networkUpload, network)},
    });
}

QString AIDeviceReadService::pveTasksHint()
{
    return QStringLiteral("Only the latest 20 tasks are supported; additional history was not read.");
}

QString AIDeviceReadService::processesLowerBoundHint()
{
    return QStringLiteral("The process listing was cut before its end; omittedCount is a lower bound.");
}

QString AIDeviceReadService::pveRowsHint()
{
    return QStringLiteral("Use list_devices pagination, then get_pve_status for exact node or guest IDs; omitted "
                          "cluster rows were not checked.");
}

AIDeviceReadService::AIDeviceReadService(AIDeviceCatalog& catalog, Operations operations)
    : catalog_(catalog), operations_(std::move(operations))
{
}

std::optional<AIDeviceOwner> AIDeviceReadService::ownerOf(const AIDeviceCatalogEntry& entry) const
{
    if (operations_.ownerForEntry)
        return operations_.ownerForEntry(entry);
    if (operations_.server)
        return operations_.server(entry.ownerServerID);
    return std::nullopt;
}

void AIDeviceReadService::requireUnchanged(const AIDeviceCatalogEntry& target, const AIReadGrant& grant,
                                           AIReadCategory category, AIDeviceScopeError::Case failure) const
{
    const AIDeviceCatalogSnapshot snapshot = catalog_.snapshot();
    for (const AIDeviceCatalogEntry& entry : snapshot.entries()) {
        if (entry.assetID() != target.assetID())
            continue;
        if (entry.ownerServerID == target.ownerServerID && entry.connectionFingerprint == target.connectionFingerprint
            && grant.permits(entry, category))
            return;
        break;
    }
    throw AIDeviceScopeError(failure);
}

std::pair<AIDeviceCatalogEntry, AIDeviceOwner> AIDeviceReadService::resolve(const AIDeviceReadRequest& request,
                                                                            const AIReadGrant& grant) const
{
    if (!request.assetID)
        throw AIDeviceScopeError(ScopeCase::unavailableTarget);
    std::optional<AIDeviceCatalogEntry> target;
    const AIDeviceCatalogSnapshot snapshot = catalog_.snapshot();
    for (const AIDeviceCatalogEntry& entry : snapshot.entries())
        if (entry.assetID() == *request.assetID) {
            target = entry;
            break;
        }
    if (!target)
        throw AIDeviceScopeError(ScopeCase::unavailableTarget);
    const std::optional<AIDeviceOwner> owner = ownerOf(*target);
    if (!owner)
        throw AIDeviceScopeError(ScopeCase::unavailableTarget);

    if (request.unit) {
        if (!isValidSystemdUnitName(*request.unit))
            throw AIDeviceScopeError(ScopeCase::invalidSelection);
        if (target->reference.kind() == AIAssetKind::linuxHost) {
            std::optional<AIDeviceCatalogEntry> unit;
            const AIDeviceCatalogSnapshot fresh = catalog_.snapshot();
            for (const AIDeviceCatalogEntry& entry : fresh.entries())
                if (entry.parentID == target->assetID() && entry.reference.kind() == AIAssetKind::systemdUnit
                    && entry.reference.displayName() == *request.unit) {
                    unit = entry;
                    break;
                }
            if (!unit)
                throw AIDeviceScopeError(ScopeCase::unavailableTarget);
            target = *unit;
        } else if (target->reference.kind() == AIAssetKind::systemdUnit) {
            if (target->reference.displayName() != *request.unit)
                throw AIDeviceScopeError(ScopeCase::invalidSelection);
        } else {
            throw AIDeviceScopeError(ScopeCase::invalidSelection);
        }
    }

    if (!grant.permits(*target, readCategory(request.tool)))
        throw AIDeviceScopeError(ScopeCase::invalidSelection);
    return {*target, *owner};
}

AIDeviceReadService::PreparedRemoteRead AIDeviceReadService::prepareRemoteRead(const AIDeviceReadRequest& request,
                                                                               const AIReadGrant& grant)
{
    const auto resolved = resolve(request, grant);
    const AIDeviceCatalogEntry target = resolved.first;
    const AIDeviceOwner owner = resolved.second;
    if (request.tool == AIDeviceReadTool::getDeviceContext || owner.kind == AIDeviceOwner::Kind::pve)
        throw AIDeviceScopeError(ScopeCase::invalidSelection);
    const std::optional<QString> command = remoteReadCommand(request.tool, remoteTarget(target));
    if (!command)
        throw AIDeviceScopeError(ScopeCase::invalidSelection);
    const AIReadCategory category = readCategory(request.tool);
    const auto started = std::chrono::steady_clock::now();
    PreparedRemoteRead prepared;
    prepared.command = *command;
    prepared.owner = owner;
    prepared.authorize = [this, target, grant, category] {
        requireUnchanged(target, grant, category, ScopeCase::revoked);
    };
    prepared.result = [this, tool = request.tool, target, grant, started](const AIRemoteReadOutput& output) {
        return remoteResult(tool, target, grant, output, started);
    };
    return prepared;
}

AIDeviceReadResult AIDeviceReadService::remoteResult(AIDeviceReadTool tool, const AIDeviceCatalogEntry& target,
                                                     const AIReadGrant& grant, const AIRemoteReadOutput& output,
                                                     std::chrono::steady_clock::time_point started)
{
    AIDeviceReadResult result = interpretRemote(tool, target, output)
                                    .modelJSON(resultBudget, AIDataRedactor::nonEmptySorted(output.secrets));
    requireUnchanged(target, grant, readCategory(tool), ScopeCase::unavailableTarget);
    result.elapsedMilliseconds = elapsedSince(started);
    return result.modelJSON(resultBudget, {});
}

QCoro::Task<AIDeviceReadResult> AIDeviceReadService::read(AIDeviceReadRequest request, AIReadGrant grant,
                                                          std::stop_token stop)
{
    throwIfCancelled(stop);
    const auto resolved = resolve(request, grant);
    const AIDeviceCatalogEntry target = resolved.first;
    const AIDeviceOwner owner = resolved.second;
    const AIReadCategory category = readCategory(request.tool);
    const auto started = std::chrono::steady_clock::now();

    AIDeviceReadResult result;
    if (request.tool == AIDeviceReadTool::getDeviceContext) {
        result.assetID = target.assetID();
        result.source = AIReadSource::cache;
        result.collection = AIReadCollection::observed;
        result.payload = operations_.context(target);
        throwIfCancelled(stop);
    } else if (owner.kind == AIDeviceOwner::Kind::pve) {
        const bool viaPVE = request.tool == AIDeviceReadTool::getDeviceMetrics
            || request.tool == AIDeviceReadTool::getPVEStatus
            || (request.tool == AIDeviceReadTool::getRecentPVETasks
                && target.reference.kind() == AIAssetKind::pveCluster);
        if (!viaPVE)
            throw AIDeviceScopeError(ScopeCase::invalidSelection);
        QCoro::Task<AIDeviceReadResult> reading = readPVE(request.tool, target, stop);
        result = co_await std::move(reading);
    } else {
        QCoro::Task<AIDeviceReadResult> reading = readSSH(request.tool, target, owner, grant, stop);
        result = co_await std::move(reading);
    }

    throwIfCancelled(stop);
    requireUnchanged(target, grant, category, ScopeCase::unavailableTarget);
    result.elapsedMilliseconds = elapsedSince(started);
    co_return result.modelJSON(resultBudget, {});
}

QCoro::Task<AIDeviceReadResult> AIDeviceReadService::readPVE(AIDeviceReadTool tool, AIDeviceCatalogEntry target,
                                                             std::stop_token stop)
{
    const auto pve = operations_.pve;
    std::function<QCoro::Task<AIJSONValue>(std::stop_token)> call = [pve, target, tool](std::stop_token token) {
        return pve(target, tool, token);
    };
    QCoro::Task<AIJSONValue> racing = withReadTimeLimit<AIJSONValue>(std::move(call), timeLimitSeconds, stop);
    const AIJSONValue answer = co_await std::move(racing);

    AIDeviceReadResult result;
    result.assetID = target.assetID();
    result.source = AIReadSource::pve;
    result.sampledAt = Date::now();
    result.collection = AIReadCollection::observed;
    if (const AIJSONValue::Array* rows = answer.asArray()) {
        const bool tasks = tool == AIDeviceReadTool::getRecentPVETasks;
        const qsizetype limit = tasks ? pveTaskRows : pveRows;
        const qsizetype count = qsizetype(rows->size());
        if (count > limit) {
            result.truncated = true;
            result.omittedCount = count - limit;
        } else {
            result.truncated = tasks && count >= pveTaskRows;
        }
        result.payload = AIJSONValue::array(AIJSONValue::Array(rows->begin(), rows->begin() + std::min(count, limit)));
        if (result.truncated)
            result.continuationHint = tasks ? pveTasksHint() : pveRowsHint();
    } else {
        result.payload = answer;
    }
    co_return result;
}

QCoro::Task<AIDeviceReadResult> AIDeviceReadService::readSSH(AIDeviceReadTool tool, AIDeviceCatalogEntry target,
                                                             AIDeviceOwner owner, AIReadGrant grant,
                                                             std::stop_token stop)
{
    const std::optional<QString> command = remoteReadCommand(tool, remoteTarget(target));
    if (!command)
        throw AIDeviceScopeError(ScopeCase::invalidSelection);
    const AIReadCategory category = readCategory(tool);
    Authorization authorize = [this, target, grant, category, stop] {
        throwIfCancelled(stop);
        requireUnchanged(target, grant, category, ScopeCase::revoked);
    };
    std::function<QCoro::Task<AIRemoteReadOutput>(std::stop_token)> call;
    if (operations_.authorizedRemote) {
        const auto remote = operations_.authorizedRemote;
        call = [remote, command = *command, owner, authorize](std::stop_token token) {
            return remote(command, owner, timeLimitSeconds, remoteByteLimit, authorize, token);
        };
    } else {
        const auto remote = operations_.remote;
        call = [remote, command = *command, owner, authorize](std::stop_token token) {
            authorize();
            return remote(command, owner, timeLimitSeconds, remoteByteLimit, token);
        };
    }
    QCoro::Task<AIRemoteReadOutput> racing =
        withReadTimeLimit<AIRemoteReadOutput>(std::move(call), timeLimitSeconds, stop);
    const AIRemoteReadOutput output = co_await std::move(racing);
    const AIDeviceReadResult result = interpretRemote(tool, target, output);
    co_return result.modelJSON(resultBudget, AIDataRedactor::nonEmptySorted(output.secrets));
}

AIDeviceReadResult AIDeviceReadService::interpretRemote(AIDeviceReadTool tool, const AIDeviceCatalogEntry& target,
                                                        const AIRemoteReadOutput& output)
{
    const AIRemoteReadJudgement judged = judgeRemoteRead(tool, output);
    AIDeviceReadResult result;
    result.assetID = target.assetID();
    result.source = AIReadSource::ssh;
    result.sampledAt = Date::now();
    result.collection = collectionOf(judged.outcome);
    result.payload = remotePayload(tool, target, output.output, result.collection, judged.complete);
    result.truncated = judged.truncated;
    result.omittedCount = judged.omittedCount;
    if (judged.omittedCountIsLowerBound)
        result.continuationHint = processesLowerBoundHint();
    if (isLogTool(tool) && result.collection == AIReadCollection::observed)
        result.payload = AIJSONValue::string(keptLogText(output.output));
    return result;
}

AIJSONValue AIDeviceReadService::remotePayload(AIDeviceReadTool tool, const AIDeviceCatalogEntry& target,
                                               const QString& output, AIReadCollection collection, bool complete)
{
    if (collection != AIReadCollection::observed)
        return AIDeviceReadResult::errorPayload(collection);
    switch (tool) {
    case AIDeviceReadTool::getDeviceMetrics:
    case AIDeviceReadTool::getDeviceSystemInfo: return probeMetricsPayload(output);
    case AIDeviceReadTool::listProcesses: {
        AIJSONValue::Array rows;
        for (const AIRemoteProcessRow& row : parseRemoteProcessRows(output))
            rows.push_back(AIJSONValue::object({{QStringLiteral("pid"), AIJSONValue::string(row.pid)},
                                                {QStringLiteral("parentPID"), AIJSONValue::string(row.parentPID)},
                                                {QStringLiteral("user"), AIJSONValue::string(row.user)},
                                                {QStringLiteral("state"), AIJSONValue::string(row.state)},
                                                {QStringLiteral("cpu"), AIJSONValue::string(row.cpu)},
                                                {QStringLiteral("memory"), AIJSONValue::string(row.memory)},
                                                {QStringLiteral("name"), AIJSONValue::string(row.name)}}));
        return AIJSONValue::array(std::move(rows));
    }
    case AIDeviceReadTool::listServices: {
        QList<AIDeviceCatalogEntry> entries;
        AIJSONValue::Array rows;
        const QString prefix = QStringLiteral("linux:") + lowerUuid(target.ownerServerID) + QLatin1Char(':');
        for (const AIRemoteServiceRow& row : parseRemoteServiceRows(output)) {
            const auto entry = discoveredEntry(target, AIAssetKind::systemdUnit, prefix + row.unit, row.unit);
            if (!entry)
                continue;
            entries.append(*entry);
            rows.push_back(AIJSONValue::object({{QStringLiteral("assetID"), assetJSONObject(entry->assetID())},
                                                {QStringLiteral("unit"), AIJSONValue::string(entry->reference.displayName())},
                                                {QStringLiteral("loadState"), AIJSONValue::string(row.loadState)},
                                                {QStringLiteral("activeState"), AIJSONValue::string(row.activeState)},
                                                {QStringLiteral("subState"), AIJSONValue::string(row.subState)}}));
        }
        catalog_.recordDiscovered(entries, target, AIAssetKind::systemdUnit, complete);
        return AIJSONValue::array(std::move(rows));
    }
    case AIDeviceReadTool::listDockerContainers: {
        QList<AIDeviceCatalogEntry> entries;
        AIJSONValue::Array rows;
        const QString prefix = QStringLiteral("docker:") + lowerUuid(target.ownerServerID) + QLatin1Char(':');
        for (const AIRemoteContainerRow& row : parseRemoteContainerRows(output)) {
            const auto entry =
                discoveredEntry(target, AIAssetKind::dockerContainer, prefix + row.identifier, row.name);
            if (!entry)
                continue;
            entries.append(*entry);
            rows.push_back(AIJSONValue::object({{QStringLiteral("assetID"), assetJSONObject(entry->assetID())},
                                                {QStringLiteral("name"), AIJSONValue::string(row.name)},
                                                {QStringLiteral("state"), AIJSONValue::string(row.state)}}));
        }
        catalog_.recordDiscovered(entries, target, AIAssetKind::dockerContainer, complete);
        return AIJSONValue::array(std::move(rows));
    }
    default: return AIJSONValue::string(output);
    }
}

AIJSONValue AIDeviceReadService::retainingAllowedKeys(const AIJSONValue& value, bool compact)
{
    static const QStringList taskKeys{QStringLiteral("upid"),      QStringLiteral("node"),
                                      QStringLiteral("type"),      QStringLiteral("status"),
                                      QStringLiteral("starttime"), QStringLiteral("endtime"),
                                      QStringLiteral("exitstatus")};
    static const QStringList resourceKeys{
        QStringLiteral("id"),     QStringLiteral("node"),    QStringLiteral("vmid"),   QStringLiteral("type"),
        QStringLiteral("name"),   QStringLiteral("status"),  QStringLiteral("cpu"),    QStringLiteral("maxcpu"),
        QStringLiteral("mem"),    QStringLiteral("maxmem"),  QStringLiteral("disk"),   QStringLiteral("maxdisk"),
        QStringLiteral("uptime"), QStringLiteral("memory"),  QStringLiteral("rootfs")};
    static const QStringList usageKeys{QStringLiteral("used"), QStringLiteral("total"), QStringLiteral("free")};
    const QStringList& allowed = compact ? taskKeys : resourceKeys;
    const auto shape = [&](const AIJSONValue& element) {
        const AIJSONValue::Object* members = element.asObject();
        if (!members)
            return AIJSONValue::null();
        AIJSONValue::Object kept;
        for (const auto& [name, member] : *members) {
            if (!allowed.contains(name))
                continue;
            if (const AIJSONValue::Object* inner = member.asObject()) {
                AIJSONValue::Object usage;
                for (const auto& [innerName, innerValue] : *inner)
                    if (usageKeys.contains(innerName))
                        usage.emplace(innerName, innerValue);
                kept.emplace(name, AIJSONValue::object(std::move(usage)));
            } else {
                kept.emplace(name, member);
            }
        }
        return AIJSONValue::object(std::move(kept));
    };
    if (const AIJSONValue::Array* items = value.asArray()) {
        AIJSONValue::Array shaped;
        shaped.reserve(items->size());
        for (const AIJSONValue& item : *items)
            shaped.push_back(shape(item));
        return AIJSONValue::array(std::move(shaped));
    }
    return shape(value);
}

} // namespace tw
