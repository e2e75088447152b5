/*
 * Turns a device's vault keys into a canonical JSON document and back, and refuses key sets that
 * break the rules they must keep. Saving goes through fromKeys, which validates before it copies,
 * and then encoded. Loading goes through decode, which checks the JSON's shape, and then toKeys,
 * which rebuilds the live objects and validates them as a whole. A pending operation travels the
 * same way as a PendingRecord, a plain form in which a recovery kit is its package plus the
 * secret's code text. Broken rules end in one storage error, while a wrong shape found here is a
 * DecodingError.
 */
#include "cloud/DesktopVaultKeyRecord.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultRootKey.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <openssl/crypto.h>

#include <set>
#include <string>
#include <string_view>

namespace tw {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one for the alternative
// held. An alternative that no lambda accepts stops the build, so a new kind of pending operation
// cannot slip through the visits below.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// Lets Overloaded{...} take its base types from the lambdas, whose types have no name that could
// be written out.
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

// Counts UTF-8 bytes, not characters: 128 ASCII letters fit, but just 42 characters of three bytes
// each (126 bytes).
constexpr std::size_t maximumComponentBytes = 128;

// The length is passed along, so a NUL inside the text does not cut it short.
std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

sjson::Value bytesValue(QByteArrayView bytes)
{
    const QByteArray text = sjson::encodeBase64(bytes);
    return sjson::Value::string(std::string(text.constData(), static_cast<std::size_t>(text.size())));
}

// The member `name` of a record object; none when absent or null.
const sjson::Value* optionalMember(const sjson::Object& object, std::string_view name)
{
    // The result points into the object itself, so it is valid only as long as the parsed document
    // is.
    for (const sjson::Member& member : object)
        if (member.first == name)
            return member.second.isNull() ? nullptr : &member.second;
    return nullptr;
}

VaultSecretBytes requireSecretBase64(const sjson::Object& object, std::string_view name)
{
    QByteArray bytes = vaultwire::requireBase64(object, name);
    VaultSecretBytes secret = VaultSecretBytes::copyOf(bytes);
    // The wipe has to follow the copy, or the secret would be made of zeros. OPENSSL_cleanse is
    // used because a compiler may drop a plain memset on a buffer that is about to be freed.
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return secret;
}

sjson::Value kitValue(const DesktopVaultKeyRecord::KitRecord& kit)
{
    return sjson::Value::object({{"package", kit.package.toJson()}, {"secret", sjson::Value::string(utf8(kit.secret))}});
}

// The secret stays code text at this stage. It becomes a VaultRecoverySecret in kitOf, when toKeys
// rebuilds the operation, so a code that fromCode refuses shows up there and not while decoding.
DesktopVaultKeyRecord::KitRecord decodeKit(const sjson::Value& value)
{
    const sjson::Object& object = vaultwire::requireObject(value, "kit");
    return {VaultRecoveryPackage::fromJson(vaultwire::requireMember(object, "package")),
            vaultwire::requireText(object, "secret")};
}

DesktopVaultKeyRecord::KitRecord kitRecordOf(const VaultRecoveryKit& kit)
{
    return {kit.package(), kit.secret().code()};
}

VaultRecoveryKit kitOf(const DesktopVaultKeyRecord::KitRecord& record)
{
    return VaultRecoveryKit(record.package, VaultRecoverySecret::fromCode(record.secret));
}

// The exchange kept with an unlock (its values empty while not given).
VaultUnlockExchange exchangeOf(const DesktopVaultKeyRecord::PendingRecord::Unlock& unlock)
{
    // An empty array in the record stands for "not given", the reverse of what unlockRecord does
    // with value_or. A value that was present but empty therefore comes back as absent.
    VaultUnlockExchange exchange;
    if (!unlock.newcomerValue.isEmpty())
        exchange.newcomerValue = unlock.newcomerValue;
    if (!unlock.trustedValue.isEmpty())
        exchange.trustedValue = unlock.trustedValue;
    return exchange;
}

DesktopVaultKeyRecord::PendingRecord::Unlock unlockRecord(VaultUnlockRequest request,
                                                          const VaultUnlockExchange& exchange)
{
    return {std::move(request), exchange.newcomerValue.value_or(QByteArray()),
            exchange.trustedValue.value_or(QByteArray())};
}

// A committed request's values, kept under "_1"; none before.
DesktopVaultKeyRecord::PendingRecord::Unlock decodeUnlock(const sjson::Value& request, const sjson::Value* values)
{
    return unlockRecord(VaultUnlockRequest::fromJson(request),
                        values ? VaultUnlockExchange::fromJson(*values) : VaultUnlockExchange{});
}

// Writes the operation as an object with one member named after its kind, whose payload sits under
// "_0" and, where there is a second part, "_1": a recovery is {"recovery":{"_0":...}}.
// decodePending looks for exactly these names, so both must change together.
sjson::Value pendingValue(const DesktopVaultKeyRecord::PendingRecord& pending)
{
    using P = DesktopVaultKeyRecord::PendingRecord;
    const auto caseObject = [](const char* name, sjson::Object payload) {
        return sjson::Value::object({{name, sjson::Value::object(std::move(payload))}});
    };
    return std::visit(Overloaded{
                          [&](const P::Creation& c) {
                              return caseObject("creation", {{"_0", c.statement.toJson()}, {"_1", kitValue(c.kit)}});
                          },
                          [&](const P::Unlock& u) {
                              sjson::Object payload{{"_0", u.request.toJson()}};
                              // With neither value given, "_1" is left out, and decodeUnlock reads
                              // its absence as an empty exchange.
                              if (!u.newcomerValue.isEmpty() || !u.trustedValue.isEmpty())
                                  payload.emplace_back("_1", exchangeOf(u).toJson());
                              return caseObject("unlock", std::move(payload));
                          },
                          [&](const P::Recovery& r) { return caseObject("recovery", {{"_0", r.statement.toJson()}}); },
                          [&](const P::Rotation& r) {
                              return caseObject("rotation", {{"_0", r.plan.toJson()}, {"_1", kitValue(r.kit)}});
                          },
                      },
                      pending.value());
}

// Reverses pendingValue. It checks that the parts are there and can be read; whether they belong
// to this device's keys is left to validatePending.
DesktopVaultKeyRecord::PendingRecord decodePending(const sjson::Value& value)
{
    using P = DesktopVaultKeyRecord::PendingRecord;
    const sjson::Object& object = vaultwire::requireObject(value, "pending");
    static constexpr std::string_view caseNames[] = {"creation", "unlock", "recovery", "rotation"};
    const sjson::Member* chosen = nullptr;
    int found = 0;
    for (const sjson::Member& member : object)
        for (std::string_view name : caseNames)
            if (member.first == name) {
                chosen = &member;
                ++found;
            }
    // Members with other names are not counted. {"unlock":...,"x":...} gives 1 and goes on, while
    // {} gives 0 and {"creation":...,"unlock":...} gives 2, and both are refused.
    if (found != 1)
        throw DecodingError("pending", "Invalid number of keys found, expected one.");
    const std::string& name = chosen->first;
    const std::string path = "pending." + name;
    const sjson::Object& payload = vaultwire::requireObject(chosen->second, path);
    const sjson::Value& first = vaultwire::requireMember(payload, "_0");
    if (name == "creation")
        return P(P::Creation{VaultCreateStatement::fromJson(first), decodeKit(vaultwire::requireMember(payload, "_1"))});
    // Unlike the kit of a creation or rotation, "_1" is looked up without being required, since a
    // request without exchange values is stored without it.
    if (name == "unlock")
        return P(decodeUnlock(first, chosen->second.member("_1")));
    if (name == "recovery")
        return P(P::Recovery{VaultRecoveryStatement::fromJson(first)});
    // With exactly one known name found and three handled above, this one can only be "rotation".
    // A fifth entry in caseNames would need its own branch before this line, or it would be read
    // as a rotation.
    return P(P::Rotation{VaultEpochPlan::fromJson(first), decodeKit(vaultwire::requireMember(payload, "_1"))});
}

// The single way out for a broken rule. Since it never returns, the code after an "if (...)
// broken();" may rely on the condition, as validate does when it dereferences the newest root.
[[noreturn]] void broken()
{
    throw VaultKeyError::storageUnavailable();
}

// All four parts must agree: the same vault ID under another account, subject or issuer is still a
// different scope.
void requireSameScope(const VaultScope& a, const VaultScope& b)
{
    if (!(a.issuer == b.issuer) || a.subject != b.subject || a.accountID != b.accountID || a.vaultID != b.vaultID)
        broken();
}

// A request this device made for itself: canonical, of the keys' vault,
// addressed to this device and its wrapping key.
void requireOwnRequest(const VaultUnlockRequest& request, const VaultLocalKeys& keys)
{
    DesktopVaultKeyRecord::requireCanonicalRequest(request);
    requireSameScope(request.scope, keys.scope);
    if (request.recipientDeviceID != keys.deviceID || request.wrappingPublicKey != keys.wrappingKey.publicKeyData())
        broken();
}

// Checks that the unfinished operation fits the keys it is stored with. For a committed unlock the
// commitment is computed again from the kept newcomer value and must equal the request's. The
// trusted value may still be missing, but once there it must have the exact length.
void validatePending(const VaultPendingOperation& pending, const VaultLocalKeys& keys)
{
    using Op = VaultPendingOperation;
    std::visit(Overloaded{
                   [&](const Op::Unlock& u) {
                       requireOwnRequest(u.request, keys);
                       // A committed request keeps this device's value, which opens it.
                       if (u.request.isCommitted()
                           && (!u.exchange.newcomerValue
                               || VaultUnlockRequest::commitmentTo(*u.exchange.newcomerValue) != u.request.commitment
                               || (u.exchange.trustedValue
                                   && u.exchange.trustedValue->size() != VaultUnlockExchange::valueBytes)))
                           broken();
                   },
                   [&](const Op::Recovery& r) { requireOwnRequest(r.statement.approval.request, keys); },
                   [&](const Op::Creation& c) {
                       DesktopVaultKeyRecord::requireCanonicalRequest(c.statement.selfApproval.request);
                       // A creation starts from version 0, and the package in its statement must
                       // be the very one in the kit. Otherwise the kept secret could belong to a
                       // different package than the one the statement names.
                       if (c.statement.expectedVersion != 0 || !(c.statement.recovery == c.recoveryKit.package()))
                           broken();
                       requireSameScope(c.recoveryKit.package().scope, keys.scope);
                       // The same scope, device and wrapping key checks as in requireOwnRequest;
                       // the canonical form was already checked at the top of this case.
                       const VaultUnlockRequest& request = c.statement.selfApproval.request;
                       requireSameScope(request.scope, keys.scope);
                       if (request.recipientDeviceID != keys.deviceID
                           || request.wrappingPublicKey != keys.wrappingKey.publicKeyData())
                           broken();
                   },
                   [&](const Op::Rotation& r) {
                       const VaultEpochPlan& plan = r.plan;
                       // A plan needs at least one package; the upper limit itself is still
                       // allowed.
                       if (plan.packages.isEmpty() || plan.packages.size() > VaultEpochPlan::maximumPackages)
                           broken();
                       // The packages' requests are held to the canonical form, but their
                       // recipient is not compared with this device, unlike in the other three
                       // cases.
                       for (const VaultApproval& approval : plan.packages)
                           DesktopVaultKeyRecord::requireCanonicalRequest(approval.request);
                       requireSameScope(plan.scope, keys.scope);
                       if (!(plan.recovery == r.recoveryKit.package()))
                           broken();
                       requireSameScope(r.recoveryKit.package().scope, keys.scope);
                       // The root of the next epoch must already be among the keys when the plan
                       // is stored. Otherwise a restart in the middle of a rotation could leave a
                       // plan whose new key is lost.
                       if (!keys.root(plan.nextEpoch))
                           broken();
                   },
               },
               pending.value());
}

} // namespace

// Decides whether a text may serve as an identifier: not empty, no NUL or line break, and at most
// maximumComponentBytes long in UTF-8. validate applies it to the device's own ID and to the
// revoked ones.
bool isValidScopeComponent(QStringView text)
{
    if (text.isEmpty())
        return false;
    std::size_t bytes = 0;
    // Going through UCS-4 joins surrogate pairs, so a character above U+FFFF is counted once with
    // 4 bytes and not as two halves of 3.
    for (const char32_t scalar : text.toUcs4()) {
        // NUL and the characters that Unicode treats as line breaks. Other control characters,
        // such as a tab, pass.
        switch (scalar) {
        case 0x0000:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0085:
        case 0x2028:
        case 0x2029:
            return false;
        default:
            break;
        }
        // The length of the scalar in UTF-8: "a" adds 1, "é" 2, "€" 3 and an emoji above U+FFFF 4,
        // so these four together make 10 bytes.
        bytes += scalar < 0x80 ? 1 : scalar < 0x800 ? 2 : scalar < 0x10000 ? 3 : 4;
    }
    return bytes <= maximumComponentBytes;
}

// Takes the live operation apart into storable values; a creation or rotation has its kit split
// into package and code. operation() is the reverse, and a new kind needs a case in both.
DesktopVaultKeyRecord::PendingRecord::PendingRecord(const VaultPendingOperation& operation)
    : value_(std::visit(Overloaded{
                            [](const VaultPendingOperation::Creation& c) -> Value {
                                return Creation{c.statement, kitRecordOf(c.recoveryKit)};
                            },
                            [](const VaultPendingOperation::Unlock& u) -> Value { return unlockRecord(u.request, u.exchange); },
                            [](const VaultPendingOperation::Recovery& r) -> Value { return Recovery{r.statement}; },
                            [](const VaultPendingOperation::Rotation& r) -> Value {
                                return Rotation{r.plan, kitRecordOf(r.recoveryKit)};
                            },
                        },
                        operation.value()))
{
}

VaultPendingOperation DesktopVaultKeyRecord::PendingRecord::operation() const
{
    return std::visit(Overloaded{
                          [](const Creation& c) { return VaultPendingOperation::creation(c.statement, kitOf(c.kit)); },
                          [](const Unlock& u) { return VaultPendingOperation::unlock(u.request, exchangeOf(u)); },
                          [](const Recovery& r) { return VaultPendingOperation::recovery(r.statement); },
                          [](const Rotation& r) { return VaultPendingOperation::rotation(r.plan, kitOf(r.kit)); },
                      },
                      value_);
}

// Builds the request anew from its own fields through VaultUnlockRequest::make and demands an
// equal result. Whatever make works out or normalizes itself is thereby checked without repeating
// its rules here.
void DesktopVaultKeyRecord::requireCanonicalRequest(const VaultUnlockRequest& request)
{
    VaultUnlockRequest rebuilt = VaultUnlockRequest::make(
        request.scope, request.keyEpoch, request.recipientDeviceID, request.installationPublicKey,
        request.wrappingPublicKey, request.requestID, request.challenge, request.expiresAt,
        request.authorizationPublicKey);
    // make is given neither the verification version nor the commitment, so both are carried over
    // before the comparison. Being copied, they are bound to compare equal, which is why validate
    // has to judge them instead.
    if (request.isCommitted()) {
        rebuilt.verificationVersion = request.verificationVersion;
        rebuilt.commitment = request.commitment;
        rebuilt.validate(0, true);
    }
    if (!(rebuilt == request))
        broken();
}

// The rules that both directions share: fromKeys runs it before anything is copied out, toKeys
// after everything is rebuilt. It throws at the first broken rule and changes nothing.
void DesktopVaultKeyRecord::validate(const VaultLocalKeys& keys)
{
    if (!isValidScopeComponent(keys.deviceID))
        broken();
    if (keys.roots.size() > VaultLocalKeys::maximumRoots)
        broken();
    // Roots are looked up by epoch, so each epoch may occur once. With epochs 3, 4, 3 the second 3
    // is not inserted and the keys are refused.
    std::set<std::uint64_t> epochs;
    for (const VaultRootKey& root : keys.roots)
        if (!epochs.insert(root.keyEpoch()).second)
            broken();
    if (keys.highestEpoch > VaultLocalKeys::maximumCounter || keys.highestVersion > VaultLocalKeys::maximumCounter)
        broken();
    if (keys.usedRequests.size() > VaultLocalKeys::maximumUsedRequests)
        broken();
    // Each used request is known by a UUID text and carries a time of at least 1, so zero and
    // negative times are refused.
    for (const auto& [id, time] : keys.usedRequests)
        if (!vaultwire::isUUIDText(id) || time < 1)
            broken();
    for (const QString& id : keys.revokedDevices)
        if (!isValidScopeComponent(id))
            broken();
    // Count and head go together: no records means an empty head, any other count a head of 32
    // bytes. Count 0 with a 32-byte head fails, and so does count 5 with an empty one. encoded
    // relies on this when it drops both at count 0.
    if (keys.memberRecordCount == 0 ? !keys.memberRecordHead.isEmpty() : keys.memberRecordHead.size() != 32)
        broken();
    if (keys.fork && !keys.fork->wellFormed())
        broken();
    if (keys.pinnedAnchor) {
        if (keys.pinnedAnchor->size() != VaultLocalKeys::anchorBytes)
            broken();
        // The anchor belongs to the root of highestEpoch, so that root must be held. With roots 4
        // and 5 and highestEpoch 4, as while a rotation to 5 is pending, the anchor has to match
        // root 4.
        const VaultRootKey* newest = keys.root(keys.highestEpoch);
        if (!newest)
            broken();
        // The anchor is derived again from the root and the scope, so a root, scope or anchor that
        // was swapped on its own is noticed. The derived length is tested before CRYPTO_memcmp,
        // which reads anchorBytes from both buffers; the pinned length was tested above.
        const QByteArray derived = VaultCrypto::authorizationPublicKey(*newest, keys.scope);
        if (derived.size() != VaultLocalKeys::anchorBytes
            || CRYPTO_memcmp(derived.constData(), keys.pinnedAnchor->constData(), VaultLocalKeys::anchorBytes) != 0)
            broken();
    } else if (keys.highestEpoch != 0 || !keys.roots.empty() || keys.highestVersion != 0) {
        // Without an anchor the keys must be those of a device that has not joined yet: no roots,
        // epoch 0, version 0. A pending rotation thus implies an anchor, as it needs a root.
        broken();
    }
    if (keys.pending)
        validatePending(*keys.pending, keys);
}

DesktopVaultKeyRecord DesktopVaultKeyRecord::fromKeys(const VaultLocalKeys& keys)
{
    // Comes first, so that keys which toKeys would refuse later are never turned into a record.
    validate(keys);
    DesktopVaultKeyRecord record;
    record.version = currentVersion;
    record.scope = keys.scope;
    record.deviceID = keys.deviceID;
    // The raw key is handed to the callback as a view, and what the record keeps is a
    // VaultSecretBytes made from it, not the view.
    record.wrapping = keys.wrappingKey.withRawRepresentation([](QByteArrayView raw) { return VaultSecretBytes::copyOf(raw); });
    record.roots.reserve(keys.roots.size());
    for (const VaultRootKey& root : keys.roots)
        record.roots.push_back(
            {root.keyEpoch(), root.withMaterialBytes([](QByteArrayView raw) { return VaultSecretBytes::copyOf(raw); })});
    record.pinnedAnchor = keys.pinnedAnchor;
    record.highestEpoch = keys.highestEpoch;
    record.highestVersion = keys.highestVersion;
    if (keys.pending)
        record.pending.emplace(*keys.pending);
    record.usedRequests = keys.usedRequests;
    record.revokedDevices = keys.revokedDevices;
    record.memberRecordCount = keys.memberRecordCount;
    record.memberRecordHead = keys.memberRecordHead;
    record.fork = keys.fork;
    record.plansNameHeads = keys.plansNameHeads;
    return record;
}

VaultLocalKeys DesktopVaultKeyRecord::toKeys() const
{
    // decode accepts any version number, and this is where one other than the current is refused;
    // validate cannot do it, since the live keys carry no version. The size limits are tested here
    // as well, before any key object is built.
    if (version != currentVersion || roots.size() > VaultLocalKeys::maximumRoots
        || usedRequests.size() > VaultLocalKeys::maximumUsedRequests)
        broken();
    VaultDeviceWrappingKey wrappingKey = VaultDeviceWrappingKey::fromRawRepresentation(wrapping.view());
    std::vector<VaultRootKey> rootKeys;
    rootKeys.reserve(roots.size());
    for (const RootRecord& root : roots)
        rootKeys.emplace_back(root.epoch, root.material.view());
    std::optional<VaultPendingOperation> operation;
    if (pending)
        operation = pending->operation();
    VaultLocalKeys keys(scope, deviceID, std::move(wrappingKey), std::move(rootKeys), pinnedAnchor, highestEpoch,
                        highestVersion, std::move(operation), usedRequests);
    // These members are not constructor arguments. One left out here would be lost on loading
    // without an error, and dropped from the document at the next save.
    keys.revokedDevices = revokedDevices;
    keys.memberRecordCount = memberRecordCount;
    keys.memberRecordHead = memberRecordHead;
    keys.fork = fork;
    keys.plansNameHeads = plansNameHeads;
    // Has to come after the assignments above, or the member records, the fork and the revoked
    // devices would be checked with their initial values.
    validate(keys);
    return keys;
}

// Writes the members that every record has first, then the optional ones only when they hold
// something. decode treats a missing optional member as not set, so a new one should follow the
// same pattern in both methods.
QByteArray DesktopVaultKeyRecord::encoded() const
{
    sjson::Array rootValues;
    rootValues.reserve(roots.size());
    for (const RootRecord& root : roots)
        rootValues.push_back(sjson::Value::object(
            {{"epoch", sjson::Value::unsignedInteger(root.epoch)}, {"material", bytesValue(root.material.view())}}));
    sjson::Object used;
    used.reserve(usedRequests.size());
    // The request's ID becomes the member name and its time the value, so the object mirrors the
    // map directly.
    for (const auto& [id, time] : usedRequests)
        used.emplace_back(utf8(id), sjson::Value::signedInteger(time));
    sjson::Object members{
        {"version", sjson::Value::signedInteger(version)},
        {"scope", scope.jsonValue()},
        {"deviceID", sjson::Value::string(utf8(deviceID))},
        {"wrapping", bytesValue(wrapping.view())},
        {"roots", sjson::Value::array(std::move(rootValues))},
        {"highestEpoch", sjson::Value::unsignedInteger(highestEpoch)},
        {"highestVersion", sjson::Value::unsignedInteger(highestVersion)},
        {"usedRequests", sjson::Value::object(std::move(used))},
    };
    if (pinnedAnchor)
        members.emplace_back("pinnedAnchor", bytesValue(*pinnedAnchor));
    if (pending)
        members.emplace_back("pending", pendingValue(*pending));
    if (!revokedDevices.empty()) {
        sjson::Array revoked;
        revoked.reserve(revokedDevices.size());
        for (const QString& id : revokedDevices)
            revoked.push_back(sjson::Value::string(utf8(id)));
        members.emplace_back("revokedDevices", sjson::Value::array(std::move(revoked)));
    }
    // A count of 0 leaves out the head too, which validate has made sure is empty then.
    if (memberRecordCount > 0)
        members.emplace_back("memberRecords",
                             sjson::Value::object({{"count", sjson::Value::unsignedInteger(memberRecordCount)},
                                                   {"head", bytesValue(memberRecordHead)}}));
    if (fork)
        members.emplace_back("historyFork", fork->toJson());
    // Only true is written; when the member is missing, decode leaves the field at its initial
    // value.
    if (plansNameHeads)
        members.emplace_back("plansNameHeads", sjson::Value::boolean(true));
    return sjson::writeCanonical(sjson::Value::object(std::move(members)), sjson::Slash::raw);
}

// Reads the shape and types of a stored document and nothing more: repeated epochs, an anchor of
// the wrong length or a foreign version get through. The result is not fit for use until toKeys
// has accepted it.
DesktopVaultKeyRecord DesktopVaultKeyRecord::decode(QByteArrayView document)
{
    const sjson::Value root = sjson::parse(document);
    const sjson::Object& object = vaultwire::requireObject(root, "record");
    DesktopVaultKeyRecord record;
    record.version = vaultwire::requireInt64(object, "version");
    record.scope = VaultScope::decodeJSON(vaultwire::requireMember(object, "scope"));
    record.deviceID = vaultwire::requireText(object, "deviceID");
    record.wrapping = requireSecretBase64(object, "wrapping");
    const sjson::Value& rootsValue = vaultwire::requireMember(object, "roots");
    const sjson::Array* rootItems = rootsValue.asArray();
    // asArray gives null for any other JSON type, so this must be tested before the items are
    // touched.
    if (!rootItems)
        throw DecodingError("roots", "expected an array");
    record.roots.reserve(rootItems->size());
    for (const sjson::Value& item : *rootItems) {
        const sjson::Object& rootObject = vaultwire::requireObject(item, "roots[]");
        RootRecord rootRecord;
        rootRecord.epoch = vaultwire::requireUInt64(rootObject, "epoch");
        // Read through the wiping helper, as the wrapping key is, so the decoded root does not
        // stay behind in an ordinary buffer.
        rootRecord.material = requireSecretBase64(rootObject, "material");
        record.roots.push_back(std::move(rootRecord));
    }
    // A null counts as absent, but a member that is present with the wrong type still fails in
    // requireBase64 and is not skipped.
    if (optionalMember(object, "pinnedAnchor"))
        record.pinnedAnchor = vaultwire::requireBase64(object, "pinnedAnchor");
    record.highestEpoch = vaultwire::requireUInt64(object, "highestEpoch");
    record.highestVersion = vaultwire::requireUInt64(object, "highestVersion");
    if (const sjson::Value* pendingValue = optionalMember(object, "pending"))
        record.pending.emplace(decodePending(*pendingValue));
    const sjson::Object& used = vaultwire::requireObject(vaultwire::requireMember(object, "usedRequests"), "usedRequests");
    for (const sjson::Member& entry : used) {
        // Only the type is checked here. A time of 0 or -5 is read without complaint and refused
        // later by validate.
        const auto time = entry.second.asInt64();
        if (!time)
            throw DecodingError("usedRequests", "expected a signed 64-bit integer");
        record.usedRequests.emplace(
            QString::fromUtf8(entry.first.data(), static_cast<qsizetype>(entry.first.size())), *time);
    }
    if (const sjson::Value* revoked = optionalMember(object, "revokedDevices")) {
        const sjson::Array* items = revoked->asArray();
        if (!items)
            throw DecodingError("revokedDevices", "expected an array");
        for (const sjson::Value& item : *items) {
            const std::string* id = item.asString();
            if (!id)
                throw DecodingError("revokedDevices", "expected a string");
            record.revokedDevices.insert(QString::fromUtf8(id->data(), static_cast<qsizetype>(id->size())));
        }
    }
    if (const sjson::Value* log = optionalMember(object, "memberRecords")) {
        // The object itself is optional, but once it is there both count and head are required.
        // Whether they fit each other is decided in validate.
        const sjson::Object& pin = vaultwire::requireObject(*log, "memberRecords");
        record.memberRecordCount = vaultwire::requireUInt64(pin, "count");
        record.memberRecordHead = vaultwire::requireBase64(pin, "head");
    }
    if (const sjson::Value* fork = optionalMember(object, "historyFork"))
        record.fork = VaultHistoryFork::fromJson(*fork);
    if (optionalMember(object, "plansNameHeads"))
        record.plansNameHeads = vaultwire::requireBool(object, "plansNameHeads");
    return record;
}

} // namespace tw
