#include "ai/conversations/turn/AIOpsTurnNotices.h"

#include "ai/ops/model/AIOpsModelValues.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"

#include "ai/conversations/turn/TurnStepsSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

const QString replyID = QStringLiteral("REPLY-1");

TEST(AIOpsTurnNotices, textsAreExact)
{
    const std::pair<QString, const char*> texts[] = {
        {aiTurnNotice::accessNotice(), "需要确认读取范围后才能检查设备。原问题已保留在输入框中。"},
        {aiTurnNotice::deviceSelectionNotice(), "请先选择需要检查的设备。原问题和草稿已保留，选择后可继续发送。"},
        {aiTurnNotice::interruptedTaskReason(), "本轮中断；保留已收到证据和实际回执，未确认的目标不能视为完成。"},
        {aiTurnNotice::failurePrefix(), "本轮未完成："},
        {aiTurnNotice::failureSuffix(), "\n\n原问题与草稿已保留。若已有远端操作提交，请以执行记录的实际状态为准。"},
        {aiTurnNotice::modelChangedNotice(),
         "命令回执已保存；模型配置已更换，未向新供应商发送原设备结果。切回原模型后可继续分析。"},
        {aiTurnNotice::questionTooLong(),
         "问题超过本轮上下文长度，请缩短问题或通过日志片段附加需要分析的内容；草稿已保留。"},
        {aiTurnNotice::verifyingTools(), "正在验证模型工具连接…"},
        {aiTurnNotice::continueInterruptedReply(), "继续完成上一条回复，从中断处接着说明，避免重复已经显示的内容。"},
    };
    for (const auto& [actual, expected] : texts)
        EXPECT_EQ(actual, QString::fromUtf8(expected));
}

TEST(AIOpsTurnNotices, deviceSelectionNoticeStaysChineseInEveryLanguage)
{
    setAppLanguage(QStringLiteral("en"));
    const QString notice = aiTurnNotice::deviceSelectionNotice();
    setAppLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(notice, QStringLiteral("请先选择需要检查的设备。原问题和草稿已保留，选择后可继续发送。"));
}

TEST(AIOpsConversationInputError, promptLimitCountsUtf8Bytes)
{
    struct Case {
        const char* name;
        QString prompt;
        bool refused;
    };
    const Case cases[] = {
        {"16384 ASCII bytes", QString(16384, QLatin1Char('a')), false},
        {"16385 ASCII bytes", QString(16385, QLatin1Char('a')), true},
        {"5461 three-byte characters", QString(5461, QChar(0x4E2D)), false},
        {"5462 three-byte characters", QString(5462, QChar(0x4E2D)), true},
    };
    for (const Case& c : cases) {
        if (c.refused) {
            try {
                AIOpsConversationInputError::checkPrompt(c.prompt);
                ADD_FAILURE() << c.name;
            } catch (const AIOpsConversationInputError& error) {
                EXPECT_EQ(error.errorCase(), AIOpsConversationInputError::Case::questionTooLong) << c.name;
                EXPECT_EQ(error.userMessage(), aiTurnNotice::questionTooLong()) << c.name;
            }
        } else {
            EXPECT_NO_THROW(AIOpsConversationInputError::checkPrompt(c.prompt)) << c.name;
        }
    }
}

TEST(AIOpsTurnNotices, replyNoticesNeverOverwriteText)
{
    struct Case {
        const char* name;
        QString reply;
        QString expected;
    };
    const QString notice = aiTurnNotice::deviceSelectionNotice();
    const Case cases[] = {
        {"empty", QString(), notice},
        {"blank lines", QStringLiteral(" \n\t\n"), notice},
        {"text", QStringLiteral("部分回答"), QStringLiteral("部分回答")},
    };
    for (const Case& c : cases) {
        AIOpsConversationSession session = test::sessionWithReply(replyID, c.reply);
        fillDeviceSelectionNotice(session, replyID);
        EXPECT_EQ(session.messages[1].text, c.expected) << c.name;
    }
    // An unknown reply changes nothing.
    AIOpsConversationSession session = test::sessionWithReply(replyID, QString());
    const AIOpsConversationSession before = session;
    fillDeviceSelectionNotice(session, QStringLiteral("OTHER"));
    replaceReplyWithAccessNotice(session, 7);
    EXPECT_EQ(session, before);
    // The access notice replaces whatever the reply held.
    replaceReplyWithAccessNotice(session, 1);
    EXPECT_EQ(session.messages[1].text, aiTurnNotice::accessNotice());
}

TEST(AIOpsTurnNotices, interruptedTaskKeepsAnUnknownOutcome)
{
    const std::pair<AIOpsTaskStatus, AIOpsTaskStatus> cases[] = {
        {AIOpsTaskStatus::investigating, AIOpsTaskStatus::failed},
        {AIOpsTaskStatus::executing, AIOpsTaskStatus::failed},
        {AIOpsTaskStatus::outcomeUnknown, AIOpsTaskStatus::outcomeUnknown},
    };
    for (const auto& [before, after] : cases) {
        AIOpsTask task;
        task.status = before;
        markTaskInterrupted(task);
        EXPECT_EQ(task.status, after) << rawValue(before).toStdString();
        EXPECT_EQ(task.incompleteReason, aiTurnNotice::interruptedTaskReason());
    }
}

TEST(AIOpsTurnNotices, turnFailureTable)
{
    const AIModelConfiguration profile = test::turnProfile();
    const auto limit = std::make_exception_ptr(AIOpsResponseLimitError());
    const auto other = std::make_exception_ptr(AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget));
    const QString message = QStringLiteral("服务暂不可用");
    const QString written = aiTurnNotice::failurePrefix() + message + aiTurnNotice::failureSuffix();
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString reply;
        bool hasOutcome;
        bool hasBindings;
        QString expectedReply;
        AIOpsTurnOutcome::Status status;
        const char* reason;
        bool bindingReplaced;
    };
    const Case cases[] = {
        {"output limit, partial reply kept and marked", limit, QStringLiteral("已收到"), true, true,
         QStringLiteral("已收到\n\n（回复未完成：服务暂不可用）"), AIOpsTurnOutcome::Status::partial, "output_tokens",
         false},
        {"stream error, partial reply kept and marked", other, QStringLiteral("nginx 的状态是"), true, true,
         QStringLiteral("nginx 的状态是\n\n（回复未完成：服务暂不可用）"), AIOpsTurnOutcome::Status::failed,
         "turn_failed", false},
        {"other error, empty reply gets the notice", other, QString(), true, true, written,
         AIOpsTurnOutcome::Status::failed, "turn_failed", true},
        {"whitespace reply counts as empty", other, QStringLiteral("  \n"), true, true, written,
         AIOpsTurnOutcome::Status::failed, "turn_failed", true},
        {"no outcome stays without one, no map stays without one", other, QString(), false, false, written,
         AIOpsTurnOutcome::Status::failed, nullptr, false},
    };
    for (const Case& c : cases) {
        AIOpsConversationSession session = test::sessionWithReply(replyID, c.reply);
        const AIReplyModelBinding original{QUuid::createUuid(), QStringLiteral("x"), QStringLiteral("y"),
                                           QStringLiteral("z"), false};
        if (c.hasBindings)
            session.replyModels = std::map<QString, AIReplyModelBinding>{{replyID, original}};
        if (c.hasOutcome)
            session.outcome = AIOpsTurnOutcome{AIOpsTurnOutcome::Status::completed, 3, 1, 2, std::nullopt, 2, 1, 0};
        recordTurnFailure(session, c.error, replyID, message, profile);

        EXPECT_EQ(session.messages[1].text, c.expectedReply) << c.name;
        EXPECT_EQ(session.outcome.has_value(), c.hasOutcome) << c.name;
        if (c.hasOutcome) {
            EXPECT_EQ(session.outcome->status, c.status) << c.name;
            EXPECT_EQ(session.outcome->reason, QString::fromLatin1(c.reason)) << c.name;
            EXPECT_EQ(session.outcome->checkedCount, 3) << c.name;
            EXPECT_EQ(session.outcome->checkedDeviceCount, 2) << c.name;
        }
        EXPECT_EQ(session.replyModels.has_value(), c.hasBindings) << c.name;
        if (c.hasBindings) {
            const AIReplyModelBinding& binding = session.replyModels->at(replyID);
            if (c.bindingReplaced) {
                EXPECT_EQ(binding.profileID, profile.id) << c.name;
                EXPECT_EQ(binding.endpointHost, QStringLiteral("api.example.test")) << c.name;
                EXPECT_TRUE(binding.localConnectionInfo) << c.name;
            } else {
                EXPECT_EQ(binding, original) << c.name;
            }
        }
    }
}

TEST(AIOpsTurnNotices, failureNoticeOfAProfileWithoutHost)
{
    AIModelConfiguration profile = test::turnProfile();
    profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("file:relative"));
    AIOpsConversationSession session = test::sessionWithReply(replyID, QString());
    session.replyModels.emplace();
    recordTurnFailure(session, std::make_exception_ptr(AIOpsResponseLimitError()), replyID, QStringLiteral("m"),
                      profile);
    EXPECT_EQ(session.replyModels->at(replyID).endpointHost, QStringLiteral("未知端点"));
}

} // namespace
} // namespace tw
