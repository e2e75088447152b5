#pragma once

// One rule for every availability badge (the sidebar's dot, the overview's
// pill, the state views' dot): a server that answers but that the program
// may not read until the user acts is not "在线".

#include "runtime/ServerRuntimeStatus.h"

#include <QString>

namespace tw {

// Whether the server's access waits for the user: credentials missing or
// refused, permission denied, a certificate or host key not trusted (by the
// current issue, else by the access phase).
bool isServerAccessBlocked(const ServerRuntimeStatus& status);
// "访问受阻", the badge of such a reachable server (in the warning tone).
QString blockedAccessLabel();

} // namespace tw
