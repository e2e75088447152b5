/*
 * Converts the record of a split in the membership log to and from its stored JSON, checks its
 * sizes and counters, and computes the code that users compare. Reading is done in two stages:
 * fromJson refuses missing members, wrong types and unknown names, while wellFormed judges ranges
 * and digest sizes, so a caller needs both before relying on a stored record. The code at the end
 * does not use the record; it depends only on the scope, count and head passed in.
 */
#include "cloud/vault/VaultHistoryFork.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultMemberRecord.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

namespace tw {

namespace {

// These words are the stored form. fromJson finds the value by comparing against this same
// function, so writing and reading cannot drift apart, but changing a word makes records already
// stored unreadable.
std::string_view confirmationText(VaultHistoryFork::Confirmation confirmation)
{
    switch (confirmation) {
    case VaultHistoryFork::Confirmation::none:
        return "none";
    case VaultHistoryFork::Confirmation::matched:
        return "matched";
    case VaultHistoryFork::Confirmation::mismatched:
        return "mismatched";
    }
    // Reached only by a value outside the enumeration.
    return "none";
}

// A log position is a count and the digest of its last entry. With a count of 0 there is no last
// entry, so the head must be the fixed first-previous digest; with a count of 1 or more any digest
// of the right size passes.
bool headFits(std::uint64_t count, const QByteArray& head)
{
    return count <= VaultMemberRecord::maximumCounter && head.size() == VaultMemberRecord::digestBytes
        && (count > 0 || head == VaultMemberRecord::firstPreviousDigest());
}

} // namespace

sjson::Value VaultHistoryFork::toJson() const
{
    using namespace vaultcontroljson;
    sjson::Array entries;
    for (const Entry& entry : ownEntries)
        entries.push_back(sjson::Value::object({
            {"sequence", sjson::Value::unsignedInteger(entry.sequence)},
            {"kind", sjson::Value::string(std::string(rawValue(entry.kind)))},
            {"signerDeviceID", textValue(entry.signerDeviceID)},
            {"subjectDeviceID", textValue(entry.subjectDeviceID)},
            {"madeAt", sjson::Value::signedInteger(entry.madeAt)},
        }));
    return sjson::Value::object({
        {"ownEntries", sjson::Value::array(std::move(entries))},
        {"ownCount", sjson::Value::unsignedInteger(ownCount)},
        {"ownHead", bytesValue(ownHead)},
        {"otherCount", sjson::Value::unsignedInteger(otherCount)},
        {"otherHead", bytesValue(otherHead)},
        {"otherDeviceID", textValue(otherDeviceID)},
        {"epoch", sjson::Value::unsignedInteger(epoch)},
        {"foundAt", sjson::Value::signedInteger(foundAt)},
        {"confirmation", sjson::Value::string(std::string(confirmationText(confirmation)))},
    });
}

VaultHistoryFork VaultHistoryFork::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "history fork");
    VaultHistoryFork fork;
    fork.ownCount = vaultwire::requireUInt64(object, "ownCount");
    fork.ownHead = vaultwire::requireBase64(object, "ownHead");
    fork.otherCount = vaultwire::requireUInt64(object, "otherCount");
    fork.otherHead = vaultwire::requireBase64(object, "otherHead");
    fork.otherDeviceID = vaultwire::requireText(object, "otherDeviceID");
    fork.epoch = vaultwire::requireUInt64(object, "epoch");
    fork.foundAt = vaultwire::requireInt64(object, "foundAt");
    const std::string& confirmation = vaultwire::requireString(object, "confirmation");
    bool known = false;
    // Every value of the enumeration has to be in this list: one left out would still be written
    // by toJson but refused here.
    for (const Confirmation c : {Confirmation::none, Confirmation::matched, Confirmation::mismatched})
        if (confirmationText(c) == confirmation) {
            fork.confirmation = c;
            known = true;
        }
    if (!known)
        throw DecodingError("confirmation", "not a confirmation");
    // The entries are optional: a missing or null member leaves the list empty, while any other
    // type that is not an array is an error.
    if (const sjson::Value* entries = value.member("ownEntries"); entries && !entries->isNull()) {
        const sjson::Array* items = entries->asArray();
        if (!items)
            throw DecodingError("ownEntries", "expected an array");
        for (const sjson::Value& item : *items) {
            const sjson::Object& entry = vaultwire::requireObject(item, "ownEntries[]");
            const std::optional<VaultMemberRecord::Kind> kind =
                vaultMemberRecordKind(vaultwire::requireString(entry, "kind"));
            if (!kind)
                throw DecodingError("kind", "not a member record kind");
            fork.ownEntries.push_back(Entry{vaultwire::requireUInt64(entry, "sequence"), *kind,
                                            vaultwire::requireText(entry, "signerDeviceID"),
                                            vaultwire::requireText(entry, "subjectDeviceID"),
                                            vaultwire::requireInt64(entry, "madeAt")});
        }
    }
    return fork;
}

bool VaultHistoryFork::wellFormed() const
{
    // The own and the other head follow the same rule. An empty otherDeviceID is allowed, since a
    // split found in the service's log has no device to name; the own entries are checked only for
    // their number.
    return headFits(ownCount, ownHead) && headFits(otherCount, otherHead) && foundAt >= 0
        && (otherDeviceID.isEmpty() || VaultMemberRecord::deviceIDFits(otherDeviceID))
        && ownEntries.size() <= maximumEntries;
}

QString vaultHistoryCode(const VaultScope& scope, std::uint64_t count, const QByteArray& head)
{
    // The count and head are appended after the scope's parts, and this order is part of the code:
    // two computers get the same text only if both frame the same parts in the same order.
    QList<QByteArray> parts = scope.canonicalParts();
    parts.append(bigEndian64(count));
    parts.append(head);
    const QString hex = QString::fromLatin1(
        vaultcrypto::sha256(labelledParts(cloudlabels::vault::historyCode, parts)).first(16).toHex());
    QString out;
    // The 32 digits are cut at 0, 4, and so on up to 28, which gives eight groups and seven
    // dashes, 39 characters in all.
    for (qsizetype at = 0; at < hex.size(); at += 4) {
        if (at > 0)
            out += u'-';
        out += hex.mid(at, 4);
    }
    return out;
}

} // namespace tw
