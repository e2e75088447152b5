// Which page each route shows over a small directory, when a shown page goes
// on showing the next one, and the pace of the refresh of all servers per
// route.
#include "foundation/Date.h"
#include "foundation/Uuid.h"
#include "shell/DetailRouting.h"
#include "shell/LinuxMonitoringRequest.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw {
namespace {

using Kind = DetailPage::Kind;

// Each call draws a new id, so two records match only when one is copied from the other. Host,
// port and user keep their defaults until a test sets them.
ManagedServer saved(const char* name, ServerKind kind)
{
    ManagedServer server;
    server.id = makeUuid();
    server.name = QString::fromUtf8(name);
    server.kind = kind;
    return server;
}

// Resolves each route against the same three records and compares the whole page: kind, title,
// symbol and module. A route whose server cannot be found must still give a titled page.
TEST(DetailRouting, EveryRouteShowsAPageOrAnEmptyStateNeverNothing)
{
    const ManagedServer web = saved("web", ServerKind::linux);
    const ManagedServer pve = saved("pve", ServerKind::pve);
    // A second record with the id of the first: the first in directory
    // order is the one shown.
    ManagedServer shadow = web;
    // Only the name differs from web, so a lookup that took the last match would show up as a
    // title starting with "shadow" in the Linux rows.
    shadow.name = QStringLiteral("shadow");
    const QList<ManagedServer> servers{web, pve, shadow};
    // An id that no record in the list carries, for the routes to removed servers.
    const QUuid gone = makeUuid();

    struct Case {
        const char* name;
        NavigationRoute route;
        Kind kind;
        QString title;
        QString symbol;
        // Set only for pages of kind linuxWorkspace; the other rows expect no module.
        std::optional<LinuxServerModule> module;
    };
    // A lookup must match the kind of server as well as the id: web's id in a cluster route, or
    // pve's id in a Linux route, gives missingServer just as an unknown id does. Guest routes
    // differ, giving the same pveInstance page whether or not the cluster is saved. The assistant
    // route is unavailable even though web exists.
    const std::vector<Case> cases = {
        {"overview", NavigationRoute::overview(), Kind::overview, QStringLiteral("概览"), {}, std::nullopt},
        {"terminal", NavigationRoute::terminalWorkspace(), Kind::terminalWorkspace, QStringLiteral("终端工作台"), {},
         std::nullopt},
        {"assistant", NavigationRoute::assistant(web.id), Kind::unavailable, QStringLiteral("AI 运维"),
         QStringLiteral("sparkles"), std::nullopt},
        {"remote desktops", NavigationRoute::remoteDesktop(), Kind::remoteDesktopHub, QStringLiteral("远程桌面"),
         QStringLiteral("display.2"), std::nullopt},
        {"saved cluster", NavigationRoute::pveCluster(pve.id), Kind::pveCluster, QStringLiteral("pve"),
         QStringLiteral("server.rack"), std::nullopt},
        {"resource of a saved cluster", NavigationRoute::pveResource(pve.id, InfrastructureResource::memory),
         Kind::pveResource, QStringLiteral("内存详情 · pve"), QStringLiteral("server.rack"), std::nullopt},
        {"cluster id of a Linux server", NavigationRoute::pveCluster(web.id), Kind::missingServer,
         QStringLiteral("未找到 PVE 集群"), QStringLiteral("server.rack"), std::nullopt},
        {"resource of a missing cluster", NavigationRoute::pveResource(gone, InfrastructureResource::cpu),
         Kind::missingServer, QStringLiteral("未找到 PVE 集群"), QStringLiteral("server.rack"), std::nullopt},
        {"guest of a missing cluster", NavigationRoute::pveInstance(gone, QStringLiteral("qemu/100")),
         Kind::pveInstance, QStringLiteral("PVE 实例"), QStringLiteral("shippingbox"), std::nullopt},
        {"guest of a saved cluster", NavigationRoute::pveInstance(pve.id, QStringLiteral("qemu/100")),
         Kind::pveInstance, QStringLiteral("PVE 实例"), QStringLiteral("shippingbox"), std::nullopt},
        {"Linux server", NavigationRoute::linuxServer(web.id), Kind::linuxWorkspace, QStringLiteral("web · 概览"),
         QStringLiteral("terminal"), LinuxServerModule::overview},
        {"network resource", NavigationRoute::linuxResource(web.id, InfrastructureResource::network),
         Kind::linuxWorkspace, QStringLiteral("web · 网络详情"), QStringLiteral("terminal"), LinuxServerModule::network},
        {"system page", NavigationRoute::linuxSystem(web.id), Kind::linuxWorkspace, QStringLiteral("web · 系统"),
         QStringLiteral("terminal"), LinuxServerModule::system},
        {"Linux id of a cluster", NavigationRoute::linuxProcesses(pve.id), Kind::missingServer,
         QStringLiteral("未找到 Linux 服务器"), QStringLiteral("terminal"), std::nullopt},
        {"removed server", NavigationRoute::linuxDocker(gone), Kind::missingServer,
         QStringLiteral("未找到 Linux 服务器"), QStringLiteral("terminal"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetailPage page = detailPageFor(c.route, servers);
        EXPECT_EQ(page.kind, c.kind);
        EXPECT_EQ(page.title, c.title);
        EXPECT_EQ(page.symbol, c.symbol);
        EXPECT_EQ(page.module, c.module);
        // Holds independently of the table, so a row that expected an empty title by mistake would
        // still fail.
        EXPECT_FALSE(page.title.isEmpty());
    }
}

// These functions work from the route alone, without a directory, so the ids need no saved records
// behind them.
TEST(DetailRouting, ModuleRoutesAndTheirRefreshPace)
{
    const QUuid a = makeUuid();
    const QUuid b = makeUuid();
    struct Case {
        NavigationRoute route;
        std::optional<LinuxServerModule> module;
        // The activity expected for server a, the one named in the route where the route names a
        // server.
        LinuxWorkspaceActivity own;
    };
    // Modules and activities do not map one to one. The memory page refreshes at the overview
    // activity, and the system page at the terminal one. The cluster route carries a's id but is
    // no Linux route, so even a itself stays in the background there.
    const std::vector<Case> cases = {
        {NavigationRoute::linuxServer(a), LinuxServerModule::overview, LinuxWorkspaceActivity::overview},
        {NavigationRoute::linuxResource(a, InfrastructureResource::memory), LinuxServerModule::memory,
         LinuxWorkspaceActivity::overview},
        {NavigationRoute::linuxDocker(a), LinuxServerModule::docker, LinuxWorkspaceActivity::docker},
        {NavigationRoute::linuxProcesses(a), LinuxServerModule::processes, LinuxWorkspaceActivity::processes},
        {NavigationRoute::linuxServices(a), LinuxServerModule::services, LinuxWorkspaceActivity::services},
        {NavigationRoute::linuxFiles(a), LinuxServerModule::files, LinuxWorkspaceActivity::files},
        {NavigationRoute::linuxSystem(a), LinuxServerModule::system, LinuxWorkspaceActivity::terminal},
        {NavigationRoute::pveCluster(a), std::nullopt, LinuxWorkspaceActivity::background},
        {NavigationRoute::overview(), std::nullopt, LinuxWorkspaceActivity::background},
        {NavigationRoute::terminalWorkspace(), std::nullopt, LinuxWorkspaceActivity::background},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.route.kind()));
        EXPECT_EQ(linuxModuleOf(c.route), c.module);
        // A route names a Linux server exactly when it has a module. For the cluster row the
        // result must be empty, although the route does hold the id a.
        EXPECT_EQ(linuxServerOf(c.route), c.module ? std::optional<QUuid>(a) : std::nullopt);
        EXPECT_EQ(monitoringActivity(c.route, a), c.own);
        // Any other server is refreshed in the background.
        EXPECT_EQ(monitoringActivity(c.route, b), LinuxWorkspaceActivity::background);
    }
}

// Builds pairs of pages, the one on screen and the one that would follow, and asks keepsPage
// whether the first can stay. For a Linux server the id, host, port and user decide; the name and
// the chosen module do not.
TEST(DetailRouting, APageIsKeptWhileItsServerKeepsItsIdentity)
{
    ManagedServer web = saved("web", ServerKind::linux);
    web.host = QStringLiteral("192.0.2.10");
    web.port = 22;
    web.username = QStringLiteral("root");
    ManagedServer pve = saved("pve", ServerKind::pve);
    pve.host = QStringLiteral("https://192.0.2.20:8006");
    pve.port = 8006;
    // Takes the record by value, so web and pve stay untouched and each variant differs from its
    // base in exactly one field. A failing row therefore points at that field.
    const auto changed = [](ManagedServer server, const std::function<void(ManagedServer&)>& change) {
        change(server);
        return server;
    };
    const ManagedServer renamed = changed(web, [](ManagedServer& s) { s.name = QStringLiteral("web-renamed"); });
    const ManagedServer otherHost = changed(web, [](ManagedServer& s) { s.host = QStringLiteral("192.0.2.11"); });
    const ManagedServer otherPort = changed(web, [](ManagedServer& s) { s.port = 2222; });
    const ManagedServer otherUser = changed(web, [](ManagedServer& s) { s.username = QStringLiteral("admin"); });
    // The new id means a route built from web.id no longer finds this record, so its row below
    // builds its own route.
    const ManagedServer otherServer = changed(web, [](ManagedServer& s) { s.id = makeUuid(); });
    const ManagedServer pveRenamed = changed(pve, [](ManagedServer& s) { s.name = QStringLiteral("pve-renamed"); });
    const ManagedServer pveInsecure = changed(pve, [](ManagedServer& s) { s.allowInsecureTLS = true; });
    // Keeps web's id, so only the kind separates it from the Linux record.
    const ManagedServer webAsPVE = changed(web, [](ManagedServer& s) { s.kind = ServerKind::pve; });

    // The directory holds just the given server. Resolving the processes route of web against pve
    // alone therefore gives the missing-server page, which stands for a server that was removed.
    const auto pageOf = [](const NavigationRoute& route, const ManagedServer& server) {
        return detailPageFor(route, {server});
    };
    // Routes hold the server's id, not its record, so one route can be resolved against both the
    // base and a variant that keeps the id.
    const NavigationRoute processes = NavigationRoute::linuxProcesses(web.id);
    const NavigationRoute cluster = NavigationRoute::pveCluster(pve.id);
    const NavigationRoute cpu = NavigationRoute::pveResource(pve.id, InfrastructureResource::cpu);
    const NavigationRoute memory = NavigationRoute::pveResource(pve.id, InfrastructureResource::memory);
    struct Case {
        const char* name;
        DetailPage shown;
        DetailPage next;
        bool kept;
    };
    // Pages of one cluster are not interchangeable: going from cpu to memory, or from the cluster
    // to its cpu page, needs a new page, while a Linux workspace stays across modules. A guest
    // page stays even when the guest changes from qemu/100 to lxc/101. Empty states are kept only
    // for the same state: assistant to assistant stays, but assistant to a missing cluster does
    // not, though both come from web's id.
    const std::vector<Case> cases = {
        {"a rename", pageOf(processes, web), pageOf(processes, renamed), true},
        {"another module", pageOf(processes, web), pageOf(NavigationRoute::linuxFiles(web.id), renamed), true},
        {"another host", pageOf(processes, web), pageOf(processes, otherHost), false},
        {"another port", pageOf(processes, web), pageOf(processes, otherPort), false},
        {"another user", pageOf(processes, web), pageOf(processes, otherUser), false},
        {"another server", pageOf(processes, web), pageOf(NavigationRoute::linuxProcesses(otherServer.id), otherServer),
         false},
        {"the server went", pageOf(processes, web), pageOf(processes, pve), false},
        {"a cluster renamed", pageOf(cluster, pve), pageOf(cluster, pveRenamed), true},
        {"a cluster's TLS choice", pageOf(cluster, pve), pageOf(cluster, pveInsecure), false},
        {"a cluster resource renamed", pageOf(cpu, pve), pageOf(cpu, pveRenamed), true},
        {"another cluster resource", pageOf(cpu, pve), pageOf(memory, pve), false},
        {"a cluster's page and its resource", pageOf(cluster, pve), pageOf(cpu, pve), false},
        {"another guest", pageOf(NavigationRoute::pveInstance(pve.id, QStringLiteral("qemu/100")), pve),
         pageOf(NavigationRoute::pveInstance(pve.id, QStringLiteral("lxc/101")), pve), true},
        {"the hub", pageOf(NavigationRoute::remoteDesktop(), web), pageOf(NavigationRoute::remoteDesktop(), web), true},
        {"the same empty state", pageOf(NavigationRoute::assistant(web.id), web),
         pageOf(NavigationRoute::assistant(web.id), renamed), true},
        {"another empty state", pageOf(NavigationRoute::assistant(web.id), web),
         pageOf(NavigationRoute::pveCluster(web.id), web), false},
        {"a Linux record that became a cluster", pageOf(processes, web),
         pageOf(NavigationRoute::pveCluster(web.id), webAsPVE), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of arguments is the shown page first, then the next one.
        EXPECT_EQ(keepsPage(c.shown, c.next), c.kept);
    }
}

} // namespace
} // namespace tw
