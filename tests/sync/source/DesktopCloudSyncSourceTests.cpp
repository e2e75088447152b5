// The program's local side of sync over its real stores (server directory,
// keychain store, model settings, conversation store) and the Secret Service
// of a private GNOME keyring: the servers listed with their secrets, a
// received server applied to the directory and the keyring (refused when
// its host or user name would read as an option, or its host would lead to
// another host than the one listed; kept off the directory
// when its secret cannot be written), and the model profiles without the
// product's own.
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "foundation/Async.h"
#include "foundation/Date.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "sync/records/CloudSyncErrors.h"
#include "sync/source/DesktopCloudSyncSource.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Called during static initialization, so the environment is in place before the fixtures below
// ask for keyring().
[[maybe_unused]] auto* const keyringEnvironment = addKeyringEnvironment();

// Derives port and TLS choice from the kind: Proxmox gets 8006 with insecure TLS allowed, Linux
// gets 22 without. Each call makes a new id, so a test has to keep the returned object to find the
// server again.
ManagedServer savedServer(const char* name, ServerKind kind, const char* host, const char* user)
{
    ManagedServer server;
    server.id = makeUuid();
    server.name = QString::fromUtf8(name);
    server.kind = kind;
    server.host = QString::fromUtf8(host);
    server.port = kind == ServerKind::pve ? 8006 : 22;
    server.username = QString::fromUtf8(user);
    server.allowInsecureTLS = kind == ServerKind::pve;
    return server;
}

// The endpoint must parse, because the result is dereferenced without a check.
AIModelConfiguration modelProfile(const char* name, const char* endpoint)
{
    AIModelConfiguration profile;
    profile.id = makeUuid();
    profile.provider = QStringLiteral("custom");
    profile.endpoint = *AIModelEndpoint::fromText(QString::fromUtf8(endpoint));
    profile.model = QStringLiteral("m-1");
    profile.name = QString::fromUtf8(name);
    return profile;
}

// Puts a DesktopCloudSyncSource on top of real stores that live as members. The default source
// shares the keychain member and whatever that has cached; tests that must see the keyring itself
// replace the source with one built on nextRun().
class DesktopCloudSyncSourceTest : public KeyringTest {
protected:
    void SetUp() override
    {
        // The base class goes first, so that its keyring setup is done before the stores below are
        // put to use.
        KeyringTest::SetUp();
        AIOpsConversationStore::Collaborators c;
        c.repository = std::make_shared<AIOpsConversationRepository>(folder.filePath(QStringLiteral("history.json")));
        // The store gets plain pointers to fixture members, so these have to live longer than it
        // does.
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &coordinator;
        // No model profile and no automatic reads: the conversation store is only here to be
        // passed to the source.
        c.profile = [] { return std::optional<AIModelConfiguration>(); };
        c.automaticReads = [] { return false; };
        conversations = std::make_unique<AIOpsConversationStore>(std::move(c));
        // The store loads its history in the background. A test that began earlier could meet a
        // store that is not yet loaded; when the wait fails, the fatal assertion keeps the test
        // body from running.
        ASSERT_TRUE(waitUntil([this] { return conversations->isLoaded(); }, 10000));
        source = std::make_unique<DesktopCloudSyncSource>(directory, keychain, pins, models, *conversations,
                                                          AIDataRedactor());
    }

    std::vector<CloudSyncLocalServer> listed() { return waitFor(source->servers()); }
    // The keyring as a new run of the program reads it.
    std::unique_ptr<KeychainManager> nextRun() { return std::make_unique<KeychainManager>(secrets, revisions); }

    // Builds the record another device might send for this server, under the same id. Realm, token
    // identifier and TLS choice are not filled in; a test that needs a token login adds the first
    // two itself.
    static CloudSyncServer received(const ManagedServer& server)
    {
        CloudSyncServer record;
        record.id = server.id;
        record.kind = server.kind == ServerKind::pve ? CloudSyncServer::Kind::pve : CloudSyncServer::Kind::linux;
        record.name = server.name;
        record.host = server.host;
        record.port = server.port;
        record.username = server.username;
        return record;
    }

    QTemporaryDir folder;
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    PVECredentialRevisionStore revisions{*settings};
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(secrets, revisions);
    PVECertificateTrustStore pins{*settings};
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return false; }};
    // Model keys go through the same secret store as the server secrets, so locking the keyring
    // withholds both.
    AIModelSettingsStore models{settings, std::make_shared<AIModelCredentialStore>(secrets), {}, {}};
    AIDeviceCatalog catalog{[] { return QList<AIDeviceCatalogEntry>(); }};
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator{grants};
    // Declared after catalog, grants and coordinator, and before source. Members are destroyed in
    // reverse order, so the source goes first, then this store, then the objects it points to.
    std::unique_ptr<AIOpsConversationStore> conversations;
    std::unique_ptr<DesktopCloudSyncSource> source;
};

TEST_F(DesktopCloudSyncSourceTest, ServersAreListedInDirectoryOrderWithTheirSecrets)
{
    // Blanks, scheme, port and path are stripped and the rest is put in lower case, giving
    // "web-01.example.net". The port listed is still 22 from the server's own field, not the 2222
    // in this text.
    const ManagedServer web = savedServer("a-web", ServerKind::linux, " SSH://Web-01.Example.NET:2222/x ", "ops");
    const ManagedServer bare = savedServer("b-bare", ServerKind::linux, "10.0.0.9", "root");
    const ManagedServer token = savedServer("c-token", ServerKind::pve, "https://PVE-1.example.net:8006", "root");
    const ManagedServer login = savedServer("d-login", ServerKind::pve, "pve-2.example.net", "admin");
    const ManagedServer none = savedServer("e-none", ServerKind::pve, "pve-3.example.net", "saved-user");
    // The names run from a to e in the order they are saved, and the list is expected in that same
    // order.
    for (const ManagedServer& server : {web, bare, token, login, none})
        directory.updateServer(server);
    waitFor(keychain->saveSSHCredential({QStringLiteral("web-01.example.net"), 2222, QStringLiteral("ops"),
                                         QStringLiteral("web password"), std::nullopt, Date::now()},
                                        uuidText(web.id)));
    // The server was saved with the user "root", yet its listing has an empty user name, since a
    // stored token takes the place of the user.
    waitFor(keychain->saveToken({QStringLiteral("ci@ldap!sync"), QStringLiteral("token secret"), Date::now(),
                                 std::nullopt},
                                uuidText(token.id)));
    waitFor(keychain->savePassword({QStringLiteral("admin"), QStringLiteral("login secret"), QStringLiteral("pve"),
                                    Date::now(), std::nullopt},
                                   uuidText(login.id)));

    // The secrets were just saved through the member keychain, whose cache could answer for them.
    // A new manager makes the listing read the keyring.
    source = std::make_unique<DesktopCloudSyncSource>(directory, nextRun(), pins, models, *conversations,
                                                      AIDataRedactor());
    const std::vector<CloudSyncLocalServer> servers = listed();
    // Fatal, because the loop below uses the size of this list to index two arrays of five
    // entries.
    ASSERT_EQ(servers.size(), 5u);
    struct Expected {
        CloudSyncServer::Kind kind;
        const char* host;
        const char* username;
        std::optional<QString> realm;
        std::optional<QString> tokenID;
        std::optional<QString> secret;
    };
    const Expected expected[] = {
        {CloudSyncServer::Kind::linux, "web-01.example.net", "ops", std::nullopt, std::nullopt,
         QStringLiteral("web password")},
        // A Linux server without an SSH item: no secret.
        {CloudSyncServer::Kind::linux, "10.0.0.9", "root", std::nullopt, std::nullopt, std::nullopt},
        // A token: no user name, the token's realm and identifier.
        {CloudSyncServer::Kind::pve, "pve-1.example.net", "", QStringLiteral("ldap"), QStringLiteral("ci@ldap!sync"),
         QStringLiteral("token secret")},
        {CloudSyncServer::Kind::pve, "pve-2.example.net", "admin", QStringLiteral("pve"), std::nullopt,
         QStringLiteral("login secret")},
        // Nothing stored: its own user name, realm "pam".
        {CloudSyncServer::Kind::pve, "pve-3.example.net", "saved-user", QStringLiteral("pam"), std::nullopt,
         std::nullopt},
    };
    // Points back at the saved servers in the same order as the expected rows, so id, name and
    // port are compared with the originals and not repeated in the table.
    const ManagedServer* order[] = {&web, &bare, &token, &login, &none};
    for (size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(order[i]->name.toStdString());
        const CloudSyncServer& server = servers[i].server;
        EXPECT_EQ(server.id, order[i]->id);
        EXPECT_EQ(server.name, order[i]->name);
        EXPECT_EQ(server.kind, expected[i].kind);
        EXPECT_EQ(server.host, QString::fromUtf8(expected[i].host));
        EXPECT_EQ(server.port, order[i]->port);
        EXPECT_EQ(server.username, QString::fromUtf8(expected[i].username));
        EXPECT_EQ(server.pveRealm, expected[i].realm);
        EXPECT_EQ(server.pveTokenID, expected[i].tokenID);
        EXPECT_EQ(servers[i].secret, expected[i].secret);
    }
}

// A long directory whose secrets the keychain store holds from this run: the
// listing gives the event loop turns on its way (a turn queued before it
// comes while it is still under way) and still lists every server in order
// with its own secret.
TEST_F(DesktopCloudSyncSourceTest, ALongListingGivesTheEventLoopTurnsAndKeepsOrderAndSecrets)
{
    // Must stay large enough that the listing cannot finish in one go. With few servers it could
    // be ready at the first turn, and the check on readyAtFirstTurn would fail.
    const int count = 230;
    std::vector<ManagedServer> saved;
    for (int n = 0; n < count; ++n) {
        const QByteArray name = "web-" + QByteArray::number(n);
        const QByteArray host = name + ".example.net";
        saved.push_back(savedServer(name.constData(), ServerKind::linux, host.constData(), "ops"));
        directory.updateServer(saved.back());
        // Saved through the keychain that the source uses, so the secrets are already at hand.
        // Turns for the event loop then have to be given by the listing itself and do not come as
        // a side effect of waiting for the keyring.
        waitFor(keychain->saveSSHCredential({QString::fromLatin1(host), 22, QStringLiteral("ops"),
                                             QStringLiteral("password %1").arg(n), std::nullopt, Date::now()},
                                            uuidText(saved.back().id)));
    }
    // The task starts running at the call and goes on until it first suspends, before the timer
    // below is even set.
    QCoro::Task<std::vector<CloudSyncLocalServer>> listing = source->servers();
    // Empty until the timer has fired, which keeps "never ran" apart from "ran and found it
    // unfinished".
    std::optional<bool> readyAtFirstTurn;
    // Declared after the variables that the callback captures by reference, so it is destroyed
    // before them. If an assertion leaves the test early, the pending callback is dropped with it.
    QObject context;
    QTimer::singleShot(0, &context, [&] { readyAtFirstTurn = listing.isReady(); });
    // Waits for both, since either may come first: a listing that never yielded would be ready
    // before the timer got its turn.
    ASSERT_TRUE(waitUntil([&] { return listing.isReady() && readyAtFirstTurn.has_value(); }, 20000));
    EXPECT_EQ(readyAtFirstTurn, false);
    // The listing has finished by now; this only takes out the result, and the task is not used
    // again.
    const std::vector<CloudSyncLocalServer> servers = waitFor(std::move(listing));
    ASSERT_EQ(servers.size(), std::size_t(count));
    for (int n = 0; n < count; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(servers[std::size_t(n)].server.id, saved[std::size_t(n)].id);
        EXPECT_EQ(servers[std::size_t(n)].secret, QStringLiteral("password %1").arg(n));
    }
}

TEST_F(DesktopCloudSyncSourceTest, ALockedKeyringListsTheServersWithoutSecrets)
{
    const ManagedServer web = savedServer("web", ServerKind::linux, "web.example.net", "ops");
    directory.updateServer(web);
    waitFor(keychain->saveSSHCredential({QStringLiteral("web.example.net"), 22, QStringLiteral("ops"),
                                         QStringLiteral("pw"), std::nullopt, Date::now()},
                                        uuidText(web.id)));
    // From here on the item still exists but its password cannot be read without unlocking.
    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
    // The old source could answer from the cache of the keychain that saved the password, so the
    // lock would go unnoticed.
    source = std::make_unique<DesktopCloudSyncSource>(directory, nextRun(), pins, models, *conversations,
                                                      AIDataRedactor());
    const auto servers = listed();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].secret, std::nullopt);
    // The item is there: the pass must not take this for a server without
    // a password.
    EXPECT_TRUE(servers[0].secretWithheld);
}

TEST_F(DesktopCloudSyncSourceTest, ReceivedServersAreAddedOrUpdatedWithTheirSecrets)
{
    // Collects the ids in the order of the calls, so that both the number of notices and their
    // order can be checked.
    QList<QUuid> stored;
    source->setSecretStoredHandler([&stored](const QUuid& id) { stored.push_back(id); });
    // New servers: Proxmox with insecure TLS allowed, Linux without; no
    // reachability either way.
    ManagedServer cluster = savedServer("cluster", ServerKind::pve, "pve.example.net", "root");
    CloudSyncServer pve = received(cluster);
    // The shape of a token record: empty user name, with realm and token identifier set.
    pve.username = QString();
    pve.pveRealm = QStringLiteral("pam");
    pve.pveTokenID = QStringLiteral("root@pam!sync");
    waitFor(source->applyServer(pve, QStringLiteral("token secret")));
    const ManagedServer host = savedServer("host", ServerKind::linux, "host.example.net", "ops");
    waitFor(source->applyServer(received(host), QStringLiteral("ssh secret")));

    const std::optional<ManagedServer> addedCluster = directory.server(cluster.id);
    ASSERT_TRUE(addedCluster);
    EXPECT_EQ(addedCluster->kind, ServerKind::pve);
    // The record carries no TLS choice, so for a new server it follows from the kind: allowed for
    // Proxmox, not for Linux.
    EXPECT_TRUE(addedCluster->allowInsecureTLS);
    EXPECT_EQ(addedCluster->username, QString());
    // Adding a server is not the same as having reached it, so no successful contact may be on
    // record.
    EXPECT_EQ(directory.runtime().status(cluster.id).lastSuccessAt, std::nullopt);
    const std::optional<ManagedServer> addedHost = directory.server(host.id);
    ASSERT_TRUE(addedHost);
    EXPECT_EQ(addedHost->kind, ServerKind::linux);
    EXPECT_FALSE(addedHost->allowInsecureTLS);
    EXPECT_EQ(addedHost->host, QStringLiteral("host.example.net"));

    auto reader = nextRun();
    const KeychainManager::TokenInfo token = waitFor(reader->loadToken(uuidText(cluster.id), false));
    EXPECT_EQ(token.secret, QStringLiteral("token secret"));
    ASSERT_TRUE(token.binding);
    // The binding must match the identity worked out from the server as the directory now holds
    // it. A binding made from other values would not belong to this connection.
    EXPECT_EQ(token.binding->connection, addedCluster->connectionIdentity(pins));
    EXPECT_EQ(waitFor(reader->loadSSHCredential(uuidText(host.id), false)).password, QStringLiteral("ssh secret"));
    EXPECT_EQ(stored, (QList<QUuid>{cluster.id, host.id}));

    // A token-based record keeps the saved user name of the same server;
    // kind and TLS choice never change; an empty secret leaves the keyring.
    cluster.username = QStringLiteral("saved-admin");
    // Turned against the default of a new Proxmox server, so an update that set the default again
    // would be seen.
    cluster.allowInsecureTLS = false;
    directory.updateServer(cluster);
    pve.name = QStringLiteral("renamed cluster");
    pve.port = 8007;
    // The id is known now, so this call updates the server. The empty text counts as no secret,
    // and the stored token stays as it is.
    waitFor(source->applyServer(pve, QString()));
    const std::optional<ManagedServer> updated = directory.server(cluster.id);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->name, QStringLiteral("renamed cluster"));
    EXPECT_EQ(updated->port, 8007);
    // The incoming user name is empty because the login is by token. Copying it would erase the
    // name saved here.
    EXPECT_EQ(updated->username, QStringLiteral("saved-admin"));
    EXPECT_FALSE(updated->allowInsecureTLS);
    // Compares the whole item with its binding, so it also shows that the change of port alone led
    // to no new write of the token.
    EXPECT_EQ(waitFor(nextRun()->loadToken(uuidText(cluster.id), false)), token);
    EXPECT_EQ(stored.size(), 2) << "no secret, no call";
}

TEST_F(DesktopCloudSyncSourceTest, AHostOrUserThatReadsAsAnOptionIsRefusedAndNothingIsStored)
{
    // The one server that exists beforehand. The refused records are applied once under its id and
    // once under a new one.
    const ManagedServer host = savedServer("host", ServerKind::linux, "host.example.net", "ops");
    directory.updateServer(host);
    waitFor(keychain->saveSSHCredential({QStringLiteral("host.example.net"), 22, QStringLiteral("ops"),
                                         QStringLiteral("kept"), std::nullopt, Date::fromReferenceSeconds(3)},
                                        uuidText(host.id)));
    struct Case {
        const char* name;
        const char* host;
        const char* user;
    };
    // Each row spoils one field and leaves the other valid, so a refusal can only be due to that
    // field. A leading dash would be taken for an option by a command line; blanks, tabs and line
    // breaks could split one value in two.
    const Case cases[] = {
        {"an option as host", "-oProxyCommand=touch /tmp/owned", "ops"},
        {"an option as user", "host.example.net", "-oProxyCommand=id"},
        {"a blank in the host", "host.example.net -v", "ops"},
        {"a tab in the user", "host.example.net", "ops\tx"},
        {"a line break in the host", "host.example.net\nProxyCommand id", "ops"},
        {"a control character in the user", "host.example.net", "ops\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Updating and adding are different paths to the directory, and the refusal has to come
        // before either of them.
        for (const bool known : {true, false}) {
            CloudSyncServer record = received(host);
            if (!known)
                record.id = makeUuid();
            record.host = QString::fromUtf8(c.host);
            record.username = QString::fromUtf8(c.user);
            EXPECT_THROW(waitFor(source->applyServer(record, QStringLiteral("new password"))),
                         CloudSyncMappingError);
            // Still one server, so the record with the new id was not added; the next line shows
            // that the known one was not altered.
            EXPECT_EQ(directory.servers().size(), 1);
            EXPECT_EQ(directory.server(host.id), host);
            auto reader = nextRun();
            EXPECT_EQ(waitFor(reader->loadSSHCredential(uuidText(host.id), false)).password, QStringLiteral("kept"));
            if (!known) {
                // No item may remain under the refused id: it would be a password without a
                // server.
                EXPECT_THROW(waitFor(reader->loadSSHCredential(uuidText(record.id), false)), KeychainError);
            }
        }
    }
    // The rule must not be too strict. A zone in an IPv6 address brings colons and a percent sign,
    // a token record has an empty user name, and a dash counts only at the start, so "ops-admin"
    // passes.
    EXPECT_TRUE(DesktopCloudSyncSource::isAcceptableEndpointText(QStringLiteral("fe80::1%eth0")));
    EXPECT_TRUE(DesktopCloudSyncSource::isAcceptableEndpointText(QString()));
    EXPECT_TRUE(DesktopCloudSyncSource::isAcceptableEndpointText(QStringLiteral("ops-admin")));
}

// A host goes into the SSH endpoint or the Proxmox URL as it stands: a text
// that would reach another host than the one listed, or that shows other
// than it reads, is refused for either kind, known server or new, and
// nothing of it is stored.
TEST_F(DesktopCloudSyncSourceTest, AHostThatWouldLeadElsewhereIsRefusedForEveryKind)
{
    const ManagedServer host = savedServer("host", ServerKind::linux, "host.example.net", "ops");
    const ManagedServer cluster = savedServer("cluster", ServerKind::pve, "pve.corp", "root");
    directory.updateServer(host);
    directory.updateServer(cluster);
    waitFor(keychain->saveSSHCredential({QStringLiteral("host.example.net"), 22, QStringLiteral("ops"),
                                         QStringLiteral("kept"), std::nullopt, Date::fromReferenceSeconds(3)},
                                        uuidText(host.id)));
    // The whole list is kept, so that one comparison finds an added, changed or reordered server.
    const QList<ManagedServer> before = directory.servers();
    // In a URL the part before an at sign is user information, so the first text would lead to
    // evil.example. A slash, hash or question mark ends the host, which makes "a/b" reach "a". The
    // others hold a direction override, a zero-width space, line and paragraph separators and a
    // no-break space, which alter what is shown. The empty text is refused as a host, although it
    // is acceptable as a user name.
    const QString hostile[] = {
        QStringLiteral("pve.corp@evil.example"),
        QStringLiteral("a/b"),
        QStringLiteral("a#b"),
        QStringLiteral("a?b"),
        QStringLiteral("pve.corp\u202Elpmaxe.live"),
        QStringLiteral("pve\u200B.corp"),
        QStringLiteral("pve.corp\u2028evil"),
        QStringLiteral("pve.corp\u2029evil"),
        QStringLiteral("pve\u00A0corp"),
        QString(),
    };
    // Two kinds, ten texts and two ways of arriving give forty refused records, none of which may
    // leave a trace.
    for (const ManagedServer& saved : {host, cluster}) {
        for (const QString& text : hostile) {
            for (const bool known : {true, false}) {
                // Percent encoding makes the invisible characters readable in a failure message:
                // the zero-width space appears as %E2%80%8B.
                SCOPED_TRACE(rawValue(saved.kind).toStdString() + " " + text.toUtf8().toPercentEncoding().toStdString()
                             + (known ? " known" : " new"));
                CloudSyncServer record = received(saved);
                if (!known)
                    record.id = makeUuid();
                record.host = text;
                EXPECT_THROW(waitFor(source->applyServer(record, QStringLiteral("new secret"))),
                             CloudSyncMappingError);
                EXPECT_EQ(directory.servers(), before);
                if (!known) {
                    EXPECT_THROW(waitFor(nextRun()->loadSSHCredential(uuidText(record.id), false)), KeychainError);
                }
            }
        }
    }
    // Checked once at the end, since a single one of the refused records would have been enough to
    // replace this password.
    EXPECT_EQ(waitFor(nextRun()->loadSSHCredential(uuidText(host.id), false)).password, QStringLiteral("kept"));

    // Addresses an operator types stay acceptable, and the source goes on
    // with the next record.
    for (const char* fine : {"fe80::1%eth0", "10.0.0.7", "pve-01.corp.example", "[2001:db8::1]"})
        EXPECT_TRUE(DesktopCloudSyncSource::isAcceptableHostText(QString::fromUtf8(fine))) << fine;
    CloudSyncServer moved = received(cluster);
    moved.host = QStringLiteral("pve-02.corp");
    // Without a secret only the directory entry changes. That this works also shows that the
    // refusals before it left the source usable.
    waitFor(source->applyServer(moved, std::nullopt));
    EXPECT_EQ(directory.server(cluster.id)->host, QStringLiteral("pve-02.corp"));
}

TEST_F(DesktopCloudSyncSourceTest, ASecretThatCannotBeWrittenLeavesTheDirectoryAsItWas)
{
    const ManagedServer host = savedServer("host", ServerKind::linux, "host.example.net", "ops");
    directory.updateServer(host);
    // Saved through a separate manager, so the fixture's own keychain has nothing of it in its
    // cache.
    waitFor(nextRun()->saveSSHCredential({QStringLiteral("host.example.net"), 22, QStringLiteral("ops"),
                                          QStringLiteral("kept"), QStringLiteral("ssh-ed25519 AAAApin"),
                                          Date::fromReferenceSeconds(3)},
                                         uuidText(host.id)));
    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
    CloudSyncServer moved = received(host);
    moved.host = QStringLiteral("moved.example.net");
    // A fresh manager again: the pinned key has to be read from the locked keyring, and that is
    // where the call gets stuck.
    source = std::make_unique<DesktopCloudSyncSource>(directory, nextRun(), pins, models, *conversations,
                                                      AIDataRedactor());
    // The record itself is acceptable, so the error comes from the keyring and not from the check
    // of host and user.
    EXPECT_THROW(waitFor(source->applyServer(moved, QStringLiteral("new password"))), KeychainError);
    // If the directory had moved on alone, the new host would stand next to the password meant for
    // the old one. The entry therefore has to equal the saved one in full.
    EXPECT_EQ(directory.server(host.id), host);
    ASSERT_EQ(keyring().unlockDefaultCollection(), std::nullopt);
    const auto kept = waitFor(nextRun()->loadSSHCredential(uuidText(host.id), false));
    EXPECT_EQ(kept.password, QStringLiteral("kept"));
    EXPECT_EQ(kept.hostPublicKey, QStringLiteral("ssh-ed25519 AAAApin"));

    // Unlocked, the same record goes in whole, the pin kept.
    waitFor(source->applyServer(moved, QStringLiteral("new password")));
    EXPECT_EQ(directory.server(host.id)->host, QStringLiteral("moved.example.net"));
    const auto written = waitFor(nextRun()->loadSSHCredential(uuidText(host.id), false));
    EXPECT_EQ(written.password, QStringLiteral("new password"));
    // The host inside the SSH item follows the record, so directory and keyring name the same
    // machine again.
    EXPECT_EQ(written.host, QStringLiteral("moved.example.net"));
    // The pin stays although the host name changed; a synced password says nothing about the host
    // key and must not clear it.
    EXPECT_EQ(written.hostPublicKey, QStringLiteral("ssh-ed25519 AAAApin"));
}

TEST_F(DesktopCloudSyncSourceTest, ModelProfilesLeaveTheOfficialOneOutAndCarryTheirKeys)
{
    // The official profile has to exist first, or leaving it out of the list would prove nothing.
    models.ensureOfficialProfile();
    ASSERT_TRUE(models.officialProfile());
    const AIModelConfiguration keyed = modelProfile("keyed", "https://models.example.net/v1");
    const AIModelConfiguration bare = modelProfile("bare", "https://other.example.net/v1");
    waitFor(models.save(keyed, QStringLiteral("sk-keyed")));
    // Stored without a key, as the counterpart to the profile before it: its missing key must
    // later be reported as absent and not as held back.
    waitFor(models.save(bare, std::nullopt));
    // Also makes the official profile the active one, so being in use is no way into the list
    // either.
    models.activateOfficialProfile();

    const std::vector<CloudSyncLocalModelProfile> profiles = waitFor(source->modelProfiles());
    // Three profiles are stored and two are listed, in the order they were saved.
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].model.id, keyed.id);
    EXPECT_EQ(profiles[0].apiKey, QStringLiteral("sk-keyed"));
    EXPECT_EQ(profiles[1].model.id, bare.id);
    EXPECT_EQ(profiles[1].apiKey, std::nullopt);

    // A received profile is stored through the model settings with its key.
    const AIModelConfiguration synced = modelProfile("synced", "https://third.example.net/v1");
    waitFor(source->saveModelProfile(synced, QStringLiteral("sk-synced")));
    // Read back through the model settings and not through the source, so the key is shown to be
    // where the rest of the program looks for it.
    EXPECT_EQ(waitFor(models.apiKey(synced)), QStringLiteral("sk-synced"));

    // A key that cannot be read without the user is given as absent.
    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
    // The same source and settings are used as before the lock, so keys saved moments ago must not
    // be handed out from memory either.
    const auto locked = waitFor(source->modelProfiles());
    // The two from before and the one received since; a locked keyring hides keys, not profiles.
    ASSERT_EQ(locked.size(), 3u);
    for (const auto& profile : locked) {
        EXPECT_EQ(profile.apiKey, std::nullopt);
        // Held back where a key is stored; a profile without one has none.
        EXPECT_EQ(profile.keyWithheld, profile.model.id != bare.id) << profile.model.id.toString().toStdString();
    }
}

TEST_F(DesktopCloudSyncSourceTest, TextsLeaveRedactedAndConversationsAreTheStores)
{
    // Only the absence of the secret is checked, which leaves the wording of the replacement open.
    EXPECT_EQ(source->redact(QStringLiteral("password=hunter2")).contains(QStringLiteral("hunter2")), false);
    // Compares addresses, not contents: the source hands out the store's own list and no copy of
    // it.
    EXPECT_EQ(&source->sessions(), &conversations->sessions());
    // Takes the store away while the source still exists. From then on the source has to give an
    // empty list and end a write with CancellationError, without touching the destroyed store.
    conversations.reset();
    EXPECT_TRUE(source->sessions().empty());
    EXPECT_THROW(waitFor(source->applySyncedSession(AIOpsConversationSession::makeEmpty(makeUuid()))),
                 CancellationError);
}

} // namespace
} // namespace tw::test
