#pragma once

// Answers the model's device read requests under a conversation's read
// grant: resolves the target in the catalog, finds the server that owns it,
// checks the grant for the tool's category, reads from the cached device
// context, the Proxmox API or one fixed command over SSH (raced against a
// 10-second limit), re-checks the target afterwards and fits the result
// into the model's budget. Listings of services and containers teach the
// catalog the units and containers they find.
//
// Main thread only; keeps nothing between reads but what the catalog keeps.

#include "ai/reads/AIDeviceOwner.h"
#include "ai/reads/AIDeviceReadRequest.h"
#include "ai/reads/AIDeviceReadResult.h"
#include "ai/reads/AIRemoteReadOutput.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/scope/AIReadGrant.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

namespace tw {

// What the tool gateways read through.
class AIDeviceReadServing {
public:
    virtual ~AIDeviceReadServing() = default;
    virtual QCoro::Task<AIDeviceReadResult> read(AIDeviceReadRequest request, AIReadGrant grant,
                                                 std::stop_token stop = {}) = 0;
};

class AIDeviceReadService final : public AIDeviceReadServing {
public:
    // A main-thread check run just before a command is sent; throwing stops it.
    using Authorization = std::function<void()>;

    struct Operations {
        // The owner made from the saved server of an id, or none.
        std::function<std::optional<AIDeviceOwner>(const QUuid&)> server;
        // The cached device context of one entry; may throw.
        std::function<AIJSONValue(const AIDeviceCatalogEntry&)> context;
        // Runs one command on the owner's server (command, owner, seconds,
        // output byte limit).
        std::function<QCoro::Task<AIRemoteReadOutput>(QString, AIDeviceOwner, double, qint64, std::stop_token)>
            remote;
        // When installed, replaces remote and runs the authorization itself.
        std::function<QCoro::Task<AIRemoteReadOutput>(QString, AIDeviceOwner, double, qint64, Authorization,
                                                      std::stop_token)>
            authorizedRemote;
        // When installed, replaces server as the owner lookup.
        std::function<std::optional<AIDeviceOwner>(const AIDeviceCatalogEntry&)> ownerForEntry;
        // Reads a Proxmox tool's data of an entry.
        std::function<QCoro::Task<AIJSONValue>(AIDeviceCatalogEntry, AIDeviceReadTool, std::stop_token)> pve;
    };

    static constexpr double timeLimitSeconds = 10;
    static constexpr qint64 remoteByteLimit = 24576;
    static constexpr qint64 resultBudget = 32768;
    static constexpr qsizetype pveTaskRows = 20;
    static constexpr qsizetype pveRows = 25;
    static QString pveTasksHint();
    static QString pveRowsHint();
    // The hint of a process listing cut before the host counted its rows.
    static QString processesLowerBoundHint();

    // The catalog outlives the service.
    AIDeviceReadService(AIDeviceCatalog& catalog, Operations operations);

    // A result fitted to 32,768 bytes. Throws AIDeviceScopeError
    // (unavailableTarget, invalidSelection, revoked), AIReadTimeout,
    // CancellationError, and what the catalog, the context, the Proxmox
    // reader, the runner or the interpretation throw.
    QCoro::Task<AIDeviceReadResult> read(AIDeviceReadRequest request, AIReadGrant grant,
                                         std::stop_token stop = {}) override;

    // A remote read made ready to travel with another command on the same
    // channel (an approved action's state check): the checks of read() that
    // come before sending have passed; `command` is the read's fixed command
    // for `owner`, `authorize` the check to repeat right before it is sent,
    // and `result` makes the read's result of the command's output as read()
    // does (the target checked again afterwards).
    struct PreparedRemoteRead {
        QString command;
        AIDeviceOwner owner;
        Authorization authorize;
        std::function<AIDeviceReadResult(const AIRemoteReadOutput& output)> result;
    };
    // Throws as read() does before sending; invalidSelection for a tool or
    // target without a command over SSH (the device context, Proxmox).
    PreparedRemoteRead prepareRemoteRead(const AIDeviceReadRequest& request, const AIReadGrant& grant);

    // The members the read tools show of Proxmox rows: with `compact` those
    // of tasks, else those of resources; an object member's value keeps
    // only "used", "total" and "free"; a non-object element becomes null.
    static AIJSONValue retainingAllowedKeys(const AIJSONValue& value, bool compact);

    // The payload of a remote read's output; records discovered units and
    // containers in the catalog. Throws the catalog's failure.
    AIJSONValue remotePayload(AIDeviceReadTool tool, const AIDeviceCatalogEntry& target, const QString& output,
                              AIReadCollection collection, bool complete);

    // The result of a remote read's output (payload, collection, cut rows).
    AIDeviceReadResult interpretRemote(AIDeviceReadTool tool, const AIDeviceCatalogEntry& target,
                                       const AIRemoteReadOutput& output);

private:
    std::optional<AIDeviceOwner> ownerOf(const AIDeviceCatalogEntry& entry) const;
    // The target entry of a request and its owner, with the unit resolved
    // and the grant checked for the tool's category.
    std::pair<AIDeviceCatalogEntry, AIDeviceOwner> resolve(const AIDeviceReadRequest& request,
                                                           const AIReadGrant& grant) const;
    // The remote read's result of its output (interpreted, fitted, the
    // target checked again).
    AIDeviceReadResult remoteResult(AIDeviceReadTool tool, const AIDeviceCatalogEntry& target,
                                    const AIReadGrant& grant, const AIRemoteReadOutput& output,
                                    std::chrono::steady_clock::time_point started);
    // The entry with the target's identity in a fresh snapshot, unchanged
    // and still permitted; `failure` otherwise.
    void requireUnchanged(const AIDeviceCatalogEntry& target, const AIReadGrant& grant, AIReadCategory category,
                          AIDeviceScopeError::Case failure) const;
    QCoro::Task<AIDeviceReadResult> readPVE(AIDeviceReadTool tool, AIDeviceCatalogEntry target, std::stop_token stop);
    QCoro::Task<AIDeviceReadResult> readSSH(AIDeviceReadTool tool, AIDeviceCatalogEntry target, AIDeviceOwner owner,
                                            AIReadGrant grant, std::stop_token stop);

    AIDeviceCatalog& catalog_;
    Operations operations_;
};

// The probe metrics object of a metrics tool (16 members, null where the
// probe did not say).
AIJSONValue probeMetricsPayload(const QString& probeOutput);

} // namespace tw
