/*
 * Turns sealed vault objects into JSON and back, and builds the byte string that their encryption
 * authenticates. Incoming documents pass a size limit, the strict JSON reader, a check for unknown
 * members, typed reads and then the value rules; a mutation decodes its nested envelope by the
 * same path. Outgoing documents are appended by hand in one fixed member order. The seal context
 * feeds both the additional data and the header fields of a new envelope, so the two agree when an
 * envelope is made from it.
 */
#include "cloud/vault/VaultEnvelope.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultFraming.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

#include <array>
#include <charconv>

namespace tw {

namespace {

// Signed, because the envelope stores both versions as the signed integers read from JSON; the
// comparisons then need no sign conversion.
constexpr std::int64_t cryptoVersionOne = static_cast<std::int64_t>(CloudReleaseCapabilities::envelopeCryptoVersion);
constexpr std::int64_t payloadSchemaTwo = static_cast<std::int64_t>(CloudReleaseCapabilities::payloadSchemaVersion);

// Shared by the factory and the decoder, so both accept the same sizes. Sixteen bytes is the tag
// alone, that is, an empty plaintext. The lower bound is tested before the size is cast to
// unsigned for the limit of the kind.
bool acceptableNonceAndCiphertext(VaultObjectKind kind, const QByteArray& nonce, const QByteArray& ciphertext)
{
    return nonce.size() == 12 && ciphertext.size() >= 16
        && static_cast<std::uint64_t>(ciphertext.size()) <= maximumCiphertextBytes(kind);
}

// A document's size first, then its strict JSON, before any member is read.
sjson::Value readDocument(QByteArrayView document)
{
    // Compared before parsing, so an oversized document costs no parsing work or memory.
    if (static_cast<std::uint64_t>(document.size()) > CloudReleaseCapabilities::maximumEnvelopeDocumentBytes)
        throw VaultError::oversized();
    return readStrictJSON(document);
}

void appendKey(QByteArray& out, std::string_view key)
{
    // Every member name here is plain ASCII without characters to escape.
    out.append('"');
    out.append(key.data(), static_cast<qsizetype>(key.size()));
    out.append("\":");
}

void appendNumber(QByteArray& out, std::uint64_t value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 characters always
    // suffice and the error code of to_chars needs no test. No terminator is written; the length
    // comes from the end pointer.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end - digits.data());
}

void appendSignedNumber(QByteArray& out, std::int64_t value)
{
    // The longest signed value, -9223372036854775808, takes 20 characters with its sign, so this
    // buffer cannot run out either.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end - digits.data());
}

void appendText(QByteArray& out, const QString& text)
{
    // The UTF-8 bytes need a named owner because the string view passed on only points into them.
    const QByteArray bytes = text.toUtf8();
    sjson::appendString(out, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                        sjson::Slash::raw);
}

} // namespace

VaultSealContext VaultSealContext::make(VaultScope scope, VaultObjectKind kind, const QString& id,
                                        std::uint64_t keyEpoch, std::uint64_t revision, const QString& mutationID)
{
    if (!vaultwire::isUUIDText(id) || !vaultwire::isUUIDText(mutationID) || !vaultwire::isPositiveCounter(keyEpoch)
        || !vaultwire::isPositiveCounter(revision))
        throw VaultError::invalidEnvelope();
    VaultSealContext context;
    context.scope_ = std::move(scope);
    context.kind_ = kind;
    // Lower-casing here gives one spelling per UUID. The additional data is compared byte for
    // byte, so an upper-case spelling at sealing and a lower-case one at opening would otherwise
    // fail authentication.
    context.id_ = id.toLower();
    context.keyEpoch_ = keyEpoch;
    context.revision_ = revision;
    context.mutationID_ = mutationID.toLower();
    return context;
}

// Sealing and opening must produce identical bytes here, or the AES-GCM tag does not match.
// Changing the order, the integer widths or the label would therefore make every envelope already
// sealed impossible to open.
QByteArray VaultSealContext::additionalData() const
{
    const QList<QByteArray> scopeParts = scope_.canonicalParts();
    const std::string_view kind = rawValue(kind_);
    // These UTF-8 buffers are held in locals so that they outlive the part list built below.
    const QByteArray id = id_.toUtf8();
    const QByteArray mutationID = mutationID_.toUtf8();
    return labelledParts(cloudlabels::vault::objectAAD,
                         {scopeParts[0], scopeParts[1], scopeParts[2], scopeParts[3],
                          QByteArrayView(kind.data(), static_cast<qsizetype>(kind.size())), id,
                          bigEndian64(keyEpoch_), bigEndian32(CloudReleaseCapabilities::payloadSchemaVersion),
                          bigEndian64(revision_), mutationID});
}

// Copies the header fields from the context that supplied the additional data, so an opener can
// rebuild the same bytes from the envelope and its own scope. Only the nonce and ciphertext sizes
// are checked, as the context has already passed its own rules.
VaultEnvelope VaultEnvelope::make(const VaultSealContext& context, QByteArray nonce, QByteArray ciphertext)
{
    if (!acceptableNonceAndCiphertext(context.kind(), nonce, ciphertext))
        throw VaultError::invalidEnvelope();
    VaultEnvelope envelope;
    envelope.cryptoVersion_ = cryptoVersionOne;
    envelope.vaultID_ = context.scope().vaultID;
    envelope.keyEpoch_ = context.keyEpoch();
    envelope.kind_ = context.kind();
    envelope.id_ = context.id();
    envelope.payloadSchemaVersion_ = payloadSchemaTwo;
    envelope.revision_ = context.revision();
    envelope.mutationID_ = context.mutationID();
    envelope.nonce_ = std::move(nonce);
    envelope.ciphertext_ = std::move(ciphertext);
    return envelope;
}

VaultEnvelope VaultEnvelope::decodeStrict(QByteArrayView document)
{
    return decode(readDocument(document));
}

VaultEnvelope VaultEnvelope::decode(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "envelope");
    // Unknown members are refused before any value is read, so a document with an extra member
    // fails even if its ten known members are valid.
    rejectUnknownKeys(value, {"cryptoVersion", "vaultID", "keyEpoch", "kind", "id",
                                          "payloadSchemaVersion", "revision", "mutationID", "nonce", "ciphertext"});
    VaultEnvelope envelope;
    envelope.cryptoVersion_ = vaultwire::requireInt64(object, "cryptoVersion");
    envelope.payloadSchemaVersion_ = vaultwire::requireInt64(object, "payloadSchemaVersion");
    envelope.vaultID_ = vaultwire::requireText(object, "vaultID");
    envelope.keyEpoch_ = vaultwire::requireUInt64(object, "keyEpoch");
    envelope.kind_ = vaultwire::requireKind(object, "kind");
    // The spelling is kept, so encoding the envelope again writes the identifier as it arrived;
    // opening lower-cases it for the context.
    envelope.id_ = vaultwire::requireText(object, "id");
    envelope.revision_ = vaultwire::requireUInt64(object, "revision");
    envelope.mutationID_ = vaultwire::requireText(object, "mutationID");
    envelope.nonce_ = vaultwire::requireBase64(object, "nonce");
    envelope.ciphertext_ = vaultwire::requireBase64(object, "ciphertext");

    // Versions are judged before the value rules: a document with cryptoVersion 2 and a 5-byte
    // nonce reports an unsupported version, not an invalid envelope. All ten members must still be
    // present and of the right type to get this far.
    if (envelope.cryptoVersion_ != cryptoVersionOne || envelope.payloadSchemaVersion_ != payloadSchemaTwo)
        throw VaultError::unsupportedVersion();
    if (!vaultwire::isUUIDText(envelope.vaultID_) || !vaultwire::isUUIDText(envelope.id_)
        || !vaultwire::isUUIDText(envelope.mutationID_) || !vaultwire::isPositiveCounter(envelope.keyEpoch_)
        || !vaultwire::isPositiveCounter(envelope.revision_)
        || !acceptableNonceAndCiphertext(envelope.kind_, envelope.nonce_, envelope.ciphertext_))
        throw VaultError::invalidEnvelope();
    return envelope;
}

QByteArray VaultEnvelope::encoded() const
{
    QByteArray out;
    appendEncoded(out);
    return out;
}

// Appends to whatever the buffer already holds, which lets a mutation embed the envelope without a
// second copy. The reservation counts padded Base64, four characters for each started group of
// three bytes: a 17-byte ciphertext gives 4 * ((17 + 2) / 3) = 24. The extra 512 is room for the
// other members, and the buffer still grows if that is too little.
void VaultEnvelope::appendEncoded(QByteArray& out) const
{
    // Written member by member in the canonical order (names sorted by
    // their bytes), the ciphertext's Base64 straight into the output: no
    // intermediate tree or copy of a 22 MB text.
    out.reserve(out.size() + 4 * ((ciphertext_.size() + 2) / 3) + 512);
    out.append('{');
    appendKey(out, "ciphertext");
    out.append('"');
    // Base64 has no quote, backslash or control character, so the text goes between plain quotes
    // without escaping.
    sjson::appendBase64(out, ciphertext_);
    out.append("\",");
    appendKey(out, "cryptoVersion");
    appendSignedNumber(out, cryptoVersion_);
    out.append(',');
    appendKey(out, "id");
    appendText(out, id_);
    out.append(',');
    appendKey(out, "keyEpoch");
    appendNumber(out, keyEpoch_);
    out.append(',');
    appendKey(out, "kind");
    const std::string_view kind = rawValue(kind_);
    sjson::appendString(out, kind, sjson::Slash::raw);
    out.append(',');
    appendKey(out, "mutationID");
    appendText(out, mutationID_);
    out.append(',');
    appendKey(out, "nonce");
    out.append('"');
    sjson::appendBase64(out, nonce_);
    out.append("\",");
    appendKey(out, "payloadSchemaVersion");
    appendSignedNumber(out, payloadSchemaVersion_);
    out.append(',');
    appendKey(out, "revision");
    appendNumber(out, revision_);
    out.append(',');
    appendKey(out, "vaultID");
    appendText(out, vaultID_);
    out.append('}');
}

// Checks nothing itself; it is private, and make() calls it after testing the revisions.
VaultMutation::VaultMutation(std::uint64_t expectedRevision, VaultEnvelope envelope)
    : expectedRevision_(expectedRevision), envelope_(std::move(envelope))
{
}

VaultMutation VaultMutation::make(std::uint64_t expectedRevision, VaultEnvelope envelope)
{
    // The bound comes first so that adding one cannot wrap or pass the largest counter. Expected
    // revision 0 needs an envelope at revision 1, and 2^63 - 2 is the last value accepted, paired
    // with 2^63 - 1.
    if (expectedRevision > vaultwire::maximumCounter - 1 || envelope.revision() != expectedRevision + 1)
        throw VaultError::invalidEnvelope();
    return VaultMutation(expectedRevision, std::move(envelope));
}

VaultMutation VaultMutation::decodeStrict(QByteArrayView document)
{
    return decode(readDocument(document));
}

VaultMutation VaultMutation::decode(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "mutation");
    rejectUnknownKeys(value, {"expectedRevision", "envelope"});
    const std::uint64_t expectedRevision = vaultwire::requireUInt64(object, "expectedRevision");
    VaultEnvelope envelope = VaultEnvelope::decode(vaultwire::requireMember(object, "envelope"));
    // Ending in make() holds a decoded mutation to the same revision rule as one built locally.
    return make(expectedRevision, std::move(envelope));
}

// The member order is canonical here too: "envelope" sorts before "expectedRevision" because "n"
// precedes "x".
QByteArray VaultMutation::storageEncoding() const
{
    QByteArray out;
    out.append("{\"envelope\":");
    envelope_.appendEncoded(out);
    out.append(",\"expectedRevision\":");
    appendNumber(out, expectedRevision_);
    out.append('}');
    return out;
}


} // namespace tw
