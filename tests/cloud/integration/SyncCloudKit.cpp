/*
 * Builds signed-in devices of one account against a fake cloud and drives their asynchronous work
 * as blocking calls. The order matters: start() or attach() sets the addresses, the authority and
 * the transport the devices share; install() signs a device in and gives it a key manager;
 * create() or unlock() brings it into a vault; openSync() adds replica and engine. Edits and reads
 * then run as steps on the replica through onReplica(), while sync() runs passes between replica
 * and service. Tasks are awaited through value() and done(), which turn a failure or a timeout
 * into an exception.
 */
#include "cloud/integration/SyncCloudKit.h"

#include "cloud/integration/FakeCloudSignIn.h"

#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/TarnwickVaultControlClient.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/MemorySecretStore.h"
#include "support/StubBrowser.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSslCertificate>
#include <QUuid>

#include <chrono>

namespace tw::test {

using namespace std::chrono_literals;

namespace {

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";

} // namespace

// Records are found by device ID alone; the account identity is not consulted. The caller gets a
// duplicate, so the stored record stays in the map for a later load, for instance by a device
// installed again with the same store.
std::optional<VaultLocalKeys> MemoryVaultKeyStore::load(const CloudAccountIdentity&, const QString& deviceID)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(deviceID);
    return found == records_.end() ? std::nullopt : std::optional<VaultLocalKeys>(found->second.duplicate());
}

void MemoryVaultKeyStore::save(const VaultLocalKeys& keys)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A second save for the same device ID replaces the earlier record.
    records_.insert_or_assign(keys.deviceID, keys.duplicate());
}

void MemoryVaultKeyStore::remove(const CloudAccountIdentity&, const QString& deviceID)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(deviceID);
}

std::string describe(const ReplicaListing& listing)
{
    std::string out;
    for (const auto& [key, view] : listing) {
        // An object the service has not numbered yet shows "-" as its revision. The payload is cut
        // to 80 bytes to keep a failed comparison of two listings readable.
        out += key.toStdString() + " rev " + (view.serverRevision ? std::to_string(*view.serverRevision) : "-")
            + (view.deleted ? " deleted" : "") + (view.pending ? " pending" : "") + " "
            + view.payload.left(80).toStdString() + "\n";
    }
    return out;
}

std::string describe(const CloudSyncReport& report)
{
    return std::string(rawValue(report.phase)) + " " + report.errorCode.value_or(QStringLiteral("-")).toStdString()
        + " cursor " + std::to_string(report.cursor) + " up " + std::to_string(report.uploaded) + " down "
        + std::to_string(report.downloaded) + " copies " + std::to_string(report.conflictIDs.size());
}

// Needs a non-null pointer, since rethrowing a null one is undefined; value() calls it only when
// an exception was captured. The first matching handler wins, so the cloud error types, which have
// case names, stand before std::exception.
std::string describeFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudReplicaError& error) {
        return std::string("CloudReplicaError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unknown failure";
    }
}

// Defined here because the header only forward-declares StubBrowser, and the unique_ptr holding it
// needs the complete type to destroy it.
SyncDevice::SyncDevice() = default;
SyncDevice::~SyncDevice() = default;

SyncCloud::SyncCloud() = default;

SyncCloud::~SyncCloud()
{
    // An exception leaving a destructor would end the process, so whatever the shutdown throws
    // stops here.
    try {
        shutDown();
    } catch (...) {
        // The devices go either way.
    }
}

// On failure the reason is returned before anything is attached: owns_ stays false and there is no
// transport, so install() must not follow.
std::optional<QString> SyncCloud::start()
{
    if (auto missing = cloud_.start())
        return missing;
    // Set before any device can exist, so the first sign-in already finds the capabilities
    // answered.
    cloud_.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
    owns_ = true;
    attach(cloud_.origin(), cloud_.issuer(), cloud_.authority().toPem());
    return std::nullopt;
}

// Does not touch fake_, which keeps pointing at the kit's own fixture. With a service in another
// process, install() therefore needs installationPublicKey in its options, because its fallback
// reads that fixture.
void SyncCloud::attach(const QString& origin, const QString& issuer, const QByteArray& authorityPem)
{
    origin_ = origin;
    issuer_ = issuer;
    authorityPem_ = authorityPem;
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = QSslCertificate::fromData(authorityPem, QSsl::Pem);
    transport_ = std::make_shared<URLSessionCloudTransport>(configuration);
}

void SyncCloud::attach(FakeCloudFixture& running)
{
    // Borrowed, not owned: the fixture has to outlive this object's use of it.
    fake_ = &running;
    attach(running.origin(), running.issuer(), running.authority().toPem());
}

QString SyncCloud::origin() const { return origin_; }
QString SyncCloud::issuer() const { return issuer_; }
QByteArray SyncCloud::authorityPem() const { return authorityPem_; }

// The device joins devices_ only as the last step, so a failure on the way leaves no half-made
// device behind. The returned reference survives later installs, because the vector holds pointers
// and its growth moves only those; it ends with shutDown().
SyncDevice& SyncCloud::install(SyncDeviceOptions options)
{
    auto device = std::make_unique<SyncDevice>();
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(authorityPem_, QSsl::Pem);
    device->stub = std::make_unique<StubBrowser>(authorities);
    device->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(device->stub->opener());
    // A restore needs the secret store of the earlier sign-in. With the default store, which
    // starts empty, there is no remembered session and the restore below throws.
    auto secrets = options.secrets ? options.secrets : std::make_shared<MemorySecretStore>();
    auto credentials = std::make_shared<DesktopCloudCredentialVault>(
        QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
        std::make_shared<SecretStoreKeychainAccess>(std::move(secrets)));
    const OfficialCloudEndpoints endpoints{QUrl(origin_), QUrl(issuer_), QUrl(issuer_)};
    device->service = std::shared_ptr<DesktopCloudSession>(value(DesktopCloudSessionFactory::makeSession(
        device->browser->callbackURL(), device->browser, credentials, transport_, endpoints, 20s)));
    if (options.restore) {
        const std::optional<TarnwickAccountSession> restored = value(device->service->restore());
        if (!restored)
            throw SyncKitFailure("no remembered session to restore");
        device->session = *restored;
    } else {
        device->session = value(device->service->signIn());
    }
    // A borrowed pointer reached through the service's client, so it must not be used once the
    // service is gone. The reference cast throws std::bad_cast if the client is of another type.
    device->account = &dynamic_cast<TarnwickAccountClientOperations&>(device->service->client()).client();
    device->control = std::make_shared<TarnwickVaultControlClient>(device->account);
    QByteArray installationKey = options.installationPublicKey;
    // Looks for the device that just signed in by its session's device ID; the fake keeps the key
    // in base64. Without a match the key stays empty.
    if (installationKey.isEmpty()) {
        for (const QJsonValue& entry : fake_->account().value("devices").toArray())
            if (entry.toObject().value("id").toString() == device->session.deviceID)
                installationKey = QByteArray::fromBase64(entry.toObject().value("publicKey").toString().toLatin1());
    }
    device->keyStore = options.keyStore ? options.keyStore : std::make_shared<MemoryVaultKeyStore>();
    device->keys = std::shared_ptr<VaultKeyManager>(value(VaultKeyManager::make(
        device->session, installationKey, device->keyStore, device->control,
        [] { return QDateTime::currentSecsSinceEpoch(); }, test::installationSigner(*credentials, device->session))));
    // The temporary folder is deleted with the device. A folder named in the options outlives it,
    // so a later device can open the same replica again.
    if (options.replicaBase.isEmpty()) {
        device->ownFolder = std::make_unique<QTemporaryDir>();
        device->replicaBase = device->ownFolder->filePath(QStringLiteral("replicas"));
    } else {
        device->replicaBase = options.replicaBase;
    }
    devices_.push_back(std::move(device));
    return *devices_.back();
}

// A second call finds no devices left, so calling it from a test's teardown and again from the
// destructor works.
void SyncCloud::shutDown()
{
    // Each engine stops before its replica closes, as a pass works on that replica. A failing
    // close is swallowed per device so the remaining ones are still closed.
    for (auto& device : devices_) {
        if (device->engine)
            device->engine->stop();
        if (device->replica) {
            try {
                done(device->replica->close());
            } catch (...) {
                // Closing a stopped replica has nothing left to report.
            }
        }
    }
    // Cleared only after the closes, because each done() above adds its own task to this list.
    running_.clear();
    // Users go before what they use: engine, then replica, then keys, control client and the
    // service under them.
    for (auto& device : devices_) {
        device->engine.reset();
        device->replica.reset();
        device->keys.reset();
        device->control.reset();
        device->service.reset();
        if (device->browser)
            device->browser->cancel();
    }
    // The loop gets a turn while stubs and browsers still exist, and another after they are
    // destroyed.
    turnEventLoop();
    devices_.clear();
    turnEventLoop();
}

// The vault ID is a fresh random UUID, so each call names a new vault of the same account.
VaultScope SyncCloud::newScope(const SyncDevice& by) const
{
    return VaultScope::validated(by.session.issuer, by.session.subject, by.session.accountID.toLower(),
                                 QUuid::createUuid().toString(QUuid::WithoutBraces));
}

// Creation is finished only after the recovery kit has been marked as presented; a refusal there
// throws and leaves the vault unfinished.
void SyncCloud::create(SyncDevice& by, const VaultScope& scope)
{
    VaultCreation creation = value(by.keys->createVault(scope));
    if (!by.keys->markRecoveryKitPresented(creation.recoveryKit.package()))
        throw SyncKitFailure("the recovery kit was not taken as presented");
    done(by.keys->finishCreation(true));
}

void SyncCloud::unlock(SyncDevice& joiner, SyncDevice& member, const VaultScope& scope)
{
    const VaultUnlockRequest request = value(joiner.keys->requestUnlock(scope));
    // The member opens the request, the joiner shows its code, the member
    // takes the joiner's value.
    value(member.keys->openUnlockRequest(request));
    // The code is read only after the member has opened the request once. Without a code the
    // member's second opening is skipped and the call throws.
    const std::optional<QString> code = value(joiner.keys->unlockCode());
    if (!code || !value(member.keys->openUnlockRequest(request)))
        throw std::runtime_error("the let-in code was not settled");
    // Both sides use the same code: the member to approve, the joiner to open the package it
    // fetches through its own control client.
    value(member.keys->approve(request, *code));
    const VaultApproval package = value(joiner.control->keyPackage(scope));
    done(joiner.keys->completeUnlock(package, *code));
}

// One lease object goes to both the replica and the engine, so the two share its state. Close an
// open replica with closeSync() before calling this again.
void SyncCloud::openSync(SyncDevice& device, const VaultScope& scope)
{
    device.lease = std::make_shared<CloudReplicaLease>(scope);
    device.replica = value(CloudReplicaActor::open(scope, device.replicaBase, device.lease));
    device.client = std::make_shared<CloudVaultClient>(device.account, scope);
    device.engine = std::make_unique<CloudSyncEngine>(device.session, scope, device.keys, device.client,
                                                      device.replica, device.lease,
                                                      [] { return std::chrono::system_clock::now(); });
}

// Unlike shutDown(), a failed close reaches the caller. Session, keys and replica folder stay, so
// openSync() can reopen the same replica afterwards.
void SyncCloud::closeSync(SyncDevice& device)
{
    if (device.engine)
        device.engine->stop();
    if (device.replica)
        done(device.replica->close());
    device.engine.reset();
    device.replica.reset();
    device.client.reset();
    device.lease.reset();
}

CloudSyncReport SyncCloud::sync(SyncDevice& device) { return value(device.engine->sync(device.session)); }

// With phases continuation, continuation, synced it makes three passes and returns the third
// report. If the limit runs out, the report still says continuation, so callers check the phase. A
// limit of zero makes no pass and returns a default report.
CloudSyncReport SyncCloud::syncUntilSettled(SyncDevice& device, int limit)
{
    CloudSyncReport report;
    for (int i = 0; i < limit; ++i) {
        report = sync(device);
        if (report.phase != CloudSyncPhase::continuation)
            break;
    }
    return report;
}

void SyncCloud::put(SyncDevice& device, VaultPayload payload)
{
    auto root = std::make_shared<VaultRootKey>(device.keys->currentRootKey());
    // Held through a shared pointer so the step stays copyable and can still move the payload out.
    // The step is good for one run, as the payload is gone afterwards.
    auto held = std::make_shared<VaultPayload>(std::move(payload));
    onReplica(device, [held, root](SQLiteCloudReplicaStore& store) {
        store.apply(CloudLocalEdit::put(std::move(*held), root->duplicate()));
    });
}

void SyncCloud::remove(SyncDevice& device, VaultObjectKind kind, const QString& id)
{
    auto root = std::make_shared<VaultRootKey>(device.keys->currentRootKey());
    onReplica(device, [kind, id, root](SQLiteCloudReplicaStore& store) {
        store.apply(CloudLocalEdit::remove(kind, id, root->duplicate()));
    });
}

namespace {

// Collects the root of every epoch the key manager lists, not just the current one, so that
// payloads written under an earlier root can be read too.
std::shared_ptr<VaultRootKeys> heldRoots(VaultKeyManager& keys)
{
    auto roots = std::make_shared<VaultRootKeys>();
    for (const std::uint64_t epoch : keys.rootKeyEpochs())
        roots->push_back(keys.rootKey(epoch));
    return roots;
}

} // namespace

std::optional<VaultPayload> SyncCloud::payload(SyncDevice& device, VaultObjectKind kind, const QString& id)
{
    auto roots = heldRoots(*device.keys);
    return onReplica(device, [kind, id, roots](SQLiteCloudReplicaStore& store) {
        return store.currentPayload(kind, id, *roots);
    });
}

CloudReplicaStatus SyncCloud::status(SyncDevice& device)
{
    return onReplica(device, [](SQLiteCloudReplicaStore& store) { return store.status(); });
}

ReplicaListing SyncCloud::listing(SyncDevice& device)
{
    auto roots = heldRoots(*device.keys);
    return onReplica(device, [roots](SQLiteCloudReplicaStore& store) {
        ReplicaListing out;
        std::optional<QString> after;
        // Pages of 100, each starting after the last key of the previous one. 250 objects give
        // pages of 100, 100 and 50; 200 objects give 100, 100 and an empty page. The short page
        // ends the loop before back() could be called on an empty vector.
        for (;;) {
            const std::vector<CloudReplicaEntry> page = store.entries(after, 100);
            for (const CloudReplicaEntry& entry : page) {
                ReplicaObjectView view;
                view.serverRevision = entry.serverRevision;
                view.deleted = entry.isDeleted;
                view.pending = entry.hasLocalEdit;
                // An object without a current payload, such as a deleted one, keeps the empty
                // default.
                if (const std::optional<VaultPayload> current = store.currentPayload(entry.kind, entry.id, *roots))
                    view.payload = current->canonicalJSON();
                out.emplace(cloudObjectKey(entry.kind, entry.id), std::move(view));
            }
            if (page.size() < 100)
                break;
            after = cloudObjectKey(page.back().kind, page.back().id);
        }
        return out;
    });
}

// The number becomes eight hex digits: 10 gives 0000000a-5a5a-4b4b-8c8c-000000000000. The same
// number gives the same ID on every device, which lets two of them edit one object.
QString syncObjectID(int n) { return QStringLiteral("%1-5a5a-4b4b-8c8c-000000000000").arg(n, 8, 16, QLatin1Char('0')); }

// The time is fixed, so two devices writing the same ID and summary produce equal content; the
// test of matching edits relies on that.
VaultPayload taskReceipt(const QString& id, const std::string& summary)
{
    return VaultPayload(
        VaultTaskReceiptPayload{id.toStdString(), "assistant", "completed", summary, "2026-03-01T09:20:00Z"});
}

VaultPayload conversation(const QString& id, const std::string& title, const std::string& firstMessage)
{
    VaultConversationPayload payload;
    payload.id = id.toStdString();
    payload.title = title;
    payload.updatedAt = "2026-03-01T09:16:30Z";
    // The message ID is the conversation's first 30 characters plus six letters, again 36 long:
    // 0000000a-5a5a-4b4b-8c8c-000000aaaaaa for object 10. It depends on the conversation ID alone,
    // so a revised text remains the same message.
    payload.messages.push_back(VaultMessagePayload{QString(id.left(30) + QStringLiteral("aaaaaa")).toStdString(), "user",
                                                   firstMessage, std::string("2026-03-01T09:16:00Z"),
                                                   VaultMessageTimeSource::provided, "completed", std::nullopt,
                                                   std::nullopt, std::nullopt});
    return VaultPayload(std::move(payload));
}

// Absent payloads and other kinds give bracketed markers instead of throwing, so a failed
// comparison shows which case occurred.
std::string summaryOf(const std::optional<VaultPayload>& payload)
{
    if (!payload)
        return "<none>";
    if (const auto* record = payload->get<VaultTaskReceiptPayload>())
        return record->summary;
    if (const auto* record = payload->get<VaultConversationPayload>())
        return record->title;
    return "<other kind>";
}

} // namespace tw::test
