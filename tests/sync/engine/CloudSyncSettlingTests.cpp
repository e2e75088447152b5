// Two computers of one account over the program's own stores (server
// directory, keychain store, model settings, conversation store, each
// computer with a keyring of its own in memory) and one scripted account:
// after the first full sync from A, B's passes and A's next pass send
// nothing back, whether B's replica brings a record's credential with it or
// a pass later (a first sync downloads in bounded batches, the credentials
// after the records that name them). What comes down to B is what A holds.
// And a conversation the history file cannot hold fails the pass, which
// ends; the next pass runs again.

#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/Async.h"
#include "foundation/Date.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/engine/EngineTestKit.h"
#include "sync/source/DesktopCloudSyncSource.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

namespace tw {
namespace {

using Kind = CloudSyncCoordinator::Phase::Kind;

const QString kAccount = QStringLiteral("acct-settle");

// One computer: the program's stores over a keyring of its own, the local
// source over them, and a coordinator over the shared account.
struct Computer {
    explicit Computer(const std::shared_ptr<test::ScriptedAccount>& account,
                      const std::vector<AIOpsConversationSession>& history = {})
        : remote(std::make_shared<test::ScriptedRemote>(account))
    {
        auto repository =
            std::make_shared<AIOpsConversationRepository>(folder.filePath(QStringLiteral("history.json")));
        if (!history.empty())
            repository->save(history, AIDataRedactor());
        AIOpsConversationStore::Collaborators c;
        c.repository = repository;
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &turns;
        c.profile = [] { return std::optional<AIModelConfiguration>(); };
        c.automaticReads = [] { return false; };
        conversations = std::make_unique<AIOpsConversationStore>(std::move(c));
        EXPECT_TRUE(test::waitUntil([this] { return conversations->isLoaded(); }, 20000));
        source = std::make_shared<DesktopCloudSyncSource>(directory, keychain, pins, models, *conversations,
                                                          AIDataRedactor());
        const std::shared_ptr<test::ScriptedRemote> held = remote;
        coordinator = std::make_unique<CloudSyncCoordinator>(
            [held]() -> QCoro::Task<std::shared_ptr<CloudSyncRemote>> { co_return held; },
            [] { return std::optional<QString>(kAccount); }, source, settings, ledgerKeys);
    }

    // One pass; the counts it published.
    std::pair<std::int64_t, std::int64_t> pass()
    {
        test::runToEnd(coordinator->runPass());
        EXPECT_EQ(coordinator->phase().kind, Kind::synced) << coordinator->phase().message.toStdString();
        return {coordinator->lastUploaded(), coordinator->lastDownloaded()};
    }

    QTemporaryDir folder;
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<MemorySecretStore> ledgerKeys = std::make_shared<MemorySecretStore>();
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
    std::shared_ptr<test::ScriptedRemote> remote;
    std::unique_ptr<CloudSyncCoordinator> coordinator;
};

QUuid numbered(int n)
{
    return QUuid(QStringLiteral("5e1f4a52-7c3b-4d8e-9f10-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// What a server of A is, for the table below.
struct Saved {
    ServerKind kind;
    const char* name;
    const char* host;
    int port;
    const char* user;
    enum class Secret { none, ssh, token, password } secret;
    const char* realm = "pam";
};

// Linux and Proxmox servers with and without their secrets, hosts the
// records normalise, names beyond ASCII (one decomposed, one emoji).
const Saved kEdgeServers[] = {
    {ServerKind::linux, "web-plain", "web.example.net", 22, "deploy", Saved::Secret::ssh},
    {ServerKind::linux, "web-no-password", "10.0.0.9", 22, "root", Saved::Secret::none},
    {ServerKind::linux, "web-url", " SSH://Web-01.Example.NET:2222/x ", 2222, "ops", Saved::Secret::ssh},
    {ServerKind::linux, "web-v6", "[FE80::1]:22", 22, "ops", Saved::Secret::ssh},
    {ServerKind::linux, "数据库 主机", "db.example.net", 22, "dba", Saved::Secret::ssh},
    {ServerKind::linux, "cafe\u0301 🚀", "cafe.example.net", 22, "ops", Saved::Secret::ssh},
    {ServerKind::pve, "pve-token", "https://PVE-1.example.net:8006", 8006, "root", Saved::Secret::token},
    {ServerKind::pve, "pve-login", "pve-2.example.net", 8006, "admin", Saved::Secret::password, "pve"},
    {ServerKind::pve, "pve-none", "pve-3.example.net", 8006, "saved-user", Saved::Secret::none},
    {ServerKind::pve, "集群-pve", "PVE-4.Example.Net:8006", 8006, "root", Saved::Secret::token},
};
constexpr int kPlainLinux = 40;

void fill(Computer& a)
{
    int n = 0;
    std::vector<Saved> all(std::begin(kEdgeServers), std::end(kEdgeServers));
    std::vector<std::string> names;
    for (int i = 0; i < kPlainLinux; ++i)
        names.push_back("linux-" + std::to_string(i));
    for (const std::string& name : names)
        all.push_back({ServerKind::linux, name.c_str(), "host.example.net", 22, "deploy", Saved::Secret::ssh});
    for (const Saved& saved : all) {
        ManagedServer server;
        server.id = numbered(++n);
        server.kind = saved.kind;
        server.name = QString::fromUtf8(saved.name);
        server.host = QString::fromUtf8(saved.host);
        server.port = saved.port;
        server.username = QString::fromUtf8(saved.user);
        server.allowInsecureTLS = saved.kind == ServerKind::pve;
        a.directory.updateServer(server);
        const QString account = uuidText(server.id);
        const QString secret = QStringLiteral("secret-%1-密码").arg(n);
        switch (saved.secret) {
        case Saved::Secret::none: break;
        case Saved::Secret::ssh:
            waitFor(a.keychain->saveSSHCredential({CloudSyncServer::normalizedHost(server.host), server.port,
                                                   server.username, secret, std::nullopt, Date::now()},
                                                  account));
            break;
        case Saved::Secret::token:
            waitFor(a.keychain->saveToken({QStringLiteral("ci@ldap!sync%1").arg(n), secret, Date::now(), std::nullopt},
                                          account));
            break;
        case Saved::Secret::password:
            waitFor(a.keychain->savePassword(
                {server.username, secret, QString::fromUtf8(saved.realm), Date::now(), std::nullopt}, account));
            break;
        }
    }

    struct Profile {
        const char* name;
        const char* endpoint;
        const char* key;
    };
    const Profile profiles[] = {
        {"keyed", "https://models-1.example.net/v1", "sk-keyed"},
        {"keyless", "https://models-2.example.net/v1", nullptr},
        {"模型 ✨", "https://Models-3.Example.NET/v1/", "sk-unicode-密钥"},
    };
    for (const Profile& each : profiles) {
        AIModelConfiguration profile;
        profile.id = numbered(900 + ++n);
        profile.provider = QStringLiteral("custom");
        profile.endpoint = *AIModelEndpoint::fromText(QString::fromUtf8(each.endpoint));
        profile.model = QStringLiteral("model-%1").arg(n);
        profile.name = QString::fromUtf8(each.name);
        waitFor(a.models.save(profile, each.key ? std::optional<QString>(QString::fromUtf8(each.key)) : std::nullopt));
    }
}

// A's conversations: message IDs that are no UUIDs, times with
// milliseconds, a reply's model, titles beyond ASCII.
std::vector<AIOpsConversationSession> history()
{
    std::vector<AIOpsConversationSession> sessions;
    for (int n = 0; n < 6; ++n) {
        AIOpsConversationSession session =
            AIOpsConversationSession::makeEmpty(QUuid(QStringLiteral("c0ffee00-1111-4222-8333-%1").arg(n, 12, 10, QLatin1Char('0'))));
        session.title = n % 2 ? QStringLiteral("磁盘为什么满了 %1").arg(n) : QStringLiteral("cafe\u0301 %1").arg(n);
        session.updatedAt = Date::fromUnixSeconds(1767000000.0 + n * 61.449);
        std::map<QString, AIOpsMessageMetadata> metadata;
        std::map<QString, AIReplyModelBinding> replies;
        for (int m = 0; m < 4; ++m) {
            const QString id = n % 2 ? QStringLiteral("m-%1-%2").arg(n).arg(m) : uuidText(QUuid::createUuid());
            const bool assistant = m % 2 == 1;
            session.messages.push_back(
                {id, assistant ? LLMRole::assistant : LLMRole::user, QStringLiteral("第%1条 text %2 ✓").arg(m).arg(n), {}});
            if (n != 5)
                metadata[id] = AIOpsMessageMetadata{Date::fromUnixSeconds(1767000000.0 + m * 1.007), m == 3, false,
                                                    std::nullopt};
            if (assistant)
                replies[id] = AIReplyModelBinding{numbered(901), QStringLiteral("custom"), QStringLiteral("model-1"),
                                                  QStringLiteral("models-1.example.net"), false};
        }
        if (!metadata.empty())
            session.messageMetadata = std::move(metadata);
        session.replyModels = std::move(replies);
        sessions.push_back(std::move(session));
    }
    return sessions;
}

// A server as both computers' listings give it, secret included.
std::map<QUuid, CloudSyncLocalServer> listed(Computer& computer)
{
    std::map<QUuid, CloudSyncLocalServer> byID;
    for (CloudSyncLocalServer& server : waitFor(computer.source->servers()))
        byID.emplace(server.server.id, std::move(server));
    return byID;
}

TEST(CloudSyncSettling, AfterAFirstFullSyncNeitherComputerSendsAnythingBack)
{
    for (const bool credentialsLater : {false, true}) {
        SCOPED_TRACE(credentialsLater ? "the credentials reach B a pass after their records"
                                      : "the credentials reach B with their records");
        auto account = std::make_shared<test::ScriptedAccount>();
        Computer a(account, history());
        Computer b(account);
        fill(a);
        const std::size_t servers = std::size(kEdgeServers) + kPlainLinux;

        const auto [upFirst, downFirst] = a.pass();
        EXPECT_EQ(upFirst, std::int64_t(servers + 3 + 6));
        EXPECT_EQ(downFirst, 0);

        if (credentialsLater) {
            b.remote->withholdCredentials = true;
            const auto [up, down] = b.pass();
            EXPECT_EQ(up, 0) << "B sent back what it had not fully received";
            b.remote->withholdCredentials = false;
        }
        const auto [upB, downB] = b.pass();
        EXPECT_EQ(upB, 0);
        EXPECT_GT(downB, 0);
        const auto [upB2, downB2] = b.pass();
        EXPECT_EQ(upB2, 0) << "B's own copies differ from what it received";
        EXPECT_EQ(downB2, 0);
        const auto [upA, downA] = a.pass();
        EXPECT_EQ(upA, 0) << "A's next pass sent its records again";
        EXPECT_EQ(downA, 0) << "A's next pass took its own records back";
        const auto [upB3, downB3] = b.pass();
        EXPECT_EQ(upB3, 0);
        EXPECT_EQ(downB3, 0);

        // B holds what A holds, secrets included.
        const std::map<QUuid, CloudSyncLocalServer> onA = listed(a);
        const std::map<QUuid, CloudSyncLocalServer> onB = listed(b);
        ASSERT_EQ(onB.size(), servers);
        for (const auto& [id, server] : onA) {
            SCOPED_TRACE(server.server.name.toStdString());
            ASSERT_TRUE(onB.contains(id));
            EXPECT_EQ(onB.at(id).server, server.server);
            EXPECT_EQ(onB.at(id).secret, server.secret);
        }
        const auto profilesA = waitFor(a.source->modelProfiles());
        const auto profilesB = waitFor(b.source->modelProfiles());
        ASSERT_EQ(profilesB.size(), profilesA.size());
        for (const CloudSyncLocalModelProfile& profile : profilesA) {
            const auto found = std::find_if(profilesB.begin(), profilesB.end(),
                                            [&](const CloudSyncLocalModelProfile& each) { return each.model.id == profile.model.id; });
            ASSERT_NE(found, profilesB.end());
            EXPECT_EQ(found->apiKey, profile.apiKey) << profile.model.name.value_or(QString()).toStdString();
        }
        EXPECT_EQ(b.conversations->sessions().size(), 6u);
    }
}

// A's records with a secret B's replica has not brought down: B waits for
// it rather than storing the record without it, and a changed secret that
// arrives later replaces the old one on B.
TEST(CloudSyncSettling, ASecretNotYetHereIsWaitedForAndAChangedOneStillComesDown)
{
    auto account = std::make_shared<test::ScriptedAccount>();
    Computer a(account);
    Computer b(account);
    fill(a);
    a.pass();
    b.pass();
    const QUuid web = numbered(1);
    ASSERT_EQ(listed(b).at(web).secret, listed(a).at(web).secret);

    // A changes the password; B's replica has the record, not yet its
    // credential: B keeps its password and sends nothing.
    waitFor(a.keychain->saveSSHCredential({QStringLiteral("web.example.net"), 22, QStringLiteral("deploy"),
                                           QStringLiteral("changed password"), std::nullopt, Date::now()},
                                          uuidText(web)));
    EXPECT_EQ(a.pass().first, 1);
    b.remote->withholdCredentials = true;
    EXPECT_EQ(b.pass(), std::make_pair(std::int64_t(0), std::int64_t(0)));
    EXPECT_NE(listed(b).at(web).secret, QStringLiteral("changed password"));
    b.remote->withholdCredentials = false;
    EXPECT_EQ(b.pass(), std::make_pair(std::int64_t(0), std::int64_t(1)));
    EXPECT_EQ(listed(b).at(web).secret, QStringLiteral("changed password"));
    EXPECT_EQ(a.pass(), std::make_pair(std::int64_t(0), std::int64_t(0)));

    // A record that changed besides its secret is applied at once, keeping
    // the secret this computer holds until the new one arrives.
    ManagedServer renamed = *a.directory.server(web);
    renamed.name = QStringLiteral("web-renamed");
    a.directory.updateServer(renamed);
    waitFor(a.keychain->saveSSHCredential({QStringLiteral("web.example.net"), 22, QStringLiteral("deploy"),
                                           QStringLiteral("third password"), std::nullopt, Date::now()},
                                          uuidText(web)));
    a.pass();
    b.remote->withholdCredentials = true;
    EXPECT_EQ(b.pass(), std::make_pair(std::int64_t(0), std::int64_t(1)));
    EXPECT_EQ(listed(b).at(web).server.name, QStringLiteral("web-renamed"));
    EXPECT_EQ(listed(b).at(web).secret, QStringLiteral("changed password"));
    b.remote->withholdCredentials = false;
    EXPECT_EQ(b.pass(), std::make_pair(std::int64_t(0), std::int64_t(1)));
    EXPECT_EQ(listed(b).at(web).secret, QStringLiteral("third password"));
    EXPECT_EQ(a.pass(), std::make_pair(std::int64_t(0), std::int64_t(0)));
}

// B's history near the file's 8 MiB: a conversation that would take it
// over fails the pass with the pass's text (the pass ends; the coordinator
// is free for the next one, which fails the same way and ends too), and
// B's history stays as it was.
TEST(CloudSyncSettling, AConversationTheHistoryCannotHoldFailsThePassAndTheNextPassRuns)
{
    // 62 conversations of 32 messages of 4,000 characters: about 8.2 MB.
    std::vector<AIOpsConversationSession> full;
    const QString text = QString(4000, u'x');
    for (int n = 0; n < 62; ++n) {
        AIOpsConversationSession session =
            AIOpsConversationSession::makeEmpty(QUuid(QStringLiteral("b0ffee00-1111-4222-8333-%1").arg(n, 12, 10, QLatin1Char('0'))));
        for (int m = 0; m < 32; ++m)
            session.messages.push_back({uuidText(QUuid::createUuid()), m % 2 ? LLMRole::assistant : LLMRole::user, text, {}});
        full.push_back(std::move(session));
    }
    auto account = std::make_shared<test::ScriptedAccount>();
    Computer a(account);
    Computer b(account, full);
    ASSERT_EQ(b.conversations->sessions().size(), 62u);
    const QByteArray before = *readBoundedFile(b.folder.filePath(QStringLiteral("history.json")));
    ASSERT_GT(before.size(), kAIOpsFileLimit - 300 * 1000);

    AIOpsConversationSession big = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
    big.title = QStringLiteral("big");
    for (int m = 0; m < 100; ++m)
        big.messages.push_back({uuidText(QUuid::createUuid()), m % 2 ? LLMRole::assistant : LLMRole::user,
                                QString(4000, u'y'), {}});
    a.conversations->updateSession(*a.conversations->newSession(), [&](AIOpsConversationSession& s) {
        s.title = big.title;
        s.messages = big.messages;
    });
    a.conversations->persist();
    a.conversations->flush();
    a.pass();

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        test::runToEnd(b.coordinator->runPass());
        EXPECT_EQ(b.coordinator->phase().kind, Kind::failed);
        EXPECT_EQ(b.coordinator->phase(),
                  CloudSyncCoordinator::phaseForFailure(std::make_exception_ptr(std::runtime_error("any"))));
        EXPECT_EQ(b.conversations->sessions().size(), 62u);
        EXPECT_EQ(*readBoundedFile(b.folder.filePath(QStringLiteral("history.json"))), before);
    }
}

} // namespace
} // namespace tw
