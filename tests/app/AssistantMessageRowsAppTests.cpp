// The assistant's message list as the program builds it: a kept
// conversation opened on the assistant's page; its reply's text is selected
// with the pointer across a paragraph and a code block and copied with
// Ctrl+C as plain text; the reply's tool records are a summary row that
// opens through the pointer; a screen reader sees the rows on screen. A
// step's command is selected by dragging and copied; an older text
// conversation that cannot move over opens read-only with its kept Docker
// sample in a collapsed group. Kept Markdown replies still paint after the
// worker threads that parsed them ended; a line break inside a paragraph
// starts a new line and is copied as one.

#include "ai/actions/AIActionRepository.h"
#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/AIConversationStore.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AIExecutionStepView.h"
#include "ai/chat/AIMessageListRows.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIConversationMessageView.h"
#include "ai/views/AIMessageListAccessibility.h"
#include "ai/views/AIMessageListView.h"
#include "ai/views/AIOpsReadEvidenceList.h"
#include "app/TarnwickApp.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QPainter>
#include <QTextLine>
#include <QThreadPool>
#include <QWheelEvent>

#include <malloc.h>

#include <gtest/gtest.h>

using namespace tw;

namespace {

struct Program {
    QTemporaryDir dir;
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::unique_ptr<TarnwickApp> app;

    QString historyFile() const { return dir.path() + QStringLiteral("/ai-operations-v2/history.json"); }

    void start()
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.actionsFile = dir.path() + QStringLiteral("/ai-operations-v2/actions.json");
        options.conversationHistoryFile = historyFile();
        options.associationsFile = dir.path() + QStringLiteral("/ai-operations-v2/associations.json");
        options.investigationsDirectory = dir.path() + QStringLiteral("/ai-agent-events-v1");
        options.legacyConversationsFile = dir.path() + QStringLiteral("/ai-conversations-v1.json");
        app = std::make_unique<TarnwickApp>(defaults, std::make_shared<MemorySecretStore>(), options);
        app->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
        ASSERT_TRUE(test::waitUntil([&] { return app->aiActions().isReady() && app->aiConversations().isLoaded(); }));
    }
};

// Where a place in a message's text is drawn, in the list's viewport.
QPoint textPoint(AIMessageListView& list, const QString& id, int segment, int cursor)
{
    AIConversationMessageView* row = list.messageView(id);
    const QRect rect = list.rowRect(AIMessageListRow::messageKey(id));
    const std::vector<AITextSegment> segments = row->textSegments(rect.width());
    EXPECT_LT(segment, int(segments.size()));
    const AITextSegment& found = segments[size_t(std::min(segment, int(segments.size()) - 1))];
    const QTextLine line = found.layout->lineForTextPosition(cursor);
    return rect.topLeft() + (found.origin + QPointF(line.cursorToX(cursor), line.y() + line.height() / 2)).toPoint();
}

TEST(AssistantMessageRowsApp, AReplysTextIsSelectedAndCopiedAndItsToolRecordsOpen)
{
    Program program;
    const QUuid conversation = makeUuid();
    {
        AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(conversation);
        session.title = QStringLiteral("日志");
        session.messages = {
            {QStringLiteral("q1"), LLMRole::user, QStringLiteral("nginx 为什么重启？"), {}},
            {QStringLiteral("r1"), LLMRole::assistant,
             QStringLiteral("The service was restarted by **systemd**.\n\n```sh\njournalctl -u nginx -n 50\n```\n\n"
                            "Check the log above."),
             {}},
        };
        AIOpsReadEvidence record;
        record.id = makeUuid();
        record.turnID = makeUuid();
        record.tool = QStringLiteral("list_devices");
        record.result.source = AIReadSource::local;
        record.result.collection = AIReadCollection::observed;
        record.result.payload = AIJSONValue::object({});
        record.assistantMessageID = QStringLiteral("r1");
        session.evidence = {record};
        AIOpsConversationRepository(program.historyFile()).save({session}, AIDataRedactor());
    }
    program.start();
    TarnwickApp& app = *program.app;
    app.aiConversations().select(conversation);
    app.navigation().navigate(NavigationRoute::assistant());
    AIAssistantWorkspaceView* page = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        page = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
        return page && page->isVisible() && page->messageList() && page->messageList()->messages().size() == 2;
    }));
    page->messageList()->setReduceMotion(true);
    AIMessageListView& list = *page->messageList()->listView();
    ASSERT_TRUE(test::waitUntil([&] {
        list.relayoutNow();
        AIConversationMessageView* reply = list.messageView(QStringLiteral("r1"));
        return reply && reply->presentation() && !reply->isPreparing();
    }));
    list.relayoutNow();

    // Press in the first paragraph, drag into the last: the plain text of
    // what lies between, the code as written, no Markdown marks.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const QPoint start = textPoint(list, QStringLiteral("r1"), 0, 4);
    const QPoint end = textPoint(list, QStringLiteral("r1"), 2, 9);
    QTest::mousePress(list.viewport(), Qt::LeftButton, {}, start);
    QTest::mouseMove(list.viewport(), (start + end) / 2);
    QTest::mouseMove(list.viewport(), end);
    QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, end);
    EXPECT_TRUE(list.hasFocus());
    QTest::keyClick(list.viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("service was restarted by systemd.\n\njournalctl -u nginx -n 50\n\nCheck the"));

    // The reply's tool records: one summary row, opened through the pointer.
    const QString key = AIMessageListRow::evidenceKey(QStringLiteral("r1"));
    auto* summary = dynamic_cast<AIOpsReadEvidenceList*>(list.rowForKey(key));
    ASSERT_NE(summary, nullptr) << "the page makes the tool-record rows";
    EXPECT_EQ(summary->countLine(), QStringLiteral("1 次工具调用"));
    const QRect rect = list.rowRect(key);
    ASSERT_GT(rect.height(), 0);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, rect.topLeft() + QPoint(40, 12));
    list.relayoutNow();
    EXPECT_TRUE(summary->isExpanded());
    EXPECT_FALSE(page->messageList()->followsBottom()) << "opening a record stops following";
    EXPECT_GT(list.rowRect(key).height(), rect.height());

    // What a screen reader sees: the rows on screen, the summary by its
    // identifier.
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(&list);
    ASSERT_NE(tree, nullptr);
    QStringList identifiers;
    QStringList names;
    for (int i = 0; i < tree->childCount(); ++i) {
        identifiers.push_back(tree->child(i)->text(kAccessibleIdentifierText));
        names.push_back(tree->child(i)->text(QAccessible::Name));
    }
    EXPECT_TRUE(identifiers.contains(QStringLiteral("ai-tool-record-summary")));
    EXPECT_TRUE(names.contains(QStringLiteral("nginx 为什么重启？")));
}

// Kept replies with Markdown are typeset when the page opens; later the
// worker threads go idle and end (the pool lets them go after 30 s). Turning
// the wheel over the conversation then paints the replies again: every text
// must still draw with fonts that are alive. Freed memory is scribbled over
// while the threads end, so a layout that kept a dead thread's fonts crashes
// here instead of only now and then.
TEST(AssistantMessageRowsApp, RepliesStillPaintAfterTheWorkerThreadsThatPreparedThemEnded)
{
    Program program;
    const QUuid conversation = makeUuid();
    QString reply;
    for (int i = 0; i < 6; ++i)
        reply += QStringLiteral("### 第 %1 步：检查 nginx\n\n服务 **nginx** 在 web-%1 上以 *exit code 1* 退出，见 [日志](https://example.invalid/%1)。\n\n"
                                "- 查看端口 `ss -ltnp`\n  - 确认占用者\n\n```bash\nsudo systemctl status nginx --no-pager\n```\n\n"
                                "| 主机 | 状态 |\n|---|---|\n| web-%1 | 运行中 |\n\n> 只读检查，未做更改。\n\n")
                     .arg(i);
    {
        AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(conversation);
        session.title = QStringLiteral("巡检");
        for (int i = 0; i < 4; ++i) {
            session.messages.push_back({QStringLiteral("q%1").arg(i), LLMRole::user, QStringLiteral("检查第 %1 台").arg(i), {}});
            session.messages.push_back({QStringLiteral("r%1").arg(i), LLMRole::assistant, reply, {}});
        }
        AIOpsConversationRepository(program.historyFile()).save({session}, AIDataRedactor());
    }
    program.start();
    TarnwickApp& app = *program.app;
    app.aiConversations().select(conversation);
    app.navigation().navigate(NavigationRoute::assistant());
    AIAssistantWorkspaceView* page = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        page = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
        return page && page->isVisible() && page->messageList() && page->messageList()->messages().size() == 8;
    }));
    AIMessageListView& list = *page->messageList()->listView();
    const auto typeset = [&] {
        list.relayoutNow();
        for (int i = 0; i < 4; ++i) {
            AIConversationMessageView* row = list.messageView(QStringLiteral("r%1").arg(i));
            if (!row || !row->hasAppeared() || !row->presentation() || row->isPreparing())
                return false;
        }
        return true;
    };
    const QPoint over = list.viewport()->rect().center();
    const auto turnWheelUp = [&] {
        QWheelEvent wheel(over, list.viewport()->mapToGlobal(over), {}, QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(list.viewport(), &wheel);
        list.relayoutNow();
    };
    // A reply prepares once it comes near the screen; how many do on
    // opening depends on how tall the last ones were when first measured.
    // Scroll up until every reply has been near it, so all are typeset.
    const auto allAppeared = [&] {
        for (int i = 0; i < 4; ++i) {
            AIConversationMessageView* row = list.messageView(QStringLiteral("r%1").arg(i));
            if (!row || !row->hasAppeared())
                return false;
        }
        return true;
    };
    for (int step = 0; step < 400 && !allAppeared(); ++step) {
        turnWheelUp();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(allAppeared()) << "scrolling to the top brings every reply near the screen";
    ASSERT_TRUE(test::waitUntil(typeset, 60000));
    list.scrollToEnd();
    list.viewport()->repaint();

    // What the pool does to idle threads after its expiry, at once: every
    // worker thread ends and takes its thread's font cache with it.
    mallopt(M_PERTURB, 0xa5);
    ASSERT_TRUE(workerPool()->waitForDone(60000));
    mallopt(M_PERTURB, 0);

    // Turn the wheel up over the conversation, a step at a time, painting
    // each step; then paint everything once more at another scale, which
    // loads glyphs anew.
    for (int step = 0; step < 12; ++step) {
        turnWheelUp();
        list.viewport()->repaint();
    }
    QImage image(list.viewport()->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.scale(1.7, 1.7);
        list.viewport()->render(&painter);
    }
    EXPECT_TRUE(typeset());
    // The replies were drawn: some pixels differ from the background.
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; y += 3)
        for (int x = 0; x < image.width() && !drawn; x += 3)
            drawn = image.pixel(x, y) != QColor(Qt::white).rgb();
    EXPECT_TRUE(drawn);
}

// A receipt's heading and its detail are two lines of one paragraph: the
// detail starts a line of its own instead of running on after the heading,
// and a copy keeps the line break.
TEST(AssistantMessageRowsApp, ALineBreakInsideAParagraphStartsANewLineAndIsCopied)
{
    Program program;
    const QUuid conversation = makeUuid();
    const QString heading = QStringLiteral("操作回执 · web-01 · 运行状态已复核");
    const QString detail = QStringLiteral("命令成功，目标运行状态已复核；应用健康需进一步检查。");
    {
        AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(conversation);
        session.title = QStringLiteral("重启");
        session.messages = {
            {QStringLiteral("q1"), LLMRole::user, QStringLiteral("重启 nginx"), {}},
            {QStringLiteral("r1"), LLMRole::assistant, heading + u'\n' + detail, {}},
        };
        AIOpsConversationRepository(program.historyFile()).save({session}, AIDataRedactor());
    }
    program.start();
    TarnwickApp& app = *program.app;
    app.aiConversations().select(conversation);
    app.navigation().navigate(NavigationRoute::assistant());
    AIAssistantWorkspaceView* page = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        page = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
        return page && page->isVisible() && page->messageList() && page->messageList()->messages().size() == 2;
    }));
    AIMessageListView& list = *page->messageList()->listView();
    ASSERT_TRUE(test::waitUntil([&] {
        list.relayoutNow();
        AIConversationMessageView* reply = list.messageView(QStringLiteral("r1"));
        return reply && reply->presentation() && !reply->isPreparing();
    }));
    list.relayoutNow();
    AIConversationMessageView* reply = list.messageView(QStringLiteral("r1"));
    const std::vector<AITextSegment> segments = reply->textSegments(list.rowRect(AIMessageListRow::messageKey(QStringLiteral("r1"))).width());
    ASSERT_FALSE(segments.empty());
    const QTextLayout& laid = *segments[0].layout;
    ASSERT_GE(laid.lineCount(), 2);
    EXPECT_EQ(laid.lineAt(1).textStart(), heading.size() + 1) << "the detail begins the second line";

    // Drag from the heading into the detail and copy.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const QPoint start = textPoint(list, QStringLiteral("r1"), 0, 5);
    const QPoint end = textPoint(list, QStringLiteral("r1"), 0, int(heading.size()) + 5);
    QTest::mousePress(list.viewport(), Qt::LeftButton, {}, start);
    QTest::mouseMove(list.viewport(), (start + end) / 2);
    QTest::mouseMove(list.viewport(), end);
    QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, end);
    QTest::keyClick(list.viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), heading.mid(5) + u'\n' + detail.left(4));
}

TEST(AssistantMessageRowsApp, AStepsCommandIsSelectedByDraggingAndCopied)
{
    Program program;
    const QUuid conversation = makeUuid();
    const QString command = QStringLiteral("journalctl -u nginx -n 50 --no-pager");
    const QUuid recordID = makeUuid();
    {
        AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(conversation);
        session.title = QStringLiteral("日志");
        session.messages = {
            {QStringLiteral("q1"), LLMRole::user, QStringLiteral("nginx 为什么重启？"), {}},
            {QStringLiteral("r1"), LLMRole::assistant, QStringLiteral("The unit was restarted."), {}},
        };
        AIOpsReadEvidence record;
        record.id = recordID;
        record.turnID = makeUuid();
        record.tool = QStringLiteral("ssh_exec");
        record.result.source = AIReadSource::ssh;
        record.result.collection = AIReadCollection::observed;
        record.result.payload = AIJSONValue::object({{QStringLiteral("command"), AIJSONValue::string(command)},
                                                     {QStringLiteral("stdout"), AIJSONValue::string(QStringLiteral("Started nginx."))},
                                                     {QStringLiteral("exitCode"), AIJSONValue::number(0)}});
        record.assistantMessageID = QStringLiteral("r1");
        session.evidence = {record};
        AIOpsConversationRepository(program.historyFile()).save({session}, AIDataRedactor());
    }
    program.start();
    TarnwickApp& app = *program.app;
    app.aiConversations().select(conversation);
    app.navigation().navigate(NavigationRoute::assistant());
    AIAssistantWorkspaceView* page = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        page = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
        return page && page->isVisible() && page->messageList() && page->messageList()->messages().size() == 2;
    }));
    page->messageList()->setReduceMotion(true);
    AIMessageListView& list = *page->messageList()->listView();
    const QString key = AIMessageListRow::evidenceKey(QStringLiteral("r1"));
    AIOpsReadEvidenceList* summary = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        list.relayoutNow();
        summary = dynamic_cast<AIOpsReadEvidenceList*>(list.rowForKey(key));
        return summary != nullptr;
    }));
    // Open the summary, the step and its details through the pointer.
    const auto clickTarget = [&](AIToolRecordTarget::Kind kind) {
        const QRect rect = list.rowRect(key);
        for (const AIToolRecordTarget& target : summary->targets(rect.width()))
            if (target.kind == kind) {
                QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, rect.topLeft() + target.rect.center());
                list.relayoutNow();
                return true;
            }
        return false;
    };
    ASSERT_TRUE(clickTarget(AIToolRecordTarget::Kind::summary));
    ASSERT_TRUE(clickTarget(AIToolRecordTarget::Kind::step));
    ASSERT_TRUE(clickTarget(AIToolRecordTarget::Kind::details));
    AIExecutionStepView* step = summary->step(recordID);
    ASSERT_TRUE(step && step->isDetailsExpanded());

    // Press at the command's start, drag past its end: the command as
    // stored, copied with Ctrl+C.
    const QRect rect = list.rowRect(key);
    QRect area;
    for (const AIToolRecordTarget& target : summary->targets(rect.width()))
        if (target.kind == AIToolRecordTarget::Kind::commandScroll)
            area = target.rect;
    ASSERT_FALSE(area.isNull());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const QPoint start = rect.topLeft() + QPoint(area.left() + 1, area.center().y());
    const QPoint end = rect.topLeft() + QPoint(area.right() - 1, area.center().y());
    QTest::mousePress(list.viewport(), Qt::LeftButton, {}, start);
    QTest::mouseMove(list.viewport(), (start + end) / 2);
    QTest::mouseMove(list.viewport(), end);
    QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, end);
    EXPECT_TRUE(step->isDetailsExpanded()) << "a drag is no click";
    EXPECT_EQ(list.selectionKey(), key);
    QTest::keyClick(list.viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command);
}

TEST(AssistantMessageRowsApp, AnOlderTextConversationOpensReadOnlyWithItsDockerSampleCollapsed)
{
    Program program;
    // A full history: the older conversation cannot move over and opens
    // read-only.
    {
        std::vector<AIOpsConversationSession> sessions;
        for (size_t i = 0; i < AIOpsConversationStore::maximumSessions; ++i) {
            AIOpsConversationSession s = AIOpsConversationSession::makeEmpty(makeUuid());
            s.title = QStringLiteral("对话 %1").arg(i);
            sessions.push_back(s);
        }
        AIOpsConversationRepository(program.historyFile()).save(sessions, AIDataRedactor());
    }
    AIConversationSession older;
    older.id = makeUuid();
    older.title = QStringLiteral("旧会话");
    older.createdAt = Date::fromReferenceSeconds(700000000);
    older.updatedAt = older.createdAt;
    older.messages = {LLMMessage{QStringLiteral("m1"), LLMRole::user, QStringLiteral("web 为什么重启？"), {}}};
    older.lastLiveSample = AIDockerLiveSample{makeUuid(), *AIAssetID::make(AIAssetKind::dockerContainer, QStringLiteral("docker:web")),
                                              makeUuid(), QStringLiteral("3f2a"), QStringLiteral("fp"), older.createdAt,
                                              QStringLiteral("web  Restarting (1) 3 seconds ago"), false};
    FileAIConversationPersistence(program.dir.path() + QStringLiteral("/ai-conversations-v1.json")).save({older});
    program.start();
    TarnwickApp& app = *program.app;
    ASSERT_TRUE(test::waitUntil([&] { return app.aiLegacyConversations().isLoaded(); }));
    ASSERT_EQ(app.aiLegacyConversations().sessions().size(), 1u);
    app.navigation().navigate(NavigationRoute::assistant());
    AIAssistantWorkspaceView* page = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        page = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
        return page && page->isVisible();
    }));
    page->model().openHistoryItem(older.id);
    ASSERT_TRUE(test::waitUntil([&] { return page->readOnlyBar()->isVisible(); }));
    EXPECT_FALSE(page->composerArea()->isVisible());
    auto* group = qobject_cast<AIDisclosureSection*>(page->oldTextDockerSample());
    ASSERT_TRUE(group);
    EXPECT_TRUE(test::waitUntil([&] { return group->isVisible(); }));
    EXPECT_FALSE(group->isExpanded());
    EXPECT_EQ(group->toggle()->accessibleName(), QStringLiteral("历史 Docker 采样 · 只读"));
    QTest::mouseClick(group->toggle(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return group->content()->isVisible(); }));
    auto* text = group->content()->findChild<QLabel*>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("web  Restarting (1) 3 seconds ago"));
    EXPECT_EQ(app.aiLegacyConversations().sessions().size(), 1u) << "the older record stays as it was";
}

} // namespace
