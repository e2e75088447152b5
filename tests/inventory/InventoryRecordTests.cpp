/*
 * Checks the inventory's value types: how endpoint text is read, how a server record becomes a
 * summary and a connection identity, how records are coded as JSON, and how a desktop record
 * becomes a connection profile. Small builders supply a valid record or document, and the tests
 * change one part of it to see which rule reacts. Table-driven cases carry a label or the host
 * text into the failure message. The module test switches the application language, which is
 * shared state, and sets it to zh-Hans before it ends.
 */
#include "foundation/AppLanguage.h"
#include "inventory/LinuxServerModule.h"
#include "inventory/ManagedRDPConnection.h"
#include "inventory/ManagedServer.h"
#include "inventory/ServerDestination.h"
#include "inventory/ServerEndpoint.h"
#include "runtime/ServerRuntimeStatus.h"
#include "support/TestSupport.h"
#include "support/JsonRecordChecks.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace tw;

namespace {
// Each call makes a new random id, so two records built from the same arguments still differ in
// id. The port stands beside the host text, which may itself contain a port.
ManagedServer server(ServerKind kind, QString host, qint64 port, QString user = {}, bool insecure = false)
{
    ManagedServer s;
    s.id = QUuid::createUuid();
    s.name = QStringLiteral("node");
    s.kind = kind;
    s.host = std::move(host);
    s.port = port;
    s.username = std::move(user);
    s.allowInsecureTLS = insecure;
    return s;
}

// Parsed anew on each call, so a test may alter its copy freely. The id is in lower case on
// purpose: reading accepts it, and writing gives it back in capitals.
Json serverJson()
{
    return json::parse(std::string_view(R"({"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","name":"web","kind":"linux",
        "host":"10.0.0.5","port":22,"username":"root","allowInsecureTLS":false})"));
}

// Leaves out pveBinding and trustedCertificateFingerprint, the optional parts, so a record decoded
// from it has neither.
Json desktopJson()
{
    return json::parse(std::string_view(R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","displayName":"Desk",
        "host":"desk","port":3389,"username":"admin","initialResolution":{"width":1280,"height":800},
        "qualityProfile":"balanced","updatedAt":700000000.5})"));
}
} // namespace

TEST(ParseServerEndpoint, ReadsHostAndPortLikeAUrlAuthority)
{
    struct Case {
        QString text;
        QString host;
        qint64 port;
    } cases[] = {
        {" \t10.0.0.5 \n", "10.0.0.5", 22},
        {"10.0.0.5:2222", "10.0.0.5", 2222},
        {"10.0.0.5:", "10.0.0.5", 22},
        {"root@10.0.0.5:2200", "10.0.0.5", 2200},
        {"https://192.0.2.10:8006/path?x=1#top", "192.0.2.10", 8006},
        {"ssh://Node1", "Node1", 22},
        {"[fe80::1]:2222", "fe80::1", 2222},
        {"ssh://admin@[2001:db8::1]", "2001:db8::1", 22},
        {"", "", 22},
        {":22", ":22", 22},
        {"a b", "a b", 22},
        {"10.0.0.5:70000", "10.0.0.5", 70000},
        {"10.0.0.5:22a", "10.0.0.5:22a", 22},
        {"fe80::1", "fe80::1", 22},
        {"[fe80::1", "[fe80::1", 22},
        {"host%2Dname:23", "host-name", 23},
        {"bad%zz:23", "bad%zz:23", 22},
        {"10.0.0.5:99999999999999999999999", "10.0.0.5:99999999999999999999999", 22},
        {"user@", "user@", 22},
        {"http://h#a#b", "http://h#a#b", 22},
        {"服务器.example:2022", "服务器.example", 2022},
        {"Node-1.example_a~b", "Node-1.example_a~b", 22},
        {" host.example.\t", "host.example.", 22},
    };
    for (const auto& c : cases) {
        const ServerEndpoint endpoint = parseServerEndpoint(c.text, 22);
        // Shows the text and what was read from it, since the table has no labels.
        EXPECT_EQ(endpoint, (ServerEndpoint{c.host, c.port})) << '"' << c.text.toStdString() << "\" gave "
                                                             << endpoint.host.toStdString() << " " << endpoint.port;
    }
    // A text without a scheme reads as the same text behind one: plain names
    // and addresses give what the whole URL reading gives.
    for (const char* text : {"10.0.0.5", "Node1", "a.b-c_d~e", "-x.", "...", "0", "h.example:2222", "h%41",
                             "user@h", "[::1]", "h/p", "Zz09-._~"}) {
        // Names the text in a failure, because both sides of the comparison are computed and
        // neither shows the input.
        SCOPED_TRACE(text);
        EXPECT_EQ(parseServerEndpoint(QString::fromLatin1(text), 22),
                  parseServerEndpoint(QStringLiteral("tarnwick://") + QString::fromLatin1(text), 22));
    }
}

TEST(ManagedServer, EndpointSummaryShowsTheUserOnlyForLinux)
{
    struct Case {
        ManagedServer server;
        QString summary;
    } cases[] = {
        {server(ServerKind::linux, "10.0.0.5", 22, "root"), "root@10.0.0.5:22"},
        {server(ServerKind::linux, "10.0.0.5", 22), "10.0.0.5:22"},
        {server(ServerKind::pve, "10.0.0.5", 8006, "root@pam"), "10.0.0.5:8006"},
        {server(ServerKind::linux, "10.0.0.5:2200", 22, "ops"), "ops@10.0.0.5:2200"},
        {server(ServerKind::linux, "[fe80::1]:2222", 22), "[fe80::1]:2222"},
        {server(ServerKind::linux, "fe80::1", 22), "fe80::1:22"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.server.endpointSummary(), c.summary) << c.server.host.toStdString();
}

TEST(ManagedServer, ConnectionIdentityNormalisesHostSchemeAndPort)
{
    // The trust store is built on these settings, so they are declared first and destroyed last.
    auto settings = test::makeTemporarySettings();
    PVECertificateTrustStore trust(*settings);
    struct Case {
        ManagedServer server;
        QString scheme;
        QString host;
        qint64 port;
        QString authority;
    } cases[] = {
        {server(ServerKind::pve, "  PVE1. \n", 8006), "https", "pve1", 8006, "https://pve1:8006"},
        {server(ServerKind::pve, "http://Pve.Example:8007", 8006), "http", "pve.example", 8007, "http://pve.example:8007"},
        {server(ServerKind::pve, "[2001:db8::1]:8006", 443), "https", "2001:db8::1", 8006, "https://[2001:db8::1]:8006"},
        {server(ServerKind::linux, "10.0.0.5:2200", 22), "https", "10.0.0.5", 2200, "https://10.0.0.5:2200"},
        {server(ServerKind::pve, "a b", 8006), "https", "a b", 8006, "https://a b:8006"},
        {server(ServerKind::pve, "HTTPS://[FD00::5]", 8006), "https", "fd00::5", 8006, "https://[fd00::5]:8006"},
    };
    for (const auto& c : cases) {
        const auto identity = c.server.connectionIdentity(trust);
        EXPECT_EQ(identity.scheme, c.scheme) << c.server.host.toStdString();
        EXPECT_EQ(identity.host, c.host) << c.server.host.toStdString();
        EXPECT_EQ(identity.port, c.port) << c.server.host.toStdString();
        EXPECT_EQ(identity.authority(), c.authority);
    }
    // Space around the user name is trimmed as well, so stray blanks do not produce a different
    // identity.
    auto withAccount = server(ServerKind::pve, "pve1", 8006, "  root@pam\n");
    EXPECT_EQ(withAccount.connectionIdentity(trust).account, QStringLiteral("root@pam"));
}

TEST(ManagedServer, CertificatePinJoinsTheIdentityOnlyWhenSelfSignedIsAllowed)
{
    auto settings = test::makeTemporarySettings();
    PVECertificateTrustStore trust(*settings);
    trust.pin(QStringLiteral("AB:CD"), QStringLiteral("https://pve1:8006"));

    const auto insecure = server(ServerKind::pve, "PVE1", 8006, "root@pam", true);
    EXPECT_EQ(insecure.connectionIdentity(trust).certificateFingerprint, QStringLiteral("AB:CD"));
    EXPECT_TRUE(insecure.connectionIdentity(trust).allowsSelfSignedCertificate);

    // The same endpoint with the same pin in the store: the flag alone keeps the fingerprint out
    // of the identity.
    const auto strict = server(ServerKind::pve, "PVE1", 8006, "root@pam", false);
    EXPECT_EQ(strict.connectionIdentity(trust).certificateFingerprint, std::nullopt);

    const auto otherPort = server(ServerKind::pve, "PVE1", 8007, "root@pam", true);
    EXPECT_EQ(otherPort.connectionIdentity(trust).certificateFingerprint, std::nullopt);
}

TEST(ManagedServer, JsonReadingRules)
{
    // The baseline for the comparisons below. The lower-case id is accepted and uuidText gives it
    // in capitals.
    const auto plain = json::decode<ManagedServer>(serverJson());
    EXPECT_EQ(plain.kind, ServerKind::linux);
    EXPECT_EQ(uuidText(plain.id), QStringLiteral("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));

    // Unknown keys are left alone, and so is the reachability the directory
    // saves beside the record: the record carries no observation.
    Json extra = serverJson();
    extra["favourite"] = true;
    extra["lastCheck"] = 712345678.25;
    extra["lastReachable"] = true;
    EXPECT_EQ(json::decode<ManagedServer>(extra), plain);
    EXPECT_EQ(json::decode<ServerReachability>(extra),
              (ServerReachability{Date::fromReferenceSeconds(712345678.25), true}));
    // Both keys are absent here, which reads as the default value and not as an error.
    EXPECT_EQ(json::decode<ServerReachability>(serverJson()), ServerReachability{});

    // One change that must make a valid document unreadable. The reader converts nothing: a port
    // written as text, a kind in other letter case, a null name and an id in braces are each
    // refused.
    struct Broken {
        const char* label;
        std::function<void(Json&)> change;
    } broken[] = {
        {"no allowInsecureTLS", [](Json& j) { j.erase("allowInsecureTLS"); }},
        {"unknown kind", [](Json& j) { j["kind"] = "windows"; }},
        {"kind in capitals", [](Json& j) { j["kind"] = "Linux"; }},
        {"port as text", [](Json& j) { j["port"] = "22"; }},
        {"null name", [](Json& j) { j["name"] = nullptr; }},
        {"braced id", [](Json& j) { j["id"] = "{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"; }},
    };
    for (const auto& b : broken) {
        // A new document for each case, so the failure can only come from that case's change.
        Json j = serverJson();
        b.change(j);
        EXPECT_THROW(json::decode<ManagedServer>(j), DecodingError) << b.label;
    }
    // A missing lastReachable is accepted, but one of the wrong type throws.
    Json textReachable = serverJson();
    textReachable["lastReachable"] = "yes";
    EXPECT_THROW(json::decode<ServerReachability>(textReachable), DecodingError);

    // Writing uses the capital form of the id, and reading that document gives an equal record.
    // The reachability keys never come from the record itself.
    const Json encoded = json::encode(plain);
    EXPECT_EQ(encoded["id"], Json("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
    EXPECT_EQ(json::decode<ManagedServer>(encoded), plain);
    EXPECT_FALSE(encoded.contains("lastCheck"));
    EXPECT_FALSE(encoded.contains("lastReachable"));
    // A false result is written out, which keeps "checked and not reached" apart from "not
    // checked", where the key is missing.
    const Json checked = json::encode(ServerReachability{Date::fromReferenceSeconds(712345678.25), false});
    EXPECT_EQ(checked, (Json{{"lastCheck", 712345678.25}, {"lastReachable", false}}));
    // An empty observation adds no keys, not even nulls.
    EXPECT_EQ(json::encode(ServerReachability{}), Json::object());
}

TEST(ManagedRDPConnection, JsonReadingRules)
{
    // The baseline record; it stays unchanged, so the end of the test can check that it writes no
    // optional keys.
    const auto desk = json::decode<ManagedRDPConnection>(desktopJson());
    EXPECT_EQ(desk.pveBinding, std::nullopt);
    EXPECT_EQ(desk.qualityProfile, RemoteDesktopQualityProfile::balanced);
    EXPECT_EQ(desk.initialResolution, (RDPDesktopSize{1280, 800}));

    // The values just outside 16 bits on either side. They must throw and not wrap, since 65536
    // would turn into 0 and -1 into 65535.
    for (int port : {65536, -1}) {
        Json j = desktopJson();
        j["port"] = port;
        EXPECT_THROW(json::decode<ManagedRDPConnection>(j), DecodingError) << port;
    }
    Json profile = desktopJson();
    profile["qualityProfile"] = "ultra";
    EXPECT_THROW(json::decode<ManagedRDPConnection>(profile), DecodingError);
    // The nested size is read as strictly as the record around it: a missing height fails the
    // whole document.
    Json noResolutionHeight = desktopJson();
    noResolutionHeight["initialResolution"].erase("height");
    EXPECT_THROW(json::decode<ManagedRDPConnection>(noResolutionHeight), DecodingError);

    // A copy with both optional parts filled, to check that they are written and read back,
    // against the bare record below that omits them.
    auto bound = desk;
    bound.pveBinding = PVERDPConnectionBinding{QUuid::createUuid(), QStringLiteral("pve-a"), 101};
    bound.trustedCertificateFingerprint = QStringLiteral("AA:BB");
    const Json encoded = json::encode(bound);
    EXPECT_EQ(encoded["pveBinding"]["vmID"], Json(101));
    EXPECT_EQ(json::decode<ManagedRDPConnection>(encoded), bound);
    EXPECT_FALSE(json::encode(desk).contains("pveBinding"));
    EXPECT_FALSE(json::encode(desk).contains("trustedCertificateFingerprint"));
}

// The profile takes its user from the credential passed in, not from the record, and the checks
// stop at the first fault.
TEST(ManagedRDPConnection, ConnectionProfileUsesTheCredentialAndChecksInOrder)
{
    using Code = RDPConnectionProfileError::Code;
    auto desk = json::decode<ManagedRDPConnection>(desktopJson());
    // Text made only of spaces counts as absent, both for this fingerprint and for the domain
    // passed below. The record's user is "admin", yet the profile gets "ops", trimmed from " ops
    // ".
    desk.trustedCertificateFingerprint = QStringLiteral("  ");
    const auto profile = desk.makeConnectionProfile(QStringLiteral(" ops "), QStringLiteral("  "), {});
    EXPECT_EQ(profile.username, QStringLiteral("ops"));
    EXPECT_EQ(profile.domain, std::nullopt);
    EXPECT_EQ(profile.trustedCertificateFingerprint, std::nullopt);
    EXPECT_EQ(profile.certificatePolicy, RDPCertificatePolicy::askForUnknownCertificate);

    // The first row has two faults, an empty host and port 0, and expects missingHost: the host is
    // checked before the port. The last two rows lie one step outside the permitted sizes, 199
    // under the least width and 8193 over the greatest height.
    struct Case {
        const char* label;
        QString host;
        quint16 port;
        QString user;
        RDPDesktopSize size;
        Code expected;
    } cases[] = {
        {"empty host and port 0", "", 0, "ops", {1280, 800}, Code::missingHost},
        {"port 0", "desk", 0, "ops", {1280, 800}, Code::invalidPort},
        {"user of spaces", "desk", 3389, "   ", {1280, 800}, Code::missingUsername},
        {"199 wide", "desk", 3389, "ops", {199, 600}, Code::invalidResolution},
        {"8193 high", "desk", 3389, "ops", {1024, 8193}, Code::invalidResolution},
    };
    for (const auto& c : cases) {
        // Work on a copy, so a fault set for one row does not reach the next.
        auto d = desk;
        d.host = c.host;
        d.port = c.port;
        d.initialResolution = c.size;
        try {
            d.makeConnectionProfile(c.user, std::nullopt, {});
            // Reached only when nothing was thrown; without it a missing check would pass
            // unnoticed.
            ADD_FAILURE() << c.label << ": no failure";
        } catch (const RDPConnectionProfileError& error) {
            EXPECT_EQ(error.code(), c.expected) << c.label;
        }
    }
    // The limits themselves are allowed: 200 wide and 8192 high are accepted, next to the refused
    // 199 and 8193.
    desk.initialResolution = {200, 8192};
    EXPECT_NO_THROW(desk.makeConnectionProfile(QStringLiteral("ops"), std::nullopt, {}));
}

TEST(LinuxServerModule, RawValuesTitlesAndImages)
{
    // A module added to the list must change this count too. The loop then checks that each raw
    // value leads back to its own module.
    EXPECT_EQ(allLinuxServerModules.size(), 11u);
    for (auto module : allLinuxServerModules)
        EXPECT_EQ(linuxServerModule(rawValue(module)), module);
    // Raw values are matched exactly, so "Docker" with a capital is unknown although a docker
    // module exists.
    EXPECT_EQ(linuxServerModule(u"Docker"), std::nullopt);
    EXPECT_EQ(linuxServerModule(u"kubernetes"), std::nullopt);
    EXPECT_EQ(title(LinuxServerModule::cpu), QStringLiteral("CPU 详情"));
    EXPECT_EQ(systemImage(LinuxServerModule::overview), QStringLiteral("gauge.with.dots.needle.50percent"));
    EXPECT_EQ(systemImage(LinuxServerModule::system), QStringLiteral("stethoscope"));

    // title() looks up the language at each call, so the switch takes effect at once.
    setAppLanguage(QStringLiteral("en"));
    EXPECT_EQ(title(LinuxServerModule::memory), QStringLiteral("Memory"));
    EXPECT_EQ(title(LinuxServerModule::docker), QStringLiteral("Docker"));
    // The language outlives this test, and the Chinese title expected above depends on it. The
    // checks before this line are EXPECTs, so it is reached even when one of them fails.
    setAppLanguage(QStringLiteral("zh-Hans"));
}

TEST(ServerDestination, EqualityFollowsCaseAndPayload)
{
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    EXPECT_EQ(ServerDestination::server(a), ServerDestination::server(a));
    EXPECT_NE(ServerDestination::server(a), ServerDestination::server(b));
    // The same id in two different cases is not equal: the case counts as well as the payload.
    EXPECT_NE(ServerDestination::server(a), ServerDestination::linuxServer(a, LinuxServerModule::overview));
    EXPECT_NE(ServerDestination::linuxServer(a, LinuxServerModule::cpu),
              ServerDestination::linuxServer(a, LinuxServerModule::files));
    EXPECT_NE(ServerDestination::overview(), ServerDestination::terminal());
    // Three entries go in and two remain, because the two overviews are one element. This needs a
    // hash that agrees with equality.
    QSet<ServerDestination> set{ServerDestination::overview(), ServerDestination::overview(),
                                ServerDestination::linuxServer(a, LinuxServerModule::cpu)};
    EXPECT_EQ(set.size(), 2);
}

TEST(InventoryRecords, CodingFollowsTheFieldLists)
{
    // Kind and TLS flag are moved off the values in the sample document, so the coding check sees
    // the other ones.
    ManagedServer server = json::decode<ManagedServer>(serverJson());
    server.kind = ServerKind::pve;
    server.allowInsecureTLS = true;
    test::expectRecordCoding(server);
    test::expectRecordCoding(ServerReachability{Date::fromReferenceSeconds(712345678.25), false});

    const PVERDPConnectionBinding binding{*parseUuid(u"0C4C3F4E-6C02-4E7B-9C55-4C8C7B1A2B3C"),
                                          QStringLiteral("pve-a"), 101};
    test::expectRecordCoding(binding);

    // Both optional parts are filled, so that their fields take part in the coding check too.
    ManagedRDPConnection desk = json::decode<ManagedRDPConnection>(desktopJson());
    desk.pveBinding = binding;
    desk.trustedCertificateFingerprint = QStringLiteral("AA:BB");
    test::expectRecordCoding(desk);
}
