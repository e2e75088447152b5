/*
 * Runs the device client against a scripted transport and checks what it sends, what it refuses to
 * send and how it reads the answers. A test queues answers on the transport, calls the client
 * through run(), which turns a thrown CloudError or cancellation into a value, and then inspects
 * the outcome and the requests the transport kept. The fixture owns the clock the client reads, so
 * the time in signed requests is known exactly. Signatures are checked with OpenSSL directly
 * against a published key pair. Most tests walk a table of cases in which a refused entry departs
 * from an accepted one in a single point.
 */
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DeviceActionProof.h"
#include "cloud/TarnwickDeviceClient.h"
#include "foundation/Error.h"

#include <QCoroTask>
#include <QUrl>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <variant>

namespace tw {
namespace {

// Serves both as the issuer in the client's configuration and as the issuer of the test session.
// The two must be equal, because the client answers sessionChanged for a session of another
// issuer.
const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");
const QString kAccountID = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Named by the session as well as by the installation, and expected back in the enrolment receipt
// and the presence answer.
const QString kDeviceID = QStringLiteral("device-1");
const QString kToken = QStringLiteral("access-token");
// The 900 milliseconds are there on purpose: a signed request must carry 1700000000, while
// rounding to the nearest second would give 1700000001.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1700000000900, Qt::UTC);

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// RFC 8032, section 7.1, test 1.
const QByteArray kRFCSecret = hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
// The public half that belongs to kRFCSecret. The fixture hands the client the secret alone, so
// finding these bytes in an enrolment or presence check shows that the public key was derived
// correctly.
const QByteArray kRFCPublic = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// Ed25519 verification straight through OpenSSL's EVP with the raw public
// key, independent of the program's own verify.
bool opensslVerifies(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    // Yields null when the bytes are not a 32-byte key, so a malformed key counts as a failed
    // verification instead of ending the test run.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                                static_cast<size_t>(publicKey.size()));
    if (!key)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest argument stays null and the whole message
    // goes through the one-shot call. Both calls are compared with 1 because OpenSSL also reports
    // errors with other values, and a negative one would read as true.
    const bool ok = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size()))
            == 1;
    // Freeing a null context does nothing, so this line also serves the case where the context
    // could not be made. The key is freed after the context that refers to it.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

// A transport that plays a script of answers and keeps every request and
// limit it was handed.
class ScriptedTransport final : public CloudHTTPTransport {
public:
    // One answer of the script. When it is played, the hook runs first, then a failure is thrown
    // if there is one, and the status and body are used only if there is none.
    struct Step {
        int status = 200;
        QByteArray body;
        std::exception_ptr failure;
        // Runs while the request is "on the wire".
        std::function<void()> during;
    };

    void answer(int status, QByteArray body = {}) { script.push_back(Step{status, std::move(body), nullptr, {}}); }
    // Serializes the body and goes on to the byte overload. Callers wrap literals in QByteArray,
    // since a bare string literal converts to both body types and the call would be ambiguous.
    void answer(int status, const Json& body) { answer(status, json::serialize(body)); }
    // The status of 0 never reaches the client, because the failure is thrown before an answer is
    // built.
    void fail(std::exception_ptr failure) { script.push_back(Step{0, {}, std::move(failure), {}}); }

    // Keeps the request and its limit before anything can throw, so requests that fail are counted
    // too. The stop token is ignored and the limit is not applied: noticing a stop or an oversized
    // body is left to the client, which is what the tests want to see.
    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token) override
    {
        requests.push_back(std::move(request));
        limits.push_back(maxResponseBytes);
        // An unplanned request does not crash the test. The client maps a foreign exception like
        // this one to networkUnavailable, so a script that is too short shows up as that error in
        // the outcome.
        if (script.empty())
            throw std::runtime_error("unscripted request");
        // Taken out of the script before the hook runs, so the step is used up even when it
        // throws, and the hook may change the script without touching the step being played.
        Step step = std::move(script.front());
        script.pop_front();
        if (step.during)
            step.during();
        if (step.failure)
            std::rethrow_exception(step.failure);
        co_return CloudHTTPResponse{step.status, std::move(step.body)};
    }

    // Played from the front. A request refused before sending leaves its answer here, so a test
    // that goes on afterwards has to clear it or the next request would receive it.
    std::deque<Step> script;
    // Grows over the whole test and is not reset between the cases of a loop. Tests therefore look
    // at front() or back(), or clear it themselves before counting.
    std::vector<CloudHTTPRequest> requests;
    std::vector<qint64> limits;
};

// The value form of a CancellationError, kept apart from CloudError so that a test can tell a
// stopped operation from a failed one.
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// The success of an operation without a result. (Not std::monostate: a
// task's promise keeps its own "no value yet" as std::monostate, and a
// returned monostate would read as no value.)
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};

// T must differ from CloudError and Cancelled, because std::get_if and std::holds_alternative need
// a type that occurs once in the variant.
template <class T>
using Outcome = std::variant<T, CloudError, Cancelled>;

// Awaits the task and turns the two expected kinds of exception into alternatives of the variant.
// Other exceptions are not converted, so an unexpected type does not pass for an ordinary outcome.
// The task is taken by value and so lives in this coroutine's frame until it has finished.
template <class T>
QCoro::Task<Outcome<T>> settled(QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error;
    } catch (const CancellationError&) {
        co_return Cancelled{};
    }
}

// The overload for operations without a result. For a Task<void> the template above would match as
// well, but overload resolution prefers a function that is not a template, so Done stands where a
// T would.
QCoro::Task<Outcome<Done>> settled(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
        co_return Done{};
    } catch (const CloudError& error) {
        co_return error;
    } catch (const CancellationError&) {
        co_return Cancelled{};
    }
}

// Blocks until the task has settled, on the calling thread. Temporaries built in the caller's
// arguments, such as authorization(), live until the full expression ends and therefore outlast
// the operation.
template <class T>
auto run(QCoro::Task<T> task)
{
    return QCoro::waitFor(settled(std::move(task)));
}

// Gives failure messages a short name for the outcome. The result itself is not printed, so this
// works for result types that have no text form.
template <class Variant>
std::string describe(const Variant& outcome)
{
    if (const auto* error = std::get_if<CloudError>(&outcome))
        return error->caseName().toStdString();
    if (std::holds_alternative<Cancelled>(outcome))
        return "cancelled";
    return "success";
}

// False for a success and for a cancellation as well as for a different error, so callers need not
// check first which alternative the variant holds.
template <class Variant>
bool failedWith(const Variant& outcome, const CloudError& expected)
{
    const auto* error = std::get_if<CloudError>(&outcome);
    return error && *error == expected;
}

// Compares names byte for byte, case included, and returns the first match. A missing header and
// an empty one both give an empty array; where absence itself matters, hasHeader is the one to
// ask.
QByteArray headerOf(const CloudHTTPRequest& request, const char* name)
{
    for (const auto& [key, value] : request.headers)
        if (key == name)
            return value;
    return {};
}

bool hasHeader(const CloudHTTPRequest& request, const char* name)
{
    for (const auto& header : request.headers)
        if (header.first == name)
            return true;
    return false;
}

// Builds a record that satisfies the client's rules as long as the id and the 32-byte key do.
// Tests start from it and spoil one member at a time. The key is passed raw and written as padded
// base64, the form the directory requires.
Json deviceJson(const QString& id, const QByteArray& publicKey)
{
    return Json{{"id", id.toStdString()},
                {"publicKey", publicKey.toBase64().toStdString()},
                {"displayName", "Desk"},
                {"platform", "linux"},
                {"lastSeenAt", "2026-12-28T04:00:00Z"},
                {"online", true}};
}

// Gives each test a fresh client, transport and clock. The members are initialised in the order
// they are declared, not in the order of the constructor's list, so configuration and transport
// must stay declared above the client that is built from them.
class DeviceClientTest : public ::testing::Test {
protected:
    // The client gets a function that reads the member now on each call rather than a fixed time,
    // so a test moves the client's clock by assigning now. The transport is shared: the fixture
    // keeps its own pointer to script answers and read the requests back.
    DeviceClientTest()
        : configuration(CloudConfiguration::make(QStringLiteral("https://cloud.example.test"), kIssuer,
                                                 kIssuer + QStringLiteral("/auth"), QStringLiteral("tarnwick-native"),
                                                 QStringLiteral("tarnwick-api"),
                                                 QStringLiteral("http://127.0.0.1:4567/"))),
          transport(std::make_shared<ScriptedTransport>()),
          client(configuration, transport, [this] { return now; }),
          installation(kDeviceID, kRFCSecret)
    {
    }

    TarnwickAccountSession session(const QString& deviceID = kDeviceID) const
    {
        return TarnwickAccountSession{QUrl(kIssuer), QStringLiteral("subject-1"), kAccountID, deviceID};
    }
    // Builds a matching set: the session's device is the installation's device, and its issuer is
    // the configured one. Tests that need a mismatch change a copy of the session.
    CloudDeviceAuthorization authorization() const
    {
        return CloudDeviceAuthorization(session(), installation, kToken);
    }

    // Checks the proof headers of a signed request against the message the
    // service would rebuild, and returns the nonce's bytes.
    QByteArray expectValidProof(const CloudHTTPRequest& request, const QString& decodedPath, const QByteArray& body)
    {
        EXPECT_EQ(headerOf(request, "X-Tarnwick-Device"), kDeviceID.toUtf8());
        // Compares with the clock as it stands at this moment, so a test must not move now between
        // sending the request and calling this check.
        EXPECT_EQ(headerOf(request, "X-Tarnwick-Sent-At"), QByteArray::number(now.toSecsSinceEpoch()));
        const QByteArray nonceText = headerOf(request, "X-Tarnwick-Nonce");
        const QByteArray signatureText = headerOf(request, "X-Tarnwick-Signature");
        // The lengths follow from unpadded base64. A nonce of 24 bytes is 8 groups of 3, hence 8 *
        // 4 = 32 characters. A signature of 64 bytes is 21 groups and one byte over, hence 21 * 4
        // + 2 = 86 characters, where padding would make it 88.
        EXPECT_EQ(nonceText.size(), 32);
        EXPECT_EQ(signatureText.size(), 86);
        // The URL alphabet writes '-' and '_' where plain base64 has '+' and '/', and the padding
        // is left off. Without this check a header in the plain alphabet could slip by whenever
        // its bytes happen to need neither character.
        for (const QByteArray& text : {nonceText, signatureText})
            EXPECT_FALSE(text.contains('=') || text.contains('+') || text.contains('/')) << text.constData();
        const QByteArray nonce = QByteArray::fromBase64(nonceText, QByteArray::Base64UrlEncoding);
        const QByteArray signature = QByteArray::fromBase64(signatureText, QByteArray::Base64UrlEncoding);
        // Rebuilt from the path and body the test expects, with the method taken from the request.
        // If the client had signed an escaped path, another body or another second, the bytes
        // would differ and the verification below would fail.
        const QByteArray message = DeviceActionProof::message(kAccountID, kDeviceID, QString::fromLatin1(request.method),
                                                              decodedPath, now.toSecsSinceEpoch(), nonce, body);
        EXPECT_TRUE(opensslVerifies(kRFCPublic, message, signature));
        return nonce;
    }

    // The clock the client sees, starting at kNow. Assigning it takes effect with the next
    // request.
    QDateTime now = kNow;
    CloudConfiguration configuration;
    std::shared_ptr<ScriptedTransport> transport;
    TarnwickDeviceClient client;
    DeviceInstallation installation;
};

// --- Request building --------------------------------------------------------------

TEST_F(DeviceClientTest, RequestsCarryTheBearerTokenAndJSONHeaders)
{
    const CloudHTTPRequest withBody = client.makeRequest("POST", QStringLiteral("/v1/x"), QByteArray("{}"), kToken);
    EXPECT_EQ(withBody.url.toString(), QStringLiteral("https://cloud.example.test/v1/x"));
    EXPECT_EQ(withBody.method, "POST");
    EXPECT_EQ(withBody.body, "{}");
    EXPECT_EQ(headerOf(withBody, "Authorization"), "Bearer access-token");
    EXPECT_EQ(headerOf(withBody, "Accept"), "application/json");
    EXPECT_EQ(headerOf(withBody, "Content-Type"), "application/json");

    // std::nullopt means that there is no body at all, and then Content-Type must be missing, not
    // just empty. That is why the check uses hasHeader.
    const CloudHTTPRequest without = client.makeRequest("GET", QStringLiteral("/v1/x"), std::nullopt, kToken);
    EXPECT_EQ(headerOf(without, "Accept"), "application/json");
    EXPECT_FALSE(hasHeader(without, "Content-Type"));
    EXPECT_TRUE(without.body.isEmpty());
}

TEST_F(DeviceClientTest, RequestChecksRefuseBeforeAnyTraffic)
{
    struct Case {
        const char* what;
        QString token;
        qsizetype bodyBytes;
        QString path;
        bool accepted;
    };
    // The body limit is inclusive: 4096 bytes pass and 4097 do not. Tokens are refused for
    // whitespace anywhere, including a trailing line feed and the no-break space outside ASCII,
    // and a path must start with a slash and contain only well-formed escapes.
    const std::vector<Case> cases = {
        {"4096-byte body", kToken, 4096, QStringLiteral("/v1/x"), true},
        {"4097-byte body", kToken, 4097, QStringLiteral("/v1/x"), false},
        {"empty token", QString(), 0, QStringLiteral("/v1/x"), false},
        {"space inside the token", QStringLiteral("access token"), 0, QStringLiteral("/v1/x"), false},
        {"token ending in a line feed", QStringLiteral("access-token\n"), 0, QStringLiteral("/v1/x"), false},
        {"token with a no-break space", QStringLiteral("access\u00a0token"), 0, QStringLiteral("/v1/x"), false},
        {"bad percent escape", kToken, 0, QStringLiteral("/v1/%zz"), false},
        {"path without its slash", kToken, 0, QStringLiteral("v1/x"), false},
    };
    for (const Case& item : cases) {
        bool refused = false;
        try {
            client.makeRequest("POST", item.path, QByteArray(item.bodyBytes, 'a'), item.token);
        } catch (const CloudError& error) {
            refused = error == CloudError::invalidRequest();
        }
        // Only an invalidRequest counts as refused. A different CloudError leaves the flag false
        // and so fails the cases that must be refused.
        EXPECT_EQ(refused, !item.accepted) << item.what;
    }

    // Through the send step too: nothing reaches the transport.
    const auto outcome = run(client.send("POST", QStringLiteral("/v1/x"), QByteArray(4097, 'a'), authorization(), 200,
                                         true));
    EXPECT_TRUE(failedWith(outcome, CloudError::invalidRequest())) << describe(outcome);
    // No answer was scripted, so a request that got through would be recorded here and would also
    // change the outcome to networkUnavailable.
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DeviceClientTest, DevicePathsEscapeEverythingOutsideTheUnreservedSet)
{
    struct Case {
        QString id;
        std::optional<QString> path;
    };
    // The limit of 128 counts UTF-8 bytes before escaping: 64 letters of two bytes are accepted
    // although their escaped form is 64 * 6 = 384 characters long. "." and ".." are refused
    // because URL handling gives these segments a meaning of their own, while "..." is an ordinary
    // name. Control and format characters are refused, and so is a lone surrogate, which has no
    // UTF-8 form.
    const std::vector<Case> cases = {
        {QStringLiteral("abc-._~XYZ09"), QStringLiteral("/v1/devices/abc-._~XYZ09")},
        {QStringLiteral("my desk"), QStringLiteral("/v1/devices/my%20desk")},
        {QStringLiteral("a/b?c#d%"), QStringLiteral("/v1/devices/a%2Fb%3Fc%23d%25")},
        {QStringLiteral("é"), QStringLiteral("/v1/devices/%C3%A9")},
        {QString(128, QLatin1Char('a')), QStringLiteral("/v1/devices/") + QString(128, QLatin1Char('a'))},
        {QString(129, QLatin1Char('a')), std::nullopt},
        // 64 two-byte letters are 128 bytes; one more is over.
        {QString(64, QChar(0x00e9)), QStringLiteral("/v1/devices/") + QStringLiteral("%C3%A9").repeated(64)},
        {QString(65, QChar(0x00e9)), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("."), std::nullopt},
        {QStringLiteral(".."), std::nullopt},
        {QStringLiteral("..."), QStringLiteral("/v1/devices/...")},
        {QStringLiteral("a\tb"), std::nullopt},
        {QStringLiteral("a\u200db"), std::nullopt},
        {QString(QChar(0xd800)), std::nullopt},
    };
    for (const Case& item : cases) {
        // Stays empty when devicePath throws, so a single comparison at the end covers both an
        // accepted id with its exact path and a refusal.
        std::optional<QString> path;
        try {
            path = TarnwickDeviceClient::devicePath(item.id);
        } catch (const CloudError& error) {
            EXPECT_EQ(error, CloudError::invalidRequest());
        }
        EXPECT_EQ(path, item.path) << item.id.toStdString();
    }
}

// --- Transmission --------------------------------------------------------------------

TEST_F(DeviceClientTest, TransmitEnforcesTheResponseLimitAndMapsFailures)
{
    const auto request = [this] { return client.makeRequest("GET", QStringLiteral("/v1/x"), std::nullopt, kToken); };

    // 131072 bytes are 128 * 1024, the largest body accepted. The same number must also be handed
    // to the transport as its limit, which the check of limits[0] shows.
    transport->answer(200, QByteArray(131072, 'x'));
    const auto atLimit = run(client.transmit(request()));
    ASSERT_TRUE(std::holds_alternative<CloudHTTPResponse>(atLimit)) << describe(atLimit);
    EXPECT_EQ(std::get<CloudHTTPResponse>(atLimit).body.size(), 131072);
    ASSERT_EQ(transport->limits.size(), 1u);
    EXPECT_EQ(transport->limits[0], 131072);

    // The scripted transport delivers this body in spite of the limit it was given, so the refusal
    // has to come from the client's own check of the size.
    transport->answer(200, QByteArray(131073, 'x'));
    EXPECT_TRUE(failedWith(run(client.transmit(request())), CloudError::responseTooLarge()));

    // A CloudError thrown by the transport passes through unchanged, and a cancellation stays a
    // cancellation. Another exception, like the runtime_error below, becomes networkUnavailable,
    // so callers do not meet transport-specific types.
    transport->fail(std::make_exception_ptr(CloudError::responseTooLarge()));
    EXPECT_TRUE(failedWith(run(client.transmit(request())), CloudError::responseTooLarge()));
    transport->fail(std::make_exception_ptr(CloudError::invalidResponse()));
    EXPECT_TRUE(failedWith(run(client.transmit(request())), CloudError::invalidResponse()));
    transport->fail(std::make_exception_ptr(std::runtime_error("socket")));
    EXPECT_TRUE(failedWith(run(client.transmit(request())), CloudError::networkUnavailable()));
    transport->fail(std::make_exception_ptr(CancellationError()));
    EXPECT_TRUE(std::holds_alternative<Cancelled>(run(client.transmit(request()))));
}

TEST_F(DeviceClientTest, CancellationBeforeSendingAndWhileTheTransportWorks)
{
    std::stop_source before;
    before.request_stop();
    // This answer is never played, because the stop is noticed before anything is sent. It has to
    // be removed before the second half, or it would be played there in place of the step with the
    // hook.
    transport->answer(200, Json{{"devices", Json::array()}});
    EXPECT_TRUE(std::holds_alternative<Cancelled>(run(client.listDevices(authorization(), before.get_token()))));
    EXPECT_TRUE(transport->requests.empty());

    // The transport still answers, but the operation was stopped meanwhile:
    // the answer is dropped.
    transport->script.clear();
    std::stop_source during;
    // Pushed by hand because answer() takes no hook. The hook refers to the local stop source,
    // which lives until the end of the test and so outlasts the run below.
    transport->script.push_back(
        ScriptedTransport::Step{200, json::serialize(Json{{"devices", Json::array()}}), nullptr,
                                [&during] { during.request_stop(); }});
    EXPECT_TRUE(std::holds_alternative<Cancelled>(run(client.listDevices(authorization(), during.get_token()))));
    // The one request is from the second half. It was sent and answered with a valid list, yet the
    // outcome is still a cancellation.
    EXPECT_EQ(transport->requests.size(), 1u);
}

// --- Signing -------------------------------------------------------------------------

TEST_F(DeviceClientTest, SignedRequestsCarryAVerifiableProof)
{
    transport->answer(200, QByteArray("{}"));
    transport->answer(200, QByteArray("{}"));
    const QByteArray body = R"({"displayName":"x"})";
    // Method, path, body and clock are the same in both rounds, so the nonce is what has to tell
    // the two signed messages apart.
    for (int round = 0; round < 2; ++round) {
        const auto outcome = run(client.send("PATCH", QStringLiteral("/v1/devices/my%20desk"), body, authorization(),
                                             200, true));
        ASSERT_TRUE(std::holds_alternative<QByteArray>(outcome)) << describe(outcome);
    }
    ASSERT_EQ(transport->requests.size(), 2u);
    // The URL keeps the escape; the proof carries the decoded path.
    EXPECT_EQ(transport->requests[0].url.toEncoded(), "https://cloud.example.test/v1/devices/my%20desk");
    // The request went out with "my%20desk" in its URL, but the signed message holds "my desk".
    // Passing the escaped form here would make the verification fail.
    const QByteArray first = expectValidProof(transport->requests[0], QStringLiteral("/v1/devices/my desk"), body);
    const QByteArray second = expectValidProof(transport->requests[1], QStringLiteral("/v1/devices/my desk"), body);
    EXPECT_EQ(first.size(), 24);
    EXPECT_NE(first, second) << "two requests in the same second share a nonce";

    // The four headers in their order, after the pipeline's own.
    QList<QByteArray> names;
    // Collects the names in the order they were sent, since headerOf would find them in any order.
    for (const auto& header : transport->requests[0].headers)
        names.append(header.first);
    EXPECT_EQ(names, (QList<QByteArray>{"Authorization", "Accept", "Content-Type", "X-Tarnwick-Device",
                                        "X-Tarnwick-Sent-At", "X-Tarnwick-Nonce", "X-Tarnwick-Signature"}));
}

TEST_F(DeviceClientTest, SentAtIsTheClocksWholeSeconds)
{
    struct Case {
        qint64 milliseconds;
        QByteArray header;
    };
    // The negative case tells truncation from flooring: -1500 milliseconds are -1.5 seconds, which
    // truncates to -1 and would floor to -2.
    const std::vector<Case> cases = {
        {1700000000900, "1700000000"},
        {1700000000000, "1700000000"},
        {0, "0"},
        // Before 1970 the seconds are truncated toward zero.
        {-1500, "-1"},
    };
    for (const Case& item : cases) {
        now = QDateTime::fromMSecsSinceEpoch(item.milliseconds, Qt::UTC);
        // A revocation expects 204 and needs no body, which makes it the shortest signed request
        // for reading the time header.
        transport->answer(204);
        const auto outcome = run(client.revokeDevice(QStringLiteral("other"), authorization()));
        ASSERT_TRUE(std::holds_alternative<Done>(outcome)) << describe(outcome);
        EXPECT_EQ(headerOf(transport->requests.back(), "X-Tarnwick-Sent-At"), item.header);
    }
}

TEST_F(DeviceClientTest, AnotherIssuersSessionStopsBeforeAnyTraffic)
{
    // Only the issuer is changed; account, device and token stay valid. The refusal therefore
    // rests on comparing the issuer with the configured one, and it applies to signed calls and to
    // enrolment alike.
    TarnwickAccountSession foreign = session();
    foreign.issuer = QUrl(QStringLiteral("https://other.example.test/realms/tarnwick"));
    const CloudDeviceAuthorization authorization(foreign, installation, kToken);
    EXPECT_TRUE(failedWith(run(client.listDevices(authorization)), CloudError::sessionChanged()));
    EXPECT_TRUE(failedWith(run(client.enroll(authorization)), CloudError::sessionChanged()));
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DeviceClientTest, StatusRuleAndTheQuotaAnswer)
{
    // The one body that means a full quota. It counts as deviceQuotaExceeded only for an unsigned
    // POST to /v1/devices answered with 409, with exactly this error text and the integer 100 as
    // limit. The cases below break one of these conditions each and must fall back to the plain
    // status.
    const Json quota{{"error", "device_quota_exceeded"}, {"limit", 100}};
    struct Case {
        const char* what;
        QByteArray method;
        QString path;
        bool sign;
        int status;
        QByteArray body;
        std::optional<CloudError> error;
    };
    const QString enrol = QStringLiteral("/v1/devices");
    // A repeated limit is refused even though both values are 100, because the body is parsed
    // strictly. The 302 is reported as a status like other unexpected ones, and its body is not
    // interpreted.
    const std::vector<Case> cases = {
        {"expected status", "POST", enrol, false, 201, "{}", std::nullopt},
        {"quota", "POST", enrol, false, 409, json::serialize(quota), CloudError::deviceQuotaExceeded()},
        {"quota of 50", "POST", enrol, false, 409, R"({"error":"device_quota_exceeded","limit":50})",
         CloudError::httpStatus(409)},
        {"limit as text", "POST", enrol, false, 409, R"({"error":"device_quota_exceeded","limit":"100"})",
         CloudError::httpStatus(409)},
        {"limit as a fraction", "POST", enrol, false, 409, R"({"error":"device_quota_exceeded","limit":100.5})",
         CloudError::httpStatus(409)},
        {"another error", "POST", enrol, false, 409, R"({"error":"device_id_taken","limit":100})",
         CloudError::httpStatus(409)},
        {"duplicate member", "POST", enrol, false, 409,
         R"({"error":"device_quota_exceeded","limit":100,"limit":100})", CloudError::httpStatus(409)},
        {"not JSON", "POST", enrol, false, 409, "quota", CloudError::httpStatus(409)},
        {"signed request", "POST", enrol, true, 409, json::serialize(quota), CloudError::httpStatus(409)},
        {"another path", "POST", QStringLiteral("/v1/devices/challenges"), false, 409, json::serialize(quota),
         CloudError::httpStatus(409)},
        {"another method", "PUT", enrol, false, 409, json::serialize(quota), CloudError::httpStatus(409)},
        {"server error", "POST", enrol, false, 500, "{}", CloudError::httpStatus(500)},
        {"redirect", "POST", enrol, false, 302, "", CloudError::httpStatus(302)},
    };
    for (const Case& item : cases) {
        transport->answer(item.status, item.body);
        // The expected status is 201 throughout, so 201 is the success here and the other statuses
        // in the table are errors. The sign flag comes from the case because it takes part in
        // recognising the quota answer.
        const auto outcome = run(client.send(item.method, item.path, QByteArray("{}"), authorization(), 201, item.sign));
        if (item.error)
            EXPECT_TRUE(failedWith(outcome, *item.error)) << item.what << ": " << describe(outcome);
        else
            EXPECT_TRUE(std::holds_alternative<QByteArray>(outcome)) << item.what << ": " << describe(outcome);
    }
}

// --- Enrolment -------------------------------------------------------------------------

Json challengeAnswer(const QByteArray& challenge)
{
    // Writes the raw challenge bytes as padded base64, the form in which the client expects them.
    return Json{{"challenge", challenge.toBase64().toStdString()}};
}

TEST_F(DeviceClientTest, EnrolmentSignsTheChallengeAsReceived)
{
    const QByteArray label = cloudlabels::deviceEnrollmentBytes.toByteArray();
    // Pads the label to exactly 256 bytes, the longest challenge that is accepted; the next test
    // shows 257 being refused. The label has to come first, because the client signs only
    // challenges that begin with it.
    const QByteArray challenge = label + QByteArray(256 - label.size(), 'c');
    transport->answer(201, challengeAnswer(challenge));
    // The receipt must repeat the device id exactly, or the enrolment fails although the status is
    // right.
    transport->answer(201, Json{{"id", kDeviceID.toStdString()}});
    const auto outcome = run(client.enroll(authorization()));
    ASSERT_TRUE(std::holds_alternative<Done>(outcome)) << describe(outcome);
    ASSERT_EQ(transport->requests.size(), 2u);

    const CloudHTTPRequest& first = transport->requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.url.path(), QStringLiteral("/v1/devices/challenges"));
    const Json firstBody = json::parseStrict(first.body);
    EXPECT_EQ(firstBody, (Json{{"deviceID", "device-1"}, {"publicKey", kRFCPublic.toBase64().toStdString()}}));

    const CloudHTTPRequest& second = transport->requests[1];
    EXPECT_EQ(second.url.path(), QStringLiteral("/v1/devices"));
    const Json secondBody = json::parseStrict(second.body);
    // Together with the four members read below this shows that nothing else is sent along.
    ASSERT_EQ(secondBody.size(), 4u);
    const QByteArray publicKey = QByteArray::fromBase64(QByteArray::fromStdString(secondBody["publicKey"]));
    const QByteArray sentChallenge = QByteArray::fromBase64(QByteArray::fromStdString(secondBody["challenge"]));
    const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(secondBody["signature"]));
    EXPECT_EQ(secondBody["deviceID"], "device-1");
    EXPECT_EQ(publicKey, kRFCPublic);
    EXPECT_EQ(sentChallenge, challenge);
    EXPECT_EQ(signature.size(), 64);
    // Verified over the decoded challenge bytes, label included. A signature over the base64 text
    // or over the part after the label would not pass.
    EXPECT_TRUE(opensslVerifies(publicKey, challenge, signature));

    // Enrolment goes out with the bearer token alone. The proof headers must be absent from both
    // requests: the signature travels in the second body, and the quota answer is recognised for
    // unsigned requests only.
    for (const CloudHTTPRequest& request : transport->requests) {
        EXPECT_EQ(headerOf(request, "Authorization"), "Bearer access-token");
        EXPECT_EQ(headerOf(request, "Content-Type"), "application/json");
        for (const auto& header : request.headers)
            EXPECT_FALSE(header.first.startsWith("X-Tarnwick-")) << header.first.constData();
    }
}

TEST_F(DeviceClientTest, EnrolmentRefusesChallengesAndReceiptsOutsideTheRules)
{
    const QByteArray label = cloudlabels::deviceEnrollmentBytes.toByteArray();
    const QByteArray quota = R"({"error":"device_quota_exceeded","limit":100})";
    const QByteArray receipt = json::serialize(Json{{"id", kDeviceID.toStdString()}});
    // Describes the two exchanges of an enrolment. Leaving secondStatus empty states that the
    // client must stop after the first answer, before it signs anything.
    struct Case {
        const char* what;
        int firstStatus;
        QByteArray firstBody;
        std::optional<int> secondStatus; // none: no second request may be sent
        QByteArray secondBody;
        std::optional<CloudError> error;
    };
    const auto challenge = [](const QByteArray& bytes) { return json::serialize(challengeAnswer(bytes)); };
    // A challenge needs the enrolment label at its start and at most 256 bytes, so the label alone
    // is enough. One that starts with the action-proof label is refused, which keeps enrolment
    // signatures apart from signed requests. A quota body in answer to the first request stays a
    // plain 409, because the quota rule belongs to /v1/devices. The receipt's id is compared with
    // its case.
    const std::vector<Case> cases = {
        {"label alone", 201, challenge(label), 201, receipt, std::nullopt},
        {"257 bytes", 201, challenge(label + QByteArray(257 - label.size(), 'c')), std::nullopt, {},
         CloudError::invalidResponse()},
        {"shorter than the label", 201, challenge(label.chopped(1)), std::nullopt, {}, CloudError::invalidResponse()},
        {"the proof label", 201, challenge(cloudlabels::deviceActionProofBytes.toByteArray() + "\nc"), std::nullopt,
         {}, CloudError::invalidResponse()},
        {"challenge not base64", 201, R"({"challenge":"***"})", std::nullopt, {}, CloudError::invalidResponse()},
        {"challenge as a number", 201, R"({"challenge":7})", std::nullopt, {}, CloudError::invalidResponse()},
        {"challenge named twice", 201,
         "{\"challenge\":\"" + label.toBase64() + "\",\"challenge\":\"" + label.toBase64() + "\"}", std::nullopt,
         {}, CloudError::invalidResponse()},
        {"challenge refused", 409, quota, std::nullopt, {}, CloudError::httpStatus(409)},
        {"challenge answered 200", 200, challenge(label), std::nullopt, {}, CloudError::httpStatus(200)},
        {"quota", 201, challenge(label), 409, quota, CloudError::deviceQuotaExceeded()},
        {"quota of 10", 201, challenge(label), 409, R"({"error":"device_quota_exceeded","limit":10})",
         CloudError::httpStatus(409)},
        {"taken device ID", 201, challenge(label), 409, R"({"error":"device_id_taken"})", CloudError::httpStatus(409)},
        {"receipt of another case", 201, challenge(label), 201, R"({"id":"Device-1"})", CloudError::invalidResponse()},
        {"receipt without id", 201, challenge(label), 201, "{}", CloudError::invalidResponse()},
        {"receipt not JSON", 201, challenge(label), 201, "ok", CloudError::invalidResponse()},
    };
    for (const Case& item : cases) {
        // Cleared for each case so that an answer left over from a failed case cannot be played in
        // the next one and the count below starts from zero.
        transport->script.clear();
        transport->requests.clear();
        transport->answer(item.firstStatus, item.firstBody);
        if (item.secondStatus)
            transport->answer(*item.secondStatus, item.secondBody);
        const auto outcome = run(client.enroll(authorization()));
        if (item.error)
            EXPECT_TRUE(failedWith(outcome, *item.error)) << item.what << ": " << describe(outcome);
        else
            EXPECT_TRUE(std::holds_alternative<Done>(outcome)) << item.what << ": " << describe(outcome);
        // Tells a refusal of the challenge, with one request, from a refusal of the receipt, with
        // two. The error alone would not do, since both can be invalidResponse.
        EXPECT_EQ(transport->requests.size(), item.secondStatus ? 2u : 1u) << item.what;
    }
}

// --- Account and directory calls ---------------------------------------------------------

TEST_F(DeviceClientTest, BootstrapReadsTheAccountID)
{
    struct Case {
        const char* what;
        int status;
        QByteArray body;
        std::optional<QString> accountID;
        std::optional<CloudError> error;
    };
    // The account id must be a UUID with dashes and without braces, and it is returned as written,
    // capitals included. The version must be the number 1, not the text "1". Unknown members are
    // ignored, but a repeated member spoils the whole answer.
    const std::vector<Case> cases = {
        {"lower case", 200, R"({"version":1,"accountID":"0f8fad5b-d9cb-469f-a165-70867728950e","extra":true})",
         QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), std::nullopt},
        {"capitals kept", 200, R"({"version":1,"accountID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
         QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::nullopt},
        {"version 2", 200, R"({"version":2,"accountID":"0f8fad5b-d9cb-469f-a165-70867728950e"})", std::nullopt,
         CloudError::invalidResponse()},
        {"version as text", 200, R"({"version":"1","accountID":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
         std::nullopt, CloudError::invalidResponse()},
        {"braced UUID", 200, R"({"version":1,"accountID":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})", std::nullopt,
         CloudError::invalidResponse()},
        {"UUID without dashes", 200, R"({"version":1,"accountID":"0f8fad5bd9cb469fa16570867728950e"})", std::nullopt,
         CloudError::invalidResponse()},
        {"not hexadecimal", 200, R"({"version":1,"accountID":"0f8fad5b-d9cb-469f-a165-70867728950g"})", std::nullopt,
         CloudError::invalidResponse()},
        {"account named twice", 200,
         R"({"version":1,"accountID":"0f8fad5b-d9cb-469f-a165-70867728950e","accountID":"1f8fad5b-d9cb-469f-a165-70867728950e"})",
         std::nullopt, CloudError::invalidResponse()},
        {"refused", 401, R"({"error":"invalid_token"})", std::nullopt, CloudError::httpStatus(401)},
    };
    for (const Case& item : cases) {
        transport->answer(item.status, item.body);
        const auto outcome = run(client.bootstrapAccount(kToken));
        if (item.error) {
            EXPECT_TRUE(failedWith(outcome, *item.error)) << item.what << ": " << describe(outcome);
        } else {
            ASSERT_TRUE(std::holds_alternative<QString>(outcome)) << item.what << ": " << describe(outcome);
            EXPECT_EQ(std::get<QString>(outcome), *item.accountID) << item.what;
        }
    }
    // The first case's request stands for all of them. This call takes just a token, with no
    // session or installation, so there is nothing to sign with and the signature header must be
    // missing.
    const CloudHTTPRequest& request = transport->requests.front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.toString(), QStringLiteral("https://cloud.example.test/v1/account/self"));
    EXPECT_FALSE(hasHeader(request, "X-Tarnwick-Signature"));

    // The count still equals the number of cases, so the token with a space was refused before the
    // transport saw a request.
    EXPECT_TRUE(failedWith(run(client.bootstrapAccount(QStringLiteral("a b"))), CloudError::invalidRequest()));
    EXPECT_EQ(transport->requests.size(), cases.size());
}

TEST_F(DeviceClientTest, DirectoryIsTakenWholeOrNotAtAll)
{
    const QByteArray key(32, 'k');
    // Builds a directory of two devices in which the first is always valid and the second is
    // changed by the case. A refused case therefore also shows that the valid first record is not
    // returned on its own.
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json second = deviceJson(QStringLiteral("two"), key);
        change(second);
        return json::serialize(Json{{"devices", Json::array({deviceJson(QStringLiteral("one"), key), second})}});
    };
    struct Case {
        const char* what;
        QByteArray body;
        std::optional<qsizetype> count;
    };
    // Optional or unknown members do no harm, while a missing or mistyped required one voids the
    // list. A 32-byte key is 44 base64 characters ending in one '=', and the 43 characters without
    // it are refused. The last case edits the serialized text because a Json object cannot hold
    // one name twice; it relies on the serializer writing no space after the colon.
    const std::vector<Case> cases = {
        {"two devices", with([](Json&) {}), 2},
        {"empty list", R"({"devices":[]})", 0},
        {"no last seen", with([](Json& d) { d.erase("lastSeenAt"); }), 2},
        {"last seen null", with([](Json& d) { d["lastSeenAt"] = nullptr; }), 2},
        {"unknown member", with([](Json& d) { d["colour"] = "red"; }), 2},
        {"same id twice", with([](Json& d) { d["id"] = "one"; }), std::nullopt},
        {"31-byte key", with([](Json& d) { d["publicKey"] = QByteArray(31, 'k').toBase64().toStdString(); }),
         std::nullopt},
        {"33-byte key", with([](Json& d) { d["publicKey"] = QByteArray(33, 'k').toBase64().toStdString(); }),
         std::nullopt},
        {"unpadded key", with([](Json& d) { d["publicKey"] = QByteArray(32, 'k').toBase64(QByteArray::OmitTrailingEquals).toStdString(); }),
         std::nullopt},
        {"empty id", with([](Json& d) { d["id"] = ""; }), std::nullopt},
        {"129-byte id", with([](Json& d) { d["id"] = std::string(129, 'i'); }), std::nullopt},
        {"128-byte id", with([](Json& d) { d["id"] = std::string(128, 'i'); }), 2},
        {"no online", with([](Json& d) { d.erase("online"); }), std::nullopt},
        {"online as text", with([](Json& d) { d["online"] = "true"; }), std::nullopt},
        {"name as a number", with([](Json& d) { d["displayName"] = 5; }), std::nullopt},
        {"date with a space", with([](Json& d) { d["lastSeenAt"] = "2026-12-28 04:00:00Z"; }), std::nullopt},
        {"devices not a list", R"({"devices":{}})", std::nullopt},
        {"no devices", R"({})", std::nullopt},
        {"devices named twice", R"({"devices":[],"devices":[]})", std::nullopt},
        {"member named twice inside a device", with([](Json&) {}).replace("\"online\":true", "\"online\":true,\"online\":false"),
         std::nullopt},
    };
    for (const Case& item : cases) {
        transport->answer(200, item.body);
        const auto outcome = run(client.listDevices(authorization()));
        // The count says whether the list was taken whole: 2 for two good records and 0 for an
        // empty list, which is a valid answer and not an error.
        if (item.count) {
            ASSERT_TRUE(std::holds_alternative<QList<CloudDevice>>(outcome)) << item.what << ": " << describe(outcome);
            EXPECT_EQ(std::get<QList<CloudDevice>>(outcome).size(), *item.count) << item.what;
        } else {
            EXPECT_TRUE(failedWith(outcome, CloudError::invalidResponse())) << item.what << ": " << describe(outcome);
        }
    }
    const CloudHTTPRequest& request = transport->requests.front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.path(), QStringLiteral("/v1/device-directory"));
    // A GET has no body, so the proof is made over empty bytes.
    expectValidProof(request, QStringLiteral("/v1/device-directory"), {});
}

TEST_F(DeviceClientTest, DirectoryRecordsAreReadInOrderWithTheirTimes)
{
    Json second = deviceJson(QStringLiteral("b"), QByteArray(32, 'b'));
    // With the member gone the expected record holds std::nullopt, not a default date, so "never
    // seen" stays distinct from any real time.
    second.erase("lastSeenAt");
    second["online"] = false;
    transport->answer(200, Json{{"devices", Json::array({deviceJson(QStringLiteral("a"), QByteArray(32, 'a')), second})}});
    const auto outcome = run(client.listDevices(authorization()));
    ASSERT_TRUE(std::holds_alternative<QList<CloudDevice>>(outcome)) << describe(outcome);
    const QList<CloudDevice> expected = {
        CloudDevice{QStringLiteral("a"), QByteArray(32, 'a'), QStringLiteral("Desk"), QStringLiteral("linux"),
                    QDateTime(QDate(2026, 12, 28), QTime(4, 0), Qt::UTC), true},
        CloudDevice{QStringLiteral("b"), QByteArray(32, 'b'), QStringLiteral("Desk"), QStringLiteral("linux"),
                    std::nullopt, false},
    };
    EXPECT_EQ(std::get<QList<CloudDevice>>(outcome), expected);
}

TEST_F(DeviceClientTest, DatesFollowTheInternetDateTimeRule)
{
    struct Case {
        Json value;
        std::optional<qint64> milliseconds;
    };
    const qint64 base = QDateTime(QDate(2026, 12, 28), QTime(4, 5, 6), Qt::UTC).toMSecsSinceEpoch();
    // Fractions of any length are cut to milliseconds: .5 gives 500 and .123456 gives 123. An
    // offset is applied, so 06:05:06+02:00 is the same moment as 04:05:06Z. The 'T', a zone and
    // digits after a point are required, and the day must exist. Null is refused here although the
    // directory accepts it for lastSeenAt, so the directory has to handle it before decoding a
    // date.
    const std::vector<Case> cases = {
        {"2026-12-28T04:05:06Z", base},
        {"2026-12-28T04:05:06.250Z", base + 250},
        {"2026-12-28T04:05:06.5Z", base + 500},
        {"2026-12-28T04:05:06.123456Z", base + 123},
        {"2026-12-28T06:05:06+02:00", base},
        {"2026-12-28T06:05:06.1+02:00", base + 100},
        {"2026-12-28 04:05:06Z", std::nullopt},
        {"2026-12-28T04:05:06", std::nullopt},
        {"2026-12-28T04:05:06.Z", std::nullopt},
        {"2026-12-28", std::nullopt},
        {"2026-02-30T04:05:06Z", std::nullopt},
        {1798430706, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& item : cases) {
        // Stays empty when decodeDate throws, so one comparison covers refused values and decoded
        // ones.
        std::optional<qint64> decoded;
        try {
            decoded = TarnwickDeviceClient::decodeDate(item.value).toMSecsSinceEpoch();
        } catch (const CloudError& error) {
            EXPECT_EQ(error, CloudError::invalidResponse());
        }
        EXPECT_EQ(decoded, item.milliseconds) << item.value.dump();
    }
}

TEST_F(DeviceClientTest, PresenceMustNameThisDeviceAndItsKey)
{
    struct Case {
        const char* what;
        Json body;
        bool accepted;
    };
    // The answer must be a single record whose id and key both match the installation. Either one
    // alone is not enough, and a list holding the right record is refused as well.
    const std::vector<Case> cases = {
        {"this device", deviceJson(kDeviceID, kRFCPublic), true},
        {"another key", deviceJson(kDeviceID, QByteArray(32, 'k')), false},
        {"another device", deviceJson(QStringLiteral("device-2"), kRFCPublic), false},
        {"a list", Json::array({deviceJson(kDeviceID, kRFCPublic)}), false},
    };
    for (const Case& item : cases) {
        transport->answer(200, item.body);
        const auto outcome = run(client.reportPresence(authorization()));
        if (item.accepted) {
            ASSERT_TRUE(std::holds_alternative<CloudDevice>(outcome)) << item.what << ": " << describe(outcome);
            EXPECT_TRUE(std::get<CloudDevice>(outcome).online);
        } else {
            EXPECT_TRUE(failedWith(outcome, CloudError::invalidResponse())) << item.what << ": " << describe(outcome);
        }
    }
    const CloudHTTPRequest& request = transport->requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.path(), QStringLiteral("/v1/devices/device-1/presence"));
    // The presence call sends an empty JSON object rather than no body, so it carries a
    // Content-Type, and the proof below is made over these two bytes.
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(headerOf(request, "Content-Type"), "application/json");
    expectValidProof(request, QStringLiteral("/v1/devices/device-1/presence"), "{}");
}

TEST_F(DeviceClientTest, UpdateChecksItsFieldsBeforeSending)
{
    struct Case {
        const char* what;
        std::optional<QString> name;
        std::optional<QString> platform;
        std::optional<Json> body; // none: refused before sending
    };
    // Names are counted in Unicode scalars, not in UTF-16 units: 64 emoji are 128 units and still
    // pass. Spaces around a name are sent unchanged, but a name made only of whitespace is
    // refused, the ideographic space included. The platform is matched with its case, and a call
    // that changes nothing is refused.
    const std::vector<Case> cases = {
        {"64 scalars", QString(64, QLatin1Char('n')), std::nullopt, Json{{"displayName", std::string(64, 'n')}}},
        {"65 scalars", QString(65, QLatin1Char('n')), std::nullopt, std::nullopt},
        {"64 scalars outside the BMP", QStringLiteral("😀").repeated(64), std::nullopt,
         Json{{"displayName", QStringLiteral("😀").repeated(64).toStdString()}}},
        {"65 scalars outside the BMP", QStringLiteral("😀").repeated(65), std::nullopt, std::nullopt},
        {"surrounding spaces kept", QStringLiteral("  Desk  "), std::nullopt, Json{{"displayName", "  Desk  "}}},
        {"only spaces", QStringLiteral("   "), std::nullopt, std::nullopt},
        {"only an ideographic space", QStringLiteral("\u3000"), std::nullopt, std::nullopt},
        {"tab inside", QStringLiteral("a\tb"), std::nullopt, std::nullopt},
        {"line feed inside", QStringLiteral("a\nb"), std::nullopt, std::nullopt},
        {"format character", QStringLiteral("a\u202eb"), std::nullopt, std::nullopt},
        {"platform only", std::nullopt, QStringLiteral("linux"), Json{{"platform", "linux"}}},
        {"both", QStringLiteral("Desk"), QStringLiteral("macos"), Json{{"displayName", "Desk"}, {"platform", "macos"}}},
        {"capital platform", std::nullopt, QStringLiteral("Linux"), std::nullopt},
        {"unknown platform", std::nullopt, QStringLiteral("beos"), std::nullopt},
        {"nothing to change", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& item : cases) {
        transport->requests.clear();
        // Queued for refused cases too, so that a request sent by mistake would succeed and be
        // noticed. The id is the requested one, because the client checks it in the answer.
        transport->answer(200, deviceJson(QStringLiteral("other"), QByteArray(32, 'k')));
        const auto outcome = run(client.updateDevice(QStringLiteral("other"), item.name, item.platform, authorization()));
        if (!item.body) {
            EXPECT_TRUE(failedWith(outcome, CloudError::invalidRequest())) << item.what << ": " << describe(outcome);
            EXPECT_TRUE(transport->requests.empty()) << item.what;
            // The refused request did not use up its answer. Without this line the answers would
            // pile up and later cases would be served stale ones.
            transport->script.clear();
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<CloudDevice>(outcome)) << item.what << ": " << describe(outcome);
        ASSERT_EQ(transport->requests.size(), 1u);
        EXPECT_EQ(transport->requests[0].method, "PATCH");
        // Compared as parsed JSON, so the order of members does not matter, while a member for a
        // field that was not given would fail the comparison.
        EXPECT_EQ(json::parseStrict(transport->requests[0].body), *item.body) << item.what;
    }
    EXPECT_TRUE(failedWith(run(client.updateDevice(QStringLiteral(".."), QStringLiteral("x"), std::nullopt,
                                                   authorization())),
                           CloudError::invalidRequest()));
}

TEST_F(DeviceClientTest, UpdateAnswerMustBeTheRequestedDevice)
{
    struct Case {
        const char* what;
        Json body;
        bool accepted;
    };
    // The id in the answer is compared with the decoded id "my desk", not with the escaped form in
    // the URL. The record is held to the same rules as in the directory, so a 16-byte key is
    // refused even under the right id.
    const std::vector<Case> cases = {
        {"requested device", deviceJson(QStringLiteral("my desk"), QByteArray(32, 'k')), true},
        {"another device", deviceJson(QStringLiteral("my-desk"), QByteArray(32, 'k')), false},
        {"short key", deviceJson(QStringLiteral("my desk"), QByteArray(16, 'k')), false},
    };
    for (const Case& item : cases) {
        transport->answer(200, item.body);
        const auto outcome = run(client.updateDevice(QStringLiteral("my desk"), QStringLiteral("Desk"), std::nullopt,
                                                     authorization()));
        EXPECT_EQ(std::holds_alternative<CloudDevice>(outcome), item.accepted) << item.what << ": " << describe(outcome);
    }
    // The body is taken from the request itself, so this checks that the proof covers the very
    // bytes that were sent, however they were serialized.
    expectValidProof(transport->requests.front(), QStringLiteral("/v1/devices/my desk"),
                     transport->requests.front().body);
    EXPECT_EQ(transport->requests.front().url.toEncoded(), "https://cloud.example.test/v1/devices/my%20desk");
}

TEST_F(DeviceClientTest, RevocationAndDeletionExpectTheirStatuses)
{
    // With the expected 204 the body is not looked at, so stray bytes in it do no harm.
    transport->answer(204, QByteArray("ignored"));
    EXPECT_TRUE(std::holds_alternative<Done>(run(client.revokeDevice(kDeviceID, authorization()))));
    EXPECT_EQ(transport->requests.back().method, "DELETE");
    EXPECT_EQ(transport->requests.back().url.path(), QStringLiteral("/v1/devices/device-1"));
    expectValidProof(transport->requests.back(), QStringLiteral("/v1/devices/device-1"), {});
    // Even another success status is an error: a revocation is confirmed by 204 and nothing else.
    transport->answer(200, QByteArray("{}"));
    EXPECT_TRUE(failedWith(run(client.revokeDevice(kDeviceID, authorization())), CloudError::httpStatus(200)));
    EXPECT_TRUE(failedWith(run(client.revokeDevice(QStringLiteral("."), authorization())), CloudError::invalidRequest()));

    struct Case {
        const char* what;
        int status;
        QByteArray body;
        std::optional<CloudError> error;
    };
    // An accepted deletion needs both the status 202 and a receipt with a UUID as deletionID. The
    // status is judged first, so a valid receipt under 200 is reported as httpStatus(200), while a
    // bad or empty receipt under 202 is invalidResponse.
    const std::vector<Case> cases = {
        {"accepted", 202, R"({"deletionID":"5a3e1d2c-0b9f-4e8d-a7c6-b5a4f3e2d1c0"})", std::nullopt},
        {"answered 200", 200, R"({"deletionID":"5a3e1d2c-0b9f-4e8d-a7c6-b5a4f3e2d1c0"})", CloudError::httpStatus(200)},
        {"deletion ID not a UUID", 202, R"({"deletionID":"soon"})", CloudError::invalidResponse()},
        {"no receipt", 202, "", CloudError::invalidResponse()},
    };
    for (const Case& item : cases) {
        transport->answer(item.status, item.body);
        const auto outcome = run(client.deleteAccount(authorization()));
        if (item.error)
            EXPECT_TRUE(failedWith(outcome, *item.error)) << item.what << ": " << describe(outcome);
        else
            EXPECT_TRUE(std::holds_alternative<Done>(outcome)) << item.what << ": " << describe(outcome);
    }
    EXPECT_EQ(transport->requests.back().method, "DELETE");
    EXPECT_EQ(transport->requests.back().url.path(), QStringLiteral("/v1/account/self"));
}

} // namespace
} // namespace tw
