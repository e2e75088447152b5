/*
 * Decides whether a proposed action may run without asking the user, and supplies the stored and
 * displayed texts of the permission levels. aiActionAutoApproves() starts from refusal: a proposal
 * passes when its action, target kind and exact command or identifier match what the level allows,
 * and anything else is left for the user. The two command lists are compared as whole strings, so
 * no shell text is parsed here.
 */
#include "ai/actions/AIOperationPermission.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxScripts.h"

namespace tw {

const std::array<AIOperationPermission, 3>& allAIOperationPermissions()
{
    static constexpr std::array<AIOperationPermission, 3> all{
        AIOperationPermission::ask, AIOperationPermission::assist, AIOperationPermission::full};
    return all;
}

// Writes through the same table that aiOperationPermissionFromRawValue() reads, so changing a text
// there affects values already stored.
QString rawValue(AIOperationPermission permission)
{
    return json::enumText(aiOperationPermissionTable, permission);
}

std::optional<AIOperationPermission> aiOperationPermissionFromRawValue(QStringView text)
{
    return json::enumFromText(aiOperationPermissionTable, text);
}

QString title(AIOperationPermission permission)
{
    switch (permission) {
    case AIOperationPermission::ask: return localized("请求批准");
    case AIOperationPermission::assist: return localized("只读自动批准");
    case AIOperationPermission::full: return localized("已知操作自动批准");
    }
    // Reached by a value that is none of the enumerators.
    return {};
}

QString summary(AIOperationPermission permission)
{
    switch (permission) {
    case AIOperationPermission::ask: return localized("自拟 SSH 命令逐条批准；已开启的固定只读工具继续可用。");
    case AIOperationPermission::assist:
        return localized("自动批准本地明确识别的只读 SSH 命令；修改或不确定的命令请求批准。");
    case AIOperationPermission::full:
        return localized("自动批准明确识别的只读命令、软件包索引更新及授权目标的结构化重启。删除、未知语法、组合或重定向命令逐条批准。sudo 另需本地确认，可在本会话记住15分钟。");
    }
    return {};
}

// Entries match character for character: "df -h" is listed, "df -h /" or a doubled blank is not.
// Each entry is approved under `assist` as well as `full`, so a command that changes anything does
// not belong here.
const QSet<QString>& autoApprovedReadOnlyCommands()
{
    // A function-local static: built once, and safely when two threads
    // arrive at the same time.
    static const QSet<QString> commands{
        QStringLiteral("uname -a"),
        QStringLiteral("uname -s"),
        QStringLiteral("uname -r"),
        QStringLiteral("uptime"),
        QStringLiteral("id"),
        QStringLiteral("whoami"),
        QStringLiteral("hostname"),
        QStringLiteral("df -h"),
        QStringLiteral("df -i"),
        QStringLiteral("free -h"),
        QStringLiteral("nproc"),
        QStringLiteral("lsblk"),
        QStringLiteral("lsblk -f"),
        QStringLiteral("ip addr"),
        QStringLiteral("ip route"),
        QStringLiteral("ss -s"),
        QStringLiteral("systemctl --failed --no-pager"),
        QStringLiteral("docker ps"),
        QStringLiteral("docker ps -a"),
        QStringLiteral("apt list --upgradable"),
    };
    return commands;
}

// Approved under `full` alone. With -n, sudo fails instead of prompting for a password.
const QStringList& packageIndexUpdateCommands()
{
    static const QStringList commands{
        QStringLiteral("apt update"),
        QStringLiteral("apt-get update"),
        QStringLiteral("sudo -n apt update"),
        QStringLiteral("sudo -n apt-get update"),
    };
    return commands;
}

namespace {

// 64 lower-case hexadecimal digits: a full Docker container id.
bool isFullContainerID(QStringView text)
{
    // A shortened 12-digit id or a container name fails here, so it cannot count as a full id.
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

// The last non-empty colon-separated part of a stable identifier.
QStringView lastIdentifierPart(QStringView stableID)
{
    // Empty parts are skipped, so "a:b:" gives "b". The result views the caller's characters and
    // must not outlive them.
    const auto parts = stableID.split(u':', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QStringView() : parts.last();
}

} // namespace

// True means no approval is asked for; a false answer does not reject the proposal.
bool aiActionAutoApproves(const AIActionProposal& proposal, AIOperationPermission permission)
{
    if (permission == AIOperationPermission::ask)
        return false;
    switch (proposal.action) {
    case AIAction::executeSSHCommand: {
        if (proposal.target.kind() != AIAssetKind::linuxHost || !proposal.command)
            return false;
        // Checked without looking at the level, since `ask` has already returned.
        if (autoApprovedReadOnlyCommands().contains(*proposal.command))
            return true;
        return permission == AIOperationPermission::full && packageIndexUpdateCommands().contains(*proposal.command);
    }
    case AIAction::restartSystemdService:
        // The colon makes the whole last part match: an identifier ending in ":my-nginx.service"
        // does not fit the name "nginx.service". A restart that also carries a command is left to
        // the user.
        return permission == AIOperationPermission::full && !proposal.command
            && proposal.target.kind() == AIAssetKind::systemdUnit
            && proposal.target.stableID().endsWith(u':' + proposal.targetName)
            && isValidSystemdUnitName(proposal.targetName);
    case AIAction::restartDockerContainer:
        // An identifier with no parts yields an empty view, which fails the length check.
        return permission == AIOperationPermission::full && !proposal.command
            && proposal.target.kind() == AIAssetKind::dockerContainer
            && isFullContainerID(lastIdentifierPart(proposal.target.stableID()));
    }
    // An action without a case above is not approved automatically.
    return false;
}

} // namespace tw
