/*
 * Turns the JSON of vault answers into checked receipts, records and change pages, writes them
 * back as storage bytes, and builds the mutations that are uploaded. Decoding runs in two steps:
 * the vaultwire helpers settle member names and types, then range and consistency rules are
 * applied to the result. A change page needs one more call, validate(), because its rules depend
 * on the cursor and limit that were asked for. Uploads and deletions both pass through
 * CloudPreparedMutation::make, which reads the finished body again and takes the mutation's
 * revision, epoch and mutation ID from those bytes.
 */
#include "cloud/vault/CloudVaultRecords.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

#include <map>
#include <utility>

namespace tw {

namespace {

// 24 MiB, tested before the strict read so that an oversized body is never parsed. A deletion must
// also keep to the smaller cap below.
constexpr qsizetype maximumBodyBytes = 25'165'824;
constexpr qsizetype maximumDeletionBodyBytes = 131'072;
constexpr std::size_t maximumPageChanges = 100;
// Held as a signed value so that verifyChangeSequence can compare cursors with it directly,
// without mixing signed and unsigned operands.
constexpr std::int64_t maximumCursor = static_cast<std::int64_t>(vaultwire::maximumCounter);

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool isPositiveCursor(std::int64_t value)
{
    return value >= 1; // every positive signed 64-bit value is at most 2^63 - 1
}

// Writes no comma and does no sorting of members: the caller places the separators and must call
// in name order.
void appendMember(QByteArray& out, std::string_view name, const sjson::Value& value)
{
    sjson::appendString(out, name, sjson::Slash::raw);
    out.append(':');
    sjson::appendCanonical(out, value, sjson::Slash::raw);
}

// An absent text is written as an explicit null, not left out, because CloudVaultReceipt::decode
// refuses a receipt without the "deletedAt" member.
sjson::Value optionalText(const std::optional<QString>& text)
{
    return text ? sjson::Value::string(utf8(*text)) : sjson::Value::null();
}

// A deletion receipt pairs with no envelope, so a record can never stand for a deleted object. The
// receipt has no vault ID, so the vault is not compared here; CloudVaultClient::lookup does that
// against its own scope.
bool pairs(const CloudVaultReceipt& receipt, const VaultEnvelope& envelope)
{
    return !receipt.isDeletion() && envelope.kind() == receipt.kind && envelope.id() == receipt.id
        && envelope.revision() == receipt.revision && envelope.keyEpoch() == receipt.keyEpoch;
}

} // namespace

// The length is tested first, so the date parser never sees more than 64 bytes.
bool isValidVaultTimestamp(std::string_view text)
{
    return text.size() <= 64 && parseInternetDateTime(text).has_value();
}

// --- receipts

CloudVaultReceipt CloudVaultReceipt::decode(const sjson::Value& value, bool allowingEnvelope)
{
    // A receipt stands alone in a page or an upload answer, but shares its object with "envelope"
    // in a record. The flag admits that one extra name; its content is left to
    // CloudVaultRecord::decode.
    const sjson::Object& object = vaultwire::requireObject(value, "receipt");
    if (allowingEnvelope)
        rejectUnknownKeys(value,
                                     {"kind", "id", "revision", "keyEpoch", "changeCursor", "committedAt", "deletedAt",
                                      "envelope"});
    else
        rejectUnknownKeys(value,
                                     {"kind", "id", "revision", "keyEpoch", "changeCursor", "committedAt", "deletedAt"});
    CloudVaultReceipt receipt;
    receipt.kind = vaultwire::requireKind(object, "kind");
    receipt.id = vaultwire::requireText(object, "id");
    receipt.revision = vaultwire::requireUInt64(object, "revision");
    receipt.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    receipt.changeCursor = vaultwire::requireInt64(object, "changeCursor");
    const std::string& committedAt = vaultwire::requireString(object, "committedAt");
    receipt.committedAt = QString::fromStdString(committedAt);

    // Searched by hand because absent and null differ here: a missing member makes the receipt
    // invalid, while null is the normal state of an object that is not deleted and leaves the
    // field unset.
    const sjson::Value* deletedAt = nullptr;
    for (const sjson::Member& member : object)
        if (member.first == "deletedAt")
            deletedAt = &member.second;
    if (!deletedAt)
        throw CloudError::invalidResponse();
    const std::string* deletedText = nullptr;
    if (!deletedAt->isNull()) {
        deletedText = deletedAt->asString();
        if (!deletedText)
            throw DecodingError("deletedAt", "expected a string or null");
        receipt.deletedAt = QString::fromStdString(*deletedText);
    }

    // The types are right by now; this settles the values. A change cursor of 0 is refused, since
    // 0 is only a starting point to read after and no change carries it.
    if (!vaultwire::isLowerCaseUUIDText(receipt.id) || !vaultwire::isPositiveCounter(receipt.revision)
        || !vaultwire::isPositiveCounter(receipt.keyEpoch) || !isPositiveCursor(receipt.changeCursor)
        || !isValidVaultTimestamp(committedAt) || (deletedText && !isValidVaultTimestamp(*deletedText)))
        throw CloudError::invalidResponse();
    return receipt;
}

sjson::Value CloudVaultReceipt::jsonValue() const
{
    return sjson::Value::object({
        {"kind", sjson::Value::string(std::string(rawValue(kind)))},
        {"id", sjson::Value::string(utf8(id))},
        {"revision", sjson::Value::unsignedInteger(revision)},
        {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
        {"changeCursor", sjson::Value::signedInteger(changeCursor)},
        {"committedAt", sjson::Value::string(utf8(committedAt))},
        {"deletedAt", optionalText(deletedAt)},
    });
}

QByteArray CloudVaultReceipt::storageEncoding() const
{
    return sjson::writeCanonical(jsonValue(), sjson::Slash::raw);
}

// Returns quietly when the two receipts can belong to one history of the same object, and throws
// checkpointRejected otherwise. Gaps between revisions are accepted, unlike in
// verifyChangeSequence: revision 3 at cursor 10 may be followed by revision 5 at cursor 12.
void CloudVaultReceipt::matches(const CloudVaultReceipt& later, bool admittingOlder) const
{
    const CloudVaultReceipt& a = *this;
    const CloudVaultReceipt& b = later;
    if (a.kind != b.kind || a.id != b.id)
        throw CloudReplicaError::checkpointRejected();
    // The same revision must be the same receipt throughout; a different cursor or commit time for
    // it is a contradiction.
    if (b.revision == a.revision) {
        if (!(a == b))
            throw CloudReplicaError::checkpointRejected();
    } else if (b.revision > a.revision) {
        // Moving forward, the cursor must rise and the key epoch must not fall. A deletion is
        // final, so no higher revision may follow it.
        if (a.isDeletion() || a.changeCursor >= b.changeCursor || b.keyEpoch < a.keyEpoch)
            throw CloudReplicaError::checkpointRejected();
    } else {
        // The mirror of the forward case, open only when the caller admits older receipts: the
        // lower revision must have a lower cursor, an epoch no higher, and must not be a deletion.
        if (!admittingOlder || b.isDeletion() || b.changeCursor >= a.changeCursor || a.keyEpoch < b.keyEpoch)
            throw CloudReplicaError::checkpointRejected();
    }
}

// --- records

CloudVaultRecord::CloudVaultRecord(CloudVaultReceipt receipt, VaultEnvelope envelope)
    : receipt_(std::move(receipt)), envelope_(std::move(envelope))
{
}

// For parts already in hand. It applies the same pairing rule as decode() but reports a mismatch
// as corrupt instead of as an invalid answer.
CloudVaultRecord CloudVaultRecord::make(CloudVaultReceipt receipt, VaultEnvelope envelope)
{
    if (!pairs(receipt, envelope))
        throw CloudReplicaError::corrupt();
    return CloudVaultRecord(std::move(receipt), std::move(envelope));
}

CloudVaultRecord CloudVaultRecord::decode(const sjson::Value& value)
{
    // Receipt and envelope are read from the same object: first the receipt's members, with
    // "envelope" tolerated, then the envelope itself.
    CloudVaultReceipt receipt = CloudVaultReceipt::decode(value, true);
    const sjson::Object& object = vaultwire::requireObject(value, "record");
    VaultEnvelope envelope = VaultEnvelope::decode(vaultwire::requireMember(object, "envelope"));
    if (!pairs(receipt, envelope))
        throw CloudError::invalidResponse();
    return CloudVaultRecord(std::move(receipt), std::move(envelope));
}

QByteArray CloudVaultRecord::storageEncoding() const
{
    // The receipt's members and "envelope" in one object, names sorted:
    // "envelope" falls between "deletedAt" and "id".
    QByteArray out;
    // Base64 takes 4 characters for every 3 bytes begun, and 1024 bytes are added for the other
    // members. A ciphertext of 10 bytes gives 4 * (12 / 3) + 1024 = 1040. This only avoids
    // regrowth; the buffer still grows if the text turns out longer.
    out.reserve(4 * ((envelope_.ciphertext().size() + 2) / 3) + 1024);
    out.append('{');
    appendMember(out, "changeCursor", sjson::Value::signedInteger(receipt_.changeCursor));
    out.append(',');
    appendMember(out, "committedAt", sjson::Value::string(utf8(receipt_.committedAt)));
    out.append(',');
    appendMember(out, "deletedAt", optionalText(receipt_.deletedAt));
    out.append(",\"envelope\":");
    // Appended straight into the buffer, so that a large ciphertext does not pass through a JSON
    // tree built here.
    envelope_.appendEncoded(out);
    out.append(',');
    appendMember(out, "id", sjson::Value::string(utf8(receipt_.id)));
    out.append(',');
    appendMember(out, "keyEpoch", sjson::Value::unsignedInteger(receipt_.keyEpoch));
    out.append(',');
    appendMember(out, "kind", sjson::Value::string(std::string(rawValue(receipt_.kind))));
    out.append(',');
    appendMember(out, "revision", sjson::Value::unsignedInteger(receipt_.revision));
    out.append('}');
    return out;
}

// --- change pages

std::int64_t verifyChangeSequence(const std::vector<CloudVaultReceipt>& changes, std::int64_t after)
{
    // Cursors must run on without a gap from the one asked for: after 7, the cursors 8 and 9
    // return 9, while 8 and 10 throw. An empty list returns `after` unchanged.
    std::int64_t cursor = after;
    // Points into `changes`, which stays unmodified for the whole loop, so the pointers remain
    // valid.
    std::map<std::pair<VaultObjectKind, QString>, const CloudVaultReceipt*> lastSeen;
    for (const CloudVaultReceipt& receipt : changes) {
        // The limit is tested before the addition, so cursor + 1 cannot overflow.
        if (cursor >= maximumCursor || receipt.changeCursor != cursor + 1)
            throw CloudError::invalidResponse();
        auto key = std::make_pair(receipt.kind, receipt.id);
        const auto found = lastSeen.find(key);
        if (found != lastSeen.end()) {
            const CloudVaultReceipt& earlier = *found->second;
            // An object that appears again must go up by exactly one revision, with no fall in
            // epoch and nothing after its deletion. Revision 4 must be followed by 5; 6 is
            // refused. The first appearance may have any valid revision, as its predecessor lies
            // before this list.
            if (earlier.isDeletion() || earlier.revision >= vaultwire::maximumCounter
                || receipt.revision != earlier.revision + 1 || receipt.keyEpoch < earlier.keyEpoch)
                throw CloudError::invalidResponse();
        }
        lastSeen[std::move(key)] = &receipt;
        cursor = receipt.changeCursor;
    }
    return cursor;
}

CloudVaultChangePage CloudVaultChangePage::decode(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "page");
    rejectUnknownKeys(value, {"changes", "nextCursor", "hasMore"});
    const sjson::Array* changes = vaultwire::requireMember(object, "changes").asArray();
    if (!changes)
        throw DecodingError("changes", "expected an array");
    CloudVaultChangePage page;
    // Bounds the reservation at 101 entries, so the length of the received array does not set the
    // size of this allocation.
    page.changes.reserve(std::min(changes->size(), maximumPageChanges + 1));
    for (const sjson::Value& change : *changes)
        page.changes.push_back(CloudVaultReceipt::decode(change, false));
    page.nextCursor = vaultwire::requireInt64(object, "nextCursor");
    page.hasMore = vaultwire::requireBool(object, "hasMore");
    // A next cursor of 0 is allowed: an empty page read after 0 ends there. Whether it fits the
    // changes is left to validate().
    if (page.changes.size() > maximumPageChanges || page.nextCursor < 0)
        throw CloudError::invalidResponse();
    return page;
}

sjson::Value CloudVaultChangePage::jsonValue() const
{
    sjson::Array items;
    items.reserve(changes.size());
    for (const CloudVaultReceipt& receipt : changes)
        items.push_back(receipt.jsonValue());
    return sjson::Value::object({
        {"changes", sjson::Value::array(std::move(items))},
        {"nextCursor", sjson::Value::signedInteger(nextCursor)},
        {"hasMore", sjson::Value::boolean(hasMore)},
    });
}

QByteArray CloudVaultChangePage::storageEncoding() const
{
    return sjson::writeCanonical(jsonValue(), sjson::Slash::raw);
}

void CloudVaultChangePage::validate(std::int64_t after, std::int64_t limit) const
{
    if (after < 0)
        throw CloudError::invalidResponse();
    // A negative limit is refused before the cast, which would turn it into a huge unsigned
    // number. An empty page that claims more is refused because a caller following it would ask
    // for the same cursor again without end.
    if (limit < 0 || changes.size() > static_cast<std::uint64_t>(limit) || (changes.empty() && hasMore))
        throw CloudError::invalidResponse();
    // For an empty page this means that the next cursor equals `after`.
    if (verifyChangeSequence(changes, after) != nextCursor)
        throw CloudError::invalidResponse();
}

// --- deletion bodies

VaultDeleteWire VaultDeleteWire::decode(const sjson::Value& value)
{
    // Settles names and types only; the ranges of the revision and epoch and the form of the
    // mutation ID are checked in CloudPreparedMutation::make.
    const sjson::Object& object = vaultwire::requireObject(value, "deletion");
    rejectUnknownKeys(value, {"mutationID", "expectedRevision", "keyEpoch"});
    VaultDeleteWire wire;
    wire.mutationID = vaultwire::requireText(object, "mutationID");
    wire.expectedRevision = vaultwire::requireUInt64(object, "expectedRevision");
    wire.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    return wire;
}

QByteArray VaultDeleteWire::storageEncoding(const QString& mutationID, std::uint64_t expectedRevision,
                                            std::uint64_t keyEpoch)
{
    return sjson::writeCanonical(sjson::Value::object({
                                     {"mutationID", sjson::Value::string(utf8(mutationID))},
                                     {"expectedRevision", sjson::Value::unsignedInteger(expectedRevision)},
                                     {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
                                 }),
                                 sjson::Slash::raw);
}

// --- prepared mutations

CloudPreparedMutation CloudPreparedMutation::make(VaultScope scope, VaultObjectKind kind, const QString& id,
                                                  const QString& method, QByteArray body)
{
    if (!vaultwire::isLowerCaseUUIDText(id))
        throw CloudError::invalidRequest();
    if (body.size() > maximumBodyBytes)
        throw CloudError::invalidRequest();
    // The body is parsed but not rewritten, so the bytes kept for sending are exactly the ones
    // checked here. A strict read that fails throws its own error, not invalidRequest.
    const sjson::Value document = readStrictJSON(body);

    CloudPreparedMutation mutation;
    if (method == QLatin1String("PUT")) {
        auto upload = std::make_shared<const VaultMutation>(VaultMutation::decode(document));
        const VaultEnvelope& envelope = upload->envelope();
        // The kind and ID become the request path, so a body that names another object or vault
        // must not be paired with them.
        if (envelope.kind() != kind || envelope.id() != id || envelope.vaultID() != scope.vaultID)
            throw CloudError::invalidRequest();
        mutation.expectedRevision_ = upload->expectedRevision();
        mutation.keyEpoch_ = envelope.keyEpoch();
        mutation.mutationID_ = envelope.mutationID();
        // Small uploads keep their decoded form for upload(); for larger ones only the body is
        // held, and upload() decodes it again. The envelope's values are copied out above, so
        // nothing refers to the decoded upload once it is released.
        if (body.size() < keptUploadBytes)
            mutation.upload_ = std::move(upload);
    } else if (method == QLatin1String("DELETE")) {
        if (body.size() > maximumDeletionBodyBytes)
            throw CloudError::invalidRequest();
        const VaultDeleteWire deletion = VaultDeleteWire::decode(document);
        // A deletion needs an existing revision to replace. An upload may expect 0, which put()
        // pairs with an envelope of revision 1.
        if (deletion.expectedRevision == 0)
            throw CloudError::invalidRequest();
        mutation.expectedRevision_ = deletion.expectedRevision;
        mutation.keyEpoch_ = deletion.keyEpoch;
        mutation.mutationID_ = deletion.mutationID;
    } else {
        throw CloudError::invalidRequest();
    }
    // The expected revision stays one below the maximum because the accepted mutation gets
    // expectedRevision + 1, which the client compares with the receipt.
    if (!vaultwire::isPositiveCounter(mutation.keyEpoch_) || mutation.expectedRevision_ > vaultwire::maximumCounter - 1)
        throw CloudError::invalidRequest();
    if (!vaultwire::isLowerCaseUUIDText(mutation.mutationID_))
        throw CloudError::invalidRequest();
    // `body` is moved only here, after the last use of its size and content.
    mutation.scope_ = std::move(scope);
    mutation.kind_ = kind;
    mutation.id_ = id;
    mutation.method_ = method;
    mutation.body_ = std::move(body);
    return mutation;
}

CloudPreparedMutation CloudPreparedMutation::put(VaultScope scope, const VaultEnvelope& envelope,
                                                 std::uint64_t expectedRevision)
{
    if (envelope.vaultID() != scope.vaultID)
        throw VaultError::invalidScope();
    // The upper bound comes first so that expectedRevision + 1 cannot wrap. An envelope of
    // revision 5 therefore goes with an expected revision of 4.
    if (expectedRevision > vaultwire::maximumCounter - 1 || envelope.revision() != expectedRevision + 1)
        throw VaultError::invalidEnvelope();
    QByteArray body = VaultMutation::make(expectedRevision, envelope).storageEncoding();
    const VaultObjectKind kind = envelope.kind();
    const QString id = envelope.id();
    return make(std::move(scope), kind, id, QStringLiteral("PUT"), std::move(body));
}

CloudPreparedMutation CloudPreparedMutation::deletion(VaultScope scope, VaultObjectKind kind, const QString& id,
                                                      std::uint64_t keyEpoch, std::uint64_t expectedRevision,
                                                      const QString& mutationID)
{
    // Callers may pass either case; both IDs are lowered because make() accepts lower case only.
    // The other arguments are encoded as given, and make() refuses bad ones, such as an expected
    // revision of 0.
    const QString lowerID = id.toLower();
    QByteArray body = VaultDeleteWire::storageEncoding(mutationID.toLower(), expectedRevision, keyEpoch);
    return make(std::move(scope), kind, lowerID, QStringLiteral("DELETE"), std::move(body));
}

// Each call for an upload that was not kept decodes the whole body again, so hold on to the result
// instead of calling repeatedly.
VaultMutation CloudPreparedMutation::upload() const
{
    if (upload_)
        return *upload_;
    return VaultMutation::decodeStrict(body_);
}

QString CloudPreparedMutation::path() const
{
    // The ID needs no escaping, since make() admits only a lower-case UUID.
    return QStringLiteral("/v1/vault/objects/") + vaultwire::kindText(kind_) + QLatin1Char('/') + id_;
}

} // namespace tw
