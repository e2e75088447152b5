// The guest page's rules as tables: route resolution, sections, overview
// rows, power confirmations, the hardware editor's values and save rule,
// the snapshot and backup panes' enabling and titles, the launchers and the
// CPU chart's points.

#include "pve/views/PVEInstancePresentation.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Host and port are fixed, so two records made with the same id differ only in the kind and name
// passed in. The route tests pair a Linux record with a Proxmox one under one id this way.
ManagedServer server(QUuid id, ServerKind kind, QString name = QStringLiteral("lab"))
{
    ManagedServer record;
    record.id = id;
    record.kind = kind;
    record.name = std::move(name);
    record.host = QStringLiteral("10.0.0.2");
    record.port = 8006;
    return record;
}

// The usage figures stay unset, and the tests for unknown values depend on that. Id and kind are
// passed separately, so a container needs both "lxc/101" and PVEGuestKind::lxc; the kind is not
// read from the id.
PVEInstanceSummary guest(QString id, qint64 vmid, PVEGuestKind kind = PVEGuestKind::qemu)
{
    PVEInstanceSummary summary;
    summary.id = std::move(id);
    summary.vmid = vmid;
    summary.kind = kind;
    summary.name = QStringLiteral("web");
    summary.node = QStringLiteral("pve1");
    summary.status = QStringLiteral("running");
    return summary;
}

// A route needs a saved Proxmox server with the id and a snapshot that lists the guest. The result
// tells which is absent, clusterMissing for the first and instanceUnavailable for the second. A
// snapshot does not make up for a server that is not saved.
TEST(PVEInstanceRoute, ResolvesAgainstSavedServersAndSnapshots)
{
    const QUuid cluster = QUuid::createUuid();
    const ManagedServer saved = server(cluster, ServerKind::pve);
    PVEClusterSnapshot snapshot;
    snapshot.instances = {guest("qemu/100", 100), guest("lxc/101", 101, PVEGuestKind::lxc)};
    const QHash<QUuid, PVEClusterSnapshot> snapshots{{cluster, snapshot}};
    using Kind = PVEInstanceRouteResolution::Kind;

    struct Case {
        const char* name;
        QList<ManagedServer> servers;
        QHash<QUuid, PVEClusterSnapshot> snapshots;
        QString instanceID;
        Kind expected;
    };
    const Case cases[] = {
        {"both known", {saved}, snapshots, "lxc/101", Kind::resolved},
        {"not saved", {}, snapshots, "qemu/100", Kind::clusterMissing},
        {"same id but a Linux server", {server(cluster, ServerKind::linux)}, snapshots, "qemu/100",
         Kind::clusterMissing},
        {"no snapshot yet", {saved}, {}, "qemu/100", Kind::instanceUnavailable},
        {"snapshot lacks the guest", {saved}, snapshots, "qemu/102", Kind::instanceUnavailable},
        {"ids compare exactly (case)", {saved}, snapshots, "QEMU/100", Kind::instanceUnavailable},
        {"ids compare exactly (zeros)", {saved}, snapshots, "qemu/0100", Kind::instanceUnavailable},
    };
    for (const Case& c : cases) {
        const auto resolution = PVEInstanceRouteResolution::resolve(cluster, c.instanceID, c.servers, c.snapshots);
        EXPECT_EQ(resolution.kind, c.expected) << c.name;
        EXPECT_EQ(resolution.pageTitle(), c.expected == Kind::resolved ? QStringLiteral("web") : QStringLiteral("PVE 实例"))
            << c.name;
    }
    // A Linux server first in the list does not hide the Proxmox one after it.
    const auto second = PVEInstanceRouteResolution::resolve(cluster, "qemu/100",
                                                            {server(cluster, ServerKind::linux), saved}, snapshots);
    EXPECT_EQ(second.kind, Kind::resolved);
    EXPECT_EQ(second.server->kind, ServerKind::pve);
}

// Decides what the page has to fetch when it appears: the server, if it is a saved Proxmox one and
// no snapshot is held for it, and nothing otherwise.
TEST(PVEInstanceRoute, LoadsTheClusterOnlyWithoutASnapshot)
{
    const QUuid cluster = QUuid::createUuid();
    const ManagedServer saved = server(cluster, ServerKind::pve);
    EXPECT_EQ(pveInstanceClusterToLoad(cluster, {saved}, {}), saved);
    // A snapshot that merely lacks the guest is not reloaded on appearing.
    EXPECT_FALSE(pveInstanceClusterToLoad(cluster, {saved}, {{cluster, PVEClusterSnapshot{}}}));
    EXPECT_FALSE(pveInstanceClusterToLoad(cluster, {server(cluster, ServerKind::linux)}, {}));
    EXPECT_EQ(pveInstanceUnavailableDescription("lab"), "lab 尚未返回此实例。刷新集群后可再次尝试。");
}

TEST(PVEInstanceSections, RawValuesTitlesAndOrder)
{
    const std::pair<const char*, const char*> expected[] = {
        {"overview", "概览"}, {"hardware", "硬件"}, {"snapshots", "快照"}, {"backup", "备份"}, {"charts", "图表"}};
    // The bound is the production array's size, so expected needs an entry at the same index for
    // each section. A section that is added or moved must be added or moved in this table too.
    for (size_t i = 0; i < allPVEInstanceDetailSections.size(); ++i) {
        const auto section = allPVEInstanceDetailSections[i];
        EXPECT_EQ(rawValue(section), expected[i].first);
        EXPECT_EQ(title(section), QString::fromUtf8(expected[i].second));
        EXPECT_EQ(pveInstanceDetailSection(rawValue(section)), section);
    }
    // Parsing is exact: it neither ignores case nor trims, so "Overview" and " charts" name no
    // section.
    EXPECT_FALSE(pveInstanceDetailSection(u"Overview"));
    EXPECT_FALSE(pveInstanceDetailSection(u" charts"));
}

TEST(PVEInstanceOverview, CaptionAndRows)
{
    PVEInstanceSummary vm = guest("qemu/100", 100);
    EXPECT_EQ(pveInstanceCaption(vm), "VM · 100 · pve1");
    PVEInstanceSummary ct = guest("lxc/10001", 10001, PVEGuestKind::lxc);
    EXPECT_EQ(pveInstanceCaption(ct), "CT · 10001 · pve1");

    const QLocale c(QLocale::C);
    // A share of 0.372 is 37.2 percent and shows as 37%. Memory has a used figure but no total, so
    // only the second half of its row is unknown. The disk's -5 bytes count as 0, and 2048 bytes
    // make 2 KiB.
    vm.cpuUsage = 0.372;
    vm.cpuCores = 4;
    vm.memoryUsed = 900;
    vm.diskUsed = -5;
    vm.diskTotal = 2048;
    vm.uptime = 0;
    const auto rows = pveInstanceOverviewRows(vm, std::nullopt, c);
    const std::vector<PVEOverviewRow> expected{
        {"CPU", "37%"},
        {"核心", "4 vCPU"},
        {"内存", "900 B / 未知"},
        {"磁盘", "0 B / 2 KiB"},
        // An uptime of 0 is a figure (the formatter's "—"), not unknown.
        {"运行时间", "—"},
    };
    EXPECT_EQ(rows, expected);

    PVEInstanceSummary bare = guest("qemu/101", 101);
    const auto unknown = pveInstanceOverviewRows(bare, std::nullopt, c);
    // The indexes follow the row order above: 0 is the CPU, 1 the cores and 4 the uptime. An unset
    // uptime reads "未知", whereas the 0 above reads "—", so the two must not be folded into one
    // check.
    EXPECT_EQ(unknown[0].value, "未知");
    EXPECT_EQ(unknown[1].value, "未知");
    EXPECT_EQ(unknown[4].value, "未知");

    // The operating-system row only with a cached configuration.
    PVEInstanceDetail detail;
    // A cached detail is not enough by itself: without a configuration inside it the list keeps
    // its five rows. An empty configuration does add the sixth row, with "未知" until ostype is set.
    EXPECT_EQ(pveInstanceOverviewRows(bare, detail, c).size(), 5u);
    detail.configuration = VMConfig{};
    EXPECT_EQ(pveInstanceOverviewRows(bare, detail, c).back(), (PVEOverviewRow{"操作系统类型", "未知"}));
    detail.configuration->ostype = QStringLiteral("l26");
    EXPECT_EQ(pveInstanceOverviewRows(bare, detail, c).back().value, pveOSTypeDisplayName("l26"));
}

// The action's title appears on the style, as the dialog's title and on its confirming button. The
// loop holds the three equal, so the wording a user presses is the wording they confirm. Only the
// forced stop is destructive.
TEST(PVEInstancePower, StylesAndConfirmations)
{
    struct Case {
        PVEInstancePowerAction action;
        const char* symbol;
        PVEPowerTint tint;
        const char* title;
        bool destructive;
    };
    const Case cases[] = {
        {PVEInstancePowerAction::start, "play.fill", PVEPowerTint::success, "启动", false},
        {PVEInstancePowerAction::shutdown, "power", PVEPowerTint::info, "优雅关机", false},
        {PVEInstancePowerAction::reboot, "arrow.triangle.2.circlepath", PVEPowerTint::info, "重启", false},
        {PVEInstancePowerAction::stop, "stop.fill", PVEPowerTint::danger, "强制停止", true},
    };
    for (const Case& c : cases) {
        const auto style = pvePowerActionStyle(c.action);
        EXPECT_EQ(style.symbol, c.symbol);
        EXPECT_EQ(style.tint, c.tint);
        EXPECT_EQ(style.title, QString::fromUtf8(c.title));
        const auto confirmation = pvePowerConfirmation(c.action, "web");
        EXPECT_EQ(confirmation.title, QString::fromUtf8(c.title));
        EXPECT_EQ(confirmation.confirmTitle, QString::fromUtf8(c.title));
        EXPECT_EQ(confirmation.destructive, c.destructive) << c.title;
        EXPECT_EQ(confirmation.message, "该操作会发送到 PVE 的 web 实例。");
    }
    const auto none = pvePowerConfirmation(std::nullopt, "web");
    EXPECT_EQ(none.title, "确认操作");
    EXPECT_FALSE(none.confirmTitle);
}

// The editor takes each value from the configuration first, then from the summary, and last from
// its defaults of 1 core and 512 MiB. A default does not make the data complete: cores and memory
// must both be known from one of the two sources.
TEST(PVEHardwareEditorRules, SynchronisationAndCompleteness)
{
    struct Case {
        const char* name;
        std::optional<qint64> configCores;
        std::optional<qint64> configMemory;
        bool hasConfiguration;
        std::optional<qint64> summaryCores;
        std::optional<qint64> summaryMemoryBytes;
        qint64 cores;
        qint64 memoryMiB;
        bool complete;
    };
    // The summary holds bytes and the editor whole MiB: 2147483648 / 1048576 is 2048, and 1048575
    // * 300 falls just short of 300 MiB and is cut to 299. Low values are raised, so 100 MiB gives
    // 256, which is below the 512 used when nothing is known. There is no upper limit here, so 200
    // cores stay 200. A reported 0 cores becomes 1 and still counts as known.
    const Case cases[] = {
        {"nothing known", {}, {}, false, {}, {}, 1, 512, false},
        {"summary 2 GiB", {}, {}, false, 2, 2147483648LL, 2, 2048, true},
        {"summary 100 MiB raised", {}, {}, false, 2, 104857600LL, 2, 256, true},
        {"summary 0 cores raised", {}, {}, false, 0, 2147483648LL, 1, 2048, true},
        {"configuration wins", 4, 4096, true, 2, 2147483648LL, 4, 4096, true},
        {"configuration cores 0", 0, 1024, true, {}, {}, 1, 1024, true},
        {"configuration cores 200 kept", 200, 1024, true, {}, {}, 200, 1024, true},
        {"memory from the summary", 2, {}, true, {}, 3221225472LL, 2, 3072, true},
        {"cores but no memory anywhere", 2, {}, true, {}, {}, 2, 512, false},
        {"partial MiB truncated", {}, {}, false, 1, 1048575LL * 300, 1, 299, true},
    };
    for (const Case& c : cases) {
        std::optional<VMConfig> config;
        // An absent configuration and one with empty fields are different inputs. The flag keeps
        // them apart, so "memory from the summary" has a configuration whose memory is unset.
        if (c.hasConfiguration) {
            config = VMConfig{};
            config->cores = c.configCores;
            config->memory = c.configMemory;
        }
        PVEInstanceSummary summary = guest("qemu/100", 100);
        summary.cpuCores = c.summaryCores;
        summary.memoryTotal = c.summaryMemoryBytes;
        PVEHardwareEditorValues values;
        values.synchronize(config, summary);
        EXPECT_EQ(values.cores, c.cores) << c.name;
        EXPECT_EQ(values.memoryMiB, c.memoryMiB) << c.name;
        EXPECT_EQ(pveHardwareDataComplete(config, summary), c.complete) << c.name;
    }
}

TEST(PVEHardwareEditorRules, ConfigurationLines)
{
    EXPECT_FALSE(pveHardwareBootLine(std::nullopt));
    EXPECT_FALSE(pveHardwareDiskLine(std::nullopt));
    VMConfig config;
    EXPECT_FALSE(pveHardwareDiskLine(config));
    config.boot = QStringLiteral("order=scsi0;ide2");
    config.ide2 = QStringLiteral("local:iso/debian.iso,media=cdrom");
    EXPECT_EQ(pveHardwareBootLine(config), "启动配置：order=scsi0;ide2");
    EXPECT_EQ(pveHardwareDiskLine(config), "系统磁盘：local:iso/debian.iso,media=cdrom");
    // ide2 stays set, so this shows the order of choice: scsi0 wins when both exist, and ide2
    // stands in when scsi0 is unset.
    config.scsi0 = QStringLiteral("local-lvm:vm-100-disk-0,size=32G");
    EXPECT_EQ(pveHardwareDiskLine(config), "系统磁盘：local-lvm:vm-100-disk-0,size=32G");
}

TEST(PVESnapshotRules, BlankInputTitlesAndDescriptions)
{
    const std::pair<const char*, bool> blanks[] = {
        {"", true}, {"   ", true}, {" \n\t ", true}, {" a ", false}, {"x", false}};
    for (const auto& [text, blank] : blanks)
        EXPECT_EQ(isBlankInput(QString::fromUtf8(text)), blank) << text;

    SnapshotInfo snapshot;
    snapshot.name = QStringLiteral("before-upgrade");
    EXPECT_EQ(pveSnapshotRollbackTitle(snapshot), "回滚到 before-upgrade？");
    EXPECT_EQ(pveSnapshotDeleteTitle(snapshot), "删除 before-upgrade？");
    EXPECT_EQ(pveSnapshotRollbackTitle(std::nullopt), "回滚到 快照？");
    EXPECT_EQ(pveSnapshotDeleteTitle(std::nullopt), "删除 快照？");

    EXPECT_FALSE(pveSnapshotRowDescription(snapshot));
    // The description now holds a value, but an empty one. It has to count as absent like the
    // unset one before, so an empty text and a missing one look alike to the row.
    snapshot.description = QString();
    EXPECT_FALSE(pveSnapshotRowDescription(snapshot));
    snapshot.description = QStringLiteral("nightly");
    EXPECT_EQ(pveSnapshotRowDescription(snapshot), "nightly");
}

// The list offers rollback and deletion on every row: the entry "current",
// Proxmox VE's marker of the present state, is not a snapshot and is left
// out wherever the server puts it; the snapshots keep the server's order.
TEST(PVESnapshotRules, TheListLeavesOutThePresentState)
{
    // Builds the lists by name alone. Only the exact name "current" gets the description that goes
    // with the marker, so the look-alikes stay plain snapshots.
    const auto named = [](std::initializer_list<const char*> names) {
        std::vector<SnapshotInfo> list;
        for (const char* name : names) {
            SnapshotInfo snapshot;
            snapshot.name = QString::fromUtf8(name);
            if (snapshot.name == "current")
                snapshot.description = QStringLiteral("You are here!");
            list.push_back(snapshot);
        }
        return list;
    };
    struct Case {
        const char* name;
        std::vector<SnapshotInfo> snapshots;
        QStringList shown;
    };
    // The match is on the whole name, case and spaces included: "Current", "current-1" and "
    // current" are kept as snapshots. A looser match would hide them from the list, and with them
    // their rollback and deletion.
    const Case cases[] = {
        {"only the present state", named({"current"}), {}},
        {"present state first", named({"current", "before-upgrade"}), {"before-upgrade"}},
        {"present state last", named({"nightly", "before-upgrade", "current"}), {"nightly", "before-upgrade"}},
        {"names that only resemble it", named({"Current", "current-1", " current"}),
         {"Current", "current-1", " current"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        QStringList shown;
        for (const SnapshotInfo& row : pveSnapshotListRows(c.snapshots))
            shown << row.name;
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

TEST(PVELaunchRules, ConsoleButtonsMenusAndBinding)
{
    const auto vm = pveConsoleButtonStyle(PVEGuestKind::qemu);
    EXPECT_EQ(vm.title, "控制台");
    EXPECT_EQ(vm.symbol, "rectangle.on.rectangle");
    EXPECT_EQ(vm.help, "使用 PVE noVNC 打开虚拟机桌面");
    const auto ct = pveConsoleButtonStyle(PVEGuestKind::lxc);
    EXPECT_EQ(ct.title, "终端");
    EXPECT_EQ(ct.symbol, "terminal");
    EXPECT_TRUE(pveOffersRemoteDesktopMenu(PVEGuestKind::qemu));
    EXPECT_FALSE(pveOffersRemoteDesktopMenu(PVEGuestKind::lxc));

    const std::vector<PVELaunchMenuEntry> unbound{{"PVE noVNC（PVE 账号）", PVELaunchAction::openConsole},
                                                  {QString(), std::nullopt},
                                                  {"RDP 高质量桌面…", PVELaunchAction::openRDPDesktop},
                                                  {"配置 RDP…", PVELaunchAction::configureRDP}};
    EXPECT_EQ(pveRemoteDesktopMenu(false), unbound);
    // Only the wording of the last entry changes for a bound guest. Its action is configureRDP in
    // both menus, so creating and editing a connection go through the same action.
    EXPECT_EQ(pveRemoteDesktopMenu(true).back(), (PVELaunchMenuEntry{"编辑 RDP 配置…", PVELaunchAction::configureRDP}));

    const ManagedServer cluster = server(QUuid::createUuid(), ServerKind::pve);
    // The binding is made of the cluster's id, the node and the VMID. The node is part of it, so
    // the same guest seen on another node gives a different binding.
    const PVERDPConnectionBinding binding = pveGuestBinding(cluster, guest("qemu/100", 100));
    EXPECT_EQ(binding, (PVERDPConnectionBinding{cluster.id, "pve1", 100}));
}

TEST(PVECPUChart, PointsAndValueLabels)
{
    std::vector<RRDDataPoint> points(5);
    points[0].time = 10;
    points[0].cpu = 0.5;
    points[1].time = 20;  // absent
    points[2].time = 30;
    points[2].cpu = -0.2;
    points[3].time = 40;
    points[3].cpu = 1.4;  // beyond the scale, kept
    points[4].time = 50;
    points[4].cpu = std::nan("");
    // Each input gives exactly one point with its own time, so a gap does not shorten the series.
    // Absent, negative and NaN figures become 0, and 1.4 passes unchanged because only the lower
    // end is limited.
    const std::vector<PVECPUChartPoint> expected{{10, 0.5}, {20, 0}, {30, 0}, {40, 1.4}, {50, 0}};
    EXPECT_EQ(pveCPUChartPoints(points), expected);
    EXPECT_EQ(pveCPUChartPoints(std::vector<RRDDataPoint>(1)).size(), 1u);

    const QLocale c(QLocale::C);
    QStringList labels;
    for (double mark : pveCPUChartValueMarks)
        labels << pveCPUChartValueLabel(mark, c);
    EXPECT_EQ(labels, QStringList({"0%", "25%", "50%", "75%", "100%"}));
    EXPECT_EQ(pveCPUChartValueLabel(std::nan(""), c), QString());
}

} // namespace
} // namespace tw
