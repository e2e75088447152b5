#pragma once

// What the vault key manager needs of the vault control service: reading
// the control state, creating the vault, publishing this device's wrapping
// key, asking for and granting an unlock, regaining membership with the
// recovery kit, proposing a key epoch and reading later epochs' plans.
// TarnwickVaultControlClient implements it over the account client; tests
// hand in their own implementation. Every call is one request: nothing is
// retried, cached or stored here. Errors are CloudError and VaultKeyError.
//
// VaultEpochCompleting is the separate contract of the epoch completion;
// the key manager finds out at run time (dynamic_cast) whether its control
// service also offers it.
//
// DesktopVaultControlServing adds the two reads the vault session makes
// itself: the pending unlock requests and this device's key package.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultApproval.h"
#include "cloud/vault/VaultControlState.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultMemberRecord.h"
#include "cloud/vault/VaultUnlockRequest.h"

#include <QByteArray>
#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

struct VaultEpochCompletion;

class VaultControlServing {
public:
    virtual ~VaultControlServing() = default;

    // "GET /v1/vault/state" for the signed-in session, before any vault
    // scope is known; none when the account has no vault (404).
    virtual QCoro::Task<std::optional<VaultControlState>> currentState(std::stop_token stop = {}) = 0;
    // The same read signed for `scope`; the state must be of that scope.
    virtual QCoro::Task<std::optional<VaultControlState>> state(VaultScope scope, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<VaultControlState> createVault(VaultCreateStatement statement,
                                                       std::stop_token stop = {}) = 0;
    // `publicKey` is this device's 32-byte wrapping public key.
    virtual QCoro::Task<void> publishDeviceKey(VaultScope scope, QByteArray publicKey,
                                               std::stop_token stop = {}) = 0;
    // A request for this device's published key; with a `commitment`
    // (32 bytes) a committed request carrying it, without one a request
    // with none (a recovering device's own).
    virtual QCoro::Task<VaultUnlockRequest> requestUnlock(VaultScope scope, QByteArray wrappingPublicKey,
                                                          QByteArray commitment = {},
                                                          std::stop_token stop = {}) = 0;
    // The exchange of a committed request as the service holds it: read by
    // its device and by members; opened by a member with its fresh value;
    // the request's device reveals its value into it. Each answers the
    // exchange as it then stands.
    virtual QCoro::Task<VaultUnlockExchange> unlockExchange(VaultScope scope, QString requestID,
                                                            std::stop_token stop = {}) = 0;
    virtual QCoro::Task<VaultUnlockExchange> openUnlockRequest(VaultScope scope, QString requestID,
                                                               QByteArray trustedValue, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<VaultUnlockExchange> revealUnlockValue(VaultScope scope, QString requestID,
                                                               QByteArray newcomerValue, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<VaultControlState> approveUnlockRequest(VaultApproval approval,
                                                                std::uint64_t expectedVersion,
                                                                std::stop_token stop = {}) = 0;
    virtual QCoro::Task<VaultControlState> recoverMember(VaultRecoveryStatement statement,
                                                         std::stop_token stop = {}) = 0;
    // Proposes the next epoch with the membership log's entry of that move
    // (`record`, none while the vault keeps no log yet), which the service
    // takes together with the plan or not at all.
    virtual QCoro::Task<VaultControlState> proposeEpoch(VaultEpochPlan plan, std::optional<VaultMemberRecord> record,
                                                        std::stop_token stop = {}) = 0;
    // Entries of the membership log from sequence `from` on, in order: at
    // most 500, and a page no larger than one control answer may be
    // (CloudVaultProof::maximumControlResponseBytes), so the service hands
    // out a long log in pages of what fits (about 130 entries) and the
    // caller asks again from where the page ended.
    virtual QCoro::Task<std::vector<VaultMemberRecord>> memberRecords(VaultScope scope, std::uint64_t from,
                                                                      std::stop_token stop = {}) = 0;
    // Hands the service entries that continue its membership log (signed
    // by this computer and the vault, so it can only store or drop them);
    // answers the state with them.
    virtual QCoro::Task<VaultControlState> appendMemberRecords(VaultScope scope, QList<VaultMemberRecord> records,
                                                               std::stop_token stop = {}) = 0;
    // At most 8 plans of epochs after `afterEpoch`, in the server's order.
    virtual QCoro::Task<std::vector<VaultEpochPlan>> epochs(VaultScope scope, std::int64_t afterEpoch,
                                                            std::stop_token stop = {}) = 0;
};

class VaultEpochCompleting {
public:
    virtual ~VaultEpochCompleting() = default;
    virtual QCoro::Task<VaultControlState> completeEpoch(VaultEpochCompletion completion,
                                                         bool allowsReauthentication,
                                                         std::stop_token stop = {}) = 0;
};

class DesktopVaultControlServing : public VaultControlServing {
public:
    // At most 10 requests waiting for an approval, in the server's order.
    virtual QCoro::Task<std::vector<VaultUnlockRequest>> unlockRequests(VaultScope scope,
                                                                        std::stop_token stop = {}) = 0;
    // The approval addressed to this device.
    virtual QCoro::Task<VaultApproval> keyPackage(VaultScope scope, std::stop_token stop = {}) = 0;
};

} // namespace tw
