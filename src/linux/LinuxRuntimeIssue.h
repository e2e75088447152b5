#pragma once

// The runtime issue of a failed refresh of a Linux server: what the server
// rows and the workspace show as the server's last problem. Covers the
// failures the Linux paths raise (host-key trust, the keychain, the Linux
// error set, the SSH command runner); anything else keeps its own message.
// Messages and details are masked: a "password=…"-like value and the user
// part of a URL never reach the status.

#include "shell/base/ServerRuntimeStatus.h"

#include <exception>

namespace tw {

// Never fails. A failure that is no std::exception gives the general
// "读取服务器数据失败。" issue.
ServerRuntimeIssue linuxRuntimeIssue(const std::exception_ptr& failure);
ServerRuntimeIssue linuxRuntimeIssue(const std::exception& failure);

// Hides secret values in a text: "password: x" becomes "password=[REDACTED]"
// (also passwd, token, secret, authorization, any case) and
// "https://user:pass@" becomes "https://[REDACTED]@".
QString maskedRuntimeText(const QString& text);

} // namespace tw
