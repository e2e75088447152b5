// Letting a second device in: its unlock request (kept, replaced once
// expired, refused when skewed), the approval on a member device, and the
// opening of the key package.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/vault/VaultMemberStatus.h"

#include <gtest/gtest.h>

namespace tw::test::keymanager {
namespace {

// The whole path in order: b asks, both sides exchange values, a approves with the resulting code,
// and b opens the package with the same code. The code exists only after the exchange, and both
// approve and completeUnlock take it, so neither step can come earlier.
TEST_F(KeyManagerTest, AnUnlockThroughAnotherDeviceGivesTheVaultsKeys)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");

    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    // A request that was accepted stays with b as its pending operation until completeUnlock
    // clears it; the check on the recovery kit shows that asking to be let in does not produce
    // one.
    EXPECT_EQ(b.keys().pendingUnlockRequest(), request);
    EXPECT_EQ(b.keys().pendingOperation(), VaultPendingOperation::Case::unlock);
    EXPECT_FALSE(b.keys().pendingRecoveryKit());

    const QString code = exchangeValues(a, b, request);
    const VaultApproval approval = tw::waitFor(a.keys().approve(request, code));
    EXPECT_EQ(vault->member("device-b")->status, VaultMemberStatus::approved);
    // The approver records the request ID in its own stored keys. The ledger test further down
    // relies on this: a second approval is refused even after the service lists the member as
    // pending again.
    EXPECT_TRUE(a.store->stored("device-a")->hasApprovedRequest(request.requestID));
    // validatedState throws while nothing has been validated for the session, as the approval
    // refusals show, so this also proves that approve left a holding exactly the service's current
    // state.
    EXPECT_EQ(a.keys().validatedState(a.session), *vault->state);

    tw::waitFor(b.keys().completeUnlock(approval, code));
    const std::optional<VaultLocalKeys> keys = b.store->stored("device-b");
    ASSERT_TRUE(keys);
    EXPECT_FALSE(keys->pending);
    // One root at epoch 1 is all a fresh vault has. A vault that rotated between approval and
    // opening gives two, see AnUnlockOpenedAfterARotationCatchesUp.
    ASSERT_EQ(keys->roots.size(), 1u);
    EXPECT_EQ(keys->highestEpoch, 1u);
    EXPECT_EQ(keys->highestVersion, vault->state->version);
    EXPECT_EQ(b.keys().validatedState(b.session), *vault->state);
    // Both devices hold the same root key.
    const VaultRootKey rootA = a.keys().currentRootKey();
    const VaultRootKey rootB = b.keys().currentRootKey();
    // Key bytes are only lent to a callback as a view, so the comparison nests one callback in the
    // other while both views are valid. The inner result is passed out through the outer call.
    EXPECT_TRUE(rootA.withMaterialBytes([&](QByteArrayView bytesA) {
        return rootB.withMaterialBytes([&](QByteArrayView bytesB) { return bytesA == bytesB; });
    }));
}

// A request is pending while the clock is before expiresAt and expired from expiresAt on. Asking
// again before that returns the same request; asking after it makes a new one, unless the old one
// was already approved.
TEST_F(KeyManagerTest, APendingRequestIsKeptUntilItExpires)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    const VaultUnlockRequest first = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    // Taken after the first request, so the later check counts only the upload that the renewed
    // request causes.
    const int keyUploads = b.control->calls("publishDeviceKey");
    const QByteArray wrapping = b.store->stored("device-b")->wrappingKey.publicKeyData();

    // The last second in which the request still counts: the same request comes back and the
    // service's requestUnlock is not called a second time.
    now = first.expiresAt - 1;
    EXPECT_EQ(tw::waitFor(b.keys().requestUnlock(vaultScope())), first);
    EXPECT_EQ(b.control->calls("requestUnlock"), 1) << "only the state was read";

    // Expiry is exclusive: at expiresAt itself the request is already gone. The renewal gets a new
    // ID and publishes the device key again, but with the wrapping key b has stored.
    now = first.expiresAt;
    const VaultUnlockRequest second = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    EXPECT_NE(second.requestID, first.requestID);
    EXPECT_EQ(b.keys().pendingUnlockRequest(), second);
    EXPECT_EQ(b.control->calls("publishDeviceKey"), keyUploads + 1);
    EXPECT_EQ(second.wrappingPublicKey, wrapping) << "the device keeps its wrapping key";

    // Expired but approved meanwhile: still the same request.
    tw::waitFor(a.keys().approve(second, exchangeValues(a, b, second)));
    // Well past expiry, yet b must keep this request: a package was sealed for its ID, and a
    // package for any other request ID is refused, so replacing it would make the approval
    // useless.
    now = second.expiresAt + 100;
    EXPECT_EQ(tw::waitFor(b.keys().requestUnlock(vaultScope())), second);
}

TEST_F(KeyManagerTest, AFailedKeyUploadKeepsTheStoredWrappingKey)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    // The hook runs with the name of each service call and may throw in its place. Here only the
    // key upload fails, so b stops before it has a request to keep.
    b.control->before = [](const std::string& call) {
        if (call == "publishDeviceKey")
            throw CloudError::networkUnavailable();
    };
    EXPECT_THROW(tw::waitFor(b.keys().requestUnlock(vaultScope())), CloudError);
    const std::optional<VaultLocalKeys> stored = b.store->stored("device-b");
    ASSERT_TRUE(stored);
    // The wrapping key is stored before the upload, while the pending operation is not set until a
    // request has come back. A failure in between therefore leaves a key and no pending unlock.
    EXPECT_FALSE(stored->pending);

    b.control->before = nullptr;
    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    // The retry publishes the stored key instead of making another, so the public key in the
    // request still belongs to the private key this device holds.
    EXPECT_EQ(request.wrappingPublicKey, stored->wrappingKey.publicKeyData());
}

TEST_F(KeyManagerTest, AnUnlockRequestIsCheckedAgainstThisComputersClockAndKeys)
{
    using Shape = std::function<void(VaultUnlockRequest&)>;
    // The request lives 300 s by the service's clock, but b judges it by its own. At skew -200 it
    // has 100 s left and is accepted; at 1 it would expire 301 s from here, above the limit; at
    // -300 it expires exactly now, which counts as expired. The remaining cases alter a field that
    // must match what b sent.
    const struct {
        const char* name;
        std::int64_t serviceSkew; // the service's clock minus this computer's
        Shape shape;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {
        {"clocks agree", 0, nullptr, std::nullopt},
        {"service 200 s behind", -200, nullptr, std::nullopt},
        {"service 1 s ahead: expires more than 300 s from here", 1, nullptr, VaultKeyError::Case::expiredRequest},
        {"service 300 s behind: expired here", -300, nullptr, VaultKeyError::Case::expiredRequest},
        {"another recipient", 0, [](VaultUnlockRequest& r) { r.recipientDeviceID = "device-c"; },
         VaultKeyError::Case::invalidMembership},
        {"another installation key", 0,
         [](VaultUnlockRequest& r) { r.installationPublicKey = QByteArray(32, '\x01'); },
         VaultKeyError::Case::invalidMembership},
        {"another wrapping key", 0, [](VaultUnlockRequest& r) { r.wrappingPublicKey = QByteArray(32, '\x02'); },
         VaultKeyError::Case::invalidMembership},
    };
    for (const auto& c : cases) {
        // Each case gets its own vault, so a request or a member from the case before cannot
        // influence the outcome.
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        Device a = device("device-a");
        createVault(a);
        const std::int64_t skew = c.serviceSkew;
        // The skew is set only after a has created the vault, so it affects nothing but b's
        // request. The lambda reads now at each call and thus follows later changes of the test
        // clock.
        vault->clock = [this, skew] { return now + skew; };
        Device b = device("device-b");
        b.control->shapeRequest = c.shape;
        EXPECT_EQ(keyErrorOf(b.keys().requestUnlock(vaultScope())), c.outcome) << c.name;
        // A refused answer must not be stored: otherwise b would keep returning a request it had
        // rejected until that expired.
        EXPECT_EQ(b.keys().pendingUnlockRequest().has_value(), !c.outcome) << c.name;
    }
}

TEST_F(KeyManagerTest, UnlockRequestRefusals)
{
    Device a = device("device-a");
    createVault(a);
    // A device that already holds the vault's keys cannot ask to be let in; a new unlock would
    // compete with the anchor it has pinned.
    EXPECT_EQ(keyErrorOf(a.keys().requestUnlock(vaultScope())), VaultKeyError::Case::operationInProgress)
        << "keys with an anchor";

    Device b = device("device-b");
    tw::waitFor(b.keys().requestUnlock(vaultScope()));
    // Counted over all service calls, not just requestUnlock, so that even a read of the state
    // would show up in the comparison below.
    const int calls = b.control->totalCalls();
    EXPECT_EQ(keyErrorOf(b.keys().requestUnlock(vaultScope("99999999-1111-4222-8333-444455556666"))),
              VaultKeyError::Case::scopeChanged);
    EXPECT_EQ(b.control->totalCalls(), calls) << "refused before anything is sent";

    // The service now answers without a vault. That alone must not make b drop its pending unlock:
    // the call fails as locked and the request is still there afterwards.
    vault->state.reset();
    EXPECT_EQ(keyErrorOf(b.keys().requestUnlock(vaultScope())), VaultKeyError::Case::locked)
        << "a pending unlock, and the service has no vault";
    EXPECT_TRUE(b.keys().pendingUnlockRequest());
}

TEST_F(KeyManagerTest, ApprovalRefusals)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    const QString opened = exchangeValues(a, b, request);

    using Change = std::function<void(VaultUnlockRequest&, QString&)>;
    // stateReads tells how far approve gets. With 0 the request already contradicts what a holds
    // itself, such as its vault or its anchor, and the service is not asked. With 1 the check
    // needs the member entry from a fresh state, or comes after that read, as the comparison of
    // the code does.
    const struct {
        const char* name;
        Change change;
        int stateReads;
        VaultKeyError::Case outcome;
    } cases[] = {
        {"another vault", [](VaultUnlockRequest& r, QString&) { r.scope = vaultScope("99999999-1111-4222-8333-444455556666"); },
         0, VaultKeyError::Case::invalidMembership},
        {"an older epoch", [](VaultUnlockRequest& r, QString&) { r.keyEpoch = 2; }, 0,
         VaultKeyError::Case::invalidMembership},
        {"another anchor", [](VaultUnlockRequest& r, QString&) { r.authorizationPublicKey = QByteArray(32, 'x'); }, 0,
         VaultKeyError::Case::invalidMembership},
        {"another wrapping key than the member's", [](VaultUnlockRequest& r, QString&) {
             r.wrappingPublicKey = QByteArray(32, 'w'); },
         1, VaultKeyError::Case::invalidMembership},
        {"a wrong code", [](VaultUnlockRequest&, QString& code) { code = code.toUpper(); }, 1,
         VaultKeyError::Case::fingerprintMismatch},
    };
    for (const auto& c : cases) {
        // Every case changes its own copy, so just one thing is wrong at a time and the original
        // request stays valid for the checks after the loop.
        VaultUnlockRequest changed = request;
        QString code = opened;
        c.change(changed, code);
        const int reads = a.control->calls("state");
        EXPECT_EQ(keyErrorOf(a.keys().approve(changed, code)), c.outcome) << c.name;
        EXPECT_EQ(a.control->calls("state") - reads, c.stateReads) << c.name;
        EXPECT_EQ(a.control->calls("approveUnlockRequest"), 0) << c.name << ": nothing sent";
        // A refusal leaves no validated state behind, even in the cases where the state was read,
        // so nothing later can build on a check that did not finish.
        EXPECT_THROW(a.keys().validatedState(a.session), VaultKeyError) << c.name;
    }

    // Expired at this computer's clock.
    now = request.expiresAt;
    EXPECT_EQ(keyErrorOf(a.keys().approve(request, opened)), VaultKeyError::Case::expiredRequest);
    // The clock goes back before the next check; otherwise the request would be refused as expired
    // and the due rotation would not be tested.
    now = startClock;

    // A rotation is due: no one is let in under the old key.
    vault->requireRotation();
    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(keyErrorOf(a.keys().approve(request, opened)),
              VaultKeyError::Case::invalidMembership);
    EXPECT_EQ(a.control->calls("approveUnlockRequest"), 0);
}

TEST_F(KeyManagerTest, TheSameRequestIsApprovedOnceAndTheLedgerIsPruned)
{
    Device a = device("device-a");
    createVault(a);
    // An old entry whose expiry has passed, and one still current.
    VaultLocalKeys keys = *a.store->stored("device-a");
    // The two entries sit on either side of the limit: one expires exactly at the current time and
    // must go, the other one second later and must stay.
    keys.usedRequests = {{"aaaaaaaa-0000-4000-8000-000000000001", startClock},
                         {"aaaaaaaa-0000-4000-8000-000000000002", startClock + 1}};
    a.store->put(std::move(keys));
    // The store was edited behind the manager's back; the restart makes a work from the edited
    // ledger.
    a.restart(clock);

    Device b = device("device-b");
    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    const QString code = exchangeValues(a, b, request);
    tw::waitFor(a.keys().approve(request, code));
    const std::map<QString, std::int64_t> ledger = a.store->stored("device-a")->usedRequests;
    // Approving drops the expired entry, keeps the current one and adds the new request under its
    // own expiry. An entry is needed no longer than that, because from its expiry on the request
    // is refused for its age anyway.
    EXPECT_EQ(ledger, (std::map<QString, std::int64_t>{{"aaaaaaaa-0000-4000-8000-000000000002", startClock + 1},
                                                      {request.requestID, request.expiresAt}}));

    // Setting the member back to pending removes the service's own sign that the request was used,
    // so the refusal has to come from a's ledger. The call count staying at 1 shows that no second
    // package is sent.
    vault->member("device-b")->status = VaultMemberStatus::pending;
    EXPECT_EQ(keyErrorOf(a.keys().approve(request, code)),
              VaultKeyError::Case::invalidMembership);
    EXPECT_EQ(a.control->calls("approveUnlockRequest"), 1);
}

TEST_F(KeyManagerTest, UnlockCompletionRefusals)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));

    // A code differing only in letter case: refused before the state is read.
    const QString code = exchangeValues(a, b, request);
    const VaultApproval approval = tw::waitFor(a.keys().approve(request, code));
    const int reads = b.control->calls("state");
    EXPECT_EQ(keyErrorOf(b.keys().completeUnlock(approval, code.toUpper())),
              VaultKeyError::Case::fingerprintMismatch);
    // The code is compared exactly, letter case included, and before any service call, so a
    // mistyped code costs no read of the state.
    EXPECT_EQ(b.control->calls("state"), reads);

    const VaultRootKey root = a.keys().currentRootKey();
    VaultApproval badSignature = approval;
    // Flipping one bit keeps the length, so only verifying the signature can notice the change.
    // The next copy does the opposite and is one byte short.
    badSignature.signature[0] = char(badSignature.signature[0] ^ 1);
    VaultApproval shortCiphertext = approval;
    shortCiphertext.ciphertext.chop(1);
    // The outcome separates two stages. A damaged package is refused as invalidMembership before
    // it is opened; one sealed to another wrapping key gets past those checks and fails only at
    // the decryption.
    const struct {
        const char* name;
        VaultApproval package;
        VaultKeyError::Case outcome;
    } cases[] = {
        {"a broken signature", badSignature, VaultKeyError::Case::invalidMembership},
        {"a short ciphertext", shortCiphertext, VaultKeyError::Case::invalidMembership},
        {"sealed to another wrapping key", packageSealedElsewhere(request, root),
         VaultKeyError::Case::authenticationFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyErrorOf(b.keys().completeUnlock(c.package, code)), c.outcome) << c.name;
        // A bad package must not use up the unlock: the pending request stays and no anchor is
        // pinned, which is why the genuine package can still be opened at the end of this test.
        EXPECT_EQ(b.store->stored("device-b")->pending->kind(), VaultPendingOperation::Case::unlock)
            << c.name << ": the pending unlock stays";
        EXPECT_FALSE(b.keys().hasPinnedAnchor()) << c.name;
    }

    // A state that does not list this device as approved.
    vault->member("device-b")->status = VaultMemberStatus::pending;
    // The package is genuine here and the code right, so the refusal rests on the state alone: b
    // takes the keys only when the vault's state lists it as approved.
    EXPECT_EQ(keyErrorOf(b.keys().completeUnlock(approval, code)),
              VaultKeyError::Case::checkpointRejected);
    vault->member("device-b")->status = VaultMemberStatus::approved;
    // Same package, same code: once the state agrees, the attempt that failed before goes through.
    EXPECT_NO_THROW(tw::waitFor(b.keys().completeUnlock(approval, code)));
}

TEST_F(KeyManagerTest, AnUnlockOpenedAfterARotationCatchesUp)
{
    // device-b is approved at epoch 1; the vault rotates to epoch 2 (with a
    // package for device-b) before device-b opens its approval.
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    const QString code = exchangeValues(a, b, request);
    const VaultApproval approval = tw::waitFor(a.keys().approve(request, code));
    vault->requireRotation();
    tw::waitFor(a.keys().refresh());
    rotate(a);
    ASSERT_EQ(vault->state->keyEpoch, 2u);

    // The package holds the key of epoch 1 while the state is already at epoch 2. Completing the
    // unlock therefore also fetches the later epoch, with a single epochs call, and ends with both
    // roots and the current anchor.
    tw::waitFor(b.keys().completeUnlock(approval, code));
    const std::optional<VaultLocalKeys> keys = b.store->stored("device-b");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->roots.size(), 2u);
    EXPECT_EQ(keys->highestEpoch, 2u);
    EXPECT_EQ(keys->pinnedAnchor, vault->state->authorizationPublicKey);
    EXPECT_FALSE(keys->pending);
    EXPECT_EQ(b.keys().currentRootKey().keyEpoch(), 2u);
    EXPECT_EQ(b.control->calls("epochs"), 1);
}

TEST_F(KeyManagerTest, APackageForAnotherRequestOfTheSameEpochIsRefused)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    const VaultUnlockRequest pending = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    // The copy differs in nothing but its ID: epoch, wrapping key and commitment are b's own. Only
    // a check of the request ID can tell its package from the one b waits for.
    VaultUnlockRequest other = pending;
    other.requestID = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");
    const QString code = exchangeValues(a, b, pending);
    // The service answers a's opening of the copy with b's own value (it
    // knows it by now).
    EXPECT_FALSE(tw::waitFor(a.keys().openUnlockRequest(other)));
    // The copy carries b's commitment, so b's real value satisfies it and a accepts the exchange
    // on its second look.
    vault->exchanges[other.requestID].newcomerValue = vault->exchanges[pending.requestID].newcomerValue;
    const VaultUnlockExchange taken = *tw::waitFor(a.keys().openUnlockRequest(other));
    // a approves with the code computed from the copy and its exchange, so the approval itself
    // succeeds and the refusal is left to b.
    const VaultApproval package = tw::waitFor(a.keys().approve(other, other.verificationCode(taken)));

    EXPECT_EQ(keyErrorOf(b.keys().completeUnlock(package, code)),
              VaultKeyError::Case::invalidMembership);
    EXPECT_EQ(b.store->stored("device-b")->pending->kind(), VaultPendingOperation::Case::unlock);
    EXPECT_EQ(b.control->calls("epochs"), 0);
}

// The let-in code holds whatever the service does with the two computers'
// values: b is admitted only when a's code, over a value of a's own made
// after the request was settled, is the code b shows. Each case differs
// only in the service's move; the user's steps are the same (a opens the
// request, b shows its code, a takes b's value, the user types b's code on
// a).
TEST_F(KeyManagerTest, TheLetInCodeHoldsWhateverTheServiceDoesWithTheValues)
{
    // request is what b asked and shown is what the service presents to a; a move makes the two
    // differ or alters the exchange each side sees. The references point to objects of the current
    // case, so a Scene must not outlive its loop pass.
    struct Scene {
        FakeVault& vault;
        Device& a;
        Device& b;
        VaultUnlockRequest request;   // b's own
        VaultUnlockRequest shown;     // what a is shown
        QByteArray earlierValue;      // what b revealed for its earlier request
    };
    const QByteArray serviceValue(32, char(0x5e));
    const struct {
        const char* name;
        std::function<void(Scene&)> move;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {
        {"an honest service", [](Scene&) {}, std::nullopt},
        {"shows a another trusted value than its own", [](Scene& s) {
             // The outcome is still success: a computes the code over the value it made and kept
             // itself, so a different trusted value in the service's answer has no effect.
             s.a.control->shapeExchange = [](const QString&, VaultUnlockExchange& e) {
                 if (e.trustedValue)
                     e.trustedValue = QByteArray(32, 't');
             };
         }, std::nullopt},
        {"swaps b's request for one of its own, relaying a's value to b", [&](Scene& s) {
             s.shown.requestID = QStringLiteral("cccccccc-0000-4000-8000-000000000003");
             s.shown.wrappingPublicKey = VaultDeviceWrappingKey::generate().publicKeyData();
             // The swapped request is consistent in itself: its commitment fits the service's
             // value and the member entry carries its wrapping key. Both of a's checks pass, so
             // only the comparison of the codes can reveal the swap.
             s.shown.commitment = VaultUnlockRequest::commitmentTo(serviceValue);
             s.vault.member("device-b")->wrappingPublicKey = s.shown.wrappingPublicKey;
             const QString swapped = s.shown.requestID;
             FakeVault* vault = &s.vault;
             s.a.control->shapeExchange = [swapped, serviceValue](const QString& id, VaultUnlockExchange& e) {
                 if (id == swapped && e.trustedValue)
                     e.newcomerValue = serviceValue;
             };
             // b receives a's true value here, so the trusted value is the same on both sides. The
             // codes still differ, because a works with the swapped request and the service's
             // value and b with its own.
             s.b.control->shapeExchange = [vault, swapped](const QString&, VaultUnlockExchange& e) {
                 if (!e.trustedValue)
                     e.trustedValue = vault->exchanges[swapped].trustedValue;
             };
         }, VaultKeyError::Case::fingerprintMismatch},
        {"replays the value b revealed for an earlier request", [](Scene& s) {
             const QByteArray replayed = s.earlierValue;
             // The replayed value did come from b, but it belongs to the earlier request's
             // commitment. Each request has a commitment of its own, so a refuses it before any
             // code is compared.
             s.a.control->shapeExchange = [replayed](const QString&, VaultUnlockExchange& e) {
                 if (e.trustedValue)
                     e.newcomerValue = replayed;
             };
         }, VaultKeyError::Case::invalidMembership},
        {"reveals a value b never committed to", [&](Scene& s) {
             s.a.control->shapeExchange = [serviceValue](const QString&, VaultUnlockExchange& e) {
                 if (e.trustedValue)
                     e.newcomerValue = serviceValue;
             };
         }, VaultKeyError::Case::invalidMembership},
        {"gives b a trusted value of its own before a's", [&](Scene& s) {
             // b accepts the first trusted value it sees and shows a code over it. a's code uses
             // a's own value, so the two do not match and approve refuses.
             s.b.control->shapeExchange = [serviceValue](const QString&, VaultUnlockExchange& e) {
                 e.trustedValue = serviceValue;
             };
         }, VaultKeyError::Case::fingerprintMismatch},
        {"lists b's request without its commitment", [](Scene& s) {
             s.shown.verificationVersion = VaultUnlockRequest::currentVerificationVersion;
             s.shown.commitment.clear();
         }, VaultKeyError::Case::invalidMembership},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        // The case before moved the clock to its first request's expiry, so it is put back before
        // the vault is created.
        now = startClock;
        Device a = device("device-a");
        createVault(a);
        Device b = device("device-b");
        // An earlier request, opened and revealed, then expired.
        const VaultUnlockRequest earlier = tw::waitFor(b.keys().requestUnlock(vaultScope()));
        exchangeValues(a, b, earlier);
        // At its expiry the earlier request gives way to a new one; without this step b would
        // return the same request, and there would be no old value to replay.
        now = earlier.expiresAt;
        Scene scene{*vault, a, b, tw::waitFor(b.keys().requestUnlock(vaultScope())), {}, {}};
        scene.shown = scene.request;
        scene.earlierValue = *vault->exchanges[earlier.requestID].newcomerValue;
        c.move(scene);

        std::string step = "open";
        std::optional<VaultKeyError::Case> outcome = keyErrorOf(a.keys().openUnlockRequest(scene.shown));
        // b shows its code once a trusted value came (none when a refused
        // the request before sending its own).
        const std::optional<QString> code = tw::waitFor(b.keys().unlockCode());
        // b has a code whenever a sent its value. That is so when the first look succeeded, and
        // also when a refused the newcomer value in the answer, since its own had gone out by
        // then. Only a request without a commitment is refused before a sends anything.
        EXPECT_EQ(code.has_value(), !outcome || scene.shown.isCommitted());
        if (!outcome) {
            step = "take the value";
            // Asking b for its code made b reveal its value, so this second look can take it and
            // check it against the commitment.
            outcome = keyErrorOf(a.keys().openUnlockRequest(scene.shown));
        }
        if (!outcome) {
            step = "approve";
            // A missing code becomes a string of zeros, so approve still runs and reports a
            // mismatch instead of the test reading an empty optional.
            outcome = keyErrorOf(a.keys().approve(scene.shown, code.value_or(QString(24, u'0'))));
        }
        EXPECT_EQ(outcome, c.outcome) << "at " << step;
        const auto package = vault->keyPackages.find("device-b");
        EXPECT_EQ(package != vault->keyPackages.end(), !c.outcome) << "sealed only after the same code";
        // The second condition keeps the test from reading past the end of the map when the
        // expectation above has already failed.
        if (!c.outcome && package != vault->keyPackages.end()) {
            EXPECT_NO_THROW(tw::waitFor(b.keys().completeUnlock(package->second, *code)));
        }
    }
}

// A trusted computer whose value did not reach the service sends the same
// value again at its next look, never a new one.
TEST_F(KeyManagerTest, ALostOpeningIsSentAgainWithTheSameValue)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    a.control->before = [](const std::string& call) {
        if (call == "openUnlockRequest")
            throw CloudError::networkUnavailable();
    };
    EXPECT_THROW(tw::waitFor(a.keys().openUnlockRequest(request)), CloudError);
    // The hook threw before the call reached the service, so a's value is not there, although a
    // has already settled on it.
    EXPECT_FALSE(vault->exchanges[request.requestID].trustedValue);
    a.control->before = nullptr;
    // False means that a's value went out but b has not revealed its own yet, so there is nothing
    // to compute a code from.
    EXPECT_FALSE(tw::waitFor(a.keys().openUnlockRequest(request)));
    const std::optional<QByteArray> sent = vault->exchanges[request.requestID].trustedValue;
    ASSERT_TRUE(sent);
    // Both attempts count, the failed one included.
    EXPECT_EQ(a.control->calls("openUnlockRequest"), 2);
    const std::optional<QString> code = tw::waitFor(b.keys().unlockCode());
    ASSERT_TRUE(code);
    const std::optional<VaultUnlockExchange> taken = tw::waitFor(a.keys().openUnlockRequest(request));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->trustedValue, sent);
    // b's code was made over the value the service received, so this approval succeeds only if a
    // still holds that same value.
    EXPECT_NO_THROW(tw::waitFor(a.keys().approve(request, *code)));
}

// A computer that asks to be let in keeps the first trusted value it saw
// (stored before its own value goes out) and asks with a commitment;
// a service that answers without one, or with another, is refused.
TEST_F(KeyManagerTest, ANewcomerCommitsFirstAndKeepsTheFirstTrustedValue)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");
    const VaultUnlockRequest request = tw::waitFor(b.keys().requestUnlock(vaultScope()));
    ASSERT_TRUE(request.isCommitted());
    const std::optional<VaultLocalKeys> stored = b.store->stored("device-b");
    ASSERT_TRUE(stored && stored->pending && stored->pending->unlockExchange());
    // The commitment is recomputed from the stored value, which proves that b saved the very value
    // it committed to. Without it b could not answer after a restart.
    EXPECT_EQ(VaultUnlockRequest::commitmentTo(*stored->pending->unlockExchange()->newcomerValue), request.commitment);
    EXPECT_FALSE(vault->exchanges[request.requestID].newcomerValue) << "nothing revealed before a trusted value";
    // Until a trusted value arrives there is no code and nothing is revealed. Revealing earlier
    // would let the other value be chosen with b's value in view.
    EXPECT_EQ(tw::waitFor(b.keys().unlockCode()), std::nullopt);
    EXPECT_EQ(b.control->calls("revealUnlockValue"), 0);

    EXPECT_FALSE(tw::waitFor(a.keys().openUnlockRequest(request)));
    const std::optional<QString> code = tw::waitFor(b.keys().unlockCode());
    ASSERT_TRUE(code);
    EXPECT_TRUE(b.store->stored("device-b")->pending->unlockExchange()->trustedValue) << "kept with the request";
    // A later value the service shows changes nothing, also after a restart.
    b.control->shapeExchange = [](const QString&, VaultUnlockExchange& e) { e.trustedValue = QByteArray(32, 'z'); };
    // The restart forces b to read the exchange from its store, so an unchanged code shows that
    // the first trusted value was saved and not just remembered.
    b.restart(clock);
    EXPECT_EQ(tw::waitFor(b.keys().unlockCode()), code);

    for (const auto& [name, shape] : std::initializer_list<std::pair<const char*, std::function<void(VaultUnlockRequest&)>>>{
             {"no commitment", [](VaultUnlockRequest& r) {
                  r.verificationVersion = VaultUnlockRequest::currentVerificationVersion;
                  r.commitment.clear();
              }},
             {"another commitment", [](VaultUnlockRequest& r) { r.commitment = QByteArray(32, 'c'); }},
         }) {
        // The first two letters of the case name make the device IDs differ, device-c-no and
        // device-c-an, so each case starts as a new device.
        Device c = device(QStringLiteral("device-c-") + QString::fromLatin1(name).left(2));
        c.control->shapeRequest = shape;
        // b compares the answer with the commitment it sent, so leaving it out is refused just
        // like replacing it, and neither answer is kept as a pending request.
        EXPECT_EQ(keyErrorOf(c.keys().requestUnlock(vaultScope())), VaultKeyError::Case::invalidMembership) << name;
        EXPECT_FALSE(c.keys().pendingUnlockRequest()) << name;
    }
}

} // namespace
} // namespace tw::test::keymanager
