#pragma once

// The account's synced records as a sync pass reaches them: bring the local
// replica up to date with the cloud service, take a snapshot of the
// account's connections, model profiles and conversations with the
// credentials bound to them, and save one record as a local edit that the
// next sync uploads. The program's remote works over the account's data
// session (CloudSyncDataSessionRemote); tests script their own.
//
// A remote lives for one pass. Every operation may fail; the failures of
// the data session pass through unchanged. A stop request ends a waiting
// operation with CancellationError. UI thread only.

#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tw {

class DesktopCloudDataSessionServing;

// What the account holds, keyed by the record's own ID in lower case (the
// kind is that of the map). Credentials come only from the binding plan:
// of a connection the first credential of type password or pveToken, of a
// model profile its API key. Holds secrets: moves, never copies.
struct CloudSyncRemoteSnapshot {
    std::map<std::string, VaultConnectionPayload> connections;
    std::map<std::string, VaultModelProfilePayload> modelProfiles;
    std::map<std::string, VaultConversationPayload> conversations;
    std::map<std::string, VaultCredentialPayload> connectionCredentials;
    std::map<std::string, VaultCredentialPayload> modelCredentials;
};

class CloudSyncRemote {
public:
    virtual ~CloudSyncRemote() = default;

    // One sync of the replica with the cloud service. A report that says
    // the engine is paused, with an error code, throws CloudSyncPaused of
    // that code; every other report is a success.
    virtual QCoro::Task<void> sync(std::stop_token stop) = 0;
    // The same, for the last sync of a pass that uploaded something.
    virtual QCoro::Task<void> syncAfterUploads(std::stop_token stop) = 0;
    // The whole listing, page by page; nothing partial on a failure.
    virtual QCoro::Task<CloudSyncRemoteSnapshot> snapshot(std::stop_token stop) = 0;
    // Stores one record as a local edit of the replica.
    virtual QCoro::Task<void> put(VaultPayload payload, std::stop_token stop) = 0;
    // Stores several, in order; a failure stops the rest (those before it
    // stay stored). One put after the other unless the remote does better.
    virtual QCoro::Task<void> putAll(std::vector<VaultPayload> payloads, std::stop_token stop)
    {
        for (VaultPayload& payload : payloads)
            co_await put(std::move(payload), stop);
    }

    // The versions a pass replaced (a record changed on both sides before
    // they synced: the side that loses is kept as a conflict copy on this
    // computer). keepReplaced keeps one with its credential; replaced lists
    // what is kept; settleReplaced restores one (its record and credential
    // become local edits that the next sync uploads) or discards it. A
    // remote that keeps nothing lists nothing and refuses the other two
    // (DesktopCloudFeatureUnavailable, encryptedSync).
    virtual QCoro::Task<void> keepReplaced(VaultPayload record, std::optional<VaultPayload> credential,
                                           std::stop_token stop);
    virtual QCoro::Task<std::vector<CloudReplacedVersion>> replaced(std::stop_token stop);
    virtual QCoro::Task<void> settleReplaced(QString copyID, bool restore, std::stop_token stop);
};

// The remote over the account's open data session.
class CloudSyncDataSessionRemote final : public CloudSyncRemote {
public:
    // The page size of the replica listing.
    static constexpr int pageSize = 100;

    explicit CloudSyncDataSessionRemote(std::shared_ptr<DesktopCloudDataSessionServing> data);

    QCoro::Task<void> sync(std::stop_token stop) override;
    QCoro::Task<void> syncAfterUploads(std::stop_token stop) override;
    QCoro::Task<CloudSyncRemoteSnapshot> snapshot(std::stop_token stop) override;
    QCoro::Task<void> put(VaultPayload payload, std::stop_token stop) override;
    // In requests of at most putBatch payloads each.
    QCoro::Task<void> putAll(std::vector<VaultPayload> payloads, std::stop_token stop) override;
    static constexpr std::size_t putBatch = 100;
    QCoro::Task<void> keepReplaced(VaultPayload record, std::optional<VaultPayload> credential,
                                   std::stop_token stop) override;
    QCoro::Task<std::vector<CloudReplacedVersion>> replaced(std::stop_token stop) override;
    QCoro::Task<void> settleReplaced(QString copyID, bool restore, std::stop_token stop) override;

    const std::shared_ptr<DesktopCloudDataSessionServing>& data() const { return data_; }

private:
    std::shared_ptr<DesktopCloudDataSessionServing> data_;
};

// Yields the account's open data session, preparing it when needed (the
// personal account store's data session for sync).
using CloudSyncDataSessionPreparation =
    std::function<QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>>()>;
// What the coordinator calls at the start of a pass.
using CloudSyncRemotePreparation = std::function<QCoro::Task<std::shared_ptr<CloudSyncRemote>>()>;

// Wraps the preparation: its session in a CloudSyncDataSessionRemote; its
// failure passes on unchanged.
CloudSyncRemotePreparation makeSyncRemote(CloudSyncDataSessionPreparation prepare);

} // namespace tw
