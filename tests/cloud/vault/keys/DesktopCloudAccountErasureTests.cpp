// What a deleted account leaves behind on this computer, removed: the vault
// keys, the scope's replica directory and the scope's credential binding
// items, over a keyring in memory and a replica folder of the test's own.
// Another scope's items and another account's keys stay; a keyring that
// refuses a removal leaves the keys so that a second run finds the rest.
// The keyring work runs on a worker, as the program runs it.
#include "cloud/DesktopCloudAccountErasure.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/replica/SQLiteReplicaConnection.h"
#include "cloud/vault/keys/kit/VaultKeysTestKit.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/WorkerJob.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test::vaultkeys;

const QString kBindings = QString::fromLatin1(DesktopCloudBindingStore::service);
const QString kKeys = QString::fromLatin1(DesktopVaultKeyStore::serviceName);

class AccountErasureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(replicas.isValid());
        // Another account of this computer (another subject), with its own
        // vault scope.
        other = testScope(QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427"), testIssuer(),
                          QStringLiteral("someone-else"));
        auto saving = [keys = keys, other = other] {
            keys->save(unlockedKeys());
            keys->save(unlockedKeys(1, other));
        };
        waitFor(runWorkerJob(std::move(saving)));

        scopeKey = cloudBindingScopeKey(testScope(), testDeviceID());
        otherKey = cloudBindingScopeKey(other, testDeviceID());
        const QString batch = QStringLiteral("6f1c3a52-7e4b-4c1d-9a0f-2b3c4d5e6f70");
        const QString digest(64, u'a');
        // Named by the manifest, by the journal, and one that only the
        // keyring lists; the manifest itself no longer decodes.
        memory->insert(kBindings, scopeKey + QStringLiteral(":active"), "not a manifest");
        memory->insert(kBindings, scopeKey + QStringLiteral(":pending"), "{\"broken\"");
        memory->insert(kBindings, scopeKey + QStringLiteral(":stage:") + batch + u':' + digest, "db-password");
        memory->insert(kBindings, scopeKey + QStringLiteral(":stage:") + batch + u':' + QString(64, u'b'), "sk-key");
        memory->insert(kBindings, otherKey + QStringLiteral(":active"), "other manifest");
        memory->insert(kBindings, otherKey + QStringLiteral(":stage:") + batch + u':' + digest, "other secret");

        for (const VaultScope& scope : {testScope(), other}) {
            const QString directory = replicas.filePath(SQLiteReplicaFiles::directoryName(scope));
            ASSERT_TRUE(QDir().mkpath(directory));
            for (const char* name : {"replica.sqlite", "replica.sqlite-wal", "replica.lock"}) {
                QFile file(directory + u'/' + QLatin1String(name));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write("rows");
            }
        }
    }

    QStringList bindingAccounts(const QString& key) const
    {
        return memory->accounts(kBindings).accounts.filter(key + u':');
    }
    // The erasure on a worker, its failure rethrown here.
    void erase() const
    {
        auto erasing = [erasure = erasure, session = testSession()] { erasure.erase(session); };
        waitFor(runWorkerJob(std::move(erasing)));
    }
    bool hasKeys(const VaultScope& scope) const
    {
        return memory->item(kKeys, DesktopVaultKeyStore::itemAccount({scope.issuer, scope.subject}, testDeviceID()))
            .has_value();
    }
    bool hasReplica(const VaultScope& scope) const
    {
        return QFileInfo::exists(replicas.filePath(SQLiteReplicaFiles::directoryName(scope)));
    }

    QTemporaryDir replicas;
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeychainItemAccess> access = std::make_shared<SecretStoreKeychainAccess>(memory);
    std::shared_ptr<DesktopVaultKeyStore> keys = std::make_shared<DesktopVaultKeyStore>(access);
    std::shared_ptr<DesktopCloudBindingStore> bindings = std::make_shared<DesktopCloudBindingStore>(access);
    DesktopCloudAccountErasure erasure{keys, bindings, QString()};
    VaultScope other;
    QString scopeKey;
    QString otherKey;
};

TEST_F(AccountErasureTest, RemovesTheAccountsKeysReplicaAndBindingsAndNothingElse)
{
    erasure.replicaDirectory = replicas.path();
    ASSERT_EQ(bindingAccounts(scopeKey).size(), 4);
    erase();

    EXPECT_FALSE(hasKeys(testScope()));
    EXPECT_FALSE(hasReplica(testScope()));
    EXPECT_TRUE(bindingAccounts(scopeKey).isEmpty()) << bindingAccounts(scopeKey).join(u' ').toStdString();
    // The other account's vault is untouched.
    EXPECT_TRUE(hasKeys(other));
    EXPECT_TRUE(hasReplica(other));
    EXPECT_EQ(bindingAccounts(otherKey).size(), 2);

    // Nothing left: a second run finds nothing and succeeds.
    EXPECT_NO_THROW(erase());
}

TEST_F(AccountErasureTest, ARefusedRemovalKeepsTheKeysForASecondRun)
{
    erasure.replicaDirectory = replicas.path();
    memory->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == MemorySecretStore::Operation::remove && call.account.endsWith(QStringLiteral(":active")))
            return SecretReadResult{SecretStatus::authFailed, std::nullopt};
        return std::nullopt;
    });
    EXPECT_THROW(erase(), CloudAccountLocalDataError);
    EXPECT_TRUE(hasKeys(testScope())) << "the keys still name the vault whose data is left";
    EXPECT_FALSE(bindingAccounts(scopeKey).isEmpty());

    memory->setResponder({});
    erase();
    EXPECT_FALSE(hasKeys(testScope()));
    EXPECT_FALSE(hasReplica(testScope()));
    EXPECT_TRUE(bindingAccounts(scopeKey).isEmpty());
}

TEST_F(AccountErasureTest, AReplicaFolderThatCannotBeReadIsAFailure)
{
    // A base that is no absolute path is never walked.
    erasure.replicaDirectory = QStringLiteral("relative/replicas");
    EXPECT_THROW(erase(), CloudAccountLocalDataError);
    EXPECT_TRUE(hasKeys(testScope()));
}

} // namespace
} // namespace tw
