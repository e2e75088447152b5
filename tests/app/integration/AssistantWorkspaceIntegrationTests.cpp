// The assistant's screen as the program builds it: the main window opened on
// the assistant's route for a saved server on the loopback sshd, a custom
// model profile on the fake model provider (loopback HTTPS). The workspace
// takes the server up into a new conversation scoped to its host; the
// question typed into it is sent from the workspace, the reply and its read
// step arrive in the conversation the screen shows, and a second program
// over the same folders opens the assistant on the same conversation. A
// task template of the toolbar's menu prepares the prompt whose turn becomes
// a task of its kind, whose card then stands under the reply and starts its
// read-only re-check.

#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/context/AIOpsCachedReadBridge.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIOpsTaskCard.h"
#include "app/TarnwickApp.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/FakeModelProvider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

namespace tw::test {
namespace {

// Polls a condition while Qt's event loop runs, so the program's work on this thread can go on
// between checks. A condition that already holds returns without handling any events. It is
// evaluated once more after the loop, so it may run again after it first held and must bear being
// repeated.
bool waitLong(const std::function<bool()>& done, int milliseconds = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QTest::qWait(5);
    return done();
}

class AssistantWorkspaceApp : public FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        // The tests compare titles and find a menu entry by their Chinese text, so the language is
        // set before any window is built.
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (!providerReady())
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
        // Settings and secrets belong to the fixture and not to start(), so a program started a
        // second time in one test finds the same server, model and key.
        settings = makeTemporarySettings();
        secrets = std::make_shared<MemorySecretStore>();
    }

    void TearDown() override
    {
        // app is null when SetUp skipped the test or when start() was never reached. Otherwise the
        // conversations are flushed while the store still exists.
        if (app)
            app->aiConversations().flush();
        app.reset();
    }

    // Builds a program over the fixture's settings, secrets and folder; calling it again after
    // app.reset() plays a restart. It returns void because the ASSERT_ macros need that.
    void start()
    {
        TarnwickApp::Options o;
        o.refreshAtLaunch = false;
        o.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        o.conversationHistoryFile = dir.path() + QStringLiteral("/ai-operations-v2/history.json");
        o.legacyConversationsFile = dir.path() + QStringLiteral("/ai-conversations-v1.json");
        o.investigationsDirectory = dir.path() + QStringLiteral("/ai-agent-events-v1");
        app = std::make_unique<TarnwickApp>(settings, secrets, o);
        // The actions and the conversations are both waited for before the window opens, so the
        // assistant's screen is built on loaded history and not on an empty store.
        ASSERT_TRUE(waitLong([&] { return app->aiActions().isReady(); }));
        ASSERT_TRUE(waitUntilLoaded(app->aiConversations()));
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
    }

    void configureModel()
    {
        saveVerifiedFakeModel(*app, provider->baseURL(), QStringLiteral("sk-workspace-Hq4Tn8Vw2Lc6"));
        // The tests expect the host to be read within the turn, with no step in between where
        // someone grants access.
        app->services().modelSettings().setAutomaticDeviceReads(true);
    }

    // Goes to the assistant's route, for one server or, with nullopt, for none. It returns a value
    // and so cannot use ASSERT_ macros; callers check the result themselves.
    AIAssistantWorkspaceView* openAssistant(std::optional<QUuid> serverID)
    {
        app->navigation().navigate(NavigationRoute::assistant(serverID));
        AIAssistantWorkspaceView* view = nullptr;
        waitLong([&] {
            // The detail widget is fetched anew on each poll, since navigation may replace it. The
            // cast gives null while a page of another type is current.
            view = qobject_cast<AIAssistantWorkspaceView*>(app->mainWindow().currentDetailWidget());
            return view && view->isVisible();
        });
        return view;
    }

    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<TarnwickApp> app;
};

TEST_F(AssistantWorkspaceApp, AQuestionAboutAServerIsAnsweredWithItsReadAndComesBackAfterARestart)
{
    TW_REQUIRE_SSHD(true);
    start();
    configureModel();
    const ManagedServer server = saveLoopbackLinuxServer(*app, *sshd, QStringLiteral("loopback-web"));
    // The host's stable ID is the prefix plus the server's UUID in lower case without braces, such
    // as linux:0b9b7c8e-3d53-4c1a-9e43-2f1b5e7d9a01. It is compared with the conversation's scope
    // and also put into the scripted tool arguments, so both must name the same host.
    const QString hostStableID = QStringLiteral("linux:") + server.id.toString(QUuid::WithoutBraces).toLower();

    AIAssistantWorkspaceView* view = openAssistant(server.id);
    ASSERT_NE(view, nullptr);
    AIAssistantWorkspaceModel& model = view->model();
    AIOpsConversationStore& store = app->aiConversations();
    // The server was taken up: one new conversation scoped to its host.
    ASSERT_EQ(store.sessions().size(), 1u);
    ASSERT_EQ(model.currentResources().size(), 1u);
    EXPECT_EQ(model.currentResources()[0].stableID(), hostStableID);
    EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("新对话"));
    EXPECT_EQ(view->captionLabel()->text(), QStringLiteral("loopback-web"));
    EXPECT_TRUE(view->composerArea()->isVisible());
    EXPECT_FALSE(view->readOnlyBar()->isVisible());

    const QString hostArguments =
        QStringLiteral(R"({"assetID":{"kind":"linuxHost","stableID":"%1"}})").arg(hostStableID);
    // Three model replies make up one turn: a plan naming the first tool, the read itself, then
    // the text. Only the read leaves evidence, which is why one entry is expected below and not
    // two.
    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
                        FakeModelProvider::toolTurn(
                            {{QStringLiteral("call_i"), QStringLiteral("get_device_system_info"), hostArguments}}),
                        FakeModelProvider::textTurn(QStringLiteral("主机运行正常。"))});

    model.setDraftText(QStringLiteral("检查这台主机的系统信息"));
    EXPECT_TRUE(model.canSend());
    // Sent with the composer's own button.
    ASSERT_NE(view->composer(), nullptr);
    // The model can be ready before the button has caught up, and click() on a disabled button
    // does nothing, so the button's own state is waited for.
    ASSERT_TRUE(waitLong([&] { return view->composer()->sendButton()->isEnabled(); }, 5000));
    view->composer()->sendButton()->click();
    // Checked right after the click with no event loop run between, so the send must mark the
    // conversation as working synchronously.
    EXPECT_TRUE(model.isCurrentSessionWorking());
    EXPECT_FALSE(model.canSend()) << "no second send while the turn runs";
    // Waiting for saving as well as working means the checks below read a conversation that has
    // settled.
    ASSERT_TRUE(waitLong([&] { return !store.isWorking() && !store.isSaving(); }));

    EXPECT_FALSE(store.lastError()) << store.lastError().value_or(QString()).toStdString();
    const std::vector<LLMMessage> shown = model.displayedMessages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, QStringLiteral("检查这台主机的系统信息"));
    EXPECT_EQ(shown[1].text, QStringLiteral("主机运行正常。"));
    const AIOpsConversationSession* session = store.selectedSession();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->evidence.size(), 1u);
    EXPECT_EQ(session->evidence[0].tool, QStringLiteral("get_device_system_info"));
    // The evidence is tied to the reply, not to the question that led to it.
    EXPECT_EQ(session->evidence[0].assistantMessageID, shown[1].id);
    // The screen follows: the title the question gave and no error notice.
    ASSERT_TRUE(waitLong([&] { return view->titleLabel()->text() == QStringLiteral("检查这台主机的系统信息"); }, 5000));
    // The word searched for means "failed"; other notices are allowed.
    for (const QString& notice : view->noticeTexts())
        EXPECT_FALSE(notice.contains(QStringLiteral("失败"))) << notice.toStdString();
    // The ID is copied out because session points into the first program's store, which is about
    // to be destroyed.
    const QUuid conversation = session->id;

    // A second program over the same folders: the assistant opens on the
    // same conversation with its reply.
    app->aiConversations().flush();
    // The old program must be gone before the next start(): make_unique would otherwise build the
    // new one over the same files while the old one still lived, as the assignment frees it only
    // afterwards.
    app.reset();
    start();
    // Opened with no server on the route, so the screen has to fall back on the kept conversation.
    AIAssistantWorkspaceView* again = openAssistant(std::nullopt);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->model().currentSessionID(), std::optional<QUuid>(conversation));
    ASSERT_EQ(again->model().displayedMessages().size(), 2u);
    EXPECT_EQ(again->model().displayedMessages()[1].text, QStringLiteral("主机运行正常。"));
    EXPECT_EQ(again->titleLabel()->text(), QStringLiteral("检查这台主机的系统信息"));
    ASSERT_NE(again->messageList(), nullptr);
    EXPECT_EQ(again->messageList()->messages().size(), 2u) << "the list shows the kept conversation";
    EXPECT_EQ(app->aiConversations().sessions().size(), 1u) << "no route server: nothing new was made";
}

// Follows one template choice through its stages: pending in the store under the conversation's
// ID, used up by the sent prompt, turned into a task, then shown on a card whose re-check runs a
// second turn.
TEST_F(AssistantWorkspaceApp, ATemplatesPromptStartsATaskWhoseCardStandsUnderTheReplyAndRechecksIt)
{
    TW_REQUIRE_SSHD(true);
    start();
    configureModel();
    const ManagedServer server = saveLoopbackLinuxServer(*app, *sshd, QStringLiteral("loopback-web"));
    const QString hostStableID = QStringLiteral("linux:") + server.id.toString(QUuid::WithoutBraces).toLower();
    AIAssistantWorkspaceView* view = openAssistant(server.id);
    ASSERT_NE(view, nullptr);
    AIOpsConversationStore& store = app->aiConversations();
    ASSERT_EQ(store.sessions().size(), 1u);
    const QUuid session = *store.selectedSessionID();
    EXPECT_FALSE(view->taskCard());

    // "开始排查任务" → "磁盘空间异常": the goal in the draft, nothing sent.
    QAction* disk = nullptr;
    // The entry is found by its visible text, and disk stays null if no entry carries it.
    for (QAction* action : view->taskTemplateMenu()->actions())
        if (action->text() == QStringLiteral("磁盘空间异常"))
            disk = action;
    ASSERT_NE(disk, nullptr);
    disk->trigger();
    EXPECT_TRUE(store.selectedSession()->draft.startsWith(QStringLiteral("排查所选设备磁盘空间异常")));
    EXPECT_TRUE(store.selectedSession()->messages.empty());
    // The choice waits beside the draft until the prompt is sent; at() throws if nothing was
    // recorded for this conversation.
    EXPECT_EQ(store.nextTaskKinds().at(session), AIOpsTaskKind::diskPressure);

    const QString hostArguments =
        QStringLiteral(R"({"assetID":{"kind":"linuxHost","stableID":"%1"}})").arg(hostStableID);
    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
                        FakeModelProvider::toolTurn(
                            {{QStringLiteral("call_i"), QStringLiteral("get_device_system_info"), hostArguments}}),
                        FakeModelProvider::textTurn(QStringLiteral("根分区占用 41%，未见异常。"))});
    ASSERT_TRUE(waitLong([&] { return view->composer()->sendButton()->isEnabled(); }, 5000));
    view->composer()->sendButton()->click();
    ASSERT_TRUE(waitLong([&] { return !store.isWorking() && !store.isSaving(); }));
    EXPECT_FALSE(store.lastError()) << store.lastError().value_or(QString()).toStdString();

    // The turn made a disk task over the host; its live card is the footer's.
    const AIOpsConversationSession* selected = store.selectedSession();
    // The task list is itself optional, so its presence is checked before its contents, and both
    // before back() is called.
    ASSERT_TRUE(selected && selected->tasks && !selected->tasks->empty());
    // A reference into the store's list, used only before the re-check starts; after that the task
    // is read from the store again.
    const AIOpsTask& task = selected->tasks->back();
    EXPECT_EQ(task.kind, AIOpsTaskKind::diskPressure);
    ASSERT_FALSE(task.scope.empty());
    EXPECT_EQ(task.scope.front().assetID.stableID(), hostStableID);
    EXPECT_FALSE(store.nextTaskKinds().contains(session)) << "the prompt consumed the template's choice";
    ASSERT_TRUE(waitLong([&] { return view->taskCard() && view->taskCard()->isVisible(); }, 5000));
    EXPECT_EQ(view->taskCard()->row().task().id, task.id);
    EXPECT_FALSE(view->taskCard()->row().isWorking());
    EXPECT_FALSE(view->taskCard()->row().isHistorical());

    // The card's re-check: the devices still match the task's, so the store
    // starts a read-only turn on it; the card shows the turn working.
    provider->setTurns({FakeModelProvider::toolTurn({{QStringLiteral("call_p2"), QStringLiteral("plan_device_inspection"),
                                                      QStringLiteral(R"({"firstTool":"get_device_system_info"})")}}),
                        FakeModelProvider::toolTurn(
                            {{QStringLiteral("call_i2"), QStringLiteral("get_device_system_info"), hostArguments}}),
                        FakeModelProvider::textTurn(QStringLiteral("复核：根分区占用 41%。"))});
    AIOpsTaskCard* card = view->taskCard();
    // The count before the click is also the index of the first message the re-check adds: with a
    // question and a reply stored it is 2, and messages[2] is the new prompt.
    const size_t messagesBefore = store.selectedSession()->messages.size();
    // The card's row gives the button's rectangle for a certain width, so the click is aimed at
    // its centre using the card's present width.
    QTest::mouseClick(card, Qt::LeftButton, {}, card->row().recheckButtonRect(card->width()).center());
    // The turn must have begun within the click itself; if the store refused it, the
    // conversation's error is printed.
    ASSERT_TRUE(store.isWorking()) << store.error(session).value_or(QString()).toStdString();
    // The working state is looked for before waiting for the store to go idle, because it is gone
    // once the turn ends. The card is fetched from the view each time, as it may have been
    // replaced since the click.
    ASSERT_TRUE(waitLong([&] { return view->taskCard() && view->taskCard()->row().isWorking(); }, 5000));
    ASSERT_TRUE(waitLong([&] { return !store.isWorking() && !store.isSaving(); }));
    EXPECT_FALSE(store.lastError()) << store.lastError().value_or(QString()).toStdString();
    const std::vector<LLMMessage>& messages = store.selectedSession()->messages;
    ASSERT_GT(messages.size(), messagesBefore);
    // The fixed opening tells the model to collect and diagnose again by reading only, and not to
    // replay past operations.
    EXPECT_TRUE(messages[messagesBefore].text.startsWith(QStringLiteral("仅只读重新采集并诊断，不重放历史操作。")));
    EXPECT_EQ(messages.back().text, QStringLiteral("复核：根分区占用 41%。"));
    ASSERT_TRUE(waitLong([&] { return view->taskCard() && !view->taskCard()->row().isWorking(); }, 5000));
    // The card has to follow the newest task in the store, whether the re-check added one or kept
    // the old one.
    EXPECT_EQ(view->taskCard()->row().task().id, store.selectedSession()->tasks->back().id);
}

} // namespace
} // namespace tw::test
