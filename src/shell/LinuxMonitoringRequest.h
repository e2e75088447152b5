#pragma once

// What the main window's Linux monitoring follows: the Linux server whose page
// the route shows and the monitoring activity of that page. Equal requests
// keep the running monitoring task; a different one restarts it.

#include "foundation/Date.h"
#include "linux/LinuxMonitoringCoordinator.h"
#include "shell/NavigationRoute.h"

#include <QHashFunctions>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <utility>

namespace tw {

struct LinuxMonitoringRequest {
    std::optional<QUuid> serverID;
    LinuxWorkspaceActivity activity = LinuxWorkspaceActivity::background;

    // The request of a route: a Linux page's server with its activity (the
    // resource pages count as the overview, the system page as the terminal's
    // slow pace); every other route gives no server and the background.
    static LinuxMonitoringRequest of(const NavigationRoute& route);

    friend bool operator==(const LinuxMonitoringRequest&, const LinuxMonitoringRequest&) = default;
};

size_t qHash(const LinuxMonitoringRequest& request, size_t seed = 0) noexcept;

// The activity to use for one server under a route: the route's activity when
// it shows that server, the background otherwise.
LinuxWorkspaceActivity monitoringActivity(const NavigationRoute& route, const QUuid& serverID);

// A value computed from inputs summed up in a text signature, reused while the
// signature stays the same and the value is at most `lifetime` seconds old (a
// clock that went back counts as fresh). Main thread; never empties itself.
template <class Value>
class ShortLivedMemo {
public:
    using Clock = std::function<Date()>;

    // An empty clock reads Date::now().
    explicit ShortLivedMemo(double lifetime, Clock now = {}) : lifetime_(lifetime), now_(std::move(now)) {}

    template <class Compute>
    Value value(const QString& signature, Compute&& compute)
    {
        const Date now = now_ ? now_() : Date::now();
        if (cached_ && signature_ && *signature_ == signature && lifetime_ >= now.secondsSince(computedAt_))
            return *cached_;
        cached_ = std::forward<Compute>(compute)();
        signature_ = signature;
        computedAt_ = now;
        return *cached_;
    }

    double lifetime() const { return lifetime_; }

private:
    std::optional<QString> signature_;
    Date computedAt_;
    std::optional<Value> cached_;
    double lifetime_;
    Clock now_;
};

} // namespace tw
