#pragma once

// Answers the model's tool calls during an assistant turn. Read tools are
// checked against the device catalog and the turn's read grant and run
// through the device read service; "list_devices" is answered here from the
// catalog, 25 devices a page; the three action tools go to the action tools
// (AIOpsActionTools) when the program has them, and fail otherwise.
//
// Failures of a device read itself (connection, credentials, remote command,
// Proxmox API, time limits, scope changes the read found) come back as error
// results {"error": code} (AIOpsToolErrorCode); a call whose own shape or
// scope is wrong fails, and the coordinator answers it.
//
// Main thread only. The only state is the first-page snapshot of the device
// listing per read grant, kept for the gateway's life.

#include "ai/gateway/AIOpsToolExecuting.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceCatalogSnapshot.h"

#include <QUuid>

#include <map>

namespace tw {

// The action branch of the gateway ("propose_action", "propose_ssh_command",
// "ssh_exec").
class AIOpsActionToolRunning {
public:
    virtual ~AIOpsActionToolRunning() = default;
    virtual QCoro::Task<AIOpsToolResult> executeAction(AIOpsToolCall call, AIOpsToolContext context,
                                                       std::stop_token stop) = 0;
};

// The three action tools' wire names.
bool isActionToolName(const QString& name);

class AIOpsToolGateway final : public AIOpsToolExecuting {
public:
    static constexpr qint64 resultBudget = 32768;

    // The catalog and the reader outlive the gateway.
    AIOpsToolGateway(AIDeviceCatalog& catalog, AIDeviceReadServing& reader);

    // The action tools; none makes every action tool fail with
    // invalidSelection. They outlive the gateway's calls.
    void setActionTools(AIOpsActionToolRunning* actions) { actions_ = actions; }

    QCoro::Task<AIOpsToolResult> execute(AIOpsToolCall call, AIOpsToolContext context,
                                         std::stop_token stop = {}) override;

    // The device a result about `entry` is attributed to: the entry itself
    // when the grant names it, else the parent of a unit, container or
    // endpoint found under a granted host, else the entry itself.
    static AIAssetID deviceID(const AIDeviceCatalogEntry& entry, const AIReadGrant& grant);

    // The error result of a failed read of `assetID` (not fitted).
    static AIDeviceReadResult errorResult(const AIAssetID& assetID, const std::exception_ptr& failure);

private:
    QCoro::Task<AIOpsToolResult> read(AIOpsToolCall call, AIOpsToolContext context, std::stop_token stop);
    AIOpsToolResult listDevices(const AIOpsToolCall& call, const AIDeviceReadRequest& request,
                                const AIReadGrant& grant);

    AIDeviceCatalog& catalog_;
    AIDeviceReadServing& reader_;
    AIOpsActionToolRunning* actions_ = nullptr;
    std::map<QUuid, AIDeviceCatalogSnapshot> pages_;
};

} // namespace tw
