// The change detection of a sync pass: the decision table, the keyed
// digests against Python's hmac module, the ledger's settings value, and
// the keyring item of the digest key.

#include "cloud/vault/VaultPayload.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Sha256Hash.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncLedger.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tw {
namespace {

QByteArray countingKey()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(char(i));
    return key;
}

TEST(CloudSyncDecisionTest, TheRulesDecideInTheirOrder)
{
    const QString a = QStringLiteral("a"), b = QStringLiteral("b"), c = QStringLiteral("c");
    using D = CloudSyncDecision;
    struct Case {
        const char* what;
        std::optional<QString> local, remote, recorded;
        D expected;
    };
    const Case cases[] = {
        {"neither side", std::nullopt, std::nullopt, a, D::nothing},
        {"remote only (deleted here)", std::nullopt, a, a, D::applyRemote},
        {"local only (deleted there)", a, std::nullopt, a, D::upload},
        {"equal sides, nothing recorded", a, a, std::nullopt, D::markSynced},
        {"equal sides, other recorded", a, a, b, D::markSynced},
        {"different sides, nothing recorded", a, b, std::nullopt, D::upload},
        {"only the remote changed", a, b, a, D::applyRemote},
        {"only the local side changed", a, b, b, D::upload},
        {"both changed", a, b, c, D::upload},
    };
    for (const Case& each : cases)
        EXPECT_EQ(cloudSyncDecision(each.local, each.remote, each.recorded), each.expected) << each.what;
}

// Expected values from Python:
//   hmac.new(bytes(range(32)), msg, hashlib.sha256).hexdigest()
TEST(CloudSyncDigestTest, IsHMACSHA256UnderTheKeyWithTheSecretAfterAZeroByte)
{
    const CloudSyncDigest digest(countingKey());
    const QByteArray json = R"({"a":1})";
    struct Case {
        const char* what;
        std::optional<QByteArray> secret;
        const char* expected;
    };
    const Case cases[] = {
        {"no secret", std::nullopt, "b4cebde30982443ec36c18fa99ad10a70e705bba779f57c37e84decb64ae50fb"},
        {"a secret", QByteArray("hunter2"), "12b02b26ab063090cb01deac03100a22ebd88ee715be0ac493cee8917e8ec770"},
        {"an empty secret: the zero byte still counts", QByteArray(""),
         "c3f04b07b6ff0cb21724ecee3f372a679574f1d2ebb0a3ec673e264b9f3f58e7"},
    };
    for (const Case& each : cases) {
        const std::optional<QByteArrayView> secret =
            each.secret ? std::optional<QByteArrayView>(*each.secret) : std::nullopt;
        EXPECT_EQ(digest.of(json, secret), QString::fromLatin1(each.expected)) << each.what;
    }
    EXPECT_EQ(digest.of({}, std::nullopt),
              QStringLiteral("d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb"));
    EXPECT_THROW(CloudSyncDigest(QByteArray(16, 'k')), std::invalid_argument);
}

VaultConnectionPayload connection()
{
    VaultConnectionPayload payload;
    payload.id = "0e1f4a52-7c3b-4d8e-9f10-2a3b4c5d6e7f";
    payload.type = VaultConnectionType::ssh;
    payload.displayName = "web-01";
    payload.host = "web-01.example.net";
    payload.port = 22;
    payload.username = "deploy";
    payload.authMethod = VaultConnectionAuthMethod::password;
    payload.credentialIDs = {"5a0f3c1e-2b4d-5e6f-8a9b-0c1d2e3f4a5b"};
    return payload;
}

VaultCredentialPayload credential(const VaultConnectionPayload& owner, const char* secret)
{
    return VaultCredentialPayload::make(owner.credentialIDs.front(), owner.id, VaultCredentialType::password,
                                        owner.bindingFingerprint(VaultCredentialType::password),
                                        VaultSecretBytes::copyOf(QByteArrayView(secret)));
}

TEST(CloudSyncDigestTest, ARecordIsDigestedAsItsCanonicalJSONAndItsSecret)
{
    const CloudSyncDigest digest(countingKey());
    const VaultConnectionPayload payload = connection();
    const QByteArray canonical = VaultPayload(payload).canonicalJSON();
    const VaultCredentialPayload first = credential(payload, "first-password");
    const VaultCredentialPayload second = credential(payload, "second-password");

    EXPECT_EQ(digest.connection(payload, nullptr), digest.of(canonical, std::nullopt));
    EXPECT_EQ(digest.connection(payload, &first), digest.of(canonical, QByteArrayView("first-password")));
    EXPECT_NE(digest.connection(payload, &first), digest.connection(payload, &second))
        << "a changed secret changes the connection's digest";
    EXPECT_NE(digest.connection(payload, &first), digest.connection(payload, nullptr));

    // No plain SHA-256 of what the settings file would hold.
    QByteArray plain = canonical;
    plain.append('\0').append("first-password");
    EXPECT_NE(digest.connection(payload, &first), sha256Hex(Sha256Hash::hash(plain)));
    EXPECT_NE(CloudSyncDigest(QByteArray(32, 'x')).connection(payload, &first), digest.connection(payload, &first))
        << "another computer's key gives other digests";

    // A record that breaks its rules is digested as no bytes.
    VaultConnectionPayload broken = payload;
    broken.port = 0;
    EXPECT_EQ(digest.connection(broken, nullptr), digest.of({}, std::nullopt));
}

TEST(CloudSyncLedgerTest, IsOneSettingsValuePerAccountInLowerCase)
{
    const auto settings = test::makeTemporarySettings();
    EXPECT_EQ(CloudSyncLedger::settingsKey(QStringLiteral("ABC-Def")),
              QStringLiteral("com.tarnwick.cloudsync.ledger.v1.abc-def"));

    CloudSyncLedger ledger = CloudSyncLedger::load(QStringLiteral("ABC"), *settings);
    EXPECT_TRUE(ledger.entries().isEmpty());
    ledger.record(VaultObjectKind::connection, QStringLiteral("0e1f"), QStringLiteral("d1"));
    ledger.record(VaultObjectKind::conversation, QStringLiteral("77aa"), QStringLiteral("d2"));
    ledger.save(*settings);

    const CloudSyncLedger again = CloudSyncLedger::load(QStringLiteral("abc"), *settings);
    EXPECT_EQ(again.recordedDigest(VaultObjectKind::connection, QStringLiteral("0e1f")), QStringLiteral("d1"));
    EXPECT_EQ(again.recordedDigest(VaultObjectKind::conversation, QStringLiteral("77aa")), QStringLiteral("d2"));
    EXPECT_EQ(again.recordedDigest(VaultObjectKind::modelProfile, QStringLiteral("0e1f")), std::nullopt)
        << "the kind is part of the key";
    EXPECT_EQ(again.entries().keys().size(), 2);
    EXPECT_TRUE(again.entries().contains(QStringLiteral("connection/0e1f")));
    EXPECT_TRUE(CloudSyncLedger::load(QStringLiteral("other"), *settings).entries().isEmpty());
}

TEST(CloudSyncLedgerTest, AStoredValueThatIsNotAnObjectOfTextsReadsAsEmpty)
{
    const auto settings = test::makeTemporarySettings();
    const QString key = CloudSyncLedger::settingsKey(QStringLiteral("acct"));
    struct Case {
        const char* what;
        QByteArray stored;
        int entries;
    };
    const Case cases[] = {
        {"texts", R"({"connection/a":"d1","conversation/b":"d2"})", 2},
        {"one value not a text", R"({"connection/a":"d1","conversation/b":7})", 0},
        {"an array", R"(["connection/a"])", 0},
        {"no JSON", "\x01\x02 not json", 0},
    };
    for (const Case& each : cases) {
        settings->setData(key, each.stored);
        EXPECT_EQ(CloudSyncLedger::load(QStringLiteral("acct"), *settings).entries().size(), each.entries) << each.what;
    }
    settings->setString(key, QStringLiteral("{}"));
    EXPECT_TRUE(CloudSyncLedger::load(QStringLiteral("acct"), *settings).entries().isEmpty()) << "a text value";
}

TEST(CloudSyncLedgerTest, OnlyALedgerThatDiffersFromTheStoredOneIsWritten)
{
    const auto settings = test::makeTemporarySettings();
    const QString key = CloudSyncLedger::settingsKey(QStringLiteral("acct"));
    const QString id = QStringLiteral("0e1f");

    // Nothing stored: even an empty ledger is written.
    CloudSyncLedger empty = CloudSyncLedger::load(QStringLiteral("acct"), *settings);
    EXPECT_TRUE(empty.hasChanges());
    empty.save(*settings);
    EXPECT_TRUE(settings->data(key)) << "an empty ledger is stored";

    // What is stored again unchanged needs no write; a new or changed
    // digest does.
    settings->setData(key, R"({"connection/0e1f":"d1"})");
    CloudSyncLedger stored = CloudSyncLedger::load(QStringLiteral("acct"), *settings);
    stored.record(VaultObjectKind::connection, id, QStringLiteral("d1"));
    EXPECT_FALSE(stored.hasChanges());
    stored.record(VaultObjectKind::conversation, id, QStringLiteral("d1"));
    EXPECT_TRUE(stored.hasChanges()) << "another kind is another entry";
    CloudSyncLedger changed = CloudSyncLedger::load(QStringLiteral("acct"), *settings);
    changed.record(VaultObjectKind::connection, id, QStringLiteral("d2"));
    EXPECT_TRUE(changed.hasChanges());
    changed.save(*settings);
    EXPECT_EQ(CloudSyncLedger::load(QStringLiteral("acct"), *settings).recordedDigest(VaultObjectKind::connection, id),
              QStringLiteral("d2"));

    // A stored value that does not read as a ledger is replaced.
    settings->setData(key, R"({"connection/0e1f":7})");
    CloudSyncLedger malformed = CloudSyncLedger::load(QStringLiteral("acct"), *settings);
    EXPECT_TRUE(malformed.hasChanges());
    malformed.save(*settings);
    EXPECT_EQ(settings->data(key), QByteArray("{}"));
}

template <class T>
std::optional<T> await(QCoro::Task<T> task, std::exception_ptr* failure = nullptr)
{
    std::optional<T> value;
    bool done = false;
    auto drive = [&]() -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            if (failure)
                *failure = std::current_exception();
        }
        done = true;
    };
    QCoro::Task<void> running = drive();
    EXPECT_TRUE(test::waitUntil([&] { return done; }, 10000));
    return value;
}

TEST(CloudSyncLedgerKeyStoreTest, MakesTheKeyOnceAndReadsItBackInAnotherRun)
{
    const auto secrets = std::make_shared<MemorySecretStore>();
    const VaultConnectionPayload payload = connection();

    CloudSyncLedgerKeyStore first(secrets);
    const auto made = await(first.digest({}));
    ASSERT_TRUE(made && *made);
    const auto item = secrets->item(CloudSyncLedgerKeyStore::service, CloudSyncLedgerKeyStore::account);
    ASSERT_TRUE(item);
    EXPECT_EQ(QByteArray::fromBase64(item->data).size(), 32);
    EXPECT_EQ(*await(first.digest({})), *made) << "kept for the run";

    CloudSyncLedgerKeyStore second(secrets);
    const auto read = await(second.digest({}));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->connection(payload, nullptr), (*made)->connection(payload, nullptr));
    EXPECT_EQ(secrets->itemCount(), 1u);
}

TEST(CloudSyncLedgerKeyStoreTest, ALockedKeyringFailsAndIsNotReplaced)
{
    const auto secrets = std::make_shared<MemorySecretStore>();
    const QByteArray stored = countingKey().toBase64();
    secrets->insert(CloudSyncLedgerKeyStore::service, CloudSyncLedgerKeyStore::account, stored);
    secrets->setLocked(true);

    CloudSyncLedgerKeyStore store(secrets);
    std::exception_ptr failure;
    EXPECT_FALSE(await(store.digest({}), &failure));
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const CloudSyncLedgerKeyError& error) {
        EXPECT_EQ(error.status(), SecretStatus::interactionNotAllowed);
    } catch (...) {
        ADD_FAILURE() << "another failure";
    }
    EXPECT_EQ(secrets->item(CloudSyncLedgerKeyStore::service, CloudSyncLedgerKeyStore::account)->data, stored);

    secrets->setLocked(false);
    const auto read = await(store.digest({}));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->of("x", std::nullopt), CloudSyncDigest(countingKey()).of("x", std::nullopt));
}

} // namespace
} // namespace tw
