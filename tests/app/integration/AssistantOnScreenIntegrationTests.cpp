// The assistant as an operator uses it on screen, through the program's
// composition root under the test X server (xcb; the app_integration_x11
// entry runs them, they skip offscreen): a model profile on the fake model
// provider (loopback HTTPS, scripted tool calls), the assistant opened from a
// Linux server's own page, the question sent from the composer, the read
// records in the message list, the proposals' cards in the inline reminder
// and the approval center, the elevation sheet, the receipts and the
// model's follow-up. The servers are real peers: the systemd peer in
// systemd-nspawn (its login's sudo asks for the password), the Docker peer
// behind the loopback sshd, and loopback sshds of the test's own.

#include "ssh/integration/SshdTestSupport.h"

#include "app/integration/AppIntegrationSupport.h"

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/reads/AIDockerLiveSample.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/views/AIActionApprovalCard.h"
#include "ai/approvals/AIApprovalCenterState.h"
#include "ai/reads/AIDeviceReadRequest.h"
#include "ai/reads/AIDeviceReadService.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/AIReadGrant.h"
#include "ai/actions/AIActionExecutor.h"
#include "ai/approvals/AIApprovalDecisions.h"
#include "ai/approvals/AIRepositoryApprovalDecisions.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIExcerptConsentSheet.h"
#include "foundation/Uuid.h"
#include "ai/views/AIActionElevationSheet.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AICommandView.h"
#include "ai/views/AIExecutionStepView.h"
#include "ai/views/AIComposerTextEditor.h"
#include "ai/views/AIInlineApprovalReminder.h"
#include "ai/views/AIMessageListView.h"
#include "ai/views/AIOpsReadEvidenceList.h"
#include "ai/views/AIOpsTaskCard.h"
#include "app/TarnwickApp.h"
#include "design/TWFont.h"
#include "docker/DockerStore.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "ssh/SSHSessionPool.h"
#include "support/DockerPeerFixture.h"
#include "support/FakeModelProvider.h"
#include "support/SystemdPeerFixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace tw::test {
namespace {

const QString kUnit = QStringLiteral("tw-sleep.service");

bool waitLong(const std::function<bool()>& done, int milliseconds = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QTest::qWait(5);
    return done();
}

QString hostStableID(const ManagedServer& server)
{
    return QStringLiteral("linux:") + server.id.toString(QUuid::WithoutBraces).toLower();
}

QString hostTarget(const ManagedServer& server)
{
    return QStringLiteral(R"({"kind":"linuxHost","stableID":"%1"})").arg(hostStableID(server));
}

Json planTurn(const QString& firstTool)
{
    return FakeModelProvider::toolTurn({{QStringLiteral("call_plan"), QStringLiteral("plan_device_inspection"),
                                         QStringLiteral(R"({"firstTool":"%1"})").arg(firstTool)}});
}

Json commandTurn(const ManagedServer& server, const QString& command, const QString& callID = QStringLiteral("call_cmd"),
                 const QString& reason = QStringLiteral("the operator asked for it"),
                 const QString& impact = QStringLiteral("restarts or changes what the command names"))
{
    return FakeModelProvider::toolTurn(
        {{callID, QStringLiteral("propose_ssh_command"),
          QString::fromStdString(Json{{"target", Json::parse(hostTarget(server).toStdString())},
                                      {"command", command.toStdString()},
                                      {"reason", reason.toStdString()},
                                      {"impact", impact.toStdString()}}
                                     .dump())}});
}

// The receipt's text as the conversation shows it (the last assistant
// message that starts with the receipt's heading).
std::optional<QString> receiptMessage(const std::vector<LLMMessage>& messages)
{
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->text.startsWith(QStringLiteral("操作回执 · ")))
            return it->text;
    return std::nullopt;
}

AIActionApprovalCard* cardIn(QWidget* root, const QUuid& proposalID)
{
    if (!root)
        return nullptr;
    for (AIActionApprovalCard* card : root->findChildren<AIActionApprovalCard*>())
        if (card->record().proposal.id == proposalID && card->isVisible())
            return card;
    return nullptr;
}

// A click as the pointer gives it, on a control that must be shown and
// enabled.
void click(QAbstractButton* button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    ASSERT_TRUE(button->isEnabled());
    // Scrolled into view as the user scrolls to it; the control must then be
    // where the pointer finds it (an opening section moves it until its
    // animation ends), not covered by another.
    const QPoint centre = button->rect().center();
    QWidget* under = nullptr;
    const bool reachable = waitLong([&] {
        for (QWidget* parent = button->parentWidget(); parent; parent = parent->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(parent))
                scroll->ensureWidgetVisible(button, 0, 0);
        under = QApplication::widgetAt(button->mapToGlobal(centre));
        return under == button || button->isAncestorOf(under);
    }, 3000);
    ASSERT_TRUE(reachable) << button->objectName().toStdString() << " is covered by "
                           << (under ? under->metaObject()->className() : "nothing");
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, centre);
}

// The card's command brought on screen as the user scrolls to it; its
// approve and elevation buttons wait until all of it has been in view.
void seeCommand(AIActionApprovalCard* card)
{
    ASSERT_NE(card, nullptr);
    const bool seen = waitLong([&] {
        if (card->commandView())
            for (QWidget* parent = card->parentWidget(); parent; parent = parent->parentWidget())
                if (auto* scroll = qobject_cast<QScrollArea*>(parent))
                    scroll->ensureWidgetVisible(card->commandView(), 0, 0);
        return card->wholeCommandSeen();
    }, 5000);
    ASSERT_TRUE(seen) << "the command was never wholly on screen";
}

// The box under a card's or sheet's character warnings, ticked as the user
// ticks it once they checked the characters it names.
void confirmCharacters(AICommandView* view)
{
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->characterWarning(), nullptr) << "no warning of the command's characters";
    click(view->charactersConfirmation());
    ASSERT_TRUE(view->charactersConfirmed());
}

QString primaryGroupName(const QString& user)
{
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry)
        return {};
    const group* g = ::getgrgid(entry->pw_gid);
    return g ? QString::fromLocal8Bit(g->gr_name) : QString();
}

class AssistantOnScreen : public FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        // Shown, activated and clicked as on a desktop: these run under the
        // test X server (the app_integration_x11 entry), not offscreen.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            GTEST_SKIP() << "runs under the test X server (app_integration_x11)";
        setAppLanguage(QStringLiteral("zh-Hans"));
        if (!providerReady())
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
    }

    void TearDown() override
    {
        if (app)
            app->aiConversations().flush();
        app.reset();
    }

    void start()
    {
        TarnwickApp::Options o;
        o.refreshAtLaunch = false;
        o.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        o.conversationHistoryFile = dir.path() + QStringLiteral("/ai-operations-v2/history.json");
        o.legacyConversationsFile = dir.path() + QStringLiteral("/ai-conversations-v1.json");
        o.investigationsDirectory = dir.path() + QStringLiteral("/ai-agent-events-v1");
        o.monitoringHistoryFile = dir.path() + QStringLiteral("/linux-history-v1.json");
        app = std::make_unique<TarnwickApp>(makeTemporarySettings(), std::make_shared<MemorySecretStore>(), o);
        ASSERT_TRUE(waitLong([&] { return app->aiActions().isReady(); }));
        ASSERT_TRUE(waitUntilLoaded(app->aiConversations()));
        app->showMainWindow();
        app->mainWindow().resize(1280, 860);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
        app->mainWindow().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app->mainWindow()));
    }

    // The model profile as the settings leave it: a custom endpoint on the
    // fake provider, its key in the keyring, tool calling verified, device
    // reads on.
    void configureModel()
    {
        saveVerifiedFakeModel(*app, provider->baseURL(), apiKey);
        app->services().modelSettings().setAutomaticDeviceReads(true);
    }

    // The server's page, then its own "ask the assistant" item.
    AIAssistantWorkspaceView* askFromServerPage(const ManagedServer& server)
    {
        app->navigation().navigate(NavigationRoute::linuxServer(server.id));
        LinuxServerWorkspaceView* page = nullptr;
        EXPECT_TRUE(waitLong([&] {
            QWidget* shown = app->mainWindow().currentDetailWidget();
            page = qobject_cast<LinuxServerWorkspaceView*>(shown);
            if (!page && shown)
                page = shown->findChild<LinuxServerWorkspaceView*>();
            return page && page->isVisible();
        }, 20000)) << "the server's page did not open";
        if (!page)
            return nullptr;
        QAction* ask = page->assistantAction();
        EXPECT_NE(ask, nullptr);
        if (!ask)
            return nullptr;
        EXPECT_TRUE(ask->isVisible());
        ask->trigger();
        AIAssistantWorkspaceView* view = nullptr;
        EXPECT_TRUE(waitLong([&] {
            view = qobject_cast<AIAssistantWorkspaceView*>(app->mainWindow().currentDetailWidget());
            return view && view->isVisible();
        }, 20000)) << "the assistant did not open";
        if (view) {
            EXPECT_EQ(view->model().currentResources().size(), 1u);
            if (!view->model().currentResources().empty()) {
                EXPECT_EQ(view->model().currentResources()[0].stableID(), hostStableID(server));
            }
        }
        return view;
    }

    // Types the question into the composer and sends it with its button.
    void ask(AIAssistantWorkspaceView& view, const QString& question)
    {
        AIAssistantComposer* composer = view.composer();
        ASSERT_NE(composer, nullptr);
        composer->editor()->setFocus();
        composer->editor()->setPlainText(question);
        ASSERT_TRUE(waitLong([&] { return view.model().draftText() == question; }, 5000));
        ASSERT_TRUE(waitLong([&] { return composer->sendButton()->isEnabled(); }, 5000));
        click(composer->sendButton());
        EXPECT_TRUE(view.model().isCurrentSessionWorking());
    }

    // The bodies of the requests that reached the provider, as one text
    // each.
    static std::vector<std::string> requestBodies()
    {
        std::vector<std::string> bodies;
        for (const Json& request : provider->requests())
            if (request.contains("body") && request["body"].is_string())
                bodies.push_back(request["body"].get<std::string>());
        return bodies;
    }

    bool turnEnds()
    {
        AIOpsConversationStore& store = app->aiConversations();
        return waitLong([&] { return !store.isWorking() && !store.isSaving(); }, 90000);
    }

    // The one proposal the conversation's turn made.
    std::optional<QUuid> proposalOfConversation(const AIAssistantWorkspaceView& view)
    {
        std::optional<QUuid> found;
        waitLong([&] {
            for (const AIActionRecord& record : app->aiActions().activeRecords())
                if (record.proposal.sessionID == view.model().currentSessionID())
                    found = record.proposal.id;
            return found.has_value();
        }, 10000);
        return found;
    }

    AIActionState stateOf(const QUuid& id)
    {
        if (const auto record = app->aiActions().activeRecord(id))
            return record->state;
        if (const auto record = app->aiActions().findRecord(id))
            return record->state;
        return AIActionState::expired;
    }

    // The proposal's card in the inline reminder, opened as the user opens
    // it.
    AIActionApprovalCard* reminderCard(AIAssistantWorkspaceView& view, const QUuid& id)
    {
        AIInlineApprovalReminder* reminder = view.approvalReminder();
        EXPECT_NE(reminder, nullptr);
        if (!reminder)
            return nullptr;
        EXPECT_TRUE(waitLong([&] { return reminder->isVisible() && reminder->disclosure(); }, 10000))
            << "no reminder of the open action";
        if (!cardIn(reminder, id) && reminder->disclosure() && !reminder->disclosure()->isExpanded())
            QTest::mouseClick(reminder->disclosure()->toggle(), Qt::LeftButton);
        AIActionApprovalCard* card = nullptr;
        EXPECT_TRUE(waitLong([&] { return (card = cardIn(reminder, id)) != nullptr; }, 10000));
        return card;
    }

    // The record's card in the approval center's history, opened there as
    // the user opens it (the toolbar's toggle, the row's disclosure).
    AIActionApprovalCard* historyCard(AIAssistantWorkspaceView& view, const QUuid& id)
    {
        if (!view.approvalsPopover()->isVisible())
            QTest::mouseClick(view.approvalsToggle(), Qt::LeftButton);
        EXPECT_TRUE(waitLong([&] { return view.center() != nullptr && view.approvalsPopover()->isVisible(); }, 5000));
        if (!view.center())
            return nullptr;
        view.center()->selectSection(AIApprovalSection::history);
        AIActionApprovalCard* card = nullptr;
        const QString toggleName = QStringLiteral("ai-approval-record-toggle-") + uuidText(id);
        EXPECT_TRUE(waitLong([&] {
            if (auto* toggle = view.center()->findChild<QAbstractButton*>(toggleName);
                toggle && toggle->isVisible() && !cardIn(view.approvalsPopover(), id))
                QTest::mouseClick(toggle, Qt::LeftButton);
            return (card = cardIn(view.approvalsPopover(), id)) != nullptr;
        }, 10000)) << "the record is not in the center's history";
        return card;
    }

    // The elevation sheet the card's elevation button opens, answered.
    void answerElevation(AIAssistantWorkspaceView& view, const QString& password)
    {
        AIActionElevationSheet* sheet = nullptr;
        ASSERT_TRUE(waitLong([&] { return (sheet = view.elevationSheet()) && sheet->isVisible(); }, 10000))
            << "no elevation sheet";
        ASSERT_NE(sheet->passwordField(), nullptr);
        QTest::keyClicks(sheet->passwordField(), password);
        // Confirming waits until the whole command has been on screen.
        ASSERT_TRUE(waitLong([&] { return sheet->state().commandSeen(); }, 5000)) << "the command was never seen";
        click(sheet->confirmButton());
        EXPECT_TRUE(waitLong([&] { return !view.elevationSheet(); }, 5000)) << "the sheet stayed open";
    }

    // The message list's group of read records above a reply: it takes
    // room and opens into its steps with a click.
    void expectReadStepsShown(AIAssistantWorkspaceView& view, const QString& replyID, const QString& tool)
    {
        AIAssistantMessageList* list = view.messageList();
        ASSERT_NE(list, nullptr);
        AIMessageListView* painted = list->listView();
        const QString key = AIMessageListRow::evidenceKey(replyID);
        AIOpsReadEvidenceList* group = nullptr;
        ASSERT_TRUE(waitLong([&] {
            painted->relayoutNow();
            group = dynamic_cast<AIOpsReadEvidenceList*>(painted->rowForKey(key));
            return group && painted->rowRect(key).height() > 0;
        }, 10000)) << "the reply's read records are not in the list";
        ASSERT_FALSE(group->evidence().empty());
        EXPECT_EQ(group->evidence().front().tool, tool);
        EXPECT_EQ(group->accessibleIdentifier(), QStringLiteral("ai-tool-record-summary"));
        EXPECT_TRUE(group->countLine().contains(QStringLiteral("次工具调用"))) << group->countLine().toStdString();
        // Opened with a click on its summary line, it shows the step.
        const QRect rect = painted->rowRect(key);
        std::optional<QRect> summary;
        for (const AIToolRecordTarget& target : group->targets(rect.width()))
            if (target.kind == AIToolRecordTarget::Kind::summary)
                summary = target.rect;
        ASSERT_TRUE(summary);
        painted->scrollToEnd();
        painted->relayoutNow();
        const QRect now = painted->rowRect(key);
        QTest::mouseClick(painted->viewport(), Qt::LeftButton, Qt::NoModifier,
                          now.topLeft() + summary->center());
        ASSERT_TRUE(waitLong([&] { return group->isExpanded(); }, 5000)) << "the summary did not open";
        EXPECT_NE(group->step(group->evidence().front().id), nullptr);
    }

    // The step of the conversation's first refused proposal in the list of
    // the last reply's read records (read with `firstRead` first), once the
    // list shows them; none when it is not there.
    AIExecutionStepView* refusedProposalStep(AIAssistantWorkspaceView& view, const QString& firstRead)
    {
        const AIOpsConversationSession* session = app->aiConversations().selectedSession();
        EXPECT_NE(session, nullptr);
        if (!session)
            return nullptr;
        std::optional<AIOpsReadEvidence> refused;
        for (const AIOpsReadEvidence& record : session->evidence)
            if (record.tool == QLatin1String("propose_ssh_command") && !refused)
                refused = record;
        const std::vector<LLMMessage> shown = view.model().displayedMessages();
        EXPECT_TRUE(refused && !shown.empty()) << "no refused proposal among the records";
        if (!refused || shown.empty())
            return nullptr;
        expectReadStepsShown(view, shown.back().id, firstRead);
        auto* group = dynamic_cast<AIOpsReadEvidenceList*>(
            view.messageList()->listView()->rowForKey(AIMessageListRow::evidenceKey(shown.back().id)));
        EXPECT_NE(group, nullptr);
        return group ? group->step(refused->id) : nullptr;
    }

    QTemporaryDir dir;
    const QString apiKey = QStringLiteral("sk-onscreen-Hq4Tn8Vw2Lc6Yp3R");
    std::unique_ptr<TarnwickApp> app;
};

// ---------------------------------------------------------------------------
// The systemd peer

class AssistantOnScreenSystemd : public AssistantOnScreen {
protected:
    void SetUp() override
    {
        AssistantOnScreen::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        if (const std::string missing = SystemdPeerFixture::sharedMissingReason(); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        peer = SystemdPeerFixture::shared();
        peer->runAsRoot(QStringLiteral("systemctl start ") + kUnit);
        start();
        if (HasFatalFailure())
            return;
        configureModel();
        server = saveTrustedLinuxServer(*app, QStringLiteral("systemd-peer"), peer->host(), peer->port(),
                                        peer->adminUser(), peer->adminPassword());
    }

    QString mainPID() const
    {
        return peer->runAsRoot(QStringLiteral("systemctl show -p MainPID --value ") + kUnit).trimmed();
    }

    SystemdPeerFixture* peer = nullptr;
    ManagedServer server;
};

TEST_F(AssistantOnScreenSystemd, AUnitQuestionEndsInAnApprovedElevatedRestartAndTheModelsFollowUp)
{
    const QString before = mainPID();
    const QString command = QStringLiteral("sudo systemctl restart ") + kUnit;
    provider->setTurns({
        planTurn(QStringLiteral("get_service_status")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_status"), QStringLiteral("get_service_status"),
                                      QStringLiteral(R"({"assetID":%1,"unit":"%2"})").arg(hostTarget(server), kUnit)}}),
        commandTurn(server, command),
        FakeModelProvider::textTurn(QStringLiteral("需要重启服务，请批准。")),
        FakeModelProvider::textTurn(QStringLiteral("服务已重启并恢复运行。")),
    });

    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("为什么 tw-sleep 服务一直失败？"));
    ASSERT_TRUE(turnEnds());
    const AIOpsConversationStore& store = app->aiConversations();
    EXPECT_FALSE(store.lastError()) << store.lastError().value_or(QString()).toStdString();

    // The reply, and above it the read's step with its evidence.
    std::vector<LLMMessage> shown = view->model().displayedMessages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, QStringLiteral("需要重启服务，请批准。"));
    const AIOpsConversationSession* session = store.selectedSession();
    ASSERT_NE(session, nullptr);
    ASSERT_FALSE(session->evidence.empty());
    EXPECT_EQ(session->evidence[0].assistantMessageID, shown[1].id);
    expectReadStepsShown(*view, shown[1].id, QStringLiteral("get_service_status"));

    // The proposal waits on its card; nothing ran on the model's word.
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(stateOf(*proposal), AIActionState::proposed);
    EXPECT_EQ(mainPID(), before);
    AIActionApprovalCard* card = reminderCard(*view, *proposal);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->shownTexts().join(QLatin1Char('\n')).contains(command));
    const size_t requestsBeforeApproval = provider->requests().size();
    seeCommand(card);
    click(card->approveButton());

    // The login's sudo wants its password: the card asks for elevation, the
    // sheet takes the password.
    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::requiresLocalElevation; }))
        << "state " << int(stateOf(*proposal)) << " " << view->lastFailure().toStdString();
    EXPECT_EQ(mainPID(), before);
    AIActionApprovalCard* elevate = nullptr;
    ASSERT_TRUE(waitLong([&] {
        elevate = reminderCard(*view, *proposal);
        return elevate && elevate->elevationButton();
    }, 10000));
    seeCommand(elevate);
    click(elevate->elevationButton());
    answerElevation(*view, peer->adminPassword());

    // The run, its receipt with the fixed outcome text, the follow-up.
    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::commandCompleted; }))
        << "state " << int(stateOf(*proposal));
    EXPECT_NE(mainPID(), before);
    ASSERT_TRUE(waitLong([&] {
        const auto messages = view->model().displayedMessages();
        return !messages.empty() && messages.back().text == QStringLiteral("服务已重启并恢复运行。")
            && !store.isWorking();
    }, 90000)) << "no follow-up reply";
    shown = view->model().displayedMessages();
    const std::optional<QString> receipt = receiptMessage(shown);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->startsWith(QStringLiteral("操作回执 · systemd-peer")));
    EXPECT_TRUE(receipt->contains(QStringLiteral("命令返回成功；请根据输出继续检查并验证原始问题。")));
    EXPECT_TRUE(receipt->contains(QStringLiteral("\n命令：\n") + command));
    EXPECT_TRUE(receipt->contains(QStringLiteral("\n退出码：0")));
    ASSERT_NE(view->messageList(), nullptr);
    EXPECT_EQ(view->messageList()->messages().size(), shown.size());

    // The follow-up request carried the receipt to the model; no request
    // ever carried the sudo password or the key.
    const std::vector<Json> requests = provider->requests();
    ASSERT_EQ(requests.size(), requestsBeforeApproval + 1);
    const QString followup = QString::fromStdString(requests.back()["body"].get<std::string>());
    EXPECT_TRUE(followup.contains(QStringLiteral("分析本机 SSH 执行回执。固定目标：") + hostStableID(server)));
    EXPECT_TRUE(followup.contains(QStringLiteral("命令返回成功；请根据输出继续检查并验证原始问题。")));
    for (const std::string& body : requestBodies()) {
        EXPECT_EQ(body.find(peer->adminPassword().toStdString()), std::string::npos);
        EXPECT_EQ(body.find(apiKey.toStdString()), std::string::npos);
    }
}

// A command with a look-alike letter in the unit's name: the card names the
// letter and approving asks once more; so does the sudo sheet, whose
// confirm button waits for its own tick even with the password typed and
// the whole command seen.
TEST_F(AssistantOnScreenSystemd, ALookAlikeLetterIsNamedOnTheCardAndTheSudoSheet)
{
    const QString command = QStringLiteral("sudo systemctl status tw-sl\u0435ep.service --no-pager");
    provider->setTurns({
        planTurn(QStringLiteral("get_service_status")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_status"), QStringLiteral("get_service_status"),
                                      QStringLiteral(R"({"assetID":%1,"unit":"%2"})").arg(hostTarget(server), kUnit)}}),
        commandTurn(server, command),
        FakeModelProvider::textTurn(QStringLiteral("请批准。")),
        FakeModelProvider::textTurn(QStringLiteral("已查看。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("看看 tw-sleep 服务"));
    ASSERT_TRUE(turnEnds());
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    AIActionApprovalCard* card = reminderCard(*view, *proposal);
    ASSERT_NE(card, nullptr);
    const QString named = QStringLiteral("U+0435 CYRILLIC SMALL LETTER IE");
    ASSERT_NE(card->commandView()->characterWarning(), nullptr);
    EXPECT_TRUE(card->commandView()->characterWarning()->text().contains(named));
    seeCommand(card);
    EXPECT_FALSE(card->approveButton()->isEnabled()) << "approving did not wait for the characters to be checked";
    confirmCharacters(card->commandView());
    click(card->approveButton());

    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::requiresLocalElevation; }))
        << "state " << int(stateOf(*proposal));
    AIActionApprovalCard* elevate = nullptr;
    ASSERT_TRUE(waitLong([&] {
        elevate = reminderCard(*view, *proposal);
        return elevate && elevate->elevationButton();
    }, 10000));
    seeCommand(elevate);
    if (!elevate->elevationButton()->isEnabled())
        confirmCharacters(elevate->commandView());
    click(elevate->elevationButton());
    AIActionElevationSheet* sheet = nullptr;
    ASSERT_TRUE(waitLong([&] { return (sheet = view->elevationSheet()) && sheet->isVisible(); }, 10000));
    ASSERT_NE(sheet->commandView()->characterWarning(), nullptr);
    EXPECT_TRUE(sheet->commandView()->characterWarning()->isVisible());
    EXPECT_TRUE(sheet->commandView()->characterWarning()->text().contains(named));
    QTest::keyClicks(sheet->passwordField(), peer->adminPassword());
    ASSERT_TRUE(waitLong([&] { return sheet->state().commandSeen(); }, 5000));
    EXPECT_FALSE(sheet->confirmButton()->isEnabled()) << "the sheet did not wait for the characters to be checked";
    confirmCharacters(sheet->commandView());
    click(sheet->confirmButton());
    EXPECT_TRUE(waitLong([&] { return !view->elevationSheet(); }, 5000));
    // It ran, as root: systemctl finds no such unit.
    ASSERT_TRUE(waitLong([&] {
        const AIActionState state = stateOf(*proposal);
        return state == AIActionState::commandCompleted || state == AIActionState::commandFailed;
    })) << "state " << int(stateOf(*proposal));
}

// The same kind of decision from the approval center: a restart of the unit
// with the action tool, approved on the center's card; asking for elevation
// closes the center, the sheet's password restarts the unit, the re-read
// confirms it. A restart's receipt is written into the conversation without
// a follow-up turn.
TEST_F(AssistantOnScreenSystemd, ARestartApprovedInTheApprovalCenterIsElevatedAndVerified)
{
    const QString before = mainPID();
    const QString unitID = hostStableID(server) + QLatin1Char(':') + kUnit;
    provider->setTurns({
        planTurn(QStringLiteral("list_services")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_list"), QStringLiteral("list_services"),
                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
        FakeModelProvider::toolTurn(
            {{QStringLiteral("call_restart"), QStringLiteral("propose_action"),
              QStringLiteral(R"({"action":"restart_systemd_service","target":{"kind":"systemdUnit","stableID":"%1"},)"
                             R"("reason":"the unit hangs"})")
                  .arg(unitID)}}),
        FakeModelProvider::textTurn(QStringLiteral("重启等待你的批准。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("重启 tw-sleep 服务"));
    ASSERT_TRUE(turnEnds());
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(view->model().pendingApprovalCount(Date::now()), 1);

    // The toolbar's approvals toggle opens the center over its records.
    click(view->approvalsToggle());
    ASSERT_TRUE(waitLong([&] { return view->approvalsPopover()->isVisible() && view->center(); }, 5000));
    AIActionApprovalCard* card = nullptr;
    ASSERT_TRUE(waitLong([&] { return (card = cardIn(view->approvalsPopover(), *proposal)) != nullptr; }, 5000));
    seeCommand(card);
    click(card->approveButton());
    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::requiresLocalElevation; }))
        << "state " << int(stateOf(*proposal));
    EXPECT_EQ(mainPID(), before);

    if (!view->approvalsPopover()->isVisible())
        click(view->approvalsToggle());
    AIActionApprovalCard* elevate = nullptr;
    ASSERT_TRUE(waitLong([&] {
        elevate = cardIn(view->approvalsPopover(), *proposal);
        return elevate && elevate->elevationButton();
    }, 10000));
    const size_t requestsBefore = provider->requests().size();
    seeCommand(elevate);
    click(elevate->elevationButton());
    EXPECT_TRUE(waitLong([&] { return !view->approvalsPopover()->isVisible(); }, 5000))
        << "the center stayed open over the sheet";
    answerElevation(*view, peer->adminPassword());

    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::verified; }))
        << "state " << int(stateOf(*proposal));
    EXPECT_NE(mainPID(), before);
    EXPECT_EQ(peer->runAsRoot(QStringLiteral("systemctl is-active ") + kUnit).trimmed(), QStringLiteral("active"));
    std::optional<QString> receipt;
    ASSERT_TRUE(waitLong([&] { return (receipt = receiptMessage(view->model().displayedMessages())).has_value(); },
                         10000));
    EXPECT_TRUE(receipt->contains(QStringLiteral("命令成功，目标运行状态已复核；应用健康需进一步检查。")))
        << receipt->toStdString();
    EXPECT_TRUE(holdsFor([&] { return provider->requests().size() == requestsBefore; }, 1000))
        << "a restart's receipt queues no follow-up";
    EXPECT_EQ(view->model().pendingApprovalCount(Date::now()), 0);
}

// Stopping a stream: Ctrl+. with the focus in the workspace, then the
// composer's stop button. The stream ends, the reply streamed so far stays,
// the question goes back into the composer, and the turn's waiting proposal
// is rejected: nothing runs.
TEST_F(AssistantOnScreenSystemd, StoppingAStreamKeepsThePartialReplyAndRunsNothing)
{
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    const QString longReply = QString(QStringLiteral("正在分析服务日志并逐项检查配置。")).repeated(40);
    Json slow = FakeModelProvider::textTurn(longReply);
    slow["pieceSize"] = 2;
    slow["drip"] = true;
    slow["dripDelay"] = 0.004;
    const QString command = QStringLiteral("systemctl restart ") + kUnit;
    const QString before = mainPID();
    provider->setTurns({
        planTurn(QStringLiteral("get_service_status")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_status"), QStringLiteral("get_service_status"),
                                      QStringLiteral(R"({"assetID":%1,"unit":"%2"})").arg(hostTarget(server), kUnit)}}),
        commandTurn(server, command),
        slow,
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    const QString question = QStringLiteral("检查 tw-sleep 服务为什么失败");
    ask(*view, question);
    AIOpsConversationStore& store = app->aiConversations();
    const auto streamedText = [&] {
        const auto messages = view->model().displayedMessages();
        return messages.size() >= 2 ? messages.back().text : QString();
    };
    ASSERT_TRUE(waitLong([&] { return streamedText().size() >= 8; }, 60000)) << "the reply never streamed";
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);

    // Ctrl+. from the composer's editor.
    view->composer()->editor()->setFocus();
    QTest::keyClick(view->composer()->editor(), Qt::Key_Period, Qt::ControlModifier);
    ASSERT_TRUE(waitLong([&] { return !store.isWorking(); }, 5000)) << "Ctrl+. did not stop the stream";
    const QString kept = streamedText();
    // What had arrived, marked as stopped.
    const QString stoppedMark = QStringLiteral("\n\n（回复未完成：模型生成已停止）");
    ASSERT_TRUE(kept.endsWith(stoppedMark)) << kept.toStdString();
    const QString arrived = kept.chopped(stoppedMark.size());
    EXPECT_FALSE(arrived.isEmpty());
    EXPECT_LT(arrived.size(), longReply.size());
    EXPECT_TRUE(longReply.startsWith(arrived.trimmed())) << kept.toStdString();
    EXPECT_TRUE(holdsFor([&] { return streamedText() == kept; }, 800)) << "the reply grew after the stop";
    EXPECT_EQ(view->model().draftText(), question) << "the question goes back into the composer";
    EXPECT_EQ(stateOf(*proposal), AIActionState::rejected);
    // Its task card says the stop withdrew the command, not that the user
    // rejected it.
    ASSERT_TRUE(waitLong([&] { return view->taskCard() != nullptr; }, 5000));
    const QString card = view->taskCard()->row().shownTexts(view->taskCard()->width()).join(u'\n');
    EXPECT_TRUE(card.contains(QStringLiteral("生成已停止，未执行"))) << card.toStdString();
    EXPECT_FALSE(card.contains(QStringLiteral("已拒绝"))) << card.toStdString();
    EXPECT_TRUE(waitLong([&] { return !provider->abandonedStreams().empty(); }, 5000))
        << "the provider's stream was not closed";
    EXPECT_EQ(mainPID(), before);

    // The stop button of the composer ends the next stream the same way.
    provider->setTurns({planTurn(QStringLiteral("answer_without_device_data")), slow});
    const size_t repliesBefore = view->model().displayedMessages().size();
    ask(*view, QStringLiteral("继续说明"));
    ASSERT_TRUE(waitLong([&] {
        const auto messages = view->model().displayedMessages();
        return messages.size() >= repliesBefore + 2 && messages.back().text.size() >= 8;
    }, 60000));
    QAbstractButton* stop = view->composer()->sendButton();
    EXPECT_EQ(view->composer()->sendSymbol(), QStringLiteral("stop.fill"));
    click(stop);
    ASSERT_TRUE(waitLong([&] { return !store.isWorking(); }, 5000)) << "the stop button did not stop the stream";
    const QString second = streamedText();
    ASSERT_TRUE(second.endsWith(stoppedMark)) << second.toStdString();
    EXPECT_FALSE(second.chopped(stoppedMark.size()).isEmpty());
    EXPECT_LT(second.chopped(stoppedMark.size()).size(), longReply.size());
    EXPECT_EQ(mainPID(), before);
}

// The expected failures on the systemd peer: a rejected card runs nothing
// and says so; a cancelled elevation sheet leaves the action waiting for
// elevation and runs nothing.
TEST_F(AssistantOnScreenSystemd, ARejectedCardAndACancelledElevationRunNothing)
{
    const QString before = mainPID();
    const QString command = QStringLiteral("sudo systemctl restart ") + kUnit;
    provider->setTurns({
        planTurn(QStringLiteral("get_service_status")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_status"), QStringLiteral("get_service_status"),
                                      QStringLiteral(R"({"assetID":%1,"unit":"%2"})").arg(hostTarget(server), kUnit)}}),
        commandTurn(server, command),
        FakeModelProvider::textTurn(QStringLiteral("请批准重启。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("tw-sleep 服务失败了"));
    ASSERT_TRUE(turnEnds());
    const std::optional<QUuid> rejected = proposalOfConversation(*view);
    ASSERT_TRUE(rejected);
    AIActionApprovalCard* card = reminderCard(*view, *rejected);
    ASSERT_NE(card, nullptr);
    click(card->rejectButton());
    ASSERT_TRUE(waitLong([&] { return stateOf(*rejected) == AIActionState::rejected; }, 5000));
    // The card, now in the center's history, says so and offers nothing.
    EXPECT_FALSE(cardIn(view->approvalReminder(), *rejected));
    AIActionApprovalCard* after = historyCard(*view, *rejected);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->shownTexts().join(QLatin1Char('\n')).contains(localized("已拒绝")))
        << after->shownTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(after->approveButton(), nullptr);
    view->approvalsPopover()->hide();
    EXPECT_FALSE(receiptMessage(view->model().displayedMessages()));

    // A second proposal: approved, sudo wants the password, the sheet is
    // cancelled.
    provider->setTurns({
        planTurn(QStringLiteral("get_service_status")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_status"), QStringLiteral("get_service_status"),
                                      QStringLiteral(R"({"assetID":%1,"unit":"%2"})").arg(hostTarget(server), kUnit)}}),
        commandTurn(server, command),
        FakeModelProvider::textTurn(QStringLiteral("请再次批准。")),
    });
    ask(*view, QStringLiteral("再试一次"));
    ASSERT_TRUE(turnEnds());
    std::optional<QUuid> cancelled;
    ASSERT_TRUE(waitLong([&] {
        for (const AIActionRecord& record : app->aiActions().activeRecords())
            if (record.proposal.id != *rejected && record.state == AIActionState::proposed)
                cancelled = record.proposal.id;
        return cancelled.has_value();
    }, 10000));
    card = reminderCard(*view, *cancelled);
    ASSERT_NE(card, nullptr);
    seeCommand(card);
    click(card->approveButton());
    ASSERT_TRUE(waitLong([&] { return stateOf(*cancelled) == AIActionState::requiresLocalElevation; }));
    AIActionApprovalCard* elevate = nullptr;
    ASSERT_TRUE(waitLong([&] {
        elevate = reminderCard(*view, *cancelled);
        return elevate && elevate->elevationButton();
    }, 10000));
    seeCommand(elevate);
    click(elevate->elevationButton());
    AIActionElevationSheet* sheet = nullptr;
    ASSERT_TRUE(waitLong([&] { return (sheet = view->elevationSheet()) && sheet->isVisible(); }, 10000));
    QTest::keyClicks(sheet->passwordField(), QStringLiteral("typed-but-cancelled"));
    click(sheet->cancelButton());
    ASSERT_TRUE(waitLong([&] { return !view->elevationSheet(); }, 5000));
    EXPECT_FALSE(view->model().elevation());
    EXPECT_TRUE(holdsFor([&] { return stateOf(*cancelled) == AIActionState::requiresLocalElevation; }, 1000));
    EXPECT_EQ(app->aiActionExecutor().pendingRuns(), 0);
    EXPECT_EQ(mainPID(), before);
    QFile actions(app->aiActions().filePath());
    ASSERT_TRUE(actions.open(QIODevice::ReadOnly));
    EXPECT_FALSE(actions.readAll().contains("typed-but-cancelled"));
}

// ---------------------------------------------------------------------------
// The Docker peer

TEST_F(AssistantOnScreen, AContainerRestartIsApprovedAndVerifiedByReReading)
{
    if (const std::string missing = DockerPeerFixture::sharedSshdMissingReason(); !missing.empty())
        TW_SKIP_MISSING_PEER(missing);
    DockerPeerFixture* docker = DockerPeerFixture::shared();
    const SshdFixture* sshd = DockerPeerFixture::sharedSshd();
    docker->grantSocketAccess(primaryGroupName(sshd->username()));
    start();
    configureModel();
    const ManagedServer server = saveLoopbackLinuxServer(*app, *sshd, QStringLiteral("docker-host"));
    waitFor(app->docker().refresh(server, {}));
    const QString container = docker->containerID(QStringLiteral("tw-run"));
    const auto startedAt = [&] {
        return docker->docker({QStringLiteral("inspect"), QStringLiteral("--format"),
                               QStringLiteral("{{.State.StartedAt}}"), container})
            .trimmed();
    };
    const QString before = startedAt();
    provider->setTurns({
        planTurn(QStringLiteral("list_docker_containers")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_list"), QStringLiteral("list_docker_containers"),
                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
        FakeModelProvider::toolTurn(
            {{QStringLiteral("call_restart"), QStringLiteral("propose_action"),
              QStringLiteral(R"({"action":"restart_docker_container",)"
                             R"("target":{"kind":"dockerContainer","stableID":"%1"},"reason":"it stopped answering"})")
                  .arg(AIDockerTarget::stableIDOf(server.id, container))}}),
        FakeModelProvider::textTurn(QStringLiteral("容器重启等待批准。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("tw-run 容器没有响应"));
    ASSERT_TRUE(turnEnds());
    EXPECT_FALSE(app->aiConversations().lastError())
        << app->aiConversations().lastError().value_or(QString()).toStdString();
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(startedAt(), before);
    AIActionApprovalCard* card = reminderCard(*view, *proposal);
    ASSERT_NE(card, nullptr);
    seeCommand(card);
    click(card->approveButton());
    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::verified; }))
        << "state " << int(stateOf(*proposal));
    // The daemon's own record: the container started again and runs.
    EXPECT_NE(startedAt(), before);
    EXPECT_EQ(docker->docker({QStringLiteral("inspect"), QStringLiteral("--format"), QStringLiteral("{{.State.Running}}"),
                              container})
                  .trimmed(),
              QStringLiteral("true"));
    std::optional<QString> receipt;
    ASSERT_TRUE(waitLong([&] { return (receipt = receiptMessage(view->model().displayedMessages())).has_value(); },
                         10000));
    EXPECT_TRUE(receipt->contains(QStringLiteral("命令成功，目标运行状态已复核；应用健康需进一步检查。")))
        << receipt->toStdString();
}

// ---------------------------------------------------------------------------
// A loopback sshd of the test's own

class AssistantOnScreenLoopback : public AssistantOnScreen {
protected:
    void SetUp() override
    {
        AssistantOnScreen::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd = std::make_unique<SshdFixture>();
        start();
        if (HasFatalFailure())
            return;
        configureModel();
        server = saveLoopbackLinuxServer(*app, *sshd, QStringLiteral("loopback-web"));
    }

    void TearDown() override
    {
        AssistantOnScreen::TearDown();
        sshd.reset();
    }

    std::unique_ptr<SshdFixture> sshd;
    ManagedServer server;
};

// An image with Chinese and English text attached through the composer's
// attach menu and the file picker: its recognised text reaches the
// provider's request; the secrets typed beside it never do.
TEST_F(AssistantOnScreenLoopback, AnAttachedImagesTextReachesTheModelAndTypedSecretsDoNot)
{
    QImage image(900, 260, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(Qt::black);
        QFont font(QString::fromLatin1(TWFont::textFamily()));
        font.setPixelSize(44);
        painter.setFont(font);
        painter.drawText(QPoint(30, 90), QStringLiteral("磁盘空间不足"));
        painter.drawText(QPoint(30, 190), QStringLiteral("Disk full on web01"));
    }
    const QString path = dir.filePath(QStringLiteral("alert.png"));
    ASSERT_TRUE(image.save(path, "PNG"));

    provider->setTurns({planTurn(QStringLiteral("answer_without_device_data")),
                        FakeModelProvider::textTurn(QStringLiteral("截图显示磁盘已满。"))});
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    AIAssistantComposer* composer = view->composer();
    ASSERT_NE(composer, nullptr);

    // The attach menu's image entry opens the picker; the file chosen there
    // is read and recognised on a worker and becomes the attachment.
    QMenu* menu = composer->attachMenu();
    ASSERT_NE(menu, nullptr);
    QAction* photo = nullptr;
    for (QAction* action : menu->actions())
        if (action->text().contains(QStringLiteral("照片")))
            photo = action;
    ASSERT_NE(photo, nullptr) << "no image entry in the attach menu";
    photo->trigger();
    QFileDialog* picker = nullptr;
    ASSERT_TRUE(waitLong([&] { return (picker = qobject_cast<QFileDialog*>(view->filePicker())) != nullptr; }, 5000));
    picker->selectFile(path);
    static_cast<QDialog*>(picker)->accept();
    // Recognition reads each shipped language in a pass of its own, which
    // takes a while on a loaded machine.
    ASSERT_TRUE(waitLong([&] { return composer->attachment().has_value(); }, 240000)) << "the image was not attached";
    EXPECT_TRUE(composer->attachment()->text.contains(QStringLiteral("磁盘空间不足")))
        << composer->attachment()->text.toStdString();

    const QString password = QStringLiteral("Zq8-hunter-Wx31");
    const QString key = QStringLiteral("sk-proj-9fK2mQ7vT4xL8nB3cR6yH1");
    const QString question = QStringLiteral("看看这张截图。password: %1 另外 API key 是 %2").arg(password, key);
    composer->editor()->setPlainText(question);
    ASSERT_TRUE(waitLong([&] { return view->model().draftText() == question; }, 5000));
    click(composer->sendButton());
    // Sending with the attachment asks first whether its text may go.
    AIExcerptConsentSheet* consent = nullptr;
    ASSERT_TRUE(waitLong([&] {
        consent = qobject_cast<AIExcerptConsentSheet*>(view->excerptConsent());
        return consent && consent->isVisible();
    }, 5000)) << "no consent for the attachment's text";
    click(consent->attachButton());
    ASSERT_TRUE(waitLong([&] { return view->model().isCurrentSessionWorking(); }, 5000));
    ASSERT_TRUE(turnEnds());
    EXPECT_FALSE(app->aiConversations().lastError())
        << app->aiConversations().lastError().value_or(QString()).toStdString();

    const std::vector<std::string> bodies = requestBodies();
    ASSERT_FALSE(bodies.empty());
    bool recognised = false;
    for (const std::string& body : bodies) {
        const QString text = QString::fromStdString(body);
        recognised |= text.contains(QStringLiteral("磁盘空间不足")) && text.contains(QStringLiteral("Disk full on web01"));
        EXPECT_FALSE(text.contains(password)) << "the typed password reached the model";
        EXPECT_FALSE(text.contains(key)) << "the typed key reached the model";
        EXPECT_FALSE(text.contains(apiKey));
    }
    EXPECT_TRUE(recognised) << "the recognised text did not reach the model";
    // Nor is either kept in the saved conversation.
    app->aiConversations().flush();
    QFile history(dir.path() + QStringLiteral("/ai-operations-v2/history.json"));
    ASSERT_TRUE(history.open(QIODevice::ReadOnly));
    const QByteArray saved = history.readAll();
    EXPECT_FALSE(saved.contains(password.toUtf8()));
    EXPECT_FALSE(saved.contains(key.toUtf8()));
}

// A proposal whose command hides seven variation selectors is refused: the
// user's tool record says which character and where, and so does the result
// the model gets back; the model's next proposal, with a Cyrillic letter in
// a host name, reaches its card with the letter named, and approving it
// asks once more.
TEST_F(AssistantOnScreenLoopback, AHiddenCharacterIsRefusedWithItsReasonAndALookAlikeIsNamedOnTheCard)
{
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(marks.path()).constData(), 0777), 0);
    const QString hidden = QStringLiteral("docker ps") + QString(7, QChar(0xFE0F)) + QStringLiteral(" ; id");
    const QString lookalike = QStringLiteral("touch ") + marks.filePath(QStringLiteral("g\u0456thub.com"));
    provider->setTurns({
        planTurn(QStringLiteral("get_device_system_info")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_info"), QStringLiteral("get_device_system_info"),
                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
        commandTurn(server, hidden),
        // Its reason turned around by a bidi override, a clause of its
        // impact behind a zero-width run.
        commandTurn(server, lookalike, QStringLiteral("call_cmd_again"),
                    QStringLiteral("only a marker file \u202Eetelpmoc\u202C"),
                    QStringLiteral("creates one empty file\u200B\u200B in the folder")),
        FakeModelProvider::textTurn(QStringLiteral("请批准。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("列出容器"));
    ASSERT_TRUE(turnEnds());

    // The model was told why, by code point and name.
    bool told = false;
    for (const std::string& body : requestBodies())
        told |= body.find("command_text_refused") != std::string::npos
             && body.find("U+FE0F VARIATION SELECTOR-16") != std::string::npos;
    EXPECT_TRUE(told) << "no request carried the refusal's reason";
    // So was the user, on the refused call's step.
    AIExecutionStepView* step = refusedProposalStep(*view, QStringLiteral("get_device_system_info"));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->stateLabel(), QStringLiteral("命令已拒绝"));
    ASSERT_TRUE(step->content().detail);
    EXPECT_TRUE(step->content().detail->contains(QStringLiteral("第 1 行第 10 个字符是不显示的字符 U+FE0F VARIATION SELECTOR-16")))
        << step->content().detail->toStdString();
    EXPECT_NE(step->stateLabel(), QStringLiteral("连接未配置"));

    // Only the second proposal waits, with its letter named.
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    const std::optional<AIActionRecord> record = app->aiActions().activeRecord(*proposal);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->proposal.command, lookalike);
    AIActionApprovalCard* card = reminderCard(*view, *proposal);
    ASSERT_NE(card, nullptr);
    // What the model wrote beside the command shows its hidden characters.
    const QStringList texts = card->shownTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("only a marker file [不可见 U+202E×1]etelpmoc[不可见 U+202C×1]")))
        << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("预期影响：creates one empty file[不可见 U+200B×2] in the folder")));
    ASSERT_NE(card->commandView()->characterWarning(), nullptr);
    EXPECT_TRUE(card->commandView()->characterWarning()->text().contains(
        QStringLiteral("U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I")));
    seeCommand(card);
    EXPECT_FALSE(card->approveButton()->isEnabled()) << "approving did not wait for the characters to be checked";
    confirmCharacters(card->commandView());
    click(card->approveButton());
    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::commandCompleted; }, 90000))
        << "state " << int(stateOf(*proposal));
    EXPECT_TRUE(QFile::exists(marks.filePath(QStringLiteral("g\u0456thub.com"))));
}

// A 3,000-line command is far longer than the card takes: its call is
// refused on its own, the user's tool record says by how much in the user's
// language (the model is told the same), nothing is proposed and the turn
// ends with the model's answer rather than a failure of the service.
TEST_F(AssistantOnScreenLoopback, ACommandLongerThanTheCardIsRefusedWithHowMuchLongerInTheUsersLanguage)
{
    QString lines;
    for (int i = 0; i < 3000; ++i)
        lines += QStringLiteral("echo line-%1\n").arg(i);
    const qsizetype bytes = lines.toUtf8().size();
    provider->setTurns({
        planTurn(QStringLiteral("get_device_system_info")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_info"), QStringLiteral("get_device_system_info"),
                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
        commandTurn(server, lines),
        FakeModelProvider::textTurn(QStringLiteral("命令太长，我会分步执行。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("逐行打印三千行"));
    ASSERT_TRUE(turnEnds());
    AIOpsConversationStore& store = app->aiConversations();
    EXPECT_FALSE(store.lastError()) << store.lastError().value_or(QString()).toStdString();
    const std::vector<LLMMessage> shown = view->model().displayedMessages();
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().text.contains(QStringLiteral("分步执行"))) << shown.back().text.toStdString();
    for (const AIActionRecord& record : app->aiActions().activeRecords())
        EXPECT_NE(record.proposal.sessionID, view->model().currentSessionID()) << "a proposal was made";

    // The model was told the length and how far over.
    bool told = false;
    for (const std::string& body : requestBodies())
        told |= body.find("command_too_long") != std::string::npos
             && body.find(QStringLiteral("%1 more than the 2048 bytes").arg(bytes - 2048).toStdString())
                    != std::string::npos;
    EXPECT_TRUE(told) << "no request carried the measured refusal";

    // The user reads it on the refused call's step, in Chinese.
    AIExecutionStepView* step = refusedProposalStep(*view, QStringLiteral("get_device_system_info"));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->stateLabel(), QStringLiteral("命令已拒绝"));
    ASSERT_TRUE(step->content().detail);
    EXPECT_EQ(*step->content().detail,
              QStringLiteral("命令有 %1 字节，比审批卡能容纳的 2048 字节多 %2 字节；提案已拒绝，未执行任何命令。")
                  .arg(bytes)
                  .arg(bytes - 2048));
    ASSERT_FALSE(step->content().body.empty());
    EXPECT_EQ(step->content().body.front().text, *step->content().detail);
}

// A command whose separators are fullwidth semicolons reads as three
// commands and is one: every such character is named under the command
// with where it stands and what it passes for, and approving waits for the
// tick. What runs is what was approved: one ls with the rest as its
// arguments, so nothing is touched and ls fails on the names it cannot
// find. It lists /tmp itself, not its contents: on a busy machine those run
// past the run's output limit, and a cut output is rightly an unknown
// outcome.
TEST_F(AssistantOnScreenLoopback, AFullwidthSeparatorIsNamedAndApprovingWaitsForTheTick)
{
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(marks.path()).constData(), 0777), 0);
    const QString mark = marks.filePath(QStringLiteral("ran"));
    const QString command = QStringLiteral("ls -d /tmp \uFF1B touch ") + mark;
    provider->setTurns({
        planTurn(QStringLiteral("get_device_system_info")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_info"), QStringLiteral("get_device_system_info"),
                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
        commandTurn(server, command),
        FakeModelProvider::textTurn(QStringLiteral("请批准。")),
        FakeModelProvider::textTurn(QStringLiteral("已查看。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("看看 /tmp"));
    ASSERT_TRUE(turnEnds());
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    AIActionApprovalCard* card = reminderCard(*view, *proposal);
    ASSERT_NE(card, nullptr);
    AICommandView* commandView = card->commandView();
    ASSERT_NE(commandView, nullptr);
    ASSERT_NE(commandView->characterList(), nullptr) << "the fullwidth semicolon is not named";
    const QString listed = commandView->characterList()->text();
    EXPECT_TRUE(listed.contains(QStringLiteral("U+FF1B FULLWIDTH SEMICOLON"))) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("看似「;」"))) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("第 1 行第 12 列"))) << listed.toStdString();
    seeCommand(card);
    EXPECT_FALSE(card->approveButton()->isEnabled()) << "approving did not wait for the characters to be checked";
    click(commandView->charactersConfirmation());
    ASSERT_TRUE(commandView->charactersConfirmed());
    click(card->approveButton());
    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) == AIActionState::commandFailed; }, 90000))
        << "state " << int(stateOf(*proposal));
    const std::optional<AIActionRecord> record = app->aiActions().findRecord(*proposal);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->proposal.command, command);
    ASSERT_TRUE(record->receipt);
    // GNU ls: 2 when a name on its command line cannot be reached.
    EXPECT_EQ(record->receipt->exitCode, 2) << record->receipt->errorOutput.value_or(QString()).toStdString();
    EXPECT_FALSE(QFile::exists(mark)) << "the fullwidth semicolon ran as a separator";
}

// The turn stopped while its approved command runs on the host: the
// command goes on to its end, its receipt says what it returned, and the
// task is judged by that, not left with an unknown outcome.
TEST_F(AssistantOnScreenLoopback, StoppingWhileACommandRunsWaitsForItsEndAndJudgesWhatCameBack)
{
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(marks.path()).constData(), 0777), 0);
    const QString started = marks.filePath(QStringLiteral("started"));
    const QString finished = marks.filePath(QStringLiteral("finished"));
    const QString go = marks.filePath(QStringLiteral("go"));
    // It runs until the test lets it end, after the stop.
    const QString command = QStringLiteral("touch %1; while [ ! -e %2 ]; do sleep 0.1; done; touch %3; echo done")
                                .arg(started, go, finished);
    Json run = commandTurn(server, command);
    run["toolCalls"][0]["name"] = "ssh_exec";
    provider->setTurns({
        planTurn(QStringLiteral("get_device_system_info")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_info"), QStringLiteral("get_device_system_info"),
                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
        run,
        FakeModelProvider::textTurn(QStringLiteral("已完成。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("在主机上留两个标记"));
    AIOpsConversationStore& store = app->aiConversations();
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    // The turn waits for the card, the command's result returning to it.
    AIActionApprovalCard* card = reminderCard(*view, *proposal);
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(store.isWorking());
    seeCommand(card);
    click(card->approveButton());
    ASSERT_TRUE(waitLong([&] { return QFile::exists(started); }, 60000)) << "state " << int(stateOf(*proposal));
    ASSERT_EQ(stateOf(*proposal), AIActionState::executing);
    ASSERT_FALSE(QFile::exists(finished));

    QAbstractButton* stop = view->composer()->sendButton();
    EXPECT_EQ(view->composer()->sendSymbol(), QStringLiteral("stop.fill"));
    click(stop);
    ASSERT_TRUE(waitLong([&] { return !store.isWorking(); }, 5000)) << "the stop button did not stop the turn";
    {
        QFile release(go);
        ASSERT_TRUE(release.open(QIODevice::WriteOnly));
    }

    ASSERT_TRUE(waitLong([&] { return stateOf(*proposal) != AIActionState::executing; }, 60000));
    EXPECT_TRUE(QFile::exists(finished));
    const std::optional<AIActionRecord> record = app->aiActions().findRecord(*proposal);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->receipt);
    EXPECT_EQ(record->state, AIActionState::commandCompleted) << record->receipt->detail.toStdString();
    EXPECT_EQ(record->receipt->exitCode, 0);
    EXPECT_TRUE(record->receipt->standardOutput.value_or(QString()).contains(QStringLiteral("done")));

    // The task holds what came back and is stopped, its outcome known.
    const auto turnTask = [&]() -> std::optional<AIOpsTask> {
        const AIOpsConversationSession* session = store.selectedSession();
        if (!session || !session->tasks)
            return std::nullopt;
        for (const AIOpsTask& task : *session->tasks)
            if (task.includesTurn(record->proposal.turnID))
                return task;
        return std::nullopt;
    };
    ASSERT_TRUE(waitLong([&] {
        const std::optional<AIOpsTask> task = turnTask();
        return task && task->status != AIOpsTaskStatus::executing;
    }, 10000));
    const std::optional<AIOpsTask> task = turnTask();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, AIOpsTaskStatus::stopped) << rawValue(task->status).toStdString();
    EXPECT_TRUE(task->requiresFreshAuthorization);
    ASSERT_EQ(task->commandResults.size(), 1u);
    EXPECT_EQ(task->commandResults.front().state, AIOpsTaskActionState::commandSucceeded);
    ASSERT_TRUE(waitLong([&] { return view->taskCard() != nullptr; }, 5000));
    const QString shown = view->taskCard()->row().shownTexts(view->taskCard()->width()).join(u'\n');
    EXPECT_FALSE(shown.contains(QStringLiteral("结果未知"))) << shown.toStdString();
    // Nothing of the stopped turn went on with the model.
    EXPECT_TRUE(holdsFor([&] { return !store.isWorking(); }, 500));
}

// Approved, but the host went away before the run: the receipt says the
// command never reached it.
TEST_F(AssistantOnScreenLoopback, AHostUnreachableAfterApprovalIsWhatTheReceiptSays)
{
    QTemporaryDir marks;
    ASSERT_TRUE(marks.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(marks.path()).constData(), 0777), 0);
    const QString mark = marks.filePath(QStringLiteral("ran"));
    provider->setTurns({
        planTurn(QStringLiteral("get_device_system_info")),
        FakeModelProvider::toolTurn({{QStringLiteral("call_info"), QStringLiteral("get_device_system_info"),
                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
        commandTurn(server, QStringLiteral("touch ") + mark),
        FakeModelProvider::textTurn(QStringLiteral("请批准。")),
    });
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("在主机上留一个标记"));
    ASSERT_TRUE(turnEnds());
    const std::optional<QUuid> proposal = proposalOfConversation(*view);
    ASSERT_TRUE(proposal);
    AIActionApprovalCard* card = reminderCard(*view, *proposal);
    ASSERT_NE(card, nullptr);

    // The server goes down, its connections with it.
    const QString host = sshd->host();
    const int port = sshd->port();
    sshd.reset();
    app->services().sshSessions()->closeSessions(host, port);
    seeCommand(card);
    click(card->approveButton());
    ASSERT_TRUE(waitLong([&] {
        const AIActionState state = stateOf(*proposal);
        return state != AIActionState::proposed && state != AIActionState::approved
            && state != AIActionState::executing;
    }, 90000)) << "state " << int(stateOf(*proposal)) << " runs " << app->aiActionExecutor().pendingRuns();
    const std::optional<AIActionRecord> record = app->aiActions().findRecord(*proposal);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->receipt);
    EXPECT_NE(record->state, AIActionState::commandCompleted);
    std::optional<QString> receipt;
    ASSERT_TRUE(waitLong([&] { return (receipt = receiptMessage(view->model().displayedMessages())).has_value(); },
                         10000));
    EXPECT_TRUE(receipt->contains(record->receipt->detail)) << receipt->toStdString();
    EXPECT_TRUE(record->receipt->detail.contains(QStringLiteral("没有到达主机"))
                || record->receipt->detail.contains(QStringLiteral("未发送命令")))
        << record->receipt->detail.toStdString();
    EXPECT_FALSE(QFile::exists(mark));
}

// A proposal whose approval time ran out: its card says so and offers no
// approval, the toolbar counts it no more, and a late approval is refused
// with the workspace's alert.
TEST_F(AssistantOnScreenLoopback, AnExpiredProposalCanNoLongerBeApproved)
{
    provider->setTurns({planTurn(QStringLiteral("get_device_system_info")),
                        FakeModelProvider::toolTurn({{QStringLiteral("call_info"),
                                                      QStringLiteral("get_device_system_info"),
                                                      QStringLiteral(R"({"assetID":%1})").arg(hostTarget(server))}}),
                        FakeModelProvider::textTurn(QStringLiteral("主机正常。"))});
    AIAssistantWorkspaceView* view = askFromServerPage(server);
    ASSERT_NE(view, nullptr);
    ask(*view, QStringLiteral("看看主机"));
    ASSERT_TRUE(turnEnds());
    const std::optional<QUuid> sessionID = view->model().currentSessionID();
    ASSERT_TRUE(sessionID);

    // A proposal of this conversation with two seconds to live, made as the
    // tool gateway makes one (the state read just before).
    const AIDeviceCatalogSnapshot snapshot = app->aiCatalog().snapshot();
    const AIAssetID hostID = *AIAssetID::make(AIAssetKind::linuxHost, hostStableID(server));
    std::optional<AIDeviceCatalogEntry> host;
    for (const AIDeviceCatalogEntry& entry : snapshot.entries())
        if (entry.assetID() == hostID)
            host = entry;
    ASSERT_TRUE(host);
    const AIDeviceSelection selection =
        AIDeviceSelection::make(AIDeviceSelection::Kind::single, {hostID}, snapshot.revision(), snapshot.entries());
    const AIReadGrant grant = app->aiCatalog().issueGrant(*sessionID, selection, QStringLiteral("model"),
                                                          {AIReadCategory::context, AIReadCategory::metrics});
    app->aiReadGrants().store(grant);
    AIDeviceReadRequest request;
    request.tool = AIDeviceReadTool::getDeviceSystemInfo;
    request.assetID = hostID;
    const AIDeviceReadResult precheck = waitFor(app->aiReadService().read(request, grant));
    const Date now = Date::now();
    const AIActionProposal p{
        .id = makeUuid(),
        .sessionID = *sessionID,
        .turnID = makeUuid(),
        .scopeRevision = grant.revision,
        .modelFingerprint = grant.modelFingerprint,
        .target = hostID,
        .ownerServerID = host->ownerServerID,
        .targetName = host->reference.displayName(),
        .ownerName = host->ownerName,
        .connectionFingerprint = host->connectionFingerprint,
        .action = AIAction::executeSSHCommand,
        .reason = QStringLiteral("check"),
        .precheck = precheck,
        .createdAt = now,
        .expiresAt = now.addingSeconds(2),
        .command = QStringLiteral("hostname"),
        .commandImpact = QStringLiteral("prints the name"),
        .returnsToToolCall = std::nullopt,
    };
    app->aiActions().registerProposal(p, grant, *host);

    AIActionApprovalCard* card = reminderCard(*view, p.id);
    ASSERT_NE(card, nullptr);
    EXPECT_NE(card->approveButton(), nullptr);
    EXPECT_EQ(view->model().pendingApprovalCount(Date::now()), 1);
    // At the deadline the reminder lets it go and the toolbar counts it no
    // more; in the center's history its card says it expired.
    ASSERT_TRUE(waitLong([&] { return !view->approvalReminder()->isVisible(); }, 15000))
        << "the reminder kept the expired proposal";
    EXPECT_EQ(view->model().pendingApprovalCount(Date::now()), 0);
    AIActionApprovalCard* expired = historyCard(*view, p.id);
    ASSERT_NE(expired, nullptr);
    EXPECT_TRUE(expired->shownTexts().contains(localized("审批已过期；需重新检查目标并提出新的操作。")))
        << expired->shownTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(expired->approveButton(), nullptr);
    view->approvalsPopover()->hide();

    // A late approval (the decision the card would call) is refused with
    // the alert, and nothing runs.
    app->aiApprovals().approve(p.id);
    EXPECT_FALSE(view->lastFailure().isEmpty());
    EXPECT_TRUE(waitLong([&] { return view->alert() && view->alert()->isVisible(); }, 5000));
    EXPECT_EQ(app->aiActionExecutor().pendingRuns(), 0);
    EXPECT_NE(stateOf(p.id), AIActionState::commandCompleted);
}

} // namespace
} // namespace tw::test
