// The personal account store's vault coordinator: made for the signed-in
// session only, kept for that session, dropped (and suspended) when the
// account views are discarded, its closures answering for the session they
// were made for (a dropped one refuses to make a session); and the
// account's detail text by the vault's phase.
#include "account/DesktopPersonalAccountStore.h"
#include "account/DesktopVaultCoordinator.h"
#include "account/kit/AccountTestKit.h"
#include "account/kit/VaultTestKit.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/vault/VaultErrors.h"
#include "support/TestSupport.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using Phase = DesktopVaultPhase;

class PersonalAccountVaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.vaultSession = [this] { return sessions.prepare(); };
    }
    void TearDown() override
    {
        for (const auto& made : sessions.made)
            made->openAll();
    }

    DesktopPersonalAccountStore& store() { return harness.store(); }
    void finish(QCoro::Task<void> task)
    {
        auto ended = operations.start(std::move(task));
        ASSERT_TRUE(waitUntilDone(ended));
    }

    ScriptedVaultSessions sessions;
    AccountHarness harness;
    Operations operations;
};

TEST_F(PersonalAccountVaultTest, TheVaultIsMadeOnlyForTheSignedInSessionAndKeptForIt)
{
    harness.prepare();
    store().prepareVault();
    EXPECT_EQ(store().vault(), nullptr);

    harness.signIn();
    QSignalSpy replaced(&store(), &DesktopPersonalAccountStore::vaultChanged);
    store().prepareVault();
    DesktopVaultCoordinator* vault = store().vault();
    ASSERT_NE(vault, nullptr);
    EXPECT_EQ(store().vaultBinding(), store().authentication().session());
    store().prepareVault();
    EXPECT_EQ(store().vault(), vault);
    EXPECT_EQ(replaced.count(), 1);

    // Its refresh reaches the session the account hands out.
    sessions.next->snapshot.phase = Phase::locked;
    finish(vault->refresh());
    EXPECT_EQ(sessions.prepares, 1);
    ASSERT_TRUE(vault->snapshot());
}

TEST_F(PersonalAccountVaultTest, ASignOutSuspendsAndDropsTheVaultAndItsClosuresTurnDown)
{
    harness.signIn();
    store().prepareVault();
    QPointer<DesktopVaultCoordinator> vault = store().vault();
    ASSERT_TRUE(vault);
    finish(vault->refresh());
    ASSERT_EQ(sessions.made.size(), 1u);

    harness.finish(store().signOut());
    EXPECT_EQ(store().vault(), nullptr);
    EXPECT_FALSE(store().vaultBinding());
    EXPECT_EQ(sessions.made[0]->stops, 1);
    // Deleted from the event loop.
    EXPECT_TRUE(waitUntil([&] { return vault.isNull(); }, 30000));
    store().prepareVault();
    EXPECT_EQ(store().vault(), nullptr);
}

TEST_F(PersonalAccountVaultTest, RevokingAnotherDeviceKeepsItOutOfTheVaultAndRotatesAtOnce)
{
    harness.signIn();
    store().prepareVault();
    QPointer<DesktopVaultCoordinator> vault = store().vault();
    ASSERT_TRUE(vault);
    sessions.next->snapshot.phase = Phase::unlocked;
    finish(vault->refresh());
    ASSERT_EQ(sessions.made.size(), 1u);

    harness.finish(store().revokeDevice(QStringLiteral("device-2")));
    // Recorded in the vault first, then the rotation without it, each on a
    // vault session of its own (the revocation ends the one before).
    ASSERT_GE(sessions.made.size(), 3u);
    EXPECT_EQ(sessions.made[1]->lastRevoked, QStringLiteral("device-2"));
    EXPECT_EQ(sessions.made[2]->calls(QStringLiteral("rotateWithout")), 1);
    EXPECT_EQ(sessions.made[2]->lastExcluding, (std::set<QString>{QStringLiteral("device-2")}));
    ASSERT_TRUE(store().operationNotice());
    EXPECT_TRUE(store().operationNotice()->contains(QStringLiteral("保险库已开始轮换密钥")));
    // The window keeps its coordinator, which reads the vault again.
    EXPECT_EQ(store().vault(), vault.data()) << "the vault window would fall back to its sign-in placeholder";
    EXPECT_EQ(store().vaultBinding(), store().authentication().session());
    EXPECT_EQ(sessions.made[0]->stops, 1);
    ASSERT_TRUE(vault->snapshot());
}

// A revocation this computer cannot write into the vault now is owed: the
// page says so and names it until it is written; one the log made
// impossible (this computer revoked first) says who did it instead. No
// rotation is asked for either way.
TEST_F(PersonalAccountVaultTest, ARevocationTheVaultCannotTakeHereIsOwedOrExplained)
{
    const struct {
        const char* name;
        std::function<void(ScriptedVaultSession&)> vault;
        bool owed;
        QString notice;
    } cases[] = {
        {"no vault keys here",
         [](ScriptedVaultSession& s) {
             s[QStringLiteral("recordRevocation")].failure = std::make_exception_ptr(VaultKeyError::locked());
         },
         true, QStringLiteral("不能把撤销写入保险库记录")},
        {"no vault session here",
         [this](ScriptedVaultSession&) { sessions.failure = std::make_exception_ptr(VaultKeyError::storageUnavailable()); },
         true, QStringLiteral("不能把撤销写入保险库记录")},
        {"kept by the keys until this computer may write",
         [](ScriptedVaultSession& s) { s.revocationOutcome = {VaultRevocationOutcome::Case::kept, std::nullopt}; },
         true, QStringLiteral("不能把撤销写入保险库记录")},
        {"this computer revoked first",
         [](ScriptedVaultSession& s) {
             s.revocationOutcome = {VaultRevocationOutcome::Case::thisComputerRevoked,
                                    VaultRevocationEntry{QStringLiteral("device-3"), 1'700'000'000}};
         },
         false, QStringLiteral("撤销此电脑的是 device-3")},
    };
    harness.signIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessions.next = std::make_shared<ScriptedVaultSession>();
        sessions.next->snapshot.phase = Phase::locked;
        c.vault(*sessions.next);
        const int before = sessions.prepares;
        harness.finish(store().revokeDevice(QStringLiteral("device-2")));
        sessions.failure = nullptr;
        EXPECT_EQ(sessions.prepares, before + 1) << "no rotation asked for";
        for (const auto& made : sessions.made)
            EXPECT_EQ(made->calls(QStringLiteral("rotateWithout")), 0);
        ASSERT_TRUE(store().operationNotice());
        EXPECT_TRUE(store().operationNotice()->contains(c.notice)) << store().operationNotice()->toStdString();
        EXPECT_EQ(store().owedVaultRevocations(), c.owed ? QStringList{QStringLiteral("device-2")} : QStringList{});
        EXPECT_EQ(store().owedVaultRevocationsText().has_value(), c.owed);
        // The next case starts with nothing owed: the vault takes it now.
        sessions.next = std::make_shared<ScriptedVaultSession>();
        finish(store().writeOwedRevocations());
        EXPECT_TRUE(store().owedVaultRevocations().isEmpty());
    }
}

// Owed, then written as soon as the vault window finds the vault open
// here; until then a look at a locked vault writes nothing.
TEST_F(PersonalAccountVaultTest, AnOwedRevocationIsWrittenOnceTheVaultOpensHere)
{
    harness.signIn();
    (*sessions.next)[QStringLiteral("recordRevocation")].failure = std::make_exception_ptr(VaultKeyError::locked());
    harness.finish(store().revokeDevice(QStringLiteral("device-2")));
    ASSERT_EQ(store().owedVaultRevocations(), QStringList{QStringLiteral("device-2")});

    store().prepareVault();
    QPointer<DesktopVaultCoordinator> vault = store().vault();
    ASSERT_TRUE(vault);
    sessions.next = std::make_shared<ScriptedVaultSession>();
    sessions.next->snapshot.phase = Phase::locked;
    finish(vault->refresh());
    EXPECT_EQ(store().owedVaultRevocations(), QStringList{QStringLiteral("device-2")}) << "still locked here";

    // Unlocked: the owed revocation goes into the vault's log.
    ScriptedVaultSession& held = *sessions.made.back();
    held.snapshot.phase = Phase::unlocked;
    finish(vault->refresh());
    EXPECT_TRUE(waitUntil([&] { return store().owedVaultRevocations().isEmpty(); }, 30000));
    bool written = false;
    for (const auto& made : sessions.made)
        written = written || (made.get() != sessions.made.front().get() && made->lastRevoked == QStringLiteral("device-2"));
    EXPECT_TRUE(written);
    EXPECT_FALSE(store().owedVaultRevocationsText());
}

TEST_F(PersonalAccountVaultTest, AnUnknownDeletionOutcomeMakesNoVault)
{
    harness.loseDeletionAnswer();
    store().prepareVault();
    EXPECT_EQ(store().vault(), nullptr);
}

TEST_F(PersonalAccountVaultTest, WithoutAVaultSourceTheWindowHearsTheVaultIsNotOffered)
{
    harness.vaultSession = nullptr;
    harness.signIn();
    store().prepareVault();
    ASSERT_NE(store().vault(), nullptr);
    finish(store().vault()->refresh());
    EXPECT_TRUE(store().vault()->unavailable());
    EXPECT_EQ(store().vault()->notice(), QStringLiteral("官方加密保险库尚未开放；本机资料不会上传。"));
}

TEST_F(PersonalAccountVaultTest, TheDetailTextFollowsTheVaultsPhase)
{
    harness.signIn();
    const QString locked = QStringLiteral(
        "账号已登录，本机服务器、模型和对话仍可继续使用。云端加密资料尚未解锁，未自动导入或同步本机资料。");
    EXPECT_EQ(store().accountDetailText(), locked);
    store().prepareVault();
    const struct {
        Phase phase;
        QString text;
    } cases[] = {
        {Phase::unlocked, QStringLiteral("账号加密资料已解锁：服务器、凭据、模型配置和对话每 60 秒加密同步一次。")},
        {Phase::migrationRequired, QStringLiteral("密钥已更新，资料迁移尚未完成；同步写入继续暂停。")},
        {Phase::rotationRequired, QStringLiteral("需要轮换加密密钥，写入已暂停。游客资料仍独立保留。")},
        {Phase::locked, locked},
        {Phase::creationBackup, locked},
    };
    for (const auto& c : cases) {
        (sessions.made.empty() ? *sessions.next : *sessions.made.back()).snapshot.phase = c.phase;
        QSignalSpy changed(&store(), &DesktopPersonalAccountStore::changed);
        finish(store().vault()->refresh());
        EXPECT_GT(changed.count(), 0);
        EXPECT_EQ(store().accountDetailText(), c.text);
    }
}

} // namespace
} // namespace tw::test
