#pragma once

// The page of the main window that shows an asset the assistant listed: a
// Linux server's overview, its services or its Docker page, or a Proxmox
// server's cluster page, each of one saved server. The shell turns it into
// its own route (navigationRoute in shell/NavigationRoute.h).

#include <QUuid>

namespace tw {

struct AIOpsAssetRoute {
    enum class Page { linuxServer, linuxServices, linuxDocker, pveCluster };

    Page page = Page::linuxServer;
    QUuid serverID;

    friend bool operator==(const AIOpsAssetRoute&, const AIOpsAssetRoute&) = default;
};

} // namespace tw
