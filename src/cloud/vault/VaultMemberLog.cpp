/*
 * Turns a run of signed membership entries into the state of one vault: its members, its revoked
 * devices and who is still vouched for. Control passes through two steps: check() works on a
 * copied Place and throws on a broken entry, then take() compares that Place with the log before
 * it changes anything; extend() does both. take() hands each passed entry to apply(), which edits
 * the members, revocations and admissions. trust() reads a result that computeTrust() derives from
 * those three and that is kept until take() adds entries.
 */
#include "cloud/vault/VaultMemberLog.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultErrors.h"

#include <QtConcurrent/QtConcurrentMap>

#include <exception>

namespace tw {

VaultMemberLog::VaultMemberLog(VaultScope scope) : scope_(std::move(scope)) {}

// An empty log answers the same zero digest that wellFormed() demands of entry 0, so check() can
// compare the first link like any other.
QByteArray VaultMemberLog::head() const
{
    return digests_.empty() ? VaultMemberRecord::firstPreviousDigest() : digests_.back();
}

VaultMemberLog::Place VaultMemberLog::place() const
{
    return Place{scope_, length(), epoch_, head()};
}

// Goes from cheap to costly: one walk over form, sequence and epoch, then digests and signatures
// side by side, then the links in order. It returns or throws as a whole, so a caller never gets
// part of a refused run. The entries point into `records`, which must stay unchanged during the
// call.
VaultMemberLog::Checked VaultMemberLog::check(const Place& from, const std::vector<VaultMemberRecord>& records,
                                              std::uint64_t highestEpoch, const Anchors& anchors,
                                              std::uint64_t checkedFrom)
{
    // First, in order, what needs no digest: each entry's form, place and
    // epoch, up to the first of an epoch this computer does not hold yet.
    std::uint64_t epoch = from.epoch;
    std::uint64_t length = from.length;
    struct Entry {
        const VaultMemberRecord* record;
        QByteArray digest;
        const Ed25519Verifier* authorization = nullptr;
        const Ed25519Verifier* installation = nullptr;
        bool holds = true;
        std::exception_ptr failure;
    };
    std::vector<Entry> entries;
    entries.reserve(records.size());
    // The entry that stopped the walk at its epoch: it still has to
    // continue the chain.
    const VaultMemberRecord* waiting = nullptr;
    for (const VaultMemberRecord& record : records) {
        // `length` is the sequence expected next, so a gap, a repeat or a swap is refused: from
        // length 5 the records must be numbered 5, 6, 7.
        if (!record.wellFormed() || !(record.scope == from.scope) || record.sequence != length)
            throw VaultKeyError::memberRecordsRefused();
        // The first entry has no epoch before it and may start at any that wellFormed() accepts.
        // After epoch 3, an admission or revocation must say 3 and a rotation must say 4; a
        // rotation that says 3, an admission that says 4 and anything that says 5 are refused.
        if (length > 0) {
            const bool moves = record.keyEpoch != epoch;
            if (record.keyEpoch < epoch || (moves && record.keyEpoch != epoch + 1)
                || moves != (record.kind == VaultMemberRecord::Kind::rotation))
                throw VaultKeyError::memberRecordsRefused();
        }
        // Stands after the epoch rules, so a waiting entry has passed those but not the anchor or
        // signature checks. With highestEpoch 2 and entries of epochs 2, 2, 3, 3, two are checked
        // further, the third must only link to the second, and the fourth is not looked at.
        if (record.keyEpoch > highestEpoch) {
            waiting = &record;
            break;
        }
        // An empty function, or no anchor for this epoch, leaves the key to be judged by its
        // signature alone.
        if (anchors)
            if (const std::optional<QByteArray> anchor = anchors(record.keyEpoch);
                anchor && *anchor != record.authorizationPublicKey)
                throw VaultKeyError::memberRecordsRefused();
        epoch = record.keyEpoch;
        ++length;
        entries.push_back({&record, {}});
    }
    Checked out{from, {}};
    if (entries.empty()) {
        if (waiting && waiting->previousDigest != from.head)
            throw VaultKeyError::memberRecordsRefused();
        return out;
    }

    // One verifier per key (setting one up is a good part of a check's
    // cost). Then, side by side, each entry's signed message made once: its
    // digest from it, and both signatures checked over it (below
    // `checkedFrom` the digest alone).
    std::map<QByteArray, std::optional<Ed25519Verifier>> verifiers;
    // A key that gives no verifier is remembered as an empty optional, so it is tried once and
    // answers null each time. The pointers stay valid while more keys are added because std::map
    // does not move its nodes.
    const auto verifierOf = [&](const QByteArray& key) -> const Ed25519Verifier* {
        auto found = verifiers.find(key);
        if (found == verifiers.end())
            found = verifiers.emplace(key, Ed25519Verifier::make(key)).first;
        return found->second ? &*found->second : nullptr;
    };
    std::vector<Entry*> toCheck;
    toCheck.reserve(entries.size());
    for (Entry& entry : entries) {
        // Entries below `checkedFrom` keep `holds` true, but still go into `toCheck`: the next
        // entry's link is compared with their digest.
        if (entry.record->sequence >= checkedFrom) {
            entry.authorization = verifierOf(entry.record->authorizationPublicKey);
            entry.installation = verifierOf(entry.record->signerInstallationPublicKey);
            if (!entry.authorization || !entry.installation)
                throw VaultKeyError::memberRecordsRefused();
        }
        toCheck.push_back(&entry);
    }
    const auto checkOne = [checkedFrom](Entry* entry) {
        try {
            const QByteArray message = entry->record->signedMessage();
            entry->digest = entry->record->digest(message);
            if (entry->record->sequence >= checkedFrom)
                entry->holds = entry->record->signaturesHold(message, entry->authorization, entry->installation);
        } catch (...) {
            // Kept in the entry rather than thrown across the worker threads, so that the loop
            // below rethrows the failure that comes first in the chain, whichever thread ended
            // first.
            entry->failure = std::current_exception();
        }
    };
    if (toCheck.size() == 1)
        checkOne(toCheck.front());
    else
        QtConcurrent::blockingMap(toCheck, checkOne);

    // The chain, in order: each entry names the digest of the one before.
    QByteArray previous = from.head;
    for (const Entry& entry : entries) {
        // Has to come before the digest is used: an entry that failed may have none.
        if (entry.failure)
            std::rethrow_exception(entry.failure);
        if (entry.record->previousDigest != previous)
            throw VaultKeyError::memberRecordsRefused();
        previous = entry.digest;
    }
    if (waiting && waiting->previousDigest != previous)
        throw VaultKeyError::memberRecordsRefused();
    // Runs after every failure has been rethrown, so each `holds` read here is the outcome of a
    // finished check.
    for (const Entry& entry : entries)
        if (!entry.holds)
            throw VaultKeyError::memberRecordsRefused();
    out.digests.reserve(entries.size());
    for (Entry& entry : entries)
        out.digests.push_back(std::move(entry.digest));
    return out;
}

// `records` must be the vector given to check(): entries and digests are paired by index, and only
// the place and the count are compared here. That comparison comes before the first change, so a
// refusal leaves the log as it was.
std::size_t VaultMemberLog::take(const std::vector<VaultMemberRecord>& records, Checked checked)
{
    // Checked against this very place, or not at all: the log moved on
    // (or is another vault's) since.
    if (!(checked.from.scope == scope_) || checked.from.length != length() || checked.from.epoch != epoch_
        || checked.from.head != head() || checked.digests.size() > records.size())
        throw VaultKeyError::memberRecordsRefused();
    const std::size_t count = checked.digests.size();
    // An entry that apply() counts as void still adds its digest, its Said and its epoch, so that
    // the chain can continue from it.
    for (std::size_t i = 0; i < count; ++i) {
        apply(records[i]);
        digests_.push_back(std::move(checked.digests[i]));
        said_.push_back(Said{records[i].kind, records[i].signerDeviceID, records[i].subjectDeviceID, records[i].madeAt});
        epoch_ = records[i].keyEpoch;
    }
    // New entries can raise or lower the standing of members they do not name, for example those
    // let in by a device now revoked, so the whole result is dropped.
    if (count > 0)
        trust_.reset();
    return count;
}

std::size_t VaultMemberLog::extend(const std::vector<VaultMemberRecord>& records, std::uint64_t highestEpoch,
                                   const Anchors& anchors, std::uint64_t checkedFrom)
{
    return take(records, check(place(), records, highestEpoch, anchors, checkedFrom));
}

// Expects an entry that passed check() and is applied in chain order, since whether a signer
// counts depends on the entries before it.
void VaultMemberLog::apply(const VaultMemberRecord& record)
{
    const QString& subject = record.subjectDeviceID;
    if (record.sequence == 0) {
        first_ = subject;
        firstInstallationKey_ = record.subjectInstallationPublicKey;
        members_[subject] = Member{subject,          record.subjectInstallationPublicKey,
                                   record.subjectWrappingPublicKey, subject, record.madeAt, subject};
        admissions_[subject].push_back({subject, record.subjectInstallationPublicKey});
        return;
    }
    const auto signer = members_.find(record.signerDeviceID);
    // The key is compared as well as the ID: after a member was admitted again under another
    // installation key, entries signed with its former key count for nothing.
    if (signer == members_.end() || revoked_.contains(record.signerDeviceID)
        || signer->second.installationPublicKey != record.signerInstallationPublicKey) {
        ++void_;
        return;
    }
    switch (record.kind) {
    case VaultMemberRecord::Kind::admission: {
        if (revoked_.contains(subject)) {
            ++void_;
            return;
        }
        // True only when ID and installation key both match. `admittedBy` and the admissions stay
        // as they are, because a new wrapping key adds no evidence of who let the member in.
        if (record.aboutItsSigner()) {
            // A new wrapping key of its own, under its installation key.
            signer->second.wrappingPublicKey = record.subjectWrappingPublicKey;
            signer->second.keysSetBy = subject;
            return;
        }
        // Also reached for a device that is a member already: its keys are replaced, while
        // `admissions_` keeps the earlier admissions, each with the installation key it named.
        Member& member = members_[subject];
        member.deviceID = subject;
        member.installationPublicKey = record.subjectInstallationPublicKey;
        member.wrappingPublicKey = record.subjectWrappingPublicKey;
        member.admittedBy = record.signerDeviceID;
        member.admittedAt = record.madeAt;
        member.keysSetBy = record.signerDeviceID;
        admissions_[subject].push_back({record.signerDeviceID, record.subjectInstallationPublicKey});
        return;
    }
    // The first revocation keeps its signer and time; a repeat changes nothing and is not counted
    // as void. The device stays in `members_`, and one that was never a member can be revoked too,
    // which voids a later admission.
    case VaultMemberRecord::Kind::revocation:
        if (revoked_.insert(subject).second)
            revocations_[subject] = VaultRevocationEntry{record.signerDeviceID, record.madeAt};
        return;
    // Leaves the members alone; take() records the new epoch.
    case VaultMemberRecord::Kind::rotation:
        return;
    }
}

// Finds revoked members too, so a caller that needs one in good standing must also ask isRevoked()
// or trust().
const VaultMemberLog::Member* VaultMemberLog::member(const QString& deviceID) const
{
    const auto found = members_.find(deviceID);
    return found == members_.end() ? nullptr : &found->second;
}

std::optional<VaultRevocationEntry> VaultMemberLog::revocation(const QString& deviceID) const
{
    const auto found = revocations_.find(deviceID);
    if (found == revocations_.end())
        return std::nullopt;
    return found->second;
}

// Works from the present revocations, not those at the time of each admission. If A is first, A
// let in B and B let in C, all three are vouched; once B is revoked, C is grounded by nobody until
// a vouched member admits it again.
void VaultMemberLog::computeTrust() const
{
    const auto standing = [&](const QString& id) { return !revoked_.contains(id); };
    std::set<QString> vouched;
    // Grows until no member joins: each round may ground members let in by
    // the ones grounded in the round before.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [id, member] : members_) {
            if (vouched.contains(id) || !standing(id))
                continue;
            // The first member needs no one to vouch for it, but only under the installation key
            // of entry 0. If that key was replaced, it needs an admission like any other member.
            bool identity = id == first_ && member.installationPublicKey == firstInstallationKey_;
            // Any one admission by another vouched member is enough, provided it named the
            // installation key held now; a device cannot ground itself.
            if (!identity)
                if (const auto found = admissions_.find(id); found != admissions_.end())
                    for (const Admission& admission : found->second)
                        if (admission.signer != id && admission.installationPublicKey == member.installationPublicKey
                            && vouched.contains(admission.signer) && standing(admission.signer)) {
                            identity = true;
                            break;
                        }
            // Checked apart from the identity, since the wrapping key may have been set by someone
            // other than the admission that grounds the member.
            const bool keys =
                member.keysSetBy == id || (vouched.contains(member.keysSetBy) && standing(member.keysSetBy));
            if (identity && keys) {
                vouched.insert(id);
                grew = true;
            }
        }
    }
    std::map<QString, Trust> trust;
    for (const auto& [id, member] : members_) {
        if (vouched.contains(id)) {
            trust[id] = Trust::vouched;
            continue;
        }
        // One revoked device among those that let the member in or set its keys is enough for this
        // answer; it only matters for members that were not vouched above.
        bool byRevoked = revoked_.contains(member.keysSetBy);
        if (const auto found = admissions_.find(id); found != admissions_.end())
            for (const Admission& admission : found->second)
                if (admission.signer != id && revoked_.contains(admission.signer))
                    byRevoked = true;
        trust[id] = byRevoked ? Trust::admittedByRevoked : Trust::unvouched;
    }
    trust_ = std::move(trust);
}

// Fills `trust_` on first use although it is const, so concurrent readers need the same exclusion
// as a writer.
VaultMemberLog::Trust VaultMemberLog::trust(const QString& deviceID) const
{
    if (!trust_)
        computeTrust();
    const auto found = trust_->find(deviceID);
    return found == trust_->end() ? Trust::unvouched : found->second;
}

bool VaultMemberLog::vouchesFor(const QString& deviceID, const QByteArray& installationPublicKey,
                                const QByteArray& wrappingPublicKey) const
{
    const Member* found = member(deviceID);
    return found && !isRevoked(deviceID) && trust(deviceID) == Trust::vouched
        && found->installationPublicKey == installationPublicKey && found->wrappingPublicKey == wrappingPublicKey;
}

} // namespace tw
