#pragma once

// The client of the vault object endpoints of one vault: the change feed a
// page at a time, the lookup of one object, and the commit of prepared
// uploads and deletions. A small value over the signed-in account client
// and the vault scope; it keeps no state between calls and retries
// nothing. Every request goes through
// TarnwickAccountClient::sendDeviceSignedRequest with this client's scope
// (the account client signs it, renews an expired token once, and reports
// session changes, cancellation and transport failures, which pass through
// here unchanged); this client builds method, path and body and checks
// every answer before any of it reaches a caller.
//
//   changes(after, limit)  GET    /v1/vault/changes?cursor=<after>&limit=<limit>
//                                 200 a change page (at most 128 KiB)
//   lookup(kind, id)       GET    /v1/vault/objects/<kind>/<id, lower case>
//                                 200 a record (at most 24 MiB), 404 missing,
//                                 410 deleted
//   commit(mutation)       PUT    /v1/vault/objects/<kind>/<id>  a VaultMutation
//                          DELETE /v1/vault/objects/<kind>/<id>  a VaultDeleteWire
//                                 200 a receipt (at most 128 KiB), 409 a
//                                 refusal {"error"} (at most 128 KiB)
//
// Refusals before any request: a negative cursor or a limit outside 1 to
// 100, an ID that is no UUID: CloudError::invalidRequest; a mutation of
// another vault: CloudError::sessionChanged. Answers: a body over its cap
// is CloudError::responseTooLarge; a body that is not strict JSON, does not
// decode, breaks a record rule, or disagrees with the request (kind, ID,
// vault, epoch, revision, deletion) is CloudError::invalidResponse; any
// status not listed is CloudError::httpStatus. The 409 codes of commit():
//   "revision_conflict"      CloudSyncMutationError revisionConflict
//   "mutation_conflict"      mutationConflict
//   "account_quota"          quota
//   "vault_version_conflict" epochConflict
// and any other code CloudError::httpStatus(409); send() reads no 409 body.
//
// Operations are QCoro tasks of the account client's thread (the UI
// thread); they take a stop token, which the account client honours. A
// record (up to 24 MiB) is read and decoded on a worker.

#include "cloud/VaultScope.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultObjectKind.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <stop_token>

namespace tw {

class TarnwickAccountClient;

class CloudVaultClient {
public:
    static constexpr std::int64_t maximumPageSize = 100;
    // Caps of the answer bodies read: pages, receipts and refusals, and
    // one object's record.
    static constexpr qsizetype maximumAnswerBytes = 131'072;
    static constexpr qsizetype maximumRecordBytes = 25'165'824;

    // Holds the account client without owning it; once it is gone every
    // operation fails with CloudError::notAuthenticated.
    CloudVaultClient(TarnwickAccountClient* account, VaultScope scope);

    const VaultScope& scope() const { return scope_; }

    // One page of the change feed after `after`, checked against the
    // request: consecutive cursors from after + 1, at most `limit`
    // changes, no empty page that claims more, `nextCursor` the last
    // change's cursor.
    QCoro::Task<CloudVaultChangePage> changes(std::int64_t after, std::int64_t limit,
                                              std::stop_token stop = {}) const;
    // One object: its record (of this kind, ID and vault), missing or
    // deleted. The ID may be of either case; the path and the record take
    // it in lower case.
    QCoro::Task<CloudVaultLookup> lookup(VaultObjectKind kind, QString id, std::stop_token stop = {}) const;
    // Sends the mutation; the receipt names its kind, ID and epoch, the
    // revision after its expected one, and a deletion time exactly for a
    // "DELETE". The service's refusals with a known 409 code are thrown as
    // CloudSyncMutationError.
    QCoro::Task<CloudVaultReceipt> commit(CloudPreparedMutation mutation, std::stop_token stop = {}) const;
    // As commit(), but a 409 is CloudError::httpStatus(409) like any other
    // status, its body unread.
    QCoro::Task<CloudVaultReceipt> send(CloudPreparedMutation mutation, std::stop_token stop = {}) const;

private:
    QCoro::Task<CloudVaultReceipt> upload(CloudPreparedMutation mutation, bool readingRefusals,
                                          std::stop_token stop) const;

    QPointer<TarnwickAccountClient> account_;
    VaultScope scope_;
};

} // namespace tw
