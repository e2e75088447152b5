#pragma once

// A page that puts items of its own into the window's toolbar while it is
// the shown page (the cluster page's "分析资源压力" and "连接配置"). The page
// owns the actions; the window shows them with their symbols before its
// fixed items and takes them away when another page is shown.

#include <QString>

#include <vector>

class QAction;

namespace tw {

struct RouteToolbarItem {
    QAction* action = nullptr;
    // The symbol drawn before the action's text.
    QString symbol;
};

class RouteToolbarContributor {
public:
    virtual ~RouteToolbarContributor() = default;
    // In toolbar order; hidden actions are not shown.
    virtual std::vector<RouteToolbarItem> toolbarItems() const = 0;
};

} // namespace tw
