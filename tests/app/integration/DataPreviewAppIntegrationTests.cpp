// The data preview through the program's own objects: the program as it
// starts (TarnwickApp, its account pointed at the fake cloud service with
// the OpenID peer behind it, a private data folder) signs in and unlocks a
// new vault; its data session sends the account two of this computer's
// servers as the guest snapshot makes them (one of them renamed) and a
// conversation of 2 MiB. The account page's two previews, its buttons
// clicked, then read the account through the store's data session and the
// guest data through the program's guest snapshot: the catalogue, then the
// comparison with one new, one identical and one conflicting record (the
// 2 MiB object read on the 16 MiB retry), and the fake's log shows reads
// only.

#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountDataPreviewView.h"
#include "account/views/DesktopAccountSyncSection.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "app/TarnwickApp.h"
#include "app/integration/FakeCloudDeployment.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/integration/SyncCloudKit.h"
#include "cloud/replication/CloudSyncReport.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"
#include "sync/guest/DesktopCloudRepositoryAdapter.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"

#include <QJsonDocument>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

using test::FakeCloudFixture;
using test::StubBrowser;

constexpr int kLimitMs = test::FakeCloudApp::limitMs;

VaultPayload bigConversation(const QString& id)
{
    // Nine messages of 240,000 bytes: a record of about 2.1 MiB.
    VaultConversationPayload payload;
    payload.id = id.toStdString();
    payload.title = "nightly backup logs";
    payload.updatedAt = "2026-03-01T09:16:30Z";
    for (int n = 0; n < 9; ++n)
        payload.messages.push_back(VaultMessagePayload{
            QStringLiteral("%1-1111-4111-8111-000000000000").arg(n + 1, 8, 10, QLatin1Char('0')).toStdString(),
            "user", std::string(240'000, char('a' + n)), std::string("2026-03-01T09:16:00Z"),
            VaultMessageTimeSource::provided, "completed", std::nullopt, std::nullopt, std::nullopt});
    return VaultPayload(std::move(payload));
}

class DataPreviewAppTest : public ::testing::Test, protected test::FakeCloudApp {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (auto missing = startCloud())
            TW_SKIP_MISSING_PEER(missing->toStdString());
    }

    void TearDown() override
    {
        stopApp();
    }

    // Every request since the last resetCounts() that could change something
    // at the service.
    int writes()
    {
        int count = 0;
        for (const char* method : {"PUT", "POST", "PATCH", "DELETE"})
            count += cloud.requestCount(QString::fromLatin1(method), QStringLiteral("*"));
        return count;
    }

    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
};

TEST_F(DataPreviewAppTest, TheAccountPagesPreviewsCompareThisComputersDataWithTheAccountsAndWriteNothing)
{
    app = std::make_unique<TarnwickApp>(defaults, secrets, options());
    app->showMainWindow();
    ASSERT_TRUE(test::waitUntil([this] { return app->launchTaskFinished(); }, 90000));

    // This computer's servers, kept without an account.
    const QUuid same = QUuid::fromString(QStringLiteral("{00000001-0000-4000-8000-00000000aa01}"));
    const QUuid renamed = QUuid::fromString(QStringLiteral("{00000002-0000-4000-8000-00000000aa02}"));
    const QUuid fresh = QUuid::fromString(QStringLiteral("{00000003-0000-4000-8000-00000000aa03}"));
    app->directory().updateServer(ManagedServer{same, QStringLiteral("web-01"), ServerKind::linux,
                                                QStringLiteral("web-01.example.net"), 22, QStringLiteral("ops")});
    app->directory().updateServer(ManagedServer{renamed, QStringLiteral("db-02"), ServerKind::linux,
                                                QStringLiteral("db-02.example.net"), 22, QStringLiteral("ops")});
    app->directory().updateServer(ManagedServer{fresh, QStringLiteral("cache-03"), ServerKind::linux,
                                                QStringLiteral("cache-03.example.net"), 2222, QStringLiteral("ops")});

    DesktopPersonalAccountStore& store = app->personalAccount();
    run(store.signIn(false));
    ASSERT_EQ(store.authentication().phase(), DesktopAccountPhase::authenticatedLocked)
        << stub->failure().toStdString();
    const auto handed = run(store.authentication().vaultSession());
    ASSERT_TRUE(handed->value) << handed->failure();
    const std::shared_ptr<DesktopVaultSessionServing> vault = *handed->value;
    ASSERT_TRUE(run(vault->createVault())->value);
    ASSERT_TRUE(run(vault->pendingRecoveryKit())->value);
    ASSERT_TRUE(run(vault->confirmRecoveryBackup(true))->value);
    ASSERT_EQ(run(vault->refresh())->value->phase, DesktopVaultPhase::unlocked);

    // The account holds two of the servers as the guest snapshot makes them,
    // the second renamed, and a conversation of 2 MiB that is not here.
    // (The program's stored model profiles are guest data too and stay
    // new to the account.)
    namespace adapter = DesktopCloudRepositoryAdapter;
    adapter::Input input;
    input.profiles = adapter::savedData(adapter::profilesKey, *defaults);
    input.legacyModel = adapter::savedData(adapter::legacyModelKey, *defaults);
    input.servers = adapter::savedData(adapter::serversKey, *defaults);
    DesktopCloudGuestSnapshot guest = adapter::makeSnapshot(input);
    std::map<VaultObjectKind, int> guestCounts;
    for (const VaultPayload& payload : guest.payloads)
        ++guestCounts[payload.kind()];
    ASSERT_EQ(guestCounts[VaultObjectKind::connection], 3);
    const auto opened = run(store.dataSessionForSync());
    ASSERT_TRUE(opened->value) << opened->failure();
    const std::shared_ptr<DesktopCloudDataSessionServing> data = *opened->value;
    for (VaultPayload& payload : guest.payloads) {
        const QUuid id = QUuid::fromString(payload.id());
        if (payload.kind() != VaultObjectKind::connection || id == fresh)
            continue;
        VaultConnectionPayload record = *payload.get<VaultConnectionPayload>();
        if (id == renamed)
            record.displayName = "db-02 (primary)";
        ASSERT_TRUE(run(data->saveLocalPayload(VaultPayload(std::move(record))))->value);
    }
    const QString conversationID = QStringLiteral("0000000c-5a5a-4b4b-8c8c-000000000000");
    ASSERT_TRUE(run(data->saveLocalPayload(bigConversation(conversationID)))->value);
    const auto pass = run(data->sync());
    ASSERT_TRUE(pass->value) << pass->failure();
    ASSERT_EQ(pass->value->phase, CloudSyncPhase::synced) << test::describe(*pass->value);
    const QJsonObject objectsBefore = cloud.vaultObjects();

    // The account page, its catalogue group opened: "查看资料目录".
    app->settingsRouter().select(DesktopSettingsDestination::account);
    TarnwickSettingsView& window = app->showSettingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_NE(window.currentPage(), nullptr);
    auto* page = window.currentPage()->findChild<DesktopPersonalAccountView*>();
    ASSERT_NE(page, nullptr);
    page->sync()->previewGroup()->setExpanded(true);
    auto* shown = window.currentPage()->findChild<DesktopAccountDataPreviewView*>();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(shown->isVisible());
    const auto idle = [&store] {
        return store.dataPreview() && !store.dataPreview()->busy() && !store.isComparingData();
    };

    cloud.resetCounts();
    ASSERT_TRUE(store.canCompareData());
    ASSERT_TRUE(shown->catalogueButton()->isEnabled());
    QTest::mouseClick(shown->catalogueButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(idle, kLimitMs));
    DesktopCloudDataCoordinator* preview = store.dataPreview();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(preview->summary()) << preview->notice().value_or(QString()).toStdString();
    EXPECT_FALSE(preview->summary()->contentCompared);
    EXPECT_EQ(preview->summary()->accountCounts,
              (std::map<VaultObjectKind, int>{{VaultObjectKind::connection, 2}, {VaultObjectKind::conversation, 1}}));

    test::processPendingEvents();
    EXPECT_EQ(shown->countsLine()->text(), QStringLiteral("账户目录记录（含删除标记）：连接 2 · 模型 0 · 对话 1"));

    // "比较内容差异…": the workspace pauses, the guest data is this
    // computer's, the big conversation is read on the retry.
    ASSERT_TRUE(shown->compareButton()->isEnabled());
    QTest::mouseClick(shown->compareButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return store.isComparingData() || (preview->summary() && preview->summary()->contentCompared); }, kLimitMs));
    ASSERT_TRUE(test::waitUntil(idle, kLimitMs));
    ASSERT_TRUE(preview->summary()) << preview->notice().value_or(QString()).toStdString();
    const DesktopCloudPreviewSummary summary = *preview->summary();
    EXPECT_TRUE(summary.contentCompared);
    EXPECT_EQ(summary.newCount, int(guest.payloads.size()) - 2) << "the third server and the model profiles";
    EXPECT_EQ(summary.identicalCount, 1);
    EXPECT_EQ(summary.conflictCount, 1);
    EXPECT_EQ(summary.guestCounts, guestCounts);
    EXPECT_EQ(summary.accountCounts,
              (std::map<VaultObjectKind, int>{{VaultObjectKind::connection, 2}, {VaultObjectKind::conversation, 1}}));
    EXPECT_FALSE(preview->notice());
    EXPECT_FALSE(store.isComparingData());
    EXPECT_EQ(app->accountWorkspace().access(), DesktopAccountStorageAccess::ready) << "resumed afterwards";
    test::processPendingEvents();
    EXPECT_EQ(shown->resultLine()->text(), QStringLiteral("本机新增 %1 项 · 相同 1 项 · 需选择 1 项").arg(summary.newCount));

    // Reads only: nothing was sent that could change the account.
    EXPECT_EQ(writes(), 0);
    EXPECT_GT(cloud.requestCount(QStringLiteral("GET"), QStringLiteral("*")), 0) << "the log saw the reads";
    EXPECT_EQ(cloud.vaultObjects(), objectsBefore);
    const auto status = run(data->replicaStatus());
    ASSERT_TRUE(status->value) << status->failure();
    EXPECT_EQ(status->value->pendingLocalEdits, 0) << "nothing queued for upload";

    // Leaving the account page discards what the preview shows.
    window.hide();
    test::processPendingEvents();
    EXPECT_EQ(store.dataPreview(), preview);
    EXPECT_FALSE(preview->summary());
    EXPECT_FALSE(shown->summaryBlock()->isVisibleTo(shown));
}

} // namespace
} // namespace tw
