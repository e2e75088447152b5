/*
 * Checks the sidebar model as plain values: saved servers and cluster snapshots go in, sections,
 * groups and items come out, and no widget is created. Small helpers build servers and guests and
 * reduce sections to ids or names, so that a test can compare whole lists. The tests start with
 * the section list, go on to the Linux and cluster groups, and end with the guest order and item
 * identity beneath them. They share no state. Server ids are random, so expected destinations must
 * be formed from the same server object that was passed in.
 */
#include "shell/SidebarPresentation.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

using P = SidebarPresentation;
using ItemKind = P::Item::Kind;

// Two calls with the same arguments still give different servers, because the id is new each time.
// The port follows the kind: 8006 for pve, 22 otherwise.
ManagedServer server(const char* name, ServerKind kind, const QString& host = QStringLiteral("10.0.0.1"))
{
    ManagedServer s;
    s.id = QUuid::createUuid();
    s.name = QString::fromUtf8(name);
    s.kind = kind;
    s.host = host;
    s.port = kind == ServerKind::pve ? 8006 : 22;
    s.username = QStringLiteral("root");
    return s;
}

// Builds the id from kind and VMID, so 105 with qemu becomes "qemu/105", the text the destination
// checks expect. A test that needs an id and VMID that disagree must fill the struct itself.
PVEInstanceSummary guest(int vmid, PVEInstanceKind kind, const char* name = "", const char* status = "running")
{
    return PVEInstanceSummary{rawValue(kind) + QLatin1Char('/') + QString::number(vmid), vmid,
                              QString::fromUtf8(name), kind, QString::fromUtf8(status)};
}

// Keeps the order, so one comparison covers both which sections exist and where they stand.
QList<P::SectionID> sectionIDs(const QList<P::Section>& sections)
{
    QList<P::SectionID> ids;
    for (const auto& section : sections)
        ids.append(section.id);
    return ids;
}

// Calls group() without checking the kind, so the section passed in must hold groups alone. The
// primary section, made of destinations, does not qualify.
QStringList groupNames(const P::Section& section)
{
    QStringList names;
    for (const auto& item : section.items)
        names.append(item.group().server.name);
    return names;
}

} // namespace

// A server section exists only if a server of its kind is saved. Clusters come before Linux
// servers whatever the saved order: Linux A, PVE B, Linux C gives primary, clusters, Linux. Within
// a section the saved order holds, so A stays before C.
TEST(SidebarPresentation, SectionsFollowTheKindsOfSavedServersInDirectoryOrder)
{
    const ManagedServer linuxA = server("A", ServerKind::linux);
    const ManagedServer pveB = server("B", ServerKind::pve);
    const ManagedServer linuxC = server("C", ServerKind::linux);
    struct Case {
        const char* label;
        QList<ManagedServer> servers;
        QList<P::SectionID> sections;
    } cases[] = {
        {"no server", {}, {P::SectionID::primary}},
        {"only Linux", {linuxA}, {P::SectionID::primary, P::SectionID::linuxServers}},
        {"only Proxmox", {pveB}, {P::SectionID::primary, P::SectionID::pveClusters}},
        {"mixed", {linuxA, pveB, linuxC},
         {P::SectionID::primary, P::SectionID::pveClusters, P::SectionID::linuxServers}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The second argument maps cluster ids to snapshots. It is empty here, since a cluster's
        // section must appear before any data for it has arrived.
        const auto sections = P::sections(c.servers, {});
        EXPECT_EQ(sectionIDs(sections), c.sections);
        EXPECT_FALSE(sections.front().title);
        EXPECT_EQ(sections.front().items.size(), 4);
    }
    const auto mixed = P::sections({linuxA, pveB, linuxC}, {});
    EXPECT_EQ(mixed[1].title, QStringLiteral("PVE 集群"));
    EXPECT_EQ(groupNames(mixed[1]), QStringList{"B"});
    EXPECT_EQ(mixed[2].title, QStringLiteral("Linux 服务器"));
    // The extra parentheses stop the preprocessor from splitting the macro's arguments at the
    // comma inside the braces. The one-name list above has no comma and needs none.
    EXPECT_EQ(groupNames(mixed[2]), (QStringList{"A", "C"}));
}

TEST(SidebarPresentation, PrimarySectionListsTheFourWorkspaceDestinations)
{
    const auto primary = P::sections({}, {}).front();
    const QList<std::pair<QString, SidebarDestination>> expected{
        {QStringLiteral("gauge.with.dots.needle.67percent"), SidebarDestination::overview()},
        {QStringLiteral("sparkles"), SidebarDestination::assistant()},
        {QStringLiteral("terminal"), SidebarDestination::terminalWorkspace()},
        {QStringLiteral("display.2"), SidebarDestination::remoteDesktop()},
    };
    const QStringList titles{"概览", "AI 运维", "终端工作台", "远程桌面"};
    // A size mismatch must end the test here, because the loop uses one index for three lists.
    ASSERT_EQ(primary.items.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const auto& item = primary.items[i];
        ASSERT_EQ(item.kind(), ItemKind::destination);
        // A row is title, subtitle, icon and status, so the two empty values state that these
        // entries have no subtitle and no status.
        EXPECT_EQ(item.row(), (P::Row{titles[i], std::nullopt, expected[i].first, std::nullopt}));
        EXPECT_EQ(item.destination(), expected[i].second);
    }
}

TEST(SidebarPresentation, LinuxGroupHasItsSixModuleRowsTerminalActionFirst)
{
    const ManagedServer s = server("web", ServerKind::linux, QStringLiteral("web.example"));
    const P::Group group = P::linuxServerGroup(s);
    EXPECT_EQ(group.id, P::GroupID::linuxServer(s.id));
    EXPECT_EQ(group.destination, SidebarDestination::linuxServer(s.id));
    // The subtitle is compared with the server's own summary, so this test does not fix the
    // summary's format.
    EXPECT_EQ(group.presentation,
              (P::Row{QStringLiteral("web"), s.endpointSummary(), QStringLiteral("terminal"), std::nullopt}));
    EXPECT_EQ(group.server, s);

    ASSERT_EQ(group.children.size(), 6);
    // The first child is an action and the other five are destinations, so the kind has to be
    // known before either value is read.
    ASSERT_EQ(group.children[0].kind(), ItemKind::action);
    EXPECT_EQ(group.children[0].action(), SidebarAction::openLinuxTerminal(s.id));
    EXPECT_EQ(group.children[0].row().title, QStringLiteral("终端"));
    const QList<std::tuple<QString, QString, SidebarDestination>> modules{
        {"Docker", "shippingbox", SidebarDestination::linuxDocker(s.id)},
        {"进程", "square.stack.3d.up", SidebarDestination::linuxProcesses(s.id)},
        {"服务", "gearshape.2", SidebarDestination::linuxServices(s.id)},
        {"文件", "folder", SidebarDestination::linuxFiles(s.id)},
        {"系统", "stethoscope", SidebarDestination::linuxSystem(s.id)},
    };
    // The list leaves out the terminal row, hence the offset: Docker at 0 is child 1, and the
    // system row at 4 is child 5.
    for (int i = 0; i < modules.size(); ++i) {
        const auto& child = group.children[i + 1];
        ASSERT_EQ(child.kind(), ItemKind::destination);
        EXPECT_EQ(child.row(), (P::Row{std::get<0>(modules[i]), std::nullopt, std::get<1>(modules[i]), std::nullopt}));
        EXPECT_EQ(child.destination(), std::get<2>(modules[i]));
    }
}

// Instead of guests the group gets one informational line. A null snapshot and a snapshot with no
// instances give different texts and icons, so a caller must pass null, not an empty snapshot, for
// a cluster that has no data yet.
TEST(SidebarPresentation, ClusterWithoutGuestsShowsItsEmptyState)
{
    const ManagedServer a = server("a", ServerKind::pve);
    const ManagedServer b = server("b", ServerKind::pve);
    const PVEClusterSnapshot empty;
    struct Case {
        const char* label;
        const PVEClusterSnapshot* snapshot;
        QString title;
        QString icon;
    } cases[] = {
        {"no snapshot yet", nullptr, QStringLiteral("暂无集群数据"), QStringLiteral("icloud.slash")},
        {"snapshot without guests", &empty, QStringLiteral("暂无实例"), QStringLiteral("rectangle.stack")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const P::Group group = P::clusterGroup(a, c.snapshot);
        EXPECT_EQ(group.destination, SidebarDestination::pveCluster(a.id));
        EXPECT_EQ(group.presentation.systemImage, QStringLiteral("square.stack.3d.up"));
        EXPECT_FALSE(group.presentation.status);
        ASSERT_EQ(group.children.size(), 1);
        const auto& line = group.children.front();
        ASSERT_EQ(line.kind(), ItemKind::informational);
        EXPECT_EQ(line.row(), (P::Row{c.title, std::nullopt, c.icon, std::nullopt}));
        // The line is identified by its cluster and not by its text, so it keeps its id when the
        // message changes from no data to no guests.
        EXPECT_EQ(line.informationalID(), P::InformationalID{a.id});
        // Each cluster's line is its own.
        EXPECT_NE(line.id(), P::clusterGroup(b, c.snapshot).children.front().id());
    }
}

// Guests given as 105, 101, 100, 100 come out as lxc 100, qemu 100, 101, 105. An empty name is
// replaced by kind and VMID, as in "VM 101". "Running" with a capital counts as running, while
// "paused" and an empty status both become unknown.
TEST(SidebarPresentation, GuestRowsAreSortedAndDescribeKindVmidAndState)
{
    const ManagedServer cluster = server("pve", ServerKind::pve);
    PVEClusterSnapshot snapshot;
    snapshot.instances = {
        guest(105, PVEInstanceKind::qemu, "db", "Running"),
        guest(101, PVEInstanceKind::qemu, "", "stopped"),
        guest(100, PVEInstanceKind::qemu, "vm-100", "paused"),
        guest(100, PVEInstanceKind::lxc, "ct-100", ""),
    };
    const P::Group group = P::clusterGroup(cluster, &snapshot);
    struct Expected {
        QString title;
        QString subtitle;
        QString icon;
        P::Status status;
        QString instanceID;
    } expected[] = {
        {"ct-100", "CT 100", "shippingbox", P::Status::unknown, "lxc/100"},
        {"vm-100", "VM 100", "display", P::Status::unknown, "qemu/100"},
        {"VM 101", "VM 101", "display", P::Status::stopped, "qemu/101"},
        {"db", "VM 105", "display", P::Status::running, "qemu/105"},
    };
    ASSERT_EQ(group.children.size(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& item = group.children[i];
        ASSERT_EQ(item.kind(), ItemKind::destination);
        EXPECT_EQ(item.row(), (P::Row{expected[i].title, expected[i].subtitle, expected[i].icon, expected[i].status}));
        // The destination carries the full instance id. The VMID would not do, since lxc/100 and
        // qemu/100 share it here.
        EXPECT_EQ(item.destination(), SidebarDestination::pveInstance(cluster.id, expected[i].instanceID));
    }
}

TEST(SidebarPresentation, InstanceOrderIsStrict)
{
    // In the identifier case both VMIDs are 7 and the kinds match, so the ids decide. By value 9
    // comes before 10, whereas a plain text comparison would put "qemu/10" first.
    struct Case {
        const char* label;
        PVEInstanceSummary a;
        PVEInstanceSummary b;
        bool aFirst;
    } cases[] = {
        {"smaller VMID first whatever the kind", guest(99, PVEInstanceKind::qemu), guest(100, PVEInstanceKind::lxc),
         true},
        {"container before machine on equal VMID", guest(100, PVEInstanceKind::lxc), guest(100, PVEInstanceKind::qemu),
         true},
        {"machine after container on equal VMID", guest(100, PVEInstanceKind::qemu), guest(100, PVEInstanceKind::lxc),
         false},
        {"same kind: identifier digits by value",
         {QStringLiteral("qemu/9"), 7, {}, PVEInstanceKind::qemu, {}},
         {QStringLiteral("qemu/10"), 7, {}, PVEInstanceKind::qemu, {}}, true},
        {"equal guests", guest(7, PVEInstanceKind::qemu), guest(7, PVEInstanceKind::qemu), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The function is a less-than for sorting, so equal guests must give false and swapping
        // two different guests must flip the answer. Standard sorting has undefined behaviour
        // without this.
        EXPECT_EQ(P::instanceOrder(c.a, c.b), c.aFirst);
    }
}

// The id tells which entry this is, and equality tells whether anything about it changed. A
// renamed guest keeps its id but compares unequal.
TEST(SidebarPresentation, ItemIdentityIgnoresTheRow)
{
    const ManagedServer cluster = server("pve", ServerKind::pve);
    PVEClusterSnapshot before;
    before.instances = {guest(101, PVEInstanceKind::qemu, "old")};
    PVEClusterSnapshot after;
    after.instances = {guest(101, PVEInstanceKind::qemu, "renamed")};
    const P::Item a = P::clusterGroup(cluster, &before).children.front();
    const P::Item b = P::clusterGroup(cluster, &after).children.front();
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);

    const QList<ManagedServer> servers{server("x", ServerKind::linux), cluster};
    EXPECT_EQ(P::sections(servers, {{cluster.id, before}}), P::sections(servers, {{cluster.id, before}}));
    // The two inputs differ in one guest's name, so equality of sections has to reach down through
    // the group to its children.
    EXPECT_NE(P::sections(servers, {{cluster.id, before}}), P::sections(servers, {{cluster.id, after}}));
}
