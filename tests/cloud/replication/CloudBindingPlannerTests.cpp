// The credential binding planner: a table of snapshots and the plans they
// give (eligible objects with their credentials, issues in their order),
// the failures that end planning, and the small values around it.
//
// Objects are named by short aliases; an alias's UUID carries the alias's
// bytes in its last group, so aliases sort as their UUIDs do and the
// expected plans read in alias order.

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/replication/CloudBindingPlanner.h"
#include "cloud/vault/VaultErrors.h"

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tw::test {
namespace {

using Reason = CloudBindingIssueReason;
using Type = VaultCredentialType;
using Auth = VaultConnectionAuthMethod;

// "00000000-0000-4000-8000-" and the alias's bytes in hex, padded with 0.
std::string uuid(const std::string& alias)
{
    // Each byte becomes two hex digits, so "k1" (0x6b, 0x31) gives "6b31" and, once padded, ends
    // the UUID with 6b3100000000. Both digits keep byte order, which is what makes the UUIDs sort
    // like the aliases.
    static const char* digits = "0123456789abcdef";
    std::string tail;
    // The loop variable is unsigned because a signed char above 127 would shift to a negative
    // index into digits.
    for (unsigned char c : alias) {
        tail += digits[c >> 4];
        tail += digits[c & 15];
    }
    // The resize pads short aliases and also cuts long ones. Only the first six bytes of an alias
    // count, so aliases have to differ within them to stay distinct objects.
    tail.resize(12, '0');
    return "00000000-0000-4000-8000-" + tail;
}

// Changes letters only: the tail 6b3100000000 of "k1" becomes 6B3100000000, while digits and
// hyphens stay. The inner cast is needed because std::toupper is undefined for negative char
// values.
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Issuer, subject and the third ID are fixed, so two scopes made here differ in the vault ID
// alone. That lets a test blame a scope failure on the vault.
VaultScope scopeOf(const char* vault)
{
    return VaultScope::validated(QStringLiteral("https://id.example/realms/tw"), QStringLiteral("subject-1"),
                                 QStringLiteral("6f1c1f44-8d53-4b36-9d2e-3a1f0c55e001"), QString::fromLatin1(vault));
}

const VaultScope& scope()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid
    // and every snapshot compares against the same value.
    static const VaultScope value = scopeOf("0b7b7f0e-2a55-4d0c-9f3e-5d9b1a4c7e10");
    return value;
}

// Takes credentials as aliases and keeps their order, which the plan's credential lists are
// checked against. Nothing here creates the credentials themselves: a listed alias stays missing
// until a test adds a matching payload.
VaultConnectionPayload connection(const std::string& alias, Auth auth, std::vector<std::string> credentials)
{
    VaultConnectionPayload c;
    c.id = uuid(alias);
    c.type = VaultConnectionType::ssh;
    c.displayName = "web " + alias;
    c.host = "web-" + alias + ".example";
    c.port = 22;
    c.username = "ops";
    c.authMethod = auth;
    for (const std::string& credential : credentials)
        c.credentialIDs.push_back(uuid(credential));
    return c;
}

// An RDP desktop: the kind that may go without authentication.
VaultConnectionPayload desktop(const std::string& alias, std::vector<std::string> credentials = {})
{
    // Starts from the SSH connection and then replaces type and port, so a caller that wants
    // relations or a parent sets them on the returned value.
    VaultConnectionPayload c = connection(alias, Auth::none, std::move(credentials));
    c.type = VaultConnectionType::rdp;
    c.port = 3389;
    return c;
}

// Only the target's ID varies. The target need not be in the snapshot, which is how the missing
// relation cases are made.
CloudResource relation(const std::string& alias)
{
    return CloudResource{uuid(alias), "host", "web", "web"};
}

// The protocol is plain text here, so a test can hand over a name that matches no known protocol
// and leave the verdict to the planner. With no credential alias, credentialID stays unset and the
// profile asks for no key.
VaultModelProfilePayload model(const std::string& alias, std::optional<std::string> credential,
                               std::string protocol = "openAIResponses")
{
    VaultModelProfilePayload m;
    m.id = uuid(alias);
    m.name = "model " + alias;
    m.provider = "openai";
    m.endpoint = "https://api.example/v1";
    m.model = "gpt";
    m.protocolName = std::move(protocol);
    if (credential)
        m.credentialID = uuid(*credential);
    return m;
}

// The secret is derived from the alias, so a test can tell whose secret reached a plan entry, not
// just that there is one.
QByteArray secretOf(const std::string& alias)
{
    return QByteArray("secret of ") + QByteArray::fromStdString(alias);
}

// Takes owner, type and fingerprint as told and checks none of them against each other. Use it for
// credentials that nothing names or that are meant not to fit; credentialFor makes the fitting
// ones.
VaultCredentialPayload credential(const std::string& alias, const std::string& owner, Type type,
                                  QByteArray fingerprint)
{
    return VaultCredentialPayload::make(uuid(alias), uuid(owner), type, std::move(fingerprint),
                                        VaultSecretBytes::copyOf(secretOf(alias)));
}

// A credential that fits its connection.
VaultCredentialPayload credentialFor(const std::string& alias, const VaultConnectionPayload& owner, Type type)
{
    // The fingerprint is computed from the owner as it is at this call and for this type. Set the
    // owner's fields first: changing its host afterwards leaves the credential stale, which some
    // cases do on purpose.
    VaultCredentialPayload out =
        VaultCredentialPayload::make(uuid(alias), owner.id, type, owner.bindingFingerprint(type),
                                     VaultSecretBytes::copyOf(secretOf(alias)));
    return out;
}

// The model profile counterpart: the type is fixed to apiKey and the fingerprint takes no type. A
// changed endpoint makes it stale just as a changed host does for a connection.
VaultCredentialPayload credentialFor(const std::string& alias, const VaultModelProfilePayload& owner)
{
    return VaultCredentialPayload::make(uuid(alias), owner.id, Type::apiKey, owner.bindingFingerprint(),
                                        VaultSecretBytes::copyOf(secretOf(alias)));
}

QByteArray someFingerprint()
{
    // The same 32 bytes for every caller, for credentials whose fingerprint is not what decides
    // the case.
    return QByteArray(32, '\x5a');
}

// Builds one snapshot; every input at server revision 3 unless told.
class Snapshot {
public:
    // The snapshot has a scope of its own besides the one stored with each input. Both start as
    // scope(); addIn is the way to make them disagree.
    Snapshot() { value_.scope = scope(); }

    // Wraps any payload type in a VaultPayload and returns the builder for chaining. Inputs are
    // kept in call order with no check for repeats, so adding one record twice is how duplicates
    // are made.
    template <typename Record>
    Snapshot& add(Record record, CloudBindingVersion version = CloudBindingVersion::server(3))
    {
        value_.inputs.push_back({scope(), VaultPayload(std::move(record)), version});
        return *this;
    }
    template <typename Record> Snapshot& addIn(const VaultScope& other, Record record)
    {
        value_.inputs.push_back({other, VaultPayload(std::move(record)), CloudBindingVersion::server(3)});
        return *this;
    }
    // Blocks the ID only. The credential has to be added separately if the case needs it to be
    // present.
    Snapshot& block(const std::string& alias)
    {
        value_.blockedCredentials.insert(QString::fromStdString(uuid(alias)));
        return *this;
    }
    // Moves the snapshot out, so take() comes last and the builder is not to be used after it. It
    // returns by value, which keeps the result valid when the builder was a temporary in a chain.
    CloudBindingSnapshot take() { return std::move(value_); }

private:
    CloudBindingSnapshot value_;
};

// The alias of a lower-cased UUID made by uuid().
std::string aliasOf(const std::string& id)
{
    // The fixed prefix is 24 characters long, hyphens included, so this leaves the 12 hex digits
    // of the last group.
    std::string tail = id.substr(24);
    std::string alias;
    // Reads two digits at a time and stops at the first zero byte, which is the padding:
    // 6b3100000000 gives 'k', '1', then ends. std::stoi takes hex digits in either case, so the
    // rendered alias says nothing about the ID's capitals.
    for (std::size_t i = 0; i + 1 < tail.size(); i += 2) {
        const int byte = std::stoi(tail.substr(i, 2), nullptr, 16);
        if (byte == 0)
            break;
        alias += static_cast<char>(byte);
    }
    return alias;
}

// Issues hold their ID as a QString while configurations hold a std::string; this overload lets
// render treat both alike.
std::string aliasOf(const QString& id)
{
    return aliasOf(id.toStdString());
}

// A plan flattened to text, so expectations stay short and a failed comparison prints readable
// names. Order is kept and therefore compared. Versions, secrets and fingerprints are left out;
// EligibleEntriesCarryTheirInputs checks versions and secrets.
struct Rendered {
    std::vector<std::string> models;      // "m1" or "m1+k1"
    std::vector<std::string> connections; // "c1[k1,k2]"
    std::vector<std::string> issues;      // "connection/c1 missingCredential"
};

Rendered render(const CloudBindingPlan& plan)
{
    Rendered out;
    for (const CloudEligibleModel& m : plan.models)
        out.models.push_back(aliasOf(m.config.id) + (m.credential ? "+" + aliasOf(m.credential->payload.id()) : ""));
    for (const CloudEligibleConnection& c : plan.connections) {
        std::string text = aliasOf(c.config.id) + "[";
        for (std::size_t i = 0; i < c.credentials.size(); ++i) {
            // Puts a comma before every credential but the first, so a connection without any
            // renders as "c1[]" and one with two as "c1[k1,k2]".
            if (i)
                text += ',';
            text += aliasOf(c.credentials[i].payload.id());
        }
        out.connections.push_back(text + "]");
    }
    for (const CloudBindingIssue& issue : plan.issues)
        out.issues.push_back(std::string(rawValue(issue.kind)) + "/" + aliasOf(issue.id) + " "
                             + std::string(rawValue(issue.reason)));
    return out;
}

// Offers every known protocol, so an unsupportedProtocol issue in the table comes from the
// profile's protocol name and not from a narrow caller.
CloudBindingPlan plan(const CloudBindingSnapshot& snapshot)
{
    return snapshot.makePlan({allVaultModelProtocols.begin(), allVaultModelProtocols.end()});
}

// One row of the table. The snapshot is a function, so each is built inside the loop when its row
// runs, and a row can prepare its payloads with local variables.
struct PlanCase {
    const char* name;
    std::function<CloudBindingSnapshot()> snapshot;
    std::vector<std::string> models;
    std::vector<std::string> connections;
    std::vector<std::string> issues;
};

TEST(CloudBindingPlanner, PlanTable)
{
    const PlanCase cases[] = {
        {"an empty snapshot", [] { return Snapshot().take(); }, {}, {}, {}},
        {"conversations, task receipts and preferences change nothing",
         [] {
             VaultConversationPayload conversation;
             conversation.id = uuid("v1");
             conversation.title = "t";
             conversation.updatedAt = "2026-03-01T09:15:00Z";
             VaultTaskReceiptPayload receipt{uuid("r1"), "agent", "completed", "", "2026-03-01T09:15:00Z"};
             VaultPreferencesPayload preferences{uuid("p1"), "zh-Hans", "system", std::nullopt, std::nullopt};
             // Their versions are not examined either.
             return Snapshot()
                 .add(conversation, CloudBindingVersion::server(0))
                 .add(receipt)
                 .add(preferences, CloudBindingVersion::local(0))
                 .take();
         },
         {}, {}, {}},
        {"a password connection with its credential, local versions",
         [] {
             // The credential goes in ahead of its connection, so a match cannot depend on the
             // owner having been seen first.
             const auto c = connection("c1", Auth::password, {"k1"});
             return Snapshot()
                 .add(credentialFor("k1", c, Type::password), CloudBindingVersion::local(2))
                 .add(c, CloudBindingVersion::local(1))
                 .take();
         },
         {}, {"c1[k1]"}, {}},
        {"an ID in capitals is the same object and the same credential",
         [] {
             auto c = connection("c1", Auth::password, {});
             // The list holds the tail 6B3100000000 while the credential's own ID ends in
             // 6b3100000000, and the two still have to meet.
             c.credentialIDs = {upper(uuid("k1"))};
             c.id = upper(c.id);
             auto k = credentialFor("k1", c, Type::password);
             return Snapshot().add(c).add(std::move(k)).take();
         },
         {}, {"c1[k1]"}, {}},
        {"two connections differing in case, a third copy: one duplicate issue",
         [] {
             auto lower = connection("c1", Auth::none, {});
             lower.type = VaultConnectionType::rdp;
             auto capital = lower;
             capital.id = upper(lower.id);
             // Three inputs with one key give a single issue, and no copy survives: the plan does
             // not fall back on the first one.
             return Snapshot().add(lower).add(capital).add(lower).take();
         },
         {}, {}, {"connection/c1 duplicateObject"}},
        {"a relation or a parent naming a dropped duplicate",
         [] {
             // Since both copies of c1 are dropped, c2 and c3 are judged as if c1 had never been
             // there, one through its relation and the other through its parent.
             const auto dup = desktop("c1");
             auto byRelation = desktop("c2");
             byRelation.relations = {relation("c1")};
             auto byParent = desktop("c3");
             byParent.parentConnectionID = uuid("c1");
             byParent.nodeID = "pve-1";
             return Snapshot().add(dup).add(dup).add(byRelation).add(byParent).take();
         },
         {}, {},
         {"connection/c1 duplicateObject", "connection/c2 missingRelation", "connection/c3 missingRelation"}},
        {"a relation to itself and one to a present connection, a parent present",
         [] {
             // The references form a circle: c1 points at itself and at c2, and c2 has c1 as its
             // parent. Both are eligible, because a reference only needs its target to be present.
             auto self = desktop("c1");
             self.relations = {relation("c1"), relation("c2")};
             auto child = desktop("c2");
             child.parentConnectionID = uuid("c1");
             child.nodeID = "pve-1";
             return Snapshot().add(self).add(child).take();
         },
         {}, {"c1[]", "c2[]"}, {}},
        {"a relation to a connection the snapshot does not hold",
         [] {
             // "zz" is the alias used throughout for an object that no input holds.
             auto c = desktop("c1");
             c.relations = {relation("zz")};
             return Snapshot().add(c).take();
         },
         {}, {}, {"connection/c1 missingRelation"}},
        {"no authentication but a credential that names it",
         [] {
             // A credential counts as bound only through an eligible owner. Refusing c1 therefore
             // leaves k1 over, and one cause gives two issues; the later cases with a refused
             // owner follow the same pattern.
             return Snapshot()
                 .add(desktop("c1", {"k1"}))
                 .add(credential("k1", "c1", Type::password, someFingerprint()))
                 .take();
         },
         {}, {}, {"connection/c1 credentialMismatch", "credential/k1 unboundCredential"}},
        {"a password connection listing no credential",
         [] { return Snapshot().add(connection("c1", Auth::password, {})).take(); }, {}, {},
         {"connection/c1 missingCredential"}},
        {"one credential missing beside a good one",
         [] {
             // One missing credential refuses the whole connection: it is not planned with just
             // k1, and k1 ends up unbound although it fits.
             const auto c = connection("c1", Auth::password, {"k0", "k1"});
             return Snapshot().add(c).add(credentialFor("k1", c, Type::password)).take();
         },
         {}, {}, {"connection/c1 missingCredential", "credential/k1 unboundCredential"}},
        {"a private key and its passphrase, in the listed order",
         [] {
             // The passphrase k2 is listed before the key k1, against both alias order and the
             // order of the inputs. The expected "c1[k2,k1]" shows that the connection's own list
             // decides.
             const auto c = connection("c1", Auth::sshPrivateKey, {"k2", "k1"});
             return Snapshot()
                 .add(credentialFor("k1", c, Type::sshPrivateKey))
                 .add(credentialFor("k2", c, Type::sshKeyPassphrase))
                 .add(c)
                 .take();
         },
         {}, {"c1[k2,k1]"}, {}},
        {"two private keys",
         [] {
             // Each key fits the connection by owner, type and fingerprint. What is refused is the
             // combination, so the check has to look at the credentials together as well as one by
             // one.
             const auto c = connection("c1", Auth::sshPrivateKey, {"k1", "k2"});
             return Snapshot()
                 .add(credentialFor("k1", c, Type::sshPrivateKey))
                 .add(credentialFor("k2", c, Type::sshPrivateKey))
                 .add(c)
                 .take();
         },
         {}, {},
         {"connection/c1 credentialMismatch", "credential/k1 unboundCredential", "credential/k2 unboundCredential"}},
        {"a passphrase without its key",
         [] {
             // The opposite combination fault: a passphrase may go with a private key but cannot
             // stand in for one.
             const auto c = connection("c1", Auth::sshPrivateKey, {"k1"});
             return Snapshot().add(credentialFor("k1", c, Type::sshKeyPassphrase)).add(c).take();
         },
         {}, {}, {"connection/c1 credentialMismatch", "credential/k1 unboundCredential"}},
        {"a credential of another connection, one with a stale fingerprint, one of a type that does not suit",
         [] {
             const auto c1 = connection("c1", Auth::password, {"k2"});
             auto c2 = connection("c2", Auth::password, {"k3"});
             auto c3 = connection("c3", Auth::password, {"k4"});
             // The copy keeps c2's ID and type, so k3 still names the right owner and only the
             // fingerprint, taken from the other host, gives it away.
             auto moved = c2;
             moved.host = "elsewhere.example";
             return Snapshot()
                 .add(c1)
                 .add(c2)
                 .add(c3)
                 // Made for c2, listed by c1.
                 .add(credentialFor("k2", c2, Type::password))
                 // Made before c2's host changed.
                 .add(credentialFor("k3", moved, Type::password))
                 // A token is no password credential.
                 .add(credential("k4", "c3", Type::pveToken, someFingerprint()))
                 .take();
         },
         {}, {},
         {"connection/c1 credentialMismatch", "connection/c2 credentialMismatch", "connection/c3 credentialMismatch",
          "credential/k2 unboundCredential", "credential/k3 unboundCredential", "credential/k4 unboundCredential"}},
        {"a blocked credential wins over a missing relation; an ID in capitals is blocked too",
         [] {
             // An object gets one reason at most. c1 has both a blocked credential and a missing
             // relation, and only the conflict is reported.
             auto c1 = connection("c1", Auth::password, {"k1"});
             c1.relations = {relation("zz")};
             auto c2 = connection("c2", Auth::password, {});
             // The blocked set holds k2's ID in lower case while the connection lists it in
             // capitals, so the lookup has to go by the lower-cased ID.
             c2.credentialIDs = {upper(uuid("k2"))};
             return Snapshot()
                 .add(c1)
                 .add(credentialFor("k1", c1, Type::password))
                 .add(c2)
                 .add(credentialFor("k2", c2, Type::password))
                 .block("k1")
                 .block("k2")
                 .take();
         },
         {}, {},
         {"connection/c1 credentialConflict", "connection/c2 credentialConflict", "credential/k1 unboundCredential",
          "credential/k2 unboundCredential"}},
        {"a model profile without a credential",
         [] { return Snapshot().add(model("m1", std::nullopt)).take(); }, {"m1"}, {}, {}},
        {"a model profile with its API key",
         [] {
             const auto m = model("m1", "k1");
             return Snapshot().add(m).add(credentialFor("k1", m), CloudBindingVersion::local(4)).take();
         },
         {"m1+k1"}, {}, {}},
        {"an unknown protocol, whatever its credential",
         [] {
             // The name differs from "openAIResponses" only in its first letter, so protocol names
             // match by exact case. The key k1 fits, yet the protocol decides, and k1 is left
             // unbound.
             const auto m = model("m1", "k1", "OpenAIResponses");
             return Snapshot().add(model("m0", std::nullopt, "ollama")).add(m).add(credentialFor("k1", m)).take();
         },
         {}, {},
         {"modelProfile/m0 unsupportedProtocol", "modelProfile/m1 unsupportedProtocol",
          "credential/k1 unboundCredential"}},
        {"model profiles whose credential is blocked, missing, another's, a password or stale",
         [] {
             // One profile for each way a key can fail: k1 is blocked, k0 is never added, k3 is
             // made for m1 but named by m3, k4 has the wrong type, and k5 is stale. k0 gets no
             // unbound issue of its own because no such input exists.
             const auto m1 = model("m1", "k1");
             const auto m2 = model("m2", "k0");
             const auto m3 = model("m3", "k3");
             const auto m4 = model("m4", "k4");
             const auto m5 = model("m5", "k5");
             // Same profile ID, other endpoint: k5 belongs to m5 by owner and type, and only its
             // fingerprint disagrees. k4 is the reverse, with m4's real fingerprint under a
             // password type.
             auto moved = m5;
             moved.endpoint = "https://other.example/v1";
             return Snapshot()
                 .add(m1)
                 .add(credentialFor("k1", m1))
                 .add(m2)
                 .add(m3)
                 .add(credentialFor("k3", m1))
                 .add(m4)
                 .add(credential("k4", "m4", Type::password, m4.bindingFingerprint()))
                 .add(m5)
                 .add(credentialFor("k5", moved))
                 .block("k1")
                 .take();
         },
         {}, {},
         {"modelProfile/m1 credentialConflict", "modelProfile/m2 missingCredential",
          "modelProfile/m3 credentialMismatch", "modelProfile/m4 credentialMismatch",
          "modelProfile/m5 credentialMismatch", "credential/k1 unboundCredential", "credential/k3 unboundCredential",
          "credential/k4 unboundCredential", "credential/k5 unboundCredential"}},
        {"credentials nothing names, one of them blocked",
         [] {
             // Blocking changes nothing for a credential that nobody lists: k1 is plainly unbound,
             // since a conflict is reported against the object that names the credential. k2 goes
             // in first, but the issues come out sorted.
             return Snapshot()
                 .add(credential("k2", "zz", Type::apiKey, someFingerprint()))
                 .add(credential("k1", "zz", Type::password, someFingerprint()))
                 .block("k1")
                 .take();
         },
         {}, {}, {"credential/k1 unboundCredential", "credential/k2 unboundCredential"}},
        {"the order of the results: duplicates, then connections, then model profiles, then unbound credentials",
         [] {
             // The inputs are shuffled so that only sorting can give the expected lists.
             // Duplicates come first across all kinds, in key order, so "credential/k8" precedes
             // "modelProfile/m0". A dropped duplicate is not reported again: k8 has no unbound
             // issue, and m0 is missing from the models.
             const auto m2 = model("m2", "k3");
             const auto c2 = connection("c2", Auth::password, {"k2"});
             const auto c3 = connection("c3", Auth::password, {});
             return Snapshot()
                 .add(model("m3", std::nullopt, "x"))
                 .add(credentialFor("k3", m2))
                 .add(m2)
                 .add(model("m1", std::nullopt))
                 .add(credential("k9", "zz", Type::apiKey, someFingerprint()))
                 .add(credential("k8", "zz", Type::apiKey, someFingerprint()))
                 .add(credential("k8", "zz", Type::apiKey, someFingerprint()))
                 .add(c3)
                 .add(credentialFor("k2", c2, Type::password))
                 .add(c2)
                 .add(desktop("c1"))
                 .add(model("m0", std::nullopt))
                 .add(model("m0", std::nullopt))
                 .take();
         },
         {"m1", "m2+k3"}, {"c1[]", "c2[k2]"},
         {"credential/k8 duplicateObject", "modelProfile/m0 duplicateObject", "connection/c3 missingCredential",
          "modelProfile/m3 unsupportedProtocol", "credential/k9 unboundCredential"}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudBindingSnapshot snapshot = c.snapshot();
        const CloudBindingPlan result = plan(snapshot);
        // Holds for the empty snapshot too, so the plan's scope has to come from the snapshot and
        // not from its inputs.
        EXPECT_EQ(result.scope, scope());
        const Rendered rendered = render(result);
        EXPECT_EQ(rendered.models, c.models);
        EXPECT_EQ(rendered.connections, c.connections);
        EXPECT_EQ(rendered.issues, c.issues);
    }
}

// The plan's IDs are lower-cased, its credentials carry their own secret
// and version, and its configurations the snapshot's payloads.
TEST(CloudBindingPlanner, EligibleEntriesCarryTheirInputs)
{
    auto c = connection("c1", Auth::sshPrivateKey, {"k1", "k2"});
    c.id = upper(c.id);
    const auto m = model("m1", "k3");
    // Each input but k2 has a version of its own, so a version copied from the wrong entry would
    // show. The order of the calls matters below: k1 is inputs[1], which is read and later erased
    // by that index.
    CloudBindingSnapshot snapshot = Snapshot()
                                        .add(c, CloudBindingVersion::server(9))
                                        .add(credentialFor("k1", c, Type::sshPrivateKey), CloudBindingVersion::local(5))
                                        .add(credentialFor("k2", c, Type::sshKeyPassphrase))
                                        .add(m, CloudBindingVersion::local(7))
                                        .add(credentialFor("k3", m), CloudBindingVersion::server(11))
                                        .take();
    const CloudBindingPlan result = plan(snapshot);
    ASSERT_EQ(result.connections.size(), 1u);
    const CloudEligibleConnection& eligible = result.connections[0];
    EXPECT_EQ(eligible.config, c);
    EXPECT_EQ(eligible.configVersion, CloudBindingVersion::server(9));
    ASSERT_EQ(eligible.credentials.size(), 2u);
    // The configuration is at server revision 9 and its first credential at local version 5, so
    // versions belong to each entry and the two kinds can mix within one connection.
    EXPECT_EQ(eligible.credentials[0].version, CloudBindingVersion::local(5));
    EXPECT_EQ(eligible.credentials[0].payload.credentialType(), Type::sshPrivateKey);
    // withSecret hands the bytes to the callback, and the comparison's result is what the
    // expectation sees, so the secret is never copied out into the test.
    EXPECT_TRUE(eligible.credentials[0].payload.withSecret([](QByteArrayView s) { return s == secretOf("k1"); }));
    EXPECT_TRUE(eligible.credentials[1].payload.withSecret([](QByteArrayView s) { return s == secretOf("k2"); }));

    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models[0].config, m);
    EXPECT_EQ(result.models[0].configVersion, CloudBindingVersion::local(7));
    ASSERT_TRUE(result.models[0].credential.has_value());
    EXPECT_EQ(result.models[0].credential->version, CloudBindingVersion::server(11));
    EXPECT_TRUE(result.models[0].credential->payload.withSecret([](QByteArrayView s) { return s == secretOf("k3"); }));

    // The snapshot keeps its own credentials.
    EXPECT_TRUE(snapshot.inputs[1].payload.get<VaultCredentialPayload>()->withSecret(
        [](QByteArrayView s) { return s == secretOf("k1"); }));

    // An issue's ID is lower-cased too.
    snapshot.inputs.erase(snapshot.inputs.begin() + 1);
    // With k1 erased, the connection still lists it and is refused, which leaves k2 unbound: two
    // issues, the connection's first. The profile m1 and its key k3 are not affected.
    const CloudBindingPlan missing = plan(snapshot);
    ASSERT_EQ(missing.issues.size(), 2u);
    EXPECT_EQ(missing.issues[0],
              (CloudBindingIssue{VaultObjectKind::connection, QString::fromStdString(uuid("c1")),
                                 Reason::missingCredential}));
}

// The inputs' order changes nothing: the plan comes from sorted keys.
TEST(CloudBindingPlanner, SameSnapshotInAnyOrderSamePlan)
{
    // Builds the same set of inputs from a list of steps, run forwards or backwards. Reversing
    // swaps whole steps; within a step the configuration still goes in before its credential.
    const auto build = [](bool reversed) {
        std::vector<std::function<void(Snapshot&)>> steps;
        for (const std::string n : {"1", "2", "3", "4", "5", "6"}) {
            // n is captured by value because the steps run after this loop has ended and its
            // variable is gone.
            steps.push_back([n](Snapshot& s) {
                const auto c = connection("c" + n, Auth::password, {"k" + n});
                s.add(c);
                // Leaving out k3 makes c3 the one connection with a missingCredential issue, so
                // the comparison covers refused objects as well as eligible ones.
                if (n != "3")
                    s.add(credentialFor("k" + n, c, Type::password));
            });
            steps.push_back([n](Snapshot& s) {
                const auto m = model("m" + n, "a" + n);
                s.add(m);
                // Likewise m5 goes without its key a5 and is the one profile refused.
                if (n != "5")
                    s.add(credentialFor("a" + n, m));
                // Six credentials that nothing names, one for each n, so the order of the unbound
                // issues is compared too.
                s.add(credential("u" + n, "zz", Type::apiKey, someFingerprint()));
            });
        }
        Snapshot snapshot;
        if (reversed)
            std::reverse(steps.begin(), steps.end());
        for (const auto& step : steps)
            step(snapshot);
        return snapshot.take();
    };
    const Rendered forward = render(plan(build(false)));
    const Rendered backward = render(plan(build(true)));
    EXPECT_EQ(forward.models, backward.models);
    EXPECT_EQ(forward.connections, backward.connections);
    EXPECT_EQ(forward.issues, backward.issues);
    // The counts keep the comparison from passing on two empty plans: six of each kind less the
    // one without its credential leaves five.
    EXPECT_EQ(forward.connections.size(), 5u);
    EXPECT_EQ(forward.models.size(), 5u);
    // Two missing credentials, for c3 and m5, and the six unbound ones from u1 to u6.
    EXPECT_EQ(forward.issues.size(), 2u + 6u);
}

TEST(CloudBindingPlanner, SupportedProtocolsAreTheCallersSet)
{
    const CloudBindingSnapshot snapshot = Snapshot()
                                              .add(model("m1", std::nullopt, "anthropicMessages"))
                                              .add(model("m2", std::nullopt, "googleGenerateContent"))
                                              .take();
    // Only the set passed in differs between the two calls. m2 is refused here because its
    // protocol is not in that set, and an empty set refuses both profiles without being an error.
    const Rendered some = render(snapshot.makePlan({VaultModelProtocol::anthropicMessages}));
    EXPECT_EQ(some.models, std::vector<std::string>{"m1"});
    EXPECT_EQ(some.issues, std::vector<std::string>{"modelProfile/m2 unsupportedProtocol"});
    const Rendered none = render(snapshot.makePlan({}));
    EXPECT_TRUE(none.models.empty());
    EXPECT_EQ(none.issues.size(), 2u);
}

// Each value stands for an exception type as well as a reason: scopeMismatch is a
// CloudReplicaError, invalidResponse a CloudError and invalidPayload a VaultError. A new value
// needs its own branch in the switch below.
enum class Failure { scopeMismatch, invalidResponse, invalidPayload };

struct FailureCase {
    const char* name;
    std::function<CloudBindingSnapshot()> snapshot;
    Failure expected;
};

TEST(CloudBindingPlanner, FailuresEndPlanning)
{
    const FailureCase cases[] = {
        {"a conversation of another vault",
         [] {
             // Conversations add nothing to a plan and their versions are not examined, yet their
             // scope is. The vault IDs differ in the last digit only, and the good profile beside
             // it does not save the plan.
             VaultConversationPayload conversation;
             conversation.id = uuid("v1");
             return Snapshot()
                 .add(model("m1", std::nullopt))
                 .addIn(scopeOf("0b7b7f0e-2a55-4d0c-9f3e-5d9b1a4c7e11"), conversation)
                 .take();
         },
         Failure::scopeMismatch},
        {"a credential at server revision 0",
         [] {
             // On its own this credential would merely be an unbound issue. Revision 0 ends
             // planning instead, so versions are checked even for credentials that nothing names.
             return Snapshot()
                 .add(credential("k1", "zz", Type::apiKey, someFingerprint()), CloudBindingVersion::server(0))
                 .take();
         },
         Failure::invalidResponse},
        {"a connection at server revision 2^63",
         [] { return Snapshot().add(desktop("c1"), CloudBindingVersion::server(std::uint64_t(1) << 63)).take(); },
         Failure::invalidResponse},
        {"a model profile at local version 0",
         [] { return Snapshot().add(model("m1", std::nullopt), CloudBindingVersion::local(0)).take(); },
         Failure::invalidResponse},
        {"a model profile that breaks its rules",
         [] {
             // A payload that breaks its rules fails the whole plan, unlike an unknown protocol,
             // which gives an issue for that one profile.
             auto m = model("m1", std::nullopt);
             m.endpoint = "ftp://api.example/";
             return Snapshot().add(m).take();
         },
         Failure::invalidPayload},
        // The payload rules refuse these before the planner's own rules
        // (a parent that is the connection itself, an ID listed twice)
        // could raise an issue.
        {"a connection that is its own parent",
         [] {
             auto c = desktop("c1");
             c.parentConnectionID = upper(uuid("c1"));
             c.nodeID = "pve-1";
             return Snapshot().add(c).take();
         },
         Failure::invalidPayload},
        {"a connection listing one credential twice",
         [] {
             const auto c = connection("c1", Auth::password, {"k1", "k1"});
             // The credential is made from a twin that lists k1 once, so the repeated entry in c
             // is the only thing wrong with the snapshot.
             auto single = connection("c1", Auth::password, {"k1"});
             return Snapshot().add(c).add(credentialFor("k1", single, Type::password)).take();
         },
         Failure::invalidPayload},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try blocks, so an exception thrown while making the snapshot cannot
        // pass for the expected planning failure.
        const CloudBindingSnapshot snapshot = c.snapshot();
        switch (c.expected) {
        case Failure::scopeMismatch:
            // Planning has to throw this very type. A plan that succeeds reaches ADD_FAILURE,
            // which records the failure and lets the remaining cases run; an exception of another
            // type is not caught here and leaves the test body.
            try {
                (void)plan(snapshot);
                ADD_FAILURE() << "planned";
            } catch (const CloudReplicaError& error) {
                // The type alone is not enough, as one error class covers several cases; the value
                // inside is compared too.
                EXPECT_EQ(error.value(), CloudReplicaError::Case::scopeMismatch);
            }
            break;
        case Failure::invalidResponse:
            try {
                (void)plan(snapshot);
                ADD_FAILURE() << "planned";
            } catch (const CloudError& error) {
                EXPECT_EQ(error, CloudError::invalidResponse());
            }
            break;
        case Failure::invalidPayload:
            try {
                (void)plan(snapshot);
                ADD_FAILURE() << "planned";
            } catch (const VaultError& error) {
                EXPECT_EQ(error.value(), VaultError::Case::invalidPayload);
            }
            break;
        }
    }
}

TEST(CloudBindingPlanner, VersionTokens)
{
    // A token is a letter for the kind followed by the number in decimal. It does not judge the
    // number: server revision 0 has a token although makePlan refuses it for a credential.
    EXPECT_EQ(CloudBindingVersion::local(12).token(), QStringLiteral("l12"));
    EXPECT_EQ(CloudBindingVersion::server(0).token(), QStringLiteral("s0"));
    EXPECT_EQ(CloudBindingVersion::server(42).token(), QStringLiteral("s42"));
    // The largest 64-bit unsigned value. Passing the revision through a signed type on the way
    // would print -1 instead.
    EXPECT_EQ(CloudBindingVersion::server(18'446'744'073'709'551'615u).token(),
              QStringLiteral("s18446744073709551615"));
    // Local versions are signed, so the minus sign follows the letter.
    EXPECT_EQ(CloudBindingVersion::local(-3).token(), QStringLiteral("l-3"));
    // Equal numbers of different kinds are different versions, just as their tokens "l7" and "s7"
    // differ.
    EXPECT_NE(CloudBindingVersion::local(7), CloudBindingVersion::server(7));
}

TEST(CloudBindingPlanner, IssueReasonTexts)
{
    // The texts are spelled out here rather than taken from rawValue, so a changed spelling fails
    // the test in both directions, parsing and printing.
    const std::map<std::string, Reason> texts{
        {"missingCredential", Reason::missingCredential},   {"credentialMismatch", Reason::credentialMismatch},
        {"unsupportedProtocol", Reason::unsupportedProtocol}, {"missingRelation", Reason::missingRelation},
        {"duplicateObject", Reason::duplicateObject},       {"unboundCredential", Reason::unboundCredential},
        {"credentialConflict", Reason::credentialConflict}};
    for (const auto& [text, reason] : texts) {
        EXPECT_EQ(cloudBindingIssueReason(text), reason) << text;
        EXPECT_EQ(rawValue(reason), text);
    }
    // Parsing is exact: another case or a trailing space gives no reason at all, reported as
    // nullopt rather than by an exception.
    for (const char* text : {"MissingCredential", "missingcredential", "missingCredential ", ""})
        EXPECT_EQ(cloudBindingIssueReason(text), std::nullopt) << text;
}

} // namespace
} // namespace tw::test
