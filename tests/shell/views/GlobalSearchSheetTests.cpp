/*
 * Drives the global search sheet over a small directory of two servers and a fixed guest lookup,
 * and checks its rows, its query and what choosing a row does. The sheet filters directory and
 * guests by the query and lists them under section headers, which take up row numbers of their
 * own. Choosing a result passes a route to the callback given at construction and then closes the
 * sheet with Accepted.
 */
#include "shell/views/GlobalSearchSheet.h"

#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "support/TestSupport.h"

#include <QLineEdit>
#include <QListWidget>
#include <gtest/gtest.h>

using namespace tw;

namespace {

struct Fixture {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    ServerDirectoryStore directory{*defaults, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    ManagedServer linuxHost;
    ManagedServer cluster;

    Fixture()
    {
        linuxHost.id = makeUuid();
        linuxHost.name = "web-01";
        linuxHost.host = "10.0.0.1";
        cluster.id = makeUuid();
        cluster.name = "pve";
        cluster.kind = ServerKind::pve;
        cluster.host = "pve.lan";
        directory.updateServer(linuxHost);
        directory.updateServer(cluster);
    }
    // Pending directory writes are finished here, while the settings store they go to still
    // exists.
    ~Fixture() { directory.flushWrites(); }

    PVEGuestLookup guests() const
    {
        // The id is copied into the lambda, so the lookup does not depend on the fixture. For any
        // other cluster it answers nullopt, which is not the same as an empty list.
        const QUuid id = cluster.id;
        return [id](const QUuid& clusterID) -> std::optional<QList<PVEGuestSummary>> {
            if (clusterID != id)
                return std::nullopt;
            return QList<PVEGuestSummary>{{"qemu/100", 100, "app", "n1", false}, {"lxc/101", 101, "db", "n1", true}};
        };
    }
};

QStringList rows(const GlobalSearchSheet& sheet)
{
    QStringList out;
    for (int i = 0; i < sheet.results()->count(); ++i)
        out << sheet.results()->item(i)->text();
    return out;
}

} // namespace

TEST(GlobalSearchSheet, ListsSectionsFollowsTheQueryAndSelectsBeforeClosing)
{
    Fixture f;
    std::vector<NavigationRoute> selected;
    GlobalSearchSheet sheet(f.directory, f.guests(), QString(),
                            [&](const NavigationRoute& route) {
                                selected.push_back(route);
                            });
    sheet.show();
    // Servers in directory order (sorted by name), then the guests.
    EXPECT_EQ(rows(sheet), QStringList({"服务器", "pve", "web-01", "PVE 实例", "app · 100", "db · 101"}));

    QStringList reported;
    QObject::connect(&sheet, &GlobalSearchSheet::queryChanged, [&](const QString& q) { reported << q; });
    sheet.setQuery("10");
    EXPECT_EQ(rows(sheet), QStringList({"服务器", "web-01", "PVE 实例", "app · 100", "db · 101"}));
    EXPECT_EQ(reported, QStringList({"10"}));

    sheet.setQuery("zzz");
    EXPECT_TRUE(sheet.showsNoResults());
    EXPECT_EQ(sheet.results()->count(), 0);

    // Headers choose nothing; a guest hands its route over, then the sheet closes.
    sheet.setQuery("db");
    // With "db" the rows are the guest header at 0 and the guest at 1, so choosing 0 must neither
    // call back nor close.
    sheet.choose(0);
    EXPECT_TRUE(selected.empty());
    EXPECT_TRUE(sheet.isVisible());
    sheet.choose(1);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], NavigationRoute::pveInstance(f.cluster.id, "lxc/101"));
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST(GlobalSearchSheet, AServerLeadsToItsPage)
{
    Fixture f;
    std::optional<NavigationRoute> selected;
    // The query is given at construction and already filters the first list. An empty guest lookup
    // is allowed and yields no guest section.
    GlobalSearchSheet sheet(f.directory, {}, "web", [&](const NavigationRoute& route) { selected = route; });
    EXPECT_EQ(rows(sheet), QStringList({"服务器", "web-01"}));
    sheet.choose(1);
    EXPECT_EQ(selected, NavigationRoute::linuxServer(f.linuxHost.id));
}
