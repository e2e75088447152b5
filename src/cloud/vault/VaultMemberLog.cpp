#include "cloud/vault/VaultMemberLog.h"

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultErrors.h"

#include <QtConcurrent/QtConcurrentMap>

#include <exception>

namespace tw {

VaultMemberLog::VaultMemberLog(VaultScope scope) : scope_(std::move(scope)) {}

QByteArray VaultMemberLog::head() const
{
    return digests_.empty() ? VaultMemberRecord::firstPreviousDigest() : digests_.back();
}

std::size_t VaultMemberLog::extend(const std::vector<VaultMemberRecord>& records, std::uint64_t highestEpoch,
                                   const Anchors& anchors, std::uint64_t checkedFrom)
{
    // Nothing is taken before every entry held. First, in order, what
    // needs no digest: each entry's form, place and epoch, up to the first
    // of an epoch this computer does not hold yet.
    std::uint64_t epoch = epoch_;
    std::uint64_t length = this->length();
    struct Checked {
        const VaultMemberRecord* record;
        QByteArray digest;
        const Ed25519Verifier* authorization = nullptr;
        const Ed25519Verifier* installation = nullptr;
        bool holds = true;
        std::exception_ptr failure;
    };
    std::vector<Checked> checked;
    checked.reserve(records.size());
    // The entry that stopped the walk at its epoch: it still has to
    // continue the chain.
    const VaultMemberRecord* waiting = nullptr;
    for (const VaultMemberRecord& record : records) {
        if (!record.wellFormed() || !(record.scope == scope_) || record.sequence != length)
            throw VaultKeyError::memberRecordsRefused();
        if (length > 0) {
            const bool moves = record.keyEpoch != epoch;
            if (record.keyEpoch < epoch || (moves && record.keyEpoch != epoch + 1)
                || moves != (record.kind == VaultMemberRecord::Kind::rotation))
                throw VaultKeyError::memberRecordsRefused();
        }
        if (record.keyEpoch > highestEpoch) {
            waiting = &record;
            break;
        }
        if (anchors)
            if (const std::optional<QByteArray> anchor = anchors(record.keyEpoch);
                anchor && *anchor != record.authorizationPublicKey)
                throw VaultKeyError::memberRecordsRefused();
        epoch = record.keyEpoch;
        ++length;
        checked.push_back({&record, {}});
    }
    if (checked.empty()) {
        if (waiting && waiting->previousDigest != head())
            throw VaultKeyError::memberRecordsRefused();
        return 0;
    }

    // One verifier per key (setting one up is a good part of a check's
    // cost). Then, side by side, each entry's signed message made once: its
    // digest from it, and both signatures checked over it (below
    // `checkedFrom` the digest alone).
    std::map<QByteArray, std::optional<Ed25519Verifier>> verifiers;
    const auto verifierOf = [&](const QByteArray& key) -> const Ed25519Verifier* {
        auto found = verifiers.find(key);
        if (found == verifiers.end())
            found = verifiers.emplace(key, Ed25519Verifier::make(key)).first;
        return found->second ? &*found->second : nullptr;
    };
    std::vector<Checked*> toCheck;
    toCheck.reserve(checked.size());
    for (Checked& entry : checked) {
        if (entry.record->sequence >= checkedFrom) {
            entry.authorization = verifierOf(entry.record->authorizationPublicKey);
            entry.installation = verifierOf(entry.record->signerInstallationPublicKey);
            if (!entry.authorization || !entry.installation)
                throw VaultKeyError::memberRecordsRefused();
        }
        toCheck.push_back(&entry);
    }
    const auto check = [checkedFrom](Checked* entry) {
        try {
            const QByteArray message = entry->record->signedMessage();
            entry->digest = entry->record->digest(message);
            if (entry->record->sequence >= checkedFrom)
                entry->holds = entry->record->signaturesHold(message, entry->authorization, entry->installation);
        } catch (...) {
            entry->failure = std::current_exception();
        }
    };
    if (toCheck.size() == 1)
        check(toCheck.front());
    else
        QtConcurrent::blockingMap(toCheck, check);

    // The chain, in order: each entry names the digest of the one before.
    QByteArray previous = head();
    for (const Checked& entry : checked) {
        if (entry.failure)
            std::rethrow_exception(entry.failure);
        if (entry.record->previousDigest != previous)
            throw VaultKeyError::memberRecordsRefused();
        previous = entry.digest;
    }
    if (waiting && waiting->previousDigest != previous)
        throw VaultKeyError::memberRecordsRefused();
    for (const Checked& entry : checked)
        if (!entry.holds)
            throw VaultKeyError::memberRecordsRefused();

    for (Checked& entry : checked) {
        apply(*entry.record);
        digests_.push_back(std::move(entry.digest));
        epoch_ = entry.record->keyEpoch;
    }
    trust_.reset();
    return checked.size();
}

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
        if (record.aboutItsSigner()) {
            // A new wrapping key of its own, under its installation key.
            signer->second.wrappingPublicKey = record.subjectWrappingPublicKey;
            signer->second.keysSetBy = subject;
            return;
        }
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
    case VaultMemberRecord::Kind::revocation:
        revoked_.insert(subject);
        return;
    case VaultMemberRecord::Kind::rotation:
        return;
    }
}

const VaultMemberLog::Member* VaultMemberLog::member(const QString& deviceID) const
{
    const auto found = members_.find(deviceID);
    return found == members_.end() ? nullptr : &found->second;
}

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
            bool identity = id == first_ && member.installationPublicKey == firstInstallationKey_;
            if (!identity)
                if (const auto found = admissions_.find(id); found != admissions_.end())
                    for (const Admission& admission : found->second)
                        if (admission.signer != id && admission.installationPublicKey == member.installationPublicKey
                            && vouched.contains(admission.signer) && standing(admission.signer)) {
                            identity = true;
                            break;
                        }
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
        bool byRevoked = revoked_.contains(member.keysSetBy);
        if (const auto found = admissions_.find(id); found != admissions_.end())
            for (const Admission& admission : found->second)
                if (admission.signer != id && revoked_.contains(admission.signer))
                    byRevoked = true;
        trust[id] = byRevoked ? Trust::admittedByRevoked : Trust::unvouched;
    }
    trust_ = std::move(trust);
}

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
