/*
 * Turns the account's data session into the operations a sync pass awaits. Calls go straight to
 * the session, with three additions: a paused report with an error code becomes an exception, long
 * uploads are cut into batches, and the listing with its binding plan is sorted into maps on a
 * worker. Records and credentials arrive by separate routes and meet only through the lower-cased
 * id used as map key. The base class defaults for replaced versions are here too, for a remote
 * that keeps none.
 */
#include "sync/engine/CloudSyncRemote.h"

#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "sync/records/CloudSyncErrors.h"

#include <QString>

#include <algorithm>

namespace tw {

namespace {

// Every key of the snapshot's maps goes through here, so "AB-1" in the listing and "ab-1" in the
// binding plan find each other.
std::string lowerID(const std::string& id)
{
    return QString::fromStdString(id).toLower().toStdString();
}

void throwIfPaused(const CloudSyncReport& report)
{
    // Both conditions count: the throw dereferences the code, and a pause without one passes as a
    // success.
    if (report.phase == CloudSyncPhase::paused && report.errorCode)
        throw CloudSyncPaused(*report.errorCode);
}

} // namespace

CloudSyncDataSessionRemote::CloudSyncDataSessionRemote(std::shared_ptr<DesktopCloudDataSessionServing> data)
    : data_(std::move(data))
{
}

QCoro::Task<void> CloudSyncDataSessionRemote::sync(std::stop_token stop)
{
    // The copy lives in the coroutine frame, so the session survives the wait even if this remote
    // is destroyed meanwhile; nothing after the co_await may touch a member. The other operations
    // copy it for the same reason.
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    const CloudSyncReport report = co_await data->sync(stop);
    throwIfPaused(report);
}

// The same request as sync(): this remote treats the last sync of a pass like the first.
QCoro::Task<void> CloudSyncDataSessionRemote::syncAfterUploads(std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    const CloudSyncReport report = co_await data->sync(stop);
    throwIfPaused(report);
}

QCoro::Task<void> CloudSyncDataSessionRemote::put(VaultPayload payload, std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    co_await data->saveLocalPayload(std::move(payload), stop);
}

QCoro::Task<void> CloudSyncDataSessionRemote::putAll(std::vector<VaultPayload> payloads, std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    // With putBatch at 100, 250 payloads go as 0–99, 100–199 and 200–249; an empty vector sends
    // nothing. A batch that throws ends the loop, so later ones are not sent.
    for (std::size_t start = 0; start < payloads.size(); start += putBatch) {
        const std::size_t end = std::min(payloads.size(), start + putBatch);
        std::vector<VaultPayload> batch;
        batch.reserve(end - start);
        for (std::size_t index = start; index < end; ++index)
            batch.push_back(std::move(payloads[index]));
        co_await data->saveLocalPayloads(std::move(batch), stop);
    }
}

QCoro::Task<void> CloudSyncRemote::keepReplaced(VaultPayload, std::optional<VaultPayload>, std::stop_token)
{
    // The co_return after the throw is not reached, but it makes this a coroutine: the exception
    // is held in the task and rethrown where it is awaited, not at the call.
    throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    co_return;
}

QCoro::Task<std::vector<CloudReplacedVersion>> CloudSyncRemote::replaced(std::stop_token)
{
    // An empty list, not a refusal, so a pass can ask any remote what it keeps without handling an
    // error.
    co_return std::vector<CloudReplacedVersion>{};
}

QCoro::Task<void> CloudSyncRemote::settleReplaced(QString, bool, std::stop_token)
{
    throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    co_return;
}

QCoro::Task<void> CloudSyncDataSessionRemote::keepReplaced(VaultPayload record, std::optional<VaultPayload> credential,
                                                           std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    co_await data->keepReplacedVersion(std::move(record), std::move(credential), stop);
}

QCoro::Task<std::vector<CloudReplacedVersion>> CloudSyncDataSessionRemote::replaced(std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    co_return co_await data->replacedVersions(stop);
}

QCoro::Task<void> CloudSyncDataSessionRemote::settleReplaced(QString copyID, bool restore, std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    co_await data->settleReplacedVersion(std::move(copyID), restore, stop);
}

namespace {

// The snapshot of a listing and a binding plan (see CloudSyncRemoteSnapshot).
CloudSyncRemoteSnapshot snapshotOf(std::vector<DesktopCloudDataSessionServing::ListedObject> listing,
                                   CloudBindingPlan plan)
{
    CloudSyncRemoteSnapshot snapshot;
    for (DesktopCloudDataSessionServing::ListedObject& listed : listing) {
        // Deleted entries and credentials come without a payload.
        if (!listed.payload)
            continue;
        VaultPayload::Record record = std::move(*listed.payload).takeRecord();
        // A payload of a kind other than these three matches no branch and is dropped.
        if (auto* conversation = std::get_if<VaultConversationPayload>(&record)) {
            // The key is a string of its own because the record, id included, moves into the map.
            // Of two entries whose ids differ only in case, the later replaces the earlier.
            std::string key = lowerID(conversation->id);
            snapshot.conversations.insert_or_assign(std::move(key), std::move(*conversation));
        } else if (auto* connection = std::get_if<VaultConnectionPayload>(&record)) {
            std::string key = lowerID(connection->id);
            snapshot.connections.insert_or_assign(std::move(key), std::move(*connection));
        } else if (auto* profile = std::get_if<VaultModelProfilePayload>(&record)) {
            std::string key = lowerID(profile->id);
            snapshot.modelProfiles.insert_or_assign(std::move(key), std::move(*profile));
        }
    }
    for (CloudEligibleConnection& connection : plan.connections) {
        for (CloudBindingCredential& credential : connection.credentials) {
            const VaultCredentialType type = credential.payload.credentialType();
            // Other types are passed over, not taken as the end: for a list of another type,
            // pveToken, password, the pveToken is stored and the break leaves the password out.
            if (type != VaultCredentialType::password && type != VaultCredentialType::pveToken)
                continue;
            snapshot.connectionCredentials.insert_or_assign(lowerID(connection.config.id),
                                                            std::move(credential.payload));
            break;
        }
    }
    // A model without a credential gets no entry, so a missing key in modelCredentials means that
    // the plan bound none.
    for (CloudEligibleModel& model : plan.models) {
        if (model.credential)
            snapshot.modelCredentials.insert_or_assign(lowerID(model.config.id), std::move(model.credential->payload));
    }
    return snapshot;
}

} // namespace

QCoro::Task<CloudSyncRemoteSnapshot> CloudSyncDataSessionRemote::snapshot(std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = data_;
    // Every page of the listing and the binding plan in one request of the
    // data session.
    std::set<VaultModelProtocol> protocols(allVaultModelProtocols.begin(), allVaultModelProtocols.end());
    DesktopCloudDataSessionServing::SyncListing listing =
        co_await data->syncListing(pageSize, std::move(protocols), stop);
    // Sorted into the snapshot on a worker: a large listing would hold the
    // UI thread up (and so would freeing what is left of it).
    auto sort = [listing = std::move(listing)]() mutable {
        // The lambda is mutable so that the captured listing can be moved apart here; a const
        // capture could not give up its contents.
        return snapshotOf(std::move(listing.objects), std::move(listing.plan));
    };
    co_return co_await runOnWorker(std::move(sort));
}

CloudSyncRemotePreparation makeSyncRemote(CloudSyncDataSessionPreparation prepare)
{
    // Each call awaits the preparation anew and builds a new remote, which fits its life of one
    // pass.
    return [prepare = std::move(prepare)]() -> QCoro::Task<std::shared_ptr<CloudSyncRemote>> {
        // The preparation is copied into the frame: the caller's function
        // may go while this waits.
        const CloudSyncDataSessionPreparation preparation = prepare;
        std::shared_ptr<DesktopCloudDataSessionServing> data = co_await preparation();
        co_return std::make_shared<CloudSyncDataSessionRemote>(std::move(data));
    };
}

} // namespace tw
