/*
 * Defines equality, the digest and the JSON codecs for proposals, receipts and records. The record
 * codec nests the proposal and receipt codecs, and both of those pass their read results through
 * the store's own read-result codec, so one change there reaches every stored precheck and
 * verification. digest() hashes the proposal codec's output, which makes that codec part of the
 * approval check as well as of the file format. A new field has to be added to the struct, the
 * matching operator==, decode and encode together.
 */
#include "ai/actions/AIActionRecord.h"

#include "foundation/Sha256Hash.h"
#include "foundation/UnicodeText.h"

namespace tw {

namespace {

// Plain comparison settles the common case; the canonical one runs when the code units differ. For
// example, U+00E9 equals the letter e followed by U+0301.
bool sameText(const QString& a, const QString& b)
{
    return a == b || canonicallyEqual(a, b);
}

bool sameText(const std::optional<QString>& a, const std::optional<QString>& b)
{
    // An absent text and an empty one are different values here.
    if (a.has_value() != b.has_value())
        return false;
    // Both are present or both absent at this point, so testing one of them is enough before the
    // dereference.
    return !a || sameText(*a, *b);
}

} // namespace

bool operator==(const AIActionProposal& a, const AIActionProposal& b)
{
    // The target is compared by kind and stable identifier so that the identifier also goes
    // through the Unicode comparison. The repository relies on this operator to tell whether a
    // ticket still carries the proposal it was issued for, so a field missing here could differ
    // unnoticed.
    return a.id == b.id && a.sessionID == b.sessionID && a.turnID == b.turnID
        && sameText(a.scopeRevision, b.scopeRevision) && sameText(a.modelFingerprint, b.modelFingerprint)
        && a.target.kind() == b.target.kind() && sameText(a.target.stableID(), b.target.stableID())
        && a.ownerServerID == b.ownerServerID && sameText(a.targetName, b.targetName)
        && sameText(a.ownerName, b.ownerName) && sameText(a.connectionFingerprint, b.connectionFingerprint)
        && a.action == b.action && sameText(a.reason, b.reason) && a.precheck == b.precheck
        && a.createdAt == b.createdAt && a.expiresAt == b.expiresAt && sameText(a.command, b.command)
        && sameText(a.commandImpact, b.commandImpact) && a.returnsToToolCall == b.returnsToToolCall;
}

bool operator==(const AIActionReceipt& a, const AIActionReceipt& b)
{
    // An absent exit code differs from an exit code of 0, and an absent output from an empty one.
    return a.proposalID == b.proposalID && a.state == b.state && a.recordedAt == b.recordedAt
        && sameText(a.detail, b.detail) && a.verification == b.verification && a.exitCode == b.exitCode
        && sameText(a.standardOutput, b.standardOutput) && sameText(a.errorOutput, b.errorOutput)
        && a.outputTruncated == b.outputTruncated;
}

bool operator==(const AIActionRecord& a, const AIActionRecord& b)
{
    return a.proposal == b.proposal && a.state == b.state && a.receipt == b.receipt;
}

QString AIActionProposal::digest() const
{
    QByteArray bytes;
    try {
        // Encoding goes through a canonical writer, so the order in which encode() sets the keys
        // does not affect the digest.
        bytes = json::canonicalSerialize(json::encode(*this));
    } catch (const std::exception&) {
        // A proposal that cannot be encoded still gives a 64-character digest, so callers need no
        // error path for std::exception failures.
        bytes.clear();
    }
    return sha256Hex(Sha256Hash::hash(bytes));
}

namespace json {

AIDeviceReadResult AIActionStoredReadResultCodec::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    AIDeviceReadResult result;
    result.assetID = reader.optional<AIAssetID>("assetID");
    result.source = reader.required<AIReadSource>("source");
    result.sampledAt = reader.optional<Date>("sampledAt");
    result.collection = reader.required<AIReadCollection>("collection");
    // The payload may itself be JSON null; only a missing key is an error.
    const auto payload = j.find("payload");
    // Looked up by hand to keep null apart from missing: {"payload": null} gives a null value,
    // while an object without the key throws with the path of that key.
    if (payload == j.end())
        throw DecodingError(reader.pathOf("payload"), "required key is missing");
    result.payload = AIJSONValue::fromJson(*payload);
    result.truncated = reader.required<bool>("truncated");
    result.omittedCount = reader.required<qint64>("omittedCount");
    result.continuationHint = reader.optional<QString>("continuationHint");
    result.elapsedMilliseconds = reader.optional<qint64>("elapsedMilliseconds");
    return result;
}

Json AIActionStoredReadResultCodec::encode(const AIDeviceReadResult& result)
{
    ObjectWriter writer;
    // The payload is already a JSON value and is set as it is, null included, so the key is
    // present in each object written here and decode() finds it again.
    writer.setOptional("assetID", result.assetID)
        .set("source", result.source)
        .setOptional("sampledAt", result.sampledAt)
        .set("collection", result.collection)
        .setJson("payload", result.payload.toJson())
        .set("truncated", result.truncated)
        .set("omittedCount", result.omittedCount)
        .setOptional("continuationHint", result.continuationHint)
        .setOptional("elapsedMilliseconds", result.elapsedMilliseconds);
    return writer.take();
}

AIActionProposal Codec<AIActionProposal>::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    // Braced initialisers are evaluated in the order written, so with several bad keys the first
    // one in this list decides the error. The order must also follow the declaration order of the
    // struct, as designated initialisers require.
    return AIActionProposal{
        .id = reader.required<QUuid>("id"),
        .sessionID = reader.required<QUuid>("sessionID"),
        .turnID = reader.required<QUuid>("turnID"),
        .scopeRevision = reader.required<QString>("scopeRevision"),
        .modelFingerprint = reader.required<QString>("modelFingerprint"),
        .target = reader.required<AIAssetID>("target"),
        .ownerServerID = reader.required<QUuid>("ownerServerID"),
        .targetName = reader.required<QString>("targetName"),
        .ownerName = reader.required<QString>("ownerName"),
        .connectionFingerprint = reader.required<QString>("connectionFingerprint"),
        .action = reader.required<AIAction>("action"),
        .reason = reader.required<QString>("reason"),
        .precheck = reader.required<AIDeviceReadResult, AIActionStoredReadResultCodec>("precheck"),
        .createdAt = reader.required<Date>("createdAt"),
        .expiresAt = reader.required<Date>("expiresAt"),
        .command = reader.optional<QString>("command"),
        .commandImpact = reader.optional<QString>("commandImpact"),
        .returnsToToolCall = reader.optional<bool>("returnsToToolCall"),
    };
}

Json Codec<AIActionProposal>::encode(const AIActionProposal& p)
{
    ObjectWriter writer;
    // What is written here is also what digest() covers: a field left out could change after
    // approval without the digest noticing. The optional members are omitted when absent, so an
    // absent returnsToToolCall and a false one give different digests.
    writer.set("id", p.id)
        .set("sessionID", p.sessionID)
        .set("turnID", p.turnID)
        .set("scopeRevision", p.scopeRevision)
        .set("modelFingerprint", p.modelFingerprint)
        .set("target", p.target)
        .set("ownerServerID", p.ownerServerID)
        .set("targetName", p.targetName)
        .set("ownerName", p.ownerName)
        .set("connectionFingerprint", p.connectionFingerprint)
        .set("action", p.action)
        .set("reason", p.reason)
        .set<AIDeviceReadResult, AIActionStoredReadResultCodec>("precheck", p.precheck)
        .set("createdAt", p.createdAt)
        .set("expiresAt", p.expiresAt)
        .setOptional("command", p.command)
        .setOptional("commandImpact", p.commandImpact)
        .setOptional("returnsToToolCall", p.returnsToToolCall);
    return writer.take();
}

AIActionReceipt Codec<AIActionReceipt>::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    AIActionReceipt receipt;
    // The initial state of a new receipt never survives a successful read, because the state key
    // is required. Missing optional keys stay absent and are not replaced by 0, false or empty
    // text.
    receipt.proposalID = reader.required<QUuid>("proposalID");
    receipt.state = reader.required<AIActionState>("state");
    receipt.recordedAt = reader.required<Date>("recordedAt");
    receipt.detail = reader.required<QString>("detail");
    receipt.verification = reader.optional<AIDeviceReadResult, AIActionStoredReadResultCodec>("verification");
    receipt.exitCode = reader.optional<qint64>("exitCode");
    receipt.standardOutput = reader.optional<QString>("standardOutput");
    receipt.errorOutput = reader.optional<QString>("errorOutput");
    receipt.outputTruncated = reader.optional<bool>("outputTruncated");
    return receipt;
}

Json Codec<AIActionReceipt>::encode(const AIActionReceipt& r)
{
    ObjectWriter writer;
    // The keys must stay the same as those decode() asks for, and the verification must use the
    // same read-result codec on both sides, or its date would be read on another scale.
    writer.set("proposalID", r.proposalID)
        .set("state", r.state)
        .set("recordedAt", r.recordedAt)
        .set("detail", r.detail)
        .setOptional<AIDeviceReadResult, AIActionStoredReadResultCodec>("verification", r.verification)
        .setOptional("exitCode", r.exitCode)
        .setOptional("standardOutput", r.standardOutput)
        .setOptional("errorOutput", r.errorOutput)
        .setOptional("outputTruncated", r.outputTruncated);
    return writer.take();
}

AIActionRecord Codec<AIActionRecord>::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    // The nested codecs throw through this one, so a single bad member in the proposal or receipt
    // fails the whole record.
    return AIActionRecord{
        .proposal = reader.required<AIActionProposal>("proposal"),
        .state = reader.required<AIActionState>("state"),
        .receipt = reader.optional<AIActionReceipt>("receipt"),
    };
}

Json Codec<AIActionRecord>::encode(const AIActionRecord& record)
{
    ObjectWriter writer;
    // Until a receipt is recorded the object has just two keys, proposal and state.
    writer.set("proposal", record.proposal).set("state", record.state).setOptional("receipt", record.receipt);
    return writer.take();
}

} // namespace json
} // namespace tw
