/*
 * Pins down the JSON form, equality and validity of connection identities and credential bindings,
 * then the behaviour of two settings-backed stores, one for certificate pins and one for
 * credential revisions. The record tests start from one valid baseline identity and change fields
 * to see which of them matter. The store tests work on temporary settings, written through a store
 * or directly, and several read back through a second store, so that they check what was persisted
 * and not what the first object remembers.
 */
#include "foundation/Json.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVEConnectionIdentity.h"
#include "inventory/PVECredentialBinding.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "support/TestSupport.h"
#include "support/JsonRecordChecks.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {
// The defaults form a valid identity without a fingerprint. Tests rely on self-signed certificates
// being allowed here: turning that flag off is what makes a copy differ from the baseline.
PVEConnectionIdentity identity(QString host, qint64 port = 8006)
{
    return PVEConnectionIdentity{QStringLiteral("https"), std::move(host), port, true,
                                 QStringLiteral("root@pam"), std::nullopt};
}
} // namespace

TEST(PVEConnectionIdentity, AuthorityBracketsOnlyHostsWithColons)
{
    EXPECT_EQ(identity(QStringLiteral("pve1")).authority(), QStringLiteral("https://pve1:8006"));
    // Without brackets the colons of an IPv6 host would run into the one before the port.
    EXPECT_EQ(identity(QStringLiteral("fe80::1")).authority(), QStringLiteral("https://[fe80::1]:8006"));
    // The port is written out even when it is 443, and plain http is formatted too, although
    // isValid() rejects it: authority() does not validate.
    auto plain = identity(QStringLiteral("10.0.0.5"), 443);
    plain.scheme = QStringLiteral("http");
    EXPECT_EQ(plain.authority(), QStringLiteral("http://10.0.0.5:443"));
}

TEST(PVEConnectionIdentity, ValidityNeedsHttpsHostAndPortInRange)
{
    // The port range is tested at both edges: 1 and 65535 pass, 0 and 65536 fail. A 64-bit port
    // can hold 65536, where a 16-bit one would wrap to 0. The scheme comparison is case-sensitive,
    // so "HTTPS" fails.
    struct Case {
        QString scheme;
        QString host;
        qint64 port;
        bool valid;
    } cases[] = {
        {"https", "pve1", 8006, true},   {"https", "pve1", 1, true},  {"https", "pve1", 65535, true},
        {"http", "pve1", 8006, false},   {"https", "", 8006, false},  {"https", "pve1", 0, false},
        {"https", "pve1", 65536, false}, {"HTTPS", "pve1", 8006, false},
    };
    for (const auto& c : cases) {
        auto id = identity(c.host, c.port);
        id.scheme = c.scheme;
        EXPECT_EQ(id.isValid(), c.valid) << c.scheme.toStdString() << " " << c.host.toStdString() << " " << c.port;
    }
}

TEST(PVEConnectionIdentity, JsonLeavesOutAbsentFingerprintAndRequiresTheRest)
{
    auto id = identity(QStringLiteral("pve1"));
    Json encoded = json::encode(id);
    EXPECT_FALSE(encoded.contains("certificateFingerprint"));
    EXPECT_EQ(json::decode<PVEConnectionIdentity>(encoded), id);

    id.certificateFingerprint = QStringLiteral("AB:CD");
    EXPECT_EQ(json::decode<PVEConnectionIdentity>(json::encode(id)), id);

    // An absent fingerprint is written as no key at all, but an explicit null must also decode to
    // none.
    Json withNull = json::encode(identity(QStringLiteral("pve1")));
    withNull["certificateFingerprint"] = nullptr;
    EXPECT_EQ(json::decode<PVEConnectionIdentity>(withNull).certificateFingerprint, std::nullopt);

    // The fingerprint is left out of this list because it alone is optional. A missing boolean
    // must throw as well, not fall back to a default.
    for (const char* key : {"scheme", "host", "port", "allowsSelfSignedCertificate", "account"}) {
        Json missing = json::encode(id);
        missing.erase(key);
        EXPECT_THROW(json::decode<PVEConnectionIdentity>(missing), DecodingError) << key;
    }
}

TEST(PVEConnectionIdentity, EqualityAndHashCoverEveryField)
{
    const auto base = identity(QStringLiteral("pve1"));
    auto fingerprinted = base;
    fingerprinted.certificateFingerprint = QStringLiteral("AA");
    auto otherAccount = base;
    otherAccount.account = QStringLiteral("ops@pve");
    auto strict = base;
    strict.allowsSelfSignedCertificate = false;
    for (const auto& other : {fingerprinted, otherAccount, strict, identity(QStringLiteral("pve1"), 8007)})
        EXPECT_NE(base, other);
    // Equal values built separately must hash alike, or lookups in a QHash would miss them.
    // Different hashes for unequal values are not asserted, since collisions are allowed.
    EXPECT_EQ(qHash(base), qHash(identity(QStringLiteral("pve1"))));
}

TEST(PVECredentialBinding, JsonRoundTripAndValidity)
{
    PVECredentialBinding binding{identity(QStringLiteral("pve1")), QStringLiteral("token:root@pam!ops"), makeUuid()};
    const Json encoded = json::encode(binding);
    EXPECT_TRUE(encoded["connection"].is_object());
    EXPECT_EQ(json::decode<PVECredentialBinding>(encoded), binding);
    for (const char* key : {"connection", "authenticationIdentity", "revision"}) {
        Json missing = encoded;
        missing.erase(key);
        EXPECT_THROW(json::decode<PVECredentialBinding>(missing), DecodingError) << key;
    }

    // A binding holds only for the connection it was made for. Adding a fingerprint to the same
    // host already makes it a different connection, so the binding no longer applies.
    EXPECT_TRUE(binding.isValid(identity(QStringLiteral("pve1"))));
    EXPECT_FALSE(binding.isValid(identity(QStringLiteral("pve2"))));
    auto pinned = identity(QStringLiteral("pve1"));
    pinned.certificateFingerprint = QStringLiteral("AA");
    EXPECT_FALSE(binding.isValid(pinned));
    // The connections match here, so the refusal must come from the contents, such as port 0:
    // matching alone is not enough.
    PVECredentialBinding invalid{identity(QStringLiteral("pve1"), 0), {}, makeUuid()};
    EXPECT_FALSE(invalid.isValid(identity(QStringLiteral("pve1"), 0)));
}

TEST(PVEBaseRecords, CodingFollowsTheFieldLists)
{
    auto pinned = identity(QStringLiteral("pve1"));
    pinned.allowsSelfSignedCertificate = true;
    // Set so that the coding check also sees the optional field.
    pinned.certificateFingerprint = QStringLiteral("AA:BB");
    test::expectRecordCoding(pinned);
    test::expectRecordCoding(PVECredentialBinding{pinned, QStringLiteral("password:root@pam"), makeUuid()});
}

TEST(PVECertificateTrustStore, PinsSurviveAReopenAndReplaceEarlierOnes)
{
    auto settings = test::makeTemporarySettings();
    {
        // The inner scope ends this store before the next one opens on the same settings.
        PVECertificateTrustStore store(*settings);
        EXPECT_EQ(store.pinnedFingerprint(QStringLiteral("https://pve1:8006")), std::nullopt);
        store.pin(QStringLiteral("AA"), QStringLiteral("https://pve1:8006"));
        store.pin(QStringLiteral("BB"), QStringLiteral("https://pve1:8006"));
        store.pin(QStringLiteral("CC"), QStringLiteral("https://[fd00::5]:8006"));
    }
    PVECertificateTrustStore reopened(*settings);
    EXPECT_EQ(reopened.pinnedFingerprint(QStringLiteral("https://pve1:8006")), QStringLiteral("BB"));
    EXPECT_EQ(reopened.pinnedFingerprint(QStringLiteral("https://[fd00::5]:8006")), QStringLiteral("CC"));
    // The port is part of the key, so a pin for 8006 says nothing about 8007.
    EXPECT_EQ(reopened.pinnedFingerprint(QStringLiteral("https://pve1:8007")), std::nullopt);
}

// Removing pins keeps the others, and survives a reopen; an unknown
// authority changes nothing.
TEST(PVECertificateTrustStore, UnpinAndRetainRemoveOnlyTheOtherAuthorities)
{
    auto settings = test::makeTemporarySettings();
    const QString a = QStringLiteral("https://pve1:8006");
    const QString b = QStringLiteral("https://[fd00::5]:8006");
    const QString c = QStringLiteral("https://pve2:8006");
    {
        PVECertificateTrustStore store(*settings);
        for (const QString& authority : {a, b, c})
            store.pin(QStringLiteral("AA"), authority);
        store.unpin(QStringLiteral("https://unknown:8006"));
        store.unpin(c);
        // Only a and b are still pinned here. b is dropped, giving 1; the unknown authority is
        // neither added nor counted. The next call finds just a and returns 0.
        EXPECT_EQ(store.retainOnly({a, QStringLiteral("https://unknown:8006")}), 1);
        EXPECT_EQ(store.retainOnly({a}), 0);
    }
    PVECertificateTrustStore reopened(*settings);
    EXPECT_EQ(reopened.pinnedFingerprint(a), QStringLiteral("AA"));
    EXPECT_EQ(reopened.pinnedFingerprint(b), std::nullopt);
    EXPECT_EQ(reopened.pinnedFingerprint(c), std::nullopt);
}

TEST(PVECertificateTrustStore, UnreadableStoredValuesReadAsNoPin)
{
    auto settings = test::makeTemporarySettings();
    PVECertificateTrustStore store(*settings);
    const QString authority = QStringLiteral("https://pve1:8006");
    // Three kinds of damage: text that does not parse, JSON that is not an object, and an object
    // whose entry is not a string. Each must read as no pin instead of throwing.
    for (const QByteArray& stored : {QByteArray("not json"), QByteArray("[1,2]"),
                                     QByteArray(R"({"https://pve1:8006": 5})")}) {
        settings->setData(PVECertificateTrustStore::storageKey, stored);
        EXPECT_EQ(store.pinnedFingerprint(authority), std::nullopt) << stored.toStdString();
    }
    // Here the setting itself has the wrong type, a string where the store keeps bytes.
    settings->setString(PVECertificateTrustStore::storageKey, QStringLiteral("text, not data"));
    EXPECT_EQ(store.pinnedFingerprint(authority), std::nullopt);
}

TEST(PVECredentialRevisionStore, IssuesUpperCaseKeyedRevisionsOnlyForUuidAccounts)
{
    auto settings = test::makeTemporarySettings();
    PVECredentialRevisionStore store(*settings);
    const QUuid server = makeUuid();
    EXPECT_EQ(store.revision(server), std::nullopt);

    // An account that is not a UUID gets no revision and must leave the settings untouched.
    EXPECT_EQ(store.issueRevision(QStringLiteral("root@pam")), std::nullopt);
    EXPECT_FALSE(settings->contains(PVECredentialRevisionStore::storageKey));

    // Lower-case input must reach the same entry as the usual spelling, so the lookup by QUuid
    // finds it.
    const auto first = store.issueRevision(uuidText(server).toLower());
    ASSERT_TRUE(first);
    EXPECT_EQ(store.revision(server), first);
    // Issuing again for the same server replaces the earlier revision with a new one.
    const auto second = store.issueRevision(uuidText(server));
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(PVECredentialRevisionStore(*settings).revision(server), second);

    // Reads the raw setting to fix the stored format: an object from server UUID text to revision
    // text, keyed in uuidText() spelling although the first request was lower-case.
    const Json stored = json::parse(*settings->data(PVECredentialRevisionStore::storageKey));
    ASSERT_TRUE(stored.contains(uuidText(server).toStdString()));
    EXPECT_EQ(stored[uuidText(server).toStdString()], uuidText(*second).toStdString());
}

TEST(PVECredentialRevisionStore, EntryThatIsNoUuidReadsAsNone)
{
    auto settings = test::makeTemporarySettings();
    const QUuid server = makeUuid();
    Json stored = Json::object();
    // The key is well formed, so the entry is found and only its value fails to parse.
    stored[uuidText(server).toStdString()] = "not-a-uuid";
    settings->setData(PVECredentialRevisionStore::storageKey, json::serialize(stored));
    EXPECT_EQ(PVECredentialRevisionStore(*settings).revision(server), std::nullopt);
}
