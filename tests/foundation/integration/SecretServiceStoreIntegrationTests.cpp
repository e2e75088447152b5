// The Secret Service backend against a real GNOME keyring daemon on a private
// D-Bus session bus.
#include "foundation/Error.h"
#include "foundation/SecretServiceStore.h"
#include "support/KeyringFixture.h"

#include <QElapsedTimer>
#include <QUuid>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tw {
namespace {

// Runs a SecretServiceStore against a live keyring daemon and compares each answer with a status,
// the stored bytes or the lock state. Most tests file an item under a fresh random account, change
// it or the collection, then read it again through the store. Two helpers go to the keyring with
// libsecret directly, so labels and attributes are seen or changed without the store knowing. The
// daemon is shared state: a test that locks the collection or stops the daemon undoes this before
// it ends. The environment is added while globals are initialised, before main, and the pointer
// itself is not used again.
[[maybe_unused]] auto* const keyringEnvironment = test::addKeyringEnvironment();

// Each call gives a new random name, so items that earlier tests leave in the shared keyring
// cannot match a later lookup. It also serves for accounts that must not exist: a name nobody has
// written is an absent item.
QString uniqueAccount()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Most items are filed under this one service. Tests that need another service, or a count
// undisturbed by other items, append a suffix to it.
const QString kService = QStringLiteral("com.tarnwick.test.secret-service");

// What the keyring itself holds for an item: the labels of every matching
// item, read with libsecret directly (no unlocking).
QStringList labelsInKeyring(const QString& service, const QString& account)
{
    // The table is made without destroy functions, so it owns neither keys nor values and only
    // points at them. The byte arrays below therefore have to stay alive and unmodified until the
    // search is done.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(serviceText.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(accountText.constData()));
    // The schema name is part of the match, so an item with the same service and account but
    // another schema is not listed.
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"),
                        const_cast<char*>(SecretServiceStore::schemaName));
    GError* error = nullptr;
    // SECRET_SEARCH_ALL asks for every match instead of just one, which lets callers notice a
    // second item for the same account. Without the unlock flag a locked item stays locked, and
    // its label can still be read.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    QStringList labels;
    if (error) {
        // A failed search marks the test as failed here, because the empty list returned would
        // otherwise look the same as no item and satisfy the isEmpty() checks.
        ADD_FAILURE() << "search failed: " << error->message;
        g_error_free(error);
        return labels;
    }
    for (GList* node = items; node; node = node->next) {
        // libsecret hands over a newly allocated string. fromUtf8 copies it, so it is freed right
        // after.
        gchar* label = secret_item_get_label(SECRET_ITEM(node->data));
        labels << QString::fromUtf8(label);
        g_free(label);
    }
    // The caller owns both the list and a reference to each item, so both are released together.
    // An empty list is a null pointer, which this call accepts.
    g_list_free_full(items, g_object_unref);
    return labels;
}

// GoogleTest builds a new fixture object for each test, so each test starts with a store object of
// its own, while the keyring behind it keeps its items from test to test.
class SecretServiceStoreTest : public test::KeyringTest {
protected:
    SecretServiceStore store;
};

TEST_F(SecretServiceStoreTest, RoundTripKeepsEveryByte)
{
    const QString account = uniqueAccount();
    // The doubled backslash keeps the escape as six plain characters in the data: the store has to
    // hand back this text as it is, not turn it into a letter.
    QByteArray data("{\"password\":\"p\\u00e4ss\"}");
    // Adds a zero byte and then seven more: two that are not valid UTF-8, a space and "tail". With
    // the 24 characters before them this makes 32 bytes, so treating the secret as a C string
    // would cut it at 24, and a trip through text would change the two high bytes.
    data.append('\0').append("\xff\xfe tail", 7);

    EXPECT_EQ(store.write(kService, account, data, secretItemLabel(kService)), SecretStatus::success);
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::success, data}));
    // The interactive flag makes no difference while the collection is unlocked, since there is
    // nothing to ask the user.
    EXPECT_EQ(store.read(kService, account, true), (SecretReadResult{SecretStatus::success, data}));
    // Comparing with a one-element list checks two things at once: the label that secretItemLabel
    // built from the service, and that the write made exactly one item.
    EXPECT_EQ(labelsInKeyring(kService, account), QStringList{QStringLiteral("Tarnwick: ") + kService});
}

TEST_F(SecretServiceStoreTest, ItemsAreKeyedByServiceAndAccount)
{
    const QString account = uniqueAccount();
    const QString other = uniqueAccount();
    // The name begins with the whole of kService, so a lookup that matched services by prefix
    // would mix up the two items.
    const QString otherService = kService + QStringLiteral(".other");
    ASSERT_EQ(store.write(kService, account, "one", QStringLiteral("one")), SecretStatus::success);
    ASSERT_EQ(store.write(otherService, account, "two", QStringLiteral("two")), SecretStatus::success);

    // The data is an optional. Comparing it directly with a byte array fails cleanly when it is
    // empty, where dereferencing it would be undefined.
    EXPECT_EQ(store.read(kService, account, false).data, QByteArray("one"));
    EXPECT_EQ(store.read(otherService, account, false).data, QByteArray("two"));
    // The service has an item, but under a different account: one matching attribute is not
    // enough, and the answer carries no data at all.
    EXPECT_EQ(store.read(kService, other, false), (SecretReadResult{SecretStatus::itemNotFound, std::nullopt}));
}

TEST_F(SecretServiceStoreTest, WriteOverAnItemUpdatesItsDataOnly)
{
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "first", QStringLiteral("original label")), SecretStatus::success);
    // The second write passes a different label on purpose. If it made a new item, or took over
    // the label, the list read at the end would differ.
    ASSERT_EQ(store.write(kService, account, "second", QStringLiteral("new label")), SecretStatus::success);

    EXPECT_EQ(store.read(kService, account, false).data, QByteArray("second"));
    // Still one item, with the label it was created with.
    EXPECT_EQ(labelsInKeyring(kService, account), QStringList{QStringLiteral("original label")});
}

TEST_F(SecretServiceStoreTest, RewriteChecksTheItemItFindsAndReplacesOnlyThat)
{
    const QString account = uniqueAccount();
    // Filled by the recording check through a reference, so it grows over the whole test: empty at
    // first, then "first", then "first" and "second". Each comparison below counts the calls so
    // far as well as their contents.
    QList<QByteArray> seen;
    const SecretStore::ItemCheck record = [&](const QByteArray& current) { seen.append(current); };

    // No item: nothing is checked and nothing added.
    EXPECT_EQ(store.rewrite(kService, account, record, "new"), SecretStatus::itemNotFound);
    EXPECT_TRUE(seen.isEmpty());
    // Asks the keyring itself, because a rewrite that wrongly added an item could still have
    // answered itemNotFound.
    EXPECT_TRUE(labelsInKeyring(kService, account).isEmpty());

    // A check that refuses leaves the item as it was.
    ASSERT_EQ(store.write(kService, account, "first", QStringLiteral("original label")), SecretStatus::success);
    // A check refuses by throwing. The exception comes out of rewrite() to the caller unchanged in
    // type, instead of being turned into a status.
    const SecretStore::ItemCheck refuse = [](const QByteArray&) { throw std::runtime_error("refused"); };
    EXPECT_THROW(store.rewrite(kService, account, refuse, "never"), std::runtime_error);
    EXPECT_EQ(store.read(kService, account, false).data, QByteArray("first"));

    // The check sees the current bytes, then they are replaced in the same
    // item, its label kept.
    EXPECT_EQ(store.rewrite(kService, account, record, "second"), SecretStatus::success);
    // One entry, although rewrite() has been called three times: the first call found no item, and
    // the second used the refusing check, which records nothing.
    EXPECT_EQ(seen, QList<QByteArray>{QByteArray("first")});
    EXPECT_EQ(store.read(kService, account, false).data, QByteArray("second"));
    EXPECT_EQ(labelsInKeyring(kService, account), QStringList{QStringLiteral("original label")});

    // The same bytes again: still checked first (a refusal still refuses),
    // and the item reads as before.
    EXPECT_THROW(store.rewrite(kService, account, refuse, "second"), std::runtime_error);
    EXPECT_EQ(store.rewrite(kService, account, record, "second"), SecretStatus::success);
    // The last rewrite adds "second", the bytes in place before it ran. Had equal bytes been
    // skipped before the check, the list would still hold only "first".
    EXPECT_EQ(seen, (QList<QByteArray>{QByteArray("first"), QByteArray("second")}));
    EXPECT_EQ(store.read(kService, account, false).data, QByteArray("second"));
    EXPECT_EQ(labelsInKeyring(kService, account), QStringList{QStringLiteral("original label")});
}

TEST_F(SecretServiceStoreTest, RemoveDeletesTheItemAndReportsAbsence)
{
    const QString account = uniqueAccount();
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::itemNotFound, std::nullopt}));
    // Removing what is not there is reported as itemNotFound, not as success, so a caller can tell
    // whether an item was deleted. The same call at the end shows this also holds after a removal.
    EXPECT_EQ(store.remove(kService, account), SecretStatus::itemNotFound);

    ASSERT_EQ(store.write(kService, account, "value", QStringLiteral("label")), SecretStatus::success);
    EXPECT_EQ(store.remove(kService, account), SecretStatus::success);
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::itemNotFound, std::nullopt}));
    // The interactive read must agree: an absent item gives nothing to unlock or ask about.
    EXPECT_EQ(store.read(kService, account, true), (SecretReadResult{SecretStatus::itemNotFound, std::nullopt}));
    EXPECT_TRUE(labelsInKeyring(kService, account).isEmpty());
    EXPECT_EQ(store.remove(kService, account), SecretStatus::itemNotFound);
}

// Sets one attribute of the item of (service, account) to `value`, in place
// (its path stays), with libsecret directly.
void reattributeInPlace(const QString& service, const QString& account, const char* name, const QString& value)
{
    // These three arrays back the pointers in the attribute table, which copies nothing. They must
    // outlive the search and the attribute change that follows.
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    const QByteArray valueText = value.toUtf8();
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(serviceText.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(accountText.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(SecretServiceStore::schemaName));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    // Done only after the search, which needs the old values. Setting attributes replaces the
    // item's whole set, so the same table is reused: for "account", the key's value is swapped
    // while service and schema go back as they were. Leaving those out would strip them from the
    // item.
    g_hash_table_insert(attributes, const_cast<char*>(name), const_cast<char*>(valueText.constData()));
    // Only the first match is changed. The tests call this for an account with a single item, so
    // the first is the one meant.
    if (!error && items)
        secret_item_set_attributes_sync(SECRET_ITEM(items->data), nullptr, attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (!items)
        ADD_FAILURE() << "no item to change";
    if (error) {
        ADD_FAILURE() << "changing failed: " << error->message;
        g_error_free(error);
    }
    // Runs on every path, also after a failure was reported, and does nothing when no item was
    // found.
    g_list_free_full(items, g_object_unref);
}

// Reads go through the path an item was last found at, checked by the
// attributes of the item there, read alongside: whatever happened to the
// item between two reads, single and grouped reads answer as a first read
// would.
TEST_F(SecretServiceStoreTest, ReadsAfterAChangeOfTheItemAnswerAsAFirstRead)
{
    // One way the item can change between two reads, with the answer both kinds of read must then
    // give. The change is run once for each of two accounts, so it must work from the account it
    // is given.
    struct Case {
        const char* name;
        std::function<void(const QString& account)> change;
        SecretReadResult expected;
    };
    // An ASSERT inside one of these lambdas returns from the lambda only, not from the test. The
    // failure is still recorded, and the reads after it go on against an item that was not changed
    // as planned.
    const Case cases[] = {
        {"unchanged", [](const QString&) {}, {SecretStatus::success, QByteArray("first")}},
        {"written over", [&](const QString& account) {
             ASSERT_EQ(store.write(kService, account, "second", QStringLiteral("label")), SecretStatus::success);
         }, {SecretStatus::success, QByteArray("second")}},
        {"removed", [&](const QString& account) { ASSERT_EQ(store.remove(kService, account), SecretStatus::success); },
         {SecretStatus::itemNotFound, std::nullopt}},
        {"removed and made again", [&](const QString& account) {
             // The path remembered earlier belongs to the item deleted here, so a read that relied
             // on it alone could miss the new item. The expected answer is "third".
             ASSERT_EQ(store.remove(kService, account), SecretStatus::success);
             ASSERT_EQ(store.write(kService, account, "third", QStringLiteral("label")), SecretStatus::success);
         }, {SecretStatus::success, QByteArray("third")}},
        {"moved to another account in place", [](const QString& account) {
             // The item keeps its path and its secret, and only the account differs. A read that
             // trusted the path alone would return "first" for an account that no longer has an
             // item.
             reattributeInPlace(kService, account, "account", uniqueAccount());
         }, {SecretStatus::itemNotFound, std::nullopt}},
        {"moved to another service in place", [](const QString& account) {
             reattributeInPlace(kService, account, "service", QStringLiteral("tarnwick-tests-elsewhere"));
         }, {SecretStatus::itemNotFound, std::nullopt}},
        {"moved to another schema in place", [](const QString& account) {
             // Service and account still match here, so this case fails if the schema is left out
             // of the comparison.
             reattributeInPlace(kService, account, "xdg:schema", QStringLiteral("org.example.Other"));
         }, {SecretStatus::itemNotFound, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One item read alone, one read with another.
        const QString single = uniqueAccount();
        // Goes through readEach() together with a second account, while the other one goes through
        // read(). The two calls are checked separately because each must notice the change by
        // itself.
        const QString grouped = uniqueAccount();
        const QString other = uniqueAccount();
        for (const QString& account : {single, grouped})
            ASSERT_EQ(store.write(kService, account, "first", QStringLiteral("label")), SecretStatus::success);
        ASSERT_EQ(store.write(kService, other, "other", QStringLiteral("label")), SecretStatus::success);
        // The first round finds the items and the second reads them where they were found, so the
        // change below meets a store that has already used its remembered paths.
        for (int twice = 0; twice < 2; ++twice) {
            ASSERT_EQ(store.read(kService, single, false), (SecretReadResult{SecretStatus::success, "first"}));
            ASSERT_EQ(store.readEach(kService, {other, grouped}, false).status, SecretStatus::success);
        }
        c.change(single);
        c.change(grouped);
        EXPECT_EQ(store.read(kService, single, false), c.expected);
        // The neighbour is never changed and must still come back as "other" in first place. A
        // stale path for one account may neither fail the group nor shift the answers.
        EXPECT_EQ(store.readEach(kService, {other, grouped}, false).results,
                  (std::vector<SecretReadResult>{{SecretStatus::success, QByteArray("other")}, c.expected}));
    }

    // A locked collection: the remembered paths do not get around it.
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "guarded", QStringLiteral("label")), SecretStatus::success);
    ASSERT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::success, "guarded"}));
    // The keyring helpers answer with an empty optional when they succeed. ASSERT is used because
    // the checks that follow mean nothing if the collection is not locked.
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.read(kService, account, false),
              (SecretReadResult{SecretStatus::interactionNotAllowed, std::nullopt}));
    // With the collection locked, the refusal is the status of the whole list, where a single read
    // carries it in its own result.
    EXPECT_EQ(store.readEach(kService, {account}, false).status, SecretStatus::interactionNotAllowed);
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::success, "guarded"}));
}

// Items whose content names them (here: their account, a colon, then the
// rest) are read again at the path they were found at without asking the
// item's attributes: content the recognizer accepts stands for the item,
// and what it refuses is read as a first read would read it. So another
// account's item now at the remembered path is never taken for this one.
TEST_F(SecretServiceStoreTest, ReadsThatTellItemsByContentReadWhatTheyRefuseAsAFirstRead)
{
    // Builds the recognizer for one readEach() call. The index it receives is a position in the
    // list of accounts asked for, so the list given here must have the same accounts in the same
    // order. For {other, grouped}, index 1 accepts only data that starts with the grouped account
    // and a colon. The list is captured by value, so the recognizer does not depend on the
    // caller's copy.
    const auto namesItsAccount = [](const QStringList& accounts) {
        return SecretStore::ItemRecognizer([accounts](std::size_t index, QByteArrayView data) {
            // value() returns an empty string for a position outside the list, where indexing
            // would be an error. The prefix would then be a bare colon, which is why the bound is
            // tested again in the result.
            const QByteArray prefix = accounts.value(qsizetype(index)).toUtf8() + QByteArray(":");
            return index < std::size_t(accounts.size()) && data.startsWith(QByteArrayView(prefix));
        });
    };
    // Writes the form the recognizer looks for. Everything from the colon on is the same for each
    // account, so only the leading account tells two such items apart.
    const auto content = [](const QString& account, const char* rest) {
        return QByteArray(account.toUtf8() + QByteArray(":") + QByteArray(rest));
    };
    // Unlike in the test before, the expected answer is a function: the content includes the
    // account, which is made anew for each case and differs between the two reads.
    struct Case {
        const char* name;
        std::function<void(const QString& account)> change;
        // What a read answers afterwards, given the account.
        std::function<SecretReadResult(const QString& account)> expected;
    };
    const Case cases[] = {
        {"unchanged", [](const QString&) {},
         [&](const QString& account) { return SecretReadResult{SecretStatus::success, content(account, "first")}; }},
        {"written over with content that names it", [&](const QString& account) {
             ASSERT_EQ(store.write(kService, account, content(account, "second"), QStringLiteral("label")),
                       SecretStatus::success);
         }, [&](const QString& account) { return SecretReadResult{SecretStatus::success, content(account, "second")}; }},
        {"written over with content that does not name it", [&](const QString& account) {
             // The recognizer refuses "stray", yet the item still has the right attributes.
             // Refusal therefore only leads to the slower lookup, and the read succeeds with these
             // bytes.
             ASSERT_EQ(store.write(kService, account, "stray", QStringLiteral("label")), SecretStatus::success);
         }, [](const QString&) { return SecretReadResult{SecretStatus::success, QByteArray("stray")}; }},
        {"removed", [&](const QString& account) { ASSERT_EQ(store.remove(kService, account), SecretStatus::success); },
         [](const QString&) { return SecretReadResult{SecretStatus::itemNotFound, std::nullopt}; }},
        {"removed and made again", [&](const QString& account) {
             ASSERT_EQ(store.remove(kService, account), SecretStatus::success);
             ASSERT_EQ(store.write(kService, account, content(account, "third"), QStringLiteral("label")),
                       SecretStatus::success);
         }, [&](const QString& account) { return SecretReadResult{SecretStatus::success, content(account, "third")}; }},
        {"another account's item at its path", [&](const QString& account) {
             // Two steps put another account's item at the remembered path. The item is first
             // moved to the new account in place, then the write for that account finds it and
             // updates its data. The content now names the new account, so the recognizer must
             // refuse it, and the lookup by attributes finds nothing for the old one.
             const QString elsewhere = uniqueAccount();
             reattributeInPlace(kService, account, "account", elsewhere);
             ASSERT_EQ(store.write(kService, elsewhere, content(elsewhere, "moved"), QStringLiteral("label")),
                       SecretStatus::success);
         }, [](const QString&) { return SecretReadResult{SecretStatus::itemNotFound, std::nullopt}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString single = uniqueAccount();
        const QString grouped = uniqueAccount();
        const QString other = uniqueAccount();
        for (const QString& account : {single, grouped, other})
            ASSERT_EQ(store.write(kService, account, content(account, "first"), QStringLiteral("label")),
                      SecretStatus::success);
        // Read twice: the second read goes through the remembered paths.
        for (int twice = 0; twice < 2; ++twice) {
            // The recognizer is given the same single account as the call. The result is compared
            // in full, so the content is known to be accepted before the change is made.
            ASSERT_EQ(store.readEach(kService, {single}, false, namesItsAccount({single})).results,
                      (std::vector<SecretReadResult>{{SecretStatus::success, content(single, "first")}}));
            ASSERT_EQ(store.readEach(kService, {other, grouped}, false, namesItsAccount({other, grouped})).status,
                      SecretStatus::success);
        }
        c.change(single);
        c.change(grouped);
        EXPECT_EQ(store.readEach(kService, {single}, false, namesItsAccount({single})).results,
                  (std::vector<SecretReadResult>{c.expected(single)}));
        // Both answers come from one call, so an accepted item and a refused one can stand side by
        // side. The refused one is looked up again without losing its place in the list.
        EXPECT_EQ(store.readEach(kService, {other, grouped}, false, namesItsAccount({other, grouped})).results,
                  (std::vector<SecretReadResult>{{SecretStatus::success, content(other, "first")}, c.expected(grouped)}));
    }

    // A locked collection: content is never read around it.
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, content(account, "guarded"), QStringLiteral("label")),
              SecretStatus::success);
    // This read comes before the lock so that the store has a path for the account. Without it the
    // locked read would only test a first lookup.
    ASSERT_EQ(store.readEach(kService, {account}, false, namesItsAccount({account})).status, SecretStatus::success);
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.readEach(kService, {account}, false, namesItsAccount({account})).status,
              SecretStatus::interactionNotAllowed);
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.readEach(kService, {account}, false, namesItsAccount({account})).results,
              (std::vector<SecretReadResult>{{SecretStatus::success, content(account, "guarded")}}));
}

TEST_F(SecretServiceStoreTest, LockedCollectionIsNeverUnlockedWithoutInteraction)
{
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "guarded", QStringLiteral("label")), SecretStatus::success);
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);

    // The status alone would not show a prompt that was started and later gave up, so the time is
    // measured as well.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(store.read(kService, account, false),
              (SecretReadResult{SecretStatus::interactionNotAllowed, std::nullopt}));
    // Answered at once: no prompt was started and waited for.
    EXPECT_LT(timer.elapsed(), 5000);
    // Asks the keyring, not the store: a read that unlocked the collection, or that unlocked it
    // and then failed, would show here.
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
    // An absent item is still absent, locked or not.
    EXPECT_EQ(store.read(kService, uniqueAccount(), false),
              (SecretReadResult{SecretStatus::itemNotFound, std::nullopt}));

    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::success, "guarded"}));
}

TEST_F(SecretServiceStoreTest, ReadAllGivesEveryItemOfTheServiceAsAReadWithoutInteraction)
{
    // A service of its own: the other tests' items stay out of the count.
    const QString service = kService + QStringLiteral(".all.") + uniqueAccount();
    const QString first = uniqueAccount();
    const QString second = uniqueAccount();
    ASSERT_EQ(store.write(service, first, "one", QStringLiteral("one")), SecretStatus::success);
    // The explicit length of 4 keeps the zero byte and the two letters after it. Built from the
    // literal alone, the array would end after "t".
    ASSERT_EQ(store.write(service, second, QByteArray("t\0wo", 4), QStringLiteral("two")), SecretStatus::success);
    // An item for the same account under a longer service name. If readAll() matched by prefix, or
    // by account, a third item would turn up.
    ASSERT_EQ(store.write(service + QStringLiteral(".other"), first, "elsewhere", QStringLiteral("x")),
              SecretStatus::success);

    // Compares the accounts only, which is enough for a definite order because they are all
    // different.
    const auto byAccount = [](const auto& x, const auto& y) { return x.first < y.first; };
    // The order in which readAll() lists items is not part of what is tested, so its result is
    // sorted before comparing. The argument is taken by value and sorted in place.
    const auto sorted = [&byAccount](SecretServiceItems found) {
        std::sort(found.items.begin(), found.items.end(), byAccount);
        return found;
    };
    std::vector<std::pair<QString, SecretReadResult>> expected{
        {first, SecretReadResult{SecretStatus::success, "one"}},
        {second, SecretReadResult{SecretStatus::success, QByteArray("t\0wo", 4)}}};
    // The accounts are random, so either of the two may sort first. The expected list has to go
    // through the same ordering as the result.
    std::sort(expected.begin(), expected.end(), byAccount);
    SecretServiceItems found = sorted(store.readAll(service));
    EXPECT_EQ(found.status, SecretStatus::success);
    EXPECT_EQ(found.items, expected);
    EXPECT_TRUE(store.readAll(service + QStringLiteral(".none")).items.empty());

    // Locked: every item is named, none is opened, nothing unlocks.
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    found = sorted(store.readAll(service));
    // The overall status stays success even though no secret could be read. The lock shows in each
    // item's own result, unlike readEach(), which reports it for the whole list.
    EXPECT_EQ(found.status, SecretStatus::success);
    // Must stop the test if it fails: the loop below checks whatever is there and would pass on an
    // empty list.
    ASSERT_EQ(found.items.size(), 2u);
    for (const auto& [account, read] : found.items)
        EXPECT_EQ(read, (SecretReadResult{SecretStatus::interactionNotAllowed, std::nullopt})) << qPrintable(account);
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
}

TEST_F(SecretServiceStoreTest, ReadAllPairsEveryAccountWithItsOwnSecret)
{
    // Enough items that their answers arrive interleaved; each secret names
    // its account, so a secret handed to another account shows.
    const QString service = kService + QStringLiteral(".pairs.") + uniqueAccount();
    std::map<QString, QByteArray> written;
    for (int n = 0; n < 40; ++n) {
        const QString account = uniqueAccount();
        // The number of trailing letters differs too, from 0 to 39, so the secrets run from 46 to
        // 85 bytes. A mix-up of lengths between answers would show as well as one of contents.
        const QByteArray secret = "secret of " + account.toUtf8() + QByteArray(n, 'x');
        ASSERT_EQ(store.write(service, account, secret, QStringLiteral("item")), SecretStatus::success);
        written.emplace(account, secret);
    }
    const SecretServiceItems found = store.readAll(service);
    EXPECT_EQ(found.status, SecretStatus::success);
    std::map<QString, QByteArray> read;
    for (const auto& [account, result] : found.items) {
        EXPECT_EQ(result.status, SecretStatus::success) << qPrintable(account);
        // emplace() reports false when the account is already in the map, so a repeated account is
        // caught here instead of vanishing in the map. A result without data is entered as empty
        // bytes and then fails the comparison below.
        EXPECT_TRUE(read.emplace(account, result.data.value_or(QByteArray())).second) << "named twice";
    }
    // Both maps are ordered by account, so the order of the answers plays no part. Equality means
    // no item is missing, none is extra and each secret is with its account.
    EXPECT_EQ(read, written);

    // A stop request before the read: cancelled, nothing half-read.
    std::stop_source stop;
    // The request is made before the call, so the outcome does not depend on timing. Cancellation
    // arrives as an exception and not as a status in the result.
    stop.request_stop();
    EXPECT_THROW(store.readAll(service, stop.get_token()), CancellationError);
}

TEST_F(SecretServiceStoreTest, LockStateAnswersWithoutUnlockingOrReadingTheSecret)
{
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "guarded", QStringLiteral("label")), SecretStatus::success);
    // Success here means that the item exists and could be read without unlocking. The locked case
    // below gives the same status that a read without interaction would.
    EXPECT_EQ(store.lockState(kService, account), SecretStatus::success);
    EXPECT_EQ(store.lockState(kService, uniqueAccount()), SecretStatus::itemNotFound);

    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.lockState(kService, account), SecretStatus::interactionNotAllowed);
    // Absence wins over the lock: a caller is not told to unlock for an item that does not exist.
    EXPECT_EQ(store.lockState(kService, uniqueAccount()), SecretStatus::itemNotFound);
    // Asking never unlocks.
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));

    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.lockState(kService, account), SecretStatus::success);
}

// Several items read at once answer as reads one by one would: in the order
// asked, a missing item as missing, another service's item not at all, and
// with the collection locked the same statuses a single read gives.
TEST_F(SecretServiceStoreTest, ReadingSeveralItemsAnswersEachAsASingleReadWould)
{
    const QString first = uniqueAccount();
    const QString second = uniqueAccount();
    const QString absent = uniqueAccount();
    const QString elsewhere = uniqueAccount();
    // Seven bytes: five letters, a zero and one that is not valid UTF-8, so the grouped read is
    // held to the same exactness as a single one.
    QByteArray binary("bytes\0\xff", 7);
    ASSERT_EQ(store.write(kService, first, "one", QStringLiteral("label")), SecretStatus::success);
    ASSERT_EQ(store.write(kService, second, binary, QStringLiteral("label")), SecretStatus::success);
    ASSERT_EQ(store.write(kService + QStringLiteral(".other"), elsewhere, "other", QStringLiteral("label")),
              SecretStatus::success);

    // The second account is asked for twice, and it must be answered at both positions, 0 and 4.
    // The account at position 3 has an item, but only under another service, so here it counts as
    // missing.
    const QStringList accounts{second, absent, first, elsewhere, second};
    const std::vector<SecretReadResult> expected = {
        {SecretStatus::success, binary},
        {SecretStatus::itemNotFound, std::nullopt},
        {SecretStatus::success, QByteArray("one")},
        {SecretStatus::itemNotFound, std::nullopt},
        {SecretStatus::success, binary},
    };
    for (const bool interactive : {false, true}) {
        const SecretReadList read = store.readEach(kService, accounts, interactive);
        EXPECT_EQ(read.status, SecretStatus::success);
        EXPECT_EQ(read.results, expected) << "interactive " << interactive;
    }
    const SecretReadList none = store.readEach(kService, {absent}, false);
    EXPECT_EQ(none.results, (std::vector<SecretReadResult>{{SecretStatus::itemNotFound, std::nullopt}}));
    // Asking for nothing is allowed and gives an empty list.
    EXPECT_TRUE(store.readEach(kService, {}, false).results.empty());

    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.readEach(kService, accounts, false).status, SecretStatus::interactionNotAllowed);
    // With interaction allowed, an unlock is attempted, and it is refused because no prompt can be
    // shown. Hence authFailed here and interactionNotAllowed in the line before.
    EXPECT_EQ(store.readEach(kService, accounts, true).status, SecretStatus::authFailed);
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    // The same list as before the lock: the two refused calls changed neither the items nor what
    // the store answers for them.
    EXPECT_EQ(store.readEach(kService, accounts, false).results, expected);
}

TEST_F(SecretServiceStoreTest, ReadingManyItemsPairsEachAccountWithItsOwnAnswer)
{
    // Forty accounts, every third without an item, read by stores that
    // remember no item yet (their searches all go out at once) and then
    // again through the paths they remembered.
    QStringList accounts;
    std::vector<SecretReadResult> expected;
    for (int i = 0; i < 40; ++i) {
        // The account is added before the branch, so that accounts and expected answers stay
        // equally long and position i means the same in both.
        accounts << uniqueAccount();
        // Leaves out 1, 4, 7 and so on up to 37: 13 accounts without an item, 27 with one. The
        // gaps are spread through the list, so answers that close up over a missing item end at
        // the wrong positions.
        if (i % 3 == 1) {
            expected.push_back({SecretStatus::itemNotFound, std::nullopt});
            continue;
        }
        const QByteArray secret = "secret-" + QByteArray::number(i);
        ASSERT_EQ(store.write(kService, accounts.back(), secret, QStringLiteral("label")), SecretStatus::success);
        expected.push_back({SecretStatus::success, secret});
    }
    for (const bool interactive : {false, true}) {
        // A new store for each mode. Reusing one would let the interactive round start with the
        // paths found by the round before.
        SecretServiceStore fresh;
        EXPECT_EQ(fresh.readEach(kService, accounts, interactive).results, expected) << "interactive " << interactive;
        EXPECT_EQ(fresh.readEach(kService, accounts, interactive).results, expected) << "interactive " << interactive;
    }
}

TEST_F(SecretServiceStoreTest, AddStoresOnlyWhereThereIsNoItem)
{
    const QString existing = uniqueAccount();
    ASSERT_EQ(store.write(kService, existing, "first", QStringLiteral("label")), SecretStatus::success);

    const QString fresh = uniqueAccount();
    EXPECT_EQ(store.add(kService, fresh, "added", QStringLiteral("Added label")), SecretStatus::success);
    EXPECT_EQ(store.read(kService, fresh, false), (SecretReadResult{SecretStatus::success, "added"}));
    EXPECT_EQ(labelsInKeyring(kService, fresh), QStringList{QStringLiteral("Added label")});

    // An item there already stays exactly as it was.
    EXPECT_EQ(store.add(kService, existing, "second", QStringLiteral("other")), SecretStatus::duplicateItem);
    EXPECT_EQ(store.read(kService, existing, false), (SecretReadResult{SecretStatus::success, "first"}));
    EXPECT_EQ(labelsInKeyring(kService, existing), QStringList{QStringLiteral("label")});

    // So does one in a locked collection, which stays locked: no prompt is
    // asked for. A new item needs the collection unlocked, which cannot
    // happen here without a prompter.
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(store.add(kService, existing, "third", QStringLiteral("label")), SecretStatus::duplicateItem);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));
    const QString whileLocked = uniqueAccount();
    // Compare with the existing account just above: there the duplicate is found without
    // unlocking, here something has to be created, which leads to the refused unlock.
    EXPECT_EQ(store.add(kService, whileLocked, "new", QStringLiteral("label")), SecretStatus::authFailed);
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.read(kService, existing, false), (SecretReadResult{SecretStatus::success, "first"}));
    // The refused add left nothing behind that would appear once the collection is open again.
    EXPECT_EQ(store.read(kService, whileLocked, false), (SecretReadResult{SecretStatus::itemNotFound, std::nullopt}));
}

TEST_F(SecretServiceStoreTest, CallsThatMayAskTheUserFailWhenNoUnlockPromptCanBeShown)
{
    // The private session has no prompter, so the unlock that an interactive
    // read, a write or a removal asks for cannot succeed: each reports the
    // refused authorisation and the collection stays locked.
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "guarded", QStringLiteral("label")), SecretStatus::success);
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);

    EXPECT_EQ(store.read(kService, account, true), (SecretReadResult{SecretStatus::authFailed, std::nullopt}));
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));

    // Writes and removals need the collection unlocked too.
    const QString fresh = uniqueAccount();
    // For an existing item and for a new one the write ends the same way. The reads after
    // unlocking show that neither the change, the new item nor the removal took effect.
    EXPECT_EQ(store.write(kService, account, "changed", QStringLiteral("label")), SecretStatus::authFailed);
    EXPECT_EQ(store.write(kService, fresh, "new", QStringLiteral("label")), SecretStatus::authFailed);
    EXPECT_EQ(store.remove(kService, account), SecretStatus::authFailed);

    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::success, "guarded"}));
    EXPECT_EQ(store.read(kService, fresh, false), (SecretReadResult{SecretStatus::itemNotFound, std::nullopt}));
}

TEST_F(SecretServiceStoreTest, UnlockAsksTheKeyringsPromptAndTheUserDecides)
{
    // The prompt is the desktop's (here the tests' prompter, answering as
    // the user would); the store only names what to unlock and reads no
    // secret on the way.
    using Answer = test::KeyringPrompter::Answer;
    // One round of the test: the state before unlock(), who answers the prompt, and what must be
    // seen afterwards in the status, the prompts shown and the lock.
    struct Case {
        const char* name;
        bool locked;
        std::optional<Answer> answer; // none: no prompt can be shown
        std::int32_t status;
        QStringList prompts;
        bool lockedAfter;
    };
    // The first case has a prompter ready but expects no prompts, so it shows that unlock() does
    // not ask when nothing is locked. The last two end in the same status and differ only in
    // whether a prompt was shown.
    const Case cases[] = {
        {"nothing locked: no prompt", false, Answer::loginPassword, SecretStatus::success, {}, false},
        {"the user types the password", true, Answer::loginPassword, SecretStatus::success,
         {QStringLiteral("password")}, false},
        {"the user dismisses the prompt", true, Answer::dismiss, SecretStatus::authFailed,
         {QStringLiteral("password")}, true},
        {"no prompt can be shown", true, std::nullopt, SecretStatus::authFailed, {}, true},
    };
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "guarded", QStringLiteral("label")), SecretStatus::success);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round begins unlocked, whatever the round before left: after a dismissed prompt the
        // collection is still locked.
        ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
        if (c.locked) {
            ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
        }
        // Declared inside the loop so that it ends with its round. The last case needs a round in
        // which no prompter is there to answer.
        std::optional<test::KeyringPrompter> prompter;
        if (c.answer) {
            prompter.emplace(*c.answer);
            ASSERT_EQ(prompter->start(), std::nullopt);
        }

        EXPECT_EQ(store.unlock(), c.status);
        EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(c.lockedAfter));
        // Without a prompter there is no record to compare. The status and the lock state already
        // cover that case.
        if (prompter) {
            EXPECT_EQ(prompter->prompts(), c.prompts);
        }
        // A read without interaction cannot unlock anything itself, so its status shows what
        // unlock() really left behind.
        EXPECT_EQ(store.read(kService, account, false).status,
                  c.lockedAfter ? SecretStatus::interactionNotAllowed : SecretStatus::success);
    }
}

TEST_F(SecretServiceStoreTest, NoSecretServiceIsReportedAsNotAvailableUntilOneAnswersAgain)
{
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "kept", QStringLiteral("label")), SecretStatus::success);
    // The item is written before this, so that after the restart there is something to prove the
    // data was kept.
    test::keyring().stopDaemon();

    // Nothing on the bus serves the Secret Service and nothing can be
    // started for it.
    SecretServiceStore fresh;
    // The first store has already talked to the daemon and the second never has. Both must report
    // the missing service in the same way, whether they lose it or never find it.
    for (SecretStore* candidate : {static_cast<SecretStore*>(&store), static_cast<SecretStore*>(&fresh)}) {
        EXPECT_EQ(candidate->read(kService, account, false),
                  (SecretReadResult{SecretStatus::notAvailable, std::nullopt}));
        // Allowing interaction does not change the answer: without a service there is no one to
        // show a prompt.
        EXPECT_EQ(candidate->read(kService, account, true),
                  (SecretReadResult{SecretStatus::notAvailable, std::nullopt}));
        EXPECT_EQ(candidate->write(kService, account, "lost?", QStringLiteral("label")), SecretStatus::notAvailable);
        EXPECT_EQ(candidate->remove(kService, account), SecretStatus::notAvailable);
    }

    ASSERT_EQ(test::keyring().startDaemon(), std::nullopt);
    // The same two stores are used again, so neither may hold on to the earlier failure. The value
    // is "kept", not the one from the writes that were turned down.
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::success, "kept"}));
    EXPECT_EQ(fresh.read(kService, account, false), (SecretReadResult{SecretStatus::success, "kept"}));
}

TEST_F(SecretServiceStoreTest, KeepsWorkingAfterTheKeyringRestarts)
{
    const QString account = uniqueAccount();
    ASSERT_EQ(store.write(kService, account, "before", QStringLiteral("label")), SecretStatus::success);
    ASSERT_EQ(test::keyring().restartDaemon(), std::nullopt);

    // The store is the one that wrote before the restart, so whatever it remembers dates from the
    // daemon that has gone. It must still find the item, and the write after it must work too.
    EXPECT_EQ(store.read(kService, account, false), (SecretReadResult{SecretStatus::success, "before"}));
    EXPECT_EQ(store.write(kService, account, "after", QStringLiteral("label")), SecretStatus::success);
    EXPECT_EQ(store.read(kService, account, false).data, QByteArray("after"));
}

TEST_F(SecretServiceStoreTest, ConcurrentCallsFromWorkerThreads)
{
    constexpr int threadCount = 4;
    constexpr int roundsPerThread = 5;
    // The threads only count failures and the main thread does the one check, so the counter is
    // the only test state they all change.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value because the loop changes it while threads are
        // starting. The rest is captured by reference and must outlive the threads, which the
        // joins below ensure.
        threads.emplace_back([&, t] {
            for (int round = 0; round < roundsPerThread; ++round) {
                // Every round has an account of its own, so the threads share the store and the
                // keyring but never an item. Each can therefore expect to read exactly what it
                // wrote.
                const QString account = uniqueAccount();
                const QByteArray data = QByteArray::number(t) + ":" + QByteArray::number(round);
                // The steps depend on each other, and the chain stops at the first that fails. A
                // round thus adds at most one, and the count lies between 0 and 20 for 4 threads
                // of 5 rounds.
                if (store.write(kService, account, data, QStringLiteral("label")) != SecretStatus::success
                    || store.read(kService, account, false) != SecretReadResult{SecretStatus::success, data}
                    || store.remove(kService, account) != SecretStatus::success)
                    ++failures;
            }
        });
    }
    // All threads must have finished before the counter is read, and before the locals they refer
    // to go out of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SecretServiceStoreTest, ReadWithAStopRequestIsCancelled)
{
    std::stop_source source;
    // Requested before the read starts, so the outcome is the same on every run. The account has
    // no item either: a read that ignored the request would return itemNotFound instead of
    // throwing.
    source.request_stop();
    EXPECT_THROW(store.read(kService, uniqueAccount(), true, source.get_token()), CancellationError);
}

} // namespace
} // namespace tw
