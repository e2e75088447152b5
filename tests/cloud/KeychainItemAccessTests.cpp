/*
 * Drives SecretStoreKeychainAccess over an in-memory MemorySecretStore and pins the exact bytes
 * behind the account digest. Each access test shares one store between itself and the access
 * object: calls go in through the access object, while the test seeds, locks or inspects the store
 * directly. That lets a test check both the returned status and what the store really holds
 * afterwards. The last test also lets eight threads add one item through the same access object.
 */
#include "cloud/CloudCrypto.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/KeychainItemAccess.h"
#include "foundation/MemorySecretStore.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(KeychainAccountDigest, FramesEveryPartByItsUTF8Length)
{
    // An empty list contributes no frame at all, so the hash runs over zero bytes.
    EXPECT_EQ(keychainAccountDigest({}), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(keychainAccountDigest({QStringLiteral("abc")}),
              QStringLiteral("c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f"));
    // Both lists join to "abc". The digests differ because the lengths 1, 2 and 2, 1 are hashed
    // along with the text, so moving a part boundary gives another account.
    EXPECT_NE(keychainAccountDigest({"a", "bc"}), keychainAccountDigest({"ab", "c"}));
    // An empty part still adds its eight length bytes. The three inputs are therefore 0, 8 and 16
    // bytes long and cannot share a digest.
    const QString none = keychainAccountDigest({});
    const QString oneEmpty = keychainAccountDigest({QString()});
    const QString twoEmpty = keychainAccountDigest({QString(), QString()});
    EXPECT_NE(none, oneEmpty);
    EXPECT_NE(oneEmpty, twoEmpty);
    EXPECT_NE(none, twoEmpty);
    // Two Chinese characters are six UTF-8 bytes: the same input as the bytes
    // framed by hand.
    const QString chinese = QStringLiteral("账号");
    EXPECT_EQ(chinese.toUtf8().size(), 6);
    // A frame is the part's byte count as eight big-endian bytes, followed by the UTF-8 text.
    // Counting QString units instead would write 2 here rather than 6 and give another digest.
    const QByteArray framed = QByteArray::fromHex("0000000000000006") + chinese.toUtf8();
    EXPECT_EQ(keychainAccountDigest({chinese}), QString::fromLatin1(sha256(framed).toHex()));
    // The URL enters the digest as written, so a trailing slash names a different account.
    EXPECT_NE(DesktopAccountScope(QUrl("https://id.example.test/realm"), "s").identifier,
              DesktopAccountScope(QUrl("https://id.example.test/realm/"), "s").identifier);
    // The scope's identifier is the digest of three parts in this order: a fixed tag, the URL and
    // the second argument. Changing the tag or the order would change the identifier of accounts
    // that already have stored items.
    EXPECT_EQ(DesktopAccountScope(QUrl("https://id.example.test/realm"), "s").identifier,
              keychainAccountDigest({"tarnwick-account-v1", "https://id.example.test/realm", "s"}));
}

TEST(KeychainItemAccess, CheckedUpdateReplacesOnlyAnExistingItemTheCheckAccepts)
{
    auto store = std::make_shared<MemorySecretStore>();
    SecretStoreKeychainAccess access(store);
    const KeychainQuery item{QStringLiteral("com.quorvel.tarnwick.cloud-vault"), QStringLiteral("keys"), false, true};
    // A check accepts by returning and refuses by throwing. This one accepts anything and notes
    // the bytes it was shown, so the test can tell later how often it ran.
    QList<QByteArray> seen;
    const SecretStore::ItemCheck record = [&](const QByteArray& current) { seen.append(current); };
    const SecretStore::ItemCheck refuse = [](const QByteArray&) { throw std::runtime_error("refused"); };

    EXPECT_EQ(access.updateChecked(item, record, "x"), KeychainStatus::itemNotFound);
    EXPECT_EQ(store->itemCount(), 0u) << "nothing added";
    ASSERT_EQ(access.add(item, "first", "label"), KeychainStatus::success);
    // The check's exception passes through updateChecked to the caller, and it comes before the
    // write, so "first" is still stored.
    EXPECT_THROW(access.updateChecked(item, refuse, "never"), std::runtime_error);
    EXPECT_EQ(store->item(item.service, item.account)->data, QByteArray("first"));
    EXPECT_EQ(access.updateChecked(item, record, "second"), KeychainStatus::success);
    // One entry proves two things: the check did not run for the missing item above, and it was
    // given the old bytes rather than the new ones.
    EXPECT_EQ(seen, QList<QByteArray>{QByteArray("first")});
    EXPECT_EQ(store->item(item.service, item.account)->data, QByteArray("second"));
    store->setLocked(true);
    store->setRefusesUnlock(true);
    EXPECT_EQ(access.updateChecked(item, record, "third"), SecretStatus::authFailed)
        << "an item the user does not unlock is neither read nor replaced";
    store->setRefusesUnlock(false);
    store->setLocked(false);
    EXPECT_EQ(store->item(item.service, item.account)->data, QByteArray("second"));
}

// Several reads at once keep the order of the queries and each item's own
// status; a read that fails otherwise fails every query with its status,
// and queries that differ in service or manner are read one by one.
TEST(KeychainItemAccess, ReadingSeveralItemsKeepsTheirOrderAndFailsWhole)
{
    auto store = std::make_shared<MemorySecretStore>();
    SecretStoreKeychainAccess access(store);
    const QString service = QStringLiteral("com.quorvel.tarnwick.cloud-native-bindings");
    store->insert(service, QStringLiteral("a"), "alpha");
    store->insert(service, QStringLiteral("b"), "beta");
    store->insert(QStringLiteral("another.service"), QStringLiteral("c"), "gamma");
    const auto query = [](const QString& inService, const char* account, bool data = true) {
        return KeychainQuery{inService, QString::fromLatin1(account), data, true};
    };
    const auto statusesAndData = [](const std::vector<KeychainCopyResult>& results) {
        // Written as status:data, with "-" for no data, so an absent value can be told from an
        // empty one.
        QStringList out;
        for (const KeychainCopyResult& result : results)
            out << QStringLiteral("%1:%2").arg(result.status).arg(QString::fromLatin1(result.data.value_or("-")));
        return out;
    };

    // The queries ask for b, x, a although a was inserted first. The missing x keeps its own
    // status in the middle and does not disturb its neighbours.
    EXPECT_EQ(statusesAndData(access.copyEachMatching({query(service, "b"), query(service, "x"), query(service, "a")})),
              (QStringList{"0:beta", QStringLiteral("%1:-").arg(KeychainStatus::itemNotFound), "0:alpha"}));
    // This mixes two services and one query without data. The last result is a success that
    // carries nothing, hence "0:-".
    EXPECT_EQ(statusesAndData(access.copyEachMatching(
                  {query(service, "a"), query(QStringLiteral("another.service"), "c"), query(service, "b", false)})),
              (QStringList{"0:alpha", "0:gamma", "0:-"}));
    EXPECT_TRUE(access.copyEachMatching({}).empty());

    // Makes a read that names b end in an I/O failure. Without it a would give "alpha" and x
    // itemNotFound, yet all three must report the failure.
    store->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.account == QStringLiteral("b"))
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });
    const QString failed = QStringLiteral("%1:-").arg(SecretStatus::ioFailure);
    EXPECT_EQ(statusesAndData(access.copyEachMatching({query(service, "a"), query(service, "b"), query(service, "x")})),
              (QStringList{failed, failed, failed}));
}

TEST(KeychainItemAccess, AddNeverReplacesAnExistingItem)
{
    auto store = std::make_shared<MemorySecretStore>();
    SecretStoreKeychainAccess access(store);
    const KeychainQuery item{QStringLiteral("com.quorvel.tarnwick.cloud-auth"), QStringLiteral("installation"), true, false};

    EXPECT_EQ(access.copyMatching(item).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(access.update(item, "x"), KeychainStatus::itemNotFound) << "update adds nothing";
    EXPECT_EQ(store->itemCount(), 0u);
    EXPECT_EQ(access.add(item, "first", "label"), KeychainStatus::success);
    EXPECT_EQ(access.add(item, "second", "label"), KeychainStatus::duplicateItem);
    EXPECT_EQ(access.copyMatching(item).data, QByteArray("first"));
    EXPECT_EQ(access.update(item, "third"), KeychainStatus::success);
    EXPECT_EQ(access.copyMatching(item).data, QByteArray("third"));
    // The same item asked for without its bytes, which turns the read into a test of existence.
    KeychainQuery existence = item;
    existence.returnData = false;
    const auto exists = access.copyMatching(existence);
    EXPECT_EQ(exists.status, KeychainStatus::success);
    EXPECT_FALSE(exists.data) << "no data unless asked for";

    // A locked keyring still counts the item as there.
    store->setLocked(true);
    EXPECT_EQ(access.add(item, "fourth", "label"), KeychainStatus::duplicateItem);
    store->setLocked(false);
    // Removing the item also empties the store, which the race below needs: with an item left
    // over, no writer could win.
    EXPECT_EQ(access.remove(item), KeychainStatus::success);
    EXPECT_EQ(access.remove(item), KeychainStatus::itemNotFound);

    // Writers racing to add one item: exactly one wins, and its bytes stay.
    std::atomic<int> winners = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // The loop variable i is captured by value because the loop moves on while the thread
        // runs. The rest is captured by reference and outlives the threads, which are joined
        // below.
        writers.emplace_back([&, i] {
            if (access.add(item, QByteArray::number(i), "label") == KeychainStatus::success)
                ++winners;
        });
    }
    // Joining comes before the count is read, so no writer is still adding. A std::thread
    // destroyed while joinable would also terminate the program.
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(store->itemCount(), 1u);
}

} // namespace
} // namespace tw
