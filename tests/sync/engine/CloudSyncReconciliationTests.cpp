// Model profiles with their keys and conversations between two scripted
// computers of one account: what goes up, what comes down, the conflicts of
// conversations by update time, the official profile, the profiles this
// program cannot use, and the key that would travel in clear.

#include "ai/models/TarnwickOfficialModel.h"
#include "foundation/MemorySecretStore.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/engine/CloudSyncLedger.h"
#include "sync/engine/CloudSyncReconciliation.h"
#include "sync/engine/EngineTestKit.h"
#include "sync/records/CloudSyncConversationMapping.h"

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

using Kind = CloudSyncCoordinator::Phase::Kind;
using test::runToEnd;

const QString kAccount = QStringLiteral("acct-1");

AIModelConfiguration profile(int n, const QString& endpoint = QStringLiteral("https://api.openai.com/v1"))
{
    AIModelConfiguration model;
    model.id = QUuid(QStringLiteral("7a1b2c3d-4e5f-4a6b-8c7d-0000000000%1").arg(n, 2, 10, QLatin1Char('0')));
    model.provider = QStringLiteral("openai");
    model.endpoint = *AIModelEndpoint::fromText(endpoint);
    model.model = QStringLiteral("gpt-test-%1").arg(n);
    model.name = QStringLiteral("profile %1").arg(n);
    return model;
}

QUuid conversationID(int n)
{
    return QUuid(QStringLiteral("c0ffee00-1111-4222-8333-0000000000%1").arg(n, 2, 10, QLatin1Char('0')));
}

AIOpsConversationSession conversation(int n, const QString& text, const QDateTime& updated)
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(conversationID(n));
    session.title = QStringLiteral("disk usage %1").arg(n);
    session.updatedAt = Date::fromDateTime(updated);
    session.messages.push_back({QStringLiteral("m1-%1").arg(n), LLMRole::user, text, {}});
    session.messages.push_back({QStringLiteral("m2-%1").arg(n), LLMRole::assistant, QStringLiteral("It is 80% full."), {}});
    return session;
}

QDateTime at(int minute)
{
    return QDateTime(QDate(2026, 12, 29), QTime(12, minute), Qt::UTC);
}

struct Computer {
    explicit Computer(std::shared_ptr<test::ScriptedAccount> shared)
        : remote(std::make_shared<test::ScriptedRemote>(std::move(shared)))
    {
        coordinator = std::make_unique<CloudSyncCoordinator>(
            [this]() -> QCoro::Task<std::shared_ptr<CloudSyncRemote>> { co_return std::shared_ptr<CloudSyncRemote>(remote); },
            [] { return std::optional<QString>(kAccount); }, source, settings, std::make_shared<MemorySecretStore>());
    }
    void pass() { runToEnd(coordinator->runPass()); }
    std::int64_t up() const { return coordinator->lastUploaded(); }
    std::int64_t down() const { return coordinator->lastDownloaded(); }
    const AIOpsConversationSession* session(int n) const
    {
        for (const AIOpsConversationSession& each : source->sessionList)
            if (each.id == conversationID(n))
                return &each;
        return nullptr;
    }

    std::shared_ptr<test::ScriptedRemote> remote;
    std::shared_ptr<test::ScriptedSource> source = std::make_shared<test::ScriptedSource>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::unique_ptr<CloudSyncCoordinator> coordinator;
};

class CloudSyncReconciliationTest : public ::testing::Test {
protected:
    std::string profileKey(int n) const { return test::lowered(profile(n).id.toString(QUuid::WithoutBraces).toStdString()); }
    std::string conversationKey(int n) const
    {
        return test::lowered(conversationID(n).toString(QUuid::WithoutBraces).toStdString());
    }

    std::shared_ptr<test::ScriptedAccount> account = std::make_shared<test::ScriptedAccount>();
    Computer a{account};
    Computer b{account};
};

// --- model profiles -----------------------------------------------------------

TEST_F(CloudSyncReconciliationTest, AProfileWithItsKeyReachesTheOtherComputerAndCountsOnce)
{
    a.source->profileList = {{profile(1), QStringLiteral("sk-first")}, {profile(2), std::nullopt}};
    a.pass();
    EXPECT_EQ(a.up(), 2);
    EXPECT_EQ(a.remote->puts.size(), 3u) << "two profiles, one key";
    EXPECT_EQ(a.remote->syncsAfterUploads, 1);

    b.pass();
    EXPECT_EQ(b.down(), 2);
    EXPECT_EQ(b.remote->syncsAfterUploads, 0) << "a pass that only downloads makes no last sync";
    ASSERT_EQ(b.source->profileList.size(), 2u);
    for (const CloudSyncLocalModelProfile& local : b.source->profileList) {
        EXPECT_FALSE(local.model.toolVerification) << "a tool check runs again here";
        if (local.model.id == profile(1).id)
            EXPECT_EQ(local.apiKey, QStringLiteral("sk-first"));
        else
            EXPECT_EQ(local.apiKey, std::nullopt);
    }
    b.pass();
    EXPECT_EQ(b.up() + b.down(), 0) << "agreed";
}

TEST_F(CloudSyncReconciliationTest, ARemoteProfileWithoutAKeyLeavesTheKeyStoredHere)
{
    b.source->profileList = {{profile(1), QStringLiteral("sk-kept")}};
    b.pass();
    // The account's copy changes and loses its key (another computer saved
    // it without one).
    VaultModelProfilePayload& stored = account->modelProfiles.at(profileKey(1));
    stored.name = "renamed elsewhere";
    stored.credentialID.reset();
    b.pass();
    EXPECT_EQ(b.down(), 1);
    ASSERT_EQ(b.source->savedKeys.size(), 1u);
    EXPECT_EQ(b.source->savedKeys.front(), std::nullopt);
    EXPECT_EQ(b.source->profileList.front().apiKey, QStringLiteral("sk-kept"));
}

TEST_F(CloudSyncReconciliationTest, TheOfficialProfileNeverGoesUpAndUnusableProfilesAreLeftForLater)
{
    a.source->profileList = {{TarnwickOfficialModel::configuration(profile(9).id, TarnwickOfficialModel::Tier::flash),
                              QStringLiteral("token")}};
    a.pass();
    EXPECT_EQ(a.up(), 0);
    EXPECT_TRUE(account->modelProfiles.empty());

    VaultModelProfilePayload gemini;
    gemini.id = profileKey(3);
    gemini.name = "gemini";
    gemini.provider = "google";
    gemini.endpoint = "https://generativelanguage.googleapis.com/v1beta";
    gemini.model = "gemini-pro";
    gemini.protocolName = "googleGenerateContent";
    account->modelProfiles.emplace(profileKey(3), gemini);
    a.pass();
    EXPECT_EQ(a.down(), 0);
    EXPECT_EQ(a.source->savedProfiles, 0);
    EXPECT_TRUE(a.coordinator->phase().kind == Kind::synced);
    EXPECT_FALSE(CloudSyncLedger::load(kAccount, *a.settings)
                     .recordedDigest(VaultObjectKind::modelProfile, QString::fromStdString(profileKey(3))))
        << "a later pass tries again";
}

TEST_F(CloudSyncReconciliationTest, AProfileChangedOnBothSidesIsTakenFromThisComputer)
{
    a.source->profileList = {{profile(1), QStringLiteral("sk-1")}};
    a.pass();
    b.pass();
    a.source->profileList.front().model.name = QStringLiteral("A's name");
    b.source->profileList.front().model.name = QStringLiteral("B's name");
    a.pass();
    b.pass();
    EXPECT_EQ(b.up(), 1);
    EXPECT_EQ(account->modelProfiles.at(profileKey(1)).name, "B's name");
}

TEST(CloudSyncKeyTravelTest, AKeyTravelsOnlyOverHTTPSOrToThisComputer)
{
    struct Case {
        const char* endpoint;
        bool travels;
    };
    const Case cases[] = {
        {"https://api.openai.com/v1", true},
        {"HTTPS://api.example.net", true},
        {"http://api.example.net/v1", false},
        {"http://10.0.0.5:8080/v1", false},
        {"http://localhost:11434/v1", true},
        {"http://LOCALHOST/v1", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.8.9.10/v1", true},
        {"http://[::1]:8080/v1", true},
        {"http://localhost.example.net/v1", false},
        {"http://[::ffff:10.0.0.1]/v1", false},
        {"ftp://localhost/v1", false},
    };
    for (const Case& each : cases) {
        AIModelConfiguration model = profile(1);
        model.endpoint = *AIModelEndpoint::fromText(QString::fromLatin1(each.endpoint));
        EXPECT_EQ(cloudSyncKeyMayTravel(model), each.travels) << each.endpoint;
    }
}

// --- conversations -------------------------------------------------------------

TEST_F(CloudSyncReconciliationTest, AConversationGoesUpRedactedAndOpensOnTheOtherComputer)
{
    a.source->sessionList = {
        conversation(1, QStringLiteral("Why is / full? token=ghp_abcdefghijklmnopqrstuvwxyz0123456789"), at(0)),
        AIOpsConversationSession::makeEmpty(conversationID(2))};
    a.pass();
    EXPECT_EQ(a.up(), 1) << "a conversation without messages stays here";
    ASSERT_TRUE(account->conversations.contains(conversationKey(1)));
    const VaultConversationPayload& sent = account->conversations.at(conversationKey(1));
    ASSERT_EQ(sent.messages.size(), 2u);
    EXPECT_EQ(QString::fromStdString(sent.messages[0].text).contains(u"ghp_abcdef"), false);
    EXPECT_TRUE(QString::fromStdString(sent.messages[0].text).contains(u"[REDACTED]"));

    b.pass();
    EXPECT_EQ(b.down(), 1);
    ASSERT_TRUE(b.session(1));
    EXPECT_EQ(b.session(1)->messages.size(), 2u);
    EXPECT_EQ(b.session(1)->messages[1].text, QStringLiteral("It is 80% full."));
}

TEST_F(CloudSyncReconciliationTest, AnEmptyLocalConversationTakesTheAccountsCopy)
{
    a.source->sessionList = {conversation(1, QStringLiteral("first question"), at(0))};
    a.pass();
    b.source->sessionList = {AIOpsConversationSession::makeEmpty(conversationID(1))};
    b.pass();
    EXPECT_EQ(b.down(), 1);
    ASSERT_TRUE(b.session(1));
    EXPECT_EQ(b.session(1)->messages.size(), 2u);
}

TEST_F(CloudSyncReconciliationTest, AConversationChangedOnBothSidesGoesToTheOneUpdatedLast)
{
    struct Case {
        const char* what;
        // The account's update time as text, B's own.
        std::string remoteTime;
        QDateTime localTime;
        bool remoteWins;
    };
    const Case cases[] = {
        {"the account's is later", "2026-12-29T12:30:00Z", at(20), true},
        {"with fractional seconds", "2026-12-29T12:30:00.250Z", at(20), true},
        {"this computer's is later", "2026-12-29T12:10:00Z", at(20), false},
        {"equal times keep this computer's", "2026-12-29T12:20:00Z", at(20), false},
        {"an account time that does not read", "yesterday", at(20), false},
    };
    int n = 10;
    for (const Case& each : cases) {
        ++n;
        a.source->sessionList = {conversation(n, QStringLiteral("question"), at(0))};
        a.pass();
        b.pass();
        ASSERT_TRUE(b.session(n)) << each.what;
        // Both change after they agreed.
        VaultConversationPayload& stored = account->conversations.at(conversationKey(n));
        stored.title = "edited on another computer";
        stored.updatedAt = each.remoteTime;
        for (AIOpsConversationSession& session : b.source->sessionList) {
            if (session.id == conversationID(n)) {
                session.title = QStringLiteral("edited here");
                session.updatedAt = Date::fromDateTime(each.localTime);
            }
        }
        b.pass();
        EXPECT_EQ(b.session(n)->title,
                  each.remoteWins ? QStringLiteral("edited on another computer") : QStringLiteral("edited here"))
            << each.what;
        EXPECT_EQ(account->conversations.at(conversationKey(n)).title,
                  each.remoteWins ? "edited on another computer" : "edited here")
            << each.what;
    }
}

// A conversation read back from the account and sent again must give the
// same record, or two computers would hand it back and forth for ever.
TEST(CloudSyncConversationRoundTripTest, EveryMillisecondOfAnUpdateTimeSurvivesTheRoundTrip)
{
    const AICloudRedaction same = [](const QString& text) { return text; };
    int changed = 0;
    for (int millisecond = 0; millisecond < 1000; ++millisecond) {
        for (int micro : {0, 999}) {
            AIOpsConversationSession session = conversation(1, QStringLiteral("question"), at(0));
            session.updatedAt = Date::fromUnixSeconds(1767009600.0 + millisecond / 1000.0 + micro / 1e6);
            const VaultConversationPayload sent = cloudSyncConversationPayload(session, same);
            const std::optional<AIOpsConversationSession> received = cloudSyncSession(sent);
            ASSERT_TRUE(received);
            const VaultConversationPayload again = cloudSyncConversationPayload(*received, same);
            if (again.updatedAt != sent.updatedAt)
                ++changed;
        }
    }
    EXPECT_EQ(changed, 0) << "update times that came back changed";
}

TEST_F(CloudSyncReconciliationTest, AConversationTheStoreLeavesAloneIsStillRecordedAndCounted)
{
    a.source->sessionList = {conversation(1, QStringLiteral("question"), at(0))};
    a.pass();
    b.source->activeSessionID = conversationID(1);
    b.source->sessionList = {AIOpsConversationSession::makeEmpty(conversationID(1))};
    b.pass();
    EXPECT_EQ(b.down(), 1);
    EXPECT_TRUE(b.session(1)->messages.empty()) << "the active conversation stays as it is";
    EXPECT_TRUE(CloudSyncLedger::load(kAccount, *b.settings)
                    .recordedDigest(VaultObjectKind::conversation, QString::fromStdString(conversationKey(1))));
}

TEST_F(CloudSyncReconciliationTest, AConversationWhoseIDIsNoUUIDIsSkipped)
{
    VaultConversationPayload odd;
    odd.id = "not-a-uuid";
    odd.title = "odd";
    odd.updatedAt = "2026-12-29T12:00:00Z";
    VaultMessagePayload message;
    message.id = "m";
    message.role = "user";
    message.text = "hello";
    message.timeSource = VaultMessageTimeSource::legacyUnknown;
    message.status = "unknown";
    odd.messages.push_back(message);
    account->conversations.emplace("not-a-uuid", odd);
    b.pass();
    EXPECT_EQ(b.coordinator->phase().kind, Kind::synced);
    EXPECT_EQ(b.down(), 0);
    EXPECT_TRUE(b.source->sessionList.empty());
}


TEST_F(CloudSyncReconciliationTest, AProfileWhoseKeyTheKeyringHoldsBackStaysAsTheAccountHasIt)
{
    a.source->profileList = {{profile(1), QStringLiteral("sk-1")}};
    a.pass();
    b.pass();
    ASSERT_EQ(b.source->profileList.size(), 1u);
    // B's keyring is locked and B's user renamed the profile meanwhile: sent
    // up without its key it would take the key from the account's copy.
    b.source->profileList.front().apiKey.reset();
    b.source->profileList.front().keyWithheld = true;
    b.source->profileList.front().model.name = QStringLiteral("renamed on B");
    b.pass();
    EXPECT_EQ(b.up() + b.down(), 0);
    ASSERT_TRUE(account->modelProfiles.at(profileKey(1)).credentialID.has_value());
    EXPECT_EQ(account->modelProfiles.at(profileKey(1)).name, "profile 1");
    // Unlocked, the rename goes up with the key.
    b.source->profileList.front().apiKey = QStringLiteral("sk-1");
    b.source->profileList.front().keyWithheld = false;
    b.pass();
    EXPECT_EQ(b.up(), 1);
    EXPECT_EQ(account->modelProfiles.at(profileKey(1)).name, "renamed on B");
    EXPECT_TRUE(account->modelProfiles.at(profileKey(1)).credentialID.has_value());
}

} // namespace
} // namespace tw
