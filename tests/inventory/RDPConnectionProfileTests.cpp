/*
 * Exercises the RDP connection profile from three sides: building it through make, coding it to
 * and from JSON, and converting its enumerations to and from text. Invalid input to make comes
 * back as an RDPConnectionProfileError with a code, while malformed JSON raises DecodingError, and
 * the tests keep the two apart. Decoding a profile applies the same rules as make, so a document
 * with a blank host fails with the profile's own error. Decoding also changes one value on
 * purpose: the policy that accepts untrusted certificates for a session does not survive a round
 * trip. The tests share no state; the table-driven ones copy or rebuild their input for each row.
 */
#include "inventory/RDPConnectionProfile.h"
#include "inventory/RemoteDesktopQualityProfile.h"
#include "support/JsonRecordChecks.h"

#include <gtest/gtest.h>

using namespace tw;
using Code = RDPConnectionProfileError::Code;

namespace {
// Turns the outcome of make into a value that a table can compare: nullopt when the profile was
// accepted, otherwise the code of the error. Domain, fingerprint, policy and quality are fixed to
// acceptable values, so only the four arguments can decide the result. An exception of another
// type is not caught here and fails the calling test.
std::optional<Code> failureOf(const QString& host, quint16 port, const QString& username, RDPDesktopSize size)
{
    try {
        RDPConnectionProfile::make(host, port, username, std::nullopt, size,
                                   RDPCertificatePolicy::askForUnknownCertificate, std::nullopt, {});
        return std::nullopt;
    } catch (const RDPConnectionProfileError& error) {
        return error.code();
    }
}
} // namespace

TEST(RDPEnumerations, TextValuesMatchExactly)
{
    // A round trip alone would also pass if both directions agreed on a wrong text, which is why
    // literal texts are pinned as well.
    for (auto profile : allRemoteDesktopQualityProfiles)
        EXPECT_EQ(remoteDesktopQualityProfile(rawValue(profile)), profile);
    EXPECT_EQ(rawValue(RemoteDesktopQualityProfile::lowBandwidth), QStringLiteral("lowBandwidth"));
    // Lookup is case-sensitive: the same word with a capital L is an unknown value, not a match.
    EXPECT_EQ(remoteDesktopQualityProfile(u"LowBandwidth"), std::nullopt);
    for (auto codec : allRDPGraphicsCodecs)
        EXPECT_EQ(rdpGraphicsCodec(rawValue(codec)), codec);
    EXPECT_EQ(rdpGraphicsCodec(u"AVC444"), std::nullopt);
    for (auto policy : allRDPCertificatePolicies)
        EXPECT_EQ(rdpCertificatePolicy(rawValue(policy)), policy);
    // The number is pinned besides the text, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(RDPCertificatePolicy::allowUntrustedForCurrentSession), 2);
    // The plain lookup answers nullopt for an unknown text, but decoding throws.
    EXPECT_THROW(json::decode<RemoteDesktopQualityProfile>(Json("hd")), DecodingError);
    EXPECT_EQ(json::encode(RemoteDesktopQualityProfile::sharp), Json("sharp"));
}

TEST(RDPConnectionProfile, ChecksRunInOrderAndTheFirstFailureDecides)
{
    // The first row breaks host, port and user name at once and still expects missingHost, which
    // puts the host check first. The other failing rows break one rule each. The sides may run
    // from 200 to 8192 inclusive: {200, 8192} passes, while 199 and 8193 are each one step
    // outside.
    struct Case {
        const char* label;
        QString host;
        quint16 port;
        QString username;
        RDPDesktopSize size;
        std::optional<Code> expected;
    } cases[] = {
        {"empty host and port 0", "", 0, "", {1024, 768}, Code::missingHost},
        {"host of spaces", " \n\t", 3389, "admin", {1024, 768}, Code::missingHost},
        {"port 0", "desk", 0, "admin", {1024, 768}, Code::invalidPort},
        {"user of spaces", "desk", 3389, "   ", {1024, 768}, Code::missingUsername},
        {"smallest and largest sides", "desk", 3389, "admin", {200, 8192}, std::nullopt},
        {"width too small", "desk", 3389, "admin", {199, 600}, Code::invalidResolution},
        {"height too large", "desk", 3389, "admin", {1024, 8193}, Code::invalidResolution},
        {"negative", "desk", 3389, "admin", {-1024, 768}, Code::invalidResolution},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf(c.host, c.port, c.username, c.size), c.expected) << c.label;
}

TEST(RDPConnectionProfile, TrimsAndDropsEmptyOptionalTexts)
{
    // Spaces, tabs and line breaks are cut from both ends. A required text keeps what is left, and
    // an optional text with nothing left becomes nullopt rather than an empty string.
    const auto profile = RDPConnectionProfile::make(
        QStringLiteral("  desk.example \n"), 3389, QStringLiteral(" admin "), QStringLiteral("   "), {1280, 800},
        RDPCertificatePolicy::askForUnknownCertificate, QStringLiteral(" \t "), {});
    EXPECT_EQ(profile.host, QStringLiteral("desk.example"));
    EXPECT_EQ(profile.username, QStringLiteral("admin"));
    EXPECT_EQ(profile.domain, std::nullopt);
    EXPECT_EQ(profile.trustedCertificateFingerprint, std::nullopt);
    EXPECT_EQ(profile.description(),
              QStringLiteral("RDPConnectionProfile(host: desk.example, port: 3389, username: admin, domain: <none>, "
                             "resolution: 1280x800, certificatePolicy: askForUnknownCertificate, codec: bitmap)"));

    const auto withDomain = RDPConnectionProfile::make(
        QStringLiteral("desk"), 3389, QStringLiteral("admin"), QStringLiteral(" CORP "), {1280, 800},
        RDPCertificatePolicy::systemTrust, QStringLiteral(" AB:CD "), {});
    EXPECT_EQ(withDomain.domain, QStringLiteral("CORP"));
    EXPECT_EQ(withDomain.trustedCertificateFingerprint, QStringLiteral("AB:CD"));
    // The fingerprint is stored but must stay out of the description.
    EXPECT_FALSE(withDomain.description().contains(QStringLiteral("AB:CD")));
}

TEST(RDPConnectionProfile, JsonReadsDefaultsAndValidates)
{
    RDPTransportQualitySettings fast{true, RDPGraphicsCodec::avc444, true, false, true, true};
    const auto profile = RDPConnectionProfile::make(QStringLiteral("desk"), 3389, QStringLiteral("admin"),
                                                    QStringLiteral("CORP"), {1920, 1080},
                                                    RDPCertificatePolicy::askForUnknownCertificate,
                                                    QStringLiteral("AA"), fast);
    Json encoded = json::encode(profile);
    EXPECT_EQ(json::decode<RDPConnectionProfile>(encoded), profile);
    EXPECT_EQ(encoded["transportQuality"]["codec"], Json("avc444"));

    // A document without these two keys still decodes: the quality falls back to defaults() and
    // the domain to nullopt.
    encoded.erase("transportQuality");
    encoded.erase("domain");
    const auto defaulted = json::decode<RDPConnectionProfile>(encoded);
    EXPECT_EQ(defaulted.transportQuality, RDPTransportQualitySettings::defaults());
    EXPECT_FALSE(defaulted.transportQuality.enableGraphicsPipeline);
    EXPECT_TRUE(defaulted.transportQuality.networkAutoDetect);
    EXPECT_EQ(defaulted.domain, std::nullopt);

    // Both host and port are broken here, so the expected missingHost shows that decoding keeps
    // the order of checks that make has.
    Json spaces = encoded;
    spaces["host"] = "   ";
    spaces["port"] = 0;
    try {
        json::decode<RDPConnectionProfile>(spaces);
        // Reached only when decode returns normally; without it the test would pass silently if no
        // exception came.
        ADD_FAILURE() << "a host of spaces decoded";
    } catch (const RDPConnectionProfileError& error) {
        EXPECT_EQ(error.code(), Code::missingHost);
    }

    // Unlike the profile, the quality object has no optional keys. Each pass starts from a
    // complete copy and drops one key, so the failure can only come from that key.
    const Json transport = json::encode(fast);
    for (auto it = transport.begin(); it != transport.end(); ++it) {
        Json missing = transport;
        missing.erase(it.key());
        EXPECT_THROW(json::decode<RDPTransportQualitySettings>(missing), DecodingError) << it.key();
    }
}

TEST(RDPConnectionProfile, DecodedProfilesNeverAcceptAnyCertificate)
{
    const auto profile = RDPConnectionProfile::make(QStringLiteral("desk"), 3389, QStringLiteral("admin"),
                                                    std::nullopt, {1280, 800},
                                                    RDPCertificatePolicy::allowUntrustedForCurrentSession,
                                                    std::nullopt, {});
    EXPECT_EQ(profile.certificatePolicy, RDPCertificatePolicy::allowUntrustedForCurrentSession);
    // Encoding writes the session policy as it stands; it is decoding that replaces it with
    // askForUnknownCertificate. A stored document therefore cannot bring back the acceptance of
    // untrusted certificates, while systemTrust below passes unchanged.
    Json document = json::encode(profile);
    EXPECT_EQ(document["certificatePolicy"], Json("allowUntrustedForCurrentSession"));
    EXPECT_EQ(json::decode<RDPConnectionProfile>(document).certificatePolicy,
              RDPCertificatePolicy::askForUnknownCertificate);
    document["certificatePolicy"] = "systemTrust";
    EXPECT_EQ(json::decode<RDPConnectionProfile>(document).certificatePolicy, RDPCertificatePolicy::systemTrust);
}

TEST(RDPBaseRecords, CodingFollowsTheFieldLists)
{
    const RDPTransportQualitySettings fast{true, RDPGraphicsCodec::avc420, true, true, false, true};
    test::expectRecordCoding(fast);
    test::expectRecordCoding(RDPDesktopSize{1920, 1080});
    // Domain and fingerprint are both set, so neither optional value is absent from the record
    // under test.
    test::expectRecordCoding(RDPConnectionProfile::make(QStringLiteral("desk"), 3390, QStringLiteral("admin"),
                                                        QStringLiteral("CORP"), {1280, 800},
                                                        RDPCertificatePolicy::systemTrust, QStringLiteral("AA"),
                                                        fast));
}

TEST(RDPEnumerations, UnknownTextsNameTheKeyAndTheValue)
{
    struct Case {
        const char* key;
        const char* text;
        const char* message;
    } cases[] = {
        {"certificatePolicy", "never", "profile.certificatePolicy: unknown certificate policy \"never\""},
        {"certificatePolicy", "SystemTrust", "profile.certificatePolicy: unknown certificate policy \"SystemTrust\""},
    };
    // Each row copies this valid document and spoils one key, so the message can only be about
    // that key. The path in the message joins the name handed to decode with the key: "profile"
    // and "certificatePolicy" give "profile.certificatePolicy".
    const Json valid = json::encode(RDPConnectionProfile::make(QStringLiteral("desk"), 3389, QStringLiteral("admin"),
                                                               std::nullopt, {1280, 800},
                                                               RDPCertificatePolicy::systemTrust, std::nullopt, {}));
    for (const auto& c : cases) {
        Json document = valid;
        document[c.key] = c.text;
        try {
            json::decode<RDPConnectionProfile>(document, "profile");
            ADD_FAILURE() << c.text << " decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // An unknown text inside the nested quality object fails the whole profile; it does not fall
    // back to the defaults as a missing object does.
    Json codec = valid;
    codec["transportQuality"]["codec"] = "h265";
    EXPECT_THROW(json::decode<RDPConnectionProfile>(codec), DecodingError);
    EXPECT_EQ(json::encode(RemoteDesktopQualityProfile::lowBandwidth), Json("lowBandwidth"));
}

TEST(RDPConnectionProfileError, MessageNamesTheBrokenRuleAfterThePrefix)
{
    const RDPConnectionProfileError error(Code::invalidPort);
    EXPECT_TRUE(error.userMessage().startsWith(QStringLiteral("RDP 配置无效：")));
    EXPECT_TRUE(error.userMessage().endsWith(error.description()));
    // Needed because endsWith holds for an empty string too, so the check above would prove
    // nothing if the description were empty.
    EXPECT_FALSE(error.description().isEmpty());
}
