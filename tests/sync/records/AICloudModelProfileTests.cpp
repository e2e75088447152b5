// Model-profile records: the export from a model configuration, the
// credential record bound to a profile or a connection, the import back
// with the record kept, the credential checks, and sync's pair of records
// for a profile and its key.

#include "sync/records/RecordsTestKit.h"

#include "sync/records/AICloudExporter.h"
#include "sync/records/AICloudImporter.h"
#include "sync/records/CloudSyncIdentifiers.h"
#include "sync/records/CloudSyncModelRecords.h"
#include "sync/records/CloudSyncSecret.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace records;
namespace Exporter = AICloudExporter;
namespace Importer = AICloudImporter;

// The lower-case spelling. Tests often pass it in upper case and expect this form back.
constexpr const char* credentialID = "0b6a1e6c-5a4e-4b8e-9c55-2f6d8b1a0c3e";
// From Python's hashlib, as in CloudSyncServerTests, for
// "tarnwick.cloudsync.credential|e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00|apiKey".
constexpr const char* apiKeyCredentialID = "d493efa5-fda2-564b-8e28-c980db8a8613";

// The view ends at the text's terminator, which is not part of the secret, so "sk-test" gives
// seven bytes.
VaultSecretBytes secret(const char* text = "sk-test")
{
    return VaultSecretBytes::copyOf(QByteArrayView(text));
}

TEST(AICloudModelProfileTests, ExportInterfacesNamesAndRoutes)
{
    // With no protocol set, the provider decides the interface: openai gets the Responses
    // interface, anthropic its messages, and gemini and custom chat completions. A protocol that
    // is set wins over this, as the last two rows show.
    const struct {
        const char* provider;
        std::optional<LLMProtocol> protocol;
        const char* expected;
    } interfaces[] = {
        {"gemini", std::nullopt, "openAIChatCompletions"},
        {"openai", std::nullopt, "openAIResponses"},
        {"anthropic", std::nullopt, "anthropicMessages"},
        {"custom", std::nullopt, "openAIChatCompletions"},
        {"openai", LLMProtocol::chatCompletions, "openAIChatCompletions"},
        {"custom", LLMProtocol::anthropicMessages, "anthropicMessages"},
    };
    for (const auto& c : interfaces) {
        AIModelConfiguration configuration = modelConfiguration(QString::fromLatin1(c.provider));
        configuration.apiProtocol = c.protocol;
        EXPECT_EQ(Exporter::exportModelProfile(configuration, std::nullopt).protocolName, c.expected) << c.provider;
    }

    AIModelConfiguration configuration = modelConfiguration();
    const VaultModelProfilePayload record =
        Exporter::exportModelProfile(configuration, QString::fromLatin1(credentialID).toUpper());
    EXPECT_EQ(record.id, "e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00");
    // Passed in upper case and written in lower case, so both spellings of a UUID lead to the same
    // credential record.
    EXPECT_EQ(record.credentialID, credentialID);
    EXPECT_EQ(record.name, "My model");
    EXPECT_EQ(record.provider, "custom");
    EXPECT_EQ(record.endpoint, "https://models.example/v1");
    EXPECT_EQ(record.model, "model-large");
    EXPECT_EQ(record.networkRoute, VaultNetworkRoute::systemProxy); // unset route

    // An unset route and the system route give the same record, so the difference between them
    // does not survive an export. The import turns systemProxy into system.
    configuration.networkRoute = AIModelNetworkRoute::system;
    EXPECT_EQ(Exporter::exportModelProfile(configuration, std::nullopt).networkRoute, VaultNetworkRoute::systemProxy);
    configuration.networkRoute = AIModelNetworkRoute::direct;
    EXPECT_EQ(Exporter::exportModelProfile(configuration, std::nullopt).networkRoute, VaultNetworkRoute::direct);
    // An empty name and a missing one both fall back to the model's name, so the record is never
    // left without one here.
    configuration.name = QString();
    EXPECT_EQ(Exporter::exportModelProfile(configuration, std::nullopt).name, "model-large");
    configuration.name = std::nullopt;
    const VaultModelProfilePayload unnamed = Exporter::exportModelProfile(configuration, std::nullopt);
    EXPECT_EQ(unnamed.name, "model-large");
    EXPECT_FALSE(unnamed.credentialID);
}

TEST(AICloudModelProfileTests, ExportRefusals)
{
    AIModelConfiguration spaces = modelConfiguration();
    // A name of spaces counts as given, so it gets no fallback to the model and is refused.
    spaces.name = QStringLiteral("   ");
    AIModelConfiguration longName = modelConfiguration();
    // One ASCII letter more than the 1,024 bytes allowed.
    longName.name = QString(1025, u'n');
    // The http endpoint case also carries a credential that is no UUID, yet it expects
    // invalidConfiguration. This fixes the order: the configuration is judged before the
    // credential identifier, which alone would give invalidProjection.
    const struct {
        const char* name;
        AIModelConfiguration configuration;
        std::optional<QString> credential;
        const char* failure;
    } cases[] = {
        {"name of spaces", spaces, std::nullopt, "invalidPayload"},
        {"name over 1,024 bytes", longName, std::nullopt, "invalidPayload"},
        {"credential not a UUID", modelConfiguration(), QStringLiteral("key-1"), "invalidProjection"},
        {"http endpoint", modelConfiguration(QStringLiteral("custom"), QStringLiteral("http://models.example/v1")),
         QStringLiteral("key-1"), "invalidConfiguration"},
        {"unknown provider", modelConfiguration(QStringLiteral("acme")), std::nullopt, "invalidConfiguration"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { (void)Exporter::exportModelProfile(c.configuration, c.credential); }), c.failure)
            << c.name;
}

TEST(AICloudModelProfileTests, ProfileBinding)
{
    const VaultModelProfilePayload profile =
        Exporter::exportModelProfile(modelConfiguration(), QString::fromLatin1(credentialID));
    // Taken from the exported profile itself. verifiedBinding() makes a credential only when this
    // value fits the profile it is given.
    const QByteArray fingerprint = profile.bindingFingerprint();

    // Letter case of the identifier does not matter; the record is lower case.
    const VaultCredentialPayload credential =
        Exporter::verifiedBinding(profile, QString::fromLatin1(credentialID).toUpper(), secret(), fingerprint);
    EXPECT_EQ(credential.id(), credentialID);
    // The credential points back to the profile, while the profile names the credential, so the
    // link can be checked from both sides.
    EXPECT_EQ(credential.bindingID(), profile.id);
    EXPECT_EQ(credential.credentialType(), VaultCredentialType::apiKey);
    EXPECT_EQ(credential.bindingFingerprint(), fingerprint);

    // The copies differ from the valid profile in one field each, so each refusal has a single
    // cause.
    VaultModelProfilePayload unnamed = profile;
    unnamed.credentialID = std::nullopt;
    // Only the endpoint changes, and the old fingerprint no longer fits. This keeps a key that was
    // bound to one endpoint from being bound to another without notice.
    VaultModelProfilePayload moved = profile;
    moved.endpoint = "https://elsewhere.example/v1";
    // The profile member is a reference, so the profiles above must outlive the table. The 31-byte
    // case shows that a matching beginning is not enough: the whole fingerprint must be equal.
    const struct {
        const char* name;
        const VaultModelProfilePayload& profile;
        QString credential;
        QByteArray fingerprint;
        const char* failure;
    } cases[] = {
        {"profile names no credential", unnamed, QString::fromLatin1(credentialID), fingerprint,
         "credentialBindingMismatch"},
        {"another credential", profile, uuidNumber(5), fingerprint, "credentialBindingMismatch"},
        {"fingerprint of another endpoint", moved, QString::fromLatin1(credentialID), fingerprint,
         "credentialBindingMismatch"},
        {"fingerprint of 31 bytes", profile, QString::fromLatin1(credentialID), fingerprint.left(31),
         "credentialBindingMismatch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { (void)Exporter::verifiedBinding(c.profile, c.credential, secret(), c.fingerprint); }),
                  c.failure)
            << c.name;
    // An empty secret is refused by the credential record itself.
    EXPECT_EQ(failureOf([&] {
                  (void)Exporter::verifiedBinding(profile, QString::fromLatin1(credentialID), VaultSecretBytes(),
                                                  fingerprint);
              }),
              "invalidPayload");
}

TEST(AICloudModelProfileTests, ConnectionBinding)
{
    CloudSyncServer server = linuxServer();
    // Without a password the server gives a connection and no credential, so the test lists an
    // identifier by hand on the next line.
    VaultConnectionPayload connection = server.syncRecords(std::nullopt).connection;
    connection.credentialIDs = {credentialID};
    // A connection's fingerprint is asked for by credential type, while a profile's takes no type.
    // The type passed to verifiedBinding() must be the one used here.
    const QByteArray fingerprint = connection.bindingFingerprint(VaultCredentialType::password);

    const VaultCredentialPayload credential = Exporter::verifiedBinding(
        connection, QString::fromLatin1(credentialID).toUpper(), secret(), fingerprint, VaultCredentialType::password);
    // As with profiles, an upper-case identifier is matched against the list and written in lower
    // case.
    EXPECT_EQ(credential.id(), credentialID);
    EXPECT_EQ(credential.bindingID(), connection.id);
    EXPECT_EQ(credential.credentialType(), VaultCredentialType::password);

    // Not listed: refused although the fingerprint matches.
    EXPECT_EQ(failureOf([&] {
                  (void)Exporter::verifiedBinding(connection, uuidNumber(5), secret(), fingerprint,
                                                  VaultCredentialType::password);
              }),
              "credentialBindingMismatch");
    // A type the sign-in method does not take: the vault's own refusal.
    EXPECT_EQ(failureOf([&] {
                  (void)Exporter::verifiedBinding(connection, QString::fromLatin1(credentialID), secret(),
                                                  fingerprint, VaultCredentialType::pveToken);
              }),
              "invalidPayload");
}

TEST(AICloudModelProfileTests, SyncRecordsOfAProfileAndItsKey)
{
    // The identifier is derived from the profile's identifier and the credential type, so the same
    // pair gives the same credential record each time it is synced.
    EXPECT_EQ(cloudSyncCredentialID(profileID, VaultCredentialType::apiKey), apiKeyCredentialID);
    // A missing key and an empty one are treated alike: the profile names no credential and no
    // credential record is made, so no reference is left without a target.
    for (const std::optional<QString>& none : {std::optional<QString>(), std::optional<QString>(QString())}) {
        const CloudSyncModelProfileRecords records = cloudSyncModelProfileRecords(modelConfiguration(), none);
        EXPECT_FALSE(records.profile.credentialID);
        EXPECT_FALSE(records.credential);
    }
    const CloudSyncModelProfileRecords records =
        cloudSyncModelProfileRecords(modelConfiguration(), QStringLiteral("sk-\u00e9"));
    // Profile and credential come from one call and must agree on the identifier, the binding and
    // the fingerprint. These are the points that the importer's credential check compares.
    EXPECT_EQ(records.profile.credentialID, apiKeyCredentialID);
    ASSERT_TRUE(records.credential);
    EXPECT_EQ(records.credential->id(), apiKeyCredentialID);
    EXPECT_EQ(records.credential->bindingID(), "e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00");
    EXPECT_EQ(records.credential->bindingFingerprint(), records.profile.bindingFingerprint());
    // The key is stored as UTF-8: the accented letter is one QChar but two bytes, C3 A9, which
    // makes five bytes in all.
    records.credential->withSecret([](QByteArrayView bytes) { EXPECT_EQ(bytes, QByteArrayView("sk-\xc3\xa9")); });
    // The key never goes into the profile record.
    EXPECT_EQ(encodedVaultRecord(records.profile).indexOf("sk-"), -1);
}

// A valid record that names credentialID. The tests below change one field at a time to see what
// the importer does with it.
VaultModelProfilePayload profileRecord()
{
    return Exporter::exportModelProfile(modelConfiguration(), QString::fromLatin1(credentialID));
}

TEST(AICloudModelProfileTests, Import)
{
    VaultModelProfilePayload record = profileRecord();
    // The record's identifier is now in upper case. The metadata must keep that spelling, while
    // the native identifier compares as a UUID and so still equals profileID.
    record.id = "E4EAAAF2-D142-41FA-9E8E-5B1D3BBD6A00";
    record.networkRoute = VaultNetworkRoute::systemProxy;
    const AICloudModelImport imported = Importer::modelImport(record);
    EXPECT_EQ(imported.metadata, record); // kept exactly, identifier text included
    // Asserted, because the lines below read through the optional.
    ASSERT_TRUE(imported.native);
    EXPECT_EQ(imported.native->id, profileID);
    EXPECT_EQ(imported.native->provider, "custom");
    EXPECT_EQ(imported.native->endpoint.text(), "https://models.example/v1");
    EXPECT_EQ(imported.native->model, "model-large");
    EXPECT_EQ(imported.native->name, "My model");
    // The protocol is set explicitly from the record's protocolName and not left to the provider's
    // default.
    EXPECT_EQ(imported.native->apiProtocol, LLMProtocol::chatCompletions);
    EXPECT_EQ(imported.native->networkRoute, AIModelNetworkRoute::system);
    // Whether the model can use tools is left open: the import sets neither a capability nor a
    // verification.
    EXPECT_FALSE(imported.native->toolCapability);
    EXPECT_FALSE(imported.native->toolVerification);

    record.networkRoute = VaultNetworkRoute::direct;
    EXPECT_EQ(Importer::modelImport(record).native->networkRoute, AIModelNetworkRoute::direct);

    // Each change is a lambda without captures, so it converts to a plain function pointer. The
    // cases include a name that is only close to a known interface, and http to the loopback
    // address, which gets no exception.
    const struct {
        const char* name;
        void (*change)(VaultModelProfilePayload&);
    } unusable[] = {
        {"googleGenerateContent", [](VaultModelProfilePayload& r) { r.protocolName = "googleGenerateContent"; }},
        {"unknown interface", [](VaultModelProfilePayload& r) { r.protocolName = "openAIchat"; }},
        {"http endpoint", [](VaultModelProfilePayload& r) { r.endpoint = "http://models.example/v1"; }},
        {"http to loopback", [](VaultModelProfilePayload& r) { r.endpoint = "http://127.0.0.1:11434/v1"; }},
        {"no URL", [](VaultModelProfilePayload& r) { r.endpoint = "https://exa mple/"; }},
        {"id not a UUID", [](VaultModelProfilePayload& r) { r.id = "profile-1"; }},
        {"unknown provider", [](VaultModelProfilePayload& r) { r.provider = "acme"; }},
        {"blank model", [](VaultModelProfilePayload& r) { r.model = "  "; }},
    };
    for (const auto& c : unusable) {
        VaultModelProfilePayload changed = profileRecord();
        c.change(changed);
        // A record that this app cannot use is no error. The import returns it without a native
        // configuration and with its metadata unchanged, so a later write can keep what could not
        // be read.
        const AICloudModelImport result = Importer::modelImport(changed);
        EXPECT_FALSE(result.native) << c.name;
        EXPECT_EQ(result.metadata, changed) << c.name;
    }
}

// Builds the record directly and does not go through verifiedBinding(), so the tests can make
// credentials whose type, binding or fingerprint does not fit.
VaultCredentialPayload credentialRecord(std::string id, std::string bindingID, VaultCredentialType type,
                                        QByteArray fingerprint)
{
    return VaultCredentialPayload::make(std::move(id), std::move(bindingID), type, std::move(fingerprint), secret());
}

TEST(AICloudModelProfileTests, VerifiedProfileCredential)
{
    const VaultModelProfilePayload profile = profileRecord();
    const QByteArray fingerprint = profile.bindingFingerprint();
    // Identifier and binding are both given in upper case, so accepting this one shows that
    // neither comparison depends on letter case.
    const VaultCredentialPayload good =
        credentialRecord(QString::fromLatin1(credentialID).toUpper().toStdString(),
                         QString::fromStdString(profile.id).toUpper().toStdString(), VaultCredentialType::apiKey,
                         fingerprint);
    // This record and the next three each differ from an acceptable one in a single point: the
    // type, the binding, the fingerprint or the identifier.
    const VaultCredentialPayload password =
        credentialRecord(credentialID, profile.id, VaultCredentialType::password, fingerprint);
    const VaultCredentialPayload otherBinding =
        credentialRecord(credentialID, uuidNumber(3).toStdString(), VaultCredentialType::apiKey, fingerprint);
    // The length of 32 bytes is right and only the content is wrong, so the refusal cannot come
    // from a length check.
    const VaultCredentialPayload otherFingerprint =
        credentialRecord(credentialID, profile.id, VaultCredentialType::apiKey, QByteArray(32, 'x'));
    const VaultCredentialPayload unrelated =
        credentialRecord(uuidNumber(8).toStdString(), profile.id, VaultCredentialType::apiKey, fingerprint);

    // The matching credential stands second, so the search must go past one with another
    // identifier and not judge only the first.
    EXPECT_TRUE(Importer::hasVerifiedCredential(profile, {&unrelated, &good}));
    EXPECT_FALSE(Importer::hasVerifiedCredential(profile, {&password}));
    EXPECT_FALSE(Importer::hasVerifiedCredential(profile, {&otherBinding}));
    EXPECT_FALSE(Importer::hasVerifiedCredential(profile, {&otherFingerprint}));
    EXPECT_FALSE(Importer::hasVerifiedCredential(profile, {&unrelated}));
    // A valid credential is not enough: for the interface that the import cannot use, the answer
    // is still no.
    VaultModelProfilePayload google = profile;
    google.protocolName = "googleGenerateContent";
    EXPECT_FALSE(Importer::hasVerifiedCredential(google, {&good}));

    // The same UUID as in good, but in lower case. Two records for one identity raise an error,
    // and neither is chosen over the other.
    const VaultCredentialPayload twin =
        credentialRecord(credentialID, profile.id, VaultCredentialType::apiKey, fingerprint);
    EXPECT_EQ(failureOf([&] { (void)Importer::hasVerifiedCredential(profile, {&good, &twin}); }), "duplicateIdentity");
    EXPECT_EQ(failureOf([&] { (void)Importer::credentialIndex({&good, &twin}); }), "duplicateIdentity");
    // The index is keyed by the lower-case identifier, although good was made with an upper-case
    // one. It holds pointers to the caller's records, so these must outlive it.
    const auto index = Importer::credentialIndex({&good, &unrelated});
    EXPECT_EQ(index.at(credentialID), &good);
}

TEST(AICloudModelProfileTests, CompleteConnectionCredentials)
{
    using T = VaultCredentialType;
    VaultConnectionPayload keyed = linuxServer().syncRecords(std::nullopt).connection;
    // Key sign-in is the method where two credentials can belong together: a private key and its
    // passphrase.
    keyed.authMethod = VaultConnectionAuthMethod::sshPrivateKey;
    const std::string first = uuidNumber(1).toStdString(), second = uuidNumber(2).toStdString();
    keyed.credentialIDs = {first, second};
    // Binds a credential to keyed with the fingerprint for its own type. It captures keyed by
    // reference and so sees the method and identifiers set above.
    const auto record = [&](const std::string& id, T type) {
        return credentialRecord(id, keyed.id, type, keyed.bindingFingerprint(type));
    };
    const VaultCredentialPayload key = record(first, T::sshPrivateKey);
    const VaultCredentialPayload passphrase = record(second, T::sshKeyPassphrase);
    // Has the passphrase's identifier but is a second private key. Both listed identifiers are
    // then present, yet the set is refused, so the types must fit together as well.
    const VaultCredentialPayload secondKey = record(second, T::sshPrivateKey);
    EXPECT_TRUE(Importer::hasCompleteCredentials(keyed, {&key, &passphrase}));
    EXPECT_FALSE(Importer::hasCompleteCredentials(keyed, {&key, &secondKey}));
    EXPECT_FALSE(Importer::hasCompleteCredentials(keyed, {&key})); // the second is missing

    // The passphrase is optional, so a key alone is complete. A passphrase alone is not, although
    // it is the only credential listed.
    VaultConnectionPayload keyOnly = keyed;
    keyOnly.credentialIDs = {first};
    EXPECT_TRUE(Importer::hasCompleteCredentials(keyOnly, {&key}));
    keyOnly.credentialIDs = {second};
    EXPECT_FALSE(Importer::hasCompleteCredentials(keyOnly, {&passphrase}));

    // A credential bound to another connection, or with another
    // fingerprint, does not complete it.
    VaultConnectionPayload moved = keyOnly;
    // keyOnly was left listing the passphrase, so the key is put back. The host is then the only
    // difference from the case accepted above.
    moved.credentialIDs = {first};
    moved.host = "elsewhere.example";
    EXPECT_FALSE(Importer::hasCompleteCredentials(moved, {&key}));

    // With no sign-in method, only an empty list is complete. Listing even a correctly bound key
    // makes the answer no.
    VaultConnectionPayload open = keyed;
    open.authMethod = VaultConnectionAuthMethod::none;
    open.credentialIDs = {};
    EXPECT_TRUE(Importer::hasCompleteCredentials(open, {}));
    open.credentialIDs = {first};
    EXPECT_FALSE(Importer::hasCompleteCredentials(open, {&key}));

    // An empty list is complete only for the method none. Password sign-in needs a credential, so
    // here it is incomplete.
    VaultConnectionPayload password = linuxServer().syncRecords(std::nullopt).connection;
    EXPECT_FALSE(Importer::hasCompleteCredentials(password, {})); // a method with no credential
    // Given a password, the server makes both records. This checks that what sync writes is
    // accepted by the importer as it stands, without an identifier added by hand.
    CloudSyncConnectionRecords synced = linuxServer().syncRecords(QStringLiteral("pw"));
    EXPECT_TRUE(Importer::hasCompleteCredentials(synced.connection, {&*synced.credential}));
}

} // namespace
} // namespace tw::test
