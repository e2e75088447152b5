// The product's own model: the profile that stands for it and the checks
// that decide whether a profile or host is official (and so whether an
// account token may go there).
#include "ai/models/TarnwickOfficialModel.h"
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

namespace Official = TarnwickOfficialModel;

AIModelConfiguration onEndpoint(const QString& text)
{
    AIModelConfiguration configuration = Official::configuration(makeUuid(), Official::Tier::flash);
    const auto endpoint = AIModelEndpoint::fromText(text);
    EXPECT_TRUE(endpoint) << text.toStdString();
    configuration.endpoint = endpoint.value_or(AIModelEndpoint());
    return configuration;
}

TEST(TarnwickOfficialModelTest, ProfileIsVerifiedForItsOwnFingerprint)
{
    const QUuid id = makeUuid();
    const AIModelConfiguration reasoner = Official::configuration(id, Official::Tier::reasoner);
    EXPECT_EQ(reasoner.id, id);
    EXPECT_EQ(reasoner.model, QStringLiteral("tarnwick-reasoner"));
    EXPECT_EQ(reasoner.provider, QStringLiteral("deepseek"));
    EXPECT_EQ(reasoner.apiProtocol, LLMProtocol::chatCompletions);
    EXPECT_EQ(reasoner.endpoint.text(), Official::baseURL().toString());
    EXPECT_EQ(reasoner.name, Official::profileName());
    EXPECT_FALSE(reasoner.networkRoute);
    EXPECT_FALSE(reasoner.toolCapability);
    ASSERT_TRUE(reasoner.toolVerification);
    EXPECT_EQ(reasoner.toolVerification->capability, AIModelToolCapability::supported);
    EXPECT_EQ(reasoner.toolVerification->fingerprint, reasoner.fingerprint());
    EXPECT_EQ(reasoner.effectiveToolCapability(), AIModelToolCapability::supported);
    EXPECT_NO_THROW(reasoner.validate());
    EXPECT_TRUE(Official::isOfficialEndpoint(reasoner));

    // Two builds differ only in the time of the verification.
    AIModelConfiguration again = Official::configuration(id, Official::Tier::reasoner);
    again.toolVerification->verifiedAt = reasoner.toolVerification->verifiedAt;
    EXPECT_EQ(again, reasoner);
    EXPECT_EQ(Official::configuration(id, Official::Tier::flash).model, QStringLiteral("tarnwick-flash"));
}

TEST(TarnwickOfficialModelTest, OnlyTheTwoGatewayBasesAreOfficial)
{
    const QString base = Official::baseURL().toString();
    ASSERT_EQ(Official::alternateBaseURLs().size(), 1u);
    const QString alternate = Official::alternateBaseURLs().front().toString();
    EXPECT_TRUE(base.startsWith(u"https://"));
    EXPECT_TRUE(base.endsWith(u"/v1/ai/openai"));
    EXPECT_TRUE(alternate.endsWith(u"/v1/ai/openai"));
    EXPECT_NE(Official::baseURL().host(), Official::alternateBaseURLs().front().host());
    EXPECT_EQ(Official::chatCompletionsURL().toString(), base + QStringLiteral("/chat/completions"));

    const QString host = Official::baseURL().host();
    struct Case {
        QString endpoint;
        bool official;
    };
    const Case cases[] = {
        {base, true},
        {base + u'/', true},
        {base + QStringLiteral("//"), true},
        {alternate, true},
        {alternate + u'/', true},
        {base + QStringLiteral("/chat/completions"), false},
        {base + QStringLiteral("?x=1"), false},
        {QString(base).replace(host, host.toUpper()), false},
        {QString(base).replace(host, host + QStringLiteral(":443")), false},
        {QString(base).replace(QStringLiteral("https://"), QStringLiteral("http://")), false},
        {QString(base).replace(host, QStringLiteral("evil.example")), false},
        {QString(base).replace(host, host + QStringLiteral(".evil.example")), false},
        {QStringLiteral("https://evil.example/") + base, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint.toStdString());
        EXPECT_EQ(Official::isOfficialEndpoint(onEndpoint(c.endpoint)), c.official);
    }

    EXPECT_TRUE(Official::isOfficialHost(host));
    EXPECT_TRUE(Official::isOfficialHost(Official::alternateBaseURLs().front().host()));
    EXPECT_FALSE(Official::isOfficialHost(std::nullopt));
    EXPECT_FALSE(Official::isOfficialHost(host.toUpper()));
    EXPECT_FALSE(Official::isOfficialHost(QStringLiteral("api.deepseek.com")));
}

TEST(TarnwickOfficialModelTest, APinnedDeploymentBaseIsTheOnlyOfficialAddress)
{
    const QString fixedBase = Official::baseURL().toString();
    const QString fixedAlternate = Official::alternateBaseURLs().front().toString();
    const QString base = QStringLiteral("https://127.0.0.1:8443/v1/ai/openai");
    {
        const auto pin = Official::GatewayPin::take(QUrl(base));
        ASSERT_TRUE(pin);
        EXPECT_EQ(Official::baseURL().toString(), base);
        EXPECT_TRUE(Official::alternateBaseURLs().empty());
        EXPECT_EQ(Official::chatCompletionsURL().toString(), base + QStringLiteral("/chat/completions"));
        EXPECT_EQ(Official::configuration(makeUuid(), Official::Tier::flash).endpoint.text(), base);

        // While it lives nothing else is pinned, nor is the pinned one again.
        EXPECT_FALSE(Official::GatewayPin::take(QUrl(QStringLiteral("https://evil.example/v1/ai/openai"))));
        EXPECT_FALSE(Official::GatewayPin::take(QUrl(base)));
        EXPECT_EQ(Official::baseURL().toString(), base);

        struct Case {
            QString endpoint;
            bool official;
        };
        const Case cases[] = {
            {base, true},
            {base + u'/', true},
            {fixedBase, false},
            {fixedAlternate, false},
            {QStringLiteral("https://127.0.0.1:8444/v1/ai/openai"), false},
            {QStringLiteral("https://127.0.0.1/v1/ai/openai"), false},
            {QStringLiteral("http://127.0.0.1:8443/v1/ai/openai"), false},
            {QStringLiteral("https://localhost:8443/v1/ai/openai"), false},
            {QStringLiteral("https://127.0.0.2:8443/v1/ai/openai"), false},
            {base + QStringLiteral("/chat/completions"), false},
            {QStringLiteral("https://127.0.0.1:8443/v2/ai/openai"), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.endpoint.toStdString());
            EXPECT_EQ(Official::isOfficialEndpoint(onEndpoint(c.endpoint)), c.official);
        }
        EXPECT_TRUE(Official::isOfficialHost(QStringLiteral("127.0.0.1")));
        EXPECT_FALSE(Official::isOfficialHost(QUrl(fixedBase).host()));
    }
    // The fixed bases stand again once the pin is gone.
    EXPECT_EQ(Official::baseURL().toString(), fixedBase);
    EXPECT_EQ(Official::alternateBaseURLs().size(), 1u);
    EXPECT_TRUE(Official::isOfficialEndpoint(onEndpoint(fixedAlternate)));
    EXPECT_FALSE(Official::isOfficialEndpoint(onEndpoint(base)));
}

TEST(TarnwickOfficialModelTest, OnlyAnHTTPSGatewayBaseCanBePinned)
{
    const char* refused[] = {
        "http://127.0.0.1:8443/v1/ai/openai",
        "https://127.0.0.1:8443/v1/ai/openai/",
        "https://127.0.0.1:8443/v1/ai",
        "https://127.0.0.1:8443/v1/ai/openai?x=1",
        "https://127.0.0.1:8443/v1/ai/openai#f",
        "https://user@127.0.0.1:8443/v1/ai/openai",
        "https:///v1/ai/openai",
        "/v1/ai/openai",
        "",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Official::GatewayPin::take(QUrl(QString::fromLatin1(text))));
    }
    EXPECT_TRUE(Official::GatewayPin::take(QUrl(QStringLiteral("https://cloud.example.test/api/v1/ai/openai"))));
    EXPECT_EQ(Official::alternateBaseURLs().size(), 1u) << "the refused pins changed nothing";
}

TEST(TarnwickOfficialModelTest, TiersAndTexts)
{
    EXPECT_EQ(Official::tier(u"tarnwick-flash"), Official::Tier::flash);
    EXPECT_EQ(Official::tier(u"tarnwick-reasoner"), Official::Tier::reasoner);
    EXPECT_EQ(Official::tier(u"TARNWICK-FLASH"), std::nullopt);
    EXPECT_EQ(Official::allTiers.front(), Official::Tier::flash);
    EXPECT_EQ(Official::displayName(Official::Tier::reasoner), QStringLiteral("深度推理"));
    EXPECT_EQ(Official::detail(Official::Tier::flash), QStringLiteral("响应快，适合日常排障"));
    EXPECT_EQ(Official::profileName(), QStringLiteral("Tarnwick 官方"));
    EXPECT_TRUE(Official::AccessError::signedOut().userMessage().contains(u"API Key"));
}

} // namespace
} // namespace tw
