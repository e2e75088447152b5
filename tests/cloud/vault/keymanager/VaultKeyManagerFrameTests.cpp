// The manager's creation, its frame (one operation at a time, stop,
// destruction and cancellation while an operation waits, the key store's
// calls in order on a worker) and the reads of the sync engine.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw::test::keymanager {
namespace {

// Keys of device-a holding roots of the given epochs, pinned to the highest.
VaultLocalKeys keysWithRoots(std::initializer_list<std::uint64_t> epochs, const QString& deviceID = "device-a")
{
    VaultLocalKeys keys = VaultLocalKeys::fresh(vaultScope(), deviceID);
    // Zero stands for no roots: with an empty list nothing is pinned and the keys stay as fresh()
    // made them.
    std::uint64_t highest = 0;
    for (std::uint64_t epoch : epochs) {
        // Roots stay in the order given, so a test can store them unsorted.
        keys.roots.emplace_back(epoch);
        highest = std::max(highest, epoch);
    }
    if (highest) {
        keys.highestEpoch = highest;
        // The anchor is derived from the highest root and the scope. Loading checks that relation,
        // so an arbitrary value here would make the manager refuse the keys.
        keys.pinnedAnchor = VaultCrypto::authorizationPublicKey(*keys.root(highest), keys.scope);
    }
    return keys;
}

// A control state that lists `device` as approved with the keys' wrapping
// key, at the keys' highest epoch and anchor.
VaultControlState stateMatching(const Device& device, const VaultLocalKeys& keys, std::uint64_t version = 4)
{
    // The keys need a pinned anchor, which is dereferenced below, and a highest epoch of at least
    // 1, since the subtraction for rotationFromEpoch is unsigned and would wrap at 0.
    VaultControlState state;
    state.scope = keys.scope;
    state.version = version;
    state.keyEpoch = keys.highestEpoch;
    state.recoveryVersion = 1;
    state.authorizationPublicKey = *keys.pinnedAnchor;
    // One epoch behind, so no rotation is due: for keys at epoch 3 this gives 2. A value equal to
    // keyEpoch would mean that a rotation away from it is required.
    state.rotationFromEpoch = keys.highestEpoch - 1;
    // Installation key and wrapping key are the device's own, so the manager finds itself in the
    // member list under the keys it holds.
    state.members.push_back({device.session.deviceID, device.installationKey, keys.wrappingKey.publicKeyData(),
                             VaultMemberStatus::approved});
    return state;
}

// Builds a manager and drops it at once, answering only how the building ended: none when it
// succeeded, else the case it was refused with.
std::optional<VaultKeyError::Case> makeOutcome(const TarnwickAccountSession& session, const QByteArray& installation,
                                               const std::shared_ptr<MemoryKeyStore>& store,
                                               const std::shared_ptr<FakeVault>& vault)
{
    auto control = std::make_shared<FakeControl>(vault, session.deviceID, installation);
    return keyErrorOf(VaultKeyManager::make(session, installation, store, control, [] { return startClock; }));
}

TEST_F(KeyManagerTest, CreationChecksItsArguments)
{
    // The device ID is limited to 128 bytes inclusive; the IDs here are plain ASCII, so characters
    // and bytes count the same. The account ID has to be a UUID, in either letter case.
    const struct {
        const char* name;
        qsizetype installationBytes;
        QString accountID;
        QString deviceID;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {
        {"31-byte installation key", 31, accountID(), "device-a", VaultKeyError::Case::invalidMembership},
        {"33-byte installation key", 33, accountID(), "device-a", VaultKeyError::Case::invalidMembership},
        {"account ID no UUID", 32, "account-1", "device-a", VaultKeyError::Case::invalidMembership},
        {"empty device ID", 32, accountID(), "", VaultKeyError::Case::invalidMembership},
        {"device ID of 129 bytes", 32, accountID(), QString(129, 'd'), VaultKeyError::Case::invalidMembership},
        {"device ID of 128 bytes", 32, accountID(), QString(128, 'd'), std::nullopt},
        {"account ID in capitals", 32, accountID().toUpper(), "device-a", std::nullopt},
    };
    for (const auto& c : cases) {
        // The session starts out valid and takes on the case's IDs, and the store is empty, so the
        // arguments alone decide the outcome.
        TarnwickAccountSession session = sessionOf(c.deviceID);
        session.accountID = c.accountID;
        EXPECT_EQ(makeOutcome(session, QByteArray(c.installationBytes, '\x07'), std::make_shared<MemoryKeyStore>(),
                              vault),
                  c.outcome)
            << c.name;
    }
}

TEST_F(KeyManagerTest, CreationLoadsAndChecksTheStoredKeys)
{
    using Prepare = std::function<void(MemoryKeyStore&, TarnwickAccountSession&)>;
    const struct {
        const char* name;
        Prepare prepare;
        std::optional<VaultKeyError::Case> outcome;
    } cases[] = {
        {"nothing stored", [](MemoryKeyStore&, TarnwickAccountSession&) {}, std::nullopt},
        {"fresh keys", [](MemoryKeyStore& store, TarnwickAccountSession&) { store.put(keysWithRoots({})); },
         std::nullopt},
        {"keys with roots, session account ID in capitals",
         [](MemoryKeyStore& store, TarnwickAccountSession& session) {
             store.put(keysWithRoots({1, 2}));
             // Stored keys are still found to be this account's when the session spells the ID in
             // other letter case.
             session.accountID = accountID().toUpper();
         },
         std::nullopt},
        {"keys of another subject",
         [](MemoryKeyStore& store, TarnwickAccountSession& session) {
             store.put(keysWithRoots({1}));
             // Account and device stay the same; a differing subject is enough for the stored keys
             // to be rejected.
             session.subject = "user-2";
         },
         VaultKeyError::Case::checkpointRejected},
        {"65 roots",
         [](MemoryKeyStore& store, TarnwickAccountSession&) {
             VaultLocalKeys keys = keysWithRoots({1});
             for (std::uint64_t epoch = 2; epoch <= 65; ++epoch)
                 keys.roots.emplace_back(epoch);
             store.put(std::move(keys));
         },
         VaultKeyError::Case::checkpointRejected},
        {"anchor that is not the derived key",
         [](MemoryKeyStore& store, TarnwickAccountSession&) {
             VaultLocalKeys keys = keysWithRoots({1});
             // The length is right, so the refusal comes from comparing the anchor with the key
             // derived from the stored root.
             keys.pinnedAnchor = QByteArray(32, '\x01');
             store.put(std::move(keys));
         },
         VaultKeyError::Case::checkpointRejected},
        {"the keyring cannot be read",
         [](MemoryKeyStore& store, TarnwickAccountSession&) { store.failLoads = true; },
         VaultKeyError::Case::storageUnavailable},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<MemoryKeyStore>();
        TarnwickAccountSession session = sessionOf("device-a");
        // The preparation runs before the manager is made, because that is when the store is read.
        c.prepare(*store, session);
        EXPECT_EQ(makeOutcome(session, QByteArray(32, '\x07'), store, vault), c.outcome) << c.name;
    }

    // The keys loaded are the manager's.
    auto store = std::make_shared<MemoryKeyStore>();
    store->put(keysWithRoots({1, 2}));
    auto control = std::make_shared<FakeControl>(vault, "device-a", QByteArray(32, '\x07'));
    auto manager = tw::waitFor(VaultKeyManager::make(sessionOf("device-a"), QByteArray(32, '\x07'), store, control,
                                                     clock));
    EXPECT_TRUE(manager->hasPinnedAnchor());
    EXPECT_EQ(manager->localScope(), vaultScope());
}

TEST_F(KeyManagerTest, ASecondOperationIsRefusedWhileOneWaits)
{
    Device a = device("device-a");
    createVault(a);
    // Holding the service call keeps the refresh suspended halfway, which gives the test a moment
    // when the manager is certainly busy.
    a.control->hold("state");
    auto refresh = a.keys().refresh();
    // The refresh must have reached the held call first; otherwise the checks below could run
    // before it is under way.
    ASSERT_TRUE(waitUntil([&] { return a.control->held(); }));
    EXPECT_TRUE(a.keys().isBusy());

    const int callsBefore = a.control->totalCalls();
    // Any other operation is refused while one runs, including a second refresh, and the refusal
    // comes before the service is called.
    EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({})), VaultKeyError::Case::operationInProgress);
    EXPECT_EQ(keyErrorOf(a.keys().refresh()), VaultKeyError::Case::operationInProgress);
    EXPECT_EQ(a.control->totalCalls(), callsBefore) << "a refused operation sends nothing and never queues";

    a.control->release();
    // The refused operations must not have disturbed the waiting one, which still ends normally
    // and leaves a usable root key.
    EXPECT_NO_THROW(tw::waitFor(std::move(refresh)));
    EXPECT_FALSE(a.keys().isBusy());
    EXPECT_NO_THROW(a.keys().currentRootKey());
}

TEST_F(KeyManagerTest, AStopWhileAnOperationWaitsEndsItWithScopeChanged)
{
    const struct {
        const char* name;
        const char* heldCall;
        // A common Task<void> lets one loop run all the cases; the two operations that answer a
        // value are wrapped in a coroutine that drops it.
        std::function<QCoro::Task<void>(Device&)> start;
    } cases[] = {
        {"refresh", "state", [](Device& d) { return d.keys().refresh(); }},
        {"unlock request", "publishDeviceKey",
         [](Device& d) -> QCoro::Task<void> { co_await d.keys().requestUnlock(vaultScope()); }},
        {"rotation", "state",
         [](Device& d) -> QCoro::Task<void> { co_await d.keys().prepareRotation({}); }},
    };
    for (const auto& c : cases) {
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        Device a = device("device-a");
        createVault(a);
        // Gives the rotation case a rotation to prepare. It is set before device-b is made and in
        // every case, so the loop needs no branch for it.
        vault->requireRotation();
        Device b = device("device-b");
        // The unlock request is made by a device that has no keys yet, the other operations by the
        // vault's creator. The choice hangs on the case's text, so a renamed case must be changed
        // here too.
        Device& subject = std::string(c.name) == "unlock request" ? b : a;

        subject.control->hold(c.heldCall);
        auto running = c.start(subject);
        ASSERT_TRUE(waitUntil([&] { return subject.control->held(); })) << c.name;
        subject.keys().stop();
        // The stop frees the manager at once, although the operation's service call is still being
        // held.
        EXPECT_FALSE(subject.keys().isBusy()) << c.name;
        // Only now does the operation go on; it must notice the stop when the answer arrives and
        // end without using it.
        subject.control->release();
        EXPECT_EQ(keyErrorOf(std::move(running)), VaultKeyError::Case::scopeChanged) << c.name;
        EXPECT_FALSE(subject.keys().isBusy()) << c.name;
        // The interrupted operation reports scopeChanged, while one started after the stop reports
        // locked.
        EXPECT_EQ(keyErrorOf(subject.keys().refresh()), VaultKeyError::Case::locked) << c.name;
    }
}

TEST_F(KeyManagerTest, AManagerDestroyedWhileAnOperationWaitsEndsItWithScopeChanged)
{
    Device a = device("device-a");
    createVault(a);
    a.control->hold("state");
    auto refresh = a.keys().refresh();
    ASSERT_TRUE(waitUntil([&] { return a.control->held(); }));
    // The control client outlives the manager because the Device shares it, so the held call can
    // still be released. The resumed operation then has to end without touching the destroyed
    // manager.
    a.manager.reset();
    a.control->release();
    EXPECT_EQ(keyErrorOf(std::move(refresh)), VaultKeyError::Case::scopeChanged);
}

TEST_F(KeyManagerTest, ACancelledOperationEndsAsCancelledAndFreesTheManager)
{
    Device a = device("device-a");
    createVault(a);
    std::stop_source source;
    a.control->hold("state");
    // The first argument is the replica lease, which this refresh does without; the token is this
    // one operation's own.
    auto refresh = a.keys().refresh(nullptr, source.get_token());
    ASSERT_TRUE(waitUntil([&] { return a.control->held(); }));
    // Requested while the call is held, so the service's answer reaches an operation that is
    // already cancelled.
    source.request_stop();
    a.control->release();
    // Unlike stop(), a cancellation shows as CancellationError and ends just the one operation:
    // the manager takes another refresh right after.
    EXPECT_THROW(tw::waitFor(std::move(refresh)), CancellationError);
    EXPECT_FALSE(a.keys().isBusy());
    EXPECT_NO_THROW(tw::waitFor(a.keys().refresh()));
}

TEST_F(KeyManagerTest, AfterStopEveryOperationIsLocked)
{
    Device a = device("device-a");
    // Left pending on purpose, so there is a kit and there are keys for the stop to take away.
    const VaultCreation creation = tw::waitFor(a.keys().createVault(vaultScope()));
    ASSERT_TRUE(a.keys().pendingRecoveryKit());
    a.keys().stop();

    // These reads answer empty or false after a stop; the ones further down throw instead.
    EXPECT_FALSE(a.keys().pendingRecoveryKit());
    EXPECT_FALSE(a.keys().pendingUnlockRequest());
    EXPECT_FALSE(a.keys().hasLocalKeys());
    EXPECT_FALSE(a.keys().markRecoveryKitPresented(creation.recoveryKit.package()));
    // keyErrorOf takes a task, and these reads are plain calls. True means the read threw
    // VaultKeyError with the case locked; returning normally or throwing another case gives false.
    const auto readLocked = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const VaultKeyError& error) {
            return error.value() == VaultKeyError::Case::locked;
        }
        return false;
    };
    EXPECT_TRUE(readLocked([&] { a.keys().currentRootKey(); }));
    EXPECT_TRUE(readLocked([&] { a.keys().rootKey(1); }));
    EXPECT_TRUE(readLocked([&] { a.keys().validatedState(a.session); }));
    EXPECT_TRUE(readLocked([&] { a.keys().rootKeyEpochs(); }));
    EXPECT_TRUE(readLocked([&] { a.keys().rotationRootKey(); }));

    // Kept as functions so that each operation starts in the loop, after the one before it has
    // ended.
    const std::function<std::optional<VaultKeyError::Case>()> operations[] = {
        [&] { return keyErrorOf(a.keys().createVault(vaultScope())); },
        [&] { return keyErrorOf(a.keys().finishCreation(true)); },
        [&] { return keyErrorOf(a.keys().discardCreation()); },
        [&] { return keyErrorOf(a.keys().refresh()); },
        [&] { return keyErrorOf(a.keys().requestUnlock(vaultScope())); },
        [&] { return keyErrorOf(a.keys().resumeRecovery()); },
        [&] { return keyErrorOf(a.keys().prepareRotation({})); },
        [&] { return keyErrorOf(a.keys().finishRotation(true)); },
        [&] { return keyErrorOf(a.keys().completeEpoch(1, false)); },
    };
    for (const auto& operation : operations)
        EXPECT_EQ(operation(), VaultKeyError::Case::locked);
    EXPECT_EQ(a.control->calls("currentState"), 1) << "only the creation before the stop asked the service";
}

TEST_F(KeyManagerTest, DeletingKeysWaitsForASaveAlreadyUnderWay)
{
    Device a = device("device-a");
    createVault(a);
    Device b = device("device-b");

    // The unlock request's first save is on the worker when the keys are
    // deleted: the deletion comes after it, so nothing survives.
    b.store->holdSaves();
    auto request = b.keys().requestUnlock(vaultScope());
    // The save has to be on the worker before the deletion starts, or the test would not show the
    // two overlapping.
    ASSERT_TRUE(waitUntil([&] { return b.store->heldSaves() == 1; }));
    // Started but not awaited: it has to wait behind the held save, so waiting for it here would
    // never end.
    auto deletion = b.keys().deleteLocalKeys();
    b.store->releaseSaves();
    // The deletion stops the manager first, so the request finds itself stopped once its save is
    // through.
    EXPECT_EQ(keyErrorOf(std::move(request)), VaultKeyError::Case::scopeChanged);
    EXPECT_NO_THROW(tw::waitFor(std::move(deletion)));
    EXPECT_FALSE(b.store->stored("device-b"));
    // The request stores its keys before it publishes the public half, and it was ended between
    // the two.
    EXPECT_EQ(b.control->calls("publishDeviceKey"), 0);
}

TEST_F(KeyManagerTest, DeletingKeysStopsTheManagerEvenWhenTheStoreFails)
{
    Device a = device("device-a");
    createVault(a);
    a.store->failRemoves = true;
    EXPECT_EQ(keyErrorOf(a.keys().deleteLocalKeys()), VaultKeyError::Case::storageUnavailable);
    // The stop comes before the removal and is not undone by its failure, so the record remains
    // but this manager no longer uses it.
    EXPECT_TRUE(a.keys().isStopped());
    EXPECT_TRUE(a.store->stored("device-a"));

    a.store->failRemoves = false;
    // A stopped manager stays stopped, so the second attempt needs a new one, which loads the
    // record that was left and removes it.
    a.restart(clock);
    EXPECT_NO_THROW(tw::waitFor(a.keys().deleteLocalKeys()));
    EXPECT_FALSE(a.store->stored("device-a"));
}

TEST_F(KeyManagerTest, TheSyncEngineReadsFollowTheValidatedState)
{
    Device a = device("device-a");
    // Deliberately unsorted: the epochs must come out ascending, and the current root must be the
    // highest one rather than the last stored.
    VaultLocalKeys keys = keysWithRoots({3, 1, 2});
    // Built before the keys are moved into the store on the next line, since it reads their epoch,
    // anchor and wrapping key.
    vault->state = stateMatching(a, keys);
    a.store->put(std::move(keys));
    a.restart(clock);

    const auto lockedRead = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const VaultKeyError& error) {
            return error.value() == VaultKeyError::Case::locked;
        }
        return false;
    };
    // Stored roots alone are not enough for these reads; they wait until the service's state was
    // checked in this run.
    EXPECT_TRUE(lockedRead([&] { a.keys().rootKeyEpochs(); })) << "no validated state before a refresh";

    tw::waitFor(a.keys().refresh());
    EXPECT_EQ(a.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(a.keys().currentRootKey().keyEpoch(), 3u);
    EXPECT_EQ(a.keys().rootKey(1).keyEpoch(), 1u);
    // Epoch 4 has no root here, and a missing root is reported with the same case as a missing
    // state.
    EXPECT_TRUE(lockedRead([&] { a.keys().rootKey(4); }));
    EXPECT_EQ(a.keys().validatedState(a.session), *vault->state);
    // Same account, other device: the validated state is handed out only to the session it was
    // validated for.
    TarnwickAccountSession otherDevice = a.session;
    otherDevice.deviceID = "device-b";
    EXPECT_TRUE(lockedRead([&] { a.keys().validatedState(otherDevice); }));
    EXPECT_TRUE(lockedRead([&] { a.keys().rotationRootKey(); })) << "no rotation in progress";

    // A rotation away from epoch 3 is required but not yet under way.
    vault->requireRotation();
    tw::waitFor(a.keys().refresh());
    // The root of epoch 3 is still held, but it is no longer given out as current once a rotation
    // away from it is required.
    EXPECT_TRUE(lockedRead([&] { a.keys().currentRootKey(); }));
    EXPECT_TRUE(lockedRead([&] { a.keys().rotationRootKey(); })) << "rotationFromEpoch equals keyEpoch";
}

TEST_F(KeyManagerTest, RefreshRefusals)
{
    // The read counts show where a refresh gives up: a released lease or a missing anchor ends it
    // before the service is asked, the other refusals follow from the state it read.
    const struct {
        const char* name;
        std::function<void(Device&, FakeVault&, std::shared_ptr<CloudReplicaLease>&)> prepare;
        bool replicaStopped;
        std::optional<VaultKeyError::Case> outcome;
        int stateReads;
    } cases[] = {
        {"released lease",
         [](Device&, FakeVault&, std::shared_ptr<CloudReplicaLease>& lease) { lease->release(); }, true,
         std::nullopt, 0},
        {"a lease of another vault",
         [](Device&, FakeVault&, std::shared_ptr<CloudReplicaLease>& lease) {
             // The lease comes by reference, so a case can swap it for another one before the
             // refresh takes it.
             lease = std::make_shared<CloudReplicaLease>(vaultScope("99999999-1111-4222-8333-444455556666"));
         },
         false, VaultKeyError::Case::scopeChanged, 1},
        {"keys without an anchor",
         [](Device& d, FakeVault&, std::shared_ptr<CloudReplicaLease>&) {
             d.store->put(VaultLocalKeys::fresh(vaultScope(), "device-a"));
             d.restart([] { return startClock; });
         },
         false, VaultKeyError::Case::locked, 0},
        {"no vault on the service",
         [](Device&, FakeVault& v, std::shared_ptr<CloudReplicaLease>&) { v.state.reset(); }, false,
         VaultKeyError::Case::locked, 1},
        {"a rolled-back version",
         [](Device& d, FakeVault& v, std::shared_ptr<CloudReplicaLease>&) {
             // The refresh at the higher version raises the highest one seen. With a created
             // version of V, V+4 is accepted and V+3 is then refused, although V+3 is still newer
             // than the creation's.
             v.state->version += 4;
             tw::waitFor(d.keys().refresh());
             --v.state->version;
         },
         false,
         VaultKeyError::Case::checkpointRejected, 1},
        {"this device no longer approved",
         [](Device&, FakeVault& v, std::shared_ptr<CloudReplicaLease>&) { v.revoke("device-a"); }, false,
         VaultKeyError::Case::checkpointRejected, 1},
    };
    for (const auto& c : cases) {
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        Device a = device("device-a");
        createVault(a);
        auto lease = std::make_shared<CloudReplicaLease>(vaultScope());
        c.prepare(a, *vault, lease);
        // Taken after the preparation, because the rolled-back case makes a refresh of its own
        // there.
        const int readsBefore = a.control->calls("state");
        bool stopped = false;
        std::optional<VaultKeyError::Case> outcome;
        try {
            // Caught here rather than by keyErrorOf, which would report the lease's
            // CloudReplicaError as a test failure.
            tw::waitFor(a.keys().refresh(lease));
        } catch (const CloudReplicaError& error) {
            stopped = error.value() == CloudReplicaError::Case::stopped;
        } catch (const VaultKeyError& error) {
            outcome = error.value();
        }
        EXPECT_EQ(stopped, c.replicaStopped) << c.name;
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(a.control->calls("state") - readsBefore, c.stateReads) << c.name;
        EXPECT_FALSE(a.keys().isBusy()) << c.name;
        // The creation had left the manager with a validated state. A failed refresh must drop it,
        // so the sync engine cannot go on with a state that was not confirmed again.
        EXPECT_THROW(a.keys().validatedState(a.session), VaultKeyError) << c.name << ": no validated state after";
    }
}

} // namespace
} // namespace tw::test::keymanager
