/*
 * Gives each remote step a fixed Chinese source text and looks that text up in the application
 * language. The source text doubles as the lookup key, so rewording a literal here also changes
 * the key its translations are found under.
 */
#include "linux/LinuxStepLabel.h"

#include "foundation/AppLanguage.h"

namespace tw {

const char* linuxStepSourceText(LinuxStep step)
{
    switch (step) {
    case LinuxStep::connectServer:
        return TW_TEXT("连接 Linux 服务器");
    case LinuxStep::readProcessSummary:
        return TW_TEXT("读取进程摘要");
    case LinuxStep::readProcessDetail:
        return TW_TEXT("读取进程详情");
    case LinuxStep::terminateProcess:
        return TW_TEXT("终止进程");
    case LinuxStep::forceTerminateProcess:
        return TW_TEXT("强制终止进程");
    case LinuxStep::readServiceSummary:
        return TW_TEXT("读取服务摘要");
    case LinuxStep::readServiceDetail:
        return TW_TEXT("读取服务详情");
    case LinuxStep::readServiceJournal:
        return TW_TEXT("读取服务日志");
    case LinuxStep::connectSFTP:
        return TW_TEXT("连接 SFTP");
    case LinuxStep::openDirectory:
        return TW_TEXT("打开目录");
    case LinuxStep::refreshDirectory:
        return TW_TEXT("刷新目录");
    case LinuxStep::goBack:
        return TW_TEXT("后退");
    case LinuxStep::goForward:
        return TW_TEXT("前进");
    case LinuxStep::rename:
        return TW_TEXT("重命名");
    case LinuxStep::deleteItem:
        return TW_TEXT("删除");
    case LinuxStep::createDirectory:
        return TW_TEXT("新建文件夹");
    case LinuxStep::download:
        return TW_TEXT("下载");
    case LinuxStep::upload:
        return TW_TEXT("上传");
    case LinuxStep::restoreBackup:
        return TW_TEXT("恢复备份");
    }
    // Each enumerator returns above, so only a value outside the enum, such as one made by a cast,
    // gets here. With no default case, compilers that warn about unhandled enumerators can point
    // at a new step without a label.
    return "";
}

QString linuxStepLabel(LinuxStep step)
{
    return localized(linuxStepSourceText(step));
}

} // namespace tw
