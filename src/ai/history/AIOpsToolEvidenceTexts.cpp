#include "ai/history/AIOpsToolEvidenceTexts.h"

#include "foundation/AppLanguage.h"

namespace tw {
namespace {

// The abbreviated date of the locale: "Dec 19, 2026", "2026年12月19日".
QString abbreviatedDateFormat(const QLocale& locale)
{
    switch (locale.language()) {
    case QLocale::Chinese:
    case QLocale::Japanese: return QStringLiteral("yyyy年M月d日");
    case QLocale::Korean: return QStringLiteral("yyyy년 M월 d일");
    default: return QStringLiteral("MMM d, yyyy");
    }
}

bool writesDayPeriod(const QLocale& locale)
{
    return locale.timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
}

} // namespace

QString AIOpsToolEvidenceTexts::toolTitle(AIReadToolName tool)
{
    switch (tool) {
    case AIReadToolName::listAssets: return localized("列出授权资产");
    case AIReadToolName::getAssetStatus: return localized("读取资产状态");
    case AIReadToolName::getSystemdStatus: return localized("读取 systemd 状态");
    case AIReadToolName::getDockerStatus: return localized("读取 Docker 状态");
    case AIReadToolName::getRecentPVETasks:
    case AIReadToolName::getSystemdJournal:
    case AIReadToolName::getDockerLogs:
    case AIReadToolName::probeEndpoint: break;
    }
    return localized("只读工具");
}

QString AIOpsToolEvidenceTexts::collectionTitle(std::optional<AICollectionResult> collection)
{
    if (!collection)
        return localized("未记录");
    switch (*collection) {
    case AICollectionResult::observed: return localized("已采集");
    case AICollectionResult::permissionDenied: return localized("权限不足");
    case AICollectionResult::unreachable: return localized("无法连接");
    case AICollectionResult::timedOut: return localized("超时");
    case AICollectionResult::notConfigured: return localized("未配置");
    case AICollectionResult::sourceError: return localized("来源出错");
    }
    return localized("未记录");
}

QString AIOpsToolEvidenceTexts::collectionSymbol(std::optional<AICollectionResult> collection)
{
    if (!collection)
        return QStringLiteral("questionmark.circle");
    switch (*collection) {
    case AICollectionResult::observed: return QStringLiteral("checkmark.circle");
    case AICollectionResult::permissionDenied: return QStringLiteral("lock");
    case AICollectionResult::unreachable: return QStringLiteral("network.slash");
    case AICollectionResult::timedOut: return QStringLiteral("clock");
    case AICollectionResult::notConfigured: return QStringLiteral("gearshape");
    case AICollectionResult::sourceError: return QStringLiteral("exclamationmark.triangle");
    }
    return QStringLiteral("questionmark.circle");
}

QString AIOpsToolEvidenceTexts::statusTitle(std::optional<AIObservationStatus> status)
{
    if (!status)
        return localized("未知");
    switch (*status) {
    case AIObservationStatus::ok: return localized("正常");
    case AIObservationStatus::degraded: return localized("降级");
    case AIObservationStatus::failed: return localized("异常");
    case AIObservationStatus::unknown: break;
    }
    return localized("未知");
}

QString AIOpsToolEvidenceTexts::outcomeWord(AIOpsToolEvidence::Outcome outcome)
{
    return outcome == AIOpsToolEvidence::Outcome::rejected ? localized("宿主拒绝") : localized("宿主返回");
}

QString AIOpsToolEvidenceTexts::statusLine(const AIOpsEvidenceAsset& asset, AIFreshness freshness, bool isHistorical)
{
    if (asset.collection != AICollectionResult::observed)
        return localized("状态未知 · 采集未完成");
    if (freshness == AIFreshness::unknown)
        return localized("状态未知 · 采样时间缺失或异常");
    const QString status = statusTitle(asset.status);
    if (isHistorical)
        return localized("当时状态：%@", {status});
    if (freshness == AIFreshness::stale)
        return localized("样本已过期 · 当时状态：%@", {status});
    return localized("近期采样：%@", {status});
}

AIOpsEvidenceTone AIOpsToolEvidenceTexts::statusTone(const AIOpsEvidenceAsset& asset, AIFreshness freshness,
                                                    bool isHistorical)
{
    if (asset.collection != AICollectionResult::observed || freshness != AIFreshness::fresh || isHistorical
        || !asset.status)
        return AIOpsEvidenceTone::secondary;
    switch (*asset.status) {
    case AIObservationStatus::ok: return AIOpsEvidenceTone::positive;
    case AIObservationStatus::degraded: return AIOpsEvidenceTone::caution;
    case AIObservationStatus::failed: return AIOpsEvidenceTone::critical;
    case AIObservationStatus::unknown: break;
    }
    return AIOpsEvidenceTone::secondary;
}

QString AIOpsToolEvidenceTexts::sampleTimeLine(const AIOpsEvidenceAsset& asset, AIFreshness freshness,
                                               const QLocale& locale)
{
    if (!asset.sampledAt)
        return localized("未记录采样时间");
    const QDateTime local = asset.sampledAt->toDateTime().toLocalTime();
    const QString when = locale.toString(local.date(), abbreviatedDateFormat(locale)) + QLatin1Char(' ')
        + locale.toString(local.time(), QLocale::ShortFormat);
    return freshness == AIFreshness::unknown ? localized("采样时间异常：%@", {when}) : localized("采样于 %@", {when});
}

QString AIOpsToolEvidenceTexts::recordedTime(const Date& recordedAt, const QLocale& locale)
{
    const QDateTime local = recordedAt.toDateTime().toLocalTime();
    const QString time = writesDayPeriod(locale) ? QStringLiteral("h:mm:ss ap") : QStringLiteral("HH:mm:ss");
    const QString date = locale.language() == QLocale::Chinese || locale.language() == QLocale::Japanese
                             ? QStringLiteral("yyyy年M月d日 ")
                             : QStringLiteral("MMM d, yyyy ");
    return locale.toString(local, QString(date + time));
}

QString AIOpsToolEvidenceTexts::sourceLine(const AIOpsEvidenceAsset& asset)
{
    if (!asset.source)
        return localized("来源未记录");
    return localized("来源：%@", {QString(rawValue(asset.source->kind()) + QStringLiteral(" · ") + asset.source->key())});
}

} // namespace tw
