#pragma once

// The runtime issue of a failed Proxmox refresh or series load: what the
// server rows and the cluster page show as the server's last problem.

#include "shell/base/ServerRuntimeStatus.h"

#include <exception>

namespace tw {

// Never fails; a failure that is no std::exception gives the general
// "读取服务器数据失败。" issue.
ServerRuntimeIssue pveRuntimeIssue(const std::exception_ptr& failure);

} // namespace tw
