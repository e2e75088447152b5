/*
 * Builds, signs, checks and serialises the plan that moves a vault to its next key epoch. sign()
 * and validate() both rebuild the message from the current fields through signedMessage(), which
 * frames the packages through packagesPart(). The message contains the signatures of the packages
 * and of the recovery package, so those must be in place before sign() runs, and a later change to
 * anything the message covers breaks the plan's signature. Decoding checks only the form; the
 * plan's rules hold once validate() has returned.
 */
#include "cloud/vault/VaultEpochPlan.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultMemberRecord.h"
#include "cloud/vault/VaultMembership.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

#include <QDebug>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tw {

using namespace vaultcontroljson;

namespace {

// Recipient IDs compared as unsigned bytes, a prefix first.
bool recipientBefore(const QByteArray& a, const QByteArray& b)
{
    // "ab" against "abc": the 2 common bytes are equal, so the shorter size decides and "ab" comes
    // first. Equal IDs give false both ways round, as the sort requires of its comparison.
    const auto common = static_cast<std::size_t>(std::min(a.size(), b.size()));
    const int order = common ? std::memcmp(a.constData(), b.constData(), common) : 0;
    return order != 0 ? order < 0 : a.size() < b.size();
}

} // namespace

QByteArray VaultEpochPlan::packagesPart() const
{
    // Keeps the UTF-8 form so that it is made once per package and not at each comparison. The
    // pointer refers into `packages`, which stays unchanged for as long as the entries live.
    struct Entry {
        QByteArray recipient;
        const VaultApproval* package;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(packages.size()));
    for (const VaultApproval& package : packages)
        entries.push_back({package.request.recipientDeviceID.toUtf8(), &package});
    // Stable, so that packages with the same recipient keep their list order: the message stays
    // defined even for a plan whose duplicates validate() would refuse.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return recipientBefore(a.recipient, b.recipient); });
    QList<QByteArray> recipientEntries;
    recipientEntries.reserve(static_cast<qsizetype>(entries.size()));
    // Each package's signature is framed beside its message, so replacing either one changes the
    // plan's message too.
    for (const Entry& entry : entries)
        recipientEntries.push_back(labelledParts(cloudlabels::vault::epochRecipient,
                                                 {entry.package->memberSignatureMessage(), entry.package->signature}));
    return labelledParts(cloudlabels::vault::epochPackages, recipientEntries);
}

QByteArray VaultEpochPlan::signedMessage() const
{
    // The order of the parts is part of the signed format: moving one would make every plan signed
    // before fail in validate().
    QList<QByteArray> parts = scope.canonicalParts();
    parts.push_back(bigEndian64(expectedVersion));
    parts.push_back(bigEndian64(previousEpoch));
    parts.push_back(bigEndian64(nextEpoch));
    parts.push_back(previousAnchor);
    parts.push_back(nextAnchor);
    parts.push_back(packagesPart());
    parts.push_back(recovery.signedMessage());
    parts.push_back(recovery.signature);
    // The label is chosen by whether the head is present, so dropping `madeUnder` from a signed
    // plan changes the label as well as the number of parts, and the old signature no longer fits.
    if (!madeUnder)
        return labelledParts(cloudlabels::vault::epochSignature, parts);
    parts.push_back(bigEndian64(madeUnder->count));
    parts.push_back(madeUnder->head);
    parts.push_back(madeUnder->deviceID.toUtf8());
    return labelledParts(cloudlabels::vault::epochSignatureWithHead, parts);
}

// To be called last, once every other field is filled. On a throw the `signature` field keeps its
// earlier value, as it is assigned only after both checks and the signing.
void VaultEpochPlan::sign(const VaultRootKey& previousRoot)
{
    if (previousRoot.keyEpoch() != previousEpoch)
        throw VaultKeyError::invalidKey();
    const Ed25519PrivateKey key = VaultCrypto::authorizationKey(previousRoot, scope);
    // A root may have the right epoch number and still be another key; comparing its public key
    // with the anchor catches that before anything is signed.
    if (key.publicKey() != previousAnchor)
        throw VaultKeyError::authenticationFailed();
    signature = key.sign(signedMessage());
}

void VaultEpochPlan::validate(std::optional<std::int64_t> now) const
{
    // The upper bound leaves room for the successor: 2^63 - 2 plus 1 is 2^63 - 1, which still fits
    // a signed 64-bit integer.
    const auto inRange = [](std::uint64_t value) { return value >= 1 && value <= maximumCounter; };
    if (!inRange(expectedVersion) || !inRange(previousEpoch))
        throw VaultKeyError::invalidMembership();
    // Comes after the range check, so the addition cannot wrap round to 0.
    if (nextEpoch != previousEpoch + 1)
        throw VaultKeyError::invalidMembership();
    if (previousAnchor.size() != anchorBytes || nextAnchor.size() != anchorBytes || previousAnchor == nextAnchor)
        throw VaultKeyError::invalidMembership();
    if (packages.isEmpty() || packages.size() > maximumPackages)
        throw VaultKeyError::invalidMembership();
    QSet<QString> recipients;
    recipients.reserve(packages.size());
    for (const VaultApproval& package : packages) {
        if (recipients.contains(package.request.recipientDeviceID))
            throw VaultKeyError::invalidMembership();
        recipients.insert(package.request.recipientDeviceID);
    }
    // Ties the recovery package to the state this plan leads to: a plan built on version 7 that
    // moves epoch 3 to 4 needs a recovery package of version 8 and epoch 4.
    if (!(recovery.scope == scope) || recovery.keyEpoch != nextEpoch || recovery.authorizationPublicKey != nextAnchor
        || recovery.version != expectedVersion + 1)
        throw VaultKeyError::invalidMembership();
    // The comparisons of sizes and fields above come before the signature checks below, so a
    // malformed plan is refused without that work.
    if (signature.size() != signatureBytes)
        throw VaultKeyError::invalidMembership();
    VaultRecovery::verifySignature(recovery);
    for (const VaultApproval& package : packages) {
        if (!(package.request.scope == scope) || package.request.keyEpoch != nextEpoch)
            throw VaultKeyError::invalidMembership();
        if (now)
            package.request.validate(*now, false);
        VaultMembership::verifyApproval(package, nextAnchor);
    }
    // This limit is the member record's maximumCounter, not the plan's own constant of the same
    // name. With a count of 0 there is no last entry, so the head must equal the fixed digest that
    // stands before the first one.
    if (madeUnder
        && (madeUnder->count > VaultMemberRecord::maximumCounter
            || madeUnder->head.size() != VaultMemberRecord::digestBytes
            || (madeUnder->count == 0 && madeUnder->head != VaultMemberRecord::firstPreviousDigest())
            || !VaultMemberRecord::deviceIDFits(madeUnder->deviceID)))
        throw VaultKeyError::invalidMembership();
    // Proves that the holder of previousAnchor's private key signed these fields. The anchor comes
    // from the plan itself, so a caller still has to compare it, and expectedVersion, with the
    // state it already trusts.
    if (!verifyEd25519(previousAnchor, signedMessage(), signature))
        throw VaultKeyError::invalidMembership();
}

sjson::Value VaultEpochPlan::toJson() const
{
    sjson::Array packageValues;
    packageValues.reserve(static_cast<std::size_t>(packages.size()));
    for (const VaultApproval& package : packages)
        packageValues.push_back(package.toJson());
    sjson::Value out = sjson::Value::object({
        {"scope", scope.jsonValue()},
        {"expectedVersion", sjson::Value::unsignedInteger(expectedVersion)},
        {"previousEpoch", sjson::Value::unsignedInteger(previousEpoch)},
        {"nextEpoch", sjson::Value::unsignedInteger(nextEpoch)},
        {"previousAnchor", bytesValue(previousAnchor)},
        {"nextAnchor", bytesValue(nextAnchor)},
        {"packages", sjson::Value::array(std::move(packageValues))},
        {"recovery", recovery.toJson()},
        {"signature", bytesValue(signature)},
    });
    // Left out entirely when absent, not written as null. Appending it last does not affect
    // encoded(), which sorts the members.
    if (madeUnder)
        out.mutableObject()->emplace_back("madeUnder", sjson::Value::object({
                                                           {"count", sjson::Value::unsignedInteger(madeUnder->count)},
                                                           {"head", bytesValue(madeUnder->head)},
                                                           {"deviceID", textValue(madeUnder->deviceID)},
                                                       }));
    return out;
}

QByteArray VaultEpochPlan::encoded() const
{
    return sjson::writeCanonical(toJson(), sjson::Slash::raw);
}

VaultEpochPlan VaultEpochPlan::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "epoch plan");
    VaultEpochPlan plan;
    plan.scope = VaultScope::decodeJSON(vaultwire::requireMember(object, "scope"));
    plan.expectedVersion = vaultwire::requireUInt64(object, "expectedVersion");
    plan.previousEpoch = vaultwire::requireUInt64(object, "previousEpoch");
    plan.nextEpoch = vaultwire::requireUInt64(object, "nextEpoch");
    plan.previousAnchor = vaultwire::requireBase64(object, "previousAnchor");
    plan.nextAnchor = vaultwire::requireBase64(object, "nextAnchor");
    const sjson::Array* packageValues = vaultwire::requireMember(object, "packages").asArray();
    if (!packageValues)
        throw DecodingError("packages", "not an array");
    plan.packages.reserve(static_cast<qsizetype>(packageValues->size()));
    // Keeps the document's order, which equality takes into account although the signed message
    // does not.
    for (const sjson::Value& package : *packageValues)
        plan.packages.push_back(VaultApproval::fromJson(package));
    plan.recovery = VaultRecoveryPackage::fromJson(vaultwire::requireMember(object, "recovery"));
    plan.signature = vaultwire::requireBase64(object, "signature");
    // A missing member and a null one both leave `madeUnder` empty, and signedMessage() then uses
    // the first label. Once present, all three of its members are required.
    if (const sjson::Value* origin = value.member("madeUnder"); origin && !origin->isNull()) {
        const sjson::Object& head = vaultwire::requireObject(*origin, "madeUnder");
        plan.madeUnder = VaultPlanOrigin{vaultwire::requireUInt64(head, "count"), vaultwire::requireBase64(head, "head"),
                                         vaultwire::requireText(head, "deviceID")};
    }
    return plan;
}

VaultEpochPlan VaultEpochPlan::decode(QByteArrayView document)
{
    return fromJson(parseDocument(document));
}

QDebug operator<<(QDebug debug, const VaultEpochPlan& plan)
{
    // Restores the caller's spacing settings on return, so nospace() does not leak into what is
    // printed next.
    QDebugStateSaver saver(debug);
    debug.nospace() << "VaultEpochPlan(" << plan.scope.vaultID << ", version " << plan.expectedVersion << ", epoch "
                    << plan.previousEpoch << " -> " << plan.nextEpoch << ", recipients";
    for (const VaultApproval& package : plan.packages)
        debug << ' ' << package.request.recipientDeviceID;
    debug << ")";
    return debug;
}

} // namespace tw
