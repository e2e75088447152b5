// The vault key store's write sequence over keyring item calls the test
// scripts (the real keyring's own tests are in tests/cloud/integration/
// keyring): another writer that adds the item between the store's update
// and add, a failing final status, and keys that break the record's rules.
#include "cloud/DesktopVaultKeyRecord.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/keys/kit/VaultKeysTestKit.h"
#include "foundation/MemorySecretStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace tw {
namespace {

using namespace test::vaultkeys;

// The item calls over a keyring in memory, with a hook before each add.
class ScriptedAccess final : public KeychainItemAccess {
public:
    // `memory_` is declared before `inner_`, so it takes over the parameter first and `inner_`
    // then copies the filled member. With the two members swapped, `inner_` would be built from a
    // pointer not yet constructed.
    explicit ScriptedAccess(std::shared_ptr<MemorySecretStore> memory)
        : memory_(std::move(memory)), inner_(memory_)
    {
    }
    // A status returned here replaces the add, and nothing reaches the memory store. With nullopt
    // the real add still runs, after whatever the hook has changed.
    std::function<std::optional<std::int32_t>(const KeychainQuery&)> beforeAdd;
    // Takes effect from the second update on, counted over the life of this object and not per
    // save.
    std::optional<std::int32_t> updateStatus;
    int updates = 0;
    int adds = 0;
    int reads = 0;

    KeychainCopyResult copyMatching(const KeychainQuery& query) override
    {
        ++reads;
        return inner_.copyMatching(query);
    }
    std::int32_t update(const KeychainQuery& query, const QByteArray& data) override
    {
        ++updates;
        // The counter has already gone up, so the first update passes through even when a status
        // is set.
        if (updateStatus && updates > 1)
            return *updateStatus;
        return inner_.update(query, data);
    }
    std::int32_t add(const KeychainQuery& query, const QByteArray& data, const QString& label) override
    {
        ++adds;
        if (beforeAdd)
            if (auto status = beforeAdd(query))
                return *status;
        return inner_.add(query, data, label);
    }
    std::int32_t remove(const KeychainQuery& query) override { return inner_.remove(query); }

private:
    std::shared_ptr<MemorySecretStore> memory_;
    SecretStoreKeychainAccess inner_;
};

// Runs the body on a second thread and joins it before returning, so bodies may capture the test's
// locals by reference. An exception leaving a thread's function would end the whole test program,
// so a standard one is turned into a test failure. A failed ASSERT inside leaves only the body,
// and the checks after the call still run.
void onWorker(const std::function<void()>& body)
{
    std::thread worker([&] {
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected exception: " << error.what();
        }
    });
    worker.join();
}

// Nullopt means the call threw nothing. Any other exception type passes through to `onWorker`,
// which reports it.
std::optional<VaultKeyError::Case> keyErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const VaultKeyError& error) {
        return error.value();
    }
    return std::nullopt;
}

// The members are built in order: `access` needs `memory`, `store` needs `access`, and `account`
// needs `identity`. The store shares `access` with the test, so hooks set later still reach it.
// Each test gets a new fixture, so the counters start at 0.
class DesktopVaultKeyStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ScriptedAccess> access = std::make_shared<ScriptedAccess>(memory);
    DesktopVaultKeyStore store{access};
    CloudAccountIdentity identity{testIssuer(), testSubject()};
    QString account = DesktopVaultKeyStore::itemAccount(identity, testDeviceID());
    QString service = QString::fromLatin1(DesktopVaultKeyStore::serviceName);
};

// The first update finds no item, the hook puts one in, and the add then meets a duplicate. The
// store must read that item and update over it. Both sets of keys are at epoch 1, so the pending
// creation, which only `mine` has, shows whose write came last.
TEST_F(DesktopVaultKeyStoreTest, AnItemAddedBetweenUpdateAndAddIsReadAgainAndUpdated)
{
    const VaultLocalKeys racing = unlockedKeys(1);
    access->beforeAdd = [&](const KeychainQuery&) -> std::optional<std::int32_t> {
        // Another writer's keys arrive first.
        memory->insert(service, account, DesktopVaultKeyRecord::fromKeys(racing).encoded());
        return std::nullopt;
    };
    const VaultLocalKeys mine = withPendingCreation(unlockedKeys(1));
    onWorker([&] {
        store.save(mine);
        const auto loaded = store.load(identity, testDeviceID());
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(loaded->pending) << "the second update wrote this save's keys";
        EXPECT_EQ(loaded->pending->kind(), VaultPendingOperation::Case::creation);
    });
    EXPECT_EQ(access->adds, 1);
    EXPECT_EQ(access->updates, 2);
    EXPECT_EQ(access->reads, 3) << "read before the write, again after the duplicate, then the test's load";
}

// After the duplicate the store reads bytes that are no record. The save must fail without a
// second update, so the count stays at 1 and the other writer's bytes survive.
TEST_F(DesktopVaultKeyStoreTest, AnItemAddedInBetweenThatDoesNotLoadFailsTheSave)
{
    access->beforeAdd = [&](const KeychainQuery&) -> std::optional<std::int32_t> {
        memory->insert(service, account, QByteArray("not a record"));
        return std::nullopt;
    };
    onWorker([&] {
        EXPECT_EQ(keyErrorOf([&] { store.save(unlockedKeys(1)); }), VaultKeyError::Case::storageUnavailable);
    });
    EXPECT_EQ(memory->item(service, account)->data, QByteArray("not a record")) << "left as it was";
    EXPECT_EQ(access->updates, 1);
}

// The three failures share one fixture, so their order matters. The hook is cleared before the
// later saves, the missing item is checked before the first good save, and the update status is
// set only once an item exists.
TEST_F(DesktopVaultKeyStoreTest, FailedWritesAndBrokenKeysAreStorageUnavailable)
{
    onWorker([&] {
        // The add itself refused.
        access->beforeAdd = [](const KeychainQuery&) -> std::optional<std::int32_t> { return -25308; };
        EXPECT_EQ(keyErrorOf([&] { store.save(unlockedKeys(1)); }), VaultKeyError::Case::storageUnavailable);
        access->beforeAdd = nullptr;

        // Keys that break a rule are never written.
        VaultLocalKeys broken = unlockedKeys(1);
        broken.highestVersion = 0;
        // Two fields are spoiled: the version is 0 while the epoch is 1, and the anchor is one
        // byte short.
        broken.pinnedAnchor->chop(1);
        EXPECT_EQ(keyErrorOf([&] { store.save(broken); }), VaultKeyError::Case::storageUnavailable);
        EXPECT_FALSE(memory->item(service, account).has_value());

        // An update that fails over an existing item.
        store.save(unlockedKeys(1));
        access->updateStatus = -25308;
        EXPECT_EQ(keyErrorOf([&] { store.save(unlockedKeys(2)); }), VaultKeyError::Case::storageUnavailable);
        // Epoch 1 shows that the refused update for epoch 2 left the earlier item in place.
        EXPECT_EQ(store.load(identity, testDeviceID())->highestEpoch, 1u);
    });
}

} // namespace
} // namespace tw
