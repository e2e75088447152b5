// The data session over a real vault session (its key manager on the fake
// control service in memory), a real replica in a private folder and
// readiness hooks the test scripts: activation, reuse and replacement, the
// frame every request runs in (hooks, busy, cancellation, deactivation),
// the resets before edits, syncs and snapshots, local edits read back, and
// the business reader's budgets reached through the data session.

#include "cloud/CloudError.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "cloud/vault/keymanager/KeyManagerTestKit.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {
namespace {

using namespace test::keymanager;

// A readiness hook the test scripts: it counts its calls, may fail or
// deactivate something on a given call, and may wait at a gate.
struct Hook {
    int calls = 0;
    std::function<void(int call)> onCall;
    std::shared_ptr<Completion<void>> gate;
};

DesktopVaultSession::Hook hookOf(const std::shared_ptr<Hook>& script)
{
    return [script]() -> QCoro::Task<void> {
        ++script->calls;
        if (const std::shared_ptr<Completion<void>> gate = std::exchange(script->gate, nullptr)) {
            Completion<void>::Awaiter waiting{gate};
            co_await waiting;
        }
        if (script->onCall)
            script->onCall(script->calls);
    };
}

// What an awaited call ended with: "ok", or the error's kind and case.
template <class T>
std::string outcomeOf(QCoro::Task<T>&& task)
{
    try {
        waitFor(std::move(task));
        return "ok";
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const CloudReplicaError& error) {
        return std::string("CloudReplicaError.") + error.caseName();
    } catch (const DesktopCloudRuntimeError& error) {
        return std::string("RuntimeError.") + error.caseName();
    } catch (const DesktopCloudBusinessReadError& error) {
        return std::string("ReadError.") + error.caseName();
    } catch (const DesktopCloudFeatureUnavailable& error) {
        return "unavailable." + std::to_string(int(error.value()));
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

template <class T>
QCoro::Task<void> asVoid(QCoro::Task<T> task)
{
    (void)co_await task;
}

// An ID of the replica's form for object `n`.
QString objectID(int n)
{
    return QStringLiteral("%1-abcd-4ef0-8000-000000000000").arg(n, 8, 16, QLatin1Char('0'));
}

VaultPayload receipt(int n, std::size_t summaryBytes = 16)
{
    return VaultPayload(VaultTaskReceiptPayload{objectID(n).toStdString(), "assistant", "completed",
                                                std::string(summaryBytes, 'a' + char(n % 26)),
                                                "2026-03-01T09:20:00Z"});
}

// A conversation of about `bytes` bytes: messages of at most 200 KiB.
VaultPayload largeConversation(int n, std::size_t bytes)
{
    VaultConversationPayload conversation;
    conversation.id = objectID(n).toStdString();
    conversation.title = "large " + std::to_string(n);
    conversation.updatedAt = "2026-03-01T09:20:00Z";
    for (int k = 0; bytes > 0; ++k) {
        const std::size_t size = std::min<std::size_t>(bytes, 200 * 1024);
        bytes -= size;
        const QString id = QStringLiteral("%1-%2-4ef0-8000-000000000000").arg(n, 8, 16, QLatin1Char('0')).arg(k, 4, 16, QLatin1Char('0'));
        conversation.messages.push_back(VaultMessagePayload{id.toStdString(), "user", std::string(size, 'x'),
                                                            std::string("2026-03-01T09:16:00Z"),
                                                            VaultMessageTimeSource::provided, "completed", std::nullopt,
                                                            std::nullopt, std::nullopt});
    }
    return VaultPayload(std::move(conversation));
}

VaultPayload conversationPayload(int n)
{
    VaultConversationPayload conversation;
    conversation.id = objectID(n).toStdString();
    conversation.title = "conversation " + std::to_string(n);
    conversation.updatedAt = "2026-03-01T09:20:00Z";
    return VaultPayload(std::move(conversation));
}

class DataSessionTest : public KeyManagerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(replicas.isValid());
        // The vault made on this computer and its kit confirmed: unlocked.
        ASSERT_EQ(outcomeOf(vault->createVault()), "ok");
        ASSERT_TRUE(waitFor(vault->pendingRecoveryKit()));
        ASSERT_EQ(outcomeOf(vault->confirmRecoveryBackup(true)), "ok");
        ASSERT_EQ(waitFor(vault->refresh()).phase, DesktopVaultPhase::unlocked);
        scope = waitFor(vault->unlockedScope());
        data = activate();
        ASSERT_TRUE(data);
        vaultHook->calls = 0;
        dataHook->calls = 0;
    }

    void TearDown() override
    {
        if (data)
            data->deactivate();
        if (data)
            waitFor(data->closed());
        test::turnEventLoop();
    }

    std::shared_ptr<DesktopVaultSession> makeVaultSession(Device& d)
    {
        return std::make_shared<DesktopVaultSession>(d.session, d.store, d.control,
                                                     std::shared_ptr<VaultKeyManager>(std::move(d.manager)),
                                                     hookOf(vaultHook));
    }

    std::shared_ptr<CloudVaultClient> clientOf(const VaultScope& of) { return std::make_shared<CloudVaultClient>(nullptr, of); }

    std::shared_ptr<DesktopCloudDataSession> activate(std::optional<VaultScope> of = std::nullopt)
    {
        std::shared_ptr<DesktopCloudDataSessionServing> made = waitFor(
            vault->activateDataSession(clientOf(of.value_or(scope)), replicas.path(), hookOf(dataHook), [this] {
                return nanoseconds;
            }));
        return std::dynamic_pointer_cast<DesktopCloudDataSession>(made);
    }

    // Fills the replica with `count` local puts made by `payloadOf`, in one
    // transaction on the replica's thread.
    void fill(int count, const std::function<VaultPayload(int)>& payloadOf, int first = 0)
    {
        auto root = std::make_shared<VaultRootKey>(vault->manager()->currentRootKey());
        auto step = [count, payloadOf, first, root](SQLiteCloudReplicaStore& store) {
            store.inTransaction([&] {
                for (int n = first; n < first + count; ++n)
                    store.saveLocalEdit(CloudLocalEdit::put(payloadOf(n), root->duplicate()));
            });
        };
        waitFor(data->store()->run(std::move(step)));
    }

    std::int64_t readerGeneration() { return data->businessReader().generation(); }

    Device a = device(QStringLiteral("device-a"));
    std::shared_ptr<Hook> vaultHook = std::make_shared<Hook>();
    std::shared_ptr<Hook> dataHook = std::make_shared<Hook>();
    std::shared_ptr<DesktopVaultSession> vault = makeVaultSession(a);
    QTemporaryDir replicas;
    std::uint64_t nanoseconds = 1'000'000'000;
    VaultScope scope;
    std::shared_ptr<DesktopCloudDataSession> data;
};

// --- activation -------------------------------------------------------------

TEST_F(DataSessionTest, AnActiveDataSessionIsReusedAndADeactivatedOneReplacedOnceItsReplicaClosed)
{
    EXPECT_TRUE(data->isActive());
    EXPECT_EQ(vault->dataSession(), data);
    EXPECT_EQ(data->scope(), scope);
    EXPECT_EQ(data->session(), a.session);
    ASSERT_NE(data->engine(), nullptr);
    EXPECT_EQ(data->engine()->lease(), data->lease());

    // Other inputs do not matter while it is active.
    VaultScope other = scope;
    other.vaultID = QStringLiteral("0a0b0c0d-9999-4222-8333-444455556666");
    EXPECT_EQ(activate(other), data);
    EXPECT_EQ(dataHook->calls, 2) << "the activation runs the data session's hook before and after";

    // Deactivated: the next activation opens the replica again (the old one
    // closed first) and builds a new session over it.
    const std::shared_ptr<DesktopCloudDataSession> old = data;
    old->deactivate();
    EXPECT_FALSE(old->lease()->isActive());
    data = activate();
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data, old);
    EXPECT_TRUE(data->isActive());
    EXPECT_FALSE(old->isActive());
    EXPECT_EQ(outcomeOf(data->replicaStatus()), "ok");

    // After the vault session stopped: refused by the frame, the deactivated
    // data session stays in place.
    vault->stop();
    EXPECT_FALSE(data->isActive());
    EXPECT_EQ(outcomeOf(asVoid(vault->activateDataSession(clientOf(scope), replicas.path(), hookOf(dataHook),
                                                          [] { return std::uint64_t(0); }))),
              "CloudError.sessionChanged");
    EXPECT_EQ(vault->dataSession(), data);
}

TEST_F(DataSessionTest, KeysOfAnotherVaultOrKeysNotUnlockedOpenNoReplica)
{
    data->deactivate();
    waitFor(data->closed());
    const QStringList before = QDir(replicas.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);

    VaultScope other = scope;
    other.vaultID = QStringLiteral("0a0b0c0d-9999-4222-8333-444455556666");
    EXPECT_EQ(outcomeOf(asVoid(vault->activateDataSession(clientOf(other), replicas.path(), hookOf(dataHook),
                                                          [] { return std::uint64_t(0); }))),
              "CloudReplicaError.scopeMismatch");
    EXPECT_TRUE(vault->isActive()) << "a scope mismatch stops nothing";
    EXPECT_FALSE(vault->isBusy());
    EXPECT_EQ(QDir(replicas.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);

    // A second computer of the account that holds no keys yet.
    Device b = device(QStringLiteral("device-b"));
    const std::shared_ptr<DesktopVaultSession> locked = makeVaultSession(b);
    EXPECT_EQ(outcomeOf(asVoid(locked->activateDataSession(clientOf(scope), replicas.path(), hookOf(dataHook),
                                                           [] { return std::uint64_t(0); }))),
              "VaultKeyError.locked");
    EXPECT_EQ(locked->dataSession(), nullptr);
}

// Encrypted sync withdrawn between the two runs of the activation's hook:
// the activation fails after it built the data session, which is then
// deactivated; the vault session stays.
TEST_F(DataSessionTest, ACapabilityWithdrawnDuringTheActivationDeactivatesTheNewDataSession)
{
    data->deactivate();
    waitFor(data->closed());
    dataHook->calls = 0;
    dataHook->onCall = [](int call) {
        if (call == 2)
            throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync);
    };
    EXPECT_EQ(outcomeOf(asVoid(vault->activateDataSession(clientOf(scope), replicas.path(), hookOf(dataHook),
                                                          [] { return std::uint64_t(0); }))),
              "unavailable." + std::to_string(int(DesktopCloudFeatureUnavailable::Case::encryptedSync)));
    const auto made = std::dynamic_pointer_cast<DesktopCloudDataSession>(vault->dataSession());
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, data);
    EXPECT_FALSE(made->isActive());
    EXPECT_FALSE(made->lease()->isActive());
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
    waitFor(made->closed());

    dataHook->onCall = nullptr;
    data = activate();
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data, made);
    EXPECT_TRUE(data->isActive());
}

// --- the frame --------------------------------------------------------------

TEST_F(DataSessionTest, EveryRequestRunsBothHooksBeforeAndAfterItsWork)
{
    EXPECT_EQ(outcomeOf(data->replicaStatus()), "ok");
    EXPECT_EQ(vaultHook->calls, 2);
    EXPECT_EQ(dataHook->calls, 2);

    // A failure of the data hook's second run discards the result; an error
    // that is not a session error stops nothing.
    dataHook->onCall = [](int call) {
        if (call == 4)
            throw VaultKeyError::locked();
    };
    EXPECT_EQ(outcomeOf(data->replicaStatus()), "VaultKeyError.locked");
    EXPECT_TRUE(data->isActive());
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
}

TEST_F(DataSessionTest, ReadsOfCredentialsAndThePlanWithoutProtocolsAreRefusedAfterTheHooks)
{
    EXPECT_EQ(outcomeOf(data->payload(VaultObjectKind::credential, objectID(1))), "RuntimeError.unsupportedBinding");
    EXPECT_EQ(vaultHook->calls, 1);
    EXPECT_EQ(dataHook->calls, 1);
    EXPECT_EQ(outcomeOf(data->bindingPlan()), "RuntimeError.unsupportedBinding");
    EXPECT_EQ(dataHook->calls, 2);
    EXPECT_TRUE(data->isActive());
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
}

TEST_F(DataSessionTest, ASecondRequestWhileOneRunsIsRefusedAtOnceAfterItsResets)
{
    dataHook->gate = Completion<void>::make();
    const std::shared_ptr<Completion<void>> gate = dataHook->gate;
    test::Operations operations;
    auto running = operations.start(data->replicaStatus());
    test::turnEventLoop();
    ASSERT_FALSE(running->done);
    ASSERT_TRUE(vault->isBusy());

    const std::int64_t generation = readerGeneration();
    const QUuid epoch = data->runtimeRegistry()->epoch();
    EXPECT_EQ(outcomeOf(data->saveLocalPayload(receipt(1))), "VaultKeyError.operationInProgress");
    EXPECT_EQ(readerGeneration(), generation + 1) << "the reader was reset before the refusal";
    EXPECT_NE(data->runtimeRegistry()->epoch(), epoch) << "so were the runtime attempts";
    EXPECT_EQ(outcomeOf(data->sync()), "VaultKeyError.operationInProgress");
    EXPECT_EQ(outcomeOf(vault->refresh()), "VaultKeyError.operationInProgress") << "and the vault's own operations";

    gate->finish();
    ASSERT_TRUE(test::waitUntilDone(running));
    EXPECT_TRUE(running->value) << running->failure();
    EXPECT_FALSE(vault->isBusy());
    EXPECT_EQ(waitFor(data->replicaStatus()).pendingLocalEdits, 0) << "the refused save recorded nothing";
}

TEST_F(DataSessionTest, AfterDeactivationRequestsFailBeforeTheFrameAndTheResetsStillRun)
{
    const QUuid epoch = data->runtimeRegistry()->epoch();
    const std::int64_t generation = readerGeneration();
    data->deactivate();
    EXPECT_FALSE(data->isActive());
    EXPECT_FALSE(data->lease()->isActive());
    EXPECT_EQ(readerGeneration(), generation + 1);
    EXPECT_NE(data->runtimeRegistry()->epoch(), epoch);
    waitFor(data->closed());

    // Repeated: the resets run again, nothing else happens.
    const QUuid second = data->runtimeRegistry()->epoch();
    data->deactivate();
    EXPECT_EQ(readerGeneration(), generation + 2);
    EXPECT_NE(data->runtimeRegistry()->epoch(), second);
    waitFor(data->closed());

    struct Request {
        const char* name;
        std::function<QCoro::Task<void>(DesktopCloudDataSession&)> run;
    };
    const std::vector<Request> requests = {
        {"replicaStatus", [](DesktopCloudDataSession& s) { return asVoid(s.replicaStatus()); }},
        {"replicaEntries", [](DesktopCloudDataSession& s) { return asVoid(s.replicaEntries(std::nullopt, 10)); }},
        {"payload", [](DesktopCloudDataSession& s) { return asVoid(s.payload(VaultObjectKind::taskReceipt, objectID(1))); }},
        {"openBusinessSnapshot", [](DesktopCloudDataSession& s) { return asVoid(s.openBusinessSnapshot(1024)); }},
        {"businessPage", [](DesktopCloudDataSession& s) { return asVoid(s.businessPage(QUuid::createUuid(), 1, 1)); }},
        {"saveLocalPayload", [](DesktopCloudDataSession& s) { return s.saveLocalPayload(receipt(1)); }},
        {"deleteLocalObject", [](DesktopCloudDataSession& s) { return s.deleteLocalObject(VaultObjectKind::taskReceipt, objectID(1)); }},
        {"sync", [](DesktopCloudDataSession& s) { return asVoid(s.sync()); }},
        {"bindingPlan", [](DesktopCloudDataSession& s) { return asVoid(s.bindingPlan()); }},
        {"unresolvedConflicts", [](DesktopCloudDataSession& s) { return asVoid(s.unresolvedConflicts(std::nullopt, 10)); }},
        {"resolveCredentialConflict",
         [](DesktopCloudDataSession& s) {
             return s.resolveCredentialConflict(objectID(1), 1, 1, CloudCredentialConflictSelection::keepLocal);
         }},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.name);
        EXPECT_EQ(outcomeOf(request.run(*data)), "CloudError.sessionChanged");
    }
    EXPECT_EQ(vaultHook->calls, 0) << "the vault session's frame was never entered";
    EXPECT_EQ(dataHook->calls, 0);
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
}

TEST_F(DataSessionTest, ACancelledCallerFailsBeforeAnyWorkAndStopsNothing)
{
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_EQ(outcomeOf(data->replicaStatus(cancelled.get_token())), "cancelled");
    EXPECT_EQ(outcomeOf(data->saveLocalPayload(receipt(1), cancelled.get_token())), "cancelled");
    EXPECT_EQ(outcomeOf(data->sync(cancelled.get_token())), "cancelled");
    EXPECT_EQ(vaultHook->calls, 0);

    // Cancelled while the frame waits on a hook: cancellation, not a stop.
    std::stop_source later;
    dataHook->onCall = [&later](int) { later.request_stop(); };
    EXPECT_EQ(outcomeOf(data->saveLocalPayload(receipt(1), later.get_token())), "cancelled");
    EXPECT_TRUE(data->isActive());
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
    dataHook->onCall = nullptr;
    EXPECT_EQ(waitFor(data->replicaStatus()).pendingLocalEdits, 0);
}

// Which hook failures end what: encrypted sync withdrawn deactivates the
// data session only; a session error stops the vault session (and so the
// data session); any other error leaves both running.
TEST_F(DataSessionTest, AHookFailureEndsTheDataSessionOrTheVaultSessionAsItsKindSays)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool dataActive;
        bool vaultActive;
    };
    const std::vector<Case> cases = {
        {"encryptedSync", [] { throw DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::encryptedSync); }, false, true},
        {"sessionChanged", [] { throw CloudError::sessionChanged(); }, false, false},
        {"reauthenticationRequired", [] { throw CloudError::reauthenticationRequired(); }, false, false},
        {"networkUnavailable", [] { throw CloudError::networkUnavailable(); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a new vault session of this computer over the same
        // stored keys (a new key manager, as after a restart).
        vault->stop();
        waitFor(vault->waitUntilStopped());
        a.restart(clock);
        vault = makeVaultSession(a);
        ASSERT_EQ(waitFor(vault->refresh()).phase, DesktopVaultPhase::unlocked);
        data = activate();
        ASSERT_NE(data, nullptr);
        dataHook->onCall = [fail = c.fail](int) { fail(); };
        EXPECT_NE(outcomeOf(data->replicaStatus()), "ok");
        EXPECT_EQ(data->isActive(), c.dataActive);
        EXPECT_EQ(vault->isActive(), c.vaultActive);
        EXPECT_FALSE(vault->isBusy());
        if (!c.dataActive) {
            dataHook->calls = 0;
            EXPECT_EQ(outcomeOf(data->replicaStatus()), "CloudError.sessionChanged");
            EXPECT_EQ(dataHook->calls, 0) << "refused before the frame";
        }
        dataHook->onCall = nullptr;
    }
}

// --- edits, reads and the resets ------------------------------------------------

TEST_F(DataSessionTest, LocalEditsAreSealedUnderTheCurrentRootAndReadBack)
{
    const std::int64_t generation = readerGeneration();
    ASSERT_EQ(outcomeOf(data->saveLocalPayload(receipt(1))), "ok");
    EXPECT_EQ(readerGeneration(), generation + 1);
    const CloudReplicaStatus status = waitFor(data->replicaStatus());
    EXPECT_EQ(status.pendingLocalEdits, 1);
    const std::optional<VaultPayload> read = waitFor(data->payload(VaultObjectKind::taskReceipt, objectID(1)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->canonicalJSON(), receipt(1).canonicalJSON());
    const std::vector<CloudReplicaEntry> entries = waitFor(data->replicaEntries(std::nullopt, 10));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().id, objectID(1));

    ASSERT_EQ(outcomeOf(data->deleteLocalObject(VaultObjectKind::taskReceipt, objectID(1))), "ok");
    EXPECT_EQ(readerGeneration(), generation + 2);
    EXPECT_FALSE(waitFor(data->payload(VaultObjectKind::taskReceipt, objectID(1))));
    EXPECT_EQ(waitFor(data->payload(VaultObjectKind::conversation, objectID(9))), std::nullopt);

    // The replica's own limits pass through and stop nothing.
    EXPECT_EQ(outcomeOf(data->replicaEntries(std::nullopt, 0)), "CloudReplicaError.corrupt");
    EXPECT_EQ(outcomeOf(data->unresolvedConflicts(std::nullopt, 1001)), "CloudReplicaError.corrupt");
    EXPECT_TRUE(waitFor(data->unresolvedConflicts(std::nullopt, 1000)).empty());
    EXPECT_TRUE(vault->isActive());
}

// Several payloads are one write: each edit's two rows together, and either
// every edit kept or none.
TEST_F(DataSessionTest, SeveralPayloadsAreSavedTogetherOrNotAtAll)
{
    std::vector<VaultPayload> both;
    both.push_back(receipt(1));
    both.push_back(receipt(2));
    ASSERT_EQ(outcomeOf(data->saveLocalPayloads(std::move(both))), "ok");
    EXPECT_EQ(waitFor(data->replicaStatus()).pendingLocalEdits, 2);

    // The second one's ID is not of the replica's form: the first is not
    // kept either.
    std::vector<VaultPayload> broken;
    broken.push_back(receipt(3));
    broken.push_back(VaultPayload(VaultTaskReceiptPayload{"receipt-4", "assistant", "completed", "summary",
                                                          "2026-03-01T09:20:00Z"}));
    EXPECT_EQ(outcomeOf(data->saveLocalPayloads(std::move(broken))), "CloudReplicaError.corrupt");
    EXPECT_EQ(waitFor(data->replicaStatus()).pendingLocalEdits, 2);
    EXPECT_FALSE(waitFor(data->payload(VaultObjectKind::taskReceipt, objectID(3))));
    ASSERT_TRUE(waitFor(data->payload(VaultObjectKind::taskReceipt, objectID(2))));
}

TEST_F(DataSessionTest, AnEditWhoseFrameFailsStillResetsTheReader)
{
    dataHook->onCall = [](int) { throw CloudError::networkUnavailable(); };
    const std::int64_t generation = readerGeneration();
    const QUuid epoch = data->runtimeRegistry()->epoch();
    EXPECT_EQ(outcomeOf(data->saveLocalPayload(receipt(1))), "CloudError.networkUnavailable");
    EXPECT_EQ(readerGeneration(), generation + 1);
    EXPECT_NE(data->runtimeRegistry()->epoch(), epoch);
    dataHook->onCall = nullptr;
    EXPECT_EQ(waitFor(data->replicaStatus()).pendingLocalEdits, 0);

    // Reads reset nothing.
    EXPECT_EQ(readerGeneration(), generation + 1);
}

TEST_F(DataSessionTest, NoEditIsSealedWhileTheKeyManagerHasNoCurrentRoot)
{
    // A stopped key manager holds no current root key.
    vault->manager()->stop();
    const std::int64_t generation = readerGeneration();
    EXPECT_EQ(outcomeOf(data->saveLocalPayload(receipt(1))), "VaultKeyError.locked");
    EXPECT_EQ(readerGeneration(), generation + 1);
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
}

TEST_F(DataSessionTest, DestroyingTheDataSessionDropsItsRuntimeAttempts)
{
    const std::shared_ptr<DesktopCloudRuntimeRegistry> registry = data->runtimeRegistry();
    const QUuid epoch = registry->epoch();
    data->deactivate();
    waitFor(data->closed());
    const QUuid afterDeactivation = registry->epoch();
    EXPECT_NE(afterDeactivation, epoch);
    data.reset();
    vault->adoptDataSession(nullptr);
    EXPECT_NE(registry->epoch(), afterDeactivation);
}

// --- sync -----------------------------------------------------------------------

// The engine's report decides: a stopped engine and an account that must
// sign in again both end the data session; the report still comes back.
TEST_F(DataSessionTest, ASyncReportThatEndsTheSessionDeactivatesItAndIsReturned)
{
    // The vault object client has no account behind it: the pass cannot
    // authenticate.
    const CloudSyncReport refused = waitFor(data->sync());
    EXPECT_EQ(refused.errorCode, QStringLiteral("reauthentication_required"));
    EXPECT_FALSE(data->isActive());
    EXPECT_TRUE(vault->isActive()) << "the report alone stops only the data session";
    EXPECT_FALSE(vault->isBusy());
    waitFor(data->closed());

    data = activate();
    ASSERT_TRUE(data->isActive());
    const std::int64_t generation = readerGeneration();
    data->engine()->stop();
    const CloudSyncReport stopped = waitFor(data->sync());
    EXPECT_EQ(stopped.errorCode, QStringLiteral("stopped"));
    EXPECT_FALSE(data->isActive());
    EXPECT_GE(readerGeneration(), generation + 1);
}

// --- business reads through the data session -------------------------------------

TEST_F(DataSessionTest, ABusinessSnapshotIsReadPageByPageWithinTheRecordLimit)
{
    fill(100, [](int n) { return receipt(n); });
    const std::int64_t generation = readerGeneration();
    const DesktopCloudBusinessSnapshot snapshot = waitFor(data->openBusinessSnapshot(1024 * 1024));
    EXPECT_EQ(readerGeneration(), generation + 1) << "opening a snapshot resets the reader first";
    EXPECT_EQ(snapshot.entries.size(), 100u);

    EXPECT_EQ(outcomeOf(data->businessPage(snapshot.id, 65, 1024 * 1024)), "ReadError.invalidRequest");
    EXPECT_EQ(outcomeOf(data->businessPage(snapshot.id, 1, 16 * 1024 * 1024 + 1)), "ReadError.invalidRequest");
    EXPECT_EQ(outcomeOf(data->businessPage(snapshot.id, 1, 0)), "ReadError.invalidRequest");
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());

    const DesktopCloudBusinessPage first = waitFor(data->businessPage(snapshot.id, 64, 1024 * 1024));
    EXPECT_EQ(first.startIndex, 0);
    EXPECT_EQ(first.records.size(), 64u);
    EXPECT_TRUE(first.hasMore);
    const DesktopCloudBusinessPage second = waitFor(data->businessPage(snapshot.id, 64, 1024 * 1024));
    EXPECT_EQ(second.startIndex, 64) << "the first page was committed";
    EXPECT_EQ(second.records.size(), 36u);
    EXPECT_FALSE(second.hasMore);
    EXPECT_EQ(second.cumulativeBytes, first.encodedBytes + second.encodedBytes);

    // A local edit resets the reader: the snapshot is gone.
    ASSERT_EQ(outcomeOf(data->saveLocalPayload(receipt(200))), "ok");
    EXPECT_EQ(outcomeOf(data->businessPage(snapshot.id, 64, 1024 * 1024)), "ReadError.snapshotChanged");
}

TEST_F(DataSessionTest, AnObjectBeyondThePageBudgetIsReadAgainWithALargerOne)
{
    constexpr std::size_t mebibyte = 1024 * 1024;
    fill(1, [](int n) { return largeConversation(n, 600 * 1024); });
    fill(1, [](int n) { return largeConversation(n, 2 * mebibyte); }, 1);
    const DesktopCloudBusinessSnapshot snapshot = waitFor(data->openBusinessSnapshot(32 * 1024 * 1024));

    const DesktopCloudBusinessPage first = waitFor(data->businessPage(snapshot.id, 64, mebibyte));
    EXPECT_EQ(first.records.size(), 1u) << "the second object does not fit the 1 MiB page";
    EXPECT_TRUE(first.hasMore);
    EXPECT_EQ(outcomeOf(data->businessPage(snapshot.id, 64, mebibyte)), "ReadError.objectExceedsPageBudget");
    EXPECT_TRUE(vault->isActive());
    const DesktopCloudBusinessPage retried = waitFor(data->businessPage(snapshot.id, 64, 16 * mebibyte));
    EXPECT_EQ(retried.startIndex, 1) << "the refused page moved nothing";
    EXPECT_EQ(retried.records.size(), 1u);
    EXPECT_FALSE(retried.hasMore);
}

TEST_F(DataSessionTest, TheSnapshotsTotalBudgetIsHeldAtItsEdges)
{
    EXPECT_EQ(outcomeOf(data->openBusinessSnapshot(0)), "ReadError.invalidRequest");
    EXPECT_EQ(outcomeOf(data->openBusinessSnapshot(32 * 1024 * 1024 + 1)), "ReadError.invalidRequest");
    EXPECT_EQ(outcomeOf(data->openBusinessSnapshot(32 * 1024 * 1024)), "ok");

    // Two objects of 600 KiB against a total of 1 MiB: the second page
    // would cross it.
    fill(2, [](int n) { return largeConversation(n, 600 * 1024); });
    const DesktopCloudBusinessSnapshot snapshot = waitFor(data->openBusinessSnapshot(1024 * 1024));
    EXPECT_EQ(waitFor(data->businessPage(snapshot.id, 1, 1024 * 1024)).records.size(), 1u);
    EXPECT_EQ(outcomeOf(data->businessPage(snapshot.id, 1, 1024 * 1024)), "ReadError.snapshotBudgetExceeded");
}

TEST_F(DataSessionTest, TheEntryAndConversationLimitsHoldAtTheirEdges)
{
    // 1,000 conversations are read; one more is refused.
    fill(1000, conversationPayload);
    EXPECT_EQ(waitFor(data->openBusinessSnapshot(32 * 1024 * 1024)).entries.size(), 1000u);
    fill(1, conversationPayload, 1000);
    EXPECT_EQ(outcomeOf(data->openBusinessSnapshot(32 * 1024 * 1024)), "ReadError.limitExceeded");
}

// A snapshot holds at most 2,048 business objects (credentials aside).
TEST_F(DataSessionTest, TheBusinessObjectLimitHoldsAtItsEdge)
{
    fill(2048, [](int n) { return receipt(n, 1); });
    EXPECT_EQ(waitFor(data->openBusinessSnapshot(32 * 1024 * 1024)).entries.size(), 2048u);
    fill(1, [](int n) { return receipt(n, 1); }, 2048);
    EXPECT_EQ(outcomeOf(data->openBusinessSnapshot(32 * 1024 * 1024)), "ReadError.limitExceeded");
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
}

// An edit that lands between the reader's listing steps: the snapshot is
// refused rather than mixing two states of the replica.
TEST_F(DataSessionTest, AnEditBetweenListingStepsRefusesTheSnapshot)
{
    fill(300, [](int n) { return receipt(n); });
    test::Operations operations;
    // The replica's thread waits at a gate, so the opening's first listing
    // step cannot finish (and the opening cannot go on to its next step)
    // before the edit is queued behind it.
    auto gate = std::make_shared<std::promise<void>>();
    auto held = [opened = gate->get_future().share()](SQLiteCloudReplicaStore&) { opened.wait(); };
    auto holding = operations.start(data->store()->run(std::move(held)));
    auto opening = operations.start(data->openBusinessSnapshot(32 * 1024 * 1024));
    // The opening has handed its first listing step to the replica's
    // thread; this edit (of a new object) queues behind it, before the
    // next one.
    auto root = std::make_shared<VaultRootKey>(vault->manager()->currentRootKey());
    auto edit = [root](SQLiteCloudReplicaStore& store) {
        store.apply(CloudLocalEdit::put(receipt(1000), root->duplicate()));
    };
    auto injected = operations.start(data->store()->run(std::move(edit)));
    EXPECT_FALSE(opening->done);
    gate->set_value();
    ASSERT_TRUE(test::waitUntilDone(holding));
    ASSERT_TRUE(test::waitUntilDone(injected));
    ASSERT_TRUE(test::waitUntilDone(opening));
    ASSERT_TRUE(opening->other);
    try {
        std::rethrow_exception(opening->other);
    } catch (const DesktopCloudBusinessReadError& error) {
        EXPECT_EQ(error.value(), DesktopCloudBusinessReadError::Case::snapshotChanged);
    } catch (...) {
        ADD_FAILURE() << "another failure";
    }
    EXPECT_TRUE(vault->isActive());
    EXPECT_FALSE(vault->isBusy());
    EXPECT_EQ(waitFor(data->openBusinessSnapshot(32 * 1024 * 1024)).entries.size(), 301u) << "a quiet replica reads";
}

} // namespace
} // namespace tw
