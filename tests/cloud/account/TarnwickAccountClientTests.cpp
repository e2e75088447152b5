/*
 * Drives the account client through sign-in, restore, refresh, sign-out, deletion and signed vault
 * requests against a scripted cloud, identity provider, keyring and vault sender, which one
 * AccountHarness holds together. A test scripts those parts, runs client operations, then compares
 * the name of the failure ("none" for success), the calls counted and what the keyring still
 * holds. Overlapping operations are staged with gates: one operation is started, the test waits
 * until it is held, runs another, then opens the gate. A gate has to be set before the operation
 * that should stop at it starts. Access tokens are numbered by grant, so access-1 comes from the
 * sign-in and access-2 from the next refresh or fresh browser sign-in.
 */
#include "cloud/account/AccountClientTestKit.h"

#include "cloud/CloudTestPrinting.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using Route = QString;
// These strings are the keys into the scripted cloud's call counts, status and body overrides,
// dropped answers and gates. Method and path form one key, so reading and deleting the account are
// counted and scripted apart although their path is the same.
const Route kDirectory = QStringLiteral("GET /v1/device-directory");
const Route kChallenge = QStringLiteral("POST /v1/devices/challenges");
const Route kEnrol = QStringLiteral("POST /v1/devices");
const Route kBootstrap = QStringLiteral("GET /v1/account/self");
const Route kDelete = QStringLiteral("DELETE /v1/account/self");

// Builds a scripted reply. Without a body argument it carries an empty JSON object, so a case that
// gives just a status has no error code for the client to act on, and the outcome follows from the
// status alone.
CloudHTTPResponse answer(int status, QByteArray body = QByteArrayLiteral("{}"))
{
    return CloudHTTPResponse{status, std::move(body)};
}

// Together with a 403, this code is what lets a vault request go through the browser again. A 403
// with another code ends the session instead, as the step-up cases near the end show.
const QByteArray kRecentAuth = QByteArrayLiteral(R"({"error":"recent_authentication_required"})");

// GoogleTest builds a new fixture object for each test, so keyring, counters and scripts start
// fresh. The helpers read the member h. Table-driven tests declare their own h inside the loop,
// which hides the member; there the helpers would report on the wrong harness, so those loops
// query their local h directly.
class AccountClient : public ::testing::Test {
protected:
    AccountHarness h;
    const QUrl issuer() const { return h.configuration.issuer(); }
    bool signedIn() const { return h.client->session().has_value(); }
    bool remembered() const { return h.keyring->rememberedSession(issuer()).has_value(); }
    // Looks tokens up by scope and not by the current session, so a test can keep the scope and
    // still ask after the session has ended.
    bool tokensStored(const CloudCredentialScope& scope) const { return h.keyring->credentials(scope).has_value(); }
    bool installationStored() const { return h.keyring->installation(h.identity()).has_value(); }
};

// ---------------------------------------------------------------------------
// Sign-in

TEST_F(AccountClient, FirstSignInEnrolsThisComputerAndTheNextOnlyChecksTheDirectory)
{
    const auto session = h.signIn();
    EXPECT_EQ(session.accountID, QString::fromLatin1(ScriptedCloud::kAccountID));
    // The device ID must equal its own lower-case form, so an ID with an upper-case letter fails
    // here.
    EXPECT_EQ(session.deviceID, session.deviceID.toLower());
    EXPECT_EQ(h.cloud->callsTo(kChallenge), 1);
    EXPECT_EQ(h.cloud->callsTo(kEnrol), 1);
    // Only the check after enrolment reads the directory.
    EXPECT_EQ(h.cloud->callsTo(kDirectory), 1);
    // The keyring returns an optional, so this comparison also fails when nothing was remembered.
    EXPECT_EQ(h.keyring->rememberedSession(issuer()), session);
    EXPECT_TRUE(tokensStored(CloudCredentialScope::of(session)));
    // The interactive sign-in asks for no maximum age.
    EXPECT_EQ(h.provider->authorizeMaxAges.back(), std::nullopt);

    // Signed in: the session comes back without a browser.
    EXPECT_EQ(h.signIn(), session);
    EXPECT_EQ(h.provider->authorizeCalls, 1);

    run(h.client->signOut());
    // The installation key outlived the sign-out, so this sign-in checks it against the directory
    // and does not enrol again: enrolments stay at 1 while directory reads go from 1 to 2.
    EXPECT_EQ(h.signIn(), session);
    EXPECT_EQ(h.cloud->callsTo(kEnrol), 1);
    EXPECT_EQ(h.cloud->callsTo(kDirectory), 2);
}

TEST_F(AccountClient, ConcurrentSignInsShareOneBrowserFlowAndStoreTheTokensOnce)
{
    // Holds the first sign-in in the browser step so that the second arrives while it is still
    // running. Without the gate the first could finish early, and the second would just be handed
    // the existing session, which proves nothing about sharing.
    h.provider->authorizeGate = std::make_shared<Gate>();
    auto first = start(h.client->signIn());
    auto second = start(h.client->signIn());
    ASSERT_TRUE(waitUntil([&] { return h.provider->authorizeGate->waiting() == 1; }, kWaitMs));
    h.provider->authorizeGate->open();
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(failureOf(first), "none");
    EXPECT_EQ(failureOf(second), "none");
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(h.provider->authorizeCalls, 1);
    // Both callers get the same session, but the tokens are written by the shared run and not once
    // per caller.
    EXPECT_EQ(h.keyring->credentialSaves(), 1);
}

TEST_F(AccountClient, SignOutWhileTheBrowserIsOpenEndsTheSignInAsSessionChanged)
{
    h.provider->authorizeGate = std::make_shared<Gate>();
    auto signingIn = start(h.client->signIn());
    ASSERT_TRUE(waitUntil([&] { return h.provider->authorizeGate->waiting() == 1; }, kWaitMs));
    // Runs to its end while the browser gate is still closed: a sign-out does not wait for the
    // sign-in it interrupts.
    run(h.client->signOut());
    // The browser returns later; its callback is refused.
    h.provider->authorizeGate->open();
    ASSERT_TRUE(finish(signingIn));
    EXPECT_EQ(failureOf(signingIn), "sessionChanged");
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(remembered());
    EXPECT_EQ(h.keyring->credentialCount(), 0);
    // No bootstrap call means the late grant was dropped before it was used at the account
    // service.
    EXPECT_EQ(h.cloud->callsTo(kBootstrap), 0);
}

TEST_F(AccountClient, SignInIsRefusedWhileRestoreOrSignOutRuns)
{
    h.signIn();
    // Restarting drops the session in memory but keeps the keyring, so the restore below has a
    // remembered session to refresh and can be held at the provider.
    h.restart();
    h.provider->refreshGate = std::make_shared<Gate>();
    auto restoring = start(h.client->restoreSession());
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    // The sign-in is refused, not queued behind the restore. If it waited, this line could not
    // finish, because the gate is opened on the next one.
    EXPECT_EQ(failureOfRun(h.client->signIn()), "operationInProgress");
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(restoring));
    EXPECT_EQ(failureOf(restoring), "none");

    h.provider->logoutGate = std::make_shared<Gate>();
    auto signingOut = start(h.client->signOut());
    // The logout call is counted once the provider has been asked, so from here the sign-out is
    // certainly in progress.
    ASSERT_TRUE(waitUntil([&] { return h.provider->logoutCalls == 1; }, kWaitMs));
    EXPECT_EQ(failureOfRun(h.client->signIn()), "operationInProgress");
    h.provider->logoutGate->open();
    ASSERT_TRUE(finish(signingOut));
}

TEST_F(AccountClient, SignInFailuresLeaveNothingBehind)
{
    struct Case {
        const char* what;
        std::function<void(AccountHarness&)> arrange;
        std::string failure;
        // Whether the installation key is still in the keyring after the failure. It separates a
        // sign-in that failed before its key was worth keeping from one that failed later.
        bool installationKept;
    };
    // A failed token save is the one case that keeps the key: enrolment had already succeeded, so
    // the next sign-in can use that key again. The refusals by browser, nonce, bootstrap and
    // enrolment leave no key, and neither does an unavailable session store.
    const std::vector<Case> cases = {
        {"browser refused", [](auto& h) { h.provider->authorizeFailure = CloudError::authorizationDenied(); },
         "authorizationDenied", false},
        {"another nonce", [](auto& h) { h.provider->wrongNonce = true; }, "invalidIdentity", false},
        {"bootstrap refused", [](auto& h) { h.cloud->statusOverride[kBootstrap] = 401; }, "httpStatus(401)", false},
        {"account at its device limit",
         [](auto& h) {
             h.cloud->statusOverride[kEnrol] = 409;
         },
         // A 409 without the quota body is a taken device ID.
         "reauthenticationRequired", false},
        {"tokens cannot be stored", [](auto& h) { h.keyring->failSavingCredentials(1); }, "vaultUnavailable", true},
        {"session store unavailable", [](auto& h) { h.keyring->failSessionStore(true); }, "vaultUnavailable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A harness per case, so that neither a scripted failure nor a stored key carries over
        // into the next one.
        AccountHarness h;
        c.arrange(h);
        EXPECT_EQ(failureOfRun(h.client->signIn()), c.failure);
        // The session store is switched back on before the checks, because the remembered session
        // is read from that same store. The checks should see what the sign-in left, not the
        // scripted failure.
        h.keyring->failSessionStore(false);
        EXPECT_FALSE(h.client->session().has_value());
        EXPECT_FALSE(h.keyring->rememberedSession(h.configuration.issuer()).has_value());
        EXPECT_EQ(h.keyring->credentialCount(), 0);
        EXPECT_EQ(h.keyring->installation(h.identity()).has_value(), c.installationKept);
    }
}

TEST_F(AccountClient, DirectoryWithThisDeviceUnderAnotherKeyIsRefused)
{
    const auto session = h.signIn();
    run(h.client->signOut());
    // The directory still lists this device's ID, but with the public key of an unrelated
    // installation. The local key is unchanged, so the ID matches and the key does not. Sign-in
    // answers invalidResponse and does not enrol again; a restore that meets the same mismatch
    // reports reauthenticationRequired.
    h.cloud->devices[session.deviceID] = DeviceInstallation(QStringLiteral("other")).publicKeyRepresentation();
    EXPECT_EQ(failureOfRun(h.client->signIn()), "invalidResponse");
    EXPECT_FALSE(signedIn());
}

TEST_F(AccountClient, UnknownDeviceIsEnrolledAgainAfterA403)
{
    h.signIn();
    run(h.client->signOut());
    // The service forgot this device: its directory answers 403.
    h.cloud->devices.clear();
    EXPECT_EQ(failureOfRun(h.client->signIn()), "none");
    // One challenge per enrolment: the first sign-in, and the new enrolment after the directory's
    // 403.
    EXPECT_EQ(h.cloud->callsTo(kChallenge), 2);
    // Three directory reads: the check after the first enrolment, the read answered with 403, and
    // the check after the second enrolment.
    EXPECT_EQ(h.cloud->callsTo(kDirectory), 3);
}

TEST(AccountClientWithoutStore, SignInStoresTokensButRemembersNothingAndRestoreIsRefused)
{
    // Passing false gives a client without a store for remembered sessions. Tokens are still saved
    // under their scope, but no session record is written, so there is nothing a restore could
    // start from.
    AccountHarness h(false);
    const auto session = h.signIn();
    EXPECT_TRUE(h.keyring->credentials(CloudCredentialScope::of(session)).has_value());
    EXPECT_FALSE(h.keyring->hasSessionRecord(h.configuration.issuer()));
    // This is a failure, unlike a client that has a store and finds it empty, which succeeds with
    // no session.
    EXPECT_EQ(failureOfRun(h.client->restoreSession()), "invalidConfiguration");
    run(h.client->signOut());
    EXPECT_FALSE(h.keyring->hasSessionRecord(h.configuration.issuer()));
    EXPECT_EQ(h.keyring->credentialCount(), 0);
}

// ---------------------------------------------------------------------------
// Restore

TEST_F(AccountClient, RememberedSessionIsProvenAndRestoredOnceForConcurrentCallers)
{
    const auto session = h.signIn();
    h.restart();
    // A stored record alone does not sign anyone in. The session counts only after the restore has
    // proven it.
    EXPECT_FALSE(signedIn());
    h.provider->refreshGate = std::make_shared<Gate>();
    auto first = start(h.client->restoreSession());
    auto second = start(h.client->restoreSession());
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(failureOf(first), "none");
    EXPECT_EQ(failureOf(second), "none");
    // The outcome holds a value, and the value is itself an optional session because a restore may
    // find nothing; hence the two dereferences.
    EXPECT_EQ(**first->value, session);
    EXPECT_EQ(**second->value, session);
    // Two callers and one refresh: the second call joined the running restore and shared its
    // result.
    EXPECT_EQ(h.provider->refreshCalls, 1);
    EXPECT_EQ(h.client->session(), session);
    // The restored session is returned as it is, without the network.
    const int bootstraps = h.cloud->callsTo(kBootstrap);
    EXPECT_EQ(run(h.client->restoreSession()), session);
    EXPECT_EQ(h.cloud->callsTo(kBootstrap), bootstraps);
}

TEST_F(AccountClient, NothingRememberedRestoresNothing)
{
    // Nothing to restore is a success with an empty result, so a caller can tell it from a restore
    // that failed.
    EXPECT_EQ(run(h.client->restoreSession()), std::nullopt);
    EXPECT_EQ(h.provider->refreshCalls, 0);
}

TEST_F(AccountClient, RememberedSessionsThatCannotBeTrustedAreDiscarded)
{
    struct Case {
        const char* what;
        std::function<void(TarnwickAccountSession&)> change;
        bool accepted;
    };
    // The limit on the subject is 128 bytes. The letter s takes one byte in UTF-8, so 128 of them
    // are just accepted and one more makes 129, which is refused.
    const QString s128 = QString(128, 's');
    // A case changes one field of an otherwise valid session, so a refusal can be put down to that
    // field.
    const std::vector<Case> cases = {
        {"subject of 128 bytes", [&](auto& s) { s.subject = s128; }, true},
        {"subject of 129 bytes", [&](auto& s) { s.subject = s128 + "s"; }, false},
        {"issuer with trailing slash", [](auto& s) { s.issuer = QUrl(s.issuer.toString() + "/"); }, false},
        {"account ID not a UUID", [](auto& s) { s.accountID = "account"; }, false},
        {"empty device ID", [](auto& s) { s.deviceID.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountHarness h;
        TarnwickAccountSession stored{h.configuration.issuer(), QStringLiteral("user-1"),
                                      QString::fromLatin1(ScriptedCloud::kAccountID), QStringLiteral("device-1")};
        c.change(stored);
        // The provider has to issue grants for the stored subject. Otherwise the accepted case of
        // 128 bytes would fail on a mismatch of subjects and say nothing about the length.
        h.provider->subject = stored.subject;
        const DeviceInstallation installation(QStringLiteral("device-1"));
        // The key, the directory entry, the record and the tokens are put in place for the refused
        // cases too. A missing piece therefore cannot be what causes the refusal.
        h.keyring->putInstallation(CloudAccountIdentity{h.configuration.issuer(), stored.subject}, installation);
        h.cloud->devices.insert(QStringLiteral("device-1"), installation.publicKeyRepresentation());
        h.keyring->putSession(h.configuration.issuer(), stored);
        h.keyring->putCredentials(CloudCredentialScope::of(stored), h.provider->freshCredentials());
        const auto outcome = start(h.client->restoreSession());
        ASSERT_TRUE(finish(outcome));
        if (c.accepted) {
            EXPECT_EQ(failureOf(outcome), "none");
            EXPECT_EQ(h.client->session(), stored);
        } else {
            EXPECT_EQ(failureOf(outcome), "invalidIdentity");
            EXPECT_FALSE(h.keyring->hasSessionRecord(h.configuration.issuer()));
            // The record is judged before the provider is asked, so no refresh token is spent on a
            // record that is then thrown away.
            EXPECT_EQ(h.provider->refreshCalls, 0);
        }
    }
}

TEST_F(AccountClient, RestoreOutcomesByWhatFails)
{
    struct Case {
        const char* what;
        // Gets the session as well, because tokens and directory entries are found through its
        // scope and its device ID.
        std::function<void(AccountHarness&, const TarnwickAccountSession&)> arrange;
        std::string failure;
        // Covers the record and the tokens together: the checks below expect both to stay or both
        // to be gone.
        bool rememberedAfter;
        // Tells a failure found in the keyring alone, before any provider call, from one found
        // during or after the refresh. With missing tokens or another device's key the provider is
        // not called.
        bool refreshed;
    };
    // What the failure proves decides whether the session stays remembered. A 401 from the
    // provider or a different account is definite, so record and tokens go. An unreachable network
    // or a 503 says nothing about the account, so both stay and a later restore can succeed.
    const std::vector<Case> cases = {
        {"no stored tokens",
         [](auto& h, const auto& s) { h.keyring->deleteCredentials(CloudCredentialScope::of(s)); }, "sessionChanged",
         false, false},
        {"installation of another device",
         [](auto& h, const auto&) { h.keyring->putInstallation(h.identity(), DeviceInstallation("device-x")); },
         "reauthenticationRequired", false, false},
        {"directory lists another key",
         [](auto& h, const auto& s) {
             // This mismatch comes to light only after the refresh, because the directory is read
             // with a working token; hence refreshed is true here and false for the wrong local
             // key above.
             h.cloud->devices[s.deviceID] = DeviceInstallation("k").publicKeyRepresentation();
         },
         "reauthenticationRequired", false, true},
        {"refresh token revoked",
         [](auto& h, const auto&) { h.provider->refreshFailure = CloudError::httpStatus(401); }, "httpStatus(401)",
         false, true},
        // The service made another account for the same person: the
        // remembered one is gone (what a deleted account's next bootstrap
        // answers).
        {"another account for the token",
         [](auto& h, const auto&) { h.cloud->accountID = "6F9619FF-8B86-D011-B42D-00C04FC96400"; },
         "accountDeleted", false, true},
        {"identity service unreachable",
         [](auto& h, const auto&) { h.provider->refreshFailure = CloudError::networkUnavailable(); },
         "networkUnavailable", true, true},
        {"service failing", [](auto& h, const auto&) { h.cloud->statusOverride[kBootstrap] = 503; },
         "httpStatus(503)", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountHarness h;
        const auto session = h.signIn();
        h.restart();
        // Applied after the sign-in and the restart, so the scripted failure meets the restore and
        // not the sign-in that prepares it.
        c.arrange(h, session);
        EXPECT_EQ(failureOfRun(h.client->restoreSession()), c.failure);
        EXPECT_FALSE(h.client->session().has_value());
        // Only that case names the account found deleted, with its session.
        EXPECT_EQ(h.client->accountFoundDeleted(),
                  c.failure == "accountDeleted" ? std::optional(session) : std::nullopt);
        EXPECT_EQ(h.keyring->rememberedSession(h.configuration.issuer()).has_value(), c.rememberedAfter);
        EXPECT_EQ(h.keyring->credentials(CloudCredentialScope::of(session)).has_value(), c.rememberedAfter);
        EXPECT_EQ(h.provider->refreshCalls > 0, c.refreshed);
        // The installation key stays in every case but another device's.
        EXPECT_TRUE(h.keyring->installation(h.identity()).has_value());
        if (c.rememberedAfter) {
            // A later restore starts over.
            h.provider->refreshFailure.reset();
            h.cloud->statusOverride.clear();
            EXPECT_EQ(run(h.client->restoreSession()), session);
        } else {
            // The failure is reported once. With the record gone, the next restore finds nothing
            // and succeeds with an empty result.
            EXPECT_EQ(run(h.client->restoreSession()), std::nullopt);
        }
    }
}

TEST_F(AccountClient, SignOutWhileRestoreWaitsForTheProviderWritesNoTokens)
{
    const auto session = h.signIn();
    h.restart();
    // Counted after the sign-in, which saved tokens itself, so the comparison at the end sees just
    // what the interrupted restore would add.
    const int saves = h.keyring->credentialSaves();
    h.provider->refreshGate = std::make_shared<Gate>();
    auto restoring = start(h.client->restoreSession());
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    run(h.client->signOut());
    // The restoring session's tokens were handed to the provider's logout.
    EXPECT_EQ(h.provider->lastLogoutSession, session);
    EXPECT_TRUE(h.provider->lastLogoutCredentials.has_value());
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(restoring));
    // The provider's answer arrives after the session has ended. Storing it would put tokens back
    // into the keyring behind a completed sign-out, so the result is dropped and the save count
    // stays the same.
    EXPECT_EQ(failureOf(restoring), "sessionChanged");
    EXPECT_EQ(h.keyring->credentialSaves(), saves);
    EXPECT_EQ(h.keyring->credentialCount(), 0);
    EXPECT_FALSE(signedIn());
}

TEST_F(AccountClient, CancelledOnlyWaiterLeavesTheRestoreToStartOver)
{
    const auto session = h.signIn();
    h.restart();
    h.provider->refreshGate = std::make_shared<Gate>();
    std::stop_source stop;
    auto restoring = start(h.client->restoreSession(stop.get_token()));
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    // The stop is requested while the provider call is held, and the gate opens afterwards. The
    // call may therefore still deliver its answer, but the only caller has left and nobody may end
    // up signed in by it.
    stop.request_stop();
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(restoring));
    EXPECT_EQ(failureOf(restoring), "cancelled");
    EXPECT_FALSE(signedIn());
    h.provider->refreshGate.reset();
    EXPECT_EQ(run(h.client->restoreSession()), session);
    // The second restore makes its own provider call and does not pick up the result of the
    // cancelled one: one call each, two in total.
    EXPECT_EQ(h.provider->refreshCalls, 2);
}

// ---------------------------------------------------------------------------
// Refresh

TEST_F(AccountClient, ConcurrentRefreshesMakeOneProviderCallAndCountOnce)
{
    const auto session = h.signIn();
    // The credential version is how the client notices that an authorization it has kept is out of
    // date, so it has to move when the tokens change.
    const auto before = h.client->credentialVersion();
    h.provider->refreshGate = std::make_shared<Gate>();
    auto first = start(h.client->refreshSession());
    auto second = start(h.client->refreshSession());
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(failureOf(first), "none");
    EXPECT_EQ(failureOf(second), "none");
    EXPECT_EQ(h.provider->refreshCalls, 1);
    // The version rises once per refresh run and not once per caller. Two callers shared this run,
    // so it goes up by 1.
    EXPECT_EQ(h.client->credentialVersion(), before + 1);
    EXPECT_EQ(h.keyring->credentials(CloudCredentialScope::of(session))->accessToken, QStringLiteral("access-2"));
}

TEST_F(AccountClient, RefreshOutcomesByWhatFails)
{
    struct Case {
        const char* what;
        std::function<void(AccountHarness&)> arrange;
        std::string failure;
        bool stillSignedIn;
    };
    // A rejected refresh (400) and a lost network leave the session and its old tokens usable. A
    // 401, a grant for someone else or fresh tokens that cannot be stored end the session. A
    // different account is reported as invalidIdentity here, while a restore reports the same
    // change as accountDeleted.
    const std::vector<Case> cases = {
        {"grant of another subject", [](auto& h) { h.provider->refreshSubject = QStringLiteral("user-2"); },
         "invalidIdentity", false},
        {"another account for the token",
         [](auto& h) { h.cloud->accountID = "6F9619FF-8B86-D011-B42D-00C04FC96400"; }, "invalidIdentity", false},
        {"refresh token rejected", [](auto& h) { h.provider->refreshFailure = CloudError::httpStatus(400); },
         "httpStatus(400)", true},
        {"refresh token revoked", [](auto& h) { h.provider->refreshFailure = CloudError::httpStatus(401); },
         "httpStatus(401)", false},
        {"network down", [](auto& h) { h.provider->refreshFailure = CloudError::networkUnavailable(); },
         "networkUnavailable", true},
        {"keyring refuses the fresh tokens", [](auto& h) { h.keyring->failSavingCredentials(1); }, "sessionChanged",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountHarness h;
        const auto session = h.signIn();
        // Read before the failure is scripted, so the check below can show that a failed refresh
        // has not replaced the stored tokens.
        const auto oldTokens = h.keyring->credentials(CloudCredentialScope::of(session));
        c.arrange(h);
        EXPECT_EQ(failureOfRun(h.client->refreshSession()), c.failure);
        EXPECT_EQ(h.client->session().has_value(), c.stillSignedIn);
        // Holds for every case in the table: a refresh that fails leaves the version at 0, whether
        // or not the session survives it.
        EXPECT_EQ(h.client->credentialVersion(), 0u);
        const auto tokens = h.keyring->credentials(CloudCredentialScope::of(session));
        if (c.stillSignedIn) {
            // An assertion that stops the test, because the optional is dereferenced on the next
            // line.
            ASSERT_TRUE(tokens.has_value());
            EXPECT_EQ(tokens->accessToken, oldTokens->accessToken);
            // The next refresh starts a new run.
            h.provider->refreshFailure.reset();
            EXPECT_EQ(run(h.client->refreshSession()), session);
        } else {
            EXPECT_FALSE(tokens.has_value());
            EXPECT_FALSE(h.keyring->rememberedSession(h.configuration.issuer()).has_value());
            // Losing the session does not remove the installation key, so the computer need not be
            // enrolled anew at the next sign-in.
            EXPECT_TRUE(h.keyring->installation(h.identity()).has_value());
        }
    }
}

TEST_F(AccountClient, SignOutDuringARefreshStoresNothing)
{
    h.signIn();
    h.provider->refreshGate = std::make_shared<Gate>();
    auto refreshing = start(h.client->refreshSession());
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    run(h.client->signOut());
    // A refresh after the sign-out does not join the one still held at the gate. It sees that
    // nobody is signed in and fails at once.
    EXPECT_EQ(failureOfRun(h.client->refreshSession()), "notAuthenticated");
    const int saves = h.keyring->credentialSaves();
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(refreshing));
    EXPECT_EQ(failureOf(refreshing), "sessionChanged");
    EXPECT_EQ(h.keyring->credentialSaves(), saves);
    EXPECT_EQ(h.keyring->credentialCount(), 0);
}

// ---------------------------------------------------------------------------
// Sign-out and the clean-up

TEST_F(AccountClient, SignOutRemovesTokensAndRememberedSessionButKeepsTheInstallation)
{
    const auto session = h.signIn();
    run(h.client->signOut());
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(h.keyring->hasSessionRecord(issuer()));
    EXPECT_EQ(h.keyring->credentialCount(), 0);
    EXPECT_TRUE(installationStored());
    // The provider receives the session and its tokens although both are gone from the keyring by
    // now, so the client has to read them before it deletes them.
    EXPECT_EQ(h.provider->lastLogoutSession, session);
    EXPECT_EQ(h.provider->lastLogoutCredentials->refreshToken, QStringLiteral("refresh-1"));

    // Signed out with nothing remembered: the logout still runs, without a
    // session.
    run(h.client->signOut());
    EXPECT_EQ(h.provider->logoutCalls, 2);
    EXPECT_EQ(h.provider->lastLogoutSession, std::nullopt);
    EXPECT_FALSE(h.provider->lastLogoutCredentials.has_value());
}

TEST_F(AccountClient, SignOutRightAfterStartUsesTheRememberedSession)
{
    const auto session = h.signIn();
    h.restart();
    // No session is in memory after the restart. The sign-out takes it from the keyring's record,
    // so that the provider is still given the tokens to end.
    run(h.client->signOut());
    EXPECT_EQ(h.provider->lastLogoutSession, session);
    EXPECT_TRUE(h.provider->lastLogoutCredentials.has_value());
    EXPECT_FALSE(h.keyring->hasSessionRecord(issuer()));
    EXPECT_EQ(h.keyring->credentialCount(), 0);
}

TEST_F(AccountClient, SecondSignOutDuringTheLogoutIsRefusedAndAcceptedAfter)
{
    h.signIn();
    h.provider->logoutGate = std::make_shared<Gate>();
    auto signingOut = start(h.client->signOut());
    ASSERT_TRUE(waitUntil([&] { return h.provider->logoutCalls == 1; }, kWaitMs));
    // Local first: signed out before the provider answers.
    EXPECT_FALSE(signedIn());
    // The session is already gone, but the sign-out counts as running until the provider answers,
    // so a second one is refused and not merged with it.
    EXPECT_EQ(failureOfRun(h.client->signOut()), "operationInProgress");
    h.provider->logoutGate->open();
    ASSERT_TRUE(finish(signingOut));
    h.provider->logoutGate.reset();
    // Signing out with nobody signed in is not a failure.
    EXPECT_EQ(failureOfRun(h.client->signOut()), "none");
}

TEST_F(AccountClient, FailuresOfSignOutStillSignOut)
{
    // The identity service is down: signed out all the same, and told.
    auto session = h.signIn();
    h.provider->logoutFailure = CloudError::networkUnavailable();
    EXPECT_EQ(failureOfRun(h.client->signOut()), "networkUnavailable");
    EXPECT_FALSE(signedIn());
    EXPECT_EQ(h.keyring->credentialCount(), 0);
    EXPECT_FALSE(h.keyring->hasSessionRecord(issuer()));

    // A token item that cannot be deleted wins over the provider's failure
    // and stays queued for the next flush.
    session = h.signIn();
    const auto scope = CloudCredentialScope::of(session);
    // Fails one deletion for this scope. The sign-out uses up that failure, so the flush further
    // down can succeed.
    h.keyring->failDeletingCredentials(scope, 1);
    h.provider->logoutFailure = CloudError::networkUnavailable();
    EXPECT_EQ(failureOfRun(h.client->signOut()), "vaultUnavailable");
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(tokensStored(scope));
    EXPECT_TRUE(h.client->hasPendingCleanup());
    // The record says a removal is pending until it is done.
    EXPECT_EQ(h.keyring->recordedRemoval(issuer()), CloudSessionRemoval::credentials);
    // The flush deletes the tokens first and the record after them. In the other order, a crash in
    // between would leave tokens that no record points to.
    run(h.client->flushPendingCleanup());
    EXPECT_FALSE(tokensStored(scope));
    EXPECT_FALSE(h.keyring->hasSessionRecord(issuer()));
    EXPECT_FALSE(h.client->hasPendingCleanup());
}

TEST_F(AccountClient, FlushRetriesOnlyWhatFailed)
{
    // Two sessions' tokens queued: one of this device, one of another
    // device of the same user signed out earlier on this computer.
    const auto session = h.signIn();
    const auto scope = CloudCredentialScope::of(session);
    auto other = session;
    // Same user and issuer with another device ID, which is enough to give the tokens a scope of
    // their own.
    other.deviceID = QStringLiteral("device-old");
    const auto otherScope = CloudCredentialScope::of(other);
    h.keyring->putCredentials(otherScope, h.provider->freshCredentials());
    // The record now names the other device's session while the client still holds its own in
    // memory. The reset therefore has two scopes to clear: the current session's and the
    // remembered one's.
    h.keyring->putSession(issuer(), other);
    h.keyring->failDeletingCredentials(otherScope, 1);
    // One of the two deletions fails, and the other is still carried out. The failure is reported,
    // yet the client is signed out all the same. With false as the argument, the removal recorded
    // is credentials and not installation.
    EXPECT_EQ(failureOfRun(h.client->invalidateLocalSession(false)), "vaultUnavailable");
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(tokensStored(scope));
    EXPECT_TRUE(tokensStored(otherScope));
    // The record stays until its tokens are gone, marked for removal.
    EXPECT_EQ(h.keyring->recordedRemoval(issuer()), CloudSessionRemoval::credentials);
    EXPECT_TRUE(h.client->hasPendingCleanup());

    // The next operation finishes the removal first.
    EXPECT_EQ(run(h.client->restoreSession()), std::nullopt);
    EXPECT_FALSE(tokensStored(otherScope));
    EXPECT_FALSE(h.keyring->hasSessionRecord(issuer()));
    EXPECT_FALSE(h.client->hasPendingCleanup());
}

TEST(AccountClientWithoutStore, ResetQueuesNoRememberedSessionWork)
{
    AccountHarness h(false);
    const auto session = h.signIn();
    // The token deletion fails once, so there is something to queue. As this client has no session
    // store, the queued work must consist of the tokens alone and the flush must end with nothing
    // pending.
    h.keyring->failDeletingCredentials(CloudCredentialScope::of(session), 1);
    EXPECT_EQ(failureOfRun(h.client->invalidateLocalSession(false)), "vaultUnavailable");
    run(h.client->flushPendingCleanup());
    EXPECT_FALSE(h.client->hasPendingCleanup());
    EXPECT_FALSE(h.keyring->hasSessionRecord(h.configuration.issuer()));
    EXPECT_EQ(h.keyring->credentialCount(), 0);
}

TEST_F(AccountClient, PendingRemovalRecordedBeforeARestartIsFinishedByTheNextFlush)
{
    const auto session = h.signIn();
    // Puts the record into the state an unfinished removal leaves behind. After the restart the
    // client knows of it through the keyring only.
    h.keyring->markRemovalPending(CloudSessionRemoval::installation, issuer());
    h.restart();
    EXPECT_EQ(run(h.client->restoreSession()), std::nullopt);
    EXPECT_FALSE(h.keyring->hasSessionRecord(issuer()));
    EXPECT_EQ(h.keyring->credentialCount(), 0);
    // A pending removal of kind installation takes the key along with tokens and record; the kind
    // credentials leaves the key in place.
    EXPECT_FALSE(installationStored());
    EXPECT_EQ(h.provider->refreshCalls, 0);
    Q_UNUSED(session);
}

// ---------------------------------------------------------------------------
// Deletion

TEST_F(AccountClient, DeletionAfterAFreshSignInRemovesEverything)
{
    h.signIn();
    run(h.client->deleteAccount());
    // Deletion asks the provider for a recent sign-in with a maximum age of 300, where the
    // ordinary sign-in asks for none.
    EXPECT_EQ(h.provider->authorizeMaxAges.back(), 300);
    EXPECT_EQ(h.cloud->callsTo(kDelete), 1);
    EXPECT_FALSE(signedIn());
    EXPECT_EQ(h.keyring->credentialCount(), 0);
    EXPECT_FALSE(h.keyring->hasSessionRecord(issuer()));
    EXPECT_FALSE(installationStored());
}

TEST_F(AccountClient, DeletionOutcomesByTheServicesAnswer)
{
    struct Case {
        const char* what;
        std::function<void(AccountHarness&)> arrange;
        std::string failure;
        bool stillSignedIn;
        // Only a deletion that is settled removes the installation key.
        bool settled = false;
    };
    // The answer lost, then the account asked again through its directory.
    const auto lostThenAsked = [](int status, const char* body) {
        // Status and body are captured by value because the returned function runs long after the
        // helper has returned. It is applied after the sign-in, so the directory override does not
        // disturb the sign-in's own check.
        return [status, body](AccountHarness& h) {
            h.cloud->dropped.insert(kDelete);
            h.cloud->statusOverride[kDirectory] = status;
            h.cloud->bodyOverride[kDirectory] = QByteArray(body);
        };
    };
    // After a lost answer the client asks the directory, and the deletion counts as done only if
    // status and code both say so. For example, 403 with account_deleted succeeds and removes the
    // key, while 503 with the same code stays outcomeUnknown. An unknown outcome still signs out
    // but keeps the key, since the account may exist. A 409 is a plain refusal and leaves the user
    // signed in.
    const std::vector<Case> cases = {
        // Asked again, the account still lists its devices: not deleted.
        {"answer lost", [](auto& h) { h.cloud->dropped.insert(kDelete); }, "outcomeUnknown", false},
        {"answer lost, the account refused as deleted", lostThenAsked(403, R"({"error":"account_deleted"})"), "none",
         false, true},
        {"answer lost, the account unknown", lostThenAsked(404, R"({"error":"account_not_found"})"), "none", false,
         true},
        // Refusals that do not say the account is gone prove nothing.
        {"answer lost, the device refused", lostThenAsked(403, R"({"error":"unknown_device"})"), "outcomeUnknown",
         false},
        {"answer lost, a bare 403", lostThenAsked(403, "not json"), "outcomeUnknown", false},
        {"answer lost, the service failing", lostThenAsked(503, R"({"error":"account_deleted"})"), "outcomeUnknown",
         false},
        {"answer lost, no answer again",
         [](auto& h) {
             // Both the deletion and the question that follows it go unanswered, so there is no
             // evidence either way.
             h.cloud->dropped.insert(kDelete);
             h.cloud->dropped.insert(kDirectory);
         },
         "outcomeUnknown", false},
        {"server failing", [](auto& h) { h.cloud->statusOverride[kDelete] = 500; }, "outcomeUnknown", false},
        // Not a refusal: the deletion may have been carried out.
        {"unexpected success status", [](auto& h) { h.cloud->statusOverride[kDelete] = 200; }, "outcomeUnknown",
         false},
        {"conflict", [](auto& h) { h.cloud->statusOverride[kDelete] = 409; }, "httpStatus(409)", true},
        {"forbidden", [](auto& h) { h.cloud->statusOverride[kDelete] = 403; }, "httpStatus(403)", false},
        {"fresh grant of another subject", [](auto& h) { h.provider->subject = QStringLiteral("user-2"); },
         "invalidIdentity", true},
        {"browser cancelled", [](auto& h) { h.provider->authorizeFailure = CloudError::authorizationDenied(); },
         "authorizationDenied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountHarness h;
        const auto session = h.signIn();
        // Taken before the case is arranged, so that the key is looked up for the user who signed
        // in, even where the provider's subject is switched to user-2.
        const CloudAccountIdentity identity = h.identity();
        c.arrange(h);
        EXPECT_EQ(failureOfRun(h.client->deleteAccount()), c.failure);
        EXPECT_EQ(h.client->session().has_value(), c.stillSignedIn);
        EXPECT_EQ(h.keyring->credentials(CloudCredentialScope::of(session)).has_value(), c.stillSignedIn);
        EXPECT_EQ(h.keyring->rememberedSession(h.configuration.issuer()).has_value(), c.stillSignedIn);
        // Only a confirmed deletion removes the installation key.
        EXPECT_EQ(h.keyring->installation(identity).has_value(), !c.settled);
    }
}

TEST_F(AccountClient, DeletionKeepsTheFreshTokensWhenRefusedWithAnother4xx)
{
    const auto session = h.signIn();
    h.cloud->statusOverride[kDelete] = 409;
    EXPECT_EQ(failureOfRun(h.client->deleteAccount()), "httpStatus(409)");
    // The fresh browser sign-in produced access-2, and it was stored although the deletion was
    // refused. The session goes on with the new tokens, not with access-1.
    EXPECT_EQ(h.keyring->credentials(CloudCredentialScope::of(session))->accessToken, QStringLiteral("access-2"));
}

TEST_F(AccountClient, DeletionIsRefusedWhileARefreshRunsBeforeAnyBrowserOpens)
{
    h.signIn();
    h.provider->refreshGate = std::make_shared<Gate>();
    auto refreshing = start(h.client->refreshSession());
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    EXPECT_EQ(failureOfRun(h.client->deleteAccount()), "operationInProgress");
    // The single browser call is the one from the sign-in. The deletion was refused before it
    // could trouble the user with another.
    EXPECT_EQ(h.provider->authorizeCalls, 1);
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(refreshing));
}

TEST_F(AccountClient, SignOutDuringTheDeletionsBrowserStepEndsItAsSessionChanged)
{
    h.signIn();
    h.provider->authorizeGate = std::make_shared<Gate>();
    auto deleting = start(h.client->deleteAccount());
    ASSERT_TRUE(waitUntil([&] { return h.provider->authorizeGate->waiting() == 1; }, kWaitMs));
    run(h.client->signOut());
    h.provider->authorizeGate->open();
    ASSERT_TRUE(finish(deleting));
    // The late callback is refused by the consumed transaction.
    EXPECT_EQ(failureOf(deleting), "callbackConsumed");
    EXPECT_EQ(h.cloud->callsTo(kDelete), 0);
    // No DELETE was sent, so the device is still enrolled and its key has to stay.
    EXPECT_TRUE(installationStored());
}

// ---------------------------------------------------------------------------
// Device authorization, signed requests and account operations

TEST_F(AccountClient, AuthorizationRefreshesTokensThatExpireWithinThirtySeconds)
{
    struct Case {
        int secondsLeft;
        bool refreshed;
    };
    // The limit is inclusive: 30 seconds left refreshes and 31 does not. The value -5 stands for a
    // token that has already expired.
    for (const Case c : {Case{30, true}, Case{31, false}, Case{-5, true}}) {
        SCOPED_TRACE(c.secondsLeft);
        AccountHarness h;
        const auto session = h.signIn();
        auto tokens = *h.keyring->credentials(CloudCredentialScope::of(session));
        // Expiry is set relative to the harness's clock, so the test needs no real waiting and the
        // boundary is exact.
        tokens.expiresAt = h.clock.addSecs(c.secondsLeft);
        // Written back before the first authorization is requested. The client keeps an
        // authorization once it has read it, so a later change in the keyring could go unnoticed.
        h.keyring->putCredentials(CloudCredentialScope::of(session), tokens);
        const auto authorization = run(h.client->deviceAuthorization());
        EXPECT_EQ(h.provider->refreshCalls, c.refreshed ? 1 : 0);
        EXPECT_EQ(authorization.accessToken(), c.refreshed ? QStringLiteral("access-2") : QStringLiteral("access-1"));
    }
}

TEST_F(AccountClient, AuthorizationIsReadFromTheVaultOnceUntilARefreshOrASignOut)
{
    const auto session = h.signIn();
    const auto send = [&] {
        auto outcome = start(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {}));
        EXPECT_TRUE(finish(outcome));
        EXPECT_EQ(failureOf(outcome), "none");
    };
    const int before = h.keyring->credentialLoads();
    for (int i = 0; i < 3; ++i)
        send();
    // Three requests and one read from the keyring: the second and third use the authorization
    // kept from the first.
    EXPECT_EQ(h.keyring->credentialLoads(), before + 1);

    // Tokens about to expire are read again and refreshed.
    auto tokens = *h.keyring->credentials(CloudCredentialScope::of(session));
    // Sets the clock to 20 seconds before expiry, inside the limit of 30, so the next request
    // refreshes and moves from access-1 to access-2.
    h.clock = tokens.expiresAt.addSecs(-20);
    send();
    EXPECT_EQ(h.provider->refreshCalls, 1);
    // A rejected token: the refresh raises the credential version, so the
    // next request reads the new tokens instead of the kept ones.
    h.vaultSender->rejectedTokens = {QStringLiteral("access-2")};
    // The request goes out with access-2, is rejected, refreshes to access-3 and is sent again
    // within this one call.
    send();
    h.vaultSender->rejectedTokens.clear();
    const int afterRefresh = h.keyring->credentialLoads();
    send();
    // The retry has already read access-3, so this request needs no further read.
    EXPECT_EQ(h.keyring->credentialLoads(), afterRefresh);
    EXPECT_EQ(h.vaultSender->accessTokens.last(), QStringLiteral("access-3"));

    // Nothing kept outlives a sign-out.
    run(h.client->signOut());
    EXPECT_EQ(failureOfRun(h.client->deviceAuthorization()), "notAuthenticated");
    h.signIn();
    const int signedInAgain = h.keyring->credentialLoads();
    send();
    // The new session needs one read of its own. No additional read would mean that an
    // authorization from before the sign-out was still in use.
    EXPECT_EQ(h.keyring->credentialLoads(), signedInAgain + 1);
}

TEST_F(AccountClient, SignOutDuringTheAuthorizationsRefreshGivesNoAuthorization)
{
    const auto session = h.signIn();
    auto tokens = *h.keyring->credentials(CloudCredentialScope::of(session));
    // Ten seconds left is within the limit, so the authorization has to refresh first and stops at
    // the gate.
    tokens.expiresAt = h.clock.addSecs(10);
    h.keyring->putCredentials(CloudCredentialScope::of(session), tokens);
    h.provider->refreshGate = std::make_shared<Gate>();
    auto authorizing = start(h.client->deviceAuthorization());
    ASSERT_TRUE(waitUntil([&] { return h.provider->refreshGate->waiting() == 1; }, kWaitMs));
    run(h.client->signOut());
    h.provider->refreshGate->open();
    ASSERT_TRUE(finish(authorizing));
    EXPECT_EQ(failureOf(authorizing), "sessionChanged");
}

TEST_F(AccountClient, AuthorizationWithAnotherDevicesInstallationSignsOut)
{
    h.signIn();
    h.keyring->putInstallation(h.identity(), DeviceInstallation(QStringLiteral("device-x")));
    // The key found belongs to device-x and not to the session's device, so requests could not be
    // signed as this device. That ends the session, which is why the second attempt reports
    // notAuthenticated.
    EXPECT_EQ(failureOfRun(h.client->deviceAuthorization()), "reauthenticationRequired");
    EXPECT_FALSE(signedIn());
    EXPECT_EQ(failureOfRun(h.client->deviceAuthorization()), "notAuthenticated");
}

TEST_F(AccountClient, SignedRequestsReturnEveryStatusButRetryA401Once)
{
    struct Case {
        const char* what;
        // The replies in the order the vault sender gives them out, one per attempt.
        std::vector<int> statuses;
        std::string failure;
        // Zero means that no response is expected, and the check of the status is then skipped,
        // because a failed outcome has no value to read.
        int result;
        int refreshes;
        bool stillSignedIn;
    };
    // A status other than 401 goes back to the caller as a normal result and leaves the session
    // alone. A 401 brings one refresh and one retry. A second 401 ends the session, so a token
    // that keeps being rejected cannot cause an endless loop.
    const std::vector<Case> cases = {
        {"403", {403}, "none", 403, 0, true},
        {"404", {404}, "none", 404, 0, true},
        {"409", {409}, "none", 409, 0, true},
        {"503", {503}, "none", 503, 0, true},
        {"401 then 200", {401, 200}, "none", 200, 1, true},
        {"401 twice", {401, 401}, "reauthenticationRequired", 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountHarness h;
        h.signIn();
        h.vaultSender->responses.clear();
        for (const int status : c.statuses)
            h.vaultSender->responses.push_back(answer(status));
        auto outcome = start(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {}));
        ASSERT_TRUE(finish(outcome));
        EXPECT_EQ(failureOf(outcome), c.failure);
        if (c.result) {
            EXPECT_EQ(outcome->value->statusCode, c.result);
        }
        EXPECT_EQ(h.provider->refreshCalls, c.refreshes);
        EXPECT_EQ(h.client->session().has_value(), c.stillSignedIn);
        if (c.refreshes) {
            // The first attempt used the sign-in's token and the retry the refreshed one.
            // Repeating access-1 would only be rejected again.
            EXPECT_EQ(h.vaultSender->accessTokens, QStringList({"access-1", "access-2"}));
        }
    }
}

// Every kind of vault request the service refuses as a deleted (or unknown)
// account ends the session as found deleted, with the session named and the
// observer told once; a refusal of anything else (an object the service does
// not have, the vault locked) stays what it was.
TEST_F(AccountClient, VaultRequestsRefusedAsADeletedAccountEndTheSessionAsFoundDeleted)
{
    // One value for each of the client's three ways to reach the vault. They are separate methods,
    // so each has to recognise a deleted account.
    enum class Request { objects, state, control };
    struct Case {
        const char* what;
        Request request;
        int status;
        QByteArray body;
        bool deleted;
    };
    const QByteArray deleted = R"({"error":"account_deleted"})";
    const QByteArray unknown = R"({"error":"account_not_found"})";
    // Status and code must both fit: account_deleted with 409 does not count, and neither does a
    // 404 naming an object or a vault. A body with the error key twice is ambiguous and is not
    // taken as proof, even though one of the two values names the deletion.
    const std::vector<Case> cases = {
        {"feed, 403 deleted", Request::objects, 403, deleted, true},
        {"feed, 404 unknown account", Request::objects, 404, unknown, true},
        {"state, 403 deleted", Request::state, 403, deleted, true},
        {"state, 404 unknown account", Request::state, 404, unknown, true},
        {"control, 403 deleted", Request::control, 403, deleted, true},
        {"control, 404 unknown account", Request::control, 404, unknown, true},
        {"feed, 404 of an object", Request::objects, 404, R"({"error":"object_not_found"})", false},
        {"feed, 403 locked", Request::objects, 403, R"({"error":"vault_locked"})", false},
        {"state, 404 no vault", Request::state, 404, R"({"error":"vault_not_found"})", false},
        {"feed, the name twice", Request::objects, 403, R"({"error":"account_deleted","error":"x"})", false},
        {"control, 409 naming it", Request::control, 409, deleted, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountHarness h;
        const TarnwickAccountSession session = h.signIn();
        int told = 0;
        h.client->setAccountFoundDeletedObserver([&told] { ++told; });
        h.vaultSender->responses = {answer(c.status, c.body)};
        std::string failure;
        switch (c.request) {
        case Request::objects:
            failure = failureOfRun(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {}));
            break;
        case Request::state:
            failure = failureOfRun(h.client->fetchVaultState());
            break;
        case Request::control:
            // Both flags are false, so a 403 cannot open the browser and the answer itself decides
            // the outcome.
            failure = failureOfRun(h.client->sendVaultRequest(h.vaultScope(), "POST", "/v1/vault/requests", "{}",
                                                              false, false));
            break;
        }
        if (c.deleted) {
            EXPECT_EQ(failure, "accountDeleted");
            EXPECT_FALSE(h.client->session());
            EXPECT_EQ(h.client->accountFoundDeleted(), std::optional(session));
            // Exactly one call: the observer must neither miss the deletion nor be told again for
            // the same one.
            EXPECT_EQ(told, 1);
        } else {
            EXPECT_NE(failure, "accountDeleted");
            EXPECT_EQ(h.client->accountFoundDeleted(), std::nullopt);
            EXPECT_EQ(told, 0);
        }
    }
}

TEST_F(AccountClient, TwoRequestsRejectedWithTheSameTokenRefreshOnce)
{
    h.signIn();
    h.vaultSender->gate = std::make_shared<Gate>();
    // Rejection depends on the token and not on the order of replies, so both first attempts fail
    // whichever is answered first, and both retries pass with access-2.
    h.vaultSender->rejectedTokens = {QStringLiteral("access-1")};
    auto first = start(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {}));
    auto second = start(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {}));
    // Both requests must have left with access-1 before either is answered. If the second started
    // later, it would pick up access-2 and not be rejected at all.
    ASSERT_TRUE(waitUntil([&] { return h.vaultSender->gate->waiting() == 2; }, kWaitMs));
    h.vaultSender->gate->open();
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(failureOf(first), "none");
    EXPECT_EQ(failureOf(second), "none");
    // Whichever rejection is handled second must use the result of the first refresh. A refresh of
    // its own would bring the count to 2 and the version with it.
    EXPECT_EQ(h.provider->refreshCalls, 1);
    EXPECT_EQ(h.client->credentialVersion(), 1u);
}

TEST_F(AccountClient, SignedRequestsRefuseDuringSignOutAndDropAnswersOfAnEndedSession)
{
    h.signIn();
    h.vaultSender->gate = std::make_shared<Gate>();
    auto inFlight = start(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {}));
    ASSERT_TRUE(waitUntil([&] { return h.vaultSender->gate->waiting() == 1; }, kWaitMs));
    h.provider->logoutGate = std::make_shared<Gate>();
    auto signingOut = start(h.client->signOut());
    ASSERT_TRUE(waitUntil([&] { return h.provider->logoutCalls == 1; }, kWaitMs));
    const int sent = h.vaultSender->calls;
    EXPECT_EQ(failureOfRun(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {})),
              "operationInProgress");
    // The number of sends is unchanged, so the request was refused before it reached the sender,
    // not after a reply.
    EXPECT_EQ(h.vaultSender->calls, sent);
    // Lets the earlier request be answered while the sign-out still waits for the provider. The
    // reply is good, but its session has ended, so the caller gets sessionChanged and not the
    // data.
    h.vaultSender->gate->open();
    ASSERT_TRUE(finish(inFlight));
    EXPECT_EQ(failureOf(inFlight), "sessionChanged");
    h.provider->logoutGate->open();
    ASSERT_TRUE(finish(signingOut));
}

TEST(AccountClientWithoutSigner, VaultRequestsAreRefusedAsNotConfigured)
{
    AccountHarness h;
    h.signIn();
    // Removed after the sign-in, so the session is valid and the sender is the one thing lacking.
    // The last check shows that this kind of refusal does not cost the user the session.
    h.client->setVaultRequestSender(nullptr);
    EXPECT_EQ(failureOfRun(h.client->sendDeviceSignedRequest(h.vaultScope(), "GET", "/v1/vault/changes", {})),
              "invalidConfiguration");
    EXPECT_EQ(failureOfRun(h.client->fetchVaultState()), "invalidConfiguration");
    EXPECT_EQ(failureOfRun(h.client->sendVaultRequest(h.vaultScope(), "GET", "/v1/vault/state", {}, true, true)),
              "invalidConfiguration");
    EXPECT_TRUE(h.client->session().has_value());
}

TEST_F(AccountClient, DeviceOperationsAndWhatARejectedTokenDoes)
{
    const auto session = h.signIn();
    h.cloud->devices.insert(QStringLiteral("device-2"), DeviceInstallation("device-2").publicKeyRepresentation());
    // Two entries: this computer, enrolled by the sign-in, and device-2, which was put straight
    // into the directory.
    EXPECT_EQ(run(h.client->listDevices()).size(), 2);
    EXPECT_EQ(run(h.client->updateDevice(QStringLiteral("device-2"), QStringLiteral("Laptop"), std::nullopt)).id,
              QStringLiteral("device-2"));
    EXPECT_EQ(run(h.client->reportPresence()).id, session.deviceID);
    // Revoking another device leaves this one signed in.
    run(h.client->revokeDevice(QStringLiteral("device-2")));
    EXPECT_TRUE(signedIn());

    // The vault state is a response whatever its status, but a 401.
    h.vaultSender->responses = {answer(404)};
    EXPECT_EQ(run(h.client->fetchVaultState()).first.statusCode, 404);
    h.vaultSender->responses = {answer(401)};
    EXPECT_EQ(failureOfRun(h.client->fetchVaultState()), "reauthenticationRequired");
    EXPECT_FALSE(signedIn());

    // The 401 above ended the session, so the next part needs a new one. The 403 is scripted after
    // it because the sign-in reads the same directory route and has to get a proper answer.
    h.signIn();
    h.cloud->statusOverride[kDirectory] = 403;
    EXPECT_EQ(failureOfRun(h.client->listDevices()), "reauthenticationRequired");
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(installationStored());
}

TEST_F(AccountClient, RevokingThisDeviceSignsOutAndRemovesItsKey)
{
    const auto session = h.signIn();
    // Revoking the session's own device goes further than a rejected token, which leaves the key
    // in place: a revoked device cannot use its key again, so the key goes too.
    run(h.client->revokeDevice(session.deviceID));
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(installationStored());
    EXPECT_EQ(h.keyring->credentialCount(), 0);
}

TEST_F(AccountClient, SignOutWhileTheDirectoryIsReadReturnsNoList)
{
    h.signIn();
    // Set after the sign-in, which reads the same route and would otherwise be held at this gate
    // itself.
    h.cloud->gates[kDirectory] = std::make_shared<Gate>();
    auto listing = start(h.client->listDevices());
    ASSERT_TRUE(waitUntil([&] { return h.cloud->gates[kDirectory]->waiting() == 1; }, kWaitMs));
    run(h.client->signOut());
    h.cloud->gates[kDirectory]->open();
    ASSERT_TRUE(finish(listing));
    // The directory's answer arrives after the sign-out, and a list read for an ended session must
    // not reach the caller.
    EXPECT_EQ(failureOf(listing), "sessionChanged");
}

TEST_F(AccountClient, AITokenOnlyForTheConfiguredAPIsAIEndpoints)
{
    h.signIn();
    EXPECT_EQ(run(h.client->aiAccessToken(QUrl("https://cloud.example.test/v1/ai/chat"))), QStringLiteral("access-1"));
    const int reads = h.cloud->callsTo(kBootstrap);
    // The first refused URL differs from the accepted one in its host, the second in its path, so
    // host and path are both checked.
    EXPECT_EQ(failureOfRun(h.client->aiAccessToken(QUrl("https://models.example.test/v1/ai/chat"))), "invalidRequest");
    EXPECT_EQ(failureOfRun(h.client->aiAccessToken(QUrl("https://cloud.example.test/v1/vault/state"))),
              "invalidRequest");
    // A URL that does not qualify is turned down before any bootstrap call is made.
    EXPECT_EQ(h.cloud->callsTo(kBootstrap), reads);

    // Device operations still run while a sign-out waits; the token is not
    // handed out.
    const auto session = h.client->session();
    h.provider->logoutGate = std::make_shared<Gate>();
    auto signingOut = start(h.client->signOut());
    ASSERT_TRUE(waitUntil([&] { return h.provider->logoutCalls == 1; }, kWaitMs));
    EXPECT_EQ(failureOfRun(h.client->aiAccessToken(QUrl("https://cloud.example.test/v1/ai/chat"))),
              "operationInProgress");
    h.provider->logoutGate->open();
    ASSERT_TRUE(finish(signingOut));
    Q_UNUSED(session);
}

// ---------------------------------------------------------------------------
// Vault requests with a fresh sign-in

TEST_F(AccountClient, VaultRequestStepUpByTheAnswerAndTheCallersFlags)
{
    struct Case {
        const char* what;
        // Replies in order, one for each time the request is sent. A case with two replies expects
        // the request to be repeated after the browser step.
        std::vector<CloudHTTPResponse> answers;
        bool allowsStepUp;
        bool interactive;
        std::string failure;
        int browserSignIns;
        bool stillSignedIn;
    };
    // A step-up needs the 403 with the recent-authentication code and both flags. If just the
    // interactive flag is missing, the request fails but the session stays, so the same request
    // can be made again when a browser may open. If step-up is not allowed, the code is another
    // one or the repeated request gets the same 403, the session ends.
    const std::vector<Case> cases = {
        {"step-up then 200", {answer(403, kRecentAuth), answer(200)}, true, true, "none", 1, true},
        {"step-up not allowed", {answer(403, kRecentAuth)}, false, true, "reauthenticationRequired", 0, false},
        {"another 403 code", {answer(403, R"({"error":"forbidden"})")}, true, true, "reauthenticationRequired", 0,
         false},
        {"not interactive", {answer(403, kRecentAuth)}, true, false, "reauthenticationRequired", 0, true},
        {"same 403 again", {answer(403, kRecentAuth), answer(403, kRecentAuth)}, true, true,
         "reauthenticationRequired", 1, false},
        {"plain 200", {answer(200)}, true, true, "none", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountHarness h;
        h.signIn();
        h.vaultSender->responses = {c.answers.begin(), c.answers.end()};
        EXPECT_EQ(failureOfRun(h.client->sendVaultRequest(h.vaultScope(), "POST", "/v1/vault", "{}", c.allowsStepUp,
                                                          c.interactive)),
                  c.failure);
        // The ordinary sign-in at the start of the case has already opened the browser once, so it
        // is subtracted.
        EXPECT_EQ(h.provider->authorizeCalls - 1, c.browserSignIns);
        EXPECT_EQ(h.client->session().has_value(), c.stillSignedIn);
        if (c.browserSignIns) {
            EXPECT_EQ(h.provider->authorizeMaxAges.back(), 300);
            // The retry carries the fresh tokens.
            EXPECT_EQ(h.vaultSender->accessTokens.last(), QStringLiteral("access-2"));
        }
    }
}

TEST_F(AccountClient, StepUpOfAnotherSubjectLeavesTheTokensAsTheyWere)
{
    const auto session = h.signIn();
    h.vaultSender->responses = {answer(403, kRecentAuth), answer(200)};
    // Changed after the sign-in, so the first grant belongs to the session's user and the
    // step-up's grant to someone else.
    h.provider->subject = QStringLiteral("user-2");
    EXPECT_EQ(failureOfRun(h.client->sendVaultRequest(h.vaultScope(), "POST", "/v1/vault", "{}", true, true)),
              "invalidIdentity");
    // The subject is compared before anything is saved, so another user's tokens do not end up
    // under this session's scope.
    EXPECT_EQ(h.keyring->credentials(CloudCredentialScope::of(session))->accessToken, QStringLiteral("access-1"));
    EXPECT_TRUE(signedIn());
}

TEST_F(AccountClient, StepUpIsExclusiveAndEndsWithASignOut)
{
    h.signIn();
    h.vaultSender->responses = {answer(403, kRecentAuth)};
    h.provider->authorizeGate = std::make_shared<Gate>();
    auto first = start(h.client->sendVaultRequest(h.vaultScope(), "POST", "/v1/vault", "{}", true, true));
    ASSERT_TRUE(waitUntil([&] { return h.provider->authorizeGate->waiting() == 1; }, kWaitMs));
    // A second step-up would open a second browser window for the same session, so the request is
    // refused while the first is waiting.
    EXPECT_EQ(failureOfRun(h.client->sendVaultRequest(h.vaultScope(), "POST", "/v1/vault", "{}", true, true)),
              "operationInProgress");
    // Refresh and deletion wait for it too.
    EXPECT_EQ(failureOfRun(h.client->refreshSession()), "operationInProgress");
    // Sign-out is the exception: it is accepted during a step-up and ends it. The late callback
    // then fails and leaves nobody signed in.
    run(h.client->signOut());
    h.provider->authorizeGate->open();
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(failureOf(first), "callbackConsumed");
    EXPECT_FALSE(signedIn());
}

} // namespace
} // namespace tw::test
