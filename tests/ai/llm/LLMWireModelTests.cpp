#include "ai/llm/LLMConnection.h"
#include "ai/llm/LLMError.h"
#include "ai/llm/LLMLanguageBundle.h"
#include "ai/llm/LLMMessage.h"
#include "ai/llm/LLMStreamEvent.h"
#include "foundation/SettingsStore.h"
#include "support/JsonRecordChecks.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(LLMWireModel, ProviderAndProtocolRawValues)
{
    EXPECT_EQ(llmProviderFromRawValue(u"openAI"), LLMProvider::openAI);
    EXPECT_EQ(llmProviderFromRawValue(u"openai"), std::nullopt);
    EXPECT_EQ(llmProviderFromRawValue(u"OpenAI"), std::nullopt);
    QStringList raw;
    for (const auto provider : allLLMProviders()) {
        raw.append(rawValue(provider));
        EXPECT_EQ(llmProviderFromRawValue(rawValue(provider)), provider);
    }
    EXPECT_EQ(raw.join(u','), u"openAI,anthropic,deepseek,kimi,glm,custom");
    QStringList protocols;
    for (const auto protocol : allLLMProtocols())
        protocols.append(rawValue(protocol));
    EXPECT_EQ(protocols.join(u','), u"responses,chatCompletions,anthropicMessages");
    EXPECT_EQ(llmRoleFromRawValue(u"assistant"), LLMRole::assistant);
    EXPECT_EQ(llmRoleFromRawValue(u"system"), std::nullopt);
}

TEST(LLMWireModel, ProviderDefaults)
{
    EXPECT_EQ(defaultBaseURL(LLMProvider::custom), QString());
    EXPECT_TRUE(defaultBaseURL(LLMProvider::glm).endsWith(u"/api/paas/v4"));
    for (const auto provider : allLLMProviders()) {
        if (provider == LLMProvider::custom)
            continue;
        const QString base = defaultBaseURL(provider);
        SCOPED_TRACE(base.toStdString());
        EXPECT_TRUE(base.startsWith(u"https://"));
        EXPECT_FALSE(base.endsWith(u'/'));
    }
    EXPECT_EQ(defaultProtocol(LLMProvider::openAI), LLMProtocol::responses);
    EXPECT_EQ(defaultProtocol(LLMProvider::anthropic), LLMProtocol::anthropicMessages);
    EXPECT_EQ(defaultProtocol(LLMProvider::kimi), LLMProtocol::chatCompletions);
}

TEST(LLMWireModel, RecordsCodeAsTheirStoredForms)
{
    test::expectRecordCoding(LLMConnection{"C3D1E0F2-0000-4000-8000-000000000001", "Work", LLMProvider::deepseek,
                                           "https://api.example.com/v1", "deepseek-chat",
                                           LLMProtocol::chatCompletions, 0.7, 2000});
    test::expectRecordCoding(LLMMessage{"m1", LLMRole::assistant, "hi", "thinking"});
    test::expectRecordCoding(LLMUsage{10, 5, 15});

    EXPECT_EQ(json::serialize(json::encode(LLMUsage{})), "{}");
    EXPECT_EQ(json::decodeBytes<LLMUsage>("{}"), LLMUsage{});
    // An empty reasoning is still written, and required when read.
    EXPECT_EQ(json::serialize(json::encode(LLMMessage{"m", LLMRole::user, "q", ""})),
              R"({"id":"m","reasoning":"","role":"user","text":"q"})");
    EXPECT_THROW(json::decodeBytes<LLMMessage>(R"({"id":"m","role":"user","text":"q"})"), DecodingError);
    EXPECT_THROW(json::decodeBytes<LLMMessage>(R"({"id":"m","role":"system","text":"q","reasoning":""})"),
                 DecodingError);
    const QByteArray connection =
        R"({"id":"a","name":"n","provider":"openai","baseURL":"https://x","model":"m","apiProtocol":"responses"})";
    EXPECT_THROW(json::decodeBytes<LLMConnection>(connection), DecodingError);
    const auto decoded = json::decodeBytes<LLMConnection>(
        R"({"id":"a","name":"n","provider":"openAI","baseURL":"https://x","model":"m","apiProtocol":"responses","extra":1})");
    EXPECT_EQ(decoded.temperature, std::nullopt);
    EXPECT_EQ(decoded.maxOutputTokens, std::nullopt);
}

TEST(LLMWireModel, StreamEventsCompareByCaseAndPayload)
{
    EXPECT_EQ(LLMStreamEvent::finished(), LLMStreamEvent::finished());
    EXPECT_NE(LLMStreamEvent::textDelta("a"), LLMStreamEvent::reasoningDelta("a"));
    EXPECT_EQ(LLMStreamEvent::usage({1, 2, 3}), LLMStreamEvent::usage({1, 2, 3}));
    EXPECT_NE(LLMStreamEvent::usage({1, 2, 3}), LLMStreamEvent::usage({1, 2, std::nullopt}));
}

TEST(LLMWireModel, ErrorsCompareByCaseAndStatus)
{
    EXPECT_EQ(LLMError::http(500), LLMError::http(500));
    EXPECT_FALSE(LLMError::http(500) == LLMError::http(502));
    EXPECT_EQ(LLMError::network(), LLMError::network());
    EXPECT_FALSE(LLMError::network() == LLMError::incomplete());
    EXPECT_EQ(LLMError::http(429).statusCode(), 429);
    EXPECT_EQ(LLMError::network().statusCode(), std::nullopt);
}

class LLMLanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_ = test::installPrivateLanguageSettings();
        settings_->remove(QStringLiteral("language"));
        ASSERT_TRUE(tables_.isValid());
        setLocalizationDirectoryOverride(tables_.path());
        setSystemPreferredLanguagesOverride(QStringList{});
        addTable("en", R"({"连接提前结束，回复未完成。":"The connection ended early.",
                          "模型服务返回 HTTP %lld。请检查 API Key、模型和服务状态。":"HTTP %lld from the model service."})");
        addTable("ja", R"({"连接提前结束，回复未完成。":"接続が途中で終了しました。"})");
    }
    void TearDown() override
    {
        setLocalizationDirectoryOverride(std::nullopt);
        setSystemPreferredLanguagesOverride(std::nullopt);
        test::installPrivateLanguageSettings();
    }
    void addTable(const QString& code, const QByteArray& json)
    {
        ASSERT_TRUE(QDir(tables_.path()).mkpath(code));
        QFile file(tables_.path() + u'/' + code + u"/ai.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }
    void choose(const QString& choice) { settings_->setString(QStringLiteral("language"), choice); }

    QTemporaryDir tables_;
    std::shared_ptr<SettingsStore> settings_;
};

TEST_F(LLMLanguageTest, TheStoredChoiceThenExactPreferredLanguagesThenEnglish)
{
    struct Case {
        const char* stored; // nullptr: nothing stored
        QStringList preferred;
        const char* code;
    };
    const Case cases[] = {
        {"ja", {"de-DE"}, "ja"},
        {"zh-hans", {"de-DE"}, "de"},   // letter case matters for the stored choice
        {"system", {"fr-CA", "ja"}, "fr"},
        {nullptr, {"ko"}, "ko"},
        {"klingon", {"th"}, "th"},
        {"system", {"pt", "nb-NO"}, "en"}, // Portuguese without a region is not pt-BR
        {"system", {"pt-BR"}, "pt-BR"},
        {"system", {}, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + " / " + c.preferred.join(u',').toStdString());
        if (c.stored)
            choose(QString::fromLatin1(c.stored));
        else
            settings_->remove(QStringLiteral("language"));
        setSystemPreferredLanguagesOverride(c.preferred);
        EXPECT_EQ(llmLanguageCode(), QString::fromLatin1(c.code));
    }
}

TEST_F(LLMLanguageTest, ErrorTextsComeFromTheLanguagesTableOrShowTheKey)
{
    choose("ja");
    EXPECT_EQ(LLMError::unexpectedEOF().errorDescription(), u"接続が途中で終了しました。");
    // A missing entry shows the Chinese key; a language without a table too.
    EXPECT_EQ(LLMError::network().errorDescription(), u"无法连接模型服务，请检查网络和连接设置。");
    choose("de");
    EXPECT_EQ(LLMError::unexpectedEOF().errorDescription(), u"连接提前结束，回复未完成。");
    EXPECT_EQ(LLMError::http(404).errorDescription(), u"模型服务返回 HTTP 404。请检查 API Key、模型和服务状态。");
    choose("en");
    EXPECT_EQ(LLMError::http(404).errorDescription(), u"HTTP 404 from the model service.");
    EXPECT_EQ(LLMError::unexpectedEOF().userMessage(), u"The connection ended early.");
}

// The provider's own words in an error body, by the shapes the provider
// families document, made safe to show.
TEST(LLMErrorTexts, TheProvidersMessageInItsErrorBody)
{
    const QString key = QStringLiteral("k3y-Zq8w1Lm4Np7Rt2Vx");
    struct Case {
        const char* name;
        QByteArray body;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"OpenAI-compatible", R"({"error":{"message":"The model `gpt-x` does not exist","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
         QStringLiteral("The model `gpt-x` does not exist")},
        {"Anthropic", R"({"type":"error","error":{"type":"api_error","message":"Internal server error"},"request_id":"req_1"})",
         QStringLiteral("Internal server error")},
        {"Gemini", R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})",
         QStringLiteral("API key not valid. Please pass a valid API key.")},
        {"Gemini, in an array", R"([{"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}}])",
         QStringLiteral("The model is overloaded.")},
        {"a plain error string", R"({"error":"model 'llama9' not found"})", QStringLiteral("model 'llama9' not found")},
        {"a top-level message", R"({"code":"InvalidParameter","message":"模型不存在","request_id":"r"})", QStringLiteral("模型不存在")},
        {"a detail", R"({"detail":"Not Found"})", QStringLiteral("Not Found")},
        {"not JSON", "<html><body>502 Bad Gateway</body></html>", QString()},
        {"no message", R"({"error":{"code":500}})", QString()},
        {"empty", "", QString()},
        {"controls, direction and zero-width characters, white space",
         "{\"error\":{\"message\":\"bad\\u202e gateway\\u0000\\u200b\\r\\n\\tnow \\u2066x\\u2069\"}}",
         QStringLiteral("bad gateway now x")},
        {"the request's key and a bearer token",
         QByteArray(R"({"error":{"message":"Incorrect API key provided: )") + key.toUtf8()
             + R"(; header Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123"}})",
         QStringLiteral("Incorrect API key provided: [REDACTED]; header Authorization: Bearer [REDACTED]")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(providerErrorMessage(c.body, key), c.shown) << c.name;

    // A long message is cut to the limit, with a mark that more followed.
    const QString cut = providerErrorMessage(QByteArray(R"({"error":{"message":")") + QByteArray(2000, 'a') + "\"}}");
    EXPECT_EQ(cut.size(), providerMessageLimit);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…")));

    // The error shows the status text and then the provider's words.
    EXPECT_EQ(LLMError::http(500, QStringLiteral("Internal server error")).errorDescription(),
              QStringLiteral("模型服务返回 HTTP 500。请检查 API Key、模型和服务状态。 服务说明：Internal server error"));
    EXPECT_EQ(LLMError::http(500, QStringLiteral("x")), LLMError::http(500));
}

TEST(LLMErrorTexts, StatusTexts)
{
    const QString auth = LLMError::http(401).errorDescription();
    EXPECT_EQ(auth, u"模型服务拒绝了认证。请检查 API Key；使用 Tarnwick 官方模型时请重新登录账号。");
    EXPECT_EQ(LLMError::http(403).errorDescription(), auth);
    EXPECT_EQ(LLMError::http(429).errorDescription(), u"请求过于频繁，请稍等片刻再试。");
    EXPECT_TRUE(LLMError::http(503).errorDescription().startsWith(u"AI 服务暂时不可用"));
    EXPECT_TRUE(LLMError::http(402).errorDescription().contains(u"API Key"));
    EXPECT_EQ(LLMError::http(500).errorDescription(), u"模型服务返回 HTTP 500。请检查 API Key、模型和服务状态。");
    // Every case has its own text.
    QSet<QString> texts;
    for (int k = static_cast<int>(LLMError::Kind::invalidConnection); k <= static_cast<int>(LLMError::Kind::network);
         ++k)
        texts.insert(LLMError(static_cast<LLMError::Kind>(k)).errorDescription());
    EXPECT_EQ(texts.size(), 10);
    EXPECT_FALSE(texts.contains(QString()));
}

TEST(LLMErrorMapping, NormalizeKeepsCancellationAndLLMErrors)
{
    const auto kind = [](std::exception_ptr failure) -> std::string {
        try {
            std::rethrow_exception(normalizeLLMError(failure));
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const LLMError& error) {
            return error == LLMError::network() ? "network" : error == LLMError::http(418) ? "http418" : "other";
        } catch (...) {
            return "unknown";
        }
    };
    EXPECT_EQ(kind(std::make_exception_ptr(CancellationError())), "cancelled");
    EXPECT_EQ(kind(std::make_exception_ptr(LLMError::http(418))), "http418");
    EXPECT_EQ(kind(std::make_exception_ptr(std::runtime_error("socket closed"))), "network");
    EXPECT_EQ(kind(std::make_exception_ptr(DecodingError("x", "y"))), "network");
}

} // namespace
} // namespace tw
