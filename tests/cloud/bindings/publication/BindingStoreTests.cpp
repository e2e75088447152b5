// The binding store over a keyring in memory (the program's keyring access
// layer on MemorySecretStore): a publication's states and their recovery,
// a process dying at every keyring write, the reservations (a dropped
// batch, release, a last reference dropped under the lock), the checks of
// stored records, the size limits and the runtime reads.

#include "cloud/bindings/DesktopCloudBindingStore.h"

#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/publication/BindingStoreTestKit.h"
#include "cloud/bindings/publication/BindingTestKit.h"
#include "foundation/MemorySecretStore.h"

#include <gtest/gtest.h>

#include <QSet>

#include <atomic>
#include <functional>

namespace tw::test {
namespace {

using namespace bindings;
using Store = DesktopCloudBindingStore;
using Publication = DesktopCloudPublicationError::Case;
using Runtime = DesktopCloudRuntimeError::Case;

// A model brings one credential and a connection two, a key and a passphrase. So planA has 2 + 2 =
// 4 credentials, planB 3 and planC 1.
CloudBindingPlan planA() { return planOf(2, 1); }
CloudBindingPlan planB() { return planOf(3, 0); }
CloudBindingPlan planC() { return planOf(1, 0); }

// Runs the action and returns the case of the Error it throws, or nullopt when it ends normally.
// An exception of another type passes on, which lets the two wrappers below be nested: the outer
// one then receives what the inner one did not take.
template <typename Error>
std::optional<typename Error::Case> failure(const std::function<void()>& run)
{
    try {
        run();
    } catch (const Error& error) {
        return error.value();
    }
    return std::nullopt;
}

std::optional<Publication> publicationFailure(const std::function<void()>& run)
{
    return failure<DesktopCloudPublicationError>(run);
}

std::optional<Runtime> runtimeFailure(const std::function<void()>& run)
{
    return failure<DesktopCloudRuntimeError>(run);
}

// The store and the helpers share one memory keyring, and most helpers bypass the store, so a test
// can inspect or spoil items behind its back. The tests call beginBatch, commit and abort without
// bindingLock(), but checkBatch, addStaged, activePublication and the runtime reads with it held.
class BindingStoreTest : public ::testing::Test {
protected:
    const QString service = QString::fromLatin1(Store::service);
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // Declared after secrets, because members are initialized in declaration order and the access
    // layer takes that pointer.
    Store store{std::make_shared<SecretStoreKeychainAccess>(secrets)};

    static QString scopeKey(const QString& device = deviceID()) { return cloudBindingScopeKey(scope(), device); }
    static DesktopCloudPreparedBindings prepared(const PlanMaker& makePlan, const QString& device = deviceID())
    {
        return DesktopCloudPreparedBindings::make(makePlan(), device);
    }

    QSet<QString> items() const
    {
        const QStringList accounts = secrets->accounts(service).accounts;
        return QSet<QString>(accounts.begin(), accounts.end());
    }
    std::optional<QByteArray> raw(const QString& account) const
    {
        const auto item = secrets->item(service, account);
        return item ? std::optional<QByteArray>(item->data) : std::nullopt;
    }
    void put(const QString& account, const QByteArray& data) { secrets->insert(service, account, data); }

    // Parses the stored manifest without isValidManifest(), so a manifest that the store would
    // refuse can still be looked at. Without an item it is nullopt.
    std::optional<Store::Manifest> active(const QString& device = deviceID()) const
    {
        const auto bytes = raw(scopeKey(device) + ":active");
        if (!bytes)
            return std::nullopt;
        return json::decode<Store::Manifest>(json::parseStrict(*bytes));
    }
    // Goes through the store's own decoder, unlike active(), because the stored pending keys are
    // shortened and have to be full again before they can be compared with a manifest's.
    std::optional<Store::Journal> journal() const
    {
        const auto bytes = raw(scopeKey() + ":pending");
        if (!bytes)
            return std::nullopt;
        return Store::decodeJournal(*bytes);
    }
    // The items of an idle scope whose active publication is `manifest`.
    static QSet<QString> idleItems(const Store::Manifest& manifest)
    {
        QSet<QString> expected(manifest.keys.begin(), manifest.keys.end());
        expected.insert(manifest.scope + ":active");
        return expected;
    }
    // Takes the lock itself. A test that already holds bindingLock() has to call
    // store.activePublication() directly, since a thread may not lock a std::mutex it owns.
    std::optional<QUuid> activePublication(const PlanMaker& makePlan)
    {
        const auto bindings = prepared(makePlan);
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        return store.activePublication(bindings);
    }
    // Brings the scope to Idle the way the program does: the next batch's
    // recovery, then its abort.
    void settle()
    {
        const auto batch = store.beginBatch(prepared(planC));
        store.abort(*batch);
    }
};

TEST_F(BindingStoreTest, FirstPublicationThenAReplacement)
{
    const auto batch = store.beginBatch(prepared(planA));
    ASSERT_TRUE(journal());
    EXPECT_TRUE(journal()->retired.isEmpty());
    // The journal names the pending manifest, its runtime index by digest.
    Store::Manifest withoutIndex = batch->manifest();
    withoutIndex.runtimeIndex.reset();
    EXPECT_EQ(journal()->pending, withoutIndex);
    EXPECT_EQ(journal()->pendingIndexDigest, Store::runtimeIndexDigest(*batch->manifest().runtimeIndex));
    EXPECT_TRUE(Store::journalNames(*journal(), batch->manifest()));
    // Of each pending key the journal keeps what follows the prefix they share.
    const auto stored = json::decode<Store::Journal>(json::parseStrict(*raw(scopeKey() + ":pending")));
    ASSERT_EQ(stored.pending.keys.size(), batch->manifest().keys.size());
    // With a scope key free of colons, section(u':', 3) drops the scope key, stage and the batch
    // ID and leaves the digest: a key S:stage:B:D is stored as D.
    for (qsizetype i = 0; i < stored.pending.keys.size(); ++i)
        EXPECT_EQ(stored.pending.keys[i], batch->manifest().keys[i].section(u':', 3));
    EXPECT_EQ(batch->manifest().keys.size(), 4);
    EXPECT_EQ(batch->reservationKey(), service + ":" + scopeKey());
    stageAll(store, *batch);
    store.commit(*batch, prepared(planA));
    EXPECT_NO_THROW(store.abort(*batch)); // committed: nothing to do

    ASSERT_TRUE(active());
    EXPECT_EQ(active()->id, batch->id());
    EXPECT_EQ(active()->schema, 2);
    EXPECT_EQ(items(), idleItems(*active()));
    EXPECT_EQ(activePublication(planA), batch->id());
    EXPECT_EQ(activePublication(planB), std::nullopt);

    const auto second = store.beginBatch(prepared(planB));
    // The four keys of the first publication are listed before the switch-over, so that a recovery
    // after it knows what to delete.
    EXPECT_EQ(journal()->retired, batch->manifest().keys);
    stageAll(store, *second);
    store.commit(*second, prepared(planB));
    store.abort(*second);
    EXPECT_EQ(active()->id, second->id());
    EXPECT_EQ(items(), idleItems(*active()));
}

TEST_F(BindingStoreTest, OneReservationPerScope)
{
    const auto first = store.beginBatch(prepared(planA));
    const QSet<QString> before = items();
    // The second begin is refused before it changes anything: the first batch's journal belongs to
    // a live reservation and must not be rolled back as a leftover.
    EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared(planA)); }), Publication::operationInProgress);
    EXPECT_EQ(items(), before);
    // The device is part of the scope key, so another device has its own reservation and journal
    // and can begin while the first is held.
    const auto otherScope = store.beginBatch(prepared(planA, QStringLiteral("device-2")));
    store.abort(*otherScope);
    store.abort(*first);
    EXPECT_TRUE(items().isEmpty());
}

TEST_F(BindingStoreTest, DroppedBatchIsRolledBackByTheNextBegin)
{
    const QUuid old = publish(store, planA, deviceID());
    const QSet<QString> idle = items();
    auto dropped = store.beginBatch(prepared(planB));
    stageFrom(store, *dropped, 0, 2);
    // The journal and two staged items: 1 + 2 = 3. The third credential of planB is not stored
    // yet.
    EXPECT_EQ(items().size(), idle.size() + 3);
    // Dropping the last reference frees the reservation but leaves the three items in the keyring.
    // Had the reservation stayed, the next begin would report operationInProgress instead of
    // recovering the scope.
    dropped.reset(); // neither committed nor aborted

    const auto next = store.beginBatch(prepared(planB));
    // Exactly the dropped batch's items and journal went; the next batch has
    // written its own journal only.
    EXPECT_EQ(items(), idle + QSet<QString>{scopeKey() + ":pending"});
    store.abort(*next);
    EXPECT_EQ(items(), idle);
    EXPECT_EQ(active()->id, old);
}

TEST_F(BindingStoreTest, LastReferenceDroppedUnderTheLockReleasesWithoutTheLock)
{
    auto batch = store.beginBatch(prepared(planA));
    {
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        store.checkBatch(*batch);
        // The batch is destroyed here with the lock held. If its destructor took bindingLock()
        // too, this thread would lock a mutex it already owns, which is undefined and usually
        // hangs.
        batch.reset();
    }
    const auto next = store.beginBatch(prepared(planA));
    store.abort(*next);
    EXPECT_TRUE(items().isEmpty());
}

TEST_F(BindingStoreTest, ReleaseEndsTheReservationAtOnce)
{
    const auto batch = store.beginBatch(prepared(planA));
    // Ends the reservation and leaves the keyring alone. The batch object lives on, but checkBatch
    // and commit refuse it from here on.
    Store::release(*batch);
    {
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        EXPECT_EQ(publicationFailure([&] { store.checkBatch(*batch); }), Publication::bindingChanged);
    }
    EXPECT_EQ(publicationFailure([&] { store.commit(*batch, prepared(planA)); }), Publication::bindingChanged);
    // Released: abort leaves the journal for the next recovery.
    store.abort(*batch);
    EXPECT_TRUE(journal());
    const auto next = store.beginBatch(prepared(planA));
    EXPECT_NE(journal()->pending.id, batch->id());
    store.abort(*next);
    // A release of a batch that no longer holds the reservation ends nobody's.
    const auto third = store.beginBatch(prepared(planA));
    // next and third have the same scope and so the same reservation key. A release that went by
    // the key alone would end third's reservation and let the begin below through.
    Store::release(*next);
    EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared(planA)); }), Publication::operationInProgress);
    store.abort(*third);
}

TEST_F(BindingStoreTest, SwitchedScopeIsCompletedByTheNextBegin)
{
    const QUuid old = publish(store, planA, deviceID());
    const auto oldKeys = active()->keys;
    const auto batch = store.beginBatch(prepared(planB));
    stageAll(store, *batch);
    // The cleanup after the switch-over fails: the commit still succeeds.
    secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == MemorySecretStore::Operation::remove)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        // nullopt hands the call on to the memory store, so reads and writes work and just the
        // removals fail.
        return std::nullopt;
    });
    // The switch-over is the write of the active manifest. Once it is done the new set is in
    // force, so a failed removal must not turn the commit into an error; the journal stays and
    // records the work that is left.
    store.commit(*batch, prepared(planB));
    store.abort(*batch);
    secrets->setResponder({});
    EXPECT_EQ(active()->id, batch->id());
    EXPECT_TRUE(journal());
    EXPECT_TRUE(items().contains(oldKeys.front()));

    // The pending manifest is now the active one, so the recovery goes forward: it removes the
    // retired items and the journal and keeps the new set.
    settle();
    EXPECT_EQ(active()->id, batch->id());
    EXPECT_NE(active()->id, old);
    EXPECT_EQ(items(), idleItems(*active()));
}

TEST_F(BindingStoreTest, JournalThatDoesNotMatchBlocksAndDeletesNothing)
{
    publish(store, planA, deviceID());
    // The forged journals have the active publication's ID, so they look like one left after a
    // switch-over. The ID alone must not be enough to start deleting by them.
    Store::Journal forged{*active(), {}};
    forged.pending.digest = QString(64, u'0');
    // The form the store writes: the index named by its digest.
    Store::Journal named{*active(), {}, Store::runtimeIndexDigest(*active()->runtimeIndex)};
    // named is now a journal that would match. The three copies made from it differ from it in one
    // place each, so that place is what gets them refused.
    named.pending.runtimeIndex.reset();
    Store::Journal otherIndex = named;
    otherIndex.pendingIndexDigest = QString(64, u'0');
    Store::Journal bothForms = named;
    bothForms.pending.runtimeIndex = active()->runtimeIndex;
    Store::Journal otherDigest = named;
    otherDigest.pending.digest = QString(64, u'0');
    struct Case {
        const char* name;
        QByteArray journal;
    };
    const std::vector<Case> cases{
        {"same ID, other digest", json::serialize(json::encode(forged))},
        {"same ID, the index named by another digest", Store::encodeRecord(otherIndex, Store::journalLimit)},
        {"same ID, the index named and carried", Store::encodeRecord(bothForms, Store::journalLimit)},
        {"same ID, named index, other digest", Store::encodeRecord(otherDigest, Store::journalLimit)},
        {"same ID, named index, a key not shortened",
         [&] {
             QByteArray bytes = Store::encodeRecord(named, Store::journalLimit);
             const QString key = active()->keys.front();
             return bytes.replace(key.section(u':', 3).toUtf8(), key.toUtf8());
         }()},
        {"not JSON", "journal"},
        {"not a journal", "{\"pending\":1}"},
    };
    for (const Case& c : cases) {
        put(scopeKey() + ":pending", c.journal);
        QMap<QString, QByteArray> before;
        for (const QString& account : items())
            before.insert(account, *raw(account));
        // The second attempt has to fail in the same way. operationInProgress would mean that the
        // refused begin kept its reservation, and success that the first attempt had removed a
        // journal it could not match.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared(planB)); }),
                      Publication::storageUnavailable)
                << c.name;
        QMap<QString, QByteArray> after;
        for (const QString& account : items())
            after.insert(account, *raw(account));
        EXPECT_EQ(after, before) << c.name;
    }
}

TEST_F(BindingStoreTest, AJournalThatCarriesTheWholePendingManifestIsStillRecovered)
{
    // Earlier versions wrote the pending manifest with its runtime index
    // into the journal. Such a journal left by a stopped publication is
    // rolled back, or completed after the switch-over, as before.
    for (const bool switched : {false, true}) {
        SCOPED_TRACE(switched ? "switched" : "orphaned");
        publish(store, planA, deviceID());
        const Store::Manifest previous = *active();
        const auto batch = store.beginBatch(prepared(planB));
        stageAll(store, *batch);
        put(scopeKey() + ":pending",
            Store::encodeRecord(Store::Journal{batch->manifest(), previous.keys}, Store::journalLimit));
        if (switched)
            put(scopeKey() + ":active", Store::encodeRecord(batch->manifest(), Store::manifestLimit));
        // release and not abort: it ends the reservation without running the recovery, which is
        // left to settle().
        Store::release(*batch);
        settle();
        // Not switched, the three items of planB are removed and the four of planA stay. Switched,
        // the four are retired and the three stay.
        const Store::Manifest expected = switched ? batch->manifest() : previous;
        EXPECT_EQ(active(), expected);
        EXPECT_FALSE(journal());
        EXPECT_EQ(items(), idleItems(expected));
    }
}

TEST_F(BindingStoreTest, AbortWhoseRecoveryFailsStillEndsTheReservation)
{
    const auto batch = store.beginBatch(prepared(planA));
    stageAll(store, *batch);
    secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == MemorySecretStore::Operation::remove)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });
    // The staged items cannot be removed, so abort reports the failure, but the reservation has to
    // end all the same. If it stayed, the begin in settle() would be refused.
    EXPECT_EQ(publicationFailure([&] { store.abort(*batch); }), Publication::storageUnavailable);
    secrets->setResponder({});
    settle();
    EXPECT_TRUE(items().isEmpty());
}

TEST_F(BindingStoreTest, CommitWithChangedBindingsKeepsTheBatchReserved)
{
    const auto batch = store.beginBatch(prepared(planA));
    stageAll(store, *batch);
    auto changed = [] {
        CloudBindingPlan p = planA();
        p.models[0].config.name = "renamed";
        return p;
    };
    EXPECT_EQ(publicationFailure([&] { store.commit(*batch, prepared(changed)); }), Publication::bindingChanged);
    EXPECT_EQ(publicationFailure([&] { store.commit(*batch, prepared(planA, "device-2")); }),
              Publication::bindingChanged);
    // A refused commit does not end the batch: the reservation and the staged items stay until the
    // caller aborts.
    EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared(planA)); }), Publication::operationInProgress);
    EXPECT_FALSE(active());
    store.abort(*batch);
    EXPECT_TRUE(items().isEmpty());
}

TEST_F(BindingStoreTest, CommitVerifiesEveryStagedItem)
{
    struct Case {
        const char* name;
        std::function<void(const DesktopCloudBindingBatch&)> spoil;
        // A journal that no longer fits is not rolled back either.
        std::optional<Publication> abortFailure;
    };
    const std::vector<Case> cases{
        {"one item missing", [&](const DesktopCloudBindingBatch& b) { secrets->remove(service, b.manifest().keys[1]); },
         std::nullopt},
        {"one item replaced", [&](const DesktopCloudBindingBatch& b) { put(b.manifest().keys[2], "other"); },
         std::nullopt},
        {"one item grown past what a verification reads",
         [&](const DesktopCloudBindingBatch& b) {
             // One byte over the limit of a verification read. Staging has no such limit, so it is
             // the commit that has to catch this.
             put(b.manifest().keys[0], QByteArray(int(Store::stagedVerifyLimit) + 1, 'x'));
         },
         std::nullopt},
        {"journal replaced",
         [&](const DesktopCloudBindingBatch& b) {
             // Drops one key that the index still names. A rollback by this journal would leave
             // that item behind with nothing to point to it, so commit and abort both stop.
             Store::Journal j{b.manifest(), {}};
             j.pending.keys.removeLast();
             put(scopeKey() + ":pending", json::serialize(json::encode(j)));
         },
         Publication::storageUnavailable},
    };
    for (const Case& c : cases) {
        const auto batch = store.beginBatch(prepared(planA));
        stageAll(store, *batch);
        c.spoil(*batch);
        EXPECT_EQ(publicationFailure([&] { store.commit(*batch, prepared(planA)); }), Publication::storageUnavailable)
            << c.name;
        EXPECT_FALSE(active()) << c.name;
        // For the first case this also shows that a rollback accepts a listed item that is already
        // gone.
        EXPECT_EQ(publicationFailure([&] { store.abort(*batch); }), c.abortFailure) << c.name;
        // Clear what a blocked scope keeps for the next case.
        secrets->remove(service, scopeKey() + ":pending");
        for (const QString& key : batch->manifest().keys)
            secrets->remove(service, key);
    }
}

TEST_F(BindingStoreTest, AddStagedNeverOverwrites)
{
    const QString account = scopeKey() + ":stage:" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ":"
        + QString(64, u'a');
    put(account, "kept");
    const std::lock_guard<std::mutex> locked(Store::bindingLock());
    EXPECT_EQ(publicationFailure([&] { store.addStaged("new", account); }), Publication::storageUnavailable);
    EXPECT_EQ(raw(account), QByteArray("kept"));
}

// Staging adds the item and reads nothing back: the commit's verification
// is what proves the bytes (below, with an item past the 1 MiB a
// verification reads).
TEST_F(BindingStoreTest, StagingAddsWithoutReadingBack)
{
    const std::lock_guard<std::mutex> locked(Store::bindingLock());
    const QByteArray exact(1024 * 1024, 'x');
    // From here on just the staging calls count. raw() looks into the memory store directly and
    // adds nothing to the number of reads checked last.
    secrets->resetCalls();
    // 1,048,576 bytes, and in the next call one byte more: staging accepts both. It also takes
    // these account names, so addStaged does not check the form of a staged key.
    EXPECT_NO_THROW(store.addStaged(exact, "exact"));
    EXPECT_NO_THROW(store.addStaged(QByteArray(exact + "x"), "over"));
    EXPECT_EQ(raw("exact"), exact);
    EXPECT_EQ(raw("over"), QByteArray(exact + "x"));
    EXPECT_EQ(secrets->callCount(MemorySecretStore::Operation::read), 0u);
}

// The verification reads the staged items in groups: a spoilt item in a
// later group stops the commit like one in the first.
TEST_F(BindingStoreTest, CommitVerifiesStagedItemsBeyondTheFirstGroup)
{
    const PlanMaker many = [] { return planOf(Store::verifyGroupSize + 8, 0); };
    // Both ends of the first group and both ends of the second. With a group size of 10 that would
    // be 18 items and the indexes 0, 9, 10 and 17; a verification that stopped after one group
    // would miss the last two.
    for (const std::size_t spoilt : {std::size_t(0), Store::verifyGroupSize - 1, Store::verifyGroupSize,
                                     Store::verifyGroupSize + 7}) {
        SCOPED_TRACE(spoilt);
        const auto batch = store.beginBatch(prepared(many));
        ASSERT_EQ(batch->manifest().keys.size(), qsizetype(Store::verifyGroupSize + 8));
        stageAll(store, *batch);
        put(batch->manifest().keys[qsizetype(spoilt)], "other");
        EXPECT_EQ(publicationFailure([&] { store.commit(*batch, prepared(many)); }), Publication::storageUnavailable);
        EXPECT_FALSE(active());
        store.abort(*batch);
        EXPECT_TRUE(items().isEmpty());
    }
    const auto batch = store.beginBatch(prepared(many));
    stageAll(store, *batch);
    store.commit(*batch, prepared(many));
    store.abort(*batch);
    EXPECT_EQ(active()->id, batch->id());
}

TEST_F(BindingStoreTest, JournalOverTwoMebibytesIsNotWritten)
{
    // 2048 connections with a key and a passphrase each.
    EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared([] { return planOf(0, 2048); })); }),
              Publication::limitExceeded);
    EXPECT_TRUE(items().isEmpty());
    const auto next = store.beginBatch(prepared(planA));
    store.abort(*next);

    // The returned reference ends with this statement, after the manifest has been copied. That
    // frees the reservation and leaves the journal in the keyring, which settle() clears at the
    // end.
    const Store::Journal journal{store.beginBatch(prepared(planA))->manifest(), {}};
    const QByteArray bytes = Store::encodeRecord(journal, Store::journalLimit);
    // The limit is inclusive: a record of n bytes passes at a limit of n and is refused at n - 1.
    EXPECT_EQ(Store::encodeRecord(journal, bytes.size()), bytes);
    EXPECT_EQ(publicationFailure([&] { Store::encodeRecord(journal, bytes.size() - 1); }), Publication::limitExceeded);
    settle();
}

TEST_F(BindingStoreTest, StagedKeyGrammar)
{
    const QString k = scopeKey();
    const QString batch = QStringLiteral("3f2a1c9e-0b7d-4e55-9a61-2c8e7d4b1f00");
    const QString digest = QString(63, u'a') + u'9';
    // The form is the scope key, stage, a UUID without braces and 64 lower-case hex digits, joined
    // by colons. Upper case is accepted in the UUID but not in the digest. The scope key has to be
    // the one asked about, so a key of another device is refused.
    const std::vector<std::pair<QString, bool>> cases{
        {k + ":stage:" + batch + ":" + digest, true},
        {k + ":stage:" + batch.toUpper() + ":" + digest, true},
        {k + ":stage:" + batch + ":" + QString(63, u'a') + u'A', false},
        {k + ":stage:" + batch + ":" + QString(63, u'a'), false},
        {k + ":stage:" + batch + ":" + digest + ":x", false},
        {k + ":stage:" + batch + "x:" + digest, false},
        {k + ":stage:{" + batch + "}:" + digest, false},
        {k + ":stag:" + batch + ":" + digest, false},
        {scopeKey("device-2") + ":stage:" + batch + ":" + digest, false},
        {k + "::stage:" + batch + ":" + digest, false},
    };
    for (const auto& [key, valid] : cases)
        EXPECT_EQ(Store::isValidStagedKey(key, k), valid) << key.toStdString();
}

TEST_F(BindingStoreTest, ManifestAndJournalChecks)
{
    const auto batch = store.beginBatch(prepared(planA));
    const Store::Manifest built = batch->manifest();
    const QString k = scopeKey();
    // Makes a schema 1 manifest with the given number of keys. The index has to go, because schema
    // 1 may not have one. A key is the batch's prefix and its number as 64 hex digits, so number
    // 10 ends in 63 zeros and an a; the keys are well formed and distinct.
    auto schemaOne = [&](int keys) {
        Store::Manifest m = built;
        m.schema = 1;
        m.runtimeIndex.reset();
        m.keys.clear();
        const QString prefix = k + ":stage:" + m.id.toString(QUuid::WithoutBraces) + ":";
        for (int i = 0; i < keys; ++i)
            m.keys << prefix + QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
        return m;
    };
    struct Case {
        const char* name;
        std::function<void(Store::Manifest&)> change;
        bool valid;
    };
    // A manifest may name 4096 keys at most. Schema 2 needs an index that agrees with the keys, so
    // the cases about the keys alone start from schema 1.
    const std::vector<Case> manifests{
        {"as built", [](Store::Manifest&) {}, true},
        {"schema 1 with 4096 keys", [&](Store::Manifest& m) { m = schemaOne(4096); }, true},
        {"schema 1 with 4097 keys", [&](Store::Manifest& m) { m = schemaOne(4097); }, false},
        {"schema 1 with an index", [&](Store::Manifest& m) { m.schema = 1; }, false},
        {"schema 2 without an index", [&](Store::Manifest& m) { m.runtimeIndex.reset(); }, false},
        {"schema 3", [&](Store::Manifest& m) { m.schema = 3; }, false},
        {"another scope", [&](Store::Manifest& m) { m.scope = scopeKey("device-2"); }, false},
        {"upper-case digest", [&](Store::Manifest& m) { m.digest = m.digest.toUpper(); }, false},
        {"short digest", [&](Store::Manifest& m) { m.digest.chop(1); }, false},
        {"a key twice", [&](Store::Manifest& m) { m = schemaOne(2); m.keys[1] = m.keys[0]; }, false},
        {"a key of another batch",
         [&](Store::Manifest& m) {
             m = schemaOne(1);
             m.keys[0].replace(m.id.toString(QUuid::WithoutBraces), "3f2a1c9e-0b7d-4e55-9a61-2c8e7d4b1f00");
         },
         false},
        {"keys the index does not name", [&](Store::Manifest& m) { m.keys.removeLast(); }, false},
    };
    for (const Case& c : manifests) {
        Store::Manifest m = built;
        c.change(m);
        EXPECT_EQ(Store::isValidManifest(m, k), c.valid) << c.name;
    }

    // Retired keys come from earlier publications, so unlike pending keys they may name another
    // batch. The form and the limit of 4096 still apply, and a key may not be listed twice.
    const QString foreign = k + ":stage:3f2a1c9e-0b7d-4e55-9a61-2c8e7d4b1f00:" + QString(64, u'b');
    struct JournalCase {
        const char* name;
        QStringList retired;
        bool valid;
    };
    const std::vector<JournalCase> journals{
        {"nothing retired", {}, true},
        {"one retired", {foreign}, true},
        {"retired twice", {foreign, foreign}, false},
        {"retired malformed", {foreign + "0"}, false},
        {"retiring a pending key", {built.keys.front()}, false},
        {"4097 retired", schemaOne(4097).keys, false},
    };
    // A key that is both pending and retired would make the recovery after a switch-over delete an
    // item of the new set.
    for (const JournalCase& c : journals)
        EXPECT_EQ(Store::isValidJournal(Store::Journal{built, c.retired}, k), c.valid) << c.name;

    // The form the store writes: the index left out, named by its digest.
    Store::Journal named{built, {}, Store::runtimeIndexDigest(*built.runtimeIndex)};
    // Otherwise the index would be both carried and named by its digest, which the second case
    // below expects to be refused.
    named.pending.runtimeIndex.reset();
    struct NamedCase {
        const char* name;
        std::function<void(Store::Journal&)> change;
        bool valid;
    };
    const std::vector<NamedCase> namedCases{
        {"as written", [](Store::Journal&) {}, true},
        {"the index carried too", [&](Store::Journal& j) { j.pending.runtimeIndex = built.runtimeIndex; }, false},
        {"schema 1", [](Store::Journal& j) { j.pending.schema = 1; }, false},
        {"upper-case index digest", [](Store::Journal& j) { *j.pendingIndexDigest = j.pendingIndexDigest->toUpper(); },
         false},
        {"short index digest", [](Store::Journal& j) { j.pendingIndexDigest->chop(1); }, false},
        {"a key of another batch",
         [&](Store::Journal& j) {
             j.pending.keys[0].replace(built.id.toString(QUuid::WithoutBraces), "3f2a1c9e-0b7d-4e55-9a61-2c8e7d4b1f00");
         },
         false},
        {"retiring a pending key", [&](Store::Journal& j) { j.retired = {built.keys.front()}; }, false},
    };
    for (const NamedCase& c : namedCases) {
        Store::Journal j = named;
        c.change(j);
        EXPECT_EQ(Store::isValidJournal(j, k), c.valid) << c.name;
    }
    store.abort(*batch);
}

TEST_F(BindingStoreTest, RuntimeReads)
{
    auto withLargeKey = [] {
        CloudBindingPlan p = planA();
        CloudEligibleModel& m = p.models[0];
        // 65,536 bytes, the largest credential a runtime read accepts: the case with 65,537 bytes
        // further down fails.
        m.credential = credential(*m.config.credentialID, m.config.id, VaultCredentialType::apiKey,
                                  m.config.bindingFingerprint(), QByteArray(64 * 1024, 'k'));
        return p;
    };
    const QUuid id = publish(store, withLargeKey, deviceID());
    // Held to the end of the test for the runtime reads. That is why activePublication is called
    // on the store below and not through the fixture's helper, which would lock again.
    const std::lock_guard<std::mutex> locked(Store::bindingLock());
    const DesktopCloudRuntimeIndex index = store.runtimeIndex(scopeKey(), id);
    EXPECT_EQ(index, *active()->runtimeIndex);
    EXPECT_EQ(runtimeFailure([&] { store.runtimeIndex(scopeKey(), QUuid::createUuid()); }), Runtime::publicationChanged);
    EXPECT_EQ(runtimeFailure([&] { store.runtimeIndex(scopeKey("device-2"), id); }), Runtime::publicationChanged);

    const DesktopCloudRuntimeIndex::Entry& large = index.entries[0];
    const DesktopCloudRuntimeIndex::Entry& small = index.entries[1];
    const DesktopCloudRuntimeIndex::Entry& pair = index.entries[2];
    EXPECT_EQ(store.readCredential(index, large), QByteArray(64 * 1024, 'k'));
    EXPECT_EQ(store.readCredential(index, small), secretOf(uuid(100002)));
    // readCredential returns a single secret, so an entry with a key and a passphrase is refused
    // rather than answered with one of the two.
    EXPECT_EQ(runtimeFailure([&] { store.readCredential(index, pair); }), Runtime::publicationChanged);
    // small is still listed in this copy, but the copy no longer equals the stored index. A caller
    // with an outdated index gets no secret, even for an entry that has not changed.
    DesktopCloudRuntimeIndex other = index;
    other.entries.pop_back();
    EXPECT_EQ(runtimeFailure([&] { store.readCredential(other, small); }), Runtime::publicationChanged);
    DesktopCloudRuntimeIndex::Entry unlisted = small;
    unlisted.version = "s9";
    EXPECT_EQ(runtimeFailure([&] { store.readCredential(index, unlisted); }), Runtime::publicationChanged);

    const QString item = small.credentials[0].itemKey;
    struct Case {
        const char* name;
        std::optional<QByteArray> stored;
        std::optional<Runtime> runtime;
        std::optional<Publication> publication;
    };
    // An item that is missing, empty or holds other bytes is a runtime error, while one over the
    // read limit is a publication error, so a caller has to handle both types.
    const std::vector<Case> cases{
        {"bytes replaced", QByteArray("swapped"), Runtime::storageUnavailable, std::nullopt},
        {"empty", QByteArray(), Runtime::storageUnavailable, std::nullopt},
        {"missing", std::nullopt, Runtime::storageUnavailable, std::nullopt},
        {"65,537 bytes", QByteArray(64 * 1024 + 1, 'k'), std::nullopt, Publication::storageUnavailable},
    };
    const QByteArray original = *raw(item);
    for (const Case& c : cases) {
        if (c.stored)
            put(item, *c.stored);
        else
            secrets->remove(service, item);
        // Nested because a case expects one type of error or the other. A runtime error passes
        // through the inner wrapper, skips the comparison there and is compared outside. A
        // publication error is compared inside, and the outer wrapper then sees none.
        EXPECT_EQ(runtimeFailure([&] {
                      EXPECT_EQ(publicationFailure([&] { store.readCredential(index, small); }), c.publication)
                          << c.name;
                  }),
                  c.runtime)
            << c.name;
        put(item, original);
    }

    // A manifest of the first schema has no index to read.
    Store::Manifest schemaOne = *active();
    schemaOne.schema = 1;
    schemaOne.runtimeIndex.reset();
    // The publication ID is unchanged, so the refusal comes from the missing index and not from a
    // changed publication.
    put(scopeKey() + ":active", json::serialize(json::encode(schemaOne)));
    EXPECT_EQ(runtimeFailure([&] { store.runtimeIndex(scopeKey(), id); }), Runtime::requiresRepublish);
    put(scopeKey() + ":active", "not a manifest");
    EXPECT_EQ(publicationFailure([&] { store.runtimeIndex(scopeKey(), id); }), Publication::storageUnavailable);
    EXPECT_EQ(publicationFailure([&] { store.activePublication(prepared(planA)); }), Publication::storageUnavailable);
}

TEST_F(BindingStoreTest, RuntimeReadsCheckEveryManifestTheyRead)
{
    // Each read is answered from the manifest's bytes as read then: the
    // same bytes again give the same index, any others are checked anew,
    // and bytes that passed for one scope key are checked again for another.
    const QUuid first = publish(store, planA, deviceID());
    // Saved before planB replaces it. That replacement removes this publication's credential
    // items, so later just its manifest can be put back.
    const QByteArray firstBytes = *raw(scopeKey() + ":active");
    const QUuid second = publish(store, planB, deviceID());
    const QByteArray secondBytes = *raw(scopeKey() + ":active");
    const std::lock_guard<std::mutex> locked(Store::bindingLock());
    const DesktopCloudRuntimeIndex index = store.runtimeIndex(scopeKey(), second);
    EXPECT_EQ(store.runtimeIndex(scopeKey(), second), index);

    struct Case {
        const char* name;
        QString scope;
        QByteArray bytes;
        QUuid asked;
        std::optional<Runtime> runtime;
        std::optional<Publication> publication;
    };
    Store::Manifest truncated = *active();
    truncated.keys.pop_back();
    // The order matters: other bytes follow accepted ones, and accepted ones return after a
    // refusal, so a stale answer would show as a wrong ID or a missing error. In the fourth case
    // planA's credential items are gone, yet its index is returned, because runtimeIndex does not
    // look at them.
    const std::vector<Case> cases{
        {"the same bytes", scopeKey(), secondBytes, second, std::nullopt, std::nullopt},
        {"another scope's manifest", scopeKey("device-2"), secondBytes, second, std::nullopt,
         Publication::storageUnavailable},
        {"an earlier publication", scopeKey(), firstBytes, second, Runtime::publicationChanged, std::nullopt},
        {"the earlier one asked for", scopeKey(), firstBytes, first, std::nullopt, std::nullopt},
        {"a key missing", scopeKey(), json::serialize(json::encode(truncated)), second, std::nullopt,
         Publication::storageUnavailable},
        {"the same bytes once more", scopeKey(), secondBytes, second, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        put(c.scope + ":active", c.bytes);
        std::optional<DesktopCloudRuntimeIndex> read;
        EXPECT_EQ(runtimeFailure([&] {
                      EXPECT_EQ(publicationFailure([&] { read = store.runtimeIndex(c.scope, c.asked); }),
                                c.publication)
                          << c.name;
                  }),
                  c.runtime)
            << c.name;
        if (!c.runtime && !c.publication) {
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(read->publicationID, c.asked) << c.name;
        }
        // The runtime read of a credential checks the manifest the same way.
        if (c.publication && c.scope == scopeKey()) {
            // Reached for the manifest with a key missing. index is the correct one read earlier,
            // yet the read fails, because the stored manifest is checked again.
            EXPECT_EQ(publicationFailure([&] { store.readCredential(index, index.entries.front()); }), c.publication)
                << c.name;
        }
    }
}

TEST_F(BindingStoreTest, LockedKeyringRefusesAndChangesNothing)
{
    const QUuid id = publish(store, planA, deviceID());
    const QSet<QString> idle = items();
    secrets->setLocked(true);
    secrets->setRefusesUnlock(true);
    EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared(planB)); }), Publication::storageUnavailable);
    {
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        EXPECT_EQ(publicationFailure([&] { store.runtimeIndex(scopeKey(), id); }), Publication::storageUnavailable);
    }
    secrets->setLocked(false);
    EXPECT_EQ(items(), idle);
    EXPECT_EQ(activePublication(planA), id);
}

// A process that stops at any keyring write of a publication (every later
// call fails as if nothing ran any more) leaves a scope that the next
// recovery brings to Idle with the old or the new set.
TEST_F(BindingStoreTest, StoppingAtEveryWriteRecoversToTheOldOrTheNewSet)
{
    const std::size_t credentials = prepared(planB).credentials().size();
    // The journal, each staged item, the switch-over, each retired item and
    // the journal's removal.
    const std::size_t writes = 1 + credentials + 1 + 4 + 1;
    // 1 + 3 + 1 + 4 + 1 = 10 writes, the 4 being planA's retired items. The loop includes stop =
    // 10, the round in which nothing fails.
    for (std::size_t stop = 0; stop <= writes; ++stop) {
        // The fixture's pointer is replaced because active() and items() look through it. The
        // fixture's own store keeps the old keyring, so this test has to work with fresh.
        secrets = std::make_shared<MemorySecretStore>();
        Store fresh(std::make_shared<SecretStoreKeychainAccess>(secrets));
        const QUuid old = publish(fresh, planA, deviceID());

        auto counted = std::make_shared<std::atomic<std::size_t>>(0);
        secrets->setResponder([counted, stop](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
            using Op = MemorySecretStore::Operation;
            if (call.operation != Op::write && call.operation != Op::remove)
                return std::nullopt;
            // fetch_add returns the count before this call, so the first stop changes go through.
            // With stop = 4 the journal and three items are written and the switch-over fails.
            if (counted->fetch_add(1) >= stop)
                return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
            return std::nullopt;
        });
        QUuid attempted;
        // No abort, since a process that died would not run one. Leaving the block drops the
        // batch, which frees the reservation so that the begin below can recover the scope.
        try {
            auto batch = fresh.beginBatch(prepared(planB));
            attempted = batch->id();
            stageAll(fresh, *batch);
            fresh.commit(*batch, prepared(planB));
        } catch (const DesktopCloudPublicationError&) {
        }
        secrets->setResponder({});

        const auto next = fresh.beginBatch(prepared(planC));
        fresh.abort(*next);
        const auto now = active();
        ASSERT_TRUE(now) << "stop " << stop;
        // With stop = 0 the begin throws before attempted is set. It stays a null ID, and the old
        // set is the one expected.
        EXPECT_TRUE(now->id == old || now->id == attempted) << "stop " << stop;
        // The switch-over is write number 1 + 3 + 1 = 5, so the new set is active from stop = 5
        // on, also in the rounds where the cleanup after it fails.
        EXPECT_EQ(now->id == attempted, stop > credentials + 1) << "stop " << stop;
        EXPECT_EQ(items(), idleItems(*now)) << "stop " << stop;
    }
}

} // namespace
} // namespace tw::test
