#include "foundation/SettingsStore.h"
#include "foundation/MemorySecretStore.h"
#include "pve/PVECertificateProbe.h"
#include "pve/PVEClient.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVECredentialBroker.h"
#include "pve/PVETestSupport.h"
#include "support/FakePVEServer.h"
#include "support/TestSupport.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace tw;
using test::describe;
using test::failureOf;
using Validation = PVEConnectionValidationError::Case;

namespace {

const char* const tokenID = "root@pam!ci";
const char* const tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";

class PVEClientAgainstFake : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new test::FakePVEServer;
        if (auto failure = server->start()) {
            startFailure = *failure;
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        server->setControl({{"users", {{"root@pam", "pa+ss&w=rd"}}},
                            {"tokens", {{tokenID, tokenSecret}}},
                            {"ticketGeneration", 0},
                            {"certificate", "primary"}});
        server->clearRequests();
        pins.pin(server->primaryFingerprint(), server->authority());
    }

    // Configured for the fake in pin mode.
    std::unique_ptr<PVEClient> client(bool allowsSelfSigned = true)
    {
        auto out = std::make_unique<PVEClient>(pins);
        out->configure(server->host(), server->port(), allowsSelfSigned);
        return out;
    }

    size_t requestCount() const { return server->requests().size(); }

    void script(const std::string& request, Json answer)
    {
        Json control = server->control();
        control["responses"][request] = std::move(answer);
        server->setControl(control);
    }

    static inline test::FakePVEServer* server = nullptr;
    static inline QString startFailure;
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
};

Json header(const Json& request, const char* name)
{
    const Json& headers = request["headers"];
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (QString::fromStdString(it.key()).compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return nullptr;
}

} // namespace

TEST_F(PVEClientAgainstFake, TokenSessionSendsTheTokenOnceAndNoCSRFHeader)
{
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(pve->isTokenSession());
    const auto resources = waitFor(pve->request<std::vector<ClusterResource>>(PVEEndpoint::clusterResources()));
    const auto snapshot = PVEClusterSnapshot::make(resources);
    EXPECT_EQ(snapshot.nodes.size(), 2u);
    ASSERT_EQ(snapshot.instances.size(), 2u);
    EXPECT_EQ(snapshot.nodes[0].cpuCores, 8);
    const QString task = waitFor(pve->request<QString>(
        pvePowerActionEndpoint(PVEInstancePowerAction::start, snapshot.instances[0])));
    EXPECT_TRUE(task.startsWith("UPID:pve1:"));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(header(request, "Authorization"), std::string("PVEAPIToken=") + tokenID + "=" + tokenSecret);
        EXPECT_TRUE(header(request, "CSRFPreventionToken").is_null()) << request["path"];
        EXPECT_TRUE(header(request, "Cookie").is_null());
    }
    EXPECT_EQ(requests[2]["method"], "POST");
    EXPECT_EQ(requests[2]["path"], "/api2/json/nodes/pve1/qemu/100/status/start");

    auto wrong = client();
    const auto failure = failureOf(wrong->authenticateToken(tokenID, "nope"));
    EXPECT_TRUE(isPVEError(failure, PVEError::Case::unauthorized)) << describe(failure);
    EXPECT_FALSE(wrong->isSignedIn());
}

TEST_F(PVEClientAgainstFake, PasswordSessionCarriesTicketAndCSRFToken)
{
    auto pve = client();
    waitFor(pve->authenticatePassword("root", "pa+ss&w=rd", "pam"));
    EXPECT_FALSE(pve->isTokenSession());
    const VMConfig config = waitFor(
        pve->request<VMConfig>(PVEEndpoint::guest(PVEEndpoint::Case::guestConfig, PVEGuestKind::qemu, "pve1", 100)));
    EXPECT_EQ(config.memory, 2048);  // sent as a string
    EXPECT_EQ(config.agent, QStringLiteral("1"));
    const VNCProxyInfo shell = waitFor(pve->request<VNCProxyInfo>(PVEEndpoint::nodeTermProxy("pve1")));
    EXPECT_EQ(shell.port, 5900);  // sent as a string
    const QString backup = waitFor(pve->startBackup("pve1", 105, "local-backup"));
    EXPECT_TRUE(backup.startsWith("UPID:pve1:"));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["body"], "password=pa%2Bss%26w%3Drd&realm=pam&username=root");
    EXPECT_TRUE(header(requests[0], "Cookie").is_null());
    EXPECT_TRUE(header(requests[1], "Cookie").get<std::string>().starts_with("PVEAuthCookie=PVE:root@pam:"));
    EXPECT_TRUE(header(requests[1], "CSRFPreventionToken").is_null());
    EXPECT_FALSE(header(requests[2], "CSRFPreventionToken").is_null());
    EXPECT_EQ(requests[3]["body"], "mode=snapshot&storage=local-backup&vmid=105");

    auto wrong = client();
    const auto failure = failureOf(wrong->authenticatePassword("root", "pa ss&w=rd", "pam"));
    EXPECT_TRUE(isPVEError(failure, PVEError::Case::unauthorized)) << describe(failure);
}

TEST_F(PVEClientAgainstFake, CertificatePolicyDecidesBeforeAnyRequestByte)
{
    auto pinned = client();
    waitFor(pinned->authenticateToken(tokenID, tokenSecret));
    ASSERT_EQ(requestCount(), 1u);

    // The server now shows another certificate: refused, nothing reaches it.
    Json control = server->control();
    control["certificate"] = "secondary";
    server->setControl(control);
    auto changed = client();
    auto failure = failureOf(changed->authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::certificateChanged)) << describe(failure);

    // Without a pin nothing is even attempted; system trust refuses the
    // self-signed certificate.
    const auto otherSettings = test::makeTemporarySettings();
    PVECertificateTrustStore emptyPins{*otherSettings};
    PVEClient unpinned(emptyPins);
    unpinned.configure(server->host(), server->port(), true);
    failure = failureOf(unpinned.authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::certificateConfirmationRequired)) << describe(failure);
    auto system = client(false);
    failure = failureOf(system->authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(isPVEError(failure, PVEError::Case::networkError)) << describe(failure);
    EXPECT_EQ(requestCount(), 1u);

    // Confirming the new certificate takes effect at the next configure.
    pins.pin(server->secondaryFingerprint(), server->authority());
    failure = failureOf(changed->authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::certificateChanged)) << describe(failure);
    changed->configure(server->host(), server->port(), true);
    waitFor(changed->authenticateToken(tokenID, tokenSecret));
    EXPECT_EQ(requestCount(), 2u);
}

TEST_F(PVEClientAgainstFake, ProbeReadsTheCertificateWithoutSendingARequest)
{
    const auto otherSettings = test::makeTemporarySettings();
    PVECertificateTrustStore emptyPins{*otherSettings};
    const PVEConnectionIdentity identity = test::pveServer(server->host(), server->port()).connectionIdentity(emptyPins);
    const auto first = waitFor(PVECertificateProbe::observeFingerprint(identity, emptyPins));
    EXPECT_EQ(first.fingerprint, server->primaryFingerprint());
    EXPECT_EQ(first.fingerprint.size(), 95);
    EXPECT_EQ(first.previousFingerprint, std::nullopt);
    EXPECT_TRUE(first.message().startsWith(QStringLiteral("首次连接，请通过独立渠道核对证书。\n\n") + server->authority()
                                           + "\nSHA-256\n"));
    emptyPins.pin(first.fingerprint, first.authority);
    const auto again = waitFor(PVECertificateProbe::observeFingerprint(identity, emptyPins));
    EXPECT_EQ(again.previousFingerprint, first.fingerprint);
    EXPECT_TRUE(again.message().startsWith(QStringLiteral("证书已变化")));
    EXPECT_EQ(requestCount(), 0u);

    auto invalid = identity;
    invalid.port = 0;
    EXPECT_TRUE(isPVEError(failureOf(PVECertificateProbe::observeFingerprint(invalid, emptyPins)),
                           PVEError::Case::invalidResponse));
}

TEST_F(PVEClientAgainstFake, RedirectsAreRefusedAndErrorShapesMapToErrors)
{
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    script("GET /api2/json/cluster/resources",
           {{"status", 302}, {"headers", {{"Location", "https://198.51.100.7/api2/json/cluster/resources"}}}});
    script("GET /api2/json/nodes/pve1/qemu/100/status/current", {{"status", 404}, {"body", ""}});
    server->clearRequests();

    struct Row {
        PVEEndpoint endpoint;
        std::optional<QByteArray> body;
        PVEError expected;
    } rows[] = {
        {PVEEndpoint::clusterResources(), std::nullopt, PVEError::connectionFailed("HTTP 302")},
        {PVEEndpoint::nodeStatus("pve9"), std::nullopt, PVEError::connectionFailed("HTTP 595")},
        {PVEEndpoint::nodes(), std::nullopt, PVEError::connectionFailed("HTTP 501")},
        {PVEEndpoint::vzdump("pve1"), QByteArray("vmid=100"), PVEError::connectionFailed("HTTP 400")},
        {PVEEndpoint::guest(PVEEndpoint::Case::guestStatus, PVEGuestKind::qemu, "pve1", 100), std::nullopt,
         PVEError::hostNotFound()},
    };
    for (const auto& row : rows) {
        const auto failure = failureOf(pve->send(row.endpoint, row.body));
        try {
            std::rethrow_exception(failure);
        } catch (const PVEError& error) {
            EXPECT_EQ(error, row.expected) << row.endpoint.path().toStdString();
        } catch (...) {
            ADD_FAILURE() << row.endpoint.path().toStdString() << ": " << describe(failure);
        }
    }
    // The redirect was not followed: one request per row.
    EXPECT_EQ(requestCount(), std::size(rows));
}

TEST_F(PVEClientAgainstFake, NamesFromAnswersStayInTheirSegment)
{
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    server->clearRequests();
    for (const char* name : {"a/b", "%", "x?y#z"})
        EXPECT_TRUE(isPVEError(failureOf(pve->send(PVEEndpoint::nodeStatus(name))), PVEError::Case::connectionFailed));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/api2/json/nodes/a%2Fb/status");
    EXPECT_EQ(requests[1]["path"], "/api2/json/nodes/%25/status");
    EXPECT_EQ(requests[2]["path"], "/api2/json/nodes/x%3Fy%23z/status");
    EXPECT_EQ(requests[2]["query"], "");

    // A name of dots would be read as a path step: it is not sent.
    for (const char* name : {"..", "."}) {
        const auto failure = failureOf(pve->send(PVEEndpoint::guestSnapshot(
            PVEEndpoint::Case::deleteGuestSnapshot, PVEGuestKind::qemu, "pve1", 100, name)));
        try {
            std::rethrow_exception(failure);
        } catch (const PVEError& error) {
            EXPECT_EQ(error, PVEError::connectionFailed("Invalid URL"));
        } catch (...) {
            ADD_FAILURE() << describe(failure);
        }
    }
    EXPECT_EQ(requestCount(), 3u);
}

TEST_F(PVEClientAgainstFake, ByteLimitsStallsAndCancellation)
{
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    const std::string exact = "{\"data\":\"" + std::string(PVEClient::rawReadByteLimit - 11, 'x') + "\"}";
    ASSERT_EQ(exact.size(), size_t(PVEClient::rawReadByteLimit));
    script("GET /api2/json/cluster/tasks", {{"status", 200}, {"body", exact}});
    EXPECT_EQ(waitFor(pve->readRaw(PVEEndpoint::clusterTasks())).size(), PVEClient::rawReadByteLimit);
    EXPECT_EQ(server->requests().back()["query"], "limit=20");
    script("GET /api2/json/cluster/tasks", {{"status", 200}, {"body", exact + " "}});
    auto failure = failureOf(pve->readRaw(PVEEndpoint::clusterTasks()));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::responseTooLarge)) << describe(failure);
    EXPECT_TRUE(isPVEError(failureOf(pve->readRaw(PVEEndpoint::guest(PVEEndpoint::Case::guestConfig,
                                                                     PVEGuestKind::qemu, "pve1", 100))),
                           PVEError::Case::invalidResponse));

    // A stalled answer ends at once when the caller stops waiting.
    script("GET /api2/json/cluster/resources", {{"stallSeconds", 5}});
    std::stop_source stop;
    QTimer::singleShot(200, [&stop] { stop.request_stop(); });
    QElapsedTimer clock;
    clock.start();
    failure = failureOf(pve->send(PVEEndpoint::clusterResources(), std::nullopt, std::nullopt, stop.get_token()));
    EXPECT_TRUE(isCancellation(failure)) << describe(failure);
    EXPECT_LT(clock.elapsed(), 3000);

    // After invalidate nothing is sent until configure.
    const size_t before = requestCount();
    pve->invalidate();
    failure = failureOf(pve->send(PVEEndpoint::clusterTasks()));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::targetChanged)) << describe(failure);
    EXPECT_EQ(requestCount(), before);
}

// The broker over a keyring in memory and the fake server.
class PVEBrokerAgainstFake : public PVEClientAgainstFake {
protected:
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    PVECredentialBroker broker{keychain, pins};

    size_t signIns() const
    {
        size_t count = 0;
        for (const auto& request : server->requests())
            count += request["path"] == "/api2/json/access/ticket" ? 1 : 0;
        return count;
    }
};

TEST_F(PVEBrokerAgainstFake, ExpiredTicketSignsInAgainOnce)
{
    const ManagedServer lab = test::pveServer(server->host(), server->port());
    waitFor(broker.savePassword(lab, "root", "pa+ss&w=rd", "pam"));
    PVEClient pve(pins);
    auto read = [&] { return pve.request<std::vector<ClusterResource>>(PVEEndpoint::clusterResources()); };
    EXPECT_EQ(waitFor(broker.withSession(pve, lab, read)).size(), 5u);
    EXPECT_EQ(signIns(), 1u);

    Json control = server->control();
    control["ticketGeneration"] = 1;  // every ticket issued so far expires
    server->setControl(control);
    EXPECT_EQ(waitFor(broker.withSession(pve, lab, read)).size(), 5u);
    EXPECT_EQ(signIns(), 2u);
    EXPECT_EQ(requestCount(), 5u);  // sign-in, read, refused read, sign-in, read
}

TEST_F(PVEBrokerAgainstFake, RejectedCredentialStopsAutomaticSignIns)
{
    const ManagedServer lab = test::pveServer(server->host(), server->port());
    waitFor(broker.saveToken(lab, tokenID, tokenSecret));
    Json control = server->control();
    control["tokens"][tokenID] = "rotated";
    server->setControl(control);

    PVEClient pve(pins);
    using Mode = PVECredentialBroker::SignIn;
    EXPECT_TRUE(isPVEError(failureOf(broker.signIn(pve, lab, Mode::automatic)), PVEError::Case::unauthorized));
    EXPECT_TRUE(broker.isRejected(lab.id));
    const size_t afterRefusal = requestCount();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(isPVEError(failureOf(broker.signIn(pve, lab, Mode::automatic)), PVEError::Case::unauthorized));
    EXPECT_EQ(requestCount(), afterRefusal);  // the server heard nothing more

    // The user forces a refresh: tried again (and refused again).
    EXPECT_TRUE(isPVEError(failureOf(broker.signIn(pve, lab, Mode::forced)), PVEError::Case::unauthorized));
    EXPECT_EQ(requestCount(), afterRefusal + 1);

    // Saving the credential again lets automatic sign-ins through.
    control["tokens"][tokenID] = tokenSecret;
    server->setControl(control);
    waitFor(broker.saveToken(lab, tokenID, tokenSecret));
    EXPECT_FALSE(broker.isRejected(lab.id));
    waitFor(broker.signIn(pve, lab, Mode::automatic));
    EXPECT_TRUE(pve.isTokenSession());
}
