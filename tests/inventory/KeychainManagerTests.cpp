// The keychain store over the in-memory secret store: the read cache, the
// status mapping, credential revisions, documents and messages.
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/KeychainTestSupport.h"
#include "support/TestSupport.h"
#include "support/JsonRecordChecks.h"

#include <QDebug>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <sstream>

namespace tw {
namespace {

using Entry = KeychainSessionCache::Entry;
using Operation = MemorySecretStore::Operation;

using test::keychainErrorOf;

// The revision is a fixed UUID and not a new one, because tests compare the results of separate
// calls for equality.
PVECredentialBinding sampleBinding()
{
    PVECredentialBinding binding;
    binding.connection.scheme = QStringLiteral("https");
    binding.connection.host = QStringLiteral("pve.example.net");
    binding.connection.port = 8006;
    binding.connection.account = QStringLiteral("root@pam");
    binding.authenticationIdentity = QStringLiteral("token:root@pam!ops");
    binding.revision = *parseUuid(QStringLiteral("0C4C3F4E-6C02-4E7B-9C55-4C8C7B1A2B3C"));
    return binding;
}

// The secret is a distinctive string, so the redaction test can search for it in printed text. The
// fraction .25 is exact in binary, so the date survives a trip through JSON unchanged.
KeychainManager::TokenInfo sampleToken()
{
    return {QStringLiteral("root@pam!ops"), QStringLiteral("token-secret-value"),
            Date::fromReferenceSeconds(700000000.25), sampleBinding()};
}

// Has no binding, in contrast to the token, so the two samples cover both states of that optional
// field.
KeychainManager::PasswordInfo samplePassword()
{
    return {QStringLiteral("root"), QStringLiteral("password-secret-value"), QStringLiteral("pam"),
            Date::fromReferenceSeconds(700000001.5), std::nullopt};
}

// Carries a host key, the field an update of the password has to preserve.
KeychainManager::SSHCredentialInfo sampleSSHCredential()
{
    return {QStringLiteral("10.0.0.5"), 22, QStringLiteral("ops"), QStringLiteral("ssh-secret-value"),
            QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGb1"), Date::fromReferenceSeconds(700000002)};
}

// A manager over an in-memory store that the test can also reach directly, to plant items, replace
// answers and count calls. GoogleTest builds a new fixture for each test, so the cache, the
// revisions and the account start afresh.
class KeychainManagerTest : public ::testing::Test {
protected:
    // Looks into the cache without causing a read. No value means that nothing is known about the
    // item, which differs from the entry missing(), a remembered absence.
    std::optional<Entry> cached(const QString& service) const
    {
        return manager.sessionCache().entry({service, account});
    }
    std::optional<QUuid> revision() const { return revisions.revision(*parseUuid(account)); }
    // Counts the reads that reached the store; a read answered from the cache does not raise it.
    size_t reads(const QString& service) const { return store->readCount(service, account); }

    // The order of these members matters: the revision store is built on the settings, and the
    // manager on the store and the revisions. They are destroyed in reverse, so the manager goes
    // first.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager manager{store, revisions};
    const QString account = uuidText(makeUuid());
};

TEST(KeychainRecords, CodingFollowsTheFieldLists)
{
    test::expectRecordCoding(sampleToken());
    // The sample lacks a binding, so one is added to bring that field into the check.
    auto password = samplePassword();
    password.binding = sampleBinding();
    test::expectRecordCoding(password);
    test::expectRecordCoding(sampleSSHCredential());
}

TEST_F(KeychainManagerTest, AbsentItemIsRememberedUntilAnInteractiveRead)
{
    // The first read asks the store and leaves a missing entry; the later non-interactive read is
    // answered from that entry, with the count still at 1.
    EXPECT_EQ(keychainErrorOf(manager.loadToken(account, false)), KeychainError::notFound());
    EXPECT_EQ(cached(KeychainManager::service), Entry::missing());
    EXPECT_EQ(reads(KeychainManager::service), 1u);

    // Another process adds the item: a non-interactive read still answers
    // from the cache, an interactive one asks again and finds it.
    store->insert(KeychainManager::service, account, json::encodeBytes(sampleToken()));
    EXPECT_EQ(keychainErrorOf(manager.loadToken(account, false)), KeychainError::notFound());
    EXPECT_EQ(reads(KeychainManager::service), 1u);

    EXPECT_EQ(waitFor(manager.loadToken(account, true)), sampleToken());
    EXPECT_EQ(reads(KeychainManager::service), 2u);
    // The cache holds the encoded document, not the decoded record, and the value has replaced the
    // missing entry.
    EXPECT_EQ(cached(KeychainManager::service), Entry::value(json::encodeBytes(sampleToken())));
    EXPECT_EQ(waitFor(manager.loadToken(account, false)), sampleToken());
    EXPECT_EQ(reads(KeychainManager::service), 2u);
}

TEST_F(KeychainManagerTest, InteractiveReadOfAbsentItemQueriesEveryTime)
{
    // The first round leaves the absence known, yet the second still asks the store: a remembered
    // absence does not stop an interactive read.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(keychainErrorOf(manager.loadPassword(account, true)), KeychainError::notFound());
        EXPECT_EQ(reads(KeychainManager::passwordService), static_cast<size_t>(attempt));
    }
}

TEST_F(KeychainManagerTest, RefusedNonInteractiveReadNeedsAuthentication)
{
    for (const std::int32_t refusal : {SecretStatus::interactionNotAllowed, SecretStatus::authFailed}) {
        SCOPED_TRACE(refusal);
        // A new item for each status, as the entry left by the first round would otherwise answer
        // the second.
        const QString item = uuidText(makeUuid());
        store->insert(KeychainManager::sshPasswordService, item, json::encodeBytes(sampleSSHCredential()));
        // A result returned here replaces the store's own answer, and nullopt lets the store
        // handle the call. Only reads that may not prompt are refused, so the interactive one
        // further down succeeds.
        store->setResponder([refusal](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
            if (call.operation == Operation::read && !call.allowsInteraction)
                return SecretReadResult{refusal, std::nullopt};
            return std::nullopt;
        });

        EXPECT_EQ(keychainErrorOf(manager.loadSSHCredential(item, false)), KeychainError::authenticationRequired());
        EXPECT_EQ(manager.sessionCache().entry({KeychainManager::sshPasswordService, item}),
                  Entry::authenticationRequired());
        // The refusal is remembered too: the second attempt fails the same way, with the count
        // still at 1.
        EXPECT_EQ(keychainErrorOf(manager.loadSSHCredential(item, false)), KeychainError::authenticationRequired());
        EXPECT_EQ(store->readCount(KeychainManager::sshPasswordService, item), 1u);

        // The read the user asked for goes to the keyring again.
        EXPECT_EQ(waitFor(manager.loadSSHCredential(item, true)), sampleSSHCredential());
        EXPECT_EQ(store->readCount(KeychainManager::sshPasswordService, item), 2u);
        store->setResponder({});
    }
}

TEST_F(KeychainManagerTest, LockedKeyringAsksOnlyWhenInteractionIsAllowed)
{
    store->insert(KeychainManager::service, account, json::encodeBytes(sampleToken()));
    store->setLocked(true);
    EXPECT_EQ(keychainErrorOf(manager.loadToken(account, false)), KeychainError::authenticationRequired());
    // A read that may not prompt reports the lock and leaves it in place; the interactive one
    // below opens it.
    EXPECT_TRUE(store->isLocked());

    EXPECT_EQ(waitFor(manager.loadToken(account, true)), sampleToken());
    EXPECT_FALSE(store->isLocked());
}

TEST_F(KeychainManagerTest, AfterAnUnlockLockedItemsAreAskedForAgain)
{
    // Whatever the user answered at the keyring's prompt, an item found
    // locked is asked for again at the next read; values and absences this
    // run learned stay known.
    using Service = KeychainManager;
    // The two ways a prompt can end, with the status unlockKeyring gives for each and whether the
    // locked item can be read afterwards.
    struct Case {
        const char* name;
        bool refusesUnlock;
        std::int32_t status;
        bool readableAfter;
    };
    const Case cases[] = {
        {"the user unlocks", false, SecretStatus::success, true},
        {"the user dismisses the prompt", true, SecretStatus::authFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString locked = uuidText(makeUuid());
        const QString known = uuidText(makeUuid());
        const QString absent = uuidText(makeUuid());
        store->insert(Service::sshPasswordService, known, json::encodeBytes(sampleSSHCredential()));
        // The known and the absent item are looked up while the store is open, so the cache learns
        // a value and an absence. The locked item is added and first read only after that, and
        // gets an authenticationRequired entry.
        EXPECT_EQ(waitFor(manager.loadSSHCredential(known, false)), sampleSSHCredential());
        EXPECT_EQ(keychainErrorOf(manager.loadSSHCredential(absent, false)), KeychainError::notFound());
        store->insert(Service::sshPasswordService, locked, json::encodeBytes(sampleSSHCredential()));
        store->setLocked(true);
        store->setRefusesUnlock(c.refusesUnlock);
        EXPECT_EQ(keychainErrorOf(manager.loadSSHCredential(locked, false)), KeychainError::authenticationRequired());

        EXPECT_EQ(waitFor(manager.unlockKeyring()), c.status);
        EXPECT_EQ(store->callCount(Operation::unlock), 1u);
        // The entry is dropped whether or not the unlock succeeded. That is what sends the next
        // read back to the store.
        EXPECT_EQ(manager.sessionCache().entry({Service::sshPasswordService, locked}), std::nullopt);
        if (c.readableAfter) {
            EXPECT_EQ(waitFor(manager.loadSSHCredential(locked, false)), sampleSSHCredential());
        } else {
            EXPECT_EQ(keychainErrorOf(manager.loadSSHCredential(locked, false)),
                      KeychainError::authenticationRequired());
        }
        // One read before the unlock and one after it. The other two items stay at 1, because
        // unlocking left their entries alone.
        EXPECT_EQ(store->readCount(Service::sshPasswordService, locked), 2u);
        EXPECT_EQ(keychainErrorOf(manager.loadSSHCredential(absent, false)), KeychainError::notFound());
        EXPECT_EQ(waitFor(manager.loadSSHCredential(known, false)), sampleSSHCredential());
        EXPECT_EQ(store->readCount(Service::sshPasswordService, known), 1u);
        EXPECT_EQ(store->readCount(Service::sshPasswordService, absent), 1u);

        // The next case expects an open store that grants unlocks, and exactly one unlock call.
        // The check for zero calls after the loop relies on this reset as well.
        store->setLocked(false);
        store->setRefusesUnlock(false);
        store->resetCalls();
    }

    // A request stopped before it starts asks nothing.
    std::stop_source cancelled;
    cancelled.request_stop();
    // The stop was requested beforehand, so the task ends with CancellationError and the store
    // never sees an unlock.
    EXPECT_THROW(waitFor(manager.unlockKeyring(cancelled.get_token())), CancellationError);
    EXPECT_EQ(store->callCount(Operation::unlock), 0u);
}

TEST_F(KeychainManagerTest, InteractiveReadRefusedWithAuthFailedStoresNothing)
{
    store->insert(KeychainManager::service, account, json::encodeBytes(sampleToken()));
    store->setLocked(true);
    store->setRefusesUnlock(true);

    // A refusal during an interactive read is a real failure with its status, -25293. The same
    // status on a non-interactive read means authenticationRequired instead.
    const auto error = keychainErrorOf(manager.loadToken(account, true));
    EXPECT_EQ(error, KeychainError::readFailed(SecretStatus::authFailed));
    EXPECT_EQ(error->status(), -25293);
    // Nothing is cached, so a dismissed prompt does not decide what later reads report.
    EXPECT_EQ(cached(KeychainManager::service), std::nullopt);
}

TEST_F(KeychainManagerTest, OtherReadFailuresLeaveTheCacheAsItWas)
{
    struct Case {
        SecretReadResult answer;
        KeychainError expected;
    };
    // Most rows pass the store's status on inside readFailed. There are two exceptions: success
    // without data is reported as a decode failure, and notAvailable has an error of its own
    // without a status.
    const Case cases[] = {
        {{SecretStatus::ioFailure, std::nullopt}, KeychainError::readFailed(SecretStatus::ioFailure)},
        {{-25299, std::nullopt}, KeychainError::readFailed(-25299)},
        // Found, but without data.
        {{SecretStatus::success, std::nullopt}, KeychainError::readFailed(SecretStatus::decode)},
        {{SecretStatus::notAvailable, std::nullopt}, KeychainError::secretServiceUnavailable()},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(answer.status);
        // Replaces the answer to every call, whatever the operation or item.
        store->setResponder([answer](const MemorySecretStore::Call&) { return answer; });
        // Clears the counts of the previous case, so the 2 below stands for this case's two
        // attempts.
        store->resetCalls();
        for (const bool allowsInteraction : {false, true})
            EXPECT_EQ(keychainErrorOf(manager.loadPassword(account, allowsInteraction)), expected);
        EXPECT_EQ(cached(KeychainManager::passwordService), std::nullopt);
        // Both attempts reached the store, since the first failure left no entry that could have
        // answered the second.
        EXPECT_EQ(reads(KeychainManager::passwordService), 2u);
    }

    // A known value stays known through a failure of an interactive read of
    // another item, and a failing keyring does not erase a cached value.
    store->setResponder({});
    // Saving puts the value in the cache before the store starts to fail.
    waitFor(manager.savePassword(samplePassword(), account));
    store->setResponder([](const MemorySecretStore::Call&) {
        return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
    });
    // Even an interactive read takes a cached value without asking. Allowing interaction gets past
    // remembered absences and refusals, not past values.
    EXPECT_EQ(waitFor(manager.loadPassword(account, true)), samplePassword());
}

TEST_F(KeychainManagerTest, SavedCredentialIsReadWithoutAQuery)
{
    waitFor(manager.saveToken(sampleToken(), account));
    waitFor(manager.savePassword(samplePassword(), account));
    waitFor(manager.saveSSHCredential(sampleSSHCredential(), account));

    EXPECT_EQ(waitFor(manager.loadToken(account, false)), sampleToken());
    EXPECT_EQ(waitFor(manager.loadPassword(account, false)), samplePassword());
    EXPECT_EQ(waitFor(manager.loadSSHCredential(account, false)), sampleSSHCredential());
    // The three saves filled the cache, so none of the three loads above needed the store.
    EXPECT_EQ(store->callCount(Operation::read), 0u);

    // What was written is the document of the record.
    const auto item = store->item(KeychainManager::sshPasswordService, account);
    // An ASSERT, because the lines below dereference the item.
    ASSERT_TRUE(item);
    EXPECT_EQ(json::decodeBytes<KeychainManager::SSHCredentialInfo>(item->data), sampleSSHCredential());
    EXPECT_EQ(item->label, QStringLiteral("Tarnwick: com.tarnwick.macos.keychain.ssh.v3"));
}

TEST_F(KeychainManagerTest, TokenAndPasswordChangesIssueRevisionsSSHCredentialsDoNot)
{
    // A new account has no revision. It gets one from the first change to a token or password, and
    // another with each further change, deletions included.
    EXPECT_EQ(revision(), std::nullopt);

    waitFor(manager.saveSSHCredential(sampleSSHCredential(), account));
    // SSH credentials stand outside this scheme: neither saving one here nor deleting it below
    // touches the revision.
    EXPECT_EQ(revision(), std::nullopt);

    waitFor(manager.saveToken(sampleToken(), account));
    const auto afterToken = revision();
    ASSERT_TRUE(afterToken);

    waitFor(manager.savePassword(samplePassword(), account));
    const auto afterPassword = revision();
    ASSERT_TRUE(afterPassword);
    EXPECT_NE(afterPassword, afterToken);

    waitFor(manager.deleteSSHCredential(account));
    EXPECT_EQ(revision(), afterPassword);

    waitFor(manager.deletePassword(account));
    // Deleting counts as a change, so the revision moves on and is not cleared.
    EXPECT_NE(revision(), afterPassword);
}

TEST_F(KeychainManagerTest, DeletingAnAbsentTokenSucceedsAndIssuesARevision)
{
    // Nothing was stored, and the call still succeeds: the wanted state is reached. The cache then
    // knows the absence, so the load below fails without a read.
    waitFor(manager.deleteToken(account));
    EXPECT_EQ(cached(KeychainManager::service), Entry::missing());
    EXPECT_TRUE(revision());
    EXPECT_EQ(keychainErrorOf(manager.loadToken(account, false)), KeychainError::notFound());
    EXPECT_EQ(reads(KeychainManager::service), 0u);
}

TEST_F(KeychainManagerTest, SavingOverAnItemUpdatesItsDataOnly)
{
    // Planted directly in the store with a label of its own, so the test can tell an update from a
    // replacement.
    store->insert(KeychainManager::service, account, "{}", QStringLiteral("Label from another version"));
    waitFor(manager.saveToken(sampleToken(), account));
    const auto item = store->item(KeychainManager::service, account);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, QStringLiteral("Label from another version"));
    EXPECT_EQ(json::decodeBytes<KeychainManager::TokenInfo>(item->data), sampleToken());
    // Still one item: the save changed the existing one and did not add a second beside it.
    EXPECT_EQ(store->itemCount(), 1u);
}

TEST_F(KeychainManagerTest, FailedSaveOrDeleteChangesNeitherCacheNorRevision)
{
    // Stored before the failures begin, so the deletions below have a cached value they might
    // wrongly drop. Saving an SSH credential issues no revision, which leaves that check at
    // nullopt.
    waitFor(manager.saveSSHCredential(sampleSSHCredential(), account));
    struct Case {
        std::int32_t status;
        KeychainError save;
        KeychainError remove;
    };
    // The same status gives saveFailed or deleteFailed depending on the operation, while an absent
    // service gives one error for both.
    const Case cases[] = {
        {SecretStatus::authFailed, KeychainError::saveFailed(-25293), KeychainError::deleteFailed(-25293)},
        {SecretStatus::ioFailure, KeychainError::saveFailed(-36), KeychainError::deleteFailed(-36)},
        {SecretStatus::notAvailable, KeychainError::secretServiceUnavailable(),
         KeychainError::secretServiceUnavailable()},
    };
    for (const auto& [status, save, remove] : cases) {
        SCOPED_TRACE(status);
        // Reads go through to the store; every other operation gets the failing status.
        store->setResponder([status](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
            if (call.operation == Operation::read)
                return std::nullopt;
            return SecretReadResult{status, std::nullopt};
        });
        EXPECT_EQ(keychainErrorOf(manager.saveToken(sampleToken(), account)), save);
        EXPECT_EQ(keychainErrorOf(manager.deleteSSHCredential(account)), remove);
        EXPECT_EQ(keychainErrorOf(manager.deleteToken(account)), remove);
        // The failed save left no token in the cache, and the failed deletion of the token did not
        // record an absence.
        EXPECT_EQ(cached(KeychainManager::service), std::nullopt);
        // The SSH credential is still in the keyring, so its cached value has to stay.
        EXPECT_EQ(cached(KeychainManager::sshPasswordService),
                  Entry::value(json::encodeBytes(sampleSSHCredential())));
        EXPECT_EQ(revision(), std::nullopt);
    }
}

TEST_F(KeychainManagerTest, DeleteAllCredentialsRemovesEveryItemOfTheServer)
{
    const QString otherServer = uuidText(makeUuid());
    const QString hostPins = QStringLiteral("com.tarnwick.macos.ssh.host-pins.v1");
    waitFor(manager.saveToken(sampleToken(), account));
    waitFor(manager.savePassword(samplePassword(), account));
    waitFor(manager.saveSSHCredential(sampleSSHCredential(), account));
    waitFor(manager.saveSSHCredential(sampleSSHCredential(), otherServer));
    // An item of another service, keyed by endpoint and not by server id. It must survive the
    // deletion, as must the other server's credential.
    store->insert(hostPins, QStringLiteral("10.0.0.5:22"), "ssh-ed25519 AAAA");
    // Set by the token and password saves above, so the comparison at the end shows a new revision
    // and not merely a first one.
    const auto before = revision();

    waitFor(manager.deleteAllCredentials(account));

    for (const QString& service :
         {KeychainManager::service, KeychainManager::passwordService, KeychainManager::sshPasswordService}) {
        EXPECT_FALSE(store->item(service, account)) << service.toStdString();
        // Each deleted service leaves a remembered absence, so later non-interactive reads need no
        // query.
        EXPECT_EQ(cached(service), Entry::missing()) << service.toStdString();
    }
    EXPECT_TRUE(store->item(KeychainManager::sshPasswordService, otherServer));
    EXPECT_TRUE(store->item(hostPins, QStringLiteral("10.0.0.5:22")));
    EXPECT_NE(revision(), before);
}

TEST_F(KeychainManagerTest, DeleteAllCredentialsTriesEveryItemAndReportsTheFirstFailure)
{
    waitFor(manager.saveToken(sampleToken(), account));
    waitFor(manager.savePassword(samplePassword(), account));
    waitFor(manager.saveSSHCredential(sampleSSHCredential(), account));
    store->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        // Only the password's removal fails; the token and the SSH credential are removed as
        // usual.
        if (call.operation == Operation::remove && call.service == KeychainManager::passwordService)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });

    // One failure does not end the work: the other two items are gone, and the error, here status
    // -36, is reported afterwards.
    EXPECT_EQ(keychainErrorOf(manager.deleteAllCredentials(account)), KeychainError::deleteFailed(-36));
    EXPECT_FALSE(store->item(KeychainManager::service, account));
    EXPECT_TRUE(store->item(KeychainManager::passwordService, account));
    EXPECT_FALSE(store->item(KeychainManager::sshPasswordService, account));
    // The password is still in the keyring, so the cache goes on holding it.
    EXPECT_EQ(cached(KeychainManager::passwordService), Entry::value(json::encodeBytes(samplePassword())));
}

TEST_F(KeychainManagerTest, CancelledReadThrowsAndLeavesTheCacheUnchanged)
{
    std::stop_source cancelled;
    cancelled.request_stop();
    // A stop requested before the start: no read reaches the store.
    EXPECT_THROW(waitFor(manager.loadToken(account, false, cancelled.get_token())), CancellationError);
    EXPECT_EQ(store->callCount(Operation::read), 0u);
    EXPECT_EQ(cached(KeychainManager::service), std::nullopt);

    // The caller goes away while the keyring answers.
    std::stop_source leaving;
    // The stop arrives in the middle of the read. The answer itemNotFound would normally be cached
    // as an absence, so the empty cache below shows that a cancelled read's answer is dropped.
    store->setResponder([&leaving](const MemorySecretStore::Call&) -> std::optional<SecretReadResult> {
        leaving.request_stop();
        return SecretReadResult{SecretStatus::itemNotFound, std::nullopt};
    });
    EXPECT_THROW(waitFor(manager.loadToken(account, false, leaving.get_token())), CancellationError);
    EXPECT_EQ(cached(KeychainManager::service), std::nullopt);
}

TEST_F(KeychainManagerTest, AManagerDestroyedWhileTheKeyringAnswersIsLeftAlone)
{
    // The read is held on the worker until the manager is gone; its answer
    // then reaches a task whose manager no longer exists.
    QSemaphore answer;
    // Holds the read until the test releases the semaphore. This works because the responder runs
    // on the worker; on the test's own thread it would block the lines below.
    store->setResponder([&answer](const MemorySecretStore::Call&) -> std::optional<SecretReadResult> {
        answer.acquire();
        return SecretReadResult{SecretStatus::itemNotFound, std::nullopt};
    });
    // A manager of its own, since the test has to destroy it early and the fixture's lives until
    // the end.
    auto doomed = std::make_unique<KeychainManager>(store, revisions);
    auto read = doomed->loadToken(account, false);
    // A second request is outstanding as well when the manager goes away; its result is not
    // awaited.
    auto queued = doomed->loadPassword(account, false);
    // The manager must be gone before the release, or the answer could still reach a living one.
    doomed.reset();
    answer.release();
    // The caller gets CancellationError, not the notFound the answer would otherwise have meant.
    EXPECT_THROW(waitFor(std::move(read)), CancellationError);
}

TEST_F(KeychainManagerTest, ConcurrentReadsOfOneItemQueryTheKeyringOnce)
{
    store->insert(KeychainManager::sshPasswordService, account, json::encodeBytes(sampleSSHCredential()));
    // The three reads are started before any is awaited, so they overlap. The third asks for the
    // raw bytes and shares the same query.
    auto first = manager.loadSSHCredential(account, false);
    auto second = manager.loadSSHCredential(account, false);
    auto third = manager.readData(KeychainManager::sshPasswordService, account, false);
    // Awaited in the reverse of the order they were started, so the result does not depend on who
    // waits first.
    EXPECT_EQ(waitFor(std::move(third)), json::encodeBytes(sampleSSHCredential()));
    EXPECT_EQ(waitFor(std::move(second)), sampleSSHCredential());
    EXPECT_EQ(waitFor(std::move(first)), sampleSSHCredential());
    EXPECT_EQ(reads(KeychainManager::sshPasswordService), 1u);
}

TEST_F(KeychainManagerTest, UndecodableDocumentFailsEveryReadUntilSavedAgain)
{
    // Lacks createdAt, a required field, so the store returns the bytes but decoding them fails.
    store->insert(KeychainManager::service, account, R"({"tokenId":"t","secret":"s"})");
    EXPECT_THROW(waitFor(manager.loadToken(account, false)), DecodingError);
    EXPECT_THROW(waitFor(manager.loadToken(account, false)), DecodingError);
    // The bytes were cached although they could not be decoded: the second load failed without
    // another query. Only a save puts readable bytes in their place.
    EXPECT_EQ(reads(KeychainManager::service), 1u);

    waitFor(manager.saveToken(sampleToken(), account));
    EXPECT_EQ(waitFor(manager.loadToken(account, false)), sampleToken());
}

TEST_F(KeychainManagerTest, AnSSHUpdateBuildsOnTheStoredCredentialAndFailsOnAnyReadButNotFound)
{
    const KeychainManager::SSHCredentialInfo stored = sampleSSHCredential();
    // One state of the keyring and what an update must make of it.
    struct Case {
        const char* name;
        // Sets the keyring up; the item is absent before.
        std::function<void()> arrange;
        // The stored credential the update is given; none: it must not run.
        std::optional<std::optional<KeychainManager::SSHCredentialInfo>> given;
        // No value means that no KeychainError is expected, either because the update succeeds or
        // because it fails in decoding.
        std::optional<KeychainError> failure;
        bool decodingFailure = false;
    };
    // Reaches the store through the fixture, so it fills whichever store is current when it runs.
    // That matters because the loop below installs a new one for each case.
    const auto insertStored = [&] {
        store->insert(KeychainManager::sshPasswordService, account, json::encodeBytes(stored));
    };
    // The first row's empty credential is wrapped in an outer optional that has a value: the
    // update runs and is told that nothing is stored. The rows that end in nullopt for this field
    // expect it not to run.
    const Case cases[] = {
        {"no item", [] {}, std::optional<KeychainManager::SSHCredentialInfo>{}, std::nullopt},
        {"a readable item", insertStored, std::optional{stored}, std::nullopt},
        {"a locked item", [&] { insertStored(); store->setLocked(true); }, std::nullopt,
         KeychainError::authenticationRequired()},
        {"a keyring failure", [&] {
             insertStored();
             store->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
                 if (call.operation == Operation::read)
                     return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
                 return std::nullopt;
             });
         },
         std::nullopt, KeychainError::readFailed(SecretStatus::ioFailure)},
        {"an undecodable item", [&] { store->insert(KeychainManager::sshPasswordService, account, "{\"host\":1}"); },
         std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, with a manager of its own, as the fixture's manager still
        // holds the first store. The arrangement must follow, since it works on the current store.
        store = std::make_shared<MemorySecretStore>();
        KeychainManager fresh{store, revisions};
        c.arrange();
        // An absent item counts as empty bytes, so before and after can be compared in every case.
        const QByteArray before =
            store->item(KeychainManager::sshPasswordService, account).value_or(MemorySecretStore::Item{}).data;
        // Stays without a value unless the callback runs. Assigning an empty credential gives it a
        // value that is itself empty, which keeps "ran with nothing stored" apart from "did not
        // run".
        std::optional<std::optional<KeychainManager::SSHCredentialInfo>> seen;
        KeychainManager::SSHCredentialInfo written = sampleSSHCredential();
        written.password = QStringLiteral("the new password");
        // Makes the written document differ from the stored one in a second field, so the check
        // shows that the callback's result is written exactly as returned.
        written.hostPublicKey.reset();
        auto update = fresh.updateSSHCredential(account, [&](std::optional<KeychainManager::SSHCredentialInfo> old) {
            seen = old;
            return written;
        });
        // DecodingError is not a KeychainError, so it needs a check of its own.
        if (c.decodingFailure) {
            EXPECT_THROW(waitFor(std::move(update)), DecodingError);
        } else {
            EXPECT_EQ(keychainErrorOf(std::move(update)), c.failure);
        }
        EXPECT_EQ(seen, c.given);
        store->setResponder({});
        store->setLocked(false);
        const QByteArray after =
            store->item(KeychainManager::sshPasswordService, account).value_or(MemorySecretStore::Item{}).data;
        // The update ran, so both the store and the cache hold the new document. Otherwise the
        // stored bytes must be what they were.
        if (c.given) {
            EXPECT_EQ(after, json::encodeBytes(written));
            EXPECT_EQ(fresh.sessionCache().entry({KeychainManager::sshPasswordService, account}),
                      Entry::value(json::encodeBytes(written)));
        } else {
            EXPECT_EQ(after, before) << "nothing is written";
        }
    }
}

TEST_F(KeychainManagerTest, AnSSHUpdateAsksAgainForAnItemFoundLockedEarlier)
{
    store->insert(KeychainManager::sshPasswordService, account, json::encodeBytes(sampleSSHCredential()));
    store->setLocked(true);
    // Leaves an authenticationRequired entry in the cache, which the update must not take for an
    // answer.
    EXPECT_EQ(keychainErrorOf(manager.loadSSHCredential(account, false)), KeychainError::authenticationRequired());
    // Unlocked on the desktop meanwhile: the update reads the item afresh
    // (no prompt) and keeps its host key.
    store->setLocked(false);
    std::optional<KeychainManager::SSHCredentialInfo> seen;
    waitFor(manager.updateSSHCredential(account, [&](std::optional<KeychainManager::SSHCredentialInfo> old) {
        seen = old;
        // Hands back the credential it was given; dereferencing needs the read to have found one.
        return *old;
    }));
    EXPECT_EQ(seen, sampleSSHCredential());
    // Goes through the recorded calls, the first load's included: no read was allowed to prompt.
    for (const MemorySecretStore::Call& call : store->calls()) {
        if (call.operation == Operation::read) {
            EXPECT_FALSE(call.allowsInteraction);
        }
    }
}

TEST_F(KeychainManagerTest, AnSSHUpdateReadsAndWritesInOneTurn)
{
    // A host key approved while the update's read is on the keyring is
    // saved after the update, not lost under it.
    store->insert(KeychainManager::sshPasswordService, account, json::encodeBytes(sampleSSHCredential()));
    QSemaphore answer;
    // Only reads wait for the semaphore; writes pass straight through to the store.
    store->setResponder([&answer](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == Operation::read)
            answer.acquire();
        return std::nullopt;
    });
    KeychainManager::SSHCredentialInfo synced = sampleSSHCredential();
    synced.password = QStringLiteral("synced password");
    // The callback changes synced by reference, so that variable has to live until the update has
    // been awaited. It takes over the stored host key, which is the older one here.
    auto update = manager.updateSSHCredential(account, [&](std::optional<KeychainManager::SSHCredentialInfo> old) {
        synced.hostPublicKey = old ? old->hostPublicKey : std::nullopt;
        return synced;
    });
    KeychainManager::SSHCredentialInfo approved = sampleSSHCredential();
    approved.hostPublicKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGb2");
    // Started while the update's read is still held. If this save could slip in between that read
    // and the update's write, the update would put the old host key back over the approved one.
    auto pinning = manager.saveSSHCredential(approved, account);
    // Gives the save a chance to run ahead while the read is still blocked; only then is the read
    // released.
    test::processPendingEvents();
    answer.release();
    waitFor(std::move(update));
    waitFor(std::move(pinning));
    store->setResponder({});
    // The cache and the stored document must both hold the approved credential, which shows that
    // the save came last in each.
    EXPECT_EQ(waitFor(manager.loadSSHCredential(account, false)), approved);
    EXPECT_EQ(json::decodeBytes<KeychainManager::SSHCredentialInfo>(
                  store->item(KeychainManager::sshPasswordService, account)->data),
              approved);
}

TEST(KeychainDocuments, DecodeByTheDefaultRules)
{
    // An unknown key is ignored and a missing binding reads as none.
    const auto token = json::decodeBytes<KeychainManager::TokenInfo>(
        R"({"tokenId":"root@pam!ops","secret":"s","createdAt":700000000.25,"extra":true})");
    EXPECT_EQ(token.binding, std::nullopt);
    EXPECT_EQ(token.createdAt, Date::fromReferenceSeconds(700000000.25));

    const auto ssh = json::decodeBytes<KeychainManager::SSHCredentialInfo>(
        R"({"host":"h","port":2222,"username":"u","password":"p","createdAt":1})");
    EXPECT_EQ(ssh.port, 2222);
    EXPECT_EQ(ssh.hostPublicKey, std::nullopt);

    // Pairs a document with the decoder for its type, so one loop covers three record types. In
    // order: a missing createdAt, a port written as text, a password record without one of its
    // required fields, and a binding that is present but malformed. The last shows that a broken
    // optional part fails the document and is not treated as absent.
    const std::pair<const char*, std::function<void(const QByteArray&)>> failures[] = {
        {R"({"tokenId":"t","secret":"s"})",
         [](const QByteArray& b) { json::decodeBytes<KeychainManager::TokenInfo>(b); }},
        {R"({"host":"h","port":"22","username":"u","password":"p","createdAt":1})",
         [](const QByteArray& b) { json::decodeBytes<KeychainManager::SSHCredentialInfo>(b); }},
        {R"({"username":"u","password":"p","createdAt":1})",
         [](const QByteArray& b) { json::decodeBytes<KeychainManager::PasswordInfo>(b); }},
        {R"({"tokenId":"t","secret":"s","createdAt":1,"binding":{"revision":"x"}})",
         [](const QByteArray& b) { json::decodeBytes<KeychainManager::TokenInfo>(b); }},
    };
    for (const auto& [document, decode] : failures)
        EXPECT_THROW(decode(QByteArray(document)), DecodingError) << document;
}

TEST(KeychainDocuments, RoundTripAndLeaveAbsentOptionalsOut)
{
    const Json token = json::encode(sampleToken());
    EXPECT_TRUE(token.contains("binding"));
    EXPECT_EQ(json::decode<KeychainManager::TokenInfo>(token), sampleToken());

    const Json password = json::encode(samplePassword());
    // An empty optional leaves its key out and is not written as null; the token above, which has
    // a binding, does write the key.
    EXPECT_FALSE(password.contains("binding"));
    EXPECT_EQ(json::decode<KeychainManager::PasswordInfo>(password), samplePassword());

    auto credential = sampleSSHCredential();
    // The sample has a host key, so it is removed to check the same rule for SSH credentials.
    credential.hostPublicKey.reset();
    const Json ssh = json::encode(credential);
    EXPECT_FALSE(ssh.contains("hostPublicKey"));
    EXPECT_EQ(ssh.at("port"), 22);
    EXPECT_EQ(json::decode<KeychainManager::SSHCredentialInfo>(ssh), credential);
}

TEST(KeychainErrorMessages, ReadTheSameInEveryLanguageExceptTheLocalisedOnes)
{
    // These messages carry the numeric status and are the same in both languages. notFound has a
    // single text for every kind of credential, so it says "Token" for passwords too.
    const std::pair<KeychainError, QString> fixed[] = {
        {KeychainError::readFailed(-25300), QStringLiteral("Failed to read from Keychain (status: -25300)")},
        {KeychainError::saveFailed(-36), QStringLiteral("Failed to save to Keychain (status: -36)")},
        {KeychainError::deleteFailed(-25293), QStringLiteral("Failed to delete from Keychain (status: -25293)")},
        {KeychainError::notFound(), QStringLiteral("Token not found in Keychain")},
    };
    // The language is set before each round of comparisons, as userMessage() gives its text for
    // the language in force at the time of the call.
    for (const char* language : {"zh-Hans", "en"}) {
        setAppLanguage(QString::fromLatin1(language));
        for (const auto& [error, message] : fixed)
            EXPECT_EQ(error.userMessage(), message) << language;
    }

    // These two errors do follow the language, so each text is checked once per language.
    setAppLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(KeychainError::authenticationRequired().userMessage(),
              QStringLiteral("钥匙串凭据需要用户授权，请从连接或编辑页面重新读取。"));
    EXPECT_EQ(KeychainError::secretServiceUnavailable().userMessage(),
              QStringLiteral("系统密钥环不可用：没有正在运行的 Secret Service。"));
    setAppLanguage(QStringLiteral("en"));
    EXPECT_EQ(KeychainError::authenticationRequired().userMessage(),
              QStringLiteral("This keychain credential needs your authorisation. Read it again from the connection "
                             "or edit screen."));
    EXPECT_EQ(KeychainError::secretServiceUnavailable().userMessage(),
              QStringLiteral("The system keyring is unavailable: no Secret Service is running."));
    test::installPrivateLanguageSettings();
}

TEST(KeychainRedaction, CredentialsNeverPrintTheirSecrets)
{
    QString debugText;
    // The temporary QDebug writes into the string and is destroyed at the end of the statement, so
    // the text is complete before it is read.
    QDebug(&debugText) << sampleToken() << samplePassword() << sampleSSHCredential()
                       << Entry::value("cached-secret") << SecretReadResult{0, QByteArray("read-secret")};
    // The stream operators are separate from the QDebug ones and could leak a secret on their own,
    // so the same values are printed again.
    std::ostringstream streamText;
    streamText << sampleToken() << samplePassword() << sampleSSHCredential() << Entry::value("cached-secret")
               << SecretReadResult{0, QByteArray("read-secret")};
    for (const QString& text : {debugText, QString::fromStdString(streamText.str())}) {
        // "root@pam" is no secret value, but the account and the token id contain it, and they
        // must stay out of the output too.
        for (const char* secret : {"token-secret-value", "password-secret-value", "ssh-secret-value",
                                   "cached-secret", "read-secret", "root@pam"})
            EXPECT_FALSE(text.contains(QString::fromLatin1(secret))) << text.toStdString();
        // Shows that something was printed at all; empty output would pass the checks above.
        EXPECT_TRUE(text.contains(QStringLiteral("TokenInfo"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("redacted"))) << text.toStdString();
    }
}

} // namespace
} // namespace tw
