// The guest-data snapshot as the program builds it over its own stores:
// refused outside a suspended guest workspace, the program's servers as the
// records they would become once suspended, and a cancelled caller.
#include "account/DesktopAccountWorkspaceCoordinator.h"
#include "ai/conversations/AIConversationStore.h"
#include "app/AppGuestSnapshot.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopAccountLifecycleError.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "support/TestSupport.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tw {
namespace {

class AppGuestSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        options.refreshProxmoxClusters = false;
        options.conversationHistoryFile = folder.filePath(QStringLiteral("ai-operations-v2/history.json"));
        options.legacyConversationsFile = folder.filePath(QStringLiteral("ai-conversations-v1.json"));
        options.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        options.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        app = std::make_unique<TarnwickApp>(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(),
                                            options);
        snapshot = makeAppGuestSnapshot({
            .legacy = app->aiLegacyConversations().persistence(),
            .operationsFile = folder.filePath(QStringLiteral("ai-operations-v2/history.json")),
            .workspace = &app->accountWorkspace(),
            .catalog = &app->aiCatalog(),
            .assistant = &app->aiConversations(),
            .defaults = &app->defaults(),
            .directory = &app->directory(),
        });
    }
    void TearDown() override
    {
        operations.clear();
        app.reset();
        test::turnEventLoop();
    }

    std::shared_ptr<test::Ended<DesktopCloudGuestSnapshot>> read(std::stop_token stop = {})
    {
        auto ended = operations.start(snapshot(std::move(stop)));
        EXPECT_TRUE(test::waitUntilDone(ended, 60000));
        return ended;
    }
    static std::string failureOf(const test::Ended<DesktopCloudGuestSnapshot>& ended)
    {
        if (ended.cancelled)
            return "cancelled";
        if (ended.other) {
            try {
                std::rethrow_exception(ended.other);
            } catch (const DesktopAccountLifecycleError& error) {
                return error.what();
            } catch (const std::exception& error) {
                return error.what();
            }
        }
        return ended.value ? "ok" : ended.failure();
    }

    QTemporaryDir folder;
    std::unique_ptr<TarnwickApp> app;
    DesktopCloudDataCoordinator::Guest snapshot;
    test::Operations operations;
};

TEST_F(AppGuestSnapshotTest, OnlyASuspendedGuestWorkspaceIsRead)
{
    const QUuid server = QUuid::fromString(QStringLiteral("{00000001-0000-4000-8000-00000000aa01}"));
    app->directory().updateServer(ManagedServer{server, QStringLiteral("web-01"), ServerKind::linux,
                                                QStringLiteral("web-01.example.net"), 22, QStringLiteral("ops")});
    ASSERT_EQ(app->accountWorkspace().access(), DesktopAccountStorageAccess::ready);
    EXPECT_EQ(failureOf(*read()), "invalidScope");

    auto suspending = operations.start(app->accountWorkspace().suspendForAuthentication());
    ASSERT_TRUE(test::waitUntilDone(suspending, 60000));
    ASSERT_EQ(app->accountWorkspace().access(), DesktopAccountStorageAccess::suspended);
    const auto read_ = read();
    ASSERT_TRUE(read_->value) << failureOf(*read_);
    bool found = false;
    for (const VaultPayload& payload : read_->value->payloads)
        found = found || (payload.kind() == VaultObjectKind::connection && QUuid::fromString(payload.id()) == server);
    EXPECT_TRUE(found) << "the program's server is a connection record";

    // A caller already cancelled gets the cancellation, never a snapshot.
    std::stop_source stop;
    stop.request_stop();
    const auto cancelled = read(stop.get_token());
    EXPECT_EQ(failureOf(*cancelled), "cancelled");
    EXPECT_FALSE(cancelled->value);
}

} // namespace
} // namespace tw
