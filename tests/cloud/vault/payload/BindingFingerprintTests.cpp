// The credential binding fingerprints: golden vectors, the relations the
// normalisation promises, and the second implementation
// (support/vaultpeer/payload.py) agreeing on every vector.

#include "cloud/vault/payload/PayloadTestDocuments.h"

#include "support/TestSupport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace payload;

// Has to match the case name of the VaultError and the error string of the second implementation,
// since both are compared with it as text.
constexpr const char* refused = "invalidPayload";

Value withEndpoint(std::string endpoint)
{
    // Starts from a complete valid profile, so that a refusal or another hash can only come from
    // the endpoint.
    Value doc = modelProfile();
    set(doc, "endpoint", str(std::move(endpoint)));
    return doc;
}

// Works on its own copy, so calls can be nested and the document passed in stays usable for
// further rows.
Value changed(Value doc, std::string_view key, Value value)
{
    set(doc, key, std::move(value));
    return doc;
}

// Takes the member out altogether, which is not the same input as an empty string; the rdp rows
// use both.
Value without(Value doc, std::string_view key)
{
    erase(doc, key);
    return doc;
}

struct Vector {
    // Also the key by which expectedOf finds a row, so names must be unique: of two equal ones the
    // first would win.
    const char* name;
    VaultObjectKind kind;
    Value doc;
    VaultCredentialType type; // connections only
    const char* expected;     // hex, or "invalidPayload"
};

// Fixed inputs and their fingerprints, computed once and checked by the
// second implementation.
std::vector<Vector> vectors()
{
    using T = VaultCredentialType;
    const auto profile = VaultObjectKind::modelProfile;
    const auto connection = VaultObjectKind::connection;
    // rdp and vnc are built from this document and inherit its authMethod "password", so it has to
    // come first. Docker starts from sshConnection() again and sets "none".
    Value sshPassword = changed(sshConnection(), "authMethod", str("password"));
    Value rdp = changed(changed(sshPassword, "type", str("rdp")), "rdpDomain", str("CORP"));
    Value vnc = changed(sshPassword, "type", str("vnc"));
    Value docker = changed(changed(changed(sshConnection(), "type", str("docker")), "authMethod", str("none")),
                           "parentConnectionID", str(parentID));
    // Rows that repeat a hash state that their inputs mean the same binding. A refusal has two
    // sources: a document that breaks the rules, such as port 0 or an endpoint with a bare "?",
    // and a credential type that does not fit the connection's authMethod, such as a password for
    // the ssh key document. Profiles take no credential type; theirs only fills the field. A
    // change to the hashed form has to be made here and in payload.py alike.
    return {
        {"profile", profile, modelProfile(), T::apiKey,
         "edd0cacb15cc4c49af53275f745e49d51d5fc72a2b1fec77319c001d31e37033"},
        {"profile, capitals and :443", profile,
         changed(withEndpoint("HTTPS://API.OPENAI.EXAMPLE:443/v1"), "id", str("E4EAAAF2-D142-41FA-9E8E-5B1D3BBD6A00")),
         T::apiKey, "edd0cacb15cc4c49af53275f745e49d51d5fc72a2b1fec77319c001d31e37033"},
        {"profile, https on :80", profile, withEndpoint("https://api.openai.example:80/v1"), T::apiKey, "90042597d38beebd931161637fe76cec1f70b46541b56e21af31a9cbd8792865"},
        {"profile, http on :443", profile, withEndpoint("http://api.openai.example:443/v1"), T::apiKey, "dc475b18ac39c472a5a0997c8e64f424f32591c2208e7011e9764cc4ab923c01"},
        {"profile, http on :80", profile, withEndpoint("http://api.openai.example:80/v1"), T::apiKey, "a50982367042eb1ee520eafefe6d865dcceb03b1413c1faec2e16bdbb15526b4"},
        {"profile, http without port", profile, withEndpoint("http://api.openai.example/v1"), T::apiKey, "a50982367042eb1ee520eafefe6d865dcceb03b1413c1faec2e16bdbb15526b4"},
        {"profile, no path", profile, withEndpoint("http://localhost:11434"), T::apiKey, "27fd02df366ab260815e9c97bd4e86eecba39cfba6c5fd8be53d84e4e4fae822"},
        {"profile, path /", profile, withEndpoint("http://localhost:11434/"), T::apiKey, "27fd02df366ab260815e9c97bd4e86eecba39cfba6c5fd8be53d84e4e4fae822"},
        {"profile, trailing slash", profile, withEndpoint("https://api.openai.example/v1/"), T::apiKey, "4fdb2cf674f05e467d3009db4f69d099d4a98a2846e31453aee4b5deca580320"},
        {"profile, path case kept", profile, withEndpoint("https://api.openai.example/V1"), T::apiKey, "6437790eecb43db98a1f62d25fbcdf6d7735ed223d752205855ea4985a7f7c0b"},
        {"profile, escaped host", profile, withEndpoint("https://API%2Eopenai.example/v1"), T::apiKey, "edd0cacb15cc4c49af53275f745e49d51d5fc72a2b1fec77319c001d31e37033"},
        {"profile, IPv6 literal", profile, withEndpoint("http://[FE80::1]:8080/v1"), T::apiKey, "74b431d4467bc3e6f0d0baefb585eaac325ed7feea4cc12b6611a73cb594a578"},
        {"profile, provider in capitals", profile, changed(modelProfile(), "provider", str("OPENAI")), T::apiKey,
         "71e2e6526bb5da0daa52f12f4cb5d44c266fd7319fba368b88e750b774dab5fb"},
        {"profile, renamed and other model", profile,
         changed(changed(without(modelProfile(), "credentialID"), "name", str("Home")), "model", str("o3")),
         T::apiKey, "edd0cacb15cc4c49af53275f745e49d51d5fc72a2b1fec77319c001d31e37033"},
        {"profile with a query", profile, withEndpoint("https://api.openai.example/v1?"), T::apiKey, refused},
        {"profile with user information", profile, withEndpoint("https://k@api.openai.example/"), T::apiKey, refused},

        {"ssh key", connection, sshConnection(), T::sshPrivateKey, "471197e1120b9fa2e27ce05ac93a8c03cb45164e6cfdffc4411bce03115cbeaf"},
        {"ssh key passphrase", connection, sshConnection(), T::sshKeyPassphrase, "f91d7729d176f671f3303735f064befbd88c6be029c009fabbfb912c9729728b"},
        {"ssh key, password", connection, sshConnection(), T::password, refused},
        {"ssh key, apiKey", connection, sshConnection(), T::apiKey, refused},
        {"ssh password", connection, sshPassword, T::password, "84057e464bf94ec87b43cec83734c10f1d18d5d21abbb559b87ac892c9deffe6"},
        {"ssh password, key", connection, sshPassword, T::sshPrivateKey, refused},
        {"ssh password, capitals in id and host", connection,
         changed(changed(sshPassword, "id", str("3F2504E0-4F89-41D3-9A0C-0305E82C3301")), "host",
                 str("WEB-01.Example.NET")),
         T::password, "84057e464bf94ec87b43cec83734c10f1d18d5d21abbb559b87ac892c9deffe6"},
        {"ssh password, user in capitals", connection, changed(sshPassword, "username", str("Deploy")), T::password,
         "1802e008ea4639cc31bbf51920b8820f4e04efdd05b0360cbfc29f0e14f28860"},
        {"ssh password, renamed", connection, changed(sshPassword, "displayName", str("Web one")), T::password, "84057e464bf94ec87b43cec83734c10f1d18d5d21abbb559b87ac892c9deffe6"},
        {"ssh password, other port", connection, changed(sshPassword, "port", integer(2222)), T::password, "a6e80c4f9e5ec6f808b25b47fa47ec10b3508880b5482ebe455406fe3b80497b"},
        {"ssh password, non-ASCII host", connection, changed(sshPassword, "host", str("\xc3\x84RGER-\xc4\xb0.example")),
         T::password, "64c1ba3ef6878ab675ee06c582f21b8ba0db39235272390e54d102e687634013"},
        {"ssh port 0", connection, changed(sshPassword, "port", integer(0)), T::password, refused},
        {"pve password", connection, pveConnection("password"), T::password, "2935301fbeab1d856b2f9dd5a50b593e8c9384309d012a72f83c3625f0c17cc0"},
        {"pve password, token", connection, pveConnection("password"), T::pveToken, refused},
        {"pve token", connection, pveConnection(), T::pveToken, "f1a8eb0b32df6589e0886577d4d4e749956bf0b0c7a025b688e88e9a3e87d973"},
        {"pve token, password", connection, pveConnection(), T::password, refused},
        {"rdp password with domain", connection, rdp, T::password, "900af941c7ae1a97368bbed4b42161d26c34da095aa1da00207af4012da90390"},
        {"rdp password, empty domain", connection, changed(rdp, "rdpDomain", str("")), T::password, "1cf813a1ac4cf13805d18f41e0e491adc2d451f6813730ff758472dcc12378df"},
        {"rdp password, no domain", connection, without(rdp, "rdpDomain"), T::password, "1cf813a1ac4cf13805d18f41e0e491adc2d451f6813730ff758472dcc12378df"},
        {"rdp none", connection, changed(rdp, "authMethod", str("none")), T::password, refused},
        {"vnc password", connection, vnc, T::password, "94a7f9a510cabcfd1ca5f5c41af3947c8f18c06eb44c5e50da3497e6d8dd24cf"},
        {"vnc password, key", connection, vnc, T::sshPrivateKey, refused},
        {"docker", connection, docker, T::password, refused},
    };
}

std::string fingerprintOf(const Vector& vector)
{
    // Validation and fingerprint share one try, since either may refuse: a bad port fails as a
    // document, a wrong credential type only when the fingerprint is asked for. Both come back as
    // the case name, in the place of the hex digits.
    try {
        const VaultPayload payload = VaultPayload::validating(bytes(vector.doc), vector.kind);
        // The kind handed to validating() decides which payload type may be fetched. Only a
        // connection needs to be told the credential type, as one connection can have more than
        // one credential.
        const QByteArray print = vector.kind == VaultObjectKind::modelProfile
            ? payload.get<VaultModelProfilePayload>()->bindingFingerprint()
            : payload.get<VaultConnectionPayload>()->bindingFingerprint(vector.type);
        // 32 bytes, thus 64 hex digits in the table.
        EXPECT_EQ(print.size(), 32);
        return print.toHex().toStdString();
    } catch (const VaultError& error) {
        return error.caseName();
    }
}

// Looks a row up by name and returns what the table says; nothing is computed here.
std::string expectedOf(const std::vector<Vector>& table, const char* name)
{
    for (const Vector& vector : table)
        if (std::string_view(vector.name) == name)
            return vector.expected;
    // A misspelt name must end the test. An empty string returned for two of them would let a
    // comparison for equality pass.
    throw std::logic_error(name);
}

TEST(VaultBindingFingerprint, GoldenVectors)
{
    // Expectations and not assertions, so one run lists every row that is off.
    for (const Vector& vector : vectors())
        EXPECT_EQ(fingerprintOf(vector), vector.expected) << vector.name;
}

// What the normalisation promises, stated over the table's own vectors.
TEST(VaultBindingFingerprint, EqualWhereOnlyUnhashedOrNormalisedFieldsDiffer)
{
    // The relations compare table entries with each other, and GoldenVectors ties these entries to
    // the code. A hash replaced in one row but not in its partner is thus caught here, even if the
    // code agrees with the new value.
    const auto table = vectors();
    const auto same = [&](const char* a, const char* b) { EXPECT_EQ(expectedOf(table, a), expectedOf(table, b)) << a << " / " << b; };
    const auto differ = [&](const char* a, const char* b) { EXPECT_NE(expectedOf(table, a), expectedOf(table, b)) << a << " / " << b; };
    // The scheme, the host and the ID are compared without case, and port 443 on https equals no
    // port.
    same("profile", "profile, capitals and :443");
    // "%2E" is decoded to a dot before the host is put in lower case, so "API%2Eopenai.example"
    // becomes "api.openai.example".
    same("profile", "profile, escaped host");
    // The name, the model and the credentialID stay out of the hash, so a profile can be renamed
    // without losing its binding.
    same("profile", "profile, renamed and other model");
    same("profile, http on :80", "profile, http without port");
    // An empty path counts as "/". That is the only liberty taken with paths in these rows: "/v1"
    // and "/v1/" differ, and so do "/v1" and "/V1".
    same("profile, no path", "profile, path /");
    // Port 80 is the default of http and not of https, so it stays part of the binding here.
    differ("profile", "profile, https on :80");
    differ("profile, http without port", "profile, http on :443");
    differ("profile", "profile, trailing slash");
    differ("profile", "profile, path case kept");
    differ("profile", "profile, provider in capitals");
    // The same document with two credential types: the type is hashed too, so a passphrase cannot
    // stand in for the key.
    differ("ssh key", "ssh key passphrase");
    same("ssh password", "ssh password, capitals in id and host");
    same("ssh password", "ssh password, renamed");
    // Unlike the host, the user name keeps its case.
    differ("ssh password", "ssh password, user in capitals");
    differ("ssh password", "ssh password, other port");
    // A missing domain and an empty one are the same binding.
    same("rdp password, empty domain", "rdp password, no domain");
    differ("rdp password with domain", "rdp password, no domain");
}

// The second implementation reads the same documents, checks them by its
// own reading of the rules and computes the fingerprints again; it also
// writes its own canonical form, which ours must read to the same bytes.
TEST(VaultBindingFingerprint, SecondImplementationAgrees)
{
    // A fixed path and no search through PATH; without this interpreter the test is skipped.
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo::exists(python))
        TW_SKIP_MISSING_PEER("Debian's /usr/bin/python3 is not installed");

    const auto table = vectors();
    QJsonArray cases;
    for (const Vector& vector : table) {
        // What we accept goes over in our canonical form, the rest as written.
        QByteArray document = bytes(vector.doc);
        // Compares the characters, not the pointers. A refused document has no canonical form, and
        // validating() could throw here and end the test, so it goes over as written.
        if (std::string_view(vector.expected) != refused)
            document = VaultPayload::validating(document, vector.kind).canonicalJSON();
        // The document travels as a string inside the JSON, not as a nested object, so the second
        // implementation gets its exact text, including what a JSON writer would otherwise reorder
        // or tidy up.
        QJsonObject item{{"kind", QString::fromLatin1(rawValue(vector.kind).data())},
                         {"payload", QString::fromUtf8(document)}};
        // Left out for profiles, whose type in the table means nothing.
        if (vector.kind == VaultObjectKind::connection)
            item.insert("credentialType", QString::fromLatin1(rawValue(vector.type).data()));
        cases.append(item);
    }
    QProcess peer;
    // Error output goes straight to the test's own, which keeps standard output free for the JSON
    // result.
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(python, {QStringLiteral(TW_SOURCE_DIR "/tests/support/vaultpeer/payload.py")});
    ASSERT_TRUE(peer.waitForStarted(60000)) << peer.errorString().toStdString();
    peer.write(QJsonDocument(QJsonObject{{"cases", cases}}).toJson(QJsonDocument::Compact));
    // Tells the other side that the input is complete; a reader that waits for the end of its
    // input would otherwise hang until the timeout below.
    peer.closeWriteChannel();
    ASSERT_TRUE(peer.waitForFinished(120000));
    // Checked before the exit code, which means something only after a normal exit.
    ASSERT_EQ(peer.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(peer.exitCode(), 0);
    // Output that is not JSON, or has no "results", ends as an empty array and fails the size
    // check below.
    const QJsonArray results = QJsonDocument::fromJson(peer.readAllStandardOutput()).object().value("results").toArray();
    // Results are matched to vectors by position alone, so the counts must agree before the loop
    // pairs them.
    ASSERT_EQ(results.size(), static_cast<qsizetype>(table.size()));

    for (std::size_t i = 0; i < table.size(); ++i) {
        const Vector& vector = table[i];
        const QJsonObject result = results[static_cast<qsizetype>(i)].toObject();
        // Folds refusal and hash into one text, as fingerprintOf does. A result with neither
        // member gives an empty string, which equals no expected value.
        const std::string theirs = result.contains("error") ? result.value("error").toString().toStdString()
                                                            : result.value("fingerprint").toString().toStdString();
        EXPECT_EQ(theirs, vector.expected) << vector.name;
        if (result.contains("canonical")) {
            const QByteArray peerCanonical = result.value("canonical").toString().toUtf8();
            // Canonical form must be a fixed point across both sides: reading the other side's
            // form and writing ours has to return the very same bytes, not merely an equal
            // document.
            EXPECT_EQ(VaultPayload::validating(peerCanonical, vector.kind).canonicalJSON(), peerCanonical)
                << vector.name;
        }
    }
}

} // namespace
} // namespace tw::test
