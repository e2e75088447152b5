/*
 * Pins the value semantics of the account records: how sessions, identities and credential scopes
 * compare and hash, how sessions and pending removals are written to JSON and read back, what the
 * types holding secrets print, and which parts a device installation refuses. Nearly every case
 * starts from the session built by one helper and changes a single part of it, so a failed check
 * points to that part. No network, keyring or event loop takes part, and the tests share only
 * constants.
 */
#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudDeviceAuthorization.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/CloudTestPrinting.h"
#include "foundation/Json.h"

#include <QDebug>
#include <QSet>

#include <gtest/gtest.h>

namespace tw {
namespace {

const QUrl kIssuer(QStringLiteral("https://id.example.test/realms/tarnwick"));
// Holds lowercase hex letters, so toUpper() gives a different text for the same UUID; the
// comparison tests rely on that difference.
const QString kAccount = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// The values are positional: issuer, subject, account ID, device ID. Three of them are strings, so
// a changed field order would still compile and mix them up.
TarnwickAccountSession session(const QString& accountID = kAccount)
{
    return TarnwickAccountSession{kIssuer, QStringLiteral("user-1"), accountID, QStringLiteral("device-1")};
}

template <class T>
QString printed(const T& value)
{
    QString text;
    // The temporary QDebug ends with this statement, which flushes its stream into text before the
    // return. A named QDebug would still be alive at the return and might not have written
    // everything.
    QDebug(&text) << value;
    return text;
}

TEST(CloudAccountRecords, SessionsIdentitiesAndScopesCompareAsTheirKeysSay)
{
    // No case folding of the texts.
    EXPECT_EQ(session(), session());
    EXPECT_NE(session(), session(kAccount.toUpper()));

    // Issuers that differ only by a trailing slash are different accounts.
    const CloudAccountIdentity plain{kIssuer, QStringLiteral("user-1")};
    const CloudAccountIdentity slashed{QUrl(kIssuer.toString() + QStringLiteral("/")), QStringLiteral("user-1")};
    EXPECT_NE(plain, slashed);
    // A set keeps both only if equality tells them apart, whatever their hashes are.
    EXPECT_EQ(QSet<CloudAccountIdentity>({plain, slashed}).size(), 2);

    // A scope ignores the account ID: one user on one device keeps one scope.
    const auto scope = CloudCredentialScope::of(session());
    EXPECT_EQ(scope, CloudCredentialScope::of(session(kAccount.toUpper())));
    EXPECT_EQ(scope.identity, plain);
    EXPECT_EQ(scope.deviceID, QStringLiteral("device-1"));
    QSet<CloudCredentialScope> queued{scope};
    // Differs from the first scope in the account ID alone, so the insert finds an equal entry and
    // the size stays 1. This needs the hash to ignore the account ID as well as the equality.
    queued.insert(CloudCredentialScope::of(session(QStringLiteral("another"))));
    EXPECT_EQ(queued.size(), 1);
    auto otherDevice = session();
    otherDevice.deviceID = QStringLiteral("device-2");
    queued.insert(CloudCredentialScope::of(otherDevice));
    EXPECT_EQ(queued.size(), 2);
}

TEST(CloudAccountRecords, SessionCodecUsesItsFourKeysAndChecksTypesOnly)
{
    const Json encoded = json::Codec<TarnwickAccountSession>::encode(session());
    EXPECT_EQ(encoded.at("issuer"), kIssuer.toString().toStdString());
    // Fails when a field is added to the stored form, not just when one is lost.
    EXPECT_EQ(encoded.size(), 4u);
    EXPECT_EQ(json::Codec<TarnwickAccountSession>::decode(encoded, ""), session());

    // An issuer whose scheme or host differs only in letter case decodes to
    // no issuer: the restore refuses it, as any other issuer.
    for (const QString& written : {kIssuer.toString().replace(QStringLiteral("https://"), QStringLiteral("HTTPS://")),
                                   kIssuer.toString().replace(kIssuer.host(), kIssuer.host().toUpper())}) {
        SCOPED_TRACE(written.toStdString());
        // Guards against a replace that matched nothing, which would leave the canonical issuer
        // under test.
        ASSERT_NE(written, kIssuer.toString());
        Json cased = encoded;
        cased["issuer"] = written.toStdString();
        const TarnwickAccountSession decoded = json::Codec<TarnwickAccountSession>::decode(cased, "");
        EXPECT_NE(decoded.issuer, kIssuer);
        EXPECT_TRUE(decoded.issuer.isEmpty());
    }

    // An account ID that is no UUID still decodes: the restore judges it.
    Json odd = encoded;
    odd["accountID"] = "not-a-uuid";
    EXPECT_EQ(json::Codec<TarnwickAccountSession>::decode(odd, "").accountID, QStringLiteral("not-a-uuid"));
    // The odd account ID is still in place, but it decoded a moment ago, so the number in the
    // subject is what causes the throw.
    odd["subject"] = 7;
    EXPECT_THROW(json::Codec<TarnwickAccountSession>::decode(odd, ""), DecodingError);
    // Starts again from the good encoding, so the absent key is the only defect.
    Json missing = encoded;
    missing.erase("deviceID");
    EXPECT_THROW(json::Codec<TarnwickAccountSession>::decode(missing, ""), DecodingError);
}

TEST(CloudAccountRecords, RemovalIsStoredAsItsExactText)
{
    using Codec = json::Codec<CloudSessionRemoval>;
    EXPECT_EQ(Codec::encode(CloudSessionRemoval::credentials), "credentials");
    EXPECT_EQ(Codec::encode(CloudSessionRemoval::installation), "installation");
    EXPECT_EQ(Codec::decode(Json("installation"), ""), CloudSessionRemoval::installation);
    // Matching is case-sensitive: one capital letter makes the text unknown, and unknown text
    // throws rather than falling back to a removal.
    EXPECT_THROW(Codec::decode(Json("Credentials"), ""), DecodingError);
    EXPECT_THROW(Codec::decode(Json("tokens"), ""), DecodingError);
    EXPECT_EQ(CloudAccountDeletionError::outcomeUnknown(), CloudAccountDeletionError::outcomeUnknown());
}

TEST(CloudAccountRecords, SecretsPrintOnlyTheRedactionMarker)
{
    // Each made-up secret contains the word "secret", which lets the loop below search for one
    // word instead of each value.
    const CloudCredentials credentials{QStringLiteral("secret-access"), QStringLiteral("secret-refresh"),
                                       QStringLiteral("secret-id"), QDateTime::currentDateTimeUtc()};
    const VerifiedOIDCGrant grant{CloudAccountIdentity{kIssuer, QStringLiteral("user-1")},
                                  QStringLiteral("tarnwick-native"), QStringLiteral("tarnwick-api"),
                                  QStringLiteral("secret-nonce"), credentials};
    const DeviceInstallation installation(QStringLiteral("device-1"));
    const CloudDeviceAuthorization authorization(session(), installation, QStringLiteral("secret-access"));
    const QStringList texts = {printed(credentials), printed(grant), printed(installation), printed(authorization)};
    // trimmed() drops the space QDebug may add after a value.
    EXPECT_EQ(texts[0].trimmed(), QStringLiteral("CloudCredentials([redacted])"));
    EXPECT_EQ(texts[1].trimmed(), QStringLiteral("VerifiedOIDCGrant([redacted])"));
    EXPECT_EQ(texts[2].trimmed(), QStringLiteral("DeviceInstallation([redacted])"));
    EXPECT_EQ(texts[3].trimmed(), QStringLiteral("CloudDeviceAuthorization([redacted])"));
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(text.contains(QStringLiteral("secret")));
        // The private key is generated, so it carries no marker word and is looked for by its hex
        // form, also in the authorization built from this installation.
        EXPECT_FALSE(text.contains(QString::fromLatin1(installation.privateKey().toHex())));
        EXPECT_TRUE(text.contains(QStringLiteral("[redacted]")));
    }
}

TEST(CloudAccountRecords, InstallationKeepsItsKeyAndRefusesBadParts)
{
    const DeviceInstallation made(QStringLiteral("device-1"));
    EXPECT_EQ(made.privateKey().size(), 32);
    // Rebuilding from the stored private key must give the same public key, or a device would no
    // longer match its enrolment after a restart.
    const DeviceInstallation restored(QStringLiteral("device-1"), made.privateKey());
    EXPECT_EQ(restored.publicKeyRepresentation(), made.publicKeyRepresentation());
    EXPECT_THROW(DeviceInstallation(QStringLiteral(".."), made.privateKey()), CloudError);
    // One byte short of 32. The identifier is good here, and in the line before the key is good,
    // so each error type belongs to one bad part.
    EXPECT_THROW(DeviceInstallation(QStringLiteral("device-1"), QByteArray(31, 'k')), Ed25519KeyError);
    // The length limit is inclusive: 128 characters pass and 129 do not.
    EXPECT_TRUE(isValidCloudIdentifier(QString(128, 'a')));
    EXPECT_FALSE(isValidCloudIdentifier(QString(129, 'a')));
    EXPECT_FALSE(isValidCloudIdentifier(QStringLiteral("a/b")));
}

} // namespace
} // namespace tw
