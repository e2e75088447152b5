#include "ai/conversations/AIOpsConversationRecords.h"

#include "ai/conversations/ConversationTestSupport.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "support/JsonRecordChecks.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::conversationUuid;
using test::sampleConversation;

// Every field set, so the record checks see each key.
AIOpsConversationSession fullConversation()
{
    AIOpsConversationSession session = sampleConversation(1);
    session.modelProfileID = conversationUuid(900);
    session.selection = AIDeviceSelection();
    session.legacyLiveSample = AIDockerLiveSample{conversationUuid(5),
                                                  *AIAssetID::make(AIAssetKind::dockerContainer, QStringLiteral("docker:x")),
                                                  conversationUuid(6),
                                                  QStringLiteral("abc"),
                                                  QStringLiteral("fp"),
                                                  Date::fromReferenceSeconds(790000000),
                                                  QStringLiteral("sample"),
                                                  true};
    session.titleManuallyEdited = true;
    session.selectedExcerpt = QStringLiteral("excerpt");
    session.outcome = AIOpsTurnOutcome{AIOpsTurnOutcome::Status::completed, 2, 1, 0, QStringLiteral("done"), 1,
                                       std::nullopt, std::nullopt};
    session.contentTruncated = true;
    session.tasks = std::vector<AIOpsTask>{test::conversationTask(1, session.id, AIOpsTaskStatus::verified)};
    return session;
}

TEST(AIOpsConversationRecordsTest, RecordsFollowTheirKeyTables)
{
    test::expectRecordCoding(fullConversation());
    test::expectRecordCoding(AIOpsMessageMetadata{Date::fromReferenceSeconds(12.5), true, true, false});
    test::expectRecordCoding(sampleConversation(2).evidence.front());
    test::expectRecordCoding(sampleConversation(2).replyModels->begin()->second);
}

TEST(AIOpsConversationRecordsTest, AbsentListsStayApartFromEmptyOnes)
{
    AIOpsConversationSession session = sampleConversation(3);
    session.replyModels.reset();
    session.messageMetadata.reset();
    const Json absent = json::encode(session);
    for (const char* key : {"tasks", "messageMetadata", "replyModels", "titleManuallyEdited"})
        EXPECT_FALSE(absent.contains(key)) << key;
    EXPECT_EQ(json::decode<AIOpsConversationSession>(absent), session);

    session.tasks = std::vector<AIOpsTask>{};
    session.replyModels = std::map<QString, AIReplyModelBinding>{};
    const QByteArray bytes = json::encodeBytes(session);
    EXPECT_TRUE(bytes.contains("\"tasks\":[]"));
    EXPECT_TRUE(bytes.contains("\"replyModels\":{}"));
    const auto back = json::decodeBytes<AIOpsConversationSession>(bytes);
    ASSERT_TRUE(back.tasks.has_value());
    EXPECT_TRUE(back.tasks->empty());
    EXPECT_EQ(back, session);
}

TEST(AIOpsConversationRecordsTest, UuidsAreWrittenUpperCaseAndReadInEitherCase)
{
    const AIOpsConversationSession session = sampleConversation(4);
    Json encoded = json::encode(session);
    const std::string id = encoded["id"].get<std::string>();
    EXPECT_EQ(QString::fromStdString(id), uuidText(session.id));
    EXPECT_EQ(QString::fromStdString(id), QString::fromStdString(id).toUpper());
    encoded["id"] = QString::fromStdString(id).toLower().toStdString();
    EXPECT_EQ(json::decode<AIOpsConversationSession>(encoded).id, session.id);

    encoded["contentTruncated"] = "false";
    EXPECT_THROW(json::decode<AIOpsConversationSession>(encoded), DecodingError);
}

TEST(AIOpsConversationRecordsTest, ANewConversationHasOnlyItsRequiredFields)
{
    const auto settings = test::installPrivateLanguageSettings();
    const AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(conversationUuid(7));
    EXPECT_EQ(session.id, conversationUuid(7));
    EXPECT_EQ(session.title, QStringLiteral("新对话"));
    EXPECT_FALSE(session.titleManuallyEdited.has_value());
    EXPECT_FALSE(session.tasks.has_value());
    EXPECT_FALSE(session.replyModels.has_value());
    EXPECT_TRUE(session.messages.empty());
    EXPECT_EQ(session.draft, QString());
    EXPECT_FALSE(session.contentTruncated);
    EXPECT_LT(std::abs(session.updatedAt.referenceSeconds() - Date::now().referenceSeconds()), 5.0);
    EXPECT_EQ(json::encode(session).size(), 8u);
}

TEST(AIOpsConversationRecordsTest, BindingTexts)
{
    const QString officialHost = TarnwickOfficialModel::baseURL().host();
    struct Case {
        QString provider;
        QString model;
        QString host;
        bool official;
        QString displayName;
    };
    const std::vector<Case> cases{
        {QStringLiteral("deepseek"), QStringLiteral("deepseek-chat"), QStringLiteral("api.deepseek.com"), false,
         QStringLiteral("DeepSeek · deepseek-chat")},
        {QStringLiteral("acme"), QStringLiteral("m1"), QStringLiteral("gw.example"), false, QStringLiteral("acme · m1")},
        {QStringLiteral("deepseek"), QStringLiteral("tarnwick-flash"), QStringLiteral("gw.example"), false,
         QStringLiteral("DeepSeek · tarnwick-flash")},
        {QStringLiteral("deepseek"), QStringLiteral("tarnwick-flash"), officialHost, true,
         TarnwickOfficialModel::profileName()},
        {QStringLiteral("deepseek"), QStringLiteral("deepseek-chat"), officialHost, false,
         QStringLiteral("DeepSeek · deepseek-chat")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.toStdString() + " @ " + c.host.toStdString());
        const AIReplyModelBinding binding{conversationUuid(1), c.provider, c.model, c.host, false};
        EXPECT_EQ(binding.isOfficialModel(), c.official);
        EXPECT_EQ(binding.displayName(), c.displayName);
        if (c.official) {
            EXPECT_EQ(binding.connectionSummary(), QStringLiteral("本轮使用 Tarnwick 官方 AI。"));
            EXPECT_TRUE(binding.identityReply().startsWith(QStringLiteral("我是 **Tarnwick 官方 AI**")));
        } else {
            EXPECT_EQ(binding.connectionSummary(),
                      QStringLiteral("本轮请求配置：") + c.displayName + QStringLiteral("；端点：") + c.host
                          + QStringLiteral("。兼容网关的上游模型由网关决定，客户端不能验证模型权重。"));
            EXPECT_TRUE(binding.identityInstructions().contains(QStringLiteral("；API 端点主机：") + c.host));
            EXPECT_TRUE(binding.identityReply().startsWith(QStringLiteral("当前请求配置是 **") + c.displayName
                                                           + QStringLiteral("**，API 端点为 `") + c.host + u'`'));
        }
    }
}

TEST(AIOpsConversationRecordsTest, BindingOfAProfileTakesItsEndpointHost)
{
    AIModelConfiguration profile;
    profile.id = conversationUuid(8);
    profile.provider = QStringLiteral("openai");
    profile.model = QStringLiteral("gpt-x");
    profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.example.com:8443/v1"));
    const auto binding = AIReplyModelBinding::make(profile, true);
    EXPECT_EQ(binding, (AIReplyModelBinding{conversationUuid(8), QStringLiteral("openai"), QStringLiteral("gpt-x"),
                                            QStringLiteral("api.example.com"), true}));

    profile.endpoint = AIModelEndpoint::fromUrl(QUrl(QStringLiteral("urn:isbn:1")));
    EXPECT_EQ(AIReplyModelBinding::make(profile).endpointHost, QStringLiteral("未知端点"));
}

TEST(AIOpsConversationRecordsTest, ModelIdentityQuestions)
{
    const std::vector<std::pair<QString, bool>> cases{
        {QStringLiteral("  What Model Are You? "), true},
        {QStringLiteral("WHICH model are you"), true},
        {QStringLiteral("你运行在什么环境？"), true},
        {QStringLiteral("你是什么模型，运行在什么环境"), true},
        {QStringLiteral("你是什么模型\n你运行在什么环境。"), true},
        {QStringLiteral("你用的是什么模型!!"), true},
        {QStringLiteral("你是什么模型呢"), false},
        {QStringLiteral("what's model are you"), false},
        {QStringLiteral("what model are you using"), false},
        {QString(), false},
    };
    for (const auto& [prompt, expected] : cases)
        EXPECT_EQ(isModelIdentityQuestion(prompt), expected) << prompt.toStdString();
}

} // namespace
} // namespace tw
