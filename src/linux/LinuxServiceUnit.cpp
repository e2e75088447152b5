#include "linux/LinuxServiceUnit.h"

#include "foundation/AppLanguage.h"

namespace tw {

const char* linuxServiceActionStepSourceText(LinuxServiceAction action)
{
    switch (action) {
    case LinuxServiceAction::start:
        return "启动服务";
    case LinuxServiceAction::restart:
        return "重启服务";
    case LinuxServiceAction::stop:
        return "停止服务";
    case LinuxServiceAction::enable:
        return "启用开机启动服务";
    case LinuxServiceAction::disable:
        return "禁用开机启动服务";
    }
    return "";
}

QString linuxServiceActionStepLabel(LinuxServiceAction action)
{
    return localized(linuxServiceActionStepSourceText(action));
}

LinuxServiceRuntimeState linuxServiceRuntimeState(const QString& activeState, const QString& subState)
{
    const QString active = activeState.toLower();
    if (active == u"active")
        return LinuxServiceRuntimeState::running;
    if (active == u"inactive")
        return LinuxServiceRuntimeState::stopped;
    if (active == u"failed")
        return LinuxServiceRuntimeState::failed;
    if (active == u"activating")
        return LinuxServiceRuntimeState::activating;
    if (active == u"deactivating")
        return LinuxServiceRuntimeState::deactivating;
    if (active == u"reloading")
        return LinuxServiceRuntimeState::reloading;
    const QString sub = subState.toLower();
    if (sub == u"running" || sub == u"exited")
        return LinuxServiceRuntimeState::running;
    if (sub == u"dead")
        return LinuxServiceRuntimeState::stopped;
    if (sub == u"failed")
        return LinuxServiceRuntimeState::failed;
    return LinuxServiceRuntimeState::unknown;
}

} // namespace tw
