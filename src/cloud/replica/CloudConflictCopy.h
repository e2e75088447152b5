#pragma once

// Conflict copies: when the service and this computer disagree about an
// object (an upload refused because the service's copy moved on, a local
// edit of an object the service has deleted, a new local object whose id
// already exists remotely), the replica keeps the local side as a separate
// object with an id of its own, paired with the original in the replica's
// conflict table until the user decides.
//
// - CloudConflictReason / CloudConflictIntent: why a copy was made and what
//   the local side wanted; stored as their raw texts.
// - CloudConflictCopy: one row of the conflict table.
// - CloudConflictRemote: the service's side of a conflict, the object as it
//   holds it now, or a deletion (with its receipt when there is one).
// - CloudCredentialConflictSelection: the user's choice for a credential.
// - CloudSyncConflict: the rules that build a copy's payload, mark its
//   title and tell whether two payloads are the same object.
//
// Pure values and functions, any thread.

#include "cloud/VaultScope.h"
#include "cloud/replica/CloudDownloadedBatch.h"
#include "cloud/replica/SQLiteReplicaConnection.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayload.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

enum class CloudConflictReason { concurrentChange, permanentlyDeleted, idCollision };
// replacedValue: a version that a sync pass of this computer replaced with
// another side's (a record changed on two computers before they synced); the
// copy stays on this computer, is never uploaded and is not one of the
// account's records, until the user restores or discards it.
enum class CloudConflictIntent { preservedValue, pendingDeletion, replacedValue };

std::string_view rawValue(CloudConflictReason reason);
std::string_view rawValue(CloudConflictIntent intent);
// Exactly the raw texts, case-sensitive; none for any other text.
std::optional<CloudConflictReason> cloudConflictReason(std::string_view raw);
std::optional<CloudConflictIntent> cloudConflictIntent(std::string_view raw);

struct CloudConflictCopy {
    VaultObjectKind kind = VaultObjectKind::conversation;
    // The object the conflict is about.
    QString originalID;
    // The new object holding the local side.
    QString copyID;
    // The local version of the local edit that was forked.
    std::int64_t localVersion = 0;
    CloudConflictReason reason = CloudConflictReason::concurrentChange;
    CloudConflictIntent intent = CloudConflictIntent::preservedValue;

    // One row of kind, original_id, copy_id, local_version, reason, intent
    // (the order every conflict SELECT of the replica lists them in): the
    // kind one of the six raw texts, both ids UUID texts, the version an
    // integer above 0, reason and intent their raw texts.
    // CloudReplicaError::corrupt for anything else.
    static CloudConflictCopy fromRow(const SQLiteReplicaConnection::Row& row);

    friend bool operator==(const CloudConflictCopy&, const CloudConflictCopy&) = default;
};

// The service's side of a conflict.
class CloudConflictRemote {
public:
    struct Deleted {
        VaultScope scope;
        // The deletion's receipt; none when the service reports the object
        // missing or deleted without one.
        std::optional<CloudVaultReceipt> receipt;
    };

    static CloudConflictRemote record(CloudDownloadedObject object)
    {
        CloudConflictRemote remote;
        remote.object_ = std::make_shared<const CloudDownloadedObject>(std::move(object));
        return remote;
    }
    static CloudConflictRemote deleted(VaultScope scope, std::optional<CloudVaultReceipt> receipt = std::nullopt)
    {
        CloudConflictRemote remote;
        remote.deleted_ = Deleted{std::move(scope), std::move(receipt)};
        return remote;
    }

    // The downloaded object of `record`; nullptr for `deleted`.
    const CloudDownloadedObject* object() const { return object_.get(); }
    // The deletion of `deleted`; nullptr for `record`.
    const Deleted* deletion() const { return object_ ? nullptr : &deleted_; }
    // The scope the remote side was read for.
    const VaultScope& scope() const { return object_ ? object_->scope : deleted_.scope; }

private:
    CloudConflictRemote() = default;
    // Shared, not copied: a record may hold a 24 MiB envelope.
    std::shared_ptr<const CloudDownloadedObject> object_;
    Deleted deleted_;
};

enum class CloudCredentialConflictSelection { keepLocal, keepRemote };

// A version a sync pass replaced, as the replica keeps it (intent
// replacedValue): its conflict row, and the record with its credential
// under their original ids. Holds secrets: moves, never copies.
struct CloudReplacedVersion {
    CloudConflictCopy copy;
    VaultPayload record;
    std::optional<VaultPayload> credential;
};

namespace CloudSyncConflict {

// The payload of the conflict copy `copyID` of `payload`: its id the copy
// id in lower case, and a conversation's title (then marked as edited by
// hand), a connection's display name or a model profile's name followed by
// the copy suffix; a credential is built again through its checked
// constructor under the new id; a task receipt or the preferences change
// their id only. A copy id that is no UUID is VaultError::invalidPayload;
// the credential constructor's and the canonical JSON's errors pass
// through.
VaultPayload copyPayload(const VaultPayload& payload, const QString& copyID);

// The same payload under `id` (a UUID text, either case), its title
// unchanged; throws as copyPayload does.
VaultPayload payloadUnder(const VaultPayload& payload, const QString& id);

// `title` cut after its last whole character (grapheme cluster) that keeps
// it within 1024 UTF-8 bytes together with the localised copy suffix
// "（冲突副本）", then the suffix.
std::string copyTitle(std::string_view title);

// Whether the local and the remote payload describe the same object with
// the same content: the same kind, ids equal but for letter case, and equal
// canonical JSON once both carry their id in lower case. Throws where
// copyPayload throws (an id that is no UUID, a payload that breaks its
// rules) instead of answering.
bool payloadsMatch(const VaultPayload& local, const VaultPayload& remote);

} // namespace CloudSyncConflict

} // namespace tw
