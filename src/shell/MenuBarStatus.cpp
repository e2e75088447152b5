/*
 * Builds the tray menu as a plain list of items from the saved servers and their runtime statuses.
 * It keeps no state, so a changed status shows only once the list is built again. The workspace
 * flag picks between the server part and a single paused line; the closing entries are the same
 * either way.
 */
#include "shell/MenuBarStatus.h"

#include "foundation/AppLanguage.h"

#include <algorithm>

namespace tw {

namespace {

constexpr qsizetype kListedServers = 6;

QString probeSymbol(const std::optional<bool>& reachable)
{
    if (!reachable)
        return QStringLiteral("circle.dashed");
    return *reachable ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill");
}

} // namespace

QList<MenuBarStatusItem> menuBarStatusItems(const QList<ManagedServer>& servers,
                                            const ServerRuntimeStore::Statuses& statuses, bool workspaceAllowed)
{
    using Kind = MenuBarStatusItem::Kind;
    // None has two sources: no entry for the server, or an entry without an outcome yet.
    const auto lastReachable = [&](const ManagedServer& s) -> std::optional<bool> {
        const auto status = statuses.constFind(s.id);
        return status == statuses.cend() ? std::nullopt : status->reachability.lastReachable;
    };
    QList<MenuBarStatusItem> items;
    if (workspaceAllowed) {
        // Comparing with true counts confirmed servers only. With 5 reachable, 2 unreachable and 1
        // without a result, the line reads 5 / 8.
        const auto reachable = std::count_if(servers.begin(), servers.end(),
                                             [&](const ManagedServer& s) { return lastReachable(s) == true; });
        items.append({Kind::label,
                      localized("%lld / %lld 服务器可访问", {static_cast<long long>(reachable), static_cast<long long>(servers.size())}), {}});
        items.append({Kind::separator, {}, {}});
        // Takes the servers in the order given. Of 8 servers 6 are listed and the line below
        // reports 2 more; with exactly 6 that line is left out.
        for (qsizetype i = 0; i < std::min(servers.size(), kListedServers); ++i)
            items.append({Kind::server, servers[i].name, probeSymbol(lastReachable(servers[i]))});
        if (servers.size() > kListedServers)
            items.append({Kind::label, localized("另有 %lld 台服务器", {static_cast<long long>(servers.size() - kListedServers)}), {}});
        items.append({Kind::separator, {}, {}});
        items.append({Kind::refresh, localized("刷新状态"), {}});
    } else {
        items.append({Kind::label, localized("工作区已暂停"), QStringLiteral("lock.shield")});
    }
    items.append({Kind::personalAccount, localized("个人账户"), {}});
    items.append({Kind::openMainWindow, localized("打开 Tarnwick"), {}});
    items.append({Kind::separator, {}, {}});
    items.append({Kind::quit, localized("退出 Tarnwick"), {}});
    return items;
}

} // namespace tw
