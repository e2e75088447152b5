/*
 * Sends the vault control operations through the signed-in account and turns each reply into a
 * typed value. A method checks its arguments, encodes a body where there is one, and awaits
 * send(); currentState() goes to the account client directly, because it has no scope to send.
 * Replies pass through acceptedDocument() and a record's fromJson, and most are then compared with
 * the vault that was asked for. Methods that change members, keys or epochs mostly end in
 * checkedState(), which yields the control state the service answered with. The object keeps
 * nothing but the account pointer, so no call here depends on an earlier one.
 */
#include "cloud/vault/TarnwickVaultControlClient.h"

#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/vault/VaultControlJson.h"
#include "cloud/vault/VaultEpochCompletion.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"

#include <utility>

namespace tw {

namespace {

// The literal macros keep the bytes in static data, so the copy each coroutine passes on by value
// needs no allocation.
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kPut = QByteArrayLiteral("PUT");
const QString kStatePath = QStringLiteral("/v1/vault/state");

// A request body in the canonical form; a value the writer refuses (text
// that is no UTF-8, a number that is not finite) is never sent.
QByteArray encodeBody(const sjson::Value& value)
{
    try {
        return sjson::writeCanonical(value, sjson::Slash::raw);
    } catch (...) {
        throw CloudError::invalidRequest();
    }
}

// The document of a 200 answer; any other status is the failure it names.
// The body of a refusal is not read here: the layers below have read what
// they need of it.
sjson::Value acceptedDocument(const CloudHTTPResponse& response)
{
    // A 201 or 204 is refused as well. A 404 also ends up here as httpStatus unless the caller has
    // looked at the status first, as state() and currentState() do.
    if (response.statusCode != 200)
        throw CloudError::httpStatus(response.statusCode);
    try {
        return readStrictJSON(response.body);
    } catch (...) {
        throw CloudError::invalidResponse();
    }
}

// One record of the answer's document; a record that does not decode is an
// invalid answer, whatever the reason.
template <class Decode>
auto decodeRecord(const sjson::Value& value, Decode decode) -> decltype(decode(value))
{
    // Only the decoding is covered by this handler. The validate() calls that methods make
    // afterwards stand outside it, so their own errors reach the caller unchanged.
    try {
        return decode(value);
    } catch (...) {
        throw CloudError::invalidResponse();
    }
}

// For an answer that is one record. acceptedDocument() runs as an argument, before decodeRecord()
// enters its try block, so a refused status stays httpStatus and is not turned into
// invalidResponse.
template <class Decode>
auto decodeAnswer(const CloudHTTPResponse& response, Decode decode)
{
    return decodeRecord(acceptedDocument(response), std::move(decode));
}

// The entries of a list answer: a top-level array of at most `limit`
// entries (counted before any entry is read), each decoded in order.
template <class Decode>
auto decodeList(const CloudHTTPResponse& response, qsizetype limit, Decode decode)
{
    // The document has to stay in a local variable, because `items` points into it for the rest of
    // the function.
    const sjson::Value document = acceptedDocument(response);
    const sjson::Array* items = document.asArray();
    // A document that is no array gives a null pointer. With a limit of 3, three entries pass and
    // four fail the whole answer; an empty array is a valid, empty list.
    if (items == nullptr || static_cast<qsizetype>(items->size()) > limit)
        throw CloudError::invalidResponse();
    // The element type is whatever `decode` returns. decltype does not evaluate its operand, so
    // front() is not called and an empty array is no problem.
    std::vector<decltype(decode(items->front()))> entries;
    // The size was held to `limit` above, so an oversized answer cannot cause a large allocation
    // at this point.
    entries.reserve(items->size());
    // `decode` is copied for each entry, not moved, since the next round needs it again. One entry
    // that fails to decode discards the entire list.
    for (const sjson::Value& item : *items)
        entries.push_back(decodeRecord(item, decode));
    return entries;
}

// The common end of the methods that return a state for a known scope: status, decoding, the
// state's own rules, then the vault. A sound state of another vault is scopeChanged, which keeps
// it apart from a malformed answer (invalidResponse) and from the invalidMembership that other
// records raise.
VaultControlState checkedState(const CloudHTTPResponse& response, const VaultScope& scope)
{
    VaultControlState state = decodeAnswer(response, VaultControlState::fromJson);
    state.validate();
    if (!(state.scope == scope))
        throw VaultKeyError::scopeChanged();
    return state;
}

// `document` (an object) with one more member.
sjson::Value withMember(sjson::Value document, std::string name, sjson::Value value)
{
    // `document` is a by-value parameter, so the pointer stays good while its members are copied.
    // A value that is no object counts as an empty one. The new member is appended without a
    // search for its name, so the caller must pass a name the object does not have yet.
    const sjson::Object* members = document.asObject();
    sjson::Object extended = members ? *members : sjson::Object{};
    extended.emplace_back(std::move(name), std::move(value));
    return sjson::Value::object(std::move(extended));
}

// Only the session's account ID is lower-cased; the scope's is taken as it stands. A session with
// "AB12" thus matches a scope with "ab12" but not one with "AB12". Issuer and subject must be
// equal to the letter.
bool belongsToSession(const VaultScope& scope, const TarnwickAccountSession& session)
{
    return scope.issuer == session.issuer && scope.subject == session.subject
        && scope.accountID == session.accountID.toLower();
}

} // namespace

// A null account is accepted here and shows up only when a request is made, as notAuthenticated.
TarnwickVaultControlClient::TarnwickVaultControlClient(TarnwickAccountClient* account) : account_(account) {}

// Parameters are taken by value so that they live in the coroutine's frame while it is suspended.
// The two flags are adjacent and of one type, so their order matters at every call: "false, true"
// asks for no recent authentication but allows the user to be authenticated again. Reads pass that
// pair; creating, approving, recovering and the epoch changes pass true for the first.
QCoro::Task<CloudHTTPResponse> TarnwickVaultControlClient::send(VaultScope scope, QByteArray method, QString path,
                                                                QByteArray body, bool requiresRecentAuthentication,
                                                                bool allowsReauthentication, std::stop_token stop)
{
    if (!account_)
        throw CloudError::notAuthenticated();
    co_return co_await account_->sendVaultRequest(std::move(scope), std::move(method), std::move(path),
                                                  std::move(body), requiresRecentAuthentication,
                                                  allowsReauthentication, std::move(stop));
}

// Used when the caller has no scope yet. The state is compared with the session that came back
// together with the answer; a session read separately after the await could already be a different
// one.
QCoro::Task<std::optional<VaultControlState>> TarnwickVaultControlClient::currentState(std::stop_token stop)
{
    if (!account_)
        throw CloudError::notAuthenticated();
    const std::pair<CloudHTTPResponse, TarnwickAccountSession> answer =
        co_await account_->fetchVaultState(std::move(stop));
    // This has to come before decodeAnswer(), which throws for a 404. An empty result therefore
    // means that the service has no state, while every other status but 200 is an error.
    if (answer.first.statusCode == 404)
        co_return std::nullopt;
    VaultControlState state = decodeAnswer(answer.first, VaultControlState::fromJson);
    state.validate();
    if (!belongsToSession(state.scope, answer.second))
        throw VaultKeyError::scopeChanged();
    co_return state;
}

QCoro::Task<std::optional<VaultControlState>> TarnwickVaultControlClient::state(VaultScope scope,
                                                                               std::stop_token stop)
{
    // The scope is copied into the request, not moved, because the answer is compared with it
    // after the await.
    const CloudHTTPResponse response = co_await send(scope, kGet, kStatePath, {}, false, true, std::move(stop));
    if (response.statusCode == 404)
        co_return std::nullopt;
    co_return checkedState(response, scope);
}

QCoro::Task<VaultControlState> TarnwickVaultControlClient::createVault(VaultCreateStatement statement,
                                                                       std::stop_token stop)
{
    // The scope in the statement's recovery part both addresses the request and is what the
    // returned state must match. It is copied out so that one value serves both uses.
    const VaultScope scope = statement.recovery.scope;
    QByteArray body = encodeBody(statement.toJson());
    const CloudHTTPResponse response =
        co_await send(scope, kPost, kStatePath, std::move(body), true, true, std::move(stop));
    co_return checkedState(response, scope);
}

QCoro::Task<void> TarnwickVaultControlClient::publishDeviceKey(VaultScope scope, QByteArray publicKey,
                                                               std::stop_token stop)
{
    // Only the length is tested. A key of any other length, an empty one included, fails with a
    // key error before a body is built.
    if (publicKey.size() != devicePublicKeyBytes)
        throw VaultKeyError::invalidKey();
    QByteArray body = encodeBody(sjson::Value::object({{"publicKey", vaultcontroljson::bytesValue(publicKey)}}));
    const CloudHTTPResponse response = co_await send(scope, kPut, QStringLiteral("/v1/vault/devices/self/key"),
                                                     std::move(body), false, true, std::move(stop));
    // The state only has to be sound and of this vault; the caller reads
    // the state again when it needs it.
    (void)checkedState(response, scope);
}

QCoro::Task<VaultUnlockRequest> TarnwickVaultControlClient::requestUnlock(VaultScope scope,
                                                                          QByteArray wrappingPublicKey,
                                                                          QByteArray commitment, std::stop_token stop)
{
    // An empty commitment means a request without one; otherwise it must be exactly 32 bytes, so
    // 31 or 33 are refused before sending.
    if (!commitment.isEmpty() && commitment.size() != 32)
        throw CloudError::invalidRequest();
    // Without a commitment the member is left out altogether, not sent as null or as empty text.
    QByteArray body = commitment.isEmpty()
        ? QByteArrayLiteral("{}")
        : encodeBody(sjson::Value::object({{"commitment", vaultcontroljson::bytesValue(commitment)}}));
    const CloudHTTPResponse response = co_await send(scope, kPost, QStringLiteral("/v1/vault/unlock-requests"),
                                                     std::move(body), false, true, std::move(stop));
    VaultUnlockRequest request = decodeAnswer(response, VaultUnlockRequest::fromJson);
    request.validate(0, true);
    // The wrapping key was not part of the body, so the answer has to show the key the caller
    // holds, or the request would be for some other key. The commitment must come back as sent:
    // after 32 bytes went out, an uncommitted answer gives false != true and is refused, and so is
    // a committed answer to an empty one.
    if (!(request.scope == scope) || request.wrappingPublicKey != wrappingPublicKey
        || request.isCommitted() != !commitment.isEmpty() || request.commitment != commitment)
        throw VaultKeyError::invalidMembership();
    co_return request;
}

namespace {

// The ID is checked before it joins the path, so a slash or a query in it cannot change which
// endpoint is called. The action "open" gives ".../<id>/open"; an empty action gives the path of
// the request itself, without a trailing slash.
QString exchangePath(const QString& requestID, QStringView action)
{
    if (!vaultwire::isUUIDText(requestID))
        throw CloudError::invalidRequest();
    QString path = QStringLiteral("/v1/vault/unlock-requests/") + requestID.toLower();
    if (!action.isEmpty())
        path += u'/' + action.toString();
    return path;
}

// The value must have exactly the exchange's length; a shorter or longer one is refused here,
// before encoding.
QByteArray exchangeValueBody(const char* name, const QByteArray& value)
{
    if (value.size() != VaultUnlockExchange::valueBytes)
        throw CloudError::invalidRequest();
    return encodeBody(sjson::Value::object({{name, vaultcontroljson::bytesValue(value)}}));
}

} // namespace

QCoro::Task<VaultUnlockExchange> TarnwickVaultControlClient::unlockExchange(VaultScope scope, QString requestID,
                                                                            std::stop_token stop)
{
    // Built ahead of the await, so a malformed ID fails without any traffic.
    const QString path = exchangePath(requestID, {});
    const CloudHTTPResponse response = co_await send(scope, kGet, path, {}, false, true, std::move(stop));
    co_return decodeAnswer(response, VaultUnlockExchange::fromJson);
}

QCoro::Task<VaultUnlockExchange> TarnwickVaultControlClient::openUnlockRequest(VaultScope scope, QString requestID,
                                                                               QByteArray trustedValue,
                                                                               std::stop_token stop)
{
    // The action and the member name belong together: "open" carries "trustedValue" and "reveal"
    // carries "newcomerValue". Changing one of them alone would send the value under a name that
    // does not fit its endpoint.
    co_return co_await postExchangeValue(std::move(scope), requestID, QStringLiteral("open"), "trustedValue",
                                         std::move(trustedValue), std::move(stop));
}

QCoro::Task<VaultUnlockExchange> TarnwickVaultControlClient::revealUnlockValue(VaultScope scope, QString requestID,
                                                                               QByteArray newcomerValue,
                                                                               std::stop_token stop)
{
    co_return co_await postExchangeValue(std::move(scope), requestID, QStringLiteral("reveal"), "newcomerValue",
                                         std::move(newcomerValue), std::move(stop));
}

// Shared by opening and revealing. Both checks, of the ID and of the value's length, run before
// the request goes out. `name` is a bare pointer, which is sound because the callers pass string
// literals and it is read before the first suspension.
QCoro::Task<VaultUnlockExchange> TarnwickVaultControlClient::postExchangeValue(VaultScope scope, QString requestID,
                                                                               QString action, const char* name,
                                                                               QByteArray value, std::stop_token stop)
{
    const QString path = exchangePath(requestID, action);
    QByteArray body = exchangeValueBody(name, value);
    const CloudHTTPResponse response = co_await send(scope, kPost, path, std::move(body), false, true, std::move(stop));
    co_return decodeAnswer(response, VaultUnlockExchange::fromJson);
}

QCoro::Task<std::vector<VaultUnlockRequest>> TarnwickVaultControlClient::unlockRequests(VaultScope scope,
                                                                                        std::stop_token stop)
{
    const CloudHTTPResponse response = co_await send(scope, kGet, QStringLiteral("/v1/vault/unlock-requests"), {},
                                                     false, true, std::move(stop));
    std::vector<VaultUnlockRequest> requests =
        decodeList(response, maximumUnlockRequests, VaultUnlockRequest::fromJson);
    // One request that is invalid or belongs to another vault fails the call; the remaining ones
    // are not returned without it.
    for (const VaultUnlockRequest& request : requests) {
        request.validate(0, true);
        if (!(request.scope == scope))
            throw VaultKeyError::invalidMembership();
    }
    co_return requests;
}

QCoro::Task<VaultApproval> TarnwickVaultControlClient::keyPackage(VaultScope scope, std::stop_token stop)
{
    // A 404 has no special meaning here, unlike in state(): it reaches the caller as httpStatus.
    const CloudHTTPResponse response = co_await send(
        scope, kGet, QStringLiteral("/v1/vault/devices/self/key-package"), {}, false, true, std::move(stop));
    VaultApproval approval = decodeAnswer(response, VaultApproval::fromJson);
    // The approval itself is checked where it is opened, against the
    // request this device made.
    if (!(approval.request.scope == scope))
        throw VaultKeyError::invalidMembership();
    co_return approval;
}

QCoro::Task<VaultRecoveryPackage> TarnwickVaultControlClient::recoveryPackage(VaultScope scope,
                                                                              std::stop_token stop)
{
    const CloudHTTPResponse response = co_await send(scope, kGet, QStringLiteral("/v1/vault/recovery-package"), {},
                                                     false, true, std::move(stop));
    VaultRecoveryPackage package = decodeAnswer(response, VaultRecoveryPackage::fromJson);
    VaultRecovery::verifySignature(package);
    // A good signature does not by itself tell which vault was asked about, so the scope is
    // compared as well.
    if (!(package.scope == scope))
        throw VaultKeyError::invalidMembership();
    co_return package;
}

QCoro::Task<VaultControlState> TarnwickVaultControlClient::approveUnlockRequest(VaultApproval approval,
                                                                                std::uint64_t expectedVersion,
                                                                                std::stop_token stop)
{
    // A reference into `approval`, which the coroutine's frame owns; it would dangle if the
    // approval were moved away before the path is built.
    const QString& requestID = approval.request.requestID;
    if (!vaultwire::isUUIDText(requestID))
        throw CloudError::invalidRequest();
    const QString path = QStringLiteral("/v1/vault/unlock-requests/") + requestID.toLower()
        + QStringLiteral("/approve");
    const VaultScope scope = approval.request.scope;
    // The expected version travels beside the approval, not inside it. The canonical writer sorts
    // the members, so their order here has no effect on the bytes sent.
    QByteArray body = encodeBody(sjson::Value::object({
        {"expectedVersion", sjson::Value::unsignedInteger(expectedVersion)},
        {"approval", approval.toJson()},
    }));
    const CloudHTTPResponse response = co_await send(scope, kPost, path, std::move(body), true, true, std::move(stop));
    co_return checkedState(response, scope);
}

QCoro::Task<VaultControlState> TarnwickVaultControlClient::recoverMember(VaultRecoveryStatement statement,
                                                                         std::stop_token stop)
{
    // The statement wraps an approval, and the scope of that approval's request is the one the
    // recovery is sent for and checked against.
    const VaultScope scope = statement.approval.request.scope;
    QByteArray body = encodeBody(statement.toJson());
    const CloudHTTPResponse response = co_await send(scope, kPost, QStringLiteral("/v1/vault/members/self/recover"),
                                                     std::move(body), true, true, std::move(stop));
    co_return checkedState(response, scope);
}

QCoro::Task<VaultControlState> TarnwickVaultControlClient::proposeEpoch(VaultEpochPlan plan,
                                                                        std::optional<VaultMemberRecord> record,
                                                                        std::stop_token stop)
{
    const VaultScope scope = plan.scope;
    // A member record is optional, but one that is given must be of the plan's vault; a mixed pair
    // is refused before sending.
    if (record && !(record->scope == scope))
        throw CloudError::invalidRequest();
    sjson::Value document = plan.toJson();
    // The record joins the plan's own object, so both go out in a single request. Without a record
    // the body is the plan's JSON alone, with no "memberRecord" member at all.
    if (record)
        document = withMember(std::move(document), "memberRecord", record->toJson());
    QByteArray body = encodeBody(document);
    const CloudHTTPResponse response =
        co_await send(scope, kPost, QStringLiteral("/v1/vault/epochs"), std::move(body), true, true, std::move(stop));
    co_return checkedState(response, scope);
}

QCoro::Task<std::vector<VaultMemberRecord>> TarnwickVaultControlClient::memberRecords(VaultScope scope,
                                                                                      std::uint64_t from,
                                                                                      std::stop_token stop)
{
    // The largest counter itself is still allowed as a starting point.
    if (from > VaultMemberRecord::maximumCounter)
        throw CloudError::invalidRequest();
    const QString path = QStringLiteral("/v1/vault/members/records?from=") + QString::number(from);
    const CloudHTTPResponse response = co_await send(scope, kGet, path, {}, false, true, std::move(stop));
    std::vector<VaultMemberRecord> records =
        decodeList(response, maximumMemberRecords, VaultMemberRecord::fromJson);
    // Records must continue from `from` without a gap, a repeat or a change of order. For from =
    // 5, the sequences 5, 6, 7 pass, while 5, 7 fails at the second record and 6, 7 at the first.
    // An empty list passes and means there is nothing from that point on.
    std::uint64_t expected = from;
    for (const VaultMemberRecord& record : records) {
        if (!(record.scope == scope) || record.sequence != expected)
            throw VaultKeyError::invalidMembership();
        ++expected;
    }
    co_return records;
}

QCoro::Task<VaultControlState> TarnwickVaultControlClient::appendMemberRecords(VaultScope scope,
                                                                               QList<VaultMemberRecord> records,
                                                                               std::stop_token stop)
{
    // An empty batch is refused as well as one over the maximum, so a request always carries at
    // least one record.
    if (records.isEmpty() || records.size() > maximumAppendedRecords)
        throw CloudError::invalidRequest();
    sjson::Array values;
    values.reserve(static_cast<std::size_t>(records.size()));
    // The whole batch is checked before anything is sent, so one record of another vault means
    // that none of them go out. The array keeps the caller's order.
    for (const VaultMemberRecord& record : records) {
        if (!(record.scope == scope))
            throw CloudError::invalidRequest();
        values.push_back(record.toJson());
    }
    QByteArray body = encodeBody(sjson::Value::object({{"records", sjson::Value::array(std::move(values))}}));
    const CloudHTTPResponse response = co_await send(scope, kPost, QStringLiteral("/v1/vault/members/records"),
                                                     std::move(body), false, true, std::move(stop));
    co_return checkedState(response, scope);
}

QCoro::Task<std::vector<VaultEpochPlan>> TarnwickVaultControlClient::epochs(VaultScope scope, std::int64_t afterEpoch,
                                                                            std::stop_token stop)
{
    // Zero is allowed and goes into the query as "afterEpoch=0"; only negative values are refused.
    if (afterEpoch < 0)
        throw CloudError::invalidRequest();
    const QString path = QStringLiteral("/v1/vault/epochs?afterEpoch=") + QString::number(afterEpoch);
    const CloudHTTPResponse response = co_await send(scope, kGet, path, {}, false, true, std::move(stop));
    std::vector<VaultEpochPlan> plans = decodeList(response, maximumEpochPlans, VaultEpochPlan::fromJson);
    // Each plan has to pass its own rules before its scope is compared, and one failure rejects
    // the list. Plans are returned in the order of the answer.
    for (const VaultEpochPlan& plan : plans) {
        plan.validate(std::nullopt);
        if (!(plan.scope == scope))
            throw VaultKeyError::invalidMembership();
    }
    co_return plans;
}

QCoro::Task<VaultControlState> TarnwickVaultControlClient::completeEpoch(VaultEpochCompletion completion,
                                                                         bool allowsReauthentication,
                                                                         std::stop_token stop)
{
    const VaultScope scope = completion.scope;
    QByteArray body = encodeBody(completion.toJson());
    // Recent authentication is required in any case. This is the one method that leaves the second
    // flag to its caller, who can pass false to keep the request from authenticating the user
    // again.
    const CloudHTTPResponse response = co_await send(scope, kPost, QStringLiteral("/v1/vault/epochs/complete"),
                                                     std::move(body), true, allowsReauthentication, std::move(stop));
    co_return checkedState(response, scope);
}

} // namespace tw
