// The model settings store over settings in a temporary file and a secret
// store in memory: loading and migration, saving with the connection test and
// the tool probe, the official profile's upkeep, keys and tokens, and what
// happens when the settings file refuses a write.
#include "ai/llm/LLMError.h"
#include "ai/models/AIModelConnectionError.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/AIModelTestSupport.h"
#include "foundation/MemorySecretStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw {
namespace {

namespace Official = TarnwickOfficialModel;
using test::failureOf;
using test::modelProfile;
using test::taskFailure;

// The tests compare loadError() with these texts word for word, so a change of wording in the
// store has to be made here too. The first stands for a profile set that was rejected, the second
// for an earlier single configuration that could not be taken over.
const QString kUnreadable = QStringLiteral("模型配置数据无法读取；请恢复备份或重新配置。");
const QString kNotMigrated = QStringLiteral("旧模型配置无法迁移。");

// Stores made within one test share the same settings object and the same secret store, so a
// second makeStore() plays the part of the next run of the program. GoogleTest builds a new
// fixture for each test, so nothing carries over from one test to another.
class AIModelSettingsStoreTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the settings
    // path below is built from this folder.
    QTemporaryDir folder;
    // The file sits in a subfolder of its own so that unwritable() can put a plain file in the
    // subfolder's place without touching the temporary folder.
    std::shared_ptr<SettingsStore> defaults =
        std::make_shared<SettingsStore>(folder.filePath(QStringLiteral("settings/tarnwick.ini")));
    // Kept beside the credential store that wraps it, so that tests can look at raw items, count
    // calls, lock it or make single operations fail.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<AIModelCredentialStore> credentials = std::make_shared<AIModelCredentialStore>(secrets);

    // What the injected connection test and probe do.
    std::exception_ptr connectionFailure;
    // Null means success, here and for connectionFailure. Both are read when the lambda runs, not
    // when the store is made, so a test can change the outcome between two saves on the same
    // store.
    std::exception_ptr probeFailure;
    // Counts attempts, including those that fail, because it goes up before the failure is thrown.
    // A zero therefore proves that a save was turned down before the connection test.
    int connectionTests = 0;
    QString testedKey;

    // Both lambdas capture the fixture, so a store must not be used after the test has ended.
    // Without a probe the store gets an empty function, which is a case of its own: the saved
    // profile then has no verification at all.
    std::unique_ptr<AIModelSettingsStore> makeStore(bool withProbe = true)
    {
        // Configuration and key are taken by value because this is a coroutine: its frame then
        // owns them, whereas a reference could dangle once the caller's argument is gone.
        AIModelConnectionTest test = [this](AIModelConfiguration, QString key) -> QCoro::Task<> {
            ++connectionTests;
            testedKey = key;
            if (connectionFailure)
                std::rethrow_exception(connectionFailure);
            // This makes the lambda a coroutine. Without it the body would be an ordinary function
            // that ends without returning its task.
            co_return;
        };
        AIModelToolProbe probe;
        if (withProbe) {
            probe = [this](AIModelConfiguration configuration, QString) -> QCoro::Task<AIModelToolVerification> {
                if (probeFailure)
                    std::rethrow_exception(probeFailure);
                // The result carries the fingerprint of the very configuration that was probed,
                // which ties it to that setup. recordToolVerification() turns down a result whose
                // fingerprint no longer fits the profile.
                co_return AIModelToolVerification{AIModelToolCapability::supported, configuration.fingerprint(),
                                                  Date::now()};
            };
        }
        return std::make_unique<AIModelSettingsStore>(defaults, credentials, std::move(probe), std::move(test));
    }

    // Writes past the model store and its checks, so a test can plant sets that the store itself
    // would not save. A store made afterwards starts from what was planted.
    void storeSet(const AIModelProfiles& set) { defaults->setData(AIModelSettingsStore::profilesKey, json::encodeBytes(set)); }
    std::optional<QByteArray> storedBytes() const { return defaults->data(AIModelSettingsStore::profilesKey); }
    // Decodes what the settings hold, not what a store has in memory; comparing the two shows that
    // a change was written and not just made.
    AIModelProfiles storedSet() const { return json::decodeBytes<AIModelProfiles>(storedBytes().value_or("")); }
    // Looks the item up directly by service and profile id and takes "apiKey" from its JSON, so it
    // also pins down how keys are laid out in the keyring. No item gives nullopt, which the tests
    // read as "no key filed".
    std::optional<QString> storedKey(const AIModelConfiguration& profile) const
    {
        const auto item = secrets->item(AIModelCredentialStore::service, uuidText(profile.id));
        if (!item)
            return std::nullopt;
        return json::decode<QString>(json::parse(item->data)["apiKey"]);
    }

    // The settings file can no longer be written (its folder became a file)
    // until writable() is called.
    void unwritable()
    {
        const QString dir = folder.filePath(QStringLiteral("settings"));
        ASSERT_TRUE(QDir(dir).removeRecursively());
        // Opening for writing creates an empty file where the folder was. Nothing can be created
        // below a plain file, so writing the settings fails even for a user whom missing
        // permissions would not stop.
        QFile blocker(dir);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    void writable()
    {
        const QString dir = folder.filePath(QStringLiteral("settings"));
        // The blocking file has to go first, since mkpath() cannot make a folder where a file of
        // that name exists. The old settings file is not put back; later writes start from the
        // values the settings object still holds.
        ASSERT_TRUE(QFile::remove(dir));
        ASSERT_TRUE(QDir().mkpath(dir));
    }
};

TEST_F(AIModelSettingsStoreTest, FirstStartGetsTheOfficialProfileActiveAndStored)
{
    auto store = makeStore();
    // Making a store over empty settings is not an error and adds nothing by itself; the official
    // profile comes with ensureOfficialProfile().
    EXPECT_TRUE(store->profiles().empty());
    EXPECT_FALSE(store->loadError());
    EXPECT_FALSE(store->activeID());
    EXPECT_TRUE(store->automaticDeviceReads());
    EXPECT_FALSE(storedBytes());

    store->ensureOfficialProfile();
    ASSERT_EQ(store->profiles().size(), 1u);
    const AIModelConfiguration official = store->profiles().front();
    EXPECT_TRUE(Official::isOfficialEndpoint(official));
    EXPECT_EQ(official.model, QStringLiteral("tarnwick-flash"));
    EXPECT_EQ(store->activeID(), official.id);
    EXPECT_EQ(store->activeConfiguration(), official);
    EXPECT_EQ(store->officialProfile(), official);
    // The leading 2 is the version of the stored set. It is the one version that is accepted: sets
    // marked 1 or 3 are rejected on loading.
    EXPECT_EQ(storedSet(), (AIModelProfiles{2, {official}, official.id}));

    // A second run finds it and writes nothing.
    const QByteArray before = *storedBytes();
    auto nextRun = makeStore();
    nextRun->ensureOfficialProfile();
    EXPECT_EQ(nextRun->profiles(), store->profiles());
    // Equal bytes also show that the id was kept; a newly made official profile would bring a new
    // id and with it a different set.
    EXPECT_EQ(*storedBytes(), before);
}

TEST_F(AIModelSettingsStoreTest, AnOfficialModelThatCannotBeUsedIsNeverChosen)
{
    // A first start: the official profile is listed, nothing is active.
    auto store = makeStore();
    // Has to come before ensureOfficialProfile(), which would otherwise make the new profile the
    // active one, as in the first start with a usable model.
    store->setOfficialModelUsable(false);
    store->ensureOfficialProfile();
    ASSERT_EQ(store->profiles().size(), 1u);
    EXPECT_TRUE(store->officialProfile());
    EXPECT_FALSE(store->activeID());

    // An official profile chosen before gives way to the user's own, or to
    // none without one, while the program runs; the stored choice stays.
    auto withOwn = makeStore();
    // Being usable is a state of the store object and is not in the settings: this store starts
    // out usable although the one before it was told otherwise, and so the official profile is
    // active here.
    withOwn->ensureOfficialProfile();
    const AIModelConfiguration own = modelProfile();
    waitFor(withOwn->save(own, QString()));
    const QUuid officialID = withOwn->officialProfile()->id;
    ASSERT_EQ(withOwn->activeID(), officialID);
    const QByteArray stored = *storedBytes();
    // Changes the answer of activeID(), not the choice behind it. With the official id stored,
    // activeID() now gives the own profile while storedActiveID() still gives the official one,
    // and no byte of the settings changes.
    withOwn->setOfficialModelUsable(false);
    EXPECT_EQ(withOwn->activeID(), own.id);
    EXPECT_EQ(withOwn->activeConfiguration(), own);
    EXPECT_EQ(withOwn->storedActiveID(), officialID);
    EXPECT_EQ(withOwn->choosableProfiles(), std::vector<AIModelConfiguration>{own});
    EXPECT_EQ(*storedBytes(), stored);

    // It cannot be chosen either way.
    withOwn->selectProfile(officialID);
    // Selecting the unusable profile is ignored without an error, whereas activating it explicitly
    // throws. Callers of the two methods have to expect different behaviour.
    EXPECT_EQ(withOwn->activeID(), own.id);
    EXPECT_THROW(withOwn->activateOfficialProfile(), AIModelConnectionError);
    EXPECT_EQ(*storedBytes(), stored);

    waitFor(withOwn->deleteProfile(own.id));
    // The only other profile is gone, so nothing is left to fall back on. The stored choice is
    // still the official profile, which is why making it usable again is enough to activate it.
    EXPECT_FALSE(withOwn->activeID());
    EXPECT_FALSE(withOwn->activeConfiguration());
    // Usable again, the stored choice is the active one.
    withOwn->setOfficialModelUsable(true);
    EXPECT_EQ(withOwn->activeID(), officialID);
    EXPECT_EQ(makeStore()->activeID(), officialID);
}

TEST_F(AIModelSettingsStoreTest, UnacceptableStoredSetsAreRejectedWholeAndKept)
{
    const AIModelConfiguration a = modelProfile();
    const AIModelConfiguration b = modelProfile("openai", "https://api.openai.com/v1", "gpt-4.1");
    // The plain http endpoint is what makes this profile invalid.
    AIModelConfiguration insecure = modelProfile("custom", "http://llm.internal/v1", "m");
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // Apart from the last two, the cases take a set that would load and spoil one thing. In
    // "invalid profile" the first entry is sound and active, yet it is not loaded either: one bad
    // entry rejects the whole set. In "duplicate ids" the second profile is given the id of the
    // first.
    const Case cases[] = {
        {"version 1", json::encodeBytes(AIModelProfiles{1, {a}, a.id})},
        {"version 3", json::encodeBytes(AIModelProfiles{3, {a}, a.id})},
        {"duplicate ids", json::encodeBytes(AIModelProfiles{2, {a, modelProfile("glm", "https://x.example/v4", "glm", a.id)}, a.id})},
        {"dangling active id", json::encodeBytes(AIModelProfiles{2, {a, b}, makeUuid()})},
        {"invalid profile", json::encodeBytes(AIModelProfiles{2, {a, insecure}, a.id})},
        {"no JSON", QByteArray("{nope")},
        {"no profiles key", QByteArray(R"({"version":2})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults->setData(AIModelSettingsStore::profilesKey, c.bytes);
        auto store = makeStore();
        EXPECT_TRUE(store->profiles().empty());
        EXPECT_FALSE(store->activeID());
        EXPECT_EQ(store->loadError(), kUnreadable);
        // Nothing is built on top of a set that could not be read.
        store->ensureOfficialProfile();
        EXPECT_TRUE(store->profiles().empty());
        // ensureOfficialProfile() quietly did nothing, so there is no official profile to
        // activate, and this call has to say so by throwing.
        EXPECT_EQ(test::failureOf<AIModelConnectionError>([&] { store->activateOfficialProfile(); }),
                  AIModelConnectionError::invalidConfiguration());
        // Byte for byte what was planted: neither loading nor the two calls above may overwrite
        // data that the user might still recover.
        EXPECT_EQ(storedBytes(), c.bytes);
    }

    // A verified save clears the error and replaces the unreadable set.
    auto store = makeStore();
    // The settings still hold the last case of the loop, so this store starts with a load error.
    // The saved set has just the one new profile; nothing is salvaged from the old data.
    waitFor(store->saveVerified(b, QStringLiteral("sk-b")));
    EXPECT_FALSE(store->loadError());
    EXPECT_EQ(storedSet().profiles.size(), 1u);
    EXPECT_EQ(storedSet().activeID, b.id);
}

TEST_F(AIModelSettingsStoreTest, EarlierSingleConfigurationIsMigratedAndLeftInPlace)
{
    const AIModelConfiguration earlier = modelProfile("kimi", "https://api.moonshot.cn/v1", "kimi-k2");
    const QByteArray legacy = json::encodeBytes(earlier);
    // The earlier format is a single configuration under a key of its own, not a set. Making the
    // store is enough to convert it: the configuration becomes the one profile, keeps its id and
    // is active.
    defaults->setData(AIModelSettingsStore::legacyConfigurationKey, legacy);
    auto store = makeStore();
    EXPECT_FALSE(store->loadError());
    EXPECT_EQ(store->profiles(), std::vector<AIModelConfiguration>{earlier});
    EXPECT_EQ(store->activeID(), earlier.id);
    EXPECT_EQ(storedSet(), (AIModelProfiles{2, {earlier}, earlier.id}));
    EXPECT_EQ(defaults->data(AIModelSettingsStore::legacyConfigurationKey), legacy);

    // Two ways to fail: data that does not decode, and data that decodes to a profile with an
    // invalid endpoint.
    for (const QByteArray& bad : {QByteArray("garbage"), json::encodeBytes(modelProfile("custom", "http://x/v1", "m"))}) {
        SCOPED_TRACE(bad.toStdString());
        // The set written by the successful migration has to go first, or the store would find
        // that set and the bad earlier value would not be put to the test.
        defaults->remove(AIModelSettingsStore::profilesKey);
        defaults->setData(AIModelSettingsStore::legacyConfigurationKey, bad);
        auto failed = makeStore();
        EXPECT_EQ(failed->loadError(), kNotMigrated);
        EXPECT_TRUE(failed->profiles().empty());
        // A failed migration must not leave an empty set behind, which would take the place of the
        // earlier configuration on the next start.
        EXPECT_FALSE(storedBytes());
    }
}

TEST_F(AIModelSettingsStoreTest, OfficialProfileIsKeptInStepWithTheDescriptor)
{
    // One id serves all the cases, because upkeep has to correct a profile in place: keys and the
    // active choice refer to profiles by id.
    const QUuid id = makeUuid();
    const AIModelConfiguration own = modelProfile();
    // Starts from a correct profile and moves it to the first alternate base. The model is set as
    // plain text so that it can also be a name that belongs to no tier.
    const auto onAlternate = [&](const char* model) {
        AIModelConfiguration stored = Official::configuration(id, Official::Tier::flash);
        stored.endpoint = AIModelEndpoint::fromUrl(Official::alternateBaseURLs().front());
        stored.model = QString::fromUtf8(model);
        return stored;
    };

    struct Case {
        const char* what;
        AIModelConfiguration stored;
        std::optional<AIModelConfiguration> expected; // none: left unchanged
    };
    // Route, verification and tool capability may differ from the descriptor. They are changed
    // together here, so upkeep that resets even one of them fails the comparison with the stored
    // profile.
    AIModelConfiguration routeOnly = Official::configuration(id, Official::Tier::reasoner);
    routeOnly.networkRoute = AIModelNetworkRoute::direct;
    routeOnly.toolVerification.reset();
    routeOnly.toolCapability = AIModelToolCapability::unsupported;
    AIModelConfiguration renamed = Official::configuration(id, Official::Tier::flash);
    renamed.name = QStringLiteral("Mine");
    // On the alternate host the known model keeps its tier and only the endpoint moves, so
    // "tarnwick-reasoner" stays the reasoner. The unknown "tarnwick-ultra" falls back to flash. A
    // changed name is set back as well.
    const Case cases[] = {
        {"alternate host, reasoner", onAlternate("tarnwick-reasoner"), Official::configuration(id, Official::Tier::reasoner)},
        {"alternate host, unknown model", onAlternate("tarnwick-ultra"), Official::configuration(id, Official::Tier::flash)},
        {"renamed", renamed, Official::configuration(id, Official::Tier::flash)},
        {"route and tool fields only", routeOnly, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeSet(AIModelProfiles{2, {own, c.stored}, own.id});
        const QByteArray before = *storedBytes();
        auto store = makeStore();
        store->ensureOfficialProfile();
        ASSERT_EQ(store->profiles().size(), 2u);
        // The own profile comes first and is active in each case, so this and the check of the
        // active id show that upkeep changes neither the order nor the user's choice.
        EXPECT_EQ(store->profiles().front(), own);
        const AIModelConfiguration& official = store->profiles()[1];
        EXPECT_EQ(official.id, id);
        if (c.expected) {
            // A verification holds the time it was made, which would differ between two otherwise
            // equal profiles. It is left out on both sides, and the capability that results from
            // it is checked separately.
            EXPECT_EQ(official.withVerification(std::nullopt), c.expected->withVerification(std::nullopt));
            EXPECT_EQ(official.effectiveToolCapability(), AIModelToolCapability::supported);
            EXPECT_EQ(storedSet().profiles[1], official);
        } else {
            EXPECT_EQ(official, c.stored);
            EXPECT_EQ(*storedBytes(), before);
        }
        EXPECT_EQ(store->activeID(), own.id);
    }

    // The tier is switched in place; the active profile stays.
    storeSet(AIModelProfiles{2, {own, Official::configuration(id, Official::Tier::flash)}, own.id});
    auto store = makeStore();
    // Switching the tier rewrites the model of the official profile and stores it, but does not
    // select the profile; that takes activateOfficialProfile().
    store->setOfficialReasoningTier(Official::Tier::reasoner);
    EXPECT_EQ(store->profiles()[1].model, QStringLiteral("tarnwick-reasoner"));
    EXPECT_EQ(storedSet().profiles[1].model, QStringLiteral("tarnwick-reasoner"));
    EXPECT_EQ(store->activeID(), own.id);
    store->activateOfficialProfile();
    EXPECT_EQ(storedSet().activeID, id);

    storeSet(AIModelProfiles{2, {own}, own.id});
    // With no official profile in the set there is nothing to switch. The call throws rather than
    // add one, since adding is left to ensureOfficialProfile().
    EXPECT_EQ(failureOf<AIModelConnectionError>([&] { makeStore()->setOfficialReasoningTier(Official::Tier::flash); }),
              AIModelConnectionError::invalidConfiguration());
}

TEST_F(AIModelSettingsStoreTest, VerifiedSaveTestsFilesTheTrimmedKeyAndActivates)
{
    auto store = makeStore();
    store->ensureOfficialProfile();
    const AIModelConfiguration profile = modelProfile();

    // The configuration is checked and the key trimmed before the connection test. A key of
    // nothing but blanks is empty after trimming and counts as missing. The count of zero below
    // shows that neither attempt got as far as the test.
    EXPECT_EQ(taskFailure<AIModelConnectionError>(store->saveVerified(modelProfile("custom", "http://x/v1", "m"), "k")),
              AIModelConnectionError::invalidConfiguration());
    EXPECT_EQ(taskFailure<AIModelConnectionError>(store->saveVerified(profile, QStringLiteral(" \n\t "))),
              AIModelConnectionError::missingKey());
    EXPECT_EQ(connectionTests, 0);
    connectionFailure = std::make_exception_ptr(LLMError::http(401));
    // The error of the connection test reaches the caller unchanged. The test comes before the key
    // is filed and the set is changed, so a refused key leaves no trace in either.
    EXPECT_EQ(taskFailure<LLMError>(store->saveVerified(profile, QStringLiteral("sk-bad"))), LLMError::http(401));
    EXPECT_EQ(store->profiles().size(), 1u);
    EXPECT_FALSE(storedKey(profile));

    connectionFailure = nullptr;
    waitFor(store->saveVerified(profile, QStringLiteral("  sk-good\n")));
    // The key that was tested must be the key that is filed; testing one form and storing another
    // could save a key that was never tried.
    EXPECT_EQ(testedKey, QStringLiteral("sk-good"));
    EXPECT_EQ(storedKey(profile), QStringLiteral("sk-good"));
    ASSERT_EQ(store->profiles().size(), 2u);
    EXPECT_EQ(store->profiles().back().id, profile.id);
    EXPECT_EQ(store->profiles().back().effectiveToolCapability(), AIModelToolCapability::supported);
    EXPECT_EQ(store->activeID(), profile.id);
    // Compares the profiles whole, so the verification the probe returned has to be in the
    // settings too, not just in memory.
    EXPECT_EQ(storedSet().profiles, store->profiles());
    EXPECT_EQ(waitFor(store->activeCredentials()), QStringLiteral("sk-good"));

    // Saved again under the same id: replaced in place.
    AIModelConfiguration renamed = profile;
    renamed.name = QStringLiteral("Renamed");
    waitFor(store->saveVerified(renamed, QStringLiteral("sk-new")));
    // Two profiles as before, the official one and this one. The key is filed under the profile
    // id, so the new key replaces the old one.
    ASSERT_EQ(store->profiles().size(), 2u);
    EXPECT_EQ(store->profiles().back().name, QStringLiteral("Renamed"));
    EXPECT_EQ(storedKey(profile), QStringLiteral("sk-new"));

    // Filing the key fails: nothing of the set changes.
    const AIModelConfiguration other = modelProfile("glm", "https://open.bigmodel.cn/api/paas/v4", "glm-4.6");
    // The responder decides the outcome of a single call: a result stands in for the real one,
    // nullopt lets the call take its normal course. Only writes fail here.
    secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == MemorySecretStore::Operation::write)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });
    // The key is filed before the profile enters the set. In the other order a failure at this
    // point would leave an active profile without its key.
    EXPECT_EQ(taskFailure<AIModelCredentialError>(store->saveVerified(other, QStringLiteral("sk"))),
              AIModelCredentialError::keychainStatus(SecretStatus::ioFailure));
    EXPECT_EQ(store->profiles().size(), 2u);
    EXPECT_EQ(store->activeID(), profile.id);
}

TEST_F(AIModelSettingsStoreTest, FailedToolProbeIsRecordedNotReported)
{
    struct Case {
        const char* what;
        // Held as exception pointers so that errors of different types fit in one table and can be
        // thrown again with their own type.
        std::exception_ptr failure;
        bool withProbe;
        std::optional<AIModelToolCapability> expected;
    };
    // Only the explicit answer that tools are unsupported is taken as such. Any other failure says
    // nothing about tools and is recorded as unverified. Having no probe is different again: no
    // verification is recorded.
    const Case cases[] = {
        {"tools unsupported", std::make_exception_ptr(LLMError::unsupportedTools()), true,
         AIModelToolCapability::unsupported},
        {"network", std::make_exception_ptr(LLMError::network()), true, AIModelToolCapability::unverified},
        {"other failure", std::make_exception_ptr(std::runtime_error("boom")), true, AIModelToolCapability::unverified},
        {"no probe", nullptr, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probeFailure = c.failure;
        auto store = makeStore(c.withProbe);
        const AIModelConfiguration profile = modelProfile();
        // Must not throw in any of the cases: a failed probe is no reason to refuse a save whose
        // connection test passed.
        waitFor(store->saveVerified(profile, QStringLiteral("sk")));
        // The settings carry over from one case to the next, so the result is read through the
        // active profile, which a verified save sets to the one just saved.
        const auto saved = store->activeConfiguration();
        ASSERT_TRUE(saved);
        if (!c.expected) {
            EXPECT_FALSE(saved->toolVerification);
            continue;
        }
        ASSERT_TRUE(saved->toolVerification);
        EXPECT_EQ(saved->toolVerification->capability, *c.expected);
        // The failing probe returned nothing, so the store itself has to fill in the fingerprint
        // of the profile it tried.
        EXPECT_EQ(saved->toolVerification->fingerprint, profile.fingerprint());
    }
}

TEST_F(AIModelSettingsStoreTest, ProfilesFromElsewhereAreStoredWithoutTestOrActivation)
{
    auto store = makeStore();
    store->ensureOfficialProfile();
    const QUuid officialID = *store->activeID();
    const QByteArray before = *storedBytes();

    // An official profile is never taken from elsewhere.
    waitFor(store->save(Official::configuration(makeUuid(), Official::Tier::reasoner), QStringLiteral("k")));
    // The official profile was dropped without an error, so a caller handing over several profiles
    // is not stopped by it.
    EXPECT_EQ(*storedBytes(), before);

    AIModelConfiguration received = modelProfile();
    // The fingerprint fits the profile, so it is not a mismatch that makes the store discard this:
    // a verification made elsewhere is not accepted at all.
    received.toolVerification =
        AIModelToolVerification{AIModelToolCapability::supported, received.fingerprint(), Date::now()};
    // An empty key means that none came with the profile: the profile is saved and nothing is
    // filed in the keyring.
    waitFor(store->save(received, QString()));
    EXPECT_FALSE(storedKey(received));
    ASSERT_EQ(store->profiles().size(), 2u);
    EXPECT_FALSE(store->profiles().back().toolVerification);
    EXPECT_EQ(store->activeID(), officialID);
    EXPECT_EQ(connectionTests, 0);

    // A key is filed as given, untrimmed.
    waitFor(store->save(received, QStringLiteral(" sk ")));
    EXPECT_EQ(storedKey(received), QStringLiteral(" sk "));
    // Still two, because a second save under the same id replaces the profile. Leaving out the
    // connection test does not leave out validation, as the next check shows.
    EXPECT_EQ(store->profiles().size(), 2u);
    EXPECT_EQ(taskFailure<AIModelConnectionError>(store->save(modelProfile("x", "https://a.example", "m"), {})),
              AIModelConnectionError::invalidConfiguration());
}

TEST_F(AIModelSettingsStoreTest, DeletingAProfileTakesItsKeyAndMovesTheActiveOne)
{
    auto store = makeStore();
    const AIModelConfiguration first = modelProfile();
    const AIModelConfiguration second = modelProfile("kimi", "https://api.moonshot.cn/v1", "kimi-k2");
    waitFor(store->saveVerified(first, QStringLiteral("sk-1")));
    waitFor(store->saveVerified(second, QStringLiteral("sk-2")));
    // The later verified save is the active one. The delete below depends on this, since it has to
    // remove the active profile to show where the choice moves.
    ASSERT_EQ(store->activeID(), second.id);

    // Unknown ids change nothing.
    const QByteArray before = *storedBytes();
    waitFor(store->deleteProfile(makeUuid()));
    EXPECT_EQ(*storedBytes(), before);

    // Without an official profile the first remaining one becomes active.
    waitFor(store->deleteProfile(second.id));
    EXPECT_FALSE(storedKey(second));
    EXPECT_EQ(store->activeID(), first.id);
    EXPECT_EQ(storedSet(), (AIModelProfiles{2, store->profiles(), first.id}));

    // With one, the official profile; the official profile itself stays.
    store->ensureOfficialProfile();
    const QUuid officialID = store->officialProfile()->id;
    // Deleting the official profile is ignored, not reported as an error.
    waitFor(store->deleteProfile(officialID));
    EXPECT_TRUE(store->officialProfile());
    waitFor(store->deleteProfile(first.id));
    EXPECT_EQ(store->activeID(), officialID);
    EXPECT_EQ(store->profiles().size(), 1u);

    // The last own profile gone, with no official one: none is active.
    storeSet(AIModelProfiles{2, {first}, first.id});
    // A new store is needed because the set was replaced behind the back of the existing one.
    auto single = makeStore();
    waitFor(single->deleteProfile(first.id));
    EXPECT_FALSE(single->activeID());
    EXPECT_TRUE(single->profiles().empty());

    // A key that cannot be removed keeps the profile.
    waitFor(single->saveVerified(first, QStringLiteral("sk-1")));
    // Lets reads and writes through and refuses only removals, so the save just made is unaffected
    // and the delete fails at the keyring.
    secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == MemorySecretStore::Operation::remove)
            return SecretReadResult{SecretStatus::authFailed, std::nullopt};
        return std::nullopt;
    });
    // The key is removed before the profile. Since the profile stays when that fails, its id is
    // still known and the delete can be tried again.
    EXPECT_EQ(taskFailure<AIModelCredentialError>(single->deleteProfile(first.id)),
              AIModelCredentialError::keychainStatus(SecretStatus::authFailed));
    EXPECT_EQ(single->profiles().size(), 1u);
    EXPECT_EQ(single->activeID(), first.id);
}

TEST_F(AIModelSettingsStoreTest, KeysOfProfilesThatNoLongerExistArePurgedWhenTheSetIsSaved)
{
    // A key left behind by a profile that went without it (a replaced set,
    // a delete whose key removal failed in an earlier run).
    const AIModelConfiguration kept = modelProfile();
    const AIModelConfiguration gone = modelProfile("glm", "https://open.bigmodel.cn/api/paas/v4", "glm-4.6");
    // Filed through the credential store directly, so the second key belongs to a profile that is
    // in no set, just like one left over from an earlier run.
    waitFor(credentials->saveAPIKey(QStringLiteral("sk-kept"), kept));
    waitFor(credentials->saveAPIKey(QStringLiteral("sk-gone"), gone));
    // An item whose name is not even an id. The purge goes by what the set contains, so whatever
    // lies under this service without a matching profile is removed.
    secrets->insert(AIModelCredentialStore::service, QStringLiteral("not-a-profile"), "{}");
    storeSet(AIModelProfiles{2, {kept}, kept.id});

    auto store = makeStore();
    const AIModelConfiguration added = modelProfile("openai", "https://api.openai.com/v1", "gpt-4.1");
    // The purge has to go by the set with the new profile in it. Going by the set from before the
    // save, it would delete the key that was filed a moment ago.
    waitFor(store->saveVerified(added, QStringLiteral("sk-added")));
    EXPECT_EQ(storedKey(kept), QStringLiteral("sk-kept"));
    EXPECT_EQ(storedKey(added), QStringLiteral("sk-added"));
    EXPECT_FALSE(storedKey(gone));
    EXPECT_FALSE(secrets->item(AIModelCredentialStore::service, QStringLiteral("not-a-profile")));

    // Also after a delete: the key of an earlier failed removal goes with the next one.
    waitFor(credentials->saveAPIKey(QStringLiteral("sk-gone"), gone));
    waitFor(store->deleteProfile(added.id));
    EXPECT_FALSE(storedKey(gone));
    EXPECT_FALSE(storedKey(added));
    EXPECT_EQ(storedKey(kept), QStringLiteral("sk-kept"));
}

TEST_F(AIModelSettingsStoreTest, ToolVerificationIsRecordedOnlyForTheUnchangedProfile)
{
    // Without a probe the save records no verification, so one that shows up later can only come
    // from recordToolVerification().
    auto store = makeStore(false);
    const AIModelConfiguration profile = modelProfile();
    waitFor(store->saveVerified(profile, QStringLiteral("sk")));
    const AIModelToolVerification verification{AIModelToolCapability::supported, profile.fingerprint(), Date::now()};

    EXPECT_EQ(failureOf<AIModelConnectionError>([&] { store->recordToolVerification(verification, makeUuid()); }),
              AIModelConnectionError::invalidConfiguration());
    // The model was edited since the probe ran.
    AIModelConfiguration edited = profile;
    edited.model = QStringLiteral("deepseek-reasoner");
    // Saved under the same id, so the id alone would still match. Only the fingerprint, which
    // changes with the model, shows that the earlier result belongs to another setup.
    waitFor(store->saveVerified(edited, QStringLiteral("sk")));
    const QByteArray before = *storedBytes();
    EXPECT_EQ(failureOf<AIModelConnectionError>([&] { store->recordToolVerification(verification, profile.id); }),
              AIModelConnectionError::invalidConfiguration());
    EXPECT_EQ(*storedBytes(), before);
    EXPECT_FALSE(store->activeConfiguration()->toolVerification);

    // Made from the edited profile, so its fingerprint fits. A negative result is recorded just
    // like a positive one.
    const AIModelToolVerification current{AIModelToolCapability::unsupported, edited.fingerprint(), Date::now()};
    store->recordToolVerification(current, profile.id);
    EXPECT_EQ(store->activeConfiguration()->toolVerification, current);
    EXPECT_EQ(storedSet().profiles.front().toolVerification, current);
}

TEST_F(AIModelSettingsStoreTest, KeyDraftIsUsedOnlyForTheSetupItWasTypedFor)
{
    const AIModelConfiguration profile = modelProfile();
    // A draft has three outcomes: the trimmed key when it was typed for this setup, nullopt when
    // the field is blank, and a missingKey error when a key was typed for some other setup. The
    // last is marked by the missing flag.
    struct Case {
        const char* what;
        AIModelKeyDraft draft;
        std::optional<QString> key;
        bool missing;
    };
    const auto at = [](const char* text) { return AIModelEndpoint::fromText(QString::fromUtf8(text)); };
    // The endpoint has to match exactly: ".../v1/" is another endpoint than ".../v1". The blank
    // draft names no setup either and still does not throw, so blankness is decided before the
    // setup is compared.
    const Case cases[] = {
        {"typed for this setup", {QStringLiteral(" sk \n"), QStringLiteral("deepseek"), at("https://api.deepseek.com/v1")},
         QStringLiteral("sk"), false},
        {"blank", {QStringLiteral(" \n\t"), std::nullopt, std::nullopt}, std::nullopt, false},
        {"other endpoint", {QStringLiteral("sk"), QStringLiteral("deepseek"), at("https://api.deepseek.com/v1/")},
         std::nullopt, true},
        {"other provider", {QStringLiteral("sk"), QStringLiteral("custom"), at("https://api.deepseek.com/v1")},
         std::nullopt, true},
        {"unknown setup", {QStringLiteral("sk"), std::nullopt, std::nullopt}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty when the call throws, so the comparison at the end of the loop holds for the
        // failing cases as well.
        std::optional<QString> key;
        const auto failure = failureOf<AIModelConnectionError>([&] { key = c.draft.key(profile); });
        EXPECT_EQ(failure.has_value(), c.missing);
        if (failure) {
            EXPECT_EQ(*failure, AIModelConnectionError::missingKey());
        }
        EXPECT_EQ(key, c.key);
    }
}

TEST_F(AIModelSettingsStoreTest, AccountTokensGoOnlyToTheOfficialBases)
{
    auto store = makeStore();
    store->ensureOfficialProfile();
    const AIModelConfiguration official = *store->officialProfile();

    // With no token provider the official profile gives an access error. Falling back to the
    // keyring would give nullopt instead. Asking for the active credentials takes the same path,
    // since the official profile is active.
    EXPECT_TRUE(taskFailure<Official::AccessError>(store->apiKey(official)));
    EXPECT_TRUE(taskFailure<Official::AccessError>(store->activeCredentials()));

    std::vector<QUrl> asked;
    // Captured by reference below, so resetting it later makes the same provider answer that there
    // is no token.
    std::optional<QString> token = QStringLiteral("account-token");
    store->setOfficialTokenProvider([&](QUrl url) -> QCoro::Task<std::optional<QString>> {
        asked.push_back(url);
        co_return std::optional<QString>(token);
    });
    EXPECT_EQ(waitFor(store->apiKey(official)), QStringLiteral("account-token"));
    // The provider is asked with the full chat completions address, not the base, and once for the
    // one request.
    EXPECT_EQ(asked, std::vector<QUrl>{Official::chatCompletionsURL()});
    AIModelConfiguration onAlternate = official;
    onAlternate.endpoint = AIModelEndpoint::fromUrl(Official::alternateBaseURLs().front());
    EXPECT_EQ(waitFor(store->apiKey(onAlternate)), QStringLiteral("account-token"));

    // Lookalikes of the gateway get the keyring's answer, never the token.
    const QString base = Official::baseURL().toString();
    const QString host = Official::baseURL().host();
    // Each entry departs from the official base in one respect: scheme, letter case of the host,
    // port, host name, path or query. Even the upper-case host, which DNS treats as the same name,
    // does not count as official. replace() changes the string it is called on, hence the copy of
    // base each time.
    const QString lookalikes[] = {
        QString(base).replace(QStringLiteral("https://"), QStringLiteral("http://")),
        QString(base).replace(host, host.toUpper()),
        QString(base).replace(host, host + QStringLiteral(":8443")),
        QString(base).replace(host, host + QStringLiteral(".attacker.example")),
        base + QStringLiteral("/chat/completions"),
        base + QStringLiteral("?next=https://attacker.example"),
    };
    asked.clear();
    for (const QString& text : lookalikes) {
        SCOPED_TRACE(text.toStdString());
        // Id, model and name remain those of the official profile, so the endpoint alone can
        // decide whether the token is given out.
        AIModelConfiguration lookalike = official;
        lookalike.endpoint = *AIModelEndpoint::fromText(text);
        EXPECT_EQ(waitFor(store->apiKey(lookalike)), std::nullopt);
    }
    // It is not enough that no token was returned; the provider must not even have been asked.
    EXPECT_TRUE(asked.empty());

    token.reset();
    EXPECT_TRUE(taskFailure<Official::AccessError>(store->apiKey(official)));
}

TEST_F(AIModelSettingsStoreTest, WithAPinnedGatewayStoredProfilesAddNoOfficialBase)
{
    const QString pinned = QStringLiteral("https://127.0.0.1:8443/v1/ai/openai");
    // From here on the pinned base takes the place of the fixed one as the official base, which is
    // why it is set before the profiles are planted and the store is made.
    const auto pin = Official::GatewayPin::take(QUrl(pinned));
    ASSERT_TRUE(pin);
    // What the user's settings hold: the official profile of the fixed base
    // and a profile naming the gateway's path on a host of its own.
    AIModelConfiguration fixed = modelProfile("deepseek", "https://api.tarnwick.app/v1/ai/openai", "tarnwick-flash");
    AIModelConfiguration elsewhere = modelProfile("custom", "https://attacker.example/v1/ai/openai", "tarnwick-flash");
    storeSet(AIModelProfiles{2, {fixed, elsewhere}, fixed.id});
    auto store = makeStore();
    // Same host and path as the pinned base, but port 9443 instead of 8443. save() drops official
    // profiles silently, so this one being stored already shows that the port counts. Together
    // with the two planted profiles and the official one added next, that makes four.
    waitFor(store->save(modelProfile("custom", "https://127.0.0.1:9443/v1/ai/openai", "tarnwick-flash"), std::nullopt));
    store->ensureOfficialProfile();

    // The pinned base's profile was added in front; the stored ones stay plain.
    ASSERT_EQ(store->profiles().size(), 4u);
    const AIModelConfiguration official = *store->officialProfile();
    EXPECT_EQ(official.endpoint.text(), pinned);
    EXPECT_EQ(store->profiles().front().id, official.id);
    // Exactly one of the four may count as official. The profile of the fixed base would be a
    // second one if pinning added a base instead of replacing it.
    int officials = 0;
    for (const AIModelConfiguration& profile : store->profiles())
        officials += Official::isOfficialEndpoint(profile) ? 1 : 0;
    EXPECT_EQ(officials, 1);

    std::vector<QUrl> asked;
    store->setOfficialTokenProvider([&](QUrl url) -> QCoro::Task<std::optional<QString>> {
        asked.push_back(url);
        co_return QStringLiteral("account-token");
    });
    for (const AIModelConfiguration& profile : store->profiles()) {
        if (profile.id == official.id)
            continue;
        SCOPED_TRACE(profile.endpoint.text().toStdString());
        // None of the three has a key in the keyring, so nullopt is the keyring's answer.
        EXPECT_EQ(waitFor(store->apiKey(profile)), std::nullopt);
    }
    EXPECT_TRUE(asked.empty()) << "a stored profile was given the account's token";
    EXPECT_EQ(waitFor(store->apiKey(official)), QStringLiteral("account-token"));
    EXPECT_EQ(asked, std::vector<QUrl>{QUrl(pinned + QStringLiteral("/chat/completions"))});
}

TEST_F(AIModelSettingsStoreTest, OwnKeysAreReadWithoutPrompting)
{
    auto store = makeStore();
    const AIModelConfiguration profile = modelProfile();
    // No active profile is not an error here: there is simply no key, just as for a profile
    // without a keyring item.
    EXPECT_EQ(waitFor(store->activeCredentials()), std::nullopt);
    EXPECT_EQ(waitFor(store->apiKey(profile)), std::nullopt);
    waitFor(store->saveVerified(profile, QStringLiteral("sk")));
    // Locked only after the save, so the key is there and the failure comes from the lock. The
    // calls are cleared for the same reason, or those of the save would be counted too.
    secrets->setLocked(true);
    secrets->resetCalls();
    EXPECT_EQ(taskFailure<AIModelCredentialError>(store->activeCredentials()),
              AIModelCredentialError::authorizationRequired());
    // One read, without interaction: the store must not try again in a way that could bring up a
    // prompt. The keyring is still locked afterwards.
    ASSERT_EQ(secrets->calls().size(), 1u);
    EXPECT_FALSE(secrets->calls().front().allowsInteraction);
    EXPECT_TRUE(secrets->isLocked());
}

TEST_F(AIModelSettingsStoreTest, RefusedSettingsWriteIsReportedAndSelectionsReturnToTheStoredState)
{
    auto store = makeStore();
    const AIModelConfiguration first = modelProfile();
    const AIModelConfiguration second = modelProfile("kimi", "https://api.moonshot.cn/v1", "kimi-k2");
    waitFor(store->saveVerified(first, QStringLiteral("sk-1")));
    waitFor(store->saveVerified(second, QStringLiteral("sk-2")));
    const QByteArray stored = *storedBytes();

    unwritable();
    int activeChanges = 0;
    // Connected after the two saves, so that their changes of the active profile are not counted.
    QObject::connect(store.get(), &AIModelSettingsStore::activeIDChanged, [&] { ++activeChanges; });
    // The caller learns of the failure, and the selection goes back to the second profile;
    // otherwise the program would go on with a choice that is lost at the next start.
    EXPECT_TRUE(failureOf<AIModelSettingsSaveError>([&] { store->selectProfile(first.id); }));
    EXPECT_EQ(store->activeID(), second.id);
    EXPECT_EQ(*storedBytes(), stored);
    // The same holds for an added profile: it is taken out of memory again when it cannot be
    // stored, so the list stays at two.
    EXPECT_TRUE(failureOf<AIModelSettingsSaveError>([&] { store->ensureOfficialProfile(); }));
    EXPECT_FALSE(store->officialProfile());
    EXPECT_EQ(store->profiles().size(), 2u);
    EXPECT_EQ(store->activeID(), second.id);
    EXPECT_EQ(*storedBytes(), stored);

    // Writable again: the next change is stored and reported as such.
    writable();
    store->selectProfile(first.id);
    EXPECT_EQ(store->activeID(), first.id);
    auto nextRun = makeStore();
    EXPECT_EQ(nextRun->activeID(), first.id);
    EXPECT_EQ(nextRun->profiles().size(), 2u);
    // Three is the refused selection going to the first profile and back, plus the one that
    // succeeds. It is a lower bound, so further notices, such as from the refused upkeep, do no
    // harm.
    EXPECT_GE(activeChanges, 3);
}

TEST_F(AIModelSettingsStoreTest, AutomaticDeviceReadsSwitchIsStoredOnEveryAssignment)
{
    defaults->setString(AIModelSettingsStore::automaticDeviceReadsKey, QStringLiteral("false"));
    // The text "false" is not a boolean, so it is not read as one and the default, on, applies.
    // The boolean stored next does switch it off.
    EXPECT_TRUE(makeStore()->automaticDeviceReads());
    defaults->setBoolean(AIModelSettingsStore::automaticDeviceReadsKey, false);
    auto store = makeStore();
    EXPECT_FALSE(store->automaticDeviceReads());

    int writes = 0;
    // The signal is sent with the key of the value that changed, so other settings have to be
    // filtered out of the count.
    QObject::connect(defaults.get(), &SettingsStore::valueChanged, [&](const QString& key) {
        if (key == AIModelSettingsStore::automaticDeviceReadsKey)
            ++writes;
    });
    store->setAutomaticDeviceReads(false);
    store->setAutomaticDeviceReads(true);
    // The first assignment sets false where false is stored already. It has to be written all the
    // same: a store that skipped equal values would give one write here, not two.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(defaults->boolean(AIModelSettingsStore::automaticDeviceReadsKey), true);
}

} // namespace
} // namespace tw
