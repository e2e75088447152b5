// The approval center as the program builds it: the assistant's page in the
// main window over the one action repository of the composition root. A
// proposal registered as the tool gateway registers it shows as a pending
// card; rejecting it there settles the stored record; approving hands one
// ticket to the run (here a recording stand-in for the executor's queue,
// since the saved host is not on this computer).

#include "ai/actions/AIActionExecutionTicket.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QAbstractButton>
#include <QAbstractButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

const char* kServers = R"([
  {"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"web-01","kind":"linux","host":"192.0.2.10",
   "port":22,"username":"root","allowInsecureTLS":false}
])";

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    TarnwickApp::Options options;
    Fixture()
    {
        defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(kServers));
        options.refreshAtLaunch = false;
        options.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
    }
};

// A command on the saved host, registered with a read grant of a new
// conversation, as the tool gateway does it.
AIActionProposal registerCommand(TarnwickApp& app)
{
    const AIDeviceCatalogSnapshot snapshot = app.aiCatalog().snapshot();
    const AIDeviceCatalogEntry host = snapshot.entries().at(0);
    const QUuid session = makeUuid();
    const AIReadGrant grant =
        AIReadGrant::issue(session, snapshot.revision(), {host}, QStringLiteral("model"),
                           {AIReadCategory::context, AIReadCategory::metrics, AIReadCategory::services});
    app.aiReadGrants().store(grant);
    const Date now = Date::now();
    AIActionProposal proposal{
        .id = makeUuid(),
        .sessionID = session,
        .turnID = makeUuid(),
        .scopeRevision = grant.revision,
        .modelFingerprint = grant.modelFingerprint,
        .target = host.assetID(),
        .ownerServerID = host.ownerServerID,
        .targetName = host.reference.displayName(),
        .ownerName = host.ownerName,
        .connectionFingerprint = host.connectionFingerprint,
        .action = AIAction::executeSSHCommand,
        .reason = QStringLiteral("nginx answers 502"),
        .precheck = {},
        .createdAt = now,
        .expiresAt = now.addingSeconds(300),
        .command = QStringLiteral("systemctl reload nginx"),
        .commandImpact = QStringLiteral("nginx reloads its configuration"),
        .returnsToToolCall = std::nullopt,
    };
    app.aiActions().registerProposal(proposal, grant, host);
    return proposal;
}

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

TEST(AssistantApprovalsApp, APendingProposalIsRejectedFromItsCard)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, std::make_shared<MemorySecretStore>(), fixture.options);
    ASSERT_TRUE(test::waitUntil([&] { return app.aiActions().isReady(); }));
    AIAssistantWorkspaceView* page = openAssistant(app);
    ASSERT_TRUE(page);
    // Nothing pending or running: the center opened on the history.
    EXPECT_EQ(page->center()->emptyTitle(), QStringLiteral("暂无历史记录"));

    const AIActionProposal proposal = registerCommand(app);
    const QString name = QStringLiteral("ai-pending-approval-") + uuidText(proposal.id);
    // The new proposal is counted at once; the user turns to the pending
    // section.
    ASSERT_TRUE(test::waitUntil([&] {
        return page->center()->state().count(AIApprovalSection::pending, page->center()->clock().now()) == 1;
    }));
    page->center()->selectSection(AIApprovalSection::pending);
    ASSERT_TRUE(row(*page->center(), name));
    auto* card = qobject_cast<AIActionApprovalCard*>(row(*page->center(), name));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->model().command, QStringLiteral("systemctl reload nginx"));
    // The grant is live and the target in the catalog: both buttons are
    // offered (approving is not clicked here: the saved host is not on
    // this computer).
    EXPECT_TRUE(card->approveButton()->isEnabled());
    ASSERT_TRUE(card->rejectButton()->isEnabled());
    card->rejectButton()->click();

    ASSERT_TRUE(test::waitUntil([&] { return !app.aiActions().activeRecord(proposal.id); }));
    const std::optional<AIActionRecord> stored = app.aiActions().findRecord(proposal.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, AIActionState::rejected);
    ASSERT_TRUE(test::waitUntil([&] { return row(*page->center(), name) == nullptr; }));
    page->center()->selectSection(AIApprovalSection::history);
    EXPECT_TRUE(row(*page->center(), QStringLiteral("ai-approval-record-") + uuidText(proposal.id)));
}

TEST(AssistantApprovalsApp, ApprovingHandsOneTicketToTheRunAndASecondClickIsRefused)
{
    Fixture fixture;
    TarnwickApp app(fixture.defaults, std::make_shared<MemorySecretStore>(), fixture.options);
    ASSERT_TRUE(test::waitUntil([&] { return app.aiActions().isReady(); }));
    std::vector<AIActionExecutionTicket> tickets;
    // In place of the executor's queue, which would reach for the host.
    app.aiApprovals().setRun([&](AIActionExecutionTicket ticket, std::optional<WipeableSecret> password, bool) {
        EXPECT_FALSE(password);
        tickets.push_back(std::move(ticket));
    });
    AIAssistantWorkspaceView* page = openAssistant(app);
    ASSERT_TRUE(page);
    const AIActionProposal proposal = registerCommand(app);
    const QString name = QStringLiteral("ai-pending-approval-") + uuidText(proposal.id);
    // The new proposal is counted at once; the user turns to the pending
    // section.
    ASSERT_TRUE(test::waitUntil([&] {
        return page->center()->state().count(AIApprovalSection::pending, page->center()->clock().now()) == 1;
    }));
    page->center()->selectSection(AIApprovalSection::pending);
    ASSERT_TRUE(row(*page->center(), name));
    auto* card = qobject_cast<AIActionApprovalCard*>(row(*page->center(), name));
    ASSERT_TRUE(card && card->approveButton()->isEnabled());
    card->approveButton()->click();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets.front().proposal.id, proposal.id);
    EXPECT_EQ(tickets.front().privilege, AIActionExecutionTicket::Privilege::standard);
    // The record left "proposed": a second approval is refused with the
    // repository's reason and starts no run.
    app.aiApprovals().approve(proposal.id);
    EXPECT_EQ(tickets.size(), 1u);
    EXPECT_FALSE(page->lastFailure().isEmpty());
    // The card moved out of the pending section.
    ASSERT_TRUE(test::waitUntil([&] { return row(*page->center(), name) == nullptr; }));
}

} // namespace
