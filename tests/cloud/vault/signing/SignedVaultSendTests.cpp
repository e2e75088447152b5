/*
 * Tests what TarnwickDeviceClient::sendSignedVaultRequest puts on the wire and how it reports the
 * answer, without a network. The fixture's send() builds the authorization, runs the request to
 * its end and gives an Outcome: a response or one of two error types. A scripted transport records
 * what the client handed it and returns a prepared answer or failure, so tests set the script
 * first, then send, then read the record. The clock is a fixture member too, which makes the
 * sent-at header predictable.
 */
#include "cloud/CloudCrypto.h"
#include "cloud/CloudDataProof.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/TarnwickDeviceClient.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Error.h"

#include <QCoroTask>
#include <QUrl>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <variant>

namespace tw {
namespace {

const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");
// Upper case, as in the session. The scope holds the same ID in lower case, and the tests rely on
// the two spellings being different.
const QString kAccountID = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
const QString kDeviceID = QStringLiteral("device-1");
const QString kToken = QStringLiteral("access-token");
const QString kObject = QStringLiteral("/v1/vault/objects/conversation/0f8fad5b-d9cb-469f-a165-70867728950e");
// RFC 8032, section 7.1, test 1.
const QByteArray kSecret = QByteArray::fromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
// The public half of kSecret. The client signs with the secret and the tests verify with this key,
// so the two must be changed together.
const QByteArray kPublic = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// Keeps every request and cap it was handed and answers from a script.
class ScriptedTransport final : public CloudHTTPTransport {
public:
    // Does not enforce maxResponseBytes, it just notes it. An answer above the cap is returned
    // whole, so the error for it has to come from the client.
    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token) override
    {
        // Recorded before any failure is thrown, so a request that fails in transit still counts
        // as one that reached the transport.
        requests.push_back(std::move(request));
        caps.push_back(maxResponseBytes);
        // Null means no failure. Once set it stays set, and every later send throws it instead of
        // giving the answer.
        if (failure)
            std::rethrow_exception(failure);
        // A copy: a member named by co_return would be moved from.
        CloudHTTPResponse copy = answer;
        co_return copy;
    }

    CloudHTTPResponse answer{200, R"({"ok":true})"};
    std::exception_ptr failure;
    std::vector<CloudHTTPRequest> requests;
    // Grows together with requests: the cap at an index belongs to the request at the same index.
    std::vector<qint64> caps;
};

// Stands for any response that came back, whatever its status: a 403 or a 503 is also Sent unless
// the client turned it into an error.
struct Sent {
    CloudHTTPResponse response;
};
using Outcome = std::variant<Sent, CloudError, VaultKeyError>;

// Takes the task by value, so the coroutine owns it while it waits. The two expected error types
// become values; another exception leaves through waitFor and fails the test.
QCoro::Task<Outcome> settled(QCoro::Task<CloudHTTPResponse> task)
{
    try {
        // Not awaited inside the braces: GCC 12 destroys a temporary made
        // there twice.
        CloudHTTPResponse response = co_await std::move(task);
        co_return Sent{std::move(response)};
    } catch (const CloudError& error) {
        co_return error;
    } catch (const VaultKeyError& error) {
        co_return error;
    }
}

// Text for failure messages. Once both error types are ruled out, Sent is what remains, so the
// last get finds its alternative.
std::string describe(const Outcome& outcome)
{
    if (const auto* error = std::get_if<CloudError>(&outcome))
        return error->caseName().toStdString();
    if (const auto* error = std::get_if<VaultKeyError>(&outcome))
        return error->caseName();
    return "status " + std::to_string(std::get<Sent>(outcome).response.statusCode);
}

// GoogleTest builds a new fixture object for each test, so the recorded requests, the script and
// the clock start fresh every time.
class SignedVaultSend : public ::testing::Test {
protected:
    SignedVaultSend()
        : configuration(CloudConfiguration::make(QStringLiteral("https://cloud.example.test"), kIssuer,
                                                 kIssuer + QStringLiteral("/auth"), QStringLiteral("tarnwick-native"),
                                                 QStringLiteral("tarnwick-api"),
                                                 QStringLiteral("http://127.0.0.1:4567/"))),
          transport(std::make_shared<ScriptedTransport>()),
          client(configuration, transport, [this] { return now; })
    {
    }

    // The account ID can be replaced so that a test can pair a malformed ID in the session with
    // the same ID in the scope.
    TarnwickAccountSession session(const QString& accountID = kAccountID) const
    {
        return TarnwickAccountSession{QUrl(kIssuer), QStringLiteral("subject-1"), accountID, kDeviceID};
    }
    // The vault of the session: its account ID in lower case.
    VaultScope scope() const
    {
        return VaultScope{QUrl(kIssuer), QStringLiteral("subject-1"), kAccountID.toLower(),
                          QStringLiteral("6a2f41a3-c54c-4b5b-9e5b-c8d4f0a1b2c3")};
    }

    // An empty "within" means a request without a vault scope. The method and path are handed on
    // as given, so tests can pass invalid ones.
    Outcome send(std::optional<VaultScope> within, const char* method, const QString& path, QByteArray body = {},
                 const QString& accountID = kAccountID)
    {
        // Made anew for each call, because the authorization is moved into the client.
        CloudDeviceAuthorization authorization(session(accountID), DeviceInstallation(kDeviceID, kSecret), kToken);
        // waitFor returns when the task is finished, so the arguments that the caller passed by
        // reference outlive the whole request.
        return QCoro::waitFor(settled(client.sendSignedVaultRequest(std::move(within), method, path, std::move(body),
                                                                    std::move(authorization), {})));
    }

    // Keeps the order and any repeated name, so a comparison with a full list also catches an
    // extra or a moved header.
    static QList<QByteArray> headerNames(const CloudHTTPRequest& request)
    {
        QList<QByteArray> names;
        for (const auto& header : request.headers)
            names.append(header.first);
        return names;
    }
    // Returns the first header whose name matches exactly, letter case included. An absent header
    // gives an empty array, just like one with an empty value.
    static QByteArray header(const CloudHTTPRequest& request, const char* name)
    {
        for (const auto& [key, value] : request.headers)
            if (key == name)
                return value;
        return {};
    }

    CloudConfiguration configuration;
    std::shared_ptr<ScriptedTransport> transport;
    // Holds a clock that reads "now" through the fixture at each call, so a test may change the
    // time after construction. "now" is initialised after this member, so the clock must not be
    // called while the client is being built. The configuration and the transport come before it
    // because its constructor uses them.
    TarnwickDeviceClient client;
    // 900 ms past a whole second: sent-at is cut to the second.
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1700000000900, Qt::UTC);
};

TEST_F(SignedVaultSend, AReadCarriesTheBearerTokenAndAProofOfItsWholeTarget)
{
    const QString path = QStringLiteral("/v1/vault/changes?cursor=5&limit=50");
    const Outcome outcome = send(scope(), "GET", path);
    // std::get throws on the wrong alternative, so the test stops here with a description when the
    // send failed.
    ASSERT_TRUE(std::holds_alternative<Sent>(outcome)) << describe(outcome);
    EXPECT_EQ(std::get<Sent>(outcome).response.body, R"({"ok":true})");
    ASSERT_EQ(transport->requests.size(), 1u);
    const CloudHTTPRequest& request = transport->requests.front();
    // Compared in encoded form, so that toString can't hide an escape by showing it decoded.
    EXPECT_EQ(request.url.toString(QUrl::FullyEncoded), QStringLiteral("https://cloud.example.test") + path);
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.body.isEmpty());
    // No body: no Content-Type; the rest in their fixed order.
    EXPECT_EQ(headerNames(request),
              (QList<QByteArray>{"Accept", "Authorization", "X-Tarnwick-Device", "X-Tarnwick-Sent-At",
                                 "X-Tarnwick-Nonce", "X-Tarnwick-Signature"}));
    EXPECT_EQ(header(request, "Accept"), "application/json");
    EXPECT_EQ(header(request, "Authorization"), "Bearer access-token");
    EXPECT_EQ(header(request, "X-Tarnwick-Device"), "device-1");
    EXPECT_EQ(header(request, "X-Tarnwick-Sent-At"), "1700000000");
    const QByteArray nonceText = header(request, "X-Tarnwick-Nonce");
    const QByteArray signatureText = header(request, "X-Tarnwick-Signature");
    // Unpadded Base64 needs 4 characters for 3 bytes: the 24 bytes of the nonce give 32. The 64
    // bytes of an Ed25519 signature give 84 for the first 63 and 2 for the last, so 86.
    EXPECT_EQ(nonceText.size(), 32);
    EXPECT_EQ(signatureText.size(), 86);
    // These three characters belong to ordinary Base64. The URL form has other signs for the first
    // two, and the padding is left out.
    for (const QByteArray& text : {nonceText, signatureText})
        for (const char c : {'+', '/', '='})
            EXPECT_FALSE(text.contains(c)) << text.toStdString();
    const auto nonce = decodeBase64URL(QByteArrayView(nonceText));
    const auto signature = decodeBase64URL(QByteArrayView(signatureText));
    // Both are dereferenced below, so a text that does not decode has to end the test here.
    ASSERT_TRUE(nonce && signature);
    EXPECT_EQ(nonce->size(), 24);
    // The service rebuilds the message from what it received, with the
    // session's account ID as it is, and checks it with the enrolled key.
    const QByteArray message =
        CloudDataProof::message(kAccountID, kDeviceID, QStringLiteral("GET"), path, *nonce, 1700000000, {});
    EXPECT_TRUE(message.endsWith(sha256({})));
    // Ties the headers together: the signature fits only if the nonce, the time, the device and
    // the full target that were signed are the ones that were sent.
    EXPECT_TRUE(verifyEd25519(kPublic, message, *signature));
    EXPECT_EQ(transport->caps, std::vector<qint64>{131'072});
}

TEST_F(SignedVaultSend, EachRequestHasAFreshNonce)
{
    ASSERT_TRUE(std::holds_alternative<Sent>(send(scope(), "GET", QStringLiteral("/v1/vault/unlock-requests"))));
    ASSERT_TRUE(std::holds_alternative<Sent>(send(scope(), "GET", QStringLiteral("/v1/vault/unlock-requests"))));
    ASSERT_EQ(transport->requests.size(), 2u);
    // Request, clock and key are the same for both sends, so nothing but a newly made nonce can
    // set them apart.
    EXPECT_NE(header(transport->requests[0], "X-Tarnwick-Nonce"), header(transport->requests[1], "X-Tarnwick-Nonce"));
}

TEST_F(SignedVaultSend, SentAtIsCutTowardZeroBefore1970Too)
{
    // -1500 ms is -1.5 s. Cutting toward zero gives -1, whereas rounding down would give -2.
    now = QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC);
    ASSERT_TRUE(std::holds_alternative<Sent>(send(scope(), "GET", QStringLiteral("/v1/vault/state"))));
    EXPECT_EQ(header(transport->requests.front(), "X-Tarnwick-Sent-At"), "-1");
}

TEST_F(SignedVaultSend, BodiesAndAnswerCapsFollowTheRequest)
{
    // Exactly 24 MiB, the largest upload allowed; one byte more is refused in the test of refused
    // requests.
    const QByteArray upload(25'165'824, 'u');
    ASSERT_TRUE(std::holds_alternative<Sent>(send(scope(), "PUT", kObject, upload)));
    ASSERT_TRUE(std::holds_alternative<Sent>(send(scope(), "GET", kObject)));
    ASSERT_TRUE(std::holds_alternative<Sent>(send(scope(), "DELETE", kObject, R"({"v":1})")));
    ASSERT_EQ(transport->requests.size(), 3u);
    const CloudHTTPRequest& put = transport->requests[0];
    EXPECT_EQ(put.body, upload);
    // With a body, Content-Type appears and takes the first place; the read without a body above
    // starts with Accept.
    EXPECT_EQ(headerNames(put).first(), "Content-Type");
    EXPECT_EQ(header(put, "Content-Type"), "application/json");
    // Only an object download may be large.
    EXPECT_EQ(transport->caps, (std::vector<qint64>{131'072, 25'165'824, 131'072}));
}

TEST_F(SignedVaultSend, RefusedRequestsNeverReachTheNetwork)
{
    // Each of these scopes differs from the session's vault in one field, so the comparison of
    // that field alone must cause the refusal.
    VaultScope otherSubject = scope();
    otherSubject.subject = QStringLiteral("subject-2");
    VaultScope otherIssuer = scope();
    otherIssuer.issuer = QUrl(QStringLiteral("https://id.example.test/other"));
    VaultScope upperAccount = scope();
    // This is the session's own spelling, and it is still refused: the scope has to hold the
    // lower-case form exactly.
    upperAccount.accountID = kAccountID;
    struct Case {
        const char* what;
        // Run later, in the loop, so that the case's name is already in the trace when something
        // fails.
        std::function<Outcome()> send;
        CloudError expected;
    };
    // Two errors are told apart. A scope that belongs to another vault gives sessionChanged, while
    // a request that may not be signed gives invalidRequest. Without a scope, just a GET of the
    // state with no body is allowed, so the first three cases each break one part of that. The URL
    // cases matter because resolving a path against the service's address could change its host or
    // rewrite its text, and the signed target would no longer be the one requested.
    const std::vector<Case> cases{
        {"POST of the state without a scope",
         [&] { return send(std::nullopt, "POST", QStringLiteral("/v1/vault/state"), "{}"); },
         CloudError::invalidRequest()},
        {"GET of the state without a scope but with a body",
         [&] { return send(std::nullopt, "GET", QStringLiteral("/v1/vault/state"), "{}"); },
         CloudError::invalidRequest()},
        {"another request without a scope",
         [&] { return send(std::nullopt, "GET", QStringLiteral("/v1/vault/unlock-requests")); },
         CloudError::invalidRequest()},
        {"a scope of another subject",
         [&] { return send(otherSubject, "GET", QStringLiteral("/v1/vault/state")); }, CloudError::sessionChanged()},
        {"a scope of another issuer",
         [&] { return send(otherIssuer, "GET", QStringLiteral("/v1/vault/state")); }, CloudError::sessionChanged()},
        {"a scope holding the account ID in upper case",
         [&] { return send(upperAccount, "GET", QStringLiteral("/v1/vault/state")); }, CloudError::sessionChanged()},
        {"a path resolving to another host",
         [&] { return send(scope(), "GET", QStringLiteral("//evil.example/v1/vault/state")); },
         CloudError::invalidRequest()},
        {"an absolute URL of another host",
         [&] { return send(scope(), "GET", QStringLiteral("https://evil.example/v1/vault/state")); },
         CloudError::invalidRequest()},
        {"an absolute URL of another port",
         [&] { return send(scope(), "GET", QStringLiteral("https://cloud.example.test:8443/v1/vault/state")); },
         CloudError::invalidRequest()},
        {"an unsorted query",
         [&] { return send(scope(), "GET", QStringLiteral("/v1/vault/changes?limit=50&cursor=5")); },
         CloudError::invalidRequest()},
        {"an escape the URL would decode",
         [&] { return send(scope(), "GET", QStringLiteral("/v1/vault/%73tate")); }, CloudError::invalidRequest()},
        {"a dot segment the URL would remove",
         [&] { return send(scope(), "GET", QStringLiteral("/v1/vault/objects/../state")); },
         CloudError::invalidRequest()},
        {"a path of 4097 bytes",
         [&] { return send(scope(), "GET", QStringLiteral("/v1/vault/state/") + QString(4081, u'a')); },
         CloudError::invalidRequest()},
        {"an object upload one byte over 24 MiB",
         [&] { return send(scope(), "PUT", kObject, QByteArray(25'165'825, 'u')); }, CloudError::invalidRequest()},
        {"a control body of 131,073 bytes",
         [&] { return send(scope(), "POST", QStringLiteral("/v1/vault/unlock-requests"), QByteArray(131'073, 'c')); },
         CloudError::invalidRequest()},
        {"a GET with a body", [&] { return send(scope(), "GET", kObject, "{}"); }, CloudError::invalidRequest()},
        {"a POST of an object", [&] { return send(scope(), "POST", kObject, "{}"); }, CloudError::invalidRequest()},
        {"an account ID that is no UUID",
         [&] {
             // The scope and the session get the same malformed ID, so they agree with each other.
             // The refusal is then invalidRequest for the ID itself and not sessionChanged.
             VaultScope named = scope();
             named.accountID = QStringLiteral("account-1");
             return send(named, "GET", QStringLiteral("/v1/vault/state"), {}, QStringLiteral("account-1"));
         },
         CloudError::invalidRequest()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = c.send();
        const auto* error = std::get_if<CloudError>(&outcome);
        ASSERT_NE(error, nullptr) << describe(outcome);
        EXPECT_EQ(*error, c.expected);
    }
    // Must come before the send below, which does add a request.
    EXPECT_TRUE(transport->requests.empty());
    // The one request that needs no scope goes out.
    EXPECT_TRUE(std::holds_alternative<Sent>(send(std::nullopt, "GET", QStringLiteral("/v1/vault/state"))));
}

TEST_F(SignedVaultSend, OnlyALockedVaultsRefusalIsAnError)
{
    struct Case {
        const char* what;
        CloudHTTPResponse answer;
        // Empty when the response must be handed back as it came.
        std::optional<VaultKeyError> error;
    };
    // Both parts are needed for the error: status 403 and a member "error" that is the string
    // "vault_locked". Further members don't matter. Bodies that are empty, not JSON or hold a
    // number must not break the reading; they pass as ordinary responses.
    const std::vector<Case> cases{
        {"vault_locked with further members", {403, R"({"detail":"x","error":"vault_locked","n":1})"},
         VaultKeyError::locked()},
        {"another code", {403, R"({"error":"forbidden"})"}, std::nullopt},
        {"a code that is a number", {403, R"({"error":5})"}, std::nullopt},
        {"no JSON", {403, "<html>forbidden</html>"}, std::nullopt},
        {"no body", {403, {}}, std::nullopt},
        {"vault_locked under another status", {409, R"({"error":"vault_locked"})"}, std::nullopt},
        {"a redirect", {302, {}}, std::nullopt},
        {"a server error", {503, R"({"error":"unavailable"})"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        transport->answer = c.answer;
        const Outcome outcome = send(scope(), "GET", QStringLiteral("/v1/vault/unlock-requests"));
        if (c.error) {
            const auto* error = std::get_if<VaultKeyError>(&outcome);
            ASSERT_NE(error, nullptr) << describe(outcome);
            EXPECT_EQ(*error, *c.error);
        } else {
            ASSERT_TRUE(std::holds_alternative<Sent>(outcome)) << describe(outcome);
            // The caller has to judge these answers itself, so the status and the body must arrive
            // unchanged.
            EXPECT_EQ(std::get<Sent>(outcome).response.statusCode, c.answer.statusCode);
            EXPECT_EQ(std::get<Sent>(outcome).response.body, c.answer.body);
        }
    }
}

TEST_F(SignedVaultSend, TransportFailuresAndOversizedAnswersPassAsTheyAre)
{
    // One byte above the cap of 131,072 that applies to a read of the state.
    transport->answer = {200, QByteArray(131'073, ' ')};
    Outcome outcome = send(scope(), "GET", QStringLiteral("/v1/vault/state"));
    ASSERT_TRUE(std::holds_alternative<CloudError>(outcome)) << describe(outcome);
    EXPECT_EQ(std::get<CloudError>(outcome), CloudError::responseTooLarge());

    // Exactly at the cap passes. The body is blank text, which also shows that a successful answer
    // is not parsed here.
    transport->answer = {200, QByteArray(131'072, ' ')};
    EXPECT_TRUE(std::holds_alternative<Sent>(send(scope(), "GET", QStringLiteral("/v1/vault/state"))));

    // Set last, because a failure takes precedence over the prepared answer and stays in place for
    // later sends.
    transport->failure = std::make_exception_ptr(CloudError::networkUnavailable());
    outcome = send(scope(), "GET", QStringLiteral("/v1/vault/state"));
    ASSERT_TRUE(std::holds_alternative<CloudError>(outcome)) << describe(outcome);
    EXPECT_EQ(std::get<CloudError>(outcome), CloudError::networkUnavailable());
}

} // namespace
} // namespace tw
