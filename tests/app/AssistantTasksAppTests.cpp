// The assistant's operations tasks as the program builds them: the assistant's
// page in the main window over the composition root's conversation store,
// its history file and task archive in a temporary folder, one saved Linux
// server (never contacted). The task history sheet of the toolbar's menu
// pages through the conversation's tasks, the archived ones included, and
// opens a task's server page;
// the card of the conversation's latest task stands under the reply, its
// re-check asks the store and its open button the navigation, and goes when
// a later question opened no task; a receipt that verified the running
// state settles the card's header; the task
// templates of the menu prepare the next prompt or refuse in the alert; a
// file attached before any conversation exists starts one.

#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/history/AIOpsInvestigationRepository.h"
#include "ai/history/AIOpsTaskArchiveRepository.h"
#include "ai/views/AIConversationHistoryPanel.h"
#include "ai/views/AIOpsToolEvidenceList.h"
#include "ai/views/AIPaintedRowHost.h"
#include "foundation/Async.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/chat/AIMessageListRows.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIMessageListView.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIOpsTaskCard.h"
#include "ai/views/AIOpsTaskHistoryView.h"
#include "app/AssistantProposalSupport.h"
#include "app/TarnwickApp.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>


using namespace tw;

namespace {

const QUuid kServerID(QStringLiteral("0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01"));

AIAssetID hostAsset()
{
    const QString stableID = QStringLiteral("linux:") + kServerID.toString(QUuid::WithoutBraces).toLower();
    return *AIAssetID::make(AIAssetKind::linuxHost, stableID);
}

// A finished task of the conversation about the saved host.
AIOpsTask finishedTask(const QUuid& session, int n, AIOpsTaskStatus status = AIOpsTaskStatus::verified)
{
    AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), session, QUuid::createUuid(),
                                     QStringLiteral("检查 web-01 的 nginx（第 %1 次）").arg(n), AIOpsTaskKind::systemdFailure,
                                     {AIOpsTaskScope{hostAsset(), QStringLiteral("fp")}},
                                     AIOpsTaskAcceptancePolicy::applicationRecovery,
                                     Date::now().addingSeconds(double(n) - 1000));
    task.status = status;
    return task;
}

LLMMessage message(LLMRole role, const QString& text)
{
    LLMMessage m;
    m.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m.role = role;
    m.text = text;
    return m;
}

class AssistantTasksApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        setAppLanguage(QStringLiteral("zh-Hans"));
        defaults->setData(ServerDirectoryStore::serverDirectoryKey, QByteArray(test::webServerDirectory));
        options.refreshAtLaunch = false;
        options.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        options.conversationHistoryFile = dir.path() + QStringLiteral("/ai-operations-v2/history.json");
        options.legacyConversationsFile = dir.path() + QStringLiteral("/ai-conversations-v1.json");
        options.investigationsDirectory = dir.path() + QStringLiteral("/ai-agent-events-v1");
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<MemorySecretStore>(), options);
        ASSERT_TRUE(test::waitUntil([&] { return app->aiActions().isReady(); }));
        ASSERT_TRUE(test::waitUntilLoaded(app->aiConversations()));
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    }

    void TearDown() override
    {
        if (app)
            app->aiConversations().flush();
        app.reset();
    }

    AIAssistantWorkspaceView* openAssistant(std::optional<QUuid> serverID = std::nullopt)
    {
        app->navigation().navigate(NavigationRoute::assistant(serverID));
        AIAssistantWorkspaceView* page = nullptr;
        test::waitUntil([&] {
            page = qobject_cast<AIAssistantWorkspaceView*>(app->mainWindow().currentDetailWidget());
            return page && page->isVisible();
        });
        return page;
    }

    // A command of the turn on the saved host, as the tool gateway registers
    // it, with `seconds` to decide.
    AIActionProposal proposeCommand(const QUuid& session, const QUuid& turnID, const QString& command,
                                    const QString& impact, double seconds)
    {
        return test::registerCommand(*app, app->aiCatalog().snapshot().entries().at(0), session, turnID,
                                     {.command = command, .impact = impact, .seconds = seconds});
    }

    // The proposal ran and its receipt was recorded.
    void ran(const AIActionProposal& proposal, AIActionState state, const QString& detail, qint64 exitCode)
    {
        app->aiActions().transition(proposal.id, AIActionState::executing);
        AIActionReceipt receipt;
        receipt.proposalID = proposal.id;
        receipt.state = state;
        receipt.recordedAt = Date::now();
        receipt.detail = detail;
        receipt.exitCode = exitCode;
        app->aiActions().recordReceipt(receipt);
    }

    // The program ended and started again over the same folder.
    void restart()
    {
        app->aiConversations().flush();
        app.reset();
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<MemorySecretStore>(), options);
        ASSERT_TRUE(test::waitUntil([&] { return app->aiActions().isReady(); }));
        ASSERT_TRUE(test::waitUntilLoaded(app->aiConversations()));
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    }

    static QAction* entry(QMenu* menu, const QString& text)
    {
        for (QAction* action : menu->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }

    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    TarnwickApp::Options options;
    std::unique_ptr<TarnwickApp> app;
};

TEST_F(AssistantTasksApp, TheTaskHistoryPagesThroughTheArchiveAndOpensATasksServer)
{
    AIOpsConversationStore& store = app->aiConversations();
    const QUuid session = *store.newSession();
    // 49 finished tasks: the save keeps the newest 16 in the conversation
    // and moves the 33 oldest into the archive.
    std::vector<AIOpsTask> tasks;
    for (int n = 0; n < 49; ++n)
        tasks.push_back(finishedTask(session, n));
    store.updateSession(session, [&](AIOpsConversationSession& s) { s.tasks = tasks; });
    store.persist();
    store.flush();
    ASSERT_EQ(app->aiTaskArchive().manifest(session).total(), 33);

    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->model().currentSessionID(), std::optional<QUuid>(session));
    ASSERT_TRUE(page->model().canOpenTaskHistory());
    page->taskHistoryAction()->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return page->taskHistory() && page->taskHistorySheet()->isVisible(); }));
    AIOpsTaskHistoryView* history = page->taskHistory();
    ASSERT_TRUE(test::waitUntil([&] { return !history->isLoading() && !history->tasks().empty(); }));
    // The conversation's tasks newest first, the kept ones before the
    // archived ones: a first page of 32, then the other 17.
    EXPECT_EQ(history->tasks().size(), 32u);
    EXPECT_EQ(history->tasks().front().id, tasks[48].id);
    EXPECT_TRUE(history->hasMore());
    history->loadMoreButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !history->isLoading() && history->tasks().size() == 49u; }));
    EXPECT_FALSE(history->hasMore());
    EXPECT_FALSE(history->error());
    for (int n = 0; n < 49; ++n)
        EXPECT_EQ(history->tasks()[size_t(n)].id, tasks[size_t(48 - n)].id) << n;

    // The first row opens into its archived card, whose button opens the
    // host's server page; the sheet then closes.
    QListView* list = history->listView();
    // The rows are measured at the list's width, which the sheet's layout
    // gives it once the rows arrived (later on a busy machine).
    ASSERT_TRUE(test::waitUntil([&] {
        return list->viewport()->width() > history->width() / 2
            && list->visualRect(list->model()->index(0, 0)).width() == list->viewport()->width();
    }));
    const QRect closed = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(closed.left() + 30, closed.top() + 10));
    ASSERT_TRUE(history->isExpanded(tasks[48].id));
    QCoreApplication::processEvents();
    const QRect open = list->visualRect(list->model()->index(0, 0));
    AIOpsTaskCardRow probe(tasks[48], false, {}, {}, true);
    const QRect button = probe.openSourceButtonRect(list->viewport()->width());
    ASSERT_FALSE(button.isEmpty());
    const int cardTop = open.top() + (closed.height() - 12) + 8;
    // The assistant's page leaves with the route and is destroyed a moment
    // later: it is only read while it still exists.
    const QPointer<AIAssistantWorkspaceView> shownPage = page;
    const QPointer<QWidget> sheet = page->taskHistorySheet();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(button.center().x(), cardTop + button.center().y()));
    EXPECT_EQ(app->navigation().route(), NavigationRoute::linuxServer(kServerID));
    ASSERT_TRUE(shownPage);
    EXPECT_FALSE(page->model().showTaskHistory());
    EXPECT_TRUE(test::waitUntil([&] { return !sheet || !sheet->isVisible(); }));
}

TEST_F(AssistantTasksApp, ATaskOfARemovedServerRaisesTheAlertAndLeavesTheHistoryOpen)
{
    AIOpsConversationStore& store = app->aiConversations();
    const QUuid session = *store.newSession();
    AIOpsTask task = finishedTask(session, 1);
    task.scope = {AIOpsTaskScope{*AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:removed-host")),
                                 QStringLiteral("fp")}};
    store.updateSession(session, [&](AIOpsConversationSession& s) { s.tasks = std::vector<AIOpsTask>{task}; });
    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    page->taskHistoryAction()->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return page->taskHistory() && page->taskHistory()->tasks().size() == 1u; }));
    AIOpsTaskHistoryView* history = page->taskHistory();
    history->setExpanded(task.id, true);
    QCoreApplication::processEvents();
    QListView* list = history->listView();
    const QRect open = list->visualRect(list->model()->index(0, 0));
    AIOpsTaskCardRow probe(task, false, {}, {}, true);
    const QRect button = probe.openSourceButtonRect(list->viewport()->width());
    // The open card ends 12 points above the next row.
    const int cardTop = open.bottom() + 1 - 12 - probe.heightForWidth(list->viewport()->width());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(button.center().x(), cardTop + button.center().y()));
    EXPECT_EQ(page->model().uiError(), std::optional<QString>(QStringLiteral("来源已移除或当前目录不可用。")));
    ASSERT_TRUE(test::waitUntil([&] { return page->alert() && page->alert()->isVisible(); }));
    EXPECT_EQ(app->navigation().route(), NavigationRoute::assistant());
    EXPECT_TRUE(page->taskHistorySheet() && page->taskHistorySheet()->isVisible());
    page->alert()->buttons().front()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !page->model().uiError(); }));
    EXPECT_TRUE(page->model().showTaskHistory());
}

TEST_F(AssistantTasksApp, TheTaskHistoryIsOfferedOnlyForAnAssistantConversation)
{
    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_FALSE(page->model().currentSessionID());
    QMenu* menu = page->sessionMenu();
    Q_EMIT menu->aboutToShow();
    EXPECT_FALSE(page->taskHistoryAction()->isEnabled());
    // Even when asked for, no sheet opens without a conversation.
    page->model().setShowTaskHistory(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(page->taskHistorySheet());
    EXPECT_FALSE(page->model().showTaskHistory());

    app->aiConversations().newSession();
    Q_EMIT menu->aboutToShow();
    EXPECT_TRUE(page->taskHistoryAction()->isEnabled());
    // A conversation without archived tasks: the empty state, no more pages.
    page->taskHistoryAction()->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return page->taskHistory() && !page->taskHistory()->isLoading(); }));
    EXPECT_TRUE(page->taskHistory()->tasks().empty());
    EXPECT_FALSE(page->taskHistory()->hasMore());
    page->taskHistory()->closeButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !page->taskHistorySheet() && !page->model().showTaskHistory(); }));
}

TEST_F(AssistantTasksApp, TheLatestTaskStandsUnderTheReplyWithItsRecheckAndItsSource)
{
    AIOpsConversationStore& store = app->aiConversations();
    const QUuid session = *store.newSession();
    const AIOpsTask earlier = finishedTask(session, 1);
    AIOpsTask latest = finishedTask(session, 2, AIOpsTaskStatus::partial);
    for (int i = 0; i < 3; ++i)
        latest.appendFact(AIOpsTaskFact::make(QUuid::createUuid(), hostAsset(), QStringLiteral("get_service_status"),
                                              QStringLiteral("ssh"), QStringLiteral("observed"), Date::now(), false,
                                              QStringLiteral("nginx.service ActiveState=failed (%1)").arg(i)),
                          Date::now());
    store.updateSession(session, [&](AIOpsConversationSession& s) {
        s.messages.push_back(message(LLMRole::user, QStringLiteral("nginx 为什么返回 502？")));
        s.messages.push_back(message(LLMRole::assistant, QStringLiteral("已重新加载 nginx。")));
        s.tasks = std::vector<AIOpsTask>{earlier, latest};
    });

    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_TRUE(test::waitUntil([&] { return page->taskCard() && page->taskCard()->isVisible(); }));
    AIOpsTaskCard* card = page->taskCard();
    // Only the last task, live: in the message list's footer, under the reply.
    EXPECT_EQ(card->row().task().id, latest.id);
    EXPECT_FALSE(card->row().isHistorical());
    EXPECT_FALSE(card->row().isWorking());
    EXPECT_TRUE(page->messageList()->isAncestorOf(card));
    EXPECT_EQ(card->parentWidget(), page->conversationFooter());
    page->messageList()->listView()->relayoutNow();
    const QRect reply =
        page->messageList()->listView()->rowRect(AIMessageListRow::messageKey(store.selectedSession()->messages.back().id));
    EXPECT_GT(page->conversationFooter()->geometry().top(), reply.top());

    // Opening the key evidence grows the card, and the list measures its
    // footer again.
    const int closedHeight = page->conversationFooter()->height();
    QTest::mouseClick(card, Qt::LeftButton, {}, card->row().evidenceToggleRect(card->width()).center());
    ASSERT_TRUE(card->row().showsEvidence());
    EXPECT_TRUE(test::waitUntil([&] { return page->conversationFooter()->height() > closedHeight + 60; }));
    // A change of the same task keeps the card and its open evidence.
    store.updateSession(session, [&](AIOpsConversationSession& s) { s.tasks->back().status = AIOpsTaskStatus::stopped; });
    ASSERT_TRUE(test::waitUntil([&] { return card->row().task().status == AIOpsTaskStatus::stopped; }));
    EXPECT_EQ(page->taskCard(), card);
    EXPECT_TRUE(card->row().showsEvidence());

    // The re-check goes to the store, which refuses here: the conversation's
    // devices are not the task's any more.
    const QRect recheck = card->row().recheckButtonRect(card->width());
    ASSERT_FALSE(recheck.isEmpty());
    QTest::mouseClick(card, Qt::LeftButton, {}, recheck.center());
    EXPECT_EQ(store.error(session),
              std::optional<QString>(QStringLiteral("任务目标已变化或当前选择与原范围不同；请先明确选择原任务设备再只读复核。")));
    // The open button opens the host's server page.
    const QRect source = card->row().openSourceButtonRect(card->width());
    ASSERT_FALSE(source.isEmpty());
    QTest::mouseClick(card, Qt::LeftButton, {}, source.center());
    EXPECT_EQ(app->navigation().route(), NavigationRoute::linuxServer(kServerID));

    // Back on the assistant: a newer task replaces the card; a new
    // conversation has none.
    page = openAssistant();
    ASSERT_TRUE(page);
    const AIOpsTask newer = finishedTask(session, 3);
    store.updateSession(session, [&](AIOpsConversationSession& s) { s.tasks->push_back(newer); });
    ASSERT_TRUE(test::waitUntil([&] { return page->taskCard() && page->taskCard()->row().task().id == newer.id; }));
    page->newConversationButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !page->taskCard() && page->conversationFooter()->isHidden(); }));
}

TEST_F(AssistantTasksApp, TheTaskCardStaysWithItsExchangeAndGoesWithALaterKnowledgeQuestion)
{
    AIOpsConversationStore& store = app->aiConversations();
    const QUuid session = *store.newSession();
    const AIOpsTask task = finishedTask(session, 1, AIOpsTaskStatus::partial);
    const LLMMessage question = message(LLMRole::user, QStringLiteral("nginx 为什么返回 502？"));
    const LLMMessage reply = message(LLMRole::assistant, QStringLiteral("nginx.service 已失败。"));
    // The read the task's turn made for its reply.
    AIOpsReadEvidence read;
    read.id = QUuid::createUuid();
    read.turnID = task.turnID;
    read.tool = QStringLiteral("get_service_status");
    read.result.source = AIReadSource::ssh;
    read.result.collection = AIReadCollection::observed;
    read.result.payload = AIJSONValue::object({});
    read.assistantMessageID = reply.id;
    store.updateSession(session, [&](AIOpsConversationSession& s) {
        s.messages = {question, reply};
        s.evidence = {read};
        s.tasks = std::vector<AIOpsTask>{task};
    });
    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_TRUE(test::waitUntil([&] { return page->taskCard() && page->taskCard()->isVisible(); }));

    // A receipt the task's command left, and the reply to it: the same
    // exchange, the card stays.
    store.updateSession(session, [&](AIOpsConversationSession& s) {
        s.messages.push_back(message(LLMRole::assistant, QStringLiteral("操作回执 · web-01 · 运行状态已复核\n命令成功。")));
        s.messages.push_back(message(LLMRole::assistant, QStringLiteral("nginx 已恢复运行。")));
    });
    QCoreApplication::processEvents();
    ASSERT_TRUE(page->taskCard());
    EXPECT_EQ(page->taskCard()->row().task().id, task.id);

    // A knowledge question after it, answered without a task: the card goes.
    store.updateSession(session, [&](AIOpsConversationSession& s) {
        s.messages.push_back(message(LLMRole::user, QStringLiteral("什么是 inode？")));
        s.messages.push_back(message(LLMRole::assistant, QStringLiteral("inode 是文件系统记录文件元数据的结构。")));
    });
    EXPECT_TRUE(test::waitUntil([&] { return !page->taskCard() && page->conversationFooter()->isHidden(); }));
    EXPECT_TRUE(store.selectedSession()->tasks && store.selectedSession()->tasks->size() == 1u)
        << "the task itself stays in the conversation";
}

// The texts the card of the conversation's latest task paints.
QString cardText(AIAssistantWorkspaceView* page)
{
    AIOpsTaskCard* card = page->taskCard();
    return card ? card->row().shownTexts(card->width()).join(u'\n') : QString();
}

TEST_F(AssistantTasksApp, AProposalNobodyDecidedOnIsShownExpiredOnTheTaskCardNotRejected)
{
    AIOpsConversationStore& store = app->aiConversations();
    const QUuid session = *store.newSession();
    const AIOpsTask task = finishedTask(session, 1, AIOpsTaskStatus::waitingApproval);
    store.updateSession(session, [&](AIOpsConversationSession& s) {
        s.messages.push_back(message(LLMRole::user, QStringLiteral("重新加载 nginx")));
        s.messages.push_back(message(LLMRole::assistant, QStringLiteral("已提出命令，等待批准。")));
        s.tasks = std::vector<AIOpsTask>{task};
    });
    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_TRUE(test::waitUntil([&] { return page->taskCard() && page->taskCard()->isVisible(); }));

    // A command of the task's turn, as the tool gateway registers it, with
    // a short time to decide.
    const AIActionProposal proposal = proposeCommand(session, task.turnID, QStringLiteral("systemctl reload nginx"),
                                                     QStringLiteral("nginx reloads its configuration"), 0.3);
    ASSERT_TRUE(test::waitUntil([&] {
        return cardText(page).contains(QStringLiteral("等待批准，尚未执行"));
    }));
    // Its time runs out with no decision.
    QTest::qWait(400);
    app->aiActions().expireIfNeeded(proposal.id, Date::now());
    ASSERT_TRUE(test::waitUntil([&] {
        const std::optional<AIActionRecord> record = app->aiActions().findRecord(proposal.id);
        return record && record->state == AIActionState::expired;
    }));
    EXPECT_TRUE(test::waitUntil([&] {
        return cardText(page).contains(QStringLiteral("已过期，未执行"));
    })) << cardText(page).toStdString();
    EXPECT_FALSE(cardText(page).contains(QStringLiteral("已拒绝")));
    ASSERT_TRUE(store.session(session)->tasks);
    EXPECT_EQ(store.session(session)->tasks->back().commandResults.back().state, AIOpsTaskActionState::expired);
}

TEST_F(AssistantTasksApp, AReceiptThatVerifiedTheRunningStateSettlesTheTaskHeader)
{
    AIOpsConversationStore& store = app->aiConversations();
    const QUuid session = *store.newSession();
    const AIOpsTask task = finishedTask(session, 1, AIOpsTaskStatus::investigating);
    store.updateSession(session, [&](AIOpsConversationSession& s) {
        s.messages.push_back(message(LLMRole::user, QStringLiteral("重启 web-01 的 nginx")));
        s.messages.push_back(message(LLMRole::assistant, QStringLiteral("已提出重启命令，等待批准。")));
        s.tasks = std::vector<AIOpsTask>{task};
    });
    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_TRUE(test::waitUntil([&] { return page->taskCard() && page->taskCard()->isVisible(); }));

    const AIActionProposal proposal = proposeCommand(session, task.turnID, QStringLiteral("systemctl restart nginx"),
                                                     QStringLiteral("nginx restarts"), 600);
    ASSERT_TRUE(test::waitUntil([&] { return cardText(page).contains(QStringLiteral("等待批准，尚未执行")); }));

    // The command ran (after the turn that proposed it ended) and its
    // receipt says the running state was verified.
    ran(proposal, AIActionState::verified, QStringLiteral("命令成功，目标运行状态已复核；应用健康需进一步检查。"), 0);
    ASSERT_TRUE(test::waitUntil([&] {
        return cardText(page).contains(QStringLiteral("技术状态已验证，业务目标单独验收"));
    })) << cardText(page).toStdString();
    // No turn of the task is left to judge it: the header does not stay at
    // "verifying" beside a verified row.
    EXPECT_FALSE(cardText(page).contains(QStringLiteral("验证中"))) << cardText(page).toStdString();
    const AIOpsTask& settled = store.session(session)->tasks->back();
    EXPECT_EQ(settled.status, AIOpsTaskStatus::partial) << "the application's health is still open";
    EXPECT_TRUE(cardText(page).contains(QStringLiteral("部分完成"))) << cardText(page).toStdString();
}

// Every start mirrors the action records into the conversations' tasks; a
// conversation whose task already holds what its record says keeps its time,
// so the history keeps its order across restarts.
TEST_F(AssistantTasksApp, AConversationHoldingACommandRecordKeepsItsTimeAndPlaceAcrossRestarts)
{
    AIOpsConversationStore& store = app->aiConversations();
    const QUuid older = *store.newSession();
    const AIOpsTask task = finishedTask(older, 1, AIOpsTaskStatus::investigating);
    store.updateSession(older, [&](AIOpsConversationSession& s) {
        s.messages.push_back(message(LLMRole::user, QStringLiteral("重新加载 nginx")));
        s.tasks = std::vector<AIOpsTask>{task};
    });
    const AIActionProposal proposal = proposeCommand(older, task.turnID, QStringLiteral("systemctl reload nginx"),
                                                     QStringLiteral("nginx reloads its configuration"), 600);
    ran(proposal, AIActionState::commandFailed, QStringLiteral("命令失败"), 1);
    ASSERT_TRUE(test::waitUntil([&] {
        const AIOpsConversationSession* s = store.session(older);
        return s && s->tasks && !s->tasks->front().commandResults.empty()
            && s->tasks->front().commandResults.back().state == AIOpsTaskActionState::failed;
    }));
    const Date olderAt = store.session(older)->updatedAt;
    ASSERT_TRUE(test::waitUntil([&] { return Date::now() > olderAt; }));
    const QUuid newer = *store.newSession();
    store.updateSession(newer, [&](AIOpsConversationSession& s) {
        s.messages.push_back(message(LLMRole::user, QStringLiteral("web-01 的磁盘还够吗？")));
    });
    const Date newerAt = store.session(newer)->updatedAt;
    store.persist();

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(testing::Message() << "start " << start);
        restart();
        AIOpsConversationStore& again = app->aiConversations();
        ASSERT_TRUE(again.session(older) && again.session(newer));
        EXPECT_NEAR(again.session(older)->updatedAt.secondsSince(olderAt), 0, 0.001);
        EXPECT_NEAR(again.session(newer)->updatedAt.secondsSince(newerAt), 0, 0.001);
        ASSERT_EQ(again.sessions().size(), 2u);
        EXPECT_EQ(again.sessions()[0].id, newer);
        EXPECT_EQ(again.sessions()[1].id, older);
        // The record is still mirrored: nothing of it was lost by leaving
        // the conversation alone.
        ASSERT_TRUE(again.session(older)->tasks);
        EXPECT_EQ(again.session(older)->tasks->front().commandResults.back().state, AIOpsTaskActionState::failed);
    }
}

TEST_F(AssistantTasksApp, AnEarlierInvestigationOpensWithItsToolEvidenceCollapsedAboveItsMessages)
{
    // Two investigations an earlier run left: one with two tool reads, one
    // with none.
    const auto investigation = [](const QString& prompt, int evidence) {
        AIOpsInvestigationRecord record;
        record.id = QUuid::createUuid();
        record.serverID = kServerID;
        record.serverName = QStringLiteral("web-01");
        record.createdAt = Date::now().addingSeconds(-120);
        record.updatedAt = record.createdAt;
        record.prompts = {AIOpsHistoryPrompt{QUuid::createUuid(), QUuid::createUuid(), prompt, record.createdAt}};
        for (int i = 0; i < evidence; ++i)
            record.evidence.push_back(AIOpsToolEvidence{QUuid::createUuid(), record.id, QUuid::createUuid(),
                                                        AIReadToolName::getAssetStatus, record.createdAt,
                                                        AIOpsToolEvidence::Outcome::returned,
                                                        AICollectionResult::observed, {}, false});
        return record;
    };
    const AIOpsInvestigationRecord withReads = investigation(QStringLiteral("为什么 nginx 重启了？"), 2);
    const AIOpsInvestigationRecord withoutReads = investigation(QStringLiteral("磁盘为什么满了？"), 0);
    app->aiInvestigations().save(withReads);
    app->aiInvestigations().save(withoutReads);
    waitFor(app->aiAgentWorkspace().reloadHistory());
    ASSERT_EQ(app->aiAgentWorkspace().history().size(), 2u);

    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->historicalEvidenceSection()) << "an assistant conversation has no such group";
    AIHistoryPanel* panel = nullptr;

    const struct {
        const AIOpsInvestigationRecord* record;
        const char* title;
    } cases[] = {{&withReads, "历史工具证据 · 2 条"}, {&withoutReads, "历史工具证据 · 0 条"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The history, docked or in its popover (which closes once a line
        // is opened).
        if (!page->historyPanel())
            page->historyToggle()->click();
        ASSERT_TRUE(test::waitUntil([&] {
            panel = page->historyPanel();
            return panel && panel->isVisible() && panel->rowOf(c.record->id) >= 0;
        }));
        // The user clicks the investigation's line in the history.
        const QRect line = panel->rowRect(c.record->id);
        ASSERT_FALSE(line.isEmpty());
        QTest::mouseClick(panel->listView()->viewport(), Qt::LeftButton, {}, line.center());
        ASSERT_TRUE(test::waitUntil([&] {
            return app->aiAgentWorkspace().selectedSessionID() == c.record->id && page->historicalEvidenceSection();
        }));
        AIDisclosureSection* section = page->historicalEvidenceSection();
        // Collapsed, its count in the title, archived cards inside, at the
        // head of the message list.
        EXPECT_FALSE(section->isExpanded());
        const QStringList titles = [&] {
            QStringList texts;
            for (QLabel* label : section->findChildren<QLabel*>())
                texts << label->text();
            return texts;
        }();
        EXPECT_TRUE(titles.contains(QString::fromUtf8(c.title))) << titles.join(u'|').toStdString();
        EXPECT_TRUE(page->messageList()->isAncestorOf(section));
        auto* cards = section->findChild<AIPaintedRowHost*>(QStringLiteral("ai-historical-evidence-list"));
        ASSERT_TRUE(cards);
        auto* list = dynamic_cast<AIOpsToolEvidenceList*>(cards->row());
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->isHistorical());
        EXPECT_EQ(list->evidence(), c.record->evidence);
        section->toggle()->click();
        EXPECT_TRUE(section->isExpanded());
    }

    // Back to a new assistant conversation: the group goes.
    page->newConversationButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !page->historicalEvidenceSection(); }));
}

TEST_F(AssistantTasksApp, TheTemplatesPrepareTheNextPromptOrRefuseInTheAlert)
{
    AIOpsConversationStore& store = app->aiConversations();
    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_TRUE(store.sessions().empty());
    QMenu* templates = page->taskTemplateMenu();
    ASSERT_TRUE(templates);
    EXPECT_EQ(templates->title(), QStringLiteral("开始排查任务"));
    EXPECT_TRUE(page->sessionMenu()->actions().contains(templates->menuAction()));

    // No conversation yet: the container template makes one, its goal in
    // the draft and the composer, its kind and policy for the next prompt.
    entry(templates, QStringLiteral("Docker 容器反复重启"))->trigger();
    ASSERT_EQ(store.sessions().size(), 1u);
    const QUuid session = *store.selectedSessionID();
    const QString goal =
        QStringLiteral("排查所选设备上容器反复重启：检查状态、RestartCount、日志和健康检查，修复前说明影响并批准；观察不足不要报告恢复。");
    EXPECT_EQ(store.selectedSession()->draft, goal);
    EXPECT_TRUE(test::waitUntil([&] { return page->composer()->draft() == goal; }));
    EXPECT_EQ(store.nextTaskKinds().at(session), AIOpsTaskKind::dockerRestartLoop);
    EXPECT_EQ(store.nextTaskAcceptancePolicies().at(session), AIOpsTaskAcceptancePolicy::applicationRecovery);

    // A conversation scoped to the host alone: the service check refuses
    // in the alert and records nothing.
    page = openAssistant(kServerID);
    ASSERT_TRUE(page);
    ASSERT_TRUE(test::waitUntil([&] { return store.sessions().size() == 2u; }));
    const QUuid scoped = *store.selectedSessionID();
    ASSERT_EQ(page->model().currentResources().size(), 1u);
    const QString before = store.selectedSession()->draft;
    entry(templates, QStringLiteral("检查服务运行状态（不验业务）"))->trigger();
    const QString refusal = QStringLiteral("请先在资源范围中选择具体 systemd 服务。仅选择主机不能定义服务验收目标。");
    EXPECT_EQ(page->model().uiError(), std::optional<QString>(refusal));
    ASSERT_TRUE(test::waitUntil([&] { return page->alert() && page->alert()->isVisible(); }));
    EXPECT_EQ(page->alert()->text(), refusal);
    EXPECT_FALSE(store.nextTaskKinds().contains(scoped));
    EXPECT_EQ(store.selectedSession()->draft, before);
    page->alert()->buttons().front()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !page->model().uiError(); }));

    // The disk template over the host works, and a later one replaces it.
    entry(templates, QStringLiteral("磁盘空间异常"))->trigger();
    entry(templates, QStringLiteral("systemd 服务启动失败"))->trigger();
    EXPECT_EQ(store.nextTaskKinds().at(scoped), AIOpsTaskKind::systemdFailure);
    EXPECT_TRUE(store.selectedSession()->draft.startsWith(QStringLiteral("检查所选设备上启动失败的 systemd 服务")));
    EXPECT_FALSE(page->model().uiError());
}

TEST_F(AssistantTasksApp, AFileAttachedBeforeAnyConversationStartsOne)
{
    AIOpsConversationStore& store = app->aiConversations();
    AIAssistantWorkspaceView* page = openAssistant();
    ASSERT_TRUE(page);
    ASSERT_FALSE(page->model().currentSessionID());
    const QString path = dir.path() + QStringLiteral("/nginx-error.log");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("2026/12/19 09:00:01 [emerg] bind() to 0.0.0.0:80 failed (98: Address already in use)\n");
    }
    page->model().setAttachmentImport(AIAssistantWorkspaceModel::AttachmentImport::file);
    ASSERT_TRUE(test::waitUntil([&] { return page->filePicker() && page->filePicker()->isVisible(); }));
    auto* picker = qobject_cast<QFileDialog*>(page->filePicker());
    ASSERT_TRUE(picker);
    picker->selectFile(path);
    static_cast<QDialog*>(picker)->accept();
    // The file made the conversation it belongs to; its text is the excerpt
    // and the composer shows its chip.
    ASSERT_TRUE(test::waitUntil([&] { return page->composer()->attachment().has_value(); }));
    ASSERT_EQ(store.sessions().size(), 1u);
    EXPECT_EQ(page->model().currentSessionID(), store.selectedSessionID());
    EXPECT_EQ(page->composer()->attachment()->name, QStringLiteral("nginx-error.log"));
    ASSERT_TRUE(store.selectedSession()->selectedExcerpt);
    EXPECT_TRUE(store.selectedSession()->selectedExcerpt->contains(QStringLiteral("Address already in use")));
    EXPECT_FALSE(page->model().uiError());
}

} // namespace
