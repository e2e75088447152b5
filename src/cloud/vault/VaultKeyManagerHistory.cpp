// A split in the vault's membership log: what this computer does when it
// meets a log head that is not on its own chain, and the user's comparison
// of two computers' history codes that may let it go on.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/vault/VaultKeyManagerOperation.h"

#include <algorithm>

namespace tw {

bool VaultKeyManager::missesConfirmedMove(const VaultLocalKeys& keys)
{
    return keys.fork && keys.fork->confirmation == VaultHistoryFork::Confirmation::matched && keys.fork->epoch > 0
        && keys.fork->epoch == keys.highestEpoch;
}

void VaultKeyManager::refuseWhileSplit(const VaultLocalKeys& keys)
{
    if (keys.fork && keys.fork->stopsSealing())
        throw VaultKeyError::historyForked();
}

QCoro::Task<void> VaultKeyManager::meetSplit(VaultHistoryFork split, VaultLocalKeys& keys, Operation& operation)
{
    if (keys.fork && keys.fork->sameSplit(split)) {
        if (keys.fork->confirmation == VaultHistoryFork::Confirmation::matched)
            co_return;
        split.confirmation = keys.fork->confirmation;
        split.foundAt = keys.fork->foundAt;
    }
    if (!split.wellFormed())
        throw VaultKeyError::memberRecordsRolledBack();
    keys.fork = split;
    pinMemberLog(keys);
    // Stored at once: the stop holds after a restart, whatever the service
    // shows next.
    if (!keys_ || !keys_->fork || !(*keys_->fork == split)) {
        VaultLocalKeys stored = keys.duplicate();
        co_await persist(std::move(stored), nullptr, operation);
    }
    operation.alive().validatedState_.reset();
    throw VaultKeyError::historyForked();
}

QCoro::Task<void> VaultKeyManager::checkPlanOrigin(const VaultEpochPlan& plan, VaultLocalKeys& keys,
                                                   Operation& operation)
{
    if (!plan.madeUnder) {
        // Plans made before plans named their head; none once one did.
        if (keys.plansNameHeads)
            throw VaultKeyError::checkpointRejected();
        co_return;
    }
    const bool ours = memberLog_ && memberLog_->scope() == keys.scope;
    const std::uint64_t count = ours ? memberLog_->length() : 0;
    const QByteArray head = ours ? memberLog_->head() : VaultMemberRecord::firstPreviousDigest();
    if (plan.madeUnder->count == count && plan.madeUnder->head == head)
        co_return;
    VaultHistoryFork split;
    split.ownCount = count;
    split.ownHead = head;
    split.otherCount = plan.madeUnder->count;
    split.otherHead = plan.madeUnder->head;
    split.otherDeviceID = plan.madeUnder->deviceID;
    split.epoch = plan.nextEpoch;
    split.foundAt = std::max<std::int64_t>(now_(), 0);
    // The entries this chain holds after the place the plan was made at:
    // those its maker did not see.
    for (std::uint64_t at = plan.madeUnder->count; ours && at < count
         && split.ownEntries.size() < VaultHistoryFork::maximumEntries;
         ++at) {
        const VaultMemberLog::Said& said = memberLog_->saidAt(at);
        split.ownEntries.push_back({at, said.kind, said.signerDeviceID, said.subjectDeviceID, said.madeAt});
    }
    co_await meetSplit(std::move(split), keys, operation);
}

VaultPlanOrigin VaultKeyManager::planOrigin() const
{
    if (!memberLog_ || !keys_ || !(memberLog_->scope() == keys_->scope))
        return VaultPlanOrigin{0, VaultMemberRecord::firstPreviousDigest(), session_.deviceID};
    return VaultPlanOrigin{memberLog_->length(), memberLog_->head(), session_.deviceID};
}

std::optional<VaultHistoryFork> VaultKeyManager::historyFork() const
{
    if (stopped_ || !keys_)
        return std::nullopt;
    return keys_->fork;
}

std::optional<QString> VaultKeyManager::historyCode() const
{
    if (stopped_ || !keys_ || !keys_->pinnedAnchor)
        return std::nullopt;
    const QByteArray head =
        keys_->memberRecordCount == 0 ? VaultMemberRecord::firstPreviousDigest() : keys_->memberRecordHead;
    return vaultHistoryCode(keys_->scope, keys_->memberRecordCount, head);
}

QCoro::Task<void> VaultKeyManager::confirmHistory(bool codesMatch, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || !keys_->fork)
        throw VaultKeyError::locked();
    VaultLocalKeys keys = keys_->duplicate();
    keys.fork->confirmation =
        codesMatch ? VaultHistoryFork::Confirmation::matched : VaultHistoryFork::Confirmation::mismatched;
    co_await persist(std::move(keys), nullptr, operation);
    operation.alive();
}

} // namespace tw
