/*
 * Settles how a turn begins, before its first full model request. Two plain text functions deal
 * with capability questions by phrase matching and by the tools the turn offers, with no model
 * involved. The coroutine narrows the request to a single forced planning tool, reads that one
 * call from the stream and gives back a tool name out of the request's own list. A model answer is
 * used only after its finish reason, call count, name, size and JSON shape have been checked, and
 * a departure from these ends in an exception, not in a default tool.
 */
#include "ai/ops/turn/AIOpsTurnPlanning.h"

#include "ai/ops/turn/AIOpsTurnTools.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Json.h"

namespace tw {

namespace {

bool containsAny(const QString& text, std::initializer_list<const char*> phrases)
{
    for (const char* phrase : phrases)
        if (text.contains(QString::fromUtf8(phrase)))
            return true;
    return false;
}

// Brings the text to the form the phrase lists are written in, so "能执行 SSH 命令吗" becomes
// "能执行ssh命令吗". A phrase added to those lists must itself be lower case and free of white space, or
// it can never match.
QString normalized(const QString& text)
{
    const QString lower = text.toLower();
    QString out;
    out.reserve(lower.size());
    for (auto it = lower.cbegin(); it != lower.cend(); ++it) {
        char32_t scalar = it->unicode();
        // A surrogate pair is copied whole and skips the white space test, as no white space
        // character lies outside the basic plane. A lone surrogate falls through and is kept.
        if (it->isHighSurrogate() && it + 1 != lower.cend() && (it + 1)->isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(*it, *(it + 1));
            out.append(*it);
            out.append(*++it);
            continue;
        }
        if (QChar::isSpace(scalar))
            continue;
        out.append(*it);
    }
    return out;
}

} // namespace

// The order of the tests matters: request phrases rule a text out first, then ability plus server
// care is accepted, then the fixed SSH phrases. "可以管理服务器吗" passes at the second test, while
// "可以重启服务器吗" names no care phrase and no SSH phrase and gives false.
bool isCapabilityQuestion(const QString& text)
{
    const QString t = normalized(text);
    if (containsAny(t, {"帮我", "请", "麻烦", "直接执行", "现在执行", "执行以下", "运行以下", "检查磁盘", "检查日志"}))
        return false;
    // No question mark or "吗" is needed here. A text that names a concrete operation such as "重启"
    // is not refused at once; it goes on to the SSH phrases below.
    if (containsAny(t, {"是否可以", "是否能", "能不能", "可不可以", "可以", "能够"})
        && containsAny(t, {"进行运维", "服务器运维", "维护服务器", "管理服务器"})
        && !containsAny(t, {"检查", "排查", "重启", "升级", "安装", "修复", "删除"}))
        return true;
    if (!containsAny(t, {"吗", "？", "?"}))
        return false;
    return containsAny(t, {"能输出ssh命令", "可以输出ssh命令", "能执行ssh命令吗", "可以执行ssh命令吗",
                           "能自主执行命令吗", "能直接ssh吗", "能对ssh输出命令吗"});
}

// Whether SSH is open is read from the given tools alone; the snapshot only supplies the reason
// when ssh_exec is absent. The reasons are tried in order and the first that applies is reported,
// so an empty grant hides an unverified model connection.
QString localCapabilityAnswer(const AIOpsTurnSnapshot& snapshot, const std::vector<AIOpsToolSchema>& tools)
{
    for (const AIOpsToolSchema& tool : tools)
        if (tool.name == QLatin1String("ssh_exec"))
            return QString::fromUtf8(
                       "可以。当前会话已注册 **ssh_exec**，模型可自主编写 SSH 命令，客户端展示完整命令、目标和影响，"
                       "按本轮权限处理后通过本机 SSH 执行，并把真实输出与退出码交回同一轮分析。软件更新也可以提出命令；"
                       "提权和具体影响需单独核对，命令成功后仍要验证结果。旧回复中的\u2018没有 shell 接口\uFF0F未验证\u2019"
                       "不代表当前状态。")
                 + QStringLiteral("\n\n") + QString::fromUtf8("请描述要检查或处理的事项，助手会开始检查并按需提出命令。");
    QString reason;
    if (snapshot.grant.entries.empty())
        reason = QString::fromUtf8("请先选择配置了 SSH 的 Linux 服务器。");
    else if (!toolsVerifiedSupported(snapshot.profile))
        reason = QString::fromUtf8("当前模型工具连接未通过验证；请在偏好设置测试工具连接。");
    else if (!snapshot.readsEnabled)
        reason = QString::fromUtf8("当前读取授权未开启；需要确认精确设备范围。");
    else
        reason = QString::fromUtf8("所选资源没有 Linux SSH 命令通道；PVE API 可达不代表来宾 SSH 可用。");
    return QString::fromUtf8("客户端支持自主 SSH 命令与真实输出，但本轮没有开放 ssh_exec。") + reason;
}

// The candidates become an enum behind the fixed refusal value: {"ssh_exec"} gives
// ["answer_without_device_data", "ssh_exec"]. The one required property and the ban on others
// mirror the checks planFirstTool makes on the answer.
AIOpsToolSchema planningToolSchema(const std::vector<QString>& candidates)
{
    AIJSONValue::Array names{AIJSONValue::string(QStringLiteral("answer_without_device_data"))};
    for (const QString& name : candidates)
        names.push_back(AIJSONValue::string(name));
    AIJSONValue parameters = AIJSONValue::object(
        {{QStringLiteral("type"), AIJSONValue::string(QStringLiteral("object"))},
         {QStringLiteral("properties"),
          AIJSONValue::object({{QStringLiteral("firstTool"),
                                AIJSONValue::object({{QStringLiteral("type"), AIJSONValue::string(QStringLiteral("string"))},
                                                     {QStringLiteral("enum"), AIJSONValue::array(std::move(names))}})}})},
         {QStringLiteral("required"), AIJSONValue::array({AIJSONValue::string(QStringLiteral("firstTool"))})},
         {QStringLiteral("additionalProperties"), AIJSONValue::boolean(false)}});
    return {QStringLiteral("plan_device_inspection"),
            QString::fromUtf8(
                "Choose the next actual registered tool using the latest user request AND conversation context. For "
                "confirmation such as '可以', '继续', or 'yes' after a proposed SSH command, choose ssh_exec; "
                "conversational confirmation is NOT local execution approval. For custom diagnostics, package "
                "management or a specific shell command choose ssh_exec when available. For supported restart "
                "proposals choose propose_action. For device configuration/state choose an appropriate live read. "
                "Choose answer_without_device_data only for knowledge, greetings, explanations of client "
                "capabilities/permissions/connection methods, or user-provided text that requires no device facts. "
                "Do not substitute cache analysis or repeat permission questions for an actionable request."),
            std::move(parameters)};
}

// Snapshot and request are taken by value, so they stay alive in the coroutine's frame across its
// waits. The model is held by reference and must outlive the task.
QCoro::Task<std::optional<QString>> planFirstTool(AIOpsTurnSnapshot snapshot, AIOpsModelRequest request,
                                                  AIOpsModelServing& model,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::stop_token stop)
{
    // These three tools are never planned as a first step. A request that offers nothing else
    // returns before the model is asked.
    std::vector<QString> candidates;
    for (const AIOpsToolSchema& tool : request.tools)
        if (tool.name != QLatin1String("list_devices") && tool.name != QLatin1String("get_device_context")
            && tool.name != QLatin1String("propose_ssh_command"))
            candidates.push_back(tool.name);
    if (candidates.empty())
        co_return std::nullopt;

    // The request can be moved from here because the candidates hold their own copies of the
    // names.
    AIOpsModelRequest planning = std::move(request);
    planning.instructions += QStringLiteral("\n")
                           + QString::fromUtf8(
                                 "根据完整上下文选择下一项实际工具，包括用户简短确认承接的上一项任务。用户同意提交 SSH "
                                 "命令时选择 ssh_exec，由工具生成本地审批，不要求用户重复口头确认。知识问题和询问助手能力、"
                                 "权限、连接方式时选择 answer_without_device_data，不要求实时读取。仅返回指定规划工具调用，"
                                 "不输出回答。");
    // The full tool list is replaced, so the model sees one tool, and requiredTool must carry that
    // tool's exact name.
    planning.tools = {planningToolSchema(candidates)};
    planning.maximumOutputTokens = 2048;
    planning.requiredTool = QStringLiteral("plan_device_inspection");
    planning.isCapabilityProbe = false;

    const auto refused = [] { return AIOpsToolConnectionError(AIOpsToolConnectionError::Kind::liveReadRequired); };
    AIOpsModelEventStream stream = model.stream(planning, snapshot.apiKey);
    std::vector<AIOpsToolCall> calls;
    std::optional<AIOpsFinishReason> finish;
    for (;;) {
        std::optional<AIOpsModelEvent> event = co_await stream.next(stop);
        if (!event)
            break;
        // Cancellation is tested before the deadline, so a cancelled turn is reported as cancelled
        // and not as a refused plan.
        throwIfCancelled(stop);
        // Once a finish reason has been seen, a further event also breaks the plan.
        if (std::chrono::steady_clock::now() >= deadline || finish)
            throw refused();
        // Events of other kinds, such as text, are dropped: the plan is taken from calls only.
        if (const auto* ready = event->as<AIOpsModelEvent::ToolCallReady>())
            calls.push_back(ready->call);
        else if (const auto* finished = event->as<AIOpsModelEvent::Finished>())
            finish = finished->reason;
    }
    // A stream that ended without a finish reason fails the first test, as an empty optional
    // equals no reason. The count is tested before front() is used, which would be undefined on an
    // empty list.
    if (finish != AIOpsFinishReason::tools || calls.size() != 1
        || calls.front().name != QLatin1String("plan_device_inspection") || calls.front().arguments.size() > 4096)
        throw refused();
    const Json value = json::parseStrict(calls.front().arguments);
    // One member in all, and it is firstTool: {"firstTool":"ssh_exec","note":1} is refused
    // although the tool is valid.
    if (!value.is_object() || value.size() != 1 || !value.contains("firstTool") || !value["firstTool"].is_string())
        throw refused();
    const QString chosen = QString::fromStdString(value["firstTool"].get<std::string>());
    if (chosen == QLatin1String("answer_without_device_data"))
        co_return std::nullopt;
    // The enum in the schema is not relied on. A name outside the candidates, for example
    // list_devices, is refused even if the request itself offered that tool.
    for (const QString& candidate : candidates)
        if (candidate == chosen)
            co_return chosen;
    throw refused();
}

} // namespace tw
