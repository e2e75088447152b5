#include "runtime/InfrastructureActivity.h"

#include "foundation/AppLanguage.h"

#include <utility>

namespace tw {

namespace {

struct KindText {
    InfrastructureActivityKind kind;
    const char* name;
    const char* summary;
    // The summary of a failed operation of the kind.
    const char* failure;
};

using K = InfrastructureActivityKind;
constexpr std::array<KindText, 26> kindTexts{{
    {K::pvePowerStart, "pvePowerStart", TW_TEXT("已启动 PVE 实例"), TW_TEXT("启动 PVE 实例失败")},
    {K::pvePowerShutdown, "pvePowerShutdown", TW_TEXT("已关闭 PVE 实例"), TW_TEXT("关闭 PVE 实例失败")},
    {K::pvePowerReboot, "pvePowerReboot", TW_TEXT("已重启 PVE 实例"), TW_TEXT("重启 PVE 实例失败")},
    {K::pvePowerStop, "pvePowerStop", TW_TEXT("已强制停止 PVE 实例"), TW_TEXT("强制停止 PVE 实例失败")},
    {K::pveHardwareUpdate, "pveHardwareUpdate", TW_TEXT("已更新 PVE 硬件配置"), TW_TEXT("更新 PVE 硬件配置失败")},
    {K::pveSnapshotCreate, "pveSnapshotCreate", TW_TEXT("已创建 PVE 快照"), TW_TEXT("创建 PVE 快照失败")},
    {K::pveSnapshotDelete, "pveSnapshotDelete", TW_TEXT("已删除 PVE 快照"), TW_TEXT("删除 PVE 快照失败")},
    {K::pveSnapshotRollback, "pveSnapshotRollback", TW_TEXT("已回滚 PVE 快照"), TW_TEXT("回滚 PVE 快照失败")},
    {K::pveBackupStart, "pveBackupStart", TW_TEXT("已启动 PVE 备份"), TW_TEXT("启动 PVE 备份失败")},
    {K::dockerStart, "dockerStart", TW_TEXT("已启动 Docker 容器"), TW_TEXT("启动 Docker 容器失败")},
    {K::dockerStop, "dockerStop", TW_TEXT("已停止 Docker 容器"), TW_TEXT("停止 Docker 容器失败")},
    {K::dockerRestart, "dockerRestart", TW_TEXT("已重启 Docker 容器"), TW_TEXT("重启 Docker 容器失败")},
    {K::dockerPause, "dockerPause", TW_TEXT("已暂停 Docker 容器"), TW_TEXT("暂停 Docker 容器失败")},
    {K::dockerUnpause, "dockerUnpause", TW_TEXT("已恢复 Docker 容器"), TW_TEXT("恢复 Docker 容器失败")},
    {K::linuxProcessTerminate, "linuxProcessTerminate", TW_TEXT("已终止 Linux 进程"), TW_TEXT("终止 Linux 进程失败")},
    {K::linuxProcessKill, "linuxProcessKill", TW_TEXT("已强制终止 Linux 进程"), TW_TEXT("强制终止 Linux 进程失败")},
    {K::linuxServiceStart, "linuxServiceStart", TW_TEXT("已启动 Linux 服务"), TW_TEXT("启动 Linux 服务失败")},
    {K::linuxServiceRestart, "linuxServiceRestart", TW_TEXT("已重启 Linux 服务"), TW_TEXT("重启 Linux 服务失败")},
    {K::linuxServiceStop, "linuxServiceStop", TW_TEXT("已停止 Linux 服务"), TW_TEXT("停止 Linux 服务失败")},
    {K::linuxServiceEnable, "linuxServiceEnable", TW_TEXT("已启用 Linux 服务开机启动"), TW_TEXT("启用 Linux 服务开机启动失败")},
    {K::linuxServiceDisable, "linuxServiceDisable", TW_TEXT("已禁用 Linux 服务开机启动"), TW_TEXT("禁用 Linux 服务开机启动失败")},
    {K::linuxFileCreateDirectory, "linuxFileCreateDirectory", TW_TEXT("已创建远程目录"), TW_TEXT("创建远程目录失败")},
    {K::linuxFileRename, "linuxFileRename", TW_TEXT("已重命名远程项目"), TW_TEXT("重命名远程项目失败")},
    {K::linuxFileDelete, "linuxFileDelete", TW_TEXT("已删除远程项目"), TW_TEXT("删除远程项目失败")},
    {K::linuxFileUpload, "linuxFileUpload", TW_TEXT("已上传远程文件"), TW_TEXT("上传远程文件失败")},
    {K::terminalOpen, "terminalOpen", TW_TEXT("已打开 Linux 终端会话"), TW_TEXT("打开 Linux 终端会话失败")},
}};

using P = InfrastructureActivityRoute::Page;
constexpr std::array<std::pair<P, const char*>, 8> pageTexts{{
    {P::pveCluster, "pveCluster"},
    {P::pveInstance, "pveInstance"},
    {P::linuxServer, "linuxServer"},
    {P::linuxDocker, "linuxDocker"},
    {P::linuxProcesses, "linuxProcesses"},
    {P::linuxServices, "linuxServices"},
    {P::linuxFiles, "linuxFiles"},
    {P::terminalWorkspace, "terminalWorkspace"},
}};

} // namespace

QString rawValue(InfrastructureActivityKind kind)
{
    for (const KindText& text : kindTexts)
        if (text.kind == kind)
            return QString::fromLatin1(text.name);
    return {};
}

std::optional<InfrastructureActivityKind> infrastructureActivityKind(QStringView text)
{
    for (const KindText& candidate : kindTexts)
        if (text == QLatin1StringView(candidate.name))
            return candidate.kind;
    return std::nullopt;
}

QString summary(InfrastructureActivityKind kind)
{
    for (const KindText& text : kindTexts)
        if (text.kind == kind)
            return localized(text.summary);
    return {};
}

QString failureSummary(InfrastructureActivityKind kind)
{
    for (const KindText& text : kindTexts)
        if (text.kind == kind)
            return localized(text.failure);
    return {};
}

QString rawValue(InfrastructureActivityRoute::Page page)
{
    for (const auto& [candidate, name] : pageTexts)
        if (candidate == page)
            return QString::fromLatin1(name);
    return {};
}

std::optional<InfrastructureActivityRoute::Page> infrastructureActivityPage(QStringView text)
{
    for (const auto& [candidate, name] : pageTexts)
        if (text == QLatin1StringView(name))
            return candidate;
    return std::nullopt;
}

std::optional<QString> InfrastructureActivityRoute::normalizedInstanceIdentity(QStringView identity)
{
    const qsizetype slash = identity.indexOf(u'/');
    if (slash < 0 || identity.indexOf(u'/', slash + 1) >= 0)
        return std::nullopt;
    const QStringView type = identity.first(slash);
    const QStringView number = identity.sliced(slash + 1);
    if (type != u"qemu" && type != u"lxc")
        return std::nullopt;
    if (number.isEmpty())
        return std::nullopt;
    for (const QChar c : number)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const qlonglong value = number.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return type.toString() + u'/' + QString::number(value);
}

} // namespace tw
