/*
 * Runs PVEClient, the certificate probe and the credential broker against a fake server over TLS,
 * then checks both what the caller gets back and what the server recorded. The fixture gives the
 * fake a known control state, empties its request log and pins its certificate; a test then signs
 * a client in, scripts answers where it needs them, sends, and compares failures and request
 * counts. Counts are absolute, so a test that clears the log after signing in expects a number
 * without the sign-in. The server's control state is changed by reading it, editing it and writing
 * it back. Broker tests add an in-memory keyring on the same pin store.
 */
#include "foundation/SettingsStore.h"
#include "foundation/MemorySecretStore.h"
#include "pve/PVECertificateProbe.h"
#include "pve/PVEClient.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVECredentialBroker.h"
#include "pve/PVERuntimeIssue.h"
#include "pve/PVETestSupport.h"
#include "pve/integration/PVEFakeServerSuite.h"
#include "support/FakePVEServer.h"
#include "support/TestSupport.h"

#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace tw;
using test::describe;
using test::failureOf;
using Validation = PVEConnectionValidationError::Case;

namespace {

// The ID and secret go both into the server's token table and into the clients' sign-ins, so a
// test makes a token fail by changing one side alone.
const char* const tokenID = "root@pam!ci";
const char* const tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";

// Control state, request log and pins are set before the test body, and clients come from
// client(), configured but not signed in. Tests that need another trust setup build their own pin
// store and client beside these.
class PVEClientAgainstFake : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        // Tested before the first use of server, which is null when the fake could not be started;
        // startFailure then holds the reason.
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        // States the whole control object: one user, one token, ticket generation 0 and the
        // primary certificate. The password holds +, & and =, characters with a meaning in form
        // encoding, so a sign-in that failed to escape them would not match the table.
        server->setControl({{"users", {{"root@pam", "pa+ss&w=rd"}}},
                            {"tokens", {{tokenID, tokenSecret}}},
                            {"ticketGeneration", 0},
                            {"certificate", "primary"}});
        // Tests compare requestCount() with fixed numbers such as 1 or 3, which hold only if the
        // log starts out empty.
        server->clearRequests();
        // The pin is stored under the server's authority. Without it a client that allows
        // self-signed certificates refuses with certificateConfirmationRequired before it sends a
        // request.
        pins.pin(server->primaryFingerprint(), server->authority());
    }

    // Configured for the fake in pin mode.
    std::unique_ptr<PVEClient> client(bool allowsSelfSigned = true)
    {
        // Each call gives a separate client with no session, so a wrong sign-in on one leaves
        // another's session alone. The clients work from the fixture's pin store, and a pin added
        // later counts once configure has run again.
        auto out = std::make_unique<PVEClient>(pins);
        out->configure(server->host(), server->port(), allowsSelfSigned);
        return out;
    }

    size_t requestCount() const { return server->requests().size(); }

    // The key is the method, a blank and the escaped path without the query: "GET
    // /api2/json/cluster/tasks" also answers the request that carries limit=20. Scripting the same
    // key again replaces the earlier answer.
    void script(const std::string& request, Json answer)
    {
        // Starts from the current control so that users, tokens, certificate and earlier scripted
        // answers survive; only the one entry under "responses" changes.
        Json control = server->control();
        control["responses"][request] = std::move(answer);
        server->setControl(control);
    }

    // Declared before pins because members are built in declaration order and pins is built from
    // *settings.
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
};

// Looks a header up by name in a recorded request. HTTP header names ignore case, so the keys are
// compared one by one instead of by a direct lookup. A header that was not sent gives a null Json,
// which tests check with is_null() to prove its absence.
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
    // Three requests are expected in all: the check made by authenticateToken, the resource read
    // and the start action. A token session has no ticket, so even the POST goes without cookie
    // and CSRF token.
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(pve->isTokenSession());
    const auto resources = waitFor(pve->request<std::vector<ClusterResource>>(PVEEndpoint::clusterResources()));
    const auto snapshot = PVEClusterSnapshot::make(resources);
    EXPECT_EQ(snapshot.nodes.size(), 2u);
    // An assertion, not an expectation: instances[0] is used below, and with an empty list the
    // test must stop here.
    ASSERT_EQ(snapshot.instances.size(), 2u);
    EXPECT_EQ(snapshot.nodes[0].cpuCores, 8);
    // The action endpoint is built from the instance the server itself reported, so the recorded
    // path also proves that node, kind and ID came through the snapshot: pve1, qemu and 100.
    const QString task = waitFor(pve->request<QString>(
        pvePowerActionEndpoint(PVEInstancePowerAction::start, snapshot.instances[0])));
    EXPECT_TRUE(task.startsWith("UPID:pve1:"));

    // Taken before the wrong sign-in further down, whose request is therefore not part of the
    // three.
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
    // A refused token must leave no half-made session behind: the error is unauthorized and
    // isSignedIn() stays false.
    const auto failure = failureOf(wrong->authenticateToken(tokenID, "nope"));
    EXPECT_TRUE(isPVEError(failure, PVEError::Case::unauthorized)) << describe(failure);
    EXPECT_FALSE(wrong->isSignedIn());
}

TEST_F(PVEClientAgainstFake, PasswordSessionCarriesTicketAndCSRFToken)
{
    // Four requests follow: the sign-in, a GET and two POSTs. The ticket travels as a cookie once
    // there is one, while the CSRF token goes with the POST and is left off the GET.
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
    // The fields are in alphabetical order and escaped as form values: + becomes %2B, & becomes
    // %26 and = becomes %3D. A bare + would be read as a blank by a form decoder, and a bare &
    // would end the password after "pa+ss".
    EXPECT_EQ(requests[0]["body"], "password=pa%2Bss%26w%3Drd&realm=pam&username=root");
    // No ticket exists yet at the sign-in, so a cookie here could only be a stale one.
    EXPECT_TRUE(header(requests[0], "Cookie").is_null());
    EXPECT_TRUE(header(requests[1], "Cookie").get<std::string>().starts_with("PVEAuthCookie=PVE:root@pam:"));
    EXPECT_TRUE(header(requests[1], "CSRFPreventionToken").is_null());
    EXPECT_FALSE(header(requests[2], "CSRFPreventionToken").is_null());
    EXPECT_EQ(requests[3]["body"], "mode=snapshot&storage=local-backup&vmid=105");

    auto wrong = client();
    // The same password with a blank in place of the +. Its refusal shows that the server tells
    // the two apart, so the sign-in above passed because the + was escaped.
    const auto failure = failureOf(wrong->authenticatePassword("root", "pa ss&w=rd", "pam"));
    EXPECT_TRUE(isPVEError(failure, PVEError::Case::unauthorized)) << describe(failure);
}

TEST_F(PVEClientAgainstFake, CertificatePolicyDecidesBeforeAnyRequestByte)
{
    auto pinned = client();
    waitFor(pinned->authenticateToken(tokenID, tokenSecret));
    // This one accepted sign-in is the baseline. The count has to stay at 1 through all the
    // refusals below, which shows that they happen in the handshake or earlier.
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
    // A store over its own settings, so that the fixture's pin for the same authority cannot be
    // found through it.
    PVECertificateTrustStore emptyPins{*otherSettings};
    PVEClient unpinned(emptyPins);
    unpinned.configure(server->host(), server->port(), true);
    failure = failureOf(unpinned.authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::certificateConfirmationRequired)) << describe(failure);
    // With self-signed certificates not allowed, the failure is a plain networkError and not a
    // validation error. The loop below shows that it still maps to tlsFailed and reviewTLS like
    // the other two.
    auto system = client(false);
    failure = failureOf(system->authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(isPVEError(failure, PVEError::Case::networkError)) << describe(failure);
    EXPECT_EQ(requestCount(), 1u);
    // Each refusal is the server's certificate to review, never a retry.
    for (const auto& refused : {failureOf(changed->authenticateToken(tokenID, tokenSecret)),
                                failureOf(unpinned.authenticateToken(tokenID, tokenSecret)),
                                failureOf(system->authenticateToken(tokenID, tokenSecret))}) {
        const ServerRuntimeIssue issue = pveRuntimeIssue(refused);
        EXPECT_EQ(issue.kind, ServerRuntimeIssueKind::tlsFailed) << describe(refused);
        EXPECT_EQ(issue.recovery, ServerRuntimeRecovery::reviewTLS) << describe(refused);
    }
    EXPECT_EQ(requestCount(), 1u);

    // Confirming the new certificate takes effect at the next configure.
    pins.pin(server->secondaryFingerprint(), server->authority());
    // The store already holds the new fingerprint, yet this client still refuses, because it keeps
    // the pin it had at its last configure. The order of pin, configure, authenticate is therefore
    // required.
    failure = failureOf(changed->authenticateToken(tokenID, tokenSecret));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::certificateChanged)) << describe(failure);
    changed->configure(server->host(), server->port(), true);
    waitFor(changed->authenticateToken(tokenID, tokenSecret));
    // One sign-in before the change and one after the new configure; none of the attempts between
    // them was recorded.
    EXPECT_EQ(requestCount(), 2u);
}

// A certificate that a trusted authority signed is still checked against the
// pin, with self-signed certificates allowed or not: a server presenting one
// that is not its pin is refused before any request byte, as one without a
// pin is; only the pinned one is let through.
TEST_F(PVEClientAgainstFake, TrustedCertificatesAreCheckedAgainstThePinToo)
{
    // Done before the "trusted" certificate is presented. The rows with system trust depend on it:
    // a certificate that system trust rejects would end in networkError, as in the test above, and
    // the pin check would not be what decides.
    server->trustAuthority();
    Json control = server->control();
    control["certificate"] = "trusted";
    server->setControl(control);
    struct Case {
        const char* name;
        bool allowsSelfSigned;
        // nullopt leaves the row's store empty, which stands for a server seen for the first time.
        std::optional<QString> pin;
        std::optional<Validation> refusal;  // none: signed in
    };
    // The rows vary the pin under both trust settings. System trust with another pin gives
    // certificateChanged, with no pin certificateConfirmationRequired, and with the matching pin a
    // sign-in, so a trusted authority does not stand in for a pin.
    const Case cases[] = {
        {"system trust, another pin", false, server->primaryFingerprint(), Validation::certificateChanged},
        {"system trust, no pin", false, std::nullopt, Validation::certificateConfirmationRequired},
        {"system trust, its pin", false, server->trustedFingerprint(), std::nullopt},
        {"self-signed allowed, another pin", true, server->primaryFingerprint(), Validation::certificateChanged},
        {"self-signed allowed, its pin", true, server->trustedFingerprint(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row so that the count is exactly 0 for a refusal and 1 for a sign-in,
        // whatever the rows before did.
        server->clearRequests();
        // New settings for each row; a shared store would carry one row's pin into the row that
        // needs none.
        const auto otherSettings = test::makeTemporarySettings();
        PVECertificateTrustStore casePins{*otherSettings};
        if (c.pin)
            casePins.pin(*c.pin, server->authority());
        PVEClient pve(casePins);
        pve.configure(server->host(), server->port(), c.allowsSelfSigned);
        const auto failure = failureOf(pve.authenticateToken(tokenID, tokenSecret));
        if (c.refusal) {
            EXPECT_TRUE(isPVEValidationError(failure, *c.refusal)) << describe(failure);
            EXPECT_EQ(requestCount(), 0u) << "nothing reaches a server whose certificate is not the pin";
            const ServerRuntimeIssue issue = pveRuntimeIssue(failure);
            EXPECT_EQ(issue.recovery, ServerRuntimeRecovery::reviewTLS) << describe(failure);
        } else {
            // failureOf gives a null exception pointer when the call succeeds, so a false value
            // here means signed in.
            EXPECT_FALSE(failure) << describe(failure);
            EXPECT_EQ(requestCount(), 1u);
        }
    }
}

TEST_F(PVEClientAgainstFake, ProbeReadsTheCertificateWithoutSendingARequest)
{
    const auto otherSettings = test::makeTemporarySettings();
    PVECertificateTrustStore emptyPins{*otherSettings};
    // The identity is taken while the store is still empty and is used for both observations. The
    // second one nevertheless finds the pin, so the previous fingerprint comes from the store at
    // the time of the probe.
    const PVEConnectionIdentity identity = test::pveServer(server->host(), server->port()).connectionIdentity(emptyPins);
    const auto first = waitFor(PVECertificateProbe::observeFingerprint(identity, emptyPins));
    EXPECT_EQ(first.fingerprint, server->primaryFingerprint());
    // A SHA-256 digest has 32 bytes: 64 hexadecimal digits and 31 separators between the pairs
    // make 95 characters.
    EXPECT_EQ(first.fingerprint.size(), 95);
    EXPECT_EQ(first.previousFingerprint, std::nullopt);
    EXPECT_TRUE(first.message().startsWith(QStringLiteral("首次连接，请通过独立渠道核对证书。\n\n") + server->authority()
                                           + "\nSHA-256\n"));
    // Pins exactly what was observed, under the authority the observation reports. The certificate
    // stays the same; the stored pin alone switches previousFingerprint from empty to a value and
    // changes the opening of the message.
    emptyPins.pin(first.fingerprint, first.authority);
    const auto again = waitFor(PVECertificateProbe::observeFingerprint(identity, emptyPins));
    EXPECT_EQ(again.previousFingerprint, first.fingerprint);
    EXPECT_TRUE(again.message().startsWith(QStringLiteral("证书已变化")));
    // Both probes reached the server and read its certificate, yet no HTTP request was recorded.
    EXPECT_EQ(requestCount(), 0u);

    auto invalid = identity;
    // Port 0 cannot be connected to. The probe reports it as invalidResponse, not as a network
    // failure.
    invalid.port = 0;
    EXPECT_TRUE(isPVEError(failureOf(PVECertificateProbe::observeFingerprint(invalid, emptyPins)),
                           PVEError::Case::invalidResponse));
}

TEST_F(PVEClientAgainstFake, RedirectsAreRefusedAndErrorShapesMapToErrors)
{
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    // The target differs from the fake server, so following it would lead away from the pinned
    // peer. The client has to report the 302 as an error of its own.
    script("GET /api2/json/cluster/resources",
           {{"status", 302}, {"headers", {{"Location", "https://198.51.100.7/api2/json/cluster/resources"}}}});
    script("GET /api2/json/nodes/pve1/qemu/100/status/current", {{"status", 404}, {"body", ""}});
    // As Proxmox VE answers a failed call: the message in the status line
    // and in the body.
    script("GET /api2/json/nodes/pve1/status",
           {{"status", 500},
            {"reason", "can't lock file '/run/lock/pve-manager/pve1.lck' - got timeout"},
            {"body", R"({"data":null,"message":"can't lock file '/run/lock/pve-manager/pve1.lck' - got timeout\n"})"}});
    // Cleared after the sign-in, so that the final count can be compared directly with the number
    // of rows.
    server->clearRequests();

    // A server that answered says so, with its status and its words.
    struct Row {
        PVEEndpoint endpoint;
        std::optional<QByteArray> body;
        PVEError expected;
    } rows[] = {
        {PVEEndpoint::clusterResources(), std::nullopt, PVEError::httpStatus(302, "Found")},
        {PVEEndpoint::nodeStatus("pve9"), std::nullopt, PVEError::httpStatus(595, "no such cluster node 'pve9' (500)")},
        {PVEEndpoint::nodes(), std::nullopt,
         PVEError::httpStatus(501, "Method 'GET /api2/json/nodes' not implemented")},
        {PVEEndpoint::vzdump("pve1"), QByteArray("vmid=100"),
         PVEError::httpStatus(400, "Bad Request; storage: property is missing and it is not optional")},
        {PVEEndpoint::nodeStatus("pve1"), std::nullopt,
         PVEError::httpStatus(500, "can't lock file '/run/lock/pve-manager/pve1.lck' - got timeout")},
        {PVEEndpoint::guest(PVEEndpoint::Case::guestStatus, PVEGuestKind::qemu, "pve1", 100), std::nullopt,
         PVEError::hostNotFound()},
    };
    // The 500 row carries its text twice, in the status line and in the body, where it ends in a
    // line break; the expected error has it once and without the break. The 400 row joins the
    // status text and the complaint about the field with "; ". An empty 404 for a guest becomes
    // hostNotFound instead of an httpStatus.
    for (const auto& row : rows) {
        const auto failure = failureOf(pve->send(row.endpoint, row.body));
        try {
            std::rethrow_exception(failure);
        } catch (const PVEError& error) {
            // Compares the whole error. isPVEError would check the case alone and let a wrong
            // status or a lost message pass.
            EXPECT_EQ(error, row.expected) << row.endpoint.path().toStdString() << ": "
                                           << error.userMessage().toStdString();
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
    // These nodes do not exist, so an httpStatus failure is expected for all three. What matters
    // is the path that was recorded for each.
    for (const char* name : {"a/b", "%", "x?y#z"})
        EXPECT_TRUE(isPVEError(failureOf(pve->send(PVEEndpoint::nodeStatus(name))), PVEError::Case::httpStatus));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    // The slash becomes %2F and stays inside the node's segment; sent raw, it would split the name
    // into two path steps.
    EXPECT_EQ(requests[0]["path"], "/api2/json/nodes/a%2Fb/status");
    EXPECT_EQ(requests[1]["path"], "/api2/json/nodes/%25/status");
    EXPECT_EQ(requests[2]["path"], "/api2/json/nodes/x%3Fy%23z/status");
    // A raw ? would have moved "y" into the query and a raw # would have cut off the rest,
    // "/status" included. The empty query shows that neither happened.
    EXPECT_EQ(requests[2]["query"], "");

    // A name of dots would be read as a path step: it is not sent.
    for (const char* name : {"..", "."}) {
        // Escaping does not help here, since URL handling can resolve "." and ".." as path steps:
        // the snapshot name ".." would point the delete at a parent path. The call fails with
        // "Invalid URL" and the count stays at 3.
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

// An answer nested far deeper than any real one is unreadable, whether it
// is the data or the explanation of a failure.
TEST_F(PVEClientAgainstFake, DeeplyNestedAnswersAreRefusedAsUnreadable)
{
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    // Builds arrays nested to the given depth: nested(2) is "[[]]". The brackets are balanced, so
    // the text is valid JSON and depth is the one thing that can make it unreadable.
    const auto nested = [](int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); };
    const PVEEndpoint config = PVEEndpoint::guest(PVEEndpoint::Case::guestConfig, PVEGuestKind::qemu, "pve1", 100);
    const std::string configRequest = "GET /api2/json/nodes/pve1/qemu/100/config";

    // Nesting at the bound still reads (the deep member is no text, so the
    // lenient field is absent).
    script(configRequest, {{"status", 200}, {"body", R"({"data":{"name":"web","description":)" + nested(510) + "}}"}});
    const VMConfig readable = waitFor(pve->request<VMConfig>(config));
    EXPECT_EQ(readable.name, QStringLiteral("web"));
    EXPECT_FALSE(readable.description);

    // 511 arrays make a depth of 513, one past the bound. 100000 is far beyond it and must end in
    // the same orderly parsingFailed, not in an exhausted stack.
    for (const int levels : {511, 100000}) {
        SCOPED_TRACE(levels);
        script(configRequest,
               {{"status", 200}, {"body", R"({"data":{"name":"web","description":)" + nested(levels) + "}}"}});
        const auto failure = failureOf(pve->request<VMConfig>(config));
        EXPECT_TRUE(isPVEValidationError(failure, Validation::parsingFailed)) << describe(failure);
    }

    // A failure whose explanation cannot be read is explained by its status line.
    script("GET /api2/json/nodes/pve1/status",
           {{"status", 500}, {"reason", "got timeout"}, {"body", R"({"message":)" + nested(30000) + "}"}});
    const auto failure = failureOf(pve->send(PVEEndpoint::nodeStatus("pve1")));
    try {
        std::rethrow_exception(failure);
    } catch (const PVEError& error) {
        EXPECT_EQ(error, PVEError::httpStatus(500, "got timeout")) << error.userMessage().toStdString();
    } catch (...) {
        ADD_FAILURE() << describe(failure);
    }
}

TEST_F(PVEClientAgainstFake, ByteLimitsStallsAndCancellation)
{
    auto pve = client();
    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    // The wrapping takes 11 bytes: 9 for {"data":" and 2 for "}. Filling the rest with x makes the
    // body exactly as long as the limit.
    const std::string exact = "{\"data\":\"" + std::string(PVEClient::rawReadByteLimit - 11, 'x') + "\"}";
    ASSERT_EQ(exact.size(), size_t(PVEClient::rawReadByteLimit));
    script("GET /api2/json/cluster/tasks", {{"status", 200}, {"body", exact}});
    EXPECT_EQ(waitFor(pve->readRaw(PVEEndpoint::clusterTasks())).size(), PVEClient::rawReadByteLimit);
    EXPECT_EQ(server->requests().back()["query"], "limit=20");
    // One blank after the closing brace is still valid JSON, so the refusal can come from the
    // length alone: the limit itself is accepted and one byte more is not.
    script("GET /api2/json/cluster/tasks", {{"status", 200}, {"body", exact + " "}});
    auto failure = failureOf(pve->readRaw(PVEEndpoint::clusterTasks()));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::responseTooLarge)) << describe(failure);
    // readRaw does not accept just any endpoint: a guest's configuration is refused with
    // invalidResponse, although request<VMConfig> reads the same endpoint.
    EXPECT_TRUE(isPVEError(failureOf(pve->readRaw(PVEEndpoint::guest(PVEEndpoint::Case::guestConfig,
                                                                     PVEGuestKind::qemu, "pve1", 100))),
                           PVEError::Case::invalidResponse));

    // A stalled answer ends at once when the caller stops waiting.
    script("GET /api2/json/cluster/resources", {{"stallSeconds", 5}});
    std::stop_source stop;
    const QObject frame; // the timer ends with this frame, whenever the request ends
    // Fires from the event loop while failureOf waits. The lambda holds stop by reference; frame
    // is declared after stop and so destroyed before it, which disconnects the timer while the
    // reference is still valid.
    QTimer::singleShot(200, &frame, [&stop] { stop.request_stop(); });
    QElapsedTimer clock;
    clock.start();
    failure = failureOf(pve->send(PVEEndpoint::clusterResources(), std::nullopt, std::nullopt, stop.get_token()));
    EXPECT_TRUE(isCancellation(failure)) << describe(failure);
    // The stop comes after about 200 ms and the stall lasts 5 seconds. A limit of 3000 ms leaves
    // room for a slow machine and still catches a client that waits for the stall to end.
    EXPECT_LT(clock.elapsed(), 3000);

    // After invalidate nothing is sent until configure.
    const size_t before = requestCount();
    pve->invalidate();
    // The session was valid until invalidate. The call now fails with targetChanged before
    // anything is sent, and is not reported as a missing sign-in.
    failure = failureOf(pve->send(PVEEndpoint::clusterTasks()));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::targetChanged)) << describe(failure);
    EXPECT_EQ(requestCount(), before);
}

// The broker over a keyring in memory and the fake server.
class PVEBrokerAgainstFake : public PVEClientAgainstFake {
protected:
    // The order of these members matters: keychain is built from secrets and revisions, and broker
    // from keychain and the inherited pins. Moving one above what it uses would hand over an
    // object that is not built yet.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    PVECredentialBroker broker{keychain, pins};

    // Counts password sign-ins by the path of the ticket request. Token sign-ins use no ticket and
    // do not show up here.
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
    // Saving puts the password in the keyring and sends nothing; the total of 5 at the end has no
    // room for another request.
    waitFor(broker.savePassword(lab, "root", "pa+ss&w=rd", "pam"));
    // Not configured or signed in here: withSession does both from the server entry and the saved
    // credential.
    PVEClient pve(pins);
    // Passed as a callable because the broker may have to run it again. In the second withSession
    // it runs twice, once with the expired ticket and once after the new sign-in.
    auto read = [&] { return pve.request<std::vector<ClusterResource>>(PVEEndpoint::clusterResources()); };
    EXPECT_EQ(waitFor(broker.withSession(pve, lab, read)).size(), 5u);
    EXPECT_EQ(signIns(), 1u);

    Json control = server->control();
    control["ticketGeneration"] = 1;  // every ticket issued so far expires
    server->setControl(control);
    // The caller sees the normal result and no error: the refused read, the new sign-in and the
    // repeated read all happen inside withSession.
    EXPECT_EQ(waitFor(broker.withSession(pve, lab, read)).size(), 5u);
    EXPECT_EQ(signIns(), 2u);
    EXPECT_EQ(requestCount(), 5u);  // sign-in, read, refused read, sign-in, read
}

TEST_F(PVEBrokerAgainstFake, RejectedCredentialStopsAutomaticSignIns)
{
    const ManagedServer lab = test::pveServer(server->host(), server->port());
    waitFor(broker.saveToken(lab, tokenID, tokenSecret));
    Json control = server->control();
    // The server now expects another secret for the same ID, while the keyring keeps the old one.
    // This copy of control is kept and edited again below to undo the change.
    control["tokens"][tokenID] = "rotated";
    server->setControl(control);

    PVEClient pve(pins);
    using Mode = PVECredentialBroker::SignIn;
    EXPECT_TRUE(isPVEError(failureOf(broker.signIn(pve, lab, Mode::automatic)), PVEError::Case::unauthorized));
    EXPECT_TRUE(broker.isRejected(lab.id));
    const size_t afterRefusal = requestCount();
    // The broker answers these from the rejection it remembers, with the same unauthorized error.
    // Without that memory, automatic refreshes would keep sending a bad credential.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(isPVEError(failureOf(broker.signIn(pve, lab, Mode::automatic)), PVEError::Case::unauthorized));
    EXPECT_EQ(requestCount(), afterRefusal);  // the server heard nothing more

    // The user forces a refresh: tried again (and refused again).
    EXPECT_TRUE(isPVEError(failureOf(broker.signIn(pve, lab, Mode::forced)), PVEError::Case::unauthorized));
    // A forced sign-in gets past the remembered rejection, but for exactly one request; the
    // refusal does not start a retry.
    EXPECT_EQ(requestCount(), afterRefusal + 1);

    // Saving the credential again lets automatic sign-ins through.
    control["tokens"][tokenID] = tokenSecret;
    server->setControl(control);
    // The secret is the same as the one saved before. It is the act of saving that clears the
    // rejection, not a changed value.
    waitFor(broker.saveToken(lab, tokenID, tokenSecret));
    EXPECT_FALSE(broker.isRejected(lab.id));
    waitFor(broker.signIn(pve, lab, Mode::automatic));
    EXPECT_TRUE(pve.isTokenSession());
}

namespace {

// True only for a console session error with the expected case. Success and errors of other types
// give false, so a test fails on them instead of being ended by an exception.
bool isDirectConsoleError(const std::exception_ptr& failure, PVEDirectConsoleSessionError::Case expected)
{
    try {
        // A null pointer means the call did not fail, and rethrowing a null exception pointer is
        // undefined behaviour.
        if (failure)
            std::rethrow_exception(failure);
    } catch (const PVEDirectConsoleSessionError& error) {
        return error.value() == expected;
    } catch (...) {
    }
    return false;
}

} // namespace

TEST_F(PVEClientAgainstFake, DirectConsoleSessionCarriesTheEscapedTicketAndExpiresAfterFortySeconds)
{
    auto pve = client();
    EXPECT_TRUE(pve->websocketHeaders().empty()) << "no headers before a sign-in";
    waitFor(pve->authenticatePassword(QStringLiteral("root"), QStringLiteral("pa+ss&w=rd"), QStringLiteral("pam")));
    // A fixed time passed in by the test, so that issuedAt and expiresAt can be compared exactly
    // without reading the clock.
    const Date issued = Date::fromReferenceSeconds(800000000);
    const PVEDirectConsoleSession session =
        waitFor(pve->makeDirectConsoleSession(QStringLiteral("pve1"), 101, true, issued));

    const QUrl& address = session.webSocketURL;
    EXPECT_EQ(address.scheme(), QStringLiteral("wss"));
    EXPECT_EQ(address.host(), server->host());
    EXPECT_EQ(address.port(), server->port());
    EXPECT_EQ(address.path(), QStringLiteral("/api2/json/nodes/pve1/qemu/101/vncwebsocket"));
    const QString query = address.query(QUrl::FullyEncoded);
    // The ticket has a colon after PVEVNC, which appears as %3A. Left raw, a + in the ticket could
    // be read as a blank by the server and the ticket would no longer match.
    EXPECT_TRUE(query.startsWith(QStringLiteral("port=5901&vncticket=PVEVNC%3A"))) << query.toStdString();
    EXPECT_TRUE(query.endsWith(QStringLiteral("a%2Bb%2Fc%3D"))) << "the ticket's + / = are escaped";
    // Decoding the query gives back the ticket unchanged, and the same ticket serves as the RFB
    // password. Both have to come from one vncproxy answer.
    EXPECT_EQ(QUrlQuery(address).queryItemValue(QStringLiteral("vncticket"), QUrl::FullyDecoded), session.rfbPassword);
    EXPECT_TRUE(session.rfbPassword.startsWith(QStringLiteral("PVEVNC:")));
    // The ticket sits in the query, so the redacted address drops the query as a whole and keeps
    // the path.
    EXPECT_FALSE(session.redactedWebSocketURL.hasQuery());
    EXPECT_EQ(session.redactedWebSocketURL.path(), address.path());
    EXPECT_EQ(session.expiresAt, issued.addingSeconds(40));
    EXPECT_EQ(session.issuedAt, issued);
    EXPECT_EQ(session.expectedHost, server->host());
    EXPECT_TRUE(session.allowInsecureTLS);
    // cookieValue is the bare ticket without the cookie's name; whoever builds the header from it
    // has to put "PVEAuthCookie=" in front.
    EXPECT_EQ(QStringLiteral("PVEAuthCookie=") + session.cookieValue, pve->websocketHeaders().at(QStringLiteral("Cookie")));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["path"], "/api2/json/nodes/pve1/qemu/101/vncproxy");
    EXPECT_FALSE(header(requests[1], "CSRFPreventionToken").is_null());
}

TEST_F(PVEClientAgainstFake, DirectConsoleSessionRefusesWhatCannotFormASafeAddress)
{
    // A usable answer, with a valid port and a ticket. In the rows that use it, the node name is
    // the one thing left to refuse.
    const Json ticketAnswer{{"status", 200}, {"body", R"({"data":{"port":"5901","ticket":"PVEVNC:x"}})"}};
    struct Row {
        const char* name;
        QString node;
        qint64 vmid;
        std::optional<Json> answer;  // scripted vncproxy answer
        // A function instead of an error value, because the rows end in three different error
        // types.
        std::function<bool(const std::exception_ptr&)> expected;
        size_t requestsAfterSignIn;
        // Holds for rows that leave it out. Rows with an odd node name give the escaped path,
        // since the scripted answer is found by the path as sent: "pve 1" becomes pve%201.
        std::string answeredPath = "/api2/json/nodes/pve1/qemu/101/vncproxy";
    };
    using Case = PVEDirectConsoleSessionError::Case;
    // Captures the case by value, because the returned function outlives this call and is run
    // later from the table.
    auto direct = [](Case c) { return [c](const std::exception_ptr& f) { return isDirectConsoleError(f, c); }; };
    // The two port rows fail differently: a missing port gives invalidResponse, while 70000 lies
    // above 65535, the highest TCP port, and gives parsingFailed. An empty ticket and guest ID 0
    // are both invalidProxy.
    const Row rows[] = {
        // The node is checked once the server has answered (the request
        // carries it as one escaped segment).
        {"blank in the node", QStringLiteral("pve 1"), 101, ticketAnswer, direct(Case::invalidNode), 1,
         "/api2/json/nodes/pve%201/qemu/101/vncproxy"},
        {"slash in the node", QStringLiteral("a/b"), 101, ticketAnswer, direct(Case::invalidNode), 1,
         "/api2/json/nodes/a%2Fb/qemu/101/vncproxy"},
        {"guest id 0", QStringLiteral("pve1"), 0, std::nullopt, direct(Case::invalidProxy), 1},
        {"empty console ticket", QStringLiteral("pve1"), 101,
         Json{{"status", 200}, {"body", R"({"data":{"port":"5901","ticket":""}})"}}, direct(Case::invalidProxy), 1},
        {"no port", QStringLiteral("pve1"), 101,
         Json{{"status", 200}, {"body", R"({"data":{"ticket":"PVEVNC:x"}})"}},
         [](const std::exception_ptr& f) { return isPVEError(f, PVEError::Case::invalidResponse); }, 1},
        {"port out of range", QStringLiteral("pve1"), 101,
         Json{{"status", 200}, {"body", R"({"data":{"port":"70000","ticket":"PVEVNC:x"}})"}},
         [](const std::exception_ptr& f) { return isPVEValidationError(f, Validation::parsingFailed); }, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json control = server->control();
        // Drops the scripted answer of the row before, so that a row without one gets the fake's
        // own reply.
        control.erase("responses");
        if (row.answer)
            control["responses"]["POST " + row.answeredPath] = *row.answer;
        server->setControl(control);
        auto pve = client();
        waitFor(pve->authenticatePassword(QStringLiteral("root"), QStringLiteral("pa+ss&w=rd"), QStringLiteral("pam")));
        // Each row signs in with a new client; clearing afterwards leaves just the vncproxy
        // request to be counted.
        server->clearRequests();
        const auto failure = failureOf(pve->makeDirectConsoleSession(row.node, row.vmid, true, Date::now()));
        EXPECT_TRUE(row.expected(failure)) << describe(failure);
        EXPECT_EQ(requestCount(), row.requestsAfterSignIn);
    }
}

TEST_F(PVEClientAgainstFake, ConsolesNeedAPasswordSession)
{
    auto pve = client();
    // Without a session the failure is unauthorized. With a token session it becomes a console
    // error that asks for a password sign-in, so the caller can tell which step is needed.
    EXPECT_TRUE(isPVEError(failureOf(pve->makeDirectConsoleSession(QStringLiteral("pve1"), 101, true, Date::now())),
                           PVEError::Case::unauthorized));
    // Building a web console session is synchronous, so it throws directly and needs no failureOf.
    EXPECT_THROW(pve->makeWebConsoleSession(QStringLiteral("pve1"), 101, QStringLiteral("web"), true, true), PVEError);
    EXPECT_EQ(requestCount(), 0u);

    waitFor(pve->authenticateToken(tokenID, tokenSecret));
    const auto direct = failureOf(pve->makeDirectConsoleSession(QStringLiteral("pve1"), 101, true, Date::now()));
    EXPECT_TRUE(isDirectConsoleError(direct, PVEDirectConsoleSessionError::Case::requiresPasswordAuthentication))
        << describe(direct);
    try {
        pve->makeWebConsoleSession(QStringLiteral("pve1"), 101, QStringLiteral("web"), true, true);
        ADD_FAILURE() << "a token session opened a web console";
    } catch (const PVEError& error) {
        EXPECT_EQ(error.value(), PVEError::Case::consoleRequiresPasswordAuthentication);
    }
    // A token session is refused consoles here but still has websocket headers, with the token in
    // Authorization in place of a ticket cookie.
    EXPECT_EQ(pve->websocketHeaders().at(QStringLiteral("Authorization")),
              QStringLiteral("PVEAPIToken=") + tokenID + QLatin1Char('=') + tokenSecret);
}

TEST_F(PVEClientAgainstFake, WebConsoleSessionEscapesEveryValueAsOneQueryItem)
{
    auto pve = client();
    waitFor(pve->authenticatePassword(QStringLiteral("root"), QStringLiteral("pa+ss&w=rd"), QStringLiteral("pam")));
    // Put in raw, "&node=evil" would add a second node item, # would start a fragment, and %, +
    // and the blank could decode to something else.
    const QString name = QStringLiteral("web&node=evil#frag %+/");
    const PVEWebConsoleSession vm = pve->makeWebConsoleSession(QStringLiteral("pve1"), 100, name, true, true);
    const PVEWebConsoleSession ct = pve->makeWebConsoleSession(QStringLiteral("pve1"), 101, QStringLiteral("db"), false, false);

    EXPECT_EQ(vm.url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(vm.url.path(), QStringLiteral("/"));
    EXPECT_FALSE(vm.url.hasFragment());
    QStringList keys;
    for (const auto& [key, value] : QUrlQuery(vm.url).queryItems(QUrl::FullyDecoded))
        keys.append(key);
    // The exact list in its exact order: an item smuggled in through the name would appear as an
    // extra key.
    EXPECT_EQ(keys, (QStringList{"console", "novnc", "vmid", "vmname", "node", "cmd", "resize", "CSRFPreventionToken"}));
    const QUrlQuery query(vm.url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("console")), QStringLiteral("kvm"));
    // Decoding has to return the name character for character, which rules out both missing and
    // double escaping.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("vmname"), QUrl::FullyDecoded), name);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("node")), QStringLiteral("pve1"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("resize")), QStringLiteral("scale"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("CSRFPreventionToken"), QUrl::FullyDecoded), *vm.csrfToken);
    EXPECT_TRUE(vm.isGraphical);
    EXPECT_FALSE(vm.cookieValue.isEmpty());
    EXPECT_FALSE(vm.cookieValue.startsWith(QStringLiteral("PVEAuthCookie=")));
    EXPECT_EQ(vm.expectedHost, server->host());

    keys.clear();
    for (const auto& [key, value] : QUrlQuery(ct.url).queryItems())
        keys.append(key);
    // A container console has xtermjs where the VM has novnc, and no resize item, which goes with
    // the graphical view.
    EXPECT_EQ(keys, (QStringList{"console", "xtermjs", "vmid", "vmname", "node", "cmd", "CSRFPreventionToken"}));
    EXPECT_EQ(QUrlQuery(ct.url).queryItemValue(QStringLiteral("console")), QStringLiteral("lxc"));
    EXPECT_FALSE(ct.isGraphical);
    // The client was configured to allow self-signed certificates, yet this is false: the value
    // follows the flags of the call, not the client's setting.
    EXPECT_FALSE(ct.allowInsecureTLS);
    EXPECT_NE(vm.id, ct.id);
    EXPECT_EQ(requestCount(), 1u) << "only the sign-in: building a web session sends nothing";
}
