#include "ai/conversations/turn/AIOpsTurnRecording.h"

#include "ai/conversations/turn/AIOpsTurnInstructions.h"
#include "ai/conversations/turn/AIOpsTurnLaunch.h"

#include "support/TestSupport.h"
#include "ai/conversations/turn/TurnStepsSupport.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

namespace tw {
namespace {

const QString replyID = QStringLiteral("REPLY-1");
const QString R = QStringLiteral("[REDACTED]");

AIOpsConversationSession freshSession(const QString& title = QStringLiteral("新对话"))
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
    session.title = title;
    return session;
}

TEST(AIOpsTurnRecording, turnStartTable)
{
    const AIModelConfiguration profile = test::turnProfile();
    const QString prompt = QStringLiteral("检查 web-1 的磁盘");
    struct Case {
        const char* name;
        QString title;
        std::optional<bool> manual;
        bool hasMessages;
        bool followup;
        bool resumes;
        QString draft;
        QString expectedTitle;
        size_t addedMessages;
        QString expectedDraft;
    };
    const Case cases[] = {
        {"first question names the conversation", QStringLiteral("新对话"), std::nullopt, false, false, false, prompt,
         prompt, 2, QString()},
        {"English default title", QStringLiteral("New Ops Session"), false, false, false, false, QString(), prompt, 2,
         QString()},
        {"title set by hand is kept even when it is a default", QStringLiteral("新对话"), true, false, false, false,
         QString(), QStringLiteral("新对话"), 2, QString()},
        {"chosen title kept", QStringLiteral("周报"), std::nullopt, false, false, false, QString(),
         QStringLiteral("周报"), 2, QString()},
        {"second question leaves the title", QStringLiteral("新对话"), std::nullopt, true, false, false, QString(),
         QStringLiteral("新对话"), 2, QString()},
        {"follow-up adds only the reply, draft kept", QStringLiteral("x"), std::nullopt, true, true, false, prompt,
         QStringLiteral("x"), 1, prompt},
        {"held prompt is not repeated", QStringLiteral("x"), std::nullopt, true, false, true, QString(),
         QStringLiteral("x"), 1, QString()},
        {"a changed draft stays", QStringLiteral("x"), std::nullopt, true, false, false, QStringLiteral("下一句"),
         QStringLiteral("x"), 2, QStringLiteral("下一句")},
    };
    for (const Case& c : cases) {
        AIOpsConversationSession session = freshSession(c.title);
        session.titleManuallyEdited = c.manual;
        session.draft = c.draft;
        if (c.hasMessages)
            session.messages.push_back(LLMMessage{QStringLiteral("OLD"), LLMRole::user, QStringLiteral("old"), {}});
        const size_t before = session.messages.size();
        recordTurnStart(session, AIDataRedactor(), profile, prompt, c.followup, c.resumes, replyID);

        EXPECT_EQ(session.title, c.expectedTitle) << c.name;
        EXPECT_EQ(session.modelProfileID, profile.id) << c.name;
        ASSERT_EQ(session.messages.size(), before + c.addedMessages) << c.name;
        if (c.addedMessages == 2) {
            const LLMMessage& question = session.messages[before];
            EXPECT_EQ(question.role, LLMRole::user) << c.name;
            EXPECT_EQ(question.text, prompt) << c.name;
            EXPECT_EQ(question.id, question.id.toUpper()) << c.name;
            EXPECT_FALSE(QUuid::fromString(question.id).isNull()) << c.name;
        }
        EXPECT_EQ(session.messages.back(), (LLMMessage{replyID, LLMRole::assistant, QString(), QString()})) << c.name;
        EXPECT_EQ(session.draft, c.expectedDraft) << c.name;
        ASSERT_TRUE(session.replyModels) << c.name;
        EXPECT_EQ(session.replyModels->at(replyID), AIReplyModelBinding::make(profile, false)) << c.name;
    }
}

TEST(AIOpsTurnRecording, titleIsFortyCharacters)
{
    AIOpsConversationSession session = freshSession();
    const QString prompt = QString(39, QLatin1Char('a')) + QStringLiteral("e\u0301xyz");
    recordTurnStart(session, AIDataRedactor(), test::turnProfile(), prompt, false, false, replyID);
    EXPECT_EQ(session.title, QString(39, QLatin1Char('a')) + QStringLiteral("e\u0301"));
}

TEST(AIOpsTurnRecording, replyBindingTellsLocalAnswersAndUnknownHosts)
{
    AIModelConfiguration noHost = test::turnProfile();
    noHost.endpoint = *AIModelEndpoint::fromText(QStringLiteral("file:relative"));
    struct Case {
        const char* name;
        AIModelConfiguration profile;
        QString prompt;
        bool local;
        QString host;
    };
    const Case cases[] = {
        {"capability question", test::turnProfile(), QStringLiteral("你能执行SSH命令吗？"), true,
         QStringLiteral("api.example.test")},
        {"concrete check", test::turnProfile(), QStringLiteral("检查 web-1 的 nginx 状态"), false,
         QStringLiteral("api.example.test")},
        {"endpoint without host", noHost, QStringLiteral("检查 web-1"), false, QStringLiteral("未知端点")},
    };
    for (const Case& c : cases) {
        AIOpsConversationSession session = freshSession();
        recordTurnStart(session, AIDataRedactor(), c.profile, c.prompt, false, false, replyID);
        const AIReplyModelBinding& binding = session.replyModels->at(replyID);
        EXPECT_EQ(binding.localConnectionInfo, c.local) << c.name;
        EXPECT_EQ(binding.endpointHost, c.host) << c.name;
    }
}

TEST(AIOpsTurnRecording, streamedReplyHidesAKeyStillArriving)
{
    const QString key = QStringLiteral("sk-live-0123456789abcdef");
    const AIDataRedactor redactor = aiOpsTurnRedactor(key);
    AIOpsConversationSession session = test::sessionWithReply(replyID, QString());
    const std::pair<QString, QString> steps[] = {
        {QStringLiteral("你的密钥是 sk-li"), QStringLiteral("你的密钥是 ") + R},
        {QStringLiteral("你的密钥是 ") + key, QStringLiteral("你的密钥是 ") + R},
        {QStringLiteral("你的密钥是 ") + key + QStringLiteral(" 完"), QStringLiteral("你的密钥是 ") + R + QStringLiteral(" 完")},
    };
    for (const auto& [text, shown] : steps) {
        updateReplyText(session, replyID, redactor, text);
        EXPECT_EQ(session.messages[1].text, shown);
    }
    const AIOpsConversationSession before = session;
    updateReplyText(session, QStringLiteral("UNKNOWN"), redactor, QStringLiteral("x"));
    EXPECT_EQ(session, before);
}

TEST(AIOpsTurnRecording, evidenceAndAssistantMessagesAreAppended)
{
    AIOpsConversationSession session = test::sessionWithReply(replyID, QString());
    AIOpsReadEvidence evidence;
    evidence.id = QUuid::createUuid();
    evidence.turnID = QUuid::createUuid();
    evidence.tool = QStringLiteral("read");
    evidence.assistantMessageID = replyID;
    appendEvidence(session, evidence);
    ASSERT_EQ(session.evidence.size(), 1u);
    EXPECT_EQ(session.evidence[0], evidence);

    appendAssistantMessage(session, aiOpsTurnRedactor(QStringLiteral("root-pass-1")),
                           QStringLiteral("回执：sudo 密码 root-pass-1 已使用，token=abc"));
    const LLMMessage& added = session.messages.back();
    EXPECT_EQ(added.role, LLMRole::assistant);
    EXPECT_EQ(added.text, QStringLiteral("回执：sudo 密码 ") + R + QStringLiteral(" 已使用，token=") + R);
    EXPECT_TRUE(added.reasoning.isEmpty());
    EXPECT_NE(added.id, replyID);
}

// A secret typed into a prompt never reaches what is stored or sent.
TEST(AIOpsTurnRecording, secretsInAPromptAreRedactedEverywhere)
{
    const QString key = QStringLiteral("sk-proj-AbCdEf0123456789xyz");
    const QString sudo = QStringLiteral("Sud0-Only-Here");
    const AIDataRedactor redactor = aiOpsTurnRedactor(key, {sudo, QString()});
    struct Case {
        const char* name;
        QString prompt;
        QString secret;
    };
    const Case cases[] = {
        {"model key that a 40-character cut would split", QString(34, QLatin1Char('x')) + QLatin1Char(' ') + key, key},
        {"model key in the middle", QStringLiteral("为什么 ") + key + QStringLiteral(" 无效"), key},
        {"password after password:", QStringLiteral("password: hunter2 请登录 web-1"), QStringLiteral("hunter2")},
        {"remembered sudo password", QStringLiteral("用 ") + sudo + QStringLiteral(" 提权"), sudo},
    };
    for (const Case& c : cases) {
        AIOpsConversationSession session = freshSession();
        session.draft = c.prompt;
        recordTurnStart(session, redactor, test::turnProfile(), c.prompt, false, false, replyID);
        AIOpsTurnLaunch launch;
        launch.profile = test::turnProfile();
        launch.prompt = c.prompt;
        launch.excerpt = c.prompt;
        const std::vector<AIWireMessage> messages = buildTurnMessages(launch, redactor);
        const QString instructions =
            buildTurnInstructions(launch, launch.profile, false, &session, redactor, Date::now());

        const QStringList seen{session.title, session.messages[0].text, session.draft, messages.back().text,
                               instructions};
        for (const QString& text : seen) {
            EXPECT_FALSE(text.contains(c.secret)) << c.name << ": " << text.toStdString();
            // Nor the first characters of the secret (a cut key).
            EXPECT_FALSE(text.contains(c.secret.left(5))) << c.name << ": " << text.toStdString();
        }
        EXPECT_TRUE(session.messages[0].text.contains(R)) << c.name;
    }
}

TEST(AIOpsDelayedSave, aBurstOfRequestsSavesOnceAfterTheFirst)
{
    int saves = 0;
    AIOpsDelayedSave save([&] { ++saves; });
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 5; ++i) {
        save.schedule();
        ASSERT_TRUE(save.isPending());
        QThread::msleep(100);
    }
    ASSERT_TRUE(test::waitUntil([&] { return saves > 0; }, 5000));
    const qint64 elapsed = clock.elapsed();
    EXPECT_GE(elapsed, 1990);
    // A second save would follow the last request by two seconds.
    EXPECT_TRUE(test::holdsFor([&] { return saves == 1; }, 1000));
    EXPECT_FALSE(save.isPending());
}

TEST(AIOpsDelayedSave, aDirectSaveCancelsThePendingOne)
{
    int saves = 0;
    AIOpsDelayedSave save([&] { ++saves; });
    save.schedule();
    save.cancel();
    EXPECT_FALSE(save.isPending());
    EXPECT_TRUE(test::holdsFor([&] { return saves == 0; }, 2500));
    save.schedule();
    EXPECT_TRUE(test::waitUntil([&] { return saves == 1; }, 5000));
}

} // namespace
} // namespace tw
