#pragma once

// The account's encrypted data session as the program sees it: sync passes
// over the local replica, guarded reads of replica objects and business
// pages, local edits, credential conflict resolutions, the binding plan and
// the publication of synced credentials as keyring bindings of this
// computer, and the runtime bindings that hand one secret to one consumer.
// The account service (DesktopCloudSession::dataSession()) hands it out
// once the vault is unlocked; DesktopCloudDataSession implements it.
//
// Every asynchronous operation runs in the vault session's exclusive frame:
// only while the data session and its vault session are active
// (CloudError::sessionChanged otherwise), never while another vault or data
// operation runs (VaultKeyError::operationInProgress at once, nothing
// queues), with the account's readiness hooks before and after the work;
// a stopped `stop` token ends it with CancellationError. Local edits,
// conflict resolutions and sync passes first drop the pending runtime
// attempts and reset the business reader, publications drop the attempts
// only; those resets happen even when the operation is then refused.
//
// The lifecycle half (isActive, deactivate, dropRuntimeAttempts, closed) is
// what the vault session and the account layer use.
//
// UI thread only.

#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/replication/CloudBindingPlanner.h"
#include "cloud/replication/CloudSyncReport.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace tw {

class DesktopCloudBindingEligibility;
struct DesktopCloudBusinessPage;
struct DesktopCloudBusinessSnapshot;
class DesktopCloudPublishedBindings;
class DesktopCloudRuntimeBinding;
enum class DesktopCloudRuntimeBindingKind;

class DesktopCloudDataSessionServing {
public:
    virtual ~DesktopCloudDataSessionServing() = default;

    // --- lifecycle ---

    virtual bool isActive() const = 0;
    // Drops the pending runtime attempts and resets the reader; when still
    // active, marks the session inactive, releases the replica's lease and
    // starts closing the replica. Never fails; a second call only drops
    // attempts and resets the reader again.
    virtual void deactivate() = 0;
    // Drops every pending runtime attempt; attempts begun earlier no longer
    // match. Never fails.
    virtual void dropRuntimeAttempts() = 0;
    // Completes once the replica close started by deactivate() has ended
    // (at once when none was started).
    virtual QCoro::Task<void> closed() = 0;

    // --- replica ---

    virtual QCoro::Task<CloudReplicaStatus> replicaStatus(std::stop_token stop = {}) = 0;
    // One page of the replica's entries in key order after `after` (a kind's
    // raw value, "/", an ID; from the start when none), at most `limit`
    // (1 to 1000, else CloudReplicaError::corrupt).
    virtual QCoro::Task<std::vector<CloudReplicaEntry>> replicaEntries(std::optional<QString> after, int limit,
                                                                       std::stop_token stop = {}) = 0;
    // The object's effective payload opened with every root key; none when
    // the replica has none. Credentials are never read here:
    // DesktopCloudRuntimeError unsupportedBinding.
    virtual QCoro::Task<std::optional<VaultPayload>> payload(VaultObjectKind kind, QString id,
                                                             std::stop_token stop = {}) = 0;
    // One page of replicaEntries() with the payload of every entry that is
    // neither deleted nor a credential (none for the others, and when the
    // replica holds none), read as one request: the listing a sync pass
    // walks. This default makes one request per entry; the data session
    // reads the page in one.
    struct ListedObject {
        CloudReplicaEntry entry;
        std::optional<VaultPayload> payload;
    };
    virtual QCoro::Task<std::vector<ListedObject>> replicaObjects(std::optional<QString> after, int limit,
                                                                  std::stop_token stop = {})
    {
        std::vector<CloudReplicaEntry> entries = co_await replicaEntries(std::move(after), limit, stop);
        std::vector<ListedObject> page;
        page.reserve(entries.size());
        for (CloudReplicaEntry& entry : entries) {
            ListedObject listed{std::move(entry), std::nullopt};
            if (!listed.entry.isDeleted && listed.entry.kind != VaultObjectKind::credential)
                listed.payload = co_await payload(listed.entry.kind, listed.entry.id, stop);
            page.push_back(std::move(listed));
        }
        co_return page;
    }
    // The whole listing: replicaObjects() pages of `pageSize` entries from
    // the start, each after the last entry of the one before (listed as it
    // is, skipped or not), until a page holds fewer than `pageSize`; in key
    // order, nothing partial on a failure. This default makes one request
    // per page; the data session lists every page in one request.
    virtual QCoro::Task<std::vector<ListedObject>> replicaListing(int pageSize, std::stop_token stop = {})
    {
        std::vector<ListedObject> listing;
        std::optional<QString> cursor;
        for (;;) {
            std::vector<ListedObject> page = co_await replicaObjects(cursor, pageSize, stop);
            const bool last = page.empty() || static_cast<int>(page.size()) < pageSize;
            if (!last)
                cursor = cloudObjectKey(page.back().entry.kind, page.back().entry.id);
            for (ListedObject& listed : page)
                listing.push_back(std::move(listed));
            if (last)
                co_return listing;
        }
    }
    // replicaListing() and bindingPlan() for `supportedProtocols` as one
    // request: what a sync pass reads of the account. This default makes
    // the two requests; the data session reads both in one frame.
    struct SyncListing {
        std::vector<ListedObject> objects;
        CloudBindingPlan plan;
    };
    virtual QCoro::Task<SyncListing> syncListing(int pageSize, std::set<VaultModelProtocol> supportedProtocols,
                                                 std::stop_token stop = {})
    {
        SyncListing listing;
        listing.objects = co_await replicaListing(pageSize, stop);
        listing.plan = co_await bindingPlan(std::move(supportedProtocols), stop);
        co_return listing;
    }

    // --- business reads ---

    // Resets the reader, then opens a snapshot of the business objects
    // within `maximumTotalBytes` (1 to 32 MiB).
    virtual QCoro::Task<DesktopCloudBusinessSnapshot> openBusinessSnapshot(std::int64_t maximumTotalBytes,
                                                                           std::stop_token stop = {}) = 0;
    // The next page of the open snapshot (1 to 64 records, 1 byte to 16 MiB);
    // the reader's position moves on only once the page is handed out.
    virtual QCoro::Task<DesktopCloudBusinessPage> businessPage(QUuid snapshotID, int maximumRecords,
                                                               std::int64_t maximumBytes,
                                                               std::stop_token stop = {}) = 0;

    // --- local edits ---

    // A local put sealed with the current root key (VaultKeyError::locked
    // when there is none); a later sync() uploads it.
    virtual QCoro::Task<void> saveLocalPayload(VaultPayload payload, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<void> deleteLocalObject(VaultObjectKind kind, QString id, std::stop_token stop = {}) = 0;
    // Several local puts, in order, as one request; an edit that fails
    // stops the rest. This default makes one request per payload (those
    // before a failed one stay saved); the data session saves them in one
    // write transaction (all of them or none).
    virtual QCoro::Task<void> saveLocalPayloads(std::vector<VaultPayload> payloads, std::stop_token stop = {})
    {
        for (VaultPayload& payload : payloads)
            co_await saveLocalPayload(std::move(payload), stop);
    }

    // --- sync ---

    // One pass of the sync engine. A report whose error code is
    // "forbidden", "reauthentication_required", "session_changed" or
    // "stopped" deactivates the data session; the report is returned either
    // way.
    virtual QCoro::Task<CloudSyncReport> sync(std::stop_token stop = {}) = 0;

    // --- credential bindings ---

    // Always DesktopCloudRuntimeError unsupportedBinding (after the frame's
    // checks): a plan needs the caller's protocols.
    virtual QCoro::Task<CloudBindingPlan> bindingPlan(std::stop_token stop = {}) = 0;
    virtual QCoro::Task<DesktopCloudBindingEligibility>
    bindingEligibility(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<DesktopCloudPublishedBindings>
    publishBindings(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop = {}) = 0;
    // The active publication when it still matches the replica; none
    // otherwise. Writes nothing.
    virtual QCoro::Task<std::optional<DesktopCloudPublishedBindings>>
    publishedBindings(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<std::shared_ptr<DesktopCloudRuntimeBinding>>
    runtimeBinding(QUuid publicationID, DesktopCloudRuntimeBindingKind kind, QString id,
                   std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop = {}) = 0;

    // --- conflicts ---

    // Unresolved conflict copies whose copy ID sorts after `after`, at most
    // `limit` (1 to 1000, else CloudReplicaError::corrupt).
    virtual QCoro::Task<std::vector<CloudConflictCopy>> unresolvedConflicts(std::optional<QString> after, int limit,
                                                                            std::stop_token stop = {}) = 0;
    // The user's decision on one credential conflict copy; the two expected
    // values are those of the conflict listing, passed to the replica
    // unchanged.
    virtual QCoro::Task<void> resolveCredentialConflict(QString copyID, std::uint64_t expectedRevision,
                                                        std::int64_t expectedCopyVersion,
                                                        CloudCredentialConflictSelection selection,
                                                        std::stop_token stop = {}) = 0;
    // Versions a sync pass of this computer replaced with another side's,
    // kept on this computer only (SQLiteCloudReplicaStore, intent
    // replacedValue). keepReplacedVersion keeps a record with its credential
    // and returns its conflict row; replacedVersions lists every kept record
    // in copy ID order with its payloads; settleReplacedVersion restores one
    // as local edits of its originals (restore) or discards it, the copies
    // going either way. By default nothing is kept: the listing is empty
    // and the other two fail with DesktopCloudFeatureUnavailable
    // (encryptedSync).
    virtual QCoro::Task<CloudConflictCopy> keepReplacedVersion(VaultPayload record,
                                                               std::optional<VaultPayload> credential,
                                                               std::stop_token stop = {});
    virtual QCoro::Task<std::vector<CloudReplacedVersion>> replacedVersions(std::stop_token stop = {});
    virtual QCoro::Task<void> settleReplacedVersion(QString copyID, bool restore, std::stop_token stop = {});

    virtual QCoro::Task<CloudBindingPlan> bindingPlan(std::set<VaultModelProtocol> supportedProtocols,
                                                      std::stop_token stop = {}) = 0;
};

} // namespace tw
