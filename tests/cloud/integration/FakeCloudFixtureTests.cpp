// The fake cloud service as the account code meets it: a sign-in by the
// program's own browser, attempt, token client and validator against the
// issuer behind the fake's front, then the API with the program's transport
// and keys (enrolment, a device-signed request, a replay), and the knobs.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/OIDCAuthTransaction.h"
#include "cloud/OIDCJWTValidator.h"
#include "cloud/OIDCTokenClient.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <variant>

namespace tw {
namespace {

using test::FakeCloudFixture;
using test::StubBrowser;

// Holds either a task's value or the CloudError that ended it, so that a test can compare the
// error as a plain value.
template <typename T>
using Outcome = std::variant<T, CloudError>;

// Turns a thrown CloudError into the variant's second alternative; without it QCoro::waitFor would
// rethrow the error in the middle of a test. Other exceptions still pass through. The task comes
// in by value, so the coroutine frame owns it for as long as it is awaited.
template <typename T>
QCoro::Task<Outcome<T>> settled(QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error;
    }
}

// Puts the part's size in front of it as four big-endian bytes, so "GET" becomes 00 00 00 03 47 45
// 54. The prefix keeps neighbouring fields apart: without it "ab" then "c" would give the same
// bytes as "a" then "bc".
QByteArray lengthPrefixed(const QByteArray& part)
{
    QByteArray length(4, '\0');
    qToBigEndian(static_cast<quint32>(part.size()), length.data());
    return length + part;
}

// The device-action proof message of the service's protocol.
QByteArray proofMessage(const QString& accountID, const QString& deviceID, const QByteArray& method,
                        const QString& path, const QByteArray& nonce, qint64 sentAt, const QByteArray& body)
{
    // The label is closed by one zero byte, added as a char because a zero inside a C string would
    // end it.
    QByteArray message = QByteArray(FakeCloudFixture::proofLabel) + '\0';
    // The field order is part of what is signed, so a change here changes every signature. For the
    // path "/v1/device-directory" the prefix is 00 00 00 14, for its 20 bytes.
    message += lengthPrefixed(accountID.toUtf8()) + lengthPrefixed(deviceID.toUtf8()) + lengthPrefixed(method) +
               lengthPrefixed(path.toUtf8()) + lengthPrefixed(nonce);
    // The buffer must be eight bytes long, because qToBigEndian writes the full width of the
    // qint64 it is given.
    QByteArray time(8, '\0');
    qToBigEndian(sentAt, time.data());
    // Time and digest have fixed sizes (8 and 32 bytes) and so need no prefix. A request without a
    // body still contributes a digest, that of zero bytes.
    return message + time + QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}

// Gives each test its own fake service and a full set of the program's sign-in objects wired to
// it. googletest builds a new fixture object per test, so knobs, counts and enrolled devices do
// not carry over.
class FakeCloudFixtureTest : public ::testing::Test {
protected:
    // The order follows the data: the running fake supplies the certificate and addresses, the
    // stub supplies the opener for the loopback browser, and that browser supplies the callback
    // URL which the configuration, and through it the validator, needs.
    void SetUp() override
    {
        if (auto missing = cloud.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        CloudTransportConfiguration transportConfiguration;
        // The fake's certificate comes from its own authority, so both the transport here and the
        // stub browser below are told to accept that authority.
        transportConfiguration.extraCertificateAuthorities = {cloud.authority()};
        transport = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        browser = std::make_unique<LoopbackDesktopOIDCBrowser>(stub->opener());
        // Built in place once the fake and the browser exist, since the API, issuer and callback
        // addresses are read from them.
        configuration.emplace(CloudConfiguration::make(
            cloud.apiURL(), cloud.issuer(), cloud.issuer() + QStringLiteral("/auth"),
            QString::fromLatin1(CloudConfiguration::nativeClientID), QString::fromLatin1(CloudConfiguration::apiAudience),
            browser->callbackURL().toString()));
        validator = std::make_unique<OIDCJWTValidator>(*configuration, transport,
                                                       [] { return QDateTime::currentDateTimeUtc(); },
                                                       QUrl(cloud.origin()));
        tokens = std::make_unique<DesktopOIDCTokenClient>(transport, [] { return QDateTime::currentDateTimeUtc(); });
    }

    // The program's sign-in: the attempt's page through the loopback browser
    // (ended after 60 s so that a page the stub cannot follow fails the
    // test), the code exchanged, both tokens validated.
    std::optional<CloudCredentials> signIn()
    {
        // Shared because the token exchange takes the same attempt again after the browser part:
        // its state, nonce and exchange data must belong together.
        auto attempt = std::make_shared<OIDCAuthTransaction>(*configuration, std::nullopt);
        // Declared before the timer, so it outlives the timer whose handler refers to it.
        std::stop_source deadline;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&deadline] { deadline.request_stop(); });
        limit.start(60000);
        // waitFor runs an event loop while the task is pending, which is what lets the timer above
        // fire. A stop at the deadline comes back here as an error, not as a callback URL.
        const auto callback = QCoro::waitFor(
            settled(browser->authorize(attempt->authorizationURL(), configuration->callbackURL(),
                                       OIDCRedirectMatch{attempt->state(), configuration->issuerText()},
                                       deadline.get_token())));
        limit.stop();
        // This method returns a value, and googletest's ASSERT macros need a void function.
        // Failures are therefore recorded with ADD_FAILURE and signalled by an empty result, which
        // the caller must assert on.
        if (std::holds_alternative<CloudError>(callback)) {
            ADD_FAILURE() << std::get<CloudError>(callback) << " " << stub->failure().toStdString();
            return std::nullopt;
        }
        // The callback is checked before its code is used. This call and the discovery after it
        // are not wrapped in settled(), so an error from them leaves signIn() as an exception.
        const QString code = attempt->acceptCallback(std::get<QUrl>(callback));
        const auto metadata = QCoro::waitFor(validator->metadata());
        const auto exchanged = QCoro::waitFor(settled(tokens->exchange(code, attempt, metadata.tokenEndpoint)));
        if (std::holds_alternative<CloudError>(exchanged)) {
            ADD_FAILURE() << std::get<CloudError>(exchanged);
            return std::nullopt;
        }
        const auto credentials = std::get<CloudCredentials>(exchanged);
        // The attempt's nonce ties the ID token to this sign-in. No expected subject is given, as
        // there is no earlier session to compare with.
        const auto identity = QCoro::waitFor(
            settled(validator->validate(credentials.idToken, credentials.accessToken, attempt->nonce(), std::nullopt)));
        if (std::holds_alternative<CloudError>(identity)) {
            ADD_FAILURE() << std::get<CloudError>(identity);
            return std::nullopt;
        }
        return credentials;
    }

    // Sends one request with the bearer token and waits for the answer. An HTTP error status is an
    // ordinary response here (the tests read 401 and 503 from it); a CloudError marks the test as
    // failed and gives a default response.
    CloudHTTPResponse send(const QByteArray& method, const QString& path, const QString& bearer,
                           const QByteArray& body = {}, const QList<std::pair<QByteArray, QByteArray>>& extra = {})
    {
        CloudHTTPRequest request;
        request.url = QUrl(cloud.apiURL() + path);
        request.method = method;
        request.body = body;
        request.setHeader("Authorization", "Bearer " + bearer.toUtf8());
        request.setHeader("Accept", "application/json");
        // The content type is sent just for requests that carry a body.
        if (!body.isEmpty())
            request.setHeader("Content-Type", "application/json");
        for (const auto& header : extra)
            request.setHeader(header.first, header.second);
        // 131072 bytes is the largest answer accepted; the knob test goes one byte over it.
        const auto outcome = QCoro::waitFor(settled(transport->send(request, 131072)));
        if (std::holds_alternative<CloudError>(outcome)) {
            ADD_FAILURE() << method.toStdString() << " " << path.toStdString() << ": " << std::get<CloudError>(outcome);
            return {};
        }
        return std::get<CloudHTTPResponse>(outcome);
    }

    // A body that is not a JSON object gives an empty object, so a later lookup yields an empty
    // string or zero and the comparison fails without a crash.
    static QJsonObject object(const CloudHTTPResponse& response)
    {
        return QJsonDocument::fromJson(response.body).object();
    }

    // Members are destroyed in reverse order: the loopback browser goes before the stub whose
    // opener it was given, and the fake goes last, after its clients.
    FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::unique_ptr<StubBrowser> stub;
    std::unique_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::optional<CloudConfiguration> configuration;
    std::unique_ptr<OIDCJWTValidator> validator;
    std::unique_ptr<DesktopOIDCTokenClient> tokens;
};

TEST_F(FakeCloudFixtureTest, SignInBehindTheFrontThenEnrolmentAndASignedRequest)
{
    const auto credentials = signIn();
    ASSERT_TRUE(credentials);
    const QString token = credentials->accessToken;

    const CloudHTTPResponse bootstrap = send("GET", QStringLiteral("/v1/account/self"), token);
    ASSERT_EQ(bootstrap.statusCode, 200) << bootstrap.body.toStdString();
    const QString accountID = object(bootstrap).value("accountID").toString();
    EXPECT_EQ(object(bootstrap).value("version").toInt(), 1);
    EXPECT_FALSE(QUuid::fromString(accountID).isNull());
    // The fake's own record must agree with what the API answered.
    EXPECT_EQ(cloud.account().value("accountID").toString(), accountID);

    // Enrolment: a challenge for this device's key, signed back.
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    const QString deviceID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The same object serves both enrolment steps: the challenge request has the identifier and
    // key, and the second request adds the challenge and signature to them.
    QJsonObject enrolment{{"deviceID", deviceID}, {"publicKey", QString::fromLatin1(key.publicKey().toBase64())}};
    const CloudHTTPResponse challenged = send("POST", QStringLiteral("/v1/devices/challenges"), token,
                                              QJsonDocument(enrolment).toJson(QJsonDocument::Compact));
    ASSERT_EQ(challenged.statusCode, 201) << challenged.body.toStdString();
    const QByteArray challenge = QByteArray::fromBase64(object(challenged).value("challenge").toString().toLatin1());
    EXPECT_TRUE(challenge.startsWith(FakeCloudFixture::enrolmentLabel));
    enrolment.insert("challenge", QString::fromLatin1(challenge.toBase64()));
    // The signature covers the decoded challenge bytes, not their base64 text.
    enrolment.insert("signature", QString::fromLatin1(key.sign(challenge).toBase64()));
    const CloudHTTPResponse enrolled =
        send("POST", QStringLiteral("/v1/devices"), token, QJsonDocument(enrolment).toJson(QJsonDocument::Compact));
    ASSERT_EQ(enrolled.statusCode, 201) << enrolled.body.toStdString();
    EXPECT_EQ(object(enrolled).value("id").toString(), deviceID);

    // A device-signed directory request, then the same proof again.
    const qint64 sentAt = QDateTime::currentSecsSinceEpoch();
    // The nonce and the time are made once and used both in the signed message and in the headers;
    // a fresh value in either place would break the match.
    const QByteArray nonce = secureRandomBytes(24);
    const QString path = QStringLiteral("/v1/device-directory");
    const QByteArray signature = key.sign(proofMessage(accountID, deviceID, "GET", path, nonce, sentAt, {}));
    // Nonce and signature travel as base64url here, while the enrolment bodies above use standard
    // base64.
    const QList<std::pair<QByteArray, QByteArray>> proof{
        {"X-Tarnwick-Device", deviceID.toUtf8()},
        {"X-Tarnwick-Sent-At", QByteArray::number(sentAt)},
        {"X-Tarnwick-Nonce", base64URLEncode(nonce).toLatin1()},
        {"X-Tarnwick-Signature", base64URLEncode(signature).toLatin1()}};
    const CloudHTTPResponse directory = send("GET", path, token, {}, proof);
    ASSERT_EQ(directory.statusCode, 200) << directory.body.toStdString();
    const QJsonArray devices = object(directory).value("devices").toArray();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.first().toObject().value("id").toString(), deviceID);
    EXPECT_EQ(QByteArray::fromBase64(devices.first().toObject().value("publicKey").toString().toLatin1()),
              key.publicKey());
    // Exactly the same headers are sent again, so the repeated nonce is what sets this request
    // apart from the accepted one.
    const CloudHTTPResponse replayed = send("GET", path, token, {}, proof);
    EXPECT_EQ(replayed.statusCode, 401);
    EXPECT_EQ(object(replayed).value("error").toString(), QStringLiteral("replayed_device_proof"));
    // The refused replay counts too: the counter covers requests received, not requests granted.
    EXPECT_EQ(cloud.requestCount("GET", path), 2);
}

TEST_F(FakeCloudFixtureTest, KnobsReachTheProgramsTransport)
{
    const auto credentials = signIn();
    ASSERT_TRUE(credentials);
    const QString route = QStringLiteral("/v1/account/self");
    // Clears whatever the sign-in added, so that the totals below belong to this test's requests.
    cloud.resetCounts();

    // The last argument limits the knob to one request, so the second request gets the normal
    // answer.
    cloud.answerWith("GET", route, 503, "{}", QStringLiteral("application/json"), 1);
    EXPECT_EQ(send("GET", route, credentials->accessToken).statusCode, 503);
    EXPECT_EQ(send("GET", route, credentials->accessToken).statusCode, 200) << "a knob for one request";

    // A redirect reaches the caller as it is (the transport follows none).
    cloud.redirect("GET", route, cloud.origin() + QStringLiteral("/elsewhere"), 302, 1);
    EXPECT_EQ(send("GET", route, credentials->accessToken).statusCode, 302);

    // 131073 is one byte more than the 131072 the request below allows, the smallest excess that
    // must be refused.
    cloud.oversize("GET", route, 131073, 1);
    CloudHTTPRequest request;
    request.url = QUrl(cloud.apiURL() + route);
    request.setHeader("Authorization", "Bearer " + credentials->accessToken.toUtf8());
    // Sent directly instead of through send(), which would record the expected error as a test
    // failure.
    const auto tooLarge = QCoro::waitFor(settled(transport->send(request, 131072)));
    ASSERT_TRUE(std::holds_alternative<CloudError>(tooLarge));
    EXPECT_EQ(std::get<CloudError>(tooLarge), CloudError::responseTooLarge());

    // The four are the 503, the 200, the 302 and the oversized answer. The wildcard count must
    // also be four, which shows that no other API route was called.
    EXPECT_EQ(cloud.requestCount("GET", route), 4);
    EXPECT_EQ(cloud.requestCount("*", QStringLiteral("/v1/*")), 4);

    // A request with effects whose answer is lost is carried out and counted
    // once: the transport never lets Qt send it again.
    cloud.resetCounts();
    cloud.dropAnswer("DELETE", route);
    // The request keeps its address and bearer token; just the method changes, to one with
    // effects.
    request.method = "DELETE";
    const auto dropped = QCoro::waitFor(settled(transport->send(request, 131072)));
    EXPECT_TRUE(std::holds_alternative<CloudError>(dropped)) << "no answer is no response";
    EXPECT_EQ(cloud.requestCount("DELETE", route), 1);
}

} // namespace
} // namespace tw
