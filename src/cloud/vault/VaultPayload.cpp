/*
 * Turns the JSON plaintext of a vault object into one of six typed records and writes such a
 * record back as compact JSON with sorted members. Reading goes through validating(): size limit,
 * strict parse, a per-kind reader that settles keys and JSON types, then the check() overload that
 * judges the values. Writing goes through a write() overload driven by ObjectWriter, after which
 * canonicalJSON() applies the size limit, the strict check and the same check() overload. The
 * readers address members by slot number, so the order of names in each key table and the indices
 * used in its reader must change together. A refused shape or value ends in an exception, so no
 * partly read record reaches a caller.
 */
#include "cloud/vault/VaultPayload.h"

#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultPayloadRules.h"
#include "cloud/vault/VaultStrictJSON.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tw {

namespace {

using sjson::Value;

[[noreturn]] void refuse()
{
    // The helpers below all refuse through this one throw, so a caller can't tell from the error
    // which rule was broken.
    throw VaultError::invalidPayload();
}

void require(bool condition)
{
    // Throws instead of returning a status, so the lines after a require() may rely on its
    // condition, such as a pointer being non-null.
    if (!condition)
        refuse();
}

// The members of one JSON object sorted into the slots of its record's
// keys in one pass: an unknown key or a missing mandatory one refuses the
// payload (the key-set rule). `keys` lists the mandatory keys first.
template <std::size_t N> struct Slots {
    // The pointers lead into the parsed tree, which must outlive the slots. A null entry means the
    // key did not occur in the object.
    std::array<Value*, N> values{};
    Value* operator[](std::size_t i) const { return values[i]; }
};

template <std::size_t N>
Slots<N> slotsOf(Value& value, const std::array<std::string_view, N>& keys, std::size_t mandatoryCount)
{
    // The tree is reached as mutable because text() later takes strings out of it through these
    // slots.
    sjson::Object* object = value.mutableObject();
    require(object != nullptr);
    Slots<N> slots;
    for (sjson::Member& member : *object) {
        std::size_t i = 0;
        // A linear search is enough for tables of at most 16 names. Ending with i equal to N means
        // the name is not in the table, and the next line refuses it before the slot is written.
        while (i < N && keys[i] != member.first)
            ++i;
        require(i < N);
        slots.values[i] = &member.second;
    }
    // Only presence is tested. With modelProfileKeys and a count of 7, slots 0 to 6 must be filled
    // and slot 7, credentialID, may stay null. A mandatory member holding JSON null passes here
    // and is refused later by the reader that wants a string, number or array.
    for (std::size_t i = 0; i < mandatoryCount; ++i)
        require(slots.values[i] != nullptr);
    return slots;
}

std::string text(Value* value)
{
    // A null pointer is refused like a wrong type, so callers may pass an optional slot without
    // testing it first.
    require(value != nullptr && value->isString());
    // Takes the string out of the tree rather than reading it in place, so each slot should be
    // read once only.
    return value->takeString();
}

// Absent, or JSON null: no value.
bool absent(const Value* value)
{
    return value == nullptr || value->isNull();
}

std::optional<std::string> optionalText(Value* value)
{
    // Only absence and null give an empty optional. A number or an object in this place is still
    // refused by text().
    if (absent(value))
        return std::nullopt;
    return text(value);
}

// Enum is deduced from the converter passed in, so a reader selects the enumeration by naming its
// function. A text for which the converter returns no value refuses the payload; there is no
// fallback value.
template <typename Enum> Enum enumeration(Value* value, std::optional<Enum> (*fromRaw)(std::string_view))
{
    require(value != nullptr && value->isString());
    const auto parsed = fromRaw(*value->asString());
    require(parsed.has_value());
    return *parsed;
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed)
{
    // Compares whole strings byte by byte, so "User" does not match "user".
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

sjson::Array& arrayOf(Value* value)
{
    require(value != nullptr);
    // Gives a reference into the tree, so the elements can be emptied in place by the readers. The
    // array stays owned by the tree.
    sjson::Array* array = value->mutableArray();
    require(array != nullptr);
    return *array;
}

std::int64_t integer(Value* value)
{
    require(value != nullptr);
    // A member without an int64 value is refused, not rounded or clamped. Ranges are not looked at
    // here; they belong to the check() stage.
    const auto number = value->asInt64();
    require(number.has_value());
    return *number;
}

// The vault's strict JSON check, keeping its tree; a top-level array passes
// that check and is refused here.
Value parseDocument(QByteArrayView bytes)
{
    Value root = readStrictJSON(bytes);
    // The readers start from slotsOf(), which needs an object at the top.
    require(root.isObject());
    return root;
}

// Both limits are applied twice: by the readers before they reserve memory for a list, and by
// check(), which also sees records built inside the program that never went through a reader.
constexpr std::size_t maximumMessages = 20'000;
constexpr std::size_t maximumItems = 1024;

// --- the value rules of each record ------------------------------------------
//
// One place for the rules on a record's values, run on every record the
// decoder reads and on every record canonicalJSON() writes. The decoder
// below has already settled the shape: key sets, JSON types and the raw
// texts of enumerations.

void requireText(std::string_view text, std::size_t limit, bool nonBlank)
{
    // The last argument is false for the display name of a resource and for summaries, and true
    // for the other texts checked through here.
    require(isValidVaultText(text, limit, nonBlank));
}

void requireIdentifier(std::string_view text)
{
    require(isVaultIdentifier(text));
}

void check(const CloudResource& resource)
{
    requireIdentifier(resource.connectionID);
    requireText(resource.kind, 128, true);
    requireText(resource.resourceID, 512, true);
    requireText(resource.displayName, 1024, false);
}

void checkResources(const std::vector<CloudResource>& resources)
{
    // The count is judged before the loop, so an overlong list is refused without looking at its
    // entries.
    require(resources.size() <= maximumItems);
    for (const CloudResource& resource : resources)
        check(resource);
}

// A UUID's 128 bits, letter case gone, for finding repeated identifiers.
std::pair<std::uint64_t, std::uint64_t> identifierBits(std::string_view uuid)
{
    // Sixteen hex digits fill high and the next sixteen fill low. The text must already have
    // passed requireIdentifier(), since no character is tested here.
    std::uint64_t high = 0, low = 0;
    int digits = 0;
    for (const char c : uuid) {
        if (c == '-')
            continue;
        // Digits sort below letters in ASCII, so '7' gives 7. Setting bit 0x20 folds upper case
        // into lower case: 'A' and 'a' both become 'a', which gives 10.
        const std::uint64_t nibble = c <= '9' ? std::uint64_t(c - '0') : std::uint64_t((c | 0x20) - 'a' + 10);
        if (digits < 16)
            high = (high << 4) | nibble;
        else
            low = (low << 4) | nibble;
        ++digits;
    }
    return {high, low};
}

void check(const VaultMessagePayload& message)
{
    // Also run before the message's identifier is handed to identifierBits(), which depends on it
    // being well formed.
    requireIdentifier(message.id);
    require(oneOf(message.role, {"system", "user", "assistant", "tool"}));
    // The limit counts bytes of the stored string, not characters. Empty text is allowed.
    require(message.text.size() <= 262'144 && !containsForbiddenControlCharacter(message.text));
    // "pending" and "streaming" are accepted for messages only; the list for task receipts leaves
    // them out.
    require(oneOf(message.status,
                  {"completed", "interrupted", "cancelled", "unknown", "failed", "rejected", "pending", "streaming"}));
    // createdAt and timeSource must agree in both directions: a provided time needs a valid
    // timestamp, and any other source must come without one.
    if (message.timeSource == VaultMessageTimeSource::provided)
        require(message.createdAt && isVaultTimestamp(*message.createdAt));
    else
        require(!message.createdAt);
    if (message.model) {
        requireIdentifier(message.model->profileID);
        requireText(message.model->provider, 128, true);
        requireText(message.model->model, 512, true);
        requireText(message.model->endpointHost, 512, true);
    }
    if (message.evidence) {
        // A list that is present but empty passes, and is kept distinct from an absent list when
        // written.
        require(message.evidence->size() <= maximumItems);
        for (const CloudEvidence& evidence : *message.evidence) {
            requireIdentifier(evidence.id);
            requireText(evidence.source, 128, true);
            requireText(evidence.summary, 65'536, false);
            requireText(evidence.outcome, 128, true);
        }
    }
    if (message.audits) {
        require(message.audits->size() <= maximumItems);
        for (const CloudAudit& audit : *message.audits) {
            requireIdentifier(audit.id);
            requireText(audit.action, 128, true);
            requireText(audit.summary, 65'536, false);
            requireText(audit.outcome, 128, true);
        }
    }
}

void check(const VaultConversationPayload& conversation)
{
    requireIdentifier(conversation.id);
    requireText(conversation.title, 1024, true);
    require(isVaultTimestamp(conversation.updatedAt));
    checkResources(conversation.resources);
    require(conversation.messages.size() <= maximumMessages);
    // Sorting the 128-bit values and comparing neighbours finds repeats without comparing every
    // pair, which matters with up to 20'000 messages.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    seen.reserve(conversation.messages.size());
    for (const VaultMessagePayload& message : conversation.messages) {
        check(message);
        // Must follow check(message), which has refused malformed identifiers by then.
        seen.push_back(identifierBits(message.id));
    }
    // Identifiers that differ only in letter case are one identifier.
    std::sort(seen.begin(), seen.end());
    // After the sort equal values stand side by side, so one pass is enough. Two messages whose
    // identifiers end in "0a" and "0A" and otherwise agree are refused here.
    require(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
}

void check(const VaultConnectionPayload& connection)
{
    // The relations are judged here with the shared resource rules; the rest of the record is left
    // to its own validate().
    checkResources(connection.relations);
    connection.validate();
}

void check(const VaultModelProfilePayload& profile)
{
    profile.validate();
}

void check(const VaultTaskReceiptPayload& receipt)
{
    requireIdentifier(receipt.id);
    requireText(receipt.source, 128, true);
    requireText(receipt.summary, 65'536, false);
    // Shorter than the list for messages: a receipt can't be "pending" or "streaming".
    require(oneOf(receipt.status, {"completed", "interrupted", "cancelled", "unknown", "failed", "rejected"}));
    require(isVaultTimestamp(receipt.recordedAt));
}

void check(const VaultPreferencesPayload& preferences)
{
    requireIdentifier(preferences.id);
    requireText(preferences.language, 64, true);
    require(oneOf(preferences.appearance, {"system", "light", "dark"}));
    if (preferences.alertThreshold) {
        const double threshold = *preferences.alertThreshold;
        // Both ends are allowed, so 0 and 100 pass. NaN and the infinities are refused by the
        // first test.
        require(std::isfinite(threshold) && threshold >= 0 && threshold <= 100);
    }
    if (preferences.defaultModelID)
        requireIdentifier(*preferences.defaultModelID);
}

// A credential payload exists only checked (its construction runs the rules).
void check(const VaultCredentialPayload&) {}

// --- reading the shape -------------------------------------------------------

constexpr std::array<std::string_view, 4> resourceKeys{"connectionID", "kind", "resourceID", "displayName"};

std::vector<CloudResource> resourceList(Value* value)
{
    sjson::Array& items = arrayOf(value);
    // Tested before reserve(), so the length of an input array can't ask for more than 1024
    // entries' worth of memory.
    require(items.size() <= maximumItems);
    std::vector<CloudResource> out;
    out.reserve(items.size());
    for (Value& item : items) {
        const auto slots = slotsOf(item, resourceKeys, 4);
        // The values are passed by position, so the order of resourceKeys must follow the order in
        // which CloudResource takes its texts. Swapping two names would still compile, as all four
        // are strings.
        out.push_back(CloudResource{text(slots[0]), text(slots[1]), text(slots[2]), text(slots[3])});
    }
    return out;
}

// Slot numbers follow this order, not the order of the written JSON: messages is slot 4 and
// resources is slot 5.
constexpr std::array<std::string_view, 6> conversationKeys{"id",       "title",    "titleManuallyEdited",
                                                           "updatedAt", "messages", "resources"};
// The first five names are mandatory and the last four optional. A new mandatory name has to go
// before createdAt, which shifts the indices and the count in message().
constexpr std::array<std::string_view, 9> messageKeys{"id",        "role",  "text",     "timeSource", "status",
                                                      "createdAt", "model", "evidence", "audits"};
constexpr std::array<std::string_view, 4> modelKeys{"profileID", "provider", "model", "endpointHost"};
constexpr std::array<std::string_view, 4> evidenceKeys{"id", "source", "summary", "outcome"};
constexpr std::array<std::string_view, 4> auditKeys{"id", "action", "summary", "outcome"};

template <typename Item, std::size_t N>
std::optional<std::vector<Item>> itemList(Value* value, const std::array<std::string_view, N>& keys)
{
    // Absent and null both give no list, while [] gives a present, empty one.
    if (absent(value))
        return std::nullopt;
    sjson::Array& items = arrayOf(value);
    require(items.size() <= maximumItems);
    std::vector<Item> out;
    out.reserve(items.size());
    for (Value& element : items) {
        // Passing N as the mandatory count makes every key of the table required. The template
        // suits only items built from exactly four strings in table order.
        const auto slots = slotsOf(element, keys, N);
        out.push_back(Item{text(slots[0]), text(slots[1]), text(slots[2]), text(slots[3])});
    }
    return out;
}

VaultMessagePayload message(Value& value)
{
    const auto slots = slotsOf(value, messageKeys, 5);
    VaultMessagePayload out;
    out.id = text(slots[0]);
    out.role = text(slots[1]);
    out.text = text(slots[2]);
    out.timeSource = enumeration(slots[3], &vaultMessageTimeSource);
    out.status = text(slots[4]);
    out.createdAt = optionalText(slots[5]);
    // The test must come first, because slotsOf() takes a reference and the slot may be null. Once
    // a model is present, all four of its members are required.
    if (!absent(slots[6])) {
        const auto model = slotsOf(*slots[6], modelKeys, 4);
        out.model = CloudReplyModel{text(model[0]), text(model[1]), text(model[2]), text(model[3])};
    }
    out.evidence = itemList<CloudEvidence>(slots[7], evidenceKeys);
    out.audits = itemList<CloudAudit>(slots[8], auditKeys);
    return out;
}

VaultConversationPayload conversation(Value& root)
{
    const auto slots = slotsOf(root, conversationKeys, 6);
    VaultConversationPayload out;
    out.id = text(slots[0]);
    out.title = text(slots[1]);
    // Safe to dereference because all six keys are mandatory, so slotsOf() has refused a missing
    // one. JSON null still fails, at the next line.
    const auto edited = slots[2]->asBool();
    require(edited.has_value());
    out.titleManuallyEdited = *edited;
    out.updatedAt = text(slots[3]);
    out.resources = resourceList(slots[5]);

    sjson::Array& messages = arrayOf(slots[4]);
    require(messages.size() <= maximumMessages);
    out.messages.reserve(messages.size());
    // Each element is read for shape only. Its values, and repeated identifiers across the list,
    // are judged when checked() runs check() on the whole conversation.
    for (Value& element : messages)
        out.messages.push_back(message(element));
    return out;
}

constexpr std::array<std::string_view, 16> connectionKeys{
    "id",       "type",       "displayName", "host",     "port",     "username",           "authMethod",
    "credentialIDs", "relations", "pveRealm", "pveTokenID", "rdpDomain", "parentConnectionID", "nodeID",
    "guestID",  "guestKind"};

VaultConnectionPayload connection(Value& root)
{
    // The first nine names, up to relations, are mandatory; the seven after them may be missing or
    // null.
    const auto slots = slotsOf(root, connectionKeys, 9);
    VaultConnectionPayload out;
    out.id = text(slots[0]);
    out.type = enumeration(slots[1], &vaultConnectionType);
    out.displayName = text(slots[2]);
    out.host = text(slots[3]);
    // Only the integer type is settled here; the record's validate() runs later, through check().
    out.port = integer(slots[4]);
    out.username = text(slots[5]);
    out.authMethod = enumeration(slots[6], &vaultConnectionAuthMethod);
    for (Value& element : arrayOf(slots[7]))
        out.credentialIDs.push_back(text(&element));
    out.relations = resourceList(slots[8]);
    out.pveRealm = optionalText(slots[9]);
    out.pveTokenID = optionalText(slots[10]);
    out.rdpDomain = optionalText(slots[11]);
    out.parentConnectionID = optionalText(slots[12]);
    out.nodeID = optionalText(slots[13]);
    // integer() refuses a null pointer, so the optional member needs this test around it. The same
    // holds for enumeration() below.
    if (!absent(slots[14]))
        out.guestID = integer(slots[14]);
    if (!absent(slots[15]))
        out.guestKind = enumeration(slots[15], &vaultGuestKind);
    return out;
}

constexpr std::array<std::string_view, 8> modelProfileKeys{"id",       "name",     "provider",     "endpoint",
                                                           "model",    "protocol", "networkRoute", "credentialID"};

VaultModelProfilePayload modelProfile(Value& root)
{
    // Only credentialID, the last of the eight names, may be missing.
    const auto slots = slotsOf(root, modelProfileKeys, 7);
    VaultModelProfilePayload out;
    out.id = text(slots[0]);
    out.name = text(slots[1]);
    out.provider = text(slots[2]);
    out.endpoint = text(slots[3]);
    out.model = text(slots[4]);
    out.protocolName = text(slots[5]);
    out.networkRoute = enumeration(slots[6], &vaultNetworkRoute);
    out.credentialID = optionalText(slots[7]);
    return out;
}

constexpr std::array<std::string_view, 5> taskReceiptKeys{"id", "source", "status", "summary", "recordedAt"};

VaultTaskReceiptPayload taskReceipt(Value& root)
{
    const auto slots = slotsOf(root, taskReceiptKeys, 5);
    // Filled by position, so taskReceiptKeys must keep status before summary, unlike the sorted
    // order used for writing.
    return VaultTaskReceiptPayload{text(slots[0]), text(slots[1]), text(slots[2]), text(slots[3]), text(slots[4])};
}

constexpr std::array<std::string_view, 5> preferencesKeys{"id", "language", "appearance", "alertThreshold",
                                                          "defaultModelID"};

VaultPreferencesPayload preferences(Value& root)
{
    // The threshold and the default model are optional. Null counts as absent, so writing the
    // record again drops such a member.
    const auto slots = slotsOf(root, preferencesKeys, 3);
    VaultPreferencesPayload out;
    out.id = text(slots[0]);
    out.language = text(slots[1]);
    out.appearance = text(slots[2]);
    if (!absent(slots[3])) {
        // Any number that reads as a double is taken here; the range 0 to 100 is enforced by
        // check().
        const auto threshold = slots[3]->asDouble();
        require(threshold.has_value());
        out.alertThreshold = *threshold;
    }
    out.defaultModelID = optionalText(slots[4]);
    return out;
}

constexpr std::array<std::string_view, 5> credentialKeys{"id", "bindingID", "credentialType", "bindingFingerprint",
                                                         "secret"};

// The Base64 text of a secret, decoded into owned bytes; every transient
// copy is overwritten before it is freed.
VaultSecretBytes secretBytes(Value* value)
{
    std::string encoded = text(value);
    std::optional<QByteArray> decoded = sjson::decodeBase64(encoded);
    // Wiped before the result of the decoding is tested, because require() may throw and the text
    // would then be freed with the secret still in it.
    OPENSSL_cleanse(encoded.data(), encoded.size());
    require(decoded.has_value());
    VaultSecretBytes out = VaultSecretBytes::copyOf(*decoded);
    // copyOf() has made the owned bytes by now, so the intermediate buffer can be overwritten.
    OPENSSL_cleanse(decoded->data(), static_cast<std::size_t>(decoded->size()));
    return out;
}

VaultCredentialPayload credential(Value& root)
{
    const auto slots = slotsOf(root, credentialKeys, 5);
    VaultCredentialPayload::Wire wire;
    wire.id = text(slots[0]);
    wire.bindingID = text(slots[1]);
    wire.credentialType = enumeration(slots[2], &vaultCredentialType);
    // Unlike the secret, the fingerprint is decoded without wiping its text.
    const auto fingerprint = sjson::decodeBase64(text(slots[3]));
    require(fingerprint.has_value());
    wire.bindingFingerprint = *fingerprint;
    wire.secret = secretBytes(slots[4]);
    // The record's rules run inside fromWire(), which is why the check() overload for credentials
    // has nothing to do.
    return VaultCredentialPayload::fromWire(std::move(wire));
}

template <typename Record> VaultPayload checked(Record record)
{
    // Overload resolution picks the rules from the record's type. A throw here leaves before a
    // payload is made.
    check(record);
    return VaultPayload(std::move(record));
}

// --- writing ---------------------------------------------------------------

// Writes one object's members in the order the caller gives, which is the
// sorted order of their names (every name is ASCII).
class ObjectWriter {
public:
    // The opening brace is written on construction and the closing one on destruction, so the
    // object's scope decides where the JSON object ends. A nested writer must be destroyed before
    // its parent writes another member.
    explicit ObjectWriter(QByteArray& out) : out_(out) { out_.append('{'); }
    ~ObjectWriter() { out_.append('}'); }
    // A copy would append a second closing brace when destroyed.
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Writes the separator, the name and the colon, then returns the buffer; the caller must
    // append exactly one value next. With "id" and then "title" the output runs {"id":…,"title":….
    // The name is not escaped, so it must be plain text without quotes or backslashes.
    QByteArray& key(std::string_view name)
    {
        if (!first_)
            out_.append(',');
        first_ = false;
        out_.append('"').append(name.data(), static_cast<qsizetype>(name.size())).append("\":");
        return out_;
    }
    void string(std::string_view name, std::string_view value) { sjson::appendString(key(name), value, slash); }
    void optionalString(std::string_view name, const std::optional<std::string>& value)
    {
        // An absent value leaves the member out instead of writing null, giving one written form
        // for both.
        if (value)
            string(name, *value);
    }
    void integer(std::string_view name, std::int64_t value)
    {
        // The longest int64 text, -9223372036854775808, has 20 characters, so to_chars() can't run
        // out of room. It writes no terminator, hence the explicit length below.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        key(name).append(digits, static_cast<qsizetype>(end - digits));
    }
    void boolean(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
    void base64(std::string_view name, QByteArrayView bytes)
    {
        QByteArray& out = key(name);
        // The quotes are added by hand, since the Base64 alphabet holds nothing that JSON would
        // need to escape.
        out.append('"');
        sjson::appendBase64(out, bytes);
        out.append('"');
    }

    // Public so that code writing bare strings or numbers outside a member function uses the same
    // slash rule as string().
    static constexpr sjson::Slash slash = sjson::Slash::raw;

private:
    QByteArray& out_;
    bool first_ = true;
};

void write(QByteArray& out, const CloudResource& resource)
{
    ObjectWriter object(out);
    // Nothing sorts the members; the order of these calls is the order in the output. Here
    // displayName comes second, though it is the last slot when reading.
    object.string("connectionID", resource.connectionID);
    object.string("displayName", resource.displayName);
    object.string("kind", resource.kind);
    object.string("resourceID", resource.resourceID);
}

// The callback must append exactly one JSON value per item, as only the brackets and commas are
// written here. An empty list gives [].
template <typename Item, typename Write> void writeArray(QByteArray& out, const std::vector<Item>& items, Write each)
{
    out.append('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.append(',');
        each(out, items[i]);
    }
    out.append(']');
}

void writeResources(QByteArray& out, const std::vector<CloudResource>& resources)
{
    writeArray(out, resources, [](QByteArray& o, const CloudResource& r) { write(o, r); });
}

void write(QByteArray& out, const VaultMessagePayload& message)
{
    ObjectWriter object(out);
    // Tests presence, not emptiness: an empty list is written as [] and reads back as an empty
    // list, while an absent one is left out.
    if (message.audits)
        writeArray(object.key("audits"), *message.audits, [](QByteArray& o, const CloudAudit& audit) {
            ObjectWriter item(o);
            item.string("action", audit.action);
            item.string("id", audit.id);
            item.string("outcome", audit.outcome);
            item.string("summary", audit.summary);
        });
    object.optionalString("createdAt", message.createdAt);
    if (message.evidence)
        writeArray(object.key("evidence"), *message.evidence, [](QByteArray& o, const CloudEvidence& evidence) {
            ObjectWriter item(o);
            item.string("id", evidence.id);
            item.string("outcome", evidence.outcome);
            item.string("source", evidence.source);
            item.string("summary", evidence.summary);
        });
    object.string("id", message.id);
    if (message.model) {
        // The inner writer closes its brace at the end of this block, before "role" is added to
        // the outer object.
        ObjectWriter model(object.key("model"));
        model.string("endpointHost", message.model->endpointHost);
        model.string("model", message.model->model);
        model.string("profileID", message.model->profileID);
        model.string("provider", message.model->provider);
    }
    object.string("role", message.role);
    object.string("status", message.status);
    object.string("text", message.text);
    object.string("timeSource", rawValue(message.timeSource));
}

std::size_t estimatedSize(const VaultConversationPayload& conversation)
{
    // A rough figure for reserve(), not a limit. A 10-byte title and one message of 1000 bytes
    // without lists or resources give 256 + 10 + 160 + 1000 = 1426.
    std::size_t size = 256 + conversation.title.size();
    for (const VaultMessagePayload& message : conversation.messages) {
        size += 160 + message.text.size();
        if (message.evidence)
            for (const CloudEvidence& evidence : *message.evidence)
                size += 96 + evidence.summary.size() + evidence.source.size() + evidence.outcome.size();
        if (message.audits)
            for (const CloudAudit& audit : *message.audits)
                size += 96 + audit.summary.size() + audit.action.size() + audit.outcome.size();
    }
    return size + conversation.resources.size() * 160;
}

void write(QByteArray& out, const VaultConversationPayload& conversation)
{
    // A sixteenth is added for escapes: 1426 becomes 1426 + 89 = 1515 bytes. A low estimate costs
    // only a reallocation, as the buffer still grows when needed.
    out.reserve(static_cast<qsizetype>(estimatedSize(conversation) + estimatedSize(conversation) / 16));
    ObjectWriter object(out);
    object.string("id", conversation.id);
    writeArray(object.key("messages"), conversation.messages,
               [](QByteArray& o, const VaultMessagePayload& message) { write(o, message); });
    writeResources(object.key("resources"), conversation.resources);
    object.string("title", conversation.title);
    object.boolean("titleManuallyEdited", conversation.titleManuallyEdited);
    object.string("updatedAt", conversation.updatedAt);
}

void write(QByteArray& out, const VaultConnectionPayload& connection)
{
    ObjectWriter object(out);
    object.string("authMethod", rawValue(connection.authMethod));
    // The elements are bare strings, not objects, so they go straight to appendString() with the
    // writer's slash rule.
    writeArray(object.key("credentialIDs"), connection.credentialIDs,
               [](QByteArray& o, const std::string& id) { sjson::appendString(o, id, ObjectWriter::slash); });
    object.string("displayName", connection.displayName);
    if (connection.guestID)
        object.integer("guestID", *connection.guestID);
    if (connection.guestKind)
        object.string("guestKind", rawValue(*connection.guestKind));
    object.string("host", connection.host);
    object.string("id", connection.id);
    object.optionalString("nodeID", connection.nodeID);
    object.optionalString("parentConnectionID", connection.parentConnectionID);
    object.integer("port", connection.port);
    object.optionalString("pveRealm", connection.pveRealm);
    object.optionalString("pveTokenID", connection.pveTokenID);
    // Sorted by bytes, so rdpDomain comes before relations: 'd' is lower than 'e'. A new member
    // has to be placed by the same rule.
    object.optionalString("rdpDomain", connection.rdpDomain);
    writeResources(object.key("relations"), connection.relations);
    object.string("type", rawValue(connection.type));
    object.string("username", connection.username);
}

void write(QByteArray& out, const VaultModelProfilePayload& profile)
{
    ObjectWriter object(out);
    object.optionalString("credentialID", profile.credentialID);
    object.string("endpoint", profile.endpoint);
    object.string("id", profile.id);
    object.string("model", profile.model);
    object.string("name", profile.name);
    object.string("networkRoute", rawValue(profile.networkRoute));
    // The JSON name is "protocol" although the field is protocolName; sorting goes by the JSON
    // name.
    object.string("protocol", profile.protocolName);
    object.string("provider", profile.provider);
}

void write(QByteArray& out, const VaultTaskReceiptPayload& receipt)
{
    // Room for the whole document up front (names, quotes and a few
    // escapes besides the texts): the summary may run to kilobytes, and a
    // buffer that grew past it would copy it and leave the copy in freed
    // memory.
    const std::size_t texts =
        receipt.id.size() + receipt.recordedAt.size() + receipt.source.size() + receipt.status.size() + receipt.summary.size();
    // Names, quotes and punctuation take 62 bytes, which leaves 34 of the 96, plus a sixteenth of
    // the texts, for escapes. Texts of 1600 bytes reserve 96 + 1600 + 100 = 1796. out.size() is
    // added because reserve() takes a total, not an increment.
    out.reserve(out.size() + static_cast<qsizetype>(96 + texts + texts / 16));
    ObjectWriter object(out);
    object.string("id", receipt.id);
    object.string("recordedAt", receipt.recordedAt);
    object.string("source", receipt.source);
    object.string("status", receipt.status);
    object.string("summary", receipt.summary);
}

void write(QByteArray& out, const VaultPreferencesPayload& preferences)
{
    ObjectWriter object(out);
    // Goes through the JSON library's canonical number form, as the writer has no method for
    // doubles.
    if (preferences.alertThreshold)
        sjson::appendCanonical(object.key("alertThreshold"), Value::number(*preferences.alertThreshold),
                               ObjectWriter::slash);
    object.string("appearance", preferences.appearance);
    object.optionalString("defaultModelID", preferences.defaultModelID);
    object.string("id", preferences.id);
    object.string("language", preferences.language);
}

void write(QByteArray& out, const VaultCredentialPayload& credential)
{
    // Room for the whole document up front: a buffer that grew would leave
    // copies of the secret's text behind in freed memory.
    const std::size_t secretText = credential.withSecret([](QByteArrayView secret) {
        // The length of padded Base64: each started group of 3 bytes becomes 4 characters. 32
        // bytes give 34 / 3 = 11 groups, so 44 characters, and an empty secret gives 0.
        return static_cast<std::size_t>((secret.size() + 2) / 3 * 4);
    });
    // Must come before the writer is constructed, since its constructor already appends to the
    // buffer.
    out.reserve(static_cast<qsizetype>(256 + secretText + credential.id().size() + credential.bindingID().size()));
    ObjectWriter object(out);
    object.base64("bindingFingerprint", credential.bindingFingerprint());
    object.string("bindingID", credential.bindingID());
    object.string("credentialType", rawValue(credential.credentialType()));
    object.string("id", credential.id());
    // The secret is encoded inside the callback, straight from the view into the reserved buffer,
    // so no separate copy of it is made here.
    credential.withSecret([&](QByteArrayView secret) { object.base64("secret", secret); });
}

} // namespace

void requireVaultResourceList(const sjson::Value* value)
{
    // The checks read the records out of a copy, leaving the caller's tree.
    if (value == nullptr)
        refuse();
    Value copy = *value;
    // Applies the rules that lists inside conversations and connections get: first shape and
    // count, then values. The records are dropped; the caller learns the outcome only through the
    // absence of an exception.
    checkResources(resourceList(&copy));
}

VaultPayload VaultPayload::validating(QByteArrayView bytes, VaultObjectKind kind)
{
    // Comes before parsing, so oversized input costs no work and gets its own error rather than
    // invalidPayload.
    if (static_cast<std::uint64_t>(bytes.size()) > maximumPlaintextBytes(kind))
        throw VaultError::oversized();
    Value root = parseDocument(bytes);
    // VaultPayload has no default constructor, so the switch runs in a lambda called at once and
    // its result initialises the payload directly.
    VaultPayload payload = [&] {
        switch (kind) {
        case VaultObjectKind::conversation: return checked(conversation(root));
        case VaultObjectKind::connection: return checked(connection(root));
        case VaultObjectKind::modelProfile: return checked(modelProfile(root));
        case VaultObjectKind::taskReceipt: return checked(taskReceipt(root));
        case VaultObjectKind::preferences: return checked(preferences(root));
        case VaultObjectKind::credential: return checked(credential(root));
        }
        // Reached only when kind holds a value outside the listed cases. refuse() doesn't return,
        // so the lambda needs no value here.
        refuse();
    }();
    // Set last, once every check has passed. The move constructor hands the flag on, so it
    // survives the payload being moved to the caller.
    payload.validated_ = true;
    return payload;
}

QByteArray VaultPayload::canonicalJSON() const
{
    QByteArray out;
    // std::visit picks the write() overload for the record held, so a new record type needs its
    // own write() and check() to compile.
    std::visit([&](const auto& record) { write(out, record); }, record_);
    // The bytes must read back as a payload of their kind; what would not
    // is refused here, before it can be sealed. The writer gives every
    // member its key and JSON type and only the raw texts of enumerations,
    // so what the decoder would still judge is the size, the strict form
    // and the record's values, judged by the decoder's own rules, in its
    // order.
    if (static_cast<std::uint64_t>(out.size()) > maximumPlaintextBytes(kind()))
        throw VaultError::oversized();
    // Runs on the finished bytes, so it catches what only shows in the written JSON and not in the
    // record's fields.
    validateStrictJSON(out);
    std::visit([](const auto& record) { check(record); }, record_);
    return out;
}

QByteArray VaultPayload::canonicalJSONOfValidated() const
{
    // The flag is cleared by takeRecord() and by moving out of the payload, so a payload whose
    // record has left takes the full path.
    if (!validated_)
        return canonicalJSON();
    QByteArray out;
    std::visit([&](const auto& record) { write(out, record); }, record_);
    // Still needed for a validated payload: the limit was applied to the bytes read, and the bytes
    // written here may differ in length.
    if (static_cast<std::uint64_t>(out.size()) > maximumPlaintextBytes(kind()))
        throw VaultError::oversized();
    return out;
}

QByteArray VaultPayload::encodedJSON() const
{
    QByteArray out;
    // Does no checks, so the result may be JSON that validating() would refuse. It must not stand
    // in for canonicalJSON() where the bytes are to be sealed.
    std::visit([&](const auto& record) { write(out, record); }, record_);
    return out;
}

namespace {

// Takes the record by reference and gives the same bytes as encodedJSON() on a payload holding it,
// without moving or copying the record.
template <typename Record> QByteArray encodedRecord(const Record& record)
{
    QByteArray out;
    write(out, record);
    return out;
}

} // namespace

// There is one overload for each record type except the credential, which can be encoded only
// through a VaultPayload.
QByteArray encodedVaultRecord(const VaultConversationPayload& record)
{
    return encodedRecord(record);
}

QByteArray encodedVaultRecord(const VaultConnectionPayload& record)
{
    return encodedRecord(record);
}

QByteArray encodedVaultRecord(const VaultModelProfilePayload& record)
{
    return encodedRecord(record);
}

QByteArray encodedVaultRecord(const VaultTaskReceiptPayload& record)
{
    return encodedRecord(record);
}

QByteArray encodedVaultRecord(const VaultPreferencesPayload& record)
{
    return encodedRecord(record);
}

QString VaultPayload::id() const
{
    return std::visit(
        [](const auto& record) -> QString {
            // The credential offers its identifier through a method and the other records through
            // a field. With if constexpr the branch that doesn't fit is discarded for each type,
            // so both can stand in one lambda.
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, VaultCredentialPayload>)
                return QString::fromStdString(record.id());
            else
                return QString::fromStdString(record.id);
        },
        record_);
}

VaultObjectKind VaultPayload::kind() const
{
    // The numbers are positions in the Record variant, where the credential is fourth, not last as
    // in validating(). Reordering the variant without changing these cases would apply another
    // kind's size limit when writing.
    switch (record_.index()) {
    case 0: return VaultObjectKind::conversation;
    case 1: return VaultObjectKind::connection;
    case 2: return VaultObjectKind::modelProfile;
    case 3: return VaultObjectKind::credential;
    case 4: return VaultObjectKind::taskReceipt;
    default: return VaultObjectKind::preferences;
    }
}

} // namespace tw
