#pragma once

// The runtime issue of a failed Proxmox refresh or series load: what the
// server rows and the cluster page show as the server's last problem. The
// Proxmox paths meet four error families, mapped here: the client's own
// refusals (a certificate to confirm or that changed, an unbound
// credential, an answer it cannot use), the keychain, the cluster store and
// the client's error set. A transport failure of the client goes to the
// common URL-loading mapping (a refused certificate is a TLS issue with the
// certificate review as its way out, a refused connection an offline one);
// anything else to the general issue. Messages and details are masked
// (shell/base/ServerRuntimeIssueMapping).

#include "runtime/ServerRuntimeIssueMapping.h"

#include <exception>
#include <vector>

namespace tw {

// The Proxmox family, to be put in front of the list a caller passes to
// serverRuntimeIssue.
const std::vector<RuntimeIssueFamily>& pveRuntimeIssueFamilies();

// Never fails; a failure that is no std::exception gives the general
// "读取服务器数据失败。" issue.
ServerRuntimeIssue pveRuntimeIssue(const std::exception_ptr& failure);
ServerRuntimeIssue pveRuntimeIssue(const std::exception& failure);

} // namespace tw
