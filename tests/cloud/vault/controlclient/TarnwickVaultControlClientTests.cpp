// The vault control client over the account client with a scripted request
// signer: what each operation sends (method, path, scope, body, whether it
// may ask for a fresh sign-in), the checks made before anything is sent,
// and how each answer is read.

#include "cloud/account/AccountClientTestKit.h"
#include "cloud/vault/control/ControlTestKit.h"

#include "cloud/CloudTestPrinting.h"
#include "cloud/CloudCrypto.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultEpochCompletion.h"
#include "cloud/vault/VaultErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tw::test {
namespace {

namespace ctl = tw::test::control;

// Together with status 403 this body makes the account client run a fresh sign-in, if the
// operation allows one.
const QByteArray kRecentAuth = QByteArrayLiteral(R"({"error":"recent_authentication_required"})");

CloudHTTPResponse answer(int status, QByteArray body)
{
    return CloudHTTPResponse{status, std::move(body)};
}

// Writes JSON with the same slash setting the tests expect in request bodies, so its output can
// serve both as a scripted answer and as part of an expected body.
QByteArray canonical(const sjson::Value& value)
{
    return sjson::writeCanonical(value, sjson::Slash::raw);
}

QByteArray arrayOf(const std::vector<sjson::Value>& items)
{
    return canonical(sjson::Value::array(sjson::Array(items.begin(), items.end())));
}

// A membership record of `scope` at `sequence` (its signatures are the
// key manager's business, not the client's).
VaultMemberRecord recordOf(const VaultScope& scope, std::uint64_t sequence)
{
    // Generated once and kept for the whole run, so all records made here share one signer. Being
    // static, it can also be used in the signing lambda without a capture.
    static const Ed25519PrivateKey installation = Ed25519PrivateKey::generate();
    const VaultMemberRecord::Signer signer{QStringLiteral("device-a"), installation.publicKey(),
                                           [](QByteArrayView message) { return installation.sign(message); }};
    return VaultMemberRecord::make(VaultMemberRecord::Kind::admission, scope, sequence,
                                   VaultMemberRecord::firstPreviousDigest(), 4, signer,
                                   {QStringLiteral("device-a"), installation.publicKey(), ctl::filled('\x22', 32)},
                                   1'700'000'000, VaultCrypto::authorizationKey(ctl::fixedRoot(4, '\x05'), scope));
}

// "ok", or how the call failed: a CloudError's case name, a VaultKeyError's
// ("VaultKeyError.scopeChanged"), "cancelled" or "other".
std::string outcomeName(const std::exception_ptr& failure)
{
    // A null pointer means the task ended without an exception. Otherwise the exception is thrown
    // again so that the catch clauses can sort it by type; the final clause keeps an unexpected
    // type from escaping and shows it as a plain mismatch. For a CloudError the name can carry a
    // value, as in "httpStatus(409)".
    if (!failure)
        return "ok";
    try {
        std::rethrow_exception(failure);
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return error.caseName().toStdString();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (...) {
        return "other";
    }
}

// Gives operations with different result types the one signature the tables store, Task<void>.
// Just the result is dropped: an exception from the awaited task still comes out of this one,
// which is what outcomeOf reads. The task is taken by value, so it lives in this coroutine's frame
// until it is done.
template <class T>
QCoro::Task<void> discard(QCoro::Task<T> task)
{
    if constexpr (std::is_void_v<T>)
        co_await std::move(task);
    else
        (void)co_await std::move(task);
}

// fixedPlan() made for another scope: every signature of it holds.
VaultEpochPlan planFor(const VaultScope& scope)
{
    const VaultRootKey previous = ctl::fixedRoot(3, '\x01');
    const VaultRootKey next = ctl::fixedRoot(4, '\x02');
    VaultEpochPlan plan;
    plan.scope = scope;
    plan.expectedVersion = 5;
    plan.previousEpoch = 3;
    plan.nextEpoch = 4;
    plan.previousAnchor = ctl::anchorOf(previous, scope);
    plan.nextAnchor = ctl::anchorOf(next, scope);
    for (const ctl::MemberFixture& member : ctl::fixedMembers())
        plan.packages.push_back(ctl::signedPackage(member, next, ctl::fixedExpiry, scope));
    plan.recovery = ctl::signedRecoveryPackage(next, 6, scope);
    // Signing comes last, once the anchors, packages and recovery package are filled in, and uses
    // the root of the epoch being left, 3, not the new root of epoch 4.
    plan.sign(previous);
    return plan;
}

// One row of the table that the broad tests loop over: what a call must send, how it may fail, and
// an answer it accepts. A new client operation added to that table is covered by those loops
// without further code.
struct Operation {
    std::string name;
    QByteArray method;
    QString path;
    // Whether the request may be refused for an old sign-in and then sent
    // again after a fresh one.
    bool recent;
    // 404 is the answer that there is no vault.
    bool stateRead;
    // A valid answer.
    QByteArray goodAnswer;
    std::function<QCoro::Task<void>(TarnwickVaultControlClient&)> call;
};

class ControlClient : public ::testing::Test {
protected:
    // Signing in comes first because the tests need a session. Anything the vault sender recorded
    // meanwhile is dropped, so a test's own requests start at index 0.
    void SetUp() override
    {
        h.signIn();
        h.vaultSender->sent.clear();
    }

    // Runs a call on the fixture's client to its end and names the result. A task that does not
    // finish is reported as "still running", so it shows up as a wrong outcome in the comparison.
    std::string outcomeOf(const std::function<QCoro::Task<void>(TarnwickVaultControlClient&)>& call)
    {
        auto outcome = start(call(client));
        if (!finish(outcome))
            return "still running";
        return outcomeName(outcome->failure);
    }

    template <class T>
    T value(QCoro::Task<T> task)
    {
        return run(std::move(task));
    }

    // Replaces the queue instead of adding to it, so answers left over from an earlier pass are
    // not used. It does not clear the record of sent requests. Several tests script one answer and
    // then make several calls, relying on the sender to give that answer again.
    void script(std::deque<CloudHTTPResponse> responses) { h.vaultSender->responses = std::move(responses); }
    const std::vector<ScriptedVaultSender::Sent>& sent() const { return h.vaultSender->sent; }

    // The vault scope of the signed-in session (the account ID in lower
    // case), as the service would name the account's vault.
    VaultScope sessionScope() const
    {
        // Needs a signed-in session, since the optional is dereferenced unchecked. Tests that end
        // the session call signIn() before they come back here.
        const TarnwickAccountSession& session = *h.client->session();
        return VaultScope::validated(session.issuer, session.subject, session.accountID.toLower(),
                                     ctl::fixedScope().vaultID);
    }

    VaultControlState stateOf(const VaultScope& scope) const
    {
        VaultControlState state = ctl::fixedState();
        state.scope = scope;
        return state;
    }

    // Approval and unlock request are both taken from the plan's first package, so their scope,
    // request ID and keys agree with each other and with the plan.
    VaultApproval approval() const { return plan.packages.front(); }
    VaultUnlockRequest unlockRequest() const { return plan.packages.front().request; }

    // Each good answer has to pass the client's own checks, not just parse. The request returned
    // for requestUnlock carries the same wrapping key that the call passes, and every scope is the
    // fixed one except for currentState, which takes no scope and is checked against the session.
    std::vector<Operation> operations()
    {
        const VaultScope scope = ctl::fixedScope();
        const QByteArray state = ctl::fixedState().encoded();
        VaultCreateStatement create{0, ctl::signedRecoveryPackage(ctl::fixedRoot(1, '\x05'), 1), approval()};
        VaultRecoveryStatement recovery{7, approval(), ctl::filled('\x33', 64)};
        VaultEpochCompletion completion{scope, 4, 7, 17, ctl::filled('\x44', 64)};
        // The calls run after this function has returned, so the lambdas capture these copies by
        // value; a reference to a local would dangle. The function objects stay in the returned
        // rows for as long as a loop runs.
        const VaultApproval approved = approval();
        const VaultEpochPlan proposed = plan;
        const QByteArray wrapping = unlockRequest().wrappingPublicKey;
        return {
            {"currentState", "GET", "/v1/vault/state", false, true, stateOf(sessionScope()).encoded(),
             [](auto& c) { return discard(c.currentState()); }},
            {"state", "GET", "/v1/vault/state", false, true, state,
             [scope](auto& c) { return discard(c.state(scope)); }},
            {"createVault", "POST", "/v1/vault/state", true, false, state,
             [create](auto& c) { return discard(c.createVault(create)); }},
            {"publishDeviceKey", "PUT", "/v1/vault/devices/self/key", false, false, state,
             [scope](auto& c) { return discard(c.publishDeviceKey(scope, ctl::filled('\x21', 32))); }},
            {"requestUnlock", "POST", "/v1/vault/unlock-requests", false, false, canonical(unlockRequest().toJson()),
             [scope, wrapping](auto& c) { return discard(c.requestUnlock(scope, wrapping)); }},
            {"unlockRequests", "GET", "/v1/vault/unlock-requests", false, false,
             arrayOf({unlockRequest().toJson()}), [scope](auto& c) { return discard(c.unlockRequests(scope)); }},
            {"keyPackage", "GET", "/v1/vault/devices/self/key-package", false, false, canonical(approved.toJson()),
             [scope](auto& c) { return discard(c.keyPackage(scope)); }},
            {"recoveryPackage", "GET", "/v1/vault/recovery-package", false, false,
             canonical(plan.recovery.toJson()), [scope](auto& c) { return discard(c.recoveryPackage(scope)); }},
            {"approveUnlockRequest", "POST",
             QStringLiteral("/v1/vault/unlock-requests/%1/approve").arg(approved.request.requestID), true, false,
             state, [approved](auto& c) { return discard(c.approveUnlockRequest(approved, 7)); }},
            {"recoverMember", "POST", "/v1/vault/members/self/recover", true, false, state,
             [recovery](auto& c) { return discard(c.recoverMember(recovery)); }},
            {"proposeEpoch", "POST", "/v1/vault/epochs", true, false, state,
             [proposed](auto& c) { return discard(c.proposeEpoch(proposed, std::nullopt)); }},
            {"epochs", "GET", "/v1/vault/epochs?afterEpoch=3", false, false, arrayOf({plan.toJson()}),
             [scope](auto& c) { return discard(c.epochs(scope, 3)); }},
            {"completeEpoch", "POST", "/v1/vault/epochs/complete", true, false, state,
             [completion](auto& c) { return discard(c.completeEpoch(completion, true)); }},
            {"appendMemberRecords", "POST", "/v1/vault/members/records", false, false, state,
             [scope, record = recordOf(scope, 0)](auto& c) { return discard(c.appendMemberRecords(scope, {record})); }},
            {"memberRecords", "GET", "/v1/vault/members/records?from=0", false, false,
             arrayOf({recordOf(scope, 0).toJson()}), [scope](auto& c) { return discard(c.memberRecords(scope, 0)); }},
        };
    }

    // The harness must be declared before the client: members are initialised in this order and
    // the client's initialiser reads h.client. Destruction runs the other way round, so the client
    // goes first.
    AccountHarness h;
    TarnwickVaultControlClient client{h.client.get()};
    const VaultEpochPlan plan = ctl::fixedPlan();
};

// ---------------------------------------------------------------------------
// Requests

TEST_F(ControlClient, EveryOperationSendsOneRequestOfItsShapeAndScope)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // The record is emptied on each pass so that index 0 is this operation's request and a
        // size of 1 proves it was sent once.
        h.vaultSender->sent.clear();
        script({answer(200, op.goodAnswer)});
        EXPECT_EQ(outcomeOf(op.call), "ok");
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].method, op.method);
        EXPECT_EQ(sent()[0].path, op.path);
        // currentState is the one operation called without a scope, so the signer gets none. For
        // the others the scope handed to the signer must be the vault's, even where the path or
        // body does not show it.
        if (op.name == "currentState") {
            EXPECT_FALSE(sent()[0].scope.has_value()); // signed for the session alone
        } else {
            EXPECT_EQ(sent()[0].scope, std::optional<VaultScope>(ctl::fixedScope()));
        }
        if (op.method == "GET") {
            EXPECT_TRUE(sent()[0].body.isEmpty());
        }
    }
}

TEST_F(ControlClient, OnlyTheOperationsThatChangeMembershipOrKeysTakeAFreshSignIn)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        h.vaultSender->sent.clear();
        // The counter runs on through the loop, and the signIn() at the end of a refused pass may
        // raise it, so each pass compares with its own starting value.
        const int browserRuns = h.provider->authorizeCalls;
        // First a refusal that asks for a recent sign-in, then a good answer. An operation that
        // may sign in again uses both. The others stop at the first, and the unused second answer
        // is replaced on the next pass.
        script({answer(403, kRecentAuth), answer(200, op.goodAnswer)});
        if (op.recent) {
            EXPECT_EQ(outcomeOf(op.call), "ok");
            EXPECT_EQ(h.provider->authorizeCalls, browserRuns + 1);
            ASSERT_EQ(sent().size(), 2u);
            // The repeat after the sign-in must carry the very same body, so a version or
            // signature in it cannot change between the two attempts.
            EXPECT_EQ(sent()[1].body, sent()[0].body);
        } else {
            // Not resolved by a sign-in: the account client ends the session.
            EXPECT_EQ(outcomeOf(op.call), "reauthenticationRequired");
            EXPECT_EQ(h.provider->authorizeCalls, browserRuns);
            // The refused call ended the session, and the next operation needs one.
            h.signIn();
        }
    }
}

TEST_F(ControlClient, EpochCompletionAsksForAFreshSignInOnlyWhenTheCallerAllows)
{
    // The operation table passes true as the second argument of completeEpoch; with false the same
    // 403 ends in reauthenticationRequired after a single request, although a good answer stands
    // ready behind it.
    const VaultEpochCompletion completion{ctl::fixedScope(), 4, 7, 17, ctl::filled('\x44', 64)};
    script({answer(403, kRecentAuth), answer(200, ctl::fixedState().encoded())});
    EXPECT_EQ(outcomeOf([&](auto& c) { return discard(c.completeEpoch(completion, false)); }),
              "reauthenticationRequired");
    EXPECT_EQ(h.provider->authorizeCalls, 1); // the set-up's sign-in only
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ControlClient, BodiesAreCanonicalJSONWithRawSlashes)
{
    script({answer(200, ctl::fixedState().encoded())});
    const QByteArray key = ctl::filled('\x21', 32);
    value(client.publishDeviceKey(ctl::fixedScope(), key));
    // The whole body is compared, so the object holds this one member, with the key in standard
    // padded Base64 and no white space.
    EXPECT_EQ(sent().back().body, QByteArray(R"({"publicKey":")") + key.toBase64() + R"("})");

    script({answer(200, canonical(unlockRequest().toJson()))});
    value(client.requestUnlock(ctl::fixedScope(), unlockRequest().wrappingPublicKey));
    // The wrapping key is an argument of requestUnlock but is not sent. The client uses it to
    // check the answer, as the "request for another key" case further down shows.
    EXPECT_EQ(sent().back().body, QByteArrayLiteral("{}"));

    // This one answer also serves the proposeEpoch and completeEpoch calls below, since both read
    // a state of the same scope.
    script({answer(200, ctl::fixedState().encoded())});
    value(client.approveUnlockRequest(approval(), 7));
    const QByteArray approvalBody = sent().back().body;
    // Members stand in sorted order, approval before expectedVersion. The issuer's URL holds
    // slashes, so the two checks that follow would catch a writer that puts a backslash before
    // them.
    EXPECT_EQ(approvalBody, QByteArray(R"({"approval":)") + canonical(approval().toJson()) + R"(,"expectedVersion":7})");
    EXPECT_TRUE(approvalBody.contains("\"issuer\":\"https://id.example/realms/tarnwick\""));
    EXPECT_FALSE(approvalBody.contains("\\/"));

    value(client.proposeEpoch(plan, std::nullopt));
    // Without a member record the body is the plan's own encoding, byte for byte, with nothing
    // wrapped around it.
    EXPECT_EQ(sent().back().body, plan.encoded());

    // A cursor of -1 is a legal value and must be written as a plain negative number.
    const VaultEpochCompletion completion{ctl::fixedScope(), 4, 7, -1, ctl::filled('\x44', 64)};
    value(client.completeEpoch(completion, true));
    const QByteArray completionBody = sent().back().body;
    const qsizetype cursor = completionBody.indexOf("\"expectedCursor\":-1");
    const qsizetype version = completionBody.indexOf("\"expectedVersion\":7");
    const qsizetype epoch = completionBody.indexOf("\"keyEpoch\":4");
    const qsizetype scope = completionBody.indexOf("\"scope\":{");
    const qsizetype signature = completionBody.indexOf("\"signature\":\"");
    // Position 1 is directly after the opening brace, so the cursor is the first member. The chain
    // of comparisons also proves that the other members exist: indexOf gives -1 for a missing one,
    // which cannot be greater than the position before it.
    EXPECT_EQ(cursor, 1);
    EXPECT_LT(cursor, version);
    EXPECT_LT(version, epoch);
    EXPECT_LT(epoch, scope);
    EXPECT_LT(scope, signature);
    // Reading the body back must give an equal completion, which covers the values that the
    // position checks leave out.
    EXPECT_EQ(VaultEpochCompletion::fromJson(sjson::parse(completionBody)), completion);
}

TEST_F(ControlClient, ArgumentsRefusedBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(TarnwickVaultControlClient&)> call;
        std::string failure;
    };
    // The request ID becomes part of the path, so a bad one must be stopped before a request is
    // built. One ID here has no UUID form at all; the other is a real one that lacks its last
    // digit.
    VaultApproval notUUID = approval();
    notUUID.request.requestID = QStringLiteral("request-1");
    VaultApproval shortUUID = approval();
    shortUUID.request.requestID.chop(1);
    const VaultScope scope = ctl::fixedScope();
    // Built from the client's own constant, one record over the limit. All copies are valid and of
    // the right vault, so the number alone is wrong.
    const QList<VaultMemberRecord> tooMany(TarnwickVaultControlClient::maximumAppendedRecords + 1, recordOf(scope, 0));
    // The foreign record stands second, after a good one, so a check of just the first record
    // would let this list through.
    const QList<VaultMemberRecord> mixed{recordOf(scope, 0), recordOf(ctl::otherVaultScope(), 0)};
    const std::vector<Case> cases = {
        {"no records", [scope](auto& c) { return discard(c.appendMemberRecords(scope, {})); }, "invalidRequest"},
        {"101 records", [scope, tooMany](auto& c) { return discard(c.appendMemberRecords(scope, tooMany)); },
         "invalidRequest"},
        {"a record of another vault",
         [scope, mixed](auto& c) { return discard(c.appendMemberRecords(scope, mixed)); }, "invalidRequest"},
        {"a move's record of another vault",
         [p = plan](auto& c) { return discard(c.proposeEpoch(p, recordOf(ctl::otherVaultScope(), 0))); },
         "invalidRequest"},
        {"empty key", [scope](auto& c) { return c.publishDeviceKey(scope, {}); }, "VaultKeyError.invalidKey"},
        {"31-byte key", [scope](auto& c) { return c.publishDeviceKey(scope, ctl::filled('k', 31)); },
         "VaultKeyError.invalidKey"},
        {"33-byte key", [scope](auto& c) { return c.publishDeviceKey(scope, ctl::filled('k', 33)); },
         "VaultKeyError.invalidKey"},
        {"request ID not a UUID", [notUUID](auto& c) { return discard(c.approveUnlockRequest(notUUID, 1)); },
         "invalidRequest"},
        {"request ID one digit short", [shortUUID](auto& c) { return discard(c.approveUnlockRequest(shortUUID, 1)); },
         "invalidRequest"},
        {"negative epoch", [scope](auto& c) { return discard(c.epochs(scope, -1)); }, "invalidRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf(c.call), c.failure);
        // Nothing is scripted and the record stays empty over all the cases, so a single request
        // from any of them would be seen here and in the cases after it.
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(ControlClient, PathsCarryTheLowerCasedRequestIDAndThePlainEpoch)
{
    VaultApproval upper = approval();
    upper.request.requestID = upper.request.requestID.toUpper();
    script({answer(200, ctl::fixedState().encoded())});
    // The call succeeds with a request ID in capitals, and the path must carry it in lower case.
    value(client.approveUnlockRequest(upper, 7));
    EXPECT_EQ(sent().back().path,
              QStringLiteral("/v1/vault/unlock-requests/%1/approve").arg(upper.request.requestID.toLower()));

    script({answer(200, QByteArrayLiteral("[]"))});
    // Zero is accepted, unlike the negative epoch refused above, and the largest signed 64-bit
    // number must appear with all its digits, neither rounded nor in exponent form. The one
    // scripted empty list answers all three calls.
    for (const auto& [epoch, path] : std::vector<std::pair<std::int64_t, QString>>{
             {0, "/v1/vault/epochs?afterEpoch=0"},
             {10, "/v1/vault/epochs?afterEpoch=10"},
             {9'223'372'036'854'775'807LL, "/v1/vault/epochs?afterEpoch=9223372036854775807"}}) {
        EXPECT_TRUE(value(client.epochs(ctl::fixedScope(), epoch)).empty());
        EXPECT_EQ(sent().back().path, path);
    }
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(ControlClient, OnlyStatus200SucceedsAnd404MeansNoVaultForTheStateReads)
{
    // An empty second value stands for "use the operation's good answer". The 404 row has a body
    // that is not JSON, so the state reads can only give "ok" if they do not parse the body of a
    // 404.
    const std::vector<std::pair<int, QByteArray>> statuses = {
        {201, {}}, {204, {}}, {302, {}}, {404, QByteArrayLiteral("not json")}, {409, {}}, {500, {}}, {503, {}}};
    for (const Operation& op : operations()) {
        for (const auto& [status, extra] : statuses) {
            SCOPED_TRACE(op.name + " " + std::to_string(status));
            // Even a valid record in the body changes nothing.
            script({answer(status, extra.isEmpty() ? op.goodAnswer : extra)});
            // For example, a 404 gives "ok" for state and "httpStatus(404)" for keyPackage, while
            // a 409 gives "httpStatus(409)" for both.
            const std::string expected =
                (status == 404 && op.stateRead) ? "ok" : "httpStatus(" + std::to_string(status) + ")";
            EXPECT_EQ(outcomeOf(op.call), expected);
        }
    }
    // outcomeOf drops the result, so the loop cannot tell "no vault" from a state that was read.
    // Here the value itself is checked, with a body that is JSON but must still be ignored.
    script({answer(404, QByteArrayLiteral(R"({"version":1})"))});
    EXPECT_EQ(value(client.state(ctl::fixedScope())), std::nullopt);
    EXPECT_EQ(value(client.currentState()), std::nullopt);
}

TEST_F(ControlClient, A401EndsTheSessionAndNeverSurfacesAsAStatus)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // The answer has a valid body, yet the status alone decides. The session is gone
        // afterwards, which is why each pass ends with a new sign-in.
        script({answer(401, op.goodAnswer)});
        EXPECT_EQ(outcomeOf(op.call), "reauthenticationRequired");
        EXPECT_FALSE(h.client->session().has_value());
        h.signIn();
    }
}

TEST_F(ControlClient, A200BodyThatIsNotStrictJSONOrNotTheRecordIsAnInvalidResponse)
{
    // These bodies fail at different depths. The first four are not acceptable JSON: nothing at
    // all, a member given twice, the byte 0xff, which never occurs in UTF-8, and a second value
    // after the first. The last two parse but are of the wrong type for a record.
    const std::vector<std::pair<const char*, QByteArray>> bodies = {
        {"empty", {}},
        {"repeated member", QByteArrayLiteral(R"({"a":1,"a":2})")},
        {"not UTF-8", QByteArray("{\"a\":\"\xff\"}")},
        {"trailing bytes", QByteArrayLiteral("{} {}")},
        {"a number", QByteArrayLiteral("7")},
        {"wrong container", QByteArrayLiteral("[]")},
    };
    for (const Operation& op : operations()) {
        for (const auto& [what, body] : bodies) {
            SCOPED_TRACE(op.name + " " + what);
            // An empty array is a valid (empty) list.
            const bool list = op.name == "unlockRequests" || op.name == "epochs" || op.name == "memberRecords";
            // For the three list reads the wrong container is an object, so their "[]" is swapped
            // for "{}". The other bodies go out unchanged.
            QByteArray sentBody = body;
            if (list && body == "[]")
                sentBody = QByteArrayLiteral("{}");
            script({answer(200, sentBody)});
            EXPECT_EQ(outcomeOf(op.call), "invalidResponse");
        }
    }
    // The record itself malformed: a state without rotationFromEpoch, a
    // request whose key is not padded Base64.
    QByteArray state = ctl::fixedState().encoded();
    // The comma is removed along with the member, so the text stays well-formed JSON and the
    // missing member is what fails. The match depends on fixedState() having 2 as its
    // rotationFromEpoch; with another value nothing would be removed and the call would succeed.
    state.replace("\"rotationFromEpoch\":2,", "");
    script({answer(200, state)});
    EXPECT_EQ(outcomeOf([](auto& c) { return discard(c.state(ctl::fixedScope())); }), "invalidResponse");
    // Cutting the last character of the challenge breaks its Base64 form, which counts as an
    // unreadable record. A well-formed challenge of the wrong length gives invalidMembership
    // instead, as a later test shows.
    sjson::Value request = unlockRequest().toJson();
    for (auto& [name, member] : *request.mutableObject())
        if (name == "challenge")
            member = sjson::Value::string(member.asString()->substr(0, member.asString()->size() - 1));
    script({answer(200, arrayOf({request}))});
    EXPECT_EQ(outcomeOf([](auto& c) { return discard(c.unlockRequests(ctl::fixedScope())); }), "invalidResponse");
}

TEST_F(ControlClient, ListsAreCappedBeforeAnyEntryIsRead)
{
    const sjson::Value request = unlockRequest().toJson();
    const sjson::Value planValue = plan.toJson();
    struct Case {
        const char* name;
        QByteArray body;
        std::function<QCoro::Task<void>(TarnwickVaultControlClient&)> call;
        std::string outcome;
    };
    const auto requests = [](auto& c) { return discard(c.unlockRequests(ctl::fixedScope())); };
    const auto plans = [](auto& c) { return discard(c.epochs(ctl::fixedScope(), 3)); };
    // The limits are 10 unlock requests and 8 plans, each tested at the limit and one above it.
    // The entries are copies of one valid record, so the accepted rows also show that repeated
    // entries are no reason to refuse a list.
    std::vector<sjson::Value> ten(10, request);
    std::vector<sjson::Value> eleven(11, request);
    std::vector<sjson::Value> eight(8, planValue);
    std::vector<sjson::Value> nine(9, planValue);
    // Past the cap, even an entry that would fail its own checks is not
    // looked at.
    std::vector<sjson::Value> elevenWithForeign = eleven;
    // Read on its own, this entry would give VaultKeyError.invalidMembership. The row expects
    // invalidResponse, so the count must have been checked first.
    VaultUnlockRequest foreign = unlockRequest();
    foreign.scope = ctl::otherVaultScope();
    elevenWithForeign[0] = foreign.toJson();
    const std::vector<Case> cases = {
        {"no requests", "[]", requests, "ok"},
        {"10 requests", arrayOf(ten), requests, "ok"},
        {"11 requests", arrayOf(eleven), requests, "invalidResponse"},
        {"11 with a foreign one", arrayOf(elevenWithForeign), requests, "invalidResponse"},
        {"no plans", "[]", plans, "ok"},
        {"8 plans", arrayOf(eight), plans, "ok"},
        {"9 plans", arrayOf(nine), plans, "invalidResponse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script({answer(200, c.body)});
        EXPECT_EQ(outcomeOf(c.call), c.outcome);
    }
    script({answer(200, arrayOf(ten))});
    EXPECT_EQ(value(client.unlockRequests(ctl::fixedScope())).size(), 10u);
}

TEST_F(ControlClient, ListEntriesAreCheckedInOrderAndTheFirstFailureEndsTheCall)
{
    VaultUnlockRequest foreign = unlockRequest();
    foreign.scope = ctl::otherVaultScope();
    VaultUnlockRequest broken = unlockRequest();
    // One byte shorter but still valid Base64, so the entry can be read and then fails the check
    // of its length. That is why the outcome is invalidMembership and not invalidResponse.
    broken.challenge.chop(1);
    struct Case {
        const char* name;
        std::vector<sjson::Value> entries;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"another vault's request", {unlockRequest().toJson(), foreign.toJson()}, "VaultKeyError.invalidMembership"},
        {"a 31-byte challenge", {broken.toJson(), foreign.toJson()}, "VaultKeyError.invalidMembership"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script({answer(200, arrayOf(c.entries))});
        EXPECT_EQ(outcomeOf([](auto& cl) { return discard(cl.unlockRequests(ctl::fixedScope())); }), c.outcome);
    }
    // An expired request is still listed: expiry is judged by the caller.
    VaultUnlockRequest expired = unlockRequest();
    // An expiry of 1 second after the epoch is long past, yet the request must come back
    // unchanged.
    expired.expiresAt = 1;
    script({answer(200, arrayOf({expired.toJson()}))});
    EXPECT_EQ(value(client.unlockRequests(ctl::fixedScope())), std::vector<VaultUnlockRequest>{expired});

    // Plans: a broken recovery package fails with its own check's error, a
    // broken plan signature with the plan's, so the order shows.
    VaultEpochPlan badSignature = plan;
    // Flipping the lowest bit always changes the byte, whatever it held, so the signature is
    // certain to differ while its length stays right.
    badSignature.signature[0] = char(badSignature.signature[0] ^ 1);
    VaultEpochPlan badRecovery = plan;
    badRecovery.recovery.signature[0] = char(badRecovery.recovery.signature[0] ^ 1);
    const VaultEpochPlan otherVault = planFor(ctl::otherVaultScope());
    // The plan must be valid by itself. Otherwise the rows that use it could be refused for a bad
    // signature and would prove nothing about the scope.
    ASSERT_NO_THROW(otherVault.validate(std::nullopt));
    // The two kinds of damage give different errors, so the outcome tells which entry was reached
    // first. With the bad signature in front the result is invalidMembership, with the bad
    // recovery package in front authenticationFailed. In the first and last rows a good plan comes
    // first, so later entries are checked as well.
    const std::vector<std::pair<std::vector<VaultEpochPlan>, std::string>> plans = {
        {{plan, badRecovery}, "VaultKeyError.authenticationFailed"},
        {{badSignature, badRecovery}, "VaultKeyError.invalidMembership"},
        {{badRecovery, badSignature}, "VaultKeyError.authenticationFailed"},
        {{otherVault, badRecovery}, "VaultKeyError.invalidMembership"},
        {{plan, otherVault}, "VaultKeyError.invalidMembership"},
    };
    for (const auto& [entries, outcome] : plans) {
        std::vector<sjson::Value> values;
        for (const VaultEpochPlan& entry : entries)
            values.push_back(entry.toJson());
        script({answer(200, arrayOf(values))});
        EXPECT_EQ(outcomeOf([](auto& c) { return discard(c.epochs(ctl::fixedScope(), 3)); }), outcome);
    }
    script({answer(200, arrayOf({plan.toJson()}))});
    // The accepted plan must equal the one sent, so nothing is lost in reading it.
    EXPECT_EQ(value(client.epochs(ctl::fixedScope(), 3)), std::vector<VaultEpochPlan>{plan});
}

TEST_F(ControlClient, AStateOfAnotherVaultIsAChangedScopeExceptForTheSessionRead)
{
    // Apart from its scope this is the fixed state, which passes its checks elsewhere in these
    // tests. A state of another vault gives scopeChanged, whereas a foreign request, package or
    // plan gives invalidMembership, so callers can tell the two apart.
    const VaultControlState otherVault = stateOf(ctl::otherVaultScope());
    const auto stateOps = [&] {
        return std::vector<std::pair<const char*, std::function<QCoro::Task<void>(TarnwickVaultControlClient&)>>>{
            {"state", [](auto& c) { return discard(c.state(ctl::fixedScope())); }},
            {"publishDeviceKey",
             [](auto& c) { return c.publishDeviceKey(ctl::fixedScope(), ctl::filled('\x21', 32)); }},
            {"approveUnlockRequest", [a = approval()](auto& c) { return discard(c.approveUnlockRequest(a, 7)); }},
            {"proposeEpoch", [p = plan](auto& c) { return discard(c.proposeEpoch(p, std::nullopt)); }},
            {"appendMemberRecords",
             [](auto& c) { return discard(c.appendMemberRecords(ctl::fixedScope(), {recordOf(ctl::fixedScope(), 0)})); }},
        };
    };
    script({answer(200, otherVault.encoded())});
    for (const auto& [name, call] : stateOps()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcomeOf(call), "VaultKeyError.scopeChanged");
    }

    // The session read takes the vault ID as the service gives it.
    VaultScope sessionOther = sessionScope();
    // Just the vault ID differs from the session's scope. The read has no expected vault to
    // compare it with, so the state is returned as it came.
    sessionOther.vaultID = ctl::otherVaultScope().vaultID;
    script({answer(200, stateOf(sessionOther).encoded())});
    EXPECT_EQ(value(client.currentState()), std::optional(stateOf(sessionOther)));
}

TEST_F(ControlClient, TheSessionReadWantsTheSessionsAccountInLowerCase)
{
    const TarnwickAccountSession session = *h.client->session();
    // Makes sure the comparison is a real one: if the scripted ID had no capitals, the successful
    // read at the end would not show that the client lower-cases it first.
    ASSERT_NE(session.accountID, session.accountID.toLower()); // the scripted account ID has capitals
    // The scope's reading stores the account ID in lower case, so only
    // another account's ID can differ.
    VaultControlState otherAccount = stateOf(sessionScope());
    // Each of the three states differs from the session in a single field, so account, subject and
    // issuer are each shown to be compared. The last read, with all three matching, proves that
    // the refusals come from those fields.
    otherAccount.scope.accountID = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964fe");
    VaultControlState otherSubject = stateOf(sessionScope());
    otherSubject.scope.subject = QStringLiteral("someone-else");
    VaultControlState otherIssuer = stateOf(sessionScope());
    otherIssuer.scope = VaultScope::validated(QStringLiteral("https://other.example.test/realms/tarnwick"),
                                              session.subject, session.accountID.toLower(),
                                              ctl::fixedScope().vaultID);
    const std::vector<std::pair<const char*, VaultControlState>> refused = {
        {"other account", otherAccount}, {"other subject", otherSubject}, {"other issuer", otherIssuer}};
    for (const auto& [name, state] : refused) {
        SCOPED_TRACE(name);
        script({answer(200, state.encoded())});
        EXPECT_EQ(outcomeOf([](auto& c) { return discard(c.currentState()); }), "VaultKeyError.scopeChanged");
    }
    script({answer(200, stateOf(sessionScope()).encoded())});
    EXPECT_EQ(value(client.currentState()), std::optional(stateOf(sessionScope())));
}

TEST_F(ControlClient, AStateFailingItsChecksFailsEveryOperationThatReadsOne)
{
    VaultControlState unsound = ctl::fixedState();
    // A recovery version above the state's own version is impossible for a sound state. The record
    // can still be read, so it fails with invalidMembership rather than invalidResponse.
    unsound.recoveryVersion = unsound.version + 1;
    script({answer(200, unsound.encoded())});
    for (const Operation& op : operations()) {
        // Picks the operations that answer with a state by comparing their good answer with the
        // fixed one. currentState does not match, because its answer has the session's scope, so
        // it gets its own case after the loop.
        if (op.goodAnswer != ctl::fixedState().encoded())
            continue;
        SCOPED_TRACE(op.name);
        EXPECT_EQ(outcomeOf(op.call), "VaultKeyError.invalidMembership");
    }
    VaultControlState sessionUnsound = stateOf(sessionScope());
    // Zero is below the lowest version a state may have. The scope is the session's own, so the
    // version is what gets refused.
    sessionUnsound.version = 0;
    script({answer(200, sessionUnsound.encoded())});
    EXPECT_EQ(outcomeOf([](auto& c) { return discard(c.currentState()); }), "VaultKeyError.invalidMembership");
}

TEST_F(ControlClient, SingleRecordsOfAnotherVaultOrKeyAreRefused)
{
    const VaultScope scope = ctl::fixedScope();
    VaultUnlockRequest foreignRequest = unlockRequest();
    foreignRequest.scope = ctl::otherVaultScope();
    VaultApproval foreignPackage = approval();
    foreignPackage.request.scope = ctl::otherVaultScope();
    VaultRecoveryPackage tampered = plan.recovery;
    // One changed bit in the nonce means the package's signature no longer holds, which is
    // reported as authenticationFailed.
    tampered.nonce[0] = char(tampered.nonce[0] ^ 1);
    // Signed properly for the other vault, so its signature holds and the scope is the reason for
    // refusing it. This separates its invalidMembership from the altered package's
    // authenticationFailed.
    const VaultRecoveryPackage foreignRecovery =
        ctl::signedRecoveryPackage(ctl::fixedRoot(4, '\x02'), 6, ctl::otherVaultScope());
    const QByteArray wrapping = unlockRequest().wrappingPublicKey;
    struct Case {
        const char* name;
        QByteArray body;
        std::function<QCoro::Task<void>(TarnwickVaultControlClient&)> call;
        std::string outcome;
    };
    // In the first row the answer is a sound request of the right vault, but for the fixture's
    // key, while the call asked for a key of 32 bytes 0x77. The client must compare the key it
    // gets back with the one it passed in.
    const std::vector<Case> cases = {
        {"request for another key", canonical(unlockRequest().toJson()),
         [scope](auto& c) { return discard(c.requestUnlock(scope, ctl::filled('\x77', 32))); },
         "VaultKeyError.invalidMembership"},
        {"request of another vault", canonical(foreignRequest.toJson()),
         [scope, wrapping](auto& c) { return discard(c.requestUnlock(scope, wrapping)); },
         "VaultKeyError.invalidMembership"},
        {"key package of another vault", canonical(foreignPackage.toJson()),
         [scope](auto& c) { return discard(c.keyPackage(scope)); }, "VaultKeyError.invalidMembership"},
        {"recovery package altered", canonical(tampered.toJson()),
         [scope](auto& c) { return discard(c.recoveryPackage(scope)); }, "VaultKeyError.authenticationFailed"},
        {"recovery package of another vault", canonical(foreignRecovery.toJson()),
         [scope](auto& c) { return discard(c.recoveryPackage(scope)); }, "VaultKeyError.invalidMembership"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script({answer(200, c.body)});
        EXPECT_EQ(outcomeOf(c.call), c.outcome);
    }

    // The same three reads with nothing altered must return records equal to those sent, so the
    // refusals above come from the changes made there.
    script({answer(200, canonical(unlockRequest().toJson()))});
    EXPECT_EQ(value(client.requestUnlock(scope, wrapping)), unlockRequest());
    script({answer(200, canonical(approval().toJson()))});
    EXPECT_EQ(value(client.keyPackage(scope)), approval());
    script({answer(200, canonical(plan.recovery.toJson()))});
    EXPECT_EQ(value(client.recoveryPackage(scope)), plan.recovery);
}

TEST_F(ControlClient, WithoutTheAccountClientNothingIsSent)
{
    auto account = std::make_unique<TarnwickAccountClient>(h.configuration, h.provider, h.keyring, h.cloud, nullptr);
    TarnwickVaultControlClient orphan(account.get());
    // Destroys the account client while the vault client still exists. The call below must notice
    // this and fail with notAuthenticated instead of using the destroyed object.
    account.reset();
    // Started directly, because outcomeOf would use the fixture's client, whose account client is
    // still alive.
    auto outcome = start(orphan.state(ctl::fixedScope()));
    ASSERT_TRUE(finish(outcome));
    EXPECT_EQ(outcomeName(outcome->failure), "notAuthenticated");
}

} // namespace
} // namespace tw::test
