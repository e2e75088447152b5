// Who the vault vouches for: the membership log this computer verifies
// before it counts another member as trusted, the entries it adds when it
// admits, confirms or revokes one, and the first entries of a vault that
// has none yet.

#include "cloud/vault/VaultKeyManager.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultKeyManagerOperation.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "foundation/Async.h"

#include <algorithm>
#include <map>

namespace tw {

namespace {

// The anchor of every epoch this computer can tell: the pinned one of its
// highest epoch and that of each root it holds.
VaultMemberLog::Anchors anchorsOf(const VaultLocalKeys& keys)
{
    auto known = std::make_shared<std::map<std::uint64_t, QByteArray>>();
    for (const VaultRootKey& root : keys.roots)
        (*known)[root.keyEpoch()] = VaultCrypto::authorizationPublicKey(root, keys.scope);
    if (keys.pinnedAnchor)
        (*known)[keys.highestEpoch] = *keys.pinnedAnchor;
    return [known](std::uint64_t epoch) -> std::optional<QByteArray> {
        const auto found = known->find(epoch);
        if (found == known->end())
            return std::nullopt;
        return found->second;
    };
}

const VaultControlMember* listed(const VaultControlState& state, const QString& deviceID)
{
    const auto found = std::find_if(state.members.begin(), state.members.end(),
                                    [&](const VaultControlMember& m) { return m.deviceID == deviceID; });
    return found == state.members.end() ? nullptr : &*found;
}

} // namespace

QCoro::Task<void> VaultKeyManager::syncMemberLog(const VaultControlState& state, const VaultLocalKeys& keys,
                                                 Operation& operation)
{
    if (!memberLog_ || !(memberLog_->scope() == keys.scope))
        memberLog_.emplace(keys.scope);
    const std::uint64_t claimed = state.memberRecordCount;
    const std::uint64_t pinnedCount = keys.memberRecordCount;
    const QByteArray pinnedHead = keys.memberRecordHead;
    // Fewer entries than this computer verified before, in this run or
    // any earlier one: the service rolled them back.
    if (claimed < pinnedCount || claimed < memberLog_->length())
        throw VaultKeyError::memberRecordsRolledBack();
    const VaultMemberLog::Anchors anchors = anchorsOf(keys);
    const std::uint64_t highest = keys.highestEpoch;
    const VaultScope scope = keys.scope;
    const std::shared_ptr<VaultControlServing> control = control_;
    // Entries up to the pinned place were verified in an earlier run; the
    // pinned digest proves these are the same bytes, so there only the
    // chain is read again, and all that was taken goes when the digest
    // does not match.
    const std::uint64_t checkedFrom = !verifyBelowPin_ && memberLog_->length() < pinnedCount ? pinnedCount : 0;
    const auto forgetUnchecked = [&] {
        if (VaultKeyManager* alive = operation.self(); alive && checkedFrom > 0)
            alive->memberLog_.reset();
    };

    VaultKeyManager* self = this;
    // The service's entries stopped continuing the ones verified in this
    // run: read again from the start (below).
    bool diverged = false;
    while (self->memberLog_->length() < claimed) {
        const std::uint64_t from = self->memberLog_->length();
        Settled<std::vector<VaultMemberRecord>> read =
            co_await settled(control->memberRecords(scope, from, operation.stop()));
        if (read.failure) {
            forgetUnchecked();
            std::rethrow_exception(read.failure);
        }
        self = &operation.resume();
        // Held by the worker's job as well: it may outlive this frame.
        const auto page = std::make_shared<std::vector<VaultMemberRecord>>(std::move(*read.value));
        try {
            const VaultMemberLog& log = *self->memberLog_;
            // None of what the state claims, or a chain that does not go on
            // from the entries verified: withheld or forked.
            if (page->empty() || page->front().sequence != from)
                throw VaultKeyError::memberRecordsRolledBack();
            if (from > 0 && page->front().previousDigest != log.head()) {
                if (self->verifyBelowPin_)
                    throw VaultKeyError::memberRecordsRolledBack();
                diverged = true;
                break;
            }
            if (page->size() > claimed - from)
                page->resize(static_cast<std::size_t>(claimed - from));
            // The signatures are checked on a worker, page by page, so the
            // UI thread never waits on a long log; only the page's outcome
            // is taken here.
            auto job = [place = log.place(), page, highest, anchors, checkedFrom] {
                return VaultMemberLog::check(place, *page, highest, anchors, checkedFrom);
            };
            VaultMemberLog::Checked checked = co_await runOnWorker(std::move(job));
            self = &operation.resume();
            // The rest is of an epoch this computer does not hold yet: read
            // again once it caught up.
            if (self->memberLog_->take(*page, std::move(checked)) < page->size())
                break;
        } catch (...) {
            forgetUnchecked();
            throw;
        }
    }
    const VaultMemberLog& log = *self->memberLog_;
    if (!diverged && pinnedCount > log.length()) {
        forgetUnchecked();
        throw VaultKeyError::memberRecordsRolledBack();
    }
    // Another entry where this computer pinned its own, or another head
    // than its own at the same length: the service keeps two histories.
    // This computer stops sealing until the user compared two computers'
    // codes; even then it takes no log without its own entries.
    const bool otherAtPin = !diverged && pinnedCount > 0 && log.digestAt(pinnedCount - 1) != pinnedHead;
    const bool otherAtHead =
        !diverged && log.length() == claimed && claimed > 0 && log.head() != state.memberRecordHead;
    if (diverged || (otherAtPin && checkedFrom > 0) || (otherAtHead && !self->verifyBelowPin_)) {
        // The service's entries no longer continue the ones verified in
        // this run, the entries below the pin were taken by their digests
        // alone, or only the service's state names the other head: read the
        // log again from its start with every signature checked, so that
        // only entries members signed make a split (a changed one is
        // refused) and the pin decides.
        self->memberLog_.reset();
        self->verifyBelowPin_ = true;
        Settled<void> again = co_await settled(self->syncMemberLog(state, keys, operation));
        if (VaultKeyManager* alive = operation.self()) {
            alive->verifyBelowPin_ = false;
            if (again.failure)
                alive->memberLog_.reset();
        }
        if (again.failure)
            std::rethrow_exception(again.failure);
        co_return;
    }
    if (otherAtPin || otherAtHead) {
        VaultHistoryFork split;
        split.ownCount = otherAtPin ? pinnedCount : log.length();
        split.ownHead = otherAtPin ? pinnedHead : log.head();
        split.otherCount = claimed;
        split.otherHead = state.memberRecordHead;
        split.foundAt = std::max<std::int64_t>(self->now_(), 0);
        self->memberLog_.reset();
        if (!self->keys_)
            throw VaultKeyError::memberRecordsRolledBack();
        VaultLocalKeys stored = self->keys_->duplicate();
        co_await self->meetSplit(std::move(split), stored, operation);
        throw VaultKeyError::memberRecordsRolledBack();
    }
    // Every move to a new epoch is an entry: a log that stops before this
    // computer's epoch lacks one, unless it is the move of a split the user
    // confirmed this computer's history over (the plan was made on the
    // other history, whose entry this one never held): this computer
    // writes that move itself (owedRecords).
    if (log.length() > 0 && log.epoch() < highest && !(missesConfirmedMove(keys) && log.epoch() + 1 == highest))
        throw VaultKeyError::memberRecordsRolledBack();
    // What was verified is pinned at once, whatever the operation does next
    // (it may refuse the state, or find this computer revoked): a computer
    // that has seen an entry never takes a log without it again, after a
    // failure or a restart too.
    if (self->keys_ && self->keys_->scope == log.scope() && log.length() > self->keys_->memberRecordCount) {
        VaultLocalKeys pinned = self->keys_->duplicate();
        self->pinMemberLog(pinned);
        co_await self->persist(std::move(pinned), nullptr, operation);
    }
}

void VaultKeyManager::pinMemberLog(VaultLocalKeys& keys) const
{
    if (!memberLog_ || !(memberLog_->scope() == keys.scope) || memberLog_->length() <= keys.memberRecordCount)
        return;
    keys.memberRecordCount = memberLog_->length();
    keys.memberRecordHead = memberLog_->head();
}

std::vector<VaultRotationCandidate> VaultKeyManager::standings(const VaultControlState& state,
                                                               const VaultLocalKeys& keys) const
{
    using Standing = VaultRotationCandidate::Standing;
    const VaultMemberLog* log = memberLog_ && memberLog_->scope() == keys.scope ? &*memberLog_ : nullptr;
    std::vector<VaultRotationCandidate> out;
    out.reserve(static_cast<std::size_t>(state.members.size()));
    for (const VaultControlMember& member : state.members) {
        VaultRotationCandidate candidate;
        candidate.deviceID = member.deviceID;
        candidate.wrappingPublicKey = member.wrappingPublicKey;
        candidate.thisDevice = member.deviceID == session_.deviceID;
        const VaultMemberLog::Member* logged = log ? log->member(member.deviceID) : nullptr;
        if (logged) {
            candidate.admittedBy = logged->admittedBy;
            candidate.admittedAt = logged->admittedAt;
        }
        if (candidate.thisDevice)
            // verify() found this computer approved with its own keys.
            candidate.standing = Standing::recipient;
        else if (member.status == VaultMemberStatus::revoked || keys.revokedDevices.contains(member.deviceID)
                 || (log && log->isRevoked(member.deviceID)))
            candidate.standing = Standing::revoked;
        else if (member.status == VaultMemberStatus::pending)
            candidate.standing = Standing::pending;
        else if (log && log->vouchesFor(member.deviceID, member.installationPublicKey, member.wrappingPublicKey))
            candidate.standing = Standing::recipient;
        else if (logged && log->trust(member.deviceID) == VaultMemberLog::Trust::admittedByRevoked)
            candidate.standing = Standing::admittedByRevoked;
        else
            candidate.standing = Standing::unconfirmed;
        out.push_back(std::move(candidate));
    }
    return out;
}

bool VaultKeyManager::writesMemberLog(const VaultLocalKeys& keys) const
{
    if (!sign_ || !keys.pinnedAnchor || keys.pending || !keys.root(keys.highestEpoch) || !memberLog_
        || !(memberLog_->scope() == keys.scope) || memberLog_->epoch() > keys.highestEpoch)
        return false;
    if (memberLog_->length() == 0)
        return true;
    // What a computer the log does not admit signs counts for nothing.
    const VaultMemberLog::Member* own = memberLog_->member(session_.deviceID);
    return own && !memberLog_->isRevoked(session_.deviceID) && own->installationPublicKey == installationPublicKey_;
}

VaultMemberRecord VaultKeyManager::makeRecord(VaultMemberRecord::Kind kind, const VaultMemberRecord::Subject& subject,
                                              const VaultLocalKeys& keys,
                                              const QList<VaultMemberRecord>& before) const
{
    const VaultRootKey* root = keys.root(keys.highestEpoch);
    if (!root)
        throw VaultKeyError::locked();
    return makeRecord(kind, subject, keys, before, *root);
}

VaultMemberRecord VaultKeyManager::makeRecord(VaultMemberRecord::Kind kind, const VaultMemberRecord::Subject& subject,
                                              const VaultLocalKeys& keys, const QList<VaultMemberRecord>& before,
                                              const VaultRootKey& root) const
{
    if (!memberLog_ || !sign_)
        throw VaultKeyError::locked();
    const std::uint64_t sequence = memberLog_->length() + static_cast<std::uint64_t>(before.size());
    QByteArray previous = before.isEmpty() ? memberLog_->head() : before.back().digest();
    const VaultMemberRecord::Signer signer{session_.deviceID, installationPublicKey_, sign_};
    return VaultMemberRecord::make(kind, keys.scope, sequence, std::move(previous), root.keyEpoch(), signer, subject,
                                   std::max<std::int64_t>(now_(), 0), VaultCrypto::authorizationKey(root, keys.scope));
}

QList<VaultMemberRecord> VaultKeyManager::owedRecords(const VaultControlState& state, const VaultLocalKeys& keys) const
{
    using Kind = VaultMemberRecord::Kind;
    QList<VaultMemberRecord> out;
    if (state.keyEpoch != keys.highestEpoch || !writesMemberLog(keys))
        return out;
    const VaultMemberLog& log = *memberLog_;
    const QByteArray wrapping = keys.wrappingKey.publicKeyData();
    const VaultMemberRecord::Subject own{session_.deviceID, installationPublicKey_, wrapping};
    if (log.length() == 0) {
        // A vault older than its log (or one whose first entries were
        // lost): this computer starts it with itself, then records what it
        // can verify of the others, the members the vault's statements of
        // this epoch vouch for. Any other member stays unconfirmed until
        // the user confirms it by its code.
        if (keys.memberRecordCount != 0)
            return out;
        out.append(makeRecord(Kind::admission, own, keys, out));
        for (const VaultControlMember& member : state.members) {
            if (member.deviceID == session_.deviceID || member.status != VaultMemberStatus::approved
                || keys.revokedDevices.contains(member.deviceID))
                continue;
            const bool vouched =
                std::any_of(state.memberStatements.begin(), state.memberStatements.end(), [&](const VaultMemberStatement& s) {
                    return s.names(member.deviceID, member.installationPublicKey, member.wrappingPublicKey)
                        && s.holdsFor(keys.scope, keys.highestEpoch, *keys.pinnedAnchor);
                });
            if (vouched)
                out.append(makeRecord(Kind::admission,
                                      {member.deviceID, member.installationPublicKey, member.wrappingPublicKey}, keys,
                                      out));
        }
    } else if (log.epoch() + 1 == keys.highestEpoch && missesConfirmedMove(keys)) {
        // The move to the epoch of a split the user confirmed this
        // computer's history over: made on the other history, its entry
        // never reached this one. This computer records it here, so the
        // log goes on (and the next rotation can leave out whom this
        // history revoked).
        if (const VaultRootKey* moved = keys.root(keys.highestEpoch))
            out.append(makeRecord(Kind::rotation, own, keys, out, *moved));
    } else if (const VaultMemberLog::Member* logged = log.member(session_.deviceID);
               logged && logged->wrappingPublicKey != wrapping) {
        // This computer's wrapping key changed (it recovered with the
        // recovery file): the new one under its own installation key.
        out.append(makeRecord(Kind::admission, own, keys, out));
    }
    // Revocations this computer's user made that the log does not hold yet
    // (their entry did not reach the service). What the service alone
    // lists as revoked is never signed here.
    for (const QString& id : keys.revokedDevices) {
        if (log.isRevoked(id) || id == session_.deviceID)
            continue;
        if (const VaultMemberLog::Member* member = log.member(id))
            out.append(makeRecord(Kind::revocation,
                                  {id, member->installationPublicKey, member->wrappingPublicKey}, keys, out));
        else if (const VaultControlMember* listing = listed(state, id))
            out.append(makeRecord(Kind::revocation, {id, listing->installationPublicKey, listing->wrappingPublicKey},
                                  keys, out));
    }
    return out;
}

QCoro::Task<void> VaultKeyManager::appendRecords(QList<VaultMemberRecord> records, bool quietly, Operation& operation)
{
    if (records.isEmpty() || !keys_)
        co_return;
    const std::shared_ptr<VaultControlServing> control = control_;
    const VaultScope scope = keys_->scope;
    try {
        std::optional<VaultControlState> answer;
        for (qsizetype at = 0; at < records.size(); at += TarnwickVaultControlClient::maximumAppendedRecords) {
            QList<VaultMemberRecord> batch = records.mid(at, TarnwickVaultControlClient::maximumAppendedRecords);
            answer = co_await control->appendMemberRecords(scope, batch, operation.stop());
            VaultKeyManager& self = operation.resume();
            // The service took them: they continue the verified log.
            if (!self.memberLog_ || !self.keys_)
                throw VaultKeyError::locked();
            self.memberLog_->extend(std::vector<VaultMemberRecord>(batch.begin(), batch.end()),
                                    self.keys_->highestEpoch, anchorsOf(*self.keys_));
        }
        VaultKeyManager& self = operation.alive();
        VaultLocalKeys pinned = self.keys_->duplicate();
        self.pinMemberLog(pinned);
        co_await self.persist(std::move(pinned), nullptr, operation);
        // The state as the service now holds it stands in for the one
        // adopted just before, when it is that very version.
        VaultKeyManager& stored = operation.alive();
        if (stored.validatedState_ && answer && answer->version == stored.validatedState_->version) {
            stored.validate(*answer, *stored.keys_);
            stored.validatedState_ = std::move(answer);
        }
    } catch (...) {
        if (!quietly || isCancellation(std::current_exception()))
            throw;
    }
}

QCoro::Task<void> VaultKeyManager::startMemberLog(const VaultControlState& state, Operation& operation)
{
    QList<VaultMemberRecord> owed;
    try {
        if (keys_)
            owed = owedRecords(state, *keys_);
    } catch (const VaultKeyError&) {
    }
    co_await appendRecords(std::move(owed), true, operation);
}

std::vector<VaultRotationCandidate> VaultKeyManager::memberStandings(const VaultControlState& state) const
{
    if (stopped_ || !keys_ || keys_->pending)
        throw VaultKeyError::locked();
    validate(state, *keys_);
    return standings(state, *keys_);
}

QCoro::Task<std::vector<VaultRotationCandidate>> VaultKeyManager::reviewRotation(std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || keys_->pending || !keys_->root(keys_->highestEpoch))
        throw VaultKeyError::locked();
    const VaultControlState state = co_await syncedState(operation);
    VaultKeyManager& synced = operation.alive();
    synced.validate(state, *synced.keys_);
    co_return synced.standings(state, *synced.keys_);
}

QCoro::Task<VaultControlState> VaultKeyManager::syncedState(Operation& operation)
{
    const std::shared_ptr<VaultControlServing> control = control_;
    std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();
    self.validate(*state, *self.keys_);
    co_await self.syncMemberLog(*state, *self.keys_, operation);
    operation.alive();
    co_return std::move(*state);
}

QCoro::Task<std::optional<VaultExclusion>> VaultKeyManager::exclusion(std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || keys_->pending || !keys_->pinnedAnchor)
        throw VaultKeyError::locked();
    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    if (!state)
        throw VaultKeyError::locked();
    VaultKeyManager& self = operation.resume();
    state->validate();
    // Another vault, or one older than what this computer holds: refused
    // for what it is, not an exclusion.
    if (!(state->scope == self.keys_->scope) || state->keyEpoch < self.keys_->highestEpoch
        || state->version < self.keys_->highestVersion)
        co_return std::nullopt;
    const VaultControlMember* own = listed(*state, self.session_.deviceID);
    if (own && own->status == VaultMemberStatus::revoked)
        co_return VaultExclusion::revoked;
    co_await self.syncMemberLog(*state, *self.keys_, operation);
    VaultKeyManager& synced = operation.alive();
    if (synced.memberLog_ && synced.memberLog_->isRevoked(synced.session_.deviceID))
        co_return VaultExclusion::revoked;
    if (!own || own->status != VaultMemberStatus::approved || own->installationPublicKey != synced.installationPublicKey_
        || own->wrappingPublicKey != synced.keys_->wrappingKey.publicKeyData())
        co_return VaultExclusion::notVouched;
    co_return std::nullopt;
}

QCoro::Task<void> VaultKeyManager::confirmMember(QString deviceID, QString code, std::stop_token stop)
{
    Operation operation(*this, std::move(stop));
    if (!keys_ || keys_->pending || !keys_->root(keys_->highestEpoch))
        throw VaultKeyError::locked();
    if (deviceID == session_.deviceID || keys_->revokedDevices.contains(deviceID))
        throw VaultKeyError::invalidMembership();
    refuseWhileSplit(*keys_);
    const std::optional<VaultControlState> state = co_await syncedState(operation);
    VaultKeyManager& synced = operation.alive();
    const VaultControlMember* member = listed(*state, deviceID);
    if (!member || member->status != VaultMemberStatus::approved || synced.memberLog_->isRevoked(deviceID))
        throw VaultKeyError::invalidMembership();
    const VaultLocalKeys& keys = *synced.keys_;
    if (!VaultMemberCodes::sameCode(code, VaultMemberCodes::confirmationCode(keys.scope, member->deviceID,
                                                                            member->installationPublicKey,
                                                                            member->wrappingPublicKey,
                                                                            *keys.pinnedAnchor)))
        throw VaultKeyError::fingerprintMismatch();
    // A vault without a log gets its first entries first.
    QList<VaultMemberRecord> records = synced.owedRecords(*state, keys);
    if (!synced.writesMemberLog(keys))
        throw VaultKeyError::invalidMembership();
    records.append(synced.makeRecord(VaultMemberRecord::Kind::admission,
                                     {member->deviceID, member->installationPublicKey, member->wrappingPublicKey},
                                     keys, records));
    co_await synced.appendRecords(std::move(records), false, operation);
}

QCoro::Task<VaultRevocationOutcome> VaultKeyManager::recordRevocation(QString deviceID, std::stop_token stop)
{
    using Case = VaultRevocationOutcome::Case;
    Operation operation(*this, std::move(stop));
    if (!keys_)
        throw VaultKeyError::locked();
    if (deviceID == session_.deviceID || !VaultMemberRecord::deviceIDFits(deviceID))
        throw VaultKeyError::invalidMembership();
    // Kept here first: whatever happens next, no epoch this computer makes
    // includes the device.
    if (!keys_->revokedDevices.contains(deviceID)) {
        VaultLocalKeys kept = keys_->duplicate();
        kept.revokedDevices.insert(deviceID);
        co_await persist(std::move(kept), nullptr, operation);
    }
    VaultKeyManager& kept = operation.resume();
    // A pending operation first: the entry is owed (owedRecords) and goes
    // with the first refresh after it.
    if (kept.keys_->pending || !kept.keys_->root(kept.keys_->highestEpoch) || !kept.keys_->pinnedAnchor)
        co_return VaultRevocationOutcome{Case::kept, std::nullopt};
    std::optional<VaultControlState> state;
    std::exception_ptr refused;
    try {
        state = co_await kept.syncedState(operation);
    } catch (const VaultKeyError& error) {
        if (error.value() != VaultKeyError::Case::checkpointRejected)
            throw;
        refused = std::current_exception();
    }
    if (refused) {
        // Refused as a member: told apart whether the log revoked this
        // computer (then it never writes again), or the refusal has
        // another cause.
        const bool revokedHere = co_await operation.resume().logRevokesThisComputer(operation);
        VaultKeyManager& read = operation.alive();
        if (!revokedHere)
            std::rethrow_exception(refused);
        co_return VaultRevocationOutcome{Case::thisComputerRevoked, read.memberRevocation(read.session_.deviceID)};
    }
    VaultKeyManager& synced = operation.alive();
    // Another computer's revocation of this one came first: what it signs
    // now counts for nothing.
    if (synced.memberLog_->isRevoked(synced.session_.deviceID))
        co_return VaultRevocationOutcome{Case::thisComputerRevoked, synced.memberRevocation(synced.session_.deviceID)};
    if (!synced.memberLog_->isRevoked(deviceID) && !synced.memberLog_->member(deviceID) && !listed(*state, deviceID))
        co_return VaultRevocationOutcome{Case::notInVault, std::nullopt};
    co_await synced.appendRecords(synced.owedRecords(*state, *synced.keys_), false, operation);
    VaultKeyManager& appended = operation.alive();
    if (appended.memberLog_ && appended.memberLog_->isRevoked(deviceID))
        co_return VaultRevocationOutcome{Case::written, std::nullopt};
    // This computer may not write the log now (the log does not admit it,
    // or it has an epoch to catch up with first): the entry stays owed.
    co_return VaultRevocationOutcome{Case::kept, std::nullopt};
}

QCoro::Task<bool> VaultKeyManager::logRevokesThisComputer(Operation& operation)
{
    const std::shared_ptr<VaultControlServing> control = control_;
    const std::optional<VaultControlState> state = co_await control->state(keys_->scope, operation.stop());
    VaultKeyManager& self = operation.resume();
    if (!state)
        co_return false;
    state->validate();
    if (!(state->scope == self.keys_->scope) || state->keyEpoch < self.keys_->highestEpoch
        || state->version < self.keys_->highestVersion)
        co_return false;
    co_await self.syncMemberLog(*state, *self.keys_, operation);
    VaultKeyManager& synced = operation.alive();
    co_return synced.memberLog_ && synced.memberLog_->isRevoked(synced.session_.deviceID);
}

std::optional<VaultRevocationEntry> VaultKeyManager::memberRevocation(const QString& deviceID) const
{
    if (stopped_ || !keys_ || !memberLog_ || !(memberLog_->scope() == keys_->scope))
        return std::nullopt;
    return memberLog_->revocation(deviceID);
}

std::optional<QString> VaultKeyManager::memberCode() const
{
    if (stopped_ || !keys_)
        return std::nullopt;
    return memberCodeOf(session_.deviceID, installationPublicKey_, keys_->wrappingKey.publicKeyData());
}

std::optional<QString> VaultKeyManager::memberCodeOf(const QString& deviceID, const QByteArray& installationPublicKey,
                                                     const QByteArray& wrappingPublicKey) const
{
    if (stopped_ || !keys_ || !keys_->pinnedAnchor)
        return std::nullopt;
    return VaultMemberCodes::confirmationCode(keys_->scope, deviceID, installationPublicKey, wrappingPublicKey,
                                              *keys_->pinnedAnchor);
}

} // namespace tw
