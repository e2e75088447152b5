// The keyring side of server secrets for sync, over the Secret Service of a
// private GNOME keyring: the realm of a token identifier; the Proxmox secret
// read as the token first, else the password; the SSH write that keeps the
// pinned host key and refuses to write over an item it could not read; the
// Proxmox writes with their binding, revision and the other item removed.
#include "foundation/Async.h"
#include "foundation/Date.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "sync/source/CloudSyncKeychain.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tw::test {
namespace {

// The initializer calls the function before main starts the tests. The pointer is not read
// afterwards, hence maybe_unused.
[[maybe_unused]] auto* const keyringEnvironment = addKeyringEnvironment();

// The keychain error a task ends with; none when it succeeds.
template <class T>
std::optional<KeychainError> keychainErrorOf(QCoro::Task<T>&& task)
{
    // Only a KeychainError becomes a value. Another exception, such as the DecodingError of a
    // malformed item, passes through and fails the test, so such cases need EXPECT_THROW instead.
    try {
        waitFor(std::move(task));
    } catch (const KeychainError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(CloudSyncKeychainRealm, IsWhatFollowsTheFirstAtUpToTheTokenName)
{
    // For "a@b@c!t" the text after the first at sign is "b@c!t", and cutting it at the exclamation
    // mark leaves "b@c". In "user@!tok" the piece before the mark is empty and is skipped, so
    // "tok" is the result. With no piece left, as in "user@!", or no at sign at all, the answer is
    // "pam".
    const std::pair<const char*, const char*> cases[] = {
        {"root@pam!ci", "pam"}, {"admin@ldap!tok1", "ldap"}, {"ci-token", "pam"}, {"user@", "pam"},
        {"a@b@c!t", "b@c"},     {"user@pve", "pve"},         {"user@!tok", "tok"}, {"user@!", "pam"},
        {"", "pam"},
    };
    for (const auto& [tokenID, realm] : cases)
        EXPECT_EQ(CloudSyncKeychain::realm(QString::fromUtf8(tokenID)), QString::fromUtf8(realm)) << tokenID;
}

TEST(CloudSyncKeychainSecret, PrintsNoSecret)
{
    const CloudSyncKeychain::PVESecret secret{QStringLiteral("root"), QStringLiteral("pam"), std::nullopt,
                                              QStringLiteral("hunter2-secret")};
    std::ostringstream printed;
    printed << secret;
    // The second check keeps the first one honest: a printer that wrote nothing would also contain
    // no secret.
    EXPECT_EQ(printed.str().find("hunter2"), std::string::npos);
    EXPECT_NE(printed.str().find("PVESecret"), std::string::npos);
}

// Each test gets its own fixture object, with one KeychainManager kept as a member and more from
// nextRun(). All of them share the same secret store and revision store, so what one manager
// writes another can read, but only through the keyring and not from a cache.
class CloudSyncKeychainTest : public KeyringTest {
protected:
    // The keychain store as a new run of the program has it (nothing cached).
    std::unique_ptr<KeychainManager> nextRun() { return std::make_unique<KeychainManager>(secrets, revisions); }

    // Leaves the realm and the token identifier unset. With the Proxmox kind that means a password
    // login whose realm has to be filled in by default.
    CloudSyncServer server(CloudSyncServer::Kind kind) const
    {
        CloudSyncServer record;
        record.id = serverID;
        record.kind = kind;
        record.name = QStringLiteral("edge");
        record.host = QStringLiteral("edge.example.net");
        record.port = kind == CloudSyncServer::Kind::pve ? 8006 : 22;
        record.username = QStringLiteral("ops");
        return record;
    }

    // A fixed identity that the tests pass to the write and then expect back unchanged in the
    // stored binding.
    static PVEConnectionIdentity connection()
    {
        return PVEConnectionIdentity{QStringLiteral("https"), QStringLiteral("edge.example.net"), 8006, true,
                                     QStringLiteral("ops"), QStringLiteral("AB:CD")};
    }

    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    // Members are initialized in the order they are declared: this store refers to settings, and
    // keychain below takes both secrets and this store. Moving one above what it uses would hand
    // it an unconstructed object.
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    // A new id per test, so items another test left in the keyring are not found under this
    // account.
    const QUuid serverID = makeUuid();
    const QString account = uuidText(serverID);
};

TEST_F(CloudSyncKeychainTest, TheProxmoxSecretIsTheTokenElseThePassword)
{
    // The two items differ in user, realm and secret, so the values read back show which item they
    // came from.
    const KeychainManager::TokenInfo token{QStringLiteral("root@pam!ci"), QStringLiteral("token-secret"),
                                           Date::fromReferenceSeconds(1), std::nullopt};
    const KeychainManager::PasswordInfo password{QStringLiteral("admin"), QStringLiteral("login-secret"),
                                                 QString(), Date::fromReferenceSeconds(2), std::nullopt};
    struct Case {
        const char* name;
        bool token;
        // Stands for an item that exists but cannot be parsed, which is another matter than no
        // item at all.
        bool undecodableToken;
        bool password;
        std::optional<CloudSyncKeychain::PVESecret> expected;
    };
    const Case cases[] = {
        {"both items: the token", true, false, true,
         CloudSyncKeychain::PVESecret{QString(), QStringLiteral("pam"), QStringLiteral("root@pam!ci"),
                                      QStringLiteral("token-secret")}},
        // The empty realm stays: "pam" stands in for token identifiers only.
        {"an undecodable token: the password", false, true, true,
         CloudSyncKeychain::PVESecret{QStringLiteral("admin"), QString(), std::nullopt,
                                      QStringLiteral("login-secret")}},
        {"neither", false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = nextRun();
        // The cases share one account, so a token left by the first case would otherwise decide
        // the second.
        waitFor(writer->deleteAllCredentials(account));
        if (c.token)
            waitFor(writer->saveToken(token, account));
        if (c.undecodableToken) {
            // Written through the raw store, because the manager could not produce it: the
            // identifier is a number where text is expected, so decoding fails while the item is
            // plainly there.
            ASSERT_EQ(secrets->write(KeychainManager::service, account, "{\"tokenId\":7}", QStringLiteral("t")),
                      SecretStatus::success);
        }
        if (c.password)
            waitFor(writer->savePassword(password, account));
        // A second manager has not seen the writes, so the result has to come from the keyring.
        auto reader = nextRun();
        const auto read = waitFor(CloudSyncKeychain::pveSecret(*reader, serverID)).secret;
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        // Nothing to compare in the "neither" case, and the dereferences below need a value.
        if (!read)
            continue;
        EXPECT_EQ(read->username, c.expected->username);
        EXPECT_EQ(read->realm, c.expected->realm);
        EXPECT_EQ(read->tokenID, c.expected->tokenID);
        EXPECT_EQ(read->secret, c.expected->secret);
    }
}

TEST_F(CloudSyncKeychainTest, ALockedKeyringReadsAsNoProxmoxSecret)
{
    waitFor(nextRun()->saveToken({QStringLiteral("root@pam!ci"), QStringLiteral("s"), Date::now(), std::nullopt},
                                 account));
    // Locking comes after the save, since a locked collection would not take the item. The helper
    // returns an error if there is one, so nullopt means that it worked.
    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
    const CloudSyncKeychain::PVESecretRead read = waitFor(CloudSyncKeychain::pveSecret(*nextRun(), serverID));
    EXPECT_FALSE(read.secret.has_value());
    // The token is there: what the locked keyring gave is not "no secret".
    EXPECT_TRUE(read.withheld);
}

TEST_F(CloudSyncKeychainTest, AnSSHPasswordKeepsThePinnedHostKey)
{
    const QString pin = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ0pinned");
    // An old date, so that the check on createdAt below can tell a renewed date from a retained
    // one.
    const Date before = Date::fromReferenceSeconds(700000000);
    // Host, port, user and password all differ from the synced record. Only the pin may survive
    // the write, and any other old value would show in the checks.
    waitFor(keychain.saveSSHCredential({QStringLiteral("old.example.net"), 2222, QStringLiteral("root"),
                                        QStringLiteral("old password"), pin, before},
                                       account));
    const Date start = Date::now();
    waitFor(CloudSyncKeychain::saveSSHPassword(*nextRun(), QStringLiteral("synced password"),
                                               server(CloudSyncServer::Kind::linux)));
    const KeychainManager::SSHCredentialInfo stored = waitFor(nextRun()->loadSSHCredential(account, false));
    EXPECT_EQ(stored.host, QStringLiteral("edge.example.net"));
    EXPECT_EQ(stored.port, 22);
    EXPECT_EQ(stored.username, QStringLiteral("ops"));
    EXPECT_EQ(stored.password, QStringLiteral("synced password"));
    EXPECT_EQ(stored.hostPublicKey, pin);
    // One second of slack lets a stored date that was rounded down still pass; the old date is far
    // outside it.
    EXPECT_GE(stored.createdAt.referenceSeconds(), start.referenceSeconds() - 1);

    // Without an item there is no key to keep.
    waitFor(keychain.deleteSSHCredential(account));
    waitFor(CloudSyncKeychain::saveSSHPassword(*nextRun(), QStringLiteral("first"),
                                               server(CloudSyncServer::Kind::linux)));
    // The key is absent, not an empty text: the write must not invent a pin where none was known.
    EXPECT_EQ(waitFor(nextRun()->loadSSHCredential(account, false)).hostPublicKey, std::nullopt);
}

TEST_F(CloudSyncKeychainTest, AnSSHItemThatCannotBeReadIsNotWrittenOver)
{
    const QString pin = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ0pinned");
    const KeychainManager::SSHCredentialInfo kept{QStringLiteral("edge.example.net"), 22, QStringLiteral("ops"),
                                                  QStringLiteral("old password"), pin, Date::fromReferenceSeconds(5)};
    waitFor(keychain.saveSSHCredential(kept, account));

    // Locked: the read needs the user, so nothing is written.
    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
    // The write first has to read the item to learn its pin. If it went ahead without that answer,
    // the pinned key would be lost, so the read's error ends the whole call.
    EXPECT_EQ(keychainErrorOf(CloudSyncKeychain::saveSSHPassword(*nextRun(), QStringLiteral("synced"),
                                                                 server(CloudSyncServer::Kind::linux))),
              KeychainError::authenticationRequired());
    // Unlocking is needed just to look at the item again; the comparison then covers the whole
    // record, date and pin included.
    ASSERT_EQ(keyring().unlockDefaultCollection(), std::nullopt);
    EXPECT_EQ(waitFor(nextRun()->loadSSHCredential(account, false)), kept);

    // A record that does not decode is no item to write over either.
    ASSERT_EQ(secrets->write(KeychainManager::sshPasswordService, account, "{\"host\":[]}", QStringLiteral("x")),
              SecretStatus::success);
    // This failure is a DecodingError and not a KeychainError, so keychainErrorOf would not catch
    // it.
    EXPECT_THROW(waitFor(CloudSyncKeychain::saveSSHPassword(*nextRun(), QStringLiteral("synced"),
                                                            server(CloudSyncServer::Kind::linux))),
                 DecodingError);
    // Read as raw bytes, because the manager cannot decode this item; the bytes must be exactly
    // the ones written above.
    EXPECT_EQ(secrets->read(KeychainManager::sshPasswordService, account, false).data, QByteArray("{\"host\":[]}"));
}

TEST_F(CloudSyncKeychainTest, AProxmoxTokenIsBoundWithANewRevisionAndReplacesThePassword)
{
    waitFor(keychain.savePassword({QStringLiteral("root"), QStringLiteral("old"), QStringLiteral("pam"),
                                   Date::fromReferenceSeconds(1), std::nullopt},
                                  account));
    // Taken before the write, and possibly nullopt. Either way the value after the write has to
    // differ.
    const std::optional<QUuid> earlier = revisions.revision(serverID);
    CloudSyncServer record = server(CloudSyncServer::Kind::pve);
    // A token login needs no user name: the expected identity below, "token:ops@pve!sync", is
    // built from the token identifier alone.
    record.username = QString();
    record.pveRealm = QStringLiteral("pve");
    record.pveTokenID = QStringLiteral("ops@pve!sync");
    // Kept in a variable because its cache is questioned at the end; the checks in between use new
    // managers and see only the keyring.
    auto run = nextRun();
    waitFor(CloudSyncKeychain::savePVESecret(*run, QStringLiteral("token-secret"), record, connection()));

    const KeychainManager::TokenInfo token = waitFor(nextRun()->loadToken(account, false));
    EXPECT_EQ(token.tokenId, QStringLiteral("ops@pve!sync"));
    EXPECT_EQ(token.secret, QStringLiteral("token-secret"));
    ASSERT_TRUE(token.binding);
    EXPECT_EQ(token.binding->connection, connection());
    EXPECT_EQ(token.binding->authenticationIdentity, QStringLiteral("token:ops@pve!sync"));
    EXPECT_FALSE(token.binding->revision.isNull());
    EXPECT_NE(revisions.revision(serverID), earlier);
    // The token is read before the password, so a password left behind would stay hidden here
    // until the token went away. The write has to remove it.
    EXPECT_EQ(keychainErrorOf(nextRun()->loadPassword(account, false)), KeychainError::notFound());
    // What the write put in the store's cache is what it wrote.
    EXPECT_EQ(waitFor(run->loadToken(account, false)), token);
}

TEST_F(CloudSyncKeychainTest, AProxmoxPasswordWithoutARealmUsesPamAndReplacesTheToken)
{
    waitFor(keychain.saveToken({QStringLiteral("root@pam!old"), QStringLiteral("old"), Date::fromReferenceSeconds(1),
                                std::nullopt},
                               account));
    // No token identifier selects the password item, and the unset realm becomes "pam".
    const CloudSyncServer record = server(CloudSyncServer::Kind::pve);
    waitFor(CloudSyncKeychain::savePVESecret(*nextRun(), QStringLiteral("login-secret"), record, connection()));

    const KeychainManager::PasswordInfo password = waitFor(nextRun()->loadPassword(account, false));
    EXPECT_EQ(password.username, QStringLiteral("ops"));
    EXPECT_EQ(password.password, QStringLiteral("login-secret"));
    EXPECT_EQ(password.realm, QStringLiteral("pam"));
    ASSERT_TRUE(password.binding);
    // Prefix, user, at sign and realm: "ops" with the default realm gives "password:ops@pam".
    EXPECT_EQ(password.binding->authenticationIdentity, QStringLiteral("password:ops@pam"));
    EXPECT_EQ(password.binding->connection, connection());
    EXPECT_EQ(keychainErrorOf(nextRun()->loadToken(account, false)), KeychainError::notFound());

    // An empty realm stays empty.
    CloudSyncServer emptyRealm = record;
    // An optional that holds an empty text is not an unset one. Only the unset realm is replaced
    // by "pam", so here the identity ends right after the at sign.
    emptyRealm.pveRealm = QString();
    waitFor(CloudSyncKeychain::savePVESecret(*nextRun(), QStringLiteral("x"), emptyRealm, connection()));
    const KeychainManager::PasswordInfo again = waitFor(nextRun()->loadPassword(account, false));
    EXPECT_EQ(again.realm, QString());
    EXPECT_EQ(again.binding->authenticationIdentity, QStringLiteral("password:ops@"));
}

TEST_F(CloudSyncKeychainTest, AFailedProxmoxWriteIssuesNoRevision)
{
    ASSERT_EQ(keyring().lockDefaultCollection(), std::nullopt);
    // No prompter answers: the write cannot unlock the collection.
    const auto error = keychainErrorOf(CloudSyncKeychain::savePVESecret(
        *nextRun(), QStringLiteral("s"), server(CloudSyncServer::Kind::pve), connection()));
    // Must be fatal, as the next line dereferences the error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value(), KeychainError::Case::saveFailed);
    // The server id is new to this test, so a revision found here could only come from the failed
    // write. Issuing one would mark a change of credentials that never took place.
    EXPECT_EQ(revisions.revision(serverID), std::nullopt);
}

} // namespace
} // namespace tw::test
