/*
 * Supplies test doubles, sample payloads and a fixture that runs a cloud data session over a real
 * vault session and replica. The doubles count the calls they watch and run a test's hook at a
 * chosen one, so a test can change state in the middle of a publication. SetUp has to finish
 * creating and confirming the vault before it opens the replica, because the replica needs the
 * unlocked scope. Tests then store payloads with put, publish, and read results through the
 * session or straight from the stored secrets.
 */
#include "cloud/data/BindingWorkKit.h"

#include "cloud/CloudError.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/Async.h"
#include "foundation/Error.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdio>

namespace tw::test::bindingwork {

// Turns the exception being handled into a short text that tests can compare. The specific types
// come before std::exception, so they keep their case names; anything not derived from it leaves
// this function as an exception.
std::string outcomeOfCurrent()
{
    try {
        // Rethrows the exception in flight, so the call must come from inside a catch block; with
        // none being handled, this statement ends the process through std::terminate.
        throw;
    } catch (const DesktopCloudRuntimeError& error) {
        return std::string("runtime.") + error.caseName();
    } catch (const DesktopCloudPublicationError& error) {
        return std::string("publication.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

std::int32_t WatchedKeychain::add(const KeychainQuery& query, const QByteArray& data, const QString& label)
{
    // The item is added first, so the hook runs after the inner keychain has answered. The count
    // does not look at status, so a failed staged add is numbered too.
    const std::int32_t status = inner_.add(query, data, label);
    if (query.account.contains(QLatin1String(":stage:"))) {
        std::function<void(int)> hook;
        int number = 0;
        {
            std::lock_guard guard(mutex_);
            number = ++staged_;
            hook = hook_;
        }
        // Called on a copy with the mutex released, so a hook can call onStagedAdd without waiting
        // for a lock its own thread holds.
        if (hook)
            hook(number);
    }
    return status;
}

void WatchedKeychain::onStagedAdd(std::function<void(int)> hook)
{
    std::lock_guard guard(mutex_);
    hook_ = std::move(hook);
    // Numbering restarts with each new hook: the next staged add is number 1, whatever was added
    // before.
    staged_ = 0;
}

void TestPins::pin(const QString& host, std::int64_t port, QString key, std::int64_t generation)
{
    std::lock_guard guard(mutex_);
    // Pinning the same host and port again replaces the key and generation. The host is stored as
    // given, without case folding.
    pins_[{host, port}] = Pin{std::move(key), generation};
}

void TestPins::moveAfter(int calls)
{
    std::lock_guard guard(mutex_);
    // Counts from the checks made so far. After 3 checks, moveAfter(2) stores 5: checks 4 and 5
    // still look at the pins, and from check 6 on the answer is false.
    movesAfter_ = checks_ + calls;
}

int TestPins::checks() const
{
    std::lock_guard guard(mutex_);
    return checks_;
}

// A plain lookup: it neither counts as a check nor looks at movesAfter_, so it still returns a pin
// that isPinned already refuses.
std::optional<DesktopCloudHostKeyPins::Pin> TestPins::pinnedHostKey(const QString& host, std::int64_t port)
{
    std::lock_guard guard(mutex_);
    const auto found = pins_.find({host, port});
    if (found == pins_.end())
        return std::nullopt;
    return found->second;
}

void TestPins::onCheck(std::function<void(int)> hook)
{
    std::lock_guard guard(mutex_);
    onCheck_ = std::move(hook);
}

bool TestPins::isPinned(const QString& host, std::int64_t port, const QString& publicKey, std::int64_t generation)
{
    std::function<void(int)> hook;
    int number = 0;
    {
        std::lock_guard guard(mutex_);
        hook = onCheck_;
        // The coming check is announced before it is counted. A hook at number 4 that calls
        // moveAfter(0) stores 3, and the count then reaches 4, so this very check fails.
        number = checks_ + 1;
    }
    if (hook)
        hook(number);
    // The pins are read only after the hook has returned, so a pin it changes decides the current
    // check.
    std::lock_guard guard(mutex_);
    ++checks_;
    if (movesAfter_ >= 0 && checks_ > movesAfter_)
        return false;
    const auto found = pins_.find({host, port});
    return found != pins_.end() && found->second.publicKey == publicKey && found->second.generation == generation;
}

std::string uuid(int kindDigit, int n)
{
    // Eight, four, four, four and twelve digits with four hyphens make 36 characters, plus the
    // terminator. uuid(3, 101) gives 00000003-0000-4000-8000-000000000101.
    char text[37];
    std::snprintf(text, sizeof text, "%08d-0000-4000-8000-%012d", kindDigit, n);
    return text;
}

VaultModelProfilePayload modelProfile(int n)
{
    VaultModelProfilePayload m;
    m.id = uuid(2, n);
    m.name = "model " + std::to_string(n);
    m.provider = "openai";
    m.endpoint = "https://api.example/v1";
    m.model = "gpt";
    m.protocolName = "openAIResponses";
    // Profile 1 names credential 101, so its key has to be made with apiKeyFor(101, ...). The
    // leading digit keeps the kinds apart: 1 for connections, 2 for profiles, 3 for credentials.
    m.credentialID = uuid(3, 100 + n);
    return m;
}

// The credential IDs come from the caller and must equal those of the credentials stored for it:
// passwordFor(7, ...) belongs to uuid(3, 7).
VaultConnectionPayload sshConnection(int n, std::vector<std::string> credentialIDs)
{
    VaultConnectionPayload c;
    c.id = uuid(1, n);
    c.type = VaultConnectionType::ssh;
    c.displayName = "web " + std::to_string(n);
    c.host = "Web.Example";
    c.port = 2222;
    c.username = "Ops";
    c.authMethod = VaultConnectionAuthMethod::password;
    c.credentialIDs = std::move(credentialIDs);
    return c;
}

// The fingerprint is taken from owner as it stands at this call, so an owner edited afterwards no
// longer matches the credential.
VaultCredentialPayload apiKeyFor(int n, const VaultModelProfilePayload& owner, const char* secret)
{
    return VaultCredentialPayload::make(uuid(3, n), owner.id, VaultCredentialType::apiKey, owner.bindingFingerprint(),
                                        VaultSecretBytes::copyOf(QByteArray(secret)));
}

VaultCredentialPayload passwordFor(int n, const VaultConnectionPayload& owner, const char* secret)
{
    return VaultCredentialPayload::make(uuid(3, n), owner.id, VaultCredentialType::password,
                                        owner.bindingFingerprint(VaultCredentialType::password),
                                        VaultSecretBytes::copyOf(QByteArray(secret)));
}

const std::set<VaultModelProtocol>& everyProtocol()
{
    static const std::set<VaultModelProtocol> all{allVaultModelProtocols.begin(), allVaultModelProtocols.end()};
    return all;
}

void BindingWorkTest::SetUp()
{
    ASSERT_TRUE(folder_.isValid());
    // Takes the manager out of device_; from here on the fixture, the vault session and the data
    // session share it.
    manager_ = std::shared_ptr<VaultKeyManager>(std::move(device_.manager));
    DesktopVaultSession::Hook vaultHook = []() -> QCoro::Task<void> { co_return; };
    vault_ = std::make_shared<DesktopVaultSession>(device_.session, device_.store, device_.control, manager_,
                                                   std::move(vaultHook));
    // A failed assertion returns from SetUp at once, leaving the later members unset; TearDown
    // allows for that.
    ASSERT_EQ(outcomeOf(vault_->createVault()), "ok");
    ASSERT_TRUE(tw::waitFor(vault_->pendingRecoveryKit()));
    ASSERT_EQ(outcomeOf(vault_->confirmRecoveryBackup(true)), "ok");
    const VaultScope scope = tw::waitFor(vault_->unlockedScope());

    // The replica and the data session get the same lease object.
    lease_ = std::make_shared<CloudReplicaLease>(scope);
    replica_ = tw::waitFor(CloudReplicaActor::open(scope, folder_.path(), lease_));

    DesktopCloudDataSession::Parts parts;
    parts.owner = vault_;
    parts.session = device_.session;
    parts.manager = manager_;
    parts.store = replica_;
    parts.lease = lease_;
    parts.authorize = [this]() -> QCoro::Task<void> {
        // Counted before the hook runs, so the first authorization is number 1, and counted even
        // when no hook is set.
        const int call = ++authorizations_;
        if (onAuthorize_)
            co_await onAuthorize_(call);
    };
    parts.bindingStore = bindings_;
    parts.runtimeRegistry = registry_;
    parts.hostKeyPins = pins_;
    data_ = std::make_shared<DesktopCloudDataSession>(std::move(parts));
    vault_->adoptDataSession(data_);
}

void BindingWorkTest::TearDown()
{
    // Cleared first, so that no test hook runs while the session closes.
    onAuthorize_ = {};
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so both sessions may be
    // missing. The data session is closed and released before the vault that owns it stops.
    if (data_) {
        data_->deactivate();
        tw::waitFor(data_->closed());
    }
    data_.reset();
    if (vault_)
        vault_->stop();
}

void BindingWorkTest::put(VaultPayload payload)
{
    auto root = std::make_shared<VaultRootKey>(manager_->currentRootKey());
    auto shared = std::make_shared<VaultPayload>(std::move(payload));
    // Shared pointers let the step be copied without copying the key or the payload. The payload
    // is moved out when the step runs, so it can run only once.
    auto step = [root, shared](SQLiteCloudReplicaStore& store) {
        store.apply(CloudLocalEdit::put(std::move(*shared), root->duplicate()));
    };
    tw::waitFor(replica_->run(std::move(step)));
}

void BindingWorkTest::recordCredentialConflict(const VaultConnectionPayload& owner, const std::string& originalID,
                                               int copy)
{
    // The copy is stored as a credential of its own before the conflict row names it. Both use
    // uuid(3, copy), so the row points at this credential.
    put(VaultPayload(passwordFor(copy, owner, "kept")));
    auto step = [originalID, copyID = uuid(3, copy)](SQLiteCloudReplicaStore& store) {
        store.inTransaction([&] {
            store.connection().run(
                "INSERT INTO replica_conflicts(kind,original_id,copy_id,local_version,reason,intent,resolved) "
                "VALUES('credential',?,?,1,'concurrentChange','preservedValue',0)",
                {QString::fromStdString(originalID), QString::fromStdString(copyID)});
        });
    };
    tw::waitFor(replica_->run(std::move(step)));
}

std::optional<QUuid> BindingWorkTest::activeManifestID() const
{
    const QString service = QString::fromLatin1(DesktopCloudBindingStore::service);
    const QString account = data_->bindingScopeKey() + QStringLiteral(":active");
    const auto item = secrets_->item(service, account);
    // No active item gives nullopt. An item whose JSON or ID cannot be read gives a null QUuid
    // inside the optional instead, so the two cases stay distinguishable.
    if (!item)
        return std::nullopt;
    return QUuid::fromString(QJsonDocument::fromJson(item->data).object().value(QStringLiteral("id")).toString());
}

QStringList BindingWorkTest::stagedAccounts() const
{
    QStringList staged;
    for (const QString& account : secrets_->accounts(QString::fromLatin1(DesktopCloudBindingStore::service)).accounts)
        if (account.contains(QLatin1String(":stage:")))
            staged.push_back(account);
    // Sorted so that two snapshots compare equal whatever order the accounts were listed in.
    staged.sort();
    return staged;
}

QUuid BindingWorkTest::publish()
{
    return tw::waitFor(data_->publishBindings(everyProtocol())).id();
}

std::shared_ptr<DesktopCloudRuntimeBinding> BindingWorkTest::binding(const QUuid& publication,
                                                                     DesktopCloudRuntimeBindingKind kind,
                                                                     const std::string& id,
                                                                     const std::set<VaultModelProtocol>& protocols)
{
    return tw::waitFor(data_->runtimeBinding(publication, kind, QString::fromStdString(id), protocols));
}

} // namespace tw::test::bindingwork
