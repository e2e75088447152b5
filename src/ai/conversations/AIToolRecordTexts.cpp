/*
 * Turns recorded tool calls into the texts a step view shows and sorts the records under the
 * replies that made them. Labels come from two key tables, with the raw tool name or the read's
 * collection status as fallback. make reads a record's payload into separate fields first and then
 * assembles the body from them, so the order of its steps matters. Grouping is independent of that
 * and only compares message ids.
 */
#include "ai/conversations/AIToolRecordTexts.h"

#include "ai/actions/AICommandTextRefusal.h"
#include "foundation/AppLanguage.h"
#include "foundation/Json.h"

#include <QSet>

#include <cmath>
#include <exception>

namespace tw {
namespace {

struct LabelRow {
    const char* key;
    const char* label;
    // False means the label is shown as it stands, without localization. Only stateLabel reads
    // this; toolLabel localizes every row.
    bool lookedUp;
};

// The tools the assistant offers, by wire name.
constexpr LabelRow toolLabels[] = {
    {"list_devices", TW_TEXT("设备目录"), true},
    {"get_device_context", TW_TEXT("连接信息与缓存"), true},
    {"ssh_exec", TW_TEXT("SSH 命令"), true},
    {"propose_action", TW_TEXT("操作提案"), true},
    {"propose_ssh_command", TW_TEXT("SSH 命令提案"), true},
    {"get_device_metrics", TW_TEXT("设备指标"), true},
    {"get_device_system_info", TW_TEXT("系统与硬件配置"), true},
    {"get_system_journal", TW_TEXT("系统日志"), true},
    {"list_processes", TW_TEXT("进程"), true},
    {"list_services", TW_TEXT("服务目录"), true},
    {"get_service_status", TW_TEXT("服务状态"), true},
    {"get_service_journal", TW_TEXT("服务日志"), true},
    {"list_docker_containers", TW_TEXT("容器目录"), true},
    {"get_docker_status", TW_TEXT("容器状态"), true},
    {"get_docker_logs", TW_TEXT("容器日志"), true},
    {"get_pve_status", TW_TEXT("PVE 状态"), true},
    {"get_recent_pve_tasks", TW_TEXT("PVE 最近任务"), true},
};

// The states an action record reports in its payload. Six texts are shown
// as written in every language; the others follow the language.
constexpr LabelRow stateLabels[] = {
    {"proposed", TW_TEXT("待审批，未执行"), true},
    {"approved", TW_TEXT("已批准，尚无执行结果"), true},
    {"requiresLocalElevation", TW_TEXT("需要本地提权"), true},
    {"executing", "执行中", false},
    {"commandCompleted", TW_TEXT("命令完成，目标待验证"), true},
    {"commandSucceeded", "命令成功，正在复核", false},
    {"commandFailed", "执行失败", false},
    {"failed", "执行失败", false},
    {"verified", TW_TEXT("目标已验证"), true},
    {"verificationFailed", TW_TEXT("结果复核失败"), true},
    {"outcomeUnknown", "结果未知", false},
    {"unknown", "结果未知", false},
    {"rejected", "已拒绝", false},
    {"expired", "已过期", false},
};

QString collectionLabel(AIReadCollection collection, AIReadSource source)
{
    switch (collection) {
    case AIReadCollection::observed:
        // Only an observed result depends on the source; the other statuses read the same for
        // cached and live data.
        return source == AIReadSource::cache ? localized("来自缓存") : localized("已返回结果");
    case AIReadCollection::stale: return localized("缓存已过期");
    case AIReadCollection::missing: return localized("数据缺失");
    case AIReadCollection::notConfigured: return localized("连接未配置");
    case AIReadCollection::permissionDenied: return localized("权限不足");
    case AIReadCollection::unreachable: return localized("连接不可达");
    case AIReadCollection::sourceError: return localized("读取或执行失败");
    case AIReadCollection::cancelled: return localized("读取已停止");
    }
    // Reached only by a value outside the enumerators, which then reads like a source error.
    return localized("读取或执行失败");
}

// A payload member that is a JSON string.
std::optional<QString> stringMember(const AIJSONValue& payload, const char* key)
{
    if (const AIJSONValue* value = payload.member(QString::fromLatin1(key)))
        return value->asString();
    return std::nullopt;
}

// A string member of at least one character (white space counts).
std::optional<QString> textMember(const AIJSONValue& payload, const char* key)
{
    // Unlike stringMember, this treats an empty string as absent, so callers can show a
    // placeholder or omit the section.
    std::optional<QString> text = stringMember(payload, key);
    if (text && text->isEmpty())
        return std::nullopt;
    return text;
}

// Abbreviated month, day, hour (with the day period where the locale writes
// one), minute and second.
QString sampleTimeText(const Date& date, const QLocale& locale)
{
    // Qt's time formats mark the day period with "a" or "ap" in either case, so finding that
    // letter selects the 12-hour form. 14:05:09 becomes 2:05:09 with the day period there, and
    // 14:05:09 elsewhere.
    const bool twelveHour = locale.timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
    const QString format = QStringLiteral("MMM d ") + (twelveHour ? QStringLiteral("h:mm:ss ap") : QStringLiteral("HH:mm:ss"));
    return locale.toString(date.toDateTime().toLocalTime(), format);
}

} // namespace

QString AIToolRecordLabels::toolLabel(const QString& tool)
{
    for (const LabelRow& row : toolLabels)
        if (tool == QLatin1String(row.key))
            return localized(row.label);
    // A tool not in the table keeps its wire name, so the record still has a label.
    return tool;
}

// The most specific source wins: a refused command first, then the payload's state, then the
// collection status. A state missing from the table is not shown raw but falls through to the
// collection status.
QString AIToolRecordLabels::stateLabel(const AIDeviceReadResult& result)
{
    if (AICommandTextRefusal::fromPayload(result.payload))
        return localized("命令已拒绝");
    if (const std::optional<QString> state = stringMember(result.payload, "state")) {
        for (const LabelRow& row : stateLabels)
            if (*state == QLatin1String(row.key))
                return row.lookedUp ? localized(row.label) : QString::fromUtf8(row.label);
    }
    return collectionLabel(result.collection, result.source);
}

AIExecutionStepContent AIExecutionStepContent::make(const AIOpsReadEvidence& record, const TargetTitle& targetTitle,
                                                    const QLocale& locale)
{
    const AIDeviceReadResult& result = record.result;
    const AIJSONValue& payload = result.payload;
    AIExecutionStepContent content;
    content.toolLabel = AIToolRecordLabels::toolLabel(record.tool);
    content.stateLabel = AIToolRecordLabels::stateLabel(result);
    content.symbol = record.tool == QLatin1String("ssh_exec") ? QStringLiteral("terminal")
                                                               : QStringLiteral("wrench.and.screwdriver");

    if (result.assetID) {
        content.assetID = result.assetID;
        // The title callback is optional; without it the asset's stable id is shown.
        content.target = targetTitle ? targetTitle(*result.assetID) : result.assetID->stableID();
    } else {
        content.target = record.tool == QLatin1String("list_devices") ? localized("本轮授权设备目录")
                                                                       : localized("未记录设备目标");
    }
    content.sourceLine = localized("来源：%@", {rawValue(result.source)});
    content.sampleTime = result.sampledAt ? sampleTimeText(*result.sampledAt, locale) : localized("未记录采样时间");
    if (result.truncated) {
        // A result can be marked truncated without a usable count, so zero or less selects the
        // wording without a number.
        content.truncationNote = result.omittedCount <= 0
                                     ? localized("结果已截断，部分输出未返回")
                                     : localized("结果已截断 · 未返回 %lld 项", {static_cast<long long>(result.omittedCount)});
    }

    // Presence alone matters: an empty command string still selects the command label here and the
    // stdout/stderr layout below.
    content.command = stringMember(payload, "command");
    content.detailsLabel = content.command ? localized("命令与结果") : localized("原始结果");
    content.detail = textMember(payload, "detail");
    // A refused command says why in the user's language, not the model's.
    const std::optional<AICommandTextRefusal> refusal = AICommandTextRefusal::fromPayload(payload);
    // Replaces the payload's own detail. It also guarantees that detail is set whenever there is a
    // refusal, which the body code relies on when it dereferences it.
    if (refusal)
        content.detail = refusal->userMessage();
    content.standardOutput = textMember(payload, "stdout");
    content.standardError = textMember(payload, "stderr");
    if (const AIJSONValue* exit = payload.member(QStringLiteral("exitCode")))
        content.exitCode = exit->asNumber();
    // Tests that a code exists, not its value, so exit code 0 is still shown as a code. A missing
    // or non-finite number gives the generic receipt header. Rounding with no decimals prints
    // 127.0 as 127.
    content.receiptHeader = content.exitCode && std::isfinite(*content.exitCode)
                                ? QString(localized("退出码：") + locale.toString(std::round(*content.exitCode), 'f', 0))
                                : localized("工具回执");

    // Two levels of failure: if encoding throws, both texts stay empty; if only the parsing or
    // indenting throws, the compact text survives and the body falls back to it.
    try {
        const QByteArray compact = result.encodedJSON();
        content.compactResult = QString::fromUtf8(compact);
        try {
            const Json tree = json::parse(compact);
            // The replace handler substitutes invalid UTF-8 where the default handler would throw.
            content.prettyResult = QString::fromStdString(tree.dump(2, ' ', false, Json::error_handler_t::replace));
        } catch (const std::exception&) {
            content.prettyResult.reset();
        }
    } catch (const std::exception&) {
        content.compactResult.reset();
    }

    // The flag on each body part marks a stream heading. For a command with empty stdout and
    // stderr "x", the parts are the stdout heading, the placeholder, the stderr heading and "x";
    // an empty stderr gets no heading.
    if (content.command) {
        if (content.detail)
            content.body.push_back({*content.detail, false});
        content.body.push_back({QStringLiteral("stdout"), true});
        content.body.push_back({content.standardOutput.value_or(localized("（无标准输出）")), false});
        if (content.standardError) {
            content.body.push_back({QStringLiteral("stderr"), true});
            content.body.push_back({*content.standardError, false});
        }
    } else if (content.compactResult) {
        if (refusal)
            content.body.push_back({*content.detail, false});
        // With no command and no encoded result, neither branch runs and the body stays empty.
        content.body.push_back({content.prettyResult.value_or(*content.compactResult), false});
    }
    return content;
}

AIOpsReadEvidenceGroups AIOpsReadEvidenceGroups::grouped(const std::vector<AIOpsReadEvidence>& evidence,
                                                         const std::vector<LLMMessage>& messages)
{
    // Only assistant messages count as replies, so a record that points to a user message or to
    // one not in the list is treated as having no reply.
    QSet<QString> replies;
    for (const LLMMessage& message : messages)
        if (message.role == LLMRole::assistant)
            replies.insert(message.id);
    AIOpsReadEvidenceGroups groups;
    for (const AIOpsReadEvidence& record : evidence) {
        // Each record goes into exactly one group and keeps its order from the evidence list.
        // Replies without records get no entry in byReply.
        if (record.assistantMessageID && replies.contains(*record.assistantMessageID))
            groups.byReply[*record.assistantMessageID].push_back(record);
        else
            groups.unassociated.push_back(record);
    }
    return groups;
}

QString AIOpsReadEvidenceGroups::countLine(qsizetype count, bool isUnassociatedHistory)
{
    // The cast matches the %lld placeholder, as qsizetype need not be long long.
    return isUnassociatedHistory ? localized("历史工具记录 · %lld 次调用", {static_cast<long long>(count)})
                                 : localized("%lld 次工具调用", {static_cast<long long>(count)});
}

QString AIOpsReadEvidenceGroups::historyNote()
{
    return localized("旧记录未保存对应回复，集中保留在此；不会恢复执行权限。");
}

QString AIOpsReadEvidenceGroups::summaryHelp()
{
    return localized("展开核对本轮工具的目标、来源、时间和结果；操作审批在右上角");
}

} // namespace tw
