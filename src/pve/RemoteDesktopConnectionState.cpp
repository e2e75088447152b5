#include "pve/RemoteDesktopConnectionState.h"

namespace tw {

const RemoteDesktopError* RemoteDesktopConnectionState::error() const
{
    const auto* failed = std::get_if<Failed>(&value_);
    return failed ? &failed->error : nullptr;
}

qint64 RemoteDesktopConnectionState::attempt() const
{
    const auto* reconnecting = std::get_if<Reconnecting>(&value_);
    return reconnecting ? reconnecting->attempt : 0;
}

} // namespace tw
