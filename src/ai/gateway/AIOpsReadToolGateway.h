#pragma once

// The bounded read access of the agent runtime path: the model's read-tool
// requests ({"tool", "assetID"?, "limit"?}, at most 4,096 bytes) answered
// from what the application's stores already hold, through the cached read
// bridge; nothing here contacts a device. A result is at most 32,768 bytes
// of canonical JSON.
//
// What a read answers:
// - "list_assets": the assets of the scope that the stores know, in the
//   bridge's order, each once, at most 100, with name, source and sample
//   time; the catalog time is the moment of the read.
// - "get_asset_status", "get_systemd_status", "get_docker_status",
//   "probe_endpoint": the observation of the asset from the stores' last
//   sample (its time and coarse health). An asset with no sample yet is not
//   observed: its server's last problem says why (no credentials:
//   notConfigured; refused login, host key or TLS: permissionDenied; offline:
//   unreachable; otherwise sourceError). An asset the stores do not know is
//   notConfigured without an observation.
// - "get_systemd_journal", "get_docker_logs", "get_recent_pve_tasks": the
//   stores keep no journal, log or task list, so the asset's observation is
//   notConfigured; these reads go to the device read service instead.
//
// A request that is too large, malformed, outside the scope, or made for
// another session (or without a session or turn) fails: the caller answers
// it. Main thread only, like the stores.

#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/gateway/AIOpsReadToolResult.h"
#include "ai/scope/AIReadRequest.h"

#include <QByteArray>
#include <QUuid>

#include <functional>

namespace tw {

class AIOpsReadToolGateway {
public:
    static constexpr qint64 defaultMaximumRequestBytes = 4096;
    static constexpr qint64 defaultMaximumResultBytes = 32768;

    // The bridge's source outlives the gateway; `clock` gives the catalog
    // time of each read.
    AIOpsReadToolGateway(AIOpsCachedReadBridge bridge, qint64 maximumRequestBytes, qint64 maximumResultBytes,
                         std::function<Date()> clock = &Date::now);

    const AIOpsCachedReadBridge& bridge() const { return bridge_; }
    qint64 maximumRequestBytes() const { return maximumRequestBytes_; }
    qint64 maximumResultBytes() const { return maximumResultBytes_; }

    // One read of the session `scope` names, in turn `turnID`. Throws
    // AIDeviceScopeError(invalidSelection) for a request over the request
    // limit, a request the scope does not allow, a missing session or turn,
    // and for a result that cannot be brought under the result limit;
    // DecodingError for a request that is not a strict read request.
    AIOpsReadToolResult read(const QByteArray& request, const AIReadScope& scope, const QUuid& turnID) const;

    // `result` within `maximumBytes` of canonical JSON: listed assets are
    // dropped from the end, and the result marked truncated, until it fits.
    // Throws AIDeviceScopeError(invalidSelection) when it cannot fit.
    static AIOpsReadToolResult fitted(AIOpsReadToolResult result, qint64 maximumBytes);

private:
    AIOpsCachedReadBridge bridge_;
    qint64 maximumRequestBytes_;
    qint64 maximumResultBytes_;
    std::function<Date()> clock_;
};

} // namespace tw
