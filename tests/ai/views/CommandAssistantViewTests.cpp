// What the command assistant reads from the typed words: the operation, by
// its fixed keyword order, and the guests the words name, by whole VMID or
// whole name only, across clusters in the directory's order.

#include "ai/views/CommandAssistantView.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tw {
namespace {

using Action = PVEInstancePowerAction;

// Each query is converted from UTF-8 and handed to the static recognizer, and the answer is
// compared as an optional. A text without a keyword therefore has to give no operation at all, not
// a default one.
TEST(CommandAssistantRecognition, KeywordsInTheirFixedOrder)
{
    // Rows holding two keywords fix the precedence: "重启动 101" also contains 启动 and "shut down then
    // start 101" also contains start, yet reboot and shutdown are expected. "restarted" and
    // "startup" show that a keyword counts inside a longer word, RESTART that case is ignored.
    const struct {
        const char* query;
        std::optional<Action> action;
    } cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"看看 web-01", std::nullopt},
        {"重启 web-01", Action::reboot},
        {"RESTART web", Action::reboot},
        {"the vm restarted", Action::reboot},
        {"Reboot 101", Action::reboot},
        {"重启动 101", Action::reboot},
        {"shut down then start 101", Action::shutdown},
        {"Shutdown db", Action::shutdown},
        {"STOP db", Action::shutdown},
        {"停止 db", Action::shutdown},
        {"关机 db 然后启动", Action::shutdown},
        {"Start web", Action::start},
        {"startup web", Action::start},
        {"启动 web", Action::start},
        {"开机 web", Action::start},
        {"restart, shut and 关机", Action::reboot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(CommandAssistantView::recognizedAction(QString::fromUtf8(c.query)), c.action);
    }
}

// The id is built from kind and VMID, so guest(102, "WEB", lxc) gets "lxc/102" while the default
// kind gives "qemu/...".
PVEInstanceSummary guest(qint64 vmid, const char* name, PVEGuestKind kind = PVEGuestKind::qemu)
{
    PVEInstanceSummary instance;
    instance.vmid = vmid;
    instance.id = (kind == PVEGuestKind::qemu ? QStringLiteral("qemu/") : QStringLiteral("lxc/")) + QString::number(vmid);
    instance.name = QString::fromUtf8(name);
    instance.node = QStringLiteral("pve1");
    instance.kind = kind;
    return instance;
}

// The number is padded to the twelve digits of the last UUID group, so 2 ends in 000000000002.
// Unpadded text would not parse, and the servers would share the null id as their key in the
// snapshot hash.
ManagedServer cluster(int n, const char* name)
{
    ManagedServer server;
    server.id = QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
    server.name = QString::fromUtf8(name);
    server.kind = ServerKind::pve;
    return server;
}

TEST(CommandAssistantMatching, NamesAndVMIDsOccurringAnywhereInTheText)
{
    const ManagedServer lab = cluster(1, "lab");
    const ManagedServer prod = cluster(2, "prod");
    const ManagedServer empty = cluster(3, "never loaded");
    PVEClusterSnapshot labSnapshot;
    // Chosen to overlap: WEB differs from web by case only, 1010 contains 101 and web-01 contains
    // web. Guest 104 has an empty name, which occurs in any text, so it must not count as named.
    labSnapshot.instances = {guest(101, "web"), guest(1010, "web-01"), guest(102, "WEB", PVEGuestKind::lxc),
                             guest(103, "db.lab"), guest(104, "")};
    PVEClusterSnapshot prodSnapshot;
    prodSnapshot.instances = {guest(101, "web"), guest(200, "cache")};
    const QHash<QUuid, PVEClusterSnapshot> snapshots{{lab.id, labSnapshot}, {prod.id, prodSnapshot}};
    // The cluster without a snapshot stands between the loaded ones, so matching has to pass over
    // a missing entry and still reach prod. The expected order follows this list, since a QHash
    // has no fixed order.
    const QList<ManagedServer> servers{lab, empty, prod};

    // (server name, vmid) of the expected candidates, in order.
    using Row = std::pair<QString, qint64>;
    // "reboot 10100" contains both 1010 and 101, so lab gives two rows and prod one. "reboot db"
    // gives none, because the full name db.lab has to occur in the text and not the other way
    // round.
    const struct {
        const char* query;
        std::vector<Row> rows;
    } cases[] = {
        // A number or name inside a longer one is a candidate too; the
        // user picks one row and confirms it by name, VMID, node, cluster.
        {"重启 1010", {{"lab", 101}, {"lab", 1010}, {"prod", 101}}},
        {"重启 101", {{"lab", 101}, {"prod", 101}}},
        {"重启web-01", {{"lab", 101}, {"lab", 1010}, {"lab", 102}, {"prod", 101}}},
        {"restart web-01.", {{"lab", 101}, {"lab", 1010}, {"lab", 102}, {"prod", 101}}},
        {"restart web", {{"lab", 101}, {"lab", 102}, {"prod", 101}}},
        {"重启 web，谢谢", {{"lab", 101}, {"lab", 102}, {"prod", 101}}},
        {"reboot db.lab", {{"lab", 103}}},
        {"reboot db", {}},
        {"reboot web01", {{"lab", 101}, {"lab", 102}, {"prod", 101}}},
        {"reboot 10100", {{"lab", 101}, {"lab", 1010}, {"prod", 101}}},
        {"reboot vm101", {{"lab", 101}, {"prod", 101}}},
        {"start 200 and 103", {{"lab", 103}, {"prod", 200}}},
        {"重启", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<Row> rows;
        for (const auto& candidate : CommandAssistantView::matchingInstances(QString::fromUtf8(c.query), servers, snapshots))
            rows.emplace_back(candidate.server.name, candidate.instance.vmid);
        std::vector<Row> expected;
        for (const auto& [server, vmid] : c.rows)
            expected.emplace_back(server, vmid);
        EXPECT_EQ(rows, expected);
    }
}

} // namespace
} // namespace tw
