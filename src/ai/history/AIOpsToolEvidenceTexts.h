#pragma once

// What an evidence card of an investigation says, without widgets: the
// tool's title, the collection result with its symbol, the status of each
// asset judged against the card's moment (a sample is fresh while it is at
// most 60 s old; an archived card speaks of the state at the time of the
// sample), the sample time, and the tone the status line is drawn in.

#include "ai/history/AIOpsInvestigationRecord.h"

#include <QLocale>
#include <QString>

#include <optional>

namespace tw {

// The colour role of an asset's status line; the views map it onto the
// palette (secondary ink, positive green, caution amber, critical red).
enum class AIOpsEvidenceTone { secondary, positive, caution, critical };

struct AIOpsToolEvidenceTexts {
    AIOpsToolEvidenceTexts() = delete;

    // "列出授权资产", "读取资产状态", "读取 systemd 状态", "读取 Docker 状态";
    // "只读工具" for the tools without a title of their own.
    static QString toolTitle(AIReadToolName tool);
    // "已采集" ... "来源出错"; "未记录" when absent.
    static QString collectionTitle(std::optional<AICollectionResult> collection);
    static QString collectionSymbol(std::optional<AICollectionResult> collection);
    // "正常", "降级", "异常", "未知" (also when absent).
    static QString statusTitle(std::optional<AIObservationStatus> status);
    // "宿主返回" or "宿主拒绝".
    static QString outcomeWord(AIOpsToolEvidence::Outcome outcome);

    // The first rule that holds: not observed, unknown freshness, archived,
    // stale, fresh.
    static QString statusLine(const AIOpsEvidenceAsset& asset, AIFreshness freshness, bool isHistorical);
    // Secondary unless observed, fresh and live; then by status.
    static AIOpsEvidenceTone statusTone(const AIOpsEvidenceAsset& asset, AIFreshness freshness, bool isHistorical);
    // "未记录采样时间", or "采样于 " / "采样时间异常：" and the abbreviated
    // date with a short time.
    static QString sampleTimeLine(const AIOpsEvidenceAsset& asset, AIFreshness freshness,
                                  const QLocale& locale = QLocale());
    // The call's time: year, abbreviated month, day, hour, minute, second.
    static QString recordedTime(const Date& recordedAt, const QLocale& locale = QLocale());
    // "来源：linux · <key>", or "来源未记录".
    static QString sourceLine(const AIOpsEvidenceAsset& asset);
};

} // namespace tw
