#pragma once

// The runtime issue of a failed refresh of a Linux server: what the server
// rows and the workspace show as the server's last problem. The Linux paths
// meet four error families, mapped here: host-key trust (a host key that is
// new, changed or whose approval expired is an issue of its own,
// `hostKeyUntrusted`, so that the way out is the host-key confirmation), the
// keychain, the Linux error set and the SSH connection and command runner.
// Anything else goes to the common mapping (URL loading, then the general
// issue). Messages and details are masked (shell/base/ServerRuntimeIssueMapping).

#include "runtime/ServerRuntimeIssueMapping.h"

#include <exception>
#include <vector>

namespace tw {

// The families above, in the order they are tried; a caller that meets more
// families (Docker over SSH) puts its own in front of these.
const std::vector<RuntimeIssueFamily>& linuxRuntimeIssueFamilies();

// Never fails. A failure that is no std::exception gives the general
// "读取服务器数据失败。" issue.
ServerRuntimeIssue linuxRuntimeIssue(const std::exception_ptr& failure);
ServerRuntimeIssue linuxRuntimeIssue(const std::exception& failure);

} // namespace tw
