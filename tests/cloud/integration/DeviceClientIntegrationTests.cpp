// The device client against the fake cloud service on loopback, through the
// program's transport: a real sign-in at the OpenID peer behind the fake's
// front, then bootstrap, enrolment, the directory, presence, renaming and
// revocation, and the service's refusals (a taken device ID, the quota, an
// unknown device, a replayed nonce, a stale proof) and spoiled answers.

#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/TarnwickDeviceClient.h"
#include "cloud/integration/FakeCloudSignIn.h"
#include "foundation/Error.h"
#include "support/FakeCloudFixture.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <variant>

namespace tw {
namespace {

using test::FakeCloudFixture;

struct Cancelled {};
// Success without a result (a task's promise reads a returned monostate as
// no value, so not std::monostate).
struct Done {};

template <class T>
using Outcome = std::variant<T, CloudError, Cancelled>;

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

template <class T>
auto run(QCoro::Task<T> task)
{
    return QCoro::waitFor(settled(std::move(task)));
}

template <class Variant>
std::string describe(const Variant& outcome)
{
    if (const auto* error = std::get_if<CloudError>(&outcome))
        return error->caseName().toStdString();
    if (std::holds_alternative<Cancelled>(outcome))
        return "cancelled";
    return "success";
}

template <class Variant>
bool failedWith(const Variant& outcome, const CloudError& expected)
{
    const auto* error = std::get_if<CloudError>(&outcome);
    return error && *error == expected;
}

// Hands every request to the program's transport; while `replaying`, sends
// it a second time as it stands (the same proof headers) and returns the
// second answer.
class ReplayingTransport final : public CloudHTTPTransport {
public:
    explicit ReplayingTransport(std::shared_ptr<CloudHTTPTransport> inner) : inner_(std::move(inner)) {}

    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token stop) override
    {
        if (!replaying) {
            co_return co_await inner_->send(std::move(request), maxResponseBytes, stop);
        }
        firstAnswer = co_await inner_->send(request, maxResponseBytes, stop);
        co_return co_await inner_->send(std::move(request), maxResponseBytes, stop);
    }

    bool replaying = false;
    std::optional<CloudHTTPResponse> firstAnswer;

private:
    std::shared_ptr<CloudHTTPTransport> inner_;
};

class DeviceClientIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = account.start())
            TW_SKIP_MISSING_PEER(missing->toStdString());
        if (auto failure = account.signIn())
            FAIL() << "sign-in: " << failure->toStdString();
        replaying = std::make_shared<ReplayingTransport>(account.transport());
        client.emplace(account.configuration(), replaying,
                       [this] { return QDateTime::currentDateTimeUtc().addSecs(clockShift); });
        accessToken = account.accessToken();
        subject = account.subject();
        const auto bootstrap = run(client->bootstrapAccount(accessToken));
        ASSERT_TRUE(std::holds_alternative<QString>(bootstrap)) << describe(bootstrap);
        accountID = std::get<QString>(bootstrap);
    }

    CloudDeviceAuthorization authorizationFor(const DeviceInstallation& installation) const
    {
        const TarnwickAccountSession session{QUrl(cloud.issuer()), subject, accountID, installation.deviceID()};
        return CloudDeviceAuthorization(session, installation, accessToken);
    }

    static DeviceInstallation newInstallation()
    {
        return DeviceInstallation(QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    // The installation, enrolled; fails the test otherwise.
    DeviceInstallation enrolled()
    {
        DeviceInstallation installation = newInstallation();
        const auto outcome = run(client->enroll(authorizationFor(installation)));
        EXPECT_TRUE(std::holds_alternative<Done>(outcome)) << describe(outcome);
        return installation;
    }

    QList<CloudDevice> directory(const DeviceInstallation& installation)
    {
        const auto outcome = run(client->listDevices(authorizationFor(installation)));
        EXPECT_TRUE(std::holds_alternative<QList<CloudDevice>>(outcome)) << describe(outcome);
        return std::holds_alternative<QList<CloudDevice>>(outcome) ? std::get<QList<CloudDevice>>(outcome)
                                                                   : QList<CloudDevice>{};
    }

    static QStringList idsOf(const QList<CloudDevice>& devices)
    {
        QStringList ids;
        for (const CloudDevice& device : devices)
            ids.append(device.id);
        return ids;
    }

    test::FakeCloudAccount account;
    FakeCloudFixture& cloud = account.cloud();
    std::shared_ptr<ReplayingTransport> replaying;
    std::optional<TarnwickDeviceClient> client;
    qint64 clockShift = 0;
    QString accessToken;
    QString subject;
    QString accountID;
};

TEST_F(DeviceClientIntegrationTest, EnrolsThenManagesTheAccountsDevices)
{
    EXPECT_EQ(cloud.account().value("accountID").toString(), accountID);

    const DeviceInstallation desk = enrolled();
    const DeviceInstallation laptop = enrolled();
    QList<CloudDevice> devices = directory(desk);
    EXPECT_EQ(idsOf(devices), (QStringList{desk.deviceID(), laptop.deviceID()}));
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].publicKey, desk.publicKeyRepresentation());
    EXPECT_EQ(devices[1].publicKey, laptop.publicKeyRepresentation());
    EXPECT_FALSE(devices[0].lastSeenAt) << "never seen before its first presence";

    const auto present = run(client->reportPresence(authorizationFor(desk)));
    ASSERT_TRUE(std::holds_alternative<CloudDevice>(present)) << describe(present);
    EXPECT_EQ(std::get<CloudDevice>(present).id, desk.deviceID());
    EXPECT_TRUE(std::get<CloudDevice>(present).online);
    EXPECT_TRUE(std::get<CloudDevice>(present).lastSeenAt);

    // A rename keeps the spaces around the name; any device may be renamed.
    const auto renamed = run(client->updateDevice(laptop.deviceID(), QStringLiteral("  工作 laptop  "),
                                                  QStringLiteral("linux"), authorizationFor(desk)));
    ASSERT_TRUE(std::holds_alternative<CloudDevice>(renamed)) << describe(renamed);
    EXPECT_EQ(std::get<CloudDevice>(renamed).displayName, QStringLiteral("  工作 laptop  "));
    EXPECT_EQ(std::get<CloudDevice>(renamed).platform, QStringLiteral("linux"));
    devices = directory(desk);
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[1].displayName, QStringLiteral("  工作 laptop  "));

    const auto revoked = run(client->revokeDevice(laptop.deviceID(), authorizationFor(desk)));
    EXPECT_TRUE(std::holds_alternative<Done>(revoked)) << describe(revoked);
    EXPECT_EQ(idsOf(directory(desk)), QStringList{desk.deviceID()});
    // The revoked device is unknown to the service from now on.
    EXPECT_TRUE(failedWith(run(client->reportPresence(authorizationFor(laptop))), CloudError::httpStatus(403)));
}

TEST_F(DeviceClientIntegrationTest, RefusalsOfTheServiceReachTheCaller)
{
    const DeviceInstallation desk = enrolled();

    // Another key under an enrolled device's ID: refused at the challenge.
    const DeviceInstallation impostor(desk.deviceID());
    cloud.resetCounts();
    EXPECT_TRUE(failedWith(run(client->enroll(authorizationFor(impostor))), CloudError::httpStatus(409)));
    EXPECT_EQ(cloud.requestCount("POST", QStringLiteral("/v1/devices")), 0) << "no enrolment after a refused challenge";

    // A full account, and a refusal that names another limit.
    cloud.setQuota(1);
    EXPECT_TRUE(failedWith(run(client->enroll(authorizationFor(newInstallation()))),
                           CloudError::deviceQuotaExceeded()));
    cloud.setQuota(1, 10);
    EXPECT_TRUE(failedWith(run(client->enroll(authorizationFor(newInstallation()))), CloudError::httpStatus(409)));

    // A device the service never enrolled.
    EXPECT_TRUE(failedWith(run(client->listDevices(authorizationFor(newInstallation()))),
                           CloudError::httpStatus(403)));
    EXPECT_EQ(idsOf(directory(desk)), QStringList{desk.deviceID()});
}

TEST_F(DeviceClientIntegrationTest, AProofCountsOnceAndOnlyWhileFresh)
{
    const DeviceInstallation desk = enrolled();

    replaying->replaying = true;
    EXPECT_TRUE(failedWith(run(client->listDevices(authorizationFor(desk))), CloudError::httpStatus(401)));
    replaying->replaying = false;
    ASSERT_TRUE(replaying->firstAnswer);
    EXPECT_EQ(replaying->firstAnswer->statusCode, 200) << "the first sending of the proof is good";

    // A clock ten minutes behind signs proofs the service finds stale.
    clockShift = -600;
    EXPECT_TRUE(failedWith(run(client->listDevices(authorizationFor(desk))), CloudError::httpStatus(401)));
    clockShift = 0;
    EXPECT_EQ(idsOf(directory(desk)), QStringList{desk.deviceID()});
}

TEST_F(DeviceClientIntegrationTest, SpoiledAnswersThroughTheTransport)
{
    const DeviceInstallation desk = enrolled();
    const QString route = QStringLiteral("/v1/device-directory");
    struct Case {
        const char* what;
        std::function<void()> knob;
        std::optional<CloudError> error;
    };
    const std::vector<Case> cases = {
        {"padded to the limit", [&] { cloud.oversize("GET", route, 131072, 1); }, std::nullopt},
        {"one byte over", [&] { cloud.oversize("GET", route, 131073, 1); }, CloudError::responseTooLarge()},
        {"member named twice", [&] { cloud.duplicateMember("GET", route, QStringLiteral("devices"), std::nullopt, 1); },
         CloudError::invalidResponse()},
        {"redirect", [&] { cloud.redirect("GET", route, cloud.origin() + QStringLiteral("/elsewhere"), 302, 1); },
         CloudError::httpStatus(302)},
        {"server error", [&] { cloud.answerWith("GET", route, 503, "{}", QStringLiteral("application/json"), 1); },
         CloudError::httpStatus(503)},
        {"not JSON", [&] { cloud.answerWith("GET", route, 200, "<html>", QStringLiteral("text/html"), 1); },
         CloudError::invalidResponse()},
    };
    for (const Case& item : cases) {
        item.knob();
        const auto outcome = run(client->listDevices(authorizationFor(desk)));
        if (item.error)
            EXPECT_TRUE(failedWith(outcome, *item.error)) << item.what << ": " << describe(outcome);
        else
            EXPECT_TRUE(std::holds_alternative<QList<CloudDevice>>(outcome)) << item.what << ": " << describe(outcome);
        cloud.clearKnobs();
    }

    // Stopped while the service holds the request: a cancellation, whatever
    // the service does afterwards.
    cloud.resetCounts();
    cloud.stall("GET", route, 1);
    std::stop_source stop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (cloud.requestCount("GET", route) >= 1) {
            poll.stop();
            stop.request_stop();
        }
    });
    poll.start(50);
    const auto stopped = run(client->listDevices(authorizationFor(desk), stop.get_token()));
    poll.stop();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(stopped)) << describe(stopped);
    cloud.clearKnobs();
}

TEST_F(DeviceClientIntegrationTest, DeletesTheAccount)
{
    const DeviceInstallation desk = enrolled();
    const auto deleted = run(client->deleteAccount(authorizationFor(desk)));
    EXPECT_TRUE(std::holds_alternative<Done>(deleted)) << describe(deleted);
    EXPECT_TRUE(cloud.account().value("deleted").toBool());
    // Its devices went with it: a request of its session is refused as that
    // of a deleted account.
    EXPECT_TRUE(failedWith(run(client->listDevices(authorizationFor(desk))), CloudError::accountDeleted()));
    // The next bootstrap finds a new account.
    const auto next = run(client->bootstrapAccount(accessToken));
    ASSERT_TRUE(std::holds_alternative<QString>(next)) << describe(next);
    EXPECT_NE(std::get<QString>(next), accountID);
}

TEST_F(DeviceClientIntegrationTest, ALostDeletionAnswerIsNoSuccess)
{
    const DeviceInstallation desk = enrolled();
    cloud.dropAnswer("DELETE", QStringLiteral("/v1/account/self"));
    const auto outcome = run(client->deleteAccount(authorizationFor(desk)));
    EXPECT_TRUE(failedWith(outcome, CloudError::networkUnavailable())) << describe(outcome);
    // The service carried it out all the same, and it was sent once: the
    // transport never sends a request with effects again.
    EXPECT_EQ(cloud.account().value("accountID").toString(), accountID);
    EXPECT_TRUE(cloud.account().value("deleted").toBool());
    EXPECT_EQ(cloud.requestCount("DELETE", QStringLiteral("/v1/account/self")), 1);
}

// Asked after a lost answer, the account tells whether the deletion went
// through: listed before it, refused as deleted after it.
TEST_F(DeviceClientIntegrationTest, TheAccountSaysWhetherItIsGone)
{
    const DeviceInstallation desk = enrolled();
    const auto before = run(client->accountIsGone(authorizationFor(desk)));
    ASSERT_TRUE(std::holds_alternative<bool>(before)) << describe(before);
    EXPECT_FALSE(std::get<bool>(before));
    cloud.dropAnswer("DELETE", QStringLiteral("/v1/account/self"));
    run(client->deleteAccount(authorizationFor(desk)));
    const auto after = run(client->accountIsGone(authorizationFor(desk)));
    ASSERT_TRUE(std::holds_alternative<bool>(after)) << describe(after);
    EXPECT_TRUE(std::get<bool>(after));
    // So is the presence update, not as a plain refusal.
    EXPECT_TRUE(failedWith(run(client->reportPresence(authorizationFor(desk))), CloudError::accountDeleted()));
}

} // namespace
} // namespace tw
