// The approval center's history as the program builds it: each record names
// the conversation it came from by the conversation store's title, and says
// "原会话已移除" only once that conversation is gone.

#include "ai/actions/AIActionRepository.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "app/AssistantProposalSupport.h"
#include "app/TarnwickApp.h"
#include "design/views/SheetControls.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    TarnwickApp::Options options;
    Fixture()
    {
        defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(test::webServerDirectory));
        options.refreshAtLaunch = false;
        options.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        options.conversationHistoryFile = dir.path() + QStringLiteral("/ai-operations-v2/conversations.json");
    }
};

// The assistant's page with its approval center opened from the toolbar.
AIAssistantWorkspaceView* openAssistant(TarnwickApp& app)
{
    app.showMainWindow();
    if (!QTest::qWaitForWindowExposed(&app.mainWindow()))
        return nullptr;
    app.navigation().navigate(NavigationRoute::assistant());
    QCoreApplication::processEvents();
    auto* page = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
    if (!page)
        return nullptr;
    page->approvalsToggle()->click();
    if (!test::waitUntil([&] { return page->center() && page->center()->isVisible(); }))
        return nullptr;
    return page;
}

QWidget* row(AIApprovalCenter& center, const QString& name)
{
    for (QWidget* shown : center.rows())
        if (shown->objectName() == name)
            return shown;
    return nullptr;
}

// The texts a row shows, in its labels.
QStringList labelTexts(QWidget* row)
{
    QStringList texts;
    for (StyledLabel* label : row->findChildren<StyledLabel*>())
        texts << label->text();
    return texts;
}

// A command of a conversation the store holds, registered as the tool
// gateway does it.
AIActionProposal registerCommandOf(TarnwickApp& app, const QUuid& session)
{
    return test::registerCommand(app, app.aiCatalog().snapshot().entries().at(0), session, makeUuid());
}

TEST(AssistantApprovalHistoryApp, NamesTheConversationEachRecordCameFrom)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, std::make_shared<MemorySecretStore>(), fixture.options);
    ASSERT_TRUE(test::waitUntil([&] { return app.aiActions().isReady() && app.aiConversations().isLoaded(); }));
    AIOpsConversationStore& conversations = app.aiConversations();
    const std::optional<QUuid> kept = conversations.newSession();
    ASSERT_TRUE(kept);
    conversations.rename(*kept, QStringLiteral("nginx 502 排查"));
    const std::optional<QUuid> removed = conversations.newSession();
    ASSERT_TRUE(removed);
    AIAssistantWorkspaceView* page = openAssistant(app);
    ASSERT_TRUE(page);

    const AIActionProposal ofKept = registerCommandOf(app, *kept);
    const AIActionProposal ofRemoved = registerCommandOf(app, *removed);
    conversations.deleteSession(*removed);
    for (const AIActionProposal& proposal : {ofKept, ofRemoved})
        app.aiApprovals().reject(proposal.id);
    ASSERT_TRUE(test::waitUntil([&] {
        return !app.aiActions().activeRecord(ofKept.id) && !app.aiActions().activeRecord(ofRemoved.id);
    }));
    page->center()->selectSection(AIApprovalSection::history);
    QWidget* keptRow = nullptr;
    QWidget* removedRow = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        keptRow = row(*page->center(), QStringLiteral("ai-approval-record-") + uuidText(ofKept.id));
        removedRow = row(*page->center(), QStringLiteral("ai-approval-record-") + uuidText(ofRemoved.id));
        return keptRow && removedRow;
    }));
    // A record of a conversation still kept shows its title; one whose
    // conversation was deleted says so.
    EXPECT_TRUE(labelTexts(keptRow).contains(QStringLiteral("nginx 502 排查"))) << labelTexts(keptRow).join(u'|').toStdString();
    EXPECT_FALSE(labelTexts(keptRow).contains(QStringLiteral("原会话已移除")));
    EXPECT_TRUE(labelTexts(removedRow).contains(QStringLiteral("原会话已移除")));
}

} // namespace
