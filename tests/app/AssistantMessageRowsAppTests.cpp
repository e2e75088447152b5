// The assistant's message list as the program builds it: a kept
// conversation opened on the assistant's page; its reply's text is selected
// with the pointer across a paragraph and a code block and copied with
// Ctrl+C as plain text; the reply's tool records are a summary row that
// opens through the pointer; a screen reader sees the rows on screen.

#include "ai/actions/AIActionRepository.h"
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
#include "foundation/MemorySecretStore.h"
#include "foundation/Uuid.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/MainWindow.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLine>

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

} // namespace
