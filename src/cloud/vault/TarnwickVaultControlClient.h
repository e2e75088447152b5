#pragma once

// The vault control service over the signed-in account client: every
// operation builds at most one request, has the account client sign and
// send it, and turns the answer into a checked record or an error. It keeps
// nothing between calls and never retries: signing, the renewal of tokens
// and the fresh sign-in some requests may ask for belong to the account
// client; what a result means belongs to the key manager.
//
// Requests (bodies in the canonical JSON: members sorted, "/" raw, bytes as
// padded standard Base64; "recent" asks the account client for a fresh
// sign-in when the service wants one):
//   currentState()        GET  /v1/vault/state            session only
//   state()               GET  /v1/vault/state
//   createVault()         POST /v1/vault/state             the statement  recent
//   publishDeviceKey()    PUT  /v1/vault/devices/self/key  {"publicKey"}
//   requestUnlock()       POST /v1/vault/unlock-requests   {"commitment"}
//                              ("{}" without one)
//   unlockRequests()      GET  /v1/vault/unlock-requests
//   unlockExchange()      GET  /v1/vault/unlock-requests/<id>
//   openUnlockRequest()   POST /v1/vault/unlock-requests/<id>/open
//                              {"trustedValue"}
//   revealUnlockValue()   POST /v1/vault/unlock-requests/<id>/reveal
//                              {"newcomerValue"}
//   keyPackage()          GET  /v1/vault/devices/self/key-package
//   recoveryPackage()     GET  /v1/vault/recovery-package
//   approveUnlockRequest  POST /v1/vault/unlock-requests/<id>/approve
//                              {"approval","expectedVersion"}          recent
//   recoverMember()       POST /v1/vault/members/self/recover  statement recent
//   proposeEpoch()        POST /v1/vault/epochs            the plan, with
//                              its log entry as "memberRecord"         recent
//   memberRecords()       GET  /v1/vault/members/records?from=<n>
//   appendMemberRecords() POST /v1/vault/members/records   {"records"}
//   epochs()              GET  /v1/vault/epochs?afterEpoch=<n>
//   completeEpoch()       POST /v1/vault/epochs/complete   completion    recent
//                              (the fresh sign-in only when the caller allows)
//
// Answers: only 200 is success (and 404 for the two state reads: no vault);
// every other status that reaches this client is CloudError::httpStatus. A
// 200 body must be strict JSON and decode as the expected record, else
// CloudError::invalidResponse. Then the record's own checks, and its scope:
// a control state of another vault is VaultKeyError::scopeChanged; an
// unlock request, key package, recovery package or epoch plan of another
// vault (or an unlock request for another wrapping key) is
// VaultKeyError::invalidMembership. Lists hold at most 10 unlock requests
// and 8 epoch plans, 500 membership records (CloudError::invalidResponse
// beyond, before any entry is looked at); records must follow each other
// from the sequence asked for. Like every control answer, a page of
// records is at most 131,072 bytes (a longer one is refused by the
// transport), so the service pages the log by what fits. Failures of the
// account client and the signer pass through unchanged.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultControlServing.h"
#include "cloud/vault/VaultRecovery.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

class TarnwickAccountClient;
struct CloudHTTPResponse;

class TarnwickVaultControlClient final : public DesktopVaultControlServing, public VaultEpochCompleting {
public:
    static constexpr qsizetype maximumUnlockRequests = 10;
    static constexpr qsizetype maximumEpochPlans = 8;
    static constexpr qsizetype maximumMemberRecords = 500;
    // Entries one append may carry (the control body stays below its cap).
    static constexpr qsizetype maximumAppendedRecords = 100;
    static constexpr qsizetype devicePublicKeyBytes = 32;

    // Holds the account client without owning it; once it is gone every
    // operation fails with CloudError::notAuthenticated.
    explicit TarnwickVaultControlClient(TarnwickAccountClient* account);

    QCoro::Task<std::optional<VaultControlState>> currentState(std::stop_token stop = {}) override;
    QCoro::Task<std::optional<VaultControlState>> state(VaultScope scope, std::stop_token stop = {}) override;
    QCoro::Task<VaultControlState> createVault(VaultCreateStatement statement, std::stop_token stop = {}) override;
    // A key of any length but 32 bytes is VaultKeyError::invalidKey; nothing
    // is sent. The state that comes back is checked, then dropped.
    QCoro::Task<void> publishDeviceKey(VaultScope scope, QByteArray publicKey, std::stop_token stop = {}) override;
    // A request of another version than asked for (3 with a commitment,
    // 2 without), or with another commitment, is
    // VaultKeyError::invalidMembership.
    QCoro::Task<VaultUnlockRequest> requestUnlock(VaultScope scope, QByteArray wrappingPublicKey,
                                                  QByteArray commitment = {}, std::stop_token stop = {}) override;
    // A request ID that is no UUID, or a value of any length but 32 bytes,
    // is CloudError::invalidRequest and nothing is sent.
    QCoro::Task<VaultUnlockExchange> unlockExchange(VaultScope scope, QString requestID,
                                                    std::stop_token stop = {}) override;
    QCoro::Task<VaultUnlockExchange> openUnlockRequest(VaultScope scope, QString requestID, QByteArray trustedValue,
                                                       std::stop_token stop = {}) override;
    QCoro::Task<VaultUnlockExchange> revealUnlockValue(VaultScope scope, QString requestID, QByteArray newcomerValue,
                                                       std::stop_token stop = {}) override;
    // The approval's request ID must be a UUID (either case), else
    // CloudError::invalidRequest and nothing is sent; the path takes it in
    // lower case.
    QCoro::Task<VaultControlState> approveUnlockRequest(VaultApproval approval, std::uint64_t expectedVersion,
                                                        std::stop_token stop = {}) override;
    QCoro::Task<VaultControlState> recoverMember(VaultRecoveryStatement statement,
                                                 std::stop_token stop = {}) override;
    QCoro::Task<VaultControlState> proposeEpoch(VaultEpochPlan plan, std::optional<VaultMemberRecord> record,
                                                std::stop_token stop = {}) override;
    QCoro::Task<std::vector<VaultMemberRecord>> memberRecords(VaultScope scope, std::uint64_t from,
                                                              std::stop_token stop = {}) override;
    // 1 to 100 records of the scope, else CloudError::invalidRequest and
    // nothing is sent.
    QCoro::Task<VaultControlState> appendMemberRecords(VaultScope scope, QList<VaultMemberRecord> records,
                                                       std::stop_token stop = {}) override;
    // A negative epoch is CloudError::invalidRequest; nothing is sent.
    QCoro::Task<std::vector<VaultEpochPlan>> epochs(VaultScope scope, std::int64_t afterEpoch,
                                                    std::stop_token stop = {}) override;

    QCoro::Task<std::vector<VaultUnlockRequest>> unlockRequests(VaultScope scope,
                                                                std::stop_token stop = {}) override;
    QCoro::Task<VaultApproval> keyPackage(VaultScope scope, std::stop_token stop = {}) override;

    QCoro::Task<VaultControlState> completeEpoch(VaultEpochCompletion completion, bool allowsReauthentication,
                                                 std::stop_token stop = {}) override;

    // The recovery package the service stores, its signature checked
    // (VaultRecovery::verifySignature).
    QCoro::Task<VaultRecoveryPackage> recoveryPackage(VaultScope scope, std::stop_token stop = {});

private:
    // POST /v1/vault/unlock-requests/<id>/<action> {name: value}.
    QCoro::Task<VaultUnlockExchange> postExchangeValue(VaultScope scope, QString requestID, QString action,
                                                       const char* name, QByteArray value, std::stop_token stop);
    QCoro::Task<CloudHTTPResponse> send(VaultScope scope, QByteArray method, QString path, QByteArray body,
                                        bool requiresRecentAuthentication, bool allowsReauthentication,
                                        std::stop_token stop);

    QPointer<TarnwickAccountClient> account_;
};

} // namespace tw
