// What an evidence card says about each asset: the status line and its tone
// on both sides of the 60-second freshness limit, archived against live,
// the sample-time line, and the titles of tools and collection results.

#include "ai/history/AIOpsToolEvidenceTexts.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

// A fixed moment in place of the clock. Sample times are set relative to it and freshness() is
// asked about it, so ages such as 60.001 s are exact and the results do not depend on when the
// tests run.
const Date now = Date::fromReferenceSeconds(800000000);

// Builds one asset sampled ageSeconds before now. A negative age puts the sample after now, and
// std::nullopt leaves the time out, which is not the same as age 0. The source is always left
// unset; a test that needs one assigns it afterwards.
AIOpsEvidenceAsset asset(std::optional<double> ageSeconds, AICollectionResult collection = AICollectionResult::observed,
                         std::optional<AIObservationStatus> status = AIObservationStatus::ok)
{
    std::optional<Date> sampledAt;
    if (ageSeconds)
        sampledAt = now.addingSeconds(-*ageSeconds);
    return {*AIAssetID::make(AIAssetKind::linuxHost, u"linux:web-01"), QStringLiteral("web-01"), std::nullopt,
            sampledAt, status, collection};
}

TEST(AIOpsToolEvidenceTexts, StatusAcrossTheFreshnessLimit)
{
    struct Case {
        const char* name;
        AIOpsEvidenceAsset asset;
        bool historical;
        AIFreshness freshness;
        const char* line;
        AIOpsEvidenceTone tone;
    };
    // The limit is inclusive: 60 s is fresh and 60.001 s is stale. A sample time after now, even
    // by a millisecond, or a collection that did not finish makes the freshness unknown, whatever
    // status was stored. Archived evidence uses the same wording whether fresh or stale and keeps
    // the secondary tone. The positive, caution and critical tones appear only for live, fresh
    // samples; a missing status reads like an unknown one.
    const Case cases[] = {
        {"just sampled", asset(0), false, AIFreshness::fresh, "近期采样：正常", AIOpsEvidenceTone::positive},
        {"60 s is fresh", asset(60), false, AIFreshness::fresh, "近期采样：正常", AIOpsEvidenceTone::positive},
        {"60.001 s is stale", asset(60.001), false, AIFreshness::stale, "样本已过期 · 当时状态：正常",
         AIOpsEvidenceTone::secondary},
        {"61 s is stale", asset(61), false, AIFreshness::stale, "样本已过期 · 当时状态：正常",
         AIOpsEvidenceTone::secondary},
        {"sampled after now", asset(-0.001), false, AIFreshness::unknown, "状态未知 · 采样时间缺失或异常",
         AIOpsEvidenceTone::secondary},
        {"no sample time", asset(std::nullopt), false, AIFreshness::unknown, "状态未知 · 采样时间缺失或异常",
         AIOpsEvidenceTone::secondary},
        {"not observed, with a time", asset(5, AICollectionResult::timedOut), false, AIFreshness::unknown,
         "状态未知 · 采集未完成", AIOpsEvidenceTone::secondary},
        {"archived and fresh", asset(5), true, AIFreshness::fresh, "当时状态：正常", AIOpsEvidenceTone::secondary},
        {"archived and stale", asset(600), true, AIFreshness::stale, "当时状态：正常", AIOpsEvidenceTone::secondary},
        {"degraded", asset(5, AICollectionResult::observed, AIObservationStatus::degraded), false,
         AIFreshness::fresh, "近期采样：降级", AIOpsEvidenceTone::caution},
        {"failed", asset(5, AICollectionResult::observed, AIObservationStatus::failed), false, AIFreshness::fresh,
         "近期采样：异常", AIOpsEvidenceTone::critical},
        {"unknown status", asset(5, AICollectionResult::observed, AIObservationStatus::unknown), false,
         AIFreshness::fresh, "近期采样：未知", AIOpsEvidenceTone::secondary},
        {"no status", asset(5, AICollectionResult::observed, std::nullopt), false, AIFreshness::fresh,
         "近期采样：未知", AIOpsEvidenceTone::secondary},
    };
    for (const Case& c : cases) {
        // The freshness is worked out once and handed to both text functions, as they take it as
        // an argument. Checking it first tells a wrong limit apart from wrong wording.
        const AIFreshness freshness = c.asset.freshness(now);
        EXPECT_EQ(freshness, c.freshness) << c.name;
        EXPECT_EQ(AIOpsToolEvidenceTexts::statusLine(c.asset, freshness, c.historical), QString::fromUtf8(c.line))
            << c.name;
        EXPECT_EQ(AIOpsToolEvidenceTexts::statusTone(c.asset, freshness, c.historical), c.tone) << c.name;
    }
}

TEST(AIOpsToolEvidenceTexts, SampleTimeLine)
{
    // A fixed locale keeps the date format from following the settings of the machine.
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    const AIOpsEvidenceAsset none = asset(std::nullopt);
    EXPECT_EQ(AIOpsToolEvidenceTexts::sampleTimeLine(none, none.freshness(now), locale), QStringLiteral("未记录采样时间"));

    const AIOpsEvidenceAsset fresh = asset(10);
    const QString freshLine = AIOpsToolEvidenceTexts::sampleTimeLine(fresh, fresh.freshness(now), locale);
    EXPECT_TRUE(freshLine.startsWith(QStringLiteral("采样于 "))) << freshLine.toStdString();
    // Only the year is looked for, since the rest of the format is left to the locale. It is taken
    // in local time because near New Year the UTC year can differ from the local one.
    EXPECT_TRUE(freshLine.contains(QString::number(fresh.sampledAt->toDateTime().toLocalTime().date().year())));

    // An hour is well past the freshness limit, yet the line keeps its normal opening: age alone
    // does not make a sample time odd.
    const AIOpsEvidenceAsset stale = asset(3600);
    EXPECT_TRUE(AIOpsToolEvidenceTexts::sampleTimeLine(stale, stale.freshness(now), locale).startsWith(QStringLiteral("采样于 ")));

    // A time after now, or one kept for a collection that did not finish.
    for (const AIOpsEvidenceAsset& odd : {asset(-30), asset(5, AICollectionResult::unreachable)})
        EXPECT_TRUE(AIOpsToolEvidenceTexts::sampleTimeLine(odd, odd.freshness(now), locale)
                        .startsWith(QStringLiteral("采样时间异常：")));
}

TEST(AIOpsToolEvidenceTexts, ToolAndCollectionTitles)
{
    // The four tools without a title of their own share the general one, so a tool missing from
    // the titles still gets a readable text.
    const std::pair<AIReadToolName, const char*> tools[] = {
        {AIReadToolName::listAssets, "列出授权资产"},
        {AIReadToolName::getAssetStatus, "读取资产状态"},
        {AIReadToolName::getRecentPVETasks, "只读工具"},
        {AIReadToolName::getSystemdStatus, "读取 systemd 状态"},
        {AIReadToolName::getSystemdJournal, "只读工具"},
        {AIReadToolName::getDockerStatus, "读取 Docker 状态"},
        {AIReadToolName::getDockerLogs, "只读工具"},
        {AIReadToolName::probeEndpoint, "只读工具"},
    };
    for (const auto& [tool, title] : tools)
        EXPECT_EQ(AIOpsToolEvidenceTexts::toolTitle(tool), QString::fromUtf8(title)) << title;

    // The result is optional because a card may have none recorded. That case has its own title
    // and symbol and must not be mixed up with notConfigured, where a result was recorded.
    struct Collection {
        std::optional<AICollectionResult> result;
        const char* title;
        const char* symbol;
    };
    const Collection collections[] = {
        {AICollectionResult::observed, "已采集", "checkmark.circle"},
        {AICollectionResult::permissionDenied, "权限不足", "lock"},
        {AICollectionResult::unreachable, "无法连接", "network.slash"},
        {AICollectionResult::timedOut, "超时", "clock"},
        {AICollectionResult::notConfigured, "未配置", "gearshape"},
        {AICollectionResult::sourceError, "来源出错", "exclamationmark.triangle"},
        {std::nullopt, "未记录", "questionmark.circle"},
    };
    for (const Collection& c : collections) {
        EXPECT_EQ(AIOpsToolEvidenceTexts::collectionTitle(c.result), QString::fromUtf8(c.title));
        EXPECT_EQ(AIOpsToolEvidenceTexts::collectionSymbol(c.result), QString::fromUtf8(c.symbol));
    }

    AIOpsEvidenceAsset sourced = asset(5);
    // The helper sets no source, so the line has to say so instead of being left blank.
    EXPECT_EQ(AIOpsToolEvidenceTexts::sourceLine(sourced), QStringLiteral("来源未记录"));
    // With a source set, the line joins its kind and its text with a middle dot; the colon inside
    // the text is kept as it is.
    sourced.source = AIObservationSource::make(AIObservationSourceKind::linux, u"web-01:/proc");
    EXPECT_EQ(AIOpsToolEvidenceTexts::sourceLine(sourced), QStringLiteral("来源：linux · web-01:/proc"));
}

} // namespace
} // namespace tw
