/*
 * Builds sample vault objects as mutable JSON trees, serializes them to bytes and turns the
 * decoder's answer into a plain enum that table tests can compare. A row can take a fresh tree
 * from one of the document functions, edit it through set, erase, at or element, write it with
 * bytes and hand the result to verdictOf. Changes that a tree cannot express are made by replaced
 * on the written bytes. The documents share fixed ids, so a connection, its credential and the
 * model profile refer to each other consistently.
 */
#pragma once

// Small valid payload documents of every kind, built as JSON trees that a
// table row changes in one place, and the verdict of the strict decoder on
// the bytes.

#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultPayload.h"
#include "foundation/StrictJson.h"

#include <QByteArray>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace tw::test::payload {

using sjson::Value;

inline Value str(std::string text)
{
    return Value::string(std::move(text));
}

inline Value integer(std::int64_t value)
{
    return Value::signedInteger(value);
}

// Members keep the order given and a repeated key is not checked for here, so each caller must
// name a key once.
inline Value object(std::initializer_list<sjson::Member> members)
{
    return Value::object(sjson::Object(members));
}

inline Value array(std::initializer_list<Value> items)
{
    return Value::array(sjson::Array(items));
}

// Replaces the member `key` of `target` (an object), or adds it.
inline void set(Value& target, std::string_view key, Value value)
{
    // The target must hold an object, because the pointer is dereferenced without a check. A match
    // is replaced in place and keeps its position; a new key goes to the end.
    sjson::Object& members = *target.mutableObject();
    for (sjson::Member& member : members)
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    members.emplace_back(std::string(key), std::move(value));
}

// An absent key leaves the document unchanged and raises nothing, unlike at, so a misspelled key
// here gives a row that tests the valid document.
inline void erase(Value& target, std::string_view key)
{
    sjson::Object& members = *target.mutableObject();
    std::erase_if(members, [&](const sjson::Member& member) { return member.first == key; });
}

// Throws on a missing key, so a wrong path stops the test instead of editing nothing. The
// reference points into the object's own storage: do not keep it across a set or erase on the same
// object.
inline Value& at(Value& target, std::string_view key)
{
    for (sjson::Member& member : *target.mutableObject())
        if (member.first == key)
            return member.second;
    throw std::out_of_range(std::string(key));
}

// Combines with at to reach nested values: element(at(doc, "messages"), 1) is the assistant reply
// of conversation().
inline Value& element(Value& target, std::size_t index)
{
    return target.mutableArray()->at(index);
}

inline QByteArray bytes(const Value& value)
{
    return sjson::writeCanonical(value, sjson::Slash::raw);
}

// Meant for length limits: the result has unit.size() * count bytes, so a two-byte character
// repeated 3 times gives 6 bytes. A count of 0 gives an empty string.
inline std::string repeated(std::string_view unit, std::size_t count)
{
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// A UUID text whose last group counts `n` (lower case).
inline std::string uuid(std::uint64_t n)
{
    // The fixed part is 24 characters and the counter 12, so 36 plus the terminator fit. The
    // counter is hexadecimal: uuid(10) ends in 00000000000a and uuid(20) in 000000000014. Keep n
    // below 2^48, or the last group grows past 12 digits.
    char text[40];
    std::snprintf(text, sizeof text, "6f9619ff-8b86-4011-b42d-%012llx", static_cast<unsigned long long>(n));
    return text;
}

// These ids tie the documents together: connectionID is the connection's own id, the resource's
// connection and the credential's binding. Changing one inside a single document breaks that link.
inline const std::string conversationID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
inline const std::string connectionID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline const std::string parentID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string profileID = "e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00";
inline const std::string credentialID = "a8098c1a-f86e-41da-bd1a-00c04fd430c8";

inline Value resource(std::string displayName = "web-01")
{
    return object({{"connectionID", str(connectionID)},
                   {"kind", str("linuxHost")},
                   {"resourceID", str("host/web-01")},
                   {"displayName", str(std::move(displayName))}});
}

inline Value evidenceItem(std::string id)
{
    return object({{"id", str(std::move(id))},
                   {"source", str("linux.read")},
                   {"summary", str("load average 0.42 over 5 min")},
                   {"outcome", str("ok")}});
}

inline Value auditEntry(std::string id)
{
    return object({{"id", str(std::move(id))},
                   {"action", str("restart")},
                   {"summary", str("systemctl restart nginx")},
                   {"outcome", str("succeeded")}});
}

// Holds only the members common to both roles; conversation() adds the model, evidence and audits
// to the assistant's reply.
inline Value message(std::string id, std::string role = "user")
{
    return object({{"id", str(std::move(id))},
                   {"role", str(std::move(role))},
                   {"text", str("How is web-01 doing?")},
                   {"createdAt", str("2026-03-01T09:15:00Z")},
                   {"timeSource", str("provided")},
                   {"status", str("completed")}});
}

inline Value replyModel()
{
    return object({{"profileID", str(profileID)},
                   {"provider", str("OpenAI")},
                   {"model", str("gpt-4.1")},
                   {"endpointHost", str("api.openai.example")}});
}

// Two messages, the second a reply with its model, evidence and audits.
inline Value conversation()
{
    // Messages, evidence and audits take different uuid numbers (1, 2, 10, 20), so no id repeats
    // until a row makes it do so.
    Value reply = message(uuid(2), "assistant");
    set(reply, "model", replyModel());
    set(reply, "evidence", array({evidenceItem(uuid(10))}));
    set(reply, "audits", array({auditEntry(uuid(20))}));
    return object({{"id", str(conversationID)},
                   {"title", str("web-01 health")},
                   {"titleManuallyEdited", Value::boolean(false)},
                   {"updatedAt", str("2026-03-01T09:16:30.250+08:00")},
                   {"messages", array({message(uuid(1)), std::move(reply)})},
                   {"resources", array({resource()})}});
}

inline Value sshConnection()
{
    return object({{"id", str(connectionID)},
                   {"type", str("ssh")},
                   {"displayName", str("web-01")},
                   {"host", str("web-01.example.net")},
                   {"port", integer(22)},
                   {"username", str("deploy")},
                   {"authMethod", str("sshPrivateKey")},
                   {"credentialIDs", array({str(credentialID)})},
                   {"relations", array({})}});
}

// The token id goes in only with token authentication; any other auth value yields a document
// without pveTokenID. The auth text is copied into the tree, not moved, because the condition
// below still reads it.
inline Value pveConnection(std::string auth = "pveToken")
{
    Value out = object({{"id", str(connectionID)},
                        {"type", str("pve")},
                        {"displayName", str("cluster")},
                        {"host", str("10.0.0.5")},
                        {"port", integer(8006)},
                        {"username", str("root")},
                        {"authMethod", str(auth)},
                        {"pveRealm", str("pam")},
                        {"credentialIDs", array({})},
                        {"relations", array({})}});
    if (auth == "pveToken")
        set(out, "pveTokenID", str("automation"));
    return out;
}

inline Value modelProfile()
{
    return object({{"id", str(profileID)},
                   {"name", str("Work model")},
                   {"provider", str("OpenAI")},
                   {"endpoint", str("https://api.openai.example/v1")},
                   {"model", str("gpt-4.1")},
                   {"protocol", str("openAIResponses")},
                   {"networkRoute", str("direct")},
                   {"credentialID", str(credentialID)}});
}

inline Value taskReceipt()
{
    return object({{"id", str(uuid(40))},
                   {"source", str("assistant")},
                   {"status", str("completed")},
                   {"summary", str("Restarted nginx on web-01")},
                   {"recordedAt", str("2026-03-01T09:20:00Z")}});
}

// The threshold is a fraction on purpose of form: it goes through Value::number, while ports use
// the integer helper.
inline Value preferences()
{
    return object({{"id", str(uuid(50))},
                   {"language", str("zh-Hans")},
                   {"appearance", str("system")},
                   {"alertThreshold", Value::number(85.5)},
                   {"defaultModelID", str(profileID)}});
}

// fingerprintBytes counts raw bytes before Base64, so the default 32 becomes 44 characters of
// text. Passing 31 or 33 gives a well-encoded fingerprint of another length.
inline Value credential(std::size_t fingerprintBytes = 32, QByteArray secret = "hunter2-hunter2")
{
    return object({{"id", str(credentialID)},
                   {"bindingID", str(connectionID)},
                   {"credentialType", str("sshPrivateKey")},
                   {"bindingFingerprint",
                    str(sjson::encodeBase64(QByteArray(static_cast<qsizetype>(fingerprintBytes), '\x5a')).toStdString())},
                   {"secret", str(sjson::encodeBase64(secret).toStdString())}});
}

enum class Verdict { valid, invalidPayload, oversized };

// Lets GoogleTest print a verdict by name in a failed comparison.
inline std::ostream& operator<<(std::ostream& out, Verdict verdict)
{
    switch (verdict) {
    case Verdict::valid: return out << "valid";
    case Verdict::invalidPayload: return out << "invalidPayload";
    case Verdict::oversized: return out << "oversized";
    }
    return out;
}

inline Verdict verdictOf(QByteArrayView data, VaultObjectKind kind)
{
    try {
        const VaultPayload payload = VaultPayload::validating(data, kind);
        // A payload that decodes but reports another kind must not count as valid.
        return payload.kind() == kind ? Verdict::valid : Verdict::invalidPayload;
    } catch (const VaultError& error) {
        switch (error.value()) {
        case VaultError::Case::invalidPayload: return Verdict::invalidPayload;
        case VaultError::Case::oversized: return Verdict::oversized;
        // Any other vault error is rethrown unchanged, so an unexpected failure ends the test
        // instead of passing as one of the expected refusals.
        default: throw;
        }
    }
}

// One row of an edge table: a change to a valid document and the verdict.
struct Edge {
    const char* name;
    // Edits the tree in place, so each row needs a newly built document or it inherits the changes
    // of the row before.
    std::function<void(Value&)> change;
    Verdict expected;
};

// One row whose change is made to the document's bytes (numbers written as
// the row gives them, which no tree of ours would write).
inline QByteArray replaced(QByteArray data, QByteArrayView from, QByteArrayView to)
{
    // Only the first occurrence is changed, so the searched text should be unique. For example,
    // replacing 85.5 with 8.55e1 in the written preferences keeps the value but changes its
    // spelling.
    const qsizetype at = data.indexOf(from);
    // Throwing here keeps a row from passing on an unchanged document once the fixture's text has
    // moved on.
    if (at < 0)
        throw std::logic_error("fixture text not found");
    return data.replace(at, from.size(), to.toByteArray());
}

} // namespace tw::test::payload
