/*
 * Builds the tool schemas a turn can send to the model and selects those that fit its snapshot.
 * One fixed master list holds the device reads followed by the action tools; the grant's devices
 * and categories and the turn's switches are reduced to a bit mask over that list, and the mask is
 * turned into the offered tools. Finished lists are shared between turns through a small cache
 * keyed by the mask, which works because the master list never changes once built. Turns without
 * read access bypass the mask and get at most one tool that asks the user for a device or for
 * access.
 */
#include "ai/ops/turn/AIOpsTurnTools.h"

#include "ai/reads/AIDeviceReadResult.h"

#include <QMutex>

#include <cstdint>
#include <map>

namespace tw {

namespace {

using Obj = AIJSONValue::Object;

AIJSONValue str(const char* text)
{
    return AIJSONValue::string(QString::fromUtf8(text));
}

// Without a limit the maxLength key is left out altogether; stringSchema(2048) gives type "string"
// with maxLength 2048.
AIJSONValue stringSchema(std::optional<int> maxLength = std::nullopt)
{
    Obj schema{{QStringLiteral("type"), str("string")}};
    if (maxLength)
        schema[QStringLiteral("maxLength")] = AIJSONValue::number(*maxLength);
    return AIJSONValue::object(std::move(schema));
}

// Extra properties are forbidden in every object built here, so a new argument must be added to
// the properties before a model can send it under the schema. An empty required list is written as
// an empty array.
AIJSONValue objectSchema(Obj properties, std::vector<QString> required)
{
    AIJSONValue::Array names;
    for (QString& name : required)
        names.push_back(AIJSONValue::string(std::move(name)));
    return AIJSONValue::object({{QStringLiteral("type"), str("object")},
                                {QStringLiteral("properties"), AIJSONValue::object(std::move(properties))},
                                {QStringLiteral("required"), AIJSONValue::array(std::move(names))},
                                {QStringLiteral("additionalProperties"), AIJSONValue::boolean(false)}});
}

// A device is named by kind and stableID together, both required. With linuxOnly the kind is
// narrowed to the single value linuxHost; otherwise it is a free string.
AIJSONValue assetSchema(bool linuxOnly)
{
    Obj kind{{QStringLiteral("type"), str("string")}};
    if (linuxOnly)
        kind[QStringLiteral("enum")] = AIJSONValue::array({str("linuxHost")});
    return objectSchema({{QStringLiteral("kind"), AIJSONValue::object(std::move(kind))},
                         {QStringLiteral("stableID"), stringSchema()}},
                        {QStringLiteral("kind"), QStringLiteral("stableID")});
}

// Shared by propose_ssh_command and ssh_exec, so a change to a field or limit reaches both tools.
AIJSONValue commandParameters()
{
    return objectSchema({{QStringLiteral("target"), assetSchema(true)},
                         {QStringLiteral("command"), stringSchema(2048)},
                         {QStringLiteral("reason"), stringSchema(1024)},
                         {QStringLiteral("impact"), stringSchema(1024)}},
                        {QStringLiteral("target"), QStringLiteral("command"), QStringLiteral("reason"),
                         QStringLiteral("impact")});
}

// What the grant as a whole makes possible. A flag says that at least one suitable device exists,
// not which one, so it can decide whether a tool is offered but not whether a given target is
// allowed.
struct Flags {
    bool linuxSSH = false;
    bool unitSSH = false;
    bool containerSSH = false;
    bool pve = false;
    bool pveCluster = false;
};

// One pass collects the kinds, then the host flag is folded in. A grant with just one Docker
// container over SSH gives containerSSH alone; a Linux host over SSH gives linuxSSH, unitSSH and
// containerSSH.
Flags deviceFlags(const AIReadGrant& grant)
{
    Flags flags;
    bool unit = false;
    bool container = false;
    for (const AIDeviceCatalogEntry& entry : grant.entries) {
        const AIAssetKind kind = entry.assetID().kind();
        const bool ssh = entry.transport == AIDeviceTransport::ssh;
        flags.linuxSSH |= kind == AIAssetKind::linuxHost && ssh;
        unit |= kind == AIAssetKind::systemdUnit && ssh;
        container |= kind == AIAssetKind::dockerContainer && ssh;
        // The transport plays no part for the PVE kinds, unlike the three SSH flags.
        const bool pve = kind == AIAssetKind::pveCluster || kind == AIAssetKind::pveNode
                      || kind == AIAssetKind::pveVM || kind == AIAssetKind::pveContainer;
        flags.pve |= pve;
        flags.pveCluster |= kind == AIAssetKind::pveCluster;
    }
    // This has to follow the loop, because the host may come after its units or containers in the
    // grant. A host counts for both, so the service and container tools are offered without a
    // separate entry for a unit or container.
    flags.unitSSH = flags.linuxSSH || unit;
    flags.containerSSH = flags.linuxSSH || container;
    return flags;
}

// Looks at the devices only; the granted categories are tested by offeredMask.
bool deviceCondition(AIDeviceReadTool tool, const Flags& f)
{
    using T = AIDeviceReadTool;
    switch (tool) {
    case T::listDevices:
    case T::getDeviceContext:
        return true;
    case T::getDeviceMetrics:
        return f.pve || f.linuxSSH;
    case T::getDeviceSystemInfo:
    case T::getSystemJournal:
    case T::listProcesses:
    case T::listServices:
    case T::listDockerContainers:
        return f.linuxSSH;
    case T::getServiceStatus:
    case T::getServiceJournal:
        return f.unitSSH;
    case T::getDockerStatus:
    case T::getDockerLogs:
        return f.containerSSH;
    case T::getPVEStatus:
        return f.pve;
    // A granted node or guest is not enough here: the cluster itself must be in the grant.
    case T::getRecentPVETasks:
        return f.pveCluster;
    }
    // Reached only for a value outside the enumerators listed above. A tool without a case is
    // therefore never offered when devices are selected.
    return false;
}

} // namespace

// Device reads share one shape, an assetID plus an optional unit for the two service reads, while
// list_devices takes just an optional cursor.
AIOpsToolSchema readToolSchema(AIDeviceReadTool tool)
{
    AIJSONValue parameters;
    if (tool == AIDeviceReadTool::listDevices) {
        parameters = objectSchema({{QStringLiteral("cursor"), stringSchema()}}, {});
    } else {
        Obj properties{{QStringLiteral("assetID"), assetSchema(false)}};
        // The unit is added to the properties but not to the required names, so a call may leave
        // it out.
        if (tool == AIDeviceReadTool::getServiceStatus || tool == AIDeviceReadTool::getServiceJournal)
            properties[QStringLiteral("unit")] = stringSchema();
        parameters = objectSchema(std::move(properties), {QStringLiteral("assetID")});
    }
    return {wireName(tool),
            toolDescription(tool)
                + QStringLiteral(" Only authorized exact assetIDs. Credentials stay local. Missing, stale or failed "
                                 "reads do not establish a healthy server."),
            std::move(parameters)};
}

// Built on first use and then shared by reference for the life of the process; the language makes
// that first build thread-safe. A tool's position is its bit in the offered mask, and a tool that
// is neither a device read nor propose_action falls under the shell command rule in offeredMask.
const std::vector<AIOpsToolSchema>& masterToolList()
{
    static const std::vector<AIOpsToolSchema> tools = [] {
        std::vector<AIOpsToolSchema> list;
        for (AIDeviceReadTool tool : allDeviceReadTools())
            list.push_back(readToolSchema(tool));
        // The action enum limits the proposal to two restarts, while the target schema accepts any
        // kind string, so the schema alone does not tie an action to a fitting target.
        list.push_back(
            {QStringLiteral("propose_action"),
             QStringLiteral("Propose one restart for an authorized Linux service/container, never execute. Host reads "
                            "pre-state and enforces the frozen local permission tier for each exact target."),
             objectSchema({{QStringLiteral("action"),
                            AIJSONValue::object({{QStringLiteral("type"), str("string")},
                                                 {QStringLiteral("enum"),
                                                  AIJSONValue::array({str("restart_systemd_service"),
                                                                      str("restart_docker_container")})}})},
                           {QStringLiteral("target"), assetSchema(false)},
                           {QStringLiteral("reason"), stringSchema(1024)}},
                          {QStringLiteral("action"), QStringLiteral("target"), QStringLiteral("reason")})});
        list.push_back(
            {QStringLiteral("propose_ssh_command"),
             QStringLiteral(
                 "Compose a shell command for ONE selected SSH Linux host to investigate or fix the user's problem. "
                 "Client shows exact command, reason and impact for local approval before executing once over SSH. "
                 "Results return to the model. Local runtime may automatically execute under the frozen permission "
                 "tier; never request secrets or put credentials in commands. Use bounded noninteractive commands; no "
                 "automatic sudo or retry. Exit zero does not verify the user's goal."),
             commandParameters()});
        list.push_back(
            {QStringLiteral("ssh_exec"),
             QString::fromUtf8(
                 "Execute your own noninteractive shell command on ONE selected Linux host via local SSH. Local "
                 "runtime applies the request\u2019s frozen permission tier (automatic allowed commands or user "
                 "approval), then returns real stdout, stderr and exitCode in the SAME tool loop. You CAN run "
                 "software management and custom diagnostics; use bounded commands and explain side effects. No "
                 "passwords in commands. Do not claim a pending approval is execution; denied/expired means not "
                 "executed. A failed command may partly change the host. Prefer this tool for actions over "
                 "propose_ssh_command. Inspect results and verify the user's goal with new reads; never retry "
                 "unknown effects automatically."),
             commandParameters()});
        return list;
    }();
    return tools;
}

// Takes no arguments. It is the sole tool of a turn without reads whose grant is empty.
AIOpsToolSchema requestDeviceSelectionSchema()
{
    return {QStringLiteral("request_device_selection"),
            QStringLiteral("Ask the user to select a device when their request requires server data or an "
                           "operation. Preserve the original question. No device is selected; this tool reads "
                           "nothing."),
            objectSchema({}, {})};
}

// The counterpart for a grant that already names devices but may not be read yet.
AIOpsToolSchema requestReadAccessSchema()
{
    return {QStringLiteral("request_read_access"),
            QStringLiteral("Ask the local user to authorize reads of the selected exact devices ONLY when this "
                           "question needs current device data. This tool performs no read and grants no execution "
                           "permission. Knowledge explanations do not need it."),
            objectSchema({}, {})};
}

// A stored result counts only while its fingerprint equals the profile's current one. A profile
// whose fingerprint has changed since is treated as not verified until a new result is stored.
bool toolsVerifiedSupported(const AIModelConfiguration& profile)
{
    const auto& verification = profile.toolVerification;
    return verification && verification->fingerprint == profile.fingerprint()
        && verification->capability == AIModelToolCapability::supported;
}

namespace {

// Which of the master list's tools a turn with reads offers, one bit per
// tool in the list's order.
std::uint32_t offeredMask(const AIOpsTurnSnapshot& snapshot)
{
    const auto& master = masterToolList();
    std::uint32_t mask = 0;
    if (snapshot.grant.entries.empty()) {
        // No device named yet: every tool, the action tools only in a turn
        // that may act at all.
        for (std::size_t i = 0; i < master.size(); ++i)
            if (snapshot.actionsEnabled || deviceReadToolFromWireName(master[i].name).has_value())
                mask |= std::uint32_t(1) << i;
        return mask;
    }
    // From here on devices are selected, so each tool is weighed against both what they can serve
    // and what the user granted.
    const Flags flags = deviceFlags(snapshot.grant);
    const auto& categories = snapshot.grant.categories;
    const auto granted = [&](AIReadCategory c) { return categories.contains(c); };
    for (std::size_t i = 0; i < master.size(); ++i) {
        const AIOpsToolSchema& tool = master[i];
        bool keep = false;
        // A read needs its own category and a device that can serve it. The context read is also
        // left out of a turn that assesses a device request.
        if (const auto read = deviceReadToolFromWireName(tool.name)) {
            keep = granted(readCategory(*read)) && deviceCondition(*read, flags)
                && !(*read == AIDeviceReadTool::getDeviceContext && snapshot.assessDeviceRequest);
        } else if (tool.name == QLatin1String("propose_action")) {
            // Each device flag is paired with its own category: a lone container with only
            // services granted does not open the tool, since its flag counts only together with
            // docker.
            keep = snapshot.actionsEnabled
                && ((flags.unitSSH && granted(AIReadCategory::services))
                    || (flags.containerSSH && granted(AIReadCategory::docker)));
        } else {
            // The two shell tools need a Linux host itself over SSH. A granted unit or container
            // leaves linuxSSH false, and the metrics category is required as well.
            keep = snapshot.actionsEnabled && flags.linuxSSH && granted(AIReadCategory::metrics);
        }
        if (keep)
            mask |= std::uint32_t(1) << i;
    }
    return mask;
}

// The reverse of offeredMask, in master list order: mask 5, binary 101, gives the first and the
// third tool.
std::vector<AIOpsToolSchema> maskedTools(std::uint32_t mask)
{
    const auto& master = masterToolList();
    std::vector<AIOpsToolSchema> offered;
    for (std::size_t i = 0; i < master.size(); ++i)
        if (mask & (std::uint32_t(1) << i))
            offered.push_back(master[i]);
    return offered;
}

} // namespace

std::vector<AIOpsToolSchema> offeredTools(const AIOpsTurnSnapshot& snapshot)
{
    return offeredToolList(snapshot).items();
}

// The snapshot affects the result with reads on only through the mask, so turns with equal masks
// can share one list. A new condition that changes a schema's content, not just its presence,
// would have to become part of the key.
AIOpsToolList offeredToolList(const AIOpsTurnSnapshot& snapshot)
{
    if (!snapshot.readsEnabled) {
        // Asking for access is itself a tool call, so it is offered only when the turn allows it
        // and tool use is verified for this profile. Otherwise the list is empty.
        if (!snapshot.allowAccessRequests || !toolsVerifiedSupported(snapshot.profile))
            return {};
        static const AIOpsToolList selection{requestDeviceSelectionSchema()};
        static const AIOpsToolList access{requestReadAccessSchema()};
        return snapshot.grant.entries.empty() ? selection : access;
    }
    // The mask has 32 bits, and shifting a 32-bit value by 32 or more is undefined. A longer
    // master list needs a wider mask type here, in offeredMask and in maskedTools.
    Q_ASSERT(masterToolList().size() <= 32);
    const std::uint32_t mask = offeredMask(snapshot);
    // A bound on what is kept, should turns ever ask for many different
    // choices; past it a list is made for the turn alone.
    static constexpr std::size_t keptLists = 64;
    static QMutex lock;
    static std::map<std::uint32_t, AIOpsToolList> kept;
    {
        // The inner scope frees the lock before the list is built, so other turns are not held up
        // meanwhile. It is also needed because QMutex is not recursive and is locked again below.
        QMutexLocker locker(&lock);
        if (const auto it = kept.find(mask); it != kept.end())
            return it->second;
    }
    AIOpsToolList list(maskedTools(mask));
    QMutexLocker locker(&lock);
    // Another thread may have stored the same mask in the meantime; emplace then leaves that entry
    // in place, and both lists hold the same tools. With 64 lists kept, a new one is returned
    // without being stored.
    if (kept.size() < keptLists)
        kept.emplace(mask, list);
    return list;
}

// The text tells the model that unlisted tools cannot be called, so the tools passed in must be
// those the request really offers.
QString runtimeToolListText(const AIOpsTurnSnapshot& snapshot, const std::vector<AIOpsToolSchema>& tools)
{
    QStringList names;
    for (const AIOpsToolSchema& tool : tools)
        names.push_back(tool.name);
    // This default covers a missing result, one stored for another fingerprint and one that says
    // unverified. The switch needs no assignment for the last case.
    QString verification = QStringLiteral("unverified");
    const auto& v = snapshot.profile.toolVerification;
    if (v && v->fingerprint == snapshot.profile.fingerprint()) {
        switch (v->capability) {
        case AIModelToolCapability::supported:
            verification = QStringLiteral("supported");
            break;
        case AIModelToolCapability::unsupported:
            verification = QStringLiteral("unsupported");
            break;
        case AIModelToolCapability::unverified:
            break;
        }
    }
    return QString::fromUtf8("\n本轮运行时工具清单（客户端生成，覆盖旧对话关于能力的描述）：") + names.join(QStringLiteral(", "))
         + QString::fromUtf8("。模型工具验证状态：") + verification + QString::fromUtf8("；读取授权：")
         + (snapshot.readsEnabled ? QString::fromUtf8("本轮已授权") : QString::fromUtf8("未授权"))
         + QString::fromUtf8(
               "。ssh_exec 若在清单中，可自拟 shell 命令，由本地按本轮固定权限执行或请求批准，取得真实 "
               "stdout/stderr/退出码，不能声称没有 shell 接口。用户要求执行或确认上一项命令时，立即发起结构化工具调用，"
               "由工具处理本地权限与审批；不要只贴命令、再次问是否提交或把聊天中的同意当作执行批准。审批成功后读取真实结果，"
               "按目标继续检查，失败应说明实际原因。未列出的工具不可调用。历史助手自述不是当前能力或授权的来源。");
}

} // namespace tw
