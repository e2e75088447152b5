/*
 * Reads, writes and checks the vault's control state. A document passes through the strict parser
 * in decode(), then through fromJson(), which builds the members, statements and log position and
 * stops at the first value of the wrong form. Neither step applies the numeric and length rules,
 * so a caller has to run validate() on the result before relying on it. In the other direction
 * toJson() builds the object and encoded() turns it into canonical bytes.
 */
#include "cloud/vault/VaultControlState.h"

#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"

#include <QDebug>
#include <QSet>

namespace tw {

using namespace vaultcontroljson;

sjson::Value VaultControlMember::toJson() const
{
    return sjson::Value::object({
        {"deviceID", textValue(deviceID)},
        {"installationPublicKey", bytesValue(installationPublicKey)},
        {"wrappingPublicKey", bytesValue(wrappingPublicKey)},
        {"status", sjson::Value::string(std::string(rawValue(status)))},
    });
}

VaultControlMember VaultControlMember::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "member");
    VaultControlMember member;
    member.deviceID = vaultwire::requireText(object, "deviceID");
    member.installationPublicKey = vaultwire::requireBase64(object, "installationPublicKey");
    member.wrappingPublicKey = vaultwire::requireBase64(object, "wrappingPublicKey");
    // A status text that vaultMemberStatus does not know fails the read, and with it the whole
    // state that lists this member, rather than falling back to the field's default of pending.
    const auto status = vaultMemberStatus(vaultwire::requireString(object, "status"));
    if (!status)
        throw DecodingError("status", "not a member status");
    member.status = *status;
    return member;
}

void VaultControlState::validate() const
{
    // Zero is refused as well as the values above the cap, so a default-constructed state, with
    // version and keyEpoch 0, never passes.
    const auto inRange = [](std::uint64_t value) { return value >= 1 && value <= maximumCounter; };
    if (!inRange(version) || !inRange(keyEpoch))
        throw VaultKeyError::invalidMembership();
    // No separate cap is needed: version is already known to be in range, so it bounds
    // recoveryVersion too.
    if (recoveryVersion < 1 || recoveryVersion > version)
        throw VaultKeyError::invalidMembership();
    // With keyEpoch 5, a rotationFromEpoch of 4 passes whether or not a rotation is required, 5
    // passes only while one is required, and 6 always fails. Zero is accepted here, unlike in the
    // counters above.
    if (rotationFromEpoch > keyEpoch || (rotationFromEpoch == keyEpoch && !rotationRequired))
        throw VaultKeyError::invalidMembership();
    if (authorizationPublicKey.size() != authorizationPublicKeyBytes)
        throw VaultKeyError::invalidMembership();
    // The sizes are checked before the loops below, which therefore run over at most 100 members.
    // Statements are only counted here; their contents are not looked at.
    if (members.size() > maximumMembers || memberStatements.size() > maximumStatements)
        throw VaultKeyError::invalidMembership();
    // Count and head must agree: a count of 0 with any head fails, and so does a count of 3 with
    // an empty or 31-byte head.
    if (memberRecordCount == 0 ? !memberRecordHead.isEmpty() : memberRecordHead.size() != 32)
        throw VaultKeyError::invalidMembership();
    // IDs are compared as exact strings, so two that differ only in letter case count as two
    // devices. Every ID is checked for duplicates before any ID length or key is looked at; both
    // kinds of failure give the same error.
    QSet<QString> deviceIDs;
    deviceIDs.reserve(members.size());
    for (const VaultControlMember& member : members) {
        if (deviceIDs.contains(member.deviceID))
            throw VaultKeyError::invalidMembership();
        deviceIDs.insert(member.deviceID);
    }
    for (const VaultControlMember& member : members) {
        // The limit counts encoded bytes, not characters: 65 letters "é" take 130 bytes in UTF-8
        // and are refused, although the string is only 65 characters long.
        const qsizetype idBytes = member.deviceID.toUtf8().size();
        if (idBytes < 1 || idBytes > maximumDeviceIDBytes)
            throw VaultKeyError::invalidMembership();
        if (member.installationPublicKey.size() != memberKeyBytes || member.wrappingPublicKey.size() != memberKeyBytes)
            throw VaultKeyError::invalidMembership();
    }
}

sjson::Value VaultControlState::toJson() const
{
    sjson::Array memberValues;
    memberValues.reserve(static_cast<std::size_t>(members.size()));
    for (const VaultControlMember& member : members)
        memberValues.push_back(member.toJson());
    sjson::Object object{
        {"scope", scope.jsonValue()},
        {"version", sjson::Value::unsignedInteger(version)},
        {"keyEpoch", sjson::Value::unsignedInteger(keyEpoch)},
        {"recoveryVersion", sjson::Value::unsignedInteger(recoveryVersion)},
        {"authorizationPublicKey", bytesValue(authorizationPublicKey)},
        {"rotationFromEpoch", sjson::Value::unsignedInteger(rotationFromEpoch)},
        {"rotationRequired", sjson::Value::boolean(rotationRequired)},
        {"members", sjson::Value::array(std::move(memberValues))},
    };
    // The key is left out for an empty list instead of being written as an empty array; fromJson()
    // then leaves its list empty, so the state still compares equal after a round trip.
    if (!memberStatements.isEmpty()) {
        sjson::Array statementValues;
        statementValues.reserve(static_cast<std::size_t>(memberStatements.size()));
        for (const VaultMemberStatement& statement : memberStatements)
            statementValues.push_back(statement.toJson());
        object.emplace_back("memberStatements", sjson::Value::array(std::move(statementValues)));
    }
    // The head is written only along with a nonzero count. A state holding a head but no entries
    // would lose it here, and validate() refuses such a state.
    if (memberRecordCount > 0)
        object.emplace_back("memberRecords", sjson::Value::object({
                                                 {"count", sjson::Value::unsignedInteger(memberRecordCount)},
                                                 {"head", bytesValue(memberRecordHead)},
                                             }));
    return sjson::Value::object(std::move(object));
}

QByteArray VaultControlState::encoded() const
{
    // The canonical writer sorts the members, so the order in which toJson() adds them does not
    // affect these bytes. The order of array elements is data and stays as it is.
    return sjson::writeCanonical(toJson(), sjson::Slash::raw);
}

VaultControlState VaultControlState::fromJson(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "control state");
    VaultControlState state;
    state.scope = VaultScope::decodeJSON(vaultwire::requireMember(object, "scope"));
    state.version = vaultwire::requireUInt64(object, "version");
    state.keyEpoch = vaultwire::requireUInt64(object, "keyEpoch");
    state.recoveryVersion = vaultwire::requireUInt64(object, "recoveryVersion");
    state.authorizationPublicKey = vaultwire::requireBase64(object, "authorizationPublicKey");
    state.rotationFromEpoch = vaultwire::requireUInt64(object, "rotationFromEpoch");
    state.rotationRequired = vaultwire::requireBool(object, "rotationRequired");
    const sjson::Array* memberValues = vaultwire::requireMember(object, "members").asArray();
    if (!memberValues)
        throw DecodingError("members", "not an array");
    state.members.reserve(static_cast<qsizetype>(memberValues->size()));
    // The service's order is kept because equality compares the lists element by element.
    for (const sjson::Value& member : *memberValues)
        state.members.push_back(VaultControlMember::fromJson(member));
    // Looked up with member() instead of requireMember() because the key is optional: absent or
    // null leaves the list empty, while any other value that is not an array is an error.
    if (const sjson::Value* statements = value.member("memberStatements"); statements && !statements->isNull()) {
        const sjson::Array* statementValues = statements->asArray();
        if (!statementValues)
            throw DecodingError("memberStatements", "not an array");
        state.memberStatements.reserve(static_cast<qsizetype>(statementValues->size()));
        for (const sjson::Value& statement : *statementValues)
            state.memberStatements.push_back(VaultMemberStatement::fromJson(statement));
    }
    // The log position is optional as a whole but not in part: once the object is there, both
    // count and head are required. Whether the two agree is left to validate().
    if (const sjson::Value* records = value.member("memberRecords"); records && !records->isNull()) {
        const sjson::Object& log = vaultwire::requireObject(*records, "memberRecords");
        state.memberRecordCount = vaultwire::requireUInt64(log, "count");
        state.memberRecordHead = vaultwire::requireBase64(log, "head");
    }
    return state;
}

VaultControlState VaultControlState::decode(QByteArrayView document)
{
    // Callers can meet two kinds of failure: VaultError::invalidPayload when the text is not
    // strict JSON, and the reading errors of fromJson() when it parses but has the wrong form.
    return fromJson(parseDocument(document));
}

QDebug operator<<(QDebug debug, const VaultControlMember& member)
{
    // The saver restores the stream's settings on return, so nospace() does not carry over to what
    // the caller prints next.
    QDebugStateSaver saver(debug);
    debug.nospace() << "VaultControlMember(" << member.deviceID << ", "
                    << member.installationPublicKey.toBase64() << ", " << member.wrappingPublicKey.toBase64() << ", "
                    << rawValue(member.status).data() << ")";
    return debug;
}

QDebug operator<<(QDebug debug, const VaultControlState& state)
{
    QDebugStateSaver saver(debug);
    // Statements, the log's count and head, and the authorization key are not printed, so two
    // unequal states can show the same text in a failed comparison.
    debug.nospace() << "VaultControlState(" << state.scope.vaultID << ", version " << state.version << ", epoch "
                    << state.keyEpoch << ", recovery " << state.recoveryVersion << ", rotation from "
                    << state.rotationFromEpoch << (state.rotationRequired ? " required" : "") << ", "
                    << state.members << ")";
    return debug;
}

} // namespace tw
