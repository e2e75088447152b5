#include "linux/LinuxStepLabel.h"

#include "foundation/AppLanguage.h"

namespace tw {

const char* linuxStepSourceText(LinuxStep step)
{
    switch (step) {
    case LinuxStep::connectServer:
        return "连接 Linux 服务器";
    case LinuxStep::readProcessSummary:
        return "读取进程摘要";
    case LinuxStep::readProcessDetail:
        return "读取进程详情";
    case LinuxStep::terminateProcess:
        return "终止进程";
    case LinuxStep::forceTerminateProcess:
        return "强制终止进程";
    case LinuxStep::readServiceSummary:
        return "读取服务摘要";
    case LinuxStep::readServiceDetail:
        return "读取服务详情";
    case LinuxStep::readServiceJournal:
        return "读取服务日志";
    case LinuxStep::connectSFTP:
        return "连接 SFTP";
    case LinuxStep::openDirectory:
        return "打开目录";
    case LinuxStep::refreshDirectory:
        return "刷新目录";
    case LinuxStep::goBack:
        return "后退";
    case LinuxStep::goForward:
        return "前进";
    case LinuxStep::rename:
        return "重命名";
    case LinuxStep::deleteItem:
        return "删除";
    case LinuxStep::createDirectory:
        return "新建文件夹";
    case LinuxStep::download:
        return "下载";
    case LinuxStep::upload:
        return "上传";
    case LinuxStep::restoreBackup:
        return "恢复备份";
    }
    return "";
}

QString linuxStepLabel(LinuxStep step)
{
    return localized(linuxStepSourceText(step));
}

} // namespace tw
