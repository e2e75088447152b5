// This computer's vault key store against a real GNOME keyring on a private
// D-Bus session (the keyring environment this executable starts once, in
// DesktopCloudCredentialVaultKeyringTests.cpp): the round trip, items per
// device, identities refused before any keyring call, a corrupt or foreign
// item that neither loads nor is overwritten, and the 1 MiB bound.
#include "cloud/CloudTestPrinting.h"
#include "cloud/DesktopVaultKeyRecord.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/keys/kit/VaultKeysTestKit.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/StrictJson.h"
#include "foundation/Uuid.h"
#include "support/KeyringFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace tw {
namespace {

using namespace test::vaultkeys;

const QString kVaultService = QString::fromLatin1(DesktopVaultKeyStore::serviceName);

// The store's calls block: every test body runs on a worker of its own.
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

bool failsAsStorageUnavailable(const std::function<void()>& call)
{
    try {
        call();
    } catch (const VaultKeyError& error) {
        return error.value() == VaultKeyError::Case::storageUnavailable;
    } catch (...) {
        return false;
    }
    return false;
}

class DesktopVaultKeyStoreKeyringTest : public test::KeyringTest {
protected:
    std::shared_ptr<SecretServiceStore> secrets = std::make_shared<SecretServiceStore>();
    DesktopVaultKeyStore store{std::make_shared<SecretStoreKeychainAccess>(secrets)};
    // A subject of its own per test, so tests never meet each other's items.
    QString subject = QStringLiteral("user-") + uuidText(makeUuid()).toLower();
    VaultScope scope = testScope(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), testIssuer(), subject);
    CloudAccountIdentity identity{testIssuer(), subject};

    QString accountOf(const QString& deviceID) const { return DesktopVaultKeyStore::itemAccount(identity, deviceID); }
    int itemCount()
    {
        const SecretAccountList list = secrets->accounts(kVaultService);
        EXPECT_EQ(list.status, SecretStatus::success);
        return int(list.accounts.size());
    }
};

TEST_F(DesktopVaultKeyStoreKeyringTest, KeysRoundTripOneItemPerDeviceAndDeleteTwice)
{
    onWorker([&] {
        const int before = itemCount();
        EXPECT_EQ(store.load(identity, testDeviceID()), std::nullopt) << "no item is no keys, not a failure";
        EXPECT_NO_THROW(store.remove(identity, testDeviceID())) << "deleting no item succeeds";

        const VaultLocalKeys first = withPendingCreation(unlockedKeys(1, scope));
        store.save(first);
        // Saved again over the existing item (the update path) with other keys.
        const VaultLocalKeys second = withPendingRotation(unlockedKeys(2, scope));
        store.save(second);
        EXPECT_EQ(itemCount(), before + 1) << "the same keys saved twice stay one item";

        // A second store of the process reads what the first wrote.
        DesktopVaultKeyStore other(std::make_shared<SecretStoreKeychainAccess>(std::make_shared<SecretServiceStore>()));
        const auto loaded = other.load(identity, testDeviceID());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->roots.size(), 3u);
        EXPECT_EQ(loaded->highestEpoch, 2u);
        ASSERT_TRUE(loaded->pending);
        EXPECT_EQ(loaded->pending->kind(), VaultPendingOperation::Case::rotation);
        EXPECT_EQ(loaded->pending->recoveryKit()->secret().code(), second.pending->recoveryKit()->secret().code());

        // Another device of the same account is an item of its own.
        store.save(withPendingUnlock(emptyKeys(scope, QStringLiteral("device-b"))));
        EXPECT_EQ(itemCount(), before + 2);
        EXPECT_NE(accountOf(testDeviceID()), accountOf(QStringLiteral("device-b")));
        EXPECT_EQ(store.load(identity, QStringLiteral("device-b"))->pending->kind(),
                  VaultPendingOperation::Case::unlock);

        store.remove(identity, testDeviceID());
        store.remove(identity, QStringLiteral("device-b"));
        EXPECT_EQ(store.load(identity, testDeviceID()), std::nullopt);
        EXPECT_EQ(itemCount(), before);
        EXPECT_EQ(secrets->read(kVaultService, accountOf(testDeviceID()), false).status, SecretStatus::itemNotFound);
    });
}

TEST_F(DesktopVaultKeyStoreKeyringTest, RefusedIdentitiesFailBeforeAnyKeyringCall)
{
    const QString padded = QStringLiteral("https://id.example.test/");
    struct Case {
        QString issuer;
        bool accepted;
    };
    const Case cases[] = {
        {QStringLiteral("http://id.example.test/realms/tarnwick"), false},
        {QStringLiteral("https://id.example.test/realms/tarnwick?x=1"), false},
        {QStringLiteral("https://id.example.test/realms/tarnwick#top"), false},
        {QStringLiteral("https://someone@id.example.test/realms/tarnwick"), false},
        {QStringLiteral("https://someone:secret@id.example.test/realms/tarnwick"), false},
        {padded + QString(512 - padded.size(), u'a'), true},
        {padded + QString(513 - padded.size(), u'a'), false},
    };
    onWorker([&] {
        const int before = itemCount();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.issuer.toStdString());
            const QUrl issuer(c.issuer);
            const CloudAccountIdentity other{issuer, subject};
            if (c.accepted) {
                EXPECT_EQ(store.load(other, testDeviceID()), std::nullopt);
                continue;
            }
            // The keys' own scope cannot carry such an issuer; the save is
            // refused for the identity the keys name, built here by hand.
            VaultLocalKeys keys = emptyKeys(scope);
            keys.scope.issuer = issuer;
            keys.scope.issuerText.clear();
            EXPECT_TRUE(failsAsStorageUnavailable([&] { (void)store.load(other, testDeviceID()); }));
            EXPECT_TRUE(failsAsStorageUnavailable([&] { store.save(keys); }));
            EXPECT_TRUE(failsAsStorageUnavailable([&] { store.remove(other, testDeviceID()); }));
        }
        const CloudAccountIdentity emptySubject{testIssuer(), QString()};
        EXPECT_TRUE(failsAsStorageUnavailable([&] { (void)store.load(emptySubject, testDeviceID()); }));
        EXPECT_TRUE(failsAsStorageUnavailable([&] { (void)store.load(identity, QStringLiteral("device\n")); }));
        EXPECT_EQ(itemCount(), before) << "nothing was written";
    });
}

TEST_F(DesktopVaultKeyStoreKeyringTest, ACorruptOrForeignItemNeitherLoadsNorIsOverwritten)
{
    onWorker([&] {
        const QString account = accountOf(testDeviceID());
        const QByteArray corrupt("{\"version\":1,");
        ASSERT_EQ(secrets->write(kVaultService, account, corrupt, secretItemLabel(kVaultService)), SecretStatus::success);
        EXPECT_TRUE(failsAsStorageUnavailable([&] { (void)store.load(identity, testDeviceID()); }));
        EXPECT_TRUE(failsAsStorageUnavailable([&] { store.save(unlockedKeys(1, scope)); }));
        EXPECT_EQ(secrets->read(kVaultService, account, false).data, corrupt) << "the corrupt item stays";

        store.remove(identity, testDeviceID());
        store.save(unlockedKeys(1, scope));
        EXPECT_TRUE(store.load(identity, testDeviceID()));

        // Keys of another subject stored under this identity's item.
        const VaultScope otherScope =
            testScope(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), testIssuer(), subject + u'x');
        const QByteArray foreign = DesktopVaultKeyRecord::fromKeys(unlockedKeys(1, otherScope)).encoded();
        ASSERT_EQ(secrets->write(kVaultService, account, foreign, secretItemLabel(kVaultService)), SecretStatus::success);
        EXPECT_TRUE(failsAsStorageUnavailable([&] { (void)store.load(identity, testDeviceID()); }));
        store.remove(identity, testDeviceID());
    });
}

TEST_F(DesktopVaultKeyStoreKeyringTest, StoredDataIsReadUpToOneMebibyte)
{
    onWorker([&] {
        const QString account = accountOf(testDeviceID());
        // A valid record padded with a member the reader ignores.
        const QByteArray bare = DesktopVaultKeyRecord::fromKeys(unlockedKeys(1, scope)).encoded();
        const auto padded = [&](qsizetype total) {
            sjson::Value document = sjson::parse(bare);
            const qsizetype overhead = bare.size() + qsizetype(std::string_view(",\"padding\":\"\"").size());
            document.mutableObject()->emplace_back("padding", sjson::Value::string(std::string(total - overhead, 'p')));
            QByteArray bytes = sjson::writeCanonical(document, sjson::Slash::raw);
            EXPECT_EQ(bytes.size(), total);
            return bytes;
        };
        ASSERT_EQ(secrets->write(kVaultService, account, padded(DesktopVaultKeyStore::maximumItemSize),
                                 secretItemLabel(kVaultService)),
                  SecretStatus::success);
        EXPECT_TRUE(store.load(identity, testDeviceID()));
        ASSERT_EQ(secrets->write(kVaultService, account, padded(DesktopVaultKeyStore::maximumItemSize + 1),
                                 secretItemLabel(kVaultService)),
                  SecretStatus::success);
        EXPECT_TRUE(failsAsStorageUnavailable([&] { (void)store.load(identity, testDeviceID()); }));
        store.remove(identity, testDeviceID());
    });
}

} // namespace
} // namespace tw
