// Synced servers: the host normalisation vectors, the connection and
// credential records of Linux and Proxmox servers (limits, realms, tokens,
// the credential identifiers every computer derives alike) and the way back
// from a synced connection.

#include "sync/records/RecordsTestKit.h"

#include "sync/records/CloudSyncIdentifiers.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace records;
using Kind = CloudSyncServer::Kind;

// Expected identifiers computed with Python's hashlib:
//   b = bytearray(hashlib.sha256(name.encode()).digest()[:16])
//   b[6] = b[6] & 0x0F | 0x50; b[8] = b[8] & 0x3F | 0x80; str(uuid.UUID(bytes=bytes(b)))
// for name = "tarnwick.cloudsync.credential|3f2504e0-4f89-41d3-9a0c-0305e82c3301|<type>".
constexpr const char* passwordCredentialID = "c78dd879-1ebe-5658-9d3e-f075332e65a9";
// Same owner as the password identifier but another type in the hashed name, which gives an
// unrelated identifier.
constexpr const char* pveTokenCredentialID = "513f6a0c-e750-5031-93c1-32ebfe6fad8f";

// Copies the bytes into a string inside the callback, so that no view of the secret is used after
// withSecret returns.
std::string secretOf(const VaultCredentialPayload& credential)
{
    return credential.withSecret([](QByteArrayView bytes) { return bytes.toByteArray().toStdString(); });
}

TEST(CloudSyncServerTests, NormalizedHostVectors)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  ssh://Node-1:22/x \n", "node-1"},
        {"[2001:DB8::1]:22", "2001:db8::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"[::1", "[::1"},
        {"node-1:22", "node-1"},
        {" \t\n", ""},
        {"HTTPS://PVE.Example:8006/api2/json", "pve.example"},
        {"\u3000Host.Example\u3000", "host.example"},
        {"https://[FE80::1]/", "fe80::1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CloudSyncServer::normalizedHost(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
            << c.input;
}

TEST(CloudSyncServerTests, HostAndPortLimits)
{
    const struct {
        const char* host;
        // Wider than a port needs, so that 65536 and -22 arrive as they are and do not wrap into
        // the valid range.
        std::int64_t port;
        // An empty text means that syncRecords is expected to succeed.
        const char* failure;
    } cases[] = {
        {"   ", 22, "invalidRecord"},       {"ssh:///path", 22, "invalidRecord"},
        {"web-1", 0, "invalidRecord"},      {"web-1", 65536, "invalidRecord"},
        {"web-1", -22, "invalidRecord"},    {"web-1", 1, ""},
        {"web-1", 65535, ""},
    };
    for (const auto& c : cases) {
        // A fresh server for each row, so that a bad value from one row cannot affect the next.
        CloudSyncServer server = linuxServer();
        server.host = QString::fromUtf8(c.host);
        server.port = c.port;
        EXPECT_EQ(failureOf([&] { (void)server.syncRecords(QStringLiteral("pw")); }), c.failure)
            << c.host << ":" << c.port;
    }
}

// Follows one password through both records. The connection lists the credential's identifier, and
// the credential points back through its binding id and a fingerprint of the connection; the two
// sides have to agree for the pair to belong together.
TEST(CloudSyncServerTests, LinuxServerWithPassword)
{
    CloudSyncServer server = linuxServer();
    // The host text carries its own port, 2222, which normalisation discards. The record's port
    // comes from the port field and is 22.
    server.host = QStringLiteral(" SSH://Web-1.Example:2222/ ");
    const CloudSyncConnectionRecords records = server.syncRecords(QStringLiteral("pässwort"));

    const VaultConnectionPayload& connection = records.connection;
    // Connection ids are written in lower case, the same form that is hashed into the credential
    // identifier.
    EXPECT_EQ(connection.id, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    EXPECT_EQ(connection.type, VaultConnectionType::ssh);
    EXPECT_EQ(connection.displayName, "web-1");
    EXPECT_EQ(connection.host, "web-1.example");
    EXPECT_EQ(connection.port, 22);
    EXPECT_EQ(connection.username, "ops");
    EXPECT_EQ(connection.authMethod, VaultConnectionAuthMethod::password);
    EXPECT_FALSE(connection.pveRealm);
    EXPECT_FALSE(connection.pveTokenID);
    EXPECT_FALSE(connection.parentConnectionID);
    EXPECT_EQ(connection.credentialIDs, std::vector<std::string>{passwordCredentialID});
    EXPECT_TRUE(connection.relations.empty());

    ASSERT_TRUE(records.credential);
    const VaultCredentialPayload& credential = *records.credential;
    EXPECT_EQ(credential.id(), passwordCredentialID);
    EXPECT_EQ(credential.bindingID(), connection.id);
    EXPECT_EQ(credential.credentialType(), VaultCredentialType::password);
    // Recomputed from the finished connection, so the credential must have been bound to the
    // values actually sent, such as the normalised host, and to the same credential type.
    EXPECT_EQ(credential.bindingFingerprint(), connection.bindingFingerprint(VaultCredentialType::password));
    // Eight characters and nine bytes: the secret is stored as UTF-8.
    EXPECT_EQ(secretOf(credential), "p\xc3\xa4sswort");
}

// An unset secret and an empty one are treated alike: the connection is still produced, and it
// lists no credential identifier that would lead nowhere.
TEST(CloudSyncServerTests, AbsentOrEmptySecretGivesNoCredential)
{
    for (const std::optional<QString>& secret : {std::optional<QString>(), std::optional<QString>(QString())}) {
        const CloudSyncConnectionRecords records = linuxServer().syncRecords(secret);
        EXPECT_TRUE(records.connection.credentialIDs.empty());
        EXPECT_FALSE(records.credential);
    }
    // The fingerprint is still computed without a secret: a connection that
    // breaks the record rules is refused either way.
    CloudSyncServer server = linuxServer();
    // A blank name passes the host and port checks, which report "invalidRecord", and is refused
    // later by the payload's own rules, hence the different code.
    server.name = QStringLiteral("   ");
    EXPECT_EQ(failureOf([&] { (void)server.syncRecords(std::nullopt); }), "invalidPayload");
}

// The presence of a token identifier decides the sign-in method, and with it the credential type,
// the credential's identifier and whether the user name is sent. The realm falls back to "pam"
// both when it is empty and when it is unset.
TEST(CloudSyncServerTests, ProxmoxRealmsAndTokens)
{
    {
        CloudSyncServer server = pveServer(std::nullopt);
        server.pveRealm = QString();
        const CloudSyncConnectionRecords records = server.syncRecords(QStringLiteral("secret"));
        EXPECT_EQ(records.connection.type, VaultConnectionType::pve);
        EXPECT_EQ(records.connection.pveRealm, "pam");
        EXPECT_EQ(records.connection.username, "root");
        EXPECT_EQ(records.connection.authMethod, VaultConnectionAuthMethod::password);
        EXPECT_FALSE(records.connection.pveTokenID);
        ASSERT_TRUE(records.credential);
        // The same identifier as for the Linux server: it depends on the owner and the credential
        // type, not on the kind of server.
        EXPECT_EQ(records.credential->id(), passwordCredentialID);
        EXPECT_EQ(records.credential->credentialType(), VaultCredentialType::password);
    }
    {
        CloudSyncServer server = pveServer(QStringLiteral("root@pam!sync"));
        server.pveRealm = std::nullopt;
        const CloudSyncConnectionRecords records = server.syncRecords(QStringLiteral("token-secret"));
        // With a token the user name is sent empty, because the token identifier already names the
        // user: "root@pam!sync".
        EXPECT_EQ(records.connection.username, "");
        EXPECT_EQ(records.connection.pveRealm, "pam");
        EXPECT_EQ(records.connection.authMethod, VaultConnectionAuthMethod::pveToken);
        EXPECT_EQ(records.connection.pveTokenID, "root@pam!sync");
        // A token has its own identifier, so changing the sign-in method does not reuse the
        // identifier of the password record.
        EXPECT_EQ(records.connection.credentialIDs, std::vector<std::string>{pveTokenCredentialID});
        ASSERT_TRUE(records.credential);
        EXPECT_EQ(records.credential->credentialType(), VaultCredentialType::pveToken);
        EXPECT_EQ(secretOf(*records.credential), "token-secret");
    }
    // A token identifier that is present but empty is refused by the
    // fingerprint, with or without a secret.
    for (const std::optional<QString>& secret : {std::optional<QString>(), std::optional<QString>("s")})
        EXPECT_EQ(failureOf([&] { (void)pveServer(QString()).syncRecords(secret); }), "invalidPayload");
}

// Computers that know the same server must arrive at the same identifier without talking to each
// other, so the results are compared with fixed values instead of with a second call.
TEST(CloudSyncServerTests, CredentialIdentifiersByOwnerAndType)
{
    EXPECT_EQ(cloudSyncCredentialID(serverID, VaultCredentialType::password), passwordCredentialID);
    EXPECT_EQ(cloudSyncCredentialID(serverID, VaultCredentialType::pveToken), pveTokenCredentialID);
    // The owner's letter case does not matter: it is written lower case.
    EXPECT_EQ(cloudSyncCredentialID(QUuid(QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301")),
                                    VaultCredentialType::password),
              passwordCredentialID);
    // A different owner must give a different identifier, or two servers would share one
    // credential record.
    EXPECT_NE(cloudSyncCredentialID(makeUuid(), VaultCredentialType::password), passwordCredentialID);
}

// A received connection with deliberately untidy values: an upper-case id, a host in mixed letter
// case and a port that an upload would refuse. Realm, token identifier and parent are left unset
// for the tests to fill in.
VaultConnectionPayload connectionPayload(VaultConnectionType type, VaultConnectionAuthMethod method)
{
    VaultConnectionPayload payload;
    payload.id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    payload.type = type;
    payload.displayName = "Node";
    payload.host = "Node.Example";
    payload.port = 70000; // taken as it is on the way back
    payload.username = "admin";
    payload.authMethod = method;
    return payload;
}

// The way back checks whether the connection is of a supported sort but does not clean up its
// values. Accepted here are ssh with a password and pve with a password or a token; other
// combinations give no server instead of an error.
TEST(CloudSyncServerTests, FromConnectionPayload)
{
    using T = VaultConnectionType;
    using M = VaultConnectionAuthMethod;
    {
        const auto server = CloudSyncServer::fromConnectionPayload(connectionPayload(T::ssh, M::password));
        ASSERT_TRUE(server);
        EXPECT_EQ(server->id, serverID);
        EXPECT_EQ(server->kind, Kind::linux);
        EXPECT_EQ(server->name, "Node");
        // Keeps its capitals: normalisation belongs to the upload, not to this direction.
        EXPECT_EQ(server->host, "Node.Example");
        EXPECT_EQ(server->port, 70000);
        EXPECT_EQ(server->username, "admin");
        EXPECT_FALSE(server->pveRealm);
        EXPECT_FALSE(server->pveTokenID);
    }
    {
        VaultConnectionPayload payload = connectionPayload(T::pve, M::pveToken);
        payload.pveRealm = "pve";
        payload.pveTokenID = "admin@pve!sync";
        const auto server = CloudSyncServer::fromConnectionPayload(payload);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->kind, Kind::pve);
        EXPECT_EQ(server->pveRealm, "pve");
        EXPECT_EQ(server->pveTokenID, "admin@pve!sync");
        // A password sign-in drops a token identifier that came along.
        payload.authMethod = M::password;
        // The same payload with just the method changed, so the missing token identifier can be
        // put down to the method. The realm stays, since a password sign-in needs it too.
        const auto withPassword = CloudSyncServer::fromConnectionPayload(payload);
        ASSERT_TRUE(withPassword);
        EXPECT_FALSE(withPassword->pveTokenID);
        EXPECT_EQ(withPassword->pveRealm, "pve");
    }
    VaultConnectionPayload child = connectionPayload(T::ssh, M::password);
    // Otherwise a valid ssh connection, so the parent alone is the reason for refusing it.
    child.parentConnectionID = "0b6a1e6c-5a4e-4b8e-9c55-2f6d8b1a0c3e";
    VaultConnectionPayload badID = connectionPayload(T::ssh, M::password);
    // Cannot be parsed as a UUID, and a server needs one as its id.
    badID.id = "node-1";
    for (const VaultConnectionPayload& refused :
         {child, badID, connectionPayload(T::ssh, M::sshPrivateKey), connectionPayload(T::ssh, M::none),
          connectionPayload(T::rdp, M::password), connectionPayload(T::vnc, M::password),
          connectionPayload(T::docker, M::none)})
        EXPECT_FALSE(CloudSyncServer::fromConnectionPayload(refused)) << refused.id << " " << rawValue(refused.type);
}

// Equality after the round trip holds for servers whose fields are already in the form that the
// upload writes, for instance a host in lower case without scheme or port. A helper server with a
// differently written host would fail here.
TEST(CloudSyncServerTests, RoundTripThroughTheConnection)
{
    // Taken by value, because the body changes the user name before the upload.
    for (CloudSyncServer server : {linuxServer(), pveServer(QStringLiteral("root@pam!sync"))}) {
        if (server.pveTokenID)
            server.username.clear();
        // The secret is not part of the connection, so it plays no part in the comparison.
        const auto back = CloudSyncServer::fromConnectionPayload(server.syncRecords(QStringLiteral("s")).connection);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, server);
    }
}

// The raw values are the texts used for server kinds, and reading them back is exact: "Linux" with
// a capital is not recognised, nor is "rdp", although a connection type of that name exists.
TEST(CloudSyncServerTests, KindsAndEquality)
{
    EXPECT_EQ(rawValue(Kind::linux), "linux");
    EXPECT_EQ(rawValue(Kind::pve), "pve");
    EXPECT_EQ(cloudSyncServerKind(u"pve"), Kind::pve);
    EXPECT_FALSE(cloudSyncServerKind(u"Linux"));
    EXPECT_FALSE(cloudSyncServerKind(u"rdp"));

    CloudSyncServer a = pveServer(std::nullopt);
    CloudSyncServer b = a;
    EXPECT_EQ(a, b);
    // An engaged optional holding an empty text. The difference matters on upload, where an unset
    // token identifier means a password sign-in and an empty one is refused.
    b.pveTokenID = QString();
    EXPECT_NE(a, b); // absent and present-but-empty differ
    // Restored first, so that the host is the one field that differs in the next comparison.
    b = a;
    b.host = QStringLiteral("PVE.example");
    EXPECT_NE(a, b); // no case folding
}

} // namespace
} // namespace tw::test
