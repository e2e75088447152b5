// Sync passes of the program's coordinator between two computers of one
// account, against the fake cloud service with its OpenID peer on loopback
// (tests/support/FakeCloudFixture) and a GNOME keyring on a private D-Bus
// session (tests/support/KeyringFixture).
//
// Computer A is the program's own wiring: the coordinator over the local
// source (server directory, keychain store, model settings and
// conversation store) and the account's data session of its unlocked
// vault. It holds 1,000 servers with their secrets in the keyring (700
// Linux servers with SSH passwords, 300 Proxmox servers with API tokens), 50
// model profiles with keys and 64 conversations of 30 messages of 4,000
// characters (the history file just under its 8 MiB limit). Computer
// B, another device of the account unlocked by A's approval, holds the
// same records in scripted stores after its first pass.
//
// Before timing, both computers pass (and their replicas sync) until
// neither moves anything.
//
// 1. A pass on A with nothing changed: 9 turns; target at most 300 ms on the
//    median and no UI stall over 16 ms in any turn (UIStallProbe).
// 2. B changes the secrets of 100 servers and passes (not timed); A's passes
//    then download them and write the secrets to the keyring (the engine
//    downloads a bounded batch per sync, so the passes until all 100 are
//    applied count together). Beside it,
//    in the same run, the raw work of the same items: 100 writes of the
//    same records through SecretServiceStore and the replica commits of the
//    same 200 payloads (connection and credential, sealed) in a replica of
//    its own. Turns alternate, 5 each; target the pass at most 1.3x the raw
//    work (medians).
//
// Prints every figure beside its target with met or MISSED; exits with
// status 1 when one is missed.

#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "cloud/CloudError.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/replica/SQLiteCloudReplicaStore.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/Async.h"
#include "foundation/Date.h"
#include "foundation/Json.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "support/FakeCloudFixture.h"
#include "support/KeyringFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/engine/EngineTestKit.h"
#include "sync/records/CloudSyncServer.h"
#include "sync/source/DesktopCloudSyncSource.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <qcorotask.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/BenchFigures.h"
#include "../support/UIStallProbe.h"

namespace {

using namespace tw;
using namespace std::chrono_literals;
using bench::Figures;
using Kind = CloudSyncCoordinator::Phase::Kind;

const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";

constexpr int kLinuxServers = 700;
constexpr int kProxmoxServers = 300;
constexpr int kProfiles = 50;
constexpr int kConversations = 64;
constexpr int kMessagesPerConversation = 30;
constexpr int kMessageBytes = 4000;
constexpr int kChanged = 100;
constexpr int kQuietTurns = 9;
constexpr int kChangedTurns = 5;
constexpr double kQuietLimitMs = 300;
constexpr double kStallLimitMs = 16;
constexpr double kRatioLimit = 1.3;

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unknown failure";
    }
}

// The project's waitFor: it rethrows a step's failure, where QCoro's own
// would wait forever for a task that throws.
template <class T>
T await(const char* step, QCoro::Task<T> task)
{
    try {
        return tw::waitFor(std::move(task));
    } catch (...) {
        throw Failed(std::string(step) + ": " + describe(std::current_exception()));
    }
}
inline void await(const char* step, QCoro::Task<void> task)
{
    try {
        tw::waitFor(std::move(task));
    } catch (...) {
        throw Failed(std::string(step) + ": " + describe(std::current_exception()));
    }
}

// The account items of one installation in the shared keyring, under
// service names of its own (as two computers would keep them apart).
class InstallationSecrets final : public SecretStore {
public:
    InstallationSecrets(std::shared_ptr<SecretStore> keyring, QString suffix)
        : keyring_(std::move(keyring)), suffix_(std::move(suffix))
    {
    }

protected:
    SecretReadResult readItem(const QString& service, const QString& account, bool allowsInteraction,
                              std::stop_token stop) override
    {
        return keyring_->read(service + suffix_, account, allowsInteraction, std::move(stop));
    }
    std::int32_t writeItem(const QString& service, const QString& account, const QByteArray& data,
                           const QString& label) override
    {
        return keyring_->write(service + suffix_, account, data, label);
    }
    std::int32_t removeItem(const QString& service, const QString& account) override
    {
        return keyring_->remove(service + suffix_, account);
    }
    std::int32_t itemLockState(const QString& service, const QString& account, std::stop_token stop) override
    {
        return keyring_->lockState(service + suffix_, account, std::move(stop));
    }
    std::int32_t unlockItems(std::stop_token stop) override { return keyring_->unlock(std::move(stop)); }
    SecretAccountList listAccounts(const QString& service) override { return keyring_->accounts(service + suffix_); }

private:
    std::shared_ptr<SecretStore> keyring_;
    QString suffix_;
};

// One installation signed in, with its vault session; its replica lives in
// a data folder of its own.
struct Device {
    QTemporaryDir dataHome;
    std::unique_ptr<test::StubBrowser> stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    TarnwickAccountSession session;
    std::shared_ptr<DesktopVaultSessionServing> vault;

    ~Device()
    {
        if (vault)
            vault->stop();
        vault.reset();
        service.reset();
        if (browser)
            browser->cancel();
    }
};

class Account {
public:
    test::FakeCloudFixture cloud;
    std::shared_ptr<URLSessionCloudTransport> transport;
    std::shared_ptr<SecretServiceStore> secrets = std::make_shared<SecretServiceStore>();
    std::shared_ptr<DesktopVaultKeyStore> keys =
        std::make_shared<DesktopVaultKeyStore>(std::make_shared<SecretStoreKeychainAccess>(secrets));
    int installations = 0;

    std::unique_ptr<Device> signIn()
    {
        auto device = std::make_unique<Device>();
        // The account service takes its replica folder from the data home
        // it finds when it is made.
        qputenv("XDG_DATA_HOME", device->dataHome.path().toUtf8());
        device->stub = std::make_unique<test::StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        device->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(device->stub->opener());
        auto own = std::make_shared<InstallationSecrets>(secrets, QStringLiteral("/installation-%1").arg(++installations));
        auto credentials = std::make_shared<DesktopCloudCredentialVault>(
            QString::fromLatin1(DesktopCloudCredentialVault::serviceName),
            std::make_shared<SecretStoreKeychainAccess>(own));
        const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
        device->service = std::shared_ptr<DesktopCloudSession>(
            await("session", DesktopCloudSessionFactory::makeSession(
                                 device->browser->callbackURL(), device->browser, credentials, transport, endpoints,
                                 20s, {}, keys, std::make_shared<SecretStoreKeychainAccess>(own))));
        device->session = await("sign-in", device->service->signIn());
        device->vault = await("vault session", device->service->vaultSession());
        return device;
    }
};

VaultUnlockRequest listedRequest(Device& member, const Device& joiner)
{
    const DesktopVaultSnapshot snapshot = await("refresh", member.vault->refresh());
    for (const VaultUnlockRequest& request : snapshot.requests)
        if (request.recipientDeviceID == joiner.session.deviceID)
            return request;
    throw Failed("the joining device's request is not listed");
}

CloudSyncRemotePreparation remoteOf(const std::shared_ptr<DesktopCloudSession>& service)
{
    const std::weak_ptr<DesktopCloudSession> weak = service;
    return makeSyncRemote([weak]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
        const std::shared_ptr<DesktopCloudSession> held = weak.lock();
        if (!held)
            throw CloudError::notAuthenticated();
        co_return co_await held->dataSession();
    });
}

QUuid numbered(const char* prefix, int n)
{
    return QUuid(QString::fromLatin1(prefix) + QStringLiteral("%1").arg(n, 12, 10, QLatin1Char('0')));
}

QString textOf(int size, int seed)
{
    QString text;
    text.reserve(size);
    const QString words = QStringLiteral("disk usage on /var grew after the nightly backup; rotate logs %1. ");
    while (text.size() < size)
        text += words.arg(seed);
    text.truncate(size);
    return text;
}

// Computer A: the program's stores and source over the private keyring.
struct ComputerA {
    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    PVECredentialRevisionStore revisions{*settings};
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(secrets, revisions);
    PVECertificateTrustStore pins{*settings};
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return false; }};
    AIModelSettingsStore models{settings, std::make_shared<AIModelCredentialStore>(secrets), {}, {}};
    AIDeviceCatalog catalog{[] { return QList<AIDeviceCatalogEntry>(); }};
    AIReadGrantStore grants;
    AIOpsConversationCoordinator turns{grants};
    std::unique_ptr<AIOpsConversationStore> conversations;
    std::shared_ptr<DesktopCloudSyncSource> source;
    std::unique_ptr<CloudSyncCoordinator> coordinator;
    std::vector<ManagedServer> servers;

    void make(const std::shared_ptr<DesktopCloudSession>& service)
    {
        // The history the store loads, written as the store writes it.
        auto repository = std::make_shared<AIOpsConversationRepository>(folder.filePath(QStringLiteral("history.json")));
        std::vector<AIOpsConversationSession> history;
        for (int n = 0; n < kConversations; ++n) {
            AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(numbered("c0ffee00-1111-4222-8333-", n));
            session.title = QStringLiteral("conversation %1").arg(n);
            for (int m = 0; m < kMessagesPerConversation; ++m)
                session.messages.push_back({QStringLiteral("m-%1-%2").arg(n).arg(m),
                                            m % 2 ? LLMRole::assistant : LLMRole::user,
                                            textOf(kMessageBytes, n * 100 + m), {}});
            history.push_back(std::move(session));
        }
        repository->save(history, AIDataRedactor());
        AIOpsConversationStore::Collaborators c;
        c.repository = repository;
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &turns;
        c.profile = [] { return std::optional<AIModelConfiguration>(); };
        c.automaticReads = [] { return false; };
        conversations = std::make_unique<AIOpsConversationStore>(std::move(c));
        if (!test::waitUntil([this] { return conversations->isLoaded(); }, 20000))
            throw Failed("the conversation store did not load");
        source = std::make_shared<DesktopCloudSyncSource>(directory, keychain, pins, models, *conversations,
                                                          AIDataRedactor());
        coordinator = std::make_unique<CloudSyncCoordinator>(
            remoteOf(service), [] { return std::optional<QString>(QStringLiteral("bench-account")); }, source,
            settings, secrets);
    }

    void fill()
    {
        for (int n = 0; n < kLinuxServers + kProxmoxServers; ++n) {
            const bool linux = n < kLinuxServers;
            ManagedServer server;
            server.id = numbered("5e1f4a52-7c3b-4d8e-9f10-", n);
            server.kind = linux ? ServerKind::linux : ServerKind::pve;
            server.name = QStringLiteral("%1-%2").arg(linux ? u"web" : u"pve").arg(n);
            server.host = QStringLiteral("host-%1.example.net").arg(n);
            server.port = linux ? 22 : 8006;
            server.username = linux ? QStringLiteral("deploy") : QStringLiteral("root");
            directory.updateServer(server);
            servers.push_back(server);
            if (linux)
                await("ssh item", keychain->saveSSHCredential({server.host, 22, server.username,
                                                               QStringLiteral("ssh-password-%1").arg(n), std::nullopt,
                                                               Date::now()},
                                                              uuidText(server.id)));
            else
                await("token item", keychain->saveToken({QStringLiteral("root@pam!sync%1").arg(n),
                                                         QStringLiteral("3f1a7c2e-4b5d-4e6f-8a9b-%1").arg(n, 12, 10, QLatin1Char('0')),
                                                         Date::now(), std::nullopt},
                                                        uuidText(server.id)));
        }
        std::fprintf(stderr, "servers in\n");
        for (int n = 0; n < kProfiles; ++n) {
            AIModelConfiguration profile;
            profile.id = numbered("7a1b2c3d-4e5f-4a6b-8c7d-", n);
            profile.provider = QStringLiteral("custom");
            profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models-%1.example.net/v1").arg(n));
            profile.model = QStringLiteral("model-%1").arg(n);
            profile.name = QStringLiteral("profile %1").arg(n);
            await("profile", models.save(profile, QStringLiteral("sk-bench-key-%1").arg(n)));
        }
    }
};

// Syncs the device's replica until nothing waits to go up: the engine
// sends a bounded batch per sync, so a large upload takes several.
void settleUploads(Device& device)
{
    const std::shared_ptr<DesktopCloudDataSessionServing> data = await("data session", device.service->dataSession());
    for (int round = 0; round < 100; ++round) {
        const CloudReplicaStatus status = await("status", data->replicaStatus());
        if (status.pendingLocalEdits == 0 && status.preparedMutations == 0)
            return;
        await("sync", data->sync());
    }
    throw Failed("the uploads did not settle");
}

// One timed pass of a coordinator; throws unless it ended synced.
double timedPass(CloudSyncCoordinator& coordinator, const char* step, double* stall = nullptr)
{
    std::fprintf(stderr, "%s\n", step);
    UIStallProbe probe;
    probe.start();
    QElapsedTimer clock;
    clock.start();
    await(step, coordinator.runPass());
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const double largest = probe.stop();
    if (stall)
        *stall = largest;
    if (coordinator.phase().kind != Kind::synced)
        throw Failed(std::string(step) + ": the pass ended with \"" + coordinator.phase().message.toStdString() + "\"");
    return ms;
}

// The raw work of the changed items: the same records written through
// SecretServiceStore (on a worker, as the keychain store writes) and the
// same payloads committed to a replica of its own.
double rawWork(SecretServiceStore& secrets, SQLiteCloudReplicaStore& replica, const VaultRootKey& root,
               std::vector<std::pair<QString, QByteArray>> items, std::vector<VaultPayload>& payloads)
{
    QElapsedTimer clock;
    clock.start();
    auto write = [&secrets, items = std::move(items)] {
        for (const auto& [account, bytes] : items)
            if (secrets.write(QStringLiteral("com.tarnwick.bench.raw"), account, bytes,
                              QStringLiteral("Tarnwick: bench")) != SecretStatus::success)
                throw Failed("a raw keyring write failed");
    };
    await("raw writes", runOnWorker(std::move(write)));
    replica.inTransaction([&] {
        for (VaultPayload& payload : payloads)
            replica.saveLocalEdit(CloudLocalEdit::put(std::move(payload), root.duplicate()));
    });
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    test::installPrivateLanguageSettings();
    test::KeyringFixture keyring;
    if (auto missing = keyring.start()) {
        std::printf("the keyring did not start: %s: MISSED\n", qPrintable(*missing));
        return 1;
    }
    Account account;
    if (auto missing = account.cloud.start()) {
        std::printf("the fake cloud service did not start: %s: MISSED\n", qPrintable(*missing));
        return 1;
    }
    account.cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {account.cloud.authority()};
    account.transport = std::make_shared<URLSessionCloudTransport>(configuration);

    Figures quiet, quietStall, changed, raw, arrived;
    try {
        std::unique_ptr<Device> a = account.signIn();
        await("create", a->vault->createVault());
        if (!await("kit", a->vault->pendingRecoveryKit()))
            throw Failed("no recovery kit");
        await("kit saved", a->vault->confirmRecoveryBackup(true));
        std::unique_ptr<Device> b = account.signIn();
        await("request unlock", b->vault->requestUnlock());
        const VaultUnlockRequest request = listedRequest(*a, *b);
        // A opens the request, B shows its code, A takes B's value.
        await("open request", a->vault->openRequest(request));
        const std::optional<QString> code = await("refresh", b->vault->refresh()).requestCode;
        if (!code || !await("open request", a->vault->openRequest(request)))
            throw Failed("the let-in code was not settled");
        await("approve", a->vault->approve(request, *code));
        await("complete unlock", b->vault->completeUnlock(*code));
        if (await("refresh", b->vault->refresh()).phase != DesktopVaultPhase::unlocked)
            throw Failed("the second computer did not unlock");

        ComputerA computerA;
        computerA.make(a->service);
        std::fprintf(stderr, "filling the stores\n");
        computerA.fill();
        auto sourceB = std::make_shared<test::ScriptedSource>();
        CloudSyncCoordinator coordinatorB(remoteOf(b->service),
                                          [] { return std::optional<QString>(QStringLiteral("bench-account")); },
                                          sourceB, test::makeTemporarySettings(), std::make_shared<MemorySecretStore>());

        // Everything goes up once, and down to B; then both agree.
        timedPass(*computerA.coordinator, "first upload");
        if (computerA.coordinator->lastUploaded() != kLinuxServers + kProxmoxServers + kProfiles + kConversations)
            throw Failed("the first pass uploaded " + std::to_string(computerA.coordinator->lastUploaded()));
        settleUploads(*a);
        // B takes the account's records in several passes (the engine
        // downloads a bounded batch per sync).
        const auto complete = [&] {
            return sourceB->serverList.size() == std::size_t(kLinuxServers + kProxmoxServers)
                   && sourceB->profileList.size() == std::size_t(kProfiles)
                   && sourceB->sessionList.size() == std::size_t(kConversations);
        };
        for (int round = 0; round < 40 && !complete(); ++round)
            timedPass(coordinatorB, "first download");
        // Both computers pass until neither moves anything.
        for (int round = 0;; ++round) {
            if (round == 10)
                throw Failed("the two computers did not agree");
            settleUploads(*b);
            timedPass(*computerA.coordinator, "A settles");
            const std::int64_t movedA = computerA.coordinator->lastUploaded() + computerA.coordinator->lastDownloaded();
            settleUploads(*a);
            timedPass(coordinatorB, "B settles");
            const std::int64_t movedB = coordinatorB.lastUploaded() + coordinatorB.lastDownloaded();
            std::fprintf(stderr, "moved: A %lld, B %lld\n", static_cast<long long>(movedA),
                         static_cast<long long>(movedB));
            if (movedA == 0 && movedB == 0)
                break;
        }
        settleUploads(*b);
        if (sourceB->serverList.size() != std::size_t(kLinuxServers + kProxmoxServers)
            || sourceB->profileList.size() != std::size_t(kProfiles)
            || sourceB->sessionList.size() != std::size_t(kConversations))
            throw Failed("B holds " + std::to_string(sourceB->serverList.size()) + " servers, "
                         + std::to_string(sourceB->profileList.size()) + " profiles and "
                         + std::to_string(sourceB->sessionList.size()) + " conversations");
        timedPass(*computerA.coordinator, "agreed");

        for (int turn = 0; turn < kQuietTurns; ++turn) {
            double stall = 0;
            quiet.add(timedPass(*computerA.coordinator, "nothing changed", &stall));
            quietStall.add(stall);
            if (computerA.coordinator->lastUploaded() + computerA.coordinator->lastDownloaded() != 0)
                throw Failed("a pass with nothing changed moved records: "
                             + std::to_string(computerA.coordinator->lastUploaded()) + " up, "
                             + std::to_string(computerA.coordinator->lastDownloaded()) + " down");
        }

        std::fprintf(stderr, "nothing changed: median %.1f ms, max %.1f ms, largest stall %.1f ms\n",
                     quiet.median(), quiet.max(), quietStall.max());
        // The raw side's replica and keyring service.
        QTemporaryDir rawFolder;
        const VaultScope rawScope = VaultScope::validated(
            QStringLiteral("https://id.example.net/"), QStringLiteral("bench-subject"),
            QStringLiteral("6f1c2a90-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), QStringLiteral("1a2b3c4d-5e6f-4a8b-9c0d-000000000001"));
        SQLiteCloudReplicaStore rawReplica(rawScope, rawFolder.path() + u'/', std::make_shared<CloudReplicaLease>(rawScope));
        const VaultRootKey rawRoot(1);
        SecretServiceStore rawSecrets;

        for (int turn = 0; turn < kChangedTurns; ++turn) {
            // B changes 100 secrets and sends them up (not timed).
            std::vector<int> touched;
            for (int i = 0; i < kChanged; ++i) {
                const int n = (turn * kChanged + i * 7) % (kLinuxServers + kProxmoxServers);
                touched.push_back(n);
                for (CloudSyncLocalServer& local : sourceB->serverList)
                    if (local.server.id == computerA.servers[n].id)
                        local.secret = QStringLiteral("changed-%1-%2").arg(turn).arg(n);
            }
            timedPass(coordinatorB, "changes on B");
            // At least the 100; more when earlier edits of B were refused
            // by the service and go up again.
            if (coordinatorB.lastUploaded() < kChanged)
                throw Failed("B uploaded " + std::to_string(coordinatorB.lastUploaded()));
            settleUploads(*b);

            std::fprintf(stderr, "B sent its changes\n");
            // The raw work of the same items.
            std::vector<std::pair<QString, QByteArray>> items;
            std::vector<VaultPayload> payloads;
            for (const CloudSyncLocalServer& local : sourceB->serverList) {
                bool isTouched = false;
                for (int n : touched)
                    isTouched = isTouched || computerA.servers[static_cast<std::size_t>(n)].id == local.server.id;
                if (!isTouched || !local.secret)
                    continue;
                CloudSyncConnectionRecords records = local.server.syncRecords(local.secret);
                if (!records.credential)
                    throw Failed("a changed server without its credential");
                const bool linux = local.server.kind == CloudSyncServer::Kind::linux;
                KeychainManager::SSHCredentialInfo ssh{local.server.host, local.server.port, local.server.username,
                                                       *local.secret, std::nullopt, Date::now()};
                KeychainManager::TokenInfo token{local.server.pveTokenID.value_or(QString()), *local.secret,
                                                 Date::now(), std::nullopt};
                items.emplace_back(uuidText(local.server.id), linux ? json::encodeBytes(ssh) : json::encodeBytes(token));
                payloads.emplace_back(std::move(records.connection));
                payloads.emplace_back(std::move(*records.credential));
            }
            if (items.size() != static_cast<std::size_t>(kChanged)) {
                int withSecret = 0, matched = 0;
                for (const CloudSyncLocalServer& local : sourceB->serverList) {
                    withSecret += local.secret.has_value();
                    for (int n : touched)
                        matched += computerA.servers[static_cast<std::size_t>(n)].id == local.server.id;
                }
                throw Failed("the raw side found " + std::to_string(items.size()) + " changed servers of "
                             + std::to_string(sourceB->serverList.size()) + " (" + std::to_string(withSecret)
                             + " with a secret, " + std::to_string(matched) + " matched)");
            }
            std::fprintf(stderr, "raw items ready\n");
            const bool rawFirst = turn % 2 == 0;
            if (rawFirst)
                raw.add(rawWork(rawSecrets, rawReplica, rawRoot, std::move(items), payloads));
            // The engine downloads a bounded batch per sync: the passes
            // until all 100 are applied count together.
            double passes = 0;
            std::int64_t applied = 0;
            for (int round = 0; round < 5 && applied < kChanged; ++round) {
                passes += timedPass(*computerA.coordinator, "100 changed");
                applied += computerA.coordinator->lastDownloaded();
            }
            arrived.add(double(applied));
            changed.add(passes);
            if (!rawFirst)
                raw.add(rawWork(rawSecrets, rawReplica, rawRoot, std::move(items), payloads));
        }
        computerA.coordinator.reset();
    } catch (const Failed& failure) {
        std::printf("%s: MISSED\n", failure.what());
        return 1;
    } catch (const std::exception& failure) {
        std::printf("%s: MISSED\n", failure.what());
        return 1;
    }

    bool met = true;
    const bool fast = quiet.median() <= kQuietLimitMs;
    const bool smooth = quietStall.max() <= kStallLimitMs;
    std::printf("sync pass with nothing changed over %d servers with secrets, %d model profiles and %d "
                "conversations (7.7 MB of text), program's source on a private GNOME keyring, data session against the fake "
                "cloud service on loopback, %d turns\n",
                kLinuxServers + kProxmoxServers, kProfiles, kConversations, kQuietTurns);
    std::printf("  pass %.1f ms (min %.1f, max %.1f), target at most %.0f ms: %s\n", quiet.median(), quiet.min(),
                quiet.max(), kQuietLimitMs, fast ? "met" : "MISSED");
    std::printf("  longest UI stall %.1f ms (median %.1f), target at most %.0f ms: %s\n", quietStall.max(),
                quietStall.median(), kStallLimitMs, smooth ? "met" : "MISSED");
    const double ratio = raw.median() > 0 ? changed.median() / raw.median() : 0;
    // Judged only when every changed server arrived within the passes.
    const bool allArrived = arrived.min() == double(kChanged);
    const bool close = allArrived && ratio > 0 && ratio <= kRatioLimit;
    if (!allArrived)
        std::printf("  only %.0f to %.0f of the %d changed servers arrived within 5 passes: MISSED\n", arrived.min(),
                    arrived.max(), kChanged);
    std::printf("sync pass bringing %d servers changed on another computer, %d turns alternating with the raw work\n",
                kChanged, kChangedTurns);
    std::printf("  pass %.1f ms (min %.1f, max %.1f); raw keyring writes and replica commits of the same items "
                "%.1f ms (min %.1f, max %.1f); ratio %.2f, target at most %.1f: %s\n",
                changed.median(), changed.min(), changed.max(), raw.median(), raw.min(), raw.max(), ratio,
                kRatioLimit, close ? "met" : "MISSED");
    met = fast && smooth && close;
    return met ? 0 : 1;
}
