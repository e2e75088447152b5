/*
 * Starts the fake cloud service and signs its test user in, so that a test can begin with a
 * validated access token and subject. start() must succeed first: it creates the transport, the
 * browsers and the configuration that signIn() dereferences. signIn() then passes one attempt
 * through the browser, the callback check, discovery, the code exchange and validation. It stops
 * at the first step that fails and returns text naming that step, and it stores the token and
 * subject after the last step has passed.
 */
#include "cloud/integration/FakeCloudSignIn.h"

#include "cloud/CloudError.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/OIDCAuthTransaction.h"
#include "cloud/OIDCJWTValidator.h"
#include "cloud/OIDCTokenClient.h"
#include "foundation/Error.h"
#include "support/StubBrowser.h"

#include <QCoroTask>
#include <QTimer>

namespace tw::test {

namespace {

// A task's failure as text (the sign-in is a test's preparation: what
// failed is all a caller needs).
template <class T>
QCoro::Task<std::variant<T, QString>> described(QCoro::Task<T> task)
{
    // T must not be QString itself, or the two alternatives of the variant could not be told
    // apart. The CloudError handler comes first so that its case name is used for such errors.
    try {
        co_return co_await std::move(task);
    } catch (const CloudError& error) {
        co_return error.caseName();
    } catch (const std::exception& error) {
        co_return QString::fromUtf8(error.what());
    }
}

} // namespace

// The stub must stay declared before the loopback browser: members are initialised in declaration
// order, and the loopback browser's initialiser calls the stub.
struct FakeCloudAccount::Browsers {
    explicit Browsers(const QSslCertificate& authority) : stub({authority}), loopback(stub.opener()) {}
    StubBrowser stub;
    LoopbackDesktopOIDCBrowser loopback;
};

// Both are defined here because the unique_ptr to Browsers needs the complete type to destroy it,
// and the header just declares that type.
FakeCloudAccount::FakeCloudAccount() = default;
FakeCloudAccount::~FakeCloudAccount() = default;

// When the fake cannot start, the other members stay unset, so the accessors that dereference them
// may not be used.
std::optional<QString> FakeCloudAccount::start()
{
    if (auto missing = cloud_.start())
        return missing;
    CloudTransportConfiguration transportConfiguration;
    transportConfiguration.extraCertificateAuthorities = {cloud_.authority()};
    transport_ = std::make_shared<URLSessionCloudTransport>(transportConfiguration);
    browsers_ = std::make_unique<Browsers>(cloud_.authority());
    configuration_.emplace(CloudConfiguration::make(
        cloud_.apiURL(), cloud_.issuer(), cloud_.issuer() + QStringLiteral("/auth"),
        QString::fromLatin1(CloudConfiguration::nativeClientID), QString::fromLatin1(CloudConfiguration::apiAudience),
        browsers_->loopback.callbackURL().toString()));
    return std::nullopt;
}

std::optional<QString> FakeCloudAccount::signIn()
{
    // One clock for both, so that the validator and the token client judge times alike.
    const auto now = [] { return QDateTime::currentDateTimeUtc(); };
    OIDCJWTValidator validator(*configuration_, transport_, now, QUrl(cloud_.origin()));
    DesktopOIDCTokenClient tokens(transport_, now);
    auto attempt = std::make_shared<OIDCAuthTransaction>(*configuration_, std::nullopt);

    // A page the stub cannot follow ends the attempt instead of the wait.
    std::stop_source deadline;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&deadline] { deadline.request_stop(); });
    limit.start(60000);
    const auto callback = QCoro::waitFor(described(browsers_->loopback.authorize(
        attempt->authorizationURL(), configuration_->callbackURL(),
        OIDCRedirectMatch{attempt->state(), configuration_->issuerText()}, deadline.get_token())));
    limit.stop();
    // The stub's own failure text is added, because the browser's error alone does not tell which
    // page stopped it.
    if (const auto* failure = std::get_if<QString>(&callback))
        return QStringLiteral("browser: ") + *failure + QStringLiteral(" ") + browsers_->stub.failure();

    QString code;
    // acceptCallback throws directly instead of returning a task, so described() cannot cover it.
    try {
        code = attempt->acceptCallback(std::get<QUrl>(callback));
    } catch (const CloudError& error) {
        return QStringLiteral("callback: ") + error.caseName();
    }
    const auto metadata = QCoro::waitFor(described(validator.metadata()));
    if (const auto* failure = std::get_if<QString>(&metadata))
        return QStringLiteral("discovery: ") + *failure;
    const auto exchanged
        = QCoro::waitFor(described(tokens.exchange(code, attempt, std::get<OIDCMetadata>(metadata).tokenEndpoint)));
    if (const auto* failure = std::get_if<QString>(&exchanged))
        return QStringLiteral("code exchange: ") + *failure;
    const auto& credentials = std::get<CloudCredentials>(exchanged);
    const auto identity = QCoro::waitFor(
        described(validator.validate(credentials.idToken, credentials.accessToken, attempt->nonce(), std::nullopt)));
    if (const auto* failure = std::get_if<QString>(&identity))
        return QStringLiteral("validation: ") + *failure;
    // Reached after validation passed; a failed call leaves the values of an earlier sign-in in
    // place.
    accessToken_ = credentials.accessToken;
    subject_ = std::get<OIDCValidatedIdentity>(identity).subject;
    return std::nullopt;
}

} // namespace tw::test
