// The strict decoder and the record checks on the synced configuration:
// connections, model profiles, preferences and credentials.

#include "cloud/vault/payload/PayloadTestDocuments.h"

#include <QDebug>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace payload;

// Runs tables of small edits against the strict decoder. A row of type Edge holds a name, a change
// and the verdict expected; check() applies the change to a newly built fixture, serialises it
// with bytes() and compares what verdictOf() says. Because a row starts from a valid document, its
// verdict can be traced to its own edit. Number forms that a document tree would not write are
// spliced into the serialised bytes instead. The remaining tests use the decoded records
// themselves: protocol matching, checked construction of a credential, access to its secret and
// its redacted printing.
Value base64(const QByteArray& data)
{
    return str(sjson::encodeBase64(data).toStdString());
}

// The fixture is a plain function pointer, so a function or a lambda without captures fits, and
// calling it once per row keeps one row's edit out of the next.
void check(const Edge* begin, const Edge* end, Value (*fixture)(), VaultObjectKind kind)
{
    for (const Edge* edge = begin; edge != end; ++edge) {
        Value doc = fixture();
        edge->change(doc);
        // EXPECT lets the rest of the table run after a mismatch, and the row's name in the
        // message tells which edit went wrong.
        EXPECT_EQ(verdictOf(bytes(doc), kind), edge->expected) << edge->name;
    }
}

Value rdpConnection()
{
    // Starts from the SSH document, so whatever is not set below, such as the host, stays as it is
    // there. The type and the authentication method change together because the accepted methods
    // depend on the type: RDP refuses sshPrivateKey, for example.
    Value doc = sshConnection();
    set(doc, "type", str("rdp"));
    set(doc, "authMethod", str("password"));
    set(doc, "port", integer(3389));
    return doc;
}

Value dockerConnection()
{
    // A parent without a nodeID is right for docker, though the same pair of facts makes an SSH
    // record invalid. The credential list is emptied to go with the method "none".
    Value doc = sshConnection();
    set(doc, "type", str("docker"));
    set(doc, "authMethod", str("none"));
    set(doc, "parentConnectionID", str(parentID));
    set(doc, "credentialIDs", array({}));
    return doc;
}

// A guest under a Proxmox parent, reached over SSH.
Value guestConnection()
{
    // The four fields depend on one another: the guest table shows that guestKind or guestID alone
    // is refused, and the SSH table that a parent needs a node.
    Value doc = sshConnection();
    set(doc, "parentConnectionID", str(parentID));
    set(doc, "nodeID", str("pve-node-1"));
    set(doc, "guestKind", str("qemu"));
    set(doc, "guestID", integer(100));
    return doc;
}

TEST(VaultConnectionPayload, EdgeTable)
{
    // A connection may not be its own parent. With the identity in capitals, a plain byte
    // comparison against a lower-case id would miss the match, so the rows using it require a
    // comparison that ignores letter case. Their lambdas capture the string by copy.
    const std::string upperOwnID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    // Null counts as absent: rdpDomain is refused here as "CORP" but accepted as null. Limits are
    // tried on both sides where that matters, such as port 65,535 against 65,536 and four
    // credential identities against five. Identities are compared without regard to letter case,
    // so one UUID in two spellings is a duplicate. The literal for the no-break space is split
    // before the "1" because a hex escape takes all hex digits that follow, and "\xa01" would be
    // read as a single escape.
    const Edge sshEdges[] = {
        {"the fixture", [](Value&) {}, Verdict::valid},
        {"auth pveToken", [](Value& d) { set(d, "authMethod", str("pveToken")); }, Verdict::invalidPayload},
        {"auth none", [](Value& d) { set(d, "authMethod", str("none")); }, Verdict::invalidPayload},
        {"auth password", [](Value& d) { set(d, "authMethod", str("password")); }, Verdict::valid},
        {"unknown type", [](Value& d) { set(d, "type", str("telnet")); }, Verdict::invalidPayload},
        {"with rdpDomain", [](Value& d) { set(d, "rdpDomain", str("CORP")); }, Verdict::invalidPayload},
        {"with pveRealm", [](Value& d) { set(d, "pveRealm", str("pam")); }, Verdict::invalidPayload},
        {"rdpDomain null", [](Value& d) { set(d, "rdpDomain", Value()); }, Verdict::valid},
        {"host a dotted IPv4 address", [](Value& d) { set(d, "host", str("192.168.1.20")); }, Verdict::valid},
        {"host with @", [](Value& d) { set(d, "host", str("root@web")); }, Verdict::invalidPayload},
        {"host with /", [](Value& d) { set(d, "host", str("web/1")); }, Verdict::invalidPayload},
        {"host with ?", [](Value& d) { set(d, "host", str("web?")); }, Verdict::invalidPayload},
        {"host with #", [](Value& d) { set(d, "host", str("web#1")); }, Verdict::invalidPayload},
        {"host with a space", [](Value& d) { set(d, "host", str("web 1")); }, Verdict::invalidPayload},
        {"host with a tab", [](Value& d) { set(d, "host", str("web\t1")); }, Verdict::invalidPayload},
        {"host with a no-break space", [](Value& d) { set(d, "host", str("web\xc2\xa0" "1")); },
         Verdict::invalidPayload},
        {"host blank", [](Value& d) { set(d, "host", str("")); }, Verdict::invalidPayload},
        {"port 0", [](Value& d) { set(d, "port", integer(0)); }, Verdict::invalidPayload},
        {"port 65,535", [](Value& d) { set(d, "port", integer(65535)); }, Verdict::valid},
        {"port 65,536", [](Value& d) { set(d, "port", integer(65536)); }, Verdict::invalidPayload},
        {"port -22", [](Value& d) { set(d, "port", integer(-22)); }, Verdict::invalidPayload},
        {"port as a string", [](Value& d) { set(d, "port", str("22")); }, Verdict::invalidPayload},
        {"username empty", [](Value& d) { set(d, "username", str("")); }, Verdict::valid},
        {"username of 129 bytes", [](Value& d) { set(d, "username", str(std::string(129, 'u'))); },
         Verdict::invalidPayload},
        {"displayName blank", [](Value& d) { set(d, "displayName", str(" ")); }, Verdict::invalidPayload},
        {"five credential identities",
         [](Value& d) {
             set(d, "credentialIDs", array({str(uuid(1)), str(uuid(2)), str(uuid(3)), str(uuid(4)), str(uuid(5))}));
         },
         Verdict::invalidPayload},
        {"four credential identities",
         [](Value& d) { set(d, "credentialIDs", array({str(uuid(1)), str(uuid(2)), str(uuid(3)), str(uuid(4))})); },
         Verdict::valid},
        {"two identical identities in different letter case",
         [](Value& d) {
             set(d, "credentialIDs", array({str(credentialID), str("A8098C1A-F86E-41DA-BD1A-00C04FD430C8")}));
         },
         Verdict::invalidPayload},
        {"no credential identities", [](Value& d) { set(d, "credentialIDs", array({})); }, Verdict::valid},
        {"a credential identity not a UUID", [](Value& d) { set(d, "credentialIDs", array({str("k")})); },
         Verdict::invalidPayload},
        {"relations with a bad element", [](Value& d) { set(d, "relations", array({integer(1)})); },
         Verdict::invalidPayload},
        {"relations missing", [](Value& d) { erase(d, "relations"); }, Verdict::invalidPayload},
        {"an extra key", [](Value& d) { set(d, "tags", array({})); }, Verdict::invalidPayload},
        // The parent rule.
        {"nodeID without a parent", [](Value& d) { set(d, "nodeID", str("n1")); }, Verdict::invalidPayload},
        {"parent and node without a guest",
         [](Value& d) {
             set(d, "parentConnectionID", str(parentID));
             set(d, "nodeID", str("n1"));
         },
         Verdict::valid},
        {"parent without node", [](Value& d) { set(d, "parentConnectionID", str(parentID)); },
         Verdict::invalidPayload},
        {"parent that is itself in capitals",
         [upperOwnID](Value& d) {
             set(d, "parentConnectionID", str(upperOwnID));
             set(d, "nodeID", str("n1"));
         },
         Verdict::invalidPayload},
    };
    // The type in the fixture stays ssh except in the row that sets an unknown one, so these
    // verdicts hold for SSH records and not for connections in general.
    check(std::begin(sshEdges), std::end(sshEdges), &sshConnection, VaultObjectKind::connection);

    // The guest's number runs from 1 to 2^31 - 1: zero is refused, 2,147,483,647 passes and
    // 2,147,483,648 does not. Guest kind and number come as a pair, so erasing either one makes
    // the record invalid. The last row shows that a guest may also be reached over VNC, there with
    // the method "none".
    const Edge guestEdges[] = {
        {"the guest fixture", [](Value&) {}, Verdict::valid},
        {"guestID 0", [](Value& d) { set(d, "guestID", integer(0)); }, Verdict::invalidPayload},
        {"guestID 2,147,483,647", [](Value& d) { set(d, "guestID", integer(2'147'483'647)); }, Verdict::valid},
        {"guestID 2,147,483,648", [](Value& d) { set(d, "guestID", integer(2'147'483'648)); },
         Verdict::invalidPayload},
        {"guestID without guestKind", [](Value& d) { erase(d, "guestKind"); }, Verdict::invalidPayload},
        {"guestKind without guestID", [](Value& d) { erase(d, "guestID"); }, Verdict::invalidPayload},
        {"guestKind lxc", [](Value& d) { set(d, "guestKind", str("lxc")); }, Verdict::valid},
        {"guestKind vm", [](Value& d) { set(d, "guestKind", str("vm")); }, Verdict::invalidPayload},
        {"nodeID blank", [](Value& d) { set(d, "nodeID", str(" ")); }, Verdict::invalidPayload},
        {"parent not a UUID", [](Value& d) { set(d, "parentConnectionID", str("pve")); }, Verdict::invalidPayload},
        {"as vnc",
         [](Value& d) {
             set(d, "type", str("vnc"));
             set(d, "authMethod", str("none"));
         },
         Verdict::valid},
    };
    // The unchanged fixture is the first row, so a fixture that is itself invalid shows up by name
    // and does not hide behind the rows that expect a refusal.
    check(std::begin(guestEdges), std::end(guestEdges), &guestConnection, VaultObjectKind::connection);

    // The token name and the method pveToken require each other: the token method without
    // pveTokenID is refused, and so is the password method with one. The realm must be present and
    // not blank, and a PVE record takes neither a parent nor a guest kind.
    const Edge pveEdges[] = {
        {"pveToken with its token", [](Value&) {}, Verdict::valid},
        {"pveToken without pveTokenID", [](Value& d) { erase(d, "pveTokenID"); }, Verdict::invalidPayload},
        {"password with a pveTokenID", [](Value& d) { set(d, "authMethod", str("password")); },
         Verdict::invalidPayload},
        {"password without a pveTokenID",
         [](Value& d) {
             set(d, "authMethod", str("password"));
             // The fixture comes with a pveTokenID. Without this erase the row would equal the one
             // above it and be refused.
             erase(d, "pveTokenID");
         },
         Verdict::valid},
        {"with a parentConnectionID", [](Value& d) { set(d, "parentConnectionID", str(parentID)); },
         Verdict::invalidPayload},
        {"with a guestKind", [](Value& d) { set(d, "guestKind", str("qemu")); }, Verdict::invalidPayload},
        {"without pveRealm", [](Value& d) { erase(d, "pveRealm"); }, Verdict::invalidPayload},
        {"pveRealm blank", [](Value& d) { set(d, "pveRealm", str("")); }, Verdict::invalidPayload},
        {"auth sshPrivateKey", [](Value& d) { set(d, "authMethod", str("sshPrivateKey")); },
         Verdict::invalidPayload},
        {"with rdpDomain", [](Value& d) { set(d, "rdpDomain", str("CORP")); }, Verdict::invalidPayload},
    };
    // The lambda captures nothing and so converts to the function pointer that check() takes.
    check(std::begin(pveEdges), std::end(pveEdges), [] { return pveConnection(); }, VaultObjectKind::connection);

    // An RDP domain may be blank, unlike the PVE realm, but is still bounded: 129 bytes are too
    // many. The field belongs to RDP alone among the types tried, since SSH, PVE and VNC records
    // with a domain are refused.
    const Edge rdpEdges[] = {
        {"rdp with password", [](Value&) {}, Verdict::valid},
        {"rdp with none", [](Value& d) { set(d, "authMethod", str("none")); }, Verdict::valid},
        {"rdp with sshPrivateKey", [](Value& d) { set(d, "authMethod", str("sshPrivateKey")); },
         Verdict::invalidPayload},
        {"rdp with a blank domain", [](Value& d) { set(d, "rdpDomain", str(" ")); }, Verdict::valid},
        {"rdp domain of 129 bytes", [](Value& d) { set(d, "rdpDomain", str(std::string(129, 'd'))); },
         Verdict::invalidPayload},
        {"vnc with a domain",
         [](Value& d) {
             set(d, "type", str("vnc"));
             set(d, "rdpDomain", str("CORP"));
         },
         Verdict::invalidPayload},
    };
    check(std::begin(rdpEdges), std::end(rdpEdges), &rdpConnection, VaultObjectKind::connection);

    // Docker turns the SSH parent rule round: the parent is required and a nodeID is refused. The
    // ban on being one's own parent holds here too, so it needs a row of its own beside the one in
    // the SSH table.
    const Edge dockerEdges[] = {
        {"docker under its host", [](Value&) {}, Verdict::valid},
        {"docker without a parent", [](Value& d) { erase(d, "parentConnectionID"); }, Verdict::invalidPayload},
        {"docker whose parent is itself in capitals",
         [upperOwnID](Value& d) { set(d, "parentConnectionID", str(upperOwnID)); }, Verdict::invalidPayload},
        {"docker with password", [](Value& d) { set(d, "authMethod", str("password")); }, Verdict::invalidPayload},
        {"docker with a node", [](Value& d) { set(d, "nodeID", str("n1")); }, Verdict::invalidPayload},
    };
    check(std::begin(dockerEdges), std::end(dockerEdges), &dockerConnection, VaultObjectKind::connection);
}

// Integers are read exactly, never through a double: a number written with
// a fraction or an exponent is no integer, and values past 2^63 - 1 are no
// 64-bit signed integer.
TEST(VaultConnectionPayload, IntegerFieldsTakeOnlyIntegerLiterals)
{
    // One literal is tried in both integer fields, with a verdict for either, because their ranges
    // differ even though these rows happen to agree.
    struct Case {
        // Goes into the document without quotes, so it is read as a JSON number, or as a boolean
        // in the last row. 2^63 - 1 fits 64 bits and fails only on the field's range; 2^64 - 1
        // would turn into -1 and 2^64 into 0 if the reader wrapped around. "22.0" and "2.2e1" both
        // equal the accepted 22, so it is their spelling that gets them refused.
        const char* text;
        Verdict port;
        Verdict guestID;
    } cases[] = {
        {"22", Verdict::valid, Verdict::valid},
        {"9223372036854775807", Verdict::invalidPayload, Verdict::invalidPayload},
        {"9223372036854775808", Verdict::invalidPayload, Verdict::invalidPayload},
        {"18446744073709551615", Verdict::invalidPayload, Verdict::invalidPayload},
        {"18446744073709551616", Verdict::invalidPayload, Verdict::invalidPayload},
        {"-9223372036854775808", Verdict::invalidPayload, Verdict::invalidPayload},
        {"1e3", Verdict::invalidPayload, Verdict::invalidPayload},
        {"1.0", Verdict::invalidPayload, Verdict::invalidPayload},
        {"22.0", Verdict::invalidPayload, Verdict::invalidPayload},
        {"2.2e1", Verdict::invalidPayload, Verdict::invalidPayload},
        {"true", Verdict::invalidPayload, Verdict::invalidPayload},
    };
    // The replacement in the loop searches for exactly this number, so the two have to be changed
    // together.
    Value guest = guestConnection();
    set(guest, "guestID", integer(4242));
    // Serialised once and used as a template; the loop works on edited copies. The search texts
    // have no space after the colon and therefore rely on bytes() writing compact JSON.
    const QByteArray portDoc = bytes(sshConnection());
    const QByteArray guestDoc = bytes(guest);
    for (const Case& c : cases) {
        // Splices the literal in place of the fixture's 22. If that text were not found, the
        // document would not carry the literal and the verdict would say nothing about it.
        EXPECT_EQ(verdictOf(replaced(portDoc, "\"port\":22", QByteArray("\"port\":").append(c.text)),
                            VaultObjectKind::connection),
                  c.port)
            << "port " << c.text;
        // Only the guest's number changes here. The port in this document stays valid, so a
        // refusal comes from guestID.
        EXPECT_EQ(verdictOf(replaced(guestDoc, "\"guestID\":4242", QByteArray("\"guestID\":").append(c.text)),
                            VaultObjectKind::connection),
                  c.guestID)
            << "guestID " << c.text;
    }
}

TEST(VaultModelProfilePayload, EdgeTable)
{
    const Edge edges[] = {
        {"the fixture", [](Value&) {}, Verdict::valid},
        {"scheme in capitals", [](Value& d) { set(d, "endpoint", str("HTTPS://api.openai.example/v1")); },
         Verdict::valid},
        {"http", [](Value& d) { set(d, "endpoint", str("http://localhost:11434")); }, Verdict::valid},
        {"ftp", [](Value& d) { set(d, "endpoint", str("ftp://api.openai.example/v1")); }, Verdict::invalidPayload},
        {"no scheme", [](Value& d) { set(d, "endpoint", str("api.openai.example/v1")); }, Verdict::invalidPayload},
        {"no host", [](Value& d) { set(d, "endpoint", str("https:///v1")); }, Verdict::invalidPayload},
        {"no authority", [](Value& d) { set(d, "endpoint", str("https:v1")); }, Verdict::invalidPayload},
        {"user information", [](Value& d) { set(d, "endpoint", str("https://me@api.openai.example/v1")); },
         Verdict::invalidPayload},
        {"user and password", [](Value& d) { set(d, "endpoint", str("https://me:pw@api.openai.example/")); },
         Verdict::invalidPayload},
        {"a query", [](Value& d) { set(d, "endpoint", str("https://api.openai.example/v1?key=1")); },
         Verdict::invalidPayload},
        {"a bare question mark", [](Value& d) { set(d, "endpoint", str("https://api.openai.example/v1?")); },
         Verdict::invalidPayload},
        {"a fragment", [](Value& d) { set(d, "endpoint", str("https://api.openai.example/v1#x")); },
         Verdict::invalidPayload},
        {"a bare hash sign", [](Value& d) { set(d, "endpoint", str("https://api.openai.example/#")); },
         Verdict::invalidPayload},
        {"a space", [](Value& d) { set(d, "endpoint", str("https://api.openai example/")); },
         Verdict::invalidPayload},
        {"a port and a long path",
         [](Value& d) { set(d, "endpoint", str("https://api.openai.example:8443/" + std::string(1500, 'p'))); },
         Verdict::valid},
        {"endpoint of 2,048 bytes",
         [](Value& d) { set(d, "endpoint", str("https://a.example/" + std::string(2048 - 18, 'p'))); },
         Verdict::valid},
        {"endpoint of 2,049 bytes",
         [](Value& d) { set(d, "endpoint", str("https://a.example/" + std::string(2049 - 18, 'p'))); },
         Verdict::invalidPayload},
        {"name of 1,024 bytes", [](Value& d) { set(d, "name", str(std::string(1024, 'n'))); }, Verdict::valid},
        {"name of 1,025 bytes", [](Value& d) { set(d, "name", str(std::string(1025, 'n'))); },
         Verdict::invalidPayload},
        {"name of only spaces", [](Value& d) { set(d, "name", str("    ")); }, Verdict::invalidPayload},
        {"provider of 129 bytes", [](Value& d) { set(d, "provider", str(std::string(129, 'p'))); },
         Verdict::invalidPayload},
        {"model blank", [](Value& d) { set(d, "model", str("")); }, Verdict::invalidPayload},
        {"unknown protocol text", [](Value& d) { set(d, "protocol", str("chatCompletions")); }, Verdict::valid},
        {"protocol blank", [](Value& d) { set(d, "protocol", str(" ")); }, Verdict::invalidPayload},
        {"networkRoute system", [](Value& d) { set(d, "networkRoute", str("system")); }, Verdict::invalidPayload},
        {"networkRoute systemProxy", [](Value& d) { set(d, "networkRoute", str("systemProxy")); }, Verdict::valid},
        {"no credentialID", [](Value& d) { erase(d, "credentialID"); }, Verdict::valid},
        {"credentialID not a UUID", [](Value& d) { set(d, "credentialID", str("key-1")); }, Verdict::invalidPayload},
        {"key protocolName instead of protocol",
         [](Value& d) {
             // The record's field is called protocolName, but the key in the document is protocol.
             // The row moves the value to the field's name to prove that this name is not accepted
             // as a key.
             erase(d, "protocol");
             set(d, "protocolName", str("openAIResponses"));
         },
         Verdict::invalidPayload},
        {"id not a UUID", [](Value& d) { set(d, "id", str("profile")); }, Verdict::invalidPayload},
    };
    // An unknown protocol passing here does not mean that a caller can use it; the test below
    // covers that side.
    check(std::begin(edges), std::end(edges), &modelProfile, VaultObjectKind::modelProfile);
}

TEST(VaultModelProfilePayload, UsesProtocolMatchesRawTextsOnly)
{
    // Copies the record out of the payload. The payload is a temporary that ends with this
    // statement, so a kept pointer would dangle, and the copy can be edited below.
    VaultModelProfilePayload profile =
        *VaultPayload::validating(bytes(modelProfile()), VaultObjectKind::modelProfile).get<VaultModelProfilePayload>();
    // The list names the protocols a caller accepts, and one match is enough. An empty list
    // therefore matches nothing, as the third check shows.
    EXPECT_TRUE(profile.usesProtocol({VaultModelProtocol::openAIResponses}));
    EXPECT_FALSE(profile.usesProtocol({VaultModelProtocol::openAIChatCompletions}));
    EXPECT_FALSE(profile.usesProtocol({}));
    // The decoder lets this text through, but it is not the wire name of any of the four protocols
    // listed. It must not be taken for openAIChatCompletions merely because it resembles it.
    profile.protocolName = "chatCompletions";
    EXPECT_FALSE(profile.usesProtocol({VaultModelProtocol::openAIChatCompletions, VaultModelProtocol::openAIResponses,
                                       VaultModelProtocol::anthropicMessages,
                                       VaultModelProtocol::googleGenerateContent}));
}

TEST(VaultPreferencesPayload, EdgeTable)
{
    // The threshold is a real number from 0 to 100 with both ends included, and it may be absent
    // or null. Appearance is matched with its letter case, so "dark" passes and "Dark" does not.
    // Language is not checked against a list: up to 64 bytes of text that is not blank will do.
    const Edge edges[] = {
        {"the fixture", [](Value&) {}, Verdict::valid},
        {"threshold 0", [](Value& d) { set(d, "alertThreshold", integer(0)); }, Verdict::valid},
        {"threshold 100", [](Value& d) { set(d, "alertThreshold", Value::number(100.0)); }, Verdict::valid},
        {"threshold -0.5", [](Value& d) { set(d, "alertThreshold", Value::number(-0.5)); }, Verdict::invalidPayload},
        {"threshold 100.5", [](Value& d) { set(d, "alertThreshold", Value::number(100.5)); },
         Verdict::invalidPayload},
        {"threshold absent", [](Value& d) { erase(d, "alertThreshold"); }, Verdict::valid},
        {"threshold null", [](Value& d) { set(d, "alertThreshold", Value()); }, Verdict::valid},
        {"threshold a string", [](Value& d) { set(d, "alertThreshold", str("50")); }, Verdict::invalidPayload},
        {"appearance dark", [](Value& d) { set(d, "appearance", str("dark")); }, Verdict::valid},
        {"appearance Dark", [](Value& d) { set(d, "appearance", str("Dark")); }, Verdict::invalidPayload},
        {"language blank", [](Value& d) { set(d, "language", str(" ")); }, Verdict::invalidPayload},
        {"language of 64 bytes", [](Value& d) { set(d, "language", str(std::string(64, 'l'))); }, Verdict::valid},
        {"language of 65 bytes", [](Value& d) { set(d, "language", str(std::string(65, 'l'))); },
         Verdict::invalidPayload},
        {"any language text", [](Value& d) { set(d, "language", str("tlh")); }, Verdict::valid},
        {"defaultModelID not a UUID", [](Value& d) { set(d, "defaultModelID", str("gpt")); },
         Verdict::invalidPayload},
        {"an extra key", [](Value& d) { set(d, "fontSize", integer(12)); }, Verdict::invalidPayload},
    };
    check(std::begin(edges), std::end(edges), &preferences, VaultObjectKind::preferences);

    // Numbers a tree would not write: an exponent form within the range, and
    // values JSON can state but a double cannot hold finitely.
    const QByteArray doc = bytes(preferences());
    // The fixture's threshold is the text 85.5, which is what gets replaced. 5e1 is 50 and within
    // the range; unlike the integer fields, this one takes an exponent.
    EXPECT_EQ(verdictOf(replaced(doc, "85.5", "5e1"), VaultObjectKind::preferences), Verdict::valid);
    // The same notation with a value of 1,000 is refused for its range, not for its form.
    EXPECT_EQ(verdictOf(replaced(doc, "85.5", "1e3"), VaultObjectKind::preferences), Verdict::invalidPayload);
    // The largest finite double is about 1.8e308, so this value cannot be held and must be
    // refused, not clamped to 100.
    EXPECT_EQ(verdictOf(replaced(doc, "85.5", "1e400"), VaultObjectKind::preferences), Verdict::invalidPayload);
    // Negative zero compares equal to zero and so is not below the lower bound, while -0.5 in the
    // table is.
    EXPECT_EQ(verdictOf(replaced(doc, "85.5", "-0"), VaultObjectKind::preferences), Verdict::valid);
}

TEST(VaultCredentialPayload, EdgeTable)
{
    // Fingerprints of 31, 32 and 33 bytes all take 44 Base64 characters, so the decoded length has
    // to be checked and not the length of the text. Base64 itself is read strictly: "aGk" has
    // three characters where padding would make four, and "_" belongs to the URL-safe alphabet,
    // which uses it in place of "/". The secret of 48,000 bytes becomes 64,000 characters.
    const Edge edges[] = {
        {"the fixture", [](Value&) {}, Verdict::valid},
        {"31-byte fingerprint", [](Value& d) { set(d, "bindingFingerprint", base64(QByteArray(31, 'f'))); },
         Verdict::invalidPayload},
        {"33-byte fingerprint", [](Value& d) { set(d, "bindingFingerprint", base64(QByteArray(33, 'f'))); },
         Verdict::invalidPayload},
        {"secret of 48,000 bytes", [](Value& d) { set(d, "secret", base64(QByteArray(48'000, 's'))); },
         Verdict::valid},
        {"empty secret", [](Value& d) { set(d, "secret", str("")); }, Verdict::invalidPayload},
        {"secret without padding", [](Value& d) { set(d, "secret", str("aGk")); }, Verdict::invalidPayload},
        {"secret in URL-safe Base64", [](Value& d) { set(d, "secret", str("__8=")); }, Verdict::invalidPayload},
        {"id not a UUID", [](Value& d) { set(d, "id", str("credential")); }, Verdict::invalidPayload},
        {"bindingID not a UUID", [](Value& d) { set(d, "bindingID", str("web-01")); }, Verdict::invalidPayload},
        {"unknown credential type", [](Value& d) { set(d, "credentialType", str("token")); },
         Verdict::invalidPayload},
        {"credential type in capitals", [](Value& d) { set(d, "credentialType", str("Password")); },
         Verdict::invalidPayload},
        {"an extra key", [](Value& d) { set(d, "label", str("x")); }, Verdict::invalidPayload},
        {"secret missing", [](Value& d) { erase(d, "secret"); }, Verdict::invalidPayload},
    };
    // As with the PVE table, a lambda without captures supplies the function pointer, and a new
    // credential is built for each row.
    check(std::begin(edges), std::end(edges), [] { return credential(); }, VaultObjectKind::credential);
}

TEST(VaultCredentialPayload, CheckedConstruction)
{
    const QByteArray fingerprint(32, '\x01');
    // Varies the identity, the fingerprint and the number of secret bytes, and keeps the binding
    // identity and the type fixed. What the secret contains plays no part in these checks.
    const auto make = [&](std::string id, QByteArray print, std::size_t secretBytes) {
        return VaultCredentialPayload::make(std::move(id), connectionID, VaultCredentialType::password,
                                            std::move(print), VaultSecretBytes(secretBytes));
    };
    EXPECT_NO_THROW(make(credentialID, fingerprint, 1));
    // The upper bound of 65,536 bytes is included; the next line goes one byte past it.
    EXPECT_NO_THROW(make(credentialID, fingerprint, 65'536));
    EXPECT_THROW(make(credentialID, fingerprint, 65'537), VaultError);
    // An empty secret is refused here as it is in the decoder's table, so neither way of getting a
    // credential yields one without a secret.
    EXPECT_THROW(make(credentialID, fingerprint, 0), VaultError);
    EXPECT_THROW(make(credentialID, QByteArray(31, '\x01'), 8), VaultError);
    EXPECT_THROW(make(credentialID, QByteArray(33, '\x01'), 8), VaultError);
    EXPECT_THROW(make("not-a-uuid", fingerprint, 8), VaultError);
    // Calls the factory directly because the helper always passes a valid binding identity, and
    // that is the argument to be refused here.
    EXPECT_THROW(VaultCredentialPayload::make(credentialID, "web-01", VaultCredentialType::password, fingerprint,
                                              VaultSecretBytes(8)),
                 VaultError);
}

TEST(VaultCredentialPayload, DecodesTheSecretAndPrintsRedacted)
{
    const VaultPayload payload = VaultPayload::validating(bytes(credential()), VaultObjectKind::credential);
    // Points into payload, which outlives its use here. It would be null if the payload held
    // another kind of record, hence the ASSERT before the first access.
    const auto* record = payload.get<VaultCredentialPayload>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->credentialType(), VaultCredentialType::sshPrivateKey);
    EXPECT_EQ(record->bindingFingerprint(), QByteArray(32, '\x5a'));
    // The secret is seen only inside the callback, as a view of its decoded bytes; just the result
    // of the comparison comes out.
    EXPECT_TRUE(record->withSecret([](QByteArrayView secret) { return secret == "hunter2-hunter2"; }));

    QString printed;
    // The record and its wire form are printed separately, as both hold the secret. The QDebug
    // object is a temporary that ends with this statement, so its output has reached the string
    // before it is read.
    QDebug(&printed) << *record << record->wire();
    // QDebug puts a space after each item, which gives the one between the two names; trimmed()
    // removes the last.
    EXPECT_EQ(printed.trimmed().toStdString(), "VaultCredentialPayload(<redacted>) VaultCredentialPayload::Wire(<redacted>)");
    EXPECT_FALSE(printed.contains("hunter2"));
    // Three bytes of 0x5a split into the six-bit values 22, 37, 41 and 26, which Base64 writes as
    // "Wlpa". The fingerprint repeats that byte, so this piece would appear if its encoded form
    // leaked into the output.
    EXPECT_FALSE(printed.contains("WlpaWlpa")); // the fingerprint's Base64
}

} // namespace
} // namespace tw::test
