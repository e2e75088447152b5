#pragma once

// A data session of the program's own parts for the binding and runtime
// tests: the real vault session over the key manager tests' in-memory vault
// service (the vault made and unlocked through it), a real replica in a
// private folder whose objects are put as local edits, the real binding
// store over an in-memory keyring (its add calls can be watched), the real
// runtime registry, and host-key pins the test sets.

#include "cloud/CloudReplicaLease.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/data/DesktopCloudHostKeyPins.h"
#include "cloud/data/DesktopCloudRuntimeBinding.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/vault/keymanager/KeyManagerTestKit.h"
#include "foundation/MemorySecretStore.h"

#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tw::test::bindingwork {

// "<ErrorType>.<case>" of what a task ended with, "ok" on success.
template <class T>
std::string outcomeOf(QCoro::Task<T>&& task);
std::string outcomeOfCurrent();

// The keyring of the tests, its add calls seen on their worker.
class WatchedKeychain final : public KeychainItemAccess {
public:
    explicit WatchedKeychain(std::shared_ptr<SecretStore> store) : inner_(std::move(store)) {}
    KeychainCopyResult copyMatching(const KeychainQuery& query) override { return inner_.copyMatching(query); }
    std::int32_t update(const KeychainQuery& query, const QByteArray& data) override
    {
        return inner_.update(query, data);
    }
    std::int32_t add(const KeychainQuery& query, const QByteArray& data, const QString& label) override;
    std::int32_t remove(const KeychainQuery& query) override { return inner_.remove(query); }

    // Runs after each add of a staged item, with its number (1, 2, ...).
    void onStagedAdd(std::function<void(int)> hook);

private:
    SecretStoreKeychainAccess inner_;
    std::mutex mutex_;
    std::function<void(int)> hook_;
    int staged_ = 0;
};

// Pins the test sets: one key and generation per host and port.
class TestPins final : public DesktopCloudHostKeyPins {
public:
    void pin(const QString& host, std::int64_t port, QString key, std::int64_t generation);
    // After `calls` further isPinned() calls every pin reads as moved.
    void moveAfter(int calls);
    // Runs on the checking worker at each isPinned() call, with its number.
    void onCheck(std::function<void(int)> hook);
    int checks() const;

    std::optional<Pin> pinnedHostKey(const QString& host, std::int64_t port) override;
    bool isPinned(const QString& host, std::int64_t port, const QString& publicKey, std::int64_t generation) override;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<QString, std::int64_t>, Pin> pins_;
    int checks_ = 0;
    int movesAfter_ = -1;
    std::function<void(int)> onCheck_;
};

std::string uuid(int kindDigit, int n);
VaultModelProfilePayload modelProfile(int n);
VaultConnectionPayload sshConnection(int n, std::vector<std::string> credentialIDs);
VaultCredentialPayload apiKeyFor(int n, const VaultModelProfilePayload& owner, const char* secret);
VaultCredentialPayload passwordFor(int n, const VaultConnectionPayload& owner, const char* secret);
const std::set<VaultModelProtocol>& everyProtocol();

class BindingWorkTest : public keymanager::KeyManagerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A local edit under the current root key, straight into the replica.
    void put(VaultPayload payload);
    // An unresolved conflict of credential `originalID` with a new copy.
    void recordCredentialConflict(const VaultConnectionPayload& owner, const std::string& originalID, int copy);

    // The active manifest's publication ID, none without one.
    std::optional<QUuid> activeManifestID() const;
    // The accounts of every staged item of the binding store.
    QStringList stagedAccounts() const;

    QUuid publish();
    std::shared_ptr<DesktopCloudRuntimeBinding> binding(const QUuid& publication, DesktopCloudRuntimeBindingKind kind,
                                                        const std::string& id,
                                                        const std::set<VaultModelProtocol>& protocols = everyProtocol());

    keymanager::Device device_ = device(QStringLiteral("device-a"));
    std::shared_ptr<VaultKeyManager> manager_;
    std::shared_ptr<DesktopVaultSession> vault_;
    // The data session's own readiness hook: counts, and runs `onAuthorize`.
    int authorizations_ = 0;
    std::function<QCoro::Task<void>(int)> onAuthorize_;
    std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
    std::shared_ptr<WatchedKeychain> keychain_ = std::make_shared<WatchedKeychain>(secrets_);
    std::shared_ptr<DesktopCloudBindingStore> bindings_ = std::make_shared<DesktopCloudBindingStore>(keychain_);
    std::shared_ptr<DesktopCloudRuntimeRegistry> registry_ = DesktopCloudRuntimeRegistry::make();
    std::shared_ptr<TestPins> pins_ = std::make_shared<TestPins>();
    QTemporaryDir folder_;
    std::shared_ptr<CloudReplicaLease> lease_;
    std::shared_ptr<CloudReplicaActor> replica_;
    std::shared_ptr<DesktopCloudDataSession> data_;
};

template <class T>
std::string outcomeOf(QCoro::Task<T>&& task)
{
    try {
        tw::waitFor(std::move(task));
        return "ok";
    } catch (...) {
        return outcomeOfCurrent();
    }
}

} // namespace tw::test::bindingwork
